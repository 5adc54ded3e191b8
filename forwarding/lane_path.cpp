// The edge's lane bodies (see lane_path.h).
#include "forwarding/lane_path.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "forwarding/doors.h"
#include "forwarding/events.h"
#include "forwarding/peer_view.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "transforms/transop_select.h"
#include "wire/codec.h"

// Runs the two directions of each lane and the control thread's side of them. Outbound, a turn
// reads frames from the lane's TAP queue, encodes them straight into a send batch and flushes it
// to the lane's socket. Inbound, a turn receives datagrams, decodes those it may and writes the
// frames to the queue of their flow, passing the rest through a ring. Lanes share the event queue
// and the wake-up with the control thread, while buffers, counters and batches belong to one lane
// and direction. Start builds all of this before any thread runs, and stop ends the threads before
// releasing it.
static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr int RX_BATCH = 32;         // datagrams per recvmmsg
constexpr int RX_BATCH_GRO = 4;      // coalesced buffers per recvmmsg
// Bounds an inbound turn at 16 * 32 = 512 datagrams, or 16 * 4 = 64 coalesced buffers, so that a
// flooded socket cannot put off the flush and the wake-up that end the turn.
constexpr int RX_ROUNDS = 16;        // recvmmsg calls per turn while the socket stays full
constexpr int TAP_READS = udp_tx_batch::MAX;   // frames per turn

