// traceEvent: the foreground line format read back from standard output with the clock pinned and
// the zone set to UTC, the level filter and prefixes, the length limits, and the system-log path
// through its test sink.
#include "host/trace.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.h"
#include "tests/support/test_support.h"

namespace {

// Compares what traceEvent and the TRACE macros produce, byte for byte, with lines written out in
// full. That works because the fixture fixes the clock, the zone and the threshold before each
// test. Foreground lines come back through captured, which runs a callback with standard output
// collected; the two recording sinks append what they are handed to vectors. useSyslog chooses
// between those routes, and a journal sink, once set, is offered system-log lines first. The
// vectors outlive a test, so entries are counted only after SetUp or the test itself has cleared
// them.
constexpr time_t PINNED = 1700000000;   // 14/Nov/2023 22:13:20 UTC
constexpr char PINNED_TEXT[] = "14/Nov/2023 22:13:20";
// trace_emit builds a line in a 640-byte buffer, so 639 characters remain beside the terminating
// null. The newline is printed separately and is not part of this count.
constexpr size_t LINE_MAX_CHARS = 639;
// The message buffer has 2048 bytes, but vsnprintf is told 2047 and uses one of them for the null,
// which leaves 2046. A message is cut here first and again when the whole line is built.
constexpr size_t MSG_MAX_CHARS = 2046;

struct syslog_entry {
    int priority;
    std::string line;
};
std::vector<syslog_entry> syslog_seen;

// The line pointer refers to a buffer on trace_emit's stack, so the text must be copied into the
// entry before this returns.
void record_syslog(int priority, const char* line) { syslog_seen.push_back({priority, line}); }

// Puts the process-wide settings that a line depends on into a known state, and undoes its changes
// to the zone, the clock pin and the system-log sink afterwards. Tests that need another threshold
// or destination change it after SetUp has run.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* tz = getenv("TZ")) saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // localtime_r is not required to reread TZ, so the new zone is applied explicitly.
        // TearDown does the same after restoring it.
        tzset();
        ryx_clock_pin(PINNED);
        traceLevel = 2;
        useSyslog = 0;
        syslog_seen.clear();
        // A set sink also stops trace_emit from calling openlog and from looking for the journal
        // socket, so results do not depend on whether the host runs journald.
        trace_set_syslog_sink(record_syslog);   // never reach the real system log from a test
    }
    void TearDown() override {
        trace_set_syslog_sink(nullptr);
        ryx_clock_pin(0);
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed again and not set to empty.
        if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    // Runs the calls and returns what they wrote to standard output.
    static std::string captured(const std::function<void()>& calls) {
        stdout_capture cap;
        calls();
        return cap.take();
    }

private:
    trace_state_guard trace_;
    // Empty when TZ was not set at all, as distinct from set to an empty string.
    std::optional<std::string> saved_tz_;
};

TEST_F(TraceTest, ForegroundLineFormat) {
    // The widths in "[%11s:%4d]" are minimums. "edge" gets seven spaces in front and 42 gets two,
    // "ryx_keyfile" and 1234 fit exactly, and "tuntap_linux" or 99999 widen the bracket and are
    // not cut.
    struct {
        int level;
        const char* file;
        int line;
        const char* msg;
        std::string out;
    } const cases[] = {
        {0, "edge", 42, "boom", std::string(PINNED_TEXT) + " [       edge:  42] ERROR: boom\n"},
        {1, "ryx", 7, "careful", std::string(PINNED_TEXT) + " [        ryx:   7] WARNING: careful\n"},
        {2, "ryx_keyfile", 1234, "note", std::string(PINNED_TEXT) + " [ryx_keyfile:1234] note\n"},
        {2, "tuntap_linux", 12, "long name", std::string(PINNED_TEXT) + " [tuntap_linux:  12] long name\n"},
        {2, "transform_null", 99999, "wide", std::string(PINNED_TEXT) + " [transform_null:99999] wide\n"},
        {3, "edge", 3, "per message", std::string(PINNED_TEXT) + " [       edge:   3] per message\n"},
        {4, "edge", 4, "detail", std::string(PINNED_TEXT) + " [       edge:   4] detail\n"},
    };
    // Levels 3 and 4 would be dropped at the default threshold of 2 and the capture would be
    // empty.
    traceLevel = 4;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.msg);
        EXPECT_EQ(captured([&] { traceEvent(tc.level, tc.file, tc.line, "%s", tc.msg); }), tc.out);
    }
}

