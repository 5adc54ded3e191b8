// The inbound frame path: a PACKET from a peer or relayed by a supernode is counted on its path,
// teaches the peer tables its sender, and is rebuilt into a frame (clear Ethernet header, then the
// decoded payload) in a buffer the caller owns and written to the TAP device. The transform is the
// one the PACKET names, not the one this edge sends with. Nothing is allocated here.
#include <array>
#include <cstring>

#include "forwarding/data_counts.h"
#include "forwarding/events.h"
#include "forwarding/forwarding.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {
constexpr size_t DECODE_ROOM = FRAME_STEP_OUT_SIZE - RYX_ETH_HDR_SIZE;   // 2034
}  // namespace

namespace {

// Learning in a batched step: an event for the control thread, once per batch for the frames of
// one flow (the same sender, path and destination within one second teach the tables nothing
// more than the first did).
void post_sender(dataplane_io_t* io, uint16_t from_supernode, const uint8_t* mac, const uint8_t* dst_mac,
                 const ryx_sock_t* sender, time_t now) {
    if (io->sender_posted && io->sender_now == now && io->sender_from_supernode == from_supernode &&
        memcmp(io->sender_mac, mac, 6) == 0 && memcmp(io->sender_dst, dst_mac, 6) == 0 &&
        sock_equal(&io->sender_sock, sender) == 0)
        return;
    if (!edge_event_sender(io->events, from_supernode, mac, dst_mac, sender, now)) return;
    io->sender_posted = true;
    io->sender_now = now;
    io->sender_from_supernode = from_supernode;
    memcpy(io->sender_mac, mac, 6);
    memcpy(io->sender_dst, dst_mac, 6);
    io->sender_sock = *sender;
}

void learn(dataplane_io_t* io, edge_context_t* eee, uint16_t from_supernode, const uint8_t* mac,
           const uint8_t* dst_mac, const ryx_sock_t* sender, time_t now) {
    if (io == nullptr)
        learn_peer_from_frame(eee, from_supernode, mac, dst_mac, sender, now);
    else
        post_sender(io, from_supernode, mac, dst_mac, sender, now);
}

}  // namespace

bool packet_to_frame_begin(RYX_HANDLER_ARGS, uint8_t* out, frame_job_t* job, dataplane_io_t* io) {
    job->op = nullptr;
    ryx_PACKET_t packet{};
    (void)decode_PACKET(&packet, cmn, udp_buf, rem, idx);

    if (traceLevel >= TRACE_INFO) {
        sockstr_t sock_buf;
        sock_to_cstr(sock_buf, sender);
        TRACE(TRACE_INFO, "Rx PACKET from %s (%s)", sock_buf, sock_buf);
    }

    const size_t payload_len = idx <= udp_len ? udp_len - idx : 0;
    TRACE(TRACE_DEBUG, "handle_PACKET size %u transform %u", static_cast<unsigned>(payload_len),
          static_cast<unsigned>(packet.transform));

    // Without a whole Ethernet header there is no source MAC to learn and nothing to rebuild. Such a
    // datagram is not a frame, so it is dropped before it can count as traffic on either path.
    if (payload_len < RYX_ETH_HDR_SIZE) {
        TRACE(TRACE_INFO, "Dropping PACKET too short for an Ethernet header (%u bytes)",
              static_cast<unsigned>(payload_len));
        return false;
    }
    const uint8_t* const payload = udp_buf + idx;
    // An edge holding AES-GCM keys refuses other transforms and learns only from verified PACKETs.
    const rx_policy_t policy = transop_accepts(eee, packet.transform, now);
    if (policy == RX_REFUSE) return false;

    const uint16_t from_supernode = cmn->flags & FLAG_FROM_SUPERNODE;
    if (io != nullptr && io->counts != nullptr) {
        data_count_contact(io->counts, from_supernode != 0, now);
        data_count_path(io->counts, from_supernode ? DATA_SUPER_RX : DATA_P2P_RX, payload_len);
    } else {
        path_stats_t* const stats = from_supernode ? &eee->super_rx : &eee->p2p_rx;
        if (from_supernode)
            eee->last_super = now;
        else
            eee->last_p2p = now;
        ++stats->packets;
        stats->window_bytes += static_cast<uint32_t>(payload_len);
    }

    ether_hdr_t eh;
    (void)decode_ETHFRAMEHDR(&eh, payload);
    if (policy == RX_LEARN_FIRST) learn(io, eee, from_supernode, eh.srcMac, eh.dstMac, sender, now);

    uint8_t* const frame = out;
    (void)copy_ETHFRAMEHDR(frame, payload);

    // An identifier without a slot (or a slot whose init never ran) cannot be decoded. The message
    // still came from a member of the community with a sound Ethernet header, exactly like a
    // payload a transform refuses, so it has been counted and has taught the tables above; only
    // the frame is lost, and no transform's rx_cnt moves because no transform saw it.
    const int slot = transop_enum_to_index(packet.transform);
    if (slot < 0 || eee->transops[slot].decode == nullptr) {
        TRACE(TRACE_INFO, "handle_PACKET unknown transform %u, frame dropped", static_cast<unsigned>(packet.transform));
        return false;
    }
    transop_t* const op = &eee->transops[slot];

    memcpy(job->community, cmn->community, sizeof(job->community));
    job->ad = transop_ad_t{.community = job->community, .msg_type = cmn->msg_type, .transform_id = packet.transform,
                           .eth_hdr = payload, .from = &job->sender};
    job->op = op;
    job->slot = slot;
    job->in = payload + RYX_ETH_HDR_SIZE;
    job->in_len = static_cast<uint32_t>(payload_len - RYX_ETH_HDR_SIZE);
    job->out = frame;
    job->r = 0;
    job->policy = policy;
    job->from_supernode = from_supernode;
    memcpy(job->src_mac, eh.srcMac, sizeof(job->src_mac));
    memcpy(job->dst_mac, eh.dstMac, sizeof(job->dst_mac));
    job->sender = *sender;
    job->now = now;
    return true;
}

