// The edge's Prometheus endpoint: off unless RYX_METRICS names where to listen ("127.0.0.1:9464",
// "[::1]:9464", or a bare port on 127.0.0.1). Every row of the counter table (edge_counters.h) is
// exported; the loop republishes them once a second. The endpoint lives in the edge's context.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

struct edge_context_t;

// Where the endpoint listens; read once into the start-up settings (edge_settings.metrics_env).
constexpr char EDGE_METRICS_ENV[] = "RYX_METRICS";

// Starts the endpoint on `where` (null or empty: none is asked for). 0 when it runs or is not
// asked for; -1 with the reason in `why` (a bad address, a port in use, a build without it).
int edge_metrics_start(edge_context_t* eee, const char* where, char* why, size_t why_size);
// Formats and publishes the counters; at most once a second however often it is called.
void edge_metrics_tick(edge_context_t* eee, time_t now);
void edge_metrics_stop(edge_context_t* eee);
// The exposition text of the edge's counters at `now`.
std::string edge_metrics_text(edge_context_t* eee, time_t now);