TEST_F(TraceTest, TimeTextFollowsTheClock) {
    // The last second of 1999, and five seconds into the day after a leap day. The clock is pinned
    // again for each case, which shows that the time is read per call.
    struct {
        time_t t;
        const char* text;
    } const cases[] = {
        {946684799, "31/Dec/1999 23:59:59"},
        {1709251205, "01/Mar/2024 00:00:05"},
    };
    for (const auto& tc : cases) {
        ryx_clock_pin(tc.t);
        EXPECT_EQ(captured([&] { traceEvent(2, "edge", 1, "%s", "x"); }), std::string(tc.text) + " [       edge:   1] x\n");
    }
}

TEST_F(TraceTest, LevelFilter) {
    // A line is written when its level is not above the threshold, so equal values pass. A
    // threshold of -1 silences even errors.
    struct {
        int threshold;
        int level;
        bool written;
    } const cases[] = {
        {2, 0, true}, {2, 1, true}, {2, 2, true}, {2, 3, false}, {2, 4, false},
        {3, 3, true}, {3, 4, false}, {4, 4, true}, {0, 0, true},  {0, 1, false},
        {-1, 0, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << tc.threshold << " level " << tc.level);
        traceLevel = tc.threshold;
        EXPECT_EQ(!captured([&] { traceEvent(tc.level, "edge", 1, "%s", "msg"); }).empty(), tc.written);
        // The filter sits ahead of the choice of destination, so the same case must give the same
        // answer on the system-log route.
        useSyslog = 1;
        syslog_seen.clear();
        traceEvent(tc.level, "edge", 1, "%s", "msg");
        EXPECT_EQ(syslog_seen.size(), tc.written ? 1u : 0u);
        useSyslog = 0;
    }
}

TEST_F(TraceTest, TrailingNewlinesAreStripped) {
    const std::string head = std::string(PINNED_TEXT) + " [       edge:   5] ";
    // Newlines are stripped from the message before the line is built, and one is then printed
    // after it. A message made only of newlines becomes empty, yet the line still appears with its
    // prefix.
    struct {
        int level;
        const char* msg;
        std::string out;
    } const cases[] = {
        {2, "text\n\n", head + "text\n"},
        {2, "text\n", head + "text\n"},
        {2, "a\nb\n", head + "a\nb\n"},   // only the trailing ones go
        {2, "\n\n", head + "\n"},
        {0, "\n\n\n", head + "ERROR: \n"},
        {1, "", head + "WARNING: \n"},
        {2, "", head + "\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(tc.msg)));
        EXPECT_EQ(captured([&] { traceEvent(tc.level, "edge", 5, "%s", tc.msg); }), tc.out);
    }
}

TEST_F(TraceTest, PercentSignsInValuesAreKept) {
    // Only the format is interpreted: its "%%" becomes one percent sign, while "tap%d%n" and
    // "%s%s" are values and come out as given. The finished message is in turn passed on as an
    // argument, so it is not expanded a second time.
    EXPECT_EQ(captured([&] { traceEvent(1, "tuntap_linux", 80, "Device %s has %d%% of %s", "tap%d%n", 50, "%s%s"); }),
              std::string(PINNED_TEXT) + " [tuntap_linux:  80] WARNING: Device tap%d%n has 50% of %s%s\n");
    useSyslog = 1;
    traceEvent(0, "edge", 1, "peer %s", "%x%s%%");
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].line, "ERROR: peer %x%s%%");
}

TEST_F(TraceTest, LongLinesAreCut) {
    const std::string longmsg(5000, 'm');
    struct {
        // With "edge", the time, bracket and "ERROR: " take 47 characters, leaving 592 for the
        // message, so even the 600 case is cut. The 34-character file name takes more of the line
        // and leaves less for the message.
        size_t msg_len;
        const char* file;
    } const cases[] = {{600, "edge"}, {618, "edge"}, {619, "edge"}, {MSG_MAX_CHARS, "edge"},
                       {5000, "edge"}, {700, "a_rather_long_file_name_for_a_unit"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.msg_len);
        const std::string msg = longmsg.substr(0, tc.msg_len);
        const std::string out = captured([&] { traceEvent(0, tc.file, 1, "%s", msg.c_str()); });
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.back(), '\n');
        const std::string line = out.substr(0, out.size() - 1);
        // Rebuilds the uncut line, padding the file name to 11 characters by hand, so that the
        // expected result is simply its first 639 characters.
        const std::string full = std::string(PINNED_TEXT) + " [" +
                                 (strlen(tc.file) < 11 ? std::string(11 - strlen(tc.file), ' ') : "") + tc.file +
                                 ":   1] ERROR: " + msg;
        EXPECT_EQ(line, full.substr(0, LINE_MAX_CHARS));
        EXPECT_LE(line.size(), LINE_MAX_CHARS);
    }
}

