// The supernode's console texts: the statistics reply and one line per registered edge. Both are
// built into caller buffers with bounded formatting; the console socket itself lives in main.
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "host/sockets.h"
#include "supernode/sn_admission.h"
#include "supernode/sn_cluster.h"
#include "supernode/supernode.h"

// Appends with the room left as the limit; once the buffer is full the rest is cut, never overrun.
__attribute__((format(printf, 4, 5))) void sn_text_append(char* out, size_t size, size_t& len, const char* fmt, ...) {
    // At least one character must fit beside the terminator, so a full buffer returns here; this
    // also keeps size - len from wrapping below zero. A buffer of size 1 is never written at all,
    // which is why the callers set out[0] to '\0' before their first append.
    if (len + 1 >= size) return;
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(out + len, size - len, fmt, va);
    va_end(va);
    // A negative result is a formatting error: len stays put and the next append starts at the
    // same place.
    if (n < 0) return;
    len += static_cast<size_t>(n);
    // vsnprintf returns the length the whole text would have had, not what it stored, so len can
    // land past the end. Pulling it back to size - 1 puts it on the terminator. With size 10, the
    // 25 characters of the statistics heading give len 25, cut to 9, and later appends then stop
    // at the first test because 9 + 1 >= 10.
    if (len >= size) len = size - 1;
}

// The counters of n states (one per thread, each with its own communities) added up.
struct sn_sum_t {
    // Edges still within their lifetime at the time asked for, which can be fewer than the table
    // holds until the purge runs.
    size_t live = 0;
    size_t communities = 0;
    sn_stats_t stats{};
};
// The single-state calls come through here too, with n = 1. A counter added to sn_stats_t
// therefore needs its own line in the loop, or it reads zero in the text, the rows and the JSON
// alike.
static sn_sum_t sum_states(const sn_state_t* const* states, size_t n, time_t now) {
    sn_sum_t sum;
    sn_stats_t& s = sum.stats;
    for (size_t i = 0; i < n; ++i) {
        const sn_state_t* sn = states[i];
        // The limit itself still counts: with a lifetime of 60, an edge last seen at T is live at
        // T + 60 and gone at T + 61. The table is only read, so asking for statistics removes no
        // edge.
        for (const auto& [key, e] : sn->table.edges)
            if (now - e.last_seen <= e.lifetime) ++sum.live;
        // Adding is right only because a community belongs to one state; one held by two would be
        // counted twice. The lifetime test above applies to the edge count alone.
        sum.communities += sn_table_communities(&sn->table);   // no community is held by two states
        const sn_stats_t& t = sn->stats;
        s.reg_super += t.reg_super;
        s.reg_refused += t.reg_refused;
        s.expired += t.expired;
        s.query_peer += t.query_peer;
        s.peer_info += t.peer_info;
        s.pkt_in += t.pkt_in;
        s.pkt_relayed += t.pkt_relayed;
        s.dropped += t.dropped;
        s.kernel_drops += t.kernel_drops;
    }
    return sum;
}

// The cluster counters of every thread's state.
static sn_cluster_stats_t cluster_sum(const sn_state_t* const* states, size_t n) {
    sn_cluster_stats_t sum{};
    // A state without a cluster adds nothing, so the caller need only have checked the first
    // state.
    for (size_t i = 0; i < n; ++i)
        if (states[i]->cluster != nullptr) sn_cluster_stats_add(&sum, states[i]->cluster->stats);
    return sum;
}

size_t sn_stats_text(const sn_state_t* sn, time_t now, char* out, size_t size) {
    // The address of the parameter serves as an array of one state. It is valid for the length of
    // the call, and the callee does not keep it.
    return sn_stats_text_sum(&sn, 1, now, out, size);
}

