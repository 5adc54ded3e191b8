// The batched data path (see fast_path.h). Outbound: frames read from the TAP device until it is
// empty or a batch is full, each into the next position of the outbound ring, written where its
// datagram is sent from; with a transform that may run on any thread the workers code the
// positions while the control thread reads the next frames and sends, in order, the datagrams
// already coded. Inbound: recvmmsg, each datagram through the receive dispatch, each deferred
// decode into a slot of the inbound ring, decoded by the workers while the next receive comes in
// and written in arrival order as soon as it is done. The steps decide nothing on the tables:
// they read the published peer view and post events, which the control thread decides after
// each batch (and before any control message received, which must see what the frames before it
// taught). A control message sent while datagrams wait first sends those.
#include "forwarding/fast_path.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forwarding/doors.h"
#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr int RX_BATCH = 32;         // datagrams per recvmmsg
constexpr int RX_BATCH_GRO = 4;      // coalesced buffers (64 KiB each) per recvmmsg
constexpr int RX_ROUNDS = 16;        // recvmmsg calls per turn while the socket stays full
constexpr int TAP_READS = udp_tx_batch::MAX;   // frames per turn

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The workers run one batch at a time; the pool's owner is the ring whose batch they still run, so
// a ring that is not the owner knows its jobs are done (a batch too small to share is done when
// submit returns).
void pool_submit(fast_path_t* fp, const void* owner, code_job* jobs, int n) {
    worker_pool_submit(&fp->pool, jobs, n);   // the batch before finishes first
    fp->pool_owner = fp->pool.running ? owner : nullptr;
}

void pool_wait(fast_path_t* fp, const void* owner) {
    if (fp->pool_owner != owner) return;
    worker_pool_wait(&fp->pool);
    fp->pool_owner = nullptr;
}

using tx_slot = fast_path_t::tx_slot;

// Codes claimed positions: consecutive ones of one transform that takes several frames at once go
// through its encode_many together, a few at a time.
void tx_code(tx_slot* const* took, int n) {
    for (int k = 0; k < n;) {
        packet_job_t* group[PACKET_CODE_MANY_MAX];
        int g = 0;
        transop_t* const op = took[k]->job.op;
        do {
            group[g++] = &took[k++]->job;
        } while (op->encode_many != nullptr && g < PACKET_CODE_MANY_MAX && k < n && took[k]->job.op == op);
        frame_to_packet_code_many(group, g);
    }
}

bool tx_code_some(fast_path_t* fp) { return ring_code_many(&fp->tx_ring, PACKET_CODE_MANY_MAX, tx_code) > 0; }

// A worker's job: the next few positions no thread has taken yet.
void tx_claim(void* arg) { (void)tx_code_some(static_cast<fast_path_t*>(arg)); }

// Hands the positions filled to be coded since the last hand-over to the workers, a few per job.
void tx_submit(fast_path_t* fp) {
    if (fp->tx_to_code == 0) return;
    const int jobs = (fp->tx_to_code + PACKET_CODE_MANY_MAX - 1) / PACKET_CODE_MANY_MAX;
    pool_submit(fp, &fp->tx_ring, fp->tx_code.get(), jobs);
    fp->tx_to_code = 0;
}

udp_tx_batch* tx_batch_of(fast_path_t* fp, uint64_t pos) {
    return &fp->tx[(pos / udp_tx_batch::MAX) % fast_path_t::TX_BATCHES];
}

// Sends what the batch holding the last committed position has not sent yet, and gives back the
// ring slots of every datagram sent (each batch before it was sent when it filled).
void tx_send(fast_path_t* fp) {
    if (fp->tx_committed == fp->tx_ring.tail) return;
    udp_tx_flush(tx_batch_of(fp, fp->tx_committed - 1), fp->eee->main_sock);
    ring_release_to(&fp->tx_ring, fp->tx_committed);
}