TEST_F(TraceTest, SystemLogPath) {
    useSyslog = 1;
    traceLevel = 4;
    struct {
        int level;
        const char* msg;
        std::string line;
        int priority;   // "journalctl -p err" finds the errors
    } const cases[] = {
        {0, "Failed to become daemon.", "ERROR: Failed to become daemon.", LOG_ERR},
        {1, "odd\n", "WARNING: odd", LOG_WARNING},
        {2, "registered", "registered", LOG_INFO},
        {3, "per message", "per message", LOG_INFO},
        {4, "detail\n\n", "detail", LOG_INFO},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.msg);
        syslog_seen.clear();
        const std::string out = captured([&] { traceEvent(tc.level, "edge", 10, "%s", tc.msg); });
        EXPECT_EQ(out, "") << "the system log replaces standard output";
        ASSERT_EQ(syslog_seen.size(), 1u);
        EXPECT_EQ(syslog_seen[0].priority, tc.priority);
        EXPECT_EQ(syslog_seen[0].line, tc.line) << "no time, file or line in the system log";
    }

    syslog_seen.clear();
    // No time or bracket is added here, so "ERROR: " takes 7 characters and 632 of the 1000
    // survive.
    const std::string msg(1000, 's');
    traceEvent(0, "edge", 1, "%s", msg.c_str());
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].line.size(), LINE_MAX_CHARS);
    EXPECT_EQ(syslog_seen[0].line, ("ERROR: " + msg).substr(0, LINE_MAX_CHARS));
}

// Standard output as the journal's stream: JOURNAL_STREAM names the capture file itself, so the
// lines carry the priority prefix and no time stamp. Naming any other file, or garbage, keeps the
// foreground format.
TEST_F(TraceTest, JournalStreamGetsPriorityPrefixesAndNoTimeStamp) {
    // The fixture does not look after this variable, so the test saves it and puts it back itself.
    std::optional<std::string> saved;
    if (const char* js = getenv("JOURNAL_STREAM")) saved = js;
    traceLevel = 4;
    const auto emit_all = [] {
        traceEvent(0, "tuntap_linux", 88, "%s", "no device");
        traceEvent(1, "edge", 7, "%s", "careful\n");
        traceEvent(2, "edge", 9, "%s", "edge started");
        traceEvent(4, "edge", 10, "%s", "detail");
    };
    // The numbers are syslog priorities: 3 for LOG_ERR, 4 for LOG_WARNING and 6 for LOG_INFO,
    // which levels 2 and 4 share.
    const std::string journal_lines = "<3>[tuntap_linux:  88] ERROR: no device\n"
                                      "<4>[       edge:   7] WARNING: careful\n"
                                      "<6>[       edge:   9] edge started\n"
                                      "<6>[       edge:  10] detail\n";
    const std::string plain_first = std::string(PINNED_TEXT) + " [tuntap_linux:  88] ERROR: no device\n";

    struct {
        const char* what;
        // A function and not a fixed string, because the device and inode are known only once
        // standard output has been redirected to the capture file.
        std::function<std::string(const struct stat&)> value;
        bool journal;
    } const cases[] = {
        {"this stream", [](const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); },
         true},
        {"another inode", [](const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1); },
         false},
        {"trailing text", [](const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "x"; },
         false},
        {"empty", [](const struct stat&) { return std::string(); }, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string out = captured([&] {
            struct stat st {};
            ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
            setenv("JOURNAL_STREAM", tc.value(st).c_str(), 1);
            EXPECT_EQ(trace_is_journal(STDOUT_FILENO), tc.journal);
            emit_all();
        });
        if (tc.journal) EXPECT_EQ(out, journal_lines);
        else EXPECT_EQ(out.substr(0, plain_first.size()), plain_first) << out;
    }
    if (saved) setenv("JOURNAL_STREAM", saved->c_str(), 1);
    else unsetenv("JOURNAL_STREAM");
}

// Logging a failure must not change errno, even when the line cannot be written (a full disk, a
// journal gone away): start-up reports the cause after the log line.
TEST_F(TraceTest, ErrnoSurvivesALogLine) {
    // Text still buffered must go out before the descriptor is switched, or it would be written to
    // the full device.
    fflush(stdout);
    const int saved_out = dup(STDOUT_FILENO);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(saved_out, 0);
    dup2(full, STDOUT_FILENO);
    errno = EADDRINUSE;
    // Writes to /dev/full fail with ENOSPC, so the flush inside this call sets errno and only the
    // restore in trace_emit brings EADDRINUSE back.
    traceEvent(0, "ryx", 1, "%s", "Bind error");
    // Read at once, since the clean-up calls below may change errno themselves.
    const int after = errno;
    // The failed write leaves the error flag set on stdout, and it would outlast the switch back
    // to the real descriptor.
    clearerr(stdout);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(full);
    EXPECT_EQ(after, EADDRINUSE);
}

