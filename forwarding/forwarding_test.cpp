// Both frame paths driven for real: the edge's main socket on loopback, one test socket acting as
// the supernode and one as a peer, and a SEQPACKET socket pair standing in for the TAP descriptor
// so that each write is one frame and each read gives one frame back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"
#include "tests/support/test_support.h"
#include "transforms/transform_gcm.h"
#include "wire/codec.h"

namespace {

constexpr mac_t OWN_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr mac_t PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr mac_t STRANGER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
constexpr char OWN_IP[] = "10.1.2.3";
constexpr char COMMUNITY[] = "testnet";
constexpr time_t NOW = 1'700'000'000;
constexpr uint16_t ETH_IPV4 = 0x0800, ETH_ARP = 0x0806, ETH_IPV6 = 0x86DD;
constexpr int WAIT_MS = 200;     // for a datagram that must come
constexpr int SILENT_MS = 30;    // loopback delivery is synchronous; this only absorbs scheduling
constexpr char TF_KEY[] = "a shared Twofish key text";

// One datagram or frame from fd, or an empty vector when none arrives within timeout_ms.
bytes receive(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    bytes b(4096);
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// A frame from OWN_MAC to dst; an IPv4 frame long enough gets src_ip as its source address.
bytes make_frame(const mac_t& dst, uint16_t ethertype, size_t len, const char* src_ip = OWN_IP) {
    bytes f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t header[14] = {dst[0],     dst[1],     dst[2],     dst[3],     dst[4],
                                dst[5],     OWN_MAC[0], OWN_MAC[1], OWN_MAC[2], OWN_MAC[3],
                                OWN_MAC[4], OWN_MAC[5], static_cast<uint8_t>(ethertype >> 8),
                                static_cast<uint8_t>(ethertype)};
    memcpy(f.data(), header, std::min(len, sizeof(header)));
    if (ethertype == ETH_IPV4 && len >= 30) {
        const uint32_t a = inet_addr(src_ip);
        memcpy(f.data() + 26, &a, 4);
    }
    return f;
}

class FramePath : public ::testing::Test {
protected:
    void SetUp() override {
        traceLevel = TRACE_DEBUG;
        ryx_clock_pin(NOW);

        ctx_ = std::make_unique<edge_context_t>();
        edge_context_t* e = ctx_.get();
        ASSERT_NO_FATAL_FAILURE(init_transops(e));
        sglib_hashed_peer_info_t_init(&e->known_peers);
        sglib_hashed_peer_info_t_init(&e->pending_peers);
        memcpy(e->community, COMMUNITY, sizeof(COMMUNITY));
        memcpy(e->device.mac_addr, OWN_MAC.data(), 6);
        e->device.ip_addr = inet_addr(OWN_IP);
        e->drop_multicast = 1;
        e->encryption_disabled = 1;   // an edge without keys; use_twofish() gives it one

        e->main_sock = open_socket(0, 0);
        ASSERT_GE(e->main_sock, 0);
        ASSERT_GE(supernode_.fd, 0);
        ASSERT_GE(peer_.fd, 0);
        e->supernode_sock = supernode_.sock;

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        e->device.fd = sv[0];
        tap_ = sv[1];
    }

    void TearDown() override {
        edge_context_t* e = ctx_.get();
        clear_hashed_peer_info_t_list(&e->known_peers);
        clear_hashed_peer_info_t_list(&e->pending_peers);
        deinit_transops(e);
        for (int fd : {e->main_sock, e->device.fd, tap_})
            if (fd >= 0) close(fd);
        ryx_clock_pin(0);
    }

    edge_context_t* ctx() { return ctx_.get(); }

    // Hands one frame to the TAP side and runs the outbound path once; returns its log lines.
    std::string send_frame(const bytes& frame) {
        EXPECT_EQ(send(tap_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
        stdout_capture cap;
        send_frame_to_net(ctx());
        return cap.take();
    }

    // Runs the inbound path on one datagram as the receive dispatch would hand it over.
    std::string deliver(const bytes& datagram, const ryx_sock_t& sender) {
        edge_context_t* e = ctx();
        memcpy(rx_.data(), datagram.data(), datagram.size());
        size_t rem = datagram.size(), idx = 0;
        ryx_common_t cmn{};
        const int hdr = decode_common(&cmn, rx_.data(), rem, idx);
        EXPECT_EQ(hdr, 20);
        stdout_capture cap;
        handle_PACKET(e, &cmn, rx_.data(), datagram.size(), rem, idx, &sender, ryx_now());
        return cap.take();
    }

    // A PACKET as a peer's outbound path would build it: header, transform, then the frame bytes
    // after the first 14 exactly as given (a null payload, or whatever a test wants to carry).
    bytes make_packet(uint16_t transform, const bytes& frame, uint16_t flags = 0) {
        const ryx_common_t cmn = common_header(COMMUNITY, MSG_TYPE_PACKET, flags);
        const ryx_PACKET_t pkt{.transform = transform};
        bytes d(2048);
        size_t idx = 0;
        encode_PACKET(d.data(), idx, &cmn, &pkt);
        EXPECT_EQ(idx, 22u);
        memcpy(d.data() + idx, frame.data(), frame.size());
        d.resize(idx + frame.size());
        return d;
    }

    // Makes `mac` a known peer reachable at `at` whose direct path stays fresh for the test.
    void add_known_peer(const mac_t& mac, const ryx_sock_t& at) {
        stdout_capture quiet;
        add_pending_peer(ctx(), mac.data());
        set_peer_operational(ctx(), mac.data(), &at);
        peer_info_t* p = find_peer_by_mac(&ctx()->known_peers, mac.data());
        ASSERT_NE(p, nullptr);
        p->timeout = 600;
        EXPECT_FALSE(receive(supernode_.fd, WAIT_MS).empty());   // the QUERY_PEER for the new pending peer
    }

    void use_twofish() {
        ASSERT_EQ(transop_twofish_setup(&ctx()->transops[1], 7, reinterpret_cast<const uint8_t*>(TF_KEY),
                                        sizeof(TF_KEY) - 1),
                  0);
        ctx()->tx_transop_idx = 1;
        ctx()->encryption_disabled = 0;
    }

    static void drain(int fd) {
        while (!receive(fd, 0).empty()) {
        }
    }

    void expect_nothing_sent() {
        EXPECT_TRUE(receive(supernode_.fd, SILENT_MS).empty()) << "unexpected datagram at the supernode";
        EXPECT_TRUE(receive(peer_.fd, 0).empty()) << "unexpected datagram at the peer";
    }

    void expect_no_path_counted() {
        for (const path_stats_t* s : {&ctx()->super_tx, &ctx()->p2p_tx, &ctx()->super_rx, &ctx()->p2p_rx}) {
            EXPECT_EQ(s->packets, 0u);
            EXPECT_EQ(s->window_bytes, 0u);
        }
    }

    std::unique_ptr<edge_context_t> ctx_;
    std::array<uint8_t, RYX_PKT_BUF_SIZE> rx_{};   // the receive buffer a datagram is delivered in
    udp_endpoint supernode_, peer_;
    int tap_ = -1;
    trace_state_guard trace_;
};

// ---- outbound: TAP to network ----

TEST_F(FramePath, SixtyByteFrameBecomesEightyTwoByteDatagramToSupernode) {
    const bytes frame = make_frame(STRANGER_MAC, ETH_IPV4, 60);
    const std::string log = send_frame(frame);

    const bytes d = receive(supernode_.fd, WAIT_MS);
    ASSERT_EQ(d.size(), 82u);
    const uint8_t common[4] = {2, 2, 0, MSG_TYPE_PACKET};   // version, ttl, flags 0 | type 3
    EXPECT_EQ(memcmp(d.data(), common, 4), 0);
    EXPECT_EQ(memcmp(d.data() + 4, ctx()->community, 16), 0);
    EXPECT_EQ(d[20], 0);
    EXPECT_EQ(d[21], TRANSFORM_ID_NULL);
    EXPECT_EQ(bytes(d.begin() + 22, d.end()), frame);   // header in clear, null payload as is

    EXPECT_EQ(ctx()->super_tx.packets, 1u);
    EXPECT_EQ(ctx()->super_tx.window_bytes, 82u);
    EXPECT_EQ(ctx()->p2p_tx.packets, 0u);
    EXPECT_EQ(ctx()->transops[0].tx_cnt, 1u);
    EXPECT_TRUE(contains(log, "### Rx TAP packet (  60) for 02:00:00:00:00:77")) << log;
    EXPECT_TRUE(contains(log, "encoded PACKET header of size=36 transform 1 (idx=0)")) << log;
    char expected_dest[64];
    snprintf(expected_dest, sizeof(expected_dest), "send_PACKET to 127.0.0.1:%u", supernode_.sock.port);
    EXPECT_TRUE(contains(log, expected_dest)) << log;
    EXPECT_TRUE(receive(peer_.fd, 0).empty());
}

TEST_F(FramePath, FrameForKnownPeerGoesDirectly) {
    add_known_peer(PEER_MAC, peer_.sock);
    const bytes frame = make_frame(PEER_MAC, ETH_ARP, 60);
    send_frame(frame);

    const bytes d = receive(peer_.fd, WAIT_MS);
    ASSERT_EQ(d.size(), 82u);
    EXPECT_EQ(bytes(d.begin() + 22, d.end()), frame);
    EXPECT_EQ(ctx()->p2p_tx.packets, 1u);
    EXPECT_EQ(ctx()->p2p_tx.window_bytes, 82u);
    EXPECT_EQ(ctx()->super_tx.packets, 0u);
    EXPECT_TRUE(receive(supernode_.fd, SILENT_MS).empty());
}

// Everything the edge sends leaves through the context's hook: with one set, the query for a new
// pending peer and the PACKET for its frame go to the hook, in that order, and the sockets see
// nothing. The pure step produces the very bytes the wrapper hands on, and counts once.
TEST_F(FramePath, EverySendGoesThroughTheHook) {
    struct sent_t {
        bytes data;
        ryx_sock_t dest;
    };
    std::vector<sent_t> sent;
    ctx()->send_ctx = &sent;
    ctx()->send_hook = [](void* c, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
        static_cast<std::vector<sent_t>*>(c)->push_back({bytes(buf, buf + len), *dest});
        return static_cast<int>(len);
    };
    const bytes frame = make_frame(STRANGER_MAC, ETH_ARP, 60);
    {
        stdout_capture quiet;
        add_pending_peer(ctx(), STRANGER_MAC.data());
    }
    send_frame(frame);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data[3] & RYX_FLAGS_TYPE_MASK, MSG_TYPE_QUERY_PEER);
    EXPECT_EQ(sent[1].data.size(), 82u);
    EXPECT_EQ(bytes(sent[1].data.begin() + 22, sent[1].data.end()), frame);
    for (const sent_t& x : sent) EXPECT_EQ(sock_equal(&x.dest, &supernode_.sock), 0);
    expect_nothing_sent();
    EXPECT_EQ(ctx()->super_tx.packets, 1u);

    // The step alone, on a heap buffer of exactly the frame's size: same datagram, counted again,
    // and no further query for the MAC just asked for.
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> out{};
    ryx_sock_t dest{};
    int direct = 1;
    const auto exact = std::make_unique<uint8_t[]>(frame.size());
    memcpy(exact.get(), frame.data(), frame.size());
    const size_t n = frame_to_packet(ctx(), exact.get(), frame.size(), out.data(), ryx_now(), &dest, &direct);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(n)), sent[1].data);
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(sock_equal(&dest, &supernode_.sock), 0);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(ctx()->super_tx.packets, 2u);
    EXPECT_EQ(ctx()->super_tx.window_bytes, 164u);
}

TEST_F(FramePath, MulticastFilter) {
    struct {
        mac_t dst;
        int drop_multicast;
        bool sent;
    } const cases[] = {
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0xFB}, 1, false},   // IPv6 multicast (mDNS)
        {{0x33, 0x33, 0x00, 0x01, 0x00, 0x03}, 1, false},   // LLMNR, ff02::1:3
        {{0x33, 0x33, 0xFE, 0x12, 0x34, 0x56}, 1, false},   // next to the solicited-node block
        {{0x33, 0x33, 0x00, 0x00, 0x01, 0x01}, 1, false},
        // What IPv6 needs on a link: solicited-node groups, all nodes, all routers, MLDv2 reports.
        {{0x33, 0x33, 0xFF, 0x12, 0x34, 0x56}, 1, true},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 1, true},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x02}, 1, true},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x16}, 1, true},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, 1, false},   // mDNS
        {{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}, 1, false},   // top of the IPv4 range
        {{0x01, 0x00, 0x5E, 0x80, 0x00, 0x01}, 1, true},    // just above it
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, true},
        {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 1, true},
        {{0x33, 0x00, 0x00, 0x00, 0x00, 0x01}, 1, true},    // only the first two bytes select IPv6
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 0, true},    // -E carries everything
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, 0, true},
    };
    uint32_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.dst[0]) << ":" << int(c.dst[1]) << ":"
                                        << int(c.dst[2]) << ":" << int(c.dst[3]) << " -E=" << !c.drop_multicast);
        ctx()->drop_multicast = c.drop_multicast;
        const std::string log = send_frame(make_frame(c.dst, ETH_ARP, 60));
        const bytes d = receive(supernode_.fd, c.sent ? WAIT_MS : SILENT_MS);
        EXPECT_EQ(d.size(), c.sent ? 82u : 0u);
        EXPECT_EQ(contains(log, "Dropping multicast"), !c.sent) << log;
        if (c.sent) ++sent;
        EXPECT_EQ(ctx()->super_tx.packets, sent);
        EXPECT_EQ(ctx()->transops[0].tx_cnt, sent);   // a dropped frame never reaches the transform
    }
}

