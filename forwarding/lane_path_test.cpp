// The edge's lanes with real descriptors: three queues (socket pairs standing in for the TAP
// device's queues) and a group of three UDP sockets on loopback, a peer socket on the other side.
// Frames of several flows on every queue leave as the one-frame path builds them, each flow in
// order; a peer's PACKETs of several flows, all reaching one socket, come out of the queues whole
// and in order per flow; the counters the lanes keep add up in the context once folded.
#include "forwarding/lane_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/edge.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t OWN_MAC[6] = {2, 0, 0, 0, 0, 1};
constexpr uint8_t PEER_MAC[6] = {2, 0, 0, 0, 0, 2};
constexpr int LANES = 3;
constexpr int BUFFER = 4 << 20;

void big_buffers(int fd) {
    for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE}) (void)setsockopt(fd, SOL_SOCKET, opt, &BUFFER, sizeof(BUFFER));
}

// A UDP/IPv4 frame from src to dst of flow f (its source port), numbered seq in its payload.
bytes flow_frame(const uint8_t* dst, const uint8_t* src, uint8_t f, uint32_t seq, uint8_t last_ip) {
    bytes fr(14 + 20 + 8 + 40, 0);
    memcpy(fr.data(), dst, 6);
    memcpy(fr.data() + 6, src, 6);
    fr[12] = 0x08;
    uint8_t* ip = fr.data() + 14;
    ip[0] = 0x45;
    ip[3] = 20 + 8 + 40;
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t a[8] = {10, 204, 0, static_cast<uint8_t>(last_ip == 1 ? 2 : 1), 10, 204, 0, last_ip};
    memcpy(ip + 12, a, 8);
    uint8_t* u = ip + 20;
    u[0] = 0x90;
    u[1] = f;   // source port: the flow
    u[2] = 0x14;
    u[3] = 0x51;
    u[5] = 48;
    memcpy(u + 8, &seq, sizeof(seq));
    for (size_t i = 12; i < 40; ++i) u[8 + i] = static_cast<uint8_t>(f * 31 + seq + i);
    return fr;
}
uint8_t flow_of(const bytes& fr) { return fr[14 + 20 + 1]; }
uint32_t seq_of(const bytes& fr) {
    uint32_t s;
    memcpy(&s, fr.data() + 14 + 20 + 8, sizeof(s));
    return s;
}

