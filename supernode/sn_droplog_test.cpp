// Refusal log lines under a flood, through the receive path with a pinned clock: each kind gets its
// full line at once, then one line per interval with the count of what it refused meanwhile, while
// every refusal is counted.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/clock.h"
#include "host/trace.h"
#include "supernode/sn_test_util.h"

namespace {

constexpr time_t T0 = 1700000000;

const mac6 MAC_A{{0x02, 0, 0, 0, 0, 0x0a}};
const mac6 MAC_B{{0x02, 0, 0, 0, 0, 0x0b}};

struct pinned_clock {
    explicit pinned_clock(time_t t) { ryx_clock_pin(t); }
    ~pinned_clock() { ryx_clock_pin(0); }
    void at(time_t t) { ryx_clock_pin(t); }
};

TEST(SnDropLog, AFloodOfOneKindIsOneLinePerIntervalWithItsCount) {
    auto sn = std::make_unique<sn_state_t>();
    sn_recorder_t rec;
    sn_init(sn.get(), T0, sn_record_send, &rec);
    pinned_clock clock(T0);
    log_capture log(TRACE_WARNING);
    const auto query = query_peer("net", MAC_A, MAC_B);        // from nobody registered
    const auto info = [] {                                       // a message meant for edges
        std::vector<uint8_t> v;
        put_common(v, "net", 9);
        return v;
    }();
    auto rx = [&](const std::vector<uint8_t>& d, uint8_t host, time_t now) {
        clock.at(now);
        const ryx_sock_t from = v4_sock(198, 51, 100, host, 5000);
        sn_receive(sn.get(), d.data(), d.size(), &from, now);
    };
    const std::string query_why = "names no registered community ('net')";
    const std::string info_why = "PEER_INFO (type 9) is not for a supernode";

    for (int i = 0; i < 1000; ++i) rx(query, static_cast<uint8_t>(1 + i % 200), T0);
    for (int i = 0; i < 3; ++i) rx(info, 7, T0);
    EXPECT_EQ(sn->stats.dropped, 1003u);
    EXPECT_EQ(log.count(query_why), 1u);
    EXPECT_EQ(log.count("Dropped datagram from 198.51.100.1:5000: QUERY_PEER " + query_why), 1u);
    EXPECT_EQ(log.count(info_why), 1u);

    rx(query, 250, T0 + 5);
    sn_purge(sn.get(), T0 + 5);
    EXPECT_EQ(log.count(query_why), 1u) << "within the interval: counted only";
    EXPECT_EQ(log.count("more datagrams"), 0u);

    sn_purge(sn.get(), T0 + SN_DROP_LOG_INTERVAL);   // the flood has ended: what is owed is told
    EXPECT_EQ(log.count("Dropped 1000 more datagrams of that kind in the last 10 s, the last from 198.51.100.250:5000: "
                        "QUERY_PEER " + query_why), 1u);
    EXPECT_EQ(log.count("Dropped 2 more datagrams of that kind in the last 10 s, the last from 198.51.100.7:5000: " +
                        info_why), 1u);
    sn_purge(sn.get(), T0 + 2 * SN_DROP_LOG_INTERVAL);
    EXPECT_EQ(log.count("more datagrams"), 2u) << "nothing owed, nothing told";

    // After the interval a refusal has its own line again, with the count of those before it.
    rx(query, 3, T0 + 2 * SN_DROP_LOG_INTERVAL + 1);
    EXPECT_EQ(log.count("Dropped datagram from 198.51.100.3:5000: QUERY_PEER " + query_why), 1u);
    rx(query, 4, T0 + 2 * SN_DROP_LOG_INTERVAL + 2);
    rx(query, 5, T0 + 3 * SN_DROP_LOG_INTERVAL + 1);
    EXPECT_EQ(log.count("Dropped 1 more datagram of that kind in the last 10 s, the last from 198.51.100.4:5000"), 1u);
    EXPECT_EQ(log.count("Dropped datagram from 198.51.100.5:5000: QUERY_PEER " + query_why), 1u);
    EXPECT_EQ(sn->stats.dropped, 1007u);

    // Below the warning level nothing is written, and everything is still counted.
    log.clear();
    traceLevel = TRACE_ERROR;
    for (int i = 0; i < 10; ++i) rx(info, 8, T0 + 10 * SN_DROP_LOG_INTERVAL);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(sn->stats.dropped, 1017u);
}

}  // namespace
