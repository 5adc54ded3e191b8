// The edge's counters as Prometheus metrics. One table row per metric family: its name, type,
// help and a function appending its samples, so adding a counter to the statistics means adding
// a row here, and the test walks the same table. Samples are read on the loop's thread only.
#include "core/edge_metrics.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/edge.h"
#include "host/metrics_http.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "metrics";

namespace {

metrics_http* endpoint = nullptr;
time_t last_published = 0;

struct metric_row {
    const char* name;
    const char* type;
    const char* help;
    void (*samples)(prom_text& t, const char* name, edge_context_t* eee, time_t now);
};

std::string path_labels(const char* path, const char* direction) {
    return prom_text::label("path", path) + "," + prom_text::label("direction", direction);
}

constexpr const char* TRANSFORM_NAMES[] = {"null", "twofish", "aes"};

constexpr std::array<metric_row, 12> METRICS = {{
    {"ryx_edge_uptime_seconds", "gauge", "Seconds since the edge started.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t now) {
         t.sample(n, "", static_cast<double>(now - e->start_time));
     }},
    {"ryx_edge_packets_total", "counter",
     "Frames carried, by path (super: relayed by the supernode, p2p: direct) and direction.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) {
         t.sample(n, path_labels("super", "tx"), e->super_tx.packets);
         t.sample(n, path_labels("super", "rx"), e->super_rx.packets);
         t.sample(n, path_labels("p2p", "tx"), e->p2p_tx.packets);
         t.sample(n, path_labels("p2p", "rx"), e->p2p_rx.packets);
     }},
    {"ryx_edge_byte_rate_bytes_per_second", "gauge", "Bytes per second over the last rate window, by path and direction.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) {
         t.sample(n, path_labels("super", "tx"), e->super_tx.byte_rate);
         t.sample(n, path_labels("super", "rx"), e->super_rx.byte_rate);
         t.sample(n, path_labels("p2p", "tx"), e->p2p_tx.byte_rate);
         t.sample(n, path_labels("p2p", "rx"), e->p2p_rx.byte_rate);
     }},
    {"ryx_edge_transform_frames_total", "counter", "Frames encoded (tx) and decoded (rx) by each transform.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) {
         for (int i = 0; i < 3; ++i) {
             const std::string l = prom_text::label("transform", TRANSFORM_NAMES[i]);
             t.sample(n, l + "," + prom_text::label("direction", "tx"), e->transops[i].tx_cnt);
             t.sample(n, l + "," + prom_text::label("direction", "rx"), e->transops[i].rx_cnt);
         }
         const transop_t* g = &e->transops[TRANSOP_SLOT_GCM];
         const std::string l = prom_text::label("transform", "aes-gcm");
         t.sample(n, l + "," + prom_text::label("direction", "tx"), g->tx_cnt);
         t.sample(n, l + "," + prom_text::label("direction", "rx"), g->rx_cnt);
     }},
    {"ryx_edge_peers", "gauge",
     "Peers known with a direct path (known), peers still reached through the supernode (pending), and "
     "known peers whose direct path has gone quiet, so that their frames go through the supernode again "
     "(relayed, counted among the known too).",
     [](prom_text& t, const char* n, edge_context_t* e, time_t now) {
         t.sample(n, prom_text::label("state", "pending"), hashed_peer_list_t_size(&e->pending_peers));
         t.sample(n, prom_text::label("state", "known"), hashed_peer_list_t_size(&e->known_peers));
         size_t relayed = 0;
         sglib_hashed_peer_info_t_iterator it;
         for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &e->known_peers); p != nullptr;
              p = sglib_hashed_peer_info_t_it_next(&it))
             relayed += known_peer_path(p, now).direct ? 0 : 1;
         t.sample(n, prom_text::label("state", "relayed"), relayed);
     }},
    {"ryx_edge_last_supernode_contact_timestamp_seconds", "gauge",
     "When the supernode was last heard from (Unix time; 0: never).",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) { t.sample(n, "", static_cast<double>(e->last_super)); }},
    {"ryx_edge_last_p2p_timestamp_seconds", "gauge", "When a peer was last heard from directly (Unix time; 0: never).",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) { t.sample(n, "", static_cast<double>(e->last_p2p)); }},
    {"ryx_edge_registered", "gauge", "1 while the edge is registered with the supernode named, else 0.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t now) {
         char text[96];
         const int code = edge_status_text(e, now, text, sizeof(text));
         const uint32_t idx = e->supernode_idx < RYX_EDGE_NUM_SUPERNODES ? e->supernode_idx : 0;
         const bool registered = code >= 2 && code % 2 == 1;
         t.sample(n, prom_text::label("supernode", e->supernode_count > 0 ? e->supernode_list[idx] : ""),
                  registered ? 1 : 0);
     }},
    {"ryx_edge_nokey_drops_total", "counter",
     "Frames dropped because no key of the schedule was valid (fail-closed: never sent in clear).",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) { t.sample(n, "", e->tx_guard.dropped); }},
    {"ryx_edge_gcm_auth_failures_total", "counter",
     "AES-GCM frames that did not verify (damaged, forged, wrong key, unknown SA).",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) {
         t.sample(n, "", static_cast<double>(transop_gcm_stats(&e->transops[TRANSOP_SLOT_GCM]).auth_failed));
     }},
    {"ryx_edge_gcm_replays_total", "counter", "AES-GCM frames that verified but were replays or too old.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) {
         t.sample(n, "", static_cast<double>(transop_gcm_stats(&e->transops[TRANSOP_SLOT_GCM]).replayed));
     }},
    {"ryx_edge_gcm_refused_total", "counter", "Frames of a transform this edge does not accept.",
     [](prom_text& t, const char* n, edge_context_t* e, time_t) {
         t.sample(n, "", static_cast<double>(transop_gcm_stats(&e->transops[TRANSOP_SLOT_GCM]).refused));
     }},
}};

}  // namespace

std::string edge_metrics_text(edge_context_t* eee, time_t now) {
    prom_text t;
    for (const metric_row& m : METRICS) {
        t.family(m.name, m.type, m.help);
        m.samples(t, m.name, eee, now);
    }
    return t.out;
}

int edge_metrics_start(char* why, size_t why_size) {
    const char* where = getenv("RYX_METRICS");
    if (where == nullptr || where[0] == '\0') return 0;
    char reason[200];
    endpoint = metrics_http_start(where, reason, sizeof(reason));
    if (endpoint == nullptr) {
        snprintf(why, why_size, "RYX_METRICS: %s", reason);
        return -1;
    }
    last_published = 0;
    TRACE(TRACE_NORMAL, "metrics endpoint on %s (port %u): GET /metrics", where,
          static_cast<unsigned>(metrics_http_port(endpoint)));
    return 0;
}

void edge_metrics_tick(edge_context_t* eee, time_t now) {
    if (endpoint == nullptr || now == last_published) return;
    last_published = now;
    metrics_http_publish(endpoint, "/metrics", edge_metrics_text(eee, now), PROMETHEUS_CONTENT_TYPE);
}

void edge_metrics_stop() {
    metrics_http_stop(endpoint);
    endpoint = nullptr;
}
