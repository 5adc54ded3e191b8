// The supernode's receive path: one datagram in, its replies and relayed copies out through the
// send hook. Every datagram is checked before anything is kept or sent: a header and body that
// decode completely, a registered sender for everything but REGISTER_SUPER, and the sender's own
// community for every answer and relay. Whatever fails a check is counted and logged once, here.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/admission.h"
#include "supernode/sn_admission.h"
#include "supernode/sn_cluster.h"
#include "supernode/sn_metrics.h"
#include "supernode/sn_quota.h"
#include "supernode/supernode.h"

// Turns each received datagram into a table change, a reply, a relayed copy or a counted drop.
// sn_receive checks the size, offers the datagram to the cluster code, decodes the common header
// and picks a handler by message type; the handler validates the body before it acts.
// Registrations write the edge table, which queries and packets then read to identify the sender
// and find the destination. Replies and relayed copies are built in the one buffer sn->out, so one
// must be sent before the next is encoded. sn_init has to run first because it sets the table and
// the send hook.
static constexpr char TRACE_UNIT[] = "supernode";

namespace {

// Without the token's own bytes and the optional local socket, which handle_register_super adds
// before it compares lengths.
constexpr size_t REGISTER_SUPER_FIXED = 18;   // flags .. auth_token_size
constexpr size_t QUERY_PEER_BODY = 12;
// Reaches to the end of the Ethernet header, so handle_packet can read both MACs at fixed offsets
// once this length is met.
constexpr size_t PACKET_MIN = RYX_COMMON_SIZE + 2 + RYX_ETH_HDR_SIZE;

// The attribute has the compiler check the arguments against the format, as it would for printf.
__attribute__((format(printf, 3, 4))) void drop(sn_state_t* sn, const ryx_sock_t* sender, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    sn_vdrop(sn, sender, "datagram", fmt, va);
    va_end(va);
}

// The address takes 16 or 4 of these bytes and the other 4 are common to both; a family other than
// AF_RYX_INET6 is sized as IPv4.
size_t sock_wire_len(const ryx_sock_t& s) { return s.family == AF_RYX_INET6 ? 20 : 8; }

// Names of the message types for log lines, by type number.
constexpr const char* MSG_NAMES[] = {"type 0",     "REGISTER",           "DEREGISTER",         "PACKET",
                                     "REGISTER_ACK", "REGISTER_SUPER",   "REGISTER_SUPER_ACK", "REGISTER_SUPER_NAK",
                                     "FEDERATION", "PEER_INFO",          "QUERY_PEER"};

// The type comes straight from the wire, so it is compared with the table's length before it is
// used as an index: 10 gives QUERY_PEER, 11 and above the fallback unless it is the proof type.
const char* msg_name(uint8_t type) {
    if (type == MSG_TYPE_REGISTER_PROOF) return "REGISTER_PROOF";
    return type < sizeof(MSG_NAMES) / sizeof(MSG_NAMES[0]) ? MSG_NAMES[type] : "unknown type";
}

bool mac_is_zero(const uint8_t* mac) {
    static constexpr uint8_t ZERO[6] = {};
    return memcmp(mac, ZERO, 6) == 0;
}

// The lowest bit of the first byte marks multicast, and broadcast too: ff and 01 are group
// addresses, 02 is not.
bool mac_is_group(const uint8_t* mac) { return (mac[0] & 0x01) != 0; }

// For IPv4 only the first 4 bytes are compared, so whatever the other 12 hold does not matter.
bool addr_is_zero(const ryx_sock_t& s) {
    static constexpr uint8_t ZERO[16] = {};
    return memcmp(s.addr, ZERO, s.family == AF_RYX_INET6 ? 16 : 4) == 0;
}

// Sends the first len bytes of sn->out, which the caller must have filled. Callers that keep a
// counter take a negative result as not sent.
int send_out(sn_state_t* sn, size_t len, const ryx_sock_t* dest) {
    return sn->send(sn->send_ctx, sn->out.data(), len, dest);
}

// The community is copied from the request, which keeps an answer inside the community the sender
// spoke for.
ryx_common_t reply_header(const ryx_common_t& req, uint8_t msg_type) {
    ryx_common_t c{};
    c.ttl = RYX_DEFAULT_TTL;
    c.msg_type = msg_type;
    c.flags = 0;
    memcpy(c.community, req.community, RYX_COMMUNITY_SIZE);
    return c;
}

// A sender counts as registered when it speaks from the socket of a live edge of the community:
// first the edge it names, then any edge at that socket (one socket may carry several MACs).
bool sender_registered(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* mac, const ryx_sock_t* sender,
                       time_t now) {
    // The MAC is only a claim, so a match also needs the socket that the table recorded for it.
    const sn_edge_t* e = sn_table_find(&sn->table, hdr.community, mac, now);
    if (e != nullptr && sock_equal(&e->sock, sender) == 0) return true;
    return sn_table_has_sender(&sn->table, hdr.community, sender, now);
}

void drop_unregistered(sn_state_t* sn, const ryx_common_t& hdr, const ryx_sock_t* sender, time_t now,
                       const char* what) {
    char comm[SN_COMMUNITY_TEXT];
    sn_community_str(comm, hdr.community);
    if (sn_table_has_community(&sn->table, hdr.community, now))
        drop(sn, sender, "%s from a sender not registered in community '%s'", what, comm);
    else
        drop(sn, sender, "%s names no registered community ('%s')", what, comm);
}

void handle_register_super(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t& rem, size_t& idx,
                           const ryx_sock_t* sender, time_t now) {
    ryx_REGISTER_SUPER_t reg;
    // The decoder lowers rem as it consumes, so before - rem is the number of body bytes that were
    // really there.
    const size_t before = rem;
    if (decode_REGISTER_SUPER(&reg, &hdr, buf, rem, idx) < 0) {
        drop(sn, sender, "REGISTER_SUPER with an authentication token too long");
        return;
    }
    // The codec fills what is missing with zeros; only a body that was there completely counts.
    size_t want = REGISTER_SUPER_FIXED + reg.auth_token_size;
    // With a 16-byte token and an IPv4 local socket, 18 + 16 + 8 = 42 body bytes must have been
    // present.
    if (reg.flags & RYX_BODY_FLAG_LOCAL_SOCK) want += sock_wire_len(reg.local_sock);
    if (before - rem < want) {
        drop(sn, sender, "REGISTER_SUPER cut short (%zu of %zu body bytes)", before - rem, want);
        return;
    }
    // Needs its own test: sn_community_name_ok accepts 16 NULs, since they hold no control byte
    // and nothing after the end.
    if (hdr.community[0] == 0) {
        drop(sn, sender, "REGISTER_SUPER with an empty community");
        return;
    }
    const char* bad_name = "";
    if (!sn_community_name_ok(hdr.community, &bad_name)) {
        char shown[SN_COMMUNITY_TEXT];
        drop(sn, sender, "REGISTER_SUPER for community '%s' with %s in its name", sn_community_str(shown, hdr.community),
             bad_name);
        return;
    }
    macstr_t mac;
    // handle_packet never looks up a group destination in the table, so an entry under such a MAC
    // could not be reached by unicast.
    if (mac_is_zero(reg.edgeMac) || mac_is_group(reg.edgeMac)) {
        drop(sn, sender, "REGISTER_SUPER for MAC %s, which no edge can own", macaddr_str(mac, reg.edgeMac));
        return;
    }

    // A community with a CA registers only by a proof; this earns the challenge it answers.
    if (sn_admission_wants_proof(sn, hdr.community)) {
        sn_admission_challenge(sn, hdr, reg, sender, now);
        return;
    }

    // Zeroed so that local_sock.family stays 0 when no usable local socket was sent;
    // handle_query_peer reads that as none known.
    sn_edge_t rec{};
    memcpy(rec.community, hdr.community, RYX_COMMUNITY_SIZE);
    memcpy(rec.mac, reg.edgeMac, 6);
    // The address the datagram came from, not one stated in the body. Relayed packets go to it,
    // and later senders are compared with it.
    rec.sock = *sender;
    // A local socket without address or port would only send the peer's REGISTERs nowhere.
    if ((reg.flags & RYX_BODY_FLAG_LOCAL_SOCK) && !addr_is_zero(reg.local_sock) && reg.local_sock.port != 0)
        rec.local_sock = reg.local_sock;
    rec.last_seen = now;
    rec.lifetime = sn_lifetime_for(reg.reg_interval);
    (void)sn_register_edge(sn, hdr, rec, reg.cookie, sender, now);
}

void handle_query_peer(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t& rem, size_t& idx,
                       const ryx_sock_t* sender, time_t now) {
    ryx_QUERY_PEER_t q;
    const size_t before = rem;
    decode_QUERY_PEER(&q, &hdr, buf, rem, idx);
    // The decoder's result is not used; the count of consumed bytes alone decides whether the
    // query was complete.
    if (before - rem < QUERY_PEER_BODY) {
        drop(sn, sender, "QUERY_PEER cut short (%zu body bytes)", before - rem);
        return;
    }
    // Comes before the look-up, so that a peer's address is given only to a socket registered in
    // the same community.
    if (!sender_registered(sn, hdr, q.srcMac, sender, now)) {
        drop_unregistered(sn, hdr, sender, now, "QUERY_PEER");
        return;
    }
    ++sn->stats.query_peer;
    macstr_t src, target;
    const sn_edge_t* t = sn_table_find(&sn->table, hdr.community, q.targetMac, now);
    if (t == nullptr) {
        TRACE(TRACE_INFO, "QUERY_PEER from %s for unknown %s", macaddr_str(src, q.srcMac),
              macaddr_str(target, q.targetMac));
        sn_cluster_query_miss(sn, hdr.community, q.srcMac, q.targetMac, sender, now);   // cluster: ask the registry
        return;
    }
    const ryx_common_t c = reply_header(hdr, MSG_TYPE_PEER_INFO);
    ryx_PEER_INFO_t pi{};
    pi.flags = t->local_sock.family != 0 ? RYX_BODY_FLAG_LOCAL_SOCK : 0;
    pi.timeout = SN_PEER_TIMEOUT;
    memcpy(pi.mac, t->mac, 6);
    pi.sock = t->sock;
    pi.local_sock = t->local_sock;
    size_t oidx = 0;
    encode_PEER_INFO(sn->out.data(), oidx, &c, &pi);
    sockstr_t at;
    TRACE(TRACE_INFO, "PEER_INFO to %s: %s at %s", macaddr_str(src, q.srcMac), macaddr_str(target, t->mac),
          sock_to_cstr(at, &t->sock));
    // Counted only when the hook took it, so query_peer can run ahead of peer_info through misses
    // as well as failed sends.
    if (send_out(sn, oidx, sender) >= 0) ++sn->stats.peer_info;
    sn_admission_peer_answer(sn, hdr, q.srcMac, t, sender, now);   // certified: the peer's fingerprint
}

void handle_packet(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t len,
                   const ryx_sock_t* sender, time_t now) {
    if (len < PACKET_MIN) {
        drop(sn, sender, "PACKET cut short (%zu bytes)", len);
        return;
    }
    const uint8_t* dst = buf + RYX_COMMON_SIZE + 2;
    const uint8_t* src = dst + 6;
    if (!sender_registered(sn, hdr, src, sender, now)) {
        drop_unregistered(sn, hdr, sender, now, "PACKET");
        return;
    }

    // The copy differs from what arrived only in the relayed flag; the rest is passed on untouched.
    ryx_common_t relayed = hdr;
    relayed.flags = static_cast<uint16_t>(relayed.flags | FLAG_FROM_SUPERNODE);
    size_t oidx = 0;
    encode_common(sn->out.data(), oidx, &relayed);
    // Built before the destination is looked up because the owner, the cluster and the fan-out are
    // all sent these same bytes. sn_receive has already limited len to SN_PKT_BUF_SIZE.
    memcpy(sn->out.data() + RYX_COMMON_SIZE, buf + RYX_COMMON_SIZE, len - RYX_COMMON_SIZE);
    ++sn->stats.pkt_in;

    macstr_t m;
    if (!mac_is_group(dst)) {
        const sn_edge_t* owner = sn_table_find(&sn->table, hdr.community, dst, now);
        if (owner != nullptr) {
            // Relaying would only return the packet to the socket it came from.
            if (sock_equal(&owner->sock, sender) == 0) {
                drop(sn, sender, "PACKET for %s, which sits at the sender's own socket", macaddr_str(m, dst));
                return;
            }
            if (send_out(sn, len, &owner->sock) >= 0) {
                ++sn->stats.pkt_relayed;
                sn_relay_note(sn, hdr.community, src, dst, now);
            }
            // A known owner ends the matter even when the send failed: the packet is neither
            // fanned out nor handed to the cluster.
            return;
        }
        if (sn_cluster_unicast(sn, len, hdr.community, dst, now)) return;   // cluster: the owner's supernode
    }
    // Broadcast, multicast and unknown destinations go to every other edge of the community.
    unsigned sent = 0;
    for (const sn_edge_t* e : sn_table_members(&sn->table, hdr.community)) {
        // The member list is fetched without a time, so entries past their lifetime have to be
        // skipped here.
        if (!sn_edge_live(*e, now)) continue;
        // The socket test leaves out other MACs that share the sender's socket; the MAC test
        // leaves out the source's own entry when it is recorded at another socket.
        if (sock_equal(&e->sock, sender) == 0 || memcmp(e->mac, src, 6) == 0) continue;
        if (send_out(sn, len, &e->sock) >= 0) ++sn->stats.pkt_relayed;
        // Counts attempts for the log line, while pkt_relayed counts only sends that succeeded.
        ++sent;
    }
    sn_cluster_fanout(sn, len, hdr.community, now);   // cluster: every supernode serving the community
    macstr_t from;
    TRACE(TRACE_INFO, "PACKET for %s from %s fanned out to %u edges", macaddr_str(m, dst), macaddr_str(from, src),
          sent);
}

}  // namespace

