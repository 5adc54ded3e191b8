// rtnetlink requests over one short-lived socket each: build the message, send it with
// NLM_F_ACK, read until the kernel's acknowledgement (or the end of a dump) and hand back its
// error code. The requests are rare (once at start-up, and the DHCP address check), so a socket
// per request keeps no state between them. A build without libmnl (the static router build:
// Debian ships no static libmnl) makes the same changes with the older interface requests.
#include "host/netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <unistd.h>

#ifdef RYX_HAVE_MNL
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#else
#include <linux/if_arp.h>
#include <linux/ipv6.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include "host/unique_fd.h"
#endif

// Sets and reads an interface's addresses, MTU, MAC and up state, with two implementations of the
// same functions chosen at build time. The mask, text and broadcast helpers at the top serve both.
// In the rtnetlink half the public functions build a message, and transact() sends it and waits
// for the kernel's verdict; in the other half most go through request(), which fills an ifreq and
// makes one ioctl. Both halves report failure as -1 with errno set. IPv4 addresses and masks cross
// this interface in network byte order and are turned to host order only for bit arithmetic.
int netlink_ipv4_prefix_len(uint32_t mask) {
    const uint32_t host = ntohl(mask);
    const int len = __builtin_popcount(host);
    const uint32_t contiguous = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    return host == contiguous ? len : -1;
}

// The family must match the text: an IPv6 text with AF_INET is refused with EINVAL. Sixteen bytes
// hold either family, and IPv4 uses the first four.
int netlink_add_address_text(const char* ifname, int family, const char* text, unsigned prefix_len) {
    unsigned char addr[16];
    if ((family != AF_INET && family != AF_INET6) || inet_pton(family, text, addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return netlink_add_address(ifname, family, addr, prefix_len);
}

namespace {

uint32_t broadcast_of(uint32_t addr, unsigned prefix_len) {
    const uint32_t host_bits = prefix_len == 0 ? ~uint32_t{0} : ~(~uint32_t{0} << (32 - prefix_len));
    return addr | htonl(host_bits);
}

}  // namespace

#ifdef RYX_HAVE_MNL
namespace {

constexpr size_t NL_BUF = 8192;   // a page's worth: the kernel never sends more per datagram here

// Closes the socket on every way out of transact(), including a failed bind. It starts as null, so
// a failed open leaves nothing to close.
struct mnl_handle {
    mnl_socket* nl = nullptr;
    ~mnl_handle() {
        if (nl != nullptr) mnl_socket_close(nl);
    }
};

// Returns 0 for an unknown name, which works as a failure mark because the kernel numbers
// interfaces from 1. errno is set to ENODEV so that both builds report the same reason.
int index_of(const char* ifname) {
    const unsigned idx = if_nametoindex(ifname);
    if (idx == 0) errno = ENODEV;
    return static_cast<int>(idx);
}

// Sends the request and runs `cb` on every answer until the acknowledgement or the end of a
// dump. Returns 0 or -1 with errno.
int transact(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    mnl_handle h;
    h.nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (h.nl == nullptr || mnl_socket_bind(h.nl, 0, MNL_SOCKET_AUTOPID) < 0) return -1;
    // The kernel assigned this id at bind. Together with the sequence number it lets mnl_cb_run
    // reject answers that belong to another request.
    const unsigned portid = mnl_socket_get_portid(h.nl);
    const unsigned seq = 1;
    nlh->nlmsg_seq = seq;
    // Without this flag a successful change would get no reply, and the loop below would wait for
    // one.
    nlh->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(h.nl, nlh, nlh->nlmsg_len) < 0) return -1;
    alignas(nlmsghdr) char buf[NL_BUF];
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(h.nl, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Handles every message in the datagram. An acknowledgement or the end of a dump gives
        // MNL_CB_STOP, a kernel error gives a negative result with errno set, and anything above
        // STOP means more is to come. With a null callback, ordinary messages are passed over.
        const int rc = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, cb, data);
        if (rc <= MNL_CB_STOP) return rc == MNL_CB_STOP ? 0 : -1;
    }
}

// One RTM_NEWLINK for the interface, with the attribute `fill` adds.
template <typename Fill>
int set_link(const char* ifname, unsigned flags, unsigned change, Fill fill) {
    const int idx = index_of(ifname);
    if (idx == 0) return -1;
    alignas(nlmsghdr) char buf[NL_BUF];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = idx;
    ifi->ifi_flags = flags;
    // Marks which bits of ifi_flags are meant. With flags and change both 0, as for the MTU and
    // the MAC, the interface's flags stay as they are.
    ifi->ifi_change = change;
    fill(nlh);
    return transact(nlh, nullptr, nullptr);
}

// Carries the question into on_address (index) and the answer out of it (addr, in network order).
// addr means something only when found is true.
struct address_query {
    int index;
    uint32_t addr;
    bool found;
};

// Called for each address in the dump. It skips other interfaces itself, and the first match wins.
// It returns MNL_CB_OK even after a match, so the dump is read to its end, where an error could
// still turn up.
int on_address(const nlmsghdr* nlh, void* data) {
    auto* q = static_cast<address_query*>(data);
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (q->found || ifa->ifa_family != AF_INET || static_cast<int>(ifa->ifa_index) != q->index) return MNL_CB_OK;
    const nlattr* local = nullptr;
    const nlattr* address = nullptr;
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(ifaddrmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        // Only 4-byte attributes can be an IPv4 address, which keeps the memcpy below within the
        // payload.
        if (mnl_attr_get_payload_len(attr) != 4) continue;
        if (mnl_attr_get_type(attr) == IFA_LOCAL) local = attr;
        else if (mnl_attr_get_type(attr) == IFA_ADDRESS) address = attr;
    }
    // On a point-to-point link IFA_ADDRESS holds the peer's address and IFA_LOCAL the interface's
    // own, so the local one is preferred whichever came first in the message.
    const nlattr* use = local != nullptr ? local : address;
    if (use != nullptr) {
        memcpy(&q->addr, mnl_attr_get_payload(use), 4);
        q->found = true;
    }
    return MNL_CB_OK;
}

}  // namespace

