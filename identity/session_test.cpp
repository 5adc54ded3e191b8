// Sessions between members, over an in-process wire that holds every datagram sent: handshake on
// the first frame, data both ways, replays, restarts, rekeying with the old session kept, the
// source MAC rule, broadcasts as copies per member, and revocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "identity/identity_test_util.h"
#include "identity/session.h"

namespace {

using namespace identity_test;

struct datagram_t {
    int from;
    std::array<uint8_t, 6> route;
    std::array<uint8_t, 14> eth;
    std::vector<uint8_t> msg;
    std::array<uint8_t, 4> addr{};   // the source address the receiver sees (all zero: unknown)
};

// Members' underlay addresses; what went through the supernode comes from its address.
constexpr std::array<uint8_t, 4> SN_ADDR = {10, 0, 0, 99};
std::array<uint8_t, 4> addr_of(int member) { return {10, 0, 0, uint8_t(member + 1)}; }

struct member_node_t {
    std::unique_ptr<identity_t> id;
    id_table_t table{};
    int number;
};

struct wire_t {
    std::deque<datagram_t> queue;
    std::vector<datagram_t> recorded;
    int sending = 0;
    size_t replies_lost = 0;   // cookie replies to addresses nobody has
};

wire_t* g_wire = nullptr;

void wire_send(void* owner, const uint8_t* route, const uint8_t* eth, const uint8_t* msg, size_t len) {
    datagram_t d;
    d.from = static_cast<member_node_t*>(owner)->number;
    memcpy(d.route.data(), route, 6);
    memcpy(d.eth.data(), eth, 14);
    d.msg.assign(msg, msg + len);
    d.addr = (route[0] & 1) != 0 ? SN_ADDR : addr_of(d.from);
    g_wire->queue.push_back(d);
}

// A cookie reply to where the datagram came from: a member's address reaches it, the supernode's
// goes on by the Ethernet destination; a forged one reaches nobody.
void wire_reply(void* owner, const void* from, const uint8_t* eth, const uint8_t* msg, size_t len) {
    const auto* to = static_cast<const datagram_t*>(from);
    datagram_t d;
    d.from = static_cast<member_node_t*>(owner)->number;
    memcpy(d.eth.data(), eth, 14);
    d.msg.assign(msg, msg + len);
    d.addr = addr_of(d.from);
    if (to->addr == SN_ADDR) {
        memcpy(d.route.data(), eth, 6);
    } else if (to->addr[0] == 10 && to->addr[3] >= 1 && to->addr[3] < 99) {
        memcpy(d.route.data(), eth, 6);   // the member at that address
    } else {
        ++g_wire->replies_lost;
        return;
    }
    g_wire->queue.push_back(d);
}

std::array<uint8_t, 6> mac_of(uint8_t last) { return {2, 0, 0, 0, 0, last}; }

struct community_t {
    ca_t ca = make_ca("lab");
    std::vector<member_t> members;
    std::vector<std::unique_ptr<member_node_t>> nodes;
    wire_t wire;
    time_t now = 1000;
    std::vector<std::pair<int, std::vector<uint8_t>>> delivered;   // (receiver, frame)
    std::vector<bool> registered;   // by member: the supernode carries only what comes from or goes to these

