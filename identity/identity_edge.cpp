// Wires the identity transform into the edge: configuration from the environment and the send
// function its handshakes and broadcast copies leave through.
#include "identity/identity_edge.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "forwarding/doors.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/admission.h"
#include "peers/discovery.h"
#include "transforms/transform_identity.h"
#include "transforms/transop_select.h"
#include "wire/codec.h"

// Connects the edge to the identity transform held in one slot of eee->transops.
// identity_edge_setup fills or adopts that slot and gives the transform two callbacks,
// send_via_edge and reply_via_edge, which both end in send_packet and from there in edge_send. The
// remaining functions look the slot up again on each call, so they depend on setup having run and
// hold no state of their own here. What arrives from the supernode is decoded first, then handed
// to the transform; the probe and the proof take the opposite way, from the transform's identity
// out to a datagram.
static constexpr char TRACE_UNIT[] = "edge";

namespace {

// Must equal what encode_PACKET writes plus the 14 bytes of Ethernet header, since the bounds
// check in send_packet rests on it.
constexpr size_t PACKET_HEADER_SIZE = RYX_COMMON_SIZE + 2 + 14;

// A PACKET of transform 5 carrying msg behind the clear Ethernet header eth, to dest.
void send_packet(edge_context_t* eee, const ryx_sock_t* dest, const uint8_t* eth, const uint8_t* msg, size_t len) {
    std::array<uint8_t, 2048> out;
    // A message that does not fit is dropped silently. The test comes before anything is written
    // to out, because the copies below are unchecked.
    if (PACKET_HEADER_SIZE + len > out.size()) return;
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_PACKET;
    memcpy(cmn.community, eee->community, sizeof(cmn.community));
    const ryx_PACKET_t packet{.transform = TRANSFORM_ID_IDENTITY};
    size_t idx = 0;
    // encode_PACKET advances idx, so the Ethernet header lands right behind the encoded fields.
    encode_PACKET(out.data(), idx, &cmn, &packet);
    memcpy(out.data() + idx, eth, 14);
    idx += 14;
    memcpy(out.data() + idx, msg, len);
    idx += len;
    (void)edge_send(eee, out.data(), idx, dest);
}

// The address is looked up by route_mac, while eth travels in the packet unchanged, so the two may
// name different destinations. Whether the address found is direct makes no difference here.
void send_via_edge(void* owner, const uint8_t* route_mac, const uint8_t* eth, const uint8_t* msg, size_t len) {
    auto* eee = static_cast<edge_context_t*>(owner);
    ryx_sock_t dest{};
    int direct = 0;
    find_peer_address(eee, route_mac, ryx_now(), &dest, &direct);
    send_packet(eee, &dest, eth, msg, len);
}

// A cookie reply goes back where the initiation came from: the peer's socket, or the supernode,
// which relays it by its Ethernet destination.
void reply_via_edge(void* owner, const void* from, const uint8_t* eth, const uint8_t* msg, size_t len) {
    // The cast holds only if the pointer that reaches the transform as a message's origin is a
    // ryx_sock_t.
    send_packet(static_cast<edge_context_t*>(owner), static_cast<const ryx_sock_t*>(from), eth, msg, len);
}

}  // namespace

// There are three outcomes: no identity from either source returns 0 with nothing changed, a
// failed load clears the slot and returns -1, and an identity from either source gets linked.
int identity_edge_setup(edge_context_t* eee) {
    const char* path = getenv("RYX_IDENTITY");
    transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
    if (path == nullptr || path[0] == '\0') {
        // Without the variable, an entry of transform 5 in the key schedule may have named one.
        if (!transop_identity_ready(op)) return 0;
    } else if (transop_identity_init(op) != 0 || transop_identity_configure(op, path, ryx_now()) != 0) {
        TRACE(TRACE_ERROR, "RYX_IDENTITY=%s: the identity could not be loaded (reason above)", path);
        // init may have failed before it set deinit, hence the test. Clearing the slot afterwards
        // leaves no half-loaded transform for the other functions to find.
        if (op->deinit != nullptr) op->deinit(op);
        *op = transop_t{};
        return -1;
    }
    // Zero-filled first, so a shorter community field is padded and a longer one is cut at 16
    // bytes.
    uint8_t community[16] = {};
    memcpy(community, eee->community, std::min(sizeof(community), sizeof(eee->community)));
    transop_identity_set_link(op, eee->device.mac_addr, community, MSG_TYPE_PACKET, eee, send_via_edge);
    transop_identity_set_reply(op, reply_via_edge);
    // Frames now go under the identity even without a community key.
    eee->encryption_disabled = 0;
    // Comes last, once the slot is linked and encryption is no longer disabled.
    pick_tx_transop(eee, ryx_now());
    return 0;
}

