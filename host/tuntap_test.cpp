// The TAP device against the real kernel. Each test forks a child that moves into network
// namespaces of its own (and, where it hides or swaps /sbin/ifconfig, a mount namespace of its own), so
// nothing it creates is visible to the host and everything goes away when the child exits. The
// child collects its findings as text; the parent asserts on them and on the exit status.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "host/netlink.h"
#include "host/trace.h"
#include "host/tuntap.h"
#include "tests/support/isolated_child.h"
#include "tests/support/test_support.h"

namespace {

using isolated::findings;
using isolated::run_isolated;

std::string ipv4_text(uint32_t net_order) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &net_order, buf, sizeof(buf));
    return buf;
}

// Upper-case digits with colons, because check_static_edge0 looks for this text inside the "has
// MAC" log line and the comparison is case-sensitive.
std::string mac_text(const uint8_t* m) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// What the kernel says about an interface.
struct iface_state {
    // Set when the flags request succeeds; a request that fails for another reason, such as no
    // socket, also reads as an absent interface.
    bool exists = false;
    std::string addr, mask;   // empty when none
    // The -1 here and in txqlen means the request failed. It cannot pass for a real setting, so a
    // check against 1400 or a lower bound of 1000 fails as it should.
    int mtu = -1;
    bool up = false;
    uint8_t mac[6] = {};
    int txqlen = -1;
};