// Commits, in order, every position already coded (or filled dead), and goes on coding (taking
// part itself) and committing until position until is committed. A send batch that fills is sent
// at once.
void tx_commit(fast_path_t* fp, uint64_t until) {
    while (fp->tx_committed < fp->tx_ring.head) {
        bool coded = false;
        tx_slot* const s = ring_peek_at(&fp->tx_ring, fp->tx_committed, &coded);
        if (s == nullptr) {
            if (fp->tx_committed >= until) return;
            if (!tx_code_some(fp)) cpu_pause();   // a worker has it
            continue;
        }
        udp_tx_batch* const b = tx_batch_of(fp, fp->tx_committed);
        const int k = static_cast<int>(fp->tx_committed % udp_tx_batch::MAX);
        if (k == 0) b->first = b->count = 0;   // everything it held went when it filled
        const size_t total = coded ? frame_to_packet_end(fp->eee, &s->job, &fp->tx_io) : s->total;
        if (total > 0)
            udp_tx_commit(b, total, &s->job.dest);
        else
            udp_tx_commit_none(b);
        ++fp->tx_committed;
        if (k == udp_tx_batch::MAX - 1) tx_send(fp);
    }
}

int send_now(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    auto* fp = static_cast<fast_path_t*>(ctx);
    fast_path_flush(fp);
    return sendto_sock(fp->eee->main_sock, buf, len, dest);
}

// Frames go through the deferred steps only where that changes nothing a user can see: with a
// transform whose operation may run on any thread (see transop.h), at a verbosity that logs no
// per-frame lines, whose order would change, with keys (the null transform is a copy, cheaper
// done at once), and for a transform that costs less than the hand-over only where the settings
// ask for it. The same rule holds in both directions, whatever the number of workers: with one,
// the frames still go through the cipher a few at a time.
bool deferred(const fast_path_t* fp, const transop_t* op, uint8_t flag) {
    return traceLevel < TRACE_INFO && !fp->eee->encryption_disabled && (op->any_thread & flag) != 0 &&
           (fp->cheap_on_workers || (op->any_thread & TRANSOP_CHEAP) == 0);
}

// By the transform chosen for the batch, as its frames' steps take it.
bool parallel_now(const fast_path_t* fp) {
    const int slot = fp->tx_io.tx_slot;
    return slot >= 0 && slot < TRANSOP_SLOTS &&
           deferred(fp, &fp->eee->transops[slot], TRANSOP_ANY_THREAD_ENCODE);
}

int tap_writev(void* ctx, const iovec* iov, int n) {
    return static_cast<int>(::writev(static_cast<fast_path_t*>(ctx)->eee->device.fd, iov, n));
}

int coalesce_frame(void* ctx, const uint8_t* frame, size_t len) {
    return tap_coalescer_add(&static_cast<fast_path_t*>(ctx)->coalescer, frame, len);
}

// One frame from the TAP device (a segment of a super-frame, or a frame as it came) into the next
// position of the outbound ring.
void send_one(void* ctx, const uint8_t* frame, size_t len) {
    auto* fp = static_cast<fast_path_t*>(ctx);
    ++fp->tap_frames;
    tx_slot* s = ring_reserve(&fp->tx_ring);
    if (s == nullptr) {
        // Every slot waits to be sent: the oldest batch goes once its positions are coded.
        const uint64_t t = fp->tx_ring.tail;
        tx_commit(fp, t - t % udp_tx_batch::MAX + udp_tx_batch::MAX);
        s = ring_reserve(&fp->tx_ring);
    }
    const uint64_t pos = fp->tx_ring.head;
    uint8_t* const out = udp_tx_slot_at(tx_batch_of(fp, pos), static_cast<int>(pos % udp_tx_batch::MAX));
    if (parallel_now(fp)) {
        if (len > RYX_PKT_BUF_SIZE) len = RYX_PKT_BUF_SIZE;   // what a frame-sized read would give
        memcpy(s->frame, frame, len);   // the TAP buffer is read again before the code step runs
        if (!frame_to_packet_begin(fp->eee, s->frame, len, out, fp->now, &s->job, &fp->tx_io)) return;
        ring_fill(&fp->tx_ring, true);
        if (++fp->tx_to_code >= udp_tx_batch::MAX / 2) tx_submit(fp);
        tx_commit(fp, 0);
        return;
    }
    // A frame coded at once still takes its place in the ring, behind the frames before it.
    ryx_sock_t dest{};
    int direct = 0;
    const size_t total = frame_to_packet(fp->eee, frame, len, out, fp->now, &dest, &direct, &fp->tx_io);
    if (total == 0) return;
    s->total = total;
    s->job.dest = dest;
    ring_fill(&fp->tx_ring, false);
    tx_commit(fp, 0);
}

