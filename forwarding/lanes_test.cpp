// Lanes: the count from the setting and the CPUs, and the runner against real threads and
// descriptors: every message carried by its own lane in order, the counters summed, signals left
// to the control thread, and a stop that wakes lanes blocked without a time-out.
#include "forwarding/lanes.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

TEST(Lanes, CountFromTheSettingAndTheCpus) {
    struct row {
        const char* value;
        int cpus;
        int want;
    };
    constexpr row rows[] = {
        {nullptr, 1, 1}, {nullptr, 2, 1}, {nullptr, 3, 1}, {nullptr, 4, 2}, {nullptr, 8, 4}, {nullptr, 64, 4},
        {"", 8, 4},      {"1", 64, 1},    {"3", 1, 3},     {"16", 2, 16},   {"17", 2, -1},  {"0", 8, -1},
        {"-2", 8, -1},   {"2x", 8, -1},   {"x", 8, -1},    {"99999999999999999999", 8, -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(lanes_count_from(r.value, r.cpus), r.want) << (r.value ? r.value : "(unset)") << " on " << r.cpus;
}

// The CPUs the process may use, not the CPUs the machine has.
TEST(Lanes, CpusAreThoseTheProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int seen = lanes_cpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(lanes_cpus(), CPU_COUNT(&saved));
}

// Each direction of a lane forwards what its descriptor holds to the other end's partner: outbound
// from the lane's TAP stand-in to its socket stand-in, inbound the other way.
struct relay_t {
    std::atomic<int> signals_open{0};   // bodies that found SIGTERM or SIGHUP unblocked
};

void relay(lane_t* lane, lane_dir_t dir, void* arg) {
    auto* r = static_cast<relay_t*>(arg);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (!sigismember(&mask, SIGTERM) || !sigismember(&mask, SIGHUP)) r->signals_open.fetch_add(1);
    const int from = dir == LANE_OUT ? lane->tap_fd : lane->sock_fd;
    const int to = dir == LANE_OUT ? lane->sock_fd : lane->tap_fd;
    lane_path_counts_t* c = dir == LANE_OUT ? &lane->stats.p2p_tx : &lane->stats.p2p_rx;
    for (;;) {
        const int w = lane_wait(lane, dir, -1);
        if (w < 0) return;
        if (w == 0) continue;
        char buf[64];
        const ssize_t n = recv(from, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) continue;
        if (send(to, buf, static_cast<size_t>(n), 0) != n) lane->stats.dropped.fetch_add(1);
        lane_count(c, static_cast<uint64_t>(n));
    }
}

TEST(Lanes, EachLaneCarriesItsOwnInOrderAndStopWakesThem) {
    constexpr int N = 3, PER_LANE = 200;
    // Per lane: tap[i] and sock[i] are the lane's ends; the test holds their partners.
    int tap_lane[N], tap_test[N], sock_lane[N], sock_test[N];
    for (int i = 0; i < N; ++i) {
        int a[2], b[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, a), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, b), 0);
        tap_lane[i] = a[0], tap_test[i] = a[1], sock_lane[i] = b[0], sock_test[i] = b[1];
    }
    relay_t r;
    lane_set_t set;
    for (int bad : {0, LANES_MAX + 1}) {
        traceLevel = 0;
        stdout_capture quiet;
        EXPECT_EQ(lanes_start(&set, bad, tap_lane, sock_lane, nullptr, nullptr, &r), -1) << bad;
    }
    ASSERT_EQ(lanes_start(
                  &set, N, tap_lane, sock_lane, [](lane_t* l, void* a) { relay(l, LANE_OUT, a); },
                  [](lane_t* l, void* a) { relay(l, LANE_IN, a); }, &r),
              0);

    uint64_t bytes = 0;
    for (int k = 0; k < PER_LANE; ++k)
        for (int i = 0; i < N; ++i) {
            const std::string out = "out " + std::to_string(i) + " " + std::to_string(k);
            const std::string in = "in " + std::to_string(i) + " " + std::to_string(k);
            ASSERT_EQ(send(tap_test[i], out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
            ASSERT_EQ(send(sock_test[i], in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
            bytes += out.size();
        }
    // Blocking reads: each message must come out of its own lane's far end, in the order sent.
    timeval bound = {ready_ms() / 1000, 0};
    for (int i = 0; i < N; ++i) {
        setsockopt(sock_test[i], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        setsockopt(tap_test[i], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    }
    for (int i = 0; i < N; ++i)
        for (int k = 0; k < PER_LANE; ++k) {
            char buf[64];
            ssize_t n = recv(sock_test[i], buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "lane " << i << " outbound message " << k;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "out " + std::to_string(i) + " " + std::to_string(k));
            n = recv(tap_test[i], buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "lane " << i << " inbound message " << k;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "in " + std::to_string(i) + " " + std::to_string(k));
        }

    // Every lane is blocked in a wait without a time-out now; the stop alone must end them.
    std::promise<void> done;
    std::thread stopper([&] {
        lanes_stop(&set);
        done.set_value();
    });
    if (done.get_future().wait_for(std::chrono::milliseconds(ready_ms())) != std::future_status::ready) {
        // The lanes still block, and so does the stopper's join: nothing can be unwound.
        fprintf(stderr, "lanes_stop did not wake the lanes\n");
        _exit(1);
    }
    stopper.join();
    EXPECT_EQ(r.signals_open.load(), 0) << "a lane thread takes signals";

    const lane_totals_t t = lanes_sum(&set);
    EXPECT_EQ(t.p2p_tx_packets, static_cast<uint64_t>(N * PER_LANE));
    EXPECT_EQ(t.p2p_tx_bytes, bytes);
    EXPECT_EQ(t.p2p_rx_packets, static_cast<uint64_t>(N * PER_LANE));
    EXPECT_EQ(t.dropped, 0u);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(set.lanes[static_cast<size_t>(i)].stats.p2p_tx.packets.load(), static_cast<uint64_t>(PER_LANE))
            << "lane " << i;
    lanes_stop(&set);   // a second stop does nothing
    for (int i = 0; i < N; ++i) {
        close(tap_lane[i]), close(tap_test[i]), close(sock_lane[i]), close(sock_test[i]);
    }
}

// Frames for the flow tests: Ethernet, then IPv4 or IPv6, then a transport header whose first four
// bytes are the ports, then payload.
struct flow_frame {
    bool v6 = false;
    uint8_t proto = 6;
    uint16_t sport = 40000, dport = 5201;
    uint8_t src_last = 1;         // the last byte of the source address
    uint16_t frag = 0;            // IPv4: flags and offset; IPv6: with a fragment header when set
    bool vlan = false;
    bool hop_by_hop = false;      // IPv6: a hop-by-hop options header first
    uint8_t ttl = 64;             // and other bytes a flow's frames differ in
    uint8_t payload = 0;
};

std::vector<uint8_t> build(const flow_frame& f) {
    std::vector<uint8_t> b = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
    if (f.vlan) b.insert(b.end(), {0x81, 0x00, 0x00, 0x07});
    if (!f.v6) {
        b.insert(b.end(), {0x08, 0x00, 0x45, 0, 0, 60, f.payload, 1, static_cast<uint8_t>(f.frag >> 8),
                           static_cast<uint8_t>(f.frag), f.ttl, f.proto, 0, 0, 10, 0, 0, f.src_last, 10, 0, 0, 2});
    } else {
        uint8_t first_next = f.hop_by_hop ? 0 : f.frag ? 44 : f.proto;
        b.insert(b.end(), {0x86, 0xdd, 0x60, 0, 0, f.payload, 0, 40, first_next, f.ttl});
        for (int i = 0; i < 15; ++i) b.push_back(i == 0 ? 0xfd : 0);
        b.push_back(f.src_last);
        for (int i = 0; i < 15; ++i) b.push_back(i == 0 ? 0xfd : 0);
        b.push_back(2);
        if (f.hop_by_hop) b.insert(b.end(), {static_cast<uint8_t>(f.frag ? 44 : f.proto), 0, 1, 4, 0, 0, 0, 0});
        if (f.frag)
            b.insert(b.end(), {f.proto, 0, static_cast<uint8_t>(f.frag >> 8), static_cast<uint8_t>(f.frag), 0, 0, 0, 9});
    }
    b.insert(b.end(), {static_cast<uint8_t>(f.sport >> 8), static_cast<uint8_t>(f.sport),
                       static_cast<uint8_t>(f.dport >> 8), static_cast<uint8_t>(f.dport), f.payload, f.ttl});
    return b;
}

unsigned lane_of(const flow_frame& f, unsigned n) {
    const std::vector<uint8_t> b = build(f);
    return lanes_flow_of(b.data(), b.size(), n);
}

// A flow's frames, whatever else differs between them, keep to one lane; flows told apart by
// ports or addresses spread over the lanes; fragments of one datagram stay together.
TEST(Lanes, FlowOfAFrameKeepsToOneLaneAndFlowsSpread) {
    constexpr unsigned N = 4;
    for (bool v6 : {false, true})
        for (bool ext : {false, true}) {
            if (ext && !v6) continue;
            SCOPED_TRACE(std::string(v6 ? "IPv6" : "IPv4") + (ext ? " with hop-by-hop" : ""));
            flow_frame base;
            base.v6 = v6;
            base.hop_by_hop = ext;
            for (uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
                base.proto = proto;
                flow_frame other = base;
                other.ttl = 3;
                other.payload = 99;
                EXPECT_EQ(lane_of(base, N), lane_of(other, N)) << "a flow's frames on two lanes";

                bool by_port[N] = {}, by_addr[N] = {};
                for (int i = 0; i < 64; ++i) {
                    flow_frame p = base, a = base;
                    p.sport = static_cast<uint16_t>(40000 + i);
                    a.src_last = static_cast<uint8_t>(i + 1);
                    by_port[lane_of(p, N)] = true;
                    by_addr[lane_of(a, N)] = true;
                }
                EXPECT_GT(std::count(by_port, by_port + N, true), 1) << "ports do not spread protocol " << int(proto);
                EXPECT_GT(std::count(by_addr, by_addr + N, true), 1) << "addresses do not spread";
            }
            // The pieces of one datagram: the first (more fragments), a middle one and the last
            // (only an offset, and payload bytes where the ports were).
            flow_frame first = base, middle = base, last = base;
            first.proto = middle.proto = last.proto = 17;
            first.frag = v6 ? 0x0001 : 0x2000;
            middle.frag = v6 ? 0x00b9 : 0x20b9;
            last.frag = 0x0170;
            last.sport = 0x1234;
            last.dport = 0x5678;
            EXPECT_EQ(lane_of(first, N), lane_of(middle, N));
            EXPECT_EQ(lane_of(first, N), lane_of(last, N));
        }

    // Looked through a VLAN tag, the ports still count.
    bool tagged[N] = {};
    for (int i = 0; i < 64; ++i) {
        flow_frame t;
        t.vlan = true;
        t.sport = static_cast<uint16_t>(40000 + i);
        tagged[lane_of(t, N)] = true;
    }
    EXPECT_GT(std::count(tagged, tagged + N, true), 1);

    flow_frame any;
    EXPECT_EQ(lane_of(any, 1), 0u);
}

// Every prefix of every kind of frame, in a heap buffer of exactly that size (so that the address
// sanitizer sees any read past it), gives a lane below n; a frame that is not IP goes by its MACs.
TEST(Lanes, FlowOfReadsNothingPastTheFrame) {
    std::vector<std::vector<uint8_t>> frames;
    for (bool v6 : {false, true})
        for (bool ext : {false, true})
            for (uint16_t frag : {uint16_t{0}, uint16_t{0x0001}}) {
                flow_frame f;
                f.v6 = v6;
                f.hop_by_hop = ext && v6;
                f.frag = frag;
                frames.push_back(build(f));
            }
    std::vector<uint8_t> arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06, 0, 1};
    frames.push_back(arp);
    for (const auto& full : frames)
        for (size_t len = 0; len <= full.size(); ++len) {
            auto exact = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
            std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len), exact.get());
            EXPECT_LT(lanes_flow_of(exact.get(), len, 4), 4u);
        }
    std::vector<uint8_t> arp_reply = arp;
    arp_reply[15] = 2;
    EXPECT_EQ(lanes_flow_of(arp.data(), arp.size(), 7), lanes_flow_of(arp_reply.data(), arp_reply.size(), 7));
}

}  // namespace