    explicit community_t(int n) {
        g_wire = &wire;
        for (int i = 0; i < n; ++i) members.push_back(make_member(ca, uint8_t(i + 1)));
        for (int i = 0; i < n; ++i) nodes.push_back(start(i));
        registered.assign(size_t(n), true);
    }
    std::unique_ptr<member_node_t> start(int i) {
        auto m = std::make_unique<member_node_t>();
        m->number = i;
        m->id = make_identity(ca, members[size_t(i)]);
        m->table.id = m->id.get();
        m->table.own_mac = mac_of(uint8_t(i + 1));
        memcpy(m->table.ad_base.data(), "lab\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\x00\x05", ID_AD_BASE_SIZE);
        m->table.owner = m.get();
        m->table.send = wire_send;
        m->table.reply = wire_reply;
        return m;
    }
    // A frame from member i to dst, through id_seal and, when it yields a datagram, the wire.
    int send_frame(int i, std::array<uint8_t, 6> dst, const std::vector<uint8_t>& payload, uint8_t src_last = 0) {
        std::array<uint8_t, 14> eth{};
        memcpy(eth.data(), dst.data(), 6);
        const auto src = mac_of(src_last ? src_last : uint8_t(i + 1));
        memcpy(eth.data() + 6, src.data(), 6);
        std::array<uint8_t, ID_AD_SIZE> ad;
        id_make_ad(nodes[size_t(i)]->table, eth.data(), ad);
        std::vector<uint8_t> out(payload.size() + HS_DATA_OVERHEAD);
        const int n = id_seal(nodes[size_t(i)]->table, dst, ad, payload, out.data(), out.size(), now);
        if (n > 0) {
            out.resize(size_t(n));
            wire.queue.push_back(datagram_t{i, dst, eth, out, addr_of(i)});
        }
        return n;
    }
    int owner_of(const std::array<uint8_t, 6>& mac) const {
        for (size_t k = 0; k < nodes.size(); ++k)
            if (nodes[k]->table.own_mac == mac) return int(k);
        return -1;
    }
    // Delivers one datagram to member to; returns the receiver's verdict (frame length, or -1).
    int deliver(const datagram_t& d, int to) {
        wire.recorded.push_back(d);
        auto& t = nodes[size_t(to)]->table;
        const std::span<const uint8_t, 6> src(d.eth.data() + 6, 6);
        if (d.msg.empty()) return -1;
        if (d.msg[0] != HS_MSG_DATA) {
            const id_source_t from{.addr = {d.addr.data(), d.addr == std::array<uint8_t, 4>{} ? 0u : 4u}, .reply_to = &d};
            return id_control(t, d.msg, src, now, from) == 0 ? 0 : -1;
        }
        std::array<uint8_t, ID_AD_SIZE> ad;
        id_make_ad(t, d.eth.data(), ad);
        std::vector<uint8_t> out(d.msg.size());
        uint32_t index = 0;
        uint64_t counter = 0;
        const int n = id_open(t, d.msg, ad, src, out.data(), out.size(), &index, &counter, now);
        if (n < 0 || id_accept(t, index, counter, src, now) != 0) return -1;
        if (n > 0) delivered.emplace_back(to, std::vector<uint8_t>(out.begin(), out.begin() + n));
        return n;
    }
    // Runs the wire until it is empty: unicast to the MAC's owner, a broadcast to everyone else.
    void pump() {
        for (int guard = 0; !wire.queue.empty() && guard < 1000; ++guard) {
            const datagram_t d = wire.queue.front();
            wire.queue.pop_front();
            // Routed to all ones means through the supernode: it delivers by the Ethernet
            // destination, to everyone for a group address.
            const std::array<uint8_t, 6> dst = {d.eth[0], d.eth[1], d.eth[2], d.eth[3], d.eth[4], d.eth[5]};
            const auto& route = (d.route[0] & 1) != 0 && (dst[0] & 1) == 0 ? dst : d.route;
            const bool relayed = (d.route[0] & 1) != 0;
            if (relayed && !registered[size_t(d.from)]) continue;
            if ((route[0] & 1) != 0) {
                for (size_t k = 0; k < nodes.size(); ++k)
                    if (int(k) != d.from && registered[k]) deliver(d, int(k));
            } else if (const int to = owner_of(route); to >= 0 && (!relayed || registered[size_t(to)])) {
                deliver(d, to);
            }
        }
    }
    // Member i meets the owner of dst through a first frame; what that delivered is forgotten.
    void meet(int i, std::array<uint8_t, 6> dst) {
        send_frame(i, dst, FRAME_OF_MEETING);
        pump();
        delivered.clear();
    }
    static inline const std::vector<uint8_t> FRAME_OF_MEETING = {0x4d};
    size_t delivered_to(int to) const {
        size_t n = 0;
        for (const auto& [k, f] : delivered) n += k == to;
        return n;
    }
};

const std::vector<uint8_t> FRAME = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(Session, FirstFrameStartsAHandshakeThenFramesFlowBothWays) {
    community_t c(2);
    EXPECT_EQ(c.send_frame(0, mac_of(2), FRAME), 0);   // no session yet: kept, initiation sent
    c.pump();
    EXPECT_EQ(c.nodes[0]->table.stats.handshakes_done, 1u);
    EXPECT_EQ(c.nodes[1]->table.stats.handshakes_done, 1u);
    // The kept frame went as soon as the response came: one round trip, nothing lost.
    ASSERT_EQ(c.delivered_to(1), 1u);
    EXPECT_EQ(c.delivered.back().second, FRAME);
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    ASSERT_GT(c.send_frame(1, mac_of(1), FRAME), 0);   // the responder was confirmed by the first frame
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 2u);
    EXPECT_EQ(c.delivered_to(0), 1u);
    EXPECT_EQ(c.delivered.back().second, FRAME);
}