bool identity_edge_active(const edge_context_t* eee) {
    return transop_identity_ready(&eee->transops[TRANSOP_SLOT_IDENTITY]);
}

identity_counts_t identity_edge_counts(const edge_context_t* eee) {
    const id_stats_t* s = transop_identity_stats(&eee->transops[TRANSOP_SLOT_IDENTITY]);
    if (s == nullptr) return identity_counts_t{};
    // Filled by position, so the order here must follow the fields of identity_counts_t.
    return identity_counts_t{s->handshakes_done, s->handshakes_refused, s->handshakes_shed,
                             s->replayed,        s->failed_open,        s->no_session};
}

bool identity_edge_migrating(const edge_context_t* eee, time_t now) {
    // The end is exclusive: with a window until 1000, 999 still migrates and 1000 does not.
    return now < transop_identity_migration_until(&eee->transops[TRANSOP_SLOT_IDENTITY]);
}

bool identity_edge_proves_peers(const edge_context_t* eee, time_t now) {
    return identity_edge_active(eee) && !identity_edge_migrating(eee, now);
}

bool identity_edge_probe(edge_context_t* eee, const uint8_t* mac, const ryx_sock_t* sock) {
    transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
    if (!transop_identity_ready(op)) return false;
    uint8_t eth[14];
    std::array<uint8_t, HS_DATA_OVERHEAD> msg;
    // On the transform's own clock, as every session timer.
    const int n = transop_identity_keepalive(op, mac, eth, msg.data(), msg.size(), time(nullptr));
    // Zero is treated like an error: there is nothing to send.
    if (n <= 0) return false;
    // Goes to sock itself, without the peer lookup of send_via_edge, since that very path is being
    // tested. True means the keepalive was made and passed on, not that it arrived.
    send_packet(eee, sock, eth, msg.data(), size_t(n));
    return true;
}

int identity_edge_prove(edge_context_t* eee, const uint8_t* msg, size_t len, const ryx_REGISTER_SUPER_t* reg,
                        uint8_t* out, size_t cap) {
    const identity_t* id = transop_identity_self(&eee->transops[TRANSOP_SLOT_IDENTITY]);
    if (id == nullptr) return -1;
    adm_challenge_t ch;
    // A challenge counts only if it carries the MAC of the registration it answers; otherwise the
    // proof would be built for another edge's challenge.
    if (adm_decode_challenge(&ch, msg, len - RYX_COMMON_SIZE, RYX_COMMON_SIZE) != 0 ||
        memcmp(ch.edgeMac, reg->edgeMac, 6) != 0) {
        TRACE(TRACE_WARNING, "REGISTER_CHALLENGE that is not for this edge's registration: ignored");
        return -1;
    }
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_REGISTER_PROOF;
    memcpy(cmn.community, eee->community, sizeof(cmn.community));
    adm_proof_t p{};
    p.flags = reg->flags | ADM_PROOF_FLAG_PARTS;   // a list too large for one datagram comes in parts
    p.reg_interval = reg->reg_interval;
    memcpy(p.cookie, reg->cookie, 4);
    memcpy(p.edgeMac, reg->edgeMac, 6);
    p.stamp = ch.stamp;
    p.challenge = ch.challenge;
    p.blocklist_serial = id->blocklist.serial;
    p.cert = id->cert_der;
    p.local_sock = reg->local_sock;
    const int n = adm_encode_proof(out, cap, &cmn, &p, id->s_key, id->s_pub, ch.sn_key);
    if (n < 0) TRACE(TRACE_ERROR, "could not make the proof of this edge's certificate");
    return n;
}

