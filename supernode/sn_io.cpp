// Batched datagram I/O for the supernode's relay socket. The receive path sees one datagram at a
// time through sn_receive and sends through its hook; only this unit knows that both directions
// move in batches.
#include "supernode/sn_io.h"

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/unique_fd.h"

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

constexpr uint32_t SHARD_PRIME = 0x01000193;
constexpr uint32_t MIX1 = 0x85ebca6b, MIX2 = 0xc2b2ae35;   // the MurmurHash3 32-bit finish
constexpr uint32_t COMMUNITY_AT = 4;   // offset of the community in the common header

// One member of the group: dual stack where the host has it, else IPv4.
int open_member(int port) {
    const int on = 1;
    unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() >= 0) {
        const int off = 0;
        if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
            setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_any;
            if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) return fd.release();
            if (errno == EADDRINUSE) return -1;
        }
    }
    unique_fd fd4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd4.get() < 0 || setsockopt(fd4.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd4.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return -1;
    return fd4.release();
}

// Where the community that steers a datagram starts (see sn_io_shard_of_datagram): in the common
// header of an edge's datagram; in a cluster datagram, after the sender's name, at the start of a
// registration's or an entry's payload or in the common header of a relayed PACKET.
constexpr uint32_t CLUSTER_NAME_LEN_AT = 5, CLUSTER_KIND_AT = 4;
constexpr uint32_t CLUSTER_NEWS_COMMUNITY = 22, CLUSTER_FRAME_COMMUNITY = 26;   // plus the name length
constexpr uint8_t CLUSTER_MAGIC0 = 0xff, CLUSTER_ALIVE = 3, CLUSTER_NEWS = 2, CLUSTER_ENTRY = 4;

// The kernel runs the program with the datagram's payload at offset 0; a load past its end ends
// the program with 0, the first socket. An index past the group falls back to the kernel's hash,
// which cannot happen here (mod n). M[0] holds where the community starts, M[1] the hash so far.
int attach_steering(int fd, unsigned n) {
    std::vector<sock_filter> code;
    auto op = [&](uint16_t c, uint32_t k) { code.push_back(BPF_STMT(c, k)); };
    // Jumps are patched once their targets are known: (instruction, true target?, label).
    enum label { HASH, NEWS, FIRST };
    std::vector<std::tuple<size_t, bool, label>> jumps;
    size_t at[3] = {};
    auto jeq = [&](uint32_t k, int jt, int jf) {   // -1: fall through; else a label
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
        if (jt >= 0) jumps.emplace_back(code.size() - 1, true, static_cast<label>(jt));
        if (jf >= 0) jumps.emplace_back(code.size() - 1, false, static_cast<label>(jf));
    };
    op(BPF_LD | BPF_IMM, COMMUNITY_AT);
    op(BPF_ST, 0);
    op(BPF_LD | BPF_B | BPF_ABS, 0);
    jeq(CLUSTER_MAGIC0, -1, HASH);
    op(BPF_LD | BPF_B | BPF_ABS, CLUSTER_KIND_AT);
    jeq(CLUSTER_ALIVE, FIRST, -1);
    jeq(CLUSTER_NEWS, NEWS, -1);
    jeq(CLUSTER_ENTRY, NEWS, -1);
    op(BPF_LD | BPF_B | BPF_ABS, CLUSTER_NAME_LEN_AT);
    op(BPF_ALU | BPF_ADD | BPF_K, CLUSTER_FRAME_COMMUNITY);
    op(BPF_ST, 0);
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    const size_t to_hash = code.size() - 1;
    at[NEWS] = code.size();
    op(BPF_LD | BPF_B | BPF_ABS, CLUSTER_NAME_LEN_AT);
    op(BPF_ALU | BPF_ADD | BPF_K, CLUSTER_NEWS_COMMUNITY);
    op(BPF_ST, 0);
    at[HASH] = code.size();
    for (uint32_t w = 0; w < 4; ++w) {
        op(BPF_LDX | BPF_MEM, 0);
        op(BPF_LD | BPF_W | BPF_IND, 4 * w);
        if (w > 0) {
            op(BPF_LDX | BPF_MEM, 1);
            op(BPF_ALU | BPF_ADD | BPF_X, 0);
        }
        if (w < 3) {
            op(BPF_ALU | BPF_MUL | BPF_K, SHARD_PRIME);
            op(BPF_ST, 1);
        }
    }
    // The finish mixes every bit into the low ones that the modulo keeps.
    for (const auto& [shift, mul] : {std::pair{16u, MIX1}, {13u, MIX2}, {16u, 0u}}) {
        op(BPF_MISC | BPF_TAX, 0);
        op(BPF_ALU | BPF_RSH | BPF_K, shift);
        op(BPF_ALU | BPF_XOR | BPF_X, 0);
        if (mul != 0) op(BPF_ALU | BPF_MUL | BPF_K, mul);
    }
    op(BPF_ALU | BPF_MOD | BPF_K, n);
    op(BPF_RET | BPF_A, 0);
    at[FIRST] = code.size();
    op(BPF_RET | BPF_K, 0);
    code[to_hash].k = static_cast<uint32_t>(at[HASH] - to_hash - 1);
    for (const auto& [i, jt, l] : jumps) {
        const auto off = static_cast<uint8_t>(at[l] - i - 1);
        if (jt) code[i].jt = off; else code[i].jf = off;
    }
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog));
}

}  // namespace

