// The edge's counter table, read from the context's own records, each row with its Prometheus
// sample.
#include <cstdlib>
#include <cstring>

#include "core/edge_counters.h"
#include "core/edge.h"
#include "identity/identity_edge.h"
#include "peers/discovery.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

namespace {

// Collects rows in call order. A table that is too small loses its last rows and is never written
// past its end, so the order of the add calls decides which rows survive.
struct row_writer {
    counter_row_t* rows;
    size_t cap;
    // Counts the calls to add, including those that found no room. With cap 10 and 12 calls it
    // ends at 12, while only indexes 0 to 9 were written.
    size_t n = 0;
    void add(const char* name, int64_t value, const char* help, bool gauge, const prom_export_t& prom) {
        if (n < cap) rows[n] = counter_row_t{name, value, help, gauge, prom};
        ++n;
    }
};

}  // namespace

// Fills rows with one entry per counter and returns how many were written. Rows that share a
// metric name stand next to each other, and only the first of them carries the help text; the
// others pass null. A new row of an existing metric belongs inside its group, with labels that no
// other row of that metric uses, because name and labels together identify a Prometheus sample.
size_t edge_counter_rows(const edge_context_t* eee, time_t now, counter_row_t* rows, size_t cap) {
    row_writer w{rows, cap};
    auto* e = const_cast<edge_context_t*>(eee);   // the table walks take a mutable pointer; nothing changes
    w.add("uptime_seconds", now - eee->start_time, "seconds since the edge started", true,
          {"ryx_edge_uptime_seconds", "Seconds since the edge started."});

    // Static storage keeps a pointer to this name valid after the function has returned, as with
    // the string literals in the other rows.
    static constexpr char PACKETS[] = "ryx_edge_packets_total";
    w.add("super_tx_packets", eee->super_tx.packets, "datagrams sent through the supernode", false,
          {PACKETS, "Frames carried, by path (super: relayed by the supernode, p2p: direct) and direction.",
           R"(path="super",direction="tx")"});
    w.add("super_rx_packets", eee->super_rx.packets, "datagrams received through the supernode", false,
          {PACKETS, nullptr, R"(path="super",direction="rx")"});
    w.add("p2p_tx_packets", eee->p2p_tx.packets, "datagrams sent directly to peers", false,
          {PACKETS, nullptr, R"(path="p2p",direction="tx")"});
    w.add("p2p_rx_packets", eee->p2p_rx.packets, "datagrams received directly from peers", false,
          {PACKETS, nullptr, R"(path="p2p",direction="rx")"});

    // These rows are gauges, unlike the packet counts above, because a rate can fall as well as
    // rise.
    static constexpr char RATE[] = "ryx_edge_byte_rate_bytes_per_second";
    w.add("super_tx_bytes_per_second", eee->super_tx.byte_rate, "send rate through the supernode", true,
          {RATE, "Bytes per second over the last rate window, by path and direction.", R"(path="super",direction="tx")"});
    w.add("super_rx_bytes_per_second", eee->super_rx.byte_rate, "receive rate through the supernode", true,
          {RATE, nullptr, R"(path="super",direction="rx")"});
    w.add("p2p_tx_bytes_per_second", eee->p2p_tx.byte_rate, "direct send rate", true,
          {RATE, nullptr, R"(path="p2p",direction="tx")"});
    w.add("p2p_rx_bytes_per_second", eee->p2p_rx.byte_rate, "direct receive rate", true,
          {RATE, nullptr, R"(path="p2p",direction="rx")"});

    static constexpr char FRAMES[] = "ryx_edge_transform_frames_total";
    w.add("null_tx_frames", eee->transops[TRANSOP_SLOT_NULL].tx_cnt, "frames sent in clear (null transform)", false,
          {FRAMES, "Frames encoded (tx) and decoded (rx) by each transform.", R"(transform="null",direction="tx")"});
    w.add("null_rx_frames", eee->transops[TRANSOP_SLOT_NULL].rx_cnt, "frames received in clear", false,
          {FRAMES, nullptr, R"(transform="null",direction="rx")"});
    w.add("twofish_tx_frames", eee->transops[TRANSOP_SLOT_TWOFISH].tx_cnt, "frames sent under Twofish", false,
          {FRAMES, nullptr, R"(transform="twofish",direction="tx")"});
    w.add("twofish_rx_frames", eee->transops[TRANSOP_SLOT_TWOFISH].rx_cnt, "frames received under Twofish", false,
          {FRAMES, nullptr, R"(transform="twofish",direction="rx")"});
    w.add("aes_tx_frames", eee->transops[TRANSOP_SLOT_AESCBC].tx_cnt, "frames sent under AES (transform 3)", false,
          {FRAMES, nullptr, R"(transform="aes",direction="tx")"});
    w.add("aes_rx_frames", eee->transops[TRANSOP_SLOT_AESCBC].rx_cnt, "frames received under AES (transform 3)", false,
          {FRAMES, nullptr, R"(transform="aes",direction="rx")"});
    const transop_t* gcm = &eee->transops[TRANSOP_SLOT_GCM];
    w.add("gcm_tx_frames", gcm->tx_cnt, "frames sent under AES-GCM", false,
          {FRAMES, nullptr, R"(transform="aes-gcm",direction="tx")"});
    w.add("gcm_rx_frames", gcm->rx_cnt, "frames received under AES-GCM", false,
          {FRAMES, nullptr, R"(transform="aes-gcm",direction="rx")"});
    const transop_t* id = &eee->transops[TRANSOP_SLOT_IDENTITY];
    w.add("identity_tx_frames", id->tx_cnt, "frames sent in member-identity sessions (transform 5)", false,
          {FRAMES, nullptr, R"(transform="identity",direction="tx")"});
    w.add("identity_rx_frames", id->rx_cnt, "frames received in member-identity sessions (transform 5)", false,
          {FRAMES, nullptr, R"(transform="identity",direction="rx")"});

    // Taken once, so the six identity rows below all come from the same call. The casts are there
    // because a row's value is a signed 64-bit number.
    const identity_counts_t ic = identity_edge_counts(eee);
    w.add("identity_handshakes", static_cast<int64_t>(ic.handshakes_done), "member-identity handshakes completed", false,
          {"ryx_edge_identity_handshakes_total", "Member-identity handshakes completed."});
    w.add("identity_handshakes_refused", static_cast<int64_t>(ic.handshakes_refused),
          "handshakes refused (certificate, community, validity, blocklist)", false,
          {"ryx_edge_identity_handshakes_refused_total",
           "Member-identity handshakes refused (certificate, community, validity, blocklist)."});
    w.add("identity_handshakes_shed", static_cast<int64_t>(ic.handshakes_shed), "handshakes dropped under load", false,
          {"ryx_edge_identity_handshakes_shed_total", "Member-identity handshakes dropped under load."});
    w.add("identity_replayed_frames", static_cast<int64_t>(ic.replayed), "session frames refused as replayed or too old",
          false, {"ryx_edge_identity_replays_total", "Member-identity frames refused as replayed or too old."});
    w.add("identity_badauth_frames", static_cast<int64_t>(ic.failed_open), "session frames that did not verify", false,
          {"ryx_edge_identity_auth_failures_total", "Member-identity frames that did not verify."});
    w.add("identity_no_session_frames", static_cast<int64_t>(ic.no_session),
          "frames for a member with no session yet (dropped)", false,
          {"ryx_edge_identity_no_session_total", "Frames for a member with no session yet (dropped)."});
    // Statistics are asked for only when the transform holds keys. Otherwise the value-initialised
    // struct makes the four rows below read zero, so the table has the same rows with or without
    // keys.
    const gcm_stats_t g = transop_gcm_keyed(gcm) ? transop_gcm_stats(gcm) : gcm_stats_t{};
    w.add("gcm_badauth_frames", static_cast<int64_t>(g.auth_failed),
          "AES-GCM frames that did not verify (damaged, forged, wrong key, unknown SA)", false,
          {"ryx_edge_gcm_auth_failures_total", "AES-GCM frames that did not verify (damaged, forged, wrong key, unknown SA)."});
    w.add("gcm_replay_frames", static_cast<int64_t>(g.replayed), "AES-GCM frames refused as replayed or too old", false,
          {"ryx_edge_gcm_replays_total", "AES-GCM frames that verified but were replays or too old."});
    w.add("gcm_refused_frames", static_cast<int64_t>(g.refused),
          "frames of a transform an edge holding AES-GCM keys does not accept", false,
          {"ryx_edge_gcm_refused_total", "Frames of a transform this edge does not accept."});
    w.add("gcm_evicted_senders", static_cast<int64_t>(g.evicted), "senders pushed out of the full sender table", false,
          {"ryx_edge_gcm_evicted_senders_total", "AES-GCM senders pushed out of the full sender table."});
    w.add("nokey_drops", eee->tx_guard.dropped, "frames dropped because no key was valid (never sent in clear)", false,
          {"ryx_edge_nokey_drops_total",
           "Frames dropped because no key of the schedule was valid (fail-closed: never sent in clear)."});

    // The states overlap: a relayed peer is also counted as known. With 2 pending, 5 known and 1
    // relayed there are 7 peers, not 8, so a sum over all states counts the relayed ones twice.
    static constexpr char PEERS[] = "ryx_edge_peers";
    w.add("peers_pending", hashed_peer_list_t_size(&e->pending_peers), "peers reached through the supernode", true,
          {PEERS,
           "Peers known with a direct path (known), peers still reached through the supernode (pending), and "
           "known peers whose direct path has gone quiet, so that their frames go through the supernode again "
           "(relayed, counted among the known too).",
           R"(state="pending")"});
    w.add("peers_known", hashed_peer_list_t_size(&e->known_peers), "peers with a direct path", true,
          {PEERS, nullptr, R"(state="known")"});
    // No stored counter exists for this figure. It is worked out by walking the known peers and
    // asking known_peer_path about each one at the time now, so the cost grows with the table and
    // the result depends on the time passed in.
    int64_t relayed = 0;
    sglib_hashed_peer_info_t_iterator it;
    // The iterator keeps its place inside the table, so nothing called from this loop may add or
    // remove known peers.
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &e->known_peers); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it))
        relayed += known_peer_path(p, now).direct ? 0 : 1;
    w.add("peers_relayed", relayed, "known peers whose direct path has gone quiet (frames relayed again)", true,
          {PEERS, nullptr, R"(state="relayed")"});

    w.add("last_super_time", eee->last_super, "when the supernode was last heard from (seconds since the epoch)", true,
          {"ryx_edge_last_supernode_contact_timestamp_seconds",
           "When the supernode was last heard from (Unix time; 0: never)."});
    w.add("last_p2p_time", eee->last_p2p, "when a peer was last heard from directly (seconds since the epoch)", true,
          {"ryx_edge_last_p2p_timestamp_seconds", "When a peer was last heard from directly (Unix time; 0: never)."});
    // Only the returned code is used here; the buffer is needed because edge_status_text also
    // writes its text.
    char status[96];
    const int code = edge_status_text(eee, now, status, sizeof(status));
    // An index outside the supernode array falls back to entry 0, so the lookup below stays within
    // bounds. The separate test of supernode_count covers an edge with no supernode at all.
    const uint32_t idx = eee->supernode_idx < RYX_EDGE_NUM_SUPERNODES ? eee->supernode_idx : 0;
    // Odd codes from 3 upwards give 1; codes such as 1, 2 or 4 give 0. This relies on how
    // edge_status_text numbers its codes, so the two must change together. The supernode is a
    // label, so a move to another supernode starts a new time series in Prometheus.
    w.add("registered", code >= 2 && code % 2 == 1 ? 1 : 0, "1 while the edge is registered with its supernode", true,
          {"ryx_edge_registered", "1 while the edge is registered with the supernode named, else 0.", "", "supernode",
           eee->supernode_count > 0 ? eee->supernode_list[idx] : ""});
    // This is the stored index as it stands; edge_tx_transform below also takes
    // encryption_disabled into account.
    w.add("tx_transform", eee->tx_transop_idx,
          "slot of the transmit transform: 0 null, 1 Twofish, 2 AES, 3 AES-GCM, 4 member identities", true,
          {"ryx_edge_tx_transform", "Slot of the transform that sends: 0 null, 1 Twofish, 2 AES, 3 AES-GCM, 4 member identities."});
    // The count is capped because n may have run past the array. A result equal to cap can
    // therefore mean that rows were left out.
    return w.n < cap ? w.n : cap;
}

