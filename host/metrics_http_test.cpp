// The metrics endpoint: which listen texts are taken, the exposition format's escaping and number
// forms, and a real request over loopback that sees what was published last.
#include "host/metrics_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>

namespace {

// Checks the endpoint from the outside, through its public functions. The parser runs over a table
// of accepted and refused texts, the formatter is compared with one exact expected string, and the
// server is started on a port chosen by the kernel and queried over a real loopback connection.
// The server test depends on its order: nothing published, then two publications to one path, then
// a second start on the busy port while the first server still runs.
TEST(MetricsHttp, ListenTexts) {
    struct {
        const char* text;
        int family;   // 0: refused
        const char* addr;
        unsigned port;
    } const cases[] = {
        {"9464", AF_INET, "127.0.0.1", 9464},   // a bare port is loopback
        {"127.0.0.1:9464", AF_INET, "127.0.0.1", 9464},
        {"0.0.0.0:0", AF_INET, "0.0.0.0", 0},
        {"[::1]:9464", AF_INET6, "::1", 9464},
        {"[fd00::1]:80", AF_INET6, "fd00::1", 80},
        {"", 0, "", 0},
        {"localhost:9464", 0, "", 0},   // numeric only: no resolver in a daemon's start-up
        {"127.0.0.1:", 0, "", 0},
        {"127.0.0.1:65536", 0, "", 0},
        {"127.0.0.1:-1", 0, "", 0},
        {"127.0.0.1:94x", 0, "", 0},
        {"::1:9464", 0, "", 0},   // IPv6 needs its brackets
        {"[::1]9464", 0, "", 0},
    };
    for (const auto& c : cases) {
        // Adds the listen text to a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.text);
        sockaddr_storage sa;
        socklen_t len = 0;
        const int rc = metrics_parse_listen(c.text, &sa, &len);
        if (c.family == 0) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        // The checks below read the address through the type its family names, so a wrong result
        // ends the test here rather than being read as the other type.
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(sa.ss_family, c.family);
        char text[64] = "";
        if (c.family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
            // Converting the address back to text compares it in the form the table uses and shows
            // that the parser stored it in network order.
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
            EXPECT_EQ(ntohs(v4->sin_port), c.port);
        } else {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
            EXPECT_EQ(ntohs(v6->sin6_port), c.port);
        }
        EXPECT_STREQ(text, c.addr);
    }
}

// One expected string covers the header lines, the escaping and three number forms. The label
// value holds a quote, a backslash and a newline, each of which must come out as a two-character
// escape on a single line. 4294967295 is the largest 32-bit value and must appear in full.
TEST(MetricsHttp, ExpositionText) {
    prom_text t;
    t.family("x_total", "counter", "Things.");
    t.sample("x_total", prom_text::label("name", "a\"b\\c\nd"), 4294967295.0);
    t.sample("x_total", "", 0.5);
    t.sample("x_total", "", NAN);
    EXPECT_EQ(t.out, "# HELP x_total Things.\n# TYPE x_total counter\n"
                     "x_total{name=\"a\\\"b\\\\c\\nd\"} 4294967295\nx_total 0.5\nx_total NaN\n");
}

// Sends one GET to loopback and returns the whole reply, status line and headers included. If
// connecting or writing fails the result is empty, so the callers' searches find nothing and their
// expectations fail.
std::string http_get(uint16_t port, const char* path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        // HTTP/1.0 without a keep-alive request has the server close the connection after its
        // reply. The read loop relies on that: it runs until end of file and does not look at a
        // content length.
        const std::string rq = std::string("GET ") + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
        if (write(fd, rq.data(), rq.size()) == static_cast<ssize_t>(rq.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

TEST(MetricsHttp, ServesTheLastPublishedText) {
    // Without the library a start must fail and name the missing endpoint. The rest of the test
    // needs a server, so it is skipped.
    if (!metrics_http_available()) {
        char why[200] = "";
        EXPECT_EQ(metrics_http_start("127.0.0.1:0", why, sizeof(why)), nullptr);
        EXPECT_NE(std::string(why).find("no metrics endpoint"), std::string::npos) << why;
        GTEST_SKIP() << "built without libmicrohttpd";
    }
    char why[200] = "";
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide. The real
    // number comes from metrics_http_port.
    metrics_http* m = metrics_http_start("127.0.0.1:0", why, sizeof(why));
    ASSERT_NE(m, nullptr) << why;
    const uint16_t port = metrics_http_port(m);
    ASSERT_NE(port, 0);
    EXPECT_NE(http_get(port, "/metrics").find(" 404 "), std::string::npos);   // nothing published yet
    metrics_http_publish(m, "/metrics", "a 1\n", PROMETHEUS_CONTENT_TYPE);
    // A second publication to the same path; the reply below must hold "a 2" and nothing of "a 1".
    metrics_http_publish(m, "/metrics", "a 2\n", PROMETHEUS_CONTENT_TYPE);
    const std::string got = http_get(port, "/metrics");
    EXPECT_NE(got.find(" 200 "), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << got;
    // The blank line that ends the headers is part of the match, so the body must be exactly the
    // last text, with nothing before it.
    EXPECT_TRUE(got.ends_with("\r\n\r\na 2\n")) << got;
    // Publishing one path must not make others answer.
    EXPECT_NE(http_get(port, "/other").find(" 404 "), std::string::npos);

    // The same port again is busy, and says so.
    const std::string busy = "127.0.0.1:" + std::to_string(port);
    // The first server still holds the port, so this also shows that SO_REUSEADDR does not let two
    // listeners share it.
    EXPECT_EQ(metrics_http_start(busy.c_str(), why, sizeof(why)), nullptr);
    EXPECT_NE(std::string(why).find("Address already in use"), std::string::npos) << why;
    metrics_http_stop(m);
}

}  // namespace
