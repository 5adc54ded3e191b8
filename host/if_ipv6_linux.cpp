// An IPv6 address from the edge's option text, set on the interface through the one interface
// configuration of host/netlink (rtnetlink, or the ioctl where the build has no libmnl).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "host/if_ipv6.h"
#include "host/netlink.h"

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
    unsigned char addr[16];
    unsigned prefix = 0;
    if (ipv6_prefix_parse(text, addr, &prefix) != 0) {
        errno = EINVAL;
        return -1;
    }
    return netlink_add_address(ifname, AF_INET6, addr, prefix);
}