// Reports the name of the sending transform, the number of its current SA (-1 when there is none
// to report) and the time until which that key is valid (0 likewise). The order of the tests
// matters: the null slot counts as a real choice only when encryption is disabled; otherwise it
// means that no transform may send, marked by -1.
tx_transform_t edge_tx_transform(edge_context_t* eee, time_t now) {
    // As transop_tx_slot decides, without counting a frame.
    const int slot = eee->encryption_disabled ? static_cast<int>(TRANSOP_SLOT_NULL)
                     : eee->tx_transop_idx == TRANSOP_SLOT_NULL ? -1
                                                                : static_cast<int>(eee->tx_transop_idx);
    if (slot < 0) return {"none", -1, 0};
    // Indexed by slot number, so the order must follow the TRANSOP_SLOT values. A slot beyond the
    // list is reported as "unknown" instead of reading past the array.
    static constexpr const char* NAMES[] = {"null", "twofish", "aes", "aes-gcm", "identity"};
    const char* name = static_cast<size_t>(slot) < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[slot] : "unknown";
    transop_t* op = &eee->transops[slot];
    // The null transform has no key to report, and without a tick function there is no way to ask
    // for one.
    if (slot == static_cast<int>(TRANSOP_SLOT_NULL) || op->tick == nullptr) return {name, -1, 0};
    // From here on st may hold key text, so every path has to reach the wipe below before
    // returning.
    transop_status_t st = op->tick(op, now);
    // The entry's data is "SA_key": only the number before the '_' is read, then the copy is wiped.
    long sa = -1;
    // The digit test is needed because strtol returns 0 for text without a number, which would
    // look like SA 0. Data starting "12_" gives 12, since strtol stops at the underscore.
    if (st.can_tx && st.tx_spec.data[0] >= '0' && st.tx_spec.data[0] <= '9') sa = strtol(st.tx_spec.data, nullptr, 10);
    // Copied out now because the wipe on the next line clears st.
    const long until = st.can_tx ? st.tx_spec.valid_until : 0;
    // A plain memset on a local that is not read again may be removed by the compiler;
    // explicit_bzero is not.
    explicit_bzero(&st, sizeof(st));
    // When the transform cannot send at this time, its name is still given, with -1 and 0 beside
    // it.
    return {name, sa, until};
}
