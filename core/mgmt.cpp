// The management console: one loopback UDP datagram per command, answered with zero or more
// datagrams to the sender. Commands are matched on raw leading bytes in a fixed order; whatever
// matches nothing gets the statistics. Replies are built in the context's console buffer, and every
// formatted piece is bounded by the room left in it, whatever the command held.
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

#include "core/edge.h"
#include "core/edge_counters.h"
#include "host/neigh.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "peers/registration.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr char HELP_TEXT[] =
    "Help for edge management console:\n"
    "  stop    Gracefully exit edge\n"
    "  help    This help message\n"
    "  +verb   Increase verbosity of logging\n"
    "  -verb   Decrease verbosity of logging\n"
    "  peers   List table of known peers\n"
    "  reload  Re-read the keyschedule\n"
    "  mangle_peer mac ip [port] mangle peer\n"
    "  localip [value]     Show or set the local IP value\n"
    "  <enter> Display statistics\n"
    "\n";
static_assert(sizeof(HELP_TEXT) - 1 == 366);

// These two go out with their terminating zero: 9 bytes each.
constexpr char REPLY_SUCCESS[] = "success\n";
constexpr char REPLY_FAILURE[] = "failure\n";
constexpr char TOKEN_DELIMS[] = " \r\n";
constexpr char RELOAD_FAILED[] = "> NOK reload failed: the key schedule did not load (the log says why)\n";

struct mgmt_request_t {
    edge_context_t* eee;
    int fd;                    // the console socket it came on: UDP, or the local control socket
    sockaddr_storage sender;   // every reply goes there
    socklen_t sender_len;
    size_t len;   // bytes received; the buffer holds a terminator behind them
    time_t now;
};

char* console_buf(mgmt_request_t* rq) { return rq->eee->mgmt_buf.data(); }

void reply(mgmt_request_t* rq, const void* data, size_t len) {
    // Send failures are of no consequence to the edge; the operator just asks again.
    const ssize_t rc = sendto(rq->fd, data, len, 0, reinterpret_cast<const sockaddr*>(&rq->sender), rq->sender_len);
    (void)rc;
}

void reply_text(mgmt_request_t* rq, std::string_view text) { reply(rq, text.data(), text.size()); }

// Formats at buf+used with the room left in the console buffer; returns the characters added.
__attribute__((format(printf, 3, 4))) size_t append(char* buf, size_t used, const char* fmt, ...) {
    if (used >= RYX_MGMT_BUF_SIZE - 1) return 0;
    const size_t room = RYX_MGMT_BUF_SIZE - used;
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf + used, room, fmt, va);
    va_end(va);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

void cmd_stop(mgmt_request_t*) {
    TRACE_AT(TRACE_ERROR, LOG_NOTICE, "stop command received.");
    keep_running = 0;
}

void cmd_help(mgmt_request_t* rq) { reply(rq, HELP_TEXT, sizeof(HELP_TEXT) - 1); }

void cmd_verb_up(mgmt_request_t* rq) {
    ++traceLevel;
    TRACE_AT(TRACE_ERROR, LOG_NOTICE, "+verb traceLevel=%u", static_cast<unsigned>(traceLevel));
    char* buf = console_buf(rq);
    reply(rq, buf, append(buf, 0, "> +OK traceLevel=%u\n", static_cast<unsigned>(traceLevel)));
}

void cmd_verb_down(mgmt_request_t* rq) {
    char* buf = console_buf(rq);
    size_t n;
    if (traceLevel <= 0) {
        n = append(buf, 0, "> -NOK traceLevel=%u\n", static_cast<unsigned>(traceLevel));
    } else {
        --traceLevel;
        n = append(buf, 0, "> -OK traceLevel=%u\n", static_cast<unsigned>(traceLevel));
    }
    TRACE_AT(TRACE_ERROR, LOG_NOTICE, "-verb traceLevel=%u", static_cast<unsigned>(traceLevel));
    reply(rq, buf, n);
}