// Frames sent while the handshake runs wait, the newest ID_QUEUE_FRAMES of them, and go in order;
// both sides queueing for each other at once lose nothing either.
TEST(Session, FramesWaitingForTheHandshakeAreBoundedAndKeepTheirOrder) {
    const struct {
        const char* what;
        int sent;
        bool both;
    } cases[] = {{"a few", 3, false}, {"more than the queue holds", 7, false}, {"both sides at once", 2, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        community_t c(2);
        for (int i = 0; i < k.sent; ++i) {
            EXPECT_EQ(c.send_frame(0, mac_of(2), {uint8_t(i)}), 0);
            if (k.both) {
                EXPECT_EQ(c.send_frame(1, mac_of(1), {uint8_t(100 + i)}), 0);
            }
        }
        c.pump();
        const int kept = std::min(k.sent, int(ID_QUEUE_FRAMES));
        std::vector<uint8_t> got0, got1;
        for (const auto& [to, f] : c.delivered) {
            (to == 1 ? got1 : got0).push_back(f.at(0));
        }
        std::vector<uint8_t> want1, want0;
        for (int i = k.sent - kept; i < k.sent; ++i) {
            want1.push_back(uint8_t(i));
            if (k.both) {
                want0.push_back(uint8_t(100 + i));
            }
        }
        EXPECT_EQ(got1, want1);
        EXPECT_EQ(got0, want0);
    }
}

TEST(Session, ReplaysAreRefusedWhileRunningAndAfterARestart) {
    community_t c(2);
    c.meet(0, mac_of(2));
    std::vector<datagram_t> data;
    for (int k = 0; k < 20; ++k) {
        ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
        data.push_back(c.wire.queue.back());
    }
    c.pump();
    ASSERT_EQ(c.delivered_to(1), 20u);
    int accepted = 0;
    for (const auto& d : data) accepted += c.deliver(d, 1) > 0;
    EXPECT_EQ(accepted, 0);
    // Out of order within the window is fine, once each.
    std::vector<datagram_t> late;
    for (int k = 0; k < 3; ++k) {
        c.send_frame(0, mac_of(2), FRAME);
        late.push_back(c.wire.queue.back());
    }
    c.wire.queue.clear();
    EXPECT_GT(c.deliver(late[2], 1), 0);
    EXPECT_GT(c.deliver(late[0], 1), 0);
    EXPECT_EQ(c.deliver(late[0], 1), -1);
    // The receiver restarts: new indexes, new keys; none of the recorded datagrams is taken.
    c.nodes[1] = c.start(1);
    accepted = 0;
    for (const auto& d : data) accepted += c.deliver(d, 1) > 0;
    EXPECT_EQ(accepted, 0);
    // And a new session forms when the sender next sends (its session is refused: it re-handshakes
    // once its current one is seen to fail or ends; here the restarted side starts one).
    EXPECT_EQ(c.send_frame(1, mac_of(1), FRAME), 0);   // kept for the handshake, then sent
    c.pump();
    ASSERT_GT(c.send_frame(1, mac_of(1), FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(0), 2u);
}

// The receiver restarts and loses the session; the sender, hearing nothing back, meets it again.
TEST(Session, SenderHearingNothingBackHandshakesAgain) {
    community_t c(2);
    c.meet(0, mac_of(2));
    c.nodes[1] = c.start(1);
    for (time_t k = 0; k < ID_UNANSWERED_AFTER; ++k, ++c.now) {
        ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
        c.pump();
    }
    EXPECT_EQ(c.delivered_to(1), 0u);
    EXPECT_EQ(c.nodes[1]->table.stats.handshakes_done, 0u);
    // The 15th second: a new initiation, and the frame itself, go through the supernode.
    EXPECT_EQ(c.send_frame(0, mac_of(2), FRAME), 0);
    EXPECT_EQ(c.wire.queue.size(), 2u);
    for (const auto& d : c.wire.queue) EXPECT_EQ(d.route[0], 0xff);
    c.pump();
    EXPECT_EQ(c.nodes[1]->table.stats.handshakes_done, 1u);
    // Answered: the next frame goes the caller's way again.
    ASSERT_GT(c.send_frame(1, mac_of(1), FRAME), 0);
    c.pump();
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 1u);
    // One-way traffic does not count as unanswered: the receiver's keepalive answers it.
    const uint64_t done = c.nodes[0]->table.stats.handshakes_done;
    for (int k = 0; k < 40; ++k, ++c.now) {
        ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
        id_tick(c.nodes[1]->table, c.now);
        c.pump();
    }
    EXPECT_EQ(c.nodes[0]->table.stats.handshakes_done, done);
}

// A flood of valid initiations is shed past the per-second rate; the session in place keeps
// carrying frames, and a handshake in the next second is answered.
TEST(Session, InitiationFloodIsShedAndTheSessionInPlaceKeepsWorking) {
    community_t c(3);
    c.meet(0, mac_of(2));
    // Member 3 floods member 2 with initiations, all in one second.
    noise_hs_t hs{};
    std::vector<uint8_t> m1(HS_MSG_MAX);
    m1.resize(size_t(hs_write_initiation(*c.nodes[2]->id, hs, 99, nullptr, m1.data(), m1.size())));
    std::array<uint8_t, 14> eth{};
    memcpy(eth.data(), mac_of(2).data(), 6);
    memcpy(eth.data() + 6, mac_of(3).data(), 6);
    for (uint32_t k = 0; k < ID_RESPONSES_PER_SECOND + 50; ++k) c.deliver(datagram_t{2, mac_of(2), eth, m1}, 1);
    c.wire.queue.clear();   // member 2's responses
    EXPECT_EQ(c.nodes[1]->table.stats.handshakes_shed, 51u);   // member 1's handshake counted in that second too
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 1u);
    ++c.now;
    EXPECT_EQ(c.deliver(datagram_t{2, mac_of(2), eth, m1}, 1), 0);
}

