/*
 * Seconds come from time() unless a non-zero pinned value replaces them.
 */
#include "host/clock.h"

namespace {
time_t pinned = 0;
}

time_t ryx_now() { return pinned != 0 ? pinned : time(nullptr); }
void ryx_clock_pin(time_t t) { pinned = t; }
