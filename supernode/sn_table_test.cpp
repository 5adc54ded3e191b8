// The edge table: keys, lifetimes, the cap and the text form of community names.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "supernode/sn_test_util.h"

namespace {

// The times in these tests are offsets from this fixed value, handed to the table as its current
// time, so expiry is tested without waiting.
constexpr time_t T0 = 1700000000;

// Fields not set here stay zero. Only the last MAC byte varies, so the same byte under two
// communities gives the same MAC.
sn_edge_t edge(const char* community, uint8_t last_mac_byte, const ryx_sock_t& sock, time_t seen, time_t life = 60) {
    sn_edge_t e{};
    memcpy(e.community, community16(community).b, 16);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last_mac_byte};
    memcpy(e.mac, mac, 6);
    e.sock = sock;
    e.last_seen = seen;
    e.lifetime = life;
    return e;
}

// Lets a temporary be passed where a pointer is wanted. The pointer is good only until the end of
// the full expression, which suffices because sn_table_update stores a copy of the record.
const sn_edge_t* ptr(const sn_edge_t& e) { return &e; }

TEST(SnTable, CommunityAndMacTogetherAreTheKey) {
    sn_table_t t;
    sn_table_init(&t, 16, 7);
    const sn_edge_t a_net = edge("net", 1, v4_sock(192, 0, 2, 1, 1000), T0);
    const sn_edge_t a_other = edge("other", 1, v4_sock(192, 0, 2, 2, 2000), T0);
    EXPECT_EQ(sn_table_update(&t, &a_net, T0), 1);
    EXPECT_EQ(sn_table_update(&t, &a_other, T0), 1) << "same MAC in another community is another edge";
    EXPECT_EQ(sn_table_update(&t, &a_net, T0 + 1), 0) << "refresh";
    EXPECT_EQ(t.edges.size(), 2u);
    EXPECT_EQ(sn_table_communities(&t), 2u);

    const sn_edge_t* found = sn_table_find(&t, community16("other").b, a_net.mac, T0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sock.port, 2000);
    // Names are zero-padded to 16 bytes and compared whole, so "nett" differs from "net" in its
    // fourth byte and finds nothing.
    EXPECT_EQ(sn_table_find(&t, community16("nett").b, a_net.mac, T0), nullptr);

    const ryx_sock_t s1 = v4_sock(192, 0, 2, 1, 1000), s2 = v4_sock(192, 0, 2, 2, 2000);
    EXPECT_TRUE(sn_table_has_sender(&t, community16("net").b, &s1, T0));
    // s2 does belong to a live edge, but in "other"; the search walks only the members of the
    // community it is given.
    EXPECT_FALSE(sn_table_has_sender(&t, community16("net").b, &s2, T0));
    EXPECT_TRUE(sn_table_has_community(&t, community16("other").b, T0));
    EXPECT_FALSE(sn_table_has_community(&t, community16("ghost").b, T0));
}

TEST(SnTable, ExpiredEntriesAreInvisibleAndMakeRoomWhenFull) {
    sn_table_t t;
    sn_table_init(&t, 2, 7);
    const sn_edge_t a = edge("net", 1, v4_sock(192, 0, 2, 1, 1000), T0, 60);
    const sn_edge_t b = edge("net", 2, v4_sock(192, 0, 2, 2, 1000), T0 + 30, 60);
    const sn_edge_t c = edge("net", 3, v4_sock(192, 0, 2, 3, 1000), T0 + 61, 60);
    ASSERT_EQ(sn_table_update(&t, &a, T0), 1);
    ASSERT_EQ(sn_table_update(&t, &b, T0 + 30), 1);
    // An entry is still live at exactly last_seen + lifetime, here T0+60, so the purge that a full
    // table triggers frees nothing and the update is refused.
    EXPECT_EQ(sn_table_update(&t, &c, T0 + 60), -1) << "full, nothing expired yet";
    EXPECT_NE(sn_table_find(&t, a.community, a.mac, T0 + 60), nullptr);
    // The lookup only hides a; its record keeps its place until the update below purges it.
    EXPECT_EQ(sn_table_find(&t, a.community, a.mac, T0 + 61), nullptr);
    const ryx_sock_t sa = a.sock;
    EXPECT_FALSE(sn_table_has_sender(&t, a.community, &sa, T0 + 61));
    EXPECT_EQ(sn_table_update(&t, &c, T0 + 61), 1) << "a's room is reused";
    EXPECT_EQ(t.edges.size(), 2u);
    EXPECT_EQ(sn_table_purge(&t, T0 + 91), 1u) << "b expires at T0+90";
    EXPECT_EQ(t.edges.size(), 1u);
}

