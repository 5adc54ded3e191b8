// The cluster side, driven without a registry: the members, community sets and looked-up owners are
// told to the cluster directly, as the registry's replies would tell them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/sockets.h"
#include "host/trace.h"
#include "supernode/sn_cluster.h"
#include "supernode/sn_test_util.h"

namespace {

// The tests pass time in explicitly, so expiry is exact and independent of the wall clock: members
// learned below live until T0 + 20, looked-up owners until T0 + 10.
constexpr time_t T0 = 1700000000;
constexpr uint8_t COOKIE[4] = {1, 2, 3, 4};
// 31 characters, inside the accepted 16..SN_SECRET_MAX. The settings test also uses its first 15
// and 16 bytes as keys, so it must not become shorter than 16.
const char SECRET[] = "a cluster secret of some length";

// A first octet of 0x02 means a locally administered unicast address, so A, B and C cannot be
// taken for group addresses the way MAC_BCAST is.
const mac6 MAC_A{{0x02, 0, 0, 0, 0, 0x0a}};
const mac6 MAC_B{{0x02, 0, 0, 0, 0, 0x0b}};
const mac6 MAC_C{{0x02, 0, 0, 0, 0, 0x0c}};
const mac6 MAC_BCAST{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

const ryx_sock_t SN1 = v4_sock(198, 51, 100, 1, 7654);
const ryx_sock_t SN2 = v4_sock(198, 51, 100, 2, 7654);
const ryx_sock_t SN3 = v4_sock(198, 51, 100, 3, 7654);
const ryx_sock_t SOCK_A = v4_sock(192, 0, 2, 11, 40001);
const ryx_sock_t SOCK_B = v4_sock(192, 0, 2, 12, 40002);
const ryx_sock_t SOCK_C = v4_sock(192, 0, 2, 13, 40003);
// An address that is no member's and from which no edge registers in these tests.
const ryx_sock_t SOCK_X = v4_sock(203, 0, 113, 9, 5000);

// sock_equal follows the memcmp convention, 0 for equal, so its result must not be used as a truth
// value directly.
bool same_sock(const ryx_sock_t& a, const ryx_sock_t& b) { return sock_equal(&a, &b) == 0; }

// One supernode of a three-member cluster, with its send hook recording.
struct member_node {
    // The supernode holds a raw pointer to the cluster and its send hook writes to rec, so a node
    // must stay where it was constructed; moving it would leave the hook with the address of the
    // old recorder.
    std::unique_ptr<sn_state_t> sn = std::make_unique<sn_state_t>();
    std::unique_ptr<sn_cluster_t> cl = std::make_unique<sn_cluster_t>();
    sn_recorder_t rec;

    member_node(const char* name, const ryx_sock_t& self, const char* secret = SECRET) {
        sn_init(sn.get(), T0, sn_record_send, &rec);
        EXPECT_EQ(sn_cluster_init(cl.get(), name, &self, reinterpret_cast<const uint8_t*>(secret), strlen(secret)), 0);
        sn->cluster = cl.get();
        for (auto [n, s] : {std::pair{"sn1", SN1}, {"sn2", SN2}, {"sn3", SN3}})
            sn_cluster_learn_member(cl.get(), n, &s, T0 + 20);
    }
    void rx(const std::vector<uint8_t>& d, const ryx_sock_t& from, time_t now = T0) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
        memcpy(copy.get(), d.data(), d.size());
        sn_receive(sn.get(), copy.get(), d.size(), &from, now);
    }
    // Registers an edge: the acknowledgement goes to it, and (for a new entry) the news of it to
    // each other member; both are taken out of the record.
    void reg(const char* community, const mac6& mac, const ryx_sock_t& from, const ryx_sock_t* local = nullptr,
             time_t now = T0) {
        rec.sent.clear();
        const bool fresh = sn_table_find(&sn->table, community16(community).b, mac.b, now) == nullptr;
        rx(register_super(community, mac, 10, COOKIE, local), from, now);
        size_t others = 0;
        for (const sn_member_t& m : cl->members) others += m.name != cl->name && m.expires >= now ? 1 : 0;
        ASSERT_EQ(rec.sent.size(), 1 + (fresh && sn->cluster != nullptr ? others : 0));
        size_t acks = 0;
        for (const sn_sent_t& d : rec.sent) {
            if (same_sock(d.dest, from)) {
                ++acks;
                continue;
            }
            EXPECT_TRUE(sn_cluster_is_cluster_datagram(d.bytes.data(), d.bytes.size()));
            EXPECT_FALSE(same_sock(d.dest, cl->self));
            news.push_back(d);
        }
        EXPECT_EQ(acks, 1u);
        rec.sent.clear();
    }
    std::vector<sn_sent_t> news;   // what reg() sent the other members
    void owners(const char* community, std::vector<std::string> names) {
        sn_cluster_learn_community(cl.get(), community16(community).b, std::move(names), T0);
    }
    void remote(const char* community, const mac6& mac, const char* owner, const ryx_sock_t& sock,
                const ryx_sock_t* local = nullptr) {
        sn_remote_t r{};
        r.known = true;
        snprintf(r.owner, sizeof(r.owner), "%s", owner);
        r.sock = sock;
        if (local) r.local_sock = *local;
        r.expires = r.sock_expires = T0 + SN_REMOTE_CACHE;
        sn_cluster_learn_remote(cl.get(), community16(community).b, mac.b, &r);
    }
    std::vector<uint8_t> wrap(const std::vector<uint8_t>& payload, time_t now = T0,
                              uint8_t kind = SN_CLUSTER_KIND_FRAME) {
        std::vector<uint8_t> out(SN_PKT_BUF_SIZE);
        out.resize(sn_cluster_wrap(cl.get(), out.data(), out.size(), payload.data(), payload.size(), now, kind));
        return out;
    }
    // The news that an edge registered with `owner` at sock, as that member sends it.
    std::vector<uint8_t> news_of(const char* community, const mac6& mac, const char* owner, const ryx_sock_t& at,
                                 time_t now = T0, uint8_t kind = SN_CLUSTER_KIND_REGISTERED) {
        sn_edge_t e{};
        memcpy(e.community, community16(community).b, 16);
        memcpy(e.mac, mac.b, 6);
        e.sock = at;
        e.lifetime = 60;
        std::vector<uint8_t> p(e.community, e.community + 16);
        p.insert(p.end(), mac.b, mac.b + 6);
        char text[200];
        const size_t n = sn_cluster_format_entry(text, sizeof(text), owner, &e);
        p.insert(p.end(), text, text + n);
        return wrap(p, now, kind);
    }
};

// The relayed copy of a PACKET: what a supernode sends on, with the flag that says so.
std::vector<uint8_t> relayed(const char* community, const mac6& dst, const mac6& src) {
    std::vector<uint8_t> v = packet(community, dst, src);
    // This one bit is the whole difference between an edge's own PACKET and the copy a supernode
    // passes on; the tests compare the remaining bytes as unchanged.
    v[3] |= FLAG_FROM_SUPERNODE;
    return v;
}

// Where each datagram of the record went, and of which kind when it is a cluster datagram: "sn2:1"
// for a relayed frame to sn2, "edge" for anything sent to an edge.
std::vector<std::string> sends(const member_node& n) {
    std::vector<std::string> out;
    for (const sn_sent_t& s : n.rec.sent) {
        const char* to = same_sock(s.dest, SN1) ? "sn1" : same_sock(s.dest, SN2) ? "sn2" : same_sock(s.dest, SN3) ? "sn3" : nullptr;
        if (to == nullptr || !sn_cluster_is_cluster_datagram(s.bytes.data(), s.bytes.size()))
            out.emplace_back("edge");
        else
            out.push_back(std::string(to) + ":" + std::to_string(s.bytes[4]));
    }
    return out;
}

// A refused datagram gives an empty vector, which then fails the comparison with the expected
// payload. The payload points into d, so it is copied out before returning.
std::vector<uint8_t> unwrapped(const member_node& n, const std::vector<uint8_t>& d) {
    sn_cluster_msg_t m;
    const char* why = "";
    if (sn_cluster_unwrap(n.cl.get(), d.data(), d.size(), &m, &why) < 0) return {};
    return std::vector<uint8_t>(m.payload, m.payload + m.payload_len);
}

TEST(SnCluster, DatagramRoundTripsAndEveryPrefixOrFlippedBitIsRefused) {
    member_node sn2("sn2", SN2);
    const std::vector<uint8_t> payload = relayed("net", MAC_B, MAC_A);
    const std::vector<uint8_t> d = sn2.wrap(payload);
    // SN_CLUSTER_FIXED is 6 + 8 + 32 = 46, and the name "sn2" adds 3, so the datagram is 49 bytes
    // longer than its payload.
    ASSERT_EQ(d.size(), SN_CLUSTER_FIXED + 3 + payload.size());
    EXPECT_EQ(d[0], 0xff) << "the first byte must be no protocol version an edge accepts";

    sn_cluster_msg_t m;
    const char* why = "";
    ASSERT_EQ(sn_cluster_unwrap(sn2.cl.get(), d.data(), d.size(), &m, &why), 0) << why;
    EXPECT_STREQ(m.name, "sn2");
    EXPECT_EQ(m.sent, static_cast<uint64_t>(T0));
    EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.payload_len), payload);

    // Every prefix from an exactly sized heap buffer, so the sanitizer sees any read past it.
    for (size_t len = 0; len < d.size(); ++len) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len + 1]);
        memcpy(copy.get(), d.data(), len);
        EXPECT_LT(sn_cluster_unwrap(sn2.cl.get(), copy.get(), len, &m, &why), 0) << len;
    }
    // Some changed bytes still look valid. The name length 3 becomes 3 ^ 0x10 = 19, within
    // 1..SN_NAME_MAX, and the name's 's' becomes 'c', a legal character. A range or character
    // check alone would let these pass, so the HMAC has to cover the header too.
    for (size_t i = 0; i < d.size(); ++i) {
        std::vector<uint8_t> bad = d;
        bad[i] ^= 0x10;
        EXPECT_LT(sn_cluster_unwrap(sn2.cl.get(), bad.data(), bad.size(), &m, &why), 0) << "byte " << i;
    }
    member_node other("sn2", SN2, "another secret, same length..");
    EXPECT_LT(sn_cluster_unwrap(other.cl.get(), d.data(), d.size(), &m, &why), 0);
    // Name, length and layout are all in order here, so the reason text shows that the secret
    // alone decided. Unwrapping takes no current time either; the age of a datagram is judged on
    // the receive path.
    EXPECT_STREQ(why, "bad HMAC");

    // A payload that would not fit into what a supernode receives is not wrapped at all.
    const std::vector<uint8_t> big = packet("net", MAC_B, MAC_A, SN_PKT_BUF_SIZE);
    EXPECT_TRUE(sn2.wrap(big).empty());
}