// Stores rec and acknowledges it. rec and hdr must name the same community, since the table uses
// the one and the reply the other, and cookie must hold at least as many bytes as the
// acknowledgement's field. True means stored, even if the acknowledgement could not be sent.
bool sn_register_edge(sn_state_t* sn, const ryx_common_t& hdr, const sn_edge_t& rec, const uint8_t* cookie,
                      const ryx_sock_t* sender, time_t now) {
    macstr_t mac;
    const sn_edge_t* old = sn_table_find(&sn->table, rec.community, rec.mac, now);
    const bool moved = old != nullptr && sock_equal(&old->sock, sender) != 0;
    ryx_sock_t old_sock{};
    // Copied now because old points into the table, which the next calls change; the log line for
    // a move still needs the former address.
    if (old != nullptr) old_sock = old->sock;

    char comm[SN_COMMUNITY_TEXT];
    sockstr_t at, was;
    sn_community_str(comm, rec.community);
    // Must precede the update, which needs the freed place. The result can be ignored because a
    // newcomer still without a place is refused by sn_table_update.
    sn_quota_make_room(sn, &rec, now);   // a full table: a newcomer may take a flooder's place
    const int r = sn_table_update(&sn->table, &rec, now);
    if (r < 0) {
        ++sn->stats.reg_refused;
        drop(sn, sender, "edge table full (%zu edges), refusing %s in community '%s'", sn_table_size(&sn->table),
             macaddr_str(mac, rec.mac), comm);
        return false;
    }
    // 1 means a new entry; other non-negative results are an edge already known, at a new socket
    // or the same one.
    if (r == 1)
        TRACE(TRACE_NORMAL, "Registered %s in community '%s' at %s", macaddr_str(mac, rec.mac), comm,
              sock_to_cstr(at, sender));
    else if (moved)
        TRACE(TRACE_NORMAL, "%s in community '%s' moved %s -> %s", macaddr_str(mac, rec.mac), comm,
              sock_to_cstr(was, &old_sock), sock_to_cstr(at, sender));
    else
        TRACE(TRACE_INFO, "Refreshed %s in community '%s'", macaddr_str(mac, rec.mac), comm);
    ++sn->stats.reg_super;
    sn_cluster_registered(sn, &rec, r == 1, now);   // cluster: written to the registry, news to the members

    const ryx_common_t c = reply_header(hdr, MSG_TYPE_REGISTER_SUPER_ACK);
    ryx_REGISTER_SUPER_ACK_t ack{};
    memcpy(ack.cookie, cookie, sizeof(ack.cookie));
    memcpy(ack.edgeMac, rec.mac, 6);
    ack.lifetime = static_cast<uint16_t>(rec.lifetime);
    // Tells the edge the address it is seen at from here, which behind a NAT differs from its own.
    ack.sock = *sender;
    ack.backup_count = 0;
    size_t oidx = 0;
    encode_REGISTER_SUPER_ACK(sn->out.data(), oidx, &c, &ack);
    send_out(sn, oidx, sender);
    return true;
}

