// Batched UDP receive and send (see udp_batch.h). The lines logged here are the ones the
// single-datagram calls log, under the same unit, so a log reads the same on either path.
#include "host/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "ryx";

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

constexpr size_t GRO_MSG_SIZE = 65536;   // a coalesced buffer never exceeds one IP packet
// Room for the coalesced segment size and the kernel's drop count.
constexpr size_t RX_CTRL_SIZE = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t));
constexpr size_t TX_CTRL_SIZE = CMSG_SPACE(sizeof(uint16_t));

// The send lines name the batch's unit: the same text, whichever program sends.
#define TX_TRACE(b, level, ...)                                                              \
    do {                                                                                     \
        if ((level) <= traceLevel) traceEvent((level), (b)->trace_unit, __LINE__, __VA_ARGS__); \
    } while (0)

void log_send_failure(const udp_tx_batch* b, const ryx_sock_t* dest, int err) {
    sockstr_t sockbuf;
    TX_TRACE(b, TRACE_ERROR, "sendto %s failed (%d) %s", sock_to_cstr(sockbuf, dest), err, strerror(err));
}

}  // namespace

udp_caps udp_probe(int fd, bool want_gro, bool want_gso) {
    udp_caps caps{};
    if (want_gro) {
        const int on = 1;
        caps.gro = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
    }
    if (want_gso) {
        // Setting a segment size of 0 changes nothing but tells whether the kernel knows the option;
        // the size itself travels with each message.
        const int zero = 0;
        caps.gso = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
    }
    return caps;
}

int udp_rx_init(udp_rx_batch* b, int count, size_t cap, bool gro) {
    if (count < 1) return -1;
    b->count = count;
    b->cap = cap;
    b->gro = gro;
    b->msg_size = gro ? GRO_MSG_SIZE : cap;
    const auto n = static_cast<size_t>(count);
    b->storage = std::make_unique_for_overwrite<uint8_t[]>(n * b->msg_size);
    b->msgs = std::make_unique<mmsghdr[]>(n);
    b->iov = std::make_unique<iovec[]>(n);
    b->addr = std::make_unique<sockaddr_storage[]>(n);
    b->ctrl = std::make_unique<uint8_t[]>(n * RX_CTRL_SIZE);
    return 0;
}

int udp_rx_recv(udp_rx_batch* b, int first, int n, int fd) {
    if (first < 0 || n < 1 || first + n > b->count) {
        errno = EINVAL;
        return -1;
    }
    for (int i = first; i < first + n; ++i) {
        const auto k = static_cast<size_t>(i);
        b->iov[k] = {b->storage.get() + k * b->msg_size, b->msg_size};
        msghdr& h = b->msgs[k].msg_hdr;
        h = msghdr{};
        h.msg_name = &b->addr[k];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &b->iov[k];
        h.msg_iovlen = 1;
        h.msg_control = b->ctrl.get() + k * RX_CTRL_SIZE;
        h.msg_controllen = RX_CTRL_SIZE;
        b->msgs[k].msg_len = 0;
    }
    const int flags = MSG_DONTWAIT | (b->whole_len ? MSG_TRUNC : 0);
    int got;
    do {
        got = recvmmsg(fd, b->msgs.get() + first, static_cast<unsigned>(n), flags, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return got;
}

void udp_rx_deliver(udp_rx_batch* b, int first, int got, udp_datagram_fn fn, void* ctx) {
    for (int i = first; i < first + got; ++i) {
        const auto k = static_cast<size_t>(i);
        const msghdr& h = b->msgs[k].msg_hdr;
        size_t seg = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int v;
                memcpy(&v, CMSG_DATA(c), sizeof(v));
                if (v > 0) seg = static_cast<size_t>(v);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                       c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                memcpy(&b->kernel_drops, CMSG_DATA(c), sizeof(b->kernel_drops));   // a running total
            }
        }
        ryx_sock_t sender;
        if (sock_from_sockaddr(&sender, &b->addr[k], h.msg_namelen) != 0) continue;
        const uint8_t* p = b->storage.get() + k * b->msg_size;
        const size_t total = b->msgs[k].msg_len;
        if (!b->gro) seg = 0;   // a coalesced buffer only comes where it was asked for
        if (seg == 0) seg = total;   // one datagram (an empty one included)
        size_t off = 0;
        do {
            const size_t len = total - off < seg ? total - off : seg;
            fn(ctx, p + off, b->whole_len || len < b->cap ? len : b->cap, &sender);
            off += len;
        } while (off < total);
    }
}

int udp_rx_once_range(udp_rx_batch* b, int first, int n, int fd, udp_datagram_fn fn, void* ctx) {
    const int got = udp_rx_recv(b, first, n, fd);
    if (got < 0) {
        TRACE(TRACE_ERROR, "recvfrom failed with %s", strerror(errno));
        return -1;
    }
    udp_rx_deliver(b, first, got, fn, ctx);
    return got;
}

int udp_rx_once(udp_rx_batch* b, int fd, udp_datagram_fn fn, void* ctx) {
    return udp_rx_once_range(b, 0, b->count, fd, fn, ctx);
}