// The family fixes the address length, and the length bounds the prefix: 4 bytes allow up to 32,
// 16 bytes up to 128. Any other family gets length 0 and is refused before a message is built.
int netlink_add_address(const char* ifname, int family, const void* addr, unsigned prefix_len) {
    const size_t addr_len = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (addr_len == 0 || prefix_len > addr_len * 8) {
        errno = EINVAL;
        return -1;
    }
    const int idx = index_of(ifname);
    if (idx == 0) return -1;
    alignas(nlmsghdr) char buf[NL_BUF];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWADDR;
    // Create and replace together make the call repeatable: setting an address that is already
    // there succeeds.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(family);
    ifa->ifa_prefixlen = static_cast<uint8_t>(prefix_len);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<uint32_t>(idx);
    // Local and peer address are given the same value, the form for an ordinary interface with no
    // single peer.
    mnl_attr_put(nlh, IFA_LOCAL, addr_len, addr);
    mnl_attr_put(nlh, IFA_ADDRESS, addr_len, addr);
    // A /31 has just two addresses, both usable by hosts, and a /32 has one, so neither has a
    // broadcast address.
    if (family == AF_INET && prefix_len < 31) {
        uint32_t a;
        memcpy(&a, addr, 4);
        const uint32_t broadcast = broadcast_of(a, prefix_len);
        mnl_attr_put(nlh, IFA_BROADCAST, 4, &broadcast);
    }
    return transact(nlh, nullptr, nullptr);
}

int netlink_set_mtu(const char* ifname, int mtu) {
    // Refused before the cast to unsigned below, which would turn -1 into 4294967295.
    if (mtu <= 0) {
        errno = EINVAL;
        return -1;
    }
    return set_link(ifname, 0, 0, [mtu](nlmsghdr* nlh) { mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu)); });
}

int netlink_set_mac(const char* ifname, const uint8_t mac[6]) {
    return set_link(ifname, 0, 0, [mac](nlmsghdr* nlh) { mnl_attr_put(nlh, IFLA_ADDRESS, 6, mac); });
}

int netlink_set_up(const char* ifname) {
    // The up bit is set in both value and mask, so it alone changes and no attribute is needed.
    return set_link(ifname, IFF_UP, IFF_UP, [](nlmsghdr*) {});
}

