// Receive path of the supernode, driven with hand-built datagrams and made-up times.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "host/trace.h"
#include "supernode/sn_test_util.h"

namespace {

// Time is handed in by the caller: the tests pass T0 or T0 plus an offset to sn_init, sn_receive
// and sn_purge, so expiry can be checked to the second without waiting.
constexpr time_t T0 = 1700000000;
// Four different bytes, so an acknowledgement that reorders or cuts the cookie fails the byte
// comparison.
constexpr uint8_t COOKIE[4] = {0x11, 0x22, 0x33, 0x44};

// A first octet of 0x02 has the group bit clear, which makes these unicast addresses. MAC_BCAST
// and MAC_MCAST have that bit set (0xff and 0x01), which matters both for registering and for
// relaying.
const mac6 MAC_A{{0x02, 0, 0, 0, 0, 0x0a}};
const mac6 MAC_B{{0x02, 0, 0, 0, 0, 0x0b}};
const mac6 MAC_C{{0x02, 0, 0, 0, 0, 0x0c}};
const mac6 MAC_E{{0x02, 0, 0, 0, 0, 0x0e}};
const mac6 MAC_UNKNOWN{{0x02, 0, 0, 0, 0, 0x99}};
const mac6 MAC_BCAST{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const mac6 MAC_MCAST{{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}};

// Address and port both differ between edges, so a mix-up of either shows. Port 40001 is 0x9c41
// and appears as 0x9c, 0x41 in the expected datagrams below. SOCK_X is the stranger: no test
// registers it.
const ryx_sock_t SOCK_A = v4_sock(192, 0, 2, 11, 40001);
const ryx_sock_t SOCK_B = v4_sock(192, 0, 2, 12, 40002);
const ryx_sock_t SOCK_C = v4_sock(192, 0, 2, 13, 40003);
const ryx_sock_t SOCK_D = v4_sock(192, 0, 2, 14, 40004);
const ryx_sock_t SOCK_E = v4_sock(192, 0, 2, 15, 40005);
const ryx_sock_t SOCK_X = v4_sock(203, 0, 113, 9, 5000);

// Four address bytes are the whole address for IPv4, and every socket compared in these tests is
// IPv4. Comparing IPv6 sockets would need all sixteen bytes.
bool same_sock(const ryx_sock_t& a, const ryx_sock_t& b) {
    return a.family == b.family && a.port == b.port && memcmp(a.addr, b.addr, 4) == 0;
}

// Each test gets a fresh supernode and recorder. A test feeds a datagram through rx() and then
// reads what was sent from rec.sent, which keeps growing until it is cleared; a test that counts
// replies therefore has to clear it between steps.
class SupernodeRx : public ::testing::Test {
protected:
    std::unique_ptr<sn_state_t> sn = std::make_unique<sn_state_t>();
    sn_recorder_t rec;

    // The send callback gets &rec as its context, so what the supernode sends ends up in rec.sent,
    // where the tests find it as soon as rx() returns.
    void SetUp() override { sn_init(sn.get(), T0, sn_record_send, &rec); }

    // Hands over an exactly sized heap copy, so the sanitizer sees any read past the datagram.
    void rx(const std::vector<uint8_t>& d, const ryx_sock_t& from, time_t now = T0) {
        // An empty datagram still gets one byte of storage, while the length passed on stays 0.
        // The copy is skipped then, because data() of an empty vector may be null.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + (d.empty() ? 1 : 0)]);
        if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
        // The supernode works on the copy, which is freed on return. The caller's datagram stays
        // unchanged, so it can serve as the expected value afterwards, and nothing in the
        // supernode may keep a pointer into the buffer.
        sn_receive(sn.get(), copy.get(), d.size(), &from, now);
    }

    // Registers an edge as preparation and wipes rec.sent, including anything recorded before the
    // call. The default interval of 10 gives a lifetime of 60 seconds. A failed ASSERT here leaves
    // this helper, not the test that called it, so the test runs on after the failure is recorded.
    void reg(const char* community, const mac6& mac, const ryx_sock_t& from, time_t now = T0,
             const ryx_sock_t* local = nullptr, uint16_t interval = 10) {
        const size_t before = rec.sent.size();
        rx(register_super(community, mac, interval, COOKIE, local), from, now);
        ASSERT_EQ(rec.sent.size(), before + 1) << "registration not acknowledged";
        rec.sent.clear();
    }
};

TEST_F(SupernodeRx, RegisterSuperIsAckedWithCookieMacLifetimeAndExternalSocket) {
    rx(register_super("net", MAC_A, 20, COOKIE), SOCK_A);
    ASSERT_EQ(rec.sent.size(), 1u);
    // The socket takes eight bytes: two zero bytes, the port in network order and the four address
    // bytes. The full message is 4 + 16 + 4 + 6 + 2 + 8 + 1 = 41 bytes.
    const std::vector<uint8_t> want = {
        0x02, 0x02, 0x00, 0x06,                                       // version, ttl, REGISTER_SUPER_ACK
        'n',  'e',  't',  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // community
        0x11, 0x22, 0x33, 0x44,                                       // cookie echoed
        0x02, 0x00, 0x00, 0x00, 0x00, 0x0a,                           // edge MAC
        0x00, 0x3c,                                                   // lifetime 60 = 3 x 20
        0x00, 0x00, 0x9c, 0x41, 192, 0, 2, 11,                        // external socket 192.0.2.11:40001
        0x00};                                                        // no backup supernode
    // Comparing the whole datagram also catches bytes too many at the end, which checks of single
    // fields would let through.
    EXPECT_EQ(rec.sent[0].bytes, want);
    EXPECT_TRUE(same_sock(rec.sent[0].dest, SOCK_A));
    EXPECT_EQ(sn->stats.reg_super, 1u);
    EXPECT_NE(sn_table_find(&sn->table, community16("net").b, MAC_A.b, T0), nullptr);
}

// A refusal has three marks, all checked: no reply, one more drop counted, and no entry left in
// the table.
TEST_F(SupernodeRx, RegistrationsThatNoEdgeCouldOwnAreRefused) {
    struct bad_case {
        const char* what;
        std::vector<uint8_t> datagram;
    };
    // The last argument is the token length; 33 is the first value over the limit of 32.
    std::vector<uint8_t> long_token = register_super("net", MAC_A, 10, COOKIE, nullptr, 33);
    std::vector<uint8_t> wrong_version = register_super("net", MAC_A, 10, COOKIE);
    // Byte 0 is the protocol version. The messages in use carry 2, so this datagram differs from
    // an acceptable one in that byte alone.
    wrong_version[0] = 3;
    const bad_case cases[] = {
        {"zero MAC", register_super("net", mac6{{0, 0, 0, 0, 0, 0}}, 10, COOKIE)},
        {"broadcast MAC", register_super("net", MAC_BCAST, 10, COOKIE)},
        {"multicast MAC", register_super("net", MAC_MCAST, 10, COOKIE)},
        {"empty community", register_super("", MAC_A, 10, COOKIE)},
        {"token over 32 bytes", long_token},
        {"wrong version", wrong_version},
    };
    // Counts along from the zero of a fresh supernode. Each case must add exactly one, so a
    // datagram counted twice fails as surely as one not counted.
    uint32_t dropped = 0;
    for (const bad_case& c : cases) {
        rx(c.datagram, SOCK_A);
        EXPECT_TRUE(rec.sent.empty()) << c.what;
        EXPECT_EQ(sn->stats.dropped, ++dropped) << c.what;
    }
    EXPECT_TRUE(sn->table.edges.empty());
}

TEST_F(SupernodeRx, RegistrationWithTokenAndLocalSocketIsAccepted) {
    const ryx_sock_t local = v4_sock(10, 1, 1, 2, 40001);
    // Token and local socket together: the four token bytes lie in front of the socket, so a
    // parser that assumed an empty token would read the socket from the wrong offset.
    rx(register_super("net", MAC_A, 10, COOKIE, &local, 4), SOCK_A);
    ASSERT_EQ(rec.sent.size(), 1u);
    const sn_edge_t* e = sn_table_find(&sn->table, community16("net").b, MAC_A.b, T0);
    // Must be an ASSERT, since the next line dereferences e.
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(same_sock(e->local_sock, local)) << "the token length must be skipped before the socket";
}

TEST_F(SupernodeRx, PeerInfoCarriesLocalSocketOnlyWhenAnnounced) {
    const ryx_sock_t local_a = v4_sock(10, 1, 1, 2, 40001);
    // The port is set and the address is zero, so this shows that the address alone decides
    // whether the local socket is passed on.
    const ryx_sock_t zero_local = v4_sock(0, 0, 0, 0, 40003);
    reg("net", MAC_A, SOCK_A, T0, &local_a);
    reg("net", MAC_B, SOCK_B);
    reg("net", MAC_C, SOCK_C, T0, &zero_local);

    // The first MAC is the one asking, the second the one asked about; the answer goes back to B
    // and describes A.
    rx(query_peer("net", MAC_B, MAC_A), SOCK_B);
    ASSERT_EQ(rec.sent.size(), 1u);
    const std::vector<uint8_t> with_local = {
        0x02, 0x02, 0x00, 0x09, 'n', 'e', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x01,                              // flags: local socket follows
        0x00, 0x78,                              // timeout 120
        0x02, 0x00, 0x00, 0x00, 0x00, 0x0a,      // MAC of A
        0x00, 0x00, 0x9c, 0x41, 192, 0, 2, 11,   // public socket of A
        0x00, 0x00, 0x9c, 0x41, 10, 1, 1, 2};    // local socket of A
    EXPECT_EQ(rec.sent[0].bytes, with_local);
    EXPECT_TRUE(same_sock(rec.sent[0].dest, SOCK_B));
    rec.sent.clear();

    rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    ASSERT_EQ(rec.sent.size(), 1u);
    const std::vector<uint8_t> without_local = {
        0x02, 0x02, 0x00, 0x09, 'n', 'e', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0x00, 0x78, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x9c, 0x42, 192, 0, 2, 12};
    EXPECT_EQ(rec.sent[0].bytes, without_local);
    rec.sent.clear();

    // A local socket with a zero address is useless to a peer and is not passed on.
    rx(query_peer("net", MAC_A, MAC_C), SOCK_A);
    ASSERT_EQ(rec.sent.size(), 1u);
    // 20 bytes of header and community, 2 of flags, 2 of timeout, 6 of MAC and 8 of public socket
    // make 38. A local socket would make it 46.
    EXPECT_EQ(rec.sent[0].bytes.size(), 38u);
    // Bytes 20 and 21 hold the flags; the bit announcing a local socket is in the second of them
    // and must agree with the length.
    EXPECT_EQ(rec.sent[0].bytes[21], 0x00);
    EXPECT_EQ(sn->stats.peer_info, 3u);
}

TEST_F(SupernodeRx, QueryPeerGetsNoAnswerForUnknownTargetsForeignCommunitiesOrStrangers) {
    reg("net", MAC_A, SOCK_A);
    reg("net", MAC_B, SOCK_B);
    reg("other", MAC_E, SOCK_E);
    struct no_answer_case {
        const char* what;
        std::vector<uint8_t> datagram;
        ryx_sock_t from;
        // Silence has two kinds. A registered sender asking for a target its community lacks gets
        // no answer but is not counted as a drop; a sender that fails the registration check is.
        bool counts_as_drop;
    };
    const no_answer_case cases[] = {
        {"unknown target", query_peer("net", MAC_A, MAC_UNKNOWN), SOCK_A, false},
        {"target in another community", query_peer("other", MAC_E, MAC_A), SOCK_E, false},
        {"sender not registered", query_peer("net", MAC_UNKNOWN, MAC_A), SOCK_X, true},
        {"sender claims a MAC from another socket", query_peer("net", MAC_B, MAC_A), SOCK_X, true},
        {"community nobody registered", query_peer("ghost", MAC_A, MAC_B), SOCK_A, true},
    };
    for (const no_answer_case& c : cases) {
        // Read anew for every case, because only some of them raise the counter.
        const uint32_t dropped = sn->stats.dropped;
        rx(c.datagram, c.from);
        EXPECT_TRUE(rec.sent.empty()) << c.what;
        EXPECT_EQ(sn->stats.dropped, dropped + (c.counts_as_drop ? 1 : 0)) << c.what;
    }
}

TEST_F(SupernodeRx, PacketRelayRules) {
    reg("net", MAC_A, SOCK_A);
    reg("net", MAC_B, SOCK_B);
    reg("net", MAC_C, SOCK_C);
    // Another community uses B's MAC too: the two must never see each other's frames.
    reg("other", MAC_B, SOCK_D);
    reg("other", MAC_E, SOCK_E);

    struct relay_case {
        const char* what;
        const char* community;
        mac6 dst, src;
        ryx_sock_t from;
        // The sockets that must get a copy, in any order; empty means that nothing may be sent.
        std::vector<ryx_sock_t> to;
    };
    // The refusals differ in what is wrong with the sender: MAC_E from SOCK_E is registered, but
    // in "other", so it may not send into "net"; MAC_A is registered in "net", but not from
    // SOCK_X. Both the community and the socket have to match.
    const relay_case cases[] = {
        {"unicast to its owner", "net", MAC_B, MAC_A, SOCK_A, {SOCK_B}},
        {"broadcast to all others", "net", MAC_BCAST, MAC_A, SOCK_A, {SOCK_B, SOCK_C}},
        {"multicast to all others", "net", MAC_MCAST, MAC_B, SOCK_B, {SOCK_A, SOCK_C}},
        {"unknown unicast to all others", "net", MAC_UNKNOWN, MAC_C, SOCK_C, {SOCK_A, SOCK_B}},
        {"never back to the sender", "net", MAC_A, MAC_A, SOCK_A, {}},
        {"same MAC, other community", "other", MAC_B, MAC_E, SOCK_E, {SOCK_D}},
        {"broadcast stays in its community", "other", MAC_BCAST, MAC_E, SOCK_E, {SOCK_D}},
        {"unregistered sender", "net", MAC_BCAST, MAC_UNKNOWN, SOCK_X, {}},
        {"sender of another community", "net", MAC_A, MAC_E, SOCK_E, {}},
        {"registered MAC from a stranger's socket", "net", MAC_B, MAC_A, SOCK_X, {}},
        {"community nobody registered", "ghost", MAC_BCAST, MAC_A, SOCK_A, {}},
    };
    for (const relay_case& c : cases) {
        rec.sent.clear();
        const std::vector<uint8_t> d = packet(c.community, c.dst, c.src);
        rx(d, c.from);
        // With the count equal and each of the distinct expected sockets found below, the
        // recipients are exactly the listed ones, whatever the order of sending.
        ASSERT_EQ(rec.sent.size(), c.to.size()) << c.what;
        for (const ryx_sock_t& want : c.to) {
            auto hit = std::find_if(rec.sent.begin(), rec.sent.end(),
                                    [&](const sn_sent_t& s) { return same_sock(s.dest, want); });
            ASSERT_NE(hit, rec.sent.end()) << c.what << ": missing a recipient";
            // Only the relayed flag differs: type word 0x0003 becomes 0x0023.
            std::vector<uint8_t> expect = d;
            // The rest of the datagram, the ttl in byte 1 included, must go out as it came in.
            expect[3] = 0x23;
            EXPECT_EQ(hit->bytes, expect) << c.what;
        }
    }
}

TEST_F(SupernodeRx, RegistrationExpiresAfterThreeIntervalsButNotBeforeAMinute) {
    // A lives through T0 + 60 and is expired from T0 + 61; B, with 3 x 30, lives through T0 + 90.
    // The gap lets A expire while B is still there to send to it and ask about it.
    reg("net", MAC_A, SOCK_A, T0, nullptr, 10);   // 3 x 10 is raised to 60
    reg("net", MAC_B, SOCK_B, T0, nullptr, 30);   // 90
    const std::vector<uint8_t> a_to_b = packet("net", MAC_B, MAC_A);
    const std::vector<uint8_t> b_to_a = packet("net", MAC_A, MAC_B);

    rx(b_to_a, SOCK_B, T0 + 60);
    EXPECT_EQ(rec.sent.size(), 1u) << "still registered at its last second";
    rec.sent.clear();
    // No purge has run yet, so A is still in the table. The checks at T0 + 61 show that expiry is
    // judged by time on each use and does not depend on the entry having been removed.
    rx(b_to_a, SOCK_B, T0 + 61);
    EXPECT_TRUE(rec.sent.empty()) << "expired edge must get nothing, not even a fan-out";
    rx(a_to_b, SOCK_A, T0 + 61);
    EXPECT_TRUE(rec.sent.empty()) << "expired edge may not send";
    rx(query_peer("net", MAC_B, MAC_A), SOCK_B, T0 + 61);
    EXPECT_TRUE(rec.sent.empty()) << "expired edge is not described";

    // The purge removes A alone and reports how many entries it took out; B stays.
    EXPECT_EQ(sn_purge(sn.get(), T0 + 61), 1u);
    EXPECT_EQ(sn->stats.expired, 1u);
    EXPECT_EQ(sn->table.edges.size(), 1u);

    // A refresh restarts the lifetime from the refresh.
    reg("net", MAC_B, SOCK_B, T0 + 80, nullptr, 30);
    // Refreshed at T0 + 80 with a lifetime of 90, B is valid through T0 + 170, so the purge leaves
    // it there and takes it one second later.
    EXPECT_EQ(sn_purge(sn.get(), T0 + 170), 0u);
    EXPECT_EQ(sn_purge(sn.get(), T0 + 171), 1u);
}

TEST_F(SupernodeRx, ReRegistrationFromANewSocketMovesTheEdge) {
    reg("net", MAC_A, SOCK_A);
    reg("net", MAC_B, SOCK_B);
    reg("net", MAC_A, SOCK_C, T0 + 5);   // restarted behind a new NAT mapping
    rx(packet("net", MAC_A, MAC_B), SOCK_B, T0 + 6);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(rec.sent[0].dest, SOCK_C));
    // Community and MAC identify an edge, not its socket: the second registration of A replaces
    // the first, leaving two entries rather than three.
    EXPECT_EQ(sn->table.edges.size(), 2u);
}

TEST_F(SupernodeRx, TableCapRefusesNewEdgesButStillRefreshesKnownOnes) {
    sn->table.max_edges = 8;
    // These eight fill the table. With the default interval they all expire after T0 + 60, which
    // the last step of this test relies on.
    for (uint8_t i = 0; i < 8; ++i) reg("net", mac6{{0x02, 1, 0, 0, 0, i}}, v4_sock(192, 0, 2, 100, 41000 + i));

    // A ninth MAC while the other eight are alive: it gets no acknowledgement and is counted in
    // reg_refused.
    rx(register_super("net", mac6{{0x02, 1, 0, 0, 0, 8}}, 10, COOKIE), v4_sock(192, 0, 2, 100, 41008), T0 + 1);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(sn->stats.reg_refused, 1u);
    EXPECT_EQ(sn->table.edges.size(), 8u);

    // Edge 3 now lives through T0 + 90, while the other seven still end at T0 + 60.
    rx(register_super("net", mac6{{0x02, 1, 0, 0, 0, 3}}, 10, COOKIE), v4_sock(192, 0, 2, 100, 41003), T0 + 30);
    EXPECT_EQ(rec.sent.size(), 1u) << "a known edge refreshes even when the table is full";
    rec.sent.clear();

    // Once the others have expired a newcomer gets their room, without waiting for the purge.
    rx(register_super("net", mac6{{0x02, 1, 0, 0, 0, 8}}, 10, COOKIE), v4_sock(192, 0, 2, 100, 41008), T0 + 61);
    EXPECT_EQ(rec.sent.size(), 1u);
    // The refreshed edge 3 and the newcomer. The seven expired entries were removed by the
    // registration itself, as sn_purge is not called here.
    EXPECT_EQ(sn->table.edges.size(), 2u);
}

TEST_F(SupernodeRx, EveryTruncatedMessageIsDroppedWithoutReadingPastIt) {
    const ryx_sock_t local4 = v4_sock(10, 1, 1, 2, 40001);
    ryx_sock_t local6{};
    local6.family = AF_RYX_INET6;
    local6.port = 40001;
    // Fills the address with 0x20 to 0x2f, so it is not zero and the longer IPv6 form of the
    // socket is swept as well.
    for (int i = 0; i < 16; ++i) local6.addr[i] = static_cast<uint8_t>(0x20 + i);
    struct sweep_case {
        const char* what;
        std::vector<uint8_t> datagram;
        ryx_sock_t from;
        // SIZE_MAX means that no shorter prefix is acceptable: a message that announces a socket
        // or token must contain it whole.
        size_t shortest_sent;   // prefixes at least this long are valid on their own
    };
    // From 36 bytes on, a cut PACKET is simply one with a shorter payload, so it must be relayed
    // at the length it arrived with.
    const std::vector<uint8_t> pkt = packet("net", MAC_B, MAC_A);
    const sweep_case cases[] = {
        {"REGISTER_SUPER", register_super("net", MAC_C, 10, COOKIE), SOCK_C, 38},
        {"REGISTER_SUPER + IPv4 local", register_super("net", MAC_C, 10, COOKIE, &local4), SOCK_C, SIZE_MAX},
        {"REGISTER_SUPER + IPv6 local", register_super("net", MAC_C, 10, COOKIE, &local6), SOCK_C, SIZE_MAX},
        {"REGISTER_SUPER + token", register_super("net", MAC_C, 10, COOKIE, nullptr, 7), SOCK_C, SIZE_MAX},
        {"QUERY_PEER", query_peer("net", MAC_A, MAC_B), SOCK_A, 32},
        {"PACKET", pkt, SOCK_A, 36},
    };
    for (const sweep_case& c : cases) {
        for (size_t len = 0; len < c.datagram.size(); ++len) {
            rec.sent.clear();
            // Starts over for every length. A prefix of REGISTER_SUPER that is accepted adds C,
            // and without the reset the next lengths would no longer find the two edges expected
            // below.
            sn_init(sn.get(), T0, sn_record_send, &rec);
            reg("net", MAC_A, SOCK_A);
            reg("net", MAC_B, SOCK_B);
            // Taken after the setup, so that only the drop caused by the prefix is measured.
            const uint32_t dropped = sn->stats.dropped;
            rx(std::vector<uint8_t>(c.datagram.begin(), c.datagram.begin() + static_cast<long>(len)), c.from);
            if (len >= c.shortest_sent) {
                ASSERT_EQ(rec.sent.size(), 1u) << c.what << " len " << len;
                // Comparing through std::string compares the text; two plain char pointers would
                // be compared by address.
                if (c.what == std::string("PACKET")) {
                    EXPECT_EQ(rec.sent[0].bytes.size(), len);
                }
            } else {
                EXPECT_TRUE(rec.sent.empty()) << c.what << " len " << len;
                EXPECT_EQ(sn->stats.dropped, dropped + 1) << c.what << " len " << len;
                EXPECT_EQ(sn->table.edges.size(), 2u) << c.what << " len " << len;
            }
        }
        // And the whole message is accepted.
        rec.sent.clear();
        rx(c.datagram, c.from);
        EXPECT_EQ(rec.sent.size(), 1u) << c.what << " complete";
    }
}

TEST_F(SupernodeRx, MessagesMeantForEdgesAndOversizedDatagramsAreDropped) {
    reg("net", MAC_A, SOCK_A);
    reg("net", MAC_B, SOCK_B);
    // Type 3, the PACKET the datagram really is, is left out. 31 is the highest value below the
    // relayed flag 0x20, so the upper end of the type range is covered too.
    for (uint8_t type : {0, 1, 2, 4, 6, 7, 8, 9, 11, 31}) {
        std::vector<uint8_t> d = packet("net", MAC_B, MAC_A);
        d[3] = type;
        const uint32_t dropped = sn->stats.dropped;
        rx(d, SOCK_A);
        EXPECT_TRUE(rec.sent.empty()) << "type " << int(type);
        EXPECT_EQ(sn->stats.dropped, dropped + 1) << "type " << int(type);
    }
    // The size given is that of the payload, so with its headers this datagram is larger than the
    // buffer.
    std::vector<uint8_t> big = packet("net", MAC_B, MAC_A, SN_PKT_BUF_SIZE);
    rx(big, SOCK_A);
    EXPECT_TRUE(rec.sent.empty());
    // Cut to the limit itself: the size check has to refuse what is above the buffer size, not
    // what equals it.
    big.resize(SN_PKT_BUF_SIZE);
    rx(big, SOCK_A);
    EXPECT_EQ(rec.sent.size(), 1u) << "a datagram of exactly the buffer size is still relayed";
}

// Random datagrams, biased towards well-formed headers: nothing crashes, the table stays within
// its cap, and every datagram sent carries the community of the datagram that caused it and goes
// to a registered edge of that community other than the sender.
TEST_F(SupernodeRx, RandomDatagramsNeverLeakAcrossCommunitiesOrGrowTheTable) {
    // 90 possible MACs in two communities make 180 possible edges, well over this cap, so the
    // limit can really be reached.
    sn->table.max_edges = 64;
    // Twenty thousand drop lines would hide any real failure; the guard restores the level even
    // when an assertion ends the test early.
    struct quiet_log {
        int saved = traceLevel;
        quiet_log() { traceLevel = -1; }
        ~quiet_log() { traceLevel = saved; }
    } quiet;
    // The fixed seed and plain remainders give the same datagrams on every run, so a round number
    // in a failure can be reproduced. Adding or reordering a draw changes all the rounds after it.
    std::mt19937 rng(12345);
    const char* communities[] = {"net", "other"};
    const uint8_t types[] = {MSG_TYPE_REGISTER_SUPER, MSG_TYPE_QUERY_PEER, MSG_TYPE_PACKET, 0, 9};
    for (int round = 0; round < 20000; ++round) {
        // Fifty rounds to a second, so the run spans 400 seconds and registrations with short
        // intervals expire on the way.
        const time_t now = T0 + round / 50;
        std::vector<uint8_t> d;
        const uint8_t type = types[rng() % 5];
        const char* comm = communities[rng() % 2];
        // One time in three the first octet is 0xff, which sets the group bit and makes the
        // address a group one. m2, the sender's MAC, stays unicast.
        mac6 m1{{static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : 0x02), 0, 0, 0, 0, static_cast<uint8_t>(rng() % 90)}};
        mac6 m2{{0x02, 0, 0, 0, 0, static_cast<uint8_t>(rng() % 90)}};
        if (type == MSG_TYPE_REGISTER_SUPER) d = register_super(comm, m2, static_cast<uint16_t>(rng() % 200), COOKIE);
        else if (type == MSG_TYPE_QUERY_PEER) d = query_peer(comm, m2, m1);
        else d = packet(comm, m1, m2, rng() % 80);
        if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
        // Comes after the cut, which may have left nothing; the check for empty avoids a remainder
        // by zero.
        if (rng() % 8 == 0 && !d.empty()) d[rng() % d.size()] = static_cast<uint8_t>(rng());
        // Senders come from a small pool, so most of them are registered.
        const ryx_sock_t from = v4_sock(192, 0, 2, static_cast<uint8_t>(rng() % 90), 40000);

        rec.sent.clear();
        rx(d, from, now);
        ASSERT_LE(sn->table.edges.size(), sn->table.max_edges);
        for (const sn_sent_t& s : rec.sent) {
            ASSERT_GE(s.bytes.size(), RYX_COMMON_SIZE);
            // Both lengths are checked first, because the comparison below reads the community at
            // offset 4 in each datagram.
            ASSERT_GE(d.size(), RYX_COMMON_SIZE);
            // Compared with d as it was sent, after any cut or changed byte: if the change hit the
            // community, the altered one is what counts.
            EXPECT_EQ(memcmp(s.bytes.data() + 4, d.data() + 4, RYX_COMMUNITY_SIZE), 0) << "round " << round;
            // The relayed flag shares this byte with the type, so it has to be masked off before
            // comparing.
            if ((s.bytes[3] & RYX_FLAGS_TYPE_MASK) == MSG_TYPE_PACKET) {
                EXPECT_TRUE(s.bytes[3] & FLAG_FROM_SUPERNODE) << "round " << round;
                EXPECT_FALSE(same_sock(s.dest, from)) << "round " << round;
                // The recipient must hold a live registration in the community of the incoming
                // datagram; one in the other community does not count.
                EXPECT_TRUE(sn_table_has_sender(&sn->table, d.data() + 4, &s.dest, now)) << "round " << round;
            } else {
                EXPECT_TRUE(same_sock(s.dest, from)) << "replies go to the asker, round " << round;
            }
        }
        // Once in ten seconds of test time. In between, expired edges stay in the table and the
        // receive path has to pass over them itself.
        if (round % 500 == 0) sn_purge(sn.get(), now);
    }
    // Guards against an empty success: had nothing been relayed or answered, the checks in the
    // loop would not have been exercised.
    EXPECT_GT(sn->stats.pkt_relayed, 0u);
    EXPECT_GT(sn->stats.peer_info, 0u);
    EXPECT_GT(sn->stats.dropped, 0u);
}

