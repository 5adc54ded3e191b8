// ryxctl against a stand-in console: a UDP socket on an ephemeral loopback port that records each
// command and answers with the console's own reply texts, built here from the console's formats.
// Every case runs the real ryxctl binary and checks its standard output, its exit status and the
// datagram it sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../tests/support/emulator.h"

// Drives the command-line tool as a child process and compares what it prints with replies
// scripted in each test. The text builders produce console output, fake_console plays it back from
// its own thread as separate datagrams with chosen pauses, and run_ryxctl spawns the tool, drains
// its pipes and reports status, output and elapsed time. A test builds the console first, since
// its port goes into the arguments, then runs the tool, and last reads what the console received.
// The mutex-guarded list of received commands and the atomic stop flag are shared between the test
// and the console thread. Timing is part of what is tested, so the pauses and the bounds on
// elapsed seconds belong together.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct reply_t {
    // Counted from the moment the previous datagram went out, not from the command, so pauses add
    // up: fifty replies of 100 ms take five seconds.
    int delay_ms;        // pause before this datagram
    // May hold zero bytes, because it is sent by its size and not as a C string.
    std::string bytes;   // exact datagram, a terminating zero included where the console sends one
};

// The console's texts, formatted the way the console formats them.
constexpr char HELP_TEXT[] =
    "Help for edge management console:\n"
    "  stop    Gracefully exit edge\n"
    "  help    This help message\n"
    "  +verb   Increase verbosity of logging\n"
    "  -verb   Decrease verbosity of logging\n"
    "  peers   List table of known peers\n"
    "  reload  Re-read the keyschedule\n"
    "  mangle_peer mac ip [port] mangle peer\n"
    "  localip [value]     Show or set the local IP value\n"
    "  <enter> Display statistics\n"
    "\n";
// The literal's own terminating zero is not counted, and it is not sent either: converting the
// array to std::string stops before it. An accidental edit of the text breaks the build here.
static_assert(sizeof(HELP_TEXT) - 1 == 366);

// Sent as a datagram of its own before the rows. An empty table still sends its header, and the
// JSON conversion needs both headers in this order.
constexpr char KNOWN_HEADER[] = "> known peers (connected edges):\n";
constexpr char PENDING_HEADER[] = "> known peers (tried edges):\n";
static_assert(sizeof(KNOWN_HEADER) - 1 == 33 && sizeof(PENDING_HEADER) - 1 == 29);

// Eight visible bytes plus the literal's own zero. The tests expect "success\n" of eight bytes on
// standard output, so they also check that ryxctl drops the zero.
const std::string SUCCESS("success\n", 9);   // 9 bytes with the terminating zero
const std::string FAILURE("failure\n", 9);

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string; GCC does not accept the attribute in this place on a
// definition.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[2048];
    va_list va;
    va_start(va, f);
    // Output longer than 2047 characters would be cut without notice, so longer texts are put
    // together from several calls.
    vsnprintf(buf, sizeof(buf), f, va);
    va_end(va);
    return buf;
}

// The tests rely on these exact values: StatsBecomeNumbers repeats them in its expected JSON, and
// the refusal test searches for "pend:3" and "last". Tx and rx differ in nearly every pair, so a
// swapped column shows up; only the aes pair is equal, at zero.
std::string stats_text() {
    std::string s = "Statistics for edge\n";
    s += fmt("uptime %lu\n", 42UL);
    s += "paths  super:(tx),(rx) p2p: (tx),(rx)\n";
    s += fmt("packets      %u,%u     %u,%u\n", 5U, 6U, 7U, 8U);
    s += fmt("byte/s       %u,%u     %u,%u\n", 100U, 200U, 300U, 400U);
    // The width of six pads with spaces, so 13 and 14 come out as "|    13|    14|" and the
    // converter has to accept leading blanks.
    s += fmt("trans:null |%6u|%6u|\ntrans:tf   |%6u|%6u|\ntrans:aes  |%6u|%6u|\n", 1U, 2U, 13U, 14U, 0U, 0U);
    s += fmt("peers  pend:%u full:%u\n", 3U, 2U);
    s += fmt("last   super:%lu(%ld sec ago) p2p:%lu(%ld sec ago)\n", 1700000000UL, 3L, 1700000001UL, 2L);
    return s;
}

