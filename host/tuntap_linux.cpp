// The TAP device on Linux: attaches to /dev/net/tun, configures the interface through rtnetlink
// (host/netlink.cpp: no program is run, so no name or address from the command line ever meets a
// shell or a parser of another program's output), reads back the hardware address that becomes
// the edge's identity, and moves whole frames with single system calls.
#include "host/tuntap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/netlink.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "host/unique_fd.h"

static constexpr char TRACE_UNIT[] = "tuntap_linux";

namespace {

constexpr char TUN_CLONE_DEVICE[] = "/dev/net/tun";
constexpr size_t VNET_HDR_BYTES = 10;   // struct virtio_net_hdr, the kernel's default size

// The kernel's default of 1000 frames covers about 11 ms of a saturated gigabit link; a turn of the
// loop that forks a DHCP re-check or waits in a send can take longer, and frames queued in the
// device are cheaper than frames the host's stack has to retransmit.
constexpr int TAP_TX_QUEUE_LEN = 2048;

constexpr size_t IPV4_TEXT_MAX = 15;
constexpr size_t CMDLINE_TEXT_SIZE = 256;

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

void fill_ifreq(struct ifreq* ifr, const char* name) {
    memset(ifr, 0, sizeof(*ifr));
    // The kernel keeps 15 characters and a terminator; copying the same keeps the name we ask for
    // and the name the kernel uses identical.
    const size_t len = strnlen(name, IFNAMSIZ - 1);
    memcpy(ifr->ifr_name, name, len);
}

bool interface_exists(const char* name) {
    unique_fd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ctl.get() < 0) return false;
    struct ifreq ifr;
    fill_ifreq(&ifr, name);
    return ioctl(ctl.get(), SIOCGIFINDEX, &ifr) == 0;
}

// "ifconfig NAME hw ether MAC" as one request. A MAC the kernel refuses (a multicast one) leaves
// the interface's own, which is what the edge then uses.
void configure_mac(const char* name, const char* mac_text) {
    uint8_t mac[6];
    int used = 0;
    if (sscanf(mac_text, "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx%n", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
               &mac[5], &used) != 6 ||
        mac_text[used] != '\0') {
        TRACE(TRACE_WARNING, "%s: not a MAC address: %s", name, mac_text);
        return;
    }
    if (netlink_set_mac(name, mac) != 0)
        TRACE(TRACE_WARNING, "%s: cannot set MAC %s [%s]", name, mac_text, strerror(errno));
}

// "ifconfig NAME ADDR [netmask MASK] mtu MTU up" as requests of its own each: like a failing
// command, a refused one does not stop the opening. In DHCP mode the address comes later from the
// host's DHCP client; an address of 0.0.0.0 means none, as it does to ifconfig.
void configure_interface(const char* name, bool dhcp, const char* ip, const char* mask, int mtu) {
    in_addr addr{}, netmask{};
    if (inet_pton(AF_INET, ip, &addr) != 1) {
        TRACE(TRACE_WARNING, "%s: not an IPv4 address: %s", name, ip);
    } else if (addr.s_addr != 0) {
        int prefix = 32;
        if (!dhcp) {
            if (inet_pton(AF_INET, mask, &netmask) != 1 || (prefix = netlink_ipv4_prefix_len(netmask.s_addr)) < 0) {
                TRACE(TRACE_WARNING, "%s: not a netmask: %s", name, mask);
                prefix = -1;
            }
        } else {
            // As ifconfig does without a netmask: the class of the address decides.
            const uint32_t first = ntohl(addr.s_addr) >> 24;
            prefix = first < 128 ? 8 : first < 192 ? 16 : 24;
        }
        if (prefix >= 0 && netlink_add_address(name, AF_INET, &addr, static_cast<unsigned>(prefix)) != 0)
            TRACE(TRACE_WARNING, "%s: cannot set %s [%s]", name, ip, strerror(errno));
    }
    if (netlink_set_mtu(name, mtu) != 0) TRACE(TRACE_WARNING, "%s: cannot set MTU %d [%s]", name, mtu, strerror(errno));
    if (netlink_set_up(name) != 0) TRACE(TRACE_WARNING, "%s: cannot bring the interface up [%s]", name, strerror(errno));
}

// The offloads asked for, most first; the first set the kernel takes is kept. A kernel that takes
// UDP segmentation (both families: it takes neither alone) hands over UDP super-frames, and takes
// them back too.
constexpr unsigned OFFLOAD_CHOICES[] = {
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | TAP_F_USO4 | TAP_F_USO6,
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN,
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6,
    TUN_F_CSUM | TUN_F_TSO4,
    TUN_F_CSUM,
};