TEST(SnCluster, ForwardedFrameReachesTheLocalEdgeUnchangedAndIsNeverSentOnAgain) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    sn2.reg("net", MAC_B, SOCK_B);
    sn2.reg("net", MAC_C, SOCK_C);
    sn2.owners("net", {"sn1", "sn2", "sn3"});

    const std::vector<uint8_t> unicast = relayed("net", MAC_B, MAC_A);
    sn2.rx(sn1.wrap(unicast), SN1);
    ASSERT_EQ(sn2.rec.sent.size(), 1u);
    EXPECT_EQ(sn2.rec.sent[0].bytes, unicast);
    EXPECT_TRUE(same_sock(sn2.rec.sent[0].dest, SOCK_B));
    sn2.rec.sent.clear();

    // A broadcast goes to each local edge, and to no other supernode.
    sn2.rx(sn1.wrap(relayed("net", MAC_BCAST, MAC_A)), SN1);
    ASSERT_EQ(sn2.rec.sent.size(), 2u);
    for (const sn_sent_t& s : sn2.rec.sent)
        EXPECT_TRUE(same_sock(s.dest, SOCK_B) || same_sock(s.dest, SOCK_C));
    sn2.rec.sent.clear();

    // A unicast frame for an edge that is not here stays here; it is not looked up or forwarded.
    sn2.rx(sn1.wrap(relayed("net", mac6{{2, 0, 0, 0, 0, 0x77}}, MAC_A)), SN1);
    EXPECT_TRUE(sn2.rec.sent.empty());
    EXPECT_EQ(sn2.cl->stats.fwd_in, 3u);
    EXPECT_EQ(sn2.cl->stats.fwd_out, sn2.news.size()) << "only the news of its own registrations";
}

