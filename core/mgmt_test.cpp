// The console over a real loopback socket: each command's reply datagrams byte for byte, the raw
// prefix matching, and datagrams that fill or overflow the console buffer.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/edge.h"
#include "core/edge_counters.h"
#include "host/sockets.h"
#include "tests/support/test_support.h"
#include "transforms/transop_select.h"

namespace {

// Every age and timestamp in the expected texts derives from these two values. Uptime is T - T0 =
// 5, and a contact time of 0 prints as 1700000005 seconds ago, which is T itself. Changing either
// one means recalculating the literals below.
constexpr time_t T0 = 1'700'000'000;   // when the context was initialised
constexpr time_t T = T0 + 5;           // when the commands arrive

const std::string HELP =
    "Help for edge management console:\n"
    "  stop    Gracefully exit edge\n"
    "  help    This help message\n"
    "  +verb   Increase verbosity of logging\n"
    "  -verb   Decrease verbosity of logging\n"
    "  peers   List table of known peers\n"
    "  reload  Re-read the keyschedule\n"
    "  mangle_peer mac ip [port] mangle peer\n"
    "  localip [value]     Show or set the local IP value\n"
    "  <enter> Display statistics\n"
    "\n";

// The full statistics text of an edge that has counted nothing. It doubles as the expected answer
// for text that matches no command, so many tests compare against it byte for byte.
const std::string FRESH_STATS = "Statistics for edge\n"
                                "uptime 5\n"
                                "paths  super:(tx),(rx) p2p: (tx),(rx)\n"
                                "packets      0,0     0,0\n"
                                "byte/s       0,0     0,0\n"
                                "trans:null |     0|     0|\n"
                                "trans:tf   |     0|     0|\n"
                                "trans:aes  |     0|     0|\n"
                                "peers  pend:0 full:0\n"
                                "last   super:0(1700000005 sec ago) p2p:0(1700000005 sec ago)\n"
                                "drops  nokey:0\n";

// The explicit length matters: "success\n" is 8 characters and the ninth byte is the zero. Without
// the length the string would end before that zero, and the comparison with the received datagram
// would fail by one byte.
const std::string SUCCESS("success\n", 9);   // both sent with their terminating zero
const std::string FAILURE("failure\n", 9);
const std::string KNOWN_HEADER = "> known peers (connected edges):\n";
const std::string PENDING_HEADER = "> known peers (tried edges):\n";

// Gives each test a new edge with its own console socket on a port picked by the system, plus a
// client socket that plays the operator. Everything runs on one thread: a command is queued on
// loopback first and then handled by a direct call. The log level, the clock and keep_running are
// process-wide, so the fixture puts them back afterwards.
class Console : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = traceLevel;
        // The edge must be built while the clock stands at T0, and the clock moved to T only
        // afterwards. That gap is what makes uptime 5; pinning T first would make it 0.
        ryx_clock_pin(T0);
        eee_ = std::make_unique<test_edge>();
        ryx_clock_pin(T);
        eee()->mgmt_sock = open_socket(0, 0);
        ASSERT_GE(eee()->mgmt_sock, 0);
        // The socket was opened with port 0, so the real port is known only after asking the
        // socket for it.
        port_ = udp_local_port(eee()->mgmt_sock);
    }
    void TearDown() override {
        eee_.reset();
        ryx_clock_pin(0);
        // The stop command clears this global. Left at 0, it would break the next test in the same
        // process that expects keep_running to be 1.
        keep_running = 1;
        traceLevel = saved_level_;
    }
    edge_context_t* eee() { return eee_->get(); }

    // Sends one datagram, runs the console handler once, then collects what came back, one string
    // per datagram. Comparing the result therefore checks how the reply is split as well as its
    // bytes, and an empty vector means no answer. The send uses EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    std::vector<std::string> ask(const std::string& command) {
        EXPECT_TRUE(udp_send(client_.fd, port_, command));
        readFromMgmtSocket(eee());
        return udp_drain(client_.fd, 50);
    }

    // Puts a peer straight into a table without any registration traffic. The MACs differ only in
    // the last byte, which is how the tests tell peers apart. The returned pointer is the element
    // linked into the table, not a copy, so a test may change its fields afterwards and the
    // console sees the change.
    peer_info_t* add_peer(hashed_peer_list_t* table, uint8_t last_byte, ryx_sock_t sock, time_t last_contact,
                          std::vector<ryx_sock_t> candidates = {}) {
        // The zeroed memory is relied on: register_rounds, reflexive_count, the candidate pointer
        // and its count stay 0 unless a test sets them.
        auto* p = static_cast<peer_info_t*>(calloc(1, sizeof(peer_info_t)));
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last_byte};
        memcpy(p->mac, mac, 6);
        p->sock = sock;
        p->last_contact = last_contact;
        if (!candidates.empty()) {
            // The candidates need their own heap array because the vector parameter is destroyed
            // when this function returns.
            p->candidates = static_cast<ryx_sock_t*>(calloc(candidates.size(), sizeof(ryx_sock_t)));
            memcpy(p->candidates, candidates.data(), candidates.size() * sizeof(ryx_sock_t));
            p->candidate_count = static_cast<int32_t>(candidates.size());
        }
        sglib_hashed_peer_info_t_add(table, p);
        return p;
    }

    int saved_level_ = 2;
    std::unique_ptr<test_edge> eee_;
    udp_endpoint client_;
    uint16_t port_ = 0;
};

