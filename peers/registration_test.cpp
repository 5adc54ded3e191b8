// Supernode registration driven with made-up times against real loopback sockets: the test owns
// the "supernodes" and reads every REGISTER_SUPER the edge's main socket sends them.
#include "peers/registration.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/resolver.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "tests/support/test_support.h"

namespace {

using datagram = std::vector<uint8_t>;

// Six unequal bytes, so a swapped or shifted MAC shows in the byte-for-byte comparison of the
// layout test and in the myMAC text of the acknowledgement log.
constexpr uint8_t OWN_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
// Far above zero, so a context whose last_register_super is still 0 is due at its first step: T is
// not below 0 + 25. Tests count on this to get a send from step(T) without setting any timer.
constexpr time_t T = 1700000000;

// Gives the numeric form of an endpoint, which refresh_address parses on the spot. Tests that use
// it therefore start no lookup and see the address change within the same step.
std::string sn_text(const udp_endpoint& ep) { return "127.0.0.1:" + std::to_string(ep.sock.port); }

// The attempts-left values and move lines in log order, as "2", "M1/2", ... (hand-parsed:
// std::regex trips a false maybe-uninitialized warning of GCC 12 under the sanitizers).
std::vector<std::string> attempt_events(const std::string& log) {
    static const std::string ATTEMPTS = "attempts left ";
    static const std::string MOVE = "moving to ";
    std::vector<std::string> out;
    // Walks the log with one cursor and takes whichever marker comes next, so the order of the
    // lines survives. A step that moves logs the move before its attempts line, which is why a
    // move reads as "M1/2" followed by "3".
    for (size_t pos = 0;;) {
        const size_t a = log.find(ATTEMPTS, pos);
        const size_t m = log.find(MOVE, pos);
        if (a == std::string::npos && m == std::string::npos) break;
        // find returns npos, the largest size_t, for a marker that no longer occurs, so this one
        // comparison also picks the right branch when only one kind is left. Both being npos has
        // ended the loop already.
        if (m < a) {
            unsigned idx = 0;
            unsigned count = 0;
            if (std::sscanf(log.c_str() + m + MOVE.size(), "%u of %u", &idx, &count) == 2) {
                out.push_back(std::string("M").append(std::to_string(idx)).append("/").append(std::to_string(count)));
            }
            pos = m + MOVE.size();
        } else {
            unsigned left = 0;
            if (std::sscanf(log.c_str() + a + ATTEMPTS.size(), "%u)", &left) == 1) {
                out.push_back(std::to_string(left));
            }
            pos = a + ATTEMPTS.size();
        }
    }
    return out;
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        traceLevel = TRACE_DEBUG;
        eee = std::make_unique<edge_context_t>();   // value-initialised: all zero
        eee->main_sock = open_socket(0, 0);
        ASSERT_GE(eee->main_sock, 0);
        std::snprintf(reinterpret_cast<char*>(eee->community), sizeof(eee->community), "itest");
        std::memcpy(eee->device.mac_addr, OWN_MAC, 6);
        // With 25 the fast retry threshold is 25 / 10 = 2 in whole seconds, and it must be
        // exceeded, so a retry is due 3 seconds after the last send. That is why the tests advance
        // by T + 3 * i to get one send per step.
        eee->holepunch_interval = 25;
        // An attempt lowers the counter before it sends, so the first step logs 2, and the step
        // that finds 0 makes the move and refills the counter.
        eee->super_attempts = 3;
        sglib_hashed_peer_info_t_init(&eee->known_peers);
        sglib_hashed_peer_info_t_init(&eee->pending_peers);
        set_list({sn_text(sn[0])});
        // set_list stores texts only, so the address is given separately. It stands for a
        // supernode that start-up has resolved: with a single entry and reresolve_supernode at 0,
        // the text is then not parsed again.
        eee->supernode_sock = sn[0].sock;
    }
    void TearDown() override {
        // Must run while eee still exists, since the resolver_t that owns the lookup in flight is
        // part of it. A worker that has not answered yet is let go here instead of being waited
        // for.
        registration_shutdown(eee.get());
        resolver_set_lookup(nullptr);
        ::close(eee->main_sock);
    }
    // Replaces the configured texts but leaves supernode_idx, supernode_sock and the registration
    // state alone, so a test can make text and address disagree on purpose. Clearing the whole
    // list first means that an empty vector leaves slot 0 as an empty text.
    void set_list(const std::vector<std::string>& texts) {
        eee->supernode_count = static_cast<uint32_t>(texts.size());
        std::memset(eee->supernode_list, 0, sizeof(eee->supernode_list));
        for (size_t i = 0; i < texts.size(); ++i) {
            std::snprintf(eee->supernode_list[i], RYX_EDGE_SN_HOST_SIZE, "%s", texts[i].c_str());
        }
    }
    // Runs one step with the log captured.
    std::string step(time_t now) {
        // The capture covers just this one call, so an empty result proves that the step logged
        // nothing. Calls to step and deliver_ack must not be nested, because googletest allows one
        // stdout capture at a time.
        testing::internal::CaptureStdout();
        update_supernode_reg(eee.get(), now);
        return testing::internal::GetCapturedStdout();
    }
    // Builds an acknowledgement, encodes it and passes it through decode_common before the handler
    // sees it, so the wire format is exercised too. The sender address is only an argument:
    // nothing travels over a socket, and a test can claim any origin.
    std::string deliver_ack(const uint8_t cookie[4], const ryx_sock_t& from, time_t now,
                            uint8_t backup_count = 0) {
        ryx_common_t cmn{};
        cmn.ttl = 2;
        cmn.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
        std::memcpy(cmn.community, eee->community, 16);
        ryx_REGISTER_SUPER_ACK_t ack{};
        std::memcpy(ack.cookie, cookie, 4);
        std::memcpy(ack.edgeMac, OWN_MAC, 6);
        ack.lifetime = 120;
        ack.sock.family = AF_RYX_INET;
        ack.sock.port = 40000;
        const uint8_t ext[4] = {203, 0, 113, 7};
        std::memcpy(ack.sock.addr, ext, 4);
        // The backup address below is filled in even when the count is 0. The handler reads it
        // only for a nonzero count, so the default must produce no backup line.
        ack.backup_count = backup_count;
        ack.backup_sock.family = AF_RYX_INET;
        ack.backup_sock.port = 7655;
        const uint8_t bak[4] = {198, 51, 100, 2};
        std::memcpy(ack.backup_sock.addr, bak, 4);

        uint8_t buf[128];
        size_t len = 0;
        encode_REGISTER_SUPER_ACK(buf, len, &cmn, &ack);
        ryx_common_t got{};
        size_t rem = len;
        size_t idx = 0;
        // The common header is 4 bytes followed by the 16-byte community. The handler continues
        // with rem and idx as this call leaves them, so it has to come first.
        EXPECT_EQ(decode_common(&got, buf, rem, idx), 20);
        testing::internal::CaptureStdout();
        handle_REGISTER_SUPER_ACK(eee.get(), &got, buf, len, rem, idx, &from, now);
        return testing::internal::GetCapturedStdout();
    }