void sn_vdrop(sn_state_t* sn, const ryx_sock_t* sender, const char* what, const char* fmt, va_list va) {
    // Counted before the trace level is looked at, so the statistics do not depend on how much is
    // logged.
    ++sn->stats.dropped;
    if (traceLevel < TRACE_WARNING) return;
    char why[256];
    vsnprintf(why, sizeof(why), fmt, va);
    sockstr_t from;
    // Gets the bare format beside the finished text: the format is the same for every drop from
    // one call, while the text varies with its arguments.
    sn_droplog_drop(&sn->droplog, fmt, what, sock_to_cstr(from, sender), why, ryx_now());
}

void sn_init(sn_state_t* sn, time_t now, sn_send_fn send, void* send_ctx) {
    // The hash seed needs no secrecy, only to be unknown to clients in advance.
    const size_t seed = static_cast<size_t>(now) * 0x9E3779B97F4A7C15ULL ^ reinterpret_cast<uintptr_t>(sn);
    sn_table_init(&sn->table, SN_MAX_EDGES, seed);
    sn->stats = sn_stats_t{};
    sn->start_time = now;
    sn->last_purge = now;
    sn->send = send;
    sn->send_ctx = send_ctx;
    sn->out.fill(0);
    // A cluster therefore has to be attached after this call. sn->quota and sn->admission are not
    // reset here.
    sn->cluster = nullptr;
    sn->droplog = sn_droplog_t{};
}