TEST_F(FramePath, RoutedPacketFilter) {
    struct {
        const char* name;
        uint16_t ethertype;
        size_t len;
        const char* src;
        int forward_routed;
        bool sent;
        const char* line;   // expected in the log, or null
    } const cases[] = {
        {"own IPv4", ETH_IPV4, 60, OWN_IP, 0, true, nullptr},
        {"foreign IPv4", ETH_IPV4, 60, "192.168.7.9", 0, false, "Discarding routed packet [192.168.7.9]"},
        {"foreign IPv4 with -r", ETH_IPV4, 60, "192.168.7.9", 1, true, nullptr},
        {"ARP", ETH_ARP, 60, nullptr, 0, true, nullptr},
        {"IPv6", ETH_IPV6, 60, nullptr, 0, true, nullptr},
        {"own IPv4 of 30 bytes", ETH_IPV4, 30, OWN_IP, 0, true, nullptr},
        {"IPv4 of 29 bytes", ETH_IPV4, 29, nullptr, 0, false, "Discarding short IPv4 frame (29 bytes)"},
        {"IPv4 of 29 bytes with -r", ETH_IPV4, 29, nullptr, 1, true, nullptr},
    };
    const uint32_t own = inet_addr(OWN_IP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx()->forward_routed = c.forward_routed;
        bytes frame = make_frame(STRANGER_MAC, c.ethertype, c.len, c.src != nullptr ? c.src : "172.16.0.1");
        if (c.len < 30) {
            // The frame holds the first three bytes of the own address, and the buffer behind it the
            // whole address: a filter that read the fourth byte past the frame would let it pass.
            memcpy(frame.data() + 26, &own, c.len - 26);
            std::array<uint8_t, FRAME_STEP_OUT_SIZE> in{}, out{};
            memcpy(in.data(), frame.data(), frame.size());
            memcpy(in.data() + 26, &own, 4);
            ryx_sock_t dest{};
            int direct = 0;
            stdout_capture quiet;
            EXPECT_EQ(frame_to_packet(ctx(), in.data(), c.len, out.data(), ryx_now(), &dest, &direct),
                      c.sent ? 22 + c.len : 0u);
        }
        const std::string log = send_frame(frame);
        const bytes d = receive(supernode_.fd, c.sent ? WAIT_MS : SILENT_MS);
        EXPECT_EQ(d.size(), c.sent ? 22 + c.len : 0u);
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(log, c.line)) << log;
        }
    }
}