    // What reached a supernode in the loop's run below, and when.
    struct sent_t {
        time_t at;
        int to;
        bool probe;   // the edge was registered with another supernode at the time
    };
    // Plays the event loop's timing from `from` to `until`: each turn runs the registration step,
    // lets each supernode that answers(i, now) acknowledge what reached it at once, then sleeps
    // what the loop would sleep (registration_due_in, at most SELECT_TIMEOUT).
    template <class Answers>
    std::vector<sent_t> run_loop(time_t from, time_t until, Answers answers) {
        std::vector<sent_t> sent;
        for (time_t now = from; now <= until;) {
            step(now);
            for (int i = 0; i < 2; ++i) {
                for (const auto& d : collect_datagrams(sn[i].fd, 0, 5)) {
                    if (d.size() < 28) continue;
                    const bool probe = eee->supernode_idx != static_cast<uint32_t>(i);
                    sent.push_back({now, i, probe});
                    if (answers(i, now)) deliver_ack(&d[24], sn[i].sock, now);
                }
            }
            const time_t wait = std::min<time_t>(SELECT_TIMEOUT, registration_due_in(eee.get(), now));
            EXPECT_GT(wait, 0) << "the loop would spin at " << now - from;
            now += wait > 0 ? wait : 1;
        }
        return sent;
    }

    trace_state_guard trace_;
    std::unique_ptr<edge_context_t> eee;
    udp_endpoint sn[2];
};

// The first supernode stops answering after the edge registered: the loop's wake-ups bring the
// next registration, one quick retry two whole seconds later, and the move to the second supernode
// one more second later, which registers the edge within 5 s of the registration that went
// unanswered.
TEST_F(Registration, SilentSupernodeIsLeftWithinFiveSecondsAtEveryInterval) {
    set_list({sn_text(sn[0]), sn_text(sn[1])});
    for (const uint32_t interval : {25u, 10u, 120u}) {
        SCOPED_TRACE(interval);
        eee->holepunch_interval = interval;
        eee->supernode_idx = 0;
        eee->supernode_sock = sn[0].sock;
        eee->super_attempts = 3;
        eee->register_super_pending = 0;
        eee->last_register_super = 0;
        eee->sn_reg = sn_registration_t{};
        const auto sent = run_loop(T, T + 2 * interval + 10, [&](int i, time_t now) {
            return i == 1 || now < T + 1;   // the first answers only its first registration
        });
        const time_t silent_at = T + interval;   // the first registration nobody answers
        std::vector<time_t> to_first, to_second;
        for (const sent_t& d : sent) {
            if (d.to == 1) to_second.push_back(d.at);
            if (d.to == 0 && !d.probe) to_first.push_back(d.at);   // its later probes: the next test
        }
        ASSERT_FALSE(to_second.empty());
        EXPECT_EQ(to_first, (std::vector<time_t>{T, silent_at, silent_at + 2}));
        EXPECT_EQ(to_second.front() - silent_at, 3);   // second-granular times: under 5 s of real time
        EXPECT_EQ(eee->supernode_idx, 1u);
        EXPECT_EQ(eee->register_super_pending, 0);
        EXPECT_GE(eee->last_super, to_second.front());
    }
}

// A SUPERNODE_CHECK (from anybody) with the edge's MAC brings the next registration forward,
// at most once per SN_CHECK_SPACING and never while one is unanswered; another MAC changes nothing.
TEST_F(Registration, SupernodeCheckBringsTheRegistrationForwardOnceInAWhile) {
    auto check = [&](const uint8_t* mac, time_t now) {
        std::vector<uint8_t> d = {2, 2, 0, MSG_TYPE_SUPERNODE_CHECK};
        d.insert(d.end(), eee->community, eee->community + 16);
        d.insert(d.end(), mac, mac + 6);
        ryx_common_t cmn{};
        size_t rem = d.size(), idx = 0;
        ASSERT_EQ(decode_common(&cmn, d.data(), rem, idx), 20);
        ASSERT_EQ(cmn.msg_type, MSG_TYPE_SUPERNODE_CHECK);
        testing::internal::CaptureStdout();
        handle_SUPERNODE_CHECK(eee.get(), &cmn, d.data(), d.size(), rem, idx, &sn[1].sock, now);
        testing::internal::GetCapturedStdout();
    };
    step(T);
    const auto first = collect_datagrams(sn[0].fd, 1);
    ASSERT_EQ(first.size(), 1u);
    deliver_ack(&first[0][24], sn[0].sock, T);
    ASSERT_EQ(eee->register_super_pending, 0);

    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x99};
    check(other, T + 3);
    EXPECT_EQ(registration_due_in(eee.get(), T + 3), 22);
    check(OWN_MAC, T + 3);
    EXPECT_EQ(registration_due_in(eee.get(), T + 3), 0);
    step(T + 3);
    EXPECT_EQ(collect_datagrams(sn[0].fd, 1).size(), 1u);
    check(OWN_MAC, T + 4);   // unanswered: the quick round is under way
    EXPECT_EQ(registration_due_in(eee.get(), T + 4), 1);
    deliver_ack(eee->super_cookie, sn[0].sock, T + 4);
    check(OWN_MAC, T + 6);   // too soon after the last
    EXPECT_EQ(registration_due_in(eee.get(), T + 6), 22);
    check(OWN_MAC, T + 3 + SN_CHECK_SPACING);
    EXPECT_EQ(registration_due_in(eee.get(), T + 3 + SN_CHECK_SPACING), 0);
    EXPECT_TRUE(collect_datagrams(sn[1].fd, 0).empty()) << "the sender of a check is not answered";

    // With a second supernode: a registration brought forward and not answered moves the edge on
    // at its next step, without a retry.
    set_list({sn_text(sn[0]), sn_text(sn[1])});
    const time_t t = T + 3 + SN_CHECK_SPACING;
    step(t);
    collect_datagrams(sn[0].fd, 1);
    EXPECT_EQ(registration_due_in(eee.get(), t), 2);
    const std::string log = step(t + 2);
    EXPECT_NE(log.find("Supernode not responding - moving to 1 of 2"), std::string::npos) << log;
    EXPECT_EQ(collect_datagrams(sn[1].fd, 1).size(), 1u);
}

