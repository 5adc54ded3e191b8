// Hostile datagrams at the edge's receive path, driven through edge_dispatch exactly as the loop
// hands them over: control messages from a socket that is not the current supernode, and PACKETs
// for another community, with a wrong version or cut short. The edge's main socket, the supernode,
// a peer and a "trap" (an address an attacker would like the edge to talk to) are loopback
// sockets; the TAP device is one end of a SEQPACKET pair, so every frame written can be counted.
// Each case has a control that shows the same message does take effect from the right sender or in
// one piece, so none of these tests can pass by the edge simply ignoring everything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/edge.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/peer_table.h"
#include "tests/support/test_support.h"
#include "wire/codec.h"

namespace {

constexpr char COMMUNITY[] = "faultnet";
constexpr time_t NOW = 1'700'000'000;
constexpr uint8_t OWN_MAC[6] = {0x02, 0xfa, 0, 0, 0, 0x01};
constexpr uint8_t PENDING_MAC[6] = {0x02, 0xfa, 0, 0, 0, 0x04};
constexpr uint8_t NEW_MAC[6] = {0x02, 0xfa, 0, 0, 0, 0x06};
constexpr uint8_t COOKIE[4] = {0x21, 0x42, 0x63, 0x04};
constexpr char TF_KEY[] = "regression key text";
constexpr int QUIET_MS = 30;   // loopback delivery is synchronous; this only absorbs scheduling

// How many datagrams (or frames) arrive on fd until it has been quiet for QUIET_MS.
int count_arrivals(int fd) { return static_cast<int>(collect_datagrams(fd, 0, QUIET_MS).size()); }

ryx_common_t header(uint8_t type, const char* community = COMMUNITY, uint16_t flags = 0) {
    return common_header(community, type, flags);
}

std::string sock_text(const ryx_sock_t& s) {
    sockstr_t buf;
    return sock_to_cstr(buf, &s);
}

// Both tables, record by record, in a form that compares as text.
std::string tables_text(edge_context_t* e) {
    std::string out;
    for (hashed_peer_list_t* t : {&e->known_peers, &e->pending_peers}) {
        sglib_hashed_peer_info_t_iterator it;
        for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, t); p != nullptr;
             p = sglib_hashed_peer_info_t_it_next(&it)) {
            macstr_t mac;
            out += macaddr_str(mac, p->mac);
            out.append(" at ").append(sock_text(p->sock)).append(" contact ").append(std::to_string(p->last_contact));
            out += " cand";
            for (int32_t i = 0; i < p->candidate_count; ++i) out.append(" ").append(sock_text(p->candidates[i]));
            out += ";";
        }
        out += "|";
    }
    return out;
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = traceLevel;
        traceLevel = TRACE_ERROR - 1;   // the refusals log; these tests only count their effects
        ryx_clock_pin(NOW);
        edge_init(e());
        memcpy(e()->community, COMMUNITY, sizeof(COMMUNITY));
        memcpy(e()->device.mac_addr, OWN_MAC, 6);
        e()->device.ip_addr = inet_addr("10.9.0.1");
        e()->main_sock = open_socket(0, 0);
        ASSERT_GE(e()->main_sock, 0);
        ASSERT_GE(sn_.fd, 0);
        ASSERT_GE(peer_.fd, 0);
        ASSERT_GE(trap_.fd, 0);
        e()->supernode_sock = sn_.sock;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        e()->device.fd = sv[0];
        tap_ = sv[1];
        const auto* key = reinterpret_cast<const uint8_t*>(TF_KEY);
        ASSERT_EQ(transop_twofish_setup(&e()->transops[1], 0, key, sizeof(TF_KEY) - 1), 0);

        // A pending peer with one candidate, an outstanding registration with a known cookie.
        auto* p = static_cast<peer_info_t*>(calloc(1, sizeof(peer_info_t)));
        ASSERT_NE(p, nullptr);
        memcpy(p->mac, PENDING_MAC, 6);
        p->sock = sn_.sock;
        p->candidates = static_cast<ryx_sock_t*>(calloc(1, sizeof(ryx_sock_t)));
        ASSERT_NE(p->candidates, nullptr);
        p->candidates[0] = peer_.sock;
        p->candidate_count = 1;
        p->last_contact = NOW - 1;
        sglib_hashed_peer_info_t_add(&e()->pending_peers, p);
        e()->register_super_pending = 1;
        e()->super_attempts = 1;
        memcpy(e()->super_cookie, COOKIE, 4);
    }
    void TearDown() override {
        edge_shutdown(e());
        if (tap_ >= 0) close(tap_);
        ryx_clock_pin(0);
        traceLevel = saved_level_;
    }

    edge_context_t* e() { return ctx_.get(); }
    void dispatch(const bytes& d, const ryx_sock_t& from) { edge_dispatch(e(), d.data(), d.size(), &from); }

    bytes super_ack() const {
        ryx_REGISTER_SUPER_ACK_t ack{};
        memcpy(ack.cookie, COOKIE, 4);
        memcpy(ack.edgeMac, OWN_MAC, 6);
        ack.lifetime = 60;
        ack.sock = sn_.sock;
        uint8_t buf[128];
        size_t idx = 0;
        const ryx_common_t c = header(MSG_TYPE_REGISTER_SUPER_ACK);
        encode_REGISTER_SUPER_ACK(buf, idx, &c, &ack);
        return bytes(buf, buf + idx);
    }

    // PEER_INFO for the pending peer, pointing it at the trap socket.
    bytes peer_info_to_trap() const {
        ryx_PEER_INFO_t pi{};
        pi.timeout = 120;
        memcpy(pi.mac, PENDING_MAC, 6);
        pi.sock = trap_.sock;
        uint8_t buf[128];
        size_t idx = 0;
        const ryx_common_t c = header(MSG_TYPE_PEER_INFO);
        encode_PEER_INFO(buf, idx, &c, &pi);
        return bytes(buf, buf + idx);
    }

    // A Twofish PACKET carrying a 64-byte frame from NEW_MAC, as a peer would send it.
    bytes twofish_packet(const char* community = COMMUNITY) {
        bytes frame(78);
        memcpy(frame.data(), OWN_MAC, 6);
        memcpy(frame.data() + 6, NEW_MAC, 6);
        frame[12] = 0x08;
        for (size_t i = 14; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
        uint8_t buf[RYX_PKT_BUF_SIZE];
        size_t idx = 0;
        const ryx_common_t c = header(MSG_TYPE_PACKET, community);
        const ryx_PACKET_t pkt{TRANSFORM_ID_TWOFISH};
        encode_PACKET(buf, idx, &c, &pkt);
        memcpy(buf + idx, frame.data(), RYX_ETH_HDR_SIZE);
        idx += RYX_ETH_HDR_SIZE;
        transop_t* tf = &e()->transops[1];
        const int n = tf->encode(tf, buf + idx, static_cast<uint32_t>(sizeof(buf) - idx), frame.data() + 14,
                                 static_cast<uint32_t>(frame.size() - 14));
        EXPECT_GT(n, 0);
        return bytes(buf, buf + idx + static_cast<size_t>(n > 0 ? n : 0));
    }

    std::unique_ptr<edge_context_t> ctx_ = std::make_unique<edge_context_t>();
    udp_endpoint sn_, peer_, trap_;
    int tap_ = -1;
    int saved_level_ = 0;
};