TEST_F(FramePath, ShortAndEmptyReads) {
    // 13 bytes: the receive line, then nothing else at all.
    std::string log = send_frame(make_frame(STRANGER_MAC, ETH_IPV4, 13));
    EXPECT_TRUE(contains(log, "### Rx TAP packet (  13)")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(ctx()->transops[0].tx_cnt, 0u);

    // 14 bytes: the null transform produces no payload, so nothing goes out, but it was asked.
    log = send_frame(make_frame(STRANGER_MAC, ETH_ARP, 14));
    EXPECT_EQ(ctx()->transops[0].tx_cnt, 1u);

    // An empty read is a failed read.
    log = send_frame({});
    EXPECT_TRUE(contains(log, "WARNING: read()=0 [")) << log;
    EXPECT_EQ(ctx()->transops[0].tx_cnt, 1u);

    expect_nothing_sent();
    expect_no_path_counted();
}

TEST_F(FramePath, NullTransformSizeLimits) {
    struct {
        size_t frame_len;
        size_t datagram_len;   // 0: refused
    } const cases[] = {{1414, 1436}, {2026, 2048}, {2027, 0}, {2048, 0}};
    uint32_t tx = 0, packets = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_len);
        const std::string log = send_frame(make_frame(STRANGER_MAC, ETH_ARP, c.frame_len));
        EXPECT_EQ(ctx()->transops[0].tx_cnt, ++tx);
        const bytes d = receive(supernode_.fd, c.datagram_len != 0 ? WAIT_MS : SILENT_MS);
        EXPECT_EQ(d.size(), c.datagram_len);
        if (c.datagram_len == 0) {
            char line[64];
            snprintf(line, sizeof(line), "encode_null %zu too big for packet buffer", c.frame_len - 14);
            EXPECT_TRUE(contains(log, line)) << log;
        } else {
            ++packets;
        }
        EXPECT_EQ(ctx()->super_tx.packets, packets);
    }
}

