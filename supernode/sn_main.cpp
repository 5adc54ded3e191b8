// The supernode program: command line, its two sockets (the relay socket on all addresses, the
// console on loopback), the select loop and the orderly stop on SIGTERM/SIGINT. The protocol work
// is the receive path's; this unit only moves datagrams between sockets and that path.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "host/unique_fd.h"
#include "supernode/supernode.h"

static constexpr char TRACE_UNIT[] = "supernode";

namespace {

volatile sig_atomic_t sn_keep_running = 1;

void on_stop_signal(int) { sn_keep_running = 0; }

struct option_desc {
    char letter;
    const char* arg;   // null for a flag
    const char* text;
};

// One table gives both the usage text and the getopt string.
constexpr option_desc OPTIONS[] = {
    {'l', "<port>", "UDP port to listen on, on all addresses of both IP families (required)"},
    {'f', nullptr, "Stay in the foreground and log to standard output"},
    {'v', nullptr, "More verbose; repeat as required"},
    {'t', "<port>", "Console UDP port on 127.0.0.1 (default 5645)"},
    {'h', nullptr, "This help"},
};

void usage(FILE* to) {
    fprintf(to, "supernode - ryx VPN rendezvous and relay server\n\n");
    fprintf(to, "supernode -l <port> [-f] [-v] [-t <mgmt port>] [-h]\n");
    for (const option_desc& o : OPTIONS) {
        char left[32];
        snprintf(left, sizeof(left), "-%c %s", o.letter, o.arg ? o.arg : "");
        fprintf(to, "%-16s | %s\n", left, o.text);
    }
}

std::string getopt_string() {
    std::string s;
    for (const option_desc& o : OPTIONS) {
        s += o.letter;
        if (o.arg) s += ':';
    }
    return s;
}

int parse_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return -1;
    return static_cast<int>(v);
}

// The edge's open_socket lets a second socket share a bound port (SO_REUSEADDR); two supernodes on
// one port would each get an arbitrary share of the traffic, so the supernode binds exclusively and
// a port in use is an error.
// The relay socket takes both families: an IPv6 socket with IPv4 allowed in, whose IPv4 senders
// come back from sock_from_sockaddr as the plain IPv4 records an IPv4-only supernode would have
// made. A host without IPv6 gets the IPv4 socket alone. -2 when dual stack is not to be had.
[[nodiscard]] int open_dual_stack_socket(int port) {
    unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int off = 0;
    if (fd.get() < 0 || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) return -2;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) < 0) {
        TRACE(TRACE_ERROR, "Bind error on UDP port %d [%s]", port, strerror(errno));
        return -1;
    }
    return fd.release();
}

[[nodiscard]] int open_exclusive_socket(int port, bool any) {
    if (any) {
        const int dual = open_dual_stack_socket(port);
        if (dual != -2) return dual;
    }
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        TRACE(TRACE_ERROR, "Unable to create socket [%s]", strerror(errno));
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) < 0) {
        TRACE(TRACE_ERROR, "Bind error on UDP port %d [%s]", port, strerror(errno));
        return -1;
    }
    return fd.release();
}

int udp_send(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    return sendto_sock(*static_cast<int*>(ctx), buf, len, dest);
}

void read_main(sn_state_t* sn, int fd, time_t now) {
    static uint8_t buf[SN_PKT_BUF_SIZE];
    sockaddr_storage sa{};
    socklen_t salen = sizeof(sa);
    // MSG_TRUNC reports the real length, so an oversized datagram is refused instead of relayed cut.
    const ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) TRACE(TRACE_ERROR, "recvfrom failed with %s", strerror(errno));
        return;
    }
    ryx_sock_t sender;
    if (sock_from_sockaddr(&sender, &sa, salen) != 0) return;   // no family the overlay carries
    if (static_cast<size_t>(n) > sizeof(buf)) {
        sockstr_t from;
        ++sn->stats.dropped;
        TRACE(TRACE_WARNING, "Dropped datagram from %s: %zd bytes is larger than any edge receives",
              sock_to_cstr(from, &sender), n);
        return;
    }
    sn_receive(sn, buf, static_cast<size_t>(n), &sender, now);
}