void cmd_peers(mgmt_request_t* rq) {
    edge_context_t* eee = rq->eee;
    char* buf = console_buf(rq);
    const time_t now = rq->now;

    TRACE_AT(TRACE_ERROR, LOG_INFO, "listing peers on mgmt socket");
    reply_text(rq, "> known peers (connected edges):\n");

    sglib_hashed_peer_info_t_iterator it;
    int num = 0;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->known_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        macstr_t mac;
        sockstr_t sock;
        size_t n = append(buf, 0, ">  %i: %s -> %s last: %li(%ld sec ago)\n", ++num, macaddr_str(mac, p->mac),
                          sock_to_cstr(sock, &p->sock), static_cast<long>(p->last_contact),
                          static_cast<long>(now - p->last_contact));
        // A known peer not heard from directly for a while gets its frames through the supernode;
        // the table alone would show it as direct.
        if (const peer_path_t path = known_peer_path(p, now); !path.direct && path.relayed_since != 0)
            n += append(buf, n, "                           relayed since %li(%ld sec ago)\n",
                        static_cast<long>(path.relayed_since), static_cast<long>(now - path.relayed_since));
        reply(rq, buf, n);
    }

    reply_text(rq, "> known peers (tried edges):\n");

    num = 0;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->pending_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        macstr_t mac;
        macaddr_str(mac, p->mac);
        size_t n;
        if (p->candidate_count <= 0 || p->candidates == nullptr) {
            n = append(buf, 0, ">  %i: %s -> (no info) last: %li(%ld sec ago)\n", ++num, mac,
                       static_cast<long>(p->last_contact), static_cast<long>(now - p->last_contact));
        } else {
            sockstr_t sock;
            n = append(buf, 0, ">  %i: %s -> %s last: %li(%ld sec ago)\n", ++num, mac,
                       sock_to_cstr(sock, &p->candidates[0]), static_cast<long>(p->last_contact),
                       static_cast<long>(now - p->last_contact));
            for (int32_t i = 1; i < p->candidate_count; ++i)
                n += append(buf, n, "                           %s\n", sock_to_cstr(sock, &p->candidates[i]));
            char why[96];
            if (peer_relay_reason(p, why, sizeof(why)) != nullptr)
                n += append(buf, n, "                           %s\n", why);
        }
        reply(rq, buf, n);
    }
}

void cmd_reload(mgmt_request_t* rq) {
    // A failed load has logged why; the reply says that the new keys are not (all) in use, so
    // neither an operator nor a script takes it for a reload that happened.
    if (edge_reload_keys(rq->eee) == 0) reply_text(rq, "> OK\n");
    else reply_text(rq, RELOAD_FAILED);
}

void cmd_mangle_peer(mgmt_request_t* rq) {
    edge_context_t* eee = rq->eee;
    unsigned mac_parts[6] = {0, 0, 0, 0, 0, 0};
    int ip_parts[4] = {0, 0, 0, 0};
    int port = 0;
    const int matched = sscanf(console_buf(rq), "mangle_peer %x:%x:%x:%x:%x:%x %d.%d.%d.%d %d", &mac_parts[0],
                               &mac_parts[1], &mac_parts[2], &mac_parts[3], &mac_parts[4], &mac_parts[5],
                               &ip_parts[0], &ip_parts[1], &ip_parts[2], &ip_parts[3], &port);
    uint8_t mac[6];
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(mac_parts[i] & 0xff);

    peer_info_t* peer = find_peer_by_mac(&eee->pending_peers, mac);
    if (peer == nullptr || matched < 10) {
        reply(rq, REPLY_FAILURE, sizeof(REPLY_FAILURE));
        return;
    }
    peer->sock.family = AF_RYX_INET;
    printf("n_matched: %d, port: %d\n", matched, port);
    fflush(stdout);
    if (matched == 11 && port > 0) peer->sock.port = static_cast<uint16_t>(port);
    for (int i = 0; i < 4; ++i) peer->sock.addr[i] = static_cast<uint8_t>(ip_parts[i] & 0xff);
    reply(rq, REPLY_SUCCESS, sizeof(REPLY_SUCCESS));
}

void cmd_localip(mgmt_request_t* rq, char** saveptr) {
    edge_context_t* eee = rq->eee;
    // The value points into the console buffer: copy it out before any reply overwrites it.
    if (const char* value = strtok_r(nullptr, TOKEN_DELIMS, saveptr)) {
        const size_t n = strnlen(value, sizeof(eee->local_ip_str) - 1);
        memcpy(eee->local_ip_str, value, n);
        eee->local_ip_str[n] = '\0';
        if (apply_local_ip(eee) != 0) {
            reply(rq, REPLY_FAILURE, sizeof(REPLY_FAILURE));
            return;
        }
    }
    if (eee->local_ip_enabled) {
        sockstr_t sock;
        char* buf = console_buf(rq);
        reply(rq, buf, append(buf, 0, "> localip %s (%s)\n", eee->local_ip_str, sock_to_cstr(sock, &eee->local_sock)));
    } else {
        reply_text(rq, "> localip off\n");
    }
}

