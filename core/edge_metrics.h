// The edge's Prometheus endpoint: off unless RYX_METRICS names where to listen ("127.0.0.1:9464",
// "[::1]:9464", or a bare port on 127.0.0.1). Every counter of the statistics reply is exported,
// from the table in edge_metrics.cpp; the loop republishes them once a second.
#pragma once

#include <ctime>
#include <string>

struct edge_context_t;

// Starts the endpoint when RYX_METRICS is set. 0 when it runs or is not asked for; -1 with the
// reason in `why` (a bad address, a port in use, a build without the endpoint).
int edge_metrics_start(char* why, size_t why_size);
// Formats and publishes the counters; at most once a second however often it is called.
void edge_metrics_tick(edge_context_t* eee, time_t now);
void edge_metrics_stop();
// The exposition text of the edge's counters at `now`.
std::string edge_metrics_text(edge_context_t* eee, time_t now);