// Lines of names and values with no JSON form here; the JSON test uses this text as an answer that
// must be refused.
std::string supernode_stats_text() {
    std::string s = "Statistics for supernode\n";
    for (const char* k : {"uptime       12", "edges        2", "reg_super    9", "pkt_relayed  4"}) s += fmt("%s\n", k);
    return s;
}

// For example, n = 1 with last 1700000100 and ago 4 ends in "last: 1700000100(4 sec ago)". Pending
// peers with a known socket use the same line.
std::string known_line(int n, const char* mac, const char* sock, long last, long ago) {
    return fmt(">  %i: %s -> %s last: %li(%ld sec ago)\n", n, mac, sock, last, ago);
}
// The words "(no info)" stand where the socket would be; in JSON this becomes a null socket and an
// empty candidate list.
std::string pending_no_info(int n, const char* mac, long last, long ago) {
    return fmt(">  %i: %s -> (no info) last: %li(%ld sec ago)\n", n, mac, last, ago);
}
// The first candidate sits on the peer's own line and the second on an indented line below it.
// Both travel in one datagram, as the result is a single string.
std::string pending_two(int n, const char* mac, const char* a, const char* b, long last, long ago) {
    return known_line(n, mac, a, last, ago) + fmt("                           %s\n", b);
}

// Nine datagrams: a header with three known peers, then a header with four pending ones. Each time
// and its age add up to 1700000104, as if the table had been walked in one second, for example
// 1700000040 + 64. Extra lines belong to the peer above them and share its datagram. Callers index
// into this list, so a changed order also changes which rows they delay.
std::vector<reply_t> peers_replies() {
    return {
        {0, KNOWN_HEADER},
        {0, known_line(1, "02:00:00:00:00:01", "192.0.2.10:7001", 1700000100, 4)},
        {0, known_line(2, "02:00:00:00:00:02", "[2001:db8::2]:7002", 1700000101, 3)},
        {0, known_line(3, "02:00:00:00:00:07", "192.0.2.17:7001", 1700000040, 64) +
                fmt("                           relayed since %li(%ld sec ago)\n", 1700000065L, 39L)},
        {0, PENDING_HEADER},
        {0, pending_no_info(1, "02:00:00:00:00:03", 1700000090, 14)},
        {0, known_line(2, "02:00:00:00:00:04", "198.51.100.4:40000", 1700000095, 9)},
        {0, pending_two(3, "02:00:00:00:00:05", "203.0.113.5:41000", "10.0.0.5:7654", 1700000099, 5)},
        {0, pending_two(4, "02:00:00:00:00:06", "203.0.113.6:41000", "10.0.0.6:7654", 1700000098, 6) +
                fmt("                           %s\n", "[2001:db8::6]:7654") +
                "                           relayed: no REGISTER_ACK after 3 rounds, peer heard from 1 other sockets\n"},
    };
}

// A stand-in console on 127.0.0.1 at a port the system picks. It answers every datagram with the
// same script and remembers what it received.
class fake_console {
public:
    using responder_t = std::function<std::vector<reply_t>(const std::string& command)>;
    // Tag that picks the responder constructor. Without it, fake_console({}) would fit both an
    // empty script and an empty function and would not compile.
    struct per_command {};
    // The lambda keeps its own copy of the script, so a caller may pass a temporary. An empty
    // script makes a console that records commands and never answers.
    explicit fake_console(std::vector<reply_t> script)
        : fake_console(per_command{}, [script](const std::string&) { return script; }) {}
    // Answers each command with what the responder gives for it, as the real console does.
    fake_console(per_command, responder_t responder) : responder_(std::move(responder)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Zero-initialised, so the port stays 0 and bind lets the system choose a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure port_ stays 0 and no thread starts; the destructor copes with both, and a
        // test can detect it by checking the port.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        socklen_t len = sizeof(a);
        // Only after bind does the socket have its real port, so it has to be read back here.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is bound and every member is constructed, because serve()
        // uses them at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_console() {
        // The order matters: raise the flag, wait for the thread, then close the socket. Closing
        // first would take the descriptor away while serve() may still be polling it or sending on
        // it.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so the caller can go through it while the console thread
    // keeps adding commands.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> g(mu_);
        return received_;
    }

private:
    void serve() {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop look at stop_ again when no command comes, which keeps
            // the destructor's wait short.
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) continue;
            {
                // The lock covers only the append, so received() does not have to wait through the
                // scripted pauses. Recording comes before answering: once the tool has a reply,
                // its command is already in the list.
                std::lock_guard<std::mutex> g(mu_);
                received_.emplace_back(buf, static_cast<size_t>(n));
            }
            // Commands are handled one at a time. One that arrives while a script is still being
            // sent waits in the socket, so the answers to "reload" go out before those to the
            // statistics request behind it.
            for (const reply_t& r : responder_(std::string(buf, static_cast<size_t>(n)))) {
                // Measured against the clock, so that a loaded machine does not stretch the gaps.
                const auto due = clock_type::now() + std::chrono::milliseconds(r.delay_ms);
                while (!stop_ && clock_type::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Drops the rest of the script, so a test that ends early does not sit through the
                // remaining pauses.
                if (stop_) break;
                sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        }
    }