const char* offload_text(unsigned f, char* buf, size_t size) {
    snprintf(buf, size, "%s%s%s%s%s%s", f & TUN_F_CSUM ? " csum" : "", f & TUN_F_TSO4 ? " tso4" : "",
             f & TUN_F_TSO6 ? " tso6" : "", f & TUN_F_TSO_ECN ? " ecn" : "", f & TAP_F_USO4 ? " uso4" : "",
             f & TAP_F_USO6 ? " uso6" : "");
    return buf[0] != '\0' ? buf + 1 : "none";
}

using rx_slot = fast_path_t::rx_slot;

void rx_decode(rx_slot& s) { packet_to_frame_code(&s.job); }

// A worker's job: the decode of the oldest slot no thread has taken yet.
void rx_claim(void* arg) { (void)ring_code_one(&static_cast<fast_path_t*>(arg)->rx_ring, rx_decode); }

// Hands the slots filled and not taken yet to the workers.
void rx_submit(fast_path_t* fp) {
    const uint64_t open = fp->rx_ring.head - fp->rx_ring.next_claim.load(std::memory_order_relaxed);
    if (open > 0) pool_submit(fp, &fp->rx_ring, fp->rx_code.get(), static_cast<int>(open));
}

// Writes, in arrival order, every frame whose decode is done; then, until the ring has been
// drained up to position until, decodes (taking part itself) and writes the rest.
void rx_drain(fast_path_t* fp, uint64_t until) {
    for (;;) {
        bool coded = false;
        rx_slot* const s = ring_peek(&fp->rx_ring, &coded);
        if (s == nullptr) {
            if (fp->rx_ring.tail >= until) return;
            if (!ring_code_one(&fp->rx_ring, rx_decode)) cpu_pause();   // a worker has it
            continue;
        }
        const size_t len = packet_to_frame_end(fp->eee, &s->job, &fp->rx_io);
        if (len > 0) (void)edge_tap_write(fp->eee, s->job.out, len);
        ring_release(&fp->rx_ring);
    }
}

// Every PACKET waiting, in the order received.
void rx_drain_all(fast_path_t* fp) { rx_drain(fp, fp->rx_ring.head); }

fast_path_t* fast_path_of(edge_context_t* eee);

// The PACKET handler of the batched path: a PACKET whose transform may decode on any thread waits
// for a parallel decode; anything else goes after the ones waiting, exactly as the one-frame
// handler takes it.
void fast_PACKET(RYX_HANDLER_ARGS) {
    fast_path_t* const fp = fast_path_of(eee);
    if (traceLevel < TRACE_INFO && !eee->encryption_disabled) {
        rx_slot* s = ring_reserve(&fp->rx_ring);
        if (s == nullptr) {   // the ring is full: its oldest frame first
            rx_drain(fp, fp->rx_ring.tail + 1);
            s = ring_reserve(&fp->rx_ring);
        }
        frame_job_t* const j = &s->job;
        if (!packet_to_frame_begin(eee, cmn, udp_buf, udp_len, rem, idx, sender, now, s->frame, j, &fp->rx_io))
            return;
        if (deferred(fp, j->op, TRANSOP_ANY_THREAD_DECODE)) {
            ring_fill(&fp->rx_ring, true);
            return;
        }
        rx_drain_all(fp);   // earlier frames first; this one's slot, never filled, is not among them
        packet_to_frame_code(j);
        const size_t len = packet_to_frame_end(eee, j, &fp->rx_io);
        if (len > 0) (void)edge_tap_write(eee, j->out, len);
        return;
    }
    // The one-frame handler decides at once: what earlier frames reported is decided first.
    rx_drain_all(fp);
    (void)fast_path_decide(fp);
    handle_PACKET(eee, cmn, udp_buf, udp_len, rem, idx, sender, now);
}