// Senders that are not the supernode: a peer, the supernode's address on another port, and
// another loopback address on the supernode's port.
std::vector<ryx_sock_t> impostors(const ryx_sock_t& sn, const ryx_sock_t& peer) {
    ryx_sock_t other_port = sn;
    other_port.port = static_cast<uint16_t>(sn.port + 1);
    ryx_sock_t other_addr = sn;
    other_addr.addr[3] = 2;   // 127.0.0.2
    return {peer, other_port, other_addr};
}

TEST_F(HostileInput, RegisterSuperAckFromAnotherSocketChangesNothing) {
    for (const ryx_sock_t& from : impostors(sn_.sock, peer_.sock)) {
        SCOPED_TRACE(sock_text(from));
        dispatch(super_ack(), from);
        EXPECT_EQ(e()->register_super_pending, 1);
        EXPECT_EQ(e()->super_attempts, 1u);
        EXPECT_EQ(e()->last_super, 0);
        EXPECT_EQ(e()->last_p2p, 0);
    }
    // The same acknowledgement from the supernode completes the registration.
    dispatch(super_ack(), sn_.sock);
    EXPECT_EQ(e()->register_super_pending, 0);
    EXPECT_EQ(e()->super_attempts, static_cast<uint32_t>(REGISTER_SUPER_ATTEMPTS));
    EXPECT_EQ(e()->last_super, NOW);
}