// An edge whose supernode answers sends it one registration per interval and nothing else, over
// many intervals of the loop's own wake-ups.
TEST_F(Registration, HealthyEdgeSendsOneRegistrationPerInterval) {
    set_list({sn_text(sn[0]), sn_text(sn[1])});
    traceLevel = TRACE_NORMAL;
    const auto sent = run_loop(T, T + 10 * 25, [](int, time_t) { return true; });
    std::vector<time_t> at;
    for (const sent_t& d : sent) {
        EXPECT_EQ(d.to, 0);
        at.push_back(d.at);
    }
    std::vector<time_t> want;
    for (int i = 0; i <= 10; ++i) want.push_back(T + 25 * i);
    EXPECT_EQ(at, want);
}

// After a failover, each regular registration with the second supernode also asks the first: while
// it stays silent the edge stays; the first acknowledgement it sends brings the edge back, within
// one interval of its return, and from then on only the first is asked.
TEST_F(Registration, FirstSupernodeTakesTheEdgeBackWithinOneInterval) {
    set_list({sn_text(sn[0]), sn_text(sn[1])});
    const time_t back = T + 70;   // the first supernode answers again from here
    const auto sent = run_loop(T, T + 150, [&](int i, time_t now) { return i == 1 || now < T + 1 || now >= back; });
    time_t returned_at = 0;
    size_t after_return_to_second = 0;
    size_t probes_while_silent = 0;
    for (const sent_t& d : sent) {
        if (d.to == 0 && d.probe && d.at < back) ++probes_while_silent;
        if (d.to == 0 && d.at >= back && returned_at == 0) returned_at = d.at;
        if (d.to == 1 && returned_at != 0 && d.at > returned_at) ++after_return_to_second;
    }
    EXPECT_GE(probes_while_silent, 1u);
    ASSERT_NE(returned_at, 0);
    EXPECT_LE(returned_at - back, 25);
    EXPECT_EQ(eee->supernode_idx, 0u);
    EXPECT_EQ(sock_equal(&eee->supernode_sock, &sn[0].sock), 0);
    EXPECT_EQ(after_return_to_second, 0u);
    EXPECT_EQ(eee->register_super_pending, 0);
}

TEST_F(Registration, RegularIntervalSendsNothingBeforeItIsDue) {
    eee->last_register_super = T;
    eee->register_super_pending = 0;
    // One second early: T + 24 is below T + 25, and with nothing pending the fast retry branch
    // cannot apply. The step must return before it touches any state, which the unchanged
    // last_register_super confirms.
    EXPECT_EQ(step(T + 24), "");
    EXPECT_EQ(eee->last_register_super, T);
    const std::string log = step(T + 25);
    EXPECT_EQ(collect_datagrams(sn[0].fd, 1).size(), 1u);
    EXPECT_EQ(log.find("fast retry"), std::string::npos) << log;
    EXPECT_NE(log.find("send REGISTER_SUPER to " + sn_text(sn[0])), std::string::npos) << log;
    EXPECT_EQ(eee->last_register_super, T + 25);
    EXPECT_EQ(eee->register_super_pending, 1);
}

// Once every supernode has had its quick round without an answer, retries keep the slower pace.
TEST_F(Registration, FastRetryComesAfterATenthOfTheInterval) {
    struct Case {
        uint32_t interval;
        time_t quiet_at;
        time_t retry_at;
    };
    for (const Case c : {Case{25, 2, 3}, Case{10, 1, 2}, Case{120, 12, 13}}) {
        SCOPED_TRACE(c.interval);
        eee->holepunch_interval = c.interval;
        eee->last_register_super = T;
        eee->register_super_pending = 1;
        eee->super_attempts = 3;
        eee->sn_reg.rounds_failed = 1;
        EXPECT_EQ(registration_due_in(eee.get(), T), c.retry_at);
        EXPECT_EQ(step(T + c.quiet_at), "");
        const std::string log = step(T + c.retry_at);
        EXPECT_NE(log.find("update_supernode_reg: doing fast retry."), std::string::npos) << log;
        EXPECT_EQ(collect_datagrams(sn[0].fd, 1).size(), 1u);
        EXPECT_EQ(eee->last_register_super, T + c.retry_at);
        EXPECT_EQ(eee->super_attempts, 2u);
    }
}

TEST_F(Registration, TwoSilentSupernodesAreTakenInTurnAndResolvedEveryTime) {
    set_list({sn_text(sn[0]), sn_text(sn[1])});
    eee->supernode_sock = sn[1].sock;   // stale on purpose: every attempt must resolve slot 0 again
    std::string log;
    std::vector<int> dest;
    for (int i = 0; i < 9; ++i) {
        log += step(T + 3 * i);
        const size_t at0 = collect_datagrams(sn[0].fd, 0).size();
        const size_t at1 = collect_datagrams(sn[1].fd, 0).size();
        ASSERT_EQ(at0 + at1, 1u) << "step " << i;
        dest.push_back(at0 == 1 ? 0 : 1);
    }
    // A quick round on each (one retry, then the move), then the slower rounds of three retries.
    const std::vector<std::string> want{"1", "0", "M1/2", "1", "0", "M0/2", "3", "2", "1", "0", "M1/2", "3"};
    EXPECT_EQ(attempt_events(log), want) << log;
    EXPECT_EQ(dest, (std::vector<int>{0, 0, 1, 1, 0, 0, 0, 0, 1}));
    EXPECT_NE(log.find("WARNING: Supernode not responding - moving to 1 of 2"), std::string::npos);
    // Resolution never touched the stored texts.
    EXPECT_EQ(std::string(eee->supernode_list[1]), sn_text(sn[1]));
}

