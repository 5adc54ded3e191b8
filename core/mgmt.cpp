// The management console: one loopback UDP datagram per command, answered with zero or more
// datagrams to the sender. Commands are matched on raw leading bytes in a fixed order; whatever
// matches nothing gets the statistics. Replies are built in the context's console buffer, and every
// formatted piece is bounded by the room left in it, whatever the command held.
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

#include "core/edge.h"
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

struct mgmt_request_t {
    edge_context_t* eee;
    sockaddr_in sender;
    size_t len;   // bytes received; the buffer holds a terminator behind them
    time_t now;
};

char* console_buf(mgmt_request_t* rq) { return rq->eee->mgmt_buf.data(); }

void reply(mgmt_request_t* rq, const void* data, size_t len) {
    // Send failures are of no consequence to the edge; the operator just asks again.
    const ssize_t rc = sendto(rq->eee->mgmt_sock, data, len, 0, reinterpret_cast<const sockaddr*>(&rq->sender),
                              sizeof(rq->sender));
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
        const size_t n = append(buf, 0, ">  %i: %s -> %s last: %li(%ld sec ago)\n", ++num, macaddr_str(mac, p->mac),
                                sock_to_cstr(sock, &p->sock), static_cast<long>(p->last_contact),
                                static_cast<long>(now - p->last_contact));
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
    // A failed load has logged why; the console stays silent so a script can tell the difference.
    if (edge_reload_keys(rq->eee) == 0) reply_text(rq, "> OK\n");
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
constexpr std::array<mgmt_cmd_t, 7> COMMANDS = {{
    {"stop", false, cmd_stop},
    {"help", false, cmd_help},
    {"+verb", false, cmd_verb_up},
    {"-verb", false, cmd_verb_down},
    {"peers", false, cmd_peers},
    {"reload", true, cmd_reload},
    {"mangle_peer ", false, cmd_mangle_peer},
}};

}  // namespace

int edge_reload_keys(edge_context_t* eee) { return load_keyschedule(eee); }

void readFromMgmtSocket(edge_context_t* eee) {
    mgmt_request_t rq;
    memset(&rq, 0, sizeof(rq));
    rq.eee = eee;
    rq.now = ryx_now();

    char* buf = eee->mgmt_buf.data();
    socklen_t sender_len = sizeof(rq.sender);
    const ssize_t n = recvfrom(eee->mgmt_sock, buf, RYX_MGMT_BUF_SIZE, 0, reinterpret_cast<sockaddr*>(&rq.sender),
                               &sender_len);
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
