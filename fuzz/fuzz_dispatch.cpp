// The edge's receive path: one datagram through edge_dispatch (header, community check, the handler
// for its type) against an edge whose tables hold known and pending peers, so every handler has
// something to work on. The main socket, the supernode, a peer and a stranger are loopback sockets;
// the TAP device is one end of a SEQPACKET pair, so every frame written can be counted and checked.
//
// Input: byte 0 picks the sender (supernode, peer, stranger, zero address); the rest is the datagram,
// cut to the 2048 bytes the main socket reads at most.
//
// Beyond the sanitizers, each input is checked against what must hold whatever arrives:
// - a datagram without a whole version-2 header or for another community changes no table, sends
//   nothing and writes nothing to the TAP device;
// - REGISTER_SUPER_ACK and PEER_INFO change nothing unless they come from the current supernode;
// - only a PACKET writes to the TAP device, at most one frame, starting with the clear Ethernet
//   header it carried;
// - a MAC sits in at most one table, and every datagram sent is a whole header of our community.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/edge.h"
#include "fuzz/fuzz_support.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "peers/peer_table.h"

namespace {

struct harness_t {
    std::unique_ptr<edge_context_t> eee = std::make_unique<edge_context_t>();
    int sn_fd = -1, peer_fd = -1, stranger_fd = -1, tap_peer = -1;
    ryx_sock_t sn{}, peer{}, stranger{}, zero{};
};

void add_peer(hashed_peer_list_t* table, const uint8_t* mac, const ryx_sock_t& sock, int candidates,
              const ryx_sock_t* cand) {
    auto* p = static_cast<peer_info_t*>(calloc(1, sizeof(peer_info_t)));
    FUZZ_CHECK(p != nullptr);
    memcpy(p->mac, mac, 6);
    p->sock = sock;
    p->last_contact = fuzz::NOW - 10;
    p->last_query = fuzz::NOW - 10;
    p->timeout = 120;
    if (candidates > 0) {
        p->candidates = static_cast<ryx_sock_t*>(calloc(static_cast<size_t>(candidates), sizeof(ryx_sock_t)));
        FUZZ_CHECK(p->candidates != nullptr);
        for (int i = 0; i < candidates; ++i) p->candidates[i] = cand[i];
        p->candidate_count = candidates;
    }
    sglib_hashed_peer_info_t_add(table, p);
}

harness_t* setup() {
    auto* h = new harness_t;
    edge_context_t* e = h->eee.get();
    fuzz::init_edge(e);
    e->device.ip_addr = inet_addr("10.66.0.1");

    uint16_t port = 0;
    e->main_sock = fuzz::loopback_udp(&port);
    h->sn_fd = fuzz::loopback_udp(&port);
    h->sn = fuzz::loopback_sock(port);
    h->peer_fd = fuzz::loopback_udp(&port);
    h->peer = fuzz::loopback_sock(port);
    h->stranger_fd = fuzz::loopback_udp(&port);
    h->stranger = fuzz::loopback_sock(port);
    h->zero.family = AF_RYX_INET;
    h->zero.port = 4444;
    FUZZ_CHECK(e->main_sock >= 0 && h->sn_fd >= 0 && h->peer_fd >= 0 && h->stranger_fd >= 0);
    e->supernode_sock = h->sn;

    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0);
    e->device.fd = sv[0];
    h->tap_peer = sv[1];

    const auto* key = reinterpret_cast<const uint8_t*>(fuzz::TF_KEY);
    FUZZ_CHECK(transop_twofish_setup(&e->transops[1], 0, key, sizeof(fuzz::TF_KEY) - 1) == 0);
    e->tx_transop_idx = 1;
    return h;
}

void reset(harness_t* h) {
    edge_context_t* e = h->eee.get();
    clear_hashed_peer_info_t_list(&e->known_peers);
    clear_hashed_peer_info_t_list(&e->pending_peers);
    add_peer(&e->known_peers, fuzz::KNOWN_MAC, h->peer, 0, nullptr);
    add_peer(&e->known_peers, fuzz::KNOWN_FAR_MAC, h->stranger, 0, nullptr);
    const ryx_sock_t cands[2] = {h->peer, h->stranger};
    add_peer(&e->pending_peers, fuzz::PENDING_MAC, h->sn, 2, cands);
    add_peer(&e->pending_peers, fuzz::BARE_MAC, h->sn, 0, nullptr);

    e->register_super_pending = 1;
    e->super_attempts = 2;
    memcpy(e->super_cookie, fuzz::SUPER_COOKIE, 4);
    e->last_super = e->last_p2p = 0;
    e->p2p_rx = e->super_rx = path_stats_t{};
    fuzz::sent_log().clear();
    fuzz::log_lines().clear();
}

void put_sock(std::string& s, const ryx_sock_t& k) {
    s += static_cast<char>(k.family);
    s.append(reinterpret_cast<const char*>(&k.port), sizeof(k.port));
    s.append(reinterpret_cast<const char*>(k.addr), sizeof(k.addr));
}

