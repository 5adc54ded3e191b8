// Peer discovery and direct registration: QUERY_PEER / PEER_INFO with the supernode, REGISTER /
// REGISTER_ACK with peers, learning peers from received frames and choosing each frame's destination.
#pragma once

#include "context/edge_context.h"

void request_peer_info(edge_context_t* eee, const uint8_t* mac);
int send_peer_register(edge_context_t* eee, const ryx_sock_t* peer, const uint8_t* dst_mac);   // the send result
void add_pending_peer(edge_context_t* eee, const uint8_t* mac);
void learn_peer_from_packet(edge_context_t* eee, uint16_t from_supernode, const uint8_t* mac,
                            const ryx_sock_t* peer);
// The same with the frame's destination MAC (or null when unknown) and the time given: a relayed
// group frame does not remind a known peer of the direct path.
void learn_peer_from_frame(edge_context_t* eee, uint16_t from_supernode, const uint8_t* mac,
                           const uint8_t* dst_mac, const ryx_sock_t* peer, time_t now);
void set_peer_operational(edge_context_t* eee, const uint8_t* mac, const ryx_sock_t* peer);
void handle_REGISTER(RYX_HANDLER_ARGS);
void handle_REGISTER_ACK(RYX_HANDLER_ARGS);
void handle_PEER_INFO(RYX_HANDLER_ARGS);
// The pending-peer retry timer; call every loop turn, it works at most once per second.
void discovery_tick(edge_context_t* eee, time_t now);
// Whether any peer is pending, so the loop must wake for the timer within a second.
bool discovery_has_pending(const edge_context_t* eee);
// Why a pending peer with candidates is still relayed, as one line of text for the console (at
// most size - 1 characters); null, with nothing written, while no REGISTER round has gone out.
const char* peer_relay_reason(const peer_info_t* peer, char* out, size_t size);
// The path frames to a known peer take now, from the evidence: direct while the peer has been heard
// from directly within PEER_IDLE_RELAY, relayed through the supernode after that, from
// relayed_since on (the moment that silence passed the limit). Frames and the console both use it.
struct peer_path_t {
    bool direct;
    time_t relayed_since;   // 0 while direct, or for a record that was never heard from
};
peer_path_t known_peer_path(const peer_info_t* known, time_t now);
// Never fails: *destination is a known peer's socket (*direct = 1) or the supernode (*direct = 0).
void find_peer_address(edge_context_t* eee, const uint8_t* mac, time_t now, ryx_sock_t* destination,
                       int* direct);
