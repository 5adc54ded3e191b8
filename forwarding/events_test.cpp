// Events: the queue carries every event of every producer once and in each producer's order, and
// refuses (and counts) what does not fit; the batched path, which reports what the one-frame path
// decides at once, leaves the tables and sends the control messages exactly as that path does.
#include "forwarding/events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/edge.h"
#include "context/limits.h"
#include "forwarding/fast_path.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"
#include "transforms/transop.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST(EventQueue, EveryProducersEventsOnceInOrder) {
    edge_event_queue_t q;
    ASSERT_EQ(edge_events_init(&q, 64), 0);   // small, so that producers find it full
    constexpr int PRODUCERS = 4, EACH = 20000;
    std::vector<std::thread> producers;
    std::atomic<int> running{PRODUCERS};
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t k = 0; k < EACH; ++k) {
                const uint8_t mac[6] = {uint8_t(p), 0, uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
                (void)edge_event_peer(&q, mac, time_t(k));
            }
            running.fetch_sub(1);
        });
    std::vector<int64_t> last(PRODUCERS, -1);
    uint64_t taken = 0;
    int out_of_order = 0;
    edge_event_t ev;
    for (;;) {
        const bool done = running.load() == 0;   // read before the take: nothing is posted after it
        if (edge_event_take(&q, &ev)) {
            ++taken;
            const uint32_t k = uint32_t(ev.mac[2]) << 24 | uint32_t(ev.mac[3]) << 16 | uint32_t(ev.mac[4]) << 8 | ev.mac[5];
            if (ev.kind != EVENT_PEER || ev.mac[0] >= PRODUCERS || int64_t(k) <= last[ev.mac[0]] || ev.now != time_t(k))
                ++out_of_order;
            else
                last[ev.mac[0]] = k;
            continue;
        }
        if (done) break;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(taken + q.dropped.load(), uint64_t(PRODUCERS) * EACH);
    EXPECT_GT(taken, 0u);

    // A control datagram comes out as it went in, up to the room; a longer one is refused.
    bytes d(EVENT_DATAGRAM_MAX);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7);
    ryx_sock_t from{};
    from.family = AF_RYX_INET;
    from.port = 999;
    for (size_t len : {size_t(0), size_t(36), EVENT_DATAGRAM_MAX}) {
        ASSERT_TRUE(edge_event_control(&q, d.data(), len, &from));
        ASSERT_TRUE(edge_event_take(&q, &ev));
        EXPECT_EQ(ev.kind, EVENT_CONTROL);
        EXPECT_EQ(bytes(ev.data, ev.data + ev.len), bytes(d.begin(), d.begin() + long(len)));
        EXPECT_EQ(ev.sock.port, 999);
    }
    bytes too_long(EVENT_DATAGRAM_MAX + 1);
    EXPECT_FALSE(edge_event_control(&q, too_long.data(), too_long.size(), &from));
    EXPECT_EQ(q.too_long.load(), 1u);
    EXPECT_FALSE(edge_event_take(&q, &ev));
}

// One edge with a Twofish key, its main socket, the supernode and one peer on loopback, and a
// socket pair as its TAP device; the clock is pinned, so both paths see the same second.
constexpr uint8_t OWN_MAC[6] = {2, 0, 0, 0, 0, 1};
constexpr uint8_t X_MAC[6] = {2, 0, 0, 0, 0, 0x58};
constexpr char KEY[] = "a key for the events test";
constexpr time_t T = 1'700'000'000;
constexpr size_t HEADER = 22;

struct udp_end {
    int fd = -1;
    ryx_sock_t sock{};
    bool open() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof(sa);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 &&
               sock_from_sockaddr(&sock, reinterpret_cast<sockaddr_storage*>(&sa), sl) == 0;
    }
    // Datagrams already sent to it (loopback delivers before sendto returns).
    std::vector<bytes> take() const {
        std::vector<bytes> got;
        bytes d(RYX_PKT_BUF_SIZE);
        for (ssize_t n; (n = recv(fd, d.data(), d.size(), MSG_DONTWAIT)) >= 0;) got.emplace_back(d.begin(), d.begin() + n);
        return got;
    }
    ~udp_end() {
        if (fd >= 0) close(fd);
    }
};

struct rig {
    std::unique_ptr<edge_context_t> e = std::make_unique<edge_context_t>();
    udp_end sn, peer, other;
    int tap_peer = -1;
    transop_t peer_op{};
    fast_path_t fp;
    bool batched = false;