void put_table(std::string& s, hashed_peer_list_t* t) {
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, t); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        s.append(reinterpret_cast<const char*>(p->mac), 6);
        put_sock(s, p->sock);
        s.append(reinterpret_cast<const char*>(&p->last_contact), sizeof(p->last_contact));
        s.append(reinterpret_cast<const char*>(&p->last_query), sizeof(p->last_query));
        s.append(reinterpret_cast<const char*>(&p->timeout), sizeof(p->timeout));
        s.append(reinterpret_cast<const char*>(&p->candidate_count), sizeof(p->candidate_count));
        for (int32_t i = 0; i < p->candidate_count && p->candidates != nullptr; ++i) put_sock(s, p->candidates[i]);
    }
    s += '|';
}

// Everything a datagram may change: both tables and the registration and path state.
std::string snapshot(edge_context_t* e) {
    std::string s;
    put_table(s, &e->known_peers);
    put_table(s, &e->pending_peers);
    const int regs[] = {e->register_super_pending, static_cast<int>(e->super_attempts)};
    s.append(reinterpret_cast<const char*>(regs), sizeof(regs));
    const time_t times[] = {e->last_super, e->last_p2p};
    s.append(reinterpret_cast<const char*>(times), sizeof(times));
    const uint32_t counts[] = {e->p2p_rx.packets, e->super_rx.packets};
    s.append(reinterpret_cast<const char*>(counts), sizeof(counts));
    return s;
}

void check_tables(edge_context_t* e) {
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &e->known_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it))
        FUZZ_CHECK(find_peer_by_mac(&e->pending_peers, p->mac) == nullptr);
    for (hashed_peer_list_t* t : {&e->known_peers, &e->pending_peers}) {
        for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, t); p != nullptr;
             p = sglib_hashed_peer_info_t_it_next(&it)) {
            FUZZ_CHECK(p->candidate_count >= 0 && p->candidate_count <= 2);
            FUZZ_CHECK(p->candidate_count == 0 || p->candidates != nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness_t* h = setup();
    if (size < 1) return 0;
    edge_context_t* e = h->eee.get();
    reset(h);

    const ryx_sock_t* senders[fuzz::SENDER_COUNT] = {&h->sn, &h->peer, &h->stranger, &h->zero};
    const ryx_sock_t* sender = senders[data[0] % fuzz::SENDER_COUNT];
    const uint8_t* dgram = data + 1;
    const size_t len = std::min<size_t>(size - 1, RYX_PKT_BUF_SIZE);

    const std::string before = snapshot(e);
    edge_dispatch(e, dgram, len, sender);
    const std::string after = snapshot(e);

    check_tables(e);

    size_t frame_len = 0;
    uint8_t frame[4096];
    int frames = 0;
    for (ssize_t n; (n = recv(h->tap_peer, frame, sizeof(frame), MSG_DONTWAIT)) >= 0;) {
        ++frames;
        frame_len = static_cast<size_t>(n);
    }
    fuzz::drain(h->sn_fd);
    fuzz::drain(h->peer_fd);
    fuzz::drain(h->stranger_fd);

    const bool whole_header = len >= RYX_COMMON_SIZE && dgram[0] == RYX_PKT_VERSION;
    const bool ours = whole_header && memcmp(dgram + 4, fuzz::COMMUNITY, sizeof(fuzz::COMMUNITY)) == 0 &&
                      std::all_of(dgram + 4 + sizeof(fuzz::COMMUNITY), dgram + 20, [](uint8_t b) { return b == 0; });
    const uint8_t type = whole_header ? static_cast<uint8_t>(dgram[3] & RYX_FLAGS_TYPE_MASK) : 0;
    const bool from_sn = sock_equal(sender, &e->supernode_sock) == 0;

    if (!ours) {
        FUZZ_CHECK(before == after);
        FUZZ_CHECK(frames == 0);
        FUZZ_CHECK(fuzz::sent_log().empty());
    }
    if ((type == MSG_TYPE_REGISTER_SUPER_ACK || type == MSG_TYPE_PEER_INFO) && !from_sn) {
        FUZZ_CHECK(before == after);
        FUZZ_CHECK(fuzz::sent_log().empty());
    }
    FUZZ_CHECK(frames <= 1);
    if (frames == 1) {
        FUZZ_CHECK(ours && type == MSG_TYPE_PACKET);
        FUZZ_CHECK(frame_len >= RYX_ETH_HDR_SIZE && frame_len <= RYX_PKT_BUF_SIZE);
        FUZZ_CHECK(memcmp(frame, dgram + 22, RYX_ETH_HDR_SIZE) == 0);
    }
    for (const auto& d : fuzz::sent_log()) {
        ryx_common_t cmn{};
        size_t rem = d.bytes.size(), idx = 0;
        FUZZ_CHECK(decode_common(&cmn, d.bytes.data(), rem, idx) == static_cast<int>(RYX_COMMON_SIZE));
        FUZZ_CHECK(memcmp(cmn.community, e->community, RYX_COMMUNITY_SIZE) == 0);
    }
    return 0;
}
