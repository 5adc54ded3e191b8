// The lane threads (see lanes.h). Stopping is one eventfd that every lane polls beside its own
// descriptor, so a lane blocked in poll wakes at once and no lane needs a time-out to notice.
#include "forwarding/lanes.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

struct lane_start_t {
    lane_t* lane;
    lane_dir_t dir;
};

void* lane_main(void* arg) {
    std::unique_ptr<lane_start_t> start(static_cast<lane_start_t*>(arg));
    lane_t* lane = start->lane;
    char name[16];
    snprintf(name, sizeof(name), "ryx-lane%d-%s", lane->index, start->dir == LANE_OUT ? "out" : "in");
    (void)pthread_setname_np(pthread_self(), name);   // a name is only for ps and perf
    lane->set->body[start->dir](lane, lane->set->arg);
    return nullptr;
}

// A flow's key bytes, mixed as they come (FNV-1a), then finished so that every bit of the key
// reaches the low bits the modulo keeps.
struct flow_hash {
    uint32_t h = 0x811c9dc5u;
    void add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
    }
    uint32_t finish() const {
        uint32_t x = h;
        x ^= x >> 16;
        x *= 0x85ebca6bu;
        x ^= x >> 13;
        x *= 0xc2b2ae35u;
        x ^= x >> 16;
        return x;
    }
};

constexpr size_t ETH_HDR = 14, VLAN_TAG = 4;
constexpr uint16_t ETH_IPV4 = 0x0800, ETH_IPV6 = 0x86dd, ETH_VLAN = 0x8100;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;
constexpr uint8_t V6_HOP = 0, V6_ROUTING = 43, V6_FRAGMENT = 44, V6_DSTOPTS = 60;
constexpr int V6_EXT_MAX = 4;   // extension headers walked before giving up on the ports

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Adds protocol and, where the transport header is whole at l4, its ports.
void add_transport(flow_hash* fh, uint8_t proto, const uint8_t* frame, size_t len, size_t l4, bool fragment) {
    fh->add(&proto, 1);
    if (fragment || (proto != PROTO_TCP && proto != PROTO_UDP) || l4 + 4 > len) return;
    fh->add(frame + l4, 4);   // source and destination port
}

}  // namespace

unsigned lanes_flow_of(const uint8_t* frame, size_t len, unsigned n) {
    if (n <= 1 || len < ETH_HDR) return 0;
    size_t l3 = ETH_HDR;
    uint16_t type = be16(frame + 12);
    if (type == ETH_VLAN && len >= ETH_HDR + VLAN_TAG) {
        type = be16(frame + 16);
        l3 += VLAN_TAG;
    }
    flow_hash fh;
    if (type == ETH_IPV4 && len >= l3 + 20 && (frame[l3] >> 4) == 4) {
        const size_t ihl = static_cast<size_t>(frame[l3] & 0x0f) * 4;
        const uint16_t frag = be16(frame + l3 + 6);
        const bool fragment = (frag & 0x3fff) != 0;   // more fragments, or an offset
        fh.add(frame + l3 + 12, 8);                   // source and destination address
        add_transport(&fh, frame[l3 + 9], frame, len, l3 + (ihl < 20 ? 20 : ihl), fragment);
    } else if (type == ETH_IPV6 && len >= l3 + 40 && (frame[l3] >> 4) == 6) {
        fh.add(frame + l3 + 8, 32);
        uint8_t next = frame[l3 + 6];
        size_t at = l3 + 40;
        bool fragment = false;
        for (int i = 0; i < V6_EXT_MAX && !fragment; ++i) {
            if (next == V6_FRAGMENT) {
                fragment = true;
                if (at + 8 <= len) next = frame[at];
            } else if ((next == V6_HOP || next == V6_ROUTING || next == V6_DSTOPTS) && at + 8 <= len) {
                const size_t ext = (static_cast<size_t>(frame[at + 1]) + 1) * 8;
                next = frame[at];
                at += ext;
            } else {
                break;
            }
        }
        // A fragment's protocol is only in its header: the key of every piece is the addresses and
        // the fragment header's own next-header value, the same in all of them.
        add_transport(&fh, next, frame, len, at, fragment);
    } else {
        fh.add(frame, 12);   // destination and source MAC
    }
    return fh.finish() % n;
}

int lanes_default(int cpus) {
    const int n = cpus / 2;
    return n < 1 ? 1 : n > LANES_DEFAULT_MAX ? LANES_DEFAULT_MAX : n;
}

