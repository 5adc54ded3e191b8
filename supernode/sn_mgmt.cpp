// The supernode's console texts: the statistics reply and one line per registered edge. Both are
// built into caller buffers with bounded formatting; the console socket itself lives in main.
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "host/sockets.h"
#include "supernode/sn_cluster.h"
#include "supernode/supernode.h"

// Appends with the room left as the limit; once the buffer is full the rest is cut, never overrun.
__attribute__((format(printf, 4, 5))) void sn_text_append(char* out, size_t size, size_t& len, const char* fmt, ...) {
    if (len + 1 >= size) return;
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(out + len, size - len, fmt, va);
    va_end(va);
    if (n < 0) return;
    len += static_cast<size_t>(n);
    if (len >= size) len = size - 1;
}

// The counters of n states (one per thread, each with its own communities) added up.
struct sn_sum_t {
    size_t live = 0;
    size_t communities = 0;
    sn_stats_t stats{};
};
static sn_sum_t sum_states(const sn_state_t* const* states, size_t n, time_t now) {
    sn_sum_t sum;
    sn_stats_t& s = sum.stats;
    for (size_t i = 0; i < n; ++i) {
        const sn_state_t* sn = states[i];
        for (const auto& [key, e] : sn->table.edges)
            if (now - e.last_seen <= e.lifetime) ++sum.live;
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
    for (size_t i = 0; i < n; ++i)
        if (states[i]->cluster != nullptr) sn_cluster_stats_add(&sum, states[i]->cluster->stats);
    return sum;
}

size_t sn_stats_text(const sn_state_t* sn, time_t now, char* out, size_t size) {
    return sn_stats_text_sum(&sn, 1, now, out, size);
}

size_t sn_stats_text_sum(const sn_state_t* const* states, size_t n, time_t now, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    if (n == 0) return 0;
    const sn_sum_t sum = sum_states(states, n, now);
    const size_t live = sum.live, communities = sum.communities;
    const sn_stats_t& s = sum.stats;
    const sn_state_t* sn = states[0];
    size_t len = 0;
    sn_text_append(out, size, len, "Statistics for supernode\n");
    sn_text_append(out, size, len, "uptime       %ld\n", static_cast<long>(now - sn->start_time));
    sn_text_append(out, size, len, "edges        %zu\n", live);
    sn_text_append(out, size, len, "max_edges    %zu\n", sn->table.max_edges);
    sn_text_append(out, size, len, "communities  %zu\n", communities);
    sn_text_append(out, size, len, "reg_super    %" PRIu32 "\n", s.reg_super);
    sn_text_append(out, size, len, "reg_refused  %" PRIu32 "\n", s.reg_refused);
    sn_text_append(out, size, len, "expired      %" PRIu32 "\n", s.expired);
    sn_text_append(out, size, len, "query_peer   %" PRIu32 "\n", s.query_peer);
    sn_text_append(out, size, len, "peer_info    %" PRIu32 "\n", s.peer_info);
    sn_text_append(out, size, len, "pkt_in       %" PRIu32 "\n", s.pkt_in);
    sn_text_append(out, size, len, "pkt_relayed  %" PRIu32 "\n", s.pkt_relayed);
    sn_text_append(out, size, len, "dropped      %" PRIu32 "\n", s.dropped);
    sn_text_append(out, size, len, "kernel_drops %" PRIu32 "\n", s.kernel_drops);
    if (sn->cluster != nullptr) sn_cluster_stats_text(sn->cluster, cluster_sum(states, n), now, out, size, len);
    return len;
}

size_t sn_counter_rows(const sn_state_t* sn, time_t now, sn_counter_row_t* rows, size_t cap) {
    return sn_counter_rows_sum(&sn, 1, now, rows, cap);
}

size_t sn_counter_rows_sum(const sn_state_t* const* states, size_t count, time_t now, sn_counter_row_t* rows,
                           size_t cap) {
    size_t n = 0;
    if (count == 0) return 0;
    const auto add = [&](const char* name, int64_t value, const char* help, bool gauge = false) {
        if (n < cap) rows[n++] = sn_counter_row_t{name, value, help, gauge};
    };
    const sn_sum_t sum = sum_states(states, count, now);
    const size_t live = sum.live, communities = sum.communities;
    const sn_stats_t& s = sum.stats;
    const sn_state_t* sn = states[0];
    add("uptime_seconds", now - sn->start_time, "seconds since the supernode started", true);
    add("edges", static_cast<int64_t>(live), "edges registered now", true);
    add("max_edges", static_cast<int64_t>(sn->table.max_edges), "registrations the table holds at most", true);
    add("communities", static_cast<int64_t>(communities), "communities with an edge", true);
    add("reg_super", s.reg_super, "REGISTER_SUPER accepted and acknowledged");
    add("reg_refused", s.reg_refused, "registrations refused because the table is full");
    add("expired", s.expired, "registrations purged");
    add("query_peer", s.query_peer, "QUERY_PEER received from registered edges");
    add("peer_info", s.peer_info, "PEER_INFO sent");
    add("pkt_in", s.pkt_in, "PACKET accepted for relaying");
    add("pkt_relayed", s.pkt_relayed, "PACKET datagrams sent on, one per receiving edge");
    add("dropped", s.dropped, "datagrams refused for any reason");
    add("kernel_drops", s.kernel_drops, "datagrams the kernel dropped before they were read");
    if (const sn_cluster_t* cl = sn->cluster) {
        size_t members = 0;
        for (const sn_member_t& m : cl->members)
            if (m.expires >= now) ++members;
        const sn_cluster_stats_t c = cluster_sum(states, count);
        add("members", static_cast<int64_t>(members), "cluster members alive, this one included", true);
        add("reg_written", c.written, "registrations written to the registry");
        add("reg_skipped", c.skipped, "registry writes skipped while it was unreachable or backed up");
        add("reg_lookups", c.lookups, "lookups sent to the registry");
        add("lookup_hits", c.lookup_hits, "lookups that found an edge of another member");
        add("fwd_out", c.fwd_out, "cluster datagrams sent to other members");
        add("fwd_in", c.fwd_in, "cluster datagrams accepted");
        add("fwd_refused", c.fwd_refused, "cluster datagrams refused (not a member, bad HMAC, foreign community)");
    }
    return n;
}

size_t sn_stats_json(const sn_state_t* sn, time_t now, char* out, size_t size) {
    return sn_stats_json_sum(&sn, 1, now, out, size);
}

size_t sn_stats_json_sum(const sn_state_t* const* states, size_t count, time_t now, char* out, size_t size) {
    if (size == 0 || count == 0) return 0;
    const sn_state_t* sn = states[0];
    out[0] = '\0';
    std::array<sn_counter_row_t, SN_COUNTER_ROWS> rows{};
    const size_t n = sn_counter_rows_sum(states, count, now, rows.data(), rows.size());
    size_t len = 0;
    sn_text_append(out, size, len, "{\n  \"counters\": {");
    for (size_t i = 0; i < n; ++i)
        sn_text_append(out, size, len, "%s\n    \"%s\": %lld", i == 0 ? "" : ",", rows[i].name,
                       static_cast<long long>(rows[i].value));
    sn_text_append(out, size, len, "\n  }");
    if (const sn_cluster_t* cl = sn->cluster) {
        // The registry state and member name are fixed words and a checked name: no escaping needed.
        sn_text_append(out, size, len, ",\n  \"registry\": \"%s\",\n  \"cluster_name\": \"%s\"",
                       cl->registry != nullptr ? sn_registry_state(cl->registry) : "none", cl->name.c_str());
    }
    sn_text_append(out, size, len, "\n}\n");
    return len;
}

size_t sn_edge_line(const sn_edge_t* e, unsigned number, time_t now, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    char comm[SN_COMMUNITY_TEXT];
    macstr_t mac;
    sockstr_t pub, local;
    size_t len = 0;
    sn_text_append(out, size, len, ">  %u: '%s' %s -> %s local %s seen %ld sec ago\n", number,
           sn_community_str(comm, e->community), macaddr_str(mac, e->mac), sock_to_cstr(pub, &e->sock),
           e->local_sock.family != 0 ? sock_to_cstr(local, &e->local_sock) : "-",
           static_cast<long>(now - e->last_seen));
    return len;
}
