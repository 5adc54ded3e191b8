// Batched datagram I/O for the supernode's relay socket. The receive path sees one datagram at a
// time through sn_receive and sends through its hook; only this unit knows that both directions
// move in batches.
#include "supernode/sn_io.h"

#include <cerrno>
#include <cstring>

#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "supernode";

namespace {

struct receive_ctx {
    sn_state_t* sn;
    time_t now;
    size_t taken;
};

void receive_one(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    auto* c = static_cast<receive_ctx*>(ctx);
    ++c->taken;
    // The batch hands on real lengths; sn_receive refuses (and counts) anything longer than any
    // edge receives before it reads a byte past that.
    sn_receive(c->sn, buf, len, sender, c->now);
}

}  // namespace

void sn_io_tune_socket(int fd, int buffer_bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof(buffer_bytes)) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0)
        TRACE(TRACE_WARNING, "Could not set a receive buffer of %d bytes [%s]", buffer_bytes, strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof(buffer_bytes)) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0)
        TRACE(TRACE_WARNING, "Could not set a send buffer of %d bytes [%s]", buffer_bytes, strerror(errno));
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0)
        TRACE(TRACE_WARNING, "Kernel receive drops will not be counted [%s]", strerror(errno));
}

int sn_io_init(int fd, bool offloads, sn_recv_batch_t* rb, sn_send_batch_t* sb) {
    const udp_caps caps = udp_probe(fd, offloads, offloads);
    if (udp_rx_init(&rb->rx, caps.gro ? SN_IO_GRO_BATCH : SN_IO_BATCH, SN_PKT_BUF_SIZE, caps.gro) != 0 ||
        udp_tx_init(&sb->tx, caps.gso) != 0)
        return -1;
    // MSG_TRUNC: an oversized datagram shows its real length, so it is refused instead of relayed cut.
    rb->rx.whole_len = true;
    sb->fd = fd;
    sb->tx.trace_unit = TRACE_UNIT;
    TRACE(TRACE_NORMAL, "Relay socket: UDP GRO %s, UDP GSO %s", caps.gro ? "on" : "off", caps.gso ? "on" : "off");
    return 0;
}

int sn_batch_send(void* batch, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    auto* b = static_cast<sn_send_batch_t*>(batch);
    if (len > SN_PKT_BUF_SIZE) return -1;
    sockaddr_storage to;
    if (sock_to_sockaddr(&to, dest) == 0) {
        sockstr_t s;
        TRACE(TRACE_ERROR, "sendto %s failed (%d) %s", sock_to_cstr(s, dest), EAFNOSUPPORT, strerror(EAFNOSUPPORT));
        return -1;
    }
    if (udp_tx_full(&b->tx)) sn_send_batch_flush(b);
    memcpy(udp_tx_slot(&b->tx), buf, len);
    udp_tx_commit(&b->tx, len, dest);
    return static_cast<int>(len);
}

void sn_send_batch_flush(sn_send_batch_t* b) { udp_tx_flush(&b->tx, b->fd); }

size_t sn_io_receive_turn(sn_state_t* sn, int fd, sn_recv_batch_t* rb, sn_send_batch_t* sb, time_t now) {
    receive_ctx ctx{sn, now, 0};
    for (size_t turn = 0; turn < SN_IO_TURN_BATCHES; ++turn) {
        const int n = udp_rx_recv(&rb->rx, 0, rb->rx.count, fd);
        if (n < 0) {
            TRACE(TRACE_ERROR, "recvmmsg failed with %s", strerror(errno));
            break;
        }
        if (n == 0) break;
        udp_rx_deliver(&rb->rx, 0, n, receive_one, &ctx);
        // The kernel's own running total for this socket, from the last datagram that carried it.
        if (rb->rx.kernel_drops != 0) sn->stats.kernel_drops = rb->rx.kernel_drops;
        sn_send_batch_flush(sb);
        if (n < rb->rx.count) break;
    }
    return ctx.taken;
}