void identity_edge_take_peer_cert(edge_context_t* eee, const uint8_t* msg, size_t len) {
    if (!identity_edge_active(eee)) return;
    uint8_t mac[6];
    cert_fp_t fp;
    if (adm_decode_peer_cert(mac, fp, msg, len - RYX_COMMON_SIZE, RYX_COMMON_SIZE) != 0) {
        TRACE(TRACE_WARNING, "PEER_CERT of %zu bytes: ignored", len);
        return;
    }
    macstr_t m;
    char hex[2 * CERT_FP_SIZE + 1];
    // Each call writes two digits and a terminator that the next call overwrites: bytes 0x0a, 0xff
    // become "0aff".
    for (size_t i = 0; i < fp.size(); ++i) snprintf(hex + 2 * i, 3, "%02x", fp[i]);
    TRACE(TRACE_INFO, "supernode: %s holds certificate %s", macaddr_str(m, mac), hex);
    (void)transop_identity_name_cert(&eee->transops[TRANSOP_SLOT_IDENTITY], mac, fp);
}

void identity_edge_take_blocklist(edge_context_t* eee, const uint8_t* msg, size_t len) {
    // The length test leaves at least one byte of body, so the subtractions below cannot wrap.
    if (!identity_edge_active(eee) || len <= RYX_COMMON_SIZE) return;
    transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
    if ((msg[3] & RYX_FLAGS_TYPE_MASK) != MSG_TYPE_BLOCKLIST_PART) {
        (void)transop_identity_take_blocklist(op, std::span<const uint8_t>(msg + RYX_COMMON_SIZE, len - RYX_COMMON_SIZE));
        return;
    }
    // A list in parts: put together in the identity's own record, then taken whole.
    const identity_t* id = transop_identity_self(op);
    adm_assembly_t* a = transop_identity_parts(op);
    if (id == nullptr || a == nullptr) return;
    std::vector<uint8_t> whole;
    // Verdicts other than refused and complete pass without a word, and the parts gathered stay in
    // the transform's record for the next call.
    const adm_part_verdict v = adm_assembly_take(*a, msg, len, id->blocklist.serial, whole);
    if (v == adm_part_verdict::refused) TRACE(TRACE_WARNING, "BLOCKLIST_PART of %zu bytes: ignored", len);
    if (v == adm_part_verdict::complete) (void)transop_identity_take_blocklist(op, whole);
}

void identity_edge_tick(edge_context_t* eee, time_t now) {
    transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
    if (transop_identity_ready(op)) transop_identity_periodic(op, now);
}

void identity_edge_registered(edge_context_t* eee, const ryx_sock_t* sn) {
    if (!identity_edge_active(eee)) return;
    // FNV-1a over the socket's family, port and address: a key that is the same for one socket.
    uint64_t key = 14695981039346656037ull;
    // Each byte is XORed in before the multiplication, which wraps modulo 2^64.
    const auto mix = [&key](const uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) key = (key ^ b[i]) * 1099511628211ull;
    };
    mix(reinterpret_cast<const uint8_t*>(&sn->family), sizeof(sn->family));
    mix(reinterpret_cast<const uint8_t*>(&sn->port), sizeof(sn->port));
    mix(sn->addr, sn->family == AF_RYX_INET ? 4 : sizeof(sn->addr));   // as sock_equal compares
    // Setting the lowest bit keeps the key from ever being 0. The cost is that hashes such as 0x10
    // and 0x11 give the same key.
    transop_identity_admitted(&eee->transops[TRANSOP_SLOT_IDENTITY], key | 1);
}

time_t identity_edge_wait(const edge_context_t* eee, time_t longest) {
    // Only shortens: 10 becomes 1, while 0 and 1 stay as they are.
    return identity_edge_active(eee) && longest > 1 ? 1 : longest;
}
