// The event loop: periodic tasks driven with made-up times, the receive dispatch driven with
// datagrams built here, and whole turns of run_loop over real loopback sockets.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/edge.h"
#include "host/sockets.h"
#include "tests/support/test_support.h"
#include "wire/codec.h"

namespace {

constexpr time_t T = 1'700'000'000;

peer_info_t* make_peer(uint8_t last_mac_byte, time_t last_contact) {
    auto* p = static_cast<peer_info_t*>(calloc(1, sizeof(peer_info_t)));
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last_mac_byte};
    memcpy(p->mac, mac, 6);
    p->last_contact = last_contact;
    return p;
}

class EdgeLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ryx_clock_pin(T);
        memcpy(eee->community, "mynet", 5);
        // Registration runs every turn; give it a socket and a stand-in supernode so it has
        // somewhere harmless to send to.
        eee->main_sock = open_socket(0, 0);
        ASSERT_GE(eee->main_sock, 0);
        eee->supernode_sock.family = AF_RYX_INET;
        eee->supernode_sock.port = udp_local_port(supernode_.fd);
        const uint8_t lo[4] = {127, 0, 0, 1};
        memcpy(eee->supernode_sock.addr, lo, 4);
    }
    void TearDown() override {
        ryx_clock_pin(0);
        keep_running = 1;
    }

    // Dispatches a datagram that starts with a common header of this community, type and flags.
    void dispatch(const std::string& community, uint8_t type, size_t total_len, uint16_t flags = 0) {
        std::vector<uint8_t> buf(std::max<size_t>(total_len, RYX_COMMON_SIZE), 0);
        ryx_common_t cmn{};
        cmn.ttl = RYX_DEFAULT_TTL;
        cmn.msg_type = type;
        cmn.flags = flags;
        // Copied by length, not as a C string: some cases hide bytes behind a NUL.
        memcpy(cmn.community, community.data(), std::min<size_t>(community.size(), 16));
        size_t idx = 0;
        encode_common(buf.data(), idx, &cmn);
        edge_dispatch(eee.get(), buf.data(), total_len, &sender_);
    }

    udp_endpoint supernode_;
    test_edge eee;
    ryx_sock_t sender_{AF_RYX_INET, 5000, {10, 0, 0, 9}};
};

TEST_F(EdgeLoop, FirstTurnPicksPurgesAndComputesZeroRates) {
    edge_loop_state ls = {0, 0, 0, 0};
    sglib_hashed_peer_info_t_add(&eee->known_peers, make_peer(1, T - 200));
    sglib_hashed_peer_info_t_add(&eee->pending_peers, make_peer(2, T - 10));
    eee->p2p_tx = {7, 5000, 99};
    eee->super_rx = {3, 70000, 99};

    log_capture logs;
    edge_pick_transop_due(eee.get(), &ls, T);
    edge_periodic(eee.get(), &ls, T);

    EXPECT_EQ(ls.last_transop_choice, T);
    EXPECT_EQ(eee->last_purge, T);
    EXPECT_EQ(hashed_peer_list_t_size(&eee->known_peers), 0u);
    EXPECT_EQ(hashed_peer_list_t_size(&eee->pending_peers), 1u);
    EXPECT_EQ(logs.count("Peer removed: pending=1, operational=0"), 1u);
    // The first window reaches back to the epoch: whatever was counted rounds down to 0.
    EXPECT_EQ(ls.last_rate_update, T);
    for (const path_stats_t* ps : {&eee->p2p_tx, &eee->p2p_rx, &eee->super_tx, &eee->super_rx}) {
        EXPECT_EQ(ps->byte_rate, 0u);
        EXPECT_EQ(ps->window_bytes, 0u);
    }
    EXPECT_EQ(eee->p2p_tx.packets, 7u) << "packets are never reset";
    EXPECT_EQ(eee->super_rx.packets, 3u);
}