void send_statistics(mgmt_request_t* rq) {
    const edge_context_t* eee = rq->eee;
    const time_t now = rq->now;
    char* buf = console_buf(rq);

    TRACE(TRACE_DEBUG, "mgmt status rq");
    size_t used = 0;
    used += append(buf, used, "Statistics for edge\n");
    used += append(buf, used, "uptime %lu\n", static_cast<unsigned long>(now - eee->start_time));
    used += append(buf, used, "paths  super:(tx),(rx) p2p: (tx),(rx)\n");
    used += append(buf, used, "packets      %u,%u     %u,%u\n", eee->super_tx.packets, eee->super_rx.packets,
                   eee->p2p_tx.packets, eee->p2p_rx.packets);
    used += append(buf, used, "byte/s       %u,%u     %u,%u\n", eee->super_tx.byte_rate, eee->super_rx.byte_rate,
                   eee->p2p_tx.byte_rate, eee->p2p_rx.byte_rate);
    used += append(buf, used, "trans:null |%6u|%6u|\ntrans:tf   |%6u|%6u|\ntrans:aes  |%6u|%6u|\n",
                   eee->transops[0].tx_cnt, eee->transops[0].rx_cnt, eee->transops[1].tx_cnt,
                   eee->transops[1].rx_cnt, eee->transops[2].tx_cnt, eee->transops[2].rx_cnt);
    used += append(buf, used, "peers  pend:%u full:%u\n",
                   hashed_peer_list_t_size(&rq->eee->pending_peers), hashed_peer_list_t_size(&rq->eee->known_peers));
    used += append(buf, used, "last   super:%lu(%ld sec ago) p2p:%lu(%ld sec ago)\n",
                   static_cast<unsigned long>(eee->last_super), static_cast<long>(now - eee->last_super),
                   static_cast<unsigned long>(eee->last_p2p), static_cast<long>(now - eee->last_p2p));
    // Frames a keyed edge dropped because none of its keys was valid yet (never sent in clear).
    used += append(buf, used, "drops  nokey:%u\n", eee->tx_guard.dropped);
    // Only an edge configured for AES-GCM shows it, so everyone else's text stays as it was;
    // last, so the lines readers find by position stay where they were.
    const transop_t* gcm = &eee->transops[TRANSOP_SLOT_GCM];
    if (transop_gcm_keyed(gcm)) {
        const gcm_stats_t g = transop_gcm_stats(gcm);
        used += append(buf, used, "trans:gcm  |%6u|%6u|\n", gcm->tx_cnt, gcm->rx_cnt);
        used += append(buf, used, "gcm    badauth:%llu replay:%llu refused:%llu\n",
                       static_cast<unsigned long long>(g.auth_failed), static_cast<unsigned long long>(g.replayed),
                       static_cast<unsigned long long>(g.refused));
    }

    TRACE(TRACE_DEBUG, "mgmt status sending: %s", buf);
    reply(rq, buf, used);
}

// A reply of one or more datagrams built piece by piece: a piece that does not fit behind the
// others goes out in the next datagram, so a reader that joins the datagrams in order gets the
// whole text. Pieces are formatted on the side, since the console buffer is the output.
class reply_stream {
public:
    explicit reply_stream(mgmt_request_t* rq) : rq_(rq), buf_(console_buf(rq)) {}
    reply_stream(const reply_stream&) = delete;
    reply_stream& operator=(const reply_stream&) = delete;
    ~reply_stream() { flush(); }

    __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
        char piece[512];
        va_list va;
        va_start(va, fmt);
        const int n = vsnprintf(piece, sizeof(piece), fmt, va);
        va_end(va);
        if (n > 0) put(piece, static_cast<size_t>(n) < sizeof(piece) ? static_cast<size_t>(n) : sizeof(piece) - 1);
    }
    // A JSON string: quotes, backslashes and control characters escaped.
    void str(const char* s) {
        char piece[512];
        size_t n = 0;
        piece[n++] = '"';
        for (; *s != '\0' && n < sizeof(piece) - 8; ++s) {
            const auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                piece[n++] = '\\';
                piece[n++] = static_cast<char>(c);
            } else if (c < 0x20) {
                n += static_cast<size_t>(snprintf(piece + n, sizeof(piece) - n, "\\u%04x", c));
            } else {
                piece[n++] = static_cast<char>(c);
            }
        }
        piece[n++] = '"';
        put(piece, n);
    }
    void flush() {
        if (used_ > 0) reply(rq_, buf_, used_);
        used_ = 0;
    }