TEST(SnCluster, HostileClusterDatagramsChangeNothing) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2), stranger("sn9", v4_sock(198, 51, 100, 9, 7654));
    member_node wrong_key("sn1", SN1, "not the cluster secret, though");
    sn2.reg("net", MAC_B, SOCK_B);
    sn2.reg("other", MAC_C, SOCK_C);
    const std::vector<uint8_t> good = sn1.wrap(relayed("net", MAC_B, MAC_A));
    std::vector<uint8_t> no_hmac(good.begin(), good.end() - SN_HMAC_SIZE);
    std::vector<uint8_t> flipped = good;
    flipped[good.size() - 40] ^= 1;
    std::vector<uint8_t> not_relayed = packet("net", MAC_B, MAC_A);

    struct hostile_case {
        const char* what;
        std::vector<uint8_t> datagram;
        ryx_sock_t from;
        bool accepted = false;   // passes every check, and is delivered nowhere
    };
    const std::vector<uint8_t> cut = relayed("net", MAC_B, MAC_A);
    const std::vector<uint8_t> accepted_once = sn1.wrap(relayed("net", MAC_C, MAC_A));
    const std::vector<uint8_t> news_accepted = sn1.news_of("net", MAC_A, "sn1", SOCK_A);
    const hostile_case cases[] = {
        {"HMAC missing", no_hmac, SN1},
        {"frame changed after signing", flipped, SN1},
        {"signed with another secret", wrong_key.wrap(relayed("net", MAC_B, MAC_A)), SN1},
        {"name no member has", stranger.wrap(relayed("net", MAC_B, MAC_A)), stranger.cl->self},
        {"member's name from another address", good, SOCK_X},
        {"member's name from another member's address", good, SN3},
        {"our own name", sn2.wrap(relayed("net", MAC_B, MAC_A)), SN2},
        {"too old", sn1.wrap(relayed("net", MAC_B, MAC_A), T0 - SN_CLUSTER_SKEW - 1), SN1},
        {"from the future", sn1.wrap(relayed("net", MAC_B, MAC_A), T0 + SN_CLUSTER_SKEW + 1), SN1},
        {"other community's MAC under our community", accepted_once, SN1, true},
        {"a copy of a datagram accepted before", accepted_once, SN1},
        {"the copy again, from another member's address", accepted_once, SN3},
        {"news of a registration", news_accepted, SN1, true},
        {"a copy of that news", news_accepted, SN1},
        {"news naming another member as the owner", sn1.news_of("net", MAC_A, "sn3", SOCK_A), SN1},
        {"news without the registry value", sn1.wrap(std::vector<uint8_t>(22, 1), T0, SN_CLUSTER_KIND_REGISTERED),
         SN1},
        {"frame claims to come from our own edge", sn1.wrap(relayed("net", MAC_BCAST, MAC_B)), SN1},
        {"payload is an edge's own PACKET", sn1.wrap(not_relayed), SN1},
        {"payload is a registration", sn1.wrap(register_super("net", MAC_A, 10, COOKIE)), SN1},
        {"payload is cut short", sn1.wrap(std::vector<uint8_t>(cut.begin(), cut.begin() + 30)), SN1},
    };
    for (const hostile_case& c : cases) {
        const uint32_t refused = sn2.cl->stats.fwd_refused, in = sn2.cl->stats.fwd_in;
        const size_t edges = sn2.sn->table.edges.size();
        sn2.rx(c.datagram, c.from);
        EXPECT_TRUE(sn2.rec.sent.empty()) << c.what;
        sn2.rec.sent.clear();
        EXPECT_EQ(sn2.sn->table.edges.size(), edges) << c.what;
        EXPECT_EQ(sn2.cl->stats.fwd_in, in + (c.accepted ? 1 : 0)) << c.what;
        EXPECT_EQ(sn2.cl->stats.fwd_refused, refused + (c.accepted ? 0 : 1)) << c.what;
    }
    // Without a cluster, the same bytes are what they look like to an edge: not a datagram of ours.
    member_node plain("sn2", SN2);
    plain.sn->cluster = nullptr;
    plain.reg("net", MAC_B, SOCK_B);
    const uint32_t dropped = plain.sn->stats.dropped;
    plain.rx(good, SN1);
    EXPECT_TRUE(plain.rec.sent.empty());
    EXPECT_EQ(plain.sn->stats.dropped, dropped + 1);
}

