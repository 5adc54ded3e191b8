// The relay socket's batched I/O against real loopback sockets: a receive turn registers more
// edges than one batch holds, a broadcast fans out to more edges than one send batch holds, a
// burst that arrives coalesced leaves as the same datagrams in the same order, and the kernel's
// receive-drop count reaches the statistics.
#include "supernode/sn_io.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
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

    explicit io_fixture(bool offloads = true) {
        sn_io_tune_socket(relay.fd, SN_SOCK_BUFFER_BYTES);
        EXPECT_EQ(sn_io_init(relay.fd, offloads, rb.get(), sb.get()), 0);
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

void collect(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t*) {
    static_cast<std::vector<bytes>*>(ctx)->emplace_back(buf, buf + len);
}

// With the kernel's coalescing and segmentation and without: a burst from one edge, sent as
// segmented runs so that it arrives coalesced where the relay socket allows it, with an
// oversized datagram in between. The other edge gets every PACKET once, byte for byte with only
// the relayed flag set, in the order sent; the oversized one is refused and counted, never cut.
class SnIoBurst : public ::testing::TestWithParam<bool> {};

TEST_P(SnIoBurst, CoalescedBurstIsRelayedAsTheSameDatagramsInOrder) {
    io_fixture f(GetParam());
    udp_endpoint a, b;
    const mac6 mac_a = mac_of(1), mac_b = mac_of(2);
    f.send(a, register_super("burst", mac_a, 10, COOKIE));
    f.send(b, register_super("burst", mac_b, 10, COOKIE));
    ASSERT_EQ(f.serve(2), 2u);
    ASSERT_EQ(collect_datagrams(a.fd, 1, 1).size(), 1u);
    ASSERT_EQ(collect_datagrams(b.fd, 1, 1).size(), 1u);

    udp_tx_batch tx;
    ASSERT_EQ(udp_tx_init(&tx, udp_probe(a.fd, false, GetParam()).gso), 0);
    // B reads with coalescing where it can (asked for before anything arrives), so a run that
    // left as one message shows as one.
    udp_rx_batch rx;
    ASSERT_EQ(udp_rx_init(&rx, 4, SN_PKT_BUF_SIZE, udp_probe(b.fd, GetParam(), false).gro), 0);
    std::vector<bytes> sent;
    auto queue = [&](size_t payload, size_t seq) {
        bytes p = packet("burst", mac_b, mac_a, payload);
        p[RYX_COMMON_SIZE + 16] = static_cast<uint8_t>(seq);   // first payload byte: which one it is
        memcpy(udp_tx_slot(&tx), p.data(), p.size());
        udp_tx_commit(&tx, p.size(), &f.relay.sock);
        sent.push_back(p);
    };
    size_t seq = 0;
    for (int i = 0; i < 20; ++i) queue(1400, seq++);
    queue(700, seq++);   // a run ends with a shorter datagram
    udp_tx_flush(&tx, a.fd);
    const bytes big = packet("burst", mac_b, mac_a, 3000);
    f.send(a, big);
    for (int i = 0; i < 10; ++i) queue(1400, seq++);
    udp_tx_flush(&tx, a.fd);

    ASSERT_EQ(f.serve(sent.size() + 1), sent.size() + 1);
    EXPECT_EQ(f.sn->stats.pkt_relayed, sent.size());
    EXPECT_EQ(f.sn->stats.dropped, 1u);
    EXPECT_EQ(f.log.count("datagram of 3036 bytes is larger than any edge receives"), 1u);

    std::vector<bytes> got;
    int messages = 0;
    while (got.size() < sent.size()) {
        pollfd p{b.fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) break;
        const int n = udp_rx_once(&rx, b.fd, collect, &got);
        ASSERT_GE(n, 0);
        messages += n;
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        bytes want = sent[i];
        want[3] = static_cast<uint8_t>(want[3] | FLAG_FROM_SUPERNODE);
        EXPECT_EQ(got[i], want) << "datagram " << i;
    }
    EXPECT_TRUE(collect_datagrams(b.fd, 0, 20).empty()) << "more than was sent";
    if (f.sb->tx.gso && rx.gro)
        EXPECT_LT(static_cast<size_t>(messages), sent.size());
    else
        EXPECT_EQ(static_cast<size_t>(messages), sent.size());
}

INSTANTIATE_TEST_SUITE_P(Offloads, SnIoBurst, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "kernel_offloads" : "plain"; });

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