private:
    void put(const char* p, size_t n) {
        if (used_ + n > RYX_MGMT_BUF_SIZE) flush();
        memcpy(buf_ + used_, p, n);
        used_ += n;
    }
    mgmt_request_t* rq_;
    char* buf_;
    size_t used_ = 0;
};

// The overlay addresses the host has learnt for each MAC on the interface, from its own ARP and
// neighbour-discovery tables.
struct learnt_addresses {
    std::array<neigh_entry_t, NEIGH_MAX_ENTRIES> entries;
    size_t count = 0;
    explicit learnt_addresses(const edge_context_t* eee) {
        if (eee->device.dev_name[0] == '\0') return;
        const int n = neigh_dump(eee->device.dev_name, entries.data(), entries.size());
        count = n > 0 ? static_cast<size_t>(n) : 0;
    }
};

void json_addresses(reply_stream* out, const learnt_addresses& learnt, const uint8_t* mac, int family,
                    const char* key) {
    out->add(", \"%s\": [", key);
    bool first = true;
    for (size_t i = 0; i < learnt.count; ++i) {
        const neigh_entry_t& e = learnt.entries[i];
        if (e.family != family || memcmp(e.mac, mac, 6) != 0) continue;
        if (!first) out->add(", ");
        out->str(e.addr);
        first = false;
    }
    out->add("]");
}

void json_stats(mgmt_request_t* rq) {
    edge_context_t* eee = rq->eee;
    const time_t now = rq->now;
    std::array<counter_row_t, EDGE_COUNTER_ROWS> rows{};
    const size_t n = edge_counter_rows(eee, now, rows.data(), rows.size());
    const tx_transform_t tx = edge_tx_transform(eee, now);
    char status[128];
    (void)edge_status_text(eee, now, status, sizeof(status));
    sockstr_t sn;
    reply_stream out(rq);
    out.add("{\n  \"uptime\": %ld,\n", static_cast<long>(now - eee->start_time));
    out.add("  \"paths\": {\n");
    const path_stats_t* paths[2][2] = {{&eee->super_tx, &eee->super_rx}, {&eee->p2p_tx, &eee->p2p_rx}};
    for (int p = 0; p < 2; ++p)
        out.add("    \"%s\": {\"tx_packets\": %u, \"rx_packets\": %u, \"tx_bytes_per_sec\": %u, "
                "\"rx_bytes_per_sec\": %u}%s\n",
                p == 0 ? "super" : "p2p", paths[p][0]->packets, paths[p][1]->packets, paths[p][0]->byte_rate,
                paths[p][1]->byte_rate, p == 0 ? "," : "");
    out.add("  },\n  \"transforms\": {\n");
    static constexpr const char* TRANSFORMS[] = {"null", "twofish", "aes", "gcm"};
    for (uint32_t t = 0; t < 4; ++t)
        out.add("    \"%s\": {\"tx\": %u, \"rx\": %u}%s\n", TRANSFORMS[t], eee->transops[t].tx_cnt,
                eee->transops[t].rx_cnt, t < 3 ? "," : "");
    out.add("  },\n  \"peers\": {\"pending\": %u, \"known\": %u},\n", hashed_peer_list_t_size(&eee->pending_peers),
            hashed_peer_list_t_size(&eee->known_peers));
    out.add("  \"last_super\": {\"time\": %ld, \"seconds_ago\": %ld},\n", static_cast<long>(eee->last_super),
            static_cast<long>(now - eee->last_super));
    out.add("  \"last_p2p\": {\"time\": %ld, \"seconds_ago\": %ld},\n", static_cast<long>(eee->last_p2p),
            static_cast<long>(now - eee->last_p2p));
    out.add("  \"tx\": {\"transform\": ");
    out.str(tx.name);
    if (tx.sa >= 0) out.add(", \"sa\": %ld, \"valid_until\": %ld", tx.sa, tx.valid_until);
    out.add("},\n  \"supernode\": {\"status\": ");
    out.str(status);
    out.add(", \"socket\": ");
    out.str(sock_to_cstr(sn, &eee->supernode_sock));
    out.add("},\n  \"counters\": {");
    for (size_t i = 0; i < n; ++i)
        out.add("%s\n    \"%s\": %lld", i == 0 ? "" : ",", rows[i].name, static_cast<long long>(rows[i].value));
    out.add("\n  }\n}\n");
}

