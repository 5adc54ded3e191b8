// The batched data path: many frames per system call in each direction, with the per-frame steps
// (frame_to_packet, the receive dispatch) unchanged, so every datagram and every frame is the one
// the one-frame path produces. The event loop runs it when the start-up probe allows it and the
// settings do not ask for the plain path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/edge_context.h"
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
    const void* pool_owner = nullptr;     // the stage (or rx_ring) whose batch the workers still run
    struct job_group {
        packet_job_t* jobs[PACKET_CODE_MANY_MAX];
        int n;
    };
    // Outbound, two stages take turns: while the workers run the transforms of one stage's frames,
    // the control thread sends the datagrams of the stage before and reads the next frames into
    // the other. In a stage, job k of those pending uses the send batch's slot count + k, and the
    // frame buffer and job of that index, so a flush that comes in between (a control message)
    // moves nothing. The stage handed over always holds the earlier datagrams.
    struct tx_stage {
        udp_tx_batch tx;
        std::unique_ptr<packet_job_t[]> jobs;
        std::unique_ptr<code_job[]> code;
        std::unique_ptr<job_group[]> groups;   // pending frames, a few per worker call
        std::unique_ptr<uint8_t[]> frames;
        int pending = 0;
        bool coding = false;                   // its pending frames are with the workers
    };
    tx_stage txs[2];
    int tx_cur = 0;   // the stage being filled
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
// Makes the decisions the steps reported (discovery, learning, counters); returns how many.
size_t fast_path_decide(fast_path_t* fp);
