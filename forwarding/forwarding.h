// The two frame paths: TAP to network (one frame per call, wrapped in one PACKET) and network to TAP.
// Each is a pure step over buffers its caller owns, plus the thin wrapper that reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/edge_context.h"

// Room every caller gives the steps below for their output.
constexpr size_t FRAME_STEP_OUT_SIZE = RYX_PKT_BUF_SIZE;

// Filters, looks up, encodes and counts one frame of len bytes. Returns the length of the PACKET
// datagram written to out (FRAME_STEP_OUT_SIZE bytes), with its destination in *dest and whether
// that is a peer's own address in *direct; returns 0 when the frame is dropped (nothing counted on
// a path then). The look-up may send a query through edge_send.
size_t frame_to_packet(edge_context_t* eee, const uint8_t* frame, size_t len, uint8_t* out, time_t now,
                       ryx_sock_t* dest, int* direct);

// Counts, learns from and decodes one PACKET (the handler arguments) into a frame in out
// (FRAME_STEP_OUT_SIZE bytes). Returns the frame's length, or 0 when there is nothing to write.
size_t packet_to_frame(RYX_HANDLER_ARGS, uint8_t* out);

void send_frame_to_net(edge_context_t* eee);
void handle_PACKET(RYX_HANDLER_ARGS);