using replies = std::vector<std::string>;

// Runs the whole table against one edge, so a command that changed a counter or a peer would show
// up as a mismatch in a later row.
TEST_F(Console, CommandsAndTheirReplies) {
    struct cmd_case {
        std::string command;
        replies expected;
    };
    // Most commands match by prefix: "helpme" and "peersfoo" work, while "hel", "+ver" and "peer"
    // are too short and fall through to the statistics. localip is stricter, since "localipx" is
    // not accepted, yet it tolerates blanks in front. "mangle_peer" has 11 characters and misses
    // its prefix by the blank; with the blank it is recognised and fails for want of arguments.
    // The last row is well formed but names a MAC that is in no table.
    const std::vector<cmd_case> cases = {
        {"help", {HELP}},
        {"helpme", {HELP}},
        {"help\n", {HELP}},
        {"hel", {FRESH_STATS}},
        {"", {FRESH_STATS}},
        {"\n", {FRESH_STATS}},
        {"\r\n", {FRESH_STATS}},
        {"stats", {FRESH_STATS}},
        {"+ver", {FRESH_STATS}},
        {"peer", {FRESH_STATS}},
        {"peers", {KNOWN_HEADER, PENDING_HEADER}},
        {"peersfoo", {KNOWN_HEADER, PENDING_HEADER}},
        {"peers all\n", {KNOWN_HEADER, PENDING_HEADER}},
        {"reload", {FRESH_STATS}},   // without a key file it is just another unknown text
        {"reload\n", {FRESH_STATS}},
        {"localip", {"> localip off\n"}},
        {"localip\r\n", {"> localip off\n"}},
        {"  localip", {"> localip off\n"}},
        {"localipx", {FRESH_STATS}},
        {"localip 256.1.1.1", {FAILURE}},
        {"localip autox", {FAILURE}},
        {"mangle_peer", {FRESH_STATS}},   // shorter than the 12-byte prefix with its blank
        {"mangle_peerX 02:00:00:00:00:01 1.2.3.4", {FRESH_STATS}},
        {"mangle_peer ", {FAILURE}},
        {"mangle_peer 02:00:00:00:00:99 10.0.0.9", {FAILURE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("command '" + c.command + "'");
        EXPECT_EQ(ask(c.command), c.expected);
        EXPECT_EQ(keep_running, 1);
    }
    // These pin the expected texts themselves, so an edit to HELP has to change the number too.
    // The second is 2 + 7 + 1 + 3 + 1 = 14 characters, newline included.
    EXPECT_EQ(HELP.size(), 366u);
    EXPECT_EQ(std::string("> localip off\n").size(), 14u);
}

TEST_F(Console, StopMatchesAnyTextStartingWithStop) {
    // The last entry needs its explicit length, 4 + 1 + 4 = 9, to carry the zero byte and the text
    // behind it; built from the bare literal it would be a plain "stop" again.
    for (const std::string& cmd : std::vector<std::string>{"stop", "stopx", "stop\n", std::string("stop\0more", 9)}) {
        SCOPED_TRACE(cmd);
        // The previous round left this at 0. Without the reset the check below would hold even if
        // the command did nothing.
        keep_running = 1;
        log_capture logs;
        // Stop is the one command here that sends nothing back; its effect shows in keep_running
        // and the log.
        EXPECT_EQ(ask(cmd), replies{});
        EXPECT_EQ(keep_running, 0);
        EXPECT_TRUE(logs.has("ERROR: stop command received."));
    }
}

TEST_F(Console, VerbosityUpAndDown) {
    struct verb_case {
        int level_before;
        const char* command;
        const char* reply;
        int level_after;
    };
    // The level has a floor but no cap at one digit: from 1 it drops to 0 with OK, from 0 it stays
    // at 0 and answers NOK, and from 9 it rises to 10.
    const verb_case cases[] = {
        {2, "+verb", "> +OK traceLevel=3\n", 3},
        {2, "+verbose", "> +OK traceLevel=3\n", 3},
        {3, "-verb", "> -OK traceLevel=2\n", 2},
        {1, "-verb", "> -OK traceLevel=0\n", 0},
        {0, "-verb", "> -NOK traceLevel=0\n", 0},
        {9, "+verb", "> +OK traceLevel=10\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Set anew for each row, so a row does not depend on what the one before it left behind.
        traceLevel = c.level_before;
        EXPECT_EQ(ask(c.command), replies{c.reply});
        EXPECT_EQ(traceLevel, c.level_after);
    }
}

TEST_F(Console, PeersListsBothTablesInWalkOrder) {
    add_peer(&eee()->known_peers, 0x01, v4_sock(10, 0, 0, 1, 5000), T - 5);
    add_peer(&eee()->known_peers, 0x40, v4_sock(192, 168, 1, 7, 7654), T);
    // Known, but not heard from directly for longer than PEER_IDLE_RELAY: its frames are relayed,
    // and the listing says since when; at exactly the limit it is still direct.
    add_peer(&eee()->known_peers, 0x41, v4_sock(192, 168, 1, 8, 7654), T - 60);
    // The expected text for this peer puts the limit at 25 seconds: 1700000005 - 25 = 1699999980.
    // Peer 0x41 was last heard at 1699999945, so it counts as relayed from 1699999945 + 25 =
    // 1699999970, which is 35 seconds before T.
    add_peer(&eee()->known_peers, 0x42, v4_sock(192, 168, 1, 9, 7654), T - PEER_IDLE_RELAY);
    // The pending peers here have an all-zero socket, so the listing takes their addresses from
    // the candidates: "(no info)" with none, the first candidate on the peer's own line, and
    // further ones on lines of their own.
    add_peer(&eee()->pending_peers, 0x02, v4_sock(0, 0, 0, 0, 0), T - 100);
    add_peer(&eee()->pending_peers, 0x03, v4_sock(0, 0, 0, 0, 0), T - 2, {v4_sock(10, 0, 0, 3, 6000)});
    add_peer(&eee()->pending_peers, 0x04, v4_sock(0, 0, 0, 0, 0), T - 1,
             {v4_sock(198, 51, 100, 4, 7000), v4_sock(10, 0, 0, 4, 7001)});
    // Still relayed after three rounds, one candidate learnt from the peer's own REGISTER.
    ryx_sock_t v6 = v4_sock(0, 0, 0, 0, 7002);
    // v4_sock only supplied the port 7002. The family is replaced and five address bytes are set;
    // the bytes between them stay zero, which is why the address prints in the short form
    // 2001:db8::5.
    v6.family = AF_RYX_INET6;
    v6.addr[0] = 0x20;
    v6.addr[1] = 0x01;
    v6.addr[2] = 0x0d;
    v6.addr[3] = 0xb8;
    v6.addr[15] = 5;
    peer_info_t* tried = add_peer(&eee()->pending_peers, 0x05, v4_sock(0, 0, 0, 0, 0), T - 1,
                                  {v4_sock(198, 51, 100, 5, 7000), v4_sock(10, 0, 0, 5, 7001), v6});
    // Both numbers reappear in the closing line of this peer's entry, "after 3 rounds" and "from 1
    // other sockets". The other pending peers keep 0 and get no such line.
    tried->register_rounds = 3;
    tried->reflexive_count = 1;

    // What each peer's line must read; the order is the table's own walk order.
    const std::map<uint8_t, std::string> line_of = {
        {0x01, ": 02:00:00:00:00:01 -> 10.0.0.1:5000 last: 1700000000(5 sec ago)\n"},
        {0x40, ": 02:00:00:00:00:40 -> 192.168.1.7:7654 last: 1700000005(0 sec ago)\n"},
        {0x41, ": 02:00:00:00:00:41 -> 192.168.1.8:7654 last: 1699999945(60 sec ago)\n"
               "                           relayed since 1699999970(35 sec ago)\n"},
        {0x42, ": 02:00:00:00:00:42 -> 192.168.1.9:7654 last: 1699999980(25 sec ago)\n"},
        {0x02, ": 02:00:00:00:00:02 -> (no info) last: 1699999905(100 sec ago)\n"},
        {0x03, ": 02:00:00:00:00:03 -> 10.0.0.3:6000 last: 1700000003(2 sec ago)\n"},
        {0x04, ": 02:00:00:00:00:04 -> 198.51.100.4:7000 last: 1700000004(1 sec ago)\n"
               "                           10.0.0.4:7001\n"},
        {0x05, ": 02:00:00:00:00:05 -> 198.51.100.5:7000 last: 1700000004(1 sec ago)\n"
               "                           10.0.0.5:7001\n"
               "                           [2001:db8::5]:7002\n"
               "                           relayed: no REGISTER_ACK after 3 rounds, peer heard from 1 other sockets\n"},
    };
    replies expected = {KNOWN_HEADER};
    // Builds the expected datagrams with the same iterator the table offers, so the test does not
    // depend on how the MACs hash. The counter is local to the call, so numbering starts again at
    // 1 for the pending table. A peer without an entry in line_of makes at() throw instead of
    // being skipped.
    auto walk = [&](hashed_peer_list_t* table) {
        sglib_hashed_peer_info_t_iterator it;
        int n = 0;
        for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, table); p; p = sglib_hashed_peer_info_t_it_next(&it))
            expected.push_back(">  " + std::to_string(++n) + line_of.at(p->mac[5]));
    };
    walk(&eee()->known_peers);
    expected.push_back(PENDING_HEADER);
    walk(&eee()->pending_peers);

    log_capture logs;
    EXPECT_EQ(ask("peers"), expected);
    EXPECT_TRUE(logs.has("listing peers on mgmt socket"));
}

// Uses a different value for nearly every counter, so two swapped columns or rows cannot cancel
// out.
TEST_F(Console, StatisticsShowEveryCounterInOrder) {
    // The first number is the packet count and the third the bytes per second, as the "packets"
    // and "byte/s" rows show; the middle one stays 0 and is not printed there.
    eee()->super_tx = {1, 0, 5};
    eee()->super_rx = {2, 0, 6};
    eee()->p2p_tx = {3, 0, 7};
    eee()->p2p_rx = {4, 0, 8};
    uint32_t v = 9;
    // Fills the three slots in the order null, tf, aes with 9 and 10, 11 and 12, 13 and 14. The
    // final 14 is then overwritten by the wide value.
    for (int slot = 0; slot < 3; ++slot) {
        eee()->transops[slot].tx_cnt = v++;
        eee()->transops[slot].rx_cnt = v++;
    }
    eee()->transops[2].rx_cnt = 1234567;   // wider than the column: printed whole
    eee()->last_super = T - 3;
    eee()->last_p2p = T - 4;
    add_peer(&eee()->pending_peers, 0x02, v4_sock(0, 0, 0, 0, 0), T);
    add_peer(&eee()->known_peers, 0x03, v4_sock(10, 0, 0, 3, 1), T);
    add_peer(&eee()->known_peers, 0x04, v4_sock(10, 0, 0, 4, 1), T);
    // Above 2147483647 on purpose: printed as a signed 32-bit number it would come out as
    // -294967296.
    eee()->tx_guard.dropped = 4000000000u;
    const std::string expected = "Statistics for edge\n"
                                 "uptime 5\n"
                                 "paths  super:(tx),(rx) p2p: (tx),(rx)\n"
                                 "packets      1,2     3,4\n"
                                 "byte/s       5,6     7,8\n"
                                 "trans:null |     9|    10|\n"
                                 "trans:tf   |    11|    12|\n"
                                 "trans:aes  |    13|1234567|\n"
                                 "peers  pend:1 full:2\n"
                                 "last   super:1700000002(3 sec ago) p2p:1700000001(4 sec ago)\n"
                                 "drops  nokey:4000000000\n";
    EXPECT_EQ(ask("anything"), replies{expected});
}

// Glues the reply datagrams into one text, so the JSON and status tests do not depend on where the
// console cuts its output.
std::string joined(const std::vector<std::string>& datagrams) {
    std::string s;
    for (const auto& d : datagrams) s += d;
    return s;
}

// "json stats" carries every row of the counter table with its value, read from the records
// themselves (the security counters included, keyed or not), and the transform that sends.
TEST_F(Console, JsonStatsCarryEveryCounter) {
    eee()->super_tx = {1, 0, 5};
    eee()->p2p_rx = {4, 0, 8};
    eee()->transops[TRANSOP_SLOT_TWOFISH].tx_cnt = 11;
    eee()->transops[TRANSOP_SLOT_GCM].rx_cnt = 17;
    eee()->tx_guard.dropped = 4000000000u;
    eee()->encryption_disabled = 1;   // started without keys
    add_peer(&eee()->known_peers, 0x03, v4_sock(10, 0, 0, 3, 1), T);
    const std::string j = joined(ask("json stats"));
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.substr(j.size() - 2), "}\n");
    std::array<counter_row_t, EDGE_COUNTER_ROWS> rows{};
    // Takes the same T the clock is pinned to, so time-based rows such as the uptime agree with
    // what the console printed.
    const size_t n = edge_counter_rows(eee(), T, rows.data(), rows.size());
    // Strictly less: a completely filled array could not be told apart from a table that was cut
    // short.
    ASSERT_LT(n, rows.size()) << "the table has room to grow";
    for (size_t i = 0; i < n; ++i) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string.
        std::string pair = "\"";
        pair += rows[i].name;
        pair += "\": ";
        pair += std::to_string(rows[i].value);
        EXPECT_NE(j.find(pair), std::string::npos) << pair << " in:\n" << j;
        EXPECT_NE(rows[i].help, nullptr);
    }
    // The loop above takes its names from the table and would follow a renamed row without
    // complaint. These literals hold the names that readers of the JSON depend on, and tie them to
    // the values set at the top.
    for (const char* pair : {"\"nokey_drops\": 4000000000", "\"gcm_badauth_frames\": 0", "\"gcm_replay_frames\": 0",
                             "\"super_tx_packets\": 1", "\"p2p_rx_bytes_per_second\": 8", "\"twofish_tx_frames\": 11",
                             "\"gcm_rx_frames\": 17", "\"peers_known\": 1", "\"uptime_seconds\": 5"})
        EXPECT_NE(j.find(pair), std::string::npos) << pair << " in:\n" << j;
    EXPECT_NE(j.find("\"tx\": {\"transform\": \"null\"}"), std::string::npos) << j;
    // Can be compared byte for byte because the clock stands still and asking for statistics does
    // not change them.
    EXPECT_EQ(joined(ask("json")), j) << "json alone asks for the statistics";
}