void dispatch_one(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    auto* const fp = static_cast<fast_path_t*>(ctx);
    ryx_common_t cmn{};
    size_t rem = len, idx = 0;
    const bool whole = decode_common(&cmn, buf, rem, idx) >= static_cast<int>(RYX_COMMON_SIZE);
    // Any other message is handled after the frames before it, and after what they taught.
    if (!whole || cmn.msg_type != MSG_TYPE_PACKET) {
        if (ring_pending(&fp->rx_ring) > 0) rx_drain_all(fp);
        (void)fast_path_decide(fp);
    }
    edge_dispatch_decoded(fp->eee, whole ? &cmn : nullptr, buf, len, rem, idx, sender, fast_PACKET);
}

bool set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

fast_path_t* fast_path_of(edge_context_t* eee) { return static_cast<fast_path_t*>(eee->send_ctx); }

}  // namespace

int fast_path_init(fast_path_t* fp, edge_context_t* eee, const dataplane_settings_t& settings) {
    fp->eee = eee;
    fp->cheap_on_workers = settings.cheap_on_workers;
    if (eee->main_sock < 0 || eee->device.fd < 0) return -1;
    // The TAP device is read until it is empty; a blocking read would stall the loop.
    fp->tap_nonblocking = set_nonblocking(eee->device.fd);
    if (!fp->tap_nonblocking) return -1;
    fp->caps = udp_probe(eee->main_sock, true, true);
    const int wanted = settings.workers > 1 ? settings.workers : 1;
    // With helpers the batch has a second half, for the receive that comes while the decodes of
    // the one before still read the first.
    fp->rx_per = fp->caps.gro ? RX_BATCH_GRO : RX_BATCH;
    if (udp_rx_init(&fp->rx, wanted > 1 ? 2 * fp->rx_per : fp->rx_per, RYX_PKT_BUF_SIZE, fp->caps.gro) != 0 ||
        udp_tx_init(&fp->tx[0], fp->caps.gso) != 0 || udp_tx_init(&fp->tx[1], fp->caps.gso) != 0)
        return -1;
    fp->frame_size = eee->device.vnet_hdr ? VNET_HDR_LEN + TAP_SUPER_FRAME_MAX : RYX_PKT_BUF_SIZE;
    fp->frame = std::make_unique_for_overwrite<uint8_t[]>(fp->frame_size);
    if (eee->device.vnet_hdr) {
        fp->segment = std::make_unique_for_overwrite<uint8_t[]>(RYX_PKT_BUF_SIZE);
        tap_coalescer_init(&fp->coalescer, tap_writev, fp);
        fp->coalescer.udp = (eee->device.offloads & TAP_F_USO4) != 0;
        eee->tap_hook = coalesce_frame;
        eee->tap_ctx = fp;
    }
    {
        constexpr auto n = static_cast<size_t>(fast_path_t::TX_SLOTS);
        if (ring_init(&fp->tx_ring, n) != 0) return -1;
        fp->tx_committed = 0;
        fp->tx_to_code = 0;
        fp->tx_frames = std::make_unique_for_overwrite<uint8_t[]>(n * RYX_PKT_BUF_SIZE);
        fp->tx_code = std::make_unique<code_job[]>(n);
        for (size_t k = 0; k < n; ++k) {
            fp->tx_ring.slots[k].p.frame = fp->tx_frames.get() + k * RYX_PKT_BUF_SIZE;
            fp->tx_code[k] = {tx_claim, fp};
        }
        constexpr auto m = static_cast<size_t>(fast_path_t::RX_SLOTS);
        if (ring_init(&fp->rx_ring, m) != 0) return -1;
        fp->rx_frames = std::make_unique_for_overwrite<uint8_t[]>(m * RYX_PKT_BUF_SIZE);
        fp->rx_code = std::make_unique<code_job[]>(m);
        for (size_t k = 0; k < m; ++k) {
            fp->rx_ring.slots[k].p.frame = fp->rx_frames.get() + k * RYX_PKT_BUF_SIZE;
            fp->rx_code[k] = {rx_claim, fp};
        }
        fp->rx_halves = wanted > 1 ? 2 : 1;
        fp->rx_half = 0;
        fp->rx_half_end[0] = fp->rx_half_end[1] = 0;
        if (wanted > 1) (void)worker_pool_start(&fp->pool, wanted);
    }
    if (peer_view_init(&fp->view, &eee->known_peers, &eee->pending_peers, &eee->supernode_sock) != 0 ||
        edge_events_init(&fp->events, EDGE_EVENTS_DEFAULT) != 0)
        return -1;
    fp->view_reader = peer_view_reader_add(&fp->view);
    if (fp->view_reader == nullptr) return -1;
    fp->tx_io.events = &fp->events;
    fp->rx_io.events = &fp->events;
    eee->send_hook = send_now;
    eee->send_ctx = fp;
    char off[64];
    TRACE(TRACE_NORMAL,
          "Batched data path: recvmmsg/sendmmsg, UDP GRO %s, UDP GSO %s, TAP offloads %s, TCP coalescing %s, "
          "UDP coalescing %s, %d worker%s",
          fp->caps.gro ? "on" : "off", fp->caps.gso ? "on" : "off",
          eee->device.vnet_hdr ? offload_text(eee->device.offloads, off, sizeof(off)) : "off",
          eee->device.vnet_hdr ? "on" : "off", fp->coalescer.udp ? "on" : "off", fp->pool.workers,
          fp->pool.workers == 1 ? "" : "s");
    return 0;
}