// The broadcast fan-out walks a per-community index kept beside the table. Checked against a plain
// model (every registration in one list, scanned in full) through registrations, moves, MACs
// sharing a socket, expiry and purges: each broadcast reaches exactly the model's recipients.
TEST_F(SupernodeRx, BroadcastReachesExactlyWhatAFullScanOfTheTableFinds) {
    struct model_edge {
        std::string community;
        // The last byte is enough, as the other five are the same for every MAC in this test.
        uint8_t mac;
        ryx_sock_t sock;
        time_t seen, life;
    };
    std::vector<model_edge> model;
    struct quiet_log {
        int saved = traceLevel;
        quiet_log() { traceLevel = -1; }
        ~quiet_log() { traceLevel = saved; }
    } quiet;
    // Five communities with 40 MACs each allow 200 edges at most, so no registration is refused
    // for lack of room and the model needs no rule for it.
    sn->table.max_edges = 100000;
    std::mt19937 rng(4242);
    const char* communities[] = {"a", "b", "c", "d", "e"};
    auto sock_of = [](unsigned n) { return v4_sock(198, 51, 100, static_cast<uint8_t>(n), 7000); };
    // Address prefix and port are fixed here, so the last octet tells the sockets apart; as a
    // number it can be sorted.
    auto key_of = [](const ryx_sock_t& s) { return (static_cast<uint64_t>(s.addr[3]) << 16) | s.port; };
    unsigned broadcasts = 0, copies = 0;
    for (int round = 0; round < 6000; ++round) {
        const time_t now = T0 + round / 20;
        const char* comm = communities[rng() % 5];
        const mac6 mac{{0x02, 0, 0, 0, 0, static_cast<uint8_t>(rng() % 40)}};
        const ryx_sock_t from = sock_of(rng() % 30);   // few sockets: several MACs share one
        // Of ten draws, 0 to 4 register, 5 to 8 broadcast and 9 purges.
        const unsigned op = rng() % 10;
        if (op < 5) {
            // Lifetimes of 60 and 120 seconds: 3 x 5 is raised to the minimum, 3 x 40 is not. At
            // 20 rounds a second the run lasts 300 seconds, long enough for both to expire.
            const uint16_t interval = static_cast<uint16_t>(rng() % 3 == 0 ? 5 : 40);
            rx(register_super(comm, mac, interval, COOKIE), from, now);
            // Same community and MAC means the same edge, so a registration from another socket
            // overwrites the entry, as it does in the table.
            auto it = std::find_if(model.begin(), model.end(),
                                   [&](const model_edge& e) { return e.community == comm && e.mac == mac.b[5]; });
            const model_edge e{comm, mac.b[5], from, now, sn_lifetime_for(interval)};
            if (it == model.end()) model.push_back(e);
            else *it = e;
        } else if (op < 9) {
            rec.sent.clear();
            rx(packet(comm, MAC_BCAST, mac), from, now);
            // The sender is accepted by its socket: any live edge of the community there will do,
            // even if the frame names another MAC.
            const bool registered = std::any_of(model.begin(), model.end(), [&](const model_edge& e) {
                return e.community == comm && now - e.seen <= e.life && same_sock(e.sock, from);
            });
            // Vectors, not sets, because copies count: two MACs registered at one socket are two
            // recipients, and that socket must get the broadcast twice. Both lists are sorted,
            // since the order of the fan-out does not matter.
            std::vector<uint64_t> want, got;
            if (registered)
                for (const model_edge& e : model)
                    if (e.community == comm && now - e.seen <= e.life && !same_sock(e.sock, from) && e.mac != mac.b[5])
                        want.push_back(key_of(e.sock));
            for (const sn_sent_t& d : rec.sent) got.push_back(key_of(d.dest));
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "round " << round;
            broadcasts += registered ? 1 : 0;
            copies += static_cast<unsigned>(got.size());
        } else {
            sn_purge(sn.get(), now);
            // The same condition as the purge, applied at the same moment. Only now can the sizes
            // be compared, as the table may hold expired entries until it is purged.
            std::erase_if(model, [&](const model_edge& e) { return now - e.seen > e.life; });
            std::set<std::string> names;
            for (const model_edge& e : model) names.insert(e.community);
            // A community whose last edge was purged must vanish from the index as well, not stay
            // behind empty.
            ASSERT_EQ(sn_table_communities(&sn->table), names.size()) << "round " << round;
            ASSERT_EQ(sn->table.edges.size(), model.size()) << "round " << round;
        }
        for (const char* c : communities) {
            const bool any = std::any_of(model.begin(), model.end(),
                                         [&](const model_edge& e) { return e.community == c && now - e.seen <= e.life; });
            // Asked after every round, mostly with no purge just before: a community whose edges
            // have all expired must count as absent even while they are still stored.
            ASSERT_EQ(sn_table_has_community(&sn->table, community16(c).b, now), any) << c << " round " << round;
        }
    }
    // About 2400 of the 6000 rounds broadcast. These floors make sure that enough came from
    // registered senders and reached someone, since two empty lists would also compare equal.
    EXPECT_GT(broadcasts, 1000u);
    EXPECT_GT(copies, 5000u);
}

}  // namespace