// "json peers" shows the path in use and "status" names the transform, the supernode and each peer.
TEST_F(Console, JsonPeersAndStatusShowThePathInUse) {
    add_peer(&eee()->known_peers, 0x01, v4_sock(10, 0, 0, 1, 5000), T - 5);
    add_peer(&eee()->known_peers, 0x41, v4_sock(192, 168, 1, 8, 7654), T - 60);
    add_peer(&eee()->pending_peers, 0x02, v4_sock(0, 0, 0, 0, 0), T - 100);
    const std::string j = joined(ask("json peers"));
    EXPECT_NE(j.find("{\"mac\": \"02:00:00:00:00:01\", \"socket\": \"10.0.0.1:5000\", \"last_contact\": 1700000000, "
                     "\"seconds_ago\": 5, \"path\": \"direct\", \"ipv4\": [], \"ipv6\": []}"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"02:00:00:00:00:41\", \"socket\": \"192.168.1.8:7654\", \"last_contact\": 1699999945, "
                     "\"seconds_ago\": 60, \"path\": \"relayed\", \"relayed_since\": 1699999970"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"02:00:00:00:00:02\", \"socket\": null, \"last_contact\": 1699999905, \"seconds_ago\": 100, "
                     "\"candidates\": [], \"path\": \"relayed\""),
              std::string::npos)
        << j;

    // Keys given, none valid yet: nothing is sent, and the status says so.
    EXPECT_NE(joined(ask("status")).find("transform: none valid yet: frames are dropped"), std::string::npos);
    // Turns the same edge from "has no valid key, so drops frames" into "deliberately sends
    // unencrypted"; the status must keep these two apart.
    eee()->encryption_disabled = 1;
    const std::string s = joined(ask("status"));
    EXPECT_NE(s.find("transform: null (no encryption)\n"), std::string::npos) << s;
    EXPECT_NE(s.find("supernode: no supernode configured (-l)"), std::string::npos) << s;
    EXPECT_NE(s.find("peers: 2 known, 1 pending\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  02:00:00:00:00:01 (no address learnt) direct 10.0.0.1:5000\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  02:00:00:00:00:41 (no address learnt) relayed since 1699999970"), std::string::npos) << s;
    EXPECT_NE(s.find("  02:00:00:00:00:02 (no address learnt) relayed (pending)\n"), std::string::npos) << s;
}