// Asks the kernel through its own socket and requests, independently of the device code, so the
// tests compare tuntap_open's results with a second source. Each request stands alone: one that
// fails leaves its field at the default and the others still run.
iface_state query_iface(const char* name) {
    iface_state st;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return st;
    // The answer fields of an ifreq share one union, so the structure is cleared and the name
    // filled in again before each request; otherwise the flags of one answer could be read as part
    // of the next. Copying at most 15 characters into the zeroed field keeps the name terminated.
    auto req = [&](unsigned long request, struct ifreq* ifr) {
        memset(ifr, 0, sizeof(*ifr));
        memcpy(ifr->ifr_name, name, strnlen(name, IFNAMSIZ - 1));
        return ioctl(s, request, ifr) == 0;
    };
    struct ifreq ifr;
    if (req(SIOCGIFFLAGS, &ifr)) {
        st.exists = true;
        st.up = (ifr.ifr_flags & IFF_UP) != 0;
    }
    // This request fails for an interface without an IPv4 address, which leaves addr empty. The
    // DHCP check relies on that to tell "no address" from a wrong one.
    if (req(SIOCGIFADDR, &ifr)) st.addr = ipv4_text(reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
    if (req(SIOCGIFNETMASK, &ifr))
        st.mask = ipv4_text(reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr.s_addr);
    if (req(SIOCGIFMTU, &ifr)) st.mtu = ifr.ifr_mtu;
    if (req(SIOCGIFHWADDR, &ifr)) memcpy(st.mac, ifr.ifr_hwaddr.sa_data, 6);
    if (req(SIOCGIFTXQLEN, &ifr)) st.txqlen = ifr.ifr_qlen;
    close(s);
    return st;
}

// Opens a device with its log captured; the log goes to *log.
int open_logged(tuntap_dev* dev, std::string* log, const char* name, const char* mode, const char* ip,
                const char* mask, const char* mac, int mtu) {
    *dev = tuntap_dev{};
    // The capture has to begin before the open, since tuntap_open reports on standard output as it
    // goes. The device was zeroed first, so fields that a failed open leaves unwritten read as
    // zero and not as stack contents.
    stdout_capture cap;
    const int fd = tuntap_open(dev, name, mode, ip, mask, mac, mtu);
    *log = cap.take();
    return fd;
}

// How many descriptors the process holds: one leaked by a failed open shows here.
int open_fd_count() {
    // The listing also holds ".", ".." and the descriptor opendir itself uses, so the result is
    // higher than the true number by a fixed amount. Compare two results with each other, never
    // one with an expected count.
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Static address, MTU, MAC read-back, queue length and the address read back, as any
// configuration route must leave them.
void check_static_edge0(findings& f, const char* route) {
    // The "Bringing up", "Setting MAC" and "ifconfig address" lines are traced at this level; with
    // a quieter one the log checks below would find nothing.
    traceLevel = TRACE_INFO;
    tuntap_dev dev;
    std::string log;
    // The null MAC skips the MAC step, so the interface keeps the address the kernel gave it, and
    // the checks below compare against that instead of a fixed value.
    const int fd = open_logged(&dev, &log, "edge0", "static", "10.1.2.3", "255.255.255.0", nullptr, 1400);
    f.check(fd >= 0 && fd == dev.fd, "%s: tuntap_open gave %d (fd %d)", route, fd, dev.fd);
    f.check(strcmp(dev.dev_name, "edge0") == 0, "%s: dev_name '%s'", route, dev.dev_name);
    const iface_state st = query_iface("edge0");
    f.check(st.addr == "10.1.2.3", "%s: address '%s'", route, st.addr.c_str());
    f.check(st.mask == "255.255.255.0", "%s: netmask '%s'", route, st.mask.c_str());
    f.check(st.mtu == 1400, "%s: mtu %d", route, st.mtu);
    f.check(st.up, "%s: interface not up", route);
    // The kernel's default is 1000 and tuntap_open asks for 2048, so a value above 1000 shows that
    // the request took effect.
    f.check(st.txqlen > 1000, "%s: txqueuelen %d", route, st.txqlen);
    // The literal supplies six zero bytes: five written out and its terminator. Without the second
    // comparison, two failed reads would agree, because both buffers start as zeros.
    f.check(memcmp(st.mac, dev.mac_addr, 6) == 0 && memcmp(st.mac, "\0\0\0\0\0", 6) != 0,
            "%s: mac_addr %s, kernel %s", route, mac_text(dev.mac_addr).c_str(), mac_text(st.mac).c_str());
    // These two fields are converted from the arguments, not read from the kernel, so they are
    // checked apart from the address and mask query_iface returned.
    f.check(dev.ip_addr == inet_addr("10.1.2.3") && dev.device_mask == inet_addr("255.255.255.0"),
            "%s: ip_addr/device_mask %08x/%08x", route, dev.ip_addr, dev.device_mask);
    // tuntap_open composes this text whichever way it configures the interface, so the same line
    // is expected on the route that never starts ifconfig.
    f.check(contains(log, "Bringing up: /sbin/ifconfig edge0 10.1.2.3 netmask 255.255.255.0 mtu 1400 up"),
            "%s: log lacks the bring-up line:\n%s", route, log.c_str());
    f.check(!contains(log, "Setting MAC"), "%s: MAC command without a MAC:\n%s", route, log.c_str());
    f.check(contains(log, "Interface edge0 has MAC " + mac_text(st.mac)), "%s: log lacks the MAC line:\n%s", route,
            log.c_str());

    dev.ip_addr = 0;
    stdout_capture cap;
    const uint32_t got = tuntap_get_address(&dev);
    log = cap.take();
    f.check(got == inet_addr("10.1.2.3") && dev.ip_addr == got, "%s: tuntap_get_address gave %s", route,
            ipv4_text(got).c_str());
    f.check(contains(log, "ifconfig address = 10.1.2.3"), "%s: address log:\n%s", route, log.c_str());
    f.check(tuntap_close(&dev) == 0, "%s: close failed", route);
    // The interface is not persistent, so it goes away with its last descriptor. That also frees
    // the name edge0, which check_pattern_mac_dhcp needs when it runs next in the same namespace.
    f.check(!query_iface("edge0").exists, "%s: edge0 still exists after close", route);
}

// A pattern name, a MAC and DHCP mode through the same route.
void check_pattern_mac_dhcp(findings& f, const char* route) {
    traceLevel = TRACE_INFO;
    tuntap_dev a, b;
    std::string log;
    // The kernel puts the lowest free number in place of %d. This device stays open to the end of
    // the function, so it holds edge0 and the later opens get the numbers after it.
    const int fa = open_logged(&a, &log, "edge%d", "static", "10.1.2.3", "255.255.255.0", "02:00:00:00:00:01", 1400);
    f.check(fa >= 0 && strcmp(a.dev_name, "edge0") == 0, "%s: first edge%%d gave %d '%s'", route, fa, a.dev_name);
    // The query uses the completed name from dev_name; the pattern itself names no interface.
    const iface_state st = query_iface(a.dev_name);
    const uint8_t want[6] = {0x02, 0, 0, 0, 0, 0x01};
    f.check(memcmp(st.mac, want, 6) == 0 && memcmp(a.mac_addr, want, 6) == 0, "%s: MAC kernel %s, mac_addr %s", route,
            mac_text(st.mac).c_str(), mac_text(a.mac_addr).c_str());
    f.check(st.addr == "10.1.2.3" && st.mtu == 1400 && st.up, "%s: %s configured as %s mtu %d", route, a.dev_name,
            st.addr.c_str(), st.mtu);
    f.check(contains(log, "Setting MAC: /sbin/ifconfig edge0 hw ether 02:00:00:00:00:01"), "%s: MAC log:\n%s", route,
            log.c_str());
    f.check(contains(log, "Interface edge0 has MAC 02:00:00:00:00:01"), "%s: MAC line:\n%s", route, log.c_str());

    // DHCP mode: no netmask is given and the address 0.0.0.0 leaves the interface without one,
    // which reads back as the all-ones value.
    const int fb = open_logged(&b, &log, "edge%d", "dhcp", "0.0.0.0", "255.255.255.0", "", 1280);
    // The name edge1 shows that the number was chosen while edge0 was still held. The MAC passed
    // was the empty string, which must count as no MAC just as a null pointer does.
    f.check(fb >= 0 && strcmp(b.dev_name, "edge1") == 0, "%s: second edge%%d gave %d '%s'", route, fb, b.dev_name);
    const iface_state sb = query_iface(b.dev_name);
    f.check(sb.addr.empty() && sb.mtu == 1280 && sb.up, "%s: dhcp interface has '%s' mtu %d", route, sb.addr.c_str(),
            sb.mtu);
    f.check(contains(log, "Bringing up: /sbin/ifconfig edge1 0.0.0.0 mtu 1280 up"), "%s: dhcp log:\n%s", route,
            log.c_str());
    f.check(!contains(log, "Setting MAC"), "%s: empty MAC ran a command:\n%s", route, log.c_str());
    // On the ifconfig route this also needs the address selection to pass over an "inet6" line: it
    // searches for "inet" followed by a blank, so "inet6 fe80::1" does not match.
    f.check(tuntap_get_address(&b) == 0xFFFFFFFFu && b.ip_addr == 0xFFFFFFFFu, "%s: dhcp address read back as %08x",
            route, b.ip_addr);

    // A MAC the host refuses (multicast) leaves the interface's own, which is what the edge uses.
    tuntap_dev c;
    // The lowest bit of the first byte marks a group address, and 0x03 has it set. The open must
    // still succeed, because a refused setting is reported and the configuration goes on.
    const int fc = open_logged(&c, &log, "edge%d", "static", "10.1.3.3", "255.255.255.0", "03:00:00:00:00:01", 1400);
    const iface_state sc = query_iface(c.dev_name);
    // Comparing with the kernel's value shows that mac_addr was read back after the attempt and
    // not copied from the argument.
    f.check(fc >= 0 && c.mac_addr[0] != 0x03 && memcmp(sc.mac, c.mac_addr, 6) == 0,
            "%s: refused MAC: mac_addr %s, kernel %s", route, mac_text(c.mac_addr).c_str(), mac_text(sc.mac).c_str());

    // A failed attach leaves fd at -1, and such a device has nothing to close.
    for (tuntap_dev* d : {&a, &b, &c})
        if (d->fd >= 0) tuntap_close(d);
}

// The mount point that holds /sbin/ifconfig (through any /sbin symbolic link).
std::string ifconfig_dir() {
    char real[PATH_MAX];
    // An empty result means there is no ifconfig to hide. Resolving links matters because a mount
    // must cover the directory that really holds the program: where /sbin links to /usr/sbin,
    // "/usr/sbin/ifconfig" is cut at its last slash to "/usr/sbin".
    if (realpath("/sbin/ifconfig", real) == nullptr) return "";
    std::string dir(real);
    return dir.substr(0, dir.rfind('/'));
}

// A file that cannot be opened reads as empty text, so an argument log that was never written
// compares as "no command ran" and the mismatch is reported with the expected lines.
std::string read_file(const std::string& path) {
    std::string text;
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, n);
    fclose(fp);
    return text;
}

// Opening with "w" replaces earlier contents, so one path can serve row after row. The file is
// closed before anyone runs it, since Linux refuses to execute a file that is open for writing.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr) return;
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    chmod(path.c_str(), mode);
}

}  // namespace

