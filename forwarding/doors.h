// The edge's doors: the one send point, the one write to the TAP device, and the receive dispatch
// of the main socket up to the handler chosen by message type. The context's hooks decide where a
// door leads (the batched path puts its own there); the rest of the edge only calls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/edge_context.h"

// Sends one datagram through the context's hook (or on main_sock when none is set).
int edge_send(edge_context_t* eee, const uint8_t* buf, size_t len, const ryx_sock_t* dest);
// Writes one frame through the context's TAP hook (or with tuntap_write when none is set).
int edge_tap_write(edge_context_t* eee, const uint8_t* frame, size_t len);

// One already-received datagram from the main socket: header check, community check, handler.
void edge_dispatch(edge_context_t* eee, const uint8_t* buf, size_t len, const ryx_sock_t* sender);
// The same with another handler for PACKET (the batched path's, which defers the decode).
using packet_handler_fn = void (*)(RYX_HANDLER_ARGS);
void edge_dispatch_with(edge_context_t* eee, const uint8_t* buf, size_t len, const ryx_sock_t* sender,
                        packet_handler_fn packet_handler);
// The same for a caller that has decoded the common header already (cmn, with rem and idx as
// decode_common left them), so that a datagram's header is decoded once; cmn null: it was short.
void edge_dispatch_decoded(edge_context_t* eee, const ryx_common_t* cmn, const uint8_t* buf, size_t len,
                           size_t rem, size_t idx, const ryx_sock_t* sender, packet_handler_fn packet_handler);