TEST_F(Console, AesGcmLinesOnlyWhenConfigured) {
    // Without an AES-GCM key the text is the one above, whatever the record counted.
    transop_t* gcm = &eee()->transops[TRANSOP_SLOT_GCM];
    // Set before any key exists to show that a count alone does not bring up the gcm lines. The
    // value stays and reappears as the 5 in the expected text further down.
    gcm->rx_cnt = 5;
    EXPECT_EQ(ask("")[0].find("gcm"), std::string::npos);

    cipher_spec_t key{};
    key.transform = TRANSFORM_ID_GCM;
    key.valid_until = 2'000'000'000;
    // The 1 in front of the underscore is the SA number that the forged frames carry below, and
    // the 64 hex digits that follow stand for 32 key bytes.
    snprintf(key.data, sizeof(key.data), "1_%s", std::string(64, 'a').c_str());
    ASSERT_EQ(gcm->addspec(gcm, &key), 0);
    gcm->tx_cnt = 4;
    // Two forgeries and one refused null PACKET, counted where they were dropped.
    const uint8_t community[16] = {}, eth[14] = {};
    const transop_ad_t ad{.community = community, .msg_type = MSG_TYPE_PACKET, .transform_id = TRANSFORM_ID_GCM,
                          .eth_hdr = eth};
    std::array<uint8_t, 64> forged{};
    forged[0] = 1;
    forged[2] = 1;   // SA 1
    std::array<uint8_t, 64> out{};
    traceLevel = TRACE_ERROR;
    // Two failed decodes give badauth:2, while the received count stays at 5: a forged frame is
    // not counted as received. The refused null PACKET after them gives refused:1.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(transop_decode(gcm, &ad, out.data(), 64, forged.data(), 64), -1);
    EXPECT_EQ(transop_accepts(eee(), TRANSFORM_ID_NULL, T), RX_REFUSE);

    const std::string text = ask("")[0];
    // Behind everything else, so what a reader finds by line number is where it always was.
    const std::string lines = "drops  nokey:0\n"
                              "trans:gcm  |     4|     5|\n"
                              "gcm    badauth:2 replay:0 refused:1\n";
    // Guards the subtraction below. With a shorter text the unsigned difference would wrap around
    // and substr would throw.
    ASSERT_GE(text.size(), lines.size());
    EXPECT_EQ(text.substr(text.size() - lines.size()), lines) << text;
}

