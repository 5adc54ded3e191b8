// The supernode's Prometheus endpoint (--metrics ADDRESS:PORT, off by default): every counter of
// the statistics reply, the cluster's when it is one, and the live edges per community. The loop
// republishes once a second; the server thread only hands out the last text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct sn_state_t;

// Of a supernode whose work is split over n states (one per thread): counters and edges summed,
// uptime and cluster from the first.
std::string sn_metrics_text(const sn_state_t* const* states, size_t n, time_t now);
// 0 once listening; -1 with the reason in `why`.
int sn_metrics_start(const char* where, char* why, size_t why_size);
void sn_metrics_tick(const sn_state_t* const* states, size_t n, time_t now);
void sn_metrics_stop();

// Relayed pairs for the status page (GET / on the metrics endpoint): the receive path notes each
// unicast frame it relays in its own state, at the cost of one flag test while no endpoint runs.
extern std::atomic<bool> sn_relay_watch;
void sn_relay_record(sn_state_t* sn, const uint8_t* community, const uint8_t* src, const uint8_t* dst, time_t now);
inline void sn_relay_note(sn_state_t* sn, const uint8_t* community, const uint8_t* src, const uint8_t* dst,
                          time_t now) {
    if (sn_relay_watch.load(std::memory_order_relaxed)) sn_relay_record(sn, community, src, dst, now);
}
// Forgets the pairs older than the page shows; from the state's purge.
void sn_relay_expire(sn_state_t* sn, time_t now);
// The status page: communities, their edges with socket and last contact, and the pairs relayed
// within the last SN_RELAY_RECENT seconds, drawn per community. One self-contained HTML page.
constexpr time_t SN_RELAY_RECENT = 30;
std::string sn_status_page(const sn_state_t* const* states, size_t n, time_t now);
