// Peer discovery and direct registration. A peer heard of becomes pending and is looked up with
// the supernode (QUERY_PEER / PEER_INFO); REGISTERs to its candidate sockets open both NATs, and its
// first REGISTER_ACK moves the record to known_peers at the socket the ACK came from. Each frame
// from the TAP device is sent to the known peer's socket or relayed through the supernode.
// Records are created here and moved between the two tables, never copied, so a MAC is held by at
// most one table. Repetition is driven by traffic, and for pending peers also by a retry timer with
// backoff (discovery_tick), so a lost PEER_INFO or REGISTER_ACK does not decide the path until the
// next frame. Reminder REGISTERs to known peers and repeated queries for one MAC are rate-limited
// per record; the first contact always goes out at once. A known peer not heard from for a while
// (PEER_IDLE_RELAY) may sit behind a NAT mapping that has timed out: its frames are relayed while a
// REGISTER checks the path, until the peer is heard from directly again. Time comes in as `now`
// wherever a rule depends on it.
//
// An edge holding a member identity learns sockets only from what a member proved under its own
// key (a frame or keepalive of a session with it), as WireGuard roams: a REGISTER_ACK then only
// checks the socket it came from with a keepalive of the session, and the peer becomes known
// there once something proven arrives from it. A REGISTER or REGISTER_ACK alone, which anybody can
// send from anywhere, never makes a peer known nor moves one.
#include "peers/discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forwarding/doors.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/identity_edge.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

// RYX_REGISTER_COOKIE in wire order; peers echo it back and nobody checks it.
constexpr uint8_t REGISTER_COOKIE_BYTES[4] = {
    static_cast<uint8_t>(RYX_REGISTER_COOKIE >> 24), static_cast<uint8_t>(RYX_REGISTER_COOKIE >> 16),
    static_cast<uint8_t>(RYX_REGISTER_COOKIE >> 8), static_cast<uint8_t>(RYX_REGISTER_COOKIE)};
static_assert(REGISTER_COOKIE_BYTES[0] == 0x07 && REGISTER_COOKIE_BYTES[3] == 0x15);

constexpr uint8_t ZERO_MAC[6] = {0, 0, 0, 0, 0, 0};

ryx_common_t make_common(const edge_context_t* eee, uint8_t msg_type) {
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = msg_type;
    cmn.flags = 0;
    std::memcpy(cmn.community, eee->community, RYX_COMMUNITY_SIZE);
    return cmn;
}

bool mac_equal(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, sizeof(macaddr_t)) == 0; }

bool sock_addr_is_zero(const ryx_sock_t* sock) {
    const size_t n = sock->family == AF_RYX_INET6 ? sizeof(sock->addr) : 4;
    for (size_t i = 0; i < n; ++i) {
        if (sock->addr[i] != 0) return false;
    }
    return true;
}

// A REGISTER to one peer socket. The opening one, the first towards the sockets of a PEER_INFO,
// goes out with a short IPv4 time-to-live: far enough to pass our own NAT, which then holds the
// mapping towards the peer, and not as far as the peer's NAT. Arriving there before the peer has
// sent anything our way, it would either be dropped (harmless) or, at a router that lets
// unsolicited datagrams reach itself, leave a conntrack entry that takes the very port the peer's
// own REGISTER to us needs; the router would then give that REGISTER another port, which our NAT
// turns away, and neither REGISTER would ever get through. The REGISTERs that follow (the retry
// timer's, two seconds later) find both NATs open. The time-to-live is the socket's business, so
// the opening REGISTER leaves by the main socket itself; only without one (a test that watches the
// hook alone) does it go through edge_send like any other.
int send_register(edge_context_t* eee, const ryx_sock_t* peer, const uint8_t* dst_mac, bool opening) {
    const ryx_common_t cmn = make_common(eee, MSG_TYPE_REGISTER);
    ryx_REGISTER_t reg{};
    std::memcpy(reg.cookie, REGISTER_COOKIE_BYTES, sizeof(reg.cookie));
    std::memcpy(reg.srcMac, eee->device.mac_addr, sizeof(macaddr_t));
    std::memcpy(reg.dstMac, dst_mac != nullptr ? dst_mac : ZERO_MAC, sizeof(macaddr_t));

    uint8_t pktbuf[RYX_PKT_BUF_SIZE];
    size_t idx = 0;
    encode_REGISTER(pktbuf, idx, &cmn, &reg);
    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "send REGISTER %s", sock_to_cstr(sockbuf, peer));
    if (opening && peer->family == AF_RYX_INET && eee->main_sock >= 0) {
        TRACE(TRACE_DEBUG, "opening REGISTER: time-to-live %d", OPENING_REGISTER_TTL);
        return sendto_sock_ttl(eee->main_sock, pktbuf, idx, peer, OPENING_REGISTER_TTL);
    }
    return edge_send(eee, pktbuf, idx, peer);
}