TEST_F(Console, ManglePeerRewritesOnlyPendingPeers) {
    peer_info_t* pending = add_peer(&eee()->pending_peers, 0x05, v4_sock(10, 0, 0, 5, 7000), T);
    peer_info_t* known = add_peer(&eee()->known_peers, 0x06, v4_sock(10, 0, 0, 6, 7000), T);
    struct mangle_case {
        std::string command;
        std::string reply;
        ryx_sock_t after;   // the pending peer's socket afterwards
    };
    const std::vector<mangle_case> cases = {
        {"mangle_peer 02:00:00:00:00:05 10.0.0.9", SUCCESS, v4_sock(10, 0, 0, 9, 7000)},
        {"mangle_peer 02:00:00:00:00:05 10.0.0.10 0", SUCCESS, v4_sock(10, 0, 0, 10, 7000)},
        {"mangle_peer 02:00:00:00:00:05 10.0.0.11 8000\n", SUCCESS, v4_sock(10, 0, 0, 11, 8000)},
        // Only the low byte of each value counts, and the port's low 16 bits.
        {"mangle_peer 102:0:0:0:0:105 266.0.0.1 70000", SUCCESS, v4_sock(10, 0, 0, 1, 70000 & 0xffff)},
        {"mangle_peer 02:00:00:00:00:05 10.0.0", FAILURE, v4_sock(10, 0, 0, 1, 70000 & 0xffff)},
        {"mangle_peer 02:00:00:00:00:06 10.0.0.99 1", FAILURE, v4_sock(10, 0, 0, 1, 70000 & 0xffff)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(c.command), replies{c.reply});
        // sock_equal returns 0 when the sockets are equal, like memcmp.
        EXPECT_EQ(sock_equal(&pending->sock, &c.after), 0);
    }
    const ryx_sock_t known_before = v4_sock(10, 0, 0, 6, 7000);
    EXPECT_EQ(sock_equal(&known->sock, &known_before), 0) << "operational peers cannot be changed";
}

