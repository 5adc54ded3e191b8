/*
 * Turns environment variables into one settings record: yes/no switches, a worker count held
 * between 1 and 64, and a lane count that depends on the plain-path switch, which is therefore
 * read before it.
 */
#include "forwarding/dataplane_settings.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "forwarding/lanes.h"

namespace {

constexpr int MAX_WORKERS = 64;
constexpr int DEFAULT_MAX_WORKERS = 4;

int workers_from(const char* v) {
    if (v != nullptr && v[0] != '\0') {
        char* end = nullptr;
        const long n = strtol(v, &end, 10);
        // The whole string must parse: "2x" and "-2" both end at 1. A number too big for long
        // saturates in strtol and is clamped before the cast to int.
        if (end != v && *end == '\0' && n >= 1) return n > MAX_WORKERS ? MAX_WORKERS : static_cast<int>(n);
        return 1;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 1;
    // Counts the CPUs in the affinity mask, not those installed: 16 allowed give 4, and a failed
    // call leaves 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus < 1) cpus = 1;
    return cpus > DEFAULT_MAX_WORKERS ? DEFAULT_MAX_WORKERS : cpus;
}

}  // namespace

dataplane_settings_t dataplane_settings_read() {
    dataplane_settings_t s;
    const char* plain = getenv(DATAPLANE_PLAIN_ENV);
    s.plain_path = plain != nullptr && plain[0] != '\0' && strcmp(plain, "0") != 0;
    const char* cheap = getenv(DATAPLANE_CHEAP_ENV);
    s.cheap_on_workers = cheap != nullptr && cheap[0] != '\0' && strcmp(cheap, "0") != 0;
    const char* workers = getenv(DATAPLANE_WORKERS_ENV);
    s.workers = workers_from(workers);
    s.workers_given = workers != nullptr && workers[0] != '\0';
    // One lane unless asked for: "auto" takes the count from the CPUs (lanes_default).
    const char* lanes = getenv(LANES_ENV);
    // plain_path is tested first, so even a malformed lane count gives 1 there instead of a
    // refusal.
    if (s.plain_path || lanes == nullptr || lanes[0] == '\0')
        s.lanes = 1;
    else
        s.lanes = lanes_count_from(strcmp(lanes, "auto") == 0 ? nullptr : lanes, lanes_cpus());
    return s;
}
