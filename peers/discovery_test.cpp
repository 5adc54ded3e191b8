// Peer discovery through the real handlers and the real main socket on loopback. Test sockets
// stand in for the supernode and for the other edge's candidate sockets; the clock is pinned so
// every time-dependent row of the state table is checked with exact seconds.
#include "peers/discovery.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/sockets.h"
#include "forwarding/forwarding.h"
#include "host/trace.h"
#include "identity/admission.h"
#include "identity/identity_edge.h"
#include "identity/identity_test_util.h"
#include "peers/registration.h"
#include "tests/support/test_support.h"
#include "transforms/transform_identity.h"

namespace {

using datagram = std::vector<uint8_t>;

// The three 02 addresses have the group bit of their first octet clear and BCAST has it set, which
// is the bit learn_peer_from_frame tests with dst_mac[0] & 0x01. OWN goes into the edge's device
// record, X is the peer most tests follow, and OTHER plays a third edge.
constexpr mac_t OWN{0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr mac_t X{0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
constexpr mac_t OTHER{0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
constexpr mac_t BCAST{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The origin of the pinned clock must not be zero: the discovery code reads zero in last_query,
// last_round, last_remind and next_retry as "not set", and find_peer_address takes the direct path
// only when last_contact is above zero.
constexpr time_t T = 1700000000;

// The message type sits in the low five bits of the fourth header byte. A datagram too short to
// have that byte gives 0 instead of a read past its end.
uint8_t type_of(const datagram& d) { return d.size() >= 4 ? d[3] & 0x1f : 0; }
// A datagram that ends before off + 6 yields the all-zero MAC, so a truncated message fails a
// comparison with OWN or X instead of being read out of bounds. Zero is also what a REGISTER
// without an addressee carries, so expect_register settles the size before it looks at any MAC.
mac_t mac_at(const datagram& d, size_t off) {
    mac_t m{};
    if (d.size() >= off + 6) std::memcpy(m.data(), &d[off], 6);
    return m;
}
// The characters are copied into a std::string before the local buffer goes out of scope, so
// several addresses can be joined in one expected line without sharing a buffer.
std::string text(const ryx_sock_t& s) {
    sockstr_t buf;
    return sock_to_cstr(buf, &s);
}
std::string text(const mac_t& m) {
    macstr_t buf;
    return macaddr_str(buf, m.data());
}

// The time-to-live each datagram waiting at fd arrived with, in order (the socket must ask for it).
std::vector<int> ttls(int fd) {
    std::vector<int> got;
    // MSG_DONTWAIT makes recvmsg fail once the queue is empty, and that ends the loop. The
    // function therefore counts on the datagrams having arrived by the time it is called, as it
    // does not wait for one still on its way.
    for (;;) {
        uint8_t data[256];
        // CMSG_FIRSTHDR hands out a cmsghdr pointer into this array, so the array must be aligned
        // for one. The 64 bytes hold the header and the single int that IP_RECVTTL adds.
        alignas(cmsghdr) char control[64];
        iovec iov{data, sizeof(data)};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        // recvmsg overwrites this field with the length it filled in. Building the msghdr afresh
        // on each turn restores the full capacity; a reused one would leave less room, or none,
        // for the next datagram's control data.
        m.msg_controllen = sizeof(control);
        if (recvmsg(fd, &m, MSG_DONTWAIT) < 0) break;
        // The -1 stays when no IP_TTL message came along, as on a socket where IP_RECVTTL was not
        // switched on, and then matches no expected time-to-live. The value is copied out with
        // memcpy because the control data need not be aligned for an int.
        int ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
        got.push_back(ttl);
    }
    return got;
}

// The fixture joins one edge context and its UDP socket to four loopback endpoints: sn is the
// supernode, and peer[0] to peer[2] are places where the other edge may be. Tests call the
// discovery functions directly with a chosen sender address, then read the endpoints to see what
// left the main socket and look into the two tables to see what was remembered. State carries over
// from call to call, the pinned clock included, so tests that loop over cases clear the tables
// they reuse.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests search the captured output for lines traced at debug level, such as "===
        // new pending" and "=== new peer".
        traceLevel = TRACE_DEBUG;
        // add_pending_peer, learn_peer_from_packet and set_peer_operational take no time and ask
        // ryx_now() instead, so their records can be compared with exact seconds only while the
        // clock is pinned.
        ryx_clock_pin(T);
        eee = std::make_unique<edge_context_t>();   // value-initialised: all zero
        eee->main_sock = open_socket(0, 0);
        // A fatal failure here makes GoogleTest skip the test body. With a negative main_sock,
        // send_register would leave its opening branch and use edge_send, and the tests would
        // check another path.
        ASSERT_GE(eee->main_sock, 0);
        std::snprintf(reinterpret_cast<char*>(eee->community), sizeof(eee->community), "disc");
        std::memcpy(eee->device.mac_addr, OWN.data(), 6);
        sglib_hashed_peer_info_t_init(&eee->known_peers);
        sglib_hashed_peer_info_t_init(&eee->pending_peers);
        // This one address works in both directions: request_peer_info sends to it, and
        // handle_PEER_INFO drops an answer whose sender differs from it.
        eee->supernode_sock = sn.sock;
    }
    void TearDown() override {
        // The tables hold heap records, those made by put_known among them, so they are emptied
        // while the context that contains them still exists.
        clear_hashed_peer_info_t_list(&eee->known_peers);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        ::close(eee->main_sock);
        ryx_clock_pin(0);
    }

    // Both lookups return null when the MAC is not in that table. A pointer from them is dead once
    // a call frees the record, for instance when a peer shows up at a new socket, so tests look
    // the record up again after such calls.
    peer_info_t* pending(const mac_t& m) { return find_peer_by_mac(&eee->pending_peers, m.data()); }
    peer_info_t* known(const mac_t& m) { return find_peer_by_mac(&eee->known_peers, m.data()); }
    uint32_t n_pending() { return hashed_peer_list_t_size(&eee->pending_peers); }
    uint32_t n_known() { return hashed_peer_list_t_size(&eee->known_peers); }
    // This serves two purposes: to throw away what the setup of a case sent, and, compared with 0
    // after the expected datagrams were read, to show that nothing else went to any of the four
    // endpoints.
    size_t drain_all() {
        size_t n = collect_datagrams(sn.fd).size();
        for (auto& p : peer) n += collect_datagrams(p.fd).size();
        return n;
    }

    // A known record as set_peer_operational leaves it; built directly so each row starts from
    // exactly the state it names.
    peer_info_t* put_known(const mac_t& m, const ryx_sock_t& at, time_t last_contact, uint32_t timeout) {
        // The record comes from calloc, like those of make_pending, because the table owns it from
        // here on and it is freed the same way. Fields not set below stay zero: there are no
        // candidates, last_query 0 allows a query at once if the record is replaced, and
        // last_remind 0 lets the first reminder or path check go out without waiting.
        auto* p = static_cast<peer_info_t*>(std::calloc(1, sizeof(peer_info_t)));
        std::memcpy(p->mac, m.data(), 6);
        p->sock = at;
        p->last_contact = last_contact;
        p->timeout = timeout;
        sglib_hashed_peer_info_t_add(&eee->known_peers, p);
        return p;
    }

    // The learn_peer_from_packet entry passes no destination MAC and uses the pinned time, so the
    // rule about group frames cannot apply here. Tests that need a destination go through frame()
    // in DiscoveryTimer.
    std::string learn(uint16_t from_sn, const mac_t& m, const ryx_sock_t& from) {
        testing::internal::CaptureStdout();
        learn_peer_from_packet(eee.get(), from_sn, m.data(), &from);
        return testing::internal::GetCapturedStdout();
    }

    struct route {
        ryx_sock_t dest;
        int direct;
        std::string log;
    };
    // The clock is pinned to the same second that is passed as now, and the pin outlasts the call.
    // Later steps of a test build on that: after find(X, T + 2), a plain learn() stamps the record
    // with T + 2.
    route find(const mac_t& m, time_t now) {
        ryx_clock_pin(now);
        route r{};
        // find_peer_address writes 0 or 1, so a call that left the flag alone would fail either
        // comparison.
        r.direct = -1;
        testing::internal::CaptureStdout();
        find_peer_address(eee.get(), m.data(), now, &r.dest, &r.direct);
        r.log = testing::internal::GetCapturedStdout();
        return r;
    }

    using handler_t = void (*)(RYX_HANDLER_ARGS);
    // Stands in for the receive loop: it decodes the common header, then calls the handler with
    // the sender address the test wants. No datagram is sent to the main socket, so any address
    // can be claimed as the sender, while the handler's answers do leave through the socket.
    std::string deliver(handler_t handler, const uint8_t* buf, size_t len, const ryx_sock_t& from) {
        ryx_common_t cmn{};
        size_t rem = len;
        size_t idx = 0;
        // Decoding has to come first, as it moves rem and idx past the 20 header bytes and the
        // handler reads its body from there. It also runs before the capture starts, so the
        // returned log holds the handler's output alone.
        EXPECT_EQ(decode_common(&cmn, buf, rem, idx), 20);
        testing::internal::CaptureStdout();
        handler(eee.get(), &cmn, buf, len, rem, idx, &from, ryx_now());
        return testing::internal::GetCapturedStdout();
    }
    ryx_common_t header(uint8_t type) {
        ryx_common_t cmn{};
        cmn.ttl = 2;
        cmn.msg_type = type;
        std::memcpy(cmn.community, eee->community, 16);
        return cmn;
    }
    // The sender is a separate argument from the sockets named in the message, which lets a test
    // deliver a well-formed PEER_INFO from somewhere other than the supernode.
    std::string peer_info(const mac_t& m, uint16_t timeout, const ryx_sock_t& pub, const ryx_sock_t* local,
                          const ryx_sock_t& from) {
        ryx_PEER_INFO_t pi{};
        // This flag alone decides whether handle_PEER_INFO takes one socket or two. With a null
        // local the flag is clear, and local_sock stays zero and is not used.
        pi.flags = local != nullptr ? RYX_BODY_FLAG_LOCAL_SOCK : 0;
        pi.timeout = timeout;
        std::memcpy(pi.mac, m.data(), 6);
        pi.sock = pub;
        if (local != nullptr) pi.local_sock = *local;
        const ryx_common_t cmn = header(MSG_TYPE_PEER_INFO);
        uint8_t buf[128];
        size_t len = 0;
        encode_PEER_INFO(buf, len, &cmn, &pi);
        return deliver(handle_PEER_INFO, buf, len, from);
    }
    // The cookie is up to the caller because handle_REGISTER copies it into the ACK. The answers
    // go to from, so they can be checked only where from belongs to one of the endpoints.
    std::string register_msg(const mac_t& src, const mac_t& dst, const uint8_t cookie[4], const ryx_sock_t& from) {
        ryx_REGISTER_t reg{};
        std::memcpy(reg.cookie, cookie, 4);
        std::memcpy(reg.srcMac, src.data(), 6);
        std::memcpy(reg.dstMac, dst.data(), 6);
        const ryx_common_t cmn = header(MSG_TYPE_REGISTER);
        uint8_t buf[64];
        size_t len = 0;
        encode_REGISTER(buf, len, &cmn, &reg);
        return deliver(handle_REGISTER, buf, len, from);
    }
    // The cookie stays zero, which is enough because handle_REGISTER_ACK does not look at it. What
    // counts is from: for a pending src it becomes the recorded socket.
    std::string register_ack(const mac_t& src, const mac_t& dst, const ryx_sock_t& from) {
        ryx_REGISTER_ACK_t ack{};
        std::memcpy(ack.srcMac, src.data(), 6);
        std::memcpy(ack.dstMac, dst.data(), 6);
        const ryx_common_t cmn = header(MSG_TYPE_REGISTER_ACK);
        uint8_t buf[64];
        size_t len = 0;
        encode_REGISTER_ACK(buf, len, &cmn, &ack);
        return deliver(handle_REGISTER_ACK, buf, len, from);
    }

    // The 32 bytes are the 20-byte header and two MACs, our own at 20 and the one asked for at 26.
    // The count is checked with ASSERT because got[0] would otherwise be read from an empty
    // vector; a failure leaves this helper but not the calling test.
    void expect_query_for(const mac_t& target, const std::vector<datagram>& got) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 32u);
        EXPECT_EQ(type_of(got[0]), MSG_TYPE_QUERY_PEER);
        EXPECT_EQ(mac_at(got[0], 20), OWN);
        EXPECT_EQ(mac_at(got[0], 26), target);
    }
    // The 36 bytes are the header, a 4-byte cookie at 20, the source MAC at 24 and the destination
    // at 30. For a REGISTER back the addressee is the all-zero MAC, since handle_REGISTER passes
    // null and send_register turns that into zeros.
    void expect_register(const datagram& d, const mac_t& addressee) {
        ASSERT_EQ(d.size(), 36u);
        EXPECT_EQ(type_of(d), MSG_TYPE_REGISTER);
        EXPECT_EQ(datagram(d.begin() + 20, d.begin() + 24), (datagram{0x07, 0x5b, 0xcd, 0x15}));
        EXPECT_EQ(mac_at(d, 24), OWN);
        EXPECT_EQ(mac_at(d, 30), addressee);
    }

    trace_state_guard trace_;
    std::unique_ptr<edge_context_t> eee;
    udp_endpoint sn;
    udp_endpoint peer[3];
};

// A first frame must leave the same record whichever way it came: pending, without candidates,
// both times at T, and one QUERY_PEER sent. A second frame finds that record in make_pending and
// returns before the query.
TEST_F(Discovery, FirstPacketFromAnUnknownMacMakesItPendingOnce) {
    struct Case {
        uint16_t from_sn;
        mac_t mac;
    };
    // The zero-address and broadcast rules only guard known records: an unknown broadcast source
    // still becomes pending.
    for (const Case c : {Case{FLAG_FROM_SUPERNODE, X}, Case{0, X}, Case{0, BCAST}}) {
        SCOPED_TRACE(text(c.mac) + (c.from_sn ? " relayed" : " direct"));
        // Emptying the table for each case lets the log line with size=1 hold for all three.
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        const std::string log = learn(c.from_sn, c.mac, peer[0].sock);
        const peer_info_t* p = pending(c.mac);
        ASSERT_NE(p, nullptr);
        // Even after a direct frame the record points at the supernode and not at the frame's
        // sender: a source address seen once is no proof of a path in the other direction.
        EXPECT_EQ(sock_equal(&p->sock, &sn.sock), 0);
        EXPECT_EQ(p->candidate_count, 0);
        EXPECT_EQ(p->last_contact, T);
        EXPECT_EQ(p->last_query, T);
        EXPECT_EQ(n_known(), 0u);
        expect_query_for(c.mac, collect_datagrams(sn.fd, 1));
        EXPECT_NE(log.find("=== new pending " + text(c.mac) + " -> " + text(sn.sock)), std::string::npos) << log;
        EXPECT_NE(log.find("Pending peers list size=1"), std::string::npos) << log;

        learn(c.from_sn, c.mac, peer[0].sock);
        EXPECT_EQ(n_pending(), 1u);
        EXPECT_EQ(drain_all(), 0u);
    }
}

TEST_F(Discovery, PendingTableIsBoundedAndMakesRoomAfterThePurge) {
    // At this level the fill leaves the informational lines out of the trace. It is changed to
    // TRACE_INFO before the refused MAC, because the "list full" line is traced at that level.
    traceLevel = TRACE_NORMAL;
    // Spreading the index over three octets keeps the MACs distinct past 255: nth(7) ends in
    // 00:00:07, and nth(1024), the one too many, ends in 00:04:00.
    const auto nth = [](uint32_t i) {
        return mac_t{0x02, 0xee, 0x00, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                     static_cast<uint8_t>(i)};
    };
    for (uint32_t i = 0; i < RYX_MAX_PENDING_PEERS; ++i) {
        learn(0, nth(i), peer[0].sock);
        if (i % 128 == 127) drain_all();   // keep the supernode's socket from overflowing
    }
    drain_all();
    ASSERT_EQ(n_pending(), RYX_MAX_PENDING_PEERS);

    // A full table takes no new MAC and sends no query for it; one already held is still found.
    traceLevel = TRACE_INFO;
    const mac_t extra = nth(RYX_MAX_PENDING_PEERS);
    const std::string log = learn(0, extra, peer[0].sock);
    // A refused MAC gets no record in either table, so there is nothing to clean up and the next
    // frame from it simply tries again.
    EXPECT_EQ(pending(extra), nullptr);
    EXPECT_EQ(n_pending(), RYX_MAX_PENDING_PEERS);
    EXPECT_EQ(drain_all(), 0u);
    // The limit stands here as a literal, so a change of RYX_MAX_PENDING_PEERS must be followed in
    // this text.
    EXPECT_NE(log.find("Pending peers list full (1024), " + text(extra) + " not added"), std::string::npos) << log;
    EXPECT_NE(pending(nth(7)), nullptr);

    // Once the purge has removed the silent records, the MAC is taken like any other.
    ryx_clock_pin(T + PEER_EXPIRY + 1);
    traceLevel = TRACE_NORMAL;
    // The purge takes no time argument, so the pin one second past PEER_EXPIRY is what makes the
    // records old. The return value is the number removed, here the whole table.
    EXPECT_EQ(hashed_purge_expired_registrations(&eee->pending_peers), RYX_MAX_PENDING_PEERS);
    learn(0, extra, peer[0].sock);
    EXPECT_NE(pending(extra), nullptr);
    expect_query_for(extra, collect_datagrams(sn.fd, 1));
}

// With no candidates yet, the frames themselves repeat the query. The gap is measured from
// last_query and must be greater than 5 s, so a gap of exactly 5 sends nothing.
TEST_F(Discovery, PendingPeerWithoutCandidatesIsQueriedAgainAfterMoreThan5s) {
    add_pending_peer(eee.get(), X.data());
    collect_datagrams(sn.fd, 1);
    struct Step {
        time_t at;
        bool query;
    };
    // The first query went out at T. At 5 the gap is 5 and nothing goes; at 6 it is 6, a query
    // goes and last_query becomes T + 6; at 11 the gap is 5 again, and at 12 it is 6. The steps
    // build on each other and cannot be reordered.
    for (const Step s : {Step{5, false}, Step{6, true}, Step{11, false}, Step{12, true}}) {
        SCOPED_TRACE(s.at);
        const route r = find(X, T + s.at);
        EXPECT_EQ(r.direct, 0);
        EXPECT_EQ(sock_equal(&r.dest, &sn.sock), 0);
        const auto got = collect_datagrams(sn.fd, s.query ? 1 : 0);
        if (s.query) {
            expect_query_for(X, got);
            EXPECT_EQ(pending(X)->last_query, T + s.at);
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_NE(r.log.find("find_peer_address (" + text(X) + ") -> [" + text(sn.sock) + "]"), std::string::npos);
    }
}

// handle_PEER_INFO must store the sockets in the order given, public one first, and send the
// opening REGISTER to each of them within the same call, without waiting for a frame or the timer.
TEST_F(Discovery, PeerInfoSetsCandidatesAndRegistersWithEachInOrder) {
    struct Case {
        bool with_local;
        int32_t count;
    };
    for (const Case c : {Case{false, 1}, Case{true, 2}}) {
        SCOPED_TRACE(c.count);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        add_pending_peer(eee.get(), X.data());
        collect_datagrams(sn.fd, 1);

        const std::string log = peer_info(X, 45, peer[0].sock, c.with_local ? &peer[1].sock : nullptr, sn.sock);
        peer_info_t* p = pending(X);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->candidate_count, c.count);
        EXPECT_EQ(sock_equal(&p->candidates[0], &peer[0].sock), 0);
        if (c.count == 2) {
            EXPECT_EQ(sock_equal(&p->candidates[1], &peer[1].sock), 0);
        }
        EXPECT_EQ(p->timeout, 45u);
        EXPECT_EQ(sock_equal(&p->sock, &sn.sock), 0);   // PEER_INFO never moves sock

        for (int i = 0; i < 2; ++i) {
            // The second socket is read even when it was not named, to show that a PEER_INFO
            // without a local socket sends nothing there.
            const auto got = collect_datagrams(peer[i].fd, i < c.count ? 1 : 0);
            ASSERT_EQ(got.size(), i < c.count ? 1u : 0u);
            if (!got.empty()) expect_register(got[0], X);
        }
        const size_t first = log.find("send REGISTER " + text(peer[0].sock));
        EXPECT_NE(first, std::string::npos) << log;
        if (c.count == 2) {
            // The search starts at the place where the first REGISTER was found, so it succeeds
            // only if the second one was traced after it.
            EXPECT_NE(log.find("send REGISTER " + text(peer[1].sock), first), std::string::npos);
        }
        EXPECT_NE(log.find("Rx PEER_INFO on " + text(X)), std::string::npos) << log;
    }
}

// No REGISTER has come from the peer in this test, so reflexive_count is 0 and nothing of the old
// list is kept: two candidates shrink to one. The last drain shows that peer[0] and peer[1] are no
// longer registered with.
TEST_F(Discovery, SecondPeerInfoReplacesTheCandidates) {
    add_pending_peer(eee.get(), X.data());
    peer_info(X, 30, peer[0].sock, &peer[1].sock, sn.sock);
    drain_all();
    peer_info(X, 90, peer[2].sock, nullptr, sn.sock);
    const peer_info_t* p = pending(X);
    ASSERT_EQ(p->candidate_count, 1);
    EXPECT_EQ(sock_equal(&p->candidates[0], &peer[2].sock), 0);
    EXPECT_EQ(p->timeout, 90u);
    ASSERT_EQ(collect_datagrams(peer[2].fd, 1).size(), 1u);
    EXPECT_EQ(drain_all(), 0u);
}

// Each case leaves by a different exit of handle_PEER_INFO. The first fails the sender check
// before the body is decoded. The second finds OTHER known, but with a timeout of 60 already set,
// so the 77 is not taken. The third finds the MAC in neither table.
TEST_F(Discovery, PeerInfoThatMustChangeNothing) {
    add_pending_peer(eee.get(), X.data());
    put_known(OTHER, peer[2].sock, T, 60);
    drain_all();
    struct Case {
        const char* name;
        mac_t mac;
        bool from_supernode;
        const char* line;
    };
    const Case cases[] = {
        {"from a peer, not the supernode", X, false, "WARNING: Rx PEER_INFO from "},
        {"for a known peer", OTHER, true, "Rx PEER_INFO unknown peer 02:00:00:00:00:0C"},
        {"for an absent peer", BCAST, true, "Rx PEER_INFO unknown peer FF:FF:FF:FF:FF:FF"},
    };
    // The tables are deliberately not reset between cases: no case may change them, so the same
    // expectations must hold after each one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log =
            peer_info(c.mac, 77, peer[0].sock, &peer[1].sock, c.from_supernode ? sn.sock : peer[1].sock);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(pending(X)->candidate_count, 0);
        EXPECT_EQ(pending(X)->timeout, 0u);
        EXPECT_EQ(known(OTHER)->timeout, 60u);
        EXPECT_EQ(known(OTHER)->candidate_count, 0);
        EXPECT_EQ(n_pending(), 1u);
        EXPECT_EQ(n_known(), 1u);
        EXPECT_EQ(drain_all(), 0u);
    }
}