void fast_path_release(fast_path_t* fp) {
    if (fp->eee == nullptr) return;
    fast_path_flush(fp);
    (void)fast_path_decide(fp);
    fast_path_flush(fp);
    if (fp->eee->device.vnet_hdr && fp->eee->tap_ctx == fp) tap_coalescer_flush(&fp->coalescer);
    if (fp->eee->send_ctx == fp) {
        fp->eee->send_hook = nullptr;
        fp->eee->send_ctx = nullptr;
    }
    if (fp->eee->tap_ctx == fp) {
        fp->eee->tap_hook = nullptr;
        fp->eee->tap_ctx = nullptr;
    }
    if (fp->tap_nonblocking && fp->eee->device.fd >= 0) {
        const int fl = fcntl(fp->eee->device.fd, F_GETFL);
        if (fl >= 0) (void)fcntl(fp->eee->device.fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    worker_pool_stop(&fp->pool);
    if (fp->view_reader != nullptr) peer_view_reader_remove(fp->view_reader);
    fp->view_reader = nullptr;
    peer_view_free(&fp->view);
    fp->eee = nullptr;
}

void fast_path_publish(fast_path_t* fp, time_t now) {
    edge_context_t* const eee = fp->eee;
    (void)peer_view_refresh(&fp->view, &eee->known_peers, &eee->pending_peers, &eee->supernode_sock);
    fp->tx_choice.store(transop_tx_choice(eee, now), std::memory_order_release);
}

size_t fast_path_decide(fast_path_t* fp) {
    if (!fp->events.cells) return 0;
    dataplane_io_batch(&fp->rx_io, fp->now);
    return edge_events_drain(&fp->events, fp->eee);
}

void fast_path_cut_read(uint8_t* buf, size_t len, uint8_t* scratch, tap_frame_fn fn, void* ctx) {
    if (len <= VNET_HDR_LEN) {
        fn(ctx, buf + VNET_HDR_LEN, 0);   // an empty frame, as a plain read gives it
        return;
    }
    vnet_hdr_t h;
    memcpy(&h, buf, VNET_HDR_LEN);
    const char* why = "";
    if (tap_split(h, buf + VNET_HDR_LEN, len - VNET_HDR_LEN, scratch, RYX_PKT_BUF_SIZE, fn, ctx, &why) < 0)
        TRACE(TRACE_WARNING, "Dropping TAP frame of %zu bytes: %s", len - VNET_HDR_LEN, why);
}

void fast_path_flush(fast_path_t* fp) {
    if (!fp->tx_ring.slots) return;
    tx_submit(fp);
    tx_commit(fp, fp->tx_ring.head);
    tx_send(fp);
}

void fast_tap_to_net(fast_path_t* fp) {
    edge_context_t* const eee = fp->eee;
    fp->now = ryx_now();
    // What the tables and the transform choice are now, for every frame of this batch.
    fast_path_publish(fp, fp->now);
    fp->tx_io.view = peer_view_enter(&fp->view, fp->view_reader);
    fp->tx_io.tx_slot = fp->tx_choice.load(std::memory_order_acquire);
    for (int i = 0; i < TAP_READS; ++i) {
        const ssize_t n = ::read(eee->device.fd, fp->frame.get(), fp->frame_size);
        if (n < 1) {
            const int err = errno;
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
            TRACE(TRACE_WARNING, "read()=%d [%d/%s]", static_cast<int>(n), err, strerror(err));
            break;
        }
        ++fp->tap_reads;
        if (!eee->device.vnet_hdr) {
            send_one(fp, fp->frame.get(), static_cast<size_t>(n));
            continue;
        }
        fast_path_cut_read(fp->frame.get(), static_cast<size_t>(n), fp->segment.get(), send_one, fp);
        // A super-frame can fill the batch several times over; it is sent as it is cut.
    }
    fast_path_flush(fp);
    pool_wait(fp, &fp->tx_ring);
    dataplane_io_batch(&fp->tx_io, fp->now);
    peer_view_leave(fp->view_reader);
    fp->tx_io.view = nullptr;
    (void)fast_path_decide(fp);
}

void fast_net_to_tap(fast_path_t* fp) {
    const int per = fp->rx_per;
    for (int round = 0; round < RX_ROUNDS; ++round) {
        const int h = fp->rx_half;
        rx_drain(fp, fp->rx_half_end[h]);   // every slot that reads this half is decoded
        const int got = udp_rx_once_range(&fp->rx, h * per, per, fp->eee->main_sock, dispatch_one, fp);
        fp->rx_half_end[h] = fp->rx_ring.head;
        // The workers decode this receive while the next goes into the other half.
        rx_submit(fp);
        rx_drain(fp, 0);
        // Decodes still to finish read this half: the next receive goes into the other. A receive
        // whose frames are all written already (none deferred, or decoded at once) leaves the half
        // free, so the other half's pages are never touched without need.
        if (fp->rx_halves == 2 && fp->rx_ring.tail < fp->rx_half_end[h]) fp->rx_half ^= 1;
        if (got < per) break;   // the socket is drained (or failed, which was logged)
    }
    rx_drain_all(fp);   // before the next turn reuses the datagrams' buffers
    pool_wait(fp, &fp->rx_ring);
    (void)fast_path_decide(fp);
    if (fp->eee->device.vnet_hdr) tap_coalescer_flush(&fp->coalescer);
    fast_path_flush(fp);
}