void register_with_candidates(edge_context_t* eee, peer_info_t* peer, time_t now, bool opening = false) {
    int sent = 0;
    for (int32_t i = 0; i < peer->candidate_count; ++i) {
        if (send_register(eee, &peer->candidates[i], peer->mac, opening) >= 0) ++sent;
    }
    if (peer->register_rounds < UINT16_MAX) ++peer->register_rounds;
    peer->unsendable = peer->candidate_count > 0 && sent == 0;
    if (!opening) peer->last_round = now;
}

bool is_candidate(const peer_info_t* peer, const ryx_sock_t* sock) {
    for (int32_t i = 0; i < peer->candidate_count; ++i) {
        if (sock_equal(&peer->candidates[i], sock) == 0) return true;
    }
    return false;
}

// A REGISTER from a pending peer at a socket the supernode did not name: the peer's NAT chose
// another mapping for us than for the supernode (or the peer has a second address). Its datagram
// got through, so that socket is worth registering with from now on. The newest such socket takes
// the last place once the list is full.
void add_reflexive_candidate(peer_info_t* peer, const ryx_sock_t* sock) {
    if (is_candidate(peer, sock)) return;
    int32_t slot = peer->candidate_count;
    if (slot >= RYX_MAX_CANDIDATES) {
        // The supernode names at most two, so the last place always holds one of ours.
        slot = RYX_MAX_CANDIDATES - 1;
    } else {
        void* grown = std::realloc(peer->candidates, static_cast<size_t>(slot + 1) * sizeof(ryx_sock_t));
        if (grown == nullptr) return;   // the candidates already held stay as they were
        peer->candidates = static_cast<ryx_sock_t*>(grown);
        peer->candidate_count = slot + 1;
        ++peer->reflexive_count;
    }
    peer->candidates[slot] = *sock;

    macstr_t mac_buf;
    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "Peer %s answers from %s: added as candidate %d", macaddr_str(mac_buf, peer->mac),
          sock_to_cstr(sockbuf, sock), static_cast<int>(slot));
}

uint32_t pending_size(edge_context_t* eee) { return hashed_peer_list_t_size(&eee->pending_peers); }
uint32_t known_size(edge_context_t* eee) { return hashed_peer_list_t_size(&eee->known_peers); }

// first, 2*first, 4*first ... never more than max.
time_t backoff(time_t first, time_t max, uint8_t step) {
    time_t d = first;
    for (uint8_t i = 0; i < step && d < max; ++i) d *= 2;
    return d < max ? d : max;
}

// Signed difference: a clock stepped back makes the last query look recent, which only delays.
bool query_allowed(const peer_info_t* p, time_t now) {
    return p->last_query == 0 || now - p->last_query >= PEER_QUERY_SPACING;
}

