// Console texts of the supernode.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "supernode/sn_test_util.h"

namespace {

// A fixed time passed into each call, so ages and uptime come out the same on every run.
constexpr time_t T0 = 1700000000;
constexpr uint8_t COOKIE[4] = {1, 2, 3, 4};

// Six datagrams, all received at T0 + 5, give each expected number: two registrations, one
// broadcast, one unicast, one query and one frame from a wrong socket.
TEST(SnMgmt, StatisticsReflectWhatHappened) {
    auto sn = std::make_unique<sn_state_t>();
    sn_recorder_t rec;
    sn_init(sn.get(), T0, sn_record_send, &rec);
    const mac6 a{{2, 0, 0, 0, 0, 1}}, b{{2, 0, 0, 0, 0, 2}}, bcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    const ryx_sock_t sa = v4_sock(192, 0, 2, 1, 1000), sb = v4_sock(192, 0, 2, 2, 1000), sx = v4_sock(203, 0, 113, 1, 9);
    auto send = [&](const std::vector<uint8_t>& d, const ryx_sock_t& from) {
        sn_receive(sn.get(), d.data(), d.size(), &from, T0 + 5);
    };
    send(register_super("net", a, 10, COOKIE), sa);
    send(register_super("net", b, 10, COOKIE), sb);
    // With two edges in the community the broadcast goes to b alone, so it adds one to
    // pkt_relayed; the unicast after it makes that two.
    send(packet("net", bcast, a), sa);
    send(packet("net", b, a), sa);
    send(query_peer("net", a, b), sa);
    // The same frame as the unicast above, but from a socket that a did not register from. It
    // counts as dropped and leaves pkt_in at 2.
    send(packet("net", b, a), sx);

    char text[2048];
    const size_t len = sn_stats_text(sn.get(), T0 + 12, text, sizeof(text));
    EXPECT_EQ(len, strlen(text));
    const std::string s(text);
    for (const char* line : {"Statistics for supernode\n", "uptime       12\n", "edges        2\n",
                             "max_edges    4096\n", "communities  1\n", "reg_super    2\n", "query_peer   1\n",
                             "peer_info    1\n", "pkt_in       2\n", "pkt_relayed  2\n", "dropped      1\n",
                             "kernel_drops 0\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line << "in:\n" << s;

    // Expired edges are no longer counted even before the purge.
    sn_stats_text(sn.get(), T0 + 66, text, sizeof(text));
    // Nothing purges between the two calls. The zero comes from the lifetime test alone, 61
    // seconds after the last contact at T0 + 5.
    EXPECT_NE(std::string(text).find("edges        0\n"), std::string::npos);

    // The JSON carries every row of the counter table with its value, and the text shows the same.
    char json[2048];
    const size_t jlen = sn_stats_json(sn.get(), T0 + 12, json, sizeof(json));
    EXPECT_EQ(jlen, strlen(json));
    const std::string j(json);
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.substr(j.size() - 2), "}\n");
    std::array<sn_counter_row_t, SN_COUNTER_ROWS> rows{};
    const size_t n = sn_counter_rows(sn.get(), T0 + 12, rows.data(), rows.size());
    // The 13 rows a supernode has without cluster or admission.
    EXPECT_GE(n, 13u);
    for (size_t i = 0; i < n; ++i) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string.
        std::string pair = "\"";
        pair += rows[i].name;
        pair += "\": ";
        pair += std::to_string(rows[i].value);
        EXPECT_NE(j.find(pair), std::string::npos) << pair << " in:\n" << j;
        EXPECT_NE(rows[i].help, nullptr);
    }
    // The loop above compares two outputs of the same table, so a wrong sum would pass it; these
    // literal values would not.
    for (const char* pair : {"\"pkt_relayed\": 2", "\"dropped\": 1", "\"edges\": 2", "\"uptime_seconds\": 12"})
        EXPECT_NE(j.find(pair), std::string::npos) << pair;
}

TEST(SnMgmt, TextsAreCutToTheBufferAndStayTerminated) {
    auto sn = std::make_unique<sn_state_t>();
    sn_recorder_t rec;
    sn_init(sn.get(), T0, sn_record_send, &rec);
    // Zeroed, so local_sock has family 0 and the first line expected below shows a dash for it.
    sn_edge_t e{};
    memcpy(e.community, community16("net").b, 16);
    e.mac[0] = 2;
    e.sock = v4_sock(192, 0, 2, 1, 1000);
    e.last_seen = T0;
    e.lifetime = 60;
    char full[256];
    sn_edge_line(&e, 1, T0 + 3, full, sizeof(full));
    EXPECT_STREQ(full, ">  1: 'net' 02:00:00:00:00:00 -> 192.0.2.1:1000 local - seen 3 sec ago\n");
    e.local_sock = v4_sock(10, 1, 1, 2, 1000);
    sn_edge_line(&e, 1, T0 + 3, full, sizeof(full));
    EXPECT_NE(std::string(full).find("local 10.1.1.2:1000 "), std::string::npos);

    // Size 1 leaves room for the terminator only, and 25 is the exact length of the heading, so
    // its newline is what gets cut. Both texts are longer than 64, so each size cuts them.
    for (size_t size : {1, 2, 10, 25, 64}) {
        char buf[80];
        memset(buf, 'Z', sizeof(buf));
        const size_t n = sn_stats_text(sn.get(), T0, buf, size);
        EXPECT_LT(n, size);
        EXPECT_EQ(buf[n], '\0');
        // The first byte past the size given, still inside the 80 of buf; it loses its fill if
        // anything writes one too far.
        EXPECT_EQ(buf[size], 'Z') << "size " << size;
        // Filled afresh, so that what the statistics left behind cannot pass for the edge line's
        // own terminator.
        memset(buf, 'Z', sizeof(buf));
        const size_t m = sn_edge_line(&e, 1, T0, buf, size);
        EXPECT_LT(m, size);
        EXPECT_EQ(buf[m], '\0');
        EXPECT_EQ(buf[size], 'Z') << "size " << size;
    }
}

}  // namespace