// Once candidates are held, a frame repeats the REGISTERs instead of the query, and the gap is
// measured from last_contact. PEER_INFO does not touch that field, so it still says T from the
// creation of the record, and the opening round does not shift the next one.
TEST_F(Discovery, PendingPeerWithCandidatesIsRegisteredAgainAfterMoreThan5s) {
    add_pending_peer(eee.get(), X.data());            // last_contact T
    peer_info(X, 30, peer[0].sock, &peer[1].sock, sn.sock);
    drain_all();

    const route quiet = find(X, T + 5);
    EXPECT_EQ(quiet.direct, 0);
    EXPECT_EQ(sock_equal(&quiet.dest, &sn.sock), 0);
    EXPECT_EQ(drain_all(), 0u);
    // A frame that triggers no round must leave last_contact alone; otherwise steady traffic would
    // push the next round away for ever.
    EXPECT_EQ(pending(X)->last_contact, T);

    const route retry = find(X, T + 6);
    EXPECT_EQ(retry.direct, 0);
    EXPECT_EQ(sock_equal(&retry.dest, &sn.sock), 0);
    for (int i = 0; i < 2; ++i) {
        const auto got = collect_datagrams(peer[i].fd, 1);
        ASSERT_EQ(got.size(), 1u);
        expect_register(got[0], X);
    }
    EXPECT_TRUE(collect_datagrams(sn.fd).empty());   // candidates known: no more queries
    EXPECT_EQ(pending(X)->last_contact, T + 6);
    EXPECT_NE(retry.log.find("retrying to register peer (" + text(X) + ") -> [" + text(sn.sock) + "]"),
              std::string::npos)
        << retry.log;
}