// The pending record and its first QUERY_PEER, at once, unless a query for this MAC went out within
// the spacing (prior_query: from a record just dropped for the same MAC); then the timer sends it.
void make_pending(edge_context_t* eee, const uint8_t* mac, time_t now, time_t prior_query) {
    if (find_peer_by_mac(&eee->pending_peers, mac) != nullptr) return;
    if (pending_size(eee) >= RYX_MAX_PENDING_PEERS) {
        // The frame in hand still goes through; this MAC is tried again once the purge makes room.
        macstr_t mac_buf;
        TRACE(TRACE_INFO, "Pending peers list full (%u), %s not added", RYX_MAX_PENDING_PEERS,
              macaddr_str(mac_buf, mac));
        return;
    }

    auto* peer = static_cast<peer_info_t*>(std::calloc(1, sizeof(peer_info_t)));
    if (peer == nullptr) return;   // the frame in hand is still relayed; the next one tries again

    std::memcpy(peer->mac, mac, sizeof(macaddr_t));
    peer->sock = eee->supernode_sock;
    peer->candidate_count = 0;
    peer->last_contact = now;
    peer->next_retry = now + PEER_RETRY_FIRST;
    sglib_hashed_peer_info_t_add(&eee->pending_peers, peer);

    macstr_t mac_buf;
    sockstr_t sockbuf;
    TRACE(TRACE_DEBUG, "=== new pending %s -> %s", macaddr_str(mac_buf, peer->mac),
          sock_to_cstr(sockbuf, &peer->sock));
    TRACE(TRACE_INFO, "Pending peers list size=%u", pending_size(eee));

    peer->last_query = prior_query;
    if (!query_allowed(peer, now)) {
        peer->next_retry = prior_query + PEER_QUERY_SPACING;
        TRACE(TRACE_INFO, "QUERY_PEER for %s held back: one left less than %ld s ago", mac_buf,
              static_cast<long>(PEER_QUERY_SPACING));
        return;
    }
    request_peer_info(eee, peer->mac);
    peer->last_query = now;
}

// Whether a reminder REGISTER may go to this known peer now; counts it when it may.
bool take_remind(peer_info_t* known, time_t now) {
    if (known->last_remind != 0 &&
        now - known->last_remind < backoff(PEER_REMIND_FIRST, PEER_REMIND_MAX, static_cast<uint8_t>(known->remind_step - 1)))
        return false;
    known->last_remind = now;
    if (known->remind_step < UINT8_MAX) ++known->remind_step;
    return true;
}

// Unsigned: a last contact in the future (clock stepped back) counts as long ago.
uint64_t silent_for(const peer_info_t* known, time_t now) { return static_cast<uint64_t>(now - known->last_contact); }

// The peer was heard at its recorded socket, directly: the path works both ways again. A peer that
// had gone quiet long enough to be relayed starts its reminders from the shortest spacing, so the
// next quiet spell is mended as quickly as this one.
void refresh_known(hashed_peer_list_t* table, peer_info_t* known, time_t now) {
    const uint64_t silent = silent_for(known, now);
    if (silent > static_cast<uint64_t>(PEER_IDLE_RELAY)) {
        macstr_t mac_buf;
        TRACE(TRACE_INFO, "Peer %s heard from after %lu s: direct again", macaddr_str(mac_buf, known->mac),
              static_cast<unsigned long>(silent));
        if (known->remind_step > 1) known->remind_step = 1;
    }
    if (known->last_contact != now) peer_table_touch(table);
    known->last_contact = now;
}

// A datagram a member proved came directly from sock, with no record of it in the known table:
// it is known there at once (the supernode is still asked for its timeout), and a keepalive goes
// back so that the member learns this edge's socket in turn.
void log_peer_changed(const uint8_t* mac, const ryx_sock_t* from, const ryx_sock_t* to) {
    macstr_t mac_buf;
    sockstr_t old_buf;
    sockstr_t new_buf;
    const trace_fields fields{.peer_mac = macaddr_str(mac_buf, mac)};
    TRACE_FIELDS(TRACE_NORMAL, LOG_INFO, &fields, "Peer changed %s: %s -> %s", fields.peer_mac,
                 sock_to_cstr(old_buf, from), sock_to_cstr(new_buf, to));
}

void meet_proven(edge_context_t* eee, const uint8_t* mac, const ryx_sock_t* sock, time_t now) {
    make_pending(eee, mac, now, 0);
    if (find_peer_by_mac(&eee->pending_peers, mac) == nullptr) return;   // the pending table is full
    set_peer_operational(eee, mac, sock);
    (void)identity_edge_probe(eee, mac, sock);
}

