// The two frame paths: TAP to network (one frame per call, wrapped in one PACKET) and network to TAP.
// Each is a pure step over buffers its caller owns, plus the thin wrapper that reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "context/edge_context.h"
#include "forwarding/doors.h"

struct peer_view_t;
struct edge_event_queue_t;
struct data_counts_t;

// What a batched step reads and reports instead of deciding itself: the peer view its thread has
// entered, the transform choice the control thread published for the batch (-1: no key is valid
// yet), and the queue its findings go to. It belongs to one thread; the last sender and peer event
// it posted are remembered until the batch ends (dataplane_io_batch), so a flow's frames post one
// event per batch, not one per frame. Null wherever a step takes one: the one-frame path, which
// makes every decision at once. counts is where the steps count datagrams, contacts and frames
// when the thread is not the control thread (data_counts.h); null: in the context itself.
struct dataplane_io_t {
    const peer_view_t* view;
    int tx_slot;
    edge_event_queue_t* events;
    data_counts_t* counts;
    uint32_t no_key;           // frames dropped for want of a key since the batch began
    bool sender_posted;        // the last sender event of this batch, as posted
    uint16_t sender_from_supernode;
    uint8_t sender_mac[6];
    uint8_t sender_dst[6];
    ryx_sock_t sender_sock;
    time_t sender_now;
    bool peer_posted;          // the last peer event of this batch
    uint8_t peer_mac[6];
    time_t peer_now;
};
// The owner thread, between batches: posts what the batch counted and forgets what it posted.
void dataplane_io_batch(dataplane_io_t* io, time_t now);

// Room every caller gives the steps below for their output.
constexpr size_t FRAME_STEP_OUT_SIZE = RYX_PKT_BUF_SIZE;

// Filters, looks up, encodes and counts one frame of len bytes. Returns the length of the PACKET
// datagram written to out (FRAME_STEP_OUT_SIZE bytes), with its destination in *dest and whether
// that is a peer's own address in *direct; returns 0 when the frame is dropped (nothing counted on
// a path then). The look-up may send a query through edge_send.
size_t frame_to_packet(edge_context_t* eee, const uint8_t* frame, size_t len, uint8_t* out, time_t now,
                       ryx_sock_t* dest, int* direct, dataplane_io_t* io = nullptr);

// Counts, learns from and decodes one PACKET (the handler arguments) into a frame in out
// (FRAME_STEP_OUT_SIZE bytes). Returns the frame's length, or 0 when there is nothing to write.
size_t packet_to_frame(RYX_HANDLER_ARGS, uint8_t* out);

// frame_to_packet in three steps, for a caller that runs the transforms of a batch at once: begin
// filters, looks up and writes the header (false: dropped), and takes what the transform's
// encode_reserve takes in the frames' order; code runs the transform and touches nothing but the
// job (it may run on any thread where the transform's flags allow), end counts. begin may send
// through edge_send; code reads the frame, so it must stay in place until then.
struct packet_job_t {
    transop_t* op;
    transop_ad_t ad;
    const uint8_t* in;
    uint32_t in_len;
    uint8_t* out;
    ryx_sock_t dest;
    int direct;
    int r;
    int reserved;              // what encode_reserve returned (1 where the transform has none)
    transop_tx_note_t note;
};
bool frame_to_packet_begin(edge_context_t* eee, const uint8_t* frame, size_t len, uint8_t* out, time_t now,
                           packet_job_t* job, dataplane_io_t* io = nullptr);
void frame_to_packet_code(packet_job_t* job);
// The code step of up to PACKET_CODE_MANY_MAX jobs of one transform at once, through its
// encode_many where it has one (several frames' cipher work side by side), else one by one.
constexpr int PACKET_CODE_MANY_MAX = 3;
void frame_to_packet_code_many(packet_job_t* const* jobs, int n);
size_t frame_to_packet_end(edge_context_t* eee, packet_job_t* job, dataplane_io_t* io = nullptr);

// packet_to_frame in the same three steps. begin counts the PACKET on its path and learns from it
// as the policy says (false: nothing to decode); code decodes (decode_open where the transform
// decodes in two halves: then it may run on any thread, in any order); end, called in arrival
// order, lets the transform accept what code opened (its replay window), counts the transform,
// learns where that waits for the decode, and gives the frame's length (0: nothing to write).
// code reads the datagram, so it must stay in place until then.
struct frame_job_t {
    transop_t* op;
    int slot;
    transop_ad_t ad;
    uint8_t community[RYX_COMMUNITY_SIZE];
    const uint8_t* in;
    uint32_t in_len;
    uint8_t* out;
    int r;
    int policy;
    uint16_t from_supernode;
    uint8_t src_mac[6];
    uint8_t dst_mac[6];
    ryx_sock_t sender;
    time_t now;
    transop_rx_note_t note;   // decode_open's, for decode_accept
};
bool packet_to_frame_begin(RYX_HANDLER_ARGS, uint8_t* out, frame_job_t* job, dataplane_io_t* io = nullptr);
void packet_to_frame_code(frame_job_t* job);
size_t packet_to_frame_end(edge_context_t* eee, frame_job_t* job, dataplane_io_t* io = nullptr);

void send_frame_to_net(edge_context_t* eee);
void handle_PACKET(RYX_HANDLER_ARGS);