TEST_F(Console, ManglePeerSetsTheFamilyAndReportsOnStdout) {
    peer_info_t* pending = add_peer(&eee()->pending_peers, 0x07, ryx_sock_t{}, T);
    // The capture spans just this one command, so the comparison below sees its output and nothing
    // else.
    testing::internal::CaptureStdout();
    const replies got = ask("mangle_peer 02:00:00:00:00:07 10.0.0.9");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, replies{SUCCESS});
    // Ten matches are the 6 MAC bytes plus the 4 address bytes; no port was given, so it is
    // reported as 0.
    EXPECT_EQ(out, "n_matched: 10, port: 0\n");
    EXPECT_EQ(pending->sock.family, AF_RYX_INET);
}

TEST_F(Console, LocalIpSetAndShow) {
    // The port shown next to the local address is that of the main socket, not of the console
    // socket, so this test has to open one.
    eee()->main_sock = open_socket(0, 0);
    ASSERT_GE(eee()->main_sock, 0);
    const std::string main_port = std::to_string(udp_local_port(eee()->main_sock));
    const std::string shown = "> localip 10.0.0.5 (10.0.0.5:" + main_port + ")\n";
    EXPECT_EQ(ask("localip 10.0.0.5"), replies{shown});
    EXPECT_EQ(ask("localip"), replies{shown});
    EXPECT_STREQ(eee()->local_ip_str, "10.0.0.5");
    // A refused value turns the local address off.
    EXPECT_EQ(ask("localip 300.0.0.1"), replies{FAILURE});
    EXPECT_EQ(ask("localip"), replies{"> localip off\n"});
    // The value is cut to 47 characters before it is judged.
    EXPECT_EQ(ask("localip " + std::string(2000, '1')), replies{FAILURE});
    // The refused value is still stored, cut from 2000 digits to 47: a failure switches the
    // address off without emptying the text.
    EXPECT_EQ(strlen(eee()->local_ip_str), 47u);
}

