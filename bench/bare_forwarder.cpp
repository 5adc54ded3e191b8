// The floor of the TAP-over-UDP path on this kernel: poll a TAP device and one connected UDP
// socket, move one frame per datagram each way, nothing else (no header, no lookup, no cipher).
// A tunnel of this shape cannot beat it; the tunnel benchmark runs it beside the edge.
//
//   bare_forwarder TAP_NAME LOCAL_PORT REMOTE_IPV4 REMOTE_PORT
//
// The interface's address, MTU and state are left to the caller (ip link / ip addr).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t running = 1;
void on_stop(int) { running = 0; }

int open_tap(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_udp(int local_port, const char* remote_ip, int remote_port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(local_port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
    sa.sin_port = htons(static_cast<uint16_t>(remote_port));
    if (inet_pton(AF_INET, remote_ip, &sa.sin_addr) != 1) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s TAP_NAME LOCAL_PORT REMOTE_IPV4 REMOTE_PORT\n", argv[0]);
        return 2;
    }
    const int tap = open_tap(argv[1]);
    const int udp = open_udp(atoi(argv[2]), argv[3], atoi(argv[4]));
    if (tap < 0 || udp < 0) {
        perror("bare_forwarder");
        return 1;
    }
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);

    static unsigned char buf[2048];
    pollfd fds[2] = {{tap, POLLIN, 0}, {udp, POLLIN, 0}};
    while (running) {
        if (poll(fds, 2, 1000) <= 0) continue;
        // One read per descriptor per turn, as the edge's loop does.
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(tap, buf, sizeof(buf));
            if (n > 0) (void)send(udp, buf, static_cast<size_t>(n), 0);
        }
        // A refused send comes back as an error on the socket; the receive collects it.
        if (fds[1].revents != 0) {
            const ssize_t n = recv(udp, buf, sizeof(buf), 0);
            if (n > 0) (void)write(tap, buf, static_cast<size_t>(n));
        }
    }
    return 0;
}