// Runs a command (here `ip`, the host's own view of the interface) and returns its output.
std::string command_output(const std::string& cmd) {
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

// The interface must be configured on a host without net-tools: the program's directory is
// hidden, and the same settings must arrive.
TEST(Tuntap, ConfiguresWithoutIfconfig) {
    run_isolated(true, [](findings& f) {
        const std::string dir = ifconfig_dir();
        if (!dir.empty() && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
            f.check(false, "cannot hide %s", dir.c_str());
            return;
        }
        f.check(access("/sbin/ifconfig", F_OK) != 0, "/sbin/ifconfig still visible");
        check_static_edge0(f, "netlink");
        check_pattern_mac_dhcp(f, "netlink");
    });
}

// What `ip` reports after an open: address with its prefix and broadcast, MTU, MAC and state; an
// IPv6 address added through the family-taking call; and the refusals of values the kernel cannot
// take.
TEST(Tuntap, IpSeesAddressesMtuAndState) {
    if (access("/bin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no ip (iproute2) here";
    run_isolated(false, [](findings& f) {
        struct {
            const char* mask;
            const char* inet;   // what `ip -o -4 addr` shows, empty for no address
        } const cases[] = {
            {"255.255.255.0", "inet 10.1.2.3/24 brd 10.1.2.255 "},
            {"255.255.0.0", "inet 10.1.2.3/16 brd 10.1.255.255 "},
            {"255.255.255.252", "inet 10.1.2.3/30 brd 10.1.2.3 "},
            {"255.255.255.255", "inet 10.1.2.3/32 "},
            {"255.0.255.0", ""},   // not contiguous: refused with a warning, no address
        };
        for (const auto& c : cases) {
            tuntap_dev dev;
            std::string log;
            traceLevel = TRACE_NORMAL;
            const int fd = open_logged(&dev, &log, "edge0", "static", "10.1.2.3", c.mask, "02:00:00:00:00:2a", 1420);
            f.check(fd >= 0, "open with mask %s failed:\n%s", c.mask, log.c_str());
            if (fd < 0) continue;
            const std::string v4 = command_output("ip -o -4 addr show dev edge0");
            if (c.inet[0] != '\0') f.check(contains(v4, c.inet), "mask %s: ip shows '%s'", c.mask, v4.c_str());
            else
                f.check(!contains(v4, "inet ") && contains(log, "WARNING: edge0: not a netmask: 255.0.255.0"),
                        "mask %s: ip shows '%s', log:\n%s", c.mask, v4.c_str(), log.c_str());
            const std::string link = command_output("ip -o link show dev edge0");
            f.check(contains(link, "mtu 1420 ") && contains(link, ",UP") && contains(link, "link/ether 02:00:00:00:00:2a "),
                    "mask %s: link '%s'", c.mask, link.c_str());
            tuntap_close(&dev);
        }

        tuntap_dev dev;
        std::string log;
        if (open_logged(&dev, &log, "edge0", "static", "10.1.2.3", "255.255.255.0", nullptr, 1400) < 0) {
            f.check(false, "open failed:\n%s", log.c_str());
            return;
        }
        f.check(netlink_add_address_text("edge0", AF_INET6, "fd00:1::7", 64) == 0, "IPv6 add failed: %s",
                strerror(errno));
        const std::string v6 = command_output("ip -o -6 addr show dev edge0 scope global");
        f.check(contains(v6, "inet6 fd00:1::7/64 "), "ip -6 shows '%s'", v6.c_str());
#ifdef RYX_HAVE_MNL
        f.check(netlink_add_address_text("edge0", AF_INET, "10.9.9.9", 24) == 0, "second IPv4 add failed: %s",
                strerror(errno));
        const std::string v4 = command_output("ip -o -4 addr show dev edge0");
        f.check(contains(v4, "10.1.2.3/24") && contains(v4, "10.9.9.9/24"), "ip -4 shows '%s'", v4.c_str());
#endif
        // The address read back is the interface's first.
        const uint32_t got = tuntap_get_address(&dev);
        f.check(got == inet_addr("10.1.2.3"), "read back %08x", got);

        struct {
            int family;
            const char* text;
            unsigned prefix;
            const char* ifname;
            int err;
        } const refused[] = {
            {AF_INET6, "10.1.2.3", 64, "edge0", EINVAL},
            {AF_INET, "fd00::1", 24, "edge0", EINVAL},
            {AF_INET, "10.1.2.3", 33, "edge0", EINVAL},
            {AF_INET6, "fd00::1", 129, "edge0", EINVAL},
            {AF_UNIX, "10.1.2.3", 24, "edge0", EINVAL},
            {AF_INET, "10.1.2.3", 24, "nosuchif0", ENODEV},
        };
        for (const auto& r : refused) {
            errno = 0;
            const int rc = netlink_add_address_text(r.ifname, r.family, r.text, r.prefix);
            f.check(rc == -1 && errno == r.err, "%s/%u on %s: rc %d errno %d, want %d", r.text, r.prefix, r.ifname, rc,
                    errno, r.err);
        }
        f.check(netlink_set_mtu("edge0", 10) == -1 && errno == EINVAL, "an MTU of 10 was taken");
        f.check(netlink_set_mtu("nosuchif0", 1400) == -1 && errno == ENODEV, "MTU of a missing interface");
        tuntap_close(&dev);
    });
}

// A recording stand-in for /sbin/ifconfig is never started, whatever the name, address or MAC
// holds, and the address read back is the kernel's, not some program's output.
TEST(Tuntap, RunsNoProgram) {
    run_isolated(true, [](findings& f) {
        char tmpl[] = "/tmp/tuntap_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            f.check(false, "mkdtemp failed");
            return;
        }
        const std::string dir = tmpl, log_path = dir + "/argv", fake = dir + "/ifconfig";
        // Runs however the child leaves this scope: nothing of the test stays under /tmp.
        struct remove_dir {
            const std::string& path;
            ~remove_dir() {
                umount("/sbin/ifconfig");
                for (const char* name : {"argv", "ifconfig", "PWN", "PWN2", "PWN3"})
                    unlink((path + "/" + name).c_str());
                if (chdir("/") == 0) rmdir(path.c_str());
            }
        } const cleanup{dir};
        write_file(fake,
                   "#!/bin/sh\n"
                   "echo \"$@\" >> '" + log_path + "'\n"
                   "echo '        inet addr:10.9.8.7  Bcast:10.9.8.255  Mask:255.255.255.0'\n",
                   0755);
        if (access("/sbin/ifconfig", F_OK) == 0 && mount(fake.c_str(), "/sbin/ifconfig", nullptr, MS_BIND, nullptr) != 0) {
            f.check(false, "cannot bind the stand-in over /sbin/ifconfig: %s", strerror(errno));
            return;
        }
        if (chdir(dir.c_str()) != 0) f.check(false, "chdir failed");

        struct {
            const char* name;
            const char* mode;
            const char* ip;
            const char* mac;
            uint32_t read_back;   // network order
        } const opens[] = {
            {"edge0", "static", "10.1.2.3", nullptr, inet_addr("10.1.2.3")},
            {"edge0", "dhcp", "0.0.0.0", "", 0xFFFFFFFFu},
            {"edge0", "DHCP", "10.1.4.3", nullptr, inet_addr("10.1.4.3")},
            {"edge%d", "static", "10.1.2.3", "02:00:00:00:00:01", inet_addr("10.1.2.3")},
            // Shell syntax in a name, a MAC or an address reaches nothing that could run it.
            {"e;id>PWN", "static", "10.1.2.3 up;touch PWN2", "02:00:00:00:00:01 ; touch PWN3", 0xFFFFFFFFu},
        };
        for (const auto& o : opens) {
            tuntap_dev dev;
            std::string log;
            const int fd = open_logged(&dev, &log, o.name, o.mode, o.ip, "255.255.255.0", o.mac, 1400);
            f.check(fd >= 0, "open %s/%s failed", o.name, o.mode);
            if (fd < 0) continue;
            const uint32_t got = tuntap_get_address(&dev);
            f.check(got == o.read_back, "open %s/%s read back %08x, want %08x", o.name, o.mode, got, o.read_back);
            tuntap_close(&dev);
        }
        f.check(read_file(log_path).empty(), "a program ran: %s", read_file(log_path).c_str());
        for (const char* planted : {"PWN", "PWN2", "PWN3"})
            f.check(access((dir + "/" + planted).c_str(), F_OK) != 0, "a shell ran: %s exists", planted);
    });
}

TEST(Tuntap, RefusedOpensLeakNothing) {
    run_isolated(true, [](findings& f) {
        // The baseline is taken before the first attempt and serves both failures below, so a
        // descriptor lost in either one would show as a higher count.
        const int before = open_fd_count();
        tuntap_dev dev;
        std::string log;
        // The kernel refuses blanks in interface names: the attach fails, the clone device closes.
        int fd = open_logged(&dev, &log, "edge 0", "static", "10.1.2.3", "255.255.255.0", nullptr, 1400);
        f.check(fd == -1, "a name with a blank opened as %d", fd);
        // The attach failure is reported through the trace and a missing clone device through
        // printf. The text checked here stops before the error, which is left to the kernel.
        f.check(contains(log, "ERROR: ioctl() ["), "attach failure log:\n%s", log.c_str());
        f.check(open_fd_count() == before, "descriptor leaked: %d -> %d", before, open_fd_count());
        // The shorter name is queried too, in case the request had been cut at the blank and
        // created "edge" instead.
        f.check(!query_iface("edge").exists && !query_iface("edge 0").exists, "an interface appeared");

        // No clone device at all.
        if (mount("tmpfs", "/dev/net", "tmpfs", 0, "size=4k") != 0) {
            f.check(false, "cannot hide /dev/net: %s", strerror(errno));
            return;
        }
        fd = open_logged(&dev, &log, "edge0", "static", "10.1.2.3", "255.255.255.0", nullptr, 1400);
        f.check(fd == -1, "open without /dev/net/tun gave %d", fd);
        f.check(contains(log, "ERROR: ioctl() [No such file or directory][2]"), "open failure line:\n%s", log.c_str());
        f.check(open_fd_count() == before, "descriptor leaked after a failed open");
    });
}

// Frames in and out of the real device: an ARP request written to the TAP is answered by the
// host's stack, and the answer is read back as a bare Ethernet frame.
TEST(Tuntap, ReadsAndWritesWholeFrames) {
    run_isolated(false, [](findings& f) {
        tuntap_dev dev;
        std::string log;
        if (open_logged(&dev, &log, "edge0", "static", "10.1.2.3", "255.255.255.0", nullptr, 1400) < 0) {
            f.check(false, "open failed:\n%s", log.c_str());
            return;
        }
        const uint8_t asker[6] = {0x02, 0, 0, 0, 0, 0x99};
        uint8_t req[42] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, asker[0], asker[1], asker[2], asker[3], asker[4],
                           asker[5], 0x08, 0x06,
                           0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};   // Ethernet/IPv4, request
        memcpy(req + 22, asker, 6);
        const uint32_t sender_ip = inet_addr("10.1.2.4"), target_ip = inet_addr("10.1.2.3");
        memcpy(req + 28, &sender_ip, 4);
        memcpy(req + 38, &target_ip, 4);
        f.check(tuntap_write(&dev, req, sizeof(req)) == static_cast<int>(sizeof(req)), "write failed");

        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            pollfd p{dev.fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t frame[2048];
            const int n = tuntap_read(&dev, frame, sizeof(frame));
            // Other frames (IPv6 neighbour discovery and the like) may come first.
            if (n >= 42 && frame[12] == 0x08 && frame[13] == 0x06 && frame[21] == 2) {
                answered = true;
                f.check(memcmp(frame, asker, 6) == 0, "reply not addressed to the asker");
                f.check(memcmp(frame + 6, dev.mac_addr, 6) == 0, "reply not from the interface's MAC");
                f.check(memcmp(frame + 28, &target_ip, 4) == 0, "reply for another address");
            }
        }
        f.check(answered, "no ARP reply read from the device");
        tuntap_close(&dev);
    });
}

// Lanes: a multi-queue device hands every frame of one flow to the same queue and spreads many
// flows over several queues; a frame written to any queue reaches the host's stack. Asking for one
// queue keeps the device as it always was, and then no second queue can be attached.
TEST(Tuntap, MultiQueueKeepsEachFlowOnOneQueue) {
    run_isolated(false, [](findings& f) {
        constexpr int QUEUES = 4, FLOWS = 16, PER_FLOW = 4;
        tuntap_dev single{};
        std::string log;
        if (open_logged(&single, &log, "edge1", "static", "10.1.3.3", "255.255.255.0", nullptr, 1400) < 0) {
            f.check(false, "single-queue open failed:\n%s", log.c_str());
            return;
        }
        f.check(!single.multi_queue, "one queue asked for, a multi-queue device made");
        const int refused = tuntap_open_queue(&single);
        f.check(refused == -1, "a second queue attached to a single-queue device (%d)", refused);
        if (refused >= 0) close(refused);
        tuntap_close(&single);

        tuntap_dev dev{};
        dev.want_queues = QUEUES;
        dev.want_offloads = 1;   // the queues must carry the same virtio-net header as the first
        stdout_capture cap;
        const int first = tuntap_open(&dev, "edge0", "static", "10.1.2.3", "255.255.255.0", nullptr, 1400);
        log = cap.take();
        if (first < 0 || !dev.multi_queue) {
            f.check(false, "multi-queue open gave %d (multi_queue %d):\n%s", first, dev.multi_queue, log.c_str());
            return;
        }
        tuntap_drop_offloads(&dev);   // plain frames, so the flows' frames are read one by one
        tuntap_dev queue[QUEUES];
        queue[0] = dev;
        for (int q = 1; q < QUEUES; ++q) {
            queue[q] = dev;
            queue[q].fd = tuntap_open_queue(&dev);
            f.check(queue[q].fd >= 0, "queue %d not attached", q);
            if (queue[q].fd < 0) return;
        }

        // Each flow is a socket of its own sending to the segment's broadcast address (no ARP
        // needed), told apart on the device by its source port.
        int socks[FLOWS];
        uint16_t ports[FLOWS];
        for (int i = 0; i < FLOWS; ++i) {
            socks[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(socks[i], SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_addr.s_addr = inet_addr("10.1.2.3");
            f.check(bind(socks[i], reinterpret_cast<sockaddr*>(&me), sizeof(me)) == 0, "bind: %s", strerror(errno));
            socklen_t len = sizeof(me);
            getsockname(socks[i], reinterpret_cast<sockaddr*>(&me), &len);
            ports[i] = ntohs(me.sin_port);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = inet_addr("10.1.2.255");
        for (int k = 0; k < PER_FLOW; ++k)
            for (int i = 0; i < FLOWS; ++i) {
                const uint8_t payload[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(k)};
                sendto(socks[i], payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }

        int queue_of[FLOWS], next_seq[FLOWS];
        for (int i = 0; i < FLOWS; ++i) queue_of[i] = -1, next_seq[i] = 0;
        int got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < FLOWS * PER_FLOW && std::chrono::steady_clock::now() < deadline) {
            pollfd p[QUEUES];
            for (int q = 0; q < QUEUES; ++q) p[q] = {queue[q].fd, POLLIN, 0};
            if (poll(p, QUEUES, 100) <= 0) continue;
            for (int q = 0; q < QUEUES; ++q) {
                if (!(p[q].revents & POLLIN)) continue;
                uint8_t frame[2048];
                const int n = tuntap_read(&queue[q], frame, sizeof(frame));
                // IPv4 (no options), UDP to port 9, two bytes of payload: flow, sequence.
                if (n < 44 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 17 || frame[36] != 0 ||
                    frame[37] != 9)
                    continue;
                const uint16_t sport = static_cast<uint16_t>(frame[34] << 8 | frame[35]);
                int i = 0;
                while (i < FLOWS && ports[i] != sport) ++i;
                if (i == FLOWS) continue;
                ++got;
                f.check(queue_of[i] < 0 || queue_of[i] == q, "flow %d on queues %d and %d", i, queue_of[i], q);
                f.check(frame[43] == next_seq[i], "flow %d: frame %d came as frame %d", i, frame[43], next_seq[i]);
                queue_of[i] = q;
                ++next_seq[i];
            }
        }
        f.check(got == FLOWS * PER_FLOW, "%d of %d frames read", got, FLOWS * PER_FLOW);
        int used = 0;
        for (int q = 0; q < QUEUES; ++q) {
            bool any = false;
            for (int i = 0; i < FLOWS; ++i) any = any || queue_of[i] == q;
            used += any ? 1 : 0;
        }
        f.check(used > 1, "%d flows all on one queue", FLOWS);

        // An ARP request written to the last queue is answered by the host's stack.
        const uint8_t asker[6] = {0x02, 0, 0, 0, 0, 0x99};
        uint8_t req[42] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, asker[0], asker[1], asker[2], asker[3], asker[4],
                           asker[5], 0x08, 0x06,
                           0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        memcpy(req + 22, asker, 6);
        const uint32_t sender_ip = inet_addr("10.1.2.4"), target_ip = inet_addr("10.1.2.3");
        memcpy(req + 28, &sender_ip, 4);
        memcpy(req + 38, &target_ip, 4);
        f.check(tuntap_write(&queue[QUEUES - 1], req, sizeof(req)) == static_cast<int>(sizeof(req)), "write failed");
        bool answered = false;
        const auto reply_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answered && std::chrono::steady_clock::now() < reply_deadline) {
            pollfd p[QUEUES];
            for (int q = 0; q < QUEUES; ++q) p[q] = {queue[q].fd, POLLIN, 0};
            if (poll(p, QUEUES, 100) <= 0) continue;
            for (int q = 0; q < QUEUES; ++q) {
                if (!(p[q].revents & POLLIN)) continue;
                uint8_t frame[2048];
                const int n = tuntap_read(&queue[q], frame, sizeof(frame));
                if (n >= 42 && frame[12] == 0x08 && frame[13] == 0x06 && frame[21] == 2 &&
                    memcmp(frame, asker, 6) == 0)
                    answered = true;
            }
        }
        f.check(answered, "no ARP reply to a frame written on queue %d", QUEUES - 1);
        for (int i = 0; i < FLOWS; ++i) close(socks[i]);
        for (int q = QUEUES - 1; q >= 0; --q) close(queue[q].fd);
    });
}