class LanePath : public ::testing::Test {
protected:
    void SetUp() override {
        edge_init(e());
        memcpy(e()->community, "lanes", 6);
        memcpy(e()->device.mac_addr, OWN_MAC, 6);
        e()->device.ip_addr = inet_addr("10.204.0.1");
        e()->encryption_disabled = 1;   // the null transform: the frame is in the datagram as it came
        peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof(sa);
        ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(getsockname(peer_, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
        big_buffers(peer_);
        ASSERT_EQ(sock_from_sockaddr(&peer_sock_, reinterpret_cast<sockaddr_storage*>(&sa), sl), 0);
        int fds[LANES];
        ASSERT_EQ(open_socket_group(0, 0, LANES, fds), 0);
        e()->main_sock = fds[0];
        for (int i = 0; i < LANES; ++i) {
            big_buffers(fds[i]);
            if (i > 0) e()->lane_sock[i] = fds[i];
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
            big_buffers(sv[0]);
            big_buffers(sv[1]);
            if (i == 0)
                e()->device.fd = sv[0];
            else
                e()->lane_tap[i] = sv[0];
            tap_peer_[i] = sv[1];
        }
        e()->lanes = LANES;
        sockaddr_in own{};
        socklen_t ol = sizeof(own);
        ASSERT_EQ(getsockname(fds[0], reinterpret_cast<sockaddr*>(&own), &ol), 0);
        own_ = own;
        e()->supernode_sock = peer_sock_;
        add_pending_peer(e(), PEER_MAC);
        set_peer_operational(e(), PEER_MAC, &peer_sock_);
        peer_info_t* p = find_peer_by_mac(&e()->known_peers, PEER_MAC);
        ASSERT_NE(p, nullptr);
        p->timeout = 1u << 30;
        ASSERT_EQ(fast_path_init(&fp_, e(), dataplane_settings_t{.plain_path = false, .workers = 1}), 0);
        fast_path_publish(&fp_, ryx_now());
        drain_peer();
    }
    void TearDown() override {
        lane_path_stop(&lp_);
        fast_path_release(&fp_);
        edge_shutdown(e());
        for (int fd : tap_peer_)
            if (fd >= 0) close(fd);
        if (peer_ >= 0) close(peer_);
    }
    edge_context_t* e() { return ctx_.get(); }
    void drain_peer() {
        uint8_t b[RYX_PKT_BUF_SIZE];
        while (recv(peer_, b, sizeof(b), MSG_DONTWAIT) > 0) {
        }
    }
    // Waits for one datagram at the peer (or a frame at a queue's far end) while serving the
    // control thread's side; false after the bound (a lost datagram, not a slow one).
    bool take(int fd, bytes* d) {
        for (int round = 0; round < 2000; ++round) {
            d->resize(RYX_PKT_BUF_SIZE);
            const ssize_t n = recv(fd, d->data(), d->size(), MSG_DONTWAIT);
            if (n >= 0) {
                d->resize(static_cast<size_t>(n));
                return true;
            }
            (void)lane_path_serve(&lp_);
            pollfd p = {fd, POLLIN, 0};
            (void)poll(&p, 1, 5);
        }
        return false;
    }

    std::unique_ptr<edge_context_t> ctx_ = std::make_unique<edge_context_t>();
    fast_path_t fp_;
    lane_path_t lp_;
    int peer_ = -1;
    int tap_peer_[LANES] = {-1, -1, -1};
    ryx_sock_t peer_sock_{};
    sockaddr_in own_{};
};

TEST_F(LanePath, EveryFlowInOrderBothWaysAndCountersFolded) {
    constexpr uint32_t PER_FLOW = 150;
    constexpr uint8_t FLOWS_PER_QUEUE = 2;
    // What the one-frame path makes of each frame, for comparing byte for byte.
    std::map<std::pair<uint8_t, uint32_t>, bytes> oracle;
    for (int q = 0; q < LANES; ++q)
        for (uint8_t k = 0; k < FLOWS_PER_QUEUE; ++k)
            for (uint32_t s = 0; s < PER_FLOW; ++s) {
                const auto f = static_cast<uint8_t>(q * FLOWS_PER_QUEUE + k);
                const bytes fr = flow_frame(PEER_MAC, OWN_MAC, f, s, 2);
                bytes out(FRAME_STEP_OUT_SIZE);
                ryx_sock_t dest{};
                int direct = 0;
                const size_t n = frame_to_packet(e(), fr.data(), fr.size(), out.data(), ryx_now(), &dest, &direct);
                ASSERT_GT(n, 0u);
                out.resize(n);
                oracle[{f, s}] = out;
            }
    const uint32_t oracle_tx = e()->transops[TRANSOP_SLOT_NULL].tx_cnt;
    const uint32_t oracle_p2p = e()->p2p_tx.packets;
    ASSERT_EQ(lane_path_start(&lp_, e(), &fp_), 0);

    // Outbound: each queue's frames, its flows interleaved.
    for (uint32_t s = 0; s < PER_FLOW; ++s)
        for (int q = 0; q < LANES; ++q)
            for (uint8_t k = 0; k < FLOWS_PER_QUEUE; ++k) {
                const bytes fr = flow_frame(PEER_MAC, OWN_MAC, static_cast<uint8_t>(q * FLOWS_PER_QUEUE + k), s, 2);
                ASSERT_EQ(write(tap_peer_[q], fr.data(), fr.size()), static_cast<ssize_t>(fr.size()));
            }
    std::map<uint8_t, uint32_t> next;
    const uint32_t total = LANES * FLOWS_PER_QUEUE * PER_FLOW;
    for (uint32_t i = 0; i < total; ++i) {
        bytes d;
        ASSERT_TRUE(take(peer_, &d)) << "datagram " << i << " of " << total << " never came";
        ASSERT_GT(d.size(), 22u);
        const bytes fr(d.begin() + 22, d.end());   // the null transform carries the frame as it is
        const uint8_t f = flow_of(fr);
        ASSERT_EQ(seq_of(fr), next[f]++) << "flow " << int(f) << " out of order";
        EXPECT_EQ(d, (oracle[{f, seq_of(fr)}])) << "not the one-frame path's datagram";
    }

    // Inbound: the peer's frames of several flows, all on one socket of the group.
    constexpr uint8_t IN_FLOWS = 12;
    for (uint32_t s = 0; s < PER_FLOW; ++s)
        for (uint8_t f = 0; f < IN_FLOWS; ++f) {
            bytes d = oracle.begin()->second;   // the header of a PACKET of this community
            const bytes fr = flow_frame(OWN_MAC, PEER_MAC, f, s, 1);
            d.resize(22);
            d.insert(d.end(), fr.begin(), fr.end());
            ASSERT_EQ(sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&own_), sizeof(own_)),
                      static_cast<ssize_t>(d.size()));
        }
    std::map<uint8_t, uint32_t> in_next;
    std::map<uint8_t, int> queue_of;
    uint32_t got = 0;
    for (int round = 0; round < 4000 && got < IN_FLOWS * PER_FLOW; ++round) {
        (void)lane_path_serve(&lp_);
        pollfd all[LANES];
        for (int k = 0; k < LANES; ++k) all[k] = {tap_peer_[k], POLLIN, 0};
        if (poll(all, LANES, 5) <= 0) continue;
        for (int q = 0; q < LANES; ++q) {
            bytes fr(RYX_PKT_BUF_SIZE);
            const ssize_t n = recv(tap_peer_[q], fr.data(), fr.size(), MSG_DONTWAIT);
            if (n < 0) continue;
            fr.resize(static_cast<size_t>(n));
            ASSERT_EQ(fr.size(), 14u + 20 + 8 + 40);
            const uint8_t f = flow_of(fr);
            EXPECT_EQ(queue_of.emplace(f, q).first->second, q) << "flow " << int(f) << " on two queues";
            ASSERT_EQ(seq_of(fr), in_next[f]++) << "flow " << int(f) << " out of order";
            EXPECT_EQ(fr, flow_frame(OWN_MAC, PEER_MAC, f, seq_of(fr), 1));
            ++got;
        }
    }
    std::map<int, int> per_queue;
    for (const auto& [f, q] : queue_of) ++per_queue[q];
    EXPECT_EQ(got, IN_FLOWS * PER_FLOW);
    EXPECT_GE(per_queue.size(), 2u) << "twelve flows all written to one queue";

    lane_path_stop(&lp_);
    EXPECT_EQ(e()->transops[TRANSOP_SLOT_NULL].tx_cnt - oracle_tx, total);
    EXPECT_EQ(e()->p2p_tx.packets - oracle_p2p, total);
    EXPECT_EQ(e()->p2p_rx.packets, IN_FLOWS * PER_FLOW);
    EXPECT_EQ(e()->transops[TRANSOP_SLOT_NULL].rx_cnt, IN_FLOWS * PER_FLOW);
    EXPECT_GT(e()->last_p2p, 0);
}

}  // namespace
