// traceEvent: the threshold test comes first so that the per-frame lines at levels 3 and 4 cost a
// single comparison at the default level. All buffers live in the call. The priority a line
// carries is its caller's severity, by default the one its level has (errors LOG_ERR, warnings
// LOG_WARNING, everything else LOG_INFO), in the journal, in the system log and, when standard
// output is the journal's stream, as the "<N>" prefix the journal reads (it stamps the time
// itself, so the line carries none). The text never changes with the path it takes. A call leaves
// errno as it found it, so a caller can log a failure and still report its cause.
#include "host/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "host/clock.h"

#ifdef RYX_HAVE_SYSTEMD
#define SD_JOURNAL_SUPPRESS_LOCATION   // the entry names the edge's own unit and line, not this file
#include <systemd/sd-journal.h>
#endif

int traceLevel = 2;
int useSyslog = 0;

namespace {
int syslog_opened = 0;
trace_syslog_sink_t syslog_sink = nullptr;
trace_journal_sink_t journal_sink = nullptr;

constexpr size_t MSG_BUF = 2048;
constexpr size_t LINE_BUF = 640;

constexpr size_t FIELD_BUF = 96;

// Whether this process can write to the journal natively. The socket is looked for once: journald
// does not come and go under a running daemon.
bool journal_present() {
#ifdef RYX_HAVE_SYSTEMD
    static const bool present = access("/run/systemd/journal/socket", W_OK) == 0;
    return present;
#else
    return false;
#endif
}

// One entry to the journal: the message exactly as the other paths print it, its priority, who
// wrote it and where, and the fields the caller named. Returns what the journal (or the test
// sink) answered; negative when the line must take another path.
int send_to_journal(const char* message, int priority, const char* identifier, const trace_fields* fields,
                    const char* file, int line) {
    char f_message[LINE_BUF + 8], f_priority[16], f_ident[48], f_file[48], f_line[24];
    char f_mac[FIELD_BUF], f_sa[FIELD_BUF], f_sn[FIELD_BUF];
    snprintf(f_message, sizeof(f_message), "MESSAGE=%s", message);
    snprintf(f_priority, sizeof(f_priority), "PRIORITY=%d", priority);
    snprintf(f_ident, sizeof(f_ident), "SYSLOG_IDENTIFIER=%s", identifier);
    snprintf(f_file, sizeof(f_file), "CODE_FILE=%s", file);
    snprintf(f_line, sizeof(f_line), "CODE_LINE=%d", line);
    iovec iov[8];
    int n = 0;
    for (const char* f : {f_message, f_priority, f_ident, f_file, f_line})
        iov[n++] = {const_cast<char*>(f), strlen(f)};
    if (fields != nullptr) {
        const struct {
            char* buf;
            const char* name;
            const char* value;
        } extra[] = {{f_mac, "PEER_MAC", fields->peer_mac}, {f_sa, "SA", fields->sa}, {f_sn, "SUPERNODE", fields->supernode}};
        for (const auto& e : extra) {
            if (e.value == nullptr || e.value[0] == '\0') continue;
            snprintf(e.buf, FIELD_BUF, "%s=%s", e.name, e.value);
            iov[n++] = {e.buf, strlen(e.buf)};
        }
    }
    if (journal_sink != nullptr) return journal_sink(iov, n);
#ifdef RYX_HAVE_SYSTEMD
    return sd_journal_sendv(iov, n);
#else
    return -1;
#endif
}

__attribute__((format(printf, 6, 0))) void trace_emit(int eventTraceLevel, int priority, const trace_fields* fields,
                                                       const char* file, int line, const char* format, va_list va) {
    const int saved_errno = errno;

    char theDate[32] = "";
    const time_t theTime = ryx_now();
    struct tm tm_buf;
    if (localtime_r(&theTime, &tm_buf) != nullptr)
        strftime(theDate, sizeof(theDate), "%d/%b/%Y %H:%M:%S", &tm_buf);

    char buf[MSG_BUF];
    memset(buf, 0, sizeof(buf));
    vsnprintf(buf, MSG_BUF - 1, format, va);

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
    const bool stdout_journal = !useSyslog && trace_is_journal(STDOUT_FILENO);
    // The journal proper, where there is one; a test's system-log sink keeps the lines to itself.
    if ((useSyslog || stdout_journal) && (journal_sink != nullptr || (syslog_sink == nullptr && journal_present()))) {
        if (useSyslog) snprintf(out_buf, sizeof(out_buf), "%s%s", extra_msg, buf);
        else snprintf(out_buf, sizeof(out_buf), "[%11s:%4d] %s%s", file, line, extra_msg, buf);
        if (send_to_journal(out_buf, priority, useSyslog ? "ryx" : program_invocation_short_name, fields, file,
                            line) >= 0) {
            errno = saved_errno;
            return;
        }
    }
    if (useSyslog) {
        if (!syslog_opened && syslog_sink == nullptr) {
            openlog("ryx", LOG_PID, LOG_DAEMON);
            syslog_opened = 1;
        }
        snprintf(out_buf, sizeof(out_buf), "%s%s", extra_msg, buf);
        if (syslog_sink) syslog_sink(priority, out_buf);
        else syslog(priority, "%s", out_buf);
    } else if (stdout_journal) {
        snprintf(out_buf, sizeof(out_buf), "<%d>[%11s:%4d] %s%s", priority, file, line, extra_msg, buf);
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

}  // namespace

int trace_level_priority(int level) {
    if (level <= TRACE_ERROR) return LOG_ERR;
    if (level == TRACE_WARNING) return LOG_WARNING;
    return LOG_INFO;
}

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
void trace_set_journal_sink(trace_journal_sink_t sink) { journal_sink = sink; }

void traceEvent(int eventTraceLevel, const char* file, int line, const char* format, ...) {
    if (eventTraceLevel > traceLevel) return;
    va_list va;
    va_start(va, format);
    trace_emit(eventTraceLevel, trace_level_priority(eventTraceLevel), nullptr, file, line, format, va);
    va_end(va);
}

void traceEventAt(int eventTraceLevel, int priority, const trace_fields* fields, const char* file, int line,
                  const char* format, ...) {
    if (eventTraceLevel > traceLevel) return;
    va_list va;
    va_start(va, format);
    trace_emit(eventTraceLevel, priority, fields, file, line, format, va);
    va_end(va);
}

