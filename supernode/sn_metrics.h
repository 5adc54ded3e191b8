// The supernode's Prometheus endpoint (--metrics ADDRESS:PORT, off by default): every counter of
// the statistics reply, the cluster's when it is one, and the live edges per community. The loop
// republishes once a second; the server thread only hands out the last text.
#pragma once

#include <ctime>
#include <string>

struct sn_state_t;

std::string sn_metrics_text(const sn_state_t* sn, time_t now);
// 0 once listening; -1 with the reason in `why`.
int sn_metrics_start(const char* where, char* why, size_t why_size);
void sn_metrics_tick(const sn_state_t* sn, time_t now);
void sn_metrics_stop();
