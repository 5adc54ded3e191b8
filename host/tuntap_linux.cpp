// The TAP device on Linux: attaches to /dev/net/tun, configures the interface with /sbin/ifconfig
// (or, on a host without it, with the kernel's interface requests), reads back the hardware address
// that becomes the edge's identity, and moves whole frames with single system calls.
// Commands are spawned with an argument vector, never through a shell, so names and addresses from
// the command line reach the program as single arguments whatever characters they hold.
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
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/sockets.h"
#include "host/trace.h"
#include "host/unique_fd.h"

static constexpr char TRACE_UNIT[] = "tuntap_linux";

namespace {

constexpr char TUN_CLONE_DEVICE[] = "/dev/net/tun";
constexpr size_t VNET_HDR_BYTES = 10;   // struct virtio_net_hdr, the kernel's default size
constexpr char IFCONFIG[] = "/sbin/ifconfig";

// The kernel's default of 1000 frames covers about 11 ms of a saturated gigabit link; a turn of the
// loop that forks a DHCP re-check or waits in a send can take longer, and frames queued in the
// device are cheaper than frames the host's stack has to retransmit.
constexpr int TAP_TX_QUEUE_LEN = 2048;

// Enough for ifconfig's report of one interface; anything beyond is drained and ignored.
constexpr size_t IFCONFIG_OUTPUT_MAX = 4096;
constexpr size_t IPV4_TEXT_MAX = 15;
constexpr size_t CMDLINE_TEXT_SIZE = 256;

// The command runs with a fixed environment: a localised ifconfig would not print "inet addr:".
char env_locale[] = "LC_ALL=C";
char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* const COMMAND_ENV[] = {env_locale, env_path, nullptr};

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

void fill_ifreq(struct ifreq* ifr, const char* name) {
    memset(ifr, 0, sizeof(*ifr));
    // The kernel keeps 15 characters and a terminator; copying the same keeps the name we ask for
    // and the name the kernel uses identical.
    const size_t len = strnlen(name, IFNAMSIZ - 1);
    memcpy(ifr->ifr_name, name, len);
}

// Starts `argv[0]` with `argv` and waits for it. With `out` set, its standard output is collected
// (up to `out_size - 1` bytes, terminated). Returns 0 once the command has run, whatever its exit
// status (a failing command does not stop the configuration), or -1 when it could not be started
// at all. Standard error is left to the edge's own, so the operator sees why a command failed.
int run_command(const char* const argv[], char* out, size_t out_size) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;

    unique_fd rd, wr;
    if (out != nullptr) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        rd.fd = p[0];
        wr.fd = p[1];
        // dup2 clears close-on-exec on the copy, so only the child's standard output survives.
        posix_spawn_file_actions_adddup2(&actions, wr.get(), STDOUT_FILENO);
    }

    pid_t pid = -1;
    // posix_spawn's argument vector is not const-qualified for historical reasons; it is not written.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), COMMAND_ENV);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        TRACE(TRACE_WARNING, "Unable to run %s [%s]", argv[0], strerror(rc));
        return -1;
    }

    if (out != nullptr) {
        ::close(wr.release());   // so that the read below sees the end when the child exits
        size_t used = 0;
        char sink[256];
        for (;;) {
            char* dst = used + 1 < out_size ? out + used : sink;
            const size_t room = used + 1 < out_size ? out_size - 1 - used : sizeof(sink);
            const ssize_t got = ::read(rd.get(), dst, room);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (dst != sink) used += static_cast<size_t>(got);
        }
        out[used] = '\0';
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

bool interface_exists(const char* name) {
    unique_fd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ctl.get() < 0) return false;
    struct ifreq ifr;
    fill_ifreq(&ifr, name);
    return ioctl(ctl.get(), SIOCGIFINDEX, &ifr) == 0;
}

bool have_ifconfig() { return access(IFCONFIG, X_OK) == 0; }

