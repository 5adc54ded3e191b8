// Log lines for refused datagrams, held to one per kind of refusal per interval. Refusals come in
// floods: a full table refuses every registration of a flood, a member behind on its view of the
// cluster refuses another's every frame. Each kind (a refusal's format: one per place that refuses)
// is logged in full the first time. After that it gets at most one line per SN_DROP_LOG_INTERVAL;
// what it refused without a line meanwhile is told in one line with the count and the last one's
// sender and reason, when the kind next gets a line or when the interval has passed (the purge
// asks), whichever comes first. Every refusal is still counted (stats.dropped) on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr time_t SN_DROP_LOG_INTERVAL = 10;
constexpr size_t SN_DROP_LOG_KINDS = 48;   // more than there are places that refuse; any beyond are logged each time

struct sn_droplog_kind_t {
    const char* kind;    // null for a free slot
    const char* what;    // "datagram", "cluster datagram": the line's wording
    time_t logged;       // when this kind last had a line
    uint32_t unlogged;   // refused since then without one
    char last[192];      // the last of those: "SENDER: REASON"
};

struct sn_droplog_t {
    std::array<sn_droplog_kind_t, SN_DROP_LOG_KINDS> kinds{};
};

// One refusal of the kind from sender (as text) for the reason why: logged now, or counted.
void sn_droplog_drop(sn_droplog_t* d, const char* kind, const char* what, const char* sender, const char* why,
                     time_t now);
// The lines owed for kinds whose interval has passed; called from the periodic purge.
void sn_droplog_flush(sn_droplog_t* d, time_t now);