TEST(SnCluster, PacketsForEdgesOfOtherMembersAreForwardedOnlyWhereTheyBelong) {
    member_node sn1("sn1", SN1);
    sn1.reg("net", MAC_A, SOCK_A);
    sn1.reg("other", MAC_C, SOCK_C);
    sn1.owners("net", {"sn1", "sn2", "sn3", "sn7"});   // sn7 is no live member
    sn1.owners("other", {"sn1"});
    sn1.remote("net", MAC_B, "sn2", SOCK_B);

    // Unicast to an edge that the registry places on sn2: to sn2 only, the relayed copy inside.
    sn1.rx(packet("net", MAC_B, MAC_A), SOCK_A);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SN2));
    EXPECT_EQ(unwrapped(sn1, sn1.rec.sent[0].bytes), relayed("net", MAC_B, MAC_A));
    sn1.rec.sent.clear();

    // A broadcast: to every other live member serving the community, never to ourselves; the
    // sender's entry goes ahead of it.
    sn1.rx(packet("net", MAC_BCAST, MAC_A), SOCK_A);
    EXPECT_EQ(sends(sn1), (std::vector<std::string>{"sn2:4", "sn3:4", "sn2:1", "sn3:1"}));
    sn1.rec.sent.clear();

    // A community nobody else serves stays on this supernode.
    sn1.rx(packet("other", MAC_BCAST, MAC_C), SOCK_C);
    EXPECT_TRUE(sn1.rec.sent.empty());

    // Unknown destination: every member of the community, until a lookup says where it lives.
    const mac6 mac_d{{2, 0, 0, 0, 0, 0x0d}};
    sn1.rx(packet("net", mac_d, MAC_A), SOCK_A);
    EXPECT_EQ(sn1.rec.sent.size(), 2u);
    sn1.rec.sent.clear();
    sn1.remote("net", mac_d, "sn3", SOCK_X);
    sn1.rx(packet("net", mac_d, MAC_A), SOCK_A);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SN3));
    sn1.rec.sent.clear();

    // Once the owner's member is gone (or the entry is old), the frame falls back to the fan-out.
    sn_cluster_forget_members(sn1.cl.get());
    sn_cluster_learn_member(sn1.cl.get(), "sn2", &SN2, T0 + 20);
    sn1.rx(packet("net", mac_d, MAC_A), SOCK_A);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SN2));
    sn1.rec.sent.clear();
    sn1.rx(packet("net", MAC_B, MAC_A), SOCK_A, T0 + SN_REMOTE_CACHE + 1);
    EXPECT_EQ(sends(sn1), (std::vector<std::string>{"sn2:4", "sn2:1"})) << "an expired owner entry must not be trusted";
    EXPECT_EQ(sn1.cl->stats.fwd_out, 11u + sn1.news.size());

    // An edge that registers here is ours from then on, whatever the registry said before.
    sn1.reg("net", MAC_B, SOCK_B);
    sn1.rx(packet("net", MAC_B, MAC_A), SOCK_A);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SOCK_B));
}

// An edge moves from sn1 to sn2 while sn1 stays up: sn2's news ends sn1's entry at once, sn1's
// edges reach the moved edge through sn2 from the next frame on, and what sn2 forwards from it is
// no longer refused as coming from an edge of sn1's. News older than a registration here, or a
// later refresh, leaves the local entry alone.
TEST(SnCluster, AnEdgeThatRegistersWithAnotherMemberIsLetGoAtOnce) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    sn1.reg("net", MAC_A, SOCK_A);
    sn1.reg("net", MAC_B, SOCK_B);
    sn1.owners("net", {"sn1"});   // as last read: sn2 serves none of the community yet
    sn2.reg("net", MAC_C, SOCK_C);

    // A registers with sn2 five seconds later; sn2's news reaches sn1.
    sn2.news.clear();
    sn2.reg("net", MAC_A, SOCK_A, nullptr, T0 + 5);
    std::vector<uint8_t> to_sn1;
    for (const sn_sent_t& d : sn2.news)
        if (same_sock(d.dest, SN1)) to_sn1 = d.bytes;
    ASSERT_FALSE(to_sn1.empty()) << "sn2 told sn1 nothing";
    sn1.rx(to_sn1, SN2, T0 + 5);
    EXPECT_TRUE(sn1.rec.sent.empty());
    EXPECT_EQ(sn_table_find(&sn1.sn->table, community16("net").b, MAC_A.b, T0 + 5), nullptr);
    EXPECT_EQ(sn1.cl->stats.moved_away, 1u);

    // B's frame for A goes to sn2 only; A's frame through sn2 reaches B.
    sn1.rx(packet("net", MAC_A, MAC_B), SOCK_B, T0 + 5);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SN2));
    sn1.rec.sent.clear();
    sn1.rx(sn2.wrap(relayed("net", MAC_B, MAC_A), T0 + 5), SN2, T0 + 5);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SOCK_B));
    sn1.rec.sent.clear();
    // And B's broadcasts reach sn2 now, before the next refresh of who serves the community.
    sn1.rx(packet("net", MAC_BCAST, MAC_B), SOCK_B, T0 + 5);
    EXPECT_EQ(sends(sn1), (std::vector<std::string>{"sn2:4", "sn2:1"}));
    sn1.rec.sent.clear();

    // B registered with sn1 after the news was sent (it came late): B stays.
    sn1.reg("net", MAC_B, SOCK_B, nullptr, T0 + 7);
    sn1.rx(sn2.news_of("net", MAC_B, "sn2", SOCK_B, T0 + 6), SN2, T0 + 7);
    EXPECT_NE(sn_table_find(&sn1.sn->table, community16("net").b, MAC_B.b, T0 + 7), nullptr);
    EXPECT_EQ(sn1.cl->stats.moved_away, 1u);
}