// The ACK moves the record between the tables instead of making a new one, so its candidates and
// its timeout of 40 come along, while sock is overwritten with the sender of the ACK even though
// the supernode did not name that socket.
TEST_F(Discovery, RegisterAckMakesThePeerKnownAtTheAckSender) {
    add_pending_peer(eee.get(), X.data());
    peer_info(X, 40, peer[0].sock, &peer[1].sock, sn.sock);
    drain_all();
    ryx_clock_pin(T + 3);

    const std::string log = register_ack(X, OWN, peer[2].sock);   // not one of the candidates
    EXPECT_EQ(pending(X), nullptr);
    const peer_info_t* k = known(X);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(sock_equal(&k->sock, &peer[2].sock), 0);
    EXPECT_EQ(k->candidate_count, 2);
    EXPECT_EQ(k->timeout, 40u);
    EXPECT_EQ(k->last_contact, T + 3);
    // An ACK ends the exchange and is not answered, or two edges would keep acknowledging each
    // other.
    EXPECT_EQ(drain_all(), 0u);
    for (const std::string& line : {"Rx REGISTER_ACK src=" + text(X) + " dst=" + text(OWN) + " from peer " +
                                       text(peer[2].sock) + " (" + text(peer[2].sock) + ")",
                                   "=== new peer " + text(X) + " -> " + text(peer[2].sock),
                                   std::string("Pending peers list size=0"),
                                   std::string("Operational peers list size=1")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }

    // The record was heard from at T + 3, so at T + 4 it has been silent for 1 s, within both its
    // timeout and the idle limit, and the frame goes direct.
    const route r = find(X, T + 4);
    EXPECT_EQ(r.direct, 1);
    EXPECT_EQ(sock_equal(&r.dest, &peer[2].sock), 0);

    // A second ACK finds nothing pending any more.
    const std::string again = register_ack(X, OWN, peer[0].sock);
    EXPECT_NE(again.find("Failed to find sender in pending_peers."), std::string::npos) << again;
    // The second ACK came from peer[0], but X is already known at peer[2]. An ACK moves a socket
    // only together with a pending record, so the working path stays.
    EXPECT_EQ(sock_equal(&known(X)->sock, &peer[2].sock), 0);
}

// The ACK goes out in all cases, whatever is known about the sender. A REGISTER back needs more:
// the sender must be pending and the message addressed to OWN. An absent sender is answered but
// not made pending, and a known one seen at another socket keeps its record.
TEST_F(Discovery, EveryRegisterIsAnsweredAndOnlyAPendingPeerIsRegisteredBack) {
    enum class state { absent, pending, known };
    struct Case {
        const char* name;
        state x;
        mac_t dst;
        int from;   // the sender: peer[from]; a known X is recorded at peer[1]
        bool register_back;
    };
    const Case cases[] = {
        {"pending, addressed to us", state::pending, OWN, 0, true},
        {"pending, addressed to another edge", state::pending, OTHER, 0, false},
        {"pending, no addressee", state::pending, mac_t{}, 0, false},
        {"absent, addressed to us", state::absent, OWN, 0, false},
        {"known, from another socket", state::known, OWN, 0, false},
        {"known, from its recorded socket", state::known, OWN, 1, false},
    };
    // These bytes differ from the cookie our own REGISTERs carry, so a match in the ACK proves
    // that it was copied from the request.
    const uint8_t cookie[4] = {0xde, 0xad, 0xbe, 0xef};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        clear_hashed_peer_info_t_list(&eee->known_peers);
        if (c.x == state::pending) add_pending_peer(eee.get(), X.data());
        // Seven seconds in the past leaves room to see a refresh: last_contact reads T if the
        // REGISTER counted as a sign of life and T - 7 if it did not.
        if (c.x == state::known) put_known(X, peer[1].sock, T - 7, 60);
        drain_all();

        const udp_endpoint& from = peer[c.from];
        const std::string log = register_msg(X, c.dst, cookie, from.sock);
        // A new pending record has last_round 0, so the REGISTER cannot count as crossed with one
        // of ours, and both answers are due when it is addressed to us.
        const auto got = collect_datagrams(from.fd, c.register_back ? 2 : 1);
        ASSERT_EQ(got.size(), c.register_back ? 2u : 1u);
        // The ACK first: the peer knows us by the time our REGISTER comes, and only answers it.
        if (c.register_back) expect_register(got[1], mac_t{});
        const datagram& ack = got[0];
        ASSERT_EQ(ack.size(), 36u);
        EXPECT_EQ(type_of(ack), MSG_TYPE_REGISTER_ACK);
        EXPECT_EQ(datagram(ack.begin() + 20, ack.begin() + 24), datagram(cookie, cookie + 4));
        EXPECT_EQ(mac_at(ack, 24), X);     // the destination comes first in a REGISTER_ACK
        EXPECT_EQ(mac_at(ack, 30), OWN);
        EXPECT_EQ(drain_all(), 0u);

        // Tables untouched; only a REGISTER from a known peer's recorded socket refreshes it.
        EXPECT_EQ(n_pending(), c.x == state::pending ? 1u : 0u);
        EXPECT_EQ(n_known(), c.x == state::known ? 1u : 0u);
        if (c.x == state::known) {
            EXPECT_EQ(known(X)->last_contact, c.from == 1 ? T : T - 7);
            EXPECT_EQ(sock_equal(&known(X)->sock, &peer[1].sock), 0);
        }
        EXPECT_NE(log.find("Rx REGISTER src=" + text(X) + " dst=" + text(c.dst) + " from peer " +
                           text(from.sock) + " (" + text(from.sock) + ")"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("send REGISTER_ACK " + text(from.sock)), std::string::npos) << log;
    }
}

// Two REGISTER rounds that cross: ours went to the sender a moment ago, so the peer's arrival shows
// its NAT let ours in, and the peer is answered but not registered back.
TEST_F(Discovery, ARegisterThatCrossesOurOwnRoundIsNotRegisteredBack) {
    // The fields map to the three conditions of a crossing in handle_REGISTER: a full-range round
    // has gone out, it is at most PEER_QUERY_SPACING old, and the sender is among the candidates.
    // If one of them is missing, the REGISTER back is sent.
    struct Case {
        const char* name;
        bool full_round;   // a full-range round after the PEER_INFO's opening one
        time_t arrives;    // seconds after that round
        int from;          // peer[0] is the candidate, peer[2] is not
        bool register_back;
    };
    // The full round at T + 6 sets last_round to that second. Arrivals at T + 6 and T + 7 are 0
    // and 1 s old and count as crossed; at T + 8 the age is 2 and the peer is registered back. An
    // opening round leaves last_round at 0, so the fourth case has no crossing. In the last one
    // the time fits, but peer[2] was not a candidate when the REGISTER came.
    const Case cases[] = {
        {"same second", true, 0, 0, false},
        {"a second later", true, 1, 0, false},
        {"two seconds later", true, 2, 0, true},
        {"only the opening round went", false, 0, 0, true},
        {"from a socket we never sent to", true, 0, 2, true},
    };
    const uint8_t cookie[4] = {0x07, 0x5b, 0xcd, 0x15};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        ryx_clock_pin(T);
        add_pending_peer(eee.get(), X.data());
        peer_info(X, 60, peer[0].sock, nullptr, sn.sock);   // the opening round
        // The record's last_contact is T, so 6 s later the gap is above 5 and the frame sets off a
        // round. Being no opening one, that round records its time in last_round.
        if (c.full_round) find(X, T + 6);                   // the next one, at full range
        drain_all();
        ryx_clock_pin(T + 6 + c.arrives);
        register_msg(X, OWN, cookie, peer[c.from].sock);
        const auto got = collect_datagrams(peer[c.from].fd, c.register_back ? 2 : 1);
        ASSERT_EQ(got.size(), c.register_back ? 2u : 1u);
        EXPECT_EQ(type_of(got[0]), MSG_TYPE_REGISTER_ACK);
        if (c.register_back) expect_register(got[1], mac_t{});
        EXPECT_EQ(drain_all(), 0u);
        // A REGISTER back is this second's round: the timer's next one waits for its answer.
        if (c.register_back) {
            // The timer stood at T + 2 since the PEER_INFO and is already overdue, so the REGISTER
            // back moves it forward. For the arrival at T + 8, with the first retry spacing of 2
            // s, it becomes T + 10.
            EXPECT_EQ(pending(X)->next_retry, T + 6 + c.arrives + PEER_RETRY_FIRST);
        }
    }
}

