// One RTM_GETNEIGH dump over a NETLINK_ROUTE socket, filtered to one interface.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include "host/neigh.h"
#include "host/unique_fd.h"

namespace {

// Asks the kernel for its neighbour table and turns the answer into plain entries with a MAC and a
// printable address. One request goes out; the replies arrive as several datagrams, each holding
// several messages, and each message carries a list of attributes. The three nested loops of
// neigh_dump follow that layout. Only the kernel's end-of-dump message leads to success, so a
// listing that breaks off halfway is reported as an error and not as a short table.
constexpr int NEIGH_RECV_TIMEOUT_MS = 1000;   // the kernel answers a dump at once; never hang a console
// The states in which the entry's MAC can be used. Entries still being resolved, or whose
// resolution failed, are left out.
constexpr uint16_t NEIGH_USABLE = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

// The request as it goes on the wire: the netlink header directly followed by the neighbour
// header.
struct dump_request {
    nlmsghdr nh;
    ndmsg nd;
};

}  // namespace

// The caller supplies room for cap entries and may read only as many as the return value says; on
// -1 the array may already be partly written.
int neigh_dump(const char* ifname, neigh_entry_t* out, size_t cap) {
    const unsigned index = if_nametoindex(ifname);
    if (index == 0) return -1;
    const unique_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0) return -1;

    dump_request req{};
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = RTM_GETNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    // Unspecified asks for IPv4 and IPv6 in one dump; other families are dropped further down.
    req.nd.ndm_family = AF_UNSPEC;
    req.nd.ndm_ifindex = static_cast<int>(index);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.get(), &req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return -1;

    size_t n = 0;
    // Kept out of the stack because of its size, and one per thread so that concurrent calls do
    // not overwrite each other. The alignment is needed because the bytes are read in place as
    // message headers.
    alignas(nlmsghdr) static thread_local char buf[32768];
    for (;;) {
        pollfd p{sock.get(), POLLIN, 0};
        // The limit applies to each wait for a datagram, not to the dump as a whole.
        if (poll(&p, 1, NEIGH_RECV_TIMEOUT_MS) != 1) {
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t got = recv(sock.get(), buf, sizeof(buf), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        auto len = static_cast<unsigned>(got);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            if (nh->nlmsg_type == NLMSG_DONE) return static_cast<int>(n);
            if (nh->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
                // The kernel sends error codes negated, so -1 in the message becomes errno 1. A
                // zero would be an acknowledgement, which was not asked for, and is reported as
                // EIO.
                errno = e->error < 0 ? -e->error : EIO;
                return -1;
            }
            if (nh->nlmsg_type != RTM_NEWNEIGH) continue;
            const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(nh));
            // Older kernels ignore the index in a dump request: filter here as well.
            if (nd->ndm_ifindex != static_cast<int>(index) || (nd->ndm_state & NEIGH_USABLE) == 0) continue;
            if (nd->ndm_family != AF_INET && nd->ndm_family != AF_INET6) continue;
            const void* dst = nullptr;
            const void* lladdr = nullptr;
            int attr_len = static_cast<int>(RTM_PAYLOAD(nh));
            for (auto* a = reinterpret_cast<rtattr*>(RTM_RTA(nd)); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
                const size_t alen = RTA_PAYLOAD(a);
                // The length must fit the family, 4 bytes for IPv4 and 16 for IPv6, since
                // inet_ntop later reads that many without knowing the attribute's size.
                if (a->rta_type == NDA_DST && alen == (nd->ndm_family == AF_INET ? 4u : 16u)) dst = RTA_DATA(a);
                if (a->rta_type == NDA_LLADDR && alen == 6) lladdr = RTA_DATA(a);
            }
            // With the array full the loop still reads on to the end of the dump, so the result is
            // then cap and not an error.
            if (dst == nullptr || lladdr == nullptr || n >= cap) continue;
            neigh_entry_t& e = out[n];
            memcpy(e.mac, lladdr, 6);
            e.family = nd->ndm_family;
            // The slot counts only once its text is complete; after a failure here the next entry
            // overwrites it.
            if (inet_ntop(e.family, dst, e.addr, sizeof(e.addr)) == nullptr) continue;
            ++n;
        }
    }
}
