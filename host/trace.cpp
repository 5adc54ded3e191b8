// traceEvent: the threshold test comes first so that the per-frame lines at levels 3 and 4 cost a
// single comparison at the default level. All buffers live in the call. The priority a line
// carries follows its level: errors LOG_ERR, warnings LOG_WARNING, everything else LOG_INFO, both
// in the system log and, when standard output is the journal's stream, as the "<N>" prefix the
// journal reads (it stamps the time itself, so the line carries none). A call leaves errno as it
// found it, so a caller can log a failure and still report its cause.
#include "host/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/clock.h"

int traceLevel = 2;
int useSyslog = 0;

namespace {
int syslog_opened = 0;
trace_syslog_sink_t syslog_sink = nullptr;

constexpr size_t MSG_BUF = 2048;
constexpr size_t LINE_BUF = 640;

int level_priority(int level) {
    if (level <= TRACE_ERROR) return LOG_ERR;
    if (level == TRACE_WARNING) return LOG_WARNING;
    return LOG_INFO;
}

}  // namespace

bool trace_is_journal(int fd) {
    // systemd names the stream it connected as "device:inode"; a child that inherited the variable
    // but writes elsewhere must keep the plain format.
    const char* js = getenv("JOURNAL_STREAM");
    if (js == nullptr || js[0] == '\0') return false;
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (sscanf(js, "%llu:%llu%n", &dev, &ino, &used) != 2 || js[used] != '\0') return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void trace_set_syslog_sink(trace_syslog_sink_t sink) { syslog_sink = sink; }

void traceEvent(int eventTraceLevel, const char* file, int line, const char* format, ...) {
    if (eventTraceLevel > traceLevel) return;
    const int saved_errno = errno;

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
        if (syslog_sink) syslog_sink(level_priority(eventTraceLevel), out_buf);
        else syslog(level_priority(eventTraceLevel), "%s", out_buf);
    } else if (trace_is_journal(STDOUT_FILENO)) {
        snprintf(out_buf, sizeof(out_buf), "<%d>[%11s:%4d] %s%s", level_priority(eventTraceLevel), file, line,
                 extra_msg, buf);
        printf("%s\n", out_buf);
        fflush(stdout);
    } else {
        snprintf(out_buf, sizeof(out_buf), "%s [%11s:%4d] %s%s", theDate, file, line, extra_msg, buf);
        printf("%s\n", out_buf);
        fflush(stdout);
    }
#pragma GCC diagnostic pop
    errno = saved_errno;
}
