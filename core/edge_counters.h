// Every counter of a running edge as one table of rows: name, value, a line of help and the
// Prometheus sample it is. The console's JSON and the metrics endpoint both read it, so a counter
// added here shows up everywhere with one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "context/edge_context.h"
#include "host/metrics_http.h"

struct counter_row_t {
    const char* name;   // lower case, words joined by '_'; a unit last where there is one
    int64_t value;
    const char* help;
    bool gauge;         // a level that goes up and down (or a time); otherwise it only grows
    prom_export_t prom;
};

constexpr size_t EDGE_COUNTER_ROWS = 64;   // room for every row edge_counter_rows writes

// Writes the rows into rows (capacity cap) and returns how many it wrote (all of them when cap is
// at least EDGE_COUNTER_ROWS). Reads only; call it from the thread that owns the context.
size_t edge_counter_rows(const edge_context_t* eee, time_t now, counter_row_t* rows, size_t cap);

// The transform that sends now and the SA it sends under: "twofish", "aes-gcm", "identity", "null" (no
// encryption) or "none" (keys given, none valid yet: frames are dropped); sa is -1 without one.
struct tx_transform_t {
    const char* name;
    long sa;
    long valid_until;   // of that SA's key; 0 without one
};
tx_transform_t edge_tx_transform(edge_context_t* eee, time_t now);