// Every edge that gets a broadcast asks its own supernode about the sender: the sender's entry goes
// to the other members ahead of its broadcasts, now and then and again when the edge moves, and
// they answer from it without the registry. It never takes the place of a local entry.
TEST(SnCluster, ABroadcastBringsItsSendersEntrySoQueriesNeedNoLookup) {
    const mac6 mac_x{{0x02, 0, 0, 0, 0, 0x1a}}, mac_d{{0x02, 0, 0, 0, 0, 0x0d}};
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    sn1.reg("net", MAC_A, SOCK_A);
    sn1.owners("net", {"sn1", "sn2"});
    sn2.reg("net", MAC_B, SOCK_B);
    sn2.reg("net", MAC_C, SOCK_C);
    sn2.owners("net", {"sn1", "sn2"});

    struct step {
        time_t at;
        const ryx_sock_t* a_from;   // A registers again from here first, or not
        bool told;                  // A's entry goes with the broadcast
    };
    const ryx_sock_t sock_a2 = v4_sock(192, 0, 2, 21, 40021);
    for (const step& st : {step{T0, nullptr, true}, step{T0 + 1, nullptr, false},
                           step{T0 + 2, &SOCK_A, false},                       // a refresh from where it was
                           step{T0 + SN_ENTRY_RETELL, nullptr, true},          // told again after a while
                           step{T0 + SN_ENTRY_RETELL + 1, &sock_a2, true}}) {   // and at once after a move
        if (st.a_from != nullptr) sn1.reg("net", MAC_A, *st.a_from, nullptr, st.at);
        const ryx_sock_t& a_at = st.at > T0 + SN_ENTRY_RETELL ? sock_a2 : SOCK_A;
        // What sn1 answers about A, its own edge, to X (which then leaves: it gets no copies).
        sn1.reg("net", mac_x, SOCK_X, nullptr, st.at);
        sn1.rx(query_peer("net", mac_x, MAC_A), SOCK_X, st.at);
        ASSERT_EQ(sn1.rec.sent.size(), 1u);
        const std::vector<uint8_t> local_answer = sn1.rec.sent[0].bytes;
        sn1.rec.sent.clear();
        sn_edge_t* x = sn_table_find(&sn1.sn->table, community16("net").b, mac_x.b, st.at);
        x->lifetime = -1;
        sn_table_purge(&sn1.sn->table, st.at);

        sn1.rx(packet("net", MAC_BCAST, MAC_A), a_at, st.at);
        const std::vector<std::string> want = st.told ? std::vector<std::string>{"sn2:4", "sn2:1"}
                                                      : std::vector<std::string>{"sn2:1"};
        EXPECT_EQ(sends(sn1), want) << "broadcast at T0+" << st.at - T0;
        // sn2 takes what came, and answers B and C about A at once, as sn1 would.
        for (const sn_sent_t& d : sn1.rec.sent)
            if (same_sock(d.dest, SN2)) sn2.rx(d.bytes, SN1, st.at);
        sn1.rec.sent.clear();
        sn2.rx(query_peer("net", MAC_B, MAC_A), SOCK_B, st.at);
        sn2.rx(query_peer("net", MAC_C, MAC_A), SOCK_C, st.at);
        ASSERT_EQ(sn2.rec.sent.size(), 4u) << "the broadcast's copies to B and C, and one answer each";
        for (size_t i = 2; i < 4; ++i) {
            EXPECT_TRUE(same_sock(sn2.rec.sent[i].dest, i == 2 ? SOCK_B : SOCK_C));
            // The same PEER_INFO as sn1's about its own edge, A's socket of the time in it.
            EXPECT_EQ(sn2.rec.sent[i].bytes, local_answer) << "answer at T0+" << st.at - T0;
        }
        sn2.rec.sent.clear();
    }
    EXPECT_EQ(sn2.cl->stats.lookups, 0u);

    // An entry of an edge that is sn2's own is not taken: B stays where sn2 has it, and no cache
    // entry shadows it.
    sn2.rx(sn1.news_of("net", MAC_B, "sn1", SOCK_X, T0 + 9, SN_CLUSTER_KIND_ENTRY), SN1, T0 + 9);
    const sn_edge_t* b = sn_table_find(&sn2.sn->table, community16("net").b, MAC_B.b, T0 + 9);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(same_sock(b->sock, SOCK_B));
    EXPECT_EQ(sn2.cl->remote.count(sn_make_key(community16("net").b, MAC_B.b)), 0u);
    EXPECT_EQ(sn2.cl->stats.moved_away, 0u);
    // Nor one that contradicts a live entry of another owner (sent just before the edge moved
    // there): C's frames must not go back to where it was. News of a registration still moves it.
    sn2.remote("net", mac_d, "sn3", SOCK_X);
    sn2.rx(sn1.news_of("net", mac_d, "sn1", SOCK_A, T0 + 9, SN_CLUSTER_KIND_ENTRY), SN1, T0 + 9);
    EXPECT_STREQ(sn2.cl->remote[sn_make_key(community16("net").b, mac_d.b)].owner, "sn3");
    sn2.rx(sn1.news_of("net", mac_d, "sn1", SOCK_A, T0 + 9), SN1, T0 + 9);
    EXPECT_STREQ(sn2.cl->remote[sn_make_key(community16("net").b, mac_d.b)].owner, "sn1");
    sn2.cl->remote.clear();
    // One that names another member than its sender is refused.
    const uint32_t refused = sn2.cl->stats.fwd_refused;
    sn2.rx(sn1.news_of("net", mac_d, "sn3", SOCK_X, T0 + 9, SN_CLUSTER_KIND_ENTRY), SN1, T0 + 9);
    EXPECT_EQ(sn2.cl->stats.fwd_refused, refused + 1);
    EXPECT_EQ(sn2.cl->remote.count(sn_make_key(community16("net").b, mac_d.b)), 0u);
}

// A frame forwarded for a community that has no edge here any more (the sender's view lags) is
// counted, and logged at no level that shows by default.
TEST(SnCluster, FrameForACommunityWithNoEdgeHereIsCountedNotWarnedAbout) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    trace_state_guard trace;
    traceLevel = TRACE_NORMAL;
    sn2.reg("net", MAC_B, SOCK_B);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) sn2.rx(sn1.wrap(relayed("ghost", MAC_BCAST, mac6{{2, 0, 0, 0, 1, static_cast<uint8_t>(i)}})), SN1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sn2.rec.sent.empty());
    EXPECT_EQ(sn2.cl->stats.fwd_unserved, 5u);
    EXPECT_EQ(sn2.cl->stats.fwd_refused, 0u);
    EXPECT_EQ(log, "");
}

