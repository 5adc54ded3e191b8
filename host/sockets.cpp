// The host layer under the overlay traffic: opening the UDP sockets, sending to an overlay socket
// address with one uniform failure line, converting and comparing socket records, and the text
// forms of socket, IPv4 and MAC addresses. Text helpers write only into caller-owned buffers and
// keep no state between calls.
#include "host/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

#include "host/trace.h"
#include "host/unique_fd.h"

static constexpr char TRACE_UNIT[] = "ryx";

namespace {

constexpr size_t SOCKSTR_SIZE = sizeof(sockstr_t);
constexpr size_t MACSTR_SIZE = sizeof(macstr_t);
constexpr size_t IPV4_SOCKADDR_SIZE = sizeof(sockaddr_in);
constexpr size_t IPV6_SOCKADDR_SIZE = sizeof(sockaddr_in6);
static_assert(SOCKSTR_SIZE == 64 && MACSTR_SIZE == 32 && IPV4_SOCKADDR_SIZE == 16 && IPV6_SOCKADDR_SIZE == 28);

// "255.255.255.255" and its terminator.
constexpr uint16_t INTOA_MIN_BUF = 16;

constexpr const char* MSG_TYPE_NAMES[] = {
    "MSG_TYPE_REGISTER",          "MSG_TYPE_DEREGISTER",           "MSG_TYPE_PACKET",
    "MSG_TYPE_REGISTER_ACK",      "MSG_TYPE_REGISTER_SUPER",       "MSG_TYPE_REGISTER_SUPER_ACK",
    "MSG_TYPE_REGISTER_SUPER_NAK", "MSG_TYPE_FEDERATION",
};
static_assert(std::size(MSG_TYPE_NAMES) == MSG_TYPE_FEDERATION);

}  // namespace

// The overlay socket serves both families from one descriptor: an IPv6 socket that also takes
// IPv4, whose IPv4 peers the kernel shows as v4-mapped addresses (sock_from_sockaddr turns those
// back into plain IPv4 records). -2 when this host cannot have such a socket (no IPv6 in the kernel,
// or dual stack refused), so the caller falls back to an IPv4 socket as before; -1 after a bind
// failure, which an IPv4 socket would meet just the same.
// share: a member of a group of lane sockets (SO_REUSEPORT, see open_socket_group).
static int open_dual_stack_socket(int local_port, bool share) {
    unique_fd sock(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return -2;
    int off = 0;
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) return -2;
    // No SO_REUSEADDR, for the reason given in open_socket.
    const int on = 1;
    if (share && setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) return -2;

    sockaddr_in6 local_address{};
    local_address.sin6_family = AF_INET6;
    local_address.sin6_port = htons(static_cast<uint16_t>(local_port));
    local_address.sin6_addr = in6addr_any;
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local_address), sizeof(local_address)) == -1) {
        TRACE(TRACE_ERROR, "Bind error [%s]\n", strerror(errno));
        return -1;
    }
    return sock.release();
}

static int open_udp_socket(int local_port, int bind_any, bool share) {
    // Only the overlay socket (bound to every address) speaks IPv6; the console stays on 127.0.0.1.
    if (bind_any) {
        const int fd = open_dual_stack_socket(local_port, share);
        if (fd != -2) return fd;
    }
    unique_fd sock(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        TRACE(TRACE_ERROR, "Unable to create socket [%s][%d]\n", strerror(errno), sock.get());
        return -1;
    }
    const int on = 1;
    if (share && setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        TRACE(TRACE_ERROR, "Cannot share a UDP port between lanes [%s]", strerror(errno));
        return -1;
    }

    // No SO_REUSEADDR: on UDP it does not wait out any TIME_WAIT (there is none), it lets a second
    // socket share the port, so a second edge would quietly take over the first one's console (and
    // "stop" would reach the wrong edge). A port in use is an error of bind.

    sockaddr_in local_address{};
    local_address.sin_family = AF_INET;
    local_address.sin_port = htons(static_cast<uint16_t>(local_port));
    local_address.sin_addr.s_addr = htonl(bind_any ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local_address), sizeof(local_address)) == -1) {
        // The guard closes the socket on the way out, so a failed bind leaks nothing.
        TRACE(TRACE_ERROR, "Bind error [%s]\n", strerror(errno));
        return -1;
    }
    return sock.release();
}

