// Load generator for the supernode: one process plays up to a few million edges on loopback against
// one or more real supernodes. Edges share sockets (--edges-per-socket, each socket carrying edges
// of distinct communities, told apart by the community of what arrives) and the sockets spread over
// several source addresses (127.0.0.1, .2, ...), so 100,000 edges need a few thousand descriptors
// and no source address runs out of ports. The edges register at their interval (the
// first round spread over one interval), then each (or --broadcasters of them) sends one broadcast frame; every edge that gets
// a relayed copy queries the supernode for the sender at once, as a real edge does on first
// contact; and a background of unicast frames is relayed between random members of a community.
//
// It measures what the supernode costs and how it answers: CPU (cores, and per 1,000 edges) and
// RSS per edge from /proc, REGISTER_SUPER_ACK and PEER_INFO latency (p50/p99/max), answers that
// never came, relayed copies that never arrived, and the supernode's own drop counters (console)
// beside the kernel's UDP receive-buffer errors. Figures are printed (and with --markdown appended
// to a file), never asserted.
//
//   sn_load --spawn build/supernode/supernode --edges 10000 --communities 200
//   sn_load --spawn build/supernode/supernode --spawn-threads 4 --edges 100000 --communities 2000
//   sn_load --supernode 127.0.0.1:7654 --console 5645 --pid 1234
//           --supernode 127.0.0.1:7664 --console 5655 --pid 1240 ...   (several supernodes, one line)
//
// With several supernodes, the members of each community are spread over all of them (edge i,
// in community i mod C, uses supernode (i / C) mod S for everything);
// queries for and frames to edges of other supernodes count as answered or delivered only if the
// supernodes share their registrations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <array>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wire/codec.h"

namespace {

struct options {
    unsigned edges = 10000;
    unsigned communities = 200;
    unsigned interval = 10;        // registration interval, seconds
    unsigned duration = 20;        // broadcast phase, seconds (after the first registration round)
    unsigned relay_rate = 2000;    // background unicast frames per second, all edges together
    unsigned frame_bytes = 200;    // payload of a background frame
    std::vector<sockaddr_in> supernodes;
    std::vector<int> consoles;     // console ports on 127.0.0.1, one per supernode (optional)
    std::vector<pid_t> pids;       // supernode processes, for CPU and RSS (optional)
    const char* spawn = nullptr;   // start one supernode from this binary
    unsigned spawn_threads = 0;    // -T for the spawned supernode (0: its default)
    unsigned edges_per_socket = 0; // 0: one while edges <= 10,000, else enough for 10,000 sockets
    unsigned sources = 0;          // loopback source addresses (0: one per 10,000 sockets)
    unsigned broadcasters = 0;     // edges that send their first broadcast (0: every edge)
    unsigned gen_threads = 1;      // the generator's own threads
    const char* markdown = nullptr;
    unsigned seed = 1;
};

// Monotonic time, so a change of the wall clock during a run shifts neither the send schedule nor
// a latency. Every due time and latency in main is a difference of these values.
uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Puts the low 24 bits of the edge index into the last three bytes: edge 70000 (0x011170) becomes
// 02:4c:00:01:11:70. parse caps the edge count at 2^20, so no two edges share an address.
// index_of_mac is the inverse, and the two must change together.
void mac_of(uint8_t* mac, unsigned i) {
    const uint8_t m[6] = {0x02, 0x4c, 0x00, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i)};
    memcpy(mac, m, 6);
}

// Returns -1 for an address without the generator's prefix. Any other result can be as large as
// 2^24 - 1, so a caller that indexes edges with it has to compare it with the edge count first.
long index_of_mac(const uint8_t* mac) {
    if (mac[0] != 0x02 || mac[1] != 0x4c || mac[2] != 0) return -1;
    return (static_cast<long>(mac[3]) << 16) | (mac[4] << 8) | mac[5];
}

// Community 7 becomes "load00007". The field is zeroed first because all of it goes into the
// header, so the bytes after the name must not hold leftovers from the stack.
void community_of(community_t out, unsigned c) {
    memset(out, 0, RYX_COMMUNITY_SIZE);
    snprintf(reinterpret_cast<char*>(out), RYX_COMMUNITY_SIZE, "load%05u", c);
}

