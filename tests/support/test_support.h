// Helpers the unit tests share: log and standard-output capture, loopback UDP endpoints and a
// bounded datagram collector, socket and byte builders, and a context that cleans up after itself.
// Header-only; every test that needs one of these includes it instead of keeping a copy.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/edge.h"
#include "host/clock.h"
#include "host/trace.h"
#include "host/unique_fd.h"
#include "wire/codec.h"

using bytes = std::vector<uint8_t>;
using mac_t = std::array<uint8_t, 6>;

// ---- how long a test waits ----

// RYX_LOAD_FACTOR (a whole number, 1 unless set; scripts/test sets it from the CPUs it has) says how
// much slower than an idle machine this one may run, as for the shell and Python helpers
// (tests/support/ready.sh, tests/support/readiness.py). A wait for readiness (a datagram that must come,
// a thread that must start) is bounded by ready_ms(): the tree's one bound times that factor. A
// wait for something the product promises within a time keeps its own strict bound.
inline int load_factor() {
    static const int factor = [] {
        const char* text = std::getenv("RYX_LOAD_FACTOR");
        if (text == nullptr || *text == '\0') return 1;
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (*end != '\0' || v < 1 || v > 999) {
            std::fprintf(stderr, "RYX_LOAD_FACTOR must be a whole number from 1 to 999, not \"%s\"\n", text);
            std::exit(2);
        }
        return static_cast<int>(v);
    }();
    return factor;
}
inline constexpr int ready_base_ms = 30000;   // E2E_READY_BASE of tests/support/ready.sh
inline int ready_ms() { return ready_base_ms * load_factor(); }

// ---- logging and standard output ----

// Captures everything written to standard output (file descriptor 1, so printf and direct writes
// alike) between construction and take(). Used by tests that check log lines.
class stdout_capture {
public:
    stdout_capture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), STDOUT_FILENO);
    }
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;
    ~stdout_capture() { (void)take(); }

    // Restores standard output and returns what was written; later calls return "".
    std::string take() {
        std::string text;
        if (saved_ < 0) return text;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_ == nullptr) return text;
        rewind(file_);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0) text.append(chunk, n);
        fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// Puts traceLevel and useSyslog back to what they were at construction, so a test may change them
// freely without leaking its verbosity into the next one.
class trace_state_guard {
public:
    trace_state_guard() : level_(traceLevel), syslog_(useSyslog) {}
    trace_state_guard(const trace_state_guard&) = delete;
    trace_state_guard& operator=(const trace_state_guard&) = delete;
    ~trace_state_guard() { restore(); }
    void restore() const {
        traceLevel = level_;
        useSyslog = syslog_;
    }

private:
    int level_;
    int syslog_;
};

// The log text exactly as the foreground edge prints it, at the given verbosity, from construction
// until finish().
class stdout_log_capture {
public:
    explicit stdout_log_capture(int level) {
        traceLevel = level;
        useSyslog = 0;
    }
    stdout_log_capture(const stdout_log_capture&) = delete;
    stdout_log_capture& operator=(const stdout_log_capture&) = delete;
    std::string finish() {
        std::string text = out_.take();
        guard_.restore();
        return text;
    }

private:
    trace_state_guard guard_;   // declared first: saves the state before the constructor changes it
    stdout_capture out_;
};

// While alive, every log line that passes traceLevel lands in lines() (through the logger's
// system-log seam) instead of stdout.
class log_capture {
public:
    explicit log_capture(int level = TRACE_NORMAL) : saved_level_(traceLevel) {
        traceLevel = level;
        lines().clear();
        useSyslog = 1;
        trace_set_syslog_sink(&log_capture::sink);
    }
    ~log_capture() {
        trace_set_syslog_sink(nullptr);
        useSyslog = 0;
        traceLevel = saved_level_;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    size_t count(std::string_view text) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(std::string_view text) const { return count(text) > 0; }
    void clear() { lines().clear(); }

private:
    static void sink(int, const char* line) { lines().emplace_back(line); }
    int saved_level_;
};

// True when needle occurs anywhere in haystack.
inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ---- loopback UDP ----

// A UDP socket bound to an ephemeral loopback port, standing in for a supernode, a peer or the
// operator; sock is its address as the edge writes one. The socket closes with the endpoint.
struct udp_endpoint {
    int fd = -1;
    ryx_sock_t sock{};

