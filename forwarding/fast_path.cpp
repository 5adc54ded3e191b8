// The batched data path (see fast_path.h). Outbound: frames read from the TAP device until it is
// empty or a batch is full, each through frame_to_packet straight into a slot of the send batch,
// then one flush. Inbound: recvmmsg, each datagram through the receive dispatch. A control message
// sent while a batch waits (a query for an unknown MAC, an ACK) first flushes the batch, so the
// datagrams leave in the order the one-frame path sends them.
#include "forwarding/fast_path.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/edge.h"
#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr int RX_BATCH = 32;         // datagrams per recvmmsg
constexpr int RX_BATCH_GRO = 8;      // coalesced buffers (64 KiB each) per recvmmsg
constexpr int RX_ROUNDS = 4;         // recvmmsg calls per turn while the socket stays full
constexpr int TAP_READS = udp_tx_batch::MAX;   // frames per turn

int send_now(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    auto* fp = static_cast<fast_path_t*>(ctx);
    udp_tx_flush(&fp->tx, fp->eee->main_sock);
    return sendto_sock(fp->eee->main_sock, buf, len, dest);
}

int tap_writev(void* ctx, const iovec* iov, int n) {
    return static_cast<int>(::writev(static_cast<fast_path_t*>(ctx)->eee->device.fd, iov, n));
}

int coalesce_frame(void* ctx, const uint8_t* frame, size_t len) {
    return tap_coalescer_add(&static_cast<fast_path_t*>(ctx)->coalescer, frame, len);
}

// One frame from the TAP device (a segment of a super-frame, or a frame as it came) into the
// send batch.
void send_one(void* ctx, const uint8_t* frame, size_t len) {
    auto* fp = static_cast<fast_path_t*>(ctx);
    ++fp->tap_frames;
    ryx_sock_t dest{};
    int direct = 0;
    uint8_t* const out = udp_tx_slot(&fp->tx);
    const size_t total = frame_to_packet(fp->eee, frame, len, out, fp->now, &dest, &direct);
    if (total > 0) {
        udp_tx_commit(&fp->tx, total, &dest);
        if (udp_tx_full(&fp->tx)) fast_path_flush(fp);
    }
}

const char* offload_text(unsigned f, char* buf, size_t size) {
    snprintf(buf, size, "%s%s%s%s", f & TUN_F_CSUM ? " csum" : "", f & TUN_F_TSO4 ? " tso4" : "",
             f & TUN_F_TSO6 ? " tso6" : "", f & TUN_F_TSO_ECN ? " ecn" : "");
    return buf[0] != '\0' ? buf + 1 : "none";
}

void dispatch_one(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    edge_dispatch(static_cast<edge_context_t*>(ctx), buf, len, sender);
}

bool set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

bool fast_path_wanted() {
    const char* v = getenv(FAST_PATH_PLAIN_ENV);
    return v == nullptr || v[0] == '\0' || strcmp(v, "0") == 0;
}

int fast_path_init(fast_path_t* fp, edge_context_t* eee) {
    fp->eee = eee;
    if (eee->main_sock < 0 || eee->device.fd < 0) return -1;
    // The TAP device is read until it is empty; a blocking read would stall the loop.
    fp->tap_nonblocking = set_nonblocking(eee->device.fd);
    if (!fp->tap_nonblocking) return -1;
    fp->caps = udp_probe(eee->main_sock, true, true);
    if (udp_rx_init(&fp->rx, fp->caps.gro ? RX_BATCH_GRO : RX_BATCH, RYX_PKT_BUF_SIZE, fp->caps.gro) != 0 ||
        udp_tx_init(&fp->tx, fp->caps.gso) != 0)
        return -1;
    fp->frame_size = eee->device.vnet_hdr ? VNET_HDR_LEN + TAP_SUPER_FRAME_MAX : RYX_PKT_BUF_SIZE;
    fp->frame = std::make_unique_for_overwrite<uint8_t[]>(fp->frame_size);
    if (eee->device.vnet_hdr) {
        fp->segment = std::make_unique_for_overwrite<uint8_t[]>(RYX_PKT_BUF_SIZE);
        tap_coalescer_init(&fp->coalescer, tap_writev, fp);
        eee->tap_hook = coalesce_frame;
        eee->tap_ctx = fp;
    }
    eee->send_hook = send_now;
    eee->send_ctx = fp;
    char off[64];
    TRACE(TRACE_NORMAL, "Batched data path: recvmmsg/sendmmsg, UDP GRO %s, UDP GSO %s, TAP offloads %s, TCP coalescing %s",
          fp->caps.gro ? "on" : "off", fp->caps.gso ? "on" : "off",
          eee->device.vnet_hdr ? offload_text(eee->device.offloads, off, sizeof(off)) : "off",
          eee->device.vnet_hdr ? "on" : "off");
    return 0;
}

void fast_path_release(fast_path_t* fp) {
    if (fp->eee == nullptr) return;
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
    fp->eee = nullptr;
}

void fast_path_flush(fast_path_t* fp) { udp_tx_flush(&fp->tx, fp->eee->main_sock); }

void fast_tap_to_net(fast_path_t* fp) {
    edge_context_t* const eee = fp->eee;
    fp->now = ryx_now();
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
        const size_t len = static_cast<size_t>(n);
        if (len <= VNET_HDR_LEN) {
            send_one(fp, fp->frame.get() + VNET_HDR_LEN, 0);   // an empty frame, as a plain read gives it
            continue;
        }
        vnet_hdr_t h;
        memcpy(&h, fp->frame.get(), VNET_HDR_LEN);
        const char* why = "";
        if (tap_split(h, fp->frame.get() + VNET_HDR_LEN, len - VNET_HDR_LEN, fp->segment.get(), RYX_PKT_BUF_SIZE,
                      send_one, fp, &why) < 0)
            TRACE(TRACE_WARNING, "Dropping TAP frame of %zu bytes: %s", len - VNET_HDR_LEN, why);
        // A super-frame can fill the batch several times over; it is sent as it is cut.
    }
    fast_path_flush(fp);
}

void fast_net_to_tap(fast_path_t* fp) {
    for (int round = 0; round < RX_ROUNDS; ++round) {
        const int got = udp_rx_once(&fp->rx, fp->eee->main_sock, dispatch_one, fp->eee);
        if (got < fp->rx.count) break;   // the socket is drained (or failed, which was logged)
    }
    if (fp->eee->device.vnet_hdr) tap_coalescer_flush(&fp->coalescer);
    fast_path_flush(fp);
}