// A flood of initiations from forged source addresses, each with a sound mac1 and even a valid
// certificate: past the first few in a second, each costs a cookie reply that reaches nobody and
// no Diffie-Hellman. The session in place keeps carrying frames, and its rekey inside a flooded
// second completes through one cookie round.
TEST(Session, SpoofedInitiationFloodGetsCookiesWhileSessionsAndRekeysGoOn) {
    community_t c(3);
    c.meet(0, mac_of(2));
    noise_hs_t hs{};
    std::vector<uint8_t> m1(HS_MSG_MAX);
    m1.resize(size_t(hs_write_initiation(*c.nodes[2]->id, hs, 99, nullptr, m1.data(), m1.size())));
    std::array<uint8_t, 14> eth{};
    memcpy(eth.data(), mac_of(2).data(), 6);
    memcpy(eth.data() + 6, mac_of(3).data(), 6);
    auto flood = [&](uint32_t n) {
        for (uint32_t k = 0; k < n; ++k)
            c.deliver(datagram_t{2, mac_of(2), eth, m1, {172, 16, uint8_t(k >> 8), uint8_t(k)}}, 1);
    };
    const auto& st = c.nodes[1]->table.stats;
    const uint64_t done_before = st.handshakes_done;
    flood(2000);
    EXPECT_LE(st.handshakes_done - done_before, ID_COOKIE_AFTER);   // only those before the load
    EXPECT_EQ(st.cookies_sent, 2000 - (st.handshakes_done - done_before));
    EXPECT_EQ(c.wire.replies_lost, st.cookies_sent);
    EXPECT_EQ(st.handshakes_shed, 0u);
    c.wire.queue.clear();   // the responses to the first few went to member 3, which ignores them
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    ASSERT_GT(c.send_frame(1, mac_of(1), FRAME), 0);   // traffic both ways: nothing unanswered
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 1u);

    // The rekey's second is flooded too: the initiation gets a cookie, the retry carries it.
    c.now += ID_REKEY_AFTER_TIME;
    flood(100);
    c.wire.queue.clear();
    const uint64_t rekeys = c.nodes[0]->table.stats.handshakes_done;
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);   // under the current session, the initiation beside it
    c.pump();
    EXPECT_EQ(c.nodes[0]->table.stats.cookies_taken, 1u);
    EXPECT_EQ(c.nodes[0]->table.stats.handshakes_done, rekeys + 1);
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    ASSERT_GT(c.send_frame(1, mac_of(1), FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 3u);
    EXPECT_EQ(c.delivered_to(0), 2u);
}