void read_mgmt(sn_state_t* sn, int fd, time_t now) {
    char cmd[512];
    sockaddr_in sa{};
    socklen_t salen = sizeof(sa);
    const ssize_t n = recvfrom(fd, cmd, sizeof(cmd) - 1, 0, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) TRACE(TRACE_ERROR, "mgmt recvfrom failed with %s", strerror(errno));
        return;
    }
    cmd[n] = '\0';
    cmd[strcspn(cmd, "\r\n")] = '\0';
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&sa);
    static char reply[2048];
    if (strcmp(cmd, "edges") == 0) {
        const size_t hdr = static_cast<size_t>(snprintf(reply, sizeof(reply), "> registered edges:\n"));
        sendto(fd, reply, hdr, 0, to, salen);
        unsigned number = 0;
        for (const auto& [key, e] : sn->table.edges) {
            if (now - e.last_seen > e.lifetime) continue;
            const size_t len = sn_edge_line(&e, ++number, now, reply, sizeof(reply));
            sendto(fd, reply, len, 0, to, salen);
        }
        return;
    }
    const size_t len = sn_stats_text(sn, now, reply, sizeof(reply));
    sendto(fd, reply, len, 0, to, salen);
}

}  // namespace

int main(int argc, char* argv[]) {
    int port = -1;
    int mgmt_port = SN_DEFAULT_MGMT_PORT;
    bool foreground = false;
    const std::string optstring = getopt_string();
    int c;
    while ((c = getopt(argc, argv, optstring.c_str())) != -1) {
        switch (c) {
        case 'l':
            port = parse_port(optarg);
            if (port < 0) {
                fprintf(stderr, "supernode: bad port '%s' for -l\n", optarg);
                return 1;
            }
            break;
        case 't':
            mgmt_port = parse_port(optarg);
            if (mgmt_port < 0) {
                fprintf(stderr, "supernode: bad port '%s' for -t\n", optarg);
                return 1;
            }
            break;
        case 'f': foreground = true; break;
        case 'v': ++traceLevel; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 1;
        }
    }
    if (port < 0) {
        usage(stderr);
        return 1;
    }

    // Both sockets are bound before detaching, so a port in use is reported to whoever started us.
    int main_fd = open_exclusive_socket(port, true);
    if (main_fd < 0) {
        TRACE(TRACE_ERROR, "Failed to bind main UDP port %d", port);
        return 1;
    }
    int mgmt_fd = open_exclusive_socket(mgmt_port, false);
    if (mgmt_fd < 0) {
        TRACE(TRACE_ERROR, "Failed to bind management UDP port %d", mgmt_port);
        close(main_fd);
        return 1;
    }
    if (!foreground) {
        useSyslog = 1;
        if (daemon(0, 0) != 0) {
            TRACE(TRACE_ERROR, "Failed to become daemon.");
            return 1;
        }
    }

    // The stop signals stay blocked except inside pselect, so a signal can never slip in between
    // the flag test and the wait.
    struct sigaction act{};
    act.sa_handler = on_stop_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);

    static sn_state_t sn;
    sn_init(&sn, ryx_now(), udp_send, &main_fd);
    TRACE(TRACE_NORMAL, "supernode started on UDP port %d, console on 127.0.0.1:%d", port, mgmt_port);

    while (sn_keep_running) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(main_fd, &rd);
        FD_SET(mgmt_fd, &rd);
        timespec timeout{SN_SELECT_TIMEOUT, 0};
        const int ready = pselect((main_fd > mgmt_fd ? main_fd : mgmt_fd) + 1, &rd, nullptr, nullptr, &timeout,
                                  &wait_mask);
        const time_t now = ryx_now();
        if (ready > 0) {
            if (FD_ISSET(main_fd, &rd)) read_main(&sn, main_fd, now);
            if (FD_ISSET(mgmt_fd, &rd)) read_mgmt(&sn, mgmt_fd, now);
        }
        if (now - sn.last_purge > SN_PURGE_PERIOD) sn_purge(&sn, now);
    }

    TRACE(TRACE_NORMAL, "supernode stopping: %zu edges registered", sn.table.edges.size());
    close(main_fd);
    close(mgmt_fd);
    return 0;
}