TEST_F(FramePath, TransformChoice) {
    use_twofish();
    const bytes frame = make_frame(STRANGER_MAC, ETH_ARP, 60);

    send_frame(frame);   // Twofish: identifier 2, payload not in clear
    bytes d = receive(supernode_.fd, WAIT_MS);
    ASSERT_GE(d.size(), 36u);
    EXPECT_EQ(d[21], TRANSFORM_ID_TWOFISH);
    EXPECT_EQ(bytes(d.begin() + 22, d.begin() + 36), bytes(frame.begin(), frame.begin() + 14));
    EXPECT_NE(bytes(d.begin() + 36, d.end()), bytes(frame.begin() + 14, frame.end()));
    EXPECT_EQ(ctx()->transops[1].tx_cnt, 1u);

    send_frame(make_frame(STRANGER_MAC, ETH_ARP, 14));   // header only: one cipher block
    d = receive(supernode_.fd, WAIT_MS);
    EXPECT_EQ(d.size(), 36u + 21u);

    ctx()->encryption_disabled = 1;   // overrides the chosen slot
    send_frame(frame);
    d = receive(supernode_.fd, WAIT_MS);
    ASSERT_EQ(d.size(), 82u);
    EXPECT_EQ(d[21], TRANSFORM_ID_NULL);
    EXPECT_EQ(bytes(d.begin() + 22, d.end()), frame);
    EXPECT_EQ(ctx()->transops[0].tx_cnt, 1u);
    EXPECT_EQ(ctx()->transops[1].tx_cnt, 2u);
}