bool is_direct_origin(const edge_context_t* eee, uint16_t from_supernode, const uint8_t* mac, const ryx_sock_t* sock) {
    return !from_supernode && !sock_addr_is_zero(sock) && !mac_equal(mac, broadcast_mac) &&
           sock_equal(sock, &eee->supernode_sock) != 0;
}

}  // namespace

peer_path_t known_peer_path(const peer_info_t* known, time_t now) {
    if (known->last_contact <= 0) return {false, 0};
    if (silent_for(known, now) > static_cast<uint64_t>(PEER_IDLE_RELAY)) return {false, known->last_contact + PEER_IDLE_RELAY};
    return {true, 0};
}

void request_peer_info(edge_context_t* eee, const uint8_t* mac) {
    const ryx_common_t cmn = make_common(eee, MSG_TYPE_QUERY_PEER);
    ryx_QUERY_PEER_t query{};
    std::memcpy(query.srcMac, eee->device.mac_addr, sizeof(macaddr_t));
    std::memcpy(query.targetMac, mac, sizeof(macaddr_t));

    uint8_t pktbuf[RYX_PKT_BUF_SIZE];
    size_t idx = 0;
    encode_QUERY_PEER(pktbuf, idx, &cmn, &query);
    TRACE(TRACE_INFO, "send QUERY_PEER to supernode");
    edge_send(eee, pktbuf, idx, &eee->supernode_sock);
}

int send_peer_register(edge_context_t* eee, const ryx_sock_t* peer, const uint8_t* dst_mac) {
    return send_register(eee, peer, dst_mac, false);
}

void add_pending_peer(edge_context_t* eee, const uint8_t* mac) { make_pending(eee, mac, ryx_now(), 0); }

void learn_peer_from_packet(edge_context_t* eee, uint16_t from_supernode, const uint8_t* mac,
                            const ryx_sock_t* peer) {
    learn_peer_from_frame(eee, from_supernode, mac, nullptr, peer, ryx_now());
}

void learn_peer_from_frame(edge_context_t* eee, uint16_t from_supernode, const uint8_t* mac,
                           const uint8_t* dst_mac, const ryx_sock_t* peer, time_t now) {
    peer_info_t* known = find_peer_by_mac(&eee->known_peers, mac);
    // With an identity, whatever reaches this point was proven by the member that sent it.
    const bool proven = identity_edge_proves_peers(eee, now);
    if (known == nullptr) {
        if (proven && is_direct_origin(eee, from_supernode, mac, peer))
            meet_proven(eee, mac, peer, now);
        else
            make_pending(eee, mac, now, 0);
        return;
    }

    // A known peer is never moved to a null or broadcast origin.
    if (sock_addr_is_zero(peer) || mac_equal(mac, broadcast_mac)) return;

    if (sock_equal(peer, &known->sock) == 0) {
        // Only direct traffic proves the direct path still works.
        if (!from_supernode) refresh_known(&eee->known_peers, known, now);
        return;
    }

    if (from_supernode) {
        // The peer still sends through the supernode: remind it of the direct path. A group frame
        // says nothing about what the peer knows (it is always relayed), and reminders are spaced.
        if (dst_mac != nullptr && (dst_mac[0] & 0x01) != 0) return;
        if (take_remind(known, now)) send_peer_register(eee, &known->sock, known->mac);
        return;
    }

    if (proven) {
        // The member itself moved (a new address, a NAT that gave it another port): its proven
        // datagram is where it is now, so the record follows it, as WireGuard's does.
        if (sock_equal(peer, &eee->supernode_sock) == 0) return;
        log_peer_changed(mac, &known->sock, peer);
        known->sock = *peer;
        peer_table_touch(&eee->known_peers);
        refresh_known(&eee->known_peers, known, now);
        return;
    }

    macaddr_t mac_copy;   // the caller's MAC may live in the record freed below
    std::memcpy(mac_copy, mac, sizeof(mac_copy));
    const time_t prior_query = known->last_query;
    log_peer_changed(mac_copy, &known->sock, peer);
    sglib_hashed_peer_info_t_delete(&eee->known_peers, known);
    dealloc_peer(known);
    make_pending(eee, mac_copy, now, prior_query);
}