TEST_F(Registration, OneSilentSupernodeIsKeptWithoutResolvingAgain) {
    set_list({"127.0.0.1:1"});   // differs from supernode_sock: any re-resolution would show
    std::string log;
    for (int i = 0; i < 5; ++i) log += step(T + 3 * i);
    EXPECT_EQ(attempt_events(log), (std::vector<std::string>{"1", "0", "M0/1", "3", "2", "1"})) << log;
    EXPECT_EQ(collect_datagrams(sn[0].fd, 5).size(), 5u);
    EXPECT_EQ(sock_equal(&eee->supernode_sock, &sn[0].sock), 0);
}

TEST_F(Registration, ReresolveFlagResolvesTheSingleSupernodeEveryTime) {
    // The text names sn[1] while supernode_sock still holds sn[0]. A numeric text is applied
    // before the send of the same step, so the very first registration must already arrive at
    // sn[1].
    set_list({sn_text(sn[1])});
    eee->reresolve_supernode = 1;
    step(T);
    EXPECT_EQ(collect_datagrams(sn[1].fd, 1).size(), 1u);
    EXPECT_TRUE(collect_datagrams(sn[0].fd, 0).empty());
    EXPECT_EQ(sock_equal(&eee->supernode_sock, &sn[1].sock), 0);
}

TEST_F(Registration, NoSupernodeConfiguredKeepsTryingSlotZero) {
    set_list({});
    for (const uint8_t reresolve : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(reresolve));
        eee->reresolve_supernode = reresolve;
        eee->supernode_sock = sn[0].sock;
        eee->super_attempts = 3;
        eee->register_super_pending = 0;
        eee->last_register_super = 0;
        eee->sn_reg.rounds_failed = 0;
        std::string log;
        for (int i = 0; i < 5; ++i) log += step(T + 3 * i);   // a modulo by 0 would trap here
        EXPECT_EQ(attempt_events(log), (std::vector<std::string>{"1", "0", "M0/0", "3", "2", "1"})) << log;
        EXPECT_EQ(eee->supernode_idx, 0u);
        // The empty text cannot be resolved, so the record stays as it was and sends go on.
        EXPECT_EQ(collect_datagrams(sn[0].fd, 5).size(), 5u);
        EXPECT_EQ(log.find("Wrong supernode parameter") != std::string::npos, reresolve == 1) << log;
    }
}

TEST_F(Registration, ValidAckRefillsAttemptsAndQuietensTheSchedule) {
    step(T);                      // attempts 1 (a quick round)
    EXPECT_EQ(step(T + 1), "");   // an answer may take a while: not asked again at once
    step(T + 2);                  // attempts 0 (quick retry)
    collect_datagrams(sn[0].fd, 2);
    const std::string ack_log = deliver_ack(eee->super_cookie, sn[0].sock, T + 2);
    EXPECT_NE(ack_log.find("Rx REGISTER_SUPER_ACK myMAC=02:00:5E:10:20:30 [" + sn_text(sn[0]) +
                           "] (external 203.0.113.7:40000). Attempts 0"),
              std::string::npos)
        << ack_log;
    EXPECT_EQ(eee->register_super_pending, 0);
    EXPECT_EQ(eee->super_attempts, 3u);
    EXPECT_EQ(eee->last_super, T + 2);
    EXPECT_EQ(eee->last_p2p, T + 2);

    EXPECT_EQ(step(T + 4), "");   // no fast retry any more
    EXPECT_EQ(registration_due_in(eee.get(), T + 4), 23);
    EXPECT_EQ(step(T + 26), "");
    const std::string log = step(T + 27);
    EXPECT_EQ(attempt_events(log), (std::vector<std::string>{"1"})) << log;
}