unsigned set_offloads(int fd) {
    for (unsigned f : OFFLOAD_CHOICES) {
        if (ioctl(fd, TUNSETOFFLOAD, f) == 0) return f;
    }
    (void)ioctl(fd, TUNSETOFFLOAD, 0u);
    return 0;
}

void set_tx_queue_len(int sock, const char* name) {
    struct ifreq ifr;
    fill_ifreq(&ifr, name);
    ifr.ifr_qlen = TAP_TX_QUEUE_LEN;
    if (ioctl(sock, SIOCSIFTXQLEN, &ifr) < 0)
        TRACE(TRACE_WARNING, "%s: cannot set txqueuelen %d [%s]", name, TAP_TX_QUEUE_LEN, strerror(errno));
}

}  // namespace

int tuntap_open(tuntap_dev* device, const char* dev, const char* address_mode, const char* device_ip,
                const char* device_mask, const char* device_mac, int mtu) {
    dev = or_empty(dev);
    device_ip = or_empty(device_ip);
    device_mask = or_empty(device_mask);

    unique_fd tap(::open(TUN_CLONE_DEVICE, O_RDWR | O_CLOEXEC));
    if (tap.get() < 0) {
        const int err = errno;
        printf("ERROR: ioctl() [%s][%d]\n", strerror(err), err);
        errno = err;   // the caller explains the failure from it
        return -1;
    }
    device->fd = tap.get();

    // Each wish (several queues, a virtio-net header) is dropped where the kernel refuses it, the
    // queues first: one queue with offloads carries more than many without. The last try is the
    // plain device, whose failure is the one reported.
    const bool want_mq = device->want_queues > 1;
    const bool want_vnet = device->want_offloads != 0;
    device->vnet_hdr = 0;
    device->offloads = 0;
    device->multi_queue = 0;
    constexpr short PLAIN = IFF_TAP | IFF_NO_PI;
    short tries[3];
    int ntries = 0;
    if (want_mq) tries[ntries++] = static_cast<short>(PLAIN | IFF_MULTI_QUEUE | (want_vnet ? IFF_VNET_HDR : 0));
    if (want_vnet) tries[ntries++] = static_cast<short>(PLAIN | IFF_VNET_HDR);
    tries[ntries++] = PLAIN;
    struct ifreq ifr;
    int rc = -1;
    for (int i = 0; i < ntries && rc != 0; ++i) {
        fill_ifreq(&ifr, dev);
        ifr.ifr_flags = tries[i];
        rc = ioctl(tap.get(), TUNSETIFF, &ifr);
    }
    if (rc == 0) {
        // The request still holds the flags of the try the kernel took.
        device->vnet_hdr = (ifr.ifr_flags & IFF_VNET_HDR) ? 1 : 0;
        device->multi_queue = (ifr.ifr_flags & IFF_MULTI_QUEUE) ? 1 : 0;
    }
    if (rc < 0) {
        const int err = errno;
        TRACE(TRACE_ERROR, "ioctl() [%s][%d]\n", strerror(err), rc);
        device->fd = -1;
        ::close(tap.release());
        errno = err;
        return -1;
    }
    if (device->vnet_hdr) device->offloads = set_offloads(tap.get());
    // A pattern such as "edge%d" is completed by the kernel; from here on only its name is valid.
    memset(device->dev_name, 0, sizeof(device->dev_name));
    memcpy(device->dev_name, ifr.ifr_name, sizeof(device->dev_name) - 1);
    const char* name = device->dev_name;

    // One control socket serves the interface requests left: queue length and the MAC read.
    unique_fd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ctl.get() >= 0) set_tx_queue_len(ctl.get(), name);

    // The log lines keep the words of the classic commands they stand for.
    char cmdline[CMDLINE_TEXT_SIZE];
    if (device_mac != nullptr && device_mac[0] != '\0') {
        configure_mac(name, device_mac);
        snprintf(cmdline, sizeof(cmdline), "/sbin/ifconfig %s hw ether %s", name, device_mac);
        TRACE(TRACE_INFO, "Setting MAC: %s", cmdline);
    }

    // Only the exact word selects DHCP; "DHCP" or "dhcpd" configure a static address.
    const bool dhcp = address_mode != nullptr && strcmp(address_mode, "dhcp") == 0;
    configure_interface(name, dhcp, device_ip, device_mask, mtu);
    if (dhcp)
        snprintf(cmdline, sizeof(cmdline), "/sbin/ifconfig %s %s mtu %d up", name, device_ip, mtu);
    else
        snprintf(cmdline, sizeof(cmdline), "/sbin/ifconfig %s %s netmask %s mtu %d up", name, device_ip, device_mask,
                 mtu);
    TRACE(TRACE_INFO, "Bringing up: %s", cmdline);

    device->ip_addr = inet_addr(device_ip);
    device->device_mask = inet_addr(device_mask);

    if (ctl.get() < 0) {
        perror("Get hw addr");
    } else {
        fill_ifreq(&ifr, name);
        if (ioctl(ctl.get(), SIOCGIFHWADDR, &ifr) < 0)
            perror("Get hw addr");
        else
            memcpy(device->mac_addr, ifr.ifr_hwaddr.sa_data, sizeof(device->mac_addr));
    }

    macstr_t mac_buf;
    TRACE(TRACE_NORMAL, "Interface %s has MAC %s", name, macaddr_str(mac_buf, device->mac_addr));
    return device->fd = tap.release();
}

