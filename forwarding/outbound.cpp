// The outbound frame path: one frame read from the TAP device becomes one PACKET datagram. The
// Ethernet header travels in clear behind the 22-byte PACKET header; only the rest of the frame
// passes through the transmit transform. Nothing is queued or allocated here: the frame lives in
// the context's frame buffer and the datagram in its packet buffer, both reused for every frame.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr size_t PACKET_HEADER_SIZE = RYX_COMMON_SIZE + 2 + RYX_ETH_HDR_SIZE;
static_assert(PACKET_HEADER_SIZE == 36);
constexpr size_t ENCODE_ROOM = RYX_PKT_BUF_SIZE - PACKET_HEADER_SIZE;   // 2012

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr size_t IPV4_SRC_OFFSET = RYX_ETH_HDR_SIZE + 12;                // frame bytes 26-29
constexpr size_t IPV4_MIN_FRAME = IPV4_SRC_OFFSET + 4;                   // 30
constexpr size_t INTOA_BUF_SIZE = 32;

bool is_dropped_multicast(const uint8_t* dst) {
    if (dst[0] == 0x33 && dst[1] == 0x33) return true;   // IPv6 multicast
    // IPv4 multicast maps onto 01:00:5E:00:00:00 - 01:00:5E:7F:FF:FF only; the upper half of that
    // block is not IP multicast and is carried like any other group address.
    return dst[0] == 0x01 && dst[1] == 0x00 && dst[2] == 0x5E && dst[3] < 0x80;
}

// True when the frame is an IPv4 packet this host did not originate, or one too short to show its
// source address (it cannot be told apart from routed traffic without reading past the frame).
bool is_routed_ipv4(const edge_context_t* eee, const uint8_t* frame, size_t len) {
    const uint16_t ethertype = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    if (ethertype != ETHERTYPE_IPV4) return false;
    if (len < IPV4_MIN_FRAME) {
        TRACE(TRACE_INFO, "Discarding short IPv4 frame (%zu bytes)", len);
        return true;
    }
    uint32_t src;   // network order, as the frame and ip_addr both hold it
    memcpy(&src, frame + IPV4_SRC_OFFSET, sizeof(src));
    if (src == eee->device.ip_addr) return false;
    char ip_buf[INTOA_BUF_SIZE];
    TRACE(TRACE_INFO, "Discarding routed packet [%s]", intoa(ntohl(src), ip_buf, sizeof(ip_buf)));
    return true;
}

}  // namespace

void send_frame_to_net(edge_context_t* eee) {
    uint8_t* const frame = eee->frame_buf.data();
    uint8_t* const pkt = eee->pkt_buf.data();

    const int n = tuntap_read(&eee->device, frame, static_cast<int>(eee->frame_buf.size()));
    if (n < 1 || n > static_cast<int>(eee->frame_buf.size())) {
        const int err = errno;
        TRACE(TRACE_WARNING, "read()=%d [%d/%s]", n, err, strerror(err));
        return;
    }
    const size_t len = static_cast<size_t>(n);

    // TRACE tests the level before its arguments run, so at the default level a frame costs no
    // formatting at all.
    macstr_t mac_buf;
    TRACE(TRACE_INFO, "### Rx TAP packet (%4d) for %s", n, macaddr_str(mac_buf, frame));
    if (len < RYX_ETH_HDR_SIZE) return;   // no complete Ethernet header: nothing to carry

    if (eee->drop_multicast && is_dropped_multicast(frame)) {
        TRACE(TRACE_DEBUG, "Dropping multicast");
        return;
    }
    if (!eee->forward_routed && is_routed_ipv4(eee, frame, len)) return;

    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_PACKET;
    memcpy(cmn.community, eee->community, sizeof(cmn.community));

    ryx_sock_t destination{};
    int direct = 0;
    const time_t now = ryx_now();
    find_peer_address(eee, frame, now, &destination, &direct);

    // -1: keys were given but none is valid yet, and the null transform must not send in clear.
    const int chosen = transop_tx_slot(eee, now);
    if (chosen < 0) return;
    const auto slot = static_cast<uint32_t>(chosen);
    // A slot whose init never ran has no operations; calling through it would crash the edge.
    if (slot >= TRANSOP_SLOTS || eee->transops[slot].encode == nullptr) {
        TRACE(TRACE_DEBUG, "no transform in slot %u, frame dropped", slot);
        return;
    }
    transop_t* const op = &eee->transops[slot];

    const ryx_PACKET_t packet{.transform = op->transform_id};
    size_t idx = 0;
    encode_PACKET(pkt, idx, &cmn, &packet);
    idx += static_cast<size_t>(copy_ETHFRAMEHDR(pkt + idx, frame));
    TRACE(TRACE_DEBUG, "encoded PACKET header of size=%u transform %u (idx=%u)", static_cast<unsigned>(idx),
          static_cast<unsigned>(op->transform_id), slot);

    const int r = op->encode(op, pkt + PACKET_HEADER_SIZE, ENCODE_ROOM, frame + RYX_ETH_HDR_SIZE,
                             static_cast<uint32_t>(len - RYX_ETH_HDR_SIZE));
    ++op->tx_cnt;
    // A result beyond the room would make the send read past the packet buffer.
    if (r <= 0 || static_cast<size_t>(r) > ENCODE_ROOM) return;

    const size_t total = PACKET_HEADER_SIZE + static_cast<size_t>(r);
    path_stats_t* const stats = direct ? &eee->p2p_tx : &eee->super_tx;
    ++stats->packets;
    stats->window_bytes += static_cast<uint32_t>(total);

    sockstr_t sock_buf;
    TRACE(TRACE_INFO, "send_PACKET to %s", sock_to_cstr(sock_buf, &destination));
    (void)sendto_sock(eee->main_sock, pkt, total, &destination);
}