int lanes_count_from(const char* value, int cpus) {
    if (value == nullptr || value[0] == '\0') return lanes_default(cpus);
    char* end = nullptr;
    errno = 0;
    const long n = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || n < 1 || n > LANES_MAX) return -1;
    return static_cast<int>(n);
}

int lanes_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n;
}

int lanes_start(lane_set_t* set, int n, const int* tap_fds, const int* sock_fds, lane_body_fn out_body,
                lane_body_fn in_body, void* arg) {
    if (n < 1 || n > LANES_MAX) {
        TRACE(TRACE_ERROR, "Cannot run %d lanes (1 to %d)", n, LANES_MAX);
        return -1;
    }
    set->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (set->stop_fd < 0) {
        TRACE(TRACE_ERROR, "Cannot start the lanes: eventfd [%s]", strerror(errno));
        return -1;
    }
    set->n = n;
    set->lanes = std::make_unique<lane_t[]>(static_cast<size_t>(n));
    set->stopping.store(false);
    set->body[LANE_OUT] = out_body;
    set->body[LANE_IN] = in_body;
    set->arg = arg;
    for (int i = 0; i < n; ++i) {
        lane_t& l = set->lanes[static_cast<size_t>(i)];
        l.index = i;
        l.tap_fd = tap_fds[i];
        l.sock_fd = sock_fds[i];
        l.set = set;
    }

    // The threads inherit the mask in force when they are made: everything blocked, so SIGTERM,
    // SIGHUP and the rest reach the control thread, which decides.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int rc = 0;
    for (int i = 0; i < n && rc == 0; ++i) {
        lane_t& l = set->lanes[static_cast<size_t>(i)];
        for (int d = LANE_OUT; d <= LANE_IN && rc == 0; ++d) {
            if (set->body[d] == nullptr) continue;
            auto* start = new lane_start_t{&l, static_cast<lane_dir_t>(d)};
            rc = pthread_create(&l.threads[d], nullptr, lane_main, start);
            if (rc != 0) {
                delete start;
                TRACE(TRACE_ERROR, "Cannot start lane %d [%s]", i, strerror(rc));
            } else {
                l.running[d] = true;
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        lanes_stop(set);
        return -1;
    }
    return 0;
}

void lanes_stop(lane_set_t* set) {
    if (set->stop_fd < 0) return;
    set->stopping.store(true);
    const uint64_t one = 1;
    // An eventfd's counter only fails to take a write when it is about to overflow: then it is
    // readable already, which is all a lane waits for.
    (void)!write(set->stop_fd, &one, sizeof(one));
    for (int i = 0; i < set->n; ++i) {
        lane_t& l = set->lanes[static_cast<size_t>(i)];
        for (int d = LANE_OUT; d <= LANE_IN; ++d) {
            if (!l.running[d]) continue;
            pthread_join(l.threads[d], nullptr);
            l.running[d] = false;
        }
    }
    close(set->stop_fd);
    set->stop_fd = -1;
}

int lane_wait(lane_t* lane, lane_dir_t dir, int timeout_ms) {
    lane_set_t* set = lane->set;
    if (set->stopping.load(std::memory_order_relaxed)) return -1;
    pollfd p[2] = {{dir == LANE_OUT ? lane->tap_fd : lane->sock_fd, POLLIN, 0}, {set->stop_fd, POLLIN, 0}};
    const int r = poll(p, 2, timeout_ms);
    if (set->stopping.load() || (r > 0 && (p[1].revents & POLLIN))) return -1;
    if (r <= 0) return 0;   // a time-out, or EINTR: the body comes round again
    return (p[0].revents & (POLLIN | POLLERR)) ? 1 : 0;
}

lane_totals_t lanes_sum(const lane_set_t* set) {
    lane_totals_t t{};
    constexpr auto r = std::memory_order_relaxed;
    for (int i = 0; i < set->n; ++i) {
        const lane_stats_t& s = set->lanes[static_cast<size_t>(i)].stats;
        t.p2p_tx_packets += s.p2p_tx.packets.load(r);
        t.p2p_tx_bytes += s.p2p_tx.bytes.load(r);
        t.p2p_rx_packets += s.p2p_rx.packets.load(r);
        t.p2p_rx_bytes += s.p2p_rx.bytes.load(r);
        t.super_tx_packets += s.super_tx.packets.load(r);
        t.super_tx_bytes += s.super_tx.bytes.load(r);
        t.super_rx_packets += s.super_rx.packets.load(r);
        t.super_rx_bytes += s.super_rx.bytes.load(r);
        t.dropped += s.dropped.load(r);
    }
    return t;
}
