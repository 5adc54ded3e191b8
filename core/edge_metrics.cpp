// The edge's counters as Prometheus metrics. Every sample is a row of the counter table
// (edge_counter_rows), which names the family and labels beside the value: a counter added there
// is exported here, in the console's JSON alike, with no list of its own. Samples are read on the
// loop's thread only; the endpoint's server thread hands out the last text.
#include "core/edge_metrics.h"

#include <array>
#include <cstdio>

#include "context/edge_context.h"
#include "core/edge_counters.h"
#include "host/metrics_http.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "metrics";

std::string edge_metrics_text(edge_context_t* eee, time_t now) {
    std::array<counter_row_t, EDGE_COUNTER_ROWS> rows{};
    const size_t n = edge_counter_rows(eee, now, rows.data(), rows.size());
    prom_text t;
    prom_rows(t, rows.data(), n);
    return t.out;
}

int edge_metrics_start(edge_context_t* eee, const char* where, char* why, size_t why_size) {
    eee->metrics = nullptr;
    if (where == nullptr || where[0] == '\0') return 0;
    char reason[200];
    eee->metrics = metrics_http_start(where, reason, sizeof(reason));
    if (eee->metrics == nullptr) {
        snprintf(why, why_size, "%s: %s", EDGE_METRICS_ENV, reason);
        return -1;
    }
    eee->metrics_published = 0;
    TRACE(TRACE_NORMAL, "metrics endpoint on %s (port %u): GET /metrics", where,
          static_cast<unsigned>(metrics_http_port(eee->metrics)));
    return 0;
}

void edge_metrics_tick(edge_context_t* eee, time_t now) {
    if (eee->metrics == nullptr || now == eee->metrics_published) return;
    eee->metrics_published = now;
    metrics_http_publish(eee->metrics, "/metrics", edge_metrics_text(eee, now), PROMETHEUS_CONTENT_TYPE);
}

void edge_metrics_stop(edge_context_t* eee) {
    metrics_http_stop(eee->metrics);
    eee->metrics = nullptr;
}