TEST_F(Registration, AcksThatMustNotCount) {
    struct Case {
        const char* name;
        bool pending;
        bool right_cookie;
        bool from_supernode;
        const char* line;
    };
    const Case cases[] = {
        {"no outstanding request", false, true, true,
         "WARNING: Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER."},
        {"old cookie", true, false, true, "WARNING: Rx REGISTER_SUPER_ACK with wrong or old cookie."},
        {"wrong sender", true, true, false, "WARNING: Rx REGISTER_SUPER_ACK from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eee->register_super_pending = 0;
        eee->last_register_super = 0;
        eee->super_attempts = 3;
        step(T);   // fresh cookie, attempts 2
        collect_datagrams(sn[0].fd, 1);
        const uint8_t old_cookie[4] = {eee->super_cookie[0], eee->super_cookie[1], eee->super_cookie[2],
                                       static_cast<uint8_t>(eee->super_cookie[3] ^ 1)};
        eee->register_super_pending = c.pending ? 1 : 0;
        eee->last_super = 7;
        eee->last_p2p = 7;
        const std::string log = deliver_ack(c.right_cookie ? eee->super_cookie : old_cookie,
                                            c.from_supernode ? sn[0].sock : sn[1].sock, T + 1);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(eee->register_super_pending, c.pending ? 1 : 0);
        EXPECT_EQ(eee->super_attempts, 1u);
        EXPECT_EQ(eee->last_super, 7);
        EXPECT_EQ(eee->last_p2p, 7);
    }
}

TEST_F(Registration, AckAnnouncingABackupLogsIt) {
    step(T);
    collect_datagrams(sn[0].fd, 1);
    // The handler only tests the count for nonzero and logs the single address that the message
    // carries, so 3 yields one line. That line comes after the cookie check, which means a
    // rejected acknowledgement announces no backup.
    const std::string log = deliver_ack(eee->super_cookie, sn[0].sock, T + 1, 3);
    EXPECT_NE(log.find("Rx REGISTER_SUPER_ACK backup supernode at 198.51.100.2:7655"), std::string::npos) << log;
    EXPECT_EQ(eee->register_super_pending, 0);
}

TEST_F(Registration, CookieBytesStayBelow255AndMatchTheMessage) {
    traceLevel = TRACE_NORMAL;   // 3000 sends: keep the per-message lines out of the output
    int seen[256] = {};
    // Calls the send function directly, so neither the schedule nor the list of unanswered
    // requests is involved. Each message is received before the next is sent, which keeps the
    // socket's receive buffer from filling up and dropping some.
    for (int i = 0; i < 3000; ++i) {
        send_supernode_register(eee.get(), &sn[0].sock);
        pollfd pfd{sn[0].fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
        uint8_t got[64];
        // 20 bytes of common header, 2 of flags, 2 of interval, 4 of cookie, 6 of MAC and 4 of
        // empty authentication fields make 38. The cookie therefore starts at offset 24. The
        // buffer is larger than that, so a message that grew would be noticed.
        ASSERT_EQ(::recv(sn[0].fd, got, sizeof(got), 0), 38);
        ASSERT_EQ(std::memcmp(&got[24], eee->super_cookie, 4), 0);
        for (int b = 0; b < 4; ++b) ++seen[got[24 + b]];
    }
    EXPECT_EQ(seen[255], 0);
    // 12000 draws: every value 0..254 shows up with overwhelming probability.
    for (int v = 0; v < 255; ++v) EXPECT_GT(seen[v], 0) << v;
}

TEST_F(Registration, RegisterSuperLayoutWithAndWithoutLocalSocket) {
    // The local socket is filled in for both rounds, so the round with the flag off proves that
    // the flag alone decides whether it is sent.
    for (const int local : {0, 1}) {
        SCOPED_TRACE(local);
        eee->local_ip_enabled = local;
        eee->local_sock = {};
        eee->local_sock.family = AF_RYX_INET;
        // Two different bytes, so a port written in the wrong byte order would not match.
        eee->local_sock.port = 0x1f90;
        const uint8_t lan[4] = {192, 168, 7, 9};
        std::memcpy(eee->local_sock.addr, lan, 4);

        send_supernode_register(eee.get(), &sn[0].sock);
        const auto got = collect_datagrams(sn[0].fd, 1);
        ASSERT_EQ(got.size(), 1u);
        // The common header takes the first 20 bytes. The body then starts with two bytes of
        // flags, where the lowest bit announces a local socket, and two bytes of interval, high
        // byte first.
        datagram want = {0x02, 0x02, 0x00, 0x05, 'i', 't', 'e', 's', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, static_cast<uint8_t>(local), 0x00, 25};
        want.insert(want.end(), eee->super_cookie, eee->super_cookie + 4);
        want.insert(want.end(), OWN_MAC, OWN_MAC + 6);
        want.insert(want.end(), {0, 0, 0, 0});
        // The optional socket adds 8 bytes at the very end, making 46 instead of 38: two zero
        // bytes, the port and the IPv4 address.
        if (local) want.insert(want.end(), {0x00, 0x00, 0x1f, 0x90, 192, 168, 7, 9});
        EXPECT_EQ(got[0], want);
    }
}

TEST_F(Registration, ApplyLocalIp) {
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(::getsockname(eee->main_sock, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    ryx_sock_t own;
    ASSERT_EQ(sock_from_sockaddr(&own, &bound, len), 0);
    const std::string port_text = std::string(":").append(std::to_string(own.port));
    const ryx_sock_t v4_supernode = eee->supernode_sock;
    ryx_sock_t v6_supernode{};
    v6_supernode.family = AF_RYX_INET6;
    v6_supernode.port = 7654;
    v6_supernode.addr[15] = 1;   // ::1

    struct Case {
        const char* text;
        bool ok;
        const char* addr;   // expected local address on success
        const char* line;
        bool v6_supernode = false;
    };
    const Case cases[] = {
        {"10.0.0.5:1234", true, "10.0.0.5", "Local Socket is 10.0.0.5"},
        {"192.168.1.254", true, "192.168.1.254", "Local Socket is 192.168.1.254"},
        {"auto", true, "127.0.0.1", "Local Socket is 127.0.0.1"},   // route towards the loopback supernode
        {"2001:db8::5", true, "[2001:db8::5]", "Local Socket is [2001:db8::5]"},
        {"[2001:db8::5]", true, "[2001:db8::5]", "Local Socket is [2001:db8::5]"},
        {"auto", true, "[::1]", "Local Socket is [::1]", true},   // an IPv6 supernode: the IPv6 route
        {"2001:db8::zz", false, nullptr, "WARNING: Wrong local_ip parameter (-L ip), disabled"},
        {"[2001:db8::5", false, nullptr, "WARNING: Wrong local_ip parameter (-L ip), disabled"},
        {"256.1.1.1", false, nullptr, "WARNING: Wrong local_ip parameter (-L ip), disabled"},
        {"autox", false, nullptr, "WARNING: Wrong local_ip parameter (-L ip), disabled"},
        {"1.2.3", false, nullptr, "WARNING: Wrong local_ip parameter (-L ip), disabled"},
        {"99999999999999999999.1.1.1", false, nullptr, "Wrong local_ip parameter"},
        {"", false, nullptr, "ERROR: localip string is empty"},
    };
    // A host without IPv6 has no route to ::1; the rows that need one say so and are left out.
    const bool v6_loopback = [] {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 lo{};
        lo.sin6_family = AF_INET6;
        lo.sin6_addr = in6addr_loopback;
        // Binding to ::1 succeeds only where that address is configured, which a successful
        // socket() alone does not show. Port 0 lets the kernel choose, so the probe cannot collide
        // with a port in use.
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&lo), sizeof(lo)) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.v6_supernode && !v6_loopback) {
            std::printf("no IPv6 loopback here: \"%s\" towards ::1 not checked\n", c.text);
            continue;
        }
        std::snprintf(eee->local_ip_str, sizeof(eee->local_ip_str), "%s", c.text);
        // Only the "auto" rows depend on this address: its family decides which local address is
        // picked. It is set in each row so that the IPv6 row does not affect those after it.
        eee->supernode_sock = c.v6_supernode ? v6_supernode : v4_supernode;
        eee->local_ip_enabled = 1;   // a failure must clear what an earlier success set
        // Fills the record with a pattern that no row expects, so a family, port or address left
        // unwritten would show in the checks below.
        std::memset(&eee->local_sock, 0x5a, sizeof(eee->local_sock));
        testing::internal::CaptureStdout();
        const int rc = apply_local_ip(eee.get());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        EXPECT_EQ(eee->local_ip_enabled, c.ok ? 1 : 0);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.ok) {
            sockstr_t text;
            EXPECT_EQ(std::string(sock_to_cstr(text, &eee->local_sock)), c.addr + port_text);
            EXPECT_EQ(eee->local_sock.family, c.addr[0] == '[' ? AF_RYX_INET6 : AF_RYX_INET);
            EXPECT_NE(log.find(c.addr + port_text), std::string::npos) << log;
        }
    }
}