    bool open(bool batch) {
        batched = batch;
        ryx_clock_pin(T);
        edge_init(e.get());
        memcpy(e->community, "events", 7);
        memcpy(e->device.mac_addr, OWN_MAC, 6);
        e->drop_multicast = 0;
        if (!sn.open() || !peer.open() || !other.open()) return false;
        e->main_sock = open_socket(0, 0);
        e->supernode_sock = sn.sock;
        int sv[2];
        if (e->main_sock < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
        e->device.fd = sv[0];
        tap_peer = sv[1];
        const auto* key = reinterpret_cast<const uint8_t*>(KEY);
        if (transop_twofish_setup(&e->transops[TRANSOP_SLOT_TWOFISH], 0, key, sizeof(KEY) - 1) != 0 ||
            transop_twofish_setup(&peer_op, 0, key, sizeof(KEY) - 1) != 0)
            return false;
        e->tx_transop_idx = TRANSOP_SLOT_TWOFISH;
        return true;
    }
    bool start() {
        return !batched || fast_path_init(&fp, e.get(), dataplane_settings_t{.plain_path = false, .workers = 2}) == 0;
    }
    ~rig() {
        fast_path_release(&fp);
        if (peer_op.deinit != nullptr) peer_op.deinit(&peer_op);
        edge_shutdown(e.get());
        if (tap_peer >= 0) close(tap_peer);
        ryx_clock_pin(0);
    }
    peer_info_t* put(hashed_peer_list_t* t, const ryx_sock_t& at, time_t last_contact, uint32_t timeout) {
        auto* p = static_cast<peer_info_t*>(std::calloc(1, sizeof(peer_info_t)));
        memcpy(p->mac, X_MAC, 6);
        p->sock = at;
        p->last_contact = last_contact;
        p->timeout = timeout;
        sglib_hashed_peer_info_t_add(t, p);
        return p;
    }
    // A frame from this host to X, through the TAP device and whichever path runs.
    void frame_out() {
        bytes f(14 + 100);
        memcpy(f.data(), X_MAC, 6);
        memcpy(f.data() + 6, OWN_MAC, 6);
        f[12] = 0x88, f[13] = 0xb5;   // not judged by the soundness check
        for (size_t i = 14; i < f.size(); ++i) f[i] = uint8_t(i);
        ASSERT_EQ(write(tap_peer, f.data(), f.size()), ssize_t(f.size()));
        if (batched)
            fast_tap_to_net(&fp);
        else
            send_frame_to_net(e.get());
    }
    // A PACKET from X to this host, sealed with the peer's key, sent from end (relayed when it is
    // the supernode), and received by whichever path runs.
    void frame_in(const udp_end& from, bool relayed) {
        bytes d(RYX_PKT_BUF_SIZE);
        ryx_common_t cmn{};
        cmn.ttl = RYX_DEFAULT_TTL;
        cmn.msg_type = MSG_TYPE_PACKET;
        cmn.flags = relayed ? FLAG_FROM_SUPERNODE : 0;
        memcpy(cmn.community, e->community, sizeof(cmn.community));
        const ryx_PACKET_t pkt{.transform = TRANSFORM_ID_TWOFISH};
        size_t idx = 0;
        encode_PACKET(d.data(), idx, &cmn, &pkt);
        ASSERT_EQ(idx, HEADER);
        uint8_t* eth = d.data() + HEADER;
        memcpy(eth, OWN_MAC, 6);
        memcpy(eth + 6, X_MAC, 6);
        eth[12] = 0x88, eth[13] = 0xb5;
        uint8_t payload[80];
        for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = uint8_t(3 * i);
        const transop_ad_t ad{.community = d.data() + 4, .msg_type = MSG_TYPE_PACKET,
                              .transform_id = TRANSFORM_ID_TWOFISH, .eth_hdr = eth};
        const int n = transop_encode(&peer_op, &ad, eth + 14, uint32_t(d.size() - HEADER - 14), payload, sizeof(payload));
        ASSERT_GT(n, 0);
        d.resize(HEADER + 14 + size_t(n));
        if (!batched) {
            edge_dispatch(e.get(), d.data(), d.size(), &from.sock);
            return;
        }
        sockaddr_storage to{};
        socklen_t tl = sizeof(to);
        ASSERT_EQ(getsockname(e->main_sock, reinterpret_cast<sockaddr*>(&to), &tl), 0);
        ASSERT_EQ(sendto(from.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), tl), ssize_t(d.size()));
        fast_net_to_tap(&fp);
    }
};

// What a case leaves behind: where X is and at which socket, every control message each end got
// (whole), and the PACKETs (their clear headers and lengths: Twofish starts each with a random
// word) and frames written to the TAP device.
struct outcome {
    int table = 0;   // 1 known, 2 pending, 0 neither
    int at = -1;     // its socket: the supernode 0, the peer 1, the other 2
    time_t last_query = 0;
    std::vector<bytes> control[3];
    std::vector<bytes> packets[3];
    size_t tap_frames = 0;
    bool operator==(const outcome&) const = default;
};