TEST_F(FramePath, KeyedEdgeWithoutValidKeySendsNothing) {
    // Keys were given (the Twofish slot holds none valid): nothing may leave, neither the frame
    // through the null transform nor a query for its unknown destination.
    ctx()->encryption_disabled = 0;
    {
        // A pending peer whose last query is long past: a frame to it would ask again.
        stdout_capture quiet;
        add_pending_peer(ctx(), STRANGER_MAC.data());
    }
    drain(supernode_.fd);
    peer_info_t* p = find_peer_by_mac(&ctx()->pending_peers, STRANGER_MAC.data());
    ASSERT_NE(p, nullptr);
    p->last_query = NOW - 100;
    for (const mac_t& dst : {STRANGER_MAC, mac_t{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}) {
        send_frame(make_frame(dst, ETH_ARP, 60));
    }
    expect_nothing_sent();
    expect_no_path_counted();
    EXPECT_EQ(ctx()->tx_guard.dropped, 2u);
    EXPECT_EQ(ctx()->transops[0].tx_cnt, 0u);
    EXPECT_EQ(p->last_query, NOW - 100);
}

TEST_F(FramePath, SlotWithoutTransformDropsFrame) {
    ctx()->encryption_disabled = 0;   // keyed, so the chosen slot is the one used
    for (uint32_t slot : {3u, 15u, 16u, 1000u}) {
        SCOPED_TRACE(slot);
        ctx()->tx_transop_idx = slot;
        send_frame(make_frame(STRANGER_MAC, ETH_ARP, 60));
    }
    expect_nothing_sent();
    expect_no_path_counted();
}

// An MLDv1 report goes to the group it announces; it passes whatever the group, other traffic to
// that group does not. The ICMPv6 type is found directly or behind a hop-by-hop header.
TEST_F(FramePath, MldPassesTheMulticastFilter) {
    const mac_t group = {0x33, 0x33, 0x00, 0x00, 0x12, 0x34};
    const auto ipv6 = [&](std::vector<uint8_t> payload, uint8_t next) {
        bytes f = make_frame(group, 0x86DD, 14 + 40);
        f[14 + 6] = next;
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    const std::vector<uint8_t> hbh_router_alert = {58, 0, 5, 2, 0, 0, 1, 0};
    struct {
        const char* name;
        bytes frame;
        bool sent;
    } const cases[] = {
        {"MLDv1 report", ipv6({131, 0, 0, 0, 0, 0, 0, 0}, 58), true},
        {"MLDv2 report behind hop-by-hop", [&] {
             std::vector<uint8_t> p = hbh_router_alert;
             p.insert(p.end(), {143, 0, 0, 0, 0, 0, 0, 0});
             return ipv6(p, 0);
         }(), true},
        {"MLD done behind hop-by-hop", [&] {
             std::vector<uint8_t> p = hbh_router_alert;
             p.insert(p.end(), {132, 0, 0, 0});
             return ipv6(p, 0);
         }(), true},
        {"echo request to the group", ipv6({128, 0, 0, 0, 0, 0, 0, 0}, 58), false},
        {"UDP to the group", ipv6({0, 53, 0, 53, 0, 8, 0, 0}, 17), false},
        {"hop-by-hop header cut short", ipv6({58}, 0), false},
        {"ICMPv6 type past the frame", ipv6({}, 58), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = send_frame(c.frame);
        const bytes d = receive(supernode_.fd, c.sent ? WAIT_MS : SILENT_MS);
        EXPECT_EQ(d.empty(), !c.sent);
        EXPECT_EQ(contains(log, "Dropping multicast"), !c.sent) << log;
    }
}

TEST_F(FramePath, DefaultLevelWritesNoPerFrameLines) {
    traceLevel = TRACE_NORMAL;
    const bytes frame = make_frame(STRANGER_MAC, ETH_ARP, 60);
    EXPECT_EQ(send_frame(frame), "");
    const bytes d = receive(supernode_.fd, WAIT_MS);
    ASSERT_EQ(d.size(), 82u);
    EXPECT_EQ(send_frame(make_frame({0x33, 0x33, 0, 0, 0, 0xFB}, ETH_ARP, 60)), "");
    EXPECT_EQ(send_frame(make_frame(STRANGER_MAC, ETH_IPV4, 60, "192.168.1.1")), "");
    drain(supernode_.fd);
    // A known source teaches nothing new, so receiving stays silent too.
    add_known_peer(PEER_MAC, peer_.sock);
    bytes f = make_frame(OWN_MAC, ETH_ARP, 60);
    memcpy(f.data() + 6, PEER_MAC.data(), 6);
    EXPECT_EQ(deliver(make_packet(TRANSFORM_ID_NULL, f), peer_.sock), "");
    EXPECT_EQ(receive(tap_, WAIT_MS).size(), 60u);
}

// ---- inbound: network to TAP ----

TEST_F(FramePath, NullPacketIsWrittenAndCountedOnItsPath) {
    struct {
        const char* name;
        uint16_t flags;
        bool relayed;
    } const cases[] = {{"direct", 0, false}, {"relayed", FLAG_FROM_SUPERNODE, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Addressed to another station: the edge delivers it anyway and lets the host decide.
        bytes frame = make_frame(STRANGER_MAC, ETH_ARP, 60);
        memcpy(frame.data() + 6, PEER_MAC.data(), 6);
        const bytes d = make_packet(TRANSFORM_ID_NULL, frame, c.flags);
        ASSERT_EQ(d.size(), 82u);
        const std::string log = deliver(d, peer_.sock);

        EXPECT_EQ(receive(tap_, WAIT_MS), frame);
        EXPECT_TRUE(contains(log, "sending to TAP 60")) << log;
        EXPECT_TRUE(contains(log, "handle_PACKET size 60 transform 1")) << log;
        const path_stats_t& on = c.relayed ? ctx()->super_rx : ctx()->p2p_rx;
        const path_stats_t& off = c.relayed ? ctx()->p2p_rx : ctx()->super_rx;
        EXPECT_EQ(on.packets, 1u);
        EXPECT_EQ(on.window_bytes, 60u);
        EXPECT_EQ(off.packets, 0u);
        EXPECT_EQ(c.relayed ? ctx()->last_super : ctx()->last_p2p, NOW);
        EXPECT_EQ(c.relayed ? ctx()->last_p2p : ctx()->last_super, 0);
        EXPECT_EQ(ctx()->transops[0].rx_cnt, 1u);
        // The unknown source became pending, and the supernode was asked about it.
        EXPECT_NE(find_peer_by_mac(&ctx()->pending_peers, PEER_MAC.data()), nullptr);
        const bytes q = receive(supernode_.fd, WAIT_MS);
        ASSERT_GE(q.size(), 4u);
        EXPECT_EQ(q[3] & RYX_FLAGS_TYPE_MASK, MSG_TYPE_QUERY_PEER);
    }
}

TEST_F(FramePath, PacketShorterThanEthernetHeaderIsDroppedUncounted) {
    // Behind each short datagram the buffer holds a whole, valid-looking frame header: reading
    // past the datagram would learn its source and count it.
    bytes stale = make_frame(OWN_MAC, ETH_ARP, 60);
    memcpy(stale.data() + 6, PEER_MAC.data(), 6);
    const bytes full = make_packet(TRANSFORM_ID_NULL, stale);
    for (size_t len = 20; len < 36; ++len) {
        SCOPED_TRACE(len);
        memcpy(rx_.data(), full.data(), full.size());
        const std::string log = deliver(bytes(full.begin(), full.begin() + static_cast<long>(len)), peer_.sock);
        if (len >= 22) {
            EXPECT_TRUE(contains(log, "Dropping PACKET too short")) << log;
        }
    }
    EXPECT_TRUE(receive(tap_, 0).empty());
    expect_no_path_counted();
    EXPECT_EQ(ctx()->last_p2p, 0);
    EXPECT_EQ(ctx()->transops[0].rx_cnt, 0u);
    EXPECT_EQ(hashed_peer_list_t_size(&ctx()->pending_peers), 0u);
    expect_nothing_sent();
}

TEST_F(FramePath, PacketThatNamesNoUsableTransform) {
    bytes frame = make_frame(OWN_MAC, ETH_ARP, 60);
    memcpy(frame.data() + 6, PEER_MAC.data(), 6);
    struct {
        uint16_t transform;
        const char* line;
        int rx_slot;   // the slot whose rx_cnt moves, -1 for none
    } const cases[] = {
        {0, "handle_PACKET unknown transform 0", -1},
        {5, "handle_PACKET unknown transform 5", -1},
        {65535, "handle_PACKET unknown transform 65535", -1},
        {TRANSFORM_ID_AESCBC, nullptr, 2},                                // refuses every payload
        {TRANSFORM_ID_TWOFISH, "decode_twofish SA number 0 not found.", 1},   // this edge has no key
        {TRANSFORM_ID_GCM, "decode_gcm unsupported version", 3},              // nor an AES-GCM one
    };
    uint32_t counted = 0;
    uint32_t expected_rx[4] = {0, 0, 0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transform);
        bytes payload = frame;
        if (c.transform == TRANSFORM_ID_TWOFISH) {
            payload.resize(14 + 21);
            payload[14] = 1;                      // version
            memset(payload.data() + 15, 0, 4);    // SA 0
        }
        const std::string log = deliver(make_packet(c.transform, payload), peer_.sock);
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(log, c.line)) << log;
        }
        EXPECT_TRUE(receive(tap_, 0).empty());
        // Still traffic from a member of the community: counted, and its sender learnt.
        EXPECT_EQ(ctx()->p2p_rx.packets, ++counted);
        EXPECT_NE(find_peer_by_mac(&ctx()->pending_peers, PEER_MAC.data()), nullptr);
        if (c.rx_slot >= 0) ++expected_rx[c.rx_slot];
        for (int slot = 0; slot < 4; ++slot)
            EXPECT_EQ(ctx()->transops[slot].rx_cnt, expected_rx[slot]) << "slot " << slot;
    }

    // A slot whose init failed holds no operations; its identifier must not reach them.
    transop_t* aes = &ctx()->transops[2];
    aes->deinit(aes);
    *aes = transop_t{};
    deliver(make_packet(TRANSFORM_ID_AESCBC, frame), peer_.sock);
    EXPECT_TRUE(receive(tap_, 0).empty());
    EXPECT_EQ(ctx()->p2p_rx.packets, counted + 1);
}

TEST_F(FramePath, HeaderOnlyPacketCountsButWritesNothing) {
    bytes frame = make_frame(OWN_MAC, ETH_ARP, 14);
    memcpy(frame.data() + 6, PEER_MAC.data(), 6);
    deliver(make_packet(TRANSFORM_ID_NULL, frame), peer_.sock);
    EXPECT_TRUE(receive(tap_, 0).empty());
    EXPECT_EQ(ctx()->p2p_rx.packets, 1u);
    EXPECT_EQ(ctx()->p2p_rx.window_bytes, 14u);
    EXPECT_EQ(ctx()->transops[0].rx_cnt, 1u);
}

TEST_F(FramePath, ReceiveUsesTheTransformThePacketNames) {
    use_twofish();   // sending with Twofish does not stop clear frames from arriving
    bytes frame = make_frame(OWN_MAC, ETH_ARP, 60);
    memcpy(frame.data() + 6, PEER_MAC.data(), 6);
    deliver(make_packet(TRANSFORM_ID_NULL, frame), peer_.sock);
    EXPECT_EQ(receive(tap_, WAIT_MS), frame);
    EXPECT_EQ(ctx()->transops[0].rx_cnt, 1u);
    EXPECT_EQ(ctx()->transops[1].rx_cnt, 0u);
}

TEST_F(FramePath, TwofishFrameSurvivesTheRoundTrip) {
    use_twofish();
    for (size_t len : {14u, 15u, 60u, 1414u, 2017u}) {
        SCOPED_TRACE(len);
        bytes frame = make_frame(STRANGER_MAC, ETH_ARP, len);
        send_frame(frame);
        bytes d = receive(supernode_.fd, WAIT_MS);
        ASSERT_GE(d.size(), 36u);
        d[3] = static_cast<uint8_t>(d[3] | FLAG_FROM_SUPERNODE);   // as the supernode relays it
        deliver(d, supernode_.sock);
        // The cipher pads short plaintexts to one block: a body under 12 bytes comes back as 12,
        // the tail zero, like the padding of any short Ethernet frame.
        bytes expected = frame;
        if (expected.size() < 26) expected.resize(26, 0);
        EXPECT_EQ(receive(tap_, WAIT_MS), expected);
        drain(supernode_.fd);   // the QUERY_PEER for the new source
    }
    EXPECT_EQ(ctx()->super_rx.packets, 5u);
    // 2018 bytes no longer fit a 2048-byte datagram once encrypted.
    send_frame(make_frame(STRANGER_MAC, ETH_ARP, 2018));
    EXPECT_TRUE(receive(supernode_.fd, SILENT_MS).empty());
}

}  // namespace