size_t sn_stats_text_sum(const sn_state_t* const* states, size_t n, time_t now, char* out, size_t size) {
    // With size 0 there is no room even for the terminator, so out is not touched and may be null.
    // With no states the text is empty but terminated, and states[0] is not read.
    if (size == 0) return 0;
    out[0] = '\0';
    if (n == 0) return 0;
    const sn_sum_t sum = sum_states(states, n, now);
    const size_t live = sum.live, communities = sum.communities;
    const sn_stats_t& s = sum.stats;
    // What is not summed comes from the first state: the start time, max_edges, the cluster's
    // identity, and whether the cluster and admission lines appear at all.
    const sn_state_t* sn = states[0];
    size_t len = 0;
    sn_text_append(out, size, len, "Statistics for supernode\n");
    sn_text_append(out, size, len, "uptime       %ld\n", static_cast<long>(now - sn->start_time));
    sn_text_append(out, size, len, "edges        %zu\n", live);
    sn_text_append(out, size, len, "max_edges    %zu\n", sn->table.max_edges);
    sn_text_append(out, size, len, "communities  %zu\n", communities);
    // The format must match the counter's 32-bit type; the admission totals further down are 64
    // bits wide and use PRIu64 for the same reason.
    sn_text_append(out, size, len, "reg_super    %" PRIu32 "\n", s.reg_super);
    sn_text_append(out, size, len, "reg_refused  %" PRIu32 "\n", s.reg_refused);
    sn_text_append(out, size, len, "expired      %" PRIu32 "\n", s.expired);
    sn_text_append(out, size, len, "query_peer   %" PRIu32 "\n", s.query_peer);
    sn_text_append(out, size, len, "peer_info    %" PRIu32 "\n", s.peer_info);
    sn_text_append(out, size, len, "pkt_in       %" PRIu32 "\n", s.pkt_in);
    sn_text_append(out, size, len, "pkt_relayed  %" PRIu32 "\n", s.pkt_relayed);
    sn_text_append(out, size, len, "dropped      %" PRIu32 "\n", s.dropped);
    sn_text_append(out, size, len, "kernel_drops %" PRIu32 "\n", s.kernel_drops);
    // The cluster itself is the first state's, but its counters are the sum over all the states,
    // handed over separately.
    if (sn->cluster != nullptr) sn_cluster_stats_text(sn->cluster, cluster_sum(states, n), now, out, size, len);
    // The first state decides whether these lines appear; each state is then tested again in the
    // loop, so one without admission adds nothing and is not dereferenced.
    if (sn->admission != nullptr) {
        uint64_t admitted = 0, refused = 0, revoked = 0;
        for (size_t i = 0; i < n; ++i) {
            if (const sn_admission_t* a = states[i]->admission) {
                admitted += a->admitted;
                refused += a->refused;
                revoked += a->revoked;
            }
        }
        sn_text_append(out, size, len, "admitted     %" PRIu64 "\n", admitted);
        sn_text_append(out, size, len, "proofs_refused %" PRIu64 "\n", refused);
        sn_text_append(out, size, len, "revoked      %" PRIu64 "\n", revoked);
    }
    return len;
}

// Fills at most cap rows and returns how many were written.
size_t sn_counter_rows(const sn_state_t* sn, time_t now, sn_counter_row_t* rows, size_t cap) {
    return sn_counter_rows_sum(&sn, 1, now, rows, cap);
}