int open_socket(int local_port, int bind_any) { return open_udp_socket(local_port, bind_any, false); }

int open_socket_group(int local_port, int bind_any, int n, int* fds) {
    if (n <= 1) {
        fds[0] = open_socket(local_port, bind_any);
        return fds[0] < 0 ? -1 : 0;
    }
    // The port is first bound alone, as open_socket binds it: a port somebody holds is refused the
    // same way, and port 0 becomes the port the kernel picks, which every member then takes.
    int port = local_port;
    {
        unique_fd probe(open_socket(local_port, bind_any));
        if (probe.get() < 0) return -1;
        sockaddr_storage local{};
        socklen_t len = sizeof(local);
        ryx_sock_t bound;
        if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            sock_from_sockaddr(&bound, &local, len) != 0) {
            TRACE(TRACE_ERROR, "Cannot read the bound UDP port [%s]", strerror(errno));
            return -1;
        }
        port = bound.port;
    }
    for (int i = 0; i < n; ++i) {
        fds[i] = open_udp_socket(port, bind_any, true);
        if (fds[i] < 0) {
            TRACE(TRACE_ERROR, "Could not bind lane socket %d of %d on UDP port %d", i + 1, n, port);
            for (int j = 0; j < i; ++j) ::close(fds[j]);
            return -1;
        }
    }
    return 0;
}

int sendto_sock(int sock_fd, const void* pktbuf, size_t pktsize, const ryx_sock_t* dest) {
    sockaddr_storage peer_addr{};
    ssize_t sent;
    const socklen_t peer_len = sock_to_sockaddr(&peer_addr, dest);
    if (peer_len == 0) {
        // A record never filled (or of a family the overlay does not know) has no address. Fail
        // here, visibly, rather than hand the kernel a blank one.
        sent = -1;
        errno = EAFNOSUPPORT;
    } else {
        sent = sendto(sock_fd, pktbuf, pktsize, 0, reinterpret_cast<const sockaddr*>(&peer_addr), peer_len);
    }

    if (sent < 0) {
        const int err = errno;
        sockstr_t sockbuf;
        TRACE(TRACE_ERROR, "sendto %s failed (%d) %s", sock_to_cstr(sockbuf, dest), err, strerror(err));
    } else {
        TRACE(TRACE_DEBUG, "sendto sent=%d to ", static_cast<int>(sent));
    }
    return static_cast<int>(sent);
}

int sendto_sock_ttl(int sock_fd, const void* pktbuf, size_t pktsize, const ryx_sock_t* dest, int ttl) {
    // The option is IPv4's on the dual-stack socket too: its IPv4 datagrams take it from there.
    if (dest->family != AF_RYX_INET || setsockopt(sock_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0)
        return sendto_sock(sock_fd, pktbuf, pktsize, dest);
    const int sent = sendto_sock(sock_fd, pktbuf, pktsize, dest);
    const int system_default = -1;
    (void)setsockopt(sock_fd, IPPROTO_IP, IP_TTL, &system_default, sizeof(system_default));
    return sent;
}

int fill_sockaddr(struct sockaddr* addr, size_t addrlen, const ryx_sock_t* sock) {
    sockaddr_storage ss{};
    const socklen_t len = sock_to_sockaddr(&ss, sock);
    if (len == 0 || addrlen < len) return -1;
    memcpy(addr, &ss, len);
    return 0;
}

int sock_from_sockaddr(ryx_sock_t* out, const sockaddr_storage* sa, socklen_t len) {
    memset(out, 0, sizeof(*out));
    if (sa->ss_family == AF_INET && len >= IPV4_SOCKADDR_SIZE) {
        const auto* si = reinterpret_cast<const sockaddr_in*>(sa);
        out->family = AF_RYX_INET;
        out->port = ntohs(si->sin_port);
        memcpy(out->addr, &si->sin_addr.s_addr, 4);   // both in network order
        return 0;
    }
    if (sa->ss_family == AF_INET6 && len >= IPV6_SOCKADDR_SIZE) {
        const auto* si6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out->port = ntohs(si6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&si6->sin6_addr)) {
            // An IPv4 peer reached through the dual-stack socket is an IPv4 peer: it is recorded,
            // compared, logged and put on the wire exactly as if an IPv4 socket had received it.
            out->family = AF_RYX_INET;
            memcpy(out->addr, &si6->sin6_addr.s6_addr[12], 4);
        } else {
            out->family = AF_RYX_INET6;
            memcpy(out->addr, &si6->sin6_addr.s6_addr, 16);
        }
        return 0;
    }
    return -1;
}