TEST_F(EdgeLoop, TimersFireOnlyPastTheirThresholds) {
    struct timer_case {
        const char* what;
        time_t since;   // now minus the task's last run
        bool pick;      // more than 10 s
        bool purge;     // more than 59 s
        bool rates;     // 11 s or more
    };
    const timer_case cases[] = {
        {"10 s", 10, false, false, false}, {"11 s", 11, true, false, true},  {"59 s", 59, true, false, true},
        {"60 s", 60, true, true, true},    {"clock went back", -30, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const time_t last = T - c.since;
        edge_loop_state ls = {last, last, last, 0};
        eee->last_purge = last;
        eee->p2p_rx.window_bytes = 1;
        edge_pick_transop_due(eee.get(), &ls, T);
        edge_periodic(eee.get(), &ls, T);
        EXPECT_EQ(ls.last_transop_choice == T, c.pick);
        EXPECT_EQ(eee->last_purge == T, c.purge);
        EXPECT_EQ(ls.last_rate_update == T, c.rates);
        EXPECT_EQ(eee->p2p_rx.window_bytes == 0, c.rates);
    }
}

TEST_F(EdgeLoop, RateIsWindowBytesOverElapsedSeconds) {
    edge_loop_state ls = {T, T, T - 12, 0};
    eee->last_purge = T;
    eee->p2p_tx.window_bytes = 10 * 1024;
    eee->super_tx.window_bytes = 12;
    eee->p2p_rx.window_bytes = 11;
    eee->super_rx.window_bytes = 0;
    eee->super_rx.byte_rate = 500;
    edge_periodic(eee.get(), &ls, T);
    EXPECT_EQ(eee->p2p_tx.byte_rate, 853u);
    EXPECT_EQ(eee->super_tx.byte_rate, 1u);
    EXPECT_EQ(eee->p2p_rx.byte_rate, 0u);
    EXPECT_EQ(eee->super_rx.byte_rate, 0u) << "an idle window brings the rate down to 0";
}

TEST_F(EdgeLoop, PurgeWithNothingExpiredLogsNothing) {
    edge_loop_state ls = {T, T, T, 0};
    sglib_hashed_peer_info_t_add(&eee->known_peers, make_peer(1, T - 120));
    log_capture logs;
    edge_periodic(eee.get(), &ls, T);
    EXPECT_EQ(eee->last_purge, T);
    EXPECT_EQ(hashed_peer_list_t_size(&eee->known_peers), 1u);
    EXPECT_FALSE(logs.has("Peer removed"));
}

TEST_F(EdgeLoop, DispatchDropsOtherCommunitiesBeforeLookingAtTheType) {
    eee->register_super_pending = 1;
    const std::string others[] = {"othernet", "mynetx", "MYNET", std::string("mynet\0\0\0\0\0\0\0\0\0\0x", 16)};
    for (const auto& other : others) {
        log_capture logs(TRACE_DEBUG);
        // A whole REGISTER_SUPER_ACK (41 bytes) of a community that is not ours.
        dispatch(other, MSG_TYPE_REGISTER_SUPER_ACK, 41);
        EXPECT_EQ(logs.count("WARNING: Received packet with invalid community"), 1u);
        EXPECT_FALSE(logs.has("REGISTER_SUPER_ACK"));
        EXPECT_EQ(eee->register_super_pending, 1);
    }
    // A full 16-byte community that differs only in its last byte.
    memcpy(eee->community, "0123456789abcdef", 16);
    log_capture logs;
    dispatch("0123456789abcdeX", MSG_TYPE_PACKET, 60);
    EXPECT_EQ(logs.count("Received packet with invalid community"), 1u);
    EXPECT_EQ(eee->p2p_rx.packets, 0u);
}

TEST_F(EdgeLoop, DispatchIgnoresTypesWithoutAHandler) {
    for (uint8_t type : {2, 5, 7, 8, 10, 0, 11, 31}) {
        SCOPED_TRACE(static_cast<int>(type));
        log_capture logs;
        dispatch("mynet", type, 40);
        EXPECT_EQ(logs.count("WARNING: Unable to handle packet type " + std::to_string(type) + ": ignored"), 1u);
        EXPECT_EQ(logs.lines().size(), 1u);
    }
}

TEST_F(EdgeLoop, DispatchRefusesShortOrWrongHeaders) {
    for (size_t len = 0; len < RYX_COMMON_SIZE; ++len) {
        SCOPED_TRACE(len);
        log_capture logs;
        dispatch("mynet", MSG_TYPE_PACKET, len);
        EXPECT_EQ(logs.count("ERROR: Failed to decode common section in RYX_UDP"), 1u);
        EXPECT_EQ(logs.lines().size(), 1u);
    }
    // A header of the wrong version is refused the same way.
    std::vector<uint8_t> buf(40, 0);
    ryx_common_t cmn{};
    cmn.msg_type = MSG_TYPE_PACKET;
    memcpy(cmn.community, "mynet", 5);
    size_t idx = 0;
    encode_common(buf.data(), idx, &cmn);
    buf[0] = RYX_PKT_VERSION + 1;
    log_capture logs;
    edge_dispatch(eee.get(), buf.data(), buf.size(), &sender_);
    EXPECT_EQ(logs.count("Failed to decode common section in RYX_UDP"), 1u);
    EXPECT_EQ(eee->p2p_rx.packets, 0u);
}

TEST_F(EdgeLoop, DispatchHandsPacketsToTheFramePath) {
    log_capture logs(TRACE_INFO);
    // Common header, null transform, a 14-byte Ethernet header and some payload.
    std::vector<uint8_t> buf(60, 0);
    const ryx_common_t cmn = common_header("mynet", MSG_TYPE_PACKET);
    size_t idx = 0;
    encode_common(buf.data(), idx, &cmn);
    encode_uint16(buf.data(), idx, TRANSFORM_ID_NULL);
    const uint8_t eth[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
    encode_buf(buf.data(), idx, eth, sizeof(eth));
    edge_dispatch(eee.get(), buf.data(), buf.size(), &sender_);
    EXPECT_EQ(logs.count("### Rx RYX UDP (60) from 10.0.0.9:5000"), 1u);
    EXPECT_EQ(eee->p2p_rx.packets, 1u);
    EXPECT_EQ(eee->super_rx.packets, 0u);
}

// ---- whole turns over real sockets ----

// Runs the loop on this thread while `act` runs on another, with a watchdog that ends the loop
// after a few seconds whatever happens, so a broken loop fails the test instead of hanging it.
template <typename F>
std::chrono::milliseconds run_loop_with(edge_context_t* eee, F act) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> watchdog_fired{false};
    std::thread helper([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGHUP);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);   // signals sent to the process reach the loop
        act();
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(8), [&] { return done; })) {
            watchdog_fired = true;
            keep_running = 0;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    run_loop(eee, dataplane_settings_read());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    helper.join();
    EXPECT_FALSE(watchdog_fired) << "the loop did not end by itself";
    return took;
}