TEST(Session, ReplayWindowEdges) {
    id_replay_t r{};
    EXPECT_TRUE(id_replay_take(r, 0));
    EXPECT_FALSE(id_replay_take(r, 0));
    EXPECT_TRUE(id_replay_take(r, ID_REPLAY_WINDOW + 5));
    EXPECT_FALSE(id_replay_fresh(r, 4));                 // fell out of the window
    EXPECT_TRUE(id_replay_take(r, 6));                   // just inside
    EXPECT_FALSE(id_replay_take(r, 6));
    EXPECT_TRUE(id_replay_take(r, 3 * ID_REPLAY_WINDOW));   // a jump clears what it skips
    EXPECT_TRUE(id_replay_fresh(r, 3 * ID_REPLAY_WINDOW - 1));
    EXPECT_FALSE(id_replay_fresh(r, 2 * ID_REPLAY_WINDOW - 1));
}

TEST(Session, RekeyKeepsTheOldSessionForFramesInFlight) {
    community_t c(2);
    c.meet(0, mac_of(2));
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    const datagram_t in_flight = c.wire.queue.back();
    c.wire.queue.clear();
    ASSERT_GT(c.send_frame(1, mac_of(1), FRAME), 0);   // traffic both ways: nothing unanswered
    c.pump();
    c.now += ID_REKEY_AFTER_TIME;
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);    // still sent under the old session ...
    EXPECT_EQ(c.wire.queue.size(), 2u);                 // ... with the next initiation beside it
    c.pump();
    EXPECT_EQ(c.nodes[0]->table.stats.handshakes_done, 2u);
    EXPECT_GT(c.deliver(in_flight, 1), 0);              // the frame sealed before the rekey arrives late
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 3u);
    EXPECT_EQ(c.delivered_to(0), 1u);
    // Past the reject time nothing of the first session is taken.
    c.now += ID_REJECT_AFTER_TIME;
    id_tick(c.nodes[1]->table, c.now);
    EXPECT_EQ(c.deliver(in_flight, 1), -1);
}

TEST(Session, SourceMacOutsideTheCertificateIsRefused) {
    community_t c(3);
    c.meet(0, mac_of(2));
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME, /*src_last=*/3), 0);   // member 1 claims member 3's MAC
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 0u);
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 1u);
}

