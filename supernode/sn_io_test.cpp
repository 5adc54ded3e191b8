// The relay socket's batched I/O against real loopback sockets: a receive turn registers more
// edges than one batch holds, a broadcast fans out to more edges than one send batch holds, and
// the kernel's receive-drop count reaches the statistics.
#include "supernode/sn_io.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "supernode/sn_test_util.h"

namespace {

constexpr time_t T0 = 1700000000;
constexpr uint8_t COOKIE[4] = {9, 8, 7, 6};

struct io_fixture {
    udp_endpoint relay;   // the supernode's socket
    std::unique_ptr<sn_state_t> sn = std::make_unique<sn_state_t>();
    std::unique_ptr<sn_send_batch_t> sb = std::make_unique<sn_send_batch_t>();
    std::unique_ptr<sn_recv_batch_t> rb = std::make_unique<sn_recv_batch_t>();
    log_capture log{TRACE_WARNING};

    io_fixture() {
        sn_io_tune_socket(relay.fd, SN_SOCK_BUFFER_BYTES);
        EXPECT_EQ(sn_io_init(relay.fd, true, rb.get(), sb.get()), 0);
        sn_init(sn.get(), T0, sn_batch_send, sb.get());
    }
    void send(const udp_endpoint& from, const std::vector<uint8_t>& d) {
        ASSERT_TRUE(udp_send(from.fd, relay.sock.port, std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    }
    // Turns until `want` datagrams were taken or the socket stays empty for a moment.
    size_t serve(size_t want) {
        size_t taken = 0;
        for (int idle = 0; taken < want && idle < 200;) {
            const size_t n = sn_io_receive_turn(sn.get(), relay.fd, rb.get(), sb.get(), T0 + 1);
            taken += n;
            if (n == 0) {
                ++idle;
                usleep(1000);
            }
        }
        return taken;
    }
};

mac6 mac_of(size_t i) { return mac6{{2, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}; }

TEST(SnIo, RegistrationsAndFanOutBeyondOneBatchReachEveryEdgeIntact) {
    io_fixture f;
    constexpr size_t EDGES = udp_tx_batch::MAX * 2 + 7;   // more than one batch each way, and not a multiple
    std::vector<std::unique_ptr<udp_endpoint>> edges;
    for (size_t i = 0; i < EDGES; ++i) {
        edges.push_back(std::make_unique<udp_endpoint>());
        f.send(*edges.back(), register_super("big", mac_of(i), 10, COOKIE));
    }
    ASSERT_EQ(f.serve(EDGES), EDGES);
    EXPECT_EQ(f.sn->stats.reg_super, EDGES);
    for (size_t i = 0; i < EDGES; ++i) {
        const auto acks = collect_datagrams(edges[i]->fd, 1, 1);
        ASSERT_EQ(acks.size(), 1u) << "edge " << i;
        EXPECT_EQ(acks[0][3] & 0x1f, MSG_TYPE_REGISTER_SUPER_ACK);
        // The ACK carries the edge's own MAC at offset 24 (behind the cookie): no slot mixed up.
        EXPECT_EQ(memcmp(&acks[0][24], mac_of(i).b, 6), 0) << "edge " << i;
    }

    const mac6 bcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    const auto frame = packet("big", bcast, mac_of(3), 1000);
    f.send(*edges[3], frame);
    ASSERT_EQ(f.serve(1), 1u);
    std::vector<uint8_t> relayed = frame;
    relayed[3] = static_cast<uint8_t>(relayed[3] | FLAG_FROM_SUPERNODE);
    for (size_t i = 0; i < EDGES; ++i) {
        const auto got = collect_datagrams(edges[i]->fd, i == 3 ? 0 : 1, 1);
        if (i == 3) {
            EXPECT_TRUE(got.empty()) << "the sender got its own broadcast back";
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << "edge " << i;
        EXPECT_EQ(got[0], relayed) << "edge " << i;
    }
    EXPECT_EQ(f.sn->stats.pkt_relayed, EDGES - 1);
    EXPECT_EQ(f.sn->stats.kernel_drops, 0u);
}

TEST(SnIo, KernelReceiveDropsReachTheStatistics) {
    io_fixture f;
    // A receive buffer far too small for the burst, so the kernel must drop some of it.
    const int small = 4096;
    ASSERT_EQ(setsockopt(f.relay.fd, SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small)) == 0 ||
                  setsockopt(f.relay.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0,
              true);
    udp_endpoint client;
    constexpr size_t BURST = 300;
    const auto q = query_peer("none", mac_of(1), mac_of(2));
    for (size_t i = 0; i < BURST; ++i) f.send(client, q);
    const size_t first = f.serve(BURST);
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, BURST);
    // The kernel reports its running total on datagrams queued after the drops.
    f.send(client, q);
    ASSERT_EQ(f.serve(1), 1u);
    EXPECT_EQ(f.sn->stats.kernel_drops, BURST - first);
    // Every datagram that was read was refused by the receive path (no such community): the two
    // counters together account for the whole burst.
    EXPECT_EQ(f.sn->stats.dropped, first + 1);
}

}  // namespace