void json_peer_head(reply_stream* out, const peer_info_t* p, const ryx_sock_t* sock, time_t now) {
    macstr_t mac;
    sockstr_t s;
    out->add("    {\"mac\": ");
    out->str(macaddr_str(mac, p->mac));
    out->add(", \"socket\": ");
    if (sock != nullptr) out->str(sock_to_cstr(s, sock));
    else out->add("null");
    out->add(", \"last_contact\": %ld, \"seconds_ago\": %ld", static_cast<long>(p->last_contact),
             static_cast<long>(now - p->last_contact));
}

void json_peers(mgmt_request_t* rq) {
    edge_context_t* eee = rq->eee;
    const time_t now = rq->now;
    const auto learnt = std::make_unique<learnt_addresses>(eee);
    reply_stream out(rq);
    out.add("{\n  \"known\": [");
    sglib_hashed_peer_info_t_iterator it;
    bool first = true;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->known_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        out.add(first ? "\n" : ",\n");
        first = false;
        json_peer_head(&out, p, &p->sock, now);
        const peer_path_t path = known_peer_path(p, now);
        out.add(", \"path\": \"%s\"", path.direct ? "direct" : "relayed");
        if (!path.direct && path.relayed_since != 0) out.add(", \"relayed_since\": %ld", static_cast<long>(path.relayed_since));
        json_addresses(&out, *learnt, p->mac, AF_INET, "ipv4");
        json_addresses(&out, *learnt, p->mac, AF_INET6, "ipv6");
        out.add("}");
    }
    out.add(first ? "],\n  \"pending\": [" : "\n  ],\n  \"pending\": [");
    first = true;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->pending_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        out.add(first ? "\n" : ",\n");
        first = false;
        const bool has = p->candidate_count > 0 && p->candidates != nullptr;
        json_peer_head(&out, p, has ? &p->candidates[0] : nullptr, now);
        out.add(", \"candidates\": [");
        for (int32_t i = 0; has && i < p->candidate_count; ++i) {
            sockstr_t s;
            if (i > 0) out.add(", ");
            out.str(sock_to_cstr(s, &p->candidates[i]));
        }
        out.add("], \"path\": \"relayed\"");
        char why[96];
        if (peer_relay_reason(p, why, sizeof(why)) != nullptr) {
            out.add(", \"reason\": ");
            out.str(why);
        }
        json_addresses(&out, *learnt, p->mac, AF_INET, "ipv4");
        json_addresses(&out, *learnt, p->mac, AF_INET6, "ipv6");
        out.add("}");
    }
    out.add(first ? "]\n}\n" : "\n  ]\n}\n");
}

// "json stats" (or "json" alone) and "json peers": the statistics and the peer tables as one JSON
// document, possibly over several datagrams that the reader joins in order.
void cmd_json(mgmt_request_t* rq) {
    char* saveptr = nullptr;
    (void)strtok_r(console_buf(rq), TOKEN_DELIMS, &saveptr);
    const char* what = strtok_r(nullptr, TOKEN_DELIMS, &saveptr);
    if (what != nullptr && strcmp(what, "peers") == 0) json_peers(rq);
    else json_stats(rq);
}

