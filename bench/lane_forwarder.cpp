// The bare forwarder's floor on lanes: a multi-queue TAP device and a group of sockets on one UDP
// port, two threads per lane (queue to socket, socket to queue), one frame per datagram and
// nothing else (no header, no lookup, no cipher). The tunnel benchmark runs it with one lane and
// with several, so that what the lane structure gives on this kernel, apart from any protocol
// work, is a ratio from one run. It uses the edge's own host/ and lanes code.
//
//   lane_forwarder TAP_NAME ADDR MTU LOCAL_PORT REMOTE_IP REMOTE_PORT LANES [spread]
//
// spread: a received frame is written to the queue of its flow's lane rather than to the queue of
// the lane that received it (all of a peer's datagrams reach one lane's socket).
// The device gets ADDR/24 and MTU; every lane sends from LOCAL_PORT. Stops on SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forwarding/lanes.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "host/tuntap.h"

namespace {

constexpr int BURST = 64;   // frames or datagrams per wake, before the lane polls again

struct forwarder_t {
    sockaddr_storage remote;
    socklen_t remote_len;
    int lanes;
    int taps[LANES_MAX];
    bool spread;   // write each frame to its flow's queue (lanes_flow_of), not the lane's own
};

void out_body(lane_t* lane, void* arg) {
    const auto* f = static_cast<const forwarder_t*>(arg);
    unsigned char buf[2048];
    while (lane_wait(lane, LANE_OUT, 1000) >= 0) {
        for (int i = 0; i < BURST; ++i) {
            const ssize_t n = read(lane->tap_fd, buf, sizeof(buf));
            if (n <= 0) break;
            if (sendto(lane->sock_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&f->remote),
                       f->remote_len) < 0)
                lane->stats.dropped.fetch_add(1, std::memory_order_relaxed);
            else
                lane_count(&lane->stats.p2p_tx, static_cast<uint64_t>(n));
        }
    }
}

// The queue a frame is written to is the queue the kernel then reads that flow's frames from
// (the TAP device's flow steering learns it from the writes), so the queue of the writes decides
// the lane that sends the flow.
void in_body(lane_t* lane, void* arg) {
    const auto* f = static_cast<const forwarder_t*>(arg);
    unsigned char buf[2048];
    while (lane_wait(lane, LANE_IN, 1000) >= 0) {
        for (int i = 0; i < BURST; ++i) {
            const ssize_t n = recv(lane->sock_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            const int tap = f->spread ? f->taps[lanes_flow_of(buf, static_cast<size_t>(n), static_cast<unsigned>(f->lanes))]
                                      : lane->tap_fd;
            if (write(tap, buf, static_cast<size_t>(n)) < 0)
                lane->stats.dropped.fetch_add(1, std::memory_order_relaxed);
            else
                lane_count(&lane->stats.p2p_rx, static_cast<uint64_t>(n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && !(argc == 9 && strcmp(argv[8], "spread") == 0)) {
        fprintf(stderr, "usage: %s TAP_NAME ADDR MTU LOCAL_PORT REMOTE_IP REMOTE_PORT LANES [spread]\n", argv[0]);
        return 2;
    }
    const int lanes = lanes_count_from(argv[7], 1);
    ryx_sock_t remote{};
    if (lanes < 1 || sock_from_ip_text(&remote, argv[5]) != 0) {
        fprintf(stderr, "lane_forwarder: bad lane count or remote address\n");
        return 2;
    }
    remote.port = static_cast<uint16_t>(atoi(argv[6]));
    forwarder_t f{};
    f.remote_len = sock_to_sockaddr(&f.remote, &remote);

    tuntap_dev dev{};
    dev.want_queues = lanes;
    if (tuntap_open(&dev, argv[1], "static", argv[2], "255.255.255.0", nullptr, atoi(argv[3])) < 0 ||
        (lanes > 1 && !dev.multi_queue)) {
        fprintf(stderr, "lane_forwarder: cannot open %s with %d queues\n", argv[1], lanes);
        return 1;
    }
    f.lanes = lanes;
    f.spread = argc == 9;
    int* const taps = f.taps;
    int socks[LANES_MAX];
    taps[0] = dev.fd;
    for (int i = 1; i < lanes; ++i)
        if ((taps[i] = tuntap_open_queue(&dev)) < 0) return 1;
    for (int i = 0; i < lanes; ++i) (void)fcntl(taps[i], F_SETFL, fcntl(taps[i], F_GETFL) | O_NONBLOCK);
    if (open_socket_group(atoi(argv[4]), 1, lanes, socks) != 0) return 1;
    // The edge's plain-path buffers (1 MB each way): the one member that takes a peer's datagrams
    // then holds as much as the edge's single socket does.
    const int bytes = 1 << 20;
    for (int i = 0; i < lanes; ++i) {
        (void)setsockopt(socks[i], SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
        (void)setsockopt(socks[i], SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes));
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    lane_set_t set;
    if (lanes_start(&set, lanes, taps, socks, out_body, in_body, &f) != 0) return 1;
    int sig = 0;
    sigwait(&stop, &sig);
    lanes_stop(&set);
    const lane_totals_t t = lanes_sum(&set);
    fprintf(stderr, "lane_forwarder: %d lanes, sent %llu, received %llu, dropped %llu\n", lanes,
            static_cast<unsigned long long>(t.p2p_tx_packets), static_cast<unsigned long long>(t.p2p_rx_packets),
            static_cast<unsigned long long>(t.dropped));
    for (int i = 0; i < lanes; ++i) {
        close(socks[i]);
        close(taps[i]);
    }
    return 0;
}
