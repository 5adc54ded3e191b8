// Batched UDP on loopback, with and without the kernel's segmentation and coalescing: what the
// receiver's batch hands on must be exactly the datagrams the sender's batch was given, in order,
// each cut where a recvfrom into a buffer of the same size would cut it.
#include "host/udp_batch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "host/sockets.h"
#include "tests/support/test_support.h"

namespace {

struct received_t {
    bytes data;
    ryx_sock_t from;
};

void collect(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    static_cast<std::vector<received_t>*>(ctx)->push_back({bytes(buf, buf + len), *sender});
}

bytes pattern(size_t len, uint8_t seed) {
    bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Receives until `want` datagrams came or nothing more arrives for a while.
std::vector<received_t> receive_all(udp_rx_batch* rx, int fd, size_t want, int* messages = nullptr) {
    std::vector<received_t> got;
    int m = 0;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) != 1) break;
        const int n = udp_rx_once(rx, fd, collect, &got);
        if (n < 0) break;
        m += n;
    }
    if (messages != nullptr) *messages = m;
    return got;
}

class UdpBatch : public ::testing::TestWithParam<bool> {};   // kernel offloads asked for or not

TEST_P(UdpBatch, DatagramsArriveExactlyAsSentInOrder) {
    const bool offload = GetParam();
    udp_endpoint tx_sock, b, c;
    udp_tx_batch tx;
    ASSERT_EQ(udp_tx_init(&tx, udp_probe(tx_sock.fd, false, offload).gso), 0);
    const bool gro_b = udp_probe(b.fd, offload, false).gro;
    udp_rx_batch rx_b, rx_c;
    ASSERT_EQ(udp_rx_init(&rx_b, 8, RYX_PKT_BUF_SIZE, gro_b), 0);
    ASSERT_EQ(udp_rx_init(&rx_c, 8, RYX_PKT_BUF_SIZE, false), 0);

    // Runs to one destination broken by a shorter datagram, by a longer one, by another
    // destination, and an empty datagram: each must stay where it was.
    struct {
        const udp_endpoint* to;
        size_t len;
        int times;
    } const plan[] = {
        {&b, 1400, 10}, {&b, 700, 1}, {&b, 1400, 3}, {&b, 1458, 1}, {&c, 500, 2},
        {&b, 1400, 2},  {&b, 0, 1},   {&b, 90, 4},   {&c, 1, 1},
    };
    std::vector<bytes> sent_b, sent_c;
    uint8_t seed = 1;
    for (const auto& p : plan) {
        for (int i = 0; i < p.times; ++i) {
            const bytes d = pattern(p.len, seed++);
            ASSERT_FALSE(udp_tx_full(&tx));
            if (!d.empty()) memcpy(udp_tx_slot(&tx), d.data(), d.size());
            udp_tx_commit(&tx, d.size(), &p.to->sock);
            (p.to == &b ? sent_b : sent_c).push_back(d);
        }
    }
    udp_tx_flush(&tx, tx_sock.fd);
    EXPECT_EQ(tx.syscalls, 1u);   // one sendmmsg for all of it

    int messages = 0;
    const auto got_b = receive_all(&rx_b, b.fd, sent_b.size(), &messages);
    const auto got_c = receive_all(&rx_c, c.fd, sent_c.size());
    ASSERT_EQ(got_b.size(), sent_b.size());
    ASSERT_EQ(got_c.size(), sent_c.size());
    for (size_t i = 0; i < sent_b.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got_b[i].data, sent_b[i]);
        EXPECT_EQ(sock_equal(&got_b[i].from, &tx_sock.sock), 0);
    }
    for (size_t i = 0; i < sent_c.size(); ++i) EXPECT_EQ(got_c[i].data, sent_c[i]);
    // Where both ends have the offloads, the runs really came coalesced and were split here.
    if (tx.gso && gro_b) {
        EXPECT_LT(static_cast<size_t>(messages), sent_b.size());
    } else {
        EXPECT_EQ(static_cast<size_t>(messages), sent_b.size());
    }

    // The batch is empty again and takes new datagrams from its first slot.
    udp_tx_flush(&tx, tx_sock.fd);
    EXPECT_EQ(tx.syscalls, 1u);
    EXPECT_EQ(udp_tx_slot(&tx), udp_tx_slot_at(&tx, 0));
}

TEST_P(UdpBatch, OversizedDatagramIsCutLikeASingleReceive) {
    udp_endpoint tx_sock, b;
    udp_rx_batch rx;
    ASSERT_EQ(udp_rx_init(&rx, 4, RYX_PKT_BUF_SIZE, udp_probe(b.fd, GetParam(), false).gro), 0);
    const bytes big = pattern(3000, 7);
    ASSERT_TRUE(udp_send(tx_sock.fd, b.sock.port, std::string(big.begin(), big.end())));
    const auto got = receive_all(&rx, b.fd, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, bytes(big.begin(), big.begin() + RYX_PKT_BUF_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Offloads, UdpBatch, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "kernel_offloads" : "plain"; });

// A datagram the kernel refuses is logged as a single send logs it; those around it still go, in
// order, and a run to a reachable destination stays one run.
TEST(UdpBatchFailure, RefusedDatagramIsLoggedAndTheOthersGo) {
    udp_endpoint tx_sock, b;
    trace_state_guard trace;
    traceLevel = TRACE_NORMAL;
    udp_tx_batch tx;
    ASSERT_EQ(udp_tx_init(&tx, udp_probe(tx_sock.fd, false, true).gso), 0);
    ryx_sock_t nowhere = b.sock;
    nowhere.family = 0;   // no kernel address
    const ryx_sock_t* order[] = {&b.sock, &b.sock, &nowhere, &b.sock};
    uint8_t seed = 0;
    for (const ryx_sock_t* d : order) {
        const bytes p = pattern(100, seed++);
        memcpy(udp_tx_slot(&tx), p.data(), p.size());
        udp_tx_commit(&tx, p.size(), d);
    }
    stdout_capture cap;
    udp_tx_flush(&tx, tx_sock.fd);
    const std::string log = cap.take();
    EXPECT_TRUE(contains(log, "sendto 0.0.0.0:") || contains(log, "sendto 127.0.0.1:")) << log;
    EXPECT_TRUE(contains(log, "failed (97)")) << log;   // EAFNOSUPPORT, as sendto_sock reports it

    udp_rx_batch rx;
    ASSERT_EQ(udp_rx_init(&rx, 8, RYX_PKT_BUF_SIZE, false), 0);
    const auto got = receive_all(&rx, b.fd, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, pattern(100, 0));
    EXPECT_EQ(got[1].data, pattern(100, 1));
    EXPECT_EQ(got[2].data, pattern(100, 3));
}

}  // namespace