// "status": what an operator asks first. The transform and SA that send, the supernode, and each
// peer with the path its frames take and the overlay addresses the host has learnt for it.
void cmd_status(mgmt_request_t* rq) {
    edge_context_t* eee = rq->eee;
    const time_t now = rq->now;
    const tx_transform_t tx = edge_tx_transform(eee, now);
    char status[128];
    (void)edge_status_text(eee, now, status, sizeof(status));
    sockstr_t sn;
    char community[sizeof(eee->community) + 1] = {};
    memcpy(community, eee->community, sizeof(eee->community));
    reply_stream out(rq);
    out.add("edge %s, community '%s', up %ld s\n", eee->device.dev_name, community,
            static_cast<long>(now - eee->start_time));
    out.add("supernode: %s (%s), last heard %ld s ago\n", status, sock_to_cstr(sn, &eee->supernode_sock),
            static_cast<long>(now - eee->last_super));
    if (strcmp(tx.name, "none") == 0)
        out.add("transform: none valid yet: frames are dropped, never sent in clear\n");
    else if (strcmp(tx.name, "null") == 0)
        out.add("transform: null (no encryption)\n");
    else if (tx.sa >= 0)
        out.add("transform: %s, SA %ld, valid until %ld\n", tx.name, tx.sa, tx.valid_until);
    else
        out.add("transform: %s\n", tx.name);
    const auto learnt = std::make_unique<learnt_addresses>(eee);
    out.add("peers: %u known, %u pending\n", hashed_peer_list_t_size(&eee->known_peers),
            hashed_peer_list_t_size(&eee->pending_peers));
    const auto addresses = [&](const uint8_t* mac) {
        bool any = false;
        for (size_t i = 0; i < learnt->count; ++i) {
            const neigh_entry_t& e = learnt->entries[i];
            if (memcmp(e.mac, mac, 6) != 0) continue;
            out.add(" %s", e.addr);
            any = true;
        }
        if (!any) out.add(" (no address learnt)");
    };
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->known_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        macstr_t mac;
        sockstr_t s;
        const peer_path_t path = known_peer_path(p, now);
        out.add("  %s", macaddr_str(mac, p->mac));
        addresses(p->mac);
        if (path.direct) out.add(" direct %s\n", sock_to_cstr(s, &p->sock));
        else out.add(" relayed since %ld (direct was %s)\n", static_cast<long>(path.relayed_since), sock_to_cstr(s, &p->sock));
    }
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->pending_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        macstr_t mac;
        out.add("  %s", macaddr_str(mac, p->mac));
        addresses(p->mac);
        out.add(" relayed (pending)\n");
    }
}

void fallback(mgmt_request_t* rq) {
    char* saveptr = nullptr;
    const char* word = strtok_r(console_buf(rq), TOKEN_DELIMS, &saveptr);
    if (word != nullptr && strcmp(word, "localip") == 0) cmd_localip(rq, &saveptr);
    else send_statistics(rq);
}

struct mgmt_cmd_t {
    std::string_view prefix;   // compared as raw bytes; the datagram must be at least this long
    bool needs_keyfile;        // without a key file the text falls through to the next entries
    void (*run)(mgmt_request_t* rq);
};

// Matching order matters: the first entry whose prefix matches wins, and whatever matches none
// reaches the fallback (localip or the statistics).
constexpr std::array<mgmt_cmd_t, 9> COMMANDS = {{
    {"stop", false, cmd_stop},
    {"help", false, cmd_help},
    {"+verb", false, cmd_verb_up},
    {"-verb", false, cmd_verb_down},
    {"peers", false, cmd_peers},
    {"reload", true, cmd_reload},
    {"mangle_peer ", false, cmd_mangle_peer},
    // Added beside the console's own commands; texts that begin otherwise are answered as before.
    {"json", false, cmd_json},
    {"status", false, cmd_status},
}};

}  // namespace

int edge_reload_keys(edge_context_t* eee) { return load_keyschedule(eee); }

namespace {

// One command from fd, answered on fd to its sender: the same console on either socket.
void serve_console_request(edge_context_t* eee, int fd) {
    mgmt_request_t rq;
    memset(&rq, 0, sizeof(rq));
    rq.eee = eee;
    rq.fd = fd;
    rq.now = ryx_now();

    char* buf = eee->mgmt_buf.data();
    socklen_t sender_len = sizeof(rq.sender);
    const ssize_t n = recvfrom(fd, buf, RYX_MGMT_BUF_SIZE, 0, reinterpret_cast<sockaddr*>(&rq.sender), &sender_len);
    // The UDP console answers with the IPv4 address length, as it always has.
    rq.sender_len = rq.sender.ss_family == AF_INET ? static_cast<socklen_t>(sizeof(sockaddr_in)) : sender_len;
    if (n < 0) {
        TRACE(TRACE_ERROR, "mgmt recvfrom failed with %s", strerror(errno));
        return;
    }
    // The buffer has one byte more than a datagram can fill, so the terminator always fits.
    buf[n] = '\0';
    rq.len = static_cast<size_t>(n);

    for (const auto& cmd : COMMANDS) {
        if (rq.len < cmd.prefix.size() || memcmp(buf, cmd.prefix.data(), cmd.prefix.size()) != 0) continue;
        if (cmd.needs_keyfile && eee->keyfile[0] == '\0') continue;
        cmd.run(&rq);
        return;
    }
    fallback(&rq);
}

}  // namespace

void readFromMgmtSocket(edge_context_t* eee) { serve_console_request(eee, eee->mgmt_sock); }

void readFromControlSocket(edge_context_t* eee) {
    if (eee->ctl_sock >= 0) serve_console_request(eee, eee->ctl_sock);
}
