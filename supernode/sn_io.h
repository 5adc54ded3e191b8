// The supernode's relay-socket I/O: the socket's buffer sizes and overflow reporting, a receive
// turn that takes datagrams in batches (recvmmsg) and hands each to the receive path, and the send
// batch that the state's send hook fills and that leaves in batches (sendmmsg). The batch is
// flushed when full and at the end of every receive batch, so replies and relayed copies never
// wait for a later turn. This unit owns its buffers; it never interprets a datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "supernode/supernode.h"

constexpr size_t SN_IO_BATCH = 64;                 // datagrams per recvmmsg / sendmmsg call
constexpr size_t SN_IO_TURN_BATCHES = 16;          // receive batches per turn before the console gets a look
constexpr int SN_SOCK_BUFFER_BYTES = 8 << 20;      // receive and send buffer asked for (the kernel doubles it)

struct sn_send_batch_t {
    int fd;
    size_t count;
    std::array<std::array<uint8_t, SN_PKT_BUF_SIZE>, SN_IO_BATCH> bufs;
    std::array<sockaddr_storage, SN_IO_BATCH> addrs;
    std::array<iovec, SN_IO_BATCH> iov;
    std::array<mmsghdr, SN_IO_BATCH> msgs;
};

struct sn_recv_batch_t {
    std::array<std::array<uint8_t, SN_PKT_BUF_SIZE>, SN_IO_BATCH> bufs;
    std::array<sockaddr_storage, SN_IO_BATCH> addrs;
    std::array<iovec, SN_IO_BATCH> iov;
    std::array<mmsghdr, SN_IO_BATCH> msgs;
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint32_t))>, SN_IO_BATCH> ctrl;
};

// Large buffers the way the edge sizes its own (forcing past the system ceiling when allowed, the
// plain option otherwise) and the kernel's drop counter on every received datagram. Failures only
// leave the defaults and are logged.
void sn_io_tune_socket(int fd, int buffer_bytes);

void sn_send_batch_init(sn_send_batch_t* b, int fd);
// An sn_send_fn: copies the datagram into the batch (flushing first when it is full) and reports
// it as sent; a refusal by the kernel shows later, in the log.
int sn_batch_send(void* batch, const uint8_t* buf, size_t len, const ryx_sock_t* dest);
void sn_send_batch_flush(sn_send_batch_t* b);

// One receive turn on fd: up to SN_IO_TURN_BATCHES batches, each handed datagram by datagram to
// sn_receive and followed by a flush of the send batch. Stops early when the socket is empty.
// Records the kernel's receive-drop count in sn->stats. Returns the number of datagrams taken.
size_t sn_io_receive_turn(sn_state_t* sn, int fd, sn_recv_batch_t* rb, sn_send_batch_t* sb, time_t now);