TEST_F(Console, FullAndOversizedDatagramsStayInsideTheBuffer) {
    eee()->main_sock = open_socket(0, 0);
    ASSERT_GE(eee()->main_sock, 0);
    const std::string main_port = std::to_string(udp_local_port(eee()->main_sock));
    // The value sits in the last bytes of a 2048-byte datagram: it is only found if the whole
    // datagram was read and terminated behind its last byte.
    std::string full = "localip" + std::string(2048 - 7 - 8, ' ') + "10.0.0.7";
    // 7 characters of command, 2033 blanks and 8 characters of address make exactly 2048.
    ASSERT_EQ(full.size(), 2048u);
    EXPECT_EQ(ask(full), replies{"> localip 10.0.0.7 (10.0.0.7:" + main_port + ")\n"});
    // One byte more is cut off by the receive: "10.0.0.77" arrives as "10.0.0.7".
    EXPECT_EQ(ask(full.substr(0, 2040) + "10.0.0.77"), replies{"> localip 10.0.0.7 (10.0.0.7:" + main_port + ")\n"});

    const std::string junk(2048, 'x');
    EXPECT_EQ(ask(junk), replies{FRESH_STATS});
    EXPECT_EQ(ask("peers" + junk.substr(5)), (replies{KNOWN_HEADER, PENDING_HEADER}));
    // The 12-byte prefix is intact, so the command is recognised and then fails on its arguments
    // instead of falling through to the statistics.
    EXPECT_EQ(ask("mangle_peer " + junk.substr(12)), replies{FAILURE});
    // Checks just the number of replies, since the text contains whatever level the process
    // currently has.
    EXPECT_EQ(ask("+verb" + junk.substr(5)).size(), 1u);
    // UDP discards what does not fit the receive buffer, so the cut-off bytes do not come back as
    // a second command and there is one reply.
    EXPECT_EQ(ask(std::string(3000, 'y')), replies{FRESH_STATS});
    // The datagram just handled filled the buffer, so its terminator lands at this index. mgmt_buf
    // therefore needs one byte more than RYX_MGMT_BUF_SIZE.
    EXPECT_EQ(eee()->mgmt_buf[RYX_MGMT_BUF_SIZE], '\0');
}