socklen_t sock_to_sockaddr(sockaddr_storage* out, const ryx_sock_t* sock) {
    memset(out, 0, sizeof(*out));
    if (sock->family == AF_RYX_INET) {
        auto* si = reinterpret_cast<sockaddr_in*>(out);
        si->sin_family = AF_INET;
        si->sin_port = htons(sock->port);
        memcpy(&si->sin_addr.s_addr, sock->addr, 4);   // already in network order
        // A plain IPv4 address also suits the dual-stack socket: Linux sends it as IPv4 there.
        return static_cast<socklen_t>(IPV4_SOCKADDR_SIZE);
    }
    if (sock->family == AF_RYX_INET6) {
        auto* si6 = reinterpret_cast<sockaddr_in6*>(out);
        si6->sin6_family = AF_INET6;
        si6->sin6_port = htons(sock->port);
        memcpy(&si6->sin6_addr.s6_addr, sock->addr, 16);
        return static_cast<socklen_t>(IPV6_SOCKADDR_SIZE);
    }
    return 0;
}

int sock_local_towards(const ryx_sock_t* dest, ryx_sock_t* out) {
    sockaddr_storage to{};
    const socklen_t to_len = sock_to_sockaddr(&to, dest);
    unique_fd probe(socket(to_len != 0 ? to.ss_family : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) {
        TRACE(TRACE_WARNING, "socket() failed");
        return -1;
    }
    if (to_len == 0 || connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
        TRACE(TRACE_WARNING, "connect() failed");
        return -1;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        TRACE(TRACE_WARNING, "getsockname() failed");
        return -1;
    }
    ryx_sock_t found;
    if (sock_from_sockaddr(&found, &local, len) != 0) {
        TRACE(TRACE_WARNING, "wrong socket family");
        return -1;
    }
    found.port = 0;
    *out = found;
    return 0;
}

int sock_from_ipv6_text(ryx_sock_t* out, const char* text) {
    char bare[INET6_ADDRSTRLEN];
    size_t len = strlen(text);
    if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
        ++text;
        len -= 2;
    }
    if (len >= sizeof(bare)) return -1;
    memcpy(bare, text, len);
    bare[len] = '\0';
    in6_addr addr;
    if (inet_pton(AF_INET6, bare, &addr) != 1) return -1;
    memset(out, 0, sizeof(*out));
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
        // An IPv4 address in IPv6 dress is the IPv4 address, as sock_from_sockaddr has it.
        out->family = AF_RYX_INET;
        memcpy(out->addr, &addr.s6_addr[12], 4);
    } else {
        out->family = AF_RYX_INET6;
        memcpy(out->addr, addr.s6_addr, 16);
    }
    return 0;
}

int sock_addr_from_addrinfo(ryx_sock_t* sock, const addrinfo* answer) {
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = answer; a != nullptr && (pick == nullptr || pick->ai_family != AF_INET); a = a->ai_next) {
        if (a->ai_family == AF_INET || (a->ai_family == AF_INET6 && pick == nullptr)) pick = a;
    }
    if (pick == nullptr || pick->ai_addrlen > sizeof(sockaddr_storage)) return -1;
    sockaddr_storage ss{};
    memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ryx_sock_t found;
    if (sock_from_sockaddr(&found, &ss, pick->ai_addrlen) != 0) return -1;
    sock->family = found.family;
    memcpy(sock->addr, found.addr, sizeof(sock->addr));
    return 0;
}

int sock_from_ip_text(ryx_sock_t* out, const char* text) {
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        memset(out, 0, sizeof(*out));
        out->family = AF_RYX_INET;
        memcpy(out->addr, &v4.s_addr, 4);
        return 0;
    }
    return sock_from_ipv6_text(out, text);
}