TEST_F(HostileInput, PeerInfoFromAnotherSocketChangesNothing) {
    const std::string before = tables_text(e());
    for (const ryx_sock_t& from : impostors(sn_.sock, peer_.sock)) {
        SCOPED_TRACE(sock_text(from));
        dispatch(peer_info_to_trap(), from);
        EXPECT_EQ(tables_text(e()), before);
        EXPECT_EQ(count_arrivals(trap_.fd), 0) << "the edge registered with an address it was told by a stranger";
    }
    // From the supernode the same PEER_INFO is taken: the edge registers with the new candidate.
    dispatch(peer_info_to_trap(), sn_.sock);
    EXPECT_NE(tables_text(e()), before);
    EXPECT_EQ(count_arrivals(trap_.fd), 1);
}

TEST_F(HostileInput, PacketForAnotherCommunityOrWithABadVersionIsDropped) {
    const std::string before = tables_text(e());
    bytes other = twofish_packet("someone-else");
    std::vector<std::pair<std::string, bytes>> cases = {{"other community", other}};
    for (const uint8_t version : {0, 1, 3, 0x82, 0xff}) {
        bytes b = twofish_packet();
        b[0] = version;
        cases.emplace_back("version " + std::to_string(version), b);
    }
    // The community field compared in full: a name that only starts like ours is another one.
    bytes longer = twofish_packet();
    longer[4 + sizeof(COMMUNITY) - 1] = 'x';
    cases.emplace_back("community with a longer name", longer);

    for (const auto& [name, d] : cases) {
        SCOPED_TRACE(name);
        dispatch(d, peer_.sock);
        EXPECT_EQ(tables_text(e()), before);
        EXPECT_EQ(count_arrivals(tap_), 0);
        EXPECT_EQ(count_arrivals(sn_.fd), 0) << "a dropped datagram made the edge query the supernode";
        EXPECT_EQ(e()->p2p_rx.packets, 0u);
    }
    // Whole and ours, the same PACKET is delivered and teaches the tables its sender.
    dispatch(twofish_packet(), peer_.sock);
    EXPECT_EQ(count_arrivals(tap_), 1);
    EXPECT_NE(tables_text(e()), before);
}

TEST_F(HostileInput, PacketCutThroughItsHeadersChangesNoTableAndWritesNothing) {
    const bytes whole = twofish_packet();
    const std::string before = tables_text(e());
    // Common header (20), transform (2) and Ethernet header (14): without all of them there is no
    // sender to learn and no frame to rebuild.
    for (size_t cut = 0; cut < RYX_COMMON_SIZE + 2 + RYX_ETH_HDR_SIZE; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        dispatch(bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), peer_.sock);
        EXPECT_EQ(tables_text(e()), before);
        EXPECT_EQ(count_arrivals(tap_), 0);
        EXPECT_EQ(e()->p2p_rx.packets, 0u);
    }
}

TEST_F(HostileInput, TwofishPacketCutBeforeItsFirstBlockWritesNothing) {
    const bytes whole = twofish_packet();
    // Version, SA number and random word: a payload shorter than these 9 bytes cannot be decoded.
    for (size_t cut = 36; cut < 36 + 9; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        dispatch(bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), peer_.sock);
        EXPECT_EQ(count_arrivals(tap_), 0);
    }
    dispatch(whole, peer_.sock);
    EXPECT_EQ(count_arrivals(tap_), 1);
}

}  // namespace