int udp_tx_init(udp_tx_batch* b, bool gso) {
    constexpr auto n = static_cast<size_t>(udp_tx_batch::MAX);
    b->first = b->count = 0;
    b->gso = gso;
    b->gso_max_len = udp_tx_batch::SLOT;
    b->data = std::make_unique_for_overwrite<uint8_t[]>(n * udp_tx_batch::SLOT);
    b->msgs = std::make_unique<mmsghdr[]>(n);
    b->iov = std::make_unique<iovec[]>(n);
    b->addr = std::make_unique<sockaddr_storage[]>(n);
    b->ctrl = std::make_unique<uint8_t[]>(n * TX_CTRL_SIZE);
    return 0;
}

namespace {

// One message of the flush: datagrams [first, first + n) of the batch.
struct tx_run {
    int first;
    int n;
};

// Each datagram with a sendto of its own, logged as sendto_sock logs it.
void send_singly(udp_tx_batch* b, int fd, const tx_run& r) {
    for (int i = r.first; i < r.first + r.n; ++i) {
        ++b->syscalls;
        sockaddr_storage to;
        const socklen_t to_len = sock_to_sockaddr(&to, &b->dest[i]);
        const ssize_t sent = to_len == 0 ? -1
                                         : sendto(fd, udp_tx_slot_at(b, i), b->len[i], 0,
                                                  reinterpret_cast<const sockaddr*>(&to), to_len);
        if (sent < 0)
            log_send_failure(b, &b->dest[i], to_len == 0 ? EAFNOSUPPORT : errno);
        else
            TX_TRACE(b, TRACE_DEBUG, "sendto sent=%d to ", static_cast<int>(sent));
    }
}

}  // namespace

void udp_tx_flush(udp_tx_batch* b, int fd) {
    if (b->first == b->count) return;
    tx_run runs[udp_tx_batch::MAX];
    int nmsg = 0;
    for (int s = b->first; s < b->count;) {
        if (b->len[s] == udp_tx_batch::NONE) {
            ++s;
            continue;
        }
        const size_t seg = b->len[s];
        int e = s + 1;
        // An empty datagram would vanish inside a run: it always goes as a message of its own.
        if (b->gso && seg > 0 && seg <= b->gso_max_len) {
            size_t total = seg;
            while (e < b->count && e - s < udp_tx_batch::GSO_MAX_SEGS && b->len[e] != udp_tx_batch::NONE &&
                   b->len[e] > 0 && b->len[e] <= seg &&
                   total + b->len[e] <= udp_tx_batch::GSO_MAX_BYTES && sock_equal(&b->dest[e], &b->dest[s]) == 0) {
                total += b->len[e];
                ++e;
                if (b->len[e - 1] < seg) break;   // only the last segment may be shorter
            }
        }
        runs[nmsg] = {s, e - s};
        const auto m = static_cast<size_t>(nmsg);
        msghdr& h = b->msgs[m].msg_hdr;
        h = msghdr{};
        for (int i = s; i < e; ++i) b->iov[static_cast<size_t>(i)] = {udp_tx_slot_at(b, i), b->len[i]};
        h.msg_iov = &b->iov[static_cast<size_t>(s)];
        h.msg_iovlen = static_cast<size_t>(e - s);
        h.msg_name = &b->addr[m];
        h.msg_namelen = sock_to_sockaddr(&b->addr[m], &b->dest[s]);
        if (e - s > 1) {
            uint8_t* ctrl = b->ctrl.get() + m * TX_CTRL_SIZE;
            memset(ctrl, 0, TX_CTRL_SIZE);
            h.msg_control = ctrl;
            h.msg_controllen = TX_CTRL_SIZE;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto v = static_cast<uint16_t>(seg);
            memcpy(CMSG_DATA(c), &v, sizeof(v));
        }
        ++nmsg;
        s = e;
    }

    for (int off = 0; off < nmsg;) {
        const tx_run& r = runs[off];
        if (b->msgs[static_cast<size_t>(off)].msg_hdr.msg_namelen == 0) {
            // No kernel address for this destination: the single send fails and logs it, as ever.
            send_singly(b, fd, r);
            ++off;
            continue;
        }
        ++b->syscalls;
        const int sent = sendmmsg(fd, b->msgs.get() + off, static_cast<unsigned>(nmsg - off), 0);
        if (sent > 0) {
            if (traceLevel >= TRACE_DEBUG) {
                for (int k = off; k < off + sent; ++k)
                    for (int i = runs[k].first; i < runs[k].first + runs[k].n; ++i)
                        TX_TRACE(b, TRACE_DEBUG, "sendto sent=%d to ", static_cast<int>(b->len[i]));
            }
            off += sent;
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (r.n > 1) {
            // The kernel would not segment this run: EIO means no checksum offload on the route
            // (segmentation is off from now on), EINVAL a segment larger than the route allows
            // (runs of that size go singly). Either way this run goes one datagram at a time.
            if (err == EIO) b->gso = false;
            if (err == EINVAL) b->gso_max_len = b->len[r.first] - 1;
            send_singly(b, fd, r);
        } else {
            log_send_failure(b, &b->dest[r.first], err);
        }
        ++off;
    }
    b->first = b->count;
}
