// Batched datagram I/O on one UDP socket: many datagrams per system call in each direction.
// Receiving uses recvmmsg and, where the kernel has it, UDP_GRO; each coalesced buffer is split back
// into the datagrams the sender sent, so a caller sees exactly the datagrams a recvfrom loop would
// see, in the same order. Sending collects datagrams and hands them over with one sendmmsg per
// flush; a run of datagrams to one destination goes as one UDP_SEGMENT message where the kernel
// has it, which the kernel splits into the very same datagrams.
//
// The buffers are allocated once, when a batch is set up; receiving and sending allocate nothing.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/codec.h"

// What the kernel accepted when a batch was set up on a socket.
struct udp_caps {
    bool gro;   // UDP_GRO: coalesced receive
    bool gso;   // UDP_SEGMENT: segmented send
};

// Turns on what the socket allows and reports it. want_* false leaves that option off.
udp_caps udp_probe(int fd, bool want_gro, bool want_gso);

// Called for each datagram received, with at most `cap` bytes of it (what a recvfrom into a buffer
// of that size would give). With whole_len set, len is the datagram's real length instead, which
// may exceed cap; then only the first cap bytes are in buf and a caller refuses such a datagram.
using udp_datagram_fn = void (*)(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* sender);

struct udp_rx_batch {
    int count = 0;        // messages per recvmmsg
    size_t msg_size = 0;  // bytes per message buffer (64 KiB with GRO, else cap)
    size_t cap = 0;       // bytes of each datagram handed on
    bool gro = false;
    bool whole_len = false;      // hand on real lengths (MSG_TRUNC), see udp_datagram_fn
    uint32_t kernel_drops = 0;   // the socket's SO_RXQ_OVFL count, as last reported with a datagram
    std::unique_ptr<uint8_t[]> storage;
    std::unique_ptr<mmsghdr[]> msgs;
    std::unique_ptr<iovec[]> iov;
    std::unique_ptr<sockaddr_storage[]> addr;
    std::unique_ptr<uint8_t[]> ctrl;
};

[[nodiscard]] int udp_rx_init(udp_rx_batch* b, int count, size_t cap, bool gro);
// One recvmmsg without waiting; each datagram goes to fn in arrival order. Returns the number of
// messages received (a coalesced buffer counts once; 0 when nothing was waiting), or -1 after a
// receive error other than "no data", which is logged as the single-datagram receive logs it.
int udp_rx_once(udp_rx_batch* b, int fd, udp_datagram_fn fn, void* ctx);
// The same into messages [first, first + n) of the batch only, so that a caller can keep the
// datagrams of the other messages while it receives more.
int udp_rx_once_range(udp_rx_batch* b, int first, int n, int fd, udp_datagram_fn fn, void* ctx);
// The two halves of udp_rx_once_range, for a caller that logs a failed receive its own way:
// udp_rx_recv returns the messages received, 0 when nothing was waiting, or -1 with errno set and
// nothing logged; udp_rx_deliver hands the datagrams of those messages to fn.
int udp_rx_recv(udp_rx_batch* b, int first, int n, int fd);
void udp_rx_deliver(udp_rx_batch* b, int first, int got, udp_datagram_fn fn, void* ctx);

// Datagrams waiting to be sent, each in its own slot of RYX_PKT_BUF_SIZE bytes.
struct udp_tx_batch {
    static constexpr int MAX = 64;
    static constexpr size_t SLOT = 2048;
    static constexpr size_t GSO_MAX_BYTES = 65000;   // under the 64 KiB of one UDP message
    static constexpr int GSO_MAX_SEGS = 64;
    static constexpr size_t NONE = SIZE_MAX;   // a slot committed without a datagram

    int first = 0;   // datagrams [first, count) wait to be sent; those before went already
    int count = 0;
    bool gso = false;
    size_t gso_max_len = SLOT;   // datagrams longer than this go one per message (see flush)
    std::unique_ptr<uint8_t[]> data;
    size_t len[MAX] = {};
    ryx_sock_t dest[MAX] = {};
    // Scratch for the flush, kept here so the flush allocates nothing.
    std::unique_ptr<mmsghdr[]> msgs;
    std::unique_ptr<iovec[]> iov;
    std::unique_ptr<sockaddr_storage[]> addr;
    std::unique_ptr<uint8_t[]> ctrl;
    uint64_t syscalls = 0;   // sendmmsg and fallback sendto calls, for the benchmark and tests
    const char* trace_unit = "ryx";   // the unit its log lines name (the program's own)
};

[[nodiscard]] int udp_tx_init(udp_tx_batch* b, bool gso);
inline uint8_t* udp_tx_slot_at(udp_tx_batch* b, int i) {
    return b->data.get() + static_cast<size_t>(i) * udp_tx_batch::SLOT;
}
// Where the next datagram is written; valid while !udp_tx_full. A flush while that datagram is
// being written (a control message sent in between) leaves its slot alone.
inline uint8_t* udp_tx_slot(udp_tx_batch* b) {
    if (b->first == b->count) b->first = b->count = 0;
    return udp_tx_slot_at(b, b->count);
}
inline bool udp_tx_full(const udp_tx_batch* b) { return b->count >= udp_tx_batch::MAX; }
// Commits the datagram written into udp_tx_slot.
inline void udp_tx_commit(udp_tx_batch* b, size_t len, const ryx_sock_t* dest) {
    b->len[b->count] = len;
    b->dest[b->count] = *dest;
    ++b->count;
}
// Gives up the slot at udp_tx_slot_at(b, count) without a datagram: a caller that reserved slots
// ahead of count commits each in order, this way when it produced nothing.
inline void udp_tx_commit_none(udp_tx_batch* b) {
    b->len[b->count] = udp_tx_batch::NONE;
    ++b->count;
}
// Sends every committed datagram not sent yet, in order. A datagram the kernel refuses
// is logged as sendto_sock logs it; the others still go.
void udp_tx_flush(udp_tx_batch* b, int fd);