// Several threads on one port: the group's program hands every datagram of a community to the
// socket sn_io_shard_of names, whichever source it comes from; what is too short to name a
// community goes to the first socket; a port someone holds is refused.
TEST(SnIo, GroupSteersEveryCommunityToTheSocketItsShardNames) {
    constexpr unsigned N = 4;
    int fds[N];
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        uint16_t p;
        {
            udp_endpoint probe;
            p = probe.sock.port;
        }
        if (sn_io_open_group(p, N, fds) == 0) port = p;
    }
    ASSERT_NE(port, 0) << "no free port for the group";
    {
        int again[N];
        log_capture quiet{TRACE_ERROR};
        EXPECT_EQ(sn_io_open_group(port, N, again), -1) << "a second group on a held port";
    }
    std::vector<std::unique_ptr<udp_endpoint>> senders;
    for (int i = 0; i < 16; ++i) senders.push_back(std::make_unique<udp_endpoint>());
    std::vector<std::vector<std::string>> want(N);
    std::vector<unsigned> per_socket(N);
    for (int c = 0; c < 48; ++c) {
        const std::string name = "shard" + std::to_string(c * 7919);
        const unsigned shard = sn_io_shard_of(community16(name.c_str()).b, N);
        ++per_socket[shard];
        for (size_t k = 0; k < senders.size(); k += 5) {
            const std::vector<uint8_t> d = query_peer(name.c_str(), mac_of(k), mac_of(k + 1));
            ASSERT_TRUE(udp_send(senders[(k + static_cast<size_t>(c)) % senders.size()]->fd, port,
                                 std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
            want[shard].emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
        }
    }
    // Names that differ in one character anywhere still spread over every socket.
    for (size_t at = 0; at < 16; ++at) {
        std::vector<unsigned> seen(N);
        for (int v = 0; v < 64; ++v) {
            community16 c("community-name-x");
            c.b[at] = static_cast<uint8_t>('0' + v);
            ++seen[sn_io_shard_of(c.b, N)];
        }
        for (unsigned i = 0; i < N; ++i) EXPECT_GT(seen[i], 0u) << "character " << at << " leaves socket " << i << " out";
    }
    ASSERT_TRUE(udp_send(senders[3]->fd, port, "abc"));
    want[0].emplace_back("abc");
    // Cluster datagrams go by the community they concern, behind names of any length; an alive
    // concerns none and goes to the first socket.
    for (int c = 0; c < 24; ++c) {
        const std::string community = "member" + std::to_string(c * 104729);
        const std::string name = std::string(1 + static_cast<size_t>(c), 'm');
        for (const uint8_t kind : {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}}) {
            // Grown by resize and copy: GCC 12 sees a false overflow in a range insert here.
            std::vector<uint8_t> d;
            auto append = [&d](const void* p, size_t n) {
                const size_t at = d.size();
                d.resize(at + n);
                memcpy(d.data() + at, p, n);
            };
            const uint8_t head[6] = {0xff, 'R', 'X', 'C', kind, static_cast<uint8_t>(name.size())};
            append(head, sizeof(head));
            append(name.data(), name.size());
            d.resize(d.size() + 16, static_cast<uint8_t>(c));   // sending time and sequence number
            if (kind == 1) {
                const std::vector<uint8_t> relayed = packet(community.c_str(), mac_of(1), mac_of(2));
                append(relayed.data(), relayed.size());
            } else if (kind == 2 || kind == 4) {
                const community16 cb(community.c_str());
                append(cb.b, 16);
                d.resize(d.size() + 6, 0x02);
            }
            d.resize(d.size() + 32, 0xaa);   // the HMAC's place
            const unsigned shard = kind == 3 ? 0 : sn_io_shard_of(community16(community.c_str()).b, N);
            EXPECT_EQ(sn_io_shard_of_datagram(d.data(), d.size(), N), shard) << community << " kind " << int{kind};
            ASSERT_TRUE(udp_send(senders[static_cast<size_t>(c) % senders.size()]->fd, port,
                                 std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
            want[shard].emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
        }
    }
    for (unsigned i = 0; i < N; ++i) {
        EXPECT_GT(per_socket[i], 0u) << "48 communities leave socket " << i << " without one";
        std::vector<std::string> got;
        for (const auto& d : collect_datagrams(fds[i], want[i].size())) got.emplace_back(d.begin(), d.end());
        std::sort(got.begin(), got.end());
        std::sort(want[i].begin(), want[i].end());
        EXPECT_EQ(got, want[i]) << "socket " << i;
        close(fds[i]);
    }
}

}  // namespace