    responder_t responder_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the console thread reads it without the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> received_;
};

struct run_result {
    // Stays -1 when the pipes or the process could not be created. Otherwise it is the exit code,
    // or 128 plus the signal number. The tests expect 0 for success, 1 for a bad command line, 2
    // for no answer, 3 for a command the edge refused or could not carry out, and 4 for a reply
    // that cannot be given as JSON.
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// Runs ryxctl with the arguments and collects both output streams and the exit status. With
// closed_output, standard output is a pipe whose reader is gone before ryxctl writes.
run_result run_ryxctl(const std::vector<std::string>& args, bool closed_output = false) {
    run_result r;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child with only its copies at 1 and 2. This matters for
    // closed_output: if the child inherited the read end too, the pipe would still have a reader
    // and its writes would not fail.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // The child starts with SIGPIPE at its default action, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set above has no effect unless this flag is set as well.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> full = {RYXCTL_PATH};
    full.insert(full.end(), args.begin(), args.end());
    // Done before argv is built, because the program to start is whatever ends up first in the
    // returned list.
    full = with_emulator(full);
    std::vector<char*> argv;
    // The pointers refer to the strings inside full, which must therefore stay unchanged until the
    // process has been spawned.
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Taken before the spawn, so the measured seconds include process start-up; the upper bounds
    // in the tests leave room for it.
    const auto t0 = clock_type::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // This process must give up its write ends. A pipe reports end of file only when its last
    // writer is gone, so otherwise the loop below would run to its time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (closed_output) {
        close(out_pipe[0]);
        // poll skips negative descriptors, so the entry can stay in the array without being
        // watched.
        out_pipe[0] = -1;
    }
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = closed_output ? 1 : 2;
    // Bounded: ryxctl itself gives up after about two seconds.
    while (open_count > 0 && clock_type::now() - t0 < std::chrono::seconds(10)) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report only POLLHUP, so that has to lead to a read
            // as well; the read then returns the remaining data or the end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // End of file or a read error ends this stream. The -1 takes it out of further
                // polls, and the loop finishes when both streams are done.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // A stream is still open here only if the time limit ran out. The child is then killed so that
    // waitpid cannot hang, and the run reports 128 + 9 = 137. If both streams are open the signal
    // is sent twice, which does no harm because the child has not been reaped yet.
    for (pollfd& f : fds)
        if (f.fd >= 0) {
            kill(pid, SIGKILL);
            close(f.fd);
        }
    int wst = 0;
    waitpid(pid, &wst, 0);
    r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    // A tool ended by SIGPIPE would show up as 128 + 13 = 141, which cannot be mistaken for one of
    // its own exit codes.
    r.status = WIFEXITED(wst) ? WEXITSTATUS(wst) : 128 + WTERMSIG(wst);
    return r;
}

std::string port_of(const fake_console& c) { return std::to_string(c.port()); }

// --- plain output ------------------------------------------------------------------------------

struct plain_case {
    const char* name;
    std::vector<std::string> args;   // after -t <port>
    std::string sent;                // the datagram the console must receive
    std::vector<reply_t> replies;
    std::string out;
    int status;
};

