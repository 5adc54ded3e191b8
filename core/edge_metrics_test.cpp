// The edge's exposition text against its counter table: every exported row is exactly one sample
// with the row's value, under one HELP/TYPE header per family, and no sample comes from anywhere
// else. The console's JSON reads the same rows (mgmt_test), so the two cannot drift apart.
#include "core/edge_metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/edge.h"
#include "core/edge_counters.h"
#include "tests/support/prom_parse.h"
#include "tests/support/test_support.h"
#include "transforms/transop_select.h"

namespace {

constexpr time_t T0 = 1'700'000'000;

void add_known(edge_context_t* eee, uint8_t last_byte, time_t last_contact) {
    auto* p = static_cast<peer_info_t*>(calloc(1, sizeof(peer_info_t)));
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last_byte};
    memcpy(p->mac, mac, 6);
    p->sock = v4_sock(192, 0, 2, last_byte, 7000);
    p->last_contact = last_contact;
    sglib_hashed_peer_info_t_add(&eee->known_peers, p);
}

TEST(EdgeMetrics, EveryExportedRowIsOneSampleWithItsValue) {
    ryx_clock_pin(T0);
    test_edge eee;
    ryx_clock_pin(0);
    const time_t now = T0 + 60;
    eee->super_tx = {3, 0, 0};
    eee->p2p_rx = {4, 0, 900};
    eee->transops[TRANSOP_SLOT_TWOFISH].tx_cnt = 11;
    eee->transops[TRANSOP_SLOT_GCM].rx_cnt = 17;
    eee->tx_guard.dropped = 4000000000u;
    snprintf(eee->supernode_list[0], sizeof(eee->supernode_list[0]), "sn.example.net:7654");
    eee->supernode_count = 1;
    add_known(eee.get(), 1, now - 1);    // heard from directly a second ago
    add_known(eee.get(), 2, now - 40);   // direct path gone quiet: relayed again

    std::array<counter_row_t, EDGE_COUNTER_ROWS> rows{};
    const size_t n = edge_counter_rows(eee.get(), now, rows.data(), rows.size());
    ASSERT_LT(n, rows.size()) << "the table has room to grow";
    const std::string text = edge_metrics_text(eee.get(), now);
    const prom_parsed p = prom_parse(text);
    EXPECT_EQ(prom_rows_fault(rows.data(), n, p), "") << text;

    // The samples the guide's monitoring section and its alerts name, with the values set above.
    const std::map<std::string, double> expected = {
        {R"(ryx_edge_packets_total{path="super",direction="tx"})", 3},
        {R"(ryx_edge_byte_rate_bytes_per_second{path="p2p",direction="rx"})", 900},
        {R"(ryx_edge_transform_frames_total{transform="twofish",direction="tx"})", 11},
        {R"(ryx_edge_transform_frames_total{transform="aes-gcm",direction="rx"})", 17},
        {"ryx_edge_nokey_drops_total", 4000000000.0},
        {"ryx_edge_gcm_auth_failures_total", 0},
        {R"(ryx_edge_peers{state="known"})", 2},
        {R"(ryx_edge_peers{state="pending"})", 0},
        {R"(ryx_edge_peers{state="relayed"})", 1},
        {R"(ryx_edge_registered{supernode="sn.example.net:7654"})", 0},
        {"ryx_edge_uptime_seconds", 60},
    };
    for (const auto& [key, value] : expected) {
        const auto it = p.samples.find(key);
        ASSERT_NE(it, p.samples.end()) << key << " in:\n" << text;
        EXPECT_EQ(it->second, value) << key;
    }
}

}  // namespace
