// The batched data path: many frames per system call in each direction, with the per-frame steps
// (frame_to_packet, the receive dispatch) unchanged, so every datagram and every frame is the one
// the one-frame path produces. The event loop runs it when the start-up probe allows it and the
// settings do not ask for the plain path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "context/edge_context.h"
#include "forwarding/dataplane_settings.h"
#include "forwarding/events.h"
#include "forwarding/forwarding.h"
#include "forwarding/peer_view.h"
#include "forwarding/ordered_ring.h"
#include "forwarding/workers.h"
#include "host/tap_offload.h"
#include "host/udp_batch.h"

struct fast_path_t {
    edge_context_t* eee = nullptr;
    udp_caps caps{};
    std::unique_ptr<uint8_t[]> frame;     // one frame (or header and super-frame) read from the TAP device
    size_t frame_size = 0;
    std::unique_ptr<uint8_t[]> segment;   // one segment cut from a super-frame
    tap_coalescer coalescer;              // frames for a TAP device with a virtio-net header
    bool tap_nonblocking = false;
    bool cheap_on_workers = false;        // from the settings: see TRANSOP_CHEAP
    time_t now = 0;                       // of the TAP batch being sent
    worker_pool pool;
    const void* pool_owner = nullptr;     // the ring whose batch of code jobs the workers still run
    // Outbound, one ordered ring (ordered_ring.h): each frame read takes the next position, filled
    // in order (filter, look-up, header, what encode_reserve takes), coded by any worker a few
    // positions per claim (encode_many) and committed in order to the send batch. The datagram of
    // position p is written where it is sent from: slot p % MAX of send batch (p / MAX) % 2, so
    // nothing is copied; while the workers code one batch's positions, the control thread sends
    // the other batch and reads the next frames. A ring slot is given back once its datagram has
    // been handed to the kernel, never before, since its batch slot is the datagram's only copy.
    static constexpr int TX_BATCHES = 2;
    static constexpr int TX_SLOTS = TX_BATCHES * udp_tx_batch::MAX;
    struct tx_slot {
        packet_job_t job;
        uint8_t* frame = nullptr;   // RYX_PKT_BUF_SIZE bytes of tx_frames: what the code step reads
        size_t total = 0;           // a position filled dead: its datagram's length (0: none)
    };
    udp_tx_batch tx[TX_BATCHES];
    ordered_ring<tx_slot> tx_ring;
    uint64_t tx_committed = 0;   // positions below are committed to their send batch
    int tx_to_code = 0;          // positions filled to be coded since the last hand-over
    std::unique_ptr<uint8_t[]> tx_frames;
    std::unique_ptr<code_job[]> tx_code;   // TX_SLOTS alike: each claims and codes a few positions
    // Inbound, one ordered ring (ordered_ring.h): a received PACKET whose decode may run on any
    // thread takes the next slot, its job and frame buffer. The workers decode the slots of one
    // receive while the control thread receives the next and writes, in arrival order, every frame
    // already decoded. A datagram stays in the receive batch until decoded, so with helpers the
    // batch has two halves of rx_per messages, and a receive goes into a half only once every
    // slot that reads it is decoded.
    static constexpr int RX_SLOTS = 128;
    struct rx_slot {
        frame_job_t job;
        uint8_t* frame = nullptr;   // RYX_PKT_BUF_SIZE bytes of rx_frames
    };
    udp_rx_batch rx;
    int rx_per = 0;      // messages per receive
    int rx_halves = 1;
    int rx_half = 0;     // the half the next receive goes into
    uint64_t rx_half_end[2] = {0, 0};   // ring positions below it may read that half
    ordered_ring<rx_slot> rx_ring;
    std::unique_ptr<uint8_t[]> rx_frames;
    std::unique_ptr<code_job[]> rx_code;   // RX_SLOTS alike: each decodes one slot of the ring
    // The steps read the peer view and report what only the control thread decides as events;
    // the control thread publishes the view before each TAP batch and drains the events after
    // each batch (and before any control message, which must see the tables those frames taught).
    peer_view_publisher_t view;
    // The transform the control thread chose for sending (transop_tx_choice: a slot, or -1 while
    // no key is valid), published with the view; a batch reads it once, at its start.
    std::atomic<int> tx_choice{-1};
    peer_view_reader_t* view_reader = nullptr;   // the outbound steps'
    edge_event_queue_t events;
    dataplane_io_t tx_io{};
    dataplane_io_t rx_io{};
    uint64_t tap_reads = 0;               // for the benchmark and the tests
    uint64_t tap_frames = 0;
};

// Sets the batches up on the edge's sockets, installs the context's send hook and logs one line
// (level 2) saying what is on, with as many workers as the settings ask for. Returns 0, or -1 when
// the batched path cannot run (the caller then runs the plain one).
[[nodiscard]] int fast_path_init(fast_path_t* fp, edge_context_t* eee, const dataplane_settings_t& settings);
// Removes the hooks; the context then sends and writes as the plain path does.
void fast_path_release(fast_path_t* fp);

// Reads what the TAP device holds (up to one batch), sends it as PACKETs.
void fast_tap_to_net(fast_path_t* fp);
// Receives what the main socket holds (up to a few batches) and dispatches each datagram.
void fast_net_to_tap(fast_path_t* fp);
// Sends whatever is still waiting in the send batch.
void fast_path_flush(fast_path_t* fp);
// One read of len bytes from a TAP device behind a virtio-net header: the frames it holds go to fn
// in order (an empty frame as a plain read gives it; a super-frame cut in scratch, of
// RYX_PKT_BUF_SIZE bytes), or a warning line says why the read was dropped.
void fast_path_cut_read(uint8_t* buf, size_t len, uint8_t* scratch, tap_frame_fn fn, void* ctx);
// The control thread: publishes the peer view and the transform choice for the batches to come.
void fast_path_publish(fast_path_t* fp, time_t now);
// Makes the decisions the steps reported (discovery, learning, counters); returns how many.
size_t fast_path_decide(fast_path_t* fp);
