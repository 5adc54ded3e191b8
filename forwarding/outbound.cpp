// The outbound frame path: one frame read from the TAP device becomes one PACKET datagram. The
// Ethernet header travels in clear behind the 22-byte PACKET header; only the rest of the frame
// passes through the transmit transform. Nothing is queued or allocated here: frame_to_packet works
// on the caller's buffers, and send_frame_to_net keeps its frame and datagram on its own stack.
#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "forwarding/data_counts.h"
#include "forwarding/events.h"
#include "forwarding/forwarding.h"
#include "forwarding/peer_view.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr size_t PACKET_HEADER_SIZE = RYX_COMMON_SIZE + 2 + RYX_ETH_HDR_SIZE;
static_assert(PACKET_HEADER_SIZE == 36);
constexpr size_t ENCODE_ROOM = FRAME_STEP_OUT_SIZE - PACKET_HEADER_SIZE;   // 2012

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr size_t IPV4_SRC_OFFSET = RYX_ETH_HDR_SIZE + 12;                // frame bytes 26-29
constexpr size_t IPV4_MIN_FRAME = IPV4_SRC_OFFSET + 4;                   // 30
constexpr size_t INTOA_BUF_SIZE = 32;

constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr size_t IPV6_HDR_SIZE = 40;
constexpr uint8_t IPPROTO_HOPOPTS_NUM = 0;
constexpr uint8_t IPPROTO_ICMPV6_NUM = 58;

// IPv6 needs a few groups to work at all: neighbour discovery resolves addresses through the
// solicited-node groups (ff02::1:ffXX:XXXX, 33:33:ff:XX:XX:XX) and ff02::1 / ff02::2 (router
// and neighbour advertisements, router solicitations), and hosts announce their groups with MLDv2
// reports to ff02::16. Dropping them, as the rest of IPv6 multicast is, leaves a segment where
// IPv6 never resolves a neighbour.
bool is_ipv6_link_group(const uint8_t* dst) {
    if (dst[2] == 0xFF) return true;   // solicited-node
    if (dst[2] != 0 || dst[3] != 0 || dst[4] != 0) return false;
    return dst[5] == 0x01 || dst[5] == 0x02 || dst[5] == 0x16;
}

// MLD messages (query 130, v1 report 131, done 132, v2 report 143): ICMPv6, directly or behind the
// hop-by-hop header that carries their router alert. A v1 report goes to the group it announces.
bool is_mld(const uint8_t* frame, size_t len) {
    if (len < RYX_ETH_HDR_SIZE + IPV6_HDR_SIZE + 1) return false;
    if ((frame[12] << 8 | frame[13]) != ETHERTYPE_IPV6) return false;
    uint8_t next = frame[RYX_ETH_HDR_SIZE + 6];
    size_t at = RYX_ETH_HDR_SIZE + IPV6_HDR_SIZE;
    if (next == IPPROTO_HOPOPTS_NUM) {
        if (len < at + 2) return false;
        next = frame[at];
        at += (static_cast<size_t>(frame[at + 1]) + 1) * 8;
    }
    if (next != IPPROTO_ICMPV6_NUM || len <= at) return false;
    const uint8_t type = frame[at];
    return type == 130 || type == 131 || type == 132 || type == 143;
}