// One table feeds both the JSON and the metrics, so a counter added here reaches both; the console
// text is written separately and needs its own line. There are 13 rows for a plain supernode, 12
// more with a cluster and 4 more with admission, 29 in all, and SN_COUNTER_ROWS has to cover that.
size_t sn_counter_rows_sum(const sn_state_t* const* states, size_t count, time_t now, sn_counter_row_t* rows,
                           size_t cap) {
    size_t n = 0;
    // states[0] is read below, so an empty list has to leave before that.
    if (count == 0) return 0;
    const auto add = [&](const char* name, int64_t value, const char* help, bool gauge, const prom_export_t& prom) {
        // Rows beyond cap are dropped without a sign, so a result equal to cap may mean that some
        // are lost. Name and help are kept as pointers, which string literals satisfy for as long
        // as the program runs.
        if (n < cap) rows[n++] = sn_counter_row_t{name, value, help, gauge, prom};
    };
    const sn_sum_t sum = sum_states(states, count, now);
    const size_t live = sum.live, communities = sum.communities;
    const sn_stats_t& s = sum.stats;
    const sn_state_t* sn = states[0];
    // The first name is the JSON key, the one in braces the Prometheus name. The flag before the
    // braces is true for a gauge, a value that is a present state rather than a running count. The
    // rows marked false have Prometheus names ending in _total, the convention for counters.
    add("uptime_seconds", now - sn->start_time, "seconds since the supernode started", true,
        {"ryx_supernode_uptime_seconds", "Seconds since the supernode started."});
    add("edges", static_cast<int64_t>(live), "edges registered now", true,
        {"ryx_supernode_edges", "Edges registered now."});
    // The limit of the first state's table, not a sum over the states.
    add("max_edges", static_cast<int64_t>(sn->table.max_edges), "registrations the table holds at most", true,
        {"ryx_supernode_max_edges", "Most edges registered at once (-m)."});
    add("communities", static_cast<int64_t>(communities), "communities with an edge", true,
        {"ryx_supernode_communities", "Communities with registered edges."});
    add("reg_super", s.reg_super, "REGISTER_SUPER accepted and acknowledged", false,
        {"ryx_supernode_register_super_total", "REGISTER_SUPER accepted and acknowledged."});
    add("reg_refused", s.reg_refused, "registrations refused because the table is full", false,
        {"ryx_supernode_register_refused_total", "Registrations refused because the table was full."});
    add("expired", s.expired, "registrations purged", false,
        {"ryx_supernode_expired_total", "Registrations purged at the end of their lifetime."});
    add("query_peer", s.query_peer, "QUERY_PEER received from registered edges", false,
        {"ryx_supernode_query_peer_total", "QUERY_PEER received from registered edges."});
    add("peer_info", s.peer_info, "PEER_INFO sent", false, {"ryx_supernode_peer_info_total", "PEER_INFO sent."});
    add("pkt_in", s.pkt_in, "PACKET accepted for relaying", false,
        {"ryx_supernode_packets_in_total", "PACKET datagrams accepted for relaying."});
    add("pkt_relayed", s.pkt_relayed, "PACKET datagrams sent on, one per receiving edge", false,
        {"ryx_supernode_packets_relayed_total", "PACKET datagrams sent on, one per receiving edge."});
    add("dropped", s.dropped, "datagrams refused for any reason", false,
        {"ryx_supernode_dropped_total", "Datagrams refused for any reason."});
    add("kernel_drops", s.kernel_drops, "datagrams the kernel dropped before they were read", false,
        {"ryx_supernode_kernel_drops_total", "Datagrams the kernel dropped before they were read (full receive buffer)."});
    if (const sn_cluster_t* cl = sn->cluster) {
        // Counted from the first state's member list only, since adding up the lists of several
        // states would count a member more than once. A member whose expiry equals now is still
        // alive.
        size_t members = 0;
        for (const sn_member_t& m : cl->members)
            if (m.expires >= now) ++members;
        const sn_cluster_stats_t c = cluster_sum(states, count);
        // Without a registry the word is "none", which also makes registry_up 0.
        const char* state = cl->registry != nullptr ? sn_registry_state(cl->registry) : "none";
        add("members", static_cast<int64_t>(members), "cluster members alive, this one included", true,
            {"ryx_supernode_cluster_members", "Cluster members alive, this one included.", "", "name", cl->name.c_str()});
        // The string_view compares the characters; two plain char pointers would compare
        // addresses. Any word but "connected" gives 0, and the word itself goes out as the state
        // label, so the reason for a 0 can still be read.
        add("registry_up", std::string_view(state) == "connected" ? 1 : 0, "1 while the registry is connected, else 0",
            true, {"ryx_supernode_registry_up", "1 while the registry is connected, else 0.", "", "state", state});
        add("reg_written", c.written, "registrations written to the registry", false,
            {"ryx_supernode_registry_written_total", "Registrations written to the registry."});
        add("reg_skipped", c.skipped, "registry writes skipped while it was unreachable or backed up", false,
            {"ryx_supernode_registry_skipped_total", "Registry writes skipped while it was unreachable or backed up."});
        add("reg_lookups", c.lookups, "lookups sent to the registry", false,
            {"ryx_supernode_registry_lookups_total", "Lookups sent to the registry."});
        add("lookup_hits", c.lookup_hits, "lookups that found an edge of another member", false,
            {"ryx_supernode_registry_lookup_hits_total", "Lookups that found an edge of another member."});
        add("fwd_out", c.fwd_out, "cluster datagrams sent to other members", false,
            {"ryx_supernode_cluster_forwarded_out_total", "Cluster datagrams sent to other members."});
        add("fwd_in", c.fwd_in, "cluster datagrams accepted", false,
            {"ryx_supernode_cluster_forwarded_in_total", "Cluster datagrams accepted."});
        add("fwd_refused", c.fwd_refused, "cluster datagrams refused (malformed, bad signature, not a member, stale, a replay)",
            false,
            {"ryx_supernode_cluster_refused_total",
             "Cluster datagrams refused (malformed, bad signature, not a member, stale, a replay)."});
        add("fwd_unserved", c.fwd_unserved, "cluster frames for a community with no edge here", false,
            {"ryx_supernode_cluster_unserved_total", "Cluster frames accepted for a community with no edge here."});
        add("moved_away", c.moved_away, "edges let go because they registered with another member", false,
            {"ryx_supernode_cluster_moved_away_total", "Edges let go because they registered with another member."});
        add("checks_sent", c.checks_sent, "SUPERNODE_CHECKs sent to edges of a member gone silent", false,
            {"ryx_supernode_cluster_checks_sent_total", "SUPERNODE_CHECKs sent to edges of a member gone silent."});
    }
    if (sn->admission != nullptr) {
        // Summed in 64 bits, the width of a row's value.
        int64_t challenges = 0, admitted = 0, refused = 0, revoked = 0;
        for (size_t i = 0; i < count; ++i) {
            if (const sn_admission_t* a = states[i]->admission) {
                challenges += a->challenges;
                admitted += a->admitted;
                refused += a->refused;
                revoked += a->revoked;
            }
        }
        add("challenges", challenges, "REGISTER_SUPERs in communities with a CA, answered with a challenge", false,
            {"ryx_supernode_admission_challenges_total",
             "REGISTER_SUPERs in communities with a CA, answered with a challenge."});
        add("admitted", admitted, "registrations made by a proof of a certified key", false,
            {"ryx_supernode_admission_admitted_total", "Registrations made by a proof of a certified key."});
        add("proofs_refused", refused, "proofs refused (challenge, certificate, MAC, binding or key)", false,
            {"ryx_supernode_admission_refused_total", "Proofs refused (challenge, certificate, MAC, binding or key)."});
        add("revoked", revoked, "registrations ended by a newer blocklist", false,
            {"ryx_supernode_admission_revoked_total", "Registrations ended by a newer blocklist."});
    }
    return n;
}