// One line of the command's output, without its newline.
struct text_line {
    const char* begin;
    size_t len;
};

// Advances `*cursor` past the next line and returns it; false at the end of the text.
bool next_line(const char** cursor, text_line* line) {
    if (**cursor == '\0') return false;
    const char* eol = strchr(*cursor, '\n');
    line->begin = *cursor;
    line->len = eol != nullptr ? static_cast<size_t>(eol - *cursor) : strlen(*cursor);
    *cursor = eol != nullptr ? eol + 1 : *cursor + line->len;
    return true;
}

const char* find_in(const char* from, const text_line& line, const char* needle, size_t needle_len) {
    const size_t left = line.len - static_cast<size_t>(from - line.begin);
    return static_cast<const char*>(memmem(from, left, needle, needle_len));
}

// The ifconfig output selection: the first line holding "inet addr:", from after its last
// occurrence on that line up to the first blank. net-tools 2.x prints "inet 10.1.2.3" instead, so
// when no line has the old form the word after the first "inet " is taken the same way.
void select_address(const char* text, char addr[IPV4_TEXT_MAX + 1]) {
    constexpr char OLD_FORM[] = "inet addr:";
    constexpr char NEW_FORM[] = "inet ";
    addr[0] = '\0';
    const char* start = nullptr;
    text_line line;

    for (const char* cur = text; start == nullptr && next_line(&cur, &line);) {
        for (const char* p = line.begin; (p = find_in(p, line, OLD_FORM, sizeof(OLD_FORM) - 1)) != nullptr;) {
            p += sizeof(OLD_FORM) - 1;
            start = p;
        }
    }
    for (const char* cur = text; start == nullptr && next_line(&cur, &line);) {
        const char* p = find_in(line.begin, line, NEW_FORM, sizeof(NEW_FORM) - 1);
        // "inet" must be a word of its own, not the tail of a longer one.
        if (p != nullptr && (p == line.begin || p[-1] == ' ' || p[-1] == '\t')) {
            start = p + sizeof(NEW_FORM) - 1;
            while (*start == ' ') ++start;
        }
    }
    if (start == nullptr) return;

    size_t n = 0;
    while (n < IPV4_TEXT_MAX && start[n] != '\0' && start[n] != ' ' && start[n] != '\n') ++n;
    memcpy(addr, start, n);
    addr[n] = '\0';
}

int set_ipv4(int sock, const char* name, unsigned long request, const char* text) {
    struct ifreq ifr;
    fill_ifreq(&ifr, name);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &sin->sin_addr) != 1) {
        TRACE(TRACE_WARNING, "%s: not an IPv4 address: %s", name, text);
        return -1;
    }
    if (ioctl(sock, request, &ifr) < 0) {
        TRACE(TRACE_WARNING, "%s: cannot set %s [%s]", name, text, strerror(errno));
        return -1;
    }
    return 0;
}

// The kernel's interface requests in place of "ifconfig NAME hw ether MAC".
void set_mac_by_ioctl(int sock, const char* name, const char* mac_text) {
    struct ifreq ifr;
    fill_ifreq(&ifr, name);
    unsigned char* mac = reinterpret_cast<unsigned char*>(ifr.ifr_hwaddr.sa_data);
    int used = 0;
    if (sscanf(mac_text, "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx%n", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
               &mac[5], &used) != 6 ||
        mac_text[used] != '\0') {
        TRACE(TRACE_WARNING, "%s: not a MAC address: %s", name, mac_text);
        return;
    }
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    if (ioctl(sock, SIOCSIFHWADDR, &ifr) < 0)
        TRACE(TRACE_WARNING, "%s: cannot set MAC %s [%s]", name, mac_text, strerror(errno));
}

