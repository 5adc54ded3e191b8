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

void log_send_failure(const ryx_sock_t* dest, int err) {
    sockstr_t to;
    TRACE(TRACE_ERROR, "sendto %s failed (%d) %s", sock_to_cstr(to, dest), err, strerror(err));
}

ryx_sock_t dest_of(const sn_send_batch_t* b, size_t i) {
    ryx_sock_t s;
    (void)sock_from_sockaddr(&s, &b->addrs[i], b->msgs[i].msg_hdr.msg_namelen);
    return s;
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

void sn_send_batch_init(sn_send_batch_t* b, int fd) {
    b->fd = fd;
    b->count = 0;
    for (size_t i = 0; i < SN_IO_BATCH; ++i) {
        b->iov[i] = iovec{b->bufs[i].data(), 0};
        b->msgs[i] = mmsghdr{};
        b->msgs[i].msg_hdr.msg_name = &b->addrs[i];
        b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

int sn_batch_send(void* batch, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    auto* b = static_cast<sn_send_batch_t*>(batch);
    if (len > SN_PKT_BUF_SIZE) return -1;
    if (b->count == SN_IO_BATCH) sn_send_batch_flush(b);
    const size_t i = b->count;
    const socklen_t namelen = sock_to_sockaddr(&b->addrs[i], dest);
    if (namelen == 0) {
        log_send_failure(dest, EAFNOSUPPORT);
        return -1;
    }
    memcpy(b->bufs[i].data(), buf, len);
    b->iov[i].iov_len = len;
    b->msgs[i].msg_hdr.msg_namelen = namelen;
    ++b->count;
    return static_cast<int>(len);
}

void sn_send_batch_flush(sn_send_batch_t* b) {
    size_t i = 0;
    while (i < b->count) {
        const int r = sendmmsg(b->fd, &b->msgs[i], static_cast<unsigned>(b->count - i), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // The first datagram of the rest was refused: log it and go on with the others.
            const ryx_sock_t dest = dest_of(b, i);
            log_send_failure(&dest, errno);
            ++i;
            continue;
        }
        i += static_cast<size_t>(r);
    }
    b->count = 0;
}

size_t sn_io_receive_turn(sn_state_t* sn, int fd, sn_recv_batch_t* rb, sn_send_batch_t* sb, time_t now) {
    size_t taken = 0;
    for (size_t turn = 0; turn < SN_IO_TURN_BATCHES; ++turn) {
        for (size_t i = 0; i < SN_IO_BATCH; ++i) {
            rb->iov[i] = iovec{rb->bufs[i].data(), rb->bufs[i].size()};
            msghdr& h = rb->msgs[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &rb->addrs[i];
            h.msg_namelen = sizeof(rb->addrs[i]);
            h.msg_iov = &rb->iov[i];
            h.msg_iovlen = 1;
            h.msg_control = rb->ctrl[i].data();
            h.msg_controllen = rb->ctrl[i].size();
            rb->msgs[i].msg_len = 0;
        }
        // MSG_TRUNC reports the real length, so an oversized datagram is refused instead of relayed cut.
        const int n = recvmmsg(fd, rb->msgs.data(), SN_IO_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                TRACE(TRACE_ERROR, "recvmmsg failed with %s", strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            msghdr& h = rb->msgs[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t drops;
                    memcpy(&drops, CMSG_DATA(c), sizeof(drops));
                    sn->stats.kernel_drops = drops;   // the kernel's own running total for this socket
                }
            }
            ryx_sock_t sender;
            if (sock_from_sockaddr(&sender, &rb->addrs[i], h.msg_namelen) != 0) continue;   // no family the overlay carries
            // sn_receive refuses (and counts) anything longer than any edge receives.
            sn_receive(sn, rb->bufs[i].data(), rb->msgs[i].msg_len, &sender, now);
        }
        sn_send_batch_flush(sb);
        taken += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < SN_IO_BATCH) break;
    }
    return taken;
}