// The control thread is woken once per time it armed the wake-up.
void wake_control(lane_path_t* lp) {
    // The exchange lets one caller through per arming: if several lanes get here together, the one
    // that reads true writes the eventfd and the others return without a system call.
    if (!lp->wake_armed.exchange(false, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    (void)!write(lp->wake_fd, &one, sizeof(one));
}

// ---- outbound: queue to socket ----

void out_send(void* ctx, const uint8_t* frame, size_t len) {
    auto* o = static_cast<lane_out_t*>(ctx);
    edge_context_t* const eee = o->path->eee;
    if (!o->encode_here) {
        o->path->wrong_thread.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Tested for each frame, not once per turn: a turn makes at most TAP_READS reads, but a single
    // super-frame can be cut into several segments and fill the batch halfway through a read.
    if (udp_tx_full(&o->tx)) udp_tx_flush(&o->tx, o->sock_fd);
    uint8_t* const out = udp_tx_slot(&o->tx);
    ryx_sock_t dest{};
    int direct = 0;
    // Encodes in place in the batch's slot. A result of 0 skips the commit, so nothing is sent for
    // that frame.
    const size_t total = frame_to_packet(eee, frame, len, out, o->now, &dest, &direct, &o->io);
    if (total > 0) udp_tx_commit(&o->tx, total, &dest);
}

void out_turn(lane_t* lane, lane_out_t* o) {
    lane_path_t* const lp = o->path;
    edge_context_t* const eee = lp->eee;
    fast_path_t* const fp = lp->fp;
    o->now = ryx_now();
    // The peer view is held from here to peer_view_leave, and o->io.view is cleared afterwards so
    // that no later step uses a view this reader has left.
    o->io.view = peer_view_enter(&fp->view, o->reader);
    o->io.tx_slot = fp->tx_choice.load(std::memory_order_acquire);
    const int slot = o->io.tx_slot;
    // The range test comes first because it guards the array index. A choice outside the table
    // leaves encode_here true, and the frame goes on to frame_to_packet.
    o->encode_here = slot < 0 || slot >= TRANSOP_SLOTS ||
                     (eee->transops[slot].any_thread & TRANSOP_ANY_THREAD_ENCODE) != 0;
    const bool vnet = eee->device.vnet_hdr != 0;
    const size_t frame_size = vnet ? VNET_HDR_LEN + TAP_SUPER_FRAME_MAX : RYX_PKT_BUF_SIZE;
    for (int i = 0; i < TAP_READS; ++i) {
        const ssize_t n = ::read(lane->tap_fd, o->frame.get(), frame_size);
        if (n < 1) {
            const int err = errno;
            // An empty queue or an interrupted read ends the turn quietly; the frames already read
            // are still flushed below.
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) break;
            TRACE(TRACE_WARNING, "read()=%d [%d/%s]", static_cast<int>(n), err, strerror(err));
            break;
        }
        const auto len = static_cast<size_t>(n);
        if (!vnet) {
            out_send(o, o->frame.get(), len);
            continue;
        }
        fast_path_cut_read(o->frame.get(), len, o->segment.get(), out_send, o);
    }
    // Sends the partly filled batch. Without this its datagrams would wait until later traffic
    // filled the batch, as the lane sleeps with no timeout.
    udp_tx_flush(&o->tx, o->sock_fd);
    const uint64_t before = fp->events.enqueue_pos.load(std::memory_order_relaxed);
    dataplane_io_batch(&o->io, o->now);
    peer_view_leave(o->reader);
    o->io.view = nullptr;
    if (fp->events.enqueue_pos.load(std::memory_order_relaxed) != before) wake_control(lp);
}

void out_body(lane_t* lane, void* arg) {
    auto* lp = static_cast<lane_path_t*>(arg);
    lane_out_t* const o = &lp->out[static_cast<size_t>(lane->index)];
    while (lane_wait(lane, LANE_OUT, -1) >= 0) out_turn(lane, o);
}

// ---- inbound: socket to queues ----

int tap_target_writev(void* ctx, const iovec* iov, int n) {
    return static_cast<int>(::writev(static_cast<lane_tap_target_t*>(ctx)->fd, iov, n));
}

// Whole, to the control thread, behind every datagram handed over before it.
void hand_over(lane_in_t* in, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    lane_handover_t* const h = &in->handover;
    const uint64_t head = h->head.load(std::memory_order_relaxed);
    // Head and tail count up without wrapping to the ring size; only the slot index is reduced.
    // With head 70 and tail 6 all 64 slots are taken and the datagram is dropped; with tail 7 it
    // goes into slot 70 % 64 = 6. The acquire pairs with the consumer's release of tail, so a slot
    // is not overwritten while it is being dispatched.
    if (head - h->tail.load(std::memory_order_acquire) >= lane_handover_t::SLOTS) {
        in->path->handover_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    lane_handover_t::slot_t& s = h->slots[head % lane_handover_t::SLOTS];
    s.len = len < sizeof(s.data) ? len : sizeof(s.data);
    s.sender = *sender;
    memcpy(s.data, buf, s.len);
    // Released last, so a consumer that sees the new head also sees the length, sender and bytes
    // written above.
    h->head.store(head + 1, std::memory_order_release);
}

void in_write(lane_in_t* in, const uint8_t* frame, size_t len) {
    lane_path_t* const lp = in->path;
    // The queue depends on the frame's flow and not on the receiving lane, which keeps a flow's
    // frames on one queue and in order.
    const unsigned q = lanes_flow_of(frame, len, static_cast<unsigned>(lp->n));
    if (lp->eee->device.vnet_hdr) {
        (void)tap_coalescer_add(&in->coalescers[q], frame, len);
        return;
    }
    (void)!::write(lp->tap_fds[q], frame, len);
}

void in_dispatch(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    auto* const in = static_cast<lane_in_t*>(ctx);
    edge_context_t* const eee = in->path->eee;
    ryx_common_t cmn{};
    size_t rem = len, idx = 0;
    const bool whole = decode_common(&cmn, buf, rem, idx) >= static_cast<int>(RYX_COMMON_SIZE);
    // The length test stands first, so the header fields are compared only when the common header
    // was decoded in full.
    if (!whole || cmn.msg_type != MSG_TYPE_PACKET || memcmp(cmn.community, eee->community, RYX_COMMUNITY_SIZE) != 0) {
        hand_over(in, buf, len, sender);
        return;
    }
    // The transform the PACKET names decides whether this thread may decode it.
    {
        ryx_PACKET_t packet{};
        // The trial decode works on copies, leaving rem and idx just behind the common header,
        // where packet_to_frame_begin expects them. A PACKET that fails this decode is not handed
        // over; it takes the normal path below.
        size_t r2 = rem, i2 = idx;
        if (decode_PACKET(&packet, &cmn, buf, r2, i2) >= 0) {
            const int slot = transop_enum_to_index(packet.transform);
            if (slot >= 0 && eee->transops[slot].decode != nullptr &&
                (eee->transops[slot].any_thread & TRANSOP_ANY_THREAD_DECODE) == 0) {
                hand_over(in, buf, len, sender);
                return;
            }
        }
    }
    sockstr_t sender_text;
    TRACE(TRACE_INFO, "### Rx RYX UDP (%d) from %s", static_cast<int>(len), sock_to_cstr(sender_text, sender));
    const time_t now = ryx_now();
    frame_job_t job;
    if (!packet_to_frame_begin(eee, &cmn, buf, len, rem, idx, sender, now, in->frame.get(), &job, &in->io)) return;
    packet_to_frame_code(&job);
    const size_t n = packet_to_frame_end(eee, &job, &in->io);
    if (n > 0) in_write(in, job.out, n);
}

void in_turn(lane_t* lane, lane_in_t* in) {
    lane_path_t* const lp = in->path;
    fast_path_t* const fp = lp->fp;
    const uint64_t before = fp->events.enqueue_pos.load(std::memory_order_relaxed);
    const uint64_t handed = in->handover.head.load(std::memory_order_relaxed);
    for (int round = 0; round < RX_ROUNDS; ++round) {
        const int got = udp_rx_once(&in->rx, lane->sock_fd, in_dispatch, in);
        // A batch that came back short means the socket had no more to give, so another call would
        // be wasted. A negative result ends the loop as well.
        if (got < in->rx.count) break;
    }
    if (lp->eee->device.vnet_hdr)
        for (int q = 0; q < lp->n; ++q) tap_coalescer_flush(&in->coalescers[q]);
    dataplane_io_batch(&in->io, ryx_now());
    // The event queue is shared, so another lane's post can also move this position; that costs at
    // most one extra wake-up. The ring's head is moved by this thread alone.
    if (fp->events.enqueue_pos.load(std::memory_order_relaxed) != before ||
        in->handover.head.load(std::memory_order_relaxed) != handed)
        wake_control(lp);
}

void in_body(lane_t* lane, void* arg) {
    auto* lp = static_cast<lane_path_t*>(arg);
    lane_in_t* const in = &lp->in[static_cast<size_t>(lane->index)];
    while (lane_wait(lane, LANE_IN, -1) >= 0) in_turn(lane, in);
}

// Keeps the descriptor's other flags. Outbound turns read until EAGAIN, so on a blocking queue a
// lane would stall inside read while still holding the peer view.
bool set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The control thread: every datagram a lane handed over, in the order it came.
size_t serve_handover(lane_path_t* lp, lane_in_t* in) {
    lane_handover_t* const h = &in->handover;
    size_t n = 0;
    uint64_t tail = h->tail.load(std::memory_order_relaxed);
    // Head is read once, so datagrams that arrive during the loop wait for the next call and a
    // busy lane cannot keep the control thread here.
    const uint64_t head = h->head.load(std::memory_order_acquire);
    for (; tail != head; ++tail, ++n) {
        const lane_handover_t::slot_t& s = h->slots[tail % lane_handover_t::SLOTS];
        // What the frames before it taught is decided first, as the batched path does.
        (void)edge_events_drain(&lp->fp->events, lp->eee);
        edge_dispatch(lp->eee, s.data, s.len, &s.sender);
        // Stored only after the dispatch, which reads the datagram in place; the producer may
        // reuse the slot from this moment on.
        h->tail.store(tail + 1, std::memory_order_release);
    }
    return n;
}

}  // namespace

// The result is a string literal, so the caller has nothing to free.
const char* lanes_refusal(const edge_context_t* eee) {
    if (transop_identity_ready(&eee->transops[TRANSOP_SLOT_IDENTITY])) return "a member identity";
    return nullptr;
}

// A failed start can leave the eventfd, the arrays and some readers behind; lane_path_stop
// releases them even though running was never set.
int lane_path_start(lane_path_t* lp, edge_context_t* eee, fast_path_t* fp) {
    const int n = eee->lanes;
    if (n < 2 || n > LANES_MAX) return -1;
    lp->eee = eee;
    lp->fp = fp;
    lp->n = n;
    for (int i = 0; i < n; ++i) {
        // Lane 0 uses the context's main device and socket; entries of lane_tap and lane_sock
        // count from index 1.
        lp->tap_fds[i] = i == 0 ? eee->device.fd : eee->lane_tap[i];
        lp->sock_fds[i] = i == 0 ? eee->main_sock : eee->lane_sock[i];
        if (lp->tap_fds[i] < 0 || lp->sock_fds[i] < 0 || !set_nonblocking(lp->tap_fds[i])) {
            TRACE(TRACE_ERROR, "Lane %d has no TAP queue or socket", i);
            return -1;
        }
    }
    lp->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lp->wake_fd < 0) {
        TRACE(TRACE_ERROR, "Cannot start the lanes: eventfd [%s]", strerror(errno));
        return -1;
    }
    lp->out = std::make_unique<lane_out_t[]>(static_cast<size_t>(n));
    lp->in = std::make_unique<lane_in_t[]>(static_cast<size_t>(n));
    lp->seen = std::make_unique<data_counts_seen_t[]>(static_cast<size_t>(2 * n));
    const bool vnet = eee->device.vnet_hdr != 0;
    for (int i = 0; i < n; ++i) {
        lane_out_t& o = lp->out[static_cast<size_t>(i)];
        lane_in_t& in = lp->in[static_cast<size_t>(i)];
        o.path = lp;
        in.path = lp;
        o.sock_fd = lp->sock_fds[i];
        const udp_caps caps = udp_probe(lp->sock_fds[i], true, true);
        o.reader = peer_view_reader_add(&fp->view);
        if (o.reader == nullptr || udp_tx_init(&o.tx, caps.gso) != 0 ||
            udp_rx_init(&in.rx, caps.gro ? RX_BATCH_GRO : RX_BATCH, RYX_PKT_BUF_SIZE, caps.gro) != 0)
            return -1;
        o.io.events = &fp->events;
        o.io.counts = &o.counts;
        in.io.events = &fp->events;
        in.io.counts = &in.counts;
        // Must stay equal to the frame_size that out_turn passes to read, or a large read would
        // overrun the buffer.
        o.frame = std::make_unique_for_overwrite<uint8_t[]>(vnet ? VNET_HDR_LEN + TAP_SUPER_FRAME_MAX
                                                                 : RYX_PKT_BUF_SIZE);
        o.segment = std::make_unique_for_overwrite<uint8_t[]>(RYX_PKT_BUF_SIZE);
        in.frame = std::make_unique_for_overwrite<uint8_t[]>(FRAME_STEP_OUT_SIZE);
        in.handover.slots = std::make_unique_for_overwrite<lane_handover_t::slot_t[]>(lane_handover_t::SLOTS);
        in.targets = std::make_unique<lane_tap_target_t[]>(static_cast<size_t>(n));
        if (vnet) in.coalescers = std::make_unique<tap_coalescer[]>(static_cast<size_t>(n));
        for (int q = 0; q < n; ++q) {
            in.targets[static_cast<size_t>(q)].fd = lp->tap_fds[q];
            if (!vnet) continue;
            tap_coalescer& c = in.coalescers[static_cast<size_t>(q)];
            // The coalescer is given the address of its target, so the targets array has to stay
            // in place as long as the coalescers are used.
            tap_coalescer_init(&c, tap_target_writev, &in.targets[static_cast<size_t>(q)]);
            c.udp = (eee->device.offloads & TAP_F_USO4) != 0;
        }
    }
    for (int i = 0; i < 2 * n; ++i) lp->seen[static_cast<size_t>(i)] = data_counts_seen_t{};
    // Comes last because the lane threads use the buffers, readers and ring slots as soon as they
    // run.
    if (lanes_start(&lp->set, n, lp->tap_fds, lp->sock_fds, out_body, in_body, lp) != 0) return -1;
    lp->running = true;
    TRACE(TRACE_NORMAL, "%d lanes: a TAP queue and a socket each, frames coded on the lanes' threads", n);
    return 0;
}

int lane_path_wake_fd(lane_path_t* lp) {
    if (!lp->running) return -1;
    // Emptied before arming. In the opposite order this read could swallow a wake-up written just
    // after the flag was set, leaving the flag cleared and the descriptor silent.
    uint64_t v;
    (void)!read(lp->wake_fd, &v, sizeof(v));
    lp->wake_armed.store(true, std::memory_order_release);
    return lp->wake_fd;
}

void lane_path_fold(lane_path_t* lp) {
    if (lp->seen == nullptr) return;
    for (int i = 0; i < lp->n; ++i) {
        // Each direction has its own record of what was folded before: lane 1 uses entry 2 for
        // outbound and entry 3 for inbound.
        data_counts_fold(&lp->out[static_cast<size_t>(i)].counts, &lp->seen[static_cast<size_t>(2 * i)], lp->eee);
        data_counts_fold(&lp->in[static_cast<size_t>(i)].counts, &lp->seen[static_cast<size_t>(2 * i + 1)], lp->eee);
    }
}

size_t lane_path_serve(lane_path_t* lp) {
    if (lp->in == nullptr) return 0;
    size_t n = 0;
    for (int i = 0; i < lp->n; ++i) n += serve_handover(lp, &lp->in[static_cast<size_t>(i)]);
    // The ring loop drains events only ahead of a datagram, so this call takes those that remain,
    // or all of them when the rings are empty.
    n += edge_events_drain(&lp->fp->events, lp->eee);
    if (lp->eee->device.vnet_hdr && lp->eee->tap_ctx == lp->fp) tap_coalescer_flush(&lp->fp->coalescer);
    lane_path_fold(lp);
    return n;
}

void lane_path_stop(lane_path_t* lp) {
    if (lp->running) {
        // The threads must have returned before the last serve, so that nothing is posted behind
        // it, and before the buffers and the eventfd they use are released.
        lanes_stop(&lp->set);
        lp->running = false;
        (void)lane_path_serve(lp);
        const uint64_t wrong = lp->wrong_thread.load();
        if (wrong > 0) TRACE(TRACE_INFO, "Lanes: %llu frames of a transform not for lanes were dropped",
                             static_cast<unsigned long long>(wrong));
    }
    if (lp->out != nullptr)
        for (int i = 0; i < lp->n; ++i)
            if (lp->out[static_cast<size_t>(i)].reader != nullptr)
                peer_view_reader_remove(lp->out[static_cast<size_t>(i)].reader);
    lp->out.reset();
    lp->in.reset();
    if (lp->wake_fd >= 0) close(lp->wake_fd);
    // With the descriptor at -1 and the arrays reset, a second stop finds nothing to do.
    lp->wake_fd = -1;
}