TEST_F(Console, PeerLinesAreBoundedByTheBuffer) {
    // Many peers with the widest texts each get their own datagram; none runs past the buffer.
    for (uint8_t b = 0; b < 200; ++b)
        add_peer(&eee()->pending_peers, b, ryx_sock_t{}, T - 1'000'000'000,
                 {v4_sock(255, 255, 255, 255, 65535), v4_sock(255, 255, 255, 255, 65535)});
    const replies got = ask("peers");
    // 200 peers plus the two headers. The known table is empty, so both headers come first and the
    // peer entries start at index 2.
    ASSERT_EQ(got.size(), 202u);
    for (size_t i = 2; i < got.size(); ++i) EXPECT_LT(got[i].size(), 200u);
    EXPECT_NE(got.back().find("                           255.255.255.255:65535\n"), std::string::npos);
}

// Adds a key file on disk, named after the process id so that test processes running side by side
// do not overwrite each other's file.
class ConsoleReload : public Console {
protected:
    void TearDown() override {
        unlink(path_.c_str());
        // Has to be called explicitly, because this override hides the base version that restores
        // the globals.
        Console::TearDown();
    }
    // The stream is a temporary that truncates the file and closes it at the end of the statement,
    // so the new content is complete on disk before the next reload reads it.
    void write_keys(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
    std::string path_ = "/tmp/edge_console_keys_" + std::to_string(getpid());
};

TEST_F(ConsoleReload, ReloadAnswersOkOrSaysItFailed) {
    // A non-empty keyfile is what makes "reload" a command at all; the last check of this test
    // clears it again.
    snprintf(eee()->keyfile, sizeof(eee()->keyfile), "%s", path_.c_str());
    write_keys("1600000000 2000000000 2 0_00112233445566778899aabbccddeeff\n");
    EXPECT_EQ(ask("reload"), replies{"> OK\n"});
    EXPECT_EQ(ask("reload\n"), replies{"> OK\n"});
    const replies failed{"> NOK reload failed: the key schedule did not load (the log says why)\n"};
    // A file that no longer gives any entry: the loader logs why and the console says it failed.
    write_keys("garbage\n");
    log_capture logs;
    EXPECT_EQ(ask("reload"), failed);
    EXPECT_TRUE(logs.has("Failed to process"));
    // More entries than one load takes: none is loaded, and each one left out is named.
    const auto schedule = [](int entries) {
        std::string text;
        for (int i = 0; i < entries; ++i)
            text += "1600000000 2000000000 2 " + std::to_string(i + 1) + "_00112233445566778899aabbccddeeff\n";
        return text;
    };
    write_keys(schedule(KEYSCHEDULE_MAX_SPECS + 3));
    EXPECT_EQ(ask("reload"), failed);
    for (int line = KEYSCHEDULE_MAX_SPECS + 1; line <= KEYSCHEDULE_MAX_SPECS + 3; ++line)
        EXPECT_TRUE(logs.has("line " + std::to_string(line) + " dropped: a key schedule holds at most"));
    // Line KEYSCHEDULE_MAX_SPECS itself is still within the limit, so it must not be named, even
    // though the load as a whole fails.
    EXPECT_FALSE(logs.has("line " + std::to_string(KEYSCHEDULE_MAX_SPECS) + " dropped"));
    // A schedule of more than 32 entries that fits loads whole.
    write_keys(schedule(40));
    // Also shows that the failed loads before it do not stop a later good one.
    EXPECT_EQ(ask("reload"), replies{"> OK\n"});
    // The same text without its key file set again goes back to being unknown text.
    eee()->keyfile[0] = '\0';
    EXPECT_EQ(ask("reload"), replies{FRESH_STATS});
}

}  // namespace