void packet_to_frame_code(frame_job_t* job) {
    transop_t* const op = job->op;
    uint8_t* const room = job->out + RYX_ETH_HDR_SIZE;
    if (op->decode_open != nullptr) {
        job->note = transop_rx_note_t{};
        job->r = op->decode_open(op, &job->ad, room, DECODE_ROOM, job->in, job->in_len, &job->note);
    } else {
        job->r = transop_decode(op, &job->ad, room, DECODE_ROOM, job->in, job->in_len);
    }
}

size_t packet_to_frame_end(edge_context_t* eee, frame_job_t* job, dataplane_io_t* io) {
    transop_t* const op = job->op;
    // The replay window moves here, in arrival order, whichever thread opened the datagram.
    int accepted = 0;
    if (op->decode_open != nullptr && job->r >= 0) {
        accepted = op->decode_accept(op, &job->note);
        if (accepted < 0) job->r = -1;
    }
    if (io != nullptr && io->counts != nullptr)
        data_count_frame(io->counts, false, static_cast<size_t>(job->slot));
    else
        ++op->rx_cnt;
    const int r = job->r;
    // A datagram that proved its sender without carrying a frame (a keepalive) teaches the tables
    // as a verified frame does.
    if (r == 0 && accepted == TRANSOP_ACCEPT_PROVEN && job->policy == RX_LEARN_VERIFIED)
        learn(io, eee, job->from_supernode, job->src_mac, job->dst_mac, &job->sender, job->now);
    // A result beyond the room would make the write read past the frame buffer.
    if (r <= 0 || static_cast<size_t>(r) > DECODE_ROOM) return 0;
    const size_t decoded = RYX_ETH_HDR_SIZE + static_cast<size_t>(r);
    if (io == nullptr)
        transop_check_plain(eee, job->slot, job->out, decoded, &job->sender, job->now);
    else if (transop_frame_unsound(job->slot, job->out, decoded))
        (void)edge_event_unsound(io->events, job->slot, &job->sender, job->now);
    if (job->policy == RX_LEARN_VERIFIED)
        learn(io, eee, job->from_supernode, job->src_mac, job->dst_mac, &job->sender, job->now);

    const size_t frame_len = RYX_ETH_HDR_SIZE + static_cast<size_t>(r);
    TRACE(TRACE_INFO, "sending to TAP %u", static_cast<unsigned>(frame_len));
    return frame_len;
}

size_t packet_to_frame(RYX_HANDLER_ARGS, uint8_t* out) {
    frame_job_t job;
    if (!packet_to_frame_begin(eee, cmn, udp_buf, udp_len, rem, idx, sender, now, out, &job)) return 0;
    packet_to_frame_code(&job);
    return packet_to_frame_end(eee, &job);
}

void handle_PACKET(RYX_HANDLER_ARGS) {
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> frame;
    const size_t len = packet_to_frame(eee, cmn, udp_buf, udp_len, rem, idx, sender, now, frame.data());
    if (len > 0) (void)edge_tap_write(eee, frame.data(), len);
}