class EdgeLoopRun : public EdgeLoop {
protected:
    void SetUp() override {
        EdgeLoop::SetUp();
        ryx_clock_pin(0);
        eee->mgmt_sock = open_socket(0, 0);
        ASSERT_GE(eee->mgmt_sock, 0);
        sigaction(SIGHUP, nullptr, &saved_hup_);
        sigaction(SIGTERM, nullptr, &saved_term_);
        sigaction(SIGINT, nullptr, &saved_int_);
        edge_install_signals();
        (void)edge_take_reload_request();
    }
    void TearDown() override {
        sigaction(SIGHUP, &saved_hup_, nullptr);
        sigaction(SIGTERM, &saved_term_, nullptr);
        sigaction(SIGINT, &saved_int_, nullptr);
        EdgeLoop::TearDown();
    }
    struct sigaction saved_hup_ {}, saved_term_ {}, saved_int_ {};
    udp_endpoint client_;
};

TEST_F(EdgeLoopRun, ConsoleStopEndsTheLoopAfterItsTurn) {
    const uint16_t port = udp_local_port(eee->mgmt_sock);
    ASSERT_TRUE(udp_send(client_.fd, port, "stop"));
    log_capture logs;
    const auto took = run_loop_with(eee.get(), [] {});
    EXPECT_LT(took.count(), 3000);
    EXPECT_EQ(keep_running, 0);
    EXPECT_TRUE(logs.has("stop command received."));
    // The turn that read "stop" still ran its periodic tasks.
    EXPECT_NE(eee->last_purge, 0);
}

TEST_F(EdgeLoopRun, MainSocketIsServedBeforeTheConsole) {
    const uint16_t mgmt = udp_local_port(eee->mgmt_sock);
    const uint16_t main_port = udp_local_port(eee->main_sock);
    ASSERT_TRUE(udp_send(client_.fd, main_port, std::string(20, '\0')));
    ASSERT_TRUE(udp_send(client_.fd, mgmt, "stop"));
    // Both are queued before the first select: one turn serves the main socket, then the console.
    pollfd queued[2] = {{eee->main_sock, POLLIN, 0}, {eee->mgmt_sock, POLLIN, 0}};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ready_ms());
    while (!(queued[0].revents & POLLIN && queued[1].revents & POLLIN) && std::chrono::steady_clock::now() < until) {
        ::poll(queued, 2, 100);
    }
    ASSERT_TRUE(queued[0].revents & POLLIN && queued[1].revents & POLLIN) << "the two datagrams were not queued";
    log_capture logs;
    run_loop_with(eee.get(), [] {});
    const auto& lines = logs.lines();
    const auto decode = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Failed to decode common section") != std::string::npos;
    });
    const auto stop = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("stop command received.") != std::string::npos; });
    ASSERT_NE(decode, lines.end());
    ASSERT_NE(stop, lines.end());
    EXPECT_LT(decode - lines.begin(), stop - lines.begin());
}

TEST_F(EdgeLoopRun, SignalsInterruptTheWaitAndTheLoopCarriesOn) {
    const uint16_t port = udp_local_port(eee->mgmt_sock);
    log_capture logs;
    const pid_t self = getpid();
    const auto took = run_loop_with(eee.get(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(self, SIGHUP);   // interrupts select with EINTR
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        udp_send(client_.fd, port, "stop");
    });
    // Had EINTR ended the loop, the stop would not have been read; had the SIGHUP been lost, no line.
    EXPECT_TRUE(logs.has("stop command received."));
    EXPECT_TRUE(logs.has("SIGHUP ignored: no key schedule file"));
    EXPECT_EQ(edge_take_reload_request(), 0);
    EXPECT_LT(took.count(), 3000) << "the SIGHUP was only noticed after a full time-out";
}

TEST_F(EdgeLoopRun, SigtermStopsThroughTheStopHook) {
    const pid_t self = getpid();
    const auto took = run_loop_with(eee.get(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(self, SIGTERM);
    });
    EXPECT_EQ(keep_running, 0);
    EXPECT_LT(took.count(), 3000) << "SIGTERM did not interrupt the wait";
}

}  // namespace