// A REGISTER from a pending peer at a socket the supernode did not name proves that socket gets
// through to us: it joins the candidates, and every later round registers with it too.
TEST_F(Discovery, RegisterFromAnUnnamedSocketOfAPendingPeerBecomesACandidate) {
    struct Case {
        const char* name;
        bool pending;
        mac_t dst;
        int from;   // 0..2: peer[from]; 3: the supernode
        int32_t candidates_after;
    };
    // Row by row, the socket is taken when the message is for us or names nobody, and left out
    // when it is meant for another edge, when it is held already, or when it is the supernode's
    // own, which says nothing about a direct path. Without a pending record there is no list to
    // add to.
    const Case cases[] = {
        {"addressed to us, new socket", true, OWN, 1, 2},
        {"no addressee, new socket", true, mac_t{}, 1, 2},
        {"addressed to another edge", true, OTHER, 1, 1},
        {"from the candidate itself", true, OWN, 0, 1},
        {"from the supernode's socket", true, OWN, 3, 1},
        {"not pending at all", false, OWN, 1, 0},
    };
    const uint8_t cookie[4] = {0x07, 0x5b, 0xcd, 0x15};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        ryx_clock_pin(T);
        if (c.pending) {
            add_pending_peer(eee.get(), X.data());
            peer_info(X, 30, peer[0].sock, nullptr, sn.sock);
        }
        drain_all();
        // Index 3 lies outside the peer array and has to be turned into the supernode's address
        // before any lookup.
        const ryx_sock_t& from = c.from == 3 ? sn.sock : peer[c.from].sock;
        const std::string log = register_msg(X, c.dst, cookie, from);
        // The ACK, and the REGISTER back where there is one, are covered by other tests. They are
        // removed here so that the counts further down see the next round alone.
        drain_all();
        if (!c.pending) {
            EXPECT_EQ(n_pending(), 0u);
            continue;
        }
        const peer_info_t* p = pending(X);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->candidate_count, c.candidates_after);
        EXPECT_EQ(sock_equal(&p->candidates[0], &peer[0].sock), 0);
        if (c.candidates_after == 2) {
            EXPECT_EQ(sock_equal(&p->candidates[1], &peer[1].sock), 0);
            EXPECT_NE(log.find("Peer " + text(X) + " answers from " + text(peer[1].sock) + ": added as candidate 1"),
                      std::string::npos)
                << log;
        }
        // The next round goes to every candidate, the new one included.
        find(X, T + 6);
        EXPECT_EQ(collect_datagrams(peer[0].fd, 1).size(), 1u);
        EXPECT_EQ(collect_datagrams(peer[1].fd, c.candidates_after == 2 ? 1 : 0).size(),
                  c.candidates_after == 2 ? 1u : 0u);
        EXPECT_EQ(drain_all(), 0u);
    }
}

// With two named sockets the list has room for two more. Port 40001 takes place 2 and 40002 place
// 3; then 40003, 40004 and 40005 each overwrite place 3. The earliest one therefore survives
// beside the latest.
TEST_F(Discovery, ReflexiveCandidatesAreBoundedAndTheNewestTakesTheLastPlace) {
    add_pending_peer(eee.get(), X.data());
    peer_info(X, 30, peer[0].sock, &peer[1].sock, sn.sock);
    const uint8_t cookie[4] = {0x07, 0x5b, 0xcd, 0x15};
    // A NAT that maps per destination: the peer shows up from one port after another.
    for (uint16_t port = 40001; port <= 40005; ++port) register_msg(X, OWN, cookie, v4_sock(127, 0, 0, 1, port));
    register_msg(X, OWN, cookie, v4_sock(127, 0, 0, 1, 40005));   // already held: no change
    drain_all();
    const peer_info_t* p = pending(X);
    ASSERT_EQ(p->candidate_count, RYX_MAX_CANDIDATES);
    EXPECT_EQ(sock_equal(&p->candidates[0], &peer[0].sock), 0);
    EXPECT_EQ(sock_equal(&p->candidates[1], &peer[1].sock), 0);
    EXPECT_EQ(text(p->candidates[2]), "127.0.0.1:40001");
    EXPECT_EQ(text(p->candidates[3]), "127.0.0.1:40005");
    // A new PEER_INFO replaces the supernode's sockets and keeps the ones the peer proved, behind.
    peer_info(X, 30, peer[2].sock, nullptr, sn.sock);
    drain_all();
    p = pending(X);
    // Two of the four old candidates are reflexive, so copying starts at index 2 and puts 40001
    // and 40005 behind the one named socket: 1 + 2 = 3. The socket formerly named as peer[1] is
    // gone.
    ASSERT_EQ(p->candidate_count, 3);
    EXPECT_EQ(p->reflexive_count, 2);
    EXPECT_EQ(sock_equal(&p->candidates[0], &peer[2].sock), 0);
    EXPECT_EQ(text(p->candidates[1]), "127.0.0.1:40001");
    EXPECT_EQ(text(p->candidates[2]), "127.0.0.1:40005");
    // One the supernode now names itself is not held twice.
    const ryx_sock_t named = v4_sock(127, 0, 0, 1, 40005);
    peer_info(X, 30, named, nullptr, sn.sock);
    drain_all();
    p = pending(X);
    // The list starts with 40005 as the named socket. Of the two kept ones, 40001 is added and
    // 40005 is found to be a duplicate, so the total is 2 and reflexive_count, being the total
    // less the named, falls to 1.
    ASSERT_EQ(p->candidate_count, 2);
    EXPECT_EQ(p->reflexive_count, 1);
    EXPECT_EQ(text(p->candidates[0]), "127.0.0.1:40005");
    EXPECT_EQ(text(p->candidates[1]), "127.0.0.1:40001");
}

// The text depends on three fields that earlier calls leave in the record: register_rounds,
// unsendable and reflexive_count. The cases bring them about through the handlers instead of
// writing them, so the counting is tested together with the wording.
TEST_F(Discovery, RelayReasonSaysWhyAPendingPeerIsNotDirect) {
    const uint8_t cookie[4] = {0x07, 0x5b, 0xcd, 0x15};
    ryx_sock_t v6{};
    v6.family = AF_RYX_INET6;
    v6.port = 7654;
    v6.addr[0] = 0x20;
    v6.addr[1] = 0x01;
    v6.addr[15] = 1;
    struct Case {
        const char* name;
        bool peer_info;
        bool unreachable;     // the only candidate is IPv6, which the test's IPv4 socket cannot reach
        bool heard_elsewhere;
        time_t retry_at;      // 0: no retry round
        const char* reason;   // null: none
    };
    // The opening round counts as the first and the one set off by find() as the second. The
    // REGISTER back to peer[1] in the fourth case is no round, so that case also says 2. In the
    // last case no send succeeded in the latest round, and that reason is tested before the
    // others.
    const Case cases[] = {
        {"no PEER_INFO yet", false, false, false, 0, nullptr},
        {"first round unanswered", true, false, false, 0, "relayed: no REGISTER_ACK after 1 rounds"},
        {"a retry unanswered", true, false, false, T + 6, "relayed: no REGISTER_ACK after 2 rounds"},
        {"heard from another socket", true, false, true, T + 6,
         "relayed: no REGISTER_ACK after 2 rounds, peer heard from 1 other sockets"},
        {"nothing could be sent", true, true, false, T + 6, "relayed: no route to any candidate (2 rounds)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        ryx_clock_pin(T);
        add_pending_peer(eee.get(), X.data());
        if (c.peer_info) peer_info(X, 30, c.unreachable ? v6 : peer[0].sock, nullptr, sn.sock);
        if (c.heard_elsewhere) register_msg(X, OWN, cookie, peer[1].sock);
        if (c.retry_at != 0) find(X, c.retry_at);
        drain_all();
        char why[96];
        // The fill makes an untouched buffer recognisable: when there is no reason to give, the
        // function must return null and write nothing, so the first byte is still a q.
        memset(why, 'q', sizeof(why));
        const char* got = peer_relay_reason(pending(X), why, sizeof(why));
        if (c.reason == nullptr) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(why[0], 'q');
        } else {
            // The result must be the caller's own buffer and not a static string, so its lifetime
            // is the caller's business.
            ASSERT_EQ(got, why);
            EXPECT_STREQ(why, c.reason);
        }
    }
    // Cut to the room given, always terminated.
    char small[9];
    // This uses the record the last case left pending. Its text begins with "relayed: no route",
    // and nine bytes hold eight characters and the terminator, which cuts it right after the
    // colon.
    EXPECT_STREQ(peer_relay_reason(pending(X), small, sizeof(small)), "relayed:");
}