// Copies are remembered by sending time only while that time is accepted: a copy of a datagram
// is refused however often it comes, and what is remembered stays bounded by the skew.
TEST(SnCluster, CopiesAreRefusedAndForgottenOnceTooOld) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    sn2.reg("net", MAC_B, SOCK_B);
    const std::vector<uint8_t> d = sn1.wrap(relayed("net", MAC_B, MAC_A), T0);
    for (int i = 0; i < 50; ++i) sn2.rx(d, SN1, T0 + i / 2);
    EXPECT_EQ(sn2.cl->stats.fwd_in, 1u);
    EXPECT_EQ(sn2.cl->stats.fwd_refused, 49u);
    ASSERT_EQ(sn2.rec.sent.size(), 1u) << "delivered once";
    // The same frame sent twice within a second (a host repeats its MLD report, say) is two
    // datagrams, not a copy.
    sn2.rx(sn1.wrap(relayed("net", MAC_B, MAC_A), T0), SN1, T0);
    EXPECT_EQ(sn2.cl->stats.fwd_in, 2u);
    EXPECT_EQ(sn2.cl->stats.fwd_refused, 49u);
    sn_cluster_learn_member(sn2.cl.get(), "sn1", &SN1, T0 + 10 * SN_CLUSTER_SKEW);
    sn2.reg("net", MAC_B, SOCK_B, nullptr, T0 + 2 * SN_CLUSTER_SKEW);   // stays registered throughout
    for (time_t t = T0; t < T0 + 3 * SN_CLUSTER_SKEW; ++t) sn2.rx(sn1.wrap(relayed("net", MAC_B, MAC_C), t), SN1, t);
    EXPECT_LE(sn2.cl->seen.size(), static_cast<size_t>(SN_CLUSTER_SKEW + 2));
    sn2.rx(d, SN1, T0 + SN_CLUSTER_SKEW + 1);   // now refused by its time
    EXPECT_EQ(sn2.cl->stats.fwd_in, 2u + 3 * SN_CLUSTER_SKEW);
}

// Members say they are alive every SN_ALIVE_EVERY_MS; when one that was heard from stays silent
// for longer than SN_MEMBER_SILENT_MS, each edge of it known here gets one SUPERNODE_CHECK, and
// again only after the member was heard from and fell silent once more. The loop is told when to
// wake for both, and a turn that comes long after the one before (this member was held up) judges
// no silence: the others' alives may still wait unread.
TEST(SnCluster, EdgesOfAMemberThatFallsSilentAreAskedToCheck) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    sn2.reg("net", MAC_B, SOCK_B);
    for (const sn_sent_t& d : sn2.news)
        if (same_sock(d.dest, SN1)) sn1.rx(d.bytes, SN2);
    constexpr int64_t M0 = 5000000;   // the monotonic clock's reading at the start
    auto alive_from_sn2 = [&](int64_t ms) {
        sn2.rec.sent.clear();
        sn2.cl->now_ms = ms;
        sn_cluster_tick(sn2.sn.get(), T0);
        size_t to_sn1 = 0;
        for (const sn_sent_t& d : sn2.rec.sent) {
            EXPECT_TRUE(sn_cluster_is_cluster_datagram(d.bytes.data(), d.bytes.size()));
            if (same_sock(d.dest, SN1)) {
                sn1.cl->now_ms = ms;
                sn1.rx(d.bytes, SN2, T0);
                ++to_sn1;
            }
        }
        EXPECT_EQ(sn2.rec.sent.size(), 2u) << "one to each other member";
        EXPECT_EQ(to_sn1, 1u);
    };
    auto checks_at = [&](int64_t ms) {
        sn1.rec.sent.clear();
        sn1.cl->now_ms = ms;
        sn_cluster_tick(sn1.sn.get(), T0);
        std::vector<sn_sent_t> checks;
        for (const sn_sent_t& d : sn1.rec.sent)
            if (!sn_cluster_is_cluster_datagram(d.bytes.data(), d.bytes.size())) checks.push_back(d);
        return checks;
    };
    // From a member not known yet (just started): neither taken nor refused.
    member_node fresh("sn1", SN1);
    sn_cluster_forget_members(fresh.cl.get());
    fresh.rx(sn2.wrap({}, T0, SN_CLUSTER_KIND_ALIVE), SN2);
    EXPECT_EQ(fresh.cl->stats.fwd_refused, 0u);
    EXPECT_TRUE(fresh.cl->heard.empty());

    alive_from_sn2(M0);
    for (int64_t t = M0; t <= M0 + SN_MEMBER_SILENT_MS; t += SN_ALIVE_EVERY_MS) {
        EXPECT_TRUE(checks_at(t).empty()) << t - M0;
        EXPECT_EQ(sn_cluster_due_in_ms(sn1.cl.get(), T0), std::min(SN_ALIVE_EVERY_MS, M0 + SN_MEMBER_SILENT_MS + 1 - t));
    }
    const auto checks = checks_at(M0 + SN_MEMBER_SILENT_MS + 1);
    ASSERT_EQ(checks.size(), 1u) << "sn3, never heard from, has no edges told either";
    std::vector<uint8_t> want = {2, 2, 0, SN_MSG_SUPERNODE_CHECK};
    const community16 net("net");
    want.insert(want.end(), net.b, net.b + 16);
    want.insert(want.end(), MAC_B.b, MAC_B.b + 6);
    EXPECT_EQ(checks[0].bytes, want);
    EXPECT_TRUE(same_sock(checks[0].dest, SOCK_B));
    EXPECT_TRUE(checks_at(M0 + SN_MEMBER_SILENT_MS + 100).empty()) << "told once";
    EXPECT_EQ(sn_cluster_due_in_ms(sn1.cl.get(), T0), SN_ALIVE_EVERY_MS - 100) << "only the next alive is due";

    // Heard again, then silent once more, seen by a turn after a hold-up and by the one after it.
    alive_from_sn2(M0 + 6000);
    EXPECT_TRUE(checks_at(M0 + 6000).empty());
    EXPECT_TRUE(checks_at(M0 + 6000 + 2 * SN_MEMBER_SILENT_MS).empty()) << "the turn after a hold-up";
    EXPECT_EQ(sn_cluster_due_in_ms(sn1.cl.get(), T0), 0) << "the next turn comes at once";
    EXPECT_EQ(checks_at(M0 + 6000 + 2 * SN_MEMBER_SILENT_MS + 1).size(), 1u);
    EXPECT_EQ(sn1.cl->stats.checks_sent, 2u);
}