// Three outcomes: 0 with the address, -1 with ENOENT when the interface has no IPv4 address, or -1
// with the error of the lookup or the exchange. addr is written only on success.
int netlink_get_ipv4(const char* ifname, uint32_t* addr) {
    const int idx = index_of(ifname);
    if (idx == 0) return -1;
    alignas(nlmsghdr) char buf[NL_BUF];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    address_query q{idx, 0, false};
    if (transact(nlh, on_address, &q) != 0) return -1;
    if (!q.found) {
        errno = ENOENT;
        return -1;
    }
    *addr = q.addr;
    return 0;
}

#else   // interface requests

namespace {

// One ioctl on a throwaway socket, which serves just as a way to reach the kernel. fill puts the
// argument into the ifreq; it is a plain function pointer, so lambdas passed here cannot capture
// and take their value through arg.
int request(int family, unsigned long req, const char* ifname, void (*fill)(ifreq*, const void*), const void* arg) {
    unique_fd s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return -1;
    ifreq ifr{};
    // Copies one byte less than the field holds; the ifreq was zeroed, so the name stays
    // terminated. A longer name is cut.
    memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    if (fill != nullptr) fill(&ifr, arg);
    return ioctl(s.get(), req, &ifr) < 0 ? -1 : 0;
}

// Used for address, netmask and broadcast alike, because these share one union inside ifreq.
void put_ipv4(ifreq* ifr, const void* a) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr->ifr_addr);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, a, 4);
}

}  // namespace

// IPv6 takes one ioctl with its own request structure, while IPv4 needs up to three in a row. If a
// later IPv4 step fails, the earlier ones remain in effect.
int netlink_add_address(const char* ifname, int family, const void* addr, unsigned prefix_len) {
    if ((family != AF_INET && family != AF_INET6) || prefix_len > (family == AF_INET ? 32u : 128u)) {
        errno = EINVAL;
        return -1;
    }
    if (family == AF_INET6) {
        const unsigned idx = if_nametoindex(ifname);
        if (idx == 0) {
            errno = ENODEV;
            return -1;
        }
        unique_fd s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0) return -1;
        in6_ifreq r{};
        memcpy(&r.ifr6_addr, addr, 16);
        r.ifr6_prefixlen = prefix_len;
        r.ifr6_ifindex = static_cast<int>(idx);
        // An address the interface has already counts as set, as the rtnetlink form replaces it.
        return ioctl(s.get(), SIOCSIFADDR, &r) < 0 && errno != EEXIST ? -1 : 0;
    }
    uint32_t a, mask, broadcast;
    memcpy(&a, addr, 4);
    mask = prefix_len == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix_len));
    broadcast = broadcast_of(a, prefix_len);
    // Setting the address resets the netmask to its class default, so the mask comes after it.
    if (request(AF_INET, SIOCSIFADDR, ifname, put_ipv4, &a) != 0) return -1;
    if (request(AF_INET, SIOCSIFNETMASK, ifname, put_ipv4, &mask) != 0) return -1;
    if (prefix_len < 31 && request(AF_INET, SIOCSIFBRDADDR, ifname, put_ipv4, &broadcast) != 0) return -1;
    return 0;
}

int netlink_set_mtu(const char* ifname, int mtu) {
    return request(AF_INET, SIOCSIFMTU, ifname, [](ifreq* r, const void* m) { r->ifr_mtu = *static_cast<const int*>(m); },
                   &mtu);
}

int netlink_set_mac(const char* ifname, const uint8_t mac[6]) {
    return request(AF_INET, SIOCSIFHWADDR, ifname,
                   [](ifreq* r, const void* m) {
                       // The kernel compares this with the device's own hardware type, so the call
                       // suits Ethernet-type interfaces.
                       r->ifr_hwaddr.sa_family = ARPHRD_ETHER;
                       memcpy(r->ifr_hwaddr.sa_data, m, 6);
                   },
                   mac);
}

// Reads the flags before writing them, because SIOCSIFFLAGS takes the whole set: sending IFF_UP
// alone would clear others, such as promiscuous mode.
int netlink_set_up(const char* ifname) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return -1;
    ifreq ifr{};
    memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return -1;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

int netlink_get_ipv4(const char* ifname, uint32_t* addr) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return -1;
    ifreq ifr{};
    memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) < 0) {
        // Translates the ioctl's "no address" into the ENOENT that the rtnetlink form gives, so
        // callers need to test for one code only.
        if (errno == EADDRNOTAVAIL) errno = ENOENT;
        return -1;
    }
    memcpy(addr, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, 4);
    return 0;
}

#endif
