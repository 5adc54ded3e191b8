// One line per kind of refusal per interval: see sn_droplog.h.
#include "supernode/sn_droplog.h"

#include <cstdio>

#include "host/trace.h"

// Each refusal is either traced at once or counted in its kind's slot, and the flush tells counts
// left over when a flood ends. Slots fill front to back and are not freed here, so the first free
// one ends a search.
static constexpr char TRACE_UNIT[] = "supernode";

namespace {

void log_unlogged(sn_droplog_kind_t* k, time_t now) {
    TRACE(TRACE_WARNING, "Dropped %u more %s%s of that kind in the last %ld s, the last from %s", k->unlogged, k->what,
          k->unlogged == 1 ? "" : "s", static_cast<long>(now - k->logged), k->last);
    k->unlogged = 0;
}

// A clock that steps back counts as the interval having passed: a line too many, never none.
bool interval_over(const sn_droplog_kind_t& k, time_t now) {
    return now - k.logged >= SN_DROP_LOG_INTERVAL || now < k.logged;
}

}  // namespace

void sn_droplog_drop(sn_droplog_t* d, const char* kind, const char* what, const char* sender, const char* why,
                     time_t now) {
    sn_droplog_kind_t* k = nullptr;
    for (sn_droplog_kind_t& slot : d->kinds) {
        // Kinds match by pointer, not text: refusals share a slot only if the same pointer is
        // passed.
        if (slot.kind == kind || slot.kind == nullptr) {
            k = &slot;
            break;
        }
    }
    if (k != nullptr && k->kind == nullptr) {
        k->kind = kind;
        k->what = what;
        k->unlogged = 0;
    } else if (k != nullptr && !interval_over(*k, now)) {
        ++k->unlogged;
        std::snprintf(k->last, sizeof(k->last), "%s: %s", sender, why);
        return;
    }
    if (k != nullptr) {
        // Must come before logged moves, as the line gives now - logged as its span.
        if (k->unlogged > 0) log_unlogged(k, now);
        k->logged = now;
    }
    TRACE(TRACE_WARNING, "Dropped %s from %s: %s", what, sender, why);
}

void sn_droplog_flush(sn_droplog_t* d, time_t now) {
    for (sn_droplog_kind_t& k : d->kinds) {
        if (k.kind == nullptr) return;
        if (k.unlogged == 0 || !interval_over(k, now)) continue;
        log_unlogged(&k, now);
        // The count's line opens a new interval: after a flush at 20, a refusal at 25 is only
        // counted, one at 30 is logged.
        k.logged = now;
    }
}
