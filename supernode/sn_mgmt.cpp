// The supernode's console texts: the statistics reply and one line per registered edge. Both are
// built into caller buffers with bounded formatting; the console socket itself lives in main.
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

size_t sn_stats_text(const sn_state_t* sn, time_t now, char* out, size_t size) {
    return sn_stats_text_sum(&sn, 1, now, out, size);
}

size_t sn_stats_text_sum(const sn_state_t* const* states, size_t n, time_t now, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    if (n == 0) return 0;
    size_t live = 0, communities = 0;
    sn_stats_t s{};
    for (size_t i = 0; i < n; ++i) {
        const sn_state_t* sn = states[i];
        for (const auto& [key, e] : sn->table.edges)
            if (now - e.last_seen <= e.lifetime) ++live;
        communities += sn_table_communities(&sn->table);   // no community is held by two states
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
    if (sn->cluster != nullptr) sn_cluster_stats_text(sn->cluster, now, out, size, len);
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
