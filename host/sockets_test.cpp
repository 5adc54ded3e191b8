// Sockets and address text: real UDP sockets on loopback (ports chosen by the system), the failure
// lines captured from standard output, and the text forms checked against known cases.
#include "host/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/trace.h"
#include "host/unique_fd.h"
#include "tests/support/test_support.h"

namespace {

class SocketsTest : public ::testing::Test {
protected:
    // The failure tests read trace lines back through stdout_capture, so tracing must go to
    // standard output and not to syslog.
    void SetUp() override { useSyslog = 0; }

private:
    // As a member it is constructed before SetUp runs and destroyed after the test body, so its
    // lifetime encloses the changes a test makes to useSyslog and traceLevel.
    trace_state_guard trace_;
};

// For IPv4 sockets only: the 16-byte result cannot hold the 28-byte name of a dual-stack socket.
// The port stays in network order, so callers apply ntohs. EXPECT is used because an ASSERT cannot
// return from a function with a result.
sockaddr_in local_name(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    return sa;
}

ryx_sock_t loopback_sock(uint16_t port) { return v4_sock(127, 0, 0, 1, port); }

// The text is copied into the returned string before the local buffer goes out of scope.
std::string text_of(const ryx_sock_t& s) {
    sockstr_t buf;
    return sock_to_cstr(buf, &s);
}

// Port in host order, address bytes in network order, at most 16 of them. Bytes not given stay 0,
// so {0x20, 0x01} with the IPv6 family is 2001::.
ryx_sock_t sock_of(uint8_t family, uint16_t port, std::initializer_list<uint8_t> addr) {
    ryx_sock_t s;
    // Clears padding as well as fields, because several tests compare whole records with memcmp.
    memset(&s, 0, sizeof(s));
    s.family = family;
    s.port = port;
    size_t i = 0;
    for (uint8_t b : addr) s.addr[i++] = b;
    return s;
}

// Splits without the newlines. "a\nb" and "a\nb\n" both give two entries and an empty text gives
// none, but a blank line in the middle counts, so the callers' size checks also catch stray empty
// output.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // An unterminated last line runs to the end of the text; start then becomes size + 1 and
        // ends the loop.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The lowest free descriptor number: unchanged across a call means the call leaked nothing.
int lowest_free_fd() {
    // dup returns the lowest unused number, and closing it at once keeps the measurement from
    // changing what it measures.
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

// ---- open_socket ----

// Whether this host can have IPv6 sockets at all; without, the overlay socket is IPv4 as it was.
bool host_has_ipv6() {
    // Creating the socket is enough of a probe: open_socket falls back to IPv4 when this same step
    // fails. Nothing is bound, and the guard closes it.
    unique_fd probe(socket(AF_INET6, SOCK_DGRAM, 0));
    return probe.get() >= 0;
}

// Opens the overlay kind and the console kind of socket on port 0 and reads their properties back
// from the kernel. What the overlay socket should look like depends on whether the host has IPv6.
TEST_F(SocketsTest, OpenSocketBindsAnyOrLoopbackOnly) {
    struct {
        int bind_any;
        // In host order, as the INADDR_ constants are, hence the ntohl in the comparison below.
        uint32_t addr;
    } const cases[] = {{1, INADDR_ANY}, {0, INADDR_LOOPBACK}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.bind_any);
        unique_fd fd(open_socket(0, tc.bind_any));
        ASSERT_GE(fd.get(), 0);
        // Large enough for either family, since the family is not known until the name has been
        // read.
        sockaddr_storage ss{};
        socklen_t ss_len = sizeof(ss);
        ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &ss_len), 0);
        if (tc.bind_any && host_has_ipv6()) {
            // Every address of both families: IPv6's wildcard with IPv4 allowed in.
            const auto* si6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            // Fatal on mismatch, because the checks after it read the storage as an IPv6 address.
            ASSERT_EQ(si6->sin6_family, AF_INET6);
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&si6->sin6_addr));
            EXPECT_NE(ntohs(si6->sin6_port), 0);
            // Starts at the opposite of the expected value, so a call that wrote nothing could not
            // pass.
            int v6only = 1;
            socklen_t opt_len = sizeof(v6only);
            EXPECT_EQ(getsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &opt_len), 0);
            EXPECT_EQ(v6only, 0);
        } else {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
            EXPECT_EQ(sa->sin_family, AF_INET);
            EXPECT_EQ(ntohl(sa->sin_addr.s_addr), tc.addr);
            EXPECT_NE(ntohs(sa->sin_port), 0) << "port 0 lets the system choose one";
        }

        int type = 0, reuse = 0;
        // getsockopt takes the buffer size in len and writes the result's size back, so len is set
        // again before the second query.
        socklen_t len = sizeof(type);
        EXPECT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_DGRAM);
        len = sizeof(reuse);
        EXPECT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
        EXPECT_EQ(reuse, 0) << "address reuse would let a second edge share the port";
        // The configuration program the edge starts must not inherit its sockets.
        EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST_F(SocketsTest, OpenSocketBindsTheGivenPort) {
    // Learn a free port from the system, release it, and ask for it by number.
    int port;
    {
        // Lives only in this block: its destructor closes the socket at the brace, which frees the
        // port for the bind by number below.
        unique_fd probe(open_socket(0, 0));
        ASSERT_GE(probe.get(), 0);
        port = ntohs(local_name(probe.get()).sin_port);
    }
    unique_fd fd(open_socket(port, 0));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(ntohs(local_name(fd.get()).sin_port), port);
    // A second edge asking for the same console or main port must be refused, not share it.
    for (const int any : {0, 1}) {
        unique_fd second(open_socket(port, any));
        EXPECT_LT(second.get(), 0) << "bind_any " << any;
    }
}