TEST_F(Registration, ApplyLocalIpReportsSystemFailures) {
    struct Case {
        const char* text;
        int main_sock;          // -2: keep the real one
        uint8_t sn_family;
        const char* line;
    };
    // The two rows fail at different stages. A descriptor of -1 makes getsockname fail before the
    // text is looked at, so even a good address is refused. With family 0 the socket is fine, but
    // "auto" has no supernode address to find a route to.
    const Case cases[] = {
        {"10.0.0.5", -1, AF_RYX_INET, "ERROR: getsockname() failed"},
        {"auto", -2, 0, "WARNING: connect() failed"},   // supernode never resolved
    };
    const int real_sock = eee->main_sock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        eee->main_sock = c.main_sock == -2 ? real_sock : c.main_sock;
        eee->supernode_sock.family = c.sn_family;
        std::snprintf(eee->local_ip_str, sizeof(eee->local_ip_str), "%s", c.text);
        eee->local_ip_enabled = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(apply_local_ip(eee.get()), -1);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(eee->local_ip_enabled, 0);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // TearDown closes whatever main_sock holds, so the real descriptor has to be back in place
    // whichever row ran last.
    eee->main_sock = real_sock;
}

// A stand-in for the system resolver: names map to addresses, and a gate holds every lookup until
// the test opens it, as a DNS server that answers late would. Lookups run on the resolver's worker
// thread, hence the lock.
struct fake_dns {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m like the other data here: the test thread writes it while a worker waits on it.
    bool held = false;
    // Counted on entry, while finished is counted only after the gate has let the lookup through.
    // The difference between the two is the number of workers still held.
    int lookups = 0;
    int finished = 0;
    std::map<std::string, ryx_sock_t> names;

    static fake_dns& get() {
        // A function-local static lasts until the program ends, so a worker that was abandoned in
        // one test can still use the lock and the map after that test's fixture is gone.
        static fake_dns d;
        return d;
    }
    static int lookup(const char* host, ryx_sock_t* addr) {
        fake_dns& d = get();
        std::unique_lock<std::mutex> lock(d.m);
        ++d.lookups;
        // Waiting releases the mutex, so the test can still call hold, count and set while a
        // worker is stopped here. The condition is checked again at each wake-up, so a spurious
        // one does not open the gate.
        d.cv.wait(lock, [&d] { return !d.held; });
        ++d.finished;
        const auto it = d.names.find(host);
        if (it == d.names.end()) return RESOLVE_FAILED;
        // Only family and address are filled in. The port belongs to the configured text and is
        // added by take_lookup_answer from lookup_port.
        addr->family = it->second.family;
        std::memcpy(addr->addr, it->second.addr, sizeof(addr->addr));
        return RESOLVE_OK;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m);
        // Opens the gate for lookups still to come but wakes nobody. Workers already waiting are
        // released by hold(false), which the Lookup fixture calls in TearDown.
        held = false;
        lookups = 0;
        finished = 0;
        names.clear();
    }
    void set(const std::string& name, std::array<uint8_t, 4> a) {
        std::lock_guard<std::mutex> lock(m);
        names[name] = v4_sock(a[0], a[1], a[2], a[3], 0);
    }
    void set6(const std::string& name, const ryx_sock_t& a) {
        std::lock_guard<std::mutex> lock(m);
        names[name] = a;
    }
    void hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(m);
            // Changed under the lock so that a worker cannot miss it between checking the
            // condition and going to sleep. The wake-up follows after the lock is released, so a
            // woken worker can take it at once.
            held = on;
        }
        cv.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> lock(m);
        return lookups;
    }
    int done() {
        std::lock_guard<std::mutex> lock(m);
        return finished;
    }
};

// A UDP socket on 127.0.0.2 with the given port: the same supernode text, moved to another address.
struct moved_endpoint {
    unique_fd fd;
    explicit moved_endpoint(uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7f000002);
        sa.sin_port = htons(port);
        EXPECT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    }
};

class Lookup : public Registration {
protected:
    void SetUp() override {
        // The base fixture comes first because it creates the context and stores a numeric text,
        // which the name then replaces. supernode_sock still holds sn[0], so these tests begin
        // with a good last address for a name not yet looked up.
        Registration::SetUp();
        fake_dns::get().reset();
        resolver_set_lookup(&fake_dns::lookup);
        name_text = "sn.test:" + std::to_string(sn[0].sock.port);
        set_list({name_text});
    }
    void TearDown() override {
        // Must precede the base TearDown: an abandoned worker is not stopped, and one still held
        // at the gate would otherwise wait on after the test.
        fake_dns::get().hold(false);
        Registration::TearDown();
    }
    // Waits until the lookup in flight has its answer (the loop would wake on the descriptor).
    bool answered() {
        // With no lookup running the descriptor is -1; poll ignores such an entry and would just
        // wait out its 2 seconds, so this is checked first. The function only waits: the answer
        // stays with the resolver until the next step takes it.
        pollfd p{registration_wake_fd(eee.get()), POLLIN, 0};
        return p.fd >= 0 && ::poll(&p, 1, 2000) == 1;
    }
    std::string name_text;
};

