// traceEvent: the threshold test comes first so that the per-frame lines at levels 3 and 4 cost a
// single comparison at the default level. All buffers live in the call.
#include "host/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>

#include "host/clock.h"

int traceLevel = 2;
int useSyslog = 0;

namespace {
int syslog_opened = 0;
trace_syslog_sink_t syslog_sink = nullptr;

constexpr size_t MSG_BUF = 2048;
constexpr size_t LINE_BUF = 640;
}  // namespace

void trace_set_syslog_sink(trace_syslog_sink_t sink) { syslog_sink = sink; }

void traceEvent(int eventTraceLevel, const char* file, int line, const char* format, ...) {
    if (eventTraceLevel > traceLevel) return;

    char theDate[32] = "";
    const time_t theTime = ryx_now();
    struct tm tm_buf;
    if (localtime_r(&theTime, &tm_buf) != nullptr)
        strftime(theDate, sizeof(theDate), "%d/%b/%Y %H:%M:%S", &tm_buf);

    char buf[MSG_BUF];
    memset(buf, 0, sizeof(buf));
    va_list va;
    va_start(va, format);
    vsnprintf(buf, MSG_BUF - 1, format, va);
    va_end(va);

    const char* extra_msg = "";
    if (eventTraceLevel == TRACE_ERROR) extra_msg = "ERROR: ";
    else if (eventTraceLevel == TRACE_WARNING) extra_msg = "WARNING: ";

    size_t len = strlen(buf);
    while (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';

    // Lines longer than the line buffer are cut on purpose, so the truncation warning is moot here.
#pragma GCC diagnostic push
#ifndef __clang__   // clang has no such warning, and would warn about the unknown name instead
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    char out_buf[LINE_BUF];
    if (useSyslog) {
        if (!syslog_opened && syslog_sink == nullptr) {
            openlog("ryx", LOG_PID, LOG_DAEMON);
            syslog_opened = 1;
        }
        snprintf(out_buf, sizeof(out_buf), "%s%s", extra_msg, buf);
        if (syslog_sink) syslog_sink(LOG_INFO, out_buf);
        else syslog(LOG_INFO, "%s", out_buf);
    } else {
        snprintf(out_buf, sizeof(out_buf), "%s [%11s:%4d] %s%s", theDate, file, line, extra_msg, buf);
        printf("%s\n", out_buf);
        fflush(stdout);
    }
#pragma GCC diagnostic pop
}