TEST(SnTable, TablesSharingTheCapKeepTheirOwnPlaces) {
    std::atomic<size_t> held{0}, pool{0};
    sn_table_t a, b;
    for (sn_table_t* t : {&a, &b}) {
        sn_table_init(t, 16, 7);
        // With shared_size set, the limit of 16 passed here is no longer consulted. The places add
        // up to the same number: 4 for each table plus a pool of 8.
        t->shared_size = &held;
        t->own_places = 4;
        t->pool_places = 8;
        t->pool_used = &pool;
    }
    const ryx_sock_t s = v4_sock(192, 0, 2, 1, 1000);
    int taken = 0;
    // Entries 1 to 4 take a's own places, 5 to 12 raise the pool count from 0 to 8, and from the
    // 13th on each is refused. The lifetime of 10 lets them expire before b's.
    for (uint8_t i = 1; i <= 40; ++i) taken += sn_table_update(&a, ptr(edge("flood", i, s, T0, 10)), T0) == 1;
    EXPECT_EQ(taken, 12) << "its own places and the whole pool";
    EXPECT_FALSE(sn_table_has_room(&a));
    EXPECT_TRUE(sn_table_has_room(&b)) << "b's own places are still free";
    taken = 0;
    for (uint8_t i = 1; i <= 10; ++i) taken += sn_table_update(&b, ptr(edge("quiet", i, s, T0)), T0) == 1;
    EXPECT_EQ(taken, 4);
    EXPECT_EQ(held.load(), 16u);
    // a's entries expire: the pool is free again, and b draws on it.
    EXPECT_EQ(sn_table_purge(&a, T0 + 11), 12u);
    // a drew 12 - 4 = 8 places on the pool, and the purge returns exactly those.
    EXPECT_EQ(pool.load(), 0u);
    EXPECT_EQ(sn_table_update(&b, ptr(edge("quiet", 11, s, T0 + 11)), T0 + 11), 1);
    EXPECT_EQ(pool.load(), 1u);
    // 16 held, less a's 12, plus b's new one.
    EXPECT_EQ(held.load(), 5u);
}

TEST(SnTable, LifetimeIsThreeIntervalsWithinBounds) {
    const struct {
        uint16_t interval;
        time_t lifetime;
    } cases[] = {{0, 60}, {10, 60}, {20, 60}, {21, 63}, {120, 360}, {200, 600}, {65535, 600}};
    // An interval of 21 gives 63, 10 would give 30 and is raised to 60, and 65535 is cut to 600.
    for (const auto& c : cases) EXPECT_EQ(sn_lifetime_for(c.interval), c.lifetime) << c.interval;
}

TEST(SnTable, CommunityTextEscapesWhatIsNotPrintable) {
    const struct {
        uint8_t bytes[16];
        const char* text;
    } cases[] = {
        {{'n', 'e', 't'}, "net"},
        {{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}, "0123456789abcdef"},
        {{'a', 0x01, '\'', '\\', 0xff, '%', 'n'}, "a\\x01\\x27\\x5c\\xff%n"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff"},
    };
    for (const auto& c : cases) {
        char out[SN_COMMUNITY_TEXT + 8];
        // The filler makes an overrun visible: the longest text is 16 bytes at four characters
        // each plus the terminator, 65 in all, and the byte just past SN_COMMUNITY_TEXT must keep
        // its 'Z'.
        memset(out, 'Z', sizeof(out));
        EXPECT_STREQ(sn_community_str(out, c.bytes), c.text);
        EXPECT_EQ(out[SN_COMMUNITY_TEXT], 'Z') << "wrote past the documented size";
    }
}

}  // namespace
