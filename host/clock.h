// The edge's clock: whole seconds since the epoch. Everything that reads "the current time" reads it
// here, so tests can pin the clock instead of sleeping.
#pragma once

#include <ctime>

time_t ryx_now();
// Test seam: a non-zero value pins ryx_now() to it; 0 returns to the real clock.
void ryx_clock_pin(time_t t);