    udp_endpoint() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        socklen_t len = sizeof(sa);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        sock.family = AF_RYX_INET;
        sock.port = ntohs(sa.sin_port);
        std::memcpy(sock.addr, &sa.sin_addr, 4);
    }
    ~udp_endpoint() {
        if (fd >= 0) ::close(fd);
    }
    udp_endpoint(const udp_endpoint&) = delete;
    udp_endpoint& operator=(const udp_endpoint&) = delete;
};

// The local port of a bound socket (0 when it has none).
inline uint16_t udp_local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Sends data from fd to the loopback port; true when all of it went.
inline bool udp_send(int fd, uint16_t port, std::string_view data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) ==
           static_cast<ssize_t>(data.size());
}

// Waits (up to ready_ms() each) for `expected` datagrams, then takes any that follow within
// quiet_ms of the last, so exact counts also catch sends that should not have happened.
inline std::vector<bytes> collect_datagrams(int fd, size_t expected = 0, int quiet_ms = 10) {
    std::vector<bytes> got;
    pollfd pfd{fd, POLLIN, 0};
    for (;;) {
        if (::poll(&pfd, 1, got.size() < expected ? ready_ms() : quiet_ms) <= 0) break;
        bytes d(4096);
        const ssize_t n = ::recv(fd, d.data(), d.size(), 0);
        if (n < 0) break;
        d.resize(static_cast<size_t>(n));
        got.push_back(std::move(d));
    }
    return got;
}

// Every datagram that arrives until the socket has been quiet for quiet_ms, as text.
inline std::vector<std::string> udp_drain(int fd, int quiet_ms = 100) {
    std::vector<std::string> out;
    for (const bytes& d : collect_datagrams(fd, 0, quiet_ms)) out.emplace_back(d.begin(), d.end());
    return out;
}

// ---- values ----

// A common header of this community (at most 16 bytes of it), type and flags, at the default TTL.
inline ryx_common_t common_header(const char* community, uint8_t type, uint16_t flags = 0) {
    ryx_common_t c{};
    c.ttl = RYX_DEFAULT_TTL;
    c.msg_type = type;
    c.flags = flags;
    std::memcpy(c.community, community, strnlen(community, RYX_COMMUNITY_SIZE));
    return c;
}

// The IPv4 socket a.b.c.d:port, every other byte zero.
inline ryx_sock_t v4_sock(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    ryx_sock_t s;
    memset(&s, 0, sizeof(s));
    s.family = AF_RYX_INET;
    s.port = port;
    s.addr[0] = a;
    s.addr[1] = b;
    s.addr[2] = c;
    s.addr[3] = d;
    return s;
}

// The bytes written as hex digit pairs ("00ff10" is {0x00, 0xff, 0x10}); the text must be valid.
inline bytes from_hex(const std::string& hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---- edge context ----

// Fills the four transform slots of a context (null, Twofish, AES, AES-GCM); call it under
// ASSERT_NO_FATAL_FAILURE so a failed set-up stops the test.
inline void init_transops(edge_context_t* e) {
    ASSERT_EQ(transop_null_init(&e->transops[0]), 0);
    ASSERT_EQ(transop_twofish_init(&e->transops[1]), 0);
    ASSERT_EQ(transop_aes_init(&e->transops[2]), 0);
    ASSERT_EQ(transop_gcm_init(&e->transops[3]), 0);
}

// Releases what init_transops set up (a slot that was never filled is skipped).
inline void deinit_transops(edge_context_t* e) {
    for (int i = 0; i < 4; ++i)
        if (e->transops[i].deinit != nullptr) e->transops[i].deinit(&e->transops[i]);
}

// An initialised context on the heap (it holds several KB of buffers); shutdown on destruction
// frees the peer records and transform state the test left in it.
struct test_edge {
    std::unique_ptr<edge_context_t> ctx = std::make_unique<edge_context_t>();
    test_edge() { edge_init(ctx.get()); }
    ~test_edge() { edge_shutdown(ctx.get()); }
    edge_context_t* operator->() { return ctx.get(); }
    edge_context_t* get() { return ctx.get(); }
};
