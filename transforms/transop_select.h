// Choosing the transmit transform, and loading a key schedule file into the transforms.
#pragma once

#include "context/edge_context.h"

int pick_tx_transop(edge_context_t* eee, time_t now);
int load_keyschedule(edge_context_t* eee);

// The slot that encodes an outgoing frame at now, or -1 when the frame must be dropped. An edge
// given keys (encryption_disabled clear) never sends through the null transform: until one of its
// keys is valid every frame is dropped and counted in tx_guard, with a warning at most once a
// minute. The choice is re-run here at most once a second while that lasts.
[[nodiscard]] int transop_tx_slot(edge_context_t* eee, time_t now);
// The same choice without counting a drop: a data path that takes one choice for a batch of frames
// counts each frame it drops with transop_count_no_key.
[[nodiscard]] int transop_tx_choice(edge_context_t* eee, time_t now);
// The counting and warning of one frame dropped that way (transop_tx_slot does it itself; a data
// path that decides the drop elsewhere reports it here).
void transop_count_no_key(edge_context_t* eee, time_t now);

// What the receiving path may do with a PACKET of a given transform. An edge without AES-GCM keys
// takes everything and learns before decoding. One with them takes AES-GCM, and Twofish only while
// its own Twofish entries are in their window; it learns a sender only from an AES-GCM PACKET whose
// tag verified. Refusals are counted and logged here.
enum rx_policy_t : uint8_t {
    RX_REFUSE,          // drop before anything is counted or learnt
    RX_LEARN_FIRST,     // learn from the clear header, then decode
    RX_LEARN_VERIFIED,  // decode, then learn only when the decode succeeded
    RX_NO_LEARN,        // decode, never learn
};
rx_policy_t transop_accepts(edge_context_t* eee, uint16_t transform_id, time_t now);

// True unless the frame's EtherType says IPv4, IPv6 or ARP and what follows the Ethernet header
// is not a sound packet of that kind (version, lengths, the IPv4 header checksum, ARP's fixed
// fields). Frames of any other type are not judged.
bool frame_looks_sound(const uint8_t* frame, size_t len);
// Called with every frame a transform decoded: for Twofish, which cannot tell a wrong key, a frame
// that does not look sound is counted and reported at most once a minute, naming the sender.
// The counting and report of one such frame, for a data path that judged it elsewhere.
void transop_count_unsound(edge_context_t* eee, const ryx_sock_t* sender, time_t now);
// True when transop_check_plain would count the frame.
bool transop_frame_unsound(int slot, const uint8_t* frame, size_t len);
void transop_check_plain(edge_context_t* eee, int slot, const uint8_t* frame, size_t len, const ryx_sock_t* sender,
                         time_t now);