// ---- an edge holding AES-GCM keys ----

class GcmFramePath : public FramePath {
protected:
    void SetUp() override {
        FramePath::SetUp();
        transop_t* gcm = &ctx()->transops[TRANSOP_SLOT_GCM];
        cipher_spec_t key{};
        key.transform = TRANSFORM_ID_GCM;
        key.valid_until = 2'000'000'000;
        snprintf(key.data, sizeof(key.data), "3_%s", std::string(64, 'c').c_str());
        ASSERT_EQ(gcm->addspec(gcm, &key), 0);
        ASSERT_EQ(gcm->tick(gcm, NOW).can_tx, 1);
        ctx()->tx_transop_idx = TRANSOP_SLOT_GCM;
        ctx()->encryption_disabled = 0;
        // The peer: another process with the same key, so another sender identifier.
        ASSERT_EQ(transop_gcm_init(&peer_gcm_), 0);
        ASSERT_EQ(peer_gcm_.addspec(&peer_gcm_, &key), 0);
        ASSERT_EQ(peer_gcm_.tick(&peer_gcm_, NOW).can_tx, 1);
    }
    void TearDown() override {
        if (peer_gcm_.deinit != nullptr) peer_gcm_.deinit(&peer_gcm_);
        FramePath::TearDown();
    }
    // A frame from PEER_MAC, laid out by this edge's own outbound path and sealed by the peer's
    // transform: an authentic PACKET.
    bytes sealed_from_peer(size_t len = 60) {
        bytes frame = make_frame(OWN_MAC, ETH_IPV4, len, "10.1.2.9");
        memcpy(frame.data() + 6, PEER_MAC.data(), 6);
        ctx()->forward_routed = 1;
        send_frame(frame);
        ctx()->forward_routed = 0;
        bytes d = receive(supernode_.fd, WAIT_MS);
        EXPECT_EQ(d.size(), 22 + len + 35);
        if (d.size() != 22 + len + 35) return d;
        const transop_ad_t ad{.community = d.data() + 4, .msg_type = MSG_TYPE_PACKET, .transform_id = TRANSFORM_ID_GCM,
                              .eth_hdr = d.data() + 22};
        EXPECT_EQ(transop_encode(&peer_gcm_, &ad, d.data() + 36, static_cast<uint32_t>(d.size() - 36),
                                 frame.data() + 14, static_cast<uint32_t>(len - 14)),
                  static_cast<int>(len - 14 + 35));
        return d;
    }
    transop_t peer_gcm_{};
    gcm_stats_t stats() { return transop_gcm_stats(&ctx()->transops[TRANSOP_SLOT_GCM]); }
};