// Where the journal is present every line goes to it natively: the text unchanged, its severity
// (given or following the level), who wrote it, and the fields the caller named. A journal that
// refuses an entry leaves the line to the system log, so nothing is lost.
std::vector<std::vector<std::string>> journal_seen;
// What the sink reports back: zero or more means the entry was taken, a negative value sends the
// line on to its next path.
int journal_answer = 0;
// Each iovec points into buffers local to send_to_journal, so the fields are copied, by their
// given length, before returning.
int record_journal(const struct iovec* iov, int n) {
    std::vector<std::string> entry;
    for (int i = 0; i < n; ++i) entry.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    journal_seen.push_back(entry);
    return journal_answer;
}

TEST_F(TraceTest, JournalEntriesCarrySeverityAndFields) {
    // The macros pick up whichever TRACE_UNIT is in scope, so this one becomes CODE_FILE and the
    // bracketed file name.
    static constexpr char TRACE_UNIT[] = "mgmt";
    journal_seen.clear();
    trace_set_journal_sink(record_journal);
    useSyslog = 1;
    const trace_fields peer{.peer_mac = "02:00:00:00:00:07", .sa = "3", .supernode = nullptr};
    const trace_fields sn{.peer_mac = nullptr, .sa = nullptr, .supernode = "sn.example:7654"};

    journal_answer = 0;
    // The expected CODE_LINE values count from this call, and at_line finds it by subtracting 5
    // from its own line. Keep these five calls and at_line on consecutive lines; anything inserted
    // between them shifts the numbers.
    TRACE_AT(TRACE_ERROR, LOG_NOTICE, "stop command received.");
    TRACE_FIELDS(TRACE_NORMAL, LOG_INFO, &peer, "peer %s", "up");
    TRACE_FIELDS(TRACE_WARNING, LOG_WARNING, &sn, "moving on");
    TRACE(TRACE_ERROR, "Bind error");
    TRACE_AT(TRACE_INFO, LOG_DEBUG, "above the threshold");
    const int at_line = __LINE__ - 5;

    using entry = std::vector<std::string>;
    // Four entries for five calls, as the level 3 line is above the threshold. The optional fields
    // follow the five fixed ones, and null members leave no trace.
    const std::vector<entry> want = {
        {"MESSAGE=ERROR: stop command received.", "PRIORITY=5", "SYSLOG_IDENTIFIER=ryx", "CODE_FILE=mgmt",
         "CODE_LINE=" + std::to_string(at_line)},
        {"MESSAGE=peer up", "PRIORITY=6", "SYSLOG_IDENTIFIER=ryx", "CODE_FILE=mgmt",
         "CODE_LINE=" + std::to_string(at_line + 1), "PEER_MAC=02:00:00:00:00:07", "SA=3"},
        {"MESSAGE=WARNING: moving on", "PRIORITY=4", "SYSLOG_IDENTIFIER=ryx", "CODE_FILE=mgmt",
         "CODE_LINE=" + std::to_string(at_line + 2), "SUPERNODE=sn.example:7654"},
        {"MESSAGE=ERROR: Bind error", "PRIORITY=3", "SYSLOG_IDENTIFIER=ryx", "CODE_FILE=mgmt",
         "CODE_LINE=" + std::to_string(at_line + 3)},
    };
    EXPECT_EQ(journal_seen, want);
    EXPECT_TRUE(syslog_seen.empty());

    // Refused by the journal: the system log gets the same text at the same severity.
    journal_seen.clear();
    journal_answer = -1;
    // The journal sink sees the entry first and answers -1, after which the same call goes on to
    // the system-log sink. The peer fields do not travel with it.
    TRACE_FIELDS(TRACE_NORMAL, LOG_NOTICE, &peer, "peer %s", "gone");
    EXPECT_EQ(journal_seen.size(), 1u);
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].priority, LOG_NOTICE);
    EXPECT_EQ(syslog_seen[0].line, "peer gone");

    // In the foreground the journal sees nothing unless standard output is its stream.
    journal_seen.clear();
    useSyslog = 0;
    const std::string out = captured([] { TRACE(TRACE_NORMAL, "%s", "plain"); });
    EXPECT_TRUE(journal_seen.empty());
    // Only the two ends are compared, leaving out the source line number between them.
    EXPECT_TRUE(out.starts_with(std::string(PINNED_TEXT) + " [       mgmt:") && out.ends_with("] plain\n")) << out;
    // TearDown's own body resets the system-log sink but not this one.
    trace_set_journal_sink(nullptr);
}

}  // namespace