unsigned sn_io_shard_of_datagram(const uint8_t* buf, size_t len, unsigned n) {
    size_t from = COMMUNITY_AT;
    if (len > 0 && buf[0] == CLUSTER_MAGIC0) {
        if (len <= CLUSTER_NAME_LEN_AT || buf[CLUSTER_KIND_AT] == CLUSTER_ALIVE) return 0;
        from = buf[CLUSTER_NAME_LEN_AT] +
               (buf[CLUSTER_KIND_AT] == CLUSTER_NEWS || buf[CLUSTER_KIND_AT] == CLUSTER_ENTRY ? CLUSTER_NEWS_COMMUNITY
                                                                                     : CLUSTER_FRAME_COMMUNITY);
    }
    return len < from + RYX_COMMUNITY_SIZE ? 0 : sn_io_shard_of(buf + from, n);
}

unsigned sn_io_shard_of(const uint8_t* community, unsigned n) {
    uint32_t h = 0;
    for (int w = 0; w < 4; ++w) {
        const uint8_t* b = community + 4 * w;
        const uint32_t word = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        h = (w == 0 ? word : h + word);
        if (w < 3) h *= SHARD_PRIME;
    }
    h ^= h >> 16;
    h *= MIX1;
    h ^= h >> 13;
    h *= MIX2;
    h ^= h >> 16;
    return n == 0 ? 0 : h % n;
}

int sn_io_open_group(int port, unsigned n, int* fds) {
    // Members of a reuseport group let anyone of the same user join; a socket that binds the port
    // alone first tells whether somebody else holds it already.
    {
        unique_fd probe(open_socket(port, 1));
        if (probe.get() < 0) return -1;
    }
    for (unsigned i = 0; i < n; ++i) {
        fds[i] = open_member(port);
        if (fds[i] < 0) {
            TRACE(TRACE_ERROR, "Could not bind socket %u of %u on UDP port %d [%s]", i + 1, n, port, strerror(errno));
            for (unsigned j = 0; j < i; ++j) close(fds[j]);
            return -1;
        }
    }
    if (attach_steering(fds[0], n) != 0) {
        TRACE(TRACE_WARNING, "Could not steer UDP port %d by community [%s]", port, strerror(errno));
        for (unsigned j = 0; j < n; ++j) close(fds[j]);
        return -2;
    }
    // What arrived while the group was still forming went where the kernel's own hash put it, not
    // to its community's thread: read there, a registration would make a second entry in another
    // thread's table. Those few are let go; their senders retry.
    unsigned early = 0;
    uint8_t scratch[16];
    for (unsigned i = 0; i < n; ++i)
        while (recv(fds[i], scratch, sizeof(scratch), MSG_DONTWAIT | MSG_TRUNC) >= 0) ++early;
    if (early > 0) TRACE(TRACE_INFO, "%u datagrams that came before the port was steered let go", early);
    return 0;
}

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

int sn_io_init(int fd, bool offloads, sn_recv_batch_t* rb, sn_send_batch_t* sb, bool say) {
    const udp_caps caps = udp_probe(fd, offloads, offloads);
    if (udp_rx_init(&rb->rx, caps.gro ? SN_IO_GRO_BATCH : SN_IO_BATCH, SN_PKT_BUF_SIZE, caps.gro) != 0 ||
        udp_tx_init(&sb->tx, caps.gso) != 0)
        return -1;
    // MSG_TRUNC: an oversized datagram shows its real length, so it is refused instead of relayed cut.
    rb->rx.whole_len = true;
    sb->fd = fd;
    sb->tx.trace_unit = TRACE_UNIT;
    if (say) TRACE(TRACE_NORMAL, "Relay socket: UDP GRO %s, UDP GSO %s", caps.gro ? "on" : "off", caps.gso ? "on" : "off");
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
