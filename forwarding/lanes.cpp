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

}  // namespace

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