// The first REGISTERs towards the sockets of a PEER_INFO must not reach past the next router; the
// ones after them (the retry, the REGISTER back to a peer that registered) go as far as any.
TEST_F(Discovery, OpeningRegisterHasAShortTimeToLiveAndTheOthersDoNot) {
    constexpr int RECV_TTL = 1;
    // Without IP_RECVTTL the kernel does not report the time-to-live of an arriving datagram, and
    // ttls() would give -1 for each.
    for (auto& p : peer) ASSERT_EQ(setsockopt(p.fd, IPPROTO_IP, IP_RECVTTL, &RECV_TTL, sizeof(RECV_TTL)), 0);
    add_pending_peer(eee.get(), X.data());
    drain_all();
    peer_info(X, 30, peer[0].sock, &peer[1].sock, sn.sock);
    EXPECT_EQ(ttls(peer[0].fd), std::vector<int>{OPENING_REGISTER_TTL});
    EXPECT_EQ(ttls(peer[1].fd), std::vector<int>{OPENING_REGISTER_TTL});

    find(X, T + 6);   // the next round
    const std::vector<int> later = ttls(peer[0].fd);
    ASSERT_EQ(later.size(), 1u);
    // The ordinary value is a system setting, so the test asks only that it be larger than the
    // opening one and then uses it as the reference for the remaining checks.
    EXPECT_GT(later[0], OPENING_REGISTER_TTL);
    EXPECT_EQ(ttls(peer[1].fd), later);

    // The socket's own setting is back for everything else: a REGISTER back, the ACK.
    const uint8_t cookie[4] = {0x07, 0x5b, 0xcd, 0x15};
    register_msg(X, OWN, cookie, peer[2].sock);
    // Two datagrams are due, the ACK and the REGISTER back: peer[2] was no candidate when its
    // REGISTER arrived, so the round at T + 6 does not count as crossing with it. Both must show
    // the ordinary value, which proves that the short one did not stick to the shared socket.
    EXPECT_EQ(ttls(peer[2].fd), (std::vector<int>{later[0], later[0]}));
}

