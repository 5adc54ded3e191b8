// Lanes: the threads that carry frames beside the control thread and the workers. A lane owns one
// queue of the multi-queue TAP device and one socket of the port's group (host/tuntap.h,
// host/sockets.h) and runs two threads, one per direction: outbound reads its queue and sends from
// its socket, inbound receives on its socket and writes to its queue. The kernel keeps a flow's
// frames on one queue and a peer's datagrams on one socket, so each flow stays on one lane and in
// order. This unit starts, wakes and stops the threads and keeps each lane's counters; what a lane
// does with a frame is the body it is given. A lane never changes the control thread's state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "context/limits.h"

// RYX_LANES=N sets the number of lanes (1 to LANES_MAX); RYX_LANES=auto follows the CPUs the
// process may run on (lanes_default); unset or empty, one lane (dataplane_settings_read).
constexpr char LANES_ENV[] = "RYX_LANES";
constexpr int LANES_MAX = 16;
static_assert(LANES_MAX == RYX_LANES_MAX);
constexpr int LANES_DEFAULT_MAX = 4;

// One lane per two CPUs, at most LANES_DEFAULT_MAX: a lane's two threads keep about a CPU each busy
// under load, and the control thread and the workers need the rest. Below four CPUs that is one
// lane, the path of a single queue and a single socket.
int lanes_default(int cpus);
// The lane count for a process on cpus CPUs given RYX_LANES's text (null: unset). A text that is
// not a whole number from 1 to LANES_MAX gives -1: the caller refuses it with lanes_setting_error.
int lanes_count_from(const char* value, int cpus);
// The CPUs this process may run on (sched_getaffinity), at least 1.
int lanes_cpus();
// One line for an operator, for a refused RYX_LANES.
constexpr char LANES_SETTING_ERROR[] = "RYX_LANES must be a whole number from 1 to 16, or auto";

// A lane's counters, written by its own threads only (relaxed: each is one writer's running
// count) and summed by the control thread when the console, the JSON or the metrics ask.
struct lane_path_counts_t {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
};
struct lane_stats_t {
    lane_path_counts_t p2p_tx, p2p_rx, super_tx, super_rx;
    std::atomic<uint64_t> dropped{0};   // frames or datagrams a lane could not carry
};
// Adds n bytes of one datagram (or frame) to c, from the lane that owns c.
inline void lane_count(lane_path_counts_t* c, uint64_t bytes) {
    c->packets.store(c->packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    c->bytes.store(c->bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

struct lane_set_t;

struct lane_t {
    int index = 0;
    int tap_fd = -1;    // this lane's queue of the TAP device; not owned
    int sock_fd = -1;   // this lane's member of the socket group; not owned
    lane_stats_t stats;
    lane_set_t* set = nullptr;
    pthread_t threads[2] = {};
    bool running[2] = {false, false};
};

enum lane_dir_t { LANE_OUT = 0, LANE_IN = 1 };

// A direction's body: runs until lane_wait reports the set stopping, then returns.
using lane_body_fn = void (*)(lane_t* lane, void* arg);

struct lane_set_t {
    int n = 0;
    std::unique_ptr<lane_t[]> lanes;   // n of them
    int stop_fd = -1;                  // an eventfd, readable once lanes_stop began; owned
    std::atomic<bool> stopping{false};
    lane_body_fn body[2] = {nullptr, nullptr};   // by lane_dir_t; null: no thread that way
    void* arg = nullptr;
};

// Starts n lanes (1 to LANES_MAX) on the given descriptors, the threads of each direction whose
// body is not null, every signal blocked in them (signals are the control thread's). 0, or -1
// (logged) with nothing left running.
[[nodiscard]] int lanes_start(lane_set_t* set, int n, const int* tap_fds, const int* sock_fds, lane_body_fn out_body,
                              lane_body_fn in_body, void* arg);
// Wakes every lane, waits for its threads to return and closes the stop descriptor; the counters
// stay readable. Safe on a set never started or already stopped.
void lanes_stop(lane_set_t* set);

// In a body: waits up to timeout_ms (-1: without limit) for the direction's descriptor (the TAP
// queue outbound, the socket inbound) to be readable. 1 readable, 0 timed out, -1 the set is
// stopping (the body returns).
int lane_wait(lane_t* lane, lane_dir_t dir, int timeout_ms);

// The lane of n that a decoded frame's flow keeps to, for spreading the frames of one peer (whose
// datagrams all reach one socket: nothing of the inner flow is in clear on the wire) over the
// lanes' TAP queues, whose writes each carry the host stack's work for them. The key is what stays
// the same for every frame of a flow: IPv4 or IPv6 addresses and protocol, and the ports of TCP
// and UDP; a fragment by addresses and protocol alone, as its later pieces carry no ports (the
// kernel's own flow hash does the same); one VLAN tag is looked through; anything that is not IP
// by its two MAC addresses. Reads nothing past len; below 14 bytes, lane 0.
unsigned lanes_flow_of(const uint8_t* frame, size_t len, unsigned n);

// The lanes' counters added up, for the console, the JSON and the metrics.
struct lane_totals_t {
    uint64_t p2p_tx_packets, p2p_tx_bytes, p2p_rx_packets, p2p_rx_bytes;
    uint64_t super_tx_packets, super_tx_bytes, super_rx_packets, super_rx_bytes;
    uint64_t dropped;
};
lane_totals_t lanes_sum(const lane_set_t* set);
