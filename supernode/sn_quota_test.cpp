// Admission to a full edge table and the check of community names, through the receive path.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "host/trace.h"
#include "supernode/sn_quota.h"
#include "supernode/sn_test_util.h"

namespace {

constexpr time_t T0 = 1700000000;
constexpr uint8_t COOKIE[4] = {1, 2, 3, 4};

class Quota : public ::testing::Test {
protected:
    trace_state_guard trace_;
    std::unique_ptr<sn_state_t> sn = std::make_unique<sn_state_t>();
    sn_recorder_t rec;
    std::mt19937 rng{7};

    void SetUp() override {
        traceLevel = TRACE_ERROR;   // tens of thousands of refusals: keep their lines out
        sn_init(sn.get(), T0, sn_record_send, &rec);
    }
    // True when the registration was acknowledged.
    bool reg(const char* community, const mac6& mac, const ryx_sock_t& from, time_t now) {
        rec.sent.clear();
        const auto d = register_super(community, mac, 10, COOKIE);
        sn_receive(sn.get(), d.data(), d.size(), &from, now);
        return rec.sent.size() == 1 && rec.sent[0].bytes.size() > 3 && rec.sent[0].bytes[3] == MSG_TYPE_REGISTER_SUPER_ACK;
    }
    mac6 random_mac() {
        mac6 m;
        for (auto& b : m.b) b = static_cast<uint8_t>(rng());
        m.b[0] = static_cast<uint8_t>((m.b[0] & 0xfe) | 0x02);
        return m;
    }
    size_t held_by(const ryx_sock_t& addr) {
        size_t n = 0;
        for (const auto& [k, e] : sn->table.edges)
            if (memcmp(e.sock.addr, addr.addr, 4) == 0) ++n;
        return n;
    }
};

// 50,000 registrations with random MACs from one address in under 3 s: the address ends up with
// the table, yet a new edge from elsewhere registers with its first REGISTER_SUPER, and stays
// registered while the flood goes on; the flooding address never gets more than it had.
TEST_F(Quota, OneFloodingAddressCannotKeepANewEdgeOut) {
    const ryx_sock_t flooder = v4_sock(203, 0, 113, 66, 4000);
    const ryx_sock_t site = v4_sock(192, 0, 2, 11, 40001);
    const mac6 newcomer{{0x02, 0, 0, 0, 0, 0x0a}};
    for (int i = 0; i < 50000; ++i) reg("net", random_mac(), flooder, T0 + i / 17000);
    ASSERT_EQ(sn->table.edges.size(), SN_MAX_EDGES);
    EXPECT_TRUE(reg("net", newcomer, site, T0 + 3));
    EXPECT_EQ(held_by(flooder), SN_MAX_EDGES - 1);
    for (int i = 0; i < 5000; ++i) reg("net", random_mac(), flooder, T0 + 3);
    EXPECT_EQ(held_by(flooder), SN_MAX_EDGES - 1);
    EXPECT_NE(sn_table_find(&sn->table, community16("net").b, newcomer.b, T0 + 3), nullptr);
    EXPECT_TRUE(reg("net", newcomer, site, T0 + 4));   // and refreshes as before
}

// Who gets a place in a full table of 64: a table of holders and one newcomer each.
TEST_F(Quota, FairShareAndReserveDecideWhoGetsAPlace) {
    const ryx_sock_t X = v4_sock(203, 0, 113, 1, 1000), Y = v4_sock(203, 0, 113, 2, 1000),
                     Z = v4_sock(203, 0, 113, 3, 1000), N = v4_sock(198, 51, 100, 1, 1000);
    struct holding {
        ryx_sock_t from;
        size_t count;
    };
    struct Case {
        const char* what;
        std::vector<holding> holders;   // all in community "big"
        ryx_sock_t newcomer;
        const char* community;
        bool admitted;
        const ryx_sock_t* loser;        // whose entry made room
    };
    const Case cases[] = {
        {"an address with none against one with all", {{X, 64}}, N, "big", true, &X},
        {"the flooder itself", {{X, 64}}, X, "big", false, nullptr},
        {"two equal holders: neither takes from the other", {{X, 32}, {Y, 32}}, Y, "big", false, nullptr},
        {"a lighter holder takes from the heaviest", {{X, 40}, {Y, 24}}, Y, "big", true, &X},
        {"one apart: no turn-taking", {{X, 32}, {Y, 31}, {Z, 1}}, Y, "big", false, nullptr},
        {"one apart, but a community below its reserve", {{X, 32}, {Y, 31}, {Z, 1}}, Y, "small", true, &X},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sn_init(sn.get(), T0, sn_record_send, &rec);
        sn->quota.reset();
        sn->table.max_edges = 64;
        for (const holding& h : c.holders)
            for (size_t i = 0; i < h.count; ++i) ASSERT_TRUE(reg("big", random_mac(), h.from, T0));
        std::vector<size_t> before;
        for (const holding& h : c.holders) before.push_back(held_by(h.from));
        const size_t newcomer_before = held_by(c.newcomer);
        EXPECT_EQ(reg(c.community, random_mac(), c.newcomer, T0 + 1), c.admitted);
        EXPECT_EQ(sn->table.edges.size(), 64u);
        EXPECT_EQ(held_by(c.newcomer), newcomer_before + (c.admitted ? 1 : 0));
        for (size_t i = 0; i < c.holders.size(); ++i) {
            const ryx_sock_t& h = c.holders[i].from;
            if (memcmp(h.addr, c.newcomer.addr, 4) == 0) continue;
            const bool lost = c.loser != nullptr && memcmp(c.loser->addr, h.addr, 4) == 0;
            EXPECT_EQ(held_by(h), before[i] - (lost ? 1 : 0)) << i;
        }
    }
}

// A table with room, and a refresh in a full one, never evict anybody.
TEST_F(Quota, RoomOrARefreshEvictsNobody) {
    sn->table.max_edges = 8;
    const ryx_sock_t X = v4_sock(203, 0, 113, 1, 1000), N = v4_sock(198, 51, 100, 1, 1000);
    const mac6 own = random_mac();
    ASSERT_TRUE(reg("net", own, N, T0));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(reg("net", random_mac(), X, T0));
    EXPECT_EQ(held_by(X), 7u);
    EXPECT_TRUE(reg("net", own, N, T0 + 1));
    EXPECT_EQ(held_by(X), 7u);
    EXPECT_EQ(held_by(N), 1u);
}

// Names with control bytes, or bytes hidden after the end, are refused; any other name is
// registered and shown escaped in the log and on the console.
TEST_F(Quota, CommunityNamesWithControlBytesAreRefused) {
    traceLevel = TRACE_NORMAL;
    struct Case {
        std::vector<uint8_t> name;   // the 16 bytes, NUL-padded
        bool ok;
        const char* shown;           // in the log line
    };
    auto pad = [](std::initializer_list<uint8_t> b) {
        std::vector<uint8_t> v(b);
        v.resize(16, 0);
        return v;
    };
    const Case cases[] = {
        {pad({'n', 'e', 't', 0x01}), false, "net\\x01"},
        {pad({0x1b, '[', '3', '1', 'm', 'x'}), false, "\\x1b[31mx"},
        {pad({'a', 0x7f}), false, "a\\x7f"},
        {pad({'a', '\n', 'b'}), false, "a\\x0ab"},
        {pad({'o', 'k', 0, 'h', 'i', 'd'}), false, "ok"},
        {pad({'c', 'a', 'f', 0xc3, 0xa9}), true, "caf\\xc3\\xa9"},
        {pad({'i', 't', '\'', 's'}), true, "it\\x27s"},
    };
    const ryx_sock_t from = v4_sock(192, 0, 2, 11, 40001);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        auto d = register_super("x", mac6{{0x02, 0, 0, 0, 0, 1}}, 10, COOKIE);
        for (size_t i = 0; i < 16; ++i) d[4 + i] = c.name[i];
        rec.sent.clear();
        testing::internal::CaptureStdout();
        sn_receive(sn.get(), d.data(), d.size(), &from, T0);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec.sent.size(), c.ok ? 1u : 0u);
        EXPECT_NE(log.find(std::string("'") + c.shown + "'"), std::string::npos) << log;
        for (char ch : log) EXPECT_FALSE(static_cast<uint8_t>(ch) < 0x20 && ch != '\n') << log;
        EXPECT_EQ(sn_table_find(&sn->table, c.name.data(), d.data() + 28, T0) != nullptr, c.ok);
    }
}

}  // namespace
