// The per-frame counters of a thread that carries frames beside the control thread: datagrams
// and bytes on each path, the last contact on each path, and frames through each transform. The
// steps count here instead of in the edge's context when their dataplane_io_t names a record, so
// no two threads ever write one counter. The control thread folds what each record gained since
// its last fold into the context (data_counts_fold), where the console, the JSON and the metrics
// read it as they always have.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "context/edge_context.h"

enum data_path_t : uint8_t { DATA_P2P_TX = 0, DATA_P2P_RX = 1, DATA_SUPER_TX = 2, DATA_SUPER_RX = 3 };
constexpr int DATA_PATHS = 4;

// Written by one thread only (a load and a store: each is its writer's running count), read by
// the control thread. A count is stored with release and read with acquire, so the contact
// written before it is seen with it (free on x86, where every store is a release).
struct data_counts_t {
    std::atomic<uint64_t> packets[DATA_PATHS] = {};
    std::atomic<uint64_t> bytes[DATA_PATHS] = {};
    std::atomic<int64_t> last_p2p{0};     // the newest contact this thread saw; 0: none
    std::atomic<int64_t> last_super{0};
    std::atomic<uint64_t> tx_frames[TRANSOP_SLOTS] = {};
    std::atomic<uint64_t> rx_frames[TRANSOP_SLOTS] = {};
};

// What the control thread folded of one record so far.
struct data_counts_seen_t {
    uint64_t packets[DATA_PATHS];
    uint64_t bytes[DATA_PATHS];
    uint64_t tx_frames[TRANSOP_SLOTS];
    uint64_t rx_frames[TRANSOP_SLOTS];
};

namespace data_counts_detail {
inline void bump(std::atomic<uint64_t>* c, uint64_t by) {
    c->store(c->load(std::memory_order_relaxed) + by, std::memory_order_release);
}
}  // namespace data_counts_detail

// The writer: one datagram of bytes on a path (after data_count_contact, for a PACKET received).
inline void data_count_path(data_counts_t* c, data_path_t path, size_t bytes) {
    data_counts_detail::bump(&c->bytes[path], bytes);
    data_counts_detail::bump(&c->packets[path], 1);
}
// The writer: a PACKET heard at now, through the supernode or directly.
inline void data_count_contact(data_counts_t* c, bool super, time_t now) {
    std::atomic<int64_t>* const at = super ? &c->last_super : &c->last_p2p;
    if (at->load(std::memory_order_relaxed) < now) at->store(now, std::memory_order_relaxed);
}
// The writer: one frame through the transform of slot, sent or received.
inline void data_count_frame(data_counts_t* c, bool tx, size_t slot) {
    if (slot < static_cast<size_t>(TRANSOP_SLOTS)) data_counts_detail::bump(tx ? &c->tx_frames[slot] : &c->rx_frames[slot], 1);
}

// The control thread: adds to the context what c gained since *seen (which it then updates).
// A last contact moves the context's only when the record counted a PACKET on that path since the
// last fold, so a context reset to 0 (a restart of the registration) stays 0 until one comes.
void data_counts_fold(const data_counts_t* c, data_counts_seen_t* seen, edge_context_t* eee);