// Each case gets a new console, so exactly one recorded datagram also proves that the command was
// not sent twice. Arguments are joined with single spaces, and "stats" travels as a bare newline.
// A "-NOK" at verbosity zero still exits with 0, while "failure" gives 3.
TEST(RyxctlPlain, CommandsSendTheirTextAndPrintTheReplies) {
    // The expected text is all datagrams joined with nothing between them; the pauses added in the
    // case below must not change it.
    const std::string peers_out = [] {
        std::string s;
        for (const reply_t& r : peers_replies()) s += r.bytes;
        return s;
    }();
    const std::vector<plain_case> cases = {
        {"stats", {"stats"}, "\n", {{0, stats_text()}}, stats_text(), 0},
        {"help", {"help"}, "help", {{0, HELP_TEXT}}, HELP_TEXT, 0},
        {"+verb", {"+verb"}, "+verb", {{0, "> +OK traceLevel=3\n"}}, "> +OK traceLevel=3\n", 0},
        {"-verb at zero", {"-verb"}, "-verb", {{0, "> -NOK traceLevel=0\n"}}, "> -NOK traceLevel=0\n", 0},
        {"localip show", {"localip"}, "localip", {{0, "> localip off\n"}}, "> localip off\n", 0},
        {"localip set", {"localip", "192.168.1.5"}, "localip 192.168.1.5",
         {{0, "> localip 192.168.1.5 (192.168.1.5:40000)\n"}}, "> localip 192.168.1.5 (192.168.1.5:40000)\n", 0},
        {"localip refused", {"localip", "bogus"}, "localip bogus", {{0, FAILURE}}, "failure\n", 3},
        {"mangle_peer", {"mangle_peer", "02:00:00:00:00:03", "10.0.0.9"}, "mangle_peer 02:00:00:00:00:03 10.0.0.9",
         {{0, SUCCESS}}, "success\n", 0},
        {"mangle_peer port refused", {"mangle_peer", "02:00:00:00:00:09", "10.0.0.9", "7001"},
         "mangle_peer 02:00:00:00:00:09 10.0.0.9 7001", {{0, FAILURE}}, "failure\n", 3},
        {"peers, gaps under the quiet time", {"peers"}, "peers",
         [] {
             std::vector<reply_t> r = peers_replies();
             // Index 3 is the relayed known peer and index 5 the first pending one. These pauses
             // of 120 ms must not end the reply, while the 700 ms in the last case must, so the
             // quiet time has to lie between the two.
             r[3].delay_ms = 120;   // a slow walk of the table is still one reply
             r[5].delay_ms = 120;
             return r;
         }(),
         peers_out, 0},
        {"supernode stats", {"--supernode", "stats"}, "\n", {{0, supernode_stats_text()}}, supernode_stats_text(), 0},
        {"supernode edges", {"-S", "edges"}, "edges",
         {{0, "> registered edges:\n"}, {0, ">  1: 'net' 02:00:00:00:00:01 -> 192.0.2.1:7001 local - seen 3 sec ago\n"}},
         "> registered edges:\n>  1: 'net' 02:00:00:00:00:01 -> 192.0.2.1:7001 local - seen 3 sec ago\n", 0},
        {"a datagram after the quiet time is not part of the reply", {"+verb"}, "+verb",
         {{0, "> +OK traceLevel=3\n"}, {700, "late\n"}}, "> +OK traceLevel=3\n", 0},
    };
    for (const plain_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_console console(c.replies);
        // A console that could not bind has port 0, and the case would then fail for a reason that
        // has nothing to do with ryxctl.
        ASSERT_GT(console.port(), 0);
        std::vector<std::string> args = {"-t", port_of(console)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run_ryxctl(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        const std::vector<std::string> got = console.received();
        // An assertion and not an expectation, because got[0] below must not be read from an empty
        // list.
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0], c.sent);
    }
}