size_t sn_stats_json(const sn_state_t* sn, time_t now, char* out, size_t size) {
    return sn_stats_json_sum(&sn, 1, now, out, size);
}

size_t sn_stats_json_sum(const sn_state_t* const* states, size_t count, time_t now, char* out, size_t size) {
    // With no states the buffer is left as it was, not even terminated, so a caller has to go by
    // the returned 0 before reading it.
    if (size == 0 || count == 0) return 0;
    const sn_state_t* sn = states[0];
    out[0] = '\0';
    // The rows are built first and then printed in table order. If the buffer is too small, the
    // text is still terminated but ends in mid-object, so a result of size - 1 may be incomplete
    // JSON.
    std::array<sn_counter_row_t, SN_COUNTER_ROWS> rows{};
    const size_t n = sn_counter_rows_sum(states, count, now, rows.data(), rows.size());
    size_t len = 0;
    sn_text_append(out, size, len, "{\n  \"counters\": {");
    // The comma goes before every row but the first, so none trails after the last one. Names are
    // printed unescaped, so a new one must hold no quote or backslash. The cast makes the value
    // match %lld on platforms where int64_t is a long.
    for (size_t i = 0; i < n; ++i)
        sn_text_append(out, size, len, "%s\n    \"%s\": %lld", i == 0 ? "" : ",", rows[i].name,
                       static_cast<long long>(rows[i].value));
    sn_text_append(out, size, len, "\n  }");
    if (const sn_cluster_t* cl = sn->cluster) {
        // The registry state and member name are fixed words and a checked name: no escaping needed.
        sn_text_append(out, size, len, ",\n  \"registry\": \"%s\",\n  \"cluster_name\": \"%s\"",
                       cl->registry != nullptr ? sn_registry_state(cl->registry) : "none", cl->name.c_str());
    }
    // Closes the outer object whether or not the cluster's two fields were added; those carry
    // their own leading comma for that reason.
    sn_text_append(out, size, len, "\n}\n");
    return len;
}

size_t sn_edge_line(const sn_edge_t* e, unsigned number, time_t now, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    char comm[SN_COMMUNITY_TEXT];
    macstr_t mac;
    // Two separate buffers, because both addresses are formatted before the one print call reads
    // them; sharing one would show the same address twice.
    sockstr_t pub, local;
    size_t len = 0;
    // A local socket of family 0 means the edge gave none, and a dash takes its place so that the
    // line keeps its number of fields.
    sn_text_append(out, size, len, ">  %u: '%s' %s -> %s local %s seen %ld sec ago\n", number,
           sn_community_str(comm, e->community), macaddr_str(mac, e->mac), sock_to_cstr(pub, &e->sock),
           e->local_sock.family != 0 ? sock_to_cstr(local, &e->local_sock) : "-",
           static_cast<long>(now - e->last_seen));
    return len;
}