void set_peer_operational(edge_context_t* eee, const uint8_t* mac, const ryx_sock_t* peer) {
    macstr_t mac_buf;
    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "set_peer_operational: %s -> %s", macaddr_str(mac_buf, mac),
          sock_to_cstr(sockbuf, peer));

    peer_info_t* rec = find_peer_by_mac(&eee->pending_peers, mac);
    if (rec == nullptr) {
        TRACE(TRACE_DEBUG, "Failed to find sender in pending_peers.");
        return;
    }

    sglib_hashed_peer_info_t_delete(&eee->pending_peers, rec);
    sglib_hashed_peer_info_t_add(&eee->known_peers, rec);
    // The socket the ACK came from is the one that works, whatever the candidates said.
    rec->sock = *peer;

    TRACE(TRACE_DEBUG, "=== new peer %s -> %s", macaddr_str(mac_buf, rec->mac),
          sock_to_cstr(sockbuf, &rec->sock));
    TRACE(TRACE_INFO, "Pending peers list size=%u", pending_size(eee));
    TRACE(TRACE_INFO, "Operational peers list size=%u", known_size(eee));

    rec->last_contact = ryx_now();
    peer_table_touch(&eee->known_peers);
    // The REGISTER that this ACK answers already showed the peer the direct path: the first reminder
    // waits for the next second, so frames still in flight through the supernode do not bring one.
    rec->last_remind = rec->last_contact;
    rec->remind_step = 1;
}

void handle_REGISTER(RYX_HANDLER_ARGS) {
    (void)udp_len;
    ryx_REGISTER_t reg{};
    decode_REGISTER(&reg, cmn, udp_buf, rem, idx);

    macstr_t src_buf;
    macstr_t dst_buf;
    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "Rx REGISTER src=%s dst=%s from peer %s (%s)", macaddr_str(src_buf, reg.srcMac),
          macaddr_str(dst_buf, reg.dstMac), sock_to_cstr(sockbuf, sender), sockbuf);

    const bool to_us = mac_equal(reg.dstMac, eee->device.mac_addr);
    bool register_back = false;
    if (peer_info_t* waiting = find_peer_by_mac(&eee->pending_peers, reg.srcMac); waiting != nullptr) {
        // Our own full-range REGISTER to this very socket went out a moment ago: the two crossed,
        // and the peer's arrival shows its NAT was open for ours. A REGISTER back would only be a
        // second one for the peer to answer. Should ours have been lost, the retry timer sends again.
        const bool crossed = waiting->last_round != 0 && now - waiting->last_round <= PEER_QUERY_SPACING &&
                             is_candidate(waiting, sender);
        // A REGISTER addressed to another edge says nothing about a path to us.
        if ((to_us || mac_equal(reg.dstMac, ZERO_MAC)) && !sock_addr_is_zero(sender) &&
            sock_equal(sender, &eee->supernode_sock) != 0) {
            add_reflexive_candidate(waiting, sender);
        }
        // We are looking for this peer too: register from our side so both NATs open. That is this
        // second's round; the timer's next one waits for its answer a while, as after a PEER_INFO.
        register_back = to_us && !crossed;
        if (register_back && waiting->next_retry != 0 && waiting->next_retry < now + PEER_RETRY_FIRST)
            waiting->next_retry = now + PEER_RETRY_FIRST;
    } else if (peer_info_t* known = find_peer_by_mac(&eee->known_peers, reg.srcMac);
               known != nullptr && sock_equal(sender, &known->sock) == 0) {
        // A known peer checking the path (after a quiet spell, or reminding us): it gets through.
        refresh_known(&eee->known_peers, known, now);
        // With an identity it may still be looking for us (its REGISTER proves nothing to it
        // either): a keepalive of the session shows it where we are.
        if (identity_edge_proves_peers(eee, now)) (void)identity_edge_probe(eee, reg.srcMac, sender);
    }

    const ryx_common_t ack_cmn = make_common(eee, MSG_TYPE_REGISTER_ACK);
    ryx_REGISTER_ACK_t ack{};
    std::memcpy(ack.cookie, reg.cookie, sizeof(ack.cookie));
    std::memcpy(ack.srcMac, eee->device.mac_addr, sizeof(macaddr_t));
    std::memcpy(ack.dstMac, reg.srcMac, sizeof(macaddr_t));

    uint8_t pktbuf[RYX_PKT_BUF_SIZE];
    size_t out_idx = 0;
    encode_REGISTER_ACK(pktbuf, out_idx, &ack_cmn, &ack);
    TRACE(TRACE_INFO, "send REGISTER_ACK %s", sock_to_cstr(sockbuf, sender));
    edge_send(eee, pktbuf, out_idx, sender);
    // After the ACK: the peer then knows us by the time our REGISTER arrives, and answers it
    // without registering back once more.
    if (register_back) send_peer_register(eee, sender, nullptr);
}

