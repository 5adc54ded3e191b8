// The supernode's metrics and status page, from a state fed real datagrams: each statistics
// counter under its metric name with its value, and a page that shows each community's edges and
// only the pairs relayed recently, with community names from the network escaped.
#include "supernode/sn_metrics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "supernode/sn_cluster.h"
#include "supernode/sn_test_util.h"
#include "tests/support/prom_parse.h"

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

// The metrics are the counter table's rows, a cluster member's included: each row one sample with
// its value, and each row a line of the console's statistics under the same name and value, so a
// counter the statistics gain is exported without a second list.
TEST_F(SnStatus, MetricsAreTheCounterRowsOfTheStatistics) {
    sn_cluster_t cl;
    const ryx_sock_t self = v4_sock(198, 51, 100, 1, 7654);
    const char secret[] = "metrics-test-secret";
    ASSERT_EQ(sn_cluster_init(&cl, "sn1", &self, reinterpret_cast<const uint8_t*>(secret), strlen(secret)), 0);
    sn_cluster_learn_member(&cl, "sn1", &self, T0 + 30);
    cl.stats = sn_cluster_stats_t{21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    sn->cluster = &cl;
    sn->stats = sn_stats_t{11, 12, 13, 14, 15, 16, 17, 18, 19};
    rx(register_super("net", MAC_A, 10, COOKIE), SOCK_A, T0);

    std::array<sn_counter_row_t, SN_COUNTER_ROWS> rows{};
    const size_t n = sn_counter_rows_sum(states(), 1, T0 + 7, rows.data(), rows.size());
    ASSERT_LT(n, rows.size()) << "the table has room to grow";
    const std::string text = sn_metrics_text(states(), 1, T0 + 7);
    prom_parsed p = prom_parse(text);
    // The one family beside the rows: the live edges of each community.
    EXPECT_EQ(p.samples.erase(R"(ryx_supernode_community_edges{community="net"})"), 1u) << text;
    EXPECT_EQ(prom_rows_fault(rows.data(), n, p), "") << text;

    char stats[2048];
    sn_stats_text(sn.get(), T0 + 7, stats, sizeof(stats));
    std::map<std::string, std::string> lines;
    std::istringstream in(stats);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value) lines[key] = value;
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string name = rows[i].name;
        if (name == "uptime_seconds" || name == "registry_up") continue;   // "uptime", "registry connected"
        ASSERT_TRUE(lines.count(name)) << name << " is no line of the statistics:\n" << stats;
        EXPECT_EQ(lines[name], std::to_string(rows[i].value)) << name;
    }
    // And the other way round: every counter line of the statistics is a row.
    std::set<std::string> row_names;
    for (size_t i = 0; i < n; ++i) row_names.insert(rows[i].name);
    for (const auto& [key, value] : lines) {
        if (key == "Statistics" || key == "uptime" || key == "registry" || key == "cluster_name") continue;
        EXPECT_TRUE(row_names.count(key)) << "the statistics line " << key << " is no row of the counter table";
    }
    for (const char* sample : {R"(ryx_supernode_cluster_members{name="sn1"})", "ryx_supernode_cluster_refused_total",
                               "ryx_supernode_cluster_unserved_total", "ryx_supernode_cluster_checks_sent_total"})
        EXPECT_TRUE(p.samples.count(sample)) << sample << " in:\n" << text;
    sn->cluster = nullptr;
}

}  // namespace
