// The authenticated transform: AES-256-GCM through libcrypto, keyed from the key schedule as
// "SA_hexkey" entries of transform 4. Every process draws a random 64-bit sender identifier and
// seals with a key derived for it (HKDF-SHA256 of the SA key and the identifier) under a 64-bit
// counter nonce, so edges sharing one SA key never reuse a (key, nonce) pair. The receiver keeps,
// per sender, the derived key and a sliding replay window in a bounded table. The transform owns
// its SA table, its sender table and its counters; cipher contexts belong to the calling thread.
#pragma once

#include <array>
#include <cstdint>

#include "transforms/transop.h"

// Payload behind the clear Ethernet header, integers big-endian:
//    0  1  version (1)
//    1  2  SA number (0-65535)
//    3  8  sender identifier
//   11  8  counter (the nonce is four zero bytes and these eight)
//   19  n  ciphertext of the frame bytes after the Ethernet header
//   19+n 16 tag
// 35 bytes in all, so a frame of the default 1400-byte MTU still makes a 1499-byte IPv4 datagram.
// Associated data, 52 bytes: community (16), message type (1), transform identifier (2), the clear
// Ethernet header (14) and payload bytes 0-18. The time-to-live and the flags are not in it: a
// supernode changes them when it relays.
constexpr uint8_t GCM_VERSION = 1;
constexpr uint32_t GCM_HDR_SIZE = 19;
constexpr uint32_t GCM_TAG_SIZE = 16;
constexpr uint32_t GCM_OVERHEAD = GCM_HDR_SIZE + GCM_TAG_SIZE;
constexpr uint32_t GCM_AD_SIZE = 16 + 1 + 2 + 14 + GCM_HDR_SIZE;
constexpr uint32_t GCM_MAX_SA = KEYSCHEDULE_MAX_SPECS;
constexpr uint64_t GCM_REPLAY_WINDOW = 2048;   // the newest counter and the 2047 before it
constexpr uint32_t GCM_REPLAY_WORDS = 64;      // a 4096-bit ring: the window plus room to slide by words
constexpr uint32_t GCM_SENDER_SETS = 64;       // the sender table: 64 sets of 4, least recently used
constexpr uint32_t GCM_SENDER_WAYS = 4;        // evicted first within a set
constexpr uint32_t GCM_GONE_SLOTS = 4096;      // where evicted senders leave their window's top

// The replay window of one sender. Counters are kept as counter + 1, so 0 means "none yet".
struct gcm_replay_t {
    uint64_t top;   // highest accepted counter + 1
    std::array<uint64_t, GCM_REPLAY_WORDS> ring;
};

// Read-only: would this counter be accepted now?
bool gcm_replay_fresh(const gcm_replay_t* w, uint64_t counter);
// Records the counter: 0 when it is new and inside the window, -1 when seen before or too old. The
// only change ever made to a window; call it only for a datagram whose tag verified.
int gcm_replay_update(gcm_replay_t* w, uint64_t counter);

struct gcm_stats_t {
    uint64_t auth_failed;   // did not verify: damaged, forged, wrong key, unknown SA, short
    uint64_t replayed;      // verified, but the counter was seen already or is older than the window
    uint64_t refused;       // PACKETs of a transform this edge does not accept (transop_accepts)
    uint64_t evicted;       // senders pushed out of the full sender table
};

// True when the record is the AES-GCM transform and holds at least one key.
bool transop_gcm_keyed(const transop_t* op);
gcm_stats_t transop_gcm_stats(const transop_t* op);
void transop_gcm_count_refused(transop_t* op);
// The counter the next sealed datagram takes; the last one, UINT64_MAX, is never used. For tests
// that start a record near its end.
void transop_gcm_set_tx_counter(transop_t* op, uint64_t next);
uint64_t transop_gcm_sender_id(const transop_t* op);
