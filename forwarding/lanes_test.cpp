// Lanes: the count from the setting and the CPUs, and the runner against real threads and
// descriptors: every message carried by its own lane in order, the counters summed, signals left
// to the control thread, and a stop that wakes lanes blocked without a time-out.
#include "forwarding/lanes.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <future>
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

}  // namespace