// Runs both kinds of socket into an occupied port and checks three things: the result, that the
// descriptor count is back where it was, and that exactly one error line was written.
TEST_F(SocketsTest, BindFailureLogsAndClosesTheSocket) {
    // A socket without address reuse holds the port, so a second bind must fail.
    unique_fd holder(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(holder.get(), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initializer, so the system picks the port, which is then read
    // back for the conflicting binds.
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const int port = ntohs(local_name(holder.get()).sin_port);

    for (int bind_any : {0, 1}) {
        SCOPED_TRACE(bind_any);
        // Error lines still appear at level 0, while quieter ones such as the debug line of a send
        // do not.
        traceLevel = 0;
        stdout_capture cap;   // holds a descriptor of its own: measure with it open
        // If the failed call left its socket open, that socket would occupy this number and the
        // second measurement would come out higher.
        const int free_before = lowest_free_fd();
        EXPECT_EQ(open_socket(port, bind_any), -1);
        const int free_after = lowest_free_fd();
        const auto lines = lines_of(cap.take());
        EXPECT_EQ(free_after, free_before) << "the socket of a failed bind must be closed";
        // One line also for bind_any 1: a fallback to IPv4 after the dual-stack bind failed would
        // meet the same conflict and log it twice.
        ASSERT_EQ(lines.size(), 1u);
        const std::string want = std::string("] ERROR: Bind error [") + strerror(EADDRINUSE) + "]";
        EXPECT_NE(lines[0].find("[        ryx:"), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
    }
}

// Lowers the process's descriptor limit so that socket() itself fails. With bind_any 1 the
// dual-stack attempt gives up silently with -2, and the IPv4 attempt after it writes the one line
// expected here.
TEST_F(SocketsTest, SocketCreationFailureIsLogged) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    traceLevel = 0;
    stdout_capture cap;   // opens its file before the limit closes the door
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If 0 to 5 are in use, the lowest free
    // number is 6, and a limit of 6 leaves no number for a new socket, which gives EMFILE.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int fd = open_socket(0, 1);
    // Put back before any check runs, since the limit holds for the whole process and a failing
    // assertion would otherwise leave it in force.
    setrlimit(RLIMIT_NOFILE, &saved);
    const auto lines = lines_of(cap.take());
    EXPECT_EQ(fd, -1);
    if (fd >= 0) close(fd);
    ASSERT_EQ(lines.size(), 1u);
    // The trailing [-1] is the descriptor value that open_socket prints next to the error text.
    const std::string want = std::string("] ERROR: Unable to create socket [") + strerror(EMFILE) + "][-1]";
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
}

// ---- sendto_sock ----

TEST_F(SocketsTest, SendReachesTheDestinationAndLogsAtLevel4) {
    unique_fd rx(open_socket(0, 0));
    unique_fd tx(open_socket(0, 0));
    ASSERT_GE(rx.get(), 0);
    ASSERT_GE(tx.get(), 0);
    const ryx_sock_t dest = loopback_sock(ntohs(local_name(rx.get()).sin_port));

    // High enough for the debug line that sendto_sock writes after a successful send.
    traceLevel = 4;
    const char payload[] = "hello";
    stdout_capture cap;
    // Five bytes leave out the terminator of the literal, and the return value is the byte count
    // from the kernel.
    EXPECT_EQ(sendto_sock(tx.get(), payload, 5, &dest), 5);
    const auto lines = lines_of(cap.take());
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "] sendto sent=5 to ";   // no prefix at level 4; the text ends in a blank
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];

    char got[16] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // Loopback delivery is complete when sendto returns, so the datagram is already queued; not
    // waiting turns a lost one into a failure rather than a hang.
    ASSERT_EQ(recvfrom(rx.get(), got, sizeof(got), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    // The source port shows that the datagram left through tx itself.
    EXPECT_EQ(ntohs(from.sin_port), ntohs(local_name(tx.get()).sin_port));

    // At the default level a successful send writes nothing.
    traceLevel = 2;
    stdout_capture quiet;
    EXPECT_EQ(sendto_sock(tx.get(), payload, 5, &dest), 5);
    EXPECT_EQ(quiet.take(), "");
}

// The overlay socket reaches IPv4 and IPv6 peers alike, and an IPv4 peer it hears from is
// recorded exactly as an IPv4 socket would record it (not as a v4-mapped IPv6 address), so every
// byte that peer later sees about itself is what it always saw.
TEST_F(SocketsTest, DualStackSocketTalksToBothFamiliesAndRecordsIPv4AsIPv4) {
    // Without IPv6 open_socket returns a plain IPv4 socket, and the name read below would not be
    // an IPv6 one.
    if (!host_has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";
    unique_fd edge(open_socket(0, 1));
    ASSERT_GE(edge.get(), 0);
    sockaddr_storage own{};
    socklen_t own_len = sizeof(own);
    ASSERT_EQ(getsockname(edge.get(), reinterpret_cast<sockaddr*>(&own), &own_len), 0);
    const uint16_t edge_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&own)->sin6_port);

    unique_fd v4peer(open_socket(0, 0));
    ASSERT_GE(v4peer.get(), 0);
    unique_fd v6peer(socket(AF_INET6, SOCK_DGRAM, 0));
    ASSERT_GE(v6peer.get(), 0);
    sockaddr_in6 lo6{};
    lo6.sin6_family = AF_INET6;
    lo6.sin6_addr = in6addr_loopback;
    // A kernel can create IPv6 sockets and still have no ::1 configured, so this is a second
    // reason to skip.
    if (bind(v6peer.get(), reinterpret_cast<sockaddr*>(&lo6), sizeof(lo6)) != 0) GTEST_SKIP() << "no ::1";
    socklen_t lo6_len = sizeof(lo6);
    // lo6 was bound with port 0; reading the name back replaces that with the port the system
    // chose.
    ASSERT_EQ(getsockname(v6peer.get(), reinterpret_cast<sockaddr*>(&lo6), &lo6_len), 0);

    const ryx_sock_t to_v4 = loopback_sock(ntohs(local_name(v4peer.get()).sin_port));
    ryx_sock_t to_v6 = sock_of(AF_RYX_INET6, ntohs(lo6.sin6_port), {});
    // All zero bytes with a final 1 make ::1.
    to_v6.addr[15] = 1;
    struct {
        const char* name;
        int peer_fd;
        const ryx_sock_t& dest;
        ryx_sock_t edge_seen_from;   // the edge's own socket as the record its reply must carry
    } const cases[] = {
        {"IPv4 peer", v4peer.get(), to_v4, loopback_sock(edge_port)},
        {"IPv6 peer", v6peer.get(), to_v6, [&] {
             ryx_sock_t s = to_v6;
             s.port = edge_port;
             return s;
         }()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Fatal on failure, because the receive below waits without a limit and would hang if
        // nothing had been sent.
        ASSERT_EQ(sendto_sock(edge.get(), "ping", 4, &tc.dest), 4);
        char got[8] = {};
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        ASSERT_EQ(recvfrom(tc.peer_fd, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
        // The peer answers; the edge's record of it is the destination it was sent to, byte for byte.
        ASSERT_EQ(sendto(tc.peer_fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len), 4);
        // The previous call left the sender's actual size here: 16 for the IPv4 peer. The edge's
        // IPv6 socket reports 28-byte addresses for both peers, so without the reset the IPv4
        // peer's would be cut off.
        from_len = sizeof(from);
        ASSERT_EQ(recvfrom(edge.get(), got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
        ryx_sock_t sender;
        // A fill that is not zero reveals bytes the conversion leaves unwritten, which the
        // whole-record memcmp below would then report.
        memset(&sender, 0xab, sizeof(sender));
        ASSERT_EQ(sock_from_sockaddr(&sender, &from, from_len), 0);
        EXPECT_EQ(memcmp(&sender, &tc.dest, sizeof(sender)), 0) << text_of(sender);
    }
}

// Each case fails for a different cause, yet the outcome is uniform: a negative result and one
// error line with destination, error number and error text. Two of them share EAFNOSUPPORT: the
// kernel refuses the IPv6 address on an IPv4 socket, while sendto_sock refuses the unfilled record
// itself before any system call.
TEST_F(SocketsTest, FailedSendLogsOneErrorLineAndReturnsNegative) {
    unique_fd tx(open_socket(0, 0));
    unique_fd rx(open_socket(0, 0));   // a destination of our own; nothing below reaches it
    ASSERT_GE(tx.get(), 0);
    ASSERT_GE(rx.get(), 0);
    const uint16_t rx_port = ntohs(local_name(rx.get()).sin_port);
    const std::string rx_text = "127.0.0.1:" + std::to_string(rx_port);
    // The length field of a UDP header is 16 bits wide, so 65535 bytes including the header is the
    // limit.
    const std::vector<uint8_t> oversized(70000, 0x42);   // beyond any UDP datagram
    // tx is the console's kind of socket, IPv4 only: it cannot send to an IPv6 address.

    struct {
        const char* name;
        int fd;
        const void* data;
        size_t len;
        ryx_sock_t dest;
        int err;
        // An unfilled record is printed in the dotted form, since sock_to_cstr uses brackets only
        // for the IPv6 family.
        std::string dest_text;
    } const cases[] = {
        {"IPv6 destination", tx.get(), "x", 1, sock_of(AF_RYX_INET6, rx_port, {0x20, 0x01}), EAFNOSUPPORT,
         "[2001::]:" + std::to_string(rx_port)},
        {"never-filled destination", tx.get(), "x", 1, sock_of(0, 0, {}), EAFNOSUPPORT, "0.0.0.0:0"},
        {"invalid descriptor", -1, "x", 1, loopback_sock(rx_port), EBADF, rx_text},
        {"datagram too large", tx.get(), oversized.data(), oversized.size(), loopback_sock(rx_port), EMSGSIZE,
         rx_text},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        traceLevel = 0;
        stdout_capture cap;
        EXPECT_LT(sendto_sock(tc.fd, tc.data, tc.len, &tc.dest), 0);
        const auto lines = lines_of(cap.take());
        ASSERT_EQ(lines.size(), 1u);
        const std::string want = "] ERROR: sendto " + tc.dest_text + " failed (" + std::to_string(tc.err) + ") " +
                                 strerror(tc.err);
        EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
    }
    char sink[16];
    // Every case but the unfilled one names rx's port, so a datagram that got out despite the
    // error could show up here. With an empty queue the non-waiting recv returns -1.
    EXPECT_EQ(recv(rx.get(), sink, sizeof(sink), MSG_DONTWAIT), -1) << "a failed send delivered something";
}

// ---- conversion and comparison ----

TEST_F(SocketsTest, FillSockaddrOnlyForIPv4IntoAWholeStructure) {
    // The size decides together with the family: IPv4 needs 16 bytes and IPv6 needs 28, one byte
    // less is refused, and a larger structure is accepted.
    struct {
        const char* name;
        ryx_sock_t sock;
        // The size claimed to fill_sockaddr. The real buffer is a full sockaddr_storage in every
        // case, so the short ones exercise the check without risking an overrun.
        size_t size;
        int result;
    } const cases[] = {
        {"IPv4, 16 bytes", sock_of(AF_RYX_INET, 0x1234, {192, 168, 1, 10}), 16, 0},
        {"IPv4, larger structure", sock_of(AF_RYX_INET, 80, {10, 0, 0, 1}), sizeof(sockaddr_storage), 0},
        {"IPv4, 15 bytes", sock_of(AF_RYX_INET, 80, {10, 0, 0, 1}), 15, -1},
        {"IPv6 into an IPv4-sized structure", sock_of(AF_RYX_INET6, 80, {0x20, 0x01}), 16, -1},
        {"IPv6, 27 bytes", sock_of(AF_RYX_INET6, 80, {0x20, 0x01}), 27, -1},
        {"IPv6, 28 bytes", sock_of(AF_RYX_INET6, 80, {0x20, 0x01}), 28, 0},
        {"never filled", sock_of(0, 80, {10, 0, 0, 1}), 16, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        sockaddr_storage ss;
        memset(&ss, 0xab, sizeof(ss));
        // fill_sockaddr converts into a structure of its own and copies only after the checks, so
        // a refusal must leave this pattern intact.
        sockaddr_storage untouched = ss;
        EXPECT_EQ(fill_sockaddr(reinterpret_cast<sockaddr*>(&ss), tc.size, &tc.sock), tc.result);
        if (tc.result != 0) {
            EXPECT_EQ(memcmp(&ss, &untouched, sizeof(ss)), 0);
            continue;
        }
        if (tc.sock.family == AF_RYX_INET6) {
            const auto* si6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            EXPECT_EQ(si6->sin6_family, AF_INET6);
            EXPECT_EQ(ntohs(si6->sin6_port), tc.sock.port);
            EXPECT_EQ(memcmp(si6->sin6_addr.s6_addr, tc.sock.addr, 16), 0);
            continue;
        }
        const auto* si = reinterpret_cast<const sockaddr_in*>(&ss);
        EXPECT_EQ(si->sin_family, AF_INET);
        // The two bytes of 0x1234 differ, so a missing byte swap would read back as 0x3412.
        EXPECT_EQ(ntohs(si->sin_port), tc.sock.port);
        EXPECT_EQ(memcmp(&si->sin_addr.s_addr, tc.sock.addr, 4), 0);
    }
}

TEST_F(SocketsTest, SockaddrConversionBothWays) {
    // IPv4 goes there and back unchanged, in network order on the kernel's side.
    const ryx_sock_t v4 = sock_of(AF_RYX_INET, 0x1234, {192, 168, 1, 10});
    sockaddr_storage ss;
    // sock_to_sockaddr clears the whole storage first, so none of this pattern may survive into
    // the result.
    memset(&ss, 0xab, sizeof(ss));
    ASSERT_EQ(sock_to_sockaddr(&ss, &v4), sizeof(sockaddr_in));
    const auto* si = reinterpret_cast<const sockaddr_in*>(&ss);
    EXPECT_EQ(si->sin_family, AF_INET);
    EXPECT_EQ(si->sin_port, htons(0x1234));
    EXPECT_EQ(si->sin_addr.s_addr, inet_addr("192.168.1.10"));
    ryx_sock_t back;
    memset(&back, 0xab, sizeof(back));
    ASSERT_EQ(sock_from_sockaddr(&back, &ss, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(&back, &v4, sizeof(v4)), 0);   // the unused address bytes are zero too

    // IPv6 there and back; a v4-mapped IPv6 address comes back as the plain IPv4 record.
    const ryx_sock_t v6 = sock_of(AF_RYX_INET6, 7654, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    // The returned length is the one to hand the kernel, so it must be the IPv6 size and not that
    // of the storage.
    ASSERT_EQ(sock_to_sockaddr(&ss, &v6), sizeof(sockaddr_in6));
    const auto* si6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    EXPECT_EQ(si6->sin6_family, AF_INET6);
    EXPECT_EQ(si6->sin6_port, htons(7654));
    memset(&back, 0xab, sizeof(back));
    ASSERT_EQ(sock_from_sockaddr(&back, &ss, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(memcmp(&back, &v6, sizeof(v6)), 0);

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(0x1234);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.168.1.10", &mapped.sin6_addr), 1);
    memset(&ss, 0, sizeof(ss));
    memcpy(&ss, &mapped, sizeof(mapped));
    memset(&back, 0xab, sizeof(back));
    ASSERT_EQ(sock_from_sockaddr(&back, &ss, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(memcmp(&back, &v4, sizeof(v4)), 0);
    // ...while an address that merely ends in the same four bytes stays IPv6.
    ASSERT_EQ(inet_pton(AF_INET6, "::192.168.1.10", &mapped.sin6_addr), 1);
    memcpy(&ss, &mapped, sizeof(mapped));
    ASSERT_EQ(sock_from_sockaddr(&back, &ss, sizeof(sockaddr_in6)), 0);
    // Bytes 10 and 11 are 0 here, where a v4-mapped address has 0xff in both.
    EXPECT_EQ(back.family, AF_RYX_INET6);

    // What the kernel hands over but the overlay cannot carry gives a zeroed record and -1.
    struct {
        const char* name;
        sa_family_t family;
        socklen_t len;
    } const refused[] = {
        {"IPv4 cut short", AF_INET, sizeof(sockaddr_in) - 1},
        {"IPv6 cut short", AF_INET6, sizeof(sockaddr_in6) - 1},
        {"no length", AF_INET, 0},
        {"UNIX", AF_UNIX, sizeof(sockaddr_storage)},
    };
    for (const auto& tc : refused) {
        SCOPED_TRACE(tc.name);
        // Only the family is replaced and the rest of ss stays from the conversion above, so the
        // refusal rests on family and length alone. The UNIX case has ample length and is refused
        // for its family.
        ss.ss_family = tc.family;
        memset(&back, 0xab, sizeof(back));
        EXPECT_EQ(sock_from_sockaddr(&back, &ss, tc.len), -1);
        // The record was filled with 0xab, so zeros here prove that it is cleared on failure too
        // and no stale sender can be read from it.
        EXPECT_EQ(back.family, 0);
        EXPECT_EQ(back.port, 0);
    }

    // A record of neither family has no kernel form.
    for (const ryx_sock_t& s : {sock_of(0, 80, {10, 0, 0, 1}), sock_of(99, 80, {10, 0, 0, 1})}) {
        // Length 0 is the signal that sendto_sock turns into EAFNOSUPPORT and fill_sockaddr into
        // -1.
        EXPECT_EQ(sock_to_sockaddr(&ss, &s), 0u);
    }
}

// A resolver's answer: IPv4 wins wherever it stands in the list, IPv6 only when there is no IPv4,
// and an answer of neither leaves the record alone. The port is never touched.
TEST_F(SocketsTest, AddressFromAResolverAnswerPrefersIPv4) {
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = inet_addr("192.0.2.1");
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr), 1);
    sockaddr_in6 a6b = a6;
    // Gives 2001:db8::2, so the text of the result tells which of the two IPv6 entries was picked.
    a6b.sin6_addr.s6_addr[15] = 2;
    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    // Builds one unlinked list entry. It keeps a pointer to the address, so the structures above
    // must outlive the entries; the cast drops const only because ai_addr is declared without it,
    // and the function under test just copies from it.
    auto entry = [](const void* sa, int family, socklen_t len) {
        addrinfo ai{};
        ai.ai_family = family;
        ai.ai_addr = reinterpret_cast<sockaddr*>(const_cast<void*>(sa));
        ai.ai_addrlen = len;
        return ai;
    };
    const addrinfo e4 = entry(&a4, AF_INET, sizeof(a4));
    const addrinfo e6 = entry(&a6, AF_INET6, sizeof(a6));
    const addrinfo e6b = entry(&a6b, AF_INET6, sizeof(a6b));
    const addrinfo eu = entry(&unix_addr, AF_UNIX, sizeof(unix_addr));
    struct {
        const char* name;
        std::vector<addrinfo> list;
        int rc;
        const char* text;
    } const cases[] = {
        {"IPv4 only", {e4}, 0, "192.0.2.1:99"},
        {"IPv6 first, IPv4 later", {e6, eu, e4}, 0, "192.0.2.1:99"},
        {"IPv6 only: the first one", {e6, e6b}, 0, "[2001:db8::1]:99"},
        {"neither", {eu}, -1, "9.9.9.9:99"},
        {"empty", {}, -1, "9.9.9.9:99"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The links must point into the very vector that is walked, so each case links its own
        // copy; the entries in the table stay unlinked.
        std::vector<addrinfo> list = tc.list;
        // Written as i + 1 < size because size() - 1 would wrap round for the empty list. The last
        // entry keeps its null ai_next, which ends the walk.
        for (size_t i = 0; i + 1 < list.size(); ++i) list[i].ai_next = &list[i + 1];
        ryx_sock_t rec = sock_of(AF_RYX_INET, 99, {9, 9, 9, 9});
        // For IPv6, UNIX, IPv4 the walk first holds the IPv6 entry, passes over the UNIX one, then
        // replaces its choice with the IPv4 entry and stops.
        EXPECT_EQ(sock_addr_from_addrinfo(&rec, list.empty() ? nullptr : list.data()), tc.rc);
        EXPECT_EQ(text_of(rec), tc.text);
    }
}

TEST_F(SocketsTest, SockEqual) {
    const ryx_sock_t v4 = sock_of(AF_RYX_INET, 80, {10, 0, 0, 1});
    ryx_sock_t v4_tail = v4;
    // Bytes 4 to 15 mean nothing in an IPv4 record, so leftovers there must not make two sockets
    // differ.
    v4_tail.addr[4] = 1;
    v4_tail.addr[15] = 9;
    ryx_sock_t v4_other_port = v4;
    v4_other_port.port = 81;
    ryx_sock_t v4_other_addr = v4;
    v4_other_addr.addr[3] = 2;
    ryx_sock_t v6_same_bytes = v4;
    v6_same_bytes.family = AF_RYX_INET6;
    ryx_sock_t v6_tail = v6_same_bytes;
    v6_tail.addr[15] = 1;
    // Family 0 is not IPv4, so all 16 bytes take part and the single changed byte below makes a
    // difference.
    ryx_sock_t unset_tail = sock_of(0, 80, {10, 0, 0, 1});
    ryx_sock_t unset_tail2 = unset_tail;
    unset_tail2.addr[10] = 1;

    struct {
        const char* name;
        const ryx_sock_t& a;
        const ryx_sock_t& b;
        int result;
    } const cases[] = {
        {"same IPv4", v4, v4, 0},
        {"IPv4 differing only beyond byte 4", v4, v4_tail, 0},
        {"port only", v4, v4_other_port, 1},
        {"family only", v4, v6_same_bytes, 1},
        {"IPv4 address", v4, v4_other_addr, 1},
        {"IPv6 last byte", v6_same_bytes, v6_tail, 1},
        {"other family compares all 16 bytes", unset_tail, unset_tail2, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(sock_equal(&tc.a, &tc.b), tc.result);
        // The result must not depend on the order of the arguments.
        EXPECT_EQ(sock_equal(&tc.b, &tc.a), tc.result);
    }
}

// ---- text forms ----

TEST_F(SocketsTest, SockToCstr) {
    struct {
        ryx_sock_t sock;
        const char* text;
    } const cases[] = {
        {sock_of(AF_RYX_INET, 80, {192, 168, 1, 10}), "192.168.1.10:80"},
        {sock_of(AF_RYX_INET, 65535, {255, 255, 255, 255}), "255.255.255.255:65535"},
        {sock_of(AF_RYX_INET6, 80, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "[2001:db8::1]:80"},
        {sock_of(AF_RYX_INET6, 7654, {}), "[::]:7654"},
        // The longest text there is: eight full groups can never be shortened.
        {sock_of(AF_RYX_INET6, 65535, {0xfe, 0x80, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12,
                                       0x34, 0x56, 0x78}),
         "[fe80:abcd:1234:5678:9abc:def0:1234:5678]:65535"},
        // Bytes 5 to 16 of a record that says IPv4 are never shown.
        {sock_of(AF_RYX_INET, 80, {10, 0, 0, 1, 0xff, 0xff}), "10.0.0.1:80"},
        {sock_of(0, 0, {}), "0.0.0.0:0"},
        {sock_of(7, 1, {1, 2, 3, 4}), "1.2.3.4:1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        sockstr_t buf;
        // Filled with a visible character so that the loop below can tell cleared bytes from
        // untouched ones.
        memset(buf, 'q', sizeof(buf));
        EXPECT_EQ(sock_to_cstr(buf, &tc.sock), buf);
        EXPECT_STREQ(buf, tc.text);
        // The rest of the 64 bytes must be zero, not just the terminator. The longest text in the
        // table has 47 characters, which leaves 17 zero bytes to check.
        for (size_t i = strlen(tc.text); i < sizeof(buf); ++i) ASSERT_EQ(buf[i], '\0') << i;
    }
    const ryx_sock_t any = sock_of(AF_RYX_INET, 1, {1, 1, 1, 1});
    EXPECT_EQ(sock_to_cstr(nullptr, &any), nullptr);
}

// Digits are upper case and each byte has two of them, so 0 is written as 00 and the text is
// always 17 characters long.
TEST_F(SocketsTest, MacaddrStr) {
    struct {
        uint8_t mac[6];
        const char* text;
    } const cases[] = {
        {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1A:2B:3C:4D:5E"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "FF:FF:FF:FF:FF:FF"},
        {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
    };
    for (const auto& tc : cases) {
        macstr_t buf;
        EXPECT_EQ(macaddr_str(buf, tc.mac), buf);
        EXPECT_STREQ(buf, tc.text);
    }
}

TEST_F(SocketsTest, IntoaWritesAtTheEndOfTheBuffer) {
    struct {
        uint32_t addr;
        const char* text;
        uint16_t size;
    } const cases[] = {
        {0x0a000001, "10.0.0.1", 32},
        {0, "0.0.0.0", 32},
        {0xffffffff, "255.255.255.255", 32},
        {0xc0a8010a, "192.168.1.10", 32},
        {0x64090a63, "100.9.10.99", 20},
        {0xffffffff, "255.255.255.255", 16},   // the longest text fills a 16-byte buffer exactly
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        // Guard bytes on both sides catch a write outside the buffer.
        std::vector<char> mem(tc.size + 2, '#');
        // One byte in, so mem.front() lies just before the buffer and mem.back() just after it.
        char* buf = mem.data() + 1;
        const char* text = intoa(tc.addr, buf, tc.size);
        EXPECT_STREQ(text, tc.text);
        EXPECT_EQ(text, buf + tc.size - 1 - strlen(tc.text));
        EXPECT_EQ(mem.front(), '#');
        EXPECT_EQ(mem.back(), '#');
    }

    // Too small for every address: nothing is written outside, and the result is empty.
    std::vector<char> small(17, '#');
    // The 15 bytes given are small[1] to small[15], with guards at 0 and 16. The size is refused
    // before the address is looked at, even for one whose text would fit.
    EXPECT_STREQ(intoa(0xffffffff, small.data() + 1, 15), "");
    EXPECT_EQ(small.front(), '#');
    EXPECT_EQ(small[16], '#');
    // With no buffer the result is still a readable empty string, held in static storage.
    EXPECT_STREQ(intoa(0x01020304, nullptr, 0), "");
}

// The refused addresses are near misses of the three patterns: the last broadcast byte, the third
// byte of the IPv4 prefix and the second byte of the IPv6 prefix are each changed by one.
TEST_F(SocketsTest, MacIsMulticast) {
    struct {
        uint8_t mac[6];
        int multicast;
    } const cases[] = {
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 1},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 1},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, 0},
        {{0x01, 0x00, 0x5f, 0x00, 0x00, 0x01}, 0},
        {{0x33, 0x34, 0x00, 0x00, 0x00, 0x01}, 0},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
    };
    for (const auto& tc : cases) {
        macstr_t text;
        // Compared as true or false, so the test does not depend on which non-zero value is
        // returned.
        EXPECT_EQ(mac_is_multicast(tc.mac) != 0, tc.multicast != 0) << macaddr_str(text, tc.mac);
    }
}

TEST_F(SocketsTest, MacFromText) {
    struct {
        const char* text;
        uint8_t mac[6];
    } const cases[] = {
        {"00:1a:2B:3c:4D:5e", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"de-ad-be-ef-00-01", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}},   // separators are not checked
        {"ff.ff.ff.ff.ff.ff", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"0a:0b", {0x0a, 0x0b, 0, 0, 0, 0}},                         // stops at the end of the text
        {"1", {0x01, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        // An exact-size copy, so a read past the terminator shows up under the sanitizers.
        const size_t n = strlen(tc.text) + 1;
        auto text = std::make_unique<char[]>(n);
        memcpy(text.get(), tc.text, n);
        uint8_t mac[6];
        // Bytes the text does not reach must be written as 0, not left alone, and this fill makes
        // the difference visible.
        memset(mac, 0x77, sizeof(mac));
        // The result is 0 even for an empty or short text, so it says nothing about how much was
        // read. A lone "1" becomes 0x01, since the missing second digit ends the pair.
        EXPECT_EQ(mac_from_text(mac, text.get()), 0);
        EXPECT_EQ(memcmp(mac, tc.mac, 6), 0);
    }
}

TEST_F(SocketsTest, HexDumpLines) {
    std::vector<uint8_t> data(17);
    // The values run from A0 to B0, so the seventeenth byte is easy to recognise at the start of
    // the second line.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    const std::string line16 = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \n";
    struct {
        size_t len;
        std::string out;
    } const cases[] = {
        {0, ""},
        {1, "A0 \n"},
        {16, line16},
        {17, line16 + "B0 \n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.len);
        stdout_capture cap;
        hex_dump(data.data(), tc.len);
        // A line ends after every sixteenth byte, and a final newline follows only a partial line:
        // 16 bytes give one newline, 17 give two, and none gives no output.
        EXPECT_EQ(cap.take(), tc.out);
    }
}

TEST_F(SocketsTest, MsgTypeName) {
    struct {
        int type;
        const char* name;
    } const cases[] = {
        {1, "MSG_TYPE_REGISTER"},          {2, "MSG_TYPE_DEREGISTER"},
        {3, "MSG_TYPE_PACKET"},            {4, "MSG_TYPE_REGISTER_ACK"},
        {5, "MSG_TYPE_REGISTER_SUPER"},    {6, "MSG_TYPE_REGISTER_SUPER_ACK"},
        {7, "MSG_TYPE_REGISTER_SUPER_NAK"}, {8, "MSG_TYPE_FEDERATION"},
        {0, "???"}, {9, "???"}, {10, "???"}, {-1, "???"}, {31, "???"},
    };
    // Types count from 1 while the table of names counts from 0, so 1 and 8 are the edges that
    // must find a name, and 0 and 9 the neighbours that must not index the table.
    for (const auto& tc : cases) EXPECT_STREQ(msg_type_name(tc.type), tc.name) << tc.type;
}

}  // namespace

namespace {

// Receives on every member of a group until want datagrams came or the readiness bound passed;
// each is (member index, payload).
std::vector<std::pair<int, std::string>> receive_on_group(const int* fds, int n, size_t want) {
    std::vector<std::pair<int, std::string>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ready_ms());
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = {fds[i], POLLIN, 0};
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!(p[static_cast<size_t>(i)].revents & POLLIN)) continue;
            char buf[64];
            const ssize_t len = recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
            if (len > 0) got.emplace_back(i, std::string(buf, static_cast<size_t>(len)));
        }
    }
    return got;
}

}  // namespace

// Lane sockets: one port for the whole group, each peer's datagrams on one member and in order,
// several peers spread over the members, and every member sending from the group's port.
TEST_F(SocketsTest, SocketGroupKeepsEachPeerOnOneMemberAndSendsFromOnePort) {
    constexpr int N = 4, PEERS = 16, PER_PEER = 8;
    for (int bind_any : {0, 1}) {
        SCOPED_TRACE(bind_any);
        int fds[N];
        ASSERT_EQ(open_socket_group(0, bind_any, N, fds), 0);
        std::deque<unique_fd> hold;   // guards that never move
        for (int fd : fds) hold.emplace_back(fd);
        const uint16_t port = ntohs(local_name(fds[0]).sin_port);
        ASSERT_NE(port, 0);
        for (int fd : fds) EXPECT_EQ(ntohs(local_name(fd).sin_port), port);
        {
            traceLevel = 0;
            stdout_capture quiet;
            EXPECT_EQ(open_socket(port, bind_any), -1) << "a socket of another program joined the group's port";
        }

        std::deque<unique_fd> peers;
        for (int p = 0; p < PEERS; ++p) peers.emplace_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        for (int k = 0; k < PER_PEER; ++k)
            for (int p = 0; p < PEERS; ++p)
                ASSERT_TRUE(udp_send(peers[static_cast<size_t>(p)].get(), port,
                                     std::string{static_cast<char>(p), static_cast<char>(k)}));
        const auto got = receive_on_group(fds, N, PEERS * PER_PEER);
        ASSERT_EQ(got.size(), static_cast<size_t>(PEERS * PER_PEER));
        int member_of[PEERS], next[PEERS];
        std::fill(member_of, member_of + PEERS, -1);
        std::fill(next, next + PEERS, 0);
        bool used[N] = {};
        for (const auto& [member, payload] : got) {
            ASSERT_EQ(payload.size(), 2u);
            const int p = payload[0], k = payload[1];
            EXPECT_TRUE(member_of[p] < 0 || member_of[p] == member) << "peer " << p << " on two members";
            EXPECT_EQ(k, next[p]) << "peer " << p << " out of order";
            member_of[p] = member;
            next[p] = k + 1;
            used[member] = true;
        }
        EXPECT_GT(std::count(used, used + N, true), 1) << PEERS << " peers all on one member";

        // Whichever member sends, the peer sees the group's port.
        const int listener = peers[0].get();
        const ryx_sock_t to = loopback_sock(udp_local_port(listener));
        for (int i = 0; i < N; ++i) {
            ASSERT_EQ(sendto_sock(fds[i], "x", 1, &to), 1);
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            char c;
            ASSERT_EQ(recvfrom(listener, &c, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
            EXPECT_EQ(ntohs(from.sin_port), port) << "member " << i;
        }
    }
}

// A port somebody holds is refused for a group as for one socket, leaving nothing open; a group
// of one is the plain socket, which shares its port with nobody.
TEST_F(SocketsTest, SocketGroupRefusesATakenPortAndAGroupOfOneSharesNothing) {
    unique_fd holder(open_socket(0, 1));
    ASSERT_GE(holder.get(), 0);
    const int taken = ntohs(local_name(holder.get()).sin_port);
    {
        traceLevel = 0;
        stdout_capture cap;
        const int free_before = lowest_free_fd();
        int fds[4] = {-1, -1, -1, -1};
        EXPECT_EQ(open_socket_group(taken, 1, 4, fds), -1);
        EXPECT_EQ(lowest_free_fd(), free_before) << "a refused group left a socket open";
    }

    int one = -1;
    ASSERT_EQ(open_socket_group(0, 0, 1, &one), 0);
    unique_fd hold(one);
    unique_fd joiner(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ASSERT_EQ(setsockopt(joiner.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
    sockaddr_in sa = local_name(one);
    EXPECT_NE(bind(joiner.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0)
        << "a socket joined the port of a group of one";
}