// Both values are as /proc gives them at one moment; cpu_s counts from the start of the process,
// so a cost is the difference between two samples.
struct proc_sample {
    double cpu_s = 0;    // user + system seconds
    long rss_kb = 0;
};

// Reads /proc/PID/stat and /proc/PID/status. A file that cannot be opened or parsed leaves its
// value at 0 and reports no error.
proc_sample sample(pid_t pid) {
    proc_sample s;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    if (FILE* f = fopen(path, "r")) {
        char buf[1024];
        const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = '\0';
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last ')' in the line. p + 2 then skips the parenthesis and
        // the space after it.
        const char* p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        // Fields after the command: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
        if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            s.cpu_s = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    if (FILE* f = fopen(path, "r")) {
        char line[256];
        while (fgets(line, sizeof(line), f) != nullptr)
            if (sscanf(line, "VmRSS: %ld", &s.rss_kb) == 1) break;
        fclose(f);
    }
    return s;
}

// The kernel prints two "Udp:" lines, column names and then values. They are walked in step and
// the value is taken where the name matches, so the column's position does not matter. Returns -1
// when the file or the column is not there.
long udp_rcvbuf_errors() {
    FILE* f = fopen("/proc/net/snmp", "r");
    if (f == nullptr) return -1;
    char head[1024], vals[1024];
    long result = -1;
    while (fgets(head, sizeof(head), f) != nullptr) {
        if (strncmp(head, "Udp:", 4) != 0) continue;
        if (fgets(vals, sizeof(vals), f) == nullptr) break;
        // Both lines are split at the same time, so each needs its own strtok_r position.
        char *hs, *vs;
        char* h = strtok_r(head, " \n", &hs);
        char* v = strtok_r(vals, " \n", &vs);
        while (h != nullptr && v != nullptr) {
            if (strcmp(h, "RcvbufErrors") == 0) result = atol(v);
            h = strtok_r(nullptr, " \n", &hs);
            v = strtok_r(nullptr, " \n", &vs);
        }
        break;
    }
    fclose(f);
    return result;
}

// The statistics text of a supernode console, or "" when it does not answer within a second.
std::string console_stats(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // UDP gives no sign that a request was lost, so the receive has to time out. spawn_supernode
    // relies on this second as the pause between its attempts.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    if (sendto(fd, "stats", 5, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 5) {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// The key must follow a newline and be followed by a space, so "dropped" cannot match inside a
// longer name. A key on the very first line of the text is therefore not found. Returns -1 for a
// missing key, which includes the empty text of a silent console.
long stat_field(const std::string& text, const char* key) {
    const std::string k = std::string("\n") + key + " ";
    const size_t at = text.find(k);
    if (at == std::string::npos) return -1;
    return atol(text.c_str() + at + k.size());
}

// Takes a numeric IPv4 address and a port; host names are not resolved. *out is overwritten even
// when the result is false, so use it only after true.
bool parse_hostport(const char* text, sockaddr_in* out) {
    const char* colon = strrchr(text, ':');
    if (colon == nullptr) return false;
    const std::string host(text, static_cast<size_t>(colon - text));
    const int port = atoi(colon + 1);
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return port > 0 && port < 65536 && inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Accepts decimal text that is consumed to its end and lies in lo..hi, both included. "12x", an
// empty string and an overflowing number are refused, and *out then keeps its value.
bool parse_unsigned(const char* text, unsigned* out, unsigned lo, unsigned hi) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

void usage(FILE* to) {
    fprintf(to,
            "sn_load - plays many edges on loopback against real supernodes\n\n"
            "sn_load (--spawn <supernode binary> | --supernode <ip:port> [--console <port>] [--pid <pid>] ...)\n"
            "        [--edges N] [--communities N] [--interval S] [--duration S] [--relay-rate N]\n"
            "        [--frame-bytes N] [--seed N] [--markdown FILE] [--spawn-threads N]\n"
            "        [--edges-per-socket N] [--sources N] [--broadcasters N] [--gen-threads N]\n");
}

int parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&](bool ok) {
            if (!ok) fprintf(stderr, "sn_load: bad or missing value for %s\n", a.c_str());
            return ok;
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        }
        bool ok = v != nullptr;
        if (a == "--edges") ok = ok && parse_unsigned(v, &o->edges, 2, 1u << 24);
        else if (a == "--spawn-threads") ok = ok && parse_unsigned(v, &o->spawn_threads, 1, 256);
        else if (a == "--edges-per-socket") ok = ok && parse_unsigned(v, &o->edges_per_socket, 1, 1u << 20);
        else if (a == "--sources") ok = ok && parse_unsigned(v, &o->sources, 1, 250);
        else if (a == "--gen-threads") ok = ok && parse_unsigned(v, &o->gen_threads, 1, 64);
        else if (a == "--broadcasters") ok = ok && parse_unsigned(v, &o->broadcasters, 1, 1u << 24);
        else if (a == "--communities") ok = ok && parse_unsigned(v, &o->communities, 1, 1u << 20);
        else if (a == "--interval") ok = ok && parse_unsigned(v, &o->interval, 1, 3600);
        else if (a == "--duration") ok = ok && parse_unsigned(v, &o->duration, 1, 3600);
        else if (a == "--relay-rate") ok = ok && parse_unsigned(v, &o->relay_rate, 0, 10000000);
        else if (a == "--frame-bytes") ok = ok && parse_unsigned(v, &o->frame_bytes, 28, 1400);
        else if (a == "--seed") ok = ok && parse_unsigned(v, &o->seed, 0, 0xffffffffu);
        else if (a == "--supernode") {
            sockaddr_in sa;
            ok = ok && parse_hostport(v, &sa);
            if (ok) o->supernodes.push_back(sa);
        } else if (a == "--console") {
            unsigned p = 0;
            ok = ok && parse_unsigned(v, &p, 1, 65535);
            if (ok) o->consoles.push_back(static_cast<int>(p));
        } else if (a == "--pid") {
            unsigned p = 0;
            ok = ok && parse_unsigned(v, &p, 1, 0x7fffffff);
            if (ok) o->pids.push_back(static_cast<pid_t>(p));
        } else if (a == "--spawn") o->spawn = v;
        else if (a == "--markdown") o->markdown = v;
        else {
            fprintf(stderr, "sn_load: unknown option %s\n", a.c_str());
            usage(stderr);
            return -1;
        }
        if (!need(ok)) return -1;
        ++i;
    }
    if (o->spawn == nullptr && o->supernodes.empty()) {
        usage(stderr);
        return -1;
    }
    if (o->spawn != nullptr && !o->supernodes.empty()) {
        fprintf(stderr, "sn_load: --spawn and --supernode exclude each other\n");
        return -1;
    }
    if (o->communities > o->edges / 2) {
        fprintf(stderr, "sn_load: at least two edges per community\n");
        return -1;
    }
    return 0;
}