TEST_F(Lookup, SlowAnswerNeverHoldsUpTheStepAndIsTakenWhenItComes) {
    eee->reresolve_supernode = 1;
    fake_dns::get().set("sn.test", {127, 0, 0, 2});
    moved_endpoint moved(sn[0].sock.port);
    // The gate closes before the step that starts the lookup. Closed later, it could let the
    // worker through early, and the step would look fast for the wrong reason.
    fake_dns::get().hold(true);
    // Opens the gate late; a step that waited for the answer would take at least this long.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        fake_dns::get().hold(false);
    });
    const auto t0 = std::chrono::steady_clock::now();
    step(T);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the step waited for the lookup";
    // The registration went to the last good address at once, and its answer counts meanwhile.
    EXPECT_EQ(collect_datagrams(sn[0].fd, 1).size(), 1u);
    // The step left the address at sn[0] while the lookup is held, so this acknowledgement still
    // comes from the current supernode and is accepted.
    deliver_ack(eee->super_cookie, sn[0].sock, T + 1);
    EXPECT_EQ(eee->register_super_pending, 0);

    opener.join();
    ASSERT_TRUE(answered());
    const std::string log = step(T + 2);   // nothing due: only the answer is taken
    EXPECT_NE(log.find("Supernode " + name_text + " is at 127.0.0.2:" + std::to_string(sn[0].sock.port)),
              std::string::npos)
        << log;
    // The last send was at T, so T + 27 is due, while the step at T + 2 was not and only changed
    // the address. This send is therefore the first to reach 127.0.0.2.
    step(T + 2 + 25);
    EXPECT_EQ(collect_datagrams(moved.fd.fd, 1).size(), 1u);
    EXPECT_TRUE(collect_datagrams(sn[0].fd, 0).empty());
    EXPECT_EQ(fake_dns::get().count(), 2);   // one lookup per registration with -b
}

TEST_F(Lookup, NameUnresolvedAtStartIsTriedAtEveryAttemptUntilItResolves) {
    eee->supernode_sock = v4_sock(0, 0, 0, 0, 0);   // what start-up leaves when the name fails
    eee->sn_reg.rounds_failed = 1;                   // the slower schedule: a retry every 3 s
    ASSERT_EQ(resolve_supernode(&eee->supernode_sock, name_text.c_str()), -1);
    std::string log = step(T);
    EXPECT_NE(log.find("No address for supernode " + name_text + " yet: REGISTER_SUPER not sent"),
              std::string::npos)
        << log;
    ASSERT_TRUE(answered());
    log = step(T + 1);
    EXPECT_NE(log.find("Failed to resolve supernode host sn.test, assuming numeric"), std::string::npos) << log;
    EXPECT_NE(log.find("nothing is sent to it until it resolves"), std::string::npos) << log;
    step(T + 3);   // fast retry: asks again
    ASSERT_TRUE(answered());
    EXPECT_EQ(fake_dns::get().count(), 2);
    EXPECT_EQ(eee->super_attempts, 1u);   // the attempts without an address still count

    fake_dns::get().set("sn.test", {127, 0, 0, 1});
    step(T + 4);   // takes the failure of the second lookup
    step(T + 6);   // the third attempt asks once more
    ASSERT_TRUE(answered());
    log = step(T + 7);   // the answer: the REGISTER_SUPER goes out at once
    EXPECT_NE(log.find("send REGISTER_SUPER to " + sn_text(sn[0])), std::string::npos) << log;
    EXPECT_EQ(collect_datagrams(sn[0].fd, 1).size(), 1u);
    EXPECT_EQ(eee->last_register_super, T + 7);
    EXPECT_EQ(sock_equal(&eee->supernode_sock, &sn[0].sock), 0);
    deliver_ack(eee->super_cookie, sn[0].sock, T + 8);
    EXPECT_EQ(eee->register_super_pending, 0);
    // Known now: without -b the name is not looked up again.
    step(T + 8 + 25);
    EXPECT_EQ(collect_datagrams(sn[0].fd, 1).size(), 1u);
    EXPECT_EQ(fake_dns::get().count(), 3);
}

// A name with only an IPv6 address: the answer taken off the loop moves the supernode there.
TEST_F(Lookup, NameWithOnlyAnIPv6AddressIsTakenToo) {
    eee->reresolve_supernode = 1;
    ryx_sock_t v6{};
    v6.family = AF_RYX_INET6;
    v6.addr[0] = 0x20;
    v6.addr[1] = 0x01;
    v6.addr[2] = 0x0d;
    v6.addr[3] = 0xb8;
    v6.addr[15] = 7;
    fake_dns::get().set6("sn.test", v6);
    step(T);
    ASSERT_TRUE(answered());
    const std::string log = step(T + 1);
    // The answer carries port 0, so this number can only come from the configured text. It has to
    // survive the change of address family as well.
    const std::string port = std::to_string(sn[0].sock.port);
    EXPECT_NE(log.find("Supernode " + name_text + " is at [2001:db8::7]:" + port), std::string::npos) << log;
    EXPECT_EQ(eee->supernode_sock.family, AF_RYX_INET6);
    EXPECT_EQ(eee->supernode_sock.port, sn[0].sock.port);
}