// The console stays silent, and the bound of 1.5 seconds is below the two seconds ryxctl waits for
// a missing answer, so passing shows that it did not wait for one.
TEST(RyxctlPlain, StopExpectsNoReply) {
    fake_console console({});
    const run_result r = run_ryxctl({"--port", port_of(console), "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.seconds, 1.5);
    ASSERT_EQ(console.received().size(), 1U);
    EXPECT_EQ(console.received()[0], "stop");
}

// "reload" goes out with a statistics request behind it. The edge answers a loaded schedule with
// "> OK", a failed load with nothing (only the statistics come), and, without a key file, takes
// "reload" itself for a statistics request.
TEST(RyxctlPlain, ReloadTellsLoadedFailedAndNoKeyFileApart) {
    struct reload_case {
        const char* name;
        // Sent for "reload" alone; the statistics request behind it is answered separately.
        std::vector<reply_t> to_reload;
        int status;
        std::string out;
        // Text that must occur on standard error; when empty, standard error must be empty too.
        std::string err_has;
    };
    const std::vector<reload_case> cases = {
        {"loaded", {{0, "> OK\n"}}, 0, "> OK\n", ""},
        {"load failed", {{0, "> NOK reload failed: the key schedule did not load (the log says why)\n"}}, 3,
         "> NOK reload failed: the key schedule did not load (the log says why)\n", ""},
        {"load failed, silent edge", {}, 3, "", "its key schedule could not be loaded"},
        {"no key file", {{0, stats_text()}}, 3, "", "has no key schedule file (-K)"},
    };
    for (const reload_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of statistics texts tells the last two cases apart: a silent edge sends one,
        // an edge without a key file sends two. Capturing c by reference works because the case
        // outlives the console.
        fake_console console(fake_console::per_command{}, [&c](const std::string& cmd) {
            return cmd == "reload" ? c.to_reload : std::vector<reply_t>{{0, stats_text()}};
        });
        const run_result r = run_ryxctl({"-t", port_of(console), "reload"});
        EXPECT_EQ(r.status, c.status) << r.err;
        // The statistics that come back serve only to end the wait; they must not appear in the
        // output.
        EXPECT_EQ(r.out, c.out);
        if (c.err_has.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 1.5) << "the statistics answer ends the wait";
        EXPECT_EQ(console.received(), (std::vector<std::string>{"reload", "\n"}));
    }
}

TEST(RyxctlPlain, SilenceIsAFailure) {
    // Nothing answers, not even the statistics request behind the reload: no edge is there.
    fake_console console({});
    // The port is attached to the option here, as in "-t40000", so this form is covered as well.
    const run_result r = run_ryxctl({"-t" + port_of(console), "reload"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
    // The lower bound shows that ryxctl really waited about two seconds before giving up; the
    // upper one allows for a slow start.
    EXPECT_GE(r.seconds, 1.9);
    EXPECT_LT(r.seconds, 3.5);
}

TEST(RyxctlPlain, NoConsoleAtThePortFailsAtOnce) {
    // Take a port from the system and free it again, so that nothing listens there.
    int port = 0;
    {
        // The inner scope runs the destructor, which closes the socket before ryxctl is started.
        fake_console gone({});
        port = gone.port();
    }
    // On loopback, a datagram to a closed port comes back as an error at once, so no waiting is
    // needed. "stop" is included because it expects no reply and could otherwise report success
    // with nobody there. The status is the same 2 as for silence, but the message differs.
    for (const char* cmd : {"stats", "stop"}) {
        SCOPED_TRACE(cmd);
        const run_result r = run_ryxctl({"-t", std::to_string(port), cmd});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("no edge console"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 1.5);
    }
}

TEST(RyxctlPlain, AChattyConsoleIsCutOffAtTheBound) {
    std::vector<reply_t> flood;
    // Each gap of 100 ms is shorter than the quiet time, so the reply never ends by itself and
    // only the overall limit can stop it. What was received until then still counts as success.
    for (int i = 0; i < 50; ++i) flood.push_back({100, "tick\n"});
    fake_console console(flood);
    const run_result r = run_ryxctl({"-t", port_of(console), "+verb"});
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 1.9);
    EXPECT_LT(r.seconds, 3.5);
    // About twenty ticks fit into two seconds; all fifty would take five.
    const size_t ticks = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    // The lower bound leaves room for a loaded machine; the upper one, 25 ticks or 2.5 seconds'
    // worth, fails if the limit is not kept.
    EXPECT_GE(ticks, 10U);
    EXPECT_LE(ticks, 25U);
}

TEST(RyxctlPlain, AReaderThatStopsEarlyIsNoFailure) {
    // grep -q or head after ryxctl under pipefail: the closed pipe must not become the status.
    struct closed_case {
        const char* name;
        std::vector<std::string> args;
        std::vector<reply_t> replies;
        int status;
    };
    // The refused case shows the other direction: a closed pipe must not hide a real failure, so
    // the status stays 3.
    const std::vector<closed_case> cases = {
        {"peers", {"peers"}, peers_replies(), 0},
        {"json stats", {"--json", "stats"}, {{0, stats_text()}}, 0},
        {"refused", {"localip", "bogus"}, {{0, FAILURE}}, 3},
    };
    for (const closed_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_console console(c.replies);
        std::vector<std::string> args = {"-t", port_of(console)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run_ryxctl(args, true);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Not even a message about the failed write is allowed.
        EXPECT_EQ(r.err, "");
    }
}

// --- JSON -------------------------------------------------------------------------------------

TEST(RyxctlJson, PeersListsBothTables) {
    // The script is the same for every command, so "json peers" gets the text listing too, and the
    // plain request still has to follow.
    fake_console console(peers_replies());
    const run_result r = run_ryxctl({"-t", port_of(console), "--json", "peers"});
    ASSERT_EQ(r.status, 0) << r.err;
    // How extra lines are converted: "relayed since" turns a known peer's path from direct to
    // relayed and adds the time without its age. For pending peers the first address is both the
    // socket and the first candidate, further addresses extend the list, and a line that starts
    // with "relayed:" becomes the reason.
    const char* expected =
        "{\n"
        "  \"known\": [\n"
        "    {\"mac\": \"02:00:00:00:00:01\", \"socket\": \"192.0.2.10:7001\", \"last_contact\": 1700000100, "
        "\"seconds_ago\": 4, \"path\": \"direct\"},\n"
        "    {\"mac\": \"02:00:00:00:00:02\", \"socket\": \"[2001:db8::2]:7002\", \"last_contact\": 1700000101, "
        "\"seconds_ago\": 3, \"path\": \"direct\"},\n"
        "    {\"mac\": \"02:00:00:00:00:07\", \"socket\": \"192.0.2.17:7001\", \"last_contact\": 1700000040, "
        "\"seconds_ago\": 64, \"path\": \"relayed\", \"relayed_since\": 1700000065}\n"
        "  ],\n"
        "  \"pending\": [\n"
        "    {\"mac\": \"02:00:00:00:00:03\", \"socket\": null, \"candidates\": [], \"last_contact\": 1700000090, "
        "\"seconds_ago\": 14, \"path\": \"relayed\"},\n"
        "    {\"mac\": \"02:00:00:00:00:04\", \"socket\": \"198.51.100.4:40000\", \"candidates\": "
        "[\"198.51.100.4:40000\"], \"last_contact\": 1700000095, \"seconds_ago\": 9, \"path\": \"relayed\"},\n"
        "    {\"mac\": \"02:00:00:00:00:05\", \"socket\": \"203.0.113.5:41000\", \"candidates\": "
        "[\"203.0.113.5:41000\", \"10.0.0.5:7654\"], \"last_contact\": 1700000099, \"seconds_ago\": 5, "
        "\"path\": \"relayed\"},\n"
        "    {\"mac\": \"02:00:00:00:00:06\", \"socket\": \"203.0.113.6:41000\", \"candidates\": "
        "[\"203.0.113.6:41000\", \"10.0.0.6:7654\", \"[2001:db8::6]:7654\"], \"last_contact\": 1700000098, "
        "\"seconds_ago\": 6, \"path\": \"relayed\", \"reason\": \"relayed: no REGISTER_ACK after 3 rounds, peer "
        "heard from 1 other sockets\"}\n"
        "  ]\n"
        "}\n";
    EXPECT_EQ(r.out, expected);
    // An edge that answers "json peers" with its statistics (one without JSON of its own, like
    // this stand-in) is asked again in text, and its listing converted.
    EXPECT_EQ(console.received(), (std::vector<std::string>{"json peers", "peers"}));
}

// An edge that builds the JSON itself is asked once, and its document, over however many
// datagrams, is printed joined, as it came.
TEST(RyxctlJson, ADaemonsOwnJsonIsPrintedAsItCame) {
    // The split falls inside the known list, so a separator added between datagrams would show up
    // in the output.
    const std::vector<reply_t> document = {{0, "{\n  \"known\": ["}, {0, "],\n  \"pending\": []\n}\n"}};
    // The same document serves both commands, although its keys are those of a peer listing:
    // ryxctl passes JSON on without comparing its keys with the command.
    for (const char* cmd : {"peers", "stats"}) {
        SCOPED_TRACE(cmd);
        fake_console console(document);
        const run_result r = run_ryxctl({"-t", port_of(console), "--json", cmd});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n  \"known\": [],\n  \"pending\": []\n}\n");
        EXPECT_EQ(console.received(), (std::vector<std::string>{std::string("json ") + cmd}));
    }
    // The supernode is asked with "json" alone. Its reply has no newline at the end, and the
    // expected output shows that ryxctl adds one.
    fake_console supernode({{0, "{\"uptime\": 3}"}});
    const run_result r = run_ryxctl({"-t", port_of(supernode), "--supernode", "--json", "stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"uptime\": 3}\n");
    EXPECT_EQ(supernode.received(), (std::vector<std::string>{"json"}));
    // A supernode without JSON answers with its text: that is not JSON, and ryxctl says so.
    fake_console old_supernode({{0, supernode_stats_text()}});
    const run_result old = run_ryxctl({"-t", port_of(old_supernode), "--supernode", "--json", "stats"});
    EXPECT_EQ(old.status, 4);
    EXPECT_EQ(old.out, "");
}

TEST(RyxctlJson, EmptyTablesGiveEmptyLists) {
    // Headers without rows are a valid answer, and each list is then printed as [] on one line.
    fake_console console({{0, KNOWN_HEADER}, {0, PENDING_HEADER}});
    const run_result r = run_ryxctl({"-t", port_of(console), "-j", "peers"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"known\": [],\n  \"pending\": []\n}\n");
}

TEST(RyxctlJson, StatsBecomeNumbers) {
    fake_console console({{0, stats_text()}});
    const run_result r = run_ryxctl({"-t", port_of(console), "--json", "stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Values from separate text lines come together here: "5,6     7,8" under packets and "100,200
    // 300,400" under byte/s become one object per path. Some names change as well: tf becomes
    // twofish, pend becomes pending and full becomes known.
    const char* expected =
        "{\n"
        "  \"uptime\": 42,\n"
        "  \"paths\": {\n"
        "    \"super\": {\"tx_packets\": 5, \"rx_packets\": 6, \"tx_bytes_per_sec\": 100, \"rx_bytes_per_sec\": 200},\n"
        "    \"p2p\": {\"tx_packets\": 7, \"rx_packets\": 8, \"tx_bytes_per_sec\": 300, \"rx_bytes_per_sec\": 400}\n"
        "  },\n"
        "  \"transforms\": {\n"
        "    \"null\": {\"tx\": 1, \"rx\": 2},\n"
        "    \"twofish\": {\"tx\": 13, \"rx\": 14},\n"
        "    \"aes\": {\"tx\": 0, \"rx\": 0}\n"
        "  },\n"
        "  \"peers\": {\"pending\": 3, \"known\": 2},\n"
        "  \"last_super\": {\"time\": 1700000000, \"seconds_ago\": 3},\n"
        "  \"last_p2p\": {\"time\": 1700000001, \"seconds_ago\": 2}\n"
        "}\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(console.received()[0], "json stats");   // an edge without JSON answers with its text
}

struct bad_case {
    const char* name;
    const char* cmd;
    std::vector<reply_t> replies;
};

// A reply that departs from the expected form in one place is refused as a whole: status 4, a
// message on standard error and nothing on standard output, so a script never reads half a
// document.
TEST(RyxctlJson, RepliesThatAreNotTheConsolesAreRefused) {
    std::string cut = stats_text();
    // Removes everything from the start of the final line. The word occurs once in the text; if it
    // were gone, erase would throw.
    cut.erase(cut.rfind("last"));
    std::string bad_count = stats_text();
    // Replaces six characters with six, so only the number is spoiled. It depends on the 3 in
    // stats_text(); with another value find would fail and replace would throw.
    bad_count.replace(bad_count.find("pend:3"), 6, "pend:x");
    // The candidate cases mark a limit: five addresses under one pending peer are refused, while
    // the three in PeersListsBothTables are accepted.
    const std::vector<bad_case> cases = {
        {"stats without its last line", "stats", {{0, cut}}},
        {"stats with a word for a number", "stats", {{0, bad_count}}},
        {"stats answered with help", "stats", {{0, HELP_TEXT}}},
        {"peers without the second header", "peers", {{0, KNOWN_HEADER}, {0, known_line(1, "02:00:00:00:00:01", "192.0.2.1:1", 1, 1)}}},
        {"peers headers swapped", "peers", {{0, PENDING_HEADER}, {0, KNOWN_HEADER}}},
        {"a peer line cut short", "peers", {{0, KNOWN_HEADER}, {0, ">  1: 02:00:00:00:00:01 -> 192.0.2.1:1 last: 5\n"}, {0, PENDING_HEADER}}},
        {"a candidate under a pending peer without info", "peers",
         {{0, KNOWN_HEADER}, {0, PENDING_HEADER},
          {0, pending_no_info(1, "02:00:00:00:00:03", 1, 1) + "                           10.0.0.1:2\n"}}},
        {"a reason under a known peer", "peers",
         {{0, KNOWN_HEADER},
          {0, known_line(1, "02:00:00:00:00:01", "192.0.2.1:1", 1, 1) + "                           relayed: x\n"},
          {0, PENDING_HEADER}}},
        {"a reason alone under a pending peer", "peers",
         {{0, KNOWN_HEADER}, {0, PENDING_HEADER}, {0, "                           relayed: x\n"}}},
        {"five candidates under a pending peer", "peers",
         {{0, KNOWN_HEADER}, {0, PENDING_HEADER},
          {0, pending_two(1, "02:00:00:00:00:01", "192.0.2.1:1", "10.0.0.1:2", 1, 1) +
                  "                           10.0.0.1:3\n                           10.0.0.1:4\n"
                  "                           10.0.0.1:5\n"}}},
        {"a second candidate on a known peer", "peers",
         {{0, KNOWN_HEADER}, {0, pending_two(1, "02:00:00:00:00:01", "192.0.2.1:1", "10.0.0.1:2", 1, 1)}, {0, PENDING_HEADER}}},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_console console(c.replies);
        const run_result r = run_ryxctl({"-t", port_of(console), "--json", c.cmd});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

// --- command line -----------------------------------------------------------------------------

struct usage_case {
    std::vector<std::string> args;   // "PORT" is replaced by the stand-in's port
    int status;
};

TEST(RyxctlUsage, BadCommandLinesSendNothing) {
    // One console serves all cases, and it would answer if asked, so a command that slipped
    // through would be recorded here.
    fake_console console({{0, "> OK\n"}});
    const std::vector<usage_case> cases = {
        {{}, 1},
        {{"-t", "PORT"}, 1},
        {{"-t", "PORT", "stat"}, 1},
        {{"-t", "PORT", "--json", "help"}, 1},
        {{"-t", "PORT", "-j", "+verb"}, 1},
        {{"-t", "PORT", "mangle_peer", "02:00:00:00:00:01"}, 1},
        {{"-t", "PORT", "mangle_peer", "a", "b", "c", "d"}, 1},
        {{"-t", "PORT", "localip", "a", "b"}, 1},
        {{"-t", "PORT", "localip", "10.0.0.1 x"}, 1},
        {{"-t", "PORT", "stats", "extra"}, 1},
        {{"-t", "PORT", "edges"}, 1},                      // a supernode command without --supernode
        {{"-t", "PORT", "--supernode", "peers"}, 1},       // an edge command
        {{"-t", "PORT", "--supernode", "--json", "edges"}, 1},
        {{"-t", "0", "stats"}, 1},
        {{"-t", "65536", "stats"}, 1},
        {{"-t", "12ab", "stats"}, 1},
        {{"-t"}, 1},
        {{"-h"}, 0},
        {{"--help"}, 0},
    };
    for (const usage_case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string shown;
        for (std::string& a : args) {
            // The port is known only at run time, so the placeholder is replaced in a copy of the
            // constant case.
            if (a == "PORT") a = port_of(console);
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const run_result r = run_ryxctl(args);
        EXPECT_EQ(r.status, c.status);
        // The usage text goes to standard output when asked for and to standard error otherwise.
        const std::string& usage_stream = c.status == 0 ? r.out : r.err;
        EXPECT_NE(usage_stream.find("usage: ryxctl"), std::string::npos);
    }
    // Checked once after the loop, so it covers all the command lines together, the help requests
    // included.
    EXPECT_TRUE(console.received().empty());
}

}  // namespace
