// The edge's counter table, read from the context's own records.
#include <cstdlib>
#include <cstring>

#include "core/edge_counters.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

namespace {

struct row_writer {
    counter_row_t* rows;
    size_t cap;
    size_t n = 0;
    void add(const char* name, int64_t value, const char* help, bool gauge = false) {
        if (n < cap) rows[n] = counter_row_t{name, value, help, gauge};
        ++n;
    }
};

}  // namespace

size_t edge_counter_rows(const edge_context_t* eee, time_t now, counter_row_t* rows, size_t cap) {
    row_writer w{rows, cap};
    auto* e = const_cast<edge_context_t*>(eee);   // the table walks take a mutable pointer; nothing changes
    w.add("uptime_seconds", now - eee->start_time, "seconds since the edge started", true);
    w.add("super_tx_packets", eee->super_tx.packets, "datagrams sent through the supernode");
    w.add("super_rx_packets", eee->super_rx.packets, "datagrams received through the supernode");
    w.add("p2p_tx_packets", eee->p2p_tx.packets, "datagrams sent directly to peers");
    w.add("p2p_rx_packets", eee->p2p_rx.packets, "datagrams received directly from peers");
    w.add("super_tx_bytes_per_second", eee->super_tx.byte_rate, "send rate through the supernode", true);
    w.add("super_rx_bytes_per_second", eee->super_rx.byte_rate, "receive rate through the supernode", true);
    w.add("p2p_tx_bytes_per_second", eee->p2p_tx.byte_rate, "direct send rate", true);
    w.add("p2p_rx_bytes_per_second", eee->p2p_rx.byte_rate, "direct receive rate", true);
    w.add("null_tx_frames", eee->transops[TRANSOP_SLOT_NULL].tx_cnt, "frames sent in clear (null transform)");
    w.add("null_rx_frames", eee->transops[TRANSOP_SLOT_NULL].rx_cnt, "frames received in clear");
    w.add("twofish_tx_frames", eee->transops[TRANSOP_SLOT_TWOFISH].tx_cnt, "frames sent under Twofish");
    w.add("twofish_rx_frames", eee->transops[TRANSOP_SLOT_TWOFISH].rx_cnt, "frames received under Twofish");
    w.add("aes_tx_frames", eee->transops[TRANSOP_SLOT_AESCBC].tx_cnt, "frames sent under AES (transform 3)");
    w.add("aes_rx_frames", eee->transops[TRANSOP_SLOT_AESCBC].rx_cnt, "frames received under AES (transform 3)");
    const transop_t* gcm = &eee->transops[TRANSOP_SLOT_GCM];
    w.add("gcm_tx_frames", gcm->tx_cnt, "frames sent under AES-GCM");
    w.add("gcm_rx_frames", gcm->rx_cnt, "frames received under AES-GCM");
    const gcm_stats_t g = transop_gcm_keyed(gcm) ? transop_gcm_stats(gcm) : gcm_stats_t{};
    w.add("gcm_badauth_frames", static_cast<int64_t>(g.auth_failed),
          "AES-GCM frames that did not verify (damaged, forged, wrong key, unknown SA)");
    w.add("gcm_replay_frames", static_cast<int64_t>(g.replayed), "AES-GCM frames refused as replayed or too old");
    w.add("gcm_refused_frames", static_cast<int64_t>(g.refused),
          "frames of a transform an edge holding AES-GCM keys does not accept");
    w.add("gcm_evicted_senders", static_cast<int64_t>(g.evicted), "senders pushed out of the full sender table");
    w.add("nokey_drops", eee->tx_guard.dropped, "frames dropped because no key was valid (never sent in clear)");
    w.add("peers_pending", hashed_peer_list_t_size(&e->pending_peers), "peers reached through the supernode", true);
    w.add("peers_known", hashed_peer_list_t_size(&e->known_peers), "peers with a direct path", true);
    w.add("last_super_time", eee->last_super, "when the supernode was last heard from (seconds since the epoch)",
          true);
    w.add("last_p2p_time", eee->last_p2p, "when a peer was last heard from directly (seconds since the epoch)",
          true);
    w.add("tx_transform", eee->tx_transop_idx, "slot of the transmit transform: 0 null, 1 Twofish, 2 AES, 3 AES-GCM",
          true);
    return w.n < cap ? w.n : cap;
}

tx_transform_t edge_tx_transform(edge_context_t* eee, time_t now) {
    // As transop_tx_slot decides, without counting a frame.
    const int slot = eee->encryption_disabled ? static_cast<int>(TRANSOP_SLOT_NULL)
                     : eee->tx_transop_idx == TRANSOP_SLOT_NULL ? -1
                                                                : static_cast<int>(eee->tx_transop_idx);
    if (slot < 0) return {"none", -1, 0};
    static constexpr const char* NAMES[] = {"null", "twofish", "aes", "aes-gcm"};
    const char* name = static_cast<size_t>(slot) < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[slot] : "unknown";
    transop_t* op = &eee->transops[slot];
    if (slot == static_cast<int>(TRANSOP_SLOT_NULL) || op->tick == nullptr) return {name, -1, 0};
    transop_status_t st = op->tick(op, now);
    // The entry's data is "SA_key": only the number before the '_' is read, then the copy is wiped.
    long sa = -1;
    if (st.can_tx && st.tx_spec.data[0] >= '0' && st.tx_spec.data[0] <= '9') sa = strtol(st.tx_spec.data, nullptr, 10);
    const long until = st.can_tx ? st.tx_spec.valid_until : 0;
    explicit_bzero(&st, sizeof(st));
    return {name, sa, until};
}