// A frame from a known peer can have four effects, and the cases reach them through two questions:
// did it come directly, and does the sender match the recorded socket. The broadcast and
// zero-address rows show that these checks come before any change to the record.
TEST_F(Discovery, PacketsFromAKnownPeer) {
    enum class outcome { refreshed, unchanged, reminded, replaced };
    struct Case {
        const char* name;
        mac_t mac;
        uint16_t from_sn;
        int sender;   // 0: the recorded socket, 1: another socket, 2: the supernode, 3: 0.0.0.0
        outcome want;
    };
    const Case cases[] = {
        {"direct from the recorded socket", X, 0, 0, outcome::refreshed},
        {"relayed, same socket", X, FLAG_FROM_SUPERNODE, 0, outcome::unchanged},
        {"relayed by the supernode", X, FLAG_FROM_SUPERNODE, 2, outcome::reminded},
        {"direct from a new socket", X, 0, 1, outcome::replaced},
        {"direct from a zero address", X, 0, 3, outcome::unchanged},
        {"relayed from a zero address", X, FLAG_FROM_SUPERNODE, 3, outcome::unchanged},
        {"broadcast MAC from a new socket", BCAST, 0, 1, outcome::unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        clear_hashed_peer_info_t_list(&eee->known_peers);
        put_known(c.mac, peer[0].sock, T, 60);
        // Ten seconds between the record's last_contact and the frame make a refresh visible as T
        // + 10 against T.
        ryx_clock_pin(T + 10);
        ryx_sock_t zero = peer[1].sock;
        // The address alone is cleared; family and port remain those of a usable socket. The zero
        // test looks at nothing but the address bytes, so a port must not make the sender count.
        std::memset(zero.addr, 0, sizeof(zero.addr));
        // The order has to match the numbering described at the sender field of Case.
        const ryx_sock_t senders[] = {peer[0].sock, peer[1].sock, sn.sock, zero};

        const std::string log = learn(c.from_sn, c.mac, senders[c.sender]);
        switch (c.want) {
        case outcome::refreshed:
        case outcome::unchanged:
            ASSERT_NE(known(c.mac), nullptr);
            EXPECT_EQ(known(c.mac)->last_contact, c.want == outcome::refreshed ? T + 10 : T);
            EXPECT_EQ(sock_equal(&known(c.mac)->sock, &peer[0].sock), 0);
            EXPECT_EQ(n_pending(), 0u);
            EXPECT_EQ(drain_all(), 0u);
            break;
        case outcome::reminded: {
            ASSERT_NE(known(c.mac), nullptr);
            EXPECT_EQ(known(c.mac)->last_contact, T);
            // The reminder goes to the recorded socket although the frame came from the supernode.
            // put_known leaves last_remind at 0, so it is due at once.
            const auto got = collect_datagrams(peer[0].fd, 1);
            ASSERT_EQ(got.size(), 1u);
            expect_register(got[0], c.mac);
            EXPECT_EQ(drain_all(), 0u);
            break;
        }
        case outcome::replaced:
            EXPECT_EQ(known(c.mac), nullptr);
            ASSERT_NE(pending(c.mac), nullptr);
            EXPECT_EQ(sock_equal(&pending(c.mac)->sock, &sn.sock), 0);
            EXPECT_EQ(pending(c.mac)->last_contact, T + 10);
            // The replaced record carried last_query 0, so the new one has no earlier query to
            // keep its distance from and asks the supernode immediately.
            expect_query_for(c.mac, collect_datagrams(sn.fd, 1));
            EXPECT_NE(log.find("Peer changed " + text(c.mac) + ": " + text(peer[0].sock) + " -> " +
                               text(peer[1].sock)),
                      std::string::npos)
                << log;
            EXPECT_EQ(drain_all(), 0u);
            break;
        }
    }
}

// find_peer_address tests two limits in turn: first the peer's timeout, beyond which the record is
// dropped and looked up afresh, then PEER_IDLE_RELAY, beyond which it is kept but the frame is
// relayed. Both comparisons are strict, so the limit itself still belongs to the milder outcome.
TEST_F(Discovery, KnownPeerIsDirectWhileHeardFromRelayedWhenQuietAndDemotedWhenStale) {
    enum class outcome { direct, quiet, demoted };
    struct Case {
        uint32_t timeout;
        time_t age;
        outcome want;
    };
    // With a timeout of 30, an age of 30 is not over it and leaves the peer quiet, while 31
    // demotes it. A timeout of 0 is replaced by the 5 s grace, so 5 is direct and 6 is demoted
    // without passing through the quiet state.
    const Case cases[] = {
        {0, 0, outcome::direct}, {0, 5, outcome::direct}, {0, 6, outcome::demoted},   // no PEER_INFO yet: a grace
        {30, PEER_IDLE_RELAY, outcome::direct}, {30, PEER_IDLE_RELAY + 1, outcome::quiet},
        {30, 30, outcome::quiet}, {30, 31, outcome::demoted},
        {30, -1, outcome::demoted},                   // last_contact in the future: the unsigned age is huge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << " age " << c.age);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        clear_hashed_peer_info_t_list(&eee->known_peers);
        put_known(X, peer[0].sock, T, c.timeout);

        const route r = find(X, T + c.age);
        if (c.want == outcome::quiet) {
            // Relayed, still known, and the direct path is checked with a REGISTER.
            EXPECT_EQ(r.direct, 0);
            EXPECT_EQ(sock_equal(&r.dest, &sn.sock), 0);
            ASSERT_NE(known(X), nullptr);
            EXPECT_EQ(known(X)->last_contact, T);
            // A quiet peer must not appear in the pending table as well, since a MAC is held by
            // one table at most.
            EXPECT_EQ(n_pending(), 0u);
            const auto got = collect_datagrams(peer[0].fd, 1);
            ASSERT_EQ(got.size(), 1u);
            expect_register(got[0], X);
        } else if (c.want == outcome::demoted) {
            EXPECT_EQ(r.direct, 0);
            EXPECT_EQ(sock_equal(&r.dest, &sn.sock), 0);
            EXPECT_EQ(known(X), nullptr);
            ASSERT_NE(pending(X), nullptr);
            // The demoted peer starts over without candidates. The same call then looks it up
            // among the pending ones, but last_query was set to this very second, so the gap is 0
            // and no second query follows.
            EXPECT_EQ(pending(X)->candidate_count, 0);
            expect_query_for(X, collect_datagrams(sn.fd, 1));   // exactly one: the new record's own query
        } else {
            EXPECT_EQ(r.direct, 1);
            EXPECT_EQ(sock_equal(&r.dest, &peer[0].sock), 0);
            EXPECT_NE(known(X), nullptr);
            EXPECT_EQ(n_pending(), 0u);
        }
        EXPECT_EQ(drain_all(), 0u);
    }
}

TEST_F(Discovery, FramesToMacsInNoTableGoToTheSupernode) {
    for (const mac_t& m : {X, BCAST}) {
        SCOPED_TRACE(text(m));
        const route r = find(m, T);
        EXPECT_EQ(r.direct, 0);
        EXPECT_EQ(sock_equal(&r.dest, &sn.sock), 0);
        // Sending to a MAC creates no record. Peers are learned from the frames they send, so a
        // destination that stays silent costs neither a table entry nor a query.
        EXPECT_EQ(n_pending() + n_known(), 0u);
        EXPECT_EQ(drain_all(), 0u);
        char line[80];
        std::snprintf(line, sizeof(line), "Searching destination peer for MAC %02X:%02X:%02X:%02X:%02X:%02X",
                      m[0], m[1], m[2], m[3], m[4], m[5]);
        EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
    }
}

// The whole direct registration between this edge and X, in the order the two sides see it.
TEST_F(Discovery, RelayedFrameToDirectPathEndToEnd) {
    // A relayed frame with the supernode as sender is how a peer is usually first heard of; the
    // record and the query it causes are what the following steps need.
    learn(FLAG_FROM_SUPERNODE, X, sn.sock);
    expect_query_for(X, collect_datagrams(sn.fd, 1));
    peer_info(X, 120, peer[0].sock, nullptr, sn.sock);
    ASSERT_EQ(collect_datagrams(peer[0].fd, 1).size(), 1u);
    // The candidates are only a second old and no ACK has come, so the frame is relayed and no
    // further REGISTER goes out. The call also leaves the clock at T + 1, which the ACK then
    // records.
    EXPECT_EQ(find(X, T + 1).direct, 0);
    register_ack(X, OWN, peer[0].sock);
    const route r = find(X, T + 2);
    EXPECT_EQ(r.direct, 1);
    EXPECT_EQ(sock_equal(&r.dest, &peer[0].sock), 0);
    learn(0, X, peer[0].sock);
    // The ACK had stamped the record T + 1. The direct frame from the recorded socket moves it to
    // T + 2, the second pinned by the find() before it.
    EXPECT_EQ(known(X)->last_contact, T + 2);
    EXPECT_EQ(drain_all(), 0u);
}


// ---- the pending-peer retry timer and the per-peer rate limits ----

class DiscoveryTimer : public Discovery {
protected:
    // Times here are offsets from T. Because discovery_tick ignores a call for the second it last
    // handled, a test must advance the offset to see any work done. The output is captured merely
    // to keep it out of the test log.
    void tick(time_t at) {
        ryx_clock_pin(T + at);
        testing::internal::CaptureStdout();
        discovery_tick(eee.get(), T + at);
        (void)testing::internal::GetCapturedStdout();
    }
    // Unlike learn(), this passes the frame's destination MAC, which is what decides whether a
    // relayed frame may bring a reminder.
    void frame(uint16_t from_sn, const mac_t& src, const mac_t& dst, const ryx_sock_t& from, time_t at) {
        ryx_clock_pin(T + at);
        testing::internal::CaptureStdout();
        learn_peer_from_frame(eee.get(), from_sn, src.data(), dst.data(), &from, T + at);
        (void)testing::internal::GetCapturedStdout();
    }
    // Seconds (from T) at which the socket got a datagram, ticking every second from `from` to `to`.
    std::vector<time_t> sends_while_ticking(int fd, time_t from, time_t to) {
        // One entry is added per datagram, not per second, so an unwanted double send shows up as
        // the same second twice.
        std::vector<time_t> at;
        for (time_t t = from; t <= to; ++t) {
            tick(t);
            for (size_t i = 0, n = collect_datagrams(fd, 0, 2).size(); i < n; ++i) at.push_back(t);
        }
        return at;
    }
};

TEST_F(DiscoveryTimer, UnansweredQueryIsRepeatedWithBackoffUntilThePeerInfo) {
    add_pending_peer(eee.get(), X.data());
    expect_query_for(X, collect_datagrams(sn.fd, 1));
    // The record is created with its first retry at 2. Each retry raises the step before the next
    // wait is computed, so the waits are 4, 8 and 16 s, giving 6, 14 and 30; the cap of 16 then
    // gives 46, and the one at 62 lies beyond the range.
    EXPECT_EQ(sends_while_ticking(sn.fd, 0, 50), (std::vector<time_t>{2, 6, 14, 30, 46}));
    EXPECT_EQ(pending(X)->last_query, T + 46);
    EXPECT_EQ(pending(X)->last_contact, T);   // the timer never keeps a record from its purge
    EXPECT_EQ(drain_all(), 0u);

    // The PEER_INFO registers at once and holds the timer's next attempt back.
    ryx_clock_pin(T + 61);
    peer_info(X, 60, peer[0].sock, nullptr, sn.sock);
    expect_register(collect_datagrams(peer[0].fd, 1).at(0), X);
    // The next retry was due at T + 62, only one second after the PEER_INFO. That is less than the
    // first spacing of 2 s, so it moves to T + 63; one due later than that would have been left
    // alone.
    EXPECT_EQ(pending(X)->next_retry, T + 63);
}

TEST_F(DiscoveryTimer, UnansweredRegisterIsRepeatedAndTheQueryJoinsFromTheThirdRetry) {
    add_pending_peer(eee.get(), X.data());
    collect_datagrams(sn.fd, 1);
    ryx_clock_pin(T + 1);
    peer_info(X, 60, peer[0].sock, nullptr, sn.sock);
    // The opening REGISTER is taken out here so that the list below contains timer rounds alone.
    ASSERT_EQ(collect_datagrams(peer[0].fd, 1).size(), 1u);

    std::vector<time_t> regs, queries;
    for (time_t t = 1; t <= 20; ++t) {
        tick(t);
        for (const datagram& d : collect_datagrams(peer[0].fd, 0, 2)) {
            expect_register(d, X);
            regs.push_back(t);
        }
        for (const datagram& d : collect_datagrams(sn.fd, 0, 2)) {
            EXPECT_EQ(type_of(d), MSG_TYPE_QUERY_PEER);
            queries.push_back(t);
        }
    }
    // The PEER_INFO at 1 moves the first retry to 3, and waits of 4 and 8 s lead to 7 and 15. The
    // query needs retry_step to be 2 or more when the retry starts, which is first true at 15; the
    // one after that would come at 31.
    EXPECT_EQ(regs, (std::vector<time_t>{3, 7, 15}));
    EXPECT_EQ(queries, (std::vector<time_t>{15}));

    // Once the ACK makes the peer known, the timer has nothing left to do.
    ryx_clock_pin(T + 21);
    register_ack(X, OWN, peer[0].sock);
    // The range runs well past 31, when the pending record would have been retried. The timer
    // walks the pending table alone, so moving the record is enough to silence it.
    EXPECT_EQ(sends_while_ticking(sn.fd, 21, 80), std::vector<time_t>{});
    EXPECT_EQ(drain_all(), 0u);
}

// All the records are created in the same second and fall due together, and the budget must spread
// them out without leaving any peer behind.
TEST_F(DiscoveryTimer, RetriesAreBoundedPerSecondAndReachEveryPeer) {
    traceLevel = TRACE_NORMAL;
    // The number has to lie above three budgets and not above four, so that three seconds are full
    // and the fourth takes the rest.
    constexpr uint32_t PEERS = 100;
    const auto nth = [](uint32_t i) { return mac_t{0x02, 0xdd, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}; };
    for (uint32_t i = 0; i < PEERS; ++i) add_pending_peer(eee.get(), nth(i).data());
    ASSERT_EQ(collect_datagrams(sn.fd, PEERS).size(), PEERS);

    std::vector<size_t> per_second;
    std::vector<mac_t> queried;
    // The loop stops at 5 because a peer retried at 2 is due again at 6. Within these four seconds
    // no peer can come up twice, so the totals per second are easy to predict.
    for (time_t t = 2; t <= 5; ++t) {
        tick(t);
        tick(t);   // a second run within the same second does nothing
        const auto got = collect_datagrams(sn.fd, 0, 5);
        per_second.push_back(got.size());
        for (const datagram& d : got) queried.push_back(mac_at(d, 26));
    }
    EXPECT_EQ(per_second, (std::vector<size_t>{PEER_RETRY_BUDGET, PEER_RETRY_BUDGET, PEER_RETRY_BUDGET,
                                               PEERS - 3 * PEER_RETRY_BUDGET}));
    std::sort(queried.begin(), queried.end());
    // std::unique drops neighbouring duplicates only, hence the sort before it. A distinct count
    // equal to PEERS shows that each peer was asked about, and with the totals above, just once.
    EXPECT_EQ(std::unique(queried.begin(), queried.end()) - queried.begin(), static_cast<long>(PEERS));
}

TEST_F(DiscoveryTimer, RemindersToAKnownPeerAreSpacedAndNeverSentForGroupFrames) {
    // The first octet 33 has its lowest bit set, so this is a group address like BCAST without
    // being equal to it. It shows that the rule looks at the bit and not at the broadcast MAC.
    constexpr mac_t MCAST{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    put_known(X, peer[0].sock, T, 600);
    struct Step {
        time_t at;
        mac_t dst;
        bool remind;
    };
    // The first reminder goes at once; then 1, 2, 4, 8, 16 and at most 32 s apart.
    const Step steps[] = {{0, BCAST, false}, {0, OWN, true},   {0, OWN, false},  {0, MCAST, false},
                          {1, OWN, true},    {2, OWN, false},  {3, OWN, true},   {6, OWN, false},
                          {7, OWN, true},    {14, OWN, false}, {39, OWN, true},  {54, OWN, false},
                          {55, OWN, true},   {86, OWN, false}, {87, OWN, true},  {118, OWN, false},
                          {119, OWN, true},  {200, BCAST, false}};
    // Spacing counts from the last reminder sent, not from a fixed grid. After the one at 7 the
    // wait is 8 s, so 14 is too early; the next frame comes as late as 39, and the following wait
    // of 16 s runs from there, refusing 54 and allowing 55. From 55 on the wait is 32 s, hence 87
    // and 119.
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.at) + " " + text(s.dst));
        frame(FLAG_FROM_SUPERNODE, X, s.dst, sn.sock, s.at);
        const auto got = collect_datagrams(peer[0].fd, s.remind ? 1 : 0, 2);
        ASSERT_EQ(got.size(), s.remind ? 1u : 0u);
        if (s.remind) expect_register(got[0], X);
        EXPECT_EQ(drain_all(), 0u);
    }
    // Two minutes of relayed frames leave last_contact alone: they show that the peer lives, but
    // not that the direct path works.
    EXPECT_EQ(known(X)->last_contact, T);
}

