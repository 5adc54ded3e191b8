// The batched data path (see fast_path.h). Outbound: frames read from the TAP device until it is
// empty or a batch is full, each through frame_to_packet straight into a slot of the send batch,
// then one flush. Inbound: recvmmsg, each datagram through the receive dispatch. A control message
// sent while a batch waits (a query for an unknown MAC, an ACK) first flushes the batch, so the
// datagrams leave in the order the one-frame path sends them.
#include "forwarding/fast_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/edge.h"
#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr int RX_BATCH = 32;         // datagrams (or coalesced buffers) per recvmmsg
constexpr int RX_ROUNDS = 4;         // recvmmsg calls per turn while the socket stays full
constexpr int TAP_READS = udp_tx_batch::MAX;   // frames per turn

int send_now(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    auto* fp = static_cast<fast_path_t*>(ctx);
    udp_tx_flush(&fp->tx, fp->eee->main_sock);
    return sendto_sock(fp->eee->main_sock, buf, len, dest);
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
    if (udp_rx_init(&fp->rx, RX_BATCH, RYX_PKT_BUF_SIZE, fp->caps.gro) != 0 ||
        udp_tx_init(&fp->tx, fp->caps.gso) != 0)
        return -1;
    fp->frame = std::make_unique_for_overwrite<uint8_t[]>(RYX_PKT_BUF_SIZE);
    eee->send_hook = send_now;
    eee->send_ctx = fp;
    TRACE(TRACE_NORMAL, "Batched data path: recvmmsg/sendmmsg, UDP GRO %s, UDP GSO %s",
          fp->caps.gro ? "on" : "off", fp->caps.gso ? "on" : "off");
    return 0;
}

void fast_path_release(fast_path_t* fp) {
    if (fp->eee == nullptr) return;
    fast_path_flush(fp);
    if (fp->eee->send_ctx == fp) {
        fp->eee->send_hook = nullptr;
        fp->eee->send_ctx = nullptr;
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
    const time_t now = ryx_now();
    for (int i = 0; i < TAP_READS; ++i) {
        const ssize_t n = ::read(eee->device.fd, fp->frame.get(), RYX_PKT_BUF_SIZE);
        if (n < 1) {
            const int err = errno;
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
            TRACE(TRACE_WARNING, "read()=%d [%d/%s]", static_cast<int>(n), err, strerror(err));
            break;
        }
        ryx_sock_t dest{};
        int direct = 0;
        uint8_t* const out = udp_tx_slot(&fp->tx);
        const size_t total = frame_to_packet(eee, fp->frame.get(), static_cast<size_t>(n), out, now, &dest, &direct);
        if (total > 0) {
            udp_tx_commit(&fp->tx, total, &dest);
            if (udp_tx_full(&fp->tx)) fast_path_flush(fp);
        }
    }
    fast_path_flush(fp);
}

void fast_net_to_tap(fast_path_t* fp) {
    for (int round = 0; round < RX_ROUNDS; ++round) {
        const int got = udp_rx_once(&fp->rx, fp->eee->main_sock, dispatch_one, fp->eee);
        if (got < RX_BATCH) break;   // the socket is drained (or failed, which was logged)
    }
    fast_path_flush(fp);
}
