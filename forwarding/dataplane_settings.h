// The data path's settings. They come from the environment, are read once at start-up into the
// edge's settings record (dataplane_settings_read) and are handed down from there as arguments;
// nothing on the data path reads the environment itself.
#pragma once

// RYX_PLAIN_PATH=1 forces the one-frame path (for comparison, or a kernel that misbehaves);
// RYX_WORKERS=N sets the number of threads that run the transforms, the control thread included,
// the same in both directions; RYX_CHEAP_ON_WORKERS=1 hands the workers even the transforms that
// cost less than the hand-over (AES-GCM with the CPU's AES instructions), which one flow does not
// gain from.
constexpr char DATAPLANE_PLAIN_ENV[] = "RYX_PLAIN_PATH";
constexpr char DATAPLANE_WORKERS_ENV[] = "RYX_WORKERS";
constexpr char DATAPLANE_CHEAP_ENV[] = "RYX_CHEAP_ON_WORKERS";

struct dataplane_settings_t {
    bool plain_path = false;   // the one-frame path, no batches, no offloads
    int workers = 1;           // at least 1
    bool workers_given = false;   // RYX_WORKERS was set: its workers rather than lanes
    bool cheap_on_workers = false;   // transforms marked TRANSOP_CHEAP go to the workers too
    int lanes = 1;             // RYX_LANES (lanes.h); -1: a value the edge refuses to start with
};

// From the environment: RYX_WORKERS unset or empty gives one worker per CPU the process may run
// on, at most 4; a value that is not a whole number of at least 1 gives 1; above 64 gives 64.
dataplane_settings_t dataplane_settings_read();