TEST_F(DiscoveryTimer, ARecordMadeAgainWithinASecondWaitsForTheTimerToQuery) {
    struct Case {
        time_t changed_at;   // when X shows up at a new socket, after becoming known at T
        bool queried_at_once;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.changed_at);
        clear_hashed_peer_info_t_list(&eee->pending_peers);
        clear_hashed_peer_info_t_list(&eee->known_peers);
        // discovery_tick skips the second stored here. The clock goes back to T for each case, so
        // a value left by an earlier one could swallow a tick that this case relies on.
        eee->last_discovery_tick = 0;
        ryx_clock_pin(T);
        add_pending_peer(eee.get(), X.data());
        peer_info(X, 60, peer[0].sock, nullptr, sn.sock);
        register_ack(X, OWN, peer[0].sock);
        ASSERT_NE(known(X), nullptr);
        drain_all();

        // A direct frame from peer[1] while X is recorded at peer[0] drops the record and makes a
        // pending one, which inherits the time of the old query. At 0 that query is 0 s old and
        // the new one is held back; at 1 it is old enough.
        frame(0, X, OWN, peer[1].sock, c.changed_at);
        ASSERT_NE(pending(X), nullptr);
        const auto now_sent = collect_datagrams(sn.fd, c.queried_at_once ? 1 : 0, 2);
        if (c.queried_at_once) {
            expect_query_for(X, now_sent);
            continue;
        }
        EXPECT_TRUE(now_sent.empty());
        // The held-back query is scheduled for the old query's time plus one second, that is T +
        // 1, so the tick at T finds nothing due and the tick at T + 1 sends it.
        tick(0);
        EXPECT_TRUE(collect_datagrams(sn.fd, 0, 2).empty());
        tick(1);
        expect_query_for(X, collect_datagrams(sn.fd, 1));
    }
}


TEST_F(DiscoveryTimer, APeerJustMadeKnownIsRemindedFromTheNextSecondOnly) {
    add_pending_peer(eee.get(), X.data());
    peer_info(X, 60, peer[0].sock, nullptr, sn.sock);
    register_ack(X, OWN, peer[0].sock);
    drain_all();
    // set_peer_operational set last_remind to T and remind_step to 1, which makes the first wait
    // one second: a frame at 0 is refused and one at 1 brings the reminder.
    frame(FLAG_FROM_SUPERNODE, X, OWN, sn.sock, 0);   // still in flight through the supernode
    EXPECT_EQ(drain_all(), 0u);
    frame(FLAG_FROM_SUPERNODE, X, OWN, sn.sock, 1);
    const auto got = collect_datagrams(peer[0].fd, 1);
    ASSERT_EQ(got.size(), 1u);
    expect_register(got[0], X);
}

// A known peer that has gone quiet may sit behind a NAT mapping that is gone. Frames for it go
// through the supernode while REGISTERs, spaced like the reminders, check the direct path (the
// first of each quiet spell an opening one); its REGISTER or REGISTER_ACK from the recorded socket
// makes it direct again and starts the next spell's checks from the shortest spacing.
TEST_F(DiscoveryTimer, AQuietPeerIsRelayedAndCheckedUntilItAnswersFromItsSocket) {
    constexpr int RECV_TTL = 1;
    ASSERT_EQ(setsockopt(peer[0].fd, IPPROTO_IP, IP_RECVTTL, &RECV_TTL, sizeof(RECV_TTL)), 0);
    add_pending_peer(eee.get(), X.data());
    // The timeout of 600 s is far beyond the last step, so the record is not demoted for age and
    // the idle rule can be watched alone.
    peer_info(X, 600, peer[0].sock, nullptr, sn.sock);
    register_ack(X, OWN, peer[0].sock);   // known at T, heard from at T
    drain_all();

    enum class event { frame, ack, ack_elsewhere, reg };
    enum class check { none, opening, full };
    struct Step {
        time_t at;
        event what;
        int direct;    // for a frame: the route taken
        check sent;    // for a frame: the REGISTER that went to the peer with it
    };
    // The plain seconds fit an idle limit of 25: heard from at 28, the peer is direct at 53 and
    // quiet at 54. A check is an opening one when none was sent since the last contact. At 143 the
    // last check was at 116 and the last contact at 117, so the spell is new, and the answer at
    // 117 had put the spacing back to one second. A different PEER_IDLE_RELAY needs these numbers
    // worked out again.
    const Step steps[] = {
        {PEER_IDLE_RELAY, event::frame, 1, check::none},
        {PEER_IDLE_RELAY + 1, event::frame, 0, check::opening},
        {PEER_IDLE_RELAY + 1, event::frame, 0, check::none},
        {PEER_IDLE_RELAY + 2, event::frame, 0, check::none},
        {PEER_IDLE_RELAY + 3, event::frame, 0, check::full},
        {PEER_IDLE_RELAY + 3, event::ack_elsewhere, 0, check::none},   // another socket proves nothing
        {PEER_IDLE_RELAY + 3, event::frame, 0, check::none},
        {28, event::ack, 0, check::none},
        {28, event::frame, 1, check::none},
        {53, event::frame, 1, check::none},
        // The second spell, answered late: checks at 1, 2, 4, 8, 16, 32 s.
        {54, event::frame, 0, check::opening},
        {55, event::frame, 0, check::none},
        {56, event::frame, 0, check::full},
        {60, event::frame, 0, check::full},
        {68, event::frame, 0, check::full},
        {84, event::frame, 0, check::full},
        {115, event::frame, 0, check::none},
        {116, event::frame, 0, check::full},
        {117, event::reg, 0, check::none},
        {117, event::frame, 1, check::none},
        // 27 s after the last check, less than the 32 s it had reached: the first check of a new
        // spell goes at once all the same.
        {143, event::frame, 0, check::opening},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.at << " event " << static_cast<int>(s.what));
        ryx_clock_pin(T + s.at);
        const uint8_t cookie[4] = {0x07, 0x5b, 0xcd, 0x15};
        switch (s.what) {
        case event::ack: register_ack(X, OWN, peer[0].sock); break;
        case event::ack_elsewhere: register_ack(X, OWN, peer[1].sock); break;
        case event::reg: register_msg(X, OWN, cookie, peer[0].sock); break;
        case event::frame: {
            const route r = find(X, T + s.at);
            EXPECT_EQ(r.direct, s.direct);
            EXPECT_EQ(sock_equal(&r.dest, s.direct == 1 ? &peer[0].sock : &sn.sock), 0);
            // The time-to-live tells the two kinds of check apart, since an opening REGISTER and a
            // full-range one carry the same bytes.
            const std::vector<int> got = ttls(peer[0].fd);
            ASSERT_EQ(got.size(), s.sent == check::none ? 0u : 1u);
            if (s.sent == check::opening) {
                EXPECT_EQ(got[0], OPENING_REGISTER_TTL);
            } else if (s.sent == check::full) {
                EXPECT_GT(got[0], OPENING_REGISTER_TTL);
            }
            break;
        }
        }
        drain_all();   // the ACK a REGISTER brings
        // Through all steps the peer stays in the known table. Silence changes the route of its
        // frames, not its standing, and so no QUERY_PEER is needed to get back to the direct path.
        ASSERT_NE(known(X), nullptr);
        EXPECT_EQ(n_pending(), 0u);
    }
}

// An ACK can arrive before the PEER_INFO, leaving a known record with timeout 0. The late answer
// may fill in that one field; the sockets it names are ignored, because the peer already has a
// proven one.
TEST_F(DiscoveryTimer, ALatePeerInfoGivesAPeerKnownWithoutTimeoutItsTimeout) {
    struct Case {
        uint32_t known_timeout;
        uint32_t want;
    };
    // Only a record without a timeout takes one; anything else stays as the known record has it.
    for (const Case c : {Case{0, 77}, Case{60, 60}}) {
        SCOPED_TRACE(c.known_timeout);
        clear_hashed_peer_info_t_list(&eee->known_peers);
        put_known(X, peer[2].sock, T, c.known_timeout);
        const std::string log = peer_info(X, 77, peer[0].sock, &peer[1].sock, sn.sock);
        ASSERT_NE(known(X), nullptr);
        EXPECT_EQ(known(X)->timeout, c.want);
        EXPECT_EQ(known(X)->candidate_count, 0);
        EXPECT_EQ(sock_equal(&known(X)->sock, &peer[2].sock), 0);
        EXPECT_EQ(n_pending(), 0u);
        // peer[0] and peer[1] were named in the message, yet neither gets a REGISTER: rounds are
        // started for pending peers only.
        EXPECT_EQ(drain_all(), 0u);
        // Not demoted by a frame after the grace a peer without a timeout gets.
        EXPECT_EQ(find(X, T + PEER_NO_TIMEOUT_GRACE + 1).direct, 1);
        drain_all();
    }
}

}  // namespace

// ---- with a member identity: sockets are learnt only from what a member proved ----

struct wire_msg {
    std::array<uint8_t, 14> eth;
    datagram msg;
};
std::vector<wire_msg>* g_member_sent = nullptr;

void member_send(void*, const uint8_t*, const uint8_t* eth, const uint8_t* msg, size_t len) {
    wire_msg w;
    std::memcpy(w.eth.data(), eth, 14);
    w.msg.assign(msg, msg + len);
    g_member_sent->push_back(w);
}