TEST(Session, BroadcastGoesAsOneCopyPerMemberAndDiscoversMembers) {
    community_t c(3);
    const auto bcast = std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(c.send_frame(0, bcast, FRAME), 0);   // nobody known: an initiation to everyone
    c.pump();
    EXPECT_EQ(c.nodes[0]->table.stats.handshakes_done, 2u);
    EXPECT_EQ(c.send_frame(0, bcast, FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 1u);
    EXPECT_EQ(c.delivered_to(2), 1u);
    // Each member answers the broadcast's sender under its own session.
    for (int k : {1, 2}) ASSERT_GT(c.send_frame(k, mac_of(1), FRAME), 0) << k;
    c.pump();
    EXPECT_EQ(c.delivered_to(0), 2u);
}

// A member whose discovery went out before the supernode registered it (and so went nowhere),
// and which then met one member through that member's first frame, sends no discovery again: it
// has a session. A member that met the others before it came sends its broadcasts only to them.
// Its registration makes it look once more, so the two meet; a registration by the same
// supernode again does not, and one by another supernode does.
TEST(Session, AMemberRegisteredLateLooksForMembersOnceRegistered) {
    community_t c(3);
    const auto bcast = std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    c.registered[2] = false;
    EXPECT_EQ(c.send_frame(2, bcast, FRAME), 0);   // into a supernode that drops it
    c.pump();
    c.meet(0, mac_of(2));
    c.registered[2] = true;
    c.meet(1, mac_of(3));
    auto& late = c.nodes[2]->table;
    const uint64_t before = late.stats.handshakes_done;
    c.now += 1;
    id_admitted(late, 0x51);
    id_tick(late, c.now);
    c.pump();
    EXPECT_EQ(late.stats.handshakes_done, before + 1);   // member 1 is met already
    c.delivered.clear();
    EXPECT_EQ(c.send_frame(0, bcast, FRAME), 0);
    EXPECT_EQ(c.send_frame(2, bcast, FRAME), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(2), 1u);
    EXPECT_EQ(c.delivered_to(0), 1u);
    EXPECT_EQ(c.delivered_to(1), 2u);
    // The same supernode again: no initiation to everyone. Another one: one.
    const auto discoveries = [&c] {
        size_t n = 0;
        for (const auto& d : c.wire.queue) n += d.msg[0] == HS_MSG_INITIATION && (d.eth[0] & 1) != 0;
        return n;
    };
    c.now += 1;
    id_admitted(late, 0x51);
    id_tick(late, c.now);
    EXPECT_EQ(discoveries(), 0u);
    id_admitted(late, 0x73);
    id_tick(late, c.now);
    EXPECT_EQ(discoveries(), 1u);
}

TEST(Session, RevocationEndsSessionsAndRefusesNewOnes) {
    community_t c(2);
    c.meet(0, mac_of(2));
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    const datagram_t d = c.wire.queue.back();
    c.wire.queue.clear();
    const blocklist_t bl{c.ca.fp, 2, 1000, {c.members[0].fp}};
    ASSERT_EQ(id_set_blocklist(c.nodes[1]->table, bl), 0);
    EXPECT_EQ(id_set_blocklist(c.nodes[1]->table, bl), -1);   // not newer
    EXPECT_EQ(c.deliver(d, 1), -1);
    c.now += ID_REKEY_TIMEOUT;
    id_tick(c.nodes[0]->table, c.now);
    id_clear(c.nodes[0]->table);   // the revoked member tries afresh
    const size_t before = c.delivered_to(1);
    c.meet(0, mac_of(2));
    EXPECT_EQ(c.nodes[1]->table.stats.handshakes_refused, 1u);
    EXPECT_EQ(c.delivered_to(1), before);   // the frame kept for the handshake never went
    EXPECT_EQ(c.send_frame(0, mac_of(2), FRAME), 0);
}

TEST(Session, UnknownIndexAndJunkAreDroppedByTheLookup) {
    community_t c(2);
    c.meet(0, mac_of(2));
    ASSERT_GT(c.send_frame(0, mac_of(2), FRAME), 0);
    datagram_t d = c.wire.queue.back();
    c.wire.queue.clear();
    for (size_t i = 0; i < d.msg.size(); ++i) {
        datagram_t t = d;
        t.msg[i] ^= 0x10;
        EXPECT_EQ(c.deliver(t, 1), -1) << i;
    }
    EXPECT_GT(c.deliver(d, 1), 0);
}

}  // namespace