void handle_REGISTER_ACK(RYX_HANDLER_ARGS) {
    (void)udp_len;
    ryx_REGISTER_ACK_t ack{};
    decode_REGISTER_ACK(&ack, cmn, udp_buf, rem, idx);

    macstr_t src_buf;
    macstr_t dst_buf;
    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "Rx REGISTER_ACK src=%s dst=%s from peer %s (%s)",
          macaddr_str(src_buf, ack.srcMac), macaddr_str(dst_buf, ack.dstMac),
          sock_to_cstr(sockbuf, sender), sockbuf);

    // The answer to a REGISTER that checked a known peer's path.
    if (peer_info_t* known = find_peer_by_mac(&eee->known_peers, ack.srcMac);
        known != nullptr && sock_equal(sender, &known->sock) == 0)
        refresh_known(&eee->known_peers, known, now);
    if (identity_edge_proves_peers(eee, now)) {
        // Anybody can send an ACK naming any MAC: it only says where to look. The keepalive asks
        // the member itself, and its proven answer makes it known there.
        if (find_peer_by_mac(&eee->pending_peers, ack.srcMac) == nullptr ||
            !is_direct_origin(eee, 0, ack.srcMac, sender))
            return;
        const bool probed = identity_edge_probe(eee, ack.srcMac, sender);
        TRACE(TRACE_INFO, "REGISTER_ACK of pending %s from %s: %s", src_buf, sockbuf,
              probed ? "checking it with a keepalive of the session" : "no session to check it with yet");
        return;
    }
    set_peer_operational(eee, ack.srcMac, sender);
}