TEST(SnCluster, PeerInfoAboutAnEdgeOfAnotherMemberHasTheLocalContent) {
    const ryx_sock_t local_b = v4_sock(10, 1, 1, 2, 40002);
    // What a supernode answers about its own edge B...
    member_node sn2("sn2", SN2);
    sn2.reg("net", MAC_B, SOCK_B, &local_b);
    sn2.reg("net", MAC_A, SOCK_A);
    sn2.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    ASSERT_EQ(sn2.rec.sent.size(), 1u);
    const std::vector<uint8_t> local_answer = sn2.rec.sent[0].bytes;
    // Pins down that the reference answer includes the local socket; otherwise the byte comparison
    // below could succeed with that part absent from both answers.
    ASSERT_EQ(local_answer.size(), 46u) << "with the local socket";

    // ...is what another member answers from the registry's entry for B.
    member_node sn1("sn1", SN1);
    sn1.reg("net", MAC_A, SOCK_A);
    sn1.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    EXPECT_TRUE(sn1.rec.sent.empty()) << "nothing known about B yet";
    sn1.remote("net", MAC_B, "sn2", SOCK_B, &local_b);
    sn1.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    // Byte equality means an edge cannot tell which supernode the peer is registered with.
    EXPECT_EQ(sn1.rec.sent[0].bytes, local_answer);
    EXPECT_TRUE(same_sock(sn1.rec.sent[0].dest, SOCK_A));
    sn1.rec.sent.clear();
    // The owner set keeps the owner fresh, not the sockets: sockets older than a lookup's
    // lifetime are not handed out.
    sn_remote_t aged = sn1.cl->remote[sn_make_key(community16("net").b, MAC_B.b)];
    aged.expires = T0 + 100;
    aged.sock_expires = T0 - 1;
    sn_cluster_learn_remote(sn1.cl.get(), community16("net").b, MAC_B.b, &aged);
    sn1.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    // The owner is good until T0 + 100 and could still be used for forwarding, but the sockets ran
    // out at T0 - 1, and a PEER_INFO needs sockets.
    EXPECT_TRUE(sn1.rec.sent.empty());
    // Never for another community's edge of that MAC, nor for a stranger.
    sn1.reg("other", MAC_C, SOCK_C);
    sn1.rx(query_peer("other", MAC_C, MAC_B), SOCK_C);
    sn1.rx(query_peer("net", MAC_C, MAC_B), SOCK_X);
    EXPECT_TRUE(sn1.rec.sent.empty());
}

TEST(SnCluster, RegistryEntriesRoundTripAndBadOnesAreRefused) {
    sn_edge_t e{};
    e.sock = v4_sock(192, 0, 2, 12, 40002);
    e.local_sock = v4_sock(10, 1, 1, 2, 40003);
    e.lifetime = 60;
    char text[256];
    ASSERT_GT(sn_cluster_format_entry(text, sizeof(text), "sn-2.a", &e), 0u);
    EXPECT_STREQ(text, "sn-2.a v4:c000020c:40002 v4:0a010102:40003 60");
    sn_remote_t r;
    time_t life = 0;
    ASSERT_EQ(sn_cluster_parse_entry(text, strlen(text), &r, &life), 0);
    EXPECT_STREQ(r.owner, "sn-2.a");
    EXPECT_TRUE(same_sock(r.sock, e.sock) && same_sock(r.local_sock, e.local_sock));
    EXPECT_EQ(life, 60);

    e.local_sock = ryx_sock_t{};
    e.sock.family = AF_RYX_INET6;
    for (int i = 0; i < 16; ++i) e.sock.addr[i] = static_cast<uint8_t>(0x20 + i);
    sn_cluster_format_entry(text, sizeof(text), "sn3", &e);
    ASSERT_EQ(sn_cluster_parse_entry(text, strlen(text), &r, &life), 0) << text;
    EXPECT_TRUE(same_sock(r.sock, e.sock));
    EXPECT_EQ(r.local_sock.family, 0);

    EXPECT_FALSE(r.bound);   // an entry without a fingerprint, as every entry was before bindings

    // The entry of an admitted edge names the certificate its MAC is bound to.
    std::array<uint8_t, 32> fp;
    for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(0xa0 + i);
    ASSERT_GT(sn_cluster_format_entry(text, sizeof(text), "sn3", &e, &fp), 0u);
    const std::string fp_hex = sn_cluster_hex(fp.data(), fp.size());
    EXPECT_NE(std::string(text).find(" 60 fp:" + fp_hex), std::string::npos) << text;
    ASSERT_EQ(sn_cluster_parse_entry(text, strlen(text), &r, &life), 0) << text;
    EXPECT_TRUE(r.bound);
    EXPECT_EQ(r.fp, fp);
    EXPECT_EQ(life, 60);
    const std::string head = "sn2 v4:c000020c:40002 - 60 ";
    for (const std::string& bad : {head + "fp:" + fp_hex.substr(1), head + "fp:" + fp_hex + "0",
                                   head + "xp:" + fp_hex, head + "fp:" + fp_hex + " ", head + "fp:" + fp_hex + " x",
                                   head + "fp:" + std::string(64, 'g'), head + "fp:" + std::string(64, 'A')})
        EXPECT_LT(sn_cluster_parse_entry(bad.data(), bad.size(), &r, &life), 0) << bad;

    for (const char* bad : {"", "sn2", "sn2 v4:c000020c:40002 - ", "sn2 v4:c000020c:40002 - 0",
                            "sn2 v4:c000020c:40002 - 601", "sn2 - - 60", "sn2 v4:c00002:40002 - 60",
                            "sn2 v4:c000020c:0 - 60", "sn2 v4:c000020c:70000 - 60", "sn2 v5:c000020c:1 - 60",
                            "sn 2 v4:c000020c:40002 - 60", "s/n v4:c000020c:40002 - 60",
                            "sn2 v4:c000020c:40002 - 60 extra", "sn2 v4:C000020C:40002 - 60",
                            "sn2 v4:c000020c:40002 - 60 "})
        EXPECT_LT(sn_cluster_parse_entry(bad, strlen(bad), &r, &life), 0) << bad;
}

