// An IPv6 address on an interface: SIOCSIFADDR on an AF_INET6 socket with the kernel's in6_ifreq.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/ipv6.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "host/if_ipv6.h"
#include "host/unique_fd.h"

constexpr unsigned IPV6_DEFAULT_PREFIX = 64;
constexpr size_t IPV6_TEXT_MAX = 64;

int ipv6_prefix_parse(const char* text, unsigned char addr[16], unsigned* prefix_len) {
    char buf[IPV6_TEXT_MAX];
    const size_t n = strnlen(text, sizeof(buf));
    if (n == 0 || n >= sizeof(buf)) return -1;
    memcpy(buf, text, n + 1);
    unsigned prefix = IPV6_DEFAULT_PREFIX;
    if (char* slash = strchr(buf, '/')) {
        *slash = '\0';
        const char* digits = slash + 1;
        char* end = nullptr;
        const unsigned long v = strtoul(digits, &end, 10);
        if (digits[0] < '0' || digits[0] > '9' || *end != '\0' || v > 128) return -1;
        prefix = static_cast<unsigned>(v);
    }
    in6_addr a{};
    if (inet_pton(AF_INET6, buf, &a) != 1) return -1;
    memcpy(addr, &a, sizeof(a));
    *prefix_len = prefix;
    return 0;
}

int if_add_ipv6(const char* ifname, const char* text) {
    in6_ifreq req{};
    unsigned prefix = 0;
    if (ipv6_prefix_parse(text, reinterpret_cast<unsigned char*>(&req.ifr6_addr), &prefix) != 0) {
        errno = EINVAL;
        return -1;
    }
    req.ifr6_prefixlen = prefix;
    const unsigned index = if_nametoindex(ifname);
    if (index == 0) return -1;
    req.ifr6_ifindex = static_cast<int>(index);
    const unique_fd sock(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return -1;
    if (ioctl(sock.get(), SIOCSIFADDR, &req) != 0 && errno != EEXIST) return -1;
    return 0;
}