// The port is compared first: it is what most often differs between two sockets of one host.
int sock_equal(const ryx_sock_t* a, const ryx_sock_t* b) {
    if (a->port != b->port) return 1;
    if (a->family != b->family) return 1;
    const size_t len = a->family == AF_RYX_INET ? 4 : sizeof(a->addr);
    return memcmp(a->addr, b->addr, len) == 0 ? 0 : 1;
}

char* sock_to_cstr(char* out, const ryx_sock_t* sock) {
    if (out == nullptr) return nullptr;
    memset(out, 0, SOCKSTR_SIZE);
    if (sock->family == AF_RYX_INET6) {
        // Bracketed, so the port cannot be read as one more group of the address; the longest
        // form ("[" + 45 + "]:65535") fits the buffer.
        char addr[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, sock->addr, addr, sizeof(addr)) == nullptr) addr[0] = '\0';
        snprintf(out, SOCKSTR_SIZE, "[%s]:%hu", addr, sock->port);
    } else {
        const uint8_t* a = sock->addr;
        snprintf(out, SOCKSTR_SIZE, "%hu.%hu.%hu.%hu:%hu", static_cast<unsigned short>(a[0]),
                 static_cast<unsigned short>(a[1]), static_cast<unsigned short>(a[2]),
                 static_cast<unsigned short>(a[3]), sock->port);
    }
    return out;
}

char* macaddr_str(char* buf, const uint8_t* mac) {
    snprintf(buf, MACSTR_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return buf;
}

// Built backwards from the end of the buffer, so the text ends at the last byte and starts wherever
// its length puts it. Dots go only between bytes: a leading one would land in front of the buffer
// for a 15-character address in a 16-byte buffer.
char* intoa(uint32_t addr, char* buf, uint16_t bufLen) {
    if (buf == nullptr || bufLen < INTOA_MIN_BUF) {
        static char empty[1];
        if (buf == nullptr || bufLen == 0) return empty;
        buf[0] = '\0';
        return buf;
    }
    char* cp = buf + bufLen;
    *--cp = '\0';
    for (int n = 0; n < 4; ++n) {
        unsigned byte = addr & 0xff;
        *--cp = static_cast<char>('0' + byte % 10);
        byte /= 10;
        if (byte > 0) {
            *--cp = static_cast<char>('0' + byte % 10);
            byte /= 10;
            if (byte > 0) *--cp = static_cast<char>('0' + byte);
        }
        if (n < 3) *--cp = '.';
        addr >>= 8;
    }
    return cp;
}

int mac_is_multicast(const uint8_t* mac) {
    static constexpr uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr uint8_t IPV4_MCAST[3] = {0x01, 0x00, 0x5e};
    static constexpr uint8_t IPV6_MCAST[2] = {0x33, 0x33};
    return memcmp(mac, BROADCAST, sizeof(BROADCAST)) == 0 || memcmp(mac, IPV4_MCAST, sizeof(IPV4_MCAST)) == 0 ||
           memcmp(mac, IPV6_MCAST, sizeof(IPV6_MCAST)) == 0;
}

// Separators are not checked; only the digit pairs at fixed positions count. A text that ends early
// stops the walk at its terminator, and the bytes it no longer covers read as 0.
int mac_from_text(uint8_t* mac, const char* text) {
    size_t pos = 0;
    bool ended = false;
    for (int i = 0; i < 6; ++i) {
        char pair[3] = {0, 0, 0};
        for (size_t j = 0; j < 2; ++j, ++pos) {
            if (!ended && text[pos] == '\0') ended = true;
            if (!ended) pair[j] = text[pos];
        }
        mac[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
        // Skip the separator, but never past the terminator.
        if (!ended && text[pos] == '\0') ended = true;
        ++pos;
    }
    return 0;
}

void hex_dump(const uint8_t* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        printf("%02X ", buf[i]);
        if ((i + 1) % 16 == 0) printf("\n");
    }
    if (len % 16 != 0) printf("\n");
    fflush(stdout);
}

const char* msg_type_name(int msg_type) {
    if (msg_type < 1 || msg_type > static_cast<int>(std::size(MSG_TYPE_NAMES))) return "???";
    return MSG_TYPE_NAMES[msg_type - 1];
}