// Starts a supernode on a free loopback port pair; its log goes to /dev/null.
pid_t spawn_supernode(options* o) {
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    const int console = port + 1;
    const std::string p = std::to_string(port), c = std::to_string(console),
                      m = std::to_string(o->edges + o->edges / 10 + 16), t = std::to_string(o->spawn_threads);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        if (o->spawn_threads != 0)
            execl(o->spawn, o->spawn, "-f", "-l", p.c_str(), "-t", c.c_str(), "-m", m.c_str(), "-T", t.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(o->spawn, o->spawn, "-f", "-l", p.c_str(), "-t", c.c_str(), "-m", m.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    o->supernodes.push_back(sa);
    o->consoles.push_back(console);
    o->pids.push_back(pid);
    for (int i = 0; i < 100; ++i) {
        if (!console_stats(console).empty()) return pid;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) break;
    }
    fprintf(stderr, "sn_load: the spawned supernode does not answer on 127.0.0.1:%d\n", console);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

// What one worker thread of the generator counted and measured.
struct worker_out {
    uint64_t reg_sent = 0, ack_got = 0, q_sent = 0, pi_got = 0, bcast_sent = 0, copies_got = 0, uni_sent = 0,
             uni_got = 0, uni_flooded = 0, send_fail = 0, copies_expected = 0, other_rx = 0;
    std::vector<uint32_t> ack_us, pi_us;
};

struct edge_t {
    unsigned sock;        // index into the sockets
    unsigned community;
    unsigned sn;
};

struct sock_t {
    int fd;
    uint32_t kernel_drops;   // the kernel's count for this socket, as last reported
};

// The community number of a datagram's header ("load%05u"), or -1.
long community_number(const uint8_t* community) {
    if (memcmp(community, "load", 4) != 0) return -1;
    long v = 0;
    for (int k = 4; k < 9; ++k) {
        if (community[k] < '0' || community[k] > '9') return -1;
        v = v * 10 + (community[k] - '0');
    }
    return community[9] == 0 ? v : -1;
}

// Nearest-rank percentile of microsecond samples, returned in milliseconds, or 0 without samples.
// With 1000 samples p99 gives 0.99 * 999 + 0.5 = 989.51, so index 989; p = 100 gives the last. It
// sorts the caller's vector in place, so the order of arrival is lost.
double pct(std::vector<uint32_t>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (parse(argc, argv, &o) != 0) return 1;
    signal(SIGPIPE, SIG_IGN);

    // Edge i is member i / C of community i % C. A socket carries the edges of one member number
    // in a block of K consecutive communities, so no two edges of one community share a socket
    // (the supernode would take them for one sender) and what arrives names its edge by community.
    const unsigned C = o.communities;
    const unsigned K = std::min(C, o.edges_per_socket != 0 ? o.edges_per_socket
                                                            : o.edges <= 10000 ? 1u : (o.edges + 9999) / 10000);
    const unsigned blocks = (C + K - 1) / K;
    const unsigned members_max = (o.edges + C - 1) / C;
    const unsigned nsock = members_max * blocks;
    const unsigned sources = o.sources != 0 ? o.sources : (nsock + 9999) / 10000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t want = nsock + 64;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = std::min(want, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < want) {
        fprintf(stderr, "sn_load: %u sockets need %lu descriptors, the limit is %lu (try --edges-per-socket)\n", nsock,
                static_cast<unsigned long>(want), static_cast<unsigned long>(rl.rlim_cur));
        return 1;
    }

    pid_t spawned = -1;
    if (o.spawn != nullptr && (spawned = spawn_supernode(&o)) < 0) return 1;
    const unsigned S = static_cast<unsigned>(o.supernodes.size());

    std::vector<proc_sample> base(o.pids.size());
    for (size_t i = 0; i < o.pids.size(); ++i) base[i] = sample(o.pids[i]);
    const long rcvbuf_base = udp_rcvbuf_errors();
    std::vector<long> kdrops_base(o.consoles.size()), dropped_base(o.consoles.size());
    for (size_t i = 0; i < o.consoles.size(); ++i) {
        const std::string t = console_stats(o.consoles[i]);
        kdrops_base[i] = stat_field(t, "kernel_drops");
        dropped_base[i] = stat_field(t, "dropped");
    }

    std::vector<sock_t> socks(nsock);
    for (unsigned k = 0; k < nsock; ++k) {
        sock_t& so = socks[k];
        so.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK + k % sources);   // 127.0.0.1, .2, ...
        if (so.fd < 0 || bind(so.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            fprintf(stderr, "sn_load: socket %u: %s\n", k, strerror(errno));
            return 1;
        }
        const int on = 1;
        (void)setsockopt(so.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
        const int buf = 4 << 20;
        if (K > 1) (void)setsockopt(so.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        so.kernel_drops = 0;
    }
    std::vector<edge_t> edges(o.edges);
    std::vector<std::vector<unsigned>> members(o.communities);
    for (unsigned i = 0; i < o.edges; ++i) {
        edge_t& e = edges[i];
        e.community = i % C;
        e.sock = (i / C) * blocks + e.community / K;
        e.sn = (i / C) % S;   // the members of one community spread over every supernode
        members[e.community].push_back(i);
    }

    std::mt19937 order_rng(o.seed);
    const unsigned nbcast = o.broadcasters != 0 ? std::min(o.broadcasters, o.edges) : o.edges;
    std::vector<unsigned> bcast_order(o.edges);
    for (unsigned i = 0; i < o.edges; ++i) bcast_order[i] = i;
    std::shuffle(bcast_order.begin(), bcast_order.end(), order_rng);

    // Worker threads of the generator: socket k and its edges belong to worker k mod G, which
    // alone sends from it and reads it, so every counter and map below is the worker's own.
    const unsigned G = std::min(o.gen_threads, nsock);
    const uint64_t t0 = now_ns();
    double max_cores = 0;
    auto work = [&](unsigned w, worker_out& R) {
    uint64_t &reg_sent = R.reg_sent, &ack_got = R.ack_got, &q_sent = R.q_sent, &pi_got = R.pi_got,
             &bcast_sent = R.bcast_sent, &copies_got = R.copies_got, &uni_sent = R.uni_sent, &uni_got = R.uni_got,
             &uni_flooded = R.uni_flooded, &send_fail = R.send_fail, &copies_expected = R.copies_expected,
             &other_rx = R.other_rx;
    std::vector<uint64_t> reg_time;                       // by cookie (the worker's sequence number)
    std::unordered_map<uint64_t, uint64_t> query_time;    // receiver << 32 | target -> send time
    std::vector<uint32_t>&ack_us = R.ack_us, &pi_us = R.pi_us;
    ack_us.reserve(o.edges / G * (o.duration / o.interval + 3));
    pi_us.reserve(static_cast<size_t>(o.edges / G) * (o.edges / o.communities));
    auto owned = [&](unsigned i) { return edges[i].sock % G == w; };
    std::mt19937 rng(o.seed + w);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (unsigned k = w; k < nsock; k += G) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = k;
        epoll_ctl(ep, EPOLL_CTL_ADD, socks[k].fd, &ev);
    }

    auto send_to_sn = [&](const edge_t& e, const uint8_t* buf, size_t len) {
        const sockaddr_in& sa = o.supernodes[e.sn];
        if (sendto(socks[e.sock].fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != static_cast<ssize_t>(len)) {
            ++send_fail;
            return false;
        }
        return true;
    };
    auto header = [&](unsigned community, uint8_t type) {
        ryx_common_t c{};
        c.ttl = RYX_DEFAULT_TTL;
        c.msg_type = type;
        community_of(c.community, community);
        return c;
    };
    uint8_t out[2048];
    auto send_register = [&](unsigned i) {
        const ryx_common_t c = header(edges[i].community, MSG_TYPE_REGISTER_SUPER);
        ryx_REGISTER_SUPER_t r{};
        const uint32_t cookie = static_cast<uint32_t>(reg_time.size());
        memcpy(r.cookie, &cookie, 4);
        r.reg_interval = static_cast<uint16_t>(o.interval);
        mac_of(r.edgeMac, i);
        size_t idx = 0;
        encode_REGISTER_SUPER(out, idx, &c, &r);
        reg_time.push_back(now_ns());
        if (send_to_sn(edges[i], out, idx)) ++reg_sent;
        else reg_time.back() = 0;
    };
    auto send_packet = [&](unsigned from, const uint8_t* dst, size_t payload) {
        const ryx_common_t c = header(edges[from].community, MSG_TYPE_PACKET);
        size_t idx = 0;
        encode_common(out, idx, &c);
        encode_uint16(out, idx, 1);   // null transform
        memcpy(out + idx, dst, 6);
        mac_of(out + idx + 6, from);
        out[idx + 12] = 0x08;
        out[idx + 13] = 0x06;
        idx += 14;
        memset(out + idx, 0x5a, payload);
        idx += payload;
        return send_to_sn(edges[from], out, idx);
    };
    auto send_query = [&](unsigned from, unsigned target) {
        const ryx_common_t c = header(edges[from].community, MSG_TYPE_QUERY_PEER);
        ryx_QUERY_PEER_t q{};
        mac_of(q.srcMac, from);
        mac_of(q.targetMac, target);
        size_t idx = 0;
        encode_QUERY_PEER(out, idx, &c, &q);
        const uint64_t key = (static_cast<uint64_t>(from) << 32) | target;
        if (send_to_sn(edges[from], out, idx)) {
            ++q_sent;
            query_time[key] = now_ns();
        }
    };

    constexpr unsigned RX_BATCH = 64;
    std::vector<std::array<uint8_t, 2048>> inbuf(RX_BATCH);
    struct alignas(cmsghdr) ctrl_t {
        uint8_t b[CMSG_SPACE(sizeof(uint32_t))];
    };
    std::vector<ctrl_t> ctrl(RX_BATCH);
    mmsghdr mm[RX_BATCH];
    iovec iov[RX_BATCH];
    // The edge of socket k that a datagram of the community is for, or -1.
    auto edge_at = [&](unsigned k, const uint8_t* community) -> long {
        const long c = community_number(community);
        if (c < 0 || static_cast<unsigned>(c) >= C || static_cast<unsigned>(c) / K != k % blocks) return -1;
        const unsigned long i = static_cast<unsigned long>(k / blocks) * C + static_cast<unsigned long>(c);
        return i < o.edges ? static_cast<long>(i) : -1;
    };
    auto handle = [&](unsigned k, const uint8_t* in, size_t n, uint64_t t) {
        if (n < RYX_COMMON_SIZE) {
            ++other_rx;
            return;
        }
        const long at = edge_at(k, in + 4);
        const uint8_t type = in[3] & 0x1f;
        if (type == MSG_TYPE_REGISTER_SUPER_ACK && n >= 24) {
            uint32_t cookie;
            memcpy(&cookie, in + 20, 4);
            if (cookie < reg_time.size() && reg_time[cookie] != 0) {
                ack_us.push_back(static_cast<uint32_t>((t - reg_time[cookie]) / 1000));
                reg_time[cookie] = 0;
                ++ack_got;
            }
        } else if (type == MSG_TYPE_PEER_INFO && n >= 30 && at >= 0) {
            const long target = index_of_mac(in + 24);
            auto it = query_time.find((static_cast<uint64_t>(at) << 32) | static_cast<uint64_t>(target));
            if (target >= 0 && it != query_time.end()) {
                pi_us.push_back(static_cast<uint32_t>((t - it->second) / 1000));
                query_time.erase(it);
                ++pi_got;
            }
        } else if (type == MSG_TYPE_PACKET && n >= 36 && at >= 0) {
            const long src = index_of_mac(in + 28);
            if (in[22] == 0xff) {
                ++copies_got;
                // First contact: a real edge asks for the sender right away.
                if (src >= 0 && static_cast<unsigned long>(src) < o.edges)
                    send_query(static_cast<unsigned>(at), static_cast<unsigned>(src));
            } else if (index_of_mac(in + 22) == at) {
                ++uni_got;
            } else {
                ++uni_flooded;   // a destination the supernode does not know goes to everyone
            }
        } else {
            ++other_rx;
        }
    };
    auto receive = [&](unsigned k) {
        for (;;) {
            for (unsigned j = 0; j < RX_BATCH; ++j) {
                iov[j] = iovec{inbuf[j].data(), inbuf[j].size()};
                mm[j].msg_hdr = msghdr{};
                mm[j].msg_hdr.msg_iov = &iov[j];
                mm[j].msg_hdr.msg_iovlen = 1;
                mm[j].msg_hdr.msg_control = ctrl[j].b;
                mm[j].msg_hdr.msg_controllen = sizeof(ctrl[j].b);
            }
            const int n = recvmmsg(socks[k].fd, mm, RX_BATCH, 0, nullptr);
            if (n <= 0) return;
            const uint64_t t = now_ns();
            for (int j = 0; j < n; ++j) {
                msghdr& h = mm[j].msg_hdr;
                for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                        memcpy(&socks[k].kernel_drops, CMSG_DATA(c), sizeof(uint32_t));
                handle(k, inbuf[j].data(), mm[j].msg_len, t);
            }
            if (n < static_cast<int>(RX_BATCH)) return;
        }
    };

    const uint64_t ivl = static_cast<uint64_t>(o.interval) * 1000000000ull;
    const uint64_t phase = t0 + ivl;                         // the broadcast phase starts after one round
    const uint64_t phase_end = phase + static_cast<uint64_t>(o.duration) * 1000000000ull;
    const uint64_t end = phase_end + 2000000000ull;          // two seconds for the last answers
    uint64_t reg_round = 0, reg_next = 0, bcast_next = 0, uni_done = 0;
    uint64_t next_sample = t0 + 1000000000ull;
    std::vector<double> last_cpu(o.pids.size());
    for (size_t k = 0; k < o.pids.size(); ++k) last_cpu[k] = base[k].cpu_s;
    const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::uniform_int_distribution<unsigned> pick_edge(0, o.edges - 1);
    epoll_event evs[1024];

    for (;;) {
        const uint64_t t = now_ns();
        if (t >= end) break;
        // Registrations: edge i of round r is due at t0 + r*interval + i*interval/edges.
        while (t < phase_end && t0 + reg_round * ivl + reg_next * ivl / o.edges <= t) {
            if (owned(static_cast<unsigned>(reg_next))) send_register(static_cast<unsigned>(reg_next));
            if (++reg_next == o.edges) {
                reg_next = 0;
                ++reg_round;
            }
        }
        if (t >= phase && t < phase_end) {
            const uint64_t span = phase_end - phase;
            while (bcast_next < nbcast && phase + bcast_next * span / nbcast <= t) {
                const unsigned from = bcast_order[bcast_next++];
                if (owned(from) && send_packet(from, BCAST, 28)) {
                    ++bcast_sent;
                    copies_expected += members[edges[from].community].size() - 1;
                }
            }
            const uint64_t due = static_cast<uint64_t>(o.relay_rate) * (t - phase) / 1000000000ull / G;
            while (uni_done < due) {
                ++uni_done;
                unsigned a = pick_edge(rng);
                while (!owned(a)) a = pick_edge(rng);
                const auto& m = members[edges[a].community];
                unsigned b = m[rng() % m.size()];
                if (b == a) b = m[(std::find(m.begin(), m.end(), a) - m.begin() + 1) % m.size()];
                uint8_t dst[6];
                mac_of(dst, b);
                if (send_packet(a, dst, o.frame_bytes)) ++uni_sent;
            }
        }
        if (w == 0 && t >= next_sample) {
            double cores = 0;
            for (size_t k = 0; k < o.pids.size(); ++k) {
                const double c = sample(o.pids[k]).cpu_s;
                cores += c - last_cpu[k];
                last_cpu[k] = c;
            }
            max_cores = std::max(max_cores, cores / ((t - next_sample + 1000000000ull) / 1e9));
            next_sample = t + 1000000000ull;
        }
        const int n = epoll_wait(ep, evs, 1024, 1);
        for (int k = 0; k < n; ++k) receive(evs[k].data.u32);
    }
    close(ep);
    };
    std::vector<worker_out> outs(G);
    {
        std::vector<std::thread> threads;
        for (unsigned w = 1; w < G; ++w) threads.emplace_back(work, w, std::ref(outs[w]));
        work(0, outs[0]);
        for (std::thread& th : threads) th.join();
    }
    worker_out all;
    for (worker_out& r : outs) {
        all.reg_sent += r.reg_sent;
        all.ack_got += r.ack_got;
        all.q_sent += r.q_sent;
        all.pi_got += r.pi_got;
        all.bcast_sent += r.bcast_sent;
        all.copies_got += r.copies_got;
        all.uni_sent += r.uni_sent;
        all.uni_got += r.uni_got;
        all.uni_flooded += r.uni_flooded;
        all.send_fail += r.send_fail;
        all.copies_expected += r.copies_expected;
        all.other_rx += r.other_rx;
        all.ack_us.insert(all.ack_us.end(), r.ack_us.begin(), r.ack_us.end());
        all.pi_us.insert(all.pi_us.end(), r.pi_us.begin(), r.pi_us.end());
    }
    const uint64_t reg_sent = all.reg_sent, ack_got = all.ack_got, q_sent = all.q_sent, pi_got = all.pi_got,
                   bcast_sent = all.bcast_sent, copies_got = all.copies_got, uni_sent = all.uni_sent,
                   uni_got = all.uni_got, uni_flooded = all.uni_flooded, send_fail = all.send_fail,
                   copies_expected = all.copies_expected, other_rx = all.other_rx;
    std::vector<uint32_t>&ack_us = all.ack_us, &pi_us = all.pi_us;
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;

    double cpu = 0;
    long rss_kb = 0, rss_base_kb = 0;
    for (size_t k = 0; k < o.pids.size(); ++k) {
        const proc_sample s = sample(o.pids[k]);
        cpu += s.cpu_s - base[k].cpu_s;
        rss_kb += s.rss_kb;
        rss_base_kb += base[k].rss_kb;
    }
    long kdrops = 0, dropped = 0, sn_edges = 0, refused = 0;
    for (size_t i = 0; i < o.consoles.size(); ++i) {
        const std::string s = console_stats(o.consoles[i]);
        kdrops += stat_field(s, "kernel_drops") - kdrops_base[i];
        dropped += stat_field(s, "dropped") - dropped_base[i];
        sn_edges += stat_field(s, "edges");
        refused += stat_field(s, "reg_refused");
    }
    const long rcvbuf = udp_rcvbuf_errors() - rcvbuf_base;
    uint64_t gen_drops = 0;
    for (const sock_t& so : socks) gen_drops += so.kernel_drops;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double gen_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;

    const double cores = cpu / wall;
    const double per_edge = o.pids.empty() ? 0 : (rss_kb - rss_base_kb) * 1024.0 / o.edges;
    char report[4096];
    int len = snprintf(
        report, sizeof(report),
        "| edges | communities | supernodes | wall s | relayed frames/s |\n|---|---|---|---|---|\n"
        "| %u | %u | %u | %.1f | %u |\n\n"
        "| figure | value |\n|---|---|\n"
        "| generator | %u sockets on %u source addresses, %u edges per socket, %u threads, %.2f cores |\n"
        "| QUERY_PEER demand | %.0f/s, %.1f per broadcast; answered %.0f/s (%.1f%%) |\n"
        "| unanswered | %" PRIu64 " REGISTER_SUPER, %" PRIu64 " QUERY_PEER |\n"
        "| supernode CPU, mean over the run | %.3f cores (%.4f per 1,000 edges) |\n"
        "| supernode CPU, busiest second | %.3f cores |\n"
        "| supernode RSS | %ld kB at rest, %ld kB loaded: %.0f bytes per edge |\n"
        "| REGISTER_SUPER -> ACK | %" PRIu64 "/%" PRIu64 " answered, p50 %.3f ms, p99 %.3f ms, max %.3f ms |\n"
        "| QUERY_PEER -> PEER_INFO | %" PRIu64 "/%" PRIu64 " answered, p50 %.3f ms, p99 %.3f ms, max %.3f ms |\n"
        "| broadcast copies | %" PRIu64 " of %" PRIu64 " expected (%" PRIu64 " broadcasts) |\n"
        "| unicast frames relayed | %" PRIu64 " of %" PRIu64 " (and %" PRIu64 " flooded copies at other edges) |\n"
        "| supernode edges / refused | %ld / %ld |\n"
        "| supernode dropped / kernel_drops | %ld / %ld |\n"
        "| UDP receive-buffer errors (network namespace, all sockets) | %ld |\n"
        "| generator: receive drops / send failures | %" PRIu64 " / %" PRIu64 " |\n",
        o.edges, o.communities, S, wall, o.relay_rate, nsock, sources, K, G, gen_cpu / wall,
        static_cast<double>(q_sent) / o.duration, bcast_sent ? static_cast<double>(q_sent) / static_cast<double>(bcast_sent) : 0.0,
        static_cast<double>(pi_got) / o.duration, q_sent ? 100.0 * static_cast<double>(pi_got) / static_cast<double>(q_sent) : 100.0,
        reg_sent - ack_got, q_sent - pi_got, cores, cores / (o.edges / 1000.0), max_cores, rss_base_kb,
        rss_kb, per_edge, ack_got, reg_sent, pct(ack_us, 50), pct(ack_us, 99), pct(ack_us, 100), pi_got, q_sent,
        pct(pi_us, 50), pct(pi_us, 99), pct(pi_us, 100), copies_got, copies_expected, bcast_sent, uni_got, uni_sent, uni_flooded,
        sn_edges, refused, dropped, kdrops, rcvbuf, gen_drops, send_fail);
    fwrite(report, 1, static_cast<size_t>(std::min(len, static_cast<int>(sizeof(report)) - 1)), stdout);
    if (o.markdown != nullptr) {
        if (FILE* f = fopen(o.markdown, "a")) {
            fwrite(report, 1, strlen(report), f);
            fputc('\n', f);
            fclose(f);
        } else {
            fprintf(stderr, "sn_load: cannot write %s: %s\n", o.markdown, strerror(errno));
        }
    }
    (void)other_rx;
    if (spawned > 0) {
        kill(spawned, SIGTERM);
        waitpid(spawned, nullptr, 0);
    }
    return 0;
}