TEST_F(Lookup, OneAtATimeAndAnAbandonedLookupEndsOnItsOwn) {
    fake_dns& d = fake_dns::get();
    d.set("sn.test", {192, 0, 2, 9});
    d.hold(true);
    // A resolver of its own, independent of the edge context, so that starting, abandoning and
    // taking can be checked one by one without a registration step in between.
    resolver_t r{};
    ASSERT_EQ(resolver_start(&r, "sn.test"), 0);
    EXPECT_EQ(resolver_start(&r, "other.test"), 1);   // one in flight: left as it is
    EXPECT_TRUE(resolver_busy(&r));
    EXPECT_GE(resolver_fd(&r), 0);
    resolver_answer_t a{};
    EXPECT_EQ(resolver_take(&r, &a), 0);   // not answered yet
    // Let go while the worker still waits: the worker must free the job itself (the sanitizer
    // build reports a leak or a double free otherwise).
    resolver_abandon(&r);
    EXPECT_FALSE(resolver_busy(&r));
    EXPECT_EQ(resolver_fd(&r), -1);
    d.hold(false);
    // Nothing signals the end of an abandoned lookup to its former owner, so the test polls the
    // counter, for about 2 seconds at most.
    for (int i = 0; i < 200 && d.done() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d.done(), 1);

    // A fresh lookup after that is answered and taken whole.
    ASSERT_EQ(resolver_start(&r, "sn.test"), 0);
    pollfd p{resolver_fd(&r), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ASSERT_EQ(resolver_take(&r, &a), 1);
    EXPECT_EQ(a.status, RESOLVE_OK);
    EXPECT_STREQ(a.host, "sn.test");
    EXPECT_EQ(a.addr.family, AF_RYX_INET);
    EXPECT_EQ(std::vector<uint8_t>(a.addr.addr, a.addr.addr + 4), (std::vector<uint8_t>{192, 0, 2, 9}));
    EXPECT_FALSE(resolver_busy(&r));
    EXPECT_EQ(d.count(), 2);   // the busy start asked nobody
}

TEST_F(Registration, AckOfAnyUnansweredRequestCounts) {
    step(T);
    // Copied by value, because each send draws a new cookie into super_cookie in place. A pointer
    // to it would hold the second cookie after the retry.
    const std::array<uint8_t, 4> first = {eee->super_cookie[0], eee->super_cookie[1], eee->super_cookie[2],
                                          eee->super_cookie[3]};
    step(T + 3);   // fast retry: a newer cookie
    collect_datagrams(sn[0].fd, 2);
    // If both draws were equal, the acknowledgement would match as the latest one and the search
    // through the earlier requests would not be tested.
    ASSERT_NE(std::memcmp(first.data(), eee->super_cookie, 4), 0);
    // The answer to the first request arrives after the retry went out: it still registers.
    std::string log = deliver_ack(first.data(), sn[0].sock, T + 4);
    EXPECT_EQ(log.find("wrong or old cookie"), std::string::npos) << log;
    EXPECT_EQ(eee->register_super_pending, 0);
    EXPECT_EQ(eee->super_attempts, 3u);
    // Once answered, a request is done with: its cookie is old from then on.
    step(T + 4 + 25);
    collect_datagrams(sn[0].fd, 1);
    // Accepting the first answer emptied the list, and the send at T + 29 put only its own cookie
    // there. The sender is right and a request is pending, so the old cookie alone causes the
    // rejection.
    log = deliver_ack(first.data(), sn[0].sock, T + 30);
    EXPECT_NE(log.find("Rx REGISTER_SUPER_ACK with wrong or old cookie."), std::string::npos) << log;
    EXPECT_EQ(eee->register_super_pending, 1);
}

TEST(ResolveSupernode, TextsAgainstTheResultingRecord) {
    struct Case {
        const char* text;
        bool changed;
        const char* result;   // sock_to_cstr of the record afterwards
        const char* line;     // expected warning, or "" for none
    };
    const Case cases[] = {
        {"192.0.2.1:7654", true, "192.0.2.1:7654", ""},
        {"192.0.2.1", true, "192.0.2.1:1111",
         "WARNING: Bad supernode parameter (-l <host:port>) 192.0.2.1 192.0.2.1:\n"},
        {"localhost:80", true, "127.0.0.1:80", ""},
        {"127.0.0.1:70000", true, "127.0.0.1:4464", ""},   // low 16 bits of the number
        // Never the broadcast address, never a half-changed record: what does not resolve leaves it be.
        {"999.1.1.1:5", false, "9.9.9.9:1111", "WARNING: Failed to resolve supernode host 999.1.1.1, assuming numeric"},
        {"255.255.255.255:5", false, "9.9.9.9:1111", "keeping its last address 9.9.9.9:1111"},
        {"0.0.0.0:5", false, "9.9.9.9:1111", "WARNING: Failed to resolve supernode host 0.0.0.0"},
        {"", false, "9.9.9.9:1111", "WARNING: Wrong supernode parameter (-l <host:port>)"},
        {":::", false, "9.9.9.9:1111", "WARNING: Wrong supernode parameter (-l <host:port>)"},
        {"[2001:db8::1]:7654", true, "[2001:db8::1]:7654", ""},
        {"[::ffff:192.0.2.7]:7654", true, "192.0.2.7:7654", ""},   // an IPv4 supernode, written as IPv6
        {"[2001:db8::1]", true, "[2001:db8::1]:1111",
         "WARNING: Bad supernode parameter (-l <host:port>) 2001:db8::1 2001:db8::1:\n"},
        {"[2001:db8::1]:", true, "[2001:db8::1]:1111", "WARNING: Bad supernode parameter"},
        {"[2001:db8::1:7654", false, "9.9.9.9:1111", "WARNING: Wrong supernode parameter (-l <host:port>)"},
        {"[]:7654", false, "9.9.9.9:1111", "WARNING: Wrong supernode parameter (-l <host:port>)"},
    };
    // A plain TEST has no fixture to look after the level, so it is saved here and put back at the
    // end.
    const int saved_level = traceLevel;
    traceLevel = TRACE_DEBUG;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ryx_sock_t rec{};
        rec.family = AF_RYX_INET;
        rec.port = 1111;
        std::memset(rec.addr, 0x77, sizeof(rec.addr));   // IPv4 tail must come out zero
        const uint8_t nine[4] = {9, 9, 9, 9};
        std::memcpy(rec.addr, nine, 4);
        const ryx_sock_t before = rec;
        char slot[RYX_EDGE_SN_HOST_SIZE];
        std::snprintf(slot, sizeof(slot), "%s", c.text);

        testing::internal::CaptureStdout();
        // The return value is left aside; a row is judged by the record and the log, which show
        // whether the address was replaced whole or not at all.
        resolve_supernode(&rec, slot);
        const std::string log = testing::internal::GetCapturedStdout();

        sockstr_t text;
        EXPECT_EQ(std::string(sock_to_cstr(text, &rec)), c.result);
        EXPECT_EQ(rec.family, c.result[0] == '[' ? AF_RYX_INET6 : AF_RYX_INET);
        EXPECT_STREQ(slot, c.text);
        if (c.changed) {
            if (rec.family == AF_RYX_INET) {
                for (size_t i = 4; i < sizeof(rec.addr); ++i) EXPECT_EQ(rec.addr[i], 0) << i;
            }
        } else {
            // Compares the complete record and not just its text, so a port or an unused address
            // byte changed before the failure was noticed would show as well.
            EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)), 0);
        }
        if (*c.line != '\0') {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        }
    }
    traceLevel = saved_level;
}

}  // namespace
