// The supernode's metrics and status page, from a state fed real datagrams: each statistics
// counter under its metric name with its value, and a page that shows each community's edges and
// only the pairs relayed recently, with community names from the network escaped.
#include "supernode/sn_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "supernode/sn_test_util.h"

namespace {

constexpr time_t T0 = 1'700'000'000;
const uint8_t COOKIE[4] = {1, 2, 3, 4};
const ryx_sock_t SOCK_A = v4_sock(192, 0, 2, 11, 40001);
const ryx_sock_t SOCK_B = v4_sock(192, 0, 2, 12, 40002);
constexpr mac6 MAC_A{{0x02, 0, 0, 0, 0, 0x0a}};
constexpr mac6 MAC_B{{0x02, 0, 0, 0, 0, 0x0b}};

class SnStatus : public ::testing::Test {
protected:
    std::unique_ptr<sn_state_t> sn = std::make_unique<sn_state_t>();
    sn_recorder_t rec;
    void SetUp() override { sn_init(sn.get(), T0, sn_record_send, &rec); }
    void TearDown() override { sn_relay_watch.store(false); }
    void rx(const std::vector<uint8_t>& d, const ryx_sock_t& from, time_t now) {
        sn_receive(sn.get(), d.data(), d.size(), &from, now);
    }
    const sn_state_t* one = nullptr;
    const sn_state_t* const* states() {
        one = sn.get();
        return &one;
    }
};

// A supernode on several threads has one state each: the metrics add them up.
TEST_F(SnStatus, StatesOfSeveralThreadsAreSummed) {
    sn_recorder_t rec2;
    auto sn2 = std::make_unique<sn_state_t>();
    sn_init(sn2.get(), T0, sn_record_send, &rec2);
    rx(register_super("left", MAC_A, 10, COOKIE), SOCK_A, T0);
    const std::vector<uint8_t> right = register_super("right", MAC_B, 10, COOKIE);
    sn_receive(sn2.get(), right.data(), right.size(), &SOCK_B, T0);
    const sn_state_t* both[] = {sn.get(), sn2.get()};
    const std::string text = sn_metrics_text(both, 2, T0 + 1);
    for (const char* line : {"ryx_supernode_edges 2\n", "ryx_supernode_communities 2\n",
                             "ryx_supernode_register_super_total 2\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    const std::string page = sn_status_page(both, 2, T0 + 1);
    EXPECT_NE(page.find("data-community=\"left\""), std::string::npos) << page;
    EXPECT_NE(page.find("data-community=\"right\""), std::string::npos) << page;
}

TEST_F(SnStatus, EveryCounterWithItsValue) {
    sn->stats = sn_stats_t{11, 12, 13, 14, 15, 16, 17, 18, 19};
    const std::string text = sn_metrics_text(states(), 1, T0 + 7);
    for (const char* line : {"ryx_supernode_uptime_seconds 7\n", "ryx_supernode_register_super_total 11\n",
                             "ryx_supernode_register_refused_total 12\n", "ryx_supernode_expired_total 13\n",
                             "ryx_supernode_query_peer_total 14\n", "ryx_supernode_peer_info_total 15\n",
                             "ryx_supernode_packets_in_total 16\n", "ryx_supernode_packets_relayed_total 17\n",
                             "ryx_supernode_dropped_total 18\n", "ryx_supernode_kernel_drops_total 19\n",
                             "ryx_supernode_edges 0\n", "# TYPE ryx_supernode_dropped_total counter\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // No cluster, no cluster families.
    EXPECT_EQ(text.find("ryx_supernode_cluster"), std::string::npos);
}

TEST_F(SnStatus, PageShowsEdgesAndOnlyRecentRelayedPairs) {
    const char* comm = "a<b&\"c\"";
    for (const auto& [mac, sock] : {std::pair{MAC_A, SOCK_A}, std::pair{MAC_B, SOCK_B}})
        rx(register_super(comm, mac, 10, COOKIE), sock, T0);

    // Relayed while nobody watches: not recorded.
    rx(packet(comm, MAC_B, MAC_A), SOCK_A, T0);
    std::string page = sn_status_page(states(), 1, T0 + 1);
    EXPECT_NE(page.find("data-community=\"a&lt;b&amp;&quot;c&quot;\""), std::string::npos) << page;
    EXPECT_EQ(page.find("a<b"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"edge\" data-mac=\"02:00:00:00:00:0A\">"), std::string::npos) << page;
    EXPECT_NE(page.find("192.0.2.12:40002"), std::string::npos);
    EXPECT_NE(page.find("1 s ago"), std::string::npos);
    EXPECT_EQ(page.find("relay-pair"), std::string::npos);

    sn_relay_watch.store(true);
    rx(packet(comm, MAC_B, MAC_A), SOCK_A, T0 + 2);
    rx(packet(comm, MAC_B, MAC_A), SOCK_A, T0 + 3);
    rx(packet(comm, mac6{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, MAC_B),
       SOCK_B, T0 + 3);   // a broadcast is no pair
    page = sn_status_page(states(), 1, T0 + 4);
    EXPECT_NE(page.find("<tr class=\"relay-pair\" data-from=\"02:00:00:00:00:0A\" data-to=\"02:00:00:00:00:0B\">"
                        "<td class=\"mono\">02:00:00:00:00:0A</td><td class=\"mono\">02:00:00:00:00:0B</td>"
                        "<td>2</td><td>1 s ago</td></tr>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("data-to=\"FF:FF:FF:FF:FF:FF\""), std::string::npos);
    EXPECT_NE(page.find("<line class=\"relay\" data-from=\"02:00:00:00:00:0A\""), std::string::npos);

    // Past the window the pair is gone from the page.
    page = sn_status_page(states(), 1, T0 + 3 + SN_RELAY_RECENT + 1);
    EXPECT_EQ(page.find("relay-pair"), std::string::npos) << page;
}

}  // namespace