bool is_dropped_multicast(const uint8_t* dst, size_t len) {
    if (dst[0] == 0x33 && dst[1] == 0x33) return !is_ipv6_link_group(dst) && !is_mld(dst, len);   // IPv6 multicast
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

void dataplane_io_batch(dataplane_io_t* io, time_t now) {
    if (io->no_key > 0) (void)edge_event_no_key(io->events, io->no_key, now);
    io->no_key = 0;
    io->sender_posted = false;
    io->peer_posted = false;
}

namespace {

// The look-up of a batched step: the view's answer, and an event when the control thread has to
// decide something for that MAC (once per MAC and second in a batch: the decisions space their
// own messages by seconds, so a second event of a batch would find nothing to do).
void route_from_view(dataplane_io_t* io, const uint8_t* mac, time_t now, ryx_sock_t* dest, int* direct) {
    const peer_route_t r = peer_view_route(io->view, mac, now);
    *dest = r.dest;
    *direct = r.direct;
    if (!r.decide) return;
    if (io->peer_posted && io->peer_now == now && memcmp(io->peer_mac, mac, sizeof(io->peer_mac)) == 0) return;
    if (!edge_event_peer(io->events, mac, now)) return;
    io->peer_posted = true;
    io->peer_now = now;
    memcpy(io->peer_mac, mac, sizeof(io->peer_mac));
}

}  // namespace

bool frame_to_packet_begin(edge_context_t* eee, const uint8_t* frame, size_t len, uint8_t* out, time_t now,
                           packet_job_t* job, dataplane_io_t* io) {
    job->op = nullptr;
    job->dest = ryx_sock_t{};
    job->direct = 0;
    ryx_sock_t* const dest = &job->dest;
    int* const direct = &job->direct;
    // TRACE tests the level before its arguments run, so at the default level a frame costs no
    // formatting at all.
    // A frame shorter than a MAC shows the bytes it has, the rest as zeros, never what lies behind it.
    if (traceLevel >= TRACE_INFO) {
        uint8_t mac[6] = {};
        memcpy(mac, frame, len < sizeof(mac) ? len : sizeof(mac));
        macstr_t mac_buf;
        TRACE(TRACE_INFO, "### Rx TAP packet (%4d) for %s", static_cast<int>(len), macaddr_str(mac_buf, mac));
    }
    if (len < RYX_ETH_HDR_SIZE) return false;   // no complete Ethernet header: nothing to carry

    if (eee->drop_multicast && is_dropped_multicast(frame, len)) {
        TRACE(TRACE_DEBUG, "Dropping multicast");
        return false;
    }
    if (!eee->forward_routed && is_routed_ipv4(eee, frame, len)) return false;

    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_PACKET;
    memcpy(cmn.community, eee->community, sizeof(cmn.community));

    *dest = ryx_sock_t{};
    *direct = 0;

    // -1: keys were given but none is valid yet, and the null transform must not send in clear.
    // Decided before the peer lookup, so a frame that is dropped asks the supernode nothing either.
    int chosen;
    if (io == nullptr) {
        chosen = transop_tx_slot(eee, now);
    } else if ((chosen = io->tx_slot) < 0) {
        ++io->no_key;   // counted by the control thread once the batch is over
    }
    if (chosen < 0) return false;
    const auto slot = static_cast<uint32_t>(chosen);
    // A slot whose init never ran has no operations; calling through it would crash the edge.
    if (slot >= TRANSOP_SLOTS || eee->transops[slot].encode == nullptr) {
        TRACE(TRACE_DEBUG, "no transform in slot %u, frame dropped", slot);
        return false;
    }
    transop_t* const op = &eee->transops[slot];
    if (io == nullptr)
        find_peer_address(eee, frame, now, dest, direct);
    else
        route_from_view(io, frame, now, dest, direct);

    const ryx_PACKET_t packet{.transform = op->transform_id};
    size_t idx = 0;
    encode_PACKET(out, idx, &cmn, &packet);
    idx += static_cast<size_t>(copy_ETHFRAMEHDR(out + idx, frame));
    TRACE(TRACE_DEBUG, "encoded PACKET header of size=%u transform %u (idx=%u)", static_cast<unsigned>(idx),
          static_cast<unsigned>(op->transform_id), slot);

    job->ad = transop_ad_t{.community = eee->community, .msg_type = MSG_TYPE_PACKET, .transform_id = op->transform_id,
                           .eth_hdr = frame};
    job->op = op;
    job->in = frame + RYX_ETH_HDR_SIZE;
    job->in_len = static_cast<uint32_t>(len - RYX_ETH_HDR_SIZE);
    job->out = out;
    job->r = 0;
    job->note = transop_tx_note_t{};
    job->reserved = transop_reserve(op, &job->ad, ENCODE_ROOM, job->in, job->in_len, &job->note);
    return true;
}

void frame_to_packet_code(packet_job_t* job) {
    transop_t* const op = job->op;
    uint8_t* const room = job->out + PACKET_HEADER_SIZE;
    if (!transop_two_half_encode(op))
        job->r = transop_encode(op, &job->ad, room, ENCODE_ROOM, job->in, job->in_len);
    else if (job->reserved <= 0)
        job->r = job->reserved;
    else
        job->r = op->encode_reserved(op, &job->ad, &job->note, room, ENCODE_ROOM, job->in, job->in_len);
}

void frame_to_packet_code_many(packet_job_t* const* jobs, int n) {
    if (n <= 0) return;
    transop_t* const op = jobs[0]->op;
    if (n > PACKET_CODE_MANY_MAX || op->encode_many == nullptr || transop_two_half_encode(op)) {
        for (int k = 0; k < n; ++k) frame_to_packet_code(jobs[k]);
        return;
    }
    uint8_t* out[PACKET_CODE_MANY_MAX];
    const uint8_t* in[PACKET_CODE_MANY_MAX];
    uint32_t len[PACKET_CODE_MANY_MAX];
    int result[PACKET_CODE_MANY_MAX];
    for (int k = 0; k < n; ++k) {
        out[k] = jobs[k]->out + PACKET_HEADER_SIZE;
        in[k] = jobs[k]->in;
        len[k] = jobs[k]->in_len;
    }
    op->encode_many(op, out, ENCODE_ROOM, in, len, result, n);
    for (int k = 0; k < n; ++k) jobs[k]->r = result[k];
}

size_t frame_to_packet_end(edge_context_t* eee, packet_job_t* job, dataplane_io_t* io) {
    data_counts_t* const counts = io != nullptr ? io->counts : nullptr;
    if (counts == nullptr)
        ++job->op->tx_cnt;
    else
        data_count_frame(counts, true, static_cast<size_t>(job->op - eee->transops));
    const int r = job->r;
    // A result beyond the room would make the send read past the packet buffer.
    if (r <= 0 || static_cast<size_t>(r) > ENCODE_ROOM) return 0;

    const size_t total = PACKET_HEADER_SIZE + static_cast<size_t>(r);
    if (counts != nullptr) {
        data_count_path(counts, job->direct ? DATA_P2P_TX : DATA_SUPER_TX, total);
    } else {
        path_stats_t* const stats = job->direct ? &eee->p2p_tx : &eee->super_tx;
        ++stats->packets;
        stats->window_bytes += static_cast<uint32_t>(total);
    }

    sockstr_t sock_buf;
    TRACE(TRACE_INFO, "send_PACKET to %s", sock_to_cstr(sock_buf, &job->dest));
    return total;
}

size_t frame_to_packet(edge_context_t* eee, const uint8_t* frame, size_t len, uint8_t* out, time_t now,
                       ryx_sock_t* dest, int* direct, dataplane_io_t* io) {
    packet_job_t job;
    const bool go = frame_to_packet_begin(eee, frame, len, out, now, &job, io);
    *dest = job.dest;
    *direct = job.direct;
    if (!go) return 0;
    frame_to_packet_code(&job);
    return frame_to_packet_end(eee, &job, io);
}

void send_frame_to_net(edge_context_t* eee) {
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> frame;
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> pkt;

    const int n = tuntap_read(&eee->device, frame.data(), static_cast<int>(frame.size()));
    if (n < 1 || n > static_cast<int>(frame.size())) {
        const int err = errno;
        TRACE(TRACE_WARNING, "read()=%d [%d/%s]", n, err, strerror(err));
        return;
    }

    ryx_sock_t destination{};
    int direct = 0;
    const size_t total =
        frame_to_packet(eee, frame.data(), static_cast<size_t>(n), pkt.data(), ryx_now(), &destination, &direct);
    if (total > 0) (void)edge_send(eee, pkt.data(), total, &destination);
}