void sn_receive(sn_state_t* sn, const uint8_t* buf, size_t len, const ryx_sock_t* sender, time_t now) {
    if (len > SN_PKT_BUF_SIZE) {
        drop(sn, sender, "datagram of %zu bytes is larger than any edge receives", len);
        return;
    }
    // Asked before the common header is decoded; true means the datagram has been dealt with.
    if (sn_cluster_receive(sn, buf, len, sender, now)) return;   // cluster: from another supernode
    ryx_common_t hdr{};
    size_t rem = len, idx = 0;
    const int r = decode_common(&hdr, buf, rem, idx);
    if (r < 0) {
        // An empty datagram has no version byte to read, so 0 is reported for it.
        drop(sn, sender, "not a ryx datagram (version byte %u)", len > 0 ? buf[0] : 0u);
        return;
    }
    if (static_cast<size_t>(r) < RYX_COMMON_SIZE) {
        drop(sn, sender, "too short for a common header (%zu bytes)", len);
        return;
    }
    sockstr_t from;
    TRACE(TRACE_INFO, "Rx %s (%zu bytes) from %s", msg_name(hdr.msg_type), len, sock_to_cstr(from, sender));

    switch (hdr.msg_type) {
    case MSG_TYPE_REGISTER_SUPER:
        handle_register_super(sn, hdr, buf, rem, idx, sender, now);
        break;
    case MSG_TYPE_QUERY_PEER:
        handle_query_peer(sn, hdr, buf, rem, idx, sender, now);
        break;
    case MSG_TYPE_PACKET:
        // Takes the whole length instead of rem and idx, because the datagram is relayed with its
        // header and not decoded further.
        handle_packet(sn, hdr, buf, len, sender, now);
        break;
    case MSG_TYPE_REGISTER_PROOF:
        if (sn->admission != nullptr) {
            sn_admission_proof(sn, hdr, buf, len, sender, now);
            break;
        }
        // Without admission set up, a proof is dropped like any other type that is not handled
        // here.
        [[fallthrough]];
    default:
        drop(sn, sender, "%s (type %u) is not for a supernode", msg_name(hdr.msg_type), hdr.msg_type);
        break;
    }
}

size_t sn_purge(sn_state_t* sn, time_t now) {
    const size_t n = sn_table_purge(&sn->table, now);
    // Entries that sn_quota_make_room purges from a full table are not added to this count.
    sn->stats.expired += static_cast<uint32_t>(n);
    sn->last_purge = now;
    sn_admission_purge(sn, now);
    sn_droplog_flush(&sn->droplog, now);
    sn_relay_expire(sn, now);
    return n;
}