void handle_PEER_INFO(RYX_HANDLER_ARGS) {
    (void)udp_len;
    sockstr_t sockbuf1;
    sockstr_t sockbuf2;

    // Only the supernode may tell us where a peer is; otherwise anybody could steer our
    // registrations (and later our frames) to an address of their choice.
    if (sock_equal(sender, &eee->supernode_sock) != 0) {
        TRACE(TRACE_WARNING, "Rx PEER_INFO from %s, not the current supernode %s: dropped",
              sock_to_cstr(sockbuf1, sender), sock_to_cstr(sockbuf2, &eee->supernode_sock));
        return;
    }

    ryx_PEER_INFO_t pi{};
    decode_PEER_INFO(&pi, cmn, udp_buf, rem, idx);

    macstr_t mac_buf;
    peer_info_t* peer = find_peer_by_mac(&eee->pending_peers, pi.mac);
    if (peer == nullptr) {
        // An ACK can overtake the answer to our own query. A peer that became known that way has no
        // timeout yet and would be dropped and looked up again by the next frame sent to it; the
        // late answer gives it its timeout and changes nothing else.
        peer_info_t* known = find_peer_by_mac(&eee->known_peers, pi.mac);
        if (known != nullptr && known->timeout == 0 && pi.timeout != 0) {
            known->timeout = pi.timeout;
            peer_table_touch(&eee->known_peers);
            TRACE(TRACE_INFO, "Rx PEER_INFO for known peer %s: timeout %u", macaddr_str(mac_buf, pi.mac),
                  static_cast<unsigned>(pi.timeout));
            return;
        }
        TRACE(TRACE_INFO, "Rx PEER_INFO unknown peer %s", macaddr_str(mac_buf, pi.mac));
        return;
    }

    peer->timeout = pi.timeout;
    // The supernode's sockets replace the ones it gave before; those the peer's own REGISTERs came
    // from stay behind them, as they are still proven to get through.
    const int32_t named = (pi.flags & RYX_BODY_FLAG_LOCAL_SOCK) ? 2 : 1;
    const int32_t kept = peer->candidates != nullptr ? std::min<int32_t>(peer->reflexive_count, peer->candidate_count) : 0;
    auto* fresh = static_cast<ryx_sock_t*>(std::calloc(static_cast<size_t>(RYX_MAX_CANDIDATES), sizeof(ryx_sock_t)));
    if (fresh == nullptr) {
        std::free(peer->candidates);
        peer->candidates = nullptr;
        peer->candidate_count = 0;
        peer->reflexive_count = 0;
        return;
    }
    fresh[0] = pi.sock;
    if (named == 2) fresh[1] = pi.local_sock;
    int32_t count = named;
    for (int32_t i = peer->candidate_count - kept; i < peer->candidate_count && count < RYX_MAX_CANDIDATES; ++i) {
        bool dup = false;
        for (int32_t j = 0; j < count; ++j) dup = dup || sock_equal(&fresh[j], &peer->candidates[i]) == 0;
        if (!dup) fresh[count++] = peer->candidates[i];
    }
    std::free(peer->candidates);
    peer->candidates = fresh;
    peer->reflexive_count = static_cast<uint8_t>(count - named);
    peer->candidate_count = count;
    // The REGISTERs below go now; the timer's next attempt waits for their answer a while.
    if (peer->next_retry < now + PEER_RETRY_FIRST) peer->next_retry = now + PEER_RETRY_FIRST;

    TRACE(TRACE_INFO, "Rx PEER_INFO on %s", macaddr_str(mac_buf, pi.mac));
    register_with_candidates(eee, peer, now, true);
}