TEST(SnCluster, SettingsAreCheckedBeforeUse) {
    struct url_case {
        const char* url;
        // The expected return value, so 0 means accepted. The fields after it are compared only
        // for accepted TCP addresses.
        int ok;
        const char* host;
        int port;
        int db;
    };
    // Without a port 6379 applies, and without a path database 0. Brackets around an IPv6 host are
    // removed. A password inside the URL is refused; sn_registry_open takes it as a separate
    // argument.
    const url_case urls[] = {
        {"redis://127.0.0.1:6390", 0, "127.0.0.1", 6390, 0},
        {"redis://redis.example:6390/3", 0, "redis.example", 6390, 3},
        {"redis://[::1]:6390/1", 0, "::1", 6390, 1},
        {"redis://10.0.0.1", 0, "10.0.0.1", 6379, 0},
        {"unix:/run/redis.sock", 0, "", 6379, 0},
        {"redis://:secret@127.0.0.1:6379", -1, "", 0, 0},
        {"redis://127.0.0.1:0", -1, "", 0, 0},
        {"redis://127.0.0.1:6379/x", -1, "", 0, 0},
        {"redis://", -1, "", 0, 0},
        {"http://127.0.0.1:6379", -1, "", 0, 0},
        {"unix:relative.sock", -1, "", 0, 0},
    };
    for (const url_case& c : urls) {
        std::string host, path;
        int port = 0, db = 0;
        const int r = sn_registry_parse_url(c.url, &host, &port, &path, &db);
        EXPECT_EQ(r, c.ok) << c.url;
        if (r == 0 && path.empty()) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(db, c.db) << c.url;
        }
    }
    ryx_sock_t s;
    EXPECT_EQ(sn_cluster_parse_sock(&s, "192.0.2.1:7654"), 0);
    EXPECT_TRUE(same_sock(s, v4_sock(192, 0, 2, 1, 7654)));
    EXPECT_EQ(sn_cluster_parse_sock(&s, "[2001:db8::1]:7654"), 0);
    EXPECT_EQ(s.family, AF_RYX_INET6);
    // Host names are refused, as only numeric addresses are read. An IPv6 address needs its
    // brackets because otherwise the port could not be told from the last address group.
    for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:0", "host.example:7654", "2001:db8::1:7654",
                            "192.0.2.1:7654x"})
        EXPECT_LT(sn_cluster_parse_sock(&s, bad), 0) << bad;

    sn_cluster_t cl;
    const ryx_sock_t self = v4_sock(192, 0, 2, 1, 7654);
    const auto* key = reinterpret_cast<const uint8_t*>(SECRET);
    EXPECT_LT(sn_cluster_init(&cl, "sn1", &self, key, 15), 0) << "a short secret";
    // The key is 16 bytes from here on, the shortest one accepted, so the name alone decides each
    // result.
    EXPECT_LT(sn_cluster_init(&cl, "", &self, key, 16), 0);
    EXPECT_LT(sn_cluster_init(&cl, "a name", &self, key, 16), 0);
    EXPECT_LT(sn_cluster_init(&cl, "abcdefghijabcdefghijabcdefghijabc", &self, key, 16), 0) << "33 characters";
    // 32 characters, exactly SN_NAME_MAX, and therefore the longest name that passes.
    EXPECT_EQ(sn_cluster_init(&cl, "abcdefghijabcdefghijabcdefghijab", &self, key, 16), 0);
}

TEST(SnCluster, StatisticsShowTheClusterBesideTheUsualLines) {
    member_node sn1("sn1", SN1), sn2("sn2", SN2);
    sn2.reg("net", MAC_B, SOCK_B);
    sn2.rx(sn1.wrap(relayed("net", MAC_B, MAC_A)), SN1);
    sn2.rx(sn1.wrap(relayed("net", MAC_B, MAC_A)), SOCK_X);
    char text[4096];
    sn_stats_text(sn2.sn.get(), T0, text, sizeof(text));
    const std::string s(text);
    for (const char* line : {"Statistics for supernode\n", "pkt_relayed  1\n", "dropped      1\n",
                             "registry     none\n", "cluster_name sn2\n", "members      3\n", "fwd_in       1\n",
                             "fwd_out      2\n", "fwd_refused  1\n", "fwd_unserved 0\n", "moved_away   0\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line << "in:\n" << s;
    EXPECT_LT(s.find("dropped"), s.find("registry")) << "the cluster lines come after the usual ones";

    sn2.sn->cluster = nullptr;
    sn_stats_text(sn2.sn.get(), T0, text, sizeof(text));
    EXPECT_EQ(std::string(text).find("registry"), std::string::npos);
}

}  // namespace
