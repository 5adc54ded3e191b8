// The edge's frames on lanes (lanes.h): with n lanes above one, each lane reads its own queue of
// the TAP device and sends from its own socket of the port's group, and receives on that socket
// and writes each decoded frame to its flow's queue. The steps are the batched path's
// (frame_to_packet, packet_to_frame with a dataplane_io_t): they read the peer view and the
// transform choice the control thread publishes (fast_path_publish) and post what only the
// control thread decides as events. Anything a lane does not carry itself - every message that is
// not a PACKET of this community, and a PACKET whose transform may not decode on any thread - goes
// whole, in arrival order, through the lane's hand-over ring to the control thread, which
// dispatches it as the one-frame path does. Each lane thread counts in a record of its own, which
// the control thread folds into the context before anything reads the counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "context/edge_context.h"
#include "forwarding/data_counts.h"
#include "forwarding/fast_path.h"
#include "forwarding/forwarding.h"
#include "forwarding/lanes.h"
#include "host/tap_offload.h"
#include "host/udp_batch.h"

// Datagrams a lane hands to the control thread, oldest first: one producer (the lane's inbound
// thread), one consumer (the control thread). A full ring drops the datagram and counts it, as a
// full socket would.
struct lane_handover_t {
    static constexpr size_t SLOTS = 64;
    struct slot_t {
        size_t len;
        ryx_sock_t sender;
        uint8_t data[RYX_PKT_BUF_SIZE];
    };
    std::unique_ptr<slot_t[]> slots;
    alignas(64) std::atomic<uint64_t> head{0};   // the producer's
    alignas(64) std::atomic<uint64_t> tail{0};   // the consumer's
};

struct lane_path_t;

// A TAP queue a lane's inbound thread writes to (the coalescer's write context).
struct lane_tap_target_t {
    int fd = -1;
};

struct lane_out_t {
    lane_path_t* path = nullptr;
    dataplane_io_t io{};
    data_counts_t counts;
    peer_view_reader_t* reader = nullptr;
    udp_tx_batch tx;
    int sock_fd = -1;
    time_t now = 0;
    bool encode_here = true;   // the batch's transform may encode on this thread
    std::unique_ptr<uint8_t[]> frame;     // one read from the queue (header and super-frame)
    std::unique_ptr<uint8_t[]> segment;   // one segment cut from a super-frame
};

struct lane_in_t {
    lane_path_t* path = nullptr;
    dataplane_io_t io{};
    data_counts_t counts;
    udp_rx_batch rx;
    std::unique_ptr<uint8_t[]> frame;   // the decoded frame
    std::unique_ptr<lane_tap_target_t[]> targets;   // n: the queues' descriptors
    std::unique_ptr<tap_coalescer[]> coalescers;    // n, with a virtio-net header only
    lane_handover_t handover;
};

struct lane_path_t {
    edge_context_t* eee = nullptr;
    fast_path_t* fp = nullptr;   // its view, its transform choice and its event queue
    int n = 0;
    int tap_fds[LANES_MAX] = {};
    int sock_fds[LANES_MAX] = {};
    std::unique_ptr<lane_out_t[]> out;
    std::unique_ptr<lane_in_t[]> in;
    std::unique_ptr<data_counts_seen_t[]> seen;   // 2n: out then in, per lane
    lane_set_t set;
    // The control thread sleeps in poll on wake_fd; a lane that posted or handed over something
    // writes it once when the control thread armed it, so a busy tunnel costs no write per batch.
    int wake_fd = -1;
    std::atomic<bool> wake_armed{false};
    std::atomic<uint64_t> wrong_thread{0};   // frames of a transform that may not code on a lane
    std::atomic<uint64_t> handover_dropped{0};   // datagrams a full hand-over ring could not take
    bool running = false;
};

// Why this edge cannot carry its frames on several lanes (null: it can): what the control thread
// alone may run. The caller then runs one lane, as before.
const char* lanes_refusal(const edge_context_t* eee);

// Starts eee->lanes lanes on the descriptors in the context (queue and socket of each lane), on
// the batched path fp set up already. 0, or -1 (logged) with nothing running.
[[nodiscard]] int lane_path_start(lane_path_t* lp, edge_context_t* eee, fast_path_t* fp);
// The control thread, once per turn: arms the wake-up, and is given the descriptor to poll.
int lane_path_wake_fd(lane_path_t* lp);
// The control thread: dispatches what the lanes handed over, decides the events, folds the
// counters. Returns the number of datagrams and events taken.
size_t lane_path_serve(lane_path_t* lp);
// The control thread: folds every lane's counters into the context.
void lane_path_fold(lane_path_t* lp);
// Stops the lanes (their threads return), then serves and folds what they left. Safe when not
// started.
void lane_path_stop(lane_path_t* lp);