void find_peer_address(edge_context_t* eee, const uint8_t* mac, time_t now, ryx_sock_t* destination,
                       int* direct) {
    TRACE(TRACE_DEBUG, "Searching destination peer for MAC %02X:%02X:%02X:%02X:%02X:%02X", mac[0],
          mac[1], mac[2], mac[3], mac[4], mac[5]);
    macaddr_t dst;   // a stale record is freed below; never read the MAC through it afterwards
    std::memcpy(dst, mac, sizeof(dst));

    *destination = eee->supernode_sock;
    *direct = 0;
    macstr_t mac_buf;
    sockstr_t sockbuf;

    bool resolved = false;
    if (peer_info_t* known = find_peer_by_mac(&eee->known_peers, dst); known != nullptr) {
        // Unsigned age: a last_contact in the future (clock stepped back) counts as stale too.
        // A peer made known by an ACK before its PEER_INFO came has no timeout yet. The answer is
        // usually on its way (and gives it one); until then it stays fresh for a short grace
        // instead of being dropped, queried and registered again by the very next frame.
        const uint64_t limit = known->timeout != 0 ? known->timeout : static_cast<uint64_t>(PEER_NO_TIMEOUT_GRACE);
        const uint64_t silent = silent_for(known, now);
        if (silent > limit) {
            const time_t prior_query = known->last_query;
            sglib_hashed_peer_info_t_delete(&eee->known_peers, known);
            make_pending(eee, dst, now, prior_query);
            dealloc_peer(known);
        } else if (const peer_path_t path = known_peer_path(known, now); !path.direct && path.relayed_since != 0) {
            // Quiet for long enough that a NAT on the way may have dropped the mapping: the frame
            // goes by the supernode, which always gets through, and a REGISTER (spaced like the
            // reminders) checks the direct path. The first of a quiet spell is an opening one: it
            // opens our own NAT towards the peer, so the peer's REGISTER (the supernode's frame
            // reminds it) gets through to us, and cannot leave a stray mapping at the peer's router.
            // The peer's REGISTER, REGISTER_ACK or direct frame makes the path direct again.
            const bool opening = known->last_remind <= known->last_contact;
            if (take_remind(known, now)) {
                TRACE(TRACE_INFO, "Peer %s silent for %lu s: relayed, checking the direct path",
                      macaddr_str(mac_buf, dst), static_cast<unsigned long>(silent));
                send_register(eee, &known->sock, known->mac, opening);
            }
            resolved = true;
        } else if (path.direct) {
            *destination = known->sock;
            *direct = 1;
            resolved = true;
        }
    }

    if (!resolved) {
        if (peer_info_t* pending = find_peer_by_mac(&eee->pending_peers, dst); pending != nullptr) {
            if (pending->candidate_count > 0) {
                if (now - pending->last_contact > PEER_RETRY_SPACING) {
                    TRACE(TRACE_INFO, "retrying to register peer (%s) -> [%s]",
                          macaddr_str(mac_buf, dst), sock_to_cstr(sockbuf, &pending->sock));
                    register_with_candidates(eee, pending, now);
                    pending->last_contact = now;
                }
            } else if (now - pending->last_query > PEER_RETRY_SPACING) {
                request_peer_info(eee, dst);
                pending->last_query = now;
            }
        }
    }

    TRACE(TRACE_DEBUG, "find_peer_address (%s) -> [%s]", macaddr_str(mac_buf, dst),
          sock_to_cstr(sockbuf, destination));
}

void discovery_tick(edge_context_t* eee, time_t now) {
    if (now == eee->last_discovery_tick) return;
    eee->last_discovery_tick = now;
    unsigned budget = PEER_RETRY_BUDGET;
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &eee->pending_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        if (p->next_retry == 0 || now < p->next_retry) continue;
        if (p->candidate_count == 0 && !query_allowed(p, now)) continue;
        if (budget == 0) break;   // the rest stay due and go in the next seconds
        --budget;
        macstr_t mac_buf;
        if (p->candidate_count > 0) {
            TRACE(TRACE_INFO, "retry timer: registering %s again", macaddr_str(mac_buf, p->mac));
            register_with_candidates(eee, p, now);
        }
        // Without candidates the query is the retry; with them, a peer that keeps not answering may
        // have moved since its PEER_INFO, so from the third retry on it is looked up again too.
        if ((p->candidate_count == 0 || p->retry_step >= 2) && query_allowed(p, now)) {
            TRACE(TRACE_INFO, "retry timer: querying %s again", macaddr_str(mac_buf, p->mac));
            request_peer_info(eee, p->mac);
            p->last_query = now;
        }
        if (p->retry_step < UINT8_MAX) ++p->retry_step;
        p->next_retry = now + backoff(PEER_RETRY_FIRST, PEER_RETRY_MAX, p->retry_step);
    }
}

bool discovery_has_pending(const edge_context_t* eee) {
    for (const peer_info_t* head : eee->pending_peers.buckets)
        if (head != nullptr) return true;
    return false;
}

const char* peer_relay_reason(const peer_info_t* peer, char* out, size_t size) {
    if (peer->candidate_count <= 0 || peer->register_rounds == 0 || size == 0) return nullptr;
    const unsigned rounds = peer->register_rounds;
    if (peer->unsendable) {
        std::snprintf(out, size, "relayed: no route to any candidate (%u rounds)", rounds);
    } else if (peer->reflexive_count > 0) {
        std::snprintf(out, size, "relayed: no REGISTER_ACK after %u rounds, peer heard from %u other sockets", rounds,
                      static_cast<unsigned>(peer->reflexive_count));
    } else {
        std::snprintf(out, size, "relayed: no REGISTER_ACK after %u rounds", rounds);
    }
    return out;
}
