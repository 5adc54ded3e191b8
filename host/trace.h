// Logging: one function, one threshold. Lines go to standard output in the foreground and to the
// system log (identity "ryx") once useSyslog is set; where the journal is present (and the build has
// libsystemd) they go to it natively, with the fields below. Formats are checked by the compiler;
// text that came from outside is always passed as an argument, never as the format.
//
// A line's level decides whether it is shown and its "ERROR: "/"WARNING: " prefix; its severity (a
// syslog priority) is what the journal and the system log file it under. By default the severity
// follows the level; a line whose kept text carries a prefix its meaning does not (a console
// command logged at level 0) gives its severity explicitly with TRACE_AT.
#pragma once

#include <cstddef>
#include <syslog.h>   // the LOG_* severities of TRACE_AT

constexpr int TRACE_ERROR   = 0;
constexpr int TRACE_WARNING = 1;
constexpr int TRACE_NORMAL  = 2;
constexpr int TRACE_INFO    = 3;
constexpr int TRACE_DEBUG   = 4;

// Journal fields a line may carry beside its text; null members are left out. Shown nowhere else.
struct trace_fields {
    const char* peer_mac = nullptr;    // PEER_MAC=02:..., the peer the line is about
    const char* sa = nullptr;          // SA=, the security association in use
    const char* supernode = nullptr;   // SUPERNODE=host:port
};

extern int traceLevel;   // verbosity threshold, 2 by default
extern int useSyslog;    // set once before detaching; never cleared

void traceEvent(int eventTraceLevel, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with an explicit severity (LOG_ERR ... LOG_DEBUG) and optional journal fields.
void traceEventAt(int eventTraceLevel, int priority, const trace_fields* fields, const char* file, int line,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
// The severity a level has when the call gives none: LOG_ERR, LOG_WARNING, else LOG_INFO.
int trace_level_priority(int level);

// Each .cpp defines `static constexpr char TRACE_UNIT[] = "...";` with its source unit name.
// The level is tested before the arguments are evaluated, so a line above the threshold costs one
// comparison even when its arguments format addresses into text (the per-frame lines do).
#define TRACE(level, ...)                                                                          \
    do {                                                                                           \
        if ((level) <= traceLevel) traceEvent((level), TRACE_UNIT, __LINE__, __VA_ARGS__);         \
    } while (0)
#define TRACE_AT(level, priority, ...)                                                             \
    do {                                                                                           \
        if ((level) <= traceLevel) traceEventAt((level), (priority), nullptr, TRACE_UNIT, __LINE__, __VA_ARGS__); \
    } while (0)
#define TRACE_FIELDS(level, priority, fields, ...)                                                 \
    do {                                                                                           \
        if ((level) <= traceLevel) traceEventAt((level), (priority), (fields), TRACE_UNIT, __LINE__, __VA_ARGS__); \
    } while (0)

// True when descriptor fd is the journal's stream (JOURNAL_STREAM names its device and inode).
// Lines on such a standard output carry the "<N>" priority prefix of sd-daemon(3) and no time stamp
// of their own.
bool trace_is_journal(int fd);

// Test seam: when set, system-log lines are handed here instead of to syslog(3).
using trace_syslog_sink_t = void (*)(int priority, const char* line);
void trace_set_syslog_sink(trace_syslog_sink_t sink);
// Test seam: when set, the journal counts as present and each entry's fields ("MESSAGE=...",
// "PRIORITY=5", ...) are handed here instead of to sd_journal_sendv. A negative return stands for
// a journal that refused the entry: the line then takes the system-log or standard-output path.
struct iovec;
using trace_journal_sink_t = int (*)(const struct iovec* fields, int count);
void trace_set_journal_sink(trace_journal_sink_t sink);