namespace {

// The certificate member `key` holds re-made: for the given MACs, and with the bridge flag if asked.
member_t recertified(const ca_t& ca, const member_t& key, std::vector<cert_mac_t> macs, bool bridge) {
    member_t m = make_member(ca, 0, 1, 4000000000, &key);
    m.cert.macs = std::move(macs);
    m.cert.flags = bridge ? CERT_FLAG_BRIDGE : 0;
    EXPECT_EQ(cert_sign(m.cert, ca.seed, m.der), 0);
    cert_fingerprint(m.der, m.fp);
    return m;
}

}  // namespace

// The supernode's PEER_CERT names the certificate that registered a MAC. A handshake with another
// certificate for that MAC is refused on both sides of it; one with the named certificate (or with
// none named) goes through.
TEST(Session, PeerCertDecidesWhichCertificateAHandshakeForAMacMayHave) {
    enum named_t { NONE, REAL, OTHER };
    const struct {
        named_t named;
        bool a_initiates;
        bool done;
    } rows[] = {
        {NONE, true, true},   {NONE, false, true},   {REAL, true, true},
        {REAL, false, true},  {OTHER, true, false},  {OTHER, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "named " << int(row.named) << (row.a_initiates ? ", a initiates" : ", b initiates"));
        community_t c(2);
        const member_t other = make_member(c.ca, 2);   // another certificate for b's MAC
        auto& a = c.nodes[0]->table;
        if (row.named != NONE) {
            EXPECT_EQ(id_name_cert(a, mac_of(2), row.named == REAL ? c.members[1].fp : other.fp), 0);
        }
        if (row.a_initiates)
            c.meet(0, mac_of(2));
        else
            c.meet(1, mac_of(1));
        EXPECT_EQ(a.stats.handshakes_done, row.done ? 1u : 0u);
        EXPECT_EQ(a.stats.peer_cert_refused, row.done ? 0u : 1u);
        EXPECT_EQ(a.stats.handshakes_refused, row.done ? 0u : 1u);
        // Frames flow only where the handshake did.
        c.send_frame(0, mac_of(2), FRAME);
        c.pump();
        EXPECT_EQ(c.delivered_to(1), row.done ? 1u : 0u);
    }
}

// A PEER_CERT that comes after the handshake ends the sessions of a member holding the MAC under
// another certificate; a bridge's certificate, which allows any source MAC, no longer lets it send
// from a MAC the supernode names for another member.
TEST(Session, PeerCertEndsASessionInPlaceAndBoundsABridgesSourceMacs) {
    community_t c(3);
    auto& a = c.nodes[0]->table;
    c.meet(0, mac_of(2));
    ASSERT_EQ(a.stats.handshakes_done, 1u);
    const member_t other = make_member(c.ca, 2);
    EXPECT_EQ(id_name_cert(a, mac_of(2), c.members[1].fp), 0);   // the same certificate: nothing ends
    EXPECT_EQ(id_name_cert(a, mac_of(2), other.fp), 1);
    EXPECT_EQ(c.send_frame(0, mac_of(2), FRAME), 0);   // no session: kept, a new handshake starts
    c.pump();
    EXPECT_EQ(c.delivered_to(1), 0u);                  // b's certificate is not the named one

    // Member 3 bridges a LAN. Its frames from LAN hosts go through; from b's MAC they do not.
    c.members[2] = recertified(c.ca, c.members[2], {}, true);
    c.nodes[2] = c.start(2);
    c.meet(2, mac_of(1));
    ASSERT_EQ(a.stats.handshakes_done, 2u);
    EXPECT_GT(c.send_frame(2, mac_of(1), FRAME, 0x44), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(0), 1u);
    const uint64_t bad_before = a.stats.bad_mac_src;
    EXPECT_EQ(id_name_cert(a, mac_of(2), c.members[1].fp), 0);
    EXPECT_GT(c.send_frame(2, mac_of(1), FRAME, 2), 0);
    c.pump();
    EXPECT_EQ(c.delivered_to(0), 1u);
    EXPECT_EQ(a.stats.bad_mac_src, bad_before + 1);
}
