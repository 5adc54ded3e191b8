// The shared harness pieces behind fuzz_support.h, and the send guard: every target links with
// -Wl,--wrap=sendto, so each sendto of the edge's code lands in __wrap_sendto first.
#include "fuzz/fuzz_support.h"

#include "core/edge.h"
#include "host/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/trace.h"

namespace fuzz {

namespace {

// Being a function-local static, the list exists from its first use, even if a harness registers a
// port during static initialisation. Ports are kept in host byte order.
std::vector<uint16_t>& allowed_ports() {
    static std::vector<uint16_t> ports;
    return ports;
}

// The line is copied into a std::string, so the caller may reuse its buffer. The priority argument
// is dropped.
void capture_line(int, const char* line) { log_lines().emplace_back(line); }

}  // namespace

void init_edge(edge_context_t* e) {
    // Logging is redirected before edge_init so that anything edge_init logs lands in the capture.
    // The identity fields are written after it, so they hold whatever defaults it set.
    quiet_logging();
    ryx_clock_pin(NOW);
    edge_init(e);
    // sizeof counts the terminating NUL, so 8 bytes are copied for the 7-letter name.
    memcpy(e->community, COMMUNITY, sizeof(COMMUNITY));
    memcpy(e->device.mac_addr, OWN_MAC, 6);
    e->run_as_daemon = 0;
}

void quiet_logging() {
    traceLevel = TRACE_DEBUG;
    useSyslog = 1;
    trace_set_syslog_sink(capture_line);
}

std::vector<std::string>& log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

bool logs_contain(std::string_view needle) {
    return std::any_of(log_lines().begin(), log_lines().end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

void allow_loopback_port(uint16_t port) { allowed_ports().push_back(port); }

std::vector<sent_datagram>& sent_log() {
    static std::vector<sent_datagram> log;
    return log;
}

int loopback_udp(uint16_t* port_out) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // sin_port is still zero here, so the kernel picks a free port. getsockname then reads the
    // chosen one back into sa.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port_out != nullptr) *port_out = ntohs(sa.sin_port);
    // Registering the port here lets sends to this socket pass __wrap_sendto without a further
    // call by the harness.
    allow_loopback_port(ntohs(sa.sin_port));
    return fd;
}

// A zero-length datagram gives 0 and is counted; only a negative result ends the loop. max_len is
// only ever raised, so the caller must initialise it, and it tops out at 4096 because longer
// datagrams are truncated to the buffer.
int drain(int fd, size_t* max_len) {
    int n = 0;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t got = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (got < 0) break;
        if (max_len != nullptr) *max_len = std::max(*max_len, static_cast<size_t>(got));
        ++n;
    }
    return n;
}

ryx_sock_t loopback_sock(uint16_t port) { return sock4(127, 0, 0, 1, port); }

void put_file(const char* path, const uint8_t* data, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    // write may accept only part of the data, so the loop continues from done. With size 0 it is
    // skipped and an empty file remains.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string temp_template(const char* what) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/fuzz-" + what + "-XXXXXX";
}

}  // namespace fuzz

extern "C" ssize_t __real_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                                 socklen_t tolen);

extern "C" ssize_t __wrap_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                                 socklen_t tolen) {
    if (to == nullptr || to->sa_family != AF_INET || tolen < sizeof(sockaddr_in))
        return __real_sendto(fd, buf, len, flags, to, tolen);

    sockaddr_in dest;
    // Copying avoids reading a sockaddr_in through a pointer that may not be aligned for it.
    memcpy(&dest, to, sizeof(dest));
    const auto& ports = fuzz::allowed_ports();
    const bool ours = dest.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                      std::find(ports.begin(), ports.end(), ntohs(dest.sin_port)) != ports.end();
    const auto* p = static_cast<const uint8_t*>(buf);
    // Logged before the send, so swallowed datagrams appear too. The last field says that the
    // guard passed the datagram on, not that the kernel accepted it.
    fuzz::sent_log().push_back(fuzz::sent_datagram{std::vector<uint8_t>(p, p + len), dest, ours});
    // Returning the full length makes a swallowed send look successful to the calling code.
    if (!ours) return static_cast<ssize_t>(len);
    return __real_sendto(fd, buf, len, flags, to, tolen);
}