// The kernel's interface requests in place of "ifconfig NAME ADDR [netmask MASK] mtu MTU up". Each
// setting is tried on its own: like a failing ifconfig, a refused one does not stop the opening.
void bring_up_by_ioctl(int sock, const char* name, bool dhcp, const char* ip, const char* mask, int mtu) {
    (void)set_ipv4(sock, name, SIOCSIFADDR, ip);
    // Setting the address resets the netmask to its class default, so the mask comes after it.
    if (!dhcp) (void)set_ipv4(sock, name, SIOCSIFNETMASK, mask);

    struct ifreq ifr;
    fill_ifreq(&ifr, name);
    ifr.ifr_mtu = mtu;
    if (ioctl(sock, SIOCSIFMTU, &ifr) < 0)
        TRACE(TRACE_WARNING, "%s: cannot set MTU %d [%s]", name, mtu, strerror(errno));

    fill_ifreq(&ifr, name);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) == 0) return;
    }
    TRACE(TRACE_WARNING, "%s: cannot bring the interface up [%s]", name, strerror(errno));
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

    struct ifreq ifr;
    fill_ifreq(&ifr, dev);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    device->vnet_hdr = 0;
    device->offloads = 0;
    int rc = -1;
    if (device->want_offloads) {
        ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_VNET_HDR);
        rc = ioctl(tap.get(), TUNSETIFF, &ifr);
        if (rc == 0) {
            device->vnet_hdr = 1;
        } else {
            fill_ifreq(&ifr, dev);
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        }
    }
    if (rc != 0) rc = ioctl(tap.get(), TUNSETIFF, &ifr);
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

    // One control socket serves the interface requests: queue length, fallback settings, MAC read.
    unique_fd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const bool use_ifconfig = have_ifconfig();
    if (ctl.get() >= 0) set_tx_queue_len(ctl.get(), name);

    char cmdline[CMDLINE_TEXT_SIZE];
    if (device_mac != nullptr && device_mac[0] != '\0') {
        if (use_ifconfig) {
            const char* argv[] = {IFCONFIG, name, "hw", "ether", device_mac, nullptr};
            (void)run_command(argv, nullptr, 0);
        } else if (ctl.get() >= 0) {
            set_mac_by_ioctl(ctl.get(), name, device_mac);
        }
        snprintf(cmdline, sizeof(cmdline), "/sbin/ifconfig %s hw ether %s", name, device_mac);
        TRACE(TRACE_INFO, "Setting MAC: %s", cmdline);
    }

    // Only the exact word selects DHCP; "DHCP" or "dhcpd" configure a static address.
    const bool dhcp = address_mode != nullptr && strcmp(address_mode, "dhcp") == 0;
    char mtu_text[16];
    snprintf(mtu_text, sizeof(mtu_text), "%d", mtu);
    if (use_ifconfig) {
        if (dhcp) {
            const char* argv[] = {IFCONFIG, name, device_ip, "mtu", mtu_text, "up", nullptr};
            (void)run_command(argv, nullptr, 0);
        } else {
            const char* argv[] = {IFCONFIG, name, device_ip, "netmask", device_mask, "mtu", mtu_text, "up", nullptr};
            (void)run_command(argv, nullptr, 0);
        }
    } else if (ctl.get() >= 0) {
        bring_up_by_ioctl(ctl.get(), name, dhcp, device_ip, device_mask, mtu);
    }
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

    if (have_ifconfig()) {
        char out[IFCONFIG_OUTPUT_MAX];
        const char* argv[] = {IFCONFIG, tuntap->dev_name, nullptr};
        if (run_command(argv, out, sizeof(out)) < 0) return 0;
        select_address(out, addr);
    } else {
        unique_fd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (ctl.get() < 0) return 0;
        struct ifreq ifr;
        fill_ifreq(&ifr, tuntap->dev_name);
        // An interface without an address answers with an error: that reads as no address found.
        if (ioctl(ctl.get(), SIOCGIFADDR, &ifr) == 0)
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr, addr, sizeof(addr));
    }

    TRACE(TRACE_INFO, "ifconfig address = %s", addr);
    tuntap->ip_addr = inet_addr(addr);
    return tuntap->ip_addr;
}