TEST_F(GcmFramePath, ClearFieldsARelayMayChangeAndOnesItMayNot) {
    struct {
        const char* what;
        size_t offset;   // into the datagram
        uint8_t mask;
        bool delivered;
    } const cases[] = {
        {"untouched", 0, 0, true},
        {"time-to-live", 1, 0x01, true},
        {"relayed flag", 3, FLAG_FROM_SUPERNODE, true},
        {"community", 4, 0x01, false},
        {"transform", 21, 0x04, false},   // 4 -> 0: no slot at all
        {"destination MAC", 22, 0x80, false},
        {"source MAC", 33, 0x01, false},
        {"ethertype", 35, 0x01, false},
        {"counter", 22 + 14 + 18, 0x01, false},
        {"ciphertext", 22 + 14 + 30, 0x10, false},
        {"tag", 22 + 14 + 19 + 46 + 15, 0x01, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes d = sealed_from_peer();
        const bytes frame(d.begin() + 22, d.begin() + 36);   // just its header, for the check below
        d[c.offset] ^= c.mask;
        deliver(d, peer_.sock);
        const bytes got = receive(tap_, c.delivered ? WAIT_MS : 0);
        EXPECT_EQ(!got.empty(), c.delivered);
        if (!got.empty()) {
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
        }
        drain(supernode_.fd);
    }
    EXPECT_EQ(stats().auth_failed, 7u);   // the transform change is refused before any decode
    EXPECT_EQ(stats().refused, 1u);
}

TEST_F(GcmFramePath, RefusedAndForgedPacketsNeitherReachTapNorTeach) {
    bytes frame = make_frame(OWN_MAC, ETH_ARP, 60);
    memcpy(frame.data() + 6, PEER_MAC.data(), 6);
    // A null PACKET: refused before it counts as traffic or names a new peer.
    deliver(make_packet(TRANSFORM_ID_NULL, frame), peer_.sock);
    EXPECT_TRUE(receive(tap_, 0).empty());
    expect_no_path_counted();
    EXPECT_EQ(hashed_peer_list_t_size(&ctx()->pending_peers), 0u);
    // Twofish without a Twofish entry of our own: refused the same way.
    deliver(make_packet(TRANSFORM_ID_TWOFISH, frame), peer_.sock);
    EXPECT_TRUE(receive(tap_, 0).empty());
    EXPECT_EQ(stats().refused, 2u);

    // A known peer is not moved by a forged PACKET from elsewhere, and is by an authentic one.
    add_known_peer(PEER_MAC, peer_.sock);
    const ryx_sock_t elsewhere = supernode_.sock;
    bytes forged = sealed_from_peer();
    forged[22 + 14 + 30] ^= 1;
    std::string log = deliver(forged, elsewhere);
    EXPECT_FALSE(contains(log, "Peer changed")) << log;
    ASSERT_NE(find_peer_by_mac(&ctx()->known_peers, PEER_MAC.data()), nullptr);
    EXPECT_EQ(stats().auth_failed, 1u);

    log = deliver(sealed_from_peer(), elsewhere);
    EXPECT_TRUE(contains(log, "Peer changed")) << log;
    EXPECT_FALSE(receive(tap_, WAIT_MS).empty());
}