std::string show(const outcome& o) {
    std::string s = "table " + std::to_string(o.table) + " at " + std::to_string(o.at) + " last_query " +
                    std::to_string(o.last_query) + " tap " + std::to_string(o.tap_frames);
    for (int k = 0; k < 3; ++k) {
        s += "\n end " + std::to_string(k) + ":";
        for (const bytes& d : o.control[k]) s += " control(type " + std::to_string(d.size() > 3 ? d[3] & 0x1f : -1) + ")";
        for (const bytes& d : o.packets[k]) s += " packet(" + std::to_string(d.size()) + ")";
    }
    return s;
}

struct decision_case {
    const char* name;
    void (*arrange)(rig& r);
    void (*act)(rig& r);
    uint8_t must_send;   // a control message type the case must show, so it cannot pass idle
};

const decision_case CASES[] = {
    {"an unknown sender, relayed, is looked up", [](rig&) {}, [](rig& r) { r.frame_in(r.sn, true); }, MSG_TYPE_QUERY_PEER},
    {"a stale known peer is made pending and looked up",
     [](rig& r) { r.put(&r.e->known_peers, r.peer.sock, T - 1000, 120); }, [](rig& r) { r.frame_out(); },
     MSG_TYPE_QUERY_PEER},
    {"a quiet known peer is relayed and its path checked",
     [](rig& r) { r.put(&r.e->known_peers, r.peer.sock, T - PEER_IDLE_RELAY - 5, 1000); },
     [](rig& r) { r.frame_out(); }, MSG_TYPE_REGISTER},
    {"a pending peer with candidates is registered again",
     [](rig& r) {
         peer_info_t* p = r.put(&r.e->pending_peers, r.sn.sock, T - 100, 0);
         p->candidates = static_cast<ryx_sock_t*>(std::calloc(1, sizeof(ryx_sock_t)));
         p->candidates[0] = r.peer.sock;
         p->candidate_count = 1;
         p->last_query = T - 100;
     },
     [](rig& r) { r.frame_out(); }, MSG_TYPE_REGISTER},
    {"a known peer heard at another socket is made pending",
     [](rig& r) { r.put(&r.e->known_peers, r.other.sock, T - 1, 1000); }, [](rig& r) { r.frame_in(r.peer, false); },
     MSG_TYPE_QUERY_PEER},
    {"a relayed frame reminds a known peer of the direct path",
     [](rig& r) { r.put(&r.e->known_peers, r.peer.sock, T - 1, 1000); }, [](rig& r) { r.frame_in(r.sn, true); },
     MSG_TYPE_REGISTER},
};

outcome run(const decision_case& c, bool batched) {
    outcome o;
    rig r;
    EXPECT_TRUE(r.open(batched));
    c.arrange(r);
    EXPECT_TRUE(r.start());
    c.act(r);
    if (batched) (void)fast_path_decide(&r.fp);
    const udp_end* ends[3] = {&r.sn, &r.peer, &r.other};
    const peer_info_t* x = find_peer_by_mac(&r.e->known_peers, X_MAC);
    o.table = x != nullptr ? 1 : 0;
    if (x == nullptr && (x = find_peer_by_mac(&r.e->pending_peers, X_MAC)) != nullptr) o.table = 2;
    if (x != nullptr) {
        o.last_query = x->last_query;
        for (int k = 0; k < 3; ++k)
            if (sock_equal(&x->sock, &ends[k]->sock) == 0) o.at = k;
    }
    for (int k = 0; k < 3; ++k)
        for (bytes& d : ends[k]->take()) {
            if (d.size() > 3 && (d[3] & 0x1f) == MSG_TYPE_PACKET) {
                const size_t n = d.size();
                d.resize(std::min(n, HEADER + 14));
                d.push_back(uint8_t(n));
                d.push_back(uint8_t(n >> 8));
                o.packets[k].push_back(d);
            } else {
                o.control[k].push_back(d);
            }
        }
    bytes f(RYX_PKT_BUF_SIZE);
    while (recv(r.tap_peer, f.data(), f.size(), MSG_DONTWAIT) >= 0) ++o.tap_frames;
    return o;
}

TEST(EventDecisions, BatchedPathDecidesAsTheOneFramePath) {
    for (const decision_case& c : CASES) {
        const outcome plain = run(c, false);
        const outcome batched = run(c, true);
        EXPECT_EQ(plain, batched) << c.name << "\none frame: " << show(plain) << "\nbatched: " << show(batched);
        bool shown = false;
        for (const auto& list : plain.control)
            for (const bytes& d : list) shown = shown || (d.size() > 3 && (d[3] & 0x1f) == c.must_send);
        EXPECT_TRUE(shown) << c.name << ": " << show(plain);
    }
}

}  // namespace
