// The supernode's relay-socket I/O: the socket's buffer sizes and overflow reporting, a receive
// turn that takes datagrams in batches (recvmmsg, coalesced by UDP_GRO where the kernel has it) and
// hands each datagram to the receive path, and the send batch that the state's send hook fills and
// that leaves in batches (sendmmsg, a run to one destination as one UDP_SEGMENT message where the
// kernel has it). The batch is flushed when full and at the end of every receive batch, so replies
// and relayed copies never wait for a later turn. This unit owns its buffers; it never interprets
// a datagram.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/udp_batch.h"
#include "supernode/supernode.h"

constexpr int SN_IO_BATCH = 64;                    // datagrams per recvmmsg without coalescing
constexpr int SN_IO_GRO_BATCH = 2;                 // coalesced buffers (64 KiB each) per recvmmsg
constexpr size_t SN_IO_TURN_BATCHES = 16;          // receive batches per turn before the console gets a look
constexpr int SN_SOCK_BUFFER_BYTES = 8 << 20;      // receive and send buffer asked for (the kernel doubles it)

static_assert(SN_PKT_BUF_SIZE <= udp_tx_batch::SLOT);

struct sn_send_batch_t {
    int fd;
    udp_tx_batch tx;   // owns the datagrams waiting to leave
};

struct sn_recv_batch_t {
    udp_rx_batch rx;   // owns the receive buffers
};

// Several threads on one port: n sockets bound to it with SO_REUSEPORT (every address, both
// families where the host has IPv6, else IPv4), in the group's order, and a classic BPF program on
// the group that hands every datagram to socket sn_io_shard_of(its community bytes, n), so one
// thread sees all datagrams of a community (its edges' messages in the order they came) and its
// table holds that community alone. Datagrams too short to carry a community go to the first
// socket. A port already bound by anyone is refused, as for a single socket. 0; -1 when a socket
// could not be bound, -2 when the kernel refused the program; nothing is left open on failure.
[[nodiscard]] int sn_io_open_group(int port, unsigned n, int* fds);
// The socket (and so the thread) the group's program picks for a community: the same
// arithmetic in C. Bytes 4..19 of the datagram, read as four big-endian words w0..w3:
// h = ((w0 * P + w1) * P + w2) * P + w3 (mod 2^32), P = 0x01000193; then the MurmurHash3 finish
// h ^= h >> 16; h *= 0x85ebca6b; h ^= h >> 13; h *= 0xc2b2ae35; h ^= h >> 16; and h mod n.
unsigned sn_io_shard_of(const uint8_t* community, unsigned n);
// The socket the program picks for a whole datagram. An edge's datagram goes by its community
// (bytes 4..19). A cluster datagram (first byte 0xff) goes by the community it concerns, so that
// the thread holding the community's edges takes it: with n the name length (byte 5), the 16
// bytes from 22 + n for a registration (kind 2, byte 4), from 26 + n (the relayed PACKET's
// community) for any other kind; an alive (kind 3) goes to the first socket, whose thread keeps
// the members' liveness. A datagram too short for its community goes to the first socket.
unsigned sn_io_shard_of_datagram(const uint8_t* buf, size_t len, unsigned n);

// Large buffers the way the edge sizes its own (forcing past the system ceiling when allowed, the
// plain option otherwise) and the kernel's drop counter on every received datagram. Failures only
// leave the defaults and are logged.
void sn_io_tune_socket(int fd, int buffer_bytes);

// Asks the kernel once for coalesced receive and segmented send on fd (neither when offloads is
// false), sets both batches up for what it accepted and logs that. What the kernel refuses stays
// off alone; the batches work either way. 0, or -1 when the buffers could not be set up.
// The further sockets of a group (say false) log nothing: their line is the first one's.
[[nodiscard]] int sn_io_init(int fd, bool offloads, sn_recv_batch_t* rb, sn_send_batch_t* sb, bool say = true);

// An sn_send_fn: copies the datagram into the batch (flushing first when it is full) and reports
// it as sent; a refusal by the kernel shows later, in the log.
int sn_batch_send(void* batch, const uint8_t* buf, size_t len, const ryx_sock_t* dest);
void sn_send_batch_flush(sn_send_batch_t* b);

// One receive turn on fd: up to SN_IO_TURN_BATCHES batches, each handed datagram by datagram to
// sn_receive and followed by a flush of the send batch. Stops early when the socket is empty.
// Records the kernel's receive-drop count in sn->stats. Returns the number of datagrams taken.
size_t sn_io_receive_turn(sn_state_t* sn, int fd, sn_recv_batch_t* rb, sn_send_batch_t* sb, time_t now);
