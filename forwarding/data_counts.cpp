#include "forwarding/data_counts.h"

namespace {

uint64_t gained(const std::atomic<uint64_t>& c, uint64_t* seen) {
    const uint64_t now = c.load(std::memory_order_acquire);
    const uint64_t d = now - *seen;
    *seen = now;
    return d;
}

// The context keeps 32-bit counts that wrap, as they do when the control thread counts itself.
void add_path(path_stats_t* ps, uint64_t packets, uint64_t bytes) {
    ps->packets += static_cast<uint32_t>(packets);
    ps->window_bytes += static_cast<uint32_t>(bytes);
}

void contact(time_t* at, const std::atomic<int64_t>& newest) {
    const auto t = static_cast<time_t>(newest.load(std::memory_order_relaxed));
    if (t > *at) *at = t;
}

}  // namespace

void data_counts_fold(const data_counts_t* c, data_counts_seen_t* seen, edge_context_t* eee) {
    path_stats_t* const paths[DATA_PATHS] = {&eee->p2p_tx, &eee->p2p_rx, &eee->super_tx, &eee->super_rx};
    uint64_t got[DATA_PATHS];
    for (int p = 0; p < DATA_PATHS; ++p) {
        got[p] = gained(c->packets[p], &seen->packets[p]);
        add_path(paths[p], got[p], gained(c->bytes[p], &seen->bytes[p]));
    }
    // The contact is written before the count that shows it, and read after it: a count seen here
    // comes with its contact or a newer one.
    if (got[DATA_P2P_RX] > 0) contact(&eee->last_p2p, c->last_p2p);
    if (got[DATA_SUPER_RX] > 0) contact(&eee->last_super, c->last_super);
    for (int s = 0; s < TRANSOP_SLOTS; ++s) {
        eee->transops[s].tx_cnt += static_cast<uint32_t>(gained(c->tx_frames[s], &seen->tx_frames[s]));
        eee->transops[s].rx_cnt += static_cast<uint32_t>(gained(c->rx_frames[s], &seen->rx_frames[s]));
    }
}