// The edge under test holds the identity of OWN; member X is a bare identity transform whose
// messages the test carries, relayed or from a socket it chooses, and whose inbox is the sockets.
class DiscoveryIdentity : public Discovery {
protected:
    void SetUp() override {
        Discovery::SetUp();
        g_member_sent = &x_sent;
        std::string tmpl = testing::TempDir() + "ryx_disc_id_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        write("ca.crt", armour_encode(ARMOUR_CERT, ca.der));
        for (const auto& [name, m] : {std::pair{"own", &own_m}, std::pair{"x", &x_m}}) {
            const std::string n = name;
            write(n + ".key", armour_encode(ARMOUR_X25519_KEY, m->priv));
            write(n + ".crt", armour_encode(ARMOUR_CERT, m->der));
            write(n + ".identity", "key " + dir + "/" + n + ".key\ncert " + dir + "/" + n + ".crt\nca " + dir + "/ca.crt\n");
        }
        setenv("RYX_IDENTITY", (dir + "/own.identity").c_str(), 1);
        const int rc = identity_edge_setup(eee.get());
        unsetenv("RYX_IDENTITY");
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(identity_edge_proves_peers(eee.get(), T));
        eee->tap_hook = [](void* ctx, const uint8_t* frame, size_t len) {
            static_cast<std::vector<datagram>*>(ctx)->emplace_back(frame, frame + len);
            return static_cast<int>(len);
        };
        eee->tap_ctx = &tap;
        ASSERT_EQ(transop_identity_init(&x_op), 0);
        ASSERT_EQ(transop_identity_configure(&x_op, (dir + "/x.identity").c_str(), time(nullptr)), 0);
        transop_identity_set_link(&x_op, X.data(), eee->community, MSG_TYPE_PACKET, nullptr, member_send);
    }
    void TearDown() override {
        x_op.deinit(&x_op);
        transop_t* own = &eee->transops[TRANSOP_SLOT_IDENTITY];
        if (own->deinit != nullptr) own->deinit(own);
        for (const auto& f : files) unlink(f.c_str());
        rmdir(dir.c_str());
        g_member_sent = nullptr;
        Discovery::TearDown();
    }
    void write(const std::string& name, const std::string& body) {
        const std::string p = dir + "/" + name;
        FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(body.c_str(), f);
        std::fclose(f);
        files.push_back(p);
    }
    // A message of X in a PACKET of transform 5, to the edge, relayed by the supernode or straight
    // from the socket `from`.
    std::string from_x(const wire_msg& w, const ryx_sock_t& from, bool relayed) {
        ryx_common_t cmn = header(MSG_TYPE_PACKET);
        cmn.flags = relayed ? FLAG_FROM_SUPERNODE : 0;
        const ryx_PACKET_t packet{.transform = TRANSFORM_ID_IDENTITY};
        uint8_t buf[RYX_PKT_BUF_SIZE];
        size_t len = 0;
        encode_PACKET(buf, len, &cmn, &packet);
        std::memcpy(buf + len, w.eth.data(), 14);
        std::memcpy(buf + len + 14, w.msg.data(), w.msg.size());
        return deliver(handle_PACKET, buf, len + 14 + w.msg.size(), relayed ? sn.sock : from);
    }
    // X takes every PACKET of transform 5 waiting at fd; returns how many it accepted.
    int x_takes(int fd) {
        int taken = 0;
        for (const datagram& d : collect_datagrams(fd)) {
            if (type_of(d) != MSG_TYPE_PACKET || d.size() < 36 || d[20] != 0 || d[21] != TRANSFORM_ID_IDENTITY) continue;
            const transop_ad_t ad{.community = eee->community, .msg_type = MSG_TYPE_PACKET,
                                  .transform_id = TRANSFORM_ID_IDENTITY, .eth_hdr = &d[22]};
            std::vector<uint8_t> out(2048);
            if (transop_decode(&x_op, &ad, out.data(), uint32_t(out.size()), &d[36], uint32_t(d.size() - 36)) >= 0) ++taken;
        }
        return taken;
    }
    wire_msg x_keepalive() {
        wire_msg w;
        w.msg.resize(64);
        const int n = transop_identity_keepalive(&x_op, OWN.data(), w.eth.data(), w.msg.data(), w.msg.size(), time(nullptr));
        EXPECT_GT(n, 0);
        w.msg.resize(size_t(std::max(n, 0)));
        return w;
    }
    // X meets the edge through the supernode, as two members do before a direct path exists: its
    // first frame starts the handshake, and both messages and the frame travel relayed.
    void meet_through_the_supernode() {
        std::array<uint8_t, 14> eth = {};
        std::memcpy(eth.data(), OWN.data(), 6);
        std::memcpy(eth.data() + 6, X.data(), 6);
        const transop_ad_t ad{.community = eee->community, .msg_type = MSG_TYPE_PACKET,
                              .transform_id = TRANSFORM_ID_IDENTITY, .eth_hdr = eth.data()};
        const uint8_t payload[46] = {0x08, 0x00};
        std::vector<uint8_t> out(2048);
        ASSERT_EQ(transop_encode(&x_op, &ad, out.data(), uint32_t(out.size()), payload, sizeof payload), 0);
        ASSERT_EQ(x_sent.size(), 1u);   // the initiation
        from_x(x_sent[0], sn.sock, true);
        ASSERT_EQ(x_takes(sn.fd), 1);   // the response, relayed: the handshake is done
        ASSERT_EQ(x_sent.size(), 2u);   // the frame kept meanwhile
        from_x(x_sent[1], sn.sock, true);
        ASSERT_EQ(tap.size(), 1u);
        x_sent.clear();
        ASSERT_NE(pending(X), nullptr);
        peer_info(X, 40, peer[0].sock, nullptr, sn.sock);
        drain_all();
    }

    identity_test::ca_t ca = identity_test::make_ca("disc");
    identity_test::member_t own_m = identity_test::make_member(ca, OWN[5]);
    identity_test::member_t x_m = identity_test::make_member(ca, X[5]);
    std::string dir;
    std::vector<std::string> files;
    transop_t x_op{};
    std::vector<wire_msg> x_sent;
    std::vector<datagram> tap;
};

TEST_F(DiscoveryIdentity, ForgedRegistrationsNeitherMakeKnownNorMoveAndAProvenDatagramDoes) {
    meet_through_the_supernode();
    const ryx_sock_t& outsider = peer[2].sock;
    const uint8_t cookie[4] = {1, 2, 3, 4};

    // An outsider's ACK and REGISTER in X's name: X stays pending. The ACK's socket is only
    // checked with a keepalive, which tells the outsider nothing it can use.
    const std::string log = register_ack(X, OWN, outsider);
    EXPECT_NE(log.find("REGISTER_ACK of pending " + text(X) + " from " + text(outsider) +
                       ": checking it with a keepalive of the session"), std::string::npos) << log;
    register_msg(X, OWN, cookie, outsider);
    EXPECT_EQ(known(X), nullptr);
    EXPECT_NE(pending(X), nullptr);
    EXPECT_EQ(find(X, T + 1).direct, 0);
    drain_all();

    // X's own keepalive, from the socket it really has: known there, and it is answered in kind
    // so that X learns this edge's socket too.
    const wire_msg ka = x_keepalive();
    from_x(ka, peer[1].sock, false);
    ASSERT_NE(known(X), nullptr);
    EXPECT_EQ(sock_equal(&known(X)->sock, &peer[1].sock), 0);
    EXPECT_EQ(x_takes(peer[1].fd), 1);

    // Once known: the same keepalive replayed from the outsider, and its ACK and REGISTER, leave
    // X where it is.
    from_x(ka, outsider, false);
    register_ack(X, OWN, outsider);
    register_msg(X, OWN, cookie, outsider);
    EXPECT_EQ(sock_equal(&known(X)->sock, &peer[1].sock), 0);
    const route r = find(X, T + 2);
    EXPECT_EQ(r.direct, 1);
    EXPECT_EQ(sock_equal(&r.dest, &peer[1].sock), 0);

    // X's REGISTER from where it is known: X may still be looking for this edge, which shows
    // itself with a keepalive; the outsider's REGISTER above got none.
    EXPECT_EQ(x_takes(peer[2].fd), 0);
    register_msg(X, OWN, cookie, peer[1].sock);
    EXPECT_EQ(x_takes(peer[1].fd), 1);

    // A frame relayed by the supernode says nothing of X's socket either.
    from_x(x_keepalive(), sn.sock, true);
    EXPECT_EQ(sock_equal(&known(X)->sock, &peer[1].sock), 0);

    // X roams (its NAT gives it another port): its first proven datagram from there moves it.
    const std::string roam = from_x(x_keepalive(), peer[0].sock, false);
    ASSERT_NE(known(X), nullptr) << roam;
    EXPECT_EQ(sock_equal(&known(X)->sock, &peer[0].sock), 0);
    EXPECT_NE(roam.find("Peer changed " + text(X) + ": " + text(peer[1].sock) + " -> " + text(peer[0].sock)),
              std::string::npos) << roam;
    EXPECT_EQ(find(X, T + 3).direct, 1);
}

TEST_F(DiscoveryIdentity, AnAckBeforeAnySessionChecksNothingAndMakesNothingKnown) {
    add_pending_peer(eee.get(), X.data());
    peer_info(X, 40, peer[0].sock, nullptr, sn.sock);
    drain_all();
    const std::string log = register_ack(X, OWN, peer[0].sock);
    EXPECT_NE(log.find("no session to check it with yet"), std::string::npos) << log;
    EXPECT_EQ(known(X), nullptr);
    EXPECT_EQ(collect_datagrams(peer[0].fd).size(), 0u);
}

// The supernode's PEER_CERT for X: its own certificate changes nothing; another one ends the
// session with X, whose proven datagrams are then refused and teach nothing; from anyone but the
// supernode it is not taken.
TEST_F(DiscoveryIdentity, PeerCertFromTheSupernodeDecidesWhichCertificateXMayHold) {
    meet_through_the_supernode();
    const identity_test::member_t impostor = identity_test::make_member(ca, X[5]);
    const auto peer_cert = [&](const cert_fp_t& fp, const ryx_sock_t& from) {
        const ryx_common_t cmn = header(MSG_TYPE_PEER_CERT);
        uint8_t buf[128];
        size_t len = 0;
        EXPECT_GE(adm_encode_peer_cert(buf, len, &cmn, X.data(), fp), 0);
        return deliver(handle_PEER_CERT, buf, len, from);
    };
    peer_cert(x_m.fp, sn.sock);
    peer_cert(impostor.fp, peer[2].sock);   // not the supernode: ignored
    from_x(x_keepalive(), peer[1].sock, false);
    ASSERT_NE(known(X), nullptr);
    drain_all();

    const wire_msg ka = x_keepalive();
    const std::string log = peer_cert(impostor.fp, sn.sock);
    EXPECT_NE(log.find("session of " + text(X) + " refused"), std::string::npos) << log;
    from_x(ka, peer[0].sock, false);
    EXPECT_EQ(sock_equal(&known(X)->sock, &peer[1].sock), 0);
    EXPECT_EQ(identity_edge_counts(eee.get()).failed_open, 1u);
}
