// Logging: one function, one threshold. Lines go to standard output in the foreground and to the
// system log (identity "ryx") once useSyslog is set. Formats are checked by the compiler; text that
// came from outside is always passed as an argument, never as the format.
#pragma once

#include <cstddef>

constexpr int TRACE_ERROR   = 0;
constexpr int TRACE_WARNING = 1;
constexpr int TRACE_NORMAL  = 2;
constexpr int TRACE_INFO    = 3;
constexpr int TRACE_DEBUG   = 4;

extern int traceLevel;   // verbosity threshold, 2 by default
extern int useSyslog;    // set once before detaching; never cleared

void traceEvent(int eventTraceLevel, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Each .cpp defines `static constexpr char TRACE_UNIT[] = "...";` with its source unit name.
// The level is tested before the arguments are evaluated, so a line above the threshold costs one
// comparison even when its arguments format addresses into text (the per-frame lines do).
#define TRACE(level, ...)                                                                          \
    do {                                                                                           \
        if ((level) <= traceLevel) traceEvent((level), TRACE_UNIT, __LINE__, __VA_ARGS__);         \
    } while (0)

// True when descriptor fd is the journal's stream (JOURNAL_STREAM names its device and inode).
// Lines on such a standard output carry the "<N>" priority prefix of sd-daemon(3) and no time stamp
// of their own.
bool trace_is_journal(int fd);

// Test seam: when set, system-log lines are handed here instead of to syslog(3).
using trace_syslog_sink_t = void (*)(int priority, const char* line);
void trace_set_syslog_sink(trace_syslog_sink_t sink);