const char* tuntap_open_failure(int err, const char* dev) {
    switch (err) {
    case EPERM:
    case EACCES:
        return "creating the TAP device needs root or CAP_NET_ADMIN";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "no TUN/TAP driver here (/dev/net/tun is missing)";
    case EBUSY:
        return "the interface is in use by another process (another edge?)";
    case EINVAL:
        // The kernel says EINVAL both for a bad name and for a name taken by another kind of device.
        if (dev != nullptr && interface_exists(dev)) return "an interface of that name exists and is not a TAP device";
        return "the kernel refused the interface name";
    default:
        return "the TAP device cannot be created";
    }
}


int tuntap_open_queue(const tuntap_dev* device) {
    if (!device->multi_queue) {
        TRACE(TRACE_ERROR, "%s has a single queue", device->dev_name);
        return -1;
    }
    unique_fd q(::open(TUN_CLONE_DEVICE, O_RDWR | O_CLOEXEC));
    if (q.get() < 0) {
        TRACE(TRACE_ERROR, "Cannot open %s for another queue of %s [%s]", TUN_CLONE_DEVICE, device->dev_name,
              strerror(errno));
        return -1;
    }
    // The same flags as the first queue: the kernel refuses a queue that differs. The offloads
    // are the device's, already set through the first one.
    struct ifreq ifr;
    fill_ifreq(&ifr, device->dev_name);
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE | (device->vnet_hdr ? IFF_VNET_HDR : 0));
    if (ioctl(q.get(), TUNSETIFF, &ifr) < 0) {
        TRACE(TRACE_ERROR, "Cannot attach another queue to %s [%s]", device->dev_name, strerror(errno));
        return -1;
    }
    return q.release();
}

void tuntap_drop_offloads(tuntap_dev* tuntap) {
    if (tuntap->vnet_hdr && ioctl(tuntap->fd, TUNSETOFFLOAD, 0u) == 0) tuntap->offloads = 0;
}

// With a virtio-net header on the device these move the header separately: written as zeros (a
// complete frame), read and dropped (only a device without offloads is read this way).
int tuntap_read(tuntap_dev* tuntap, unsigned char* buf, int len) {
    if (!tuntap->vnet_hdr) return static_cast<int>(::read(tuntap->fd, buf, static_cast<size_t>(len)));
    unsigned char hdr[VNET_HDR_BYTES];
    iovec iov[2] = {{hdr, sizeof(hdr)}, {buf, static_cast<size_t>(len)}};
    const ssize_t n = ::readv(tuntap->fd, iov, 2);
    if (n < 0) return -1;
    return n < static_cast<ssize_t>(sizeof(hdr)) ? 0 : static_cast<int>(n - static_cast<ssize_t>(sizeof(hdr)));
}

int tuntap_write(tuntap_dev* tuntap, const unsigned char* buf, int len) {
    if (!tuntap->vnet_hdr) return static_cast<int>(::write(tuntap->fd, buf, static_cast<size_t>(len)));
    unsigned char hdr[VNET_HDR_BYTES] = {};
    iovec iov[2] = {{hdr, sizeof(hdr)}, {const_cast<unsigned char*>(buf), static_cast<size_t>(len)}};
    const ssize_t n = ::writev(tuntap->fd, iov, 2);
    return n < static_cast<ssize_t>(sizeof(hdr)) ? static_cast<int>(n) : static_cast<int>(n - static_cast<ssize_t>(sizeof(hdr)));
}

int tuntap_close(tuntap_dev* tuntap) { return ::close(tuntap->fd); }

uint32_t tuntap_get_address(tuntap_dev* tuntap) {
    char addr[IPV4_TEXT_MAX + 1] = "";
    uint32_t found = 0;
    // No address (or no interface) reads as an empty text, which becomes the all-ones value below.
    if (netlink_get_ipv4(tuntap->dev_name, &found) == 0) inet_ntop(AF_INET, &found, addr, sizeof(addr));

    TRACE(TRACE_INFO, "ifconfig address = %s", addr);
    tuntap->ip_addr = inet_addr(addr);
    return tuntap->ip_addr;
}
