// metrics_http: the listening socket is made here (so a bad address or a port in use is reported
// in words before anything starts) and handed to libmicrohttpd, which serves it on its own thread
// with a small connection limit and timeout. Published texts live under one mutex, copied into
// each response.
#include "host/metrics_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <unistd.h>

#ifdef RYX_HAVE_MHD
#include <microhttpd.h>
#endif

namespace {

// Serves texts held in memory over HTTP and formats metrics in the Prometheus text form. A start
// call parses the listen text, binds the socket and gives it to the HTTP daemon together with the
// metrics_http object, so answer() finds that object again in its first argument. Publishing and
// answering meet only in the page map: publish replaces an entry under the lock, and answer()
// copies one out under the same lock on the daemon's thread. The prom_text methods share nothing
// with the server; they append lines to a string that can then be published like any other text.
constexpr unsigned CONNECTION_LIMIT = 16;
// The type matters as well as the value: this constant and CONNECTION_LIMIT go through the
// variadic arguments of MHD_start_daemon, which reads them back as unsigned int.
constexpr unsigned CONNECTION_TIMEOUT_S = 10;

// Formats a failure reason into the caller's buffer. A null or zero-sized buffer means the caller
// does not want the reason, and a long reason is cut to fit with its terminator kept. The
// attribute lets the compiler check the arguments against the format, counted from 1: format
// third, values fourth onwards.
__attribute__((format(printf, 3, 4))) void say(char* why, size_t size, const char* fmt, ...) {
    if (why == nullptr || size == 0) return;
    va_list va;
    va_start(va, fmt);
    vsnprintf(why, size, fmt, va);
    va_end(va);
}

}  // namespace

// State of one running endpoint, created by metrics_http_start and deleted by metrics_http_stop.
// The daemon's thread holds a raw pointer to it, so it has to stay at one address and outlive the
// daemon.
struct metrics_http {
    int fd = -1;
    // In host byte order, and written before the daemon starts. It stays 0 if the bound address
    // cannot be read back.
    uint16_t port = 0;
    // Guards pages, which the publishing thread and the daemon's thread both use.
    std::mutex lock;
    struct page {
        std::string body;
        std::string content_type;
    };
    // Keyed by the exact request path, leading slash included. Entries are added or replaced but
    // not removed while the endpoint runs.
    std::map<std::string, page> pages;
#ifdef RYX_HAVE_MHD
    MHD_Daemon* daemon = nullptr;
#endif
};

// Splits the text into host and port, then lets inet_pton decide the family by trying IPv4 first
// and IPv6 second. For "[::1]:9464" the host becomes "::1" and the port text "9464"; for plain
// "9464" the host keeps its loopback default. An empty host, as in ":80", fails both conversions
// and is refused.
int metrics_parse_listen(const char* text, sockaddr_storage* out, socklen_t* len) {
    if (text == nullptr || text[0] == '\0') return -1;
    std::string host = "127.0.0.1";
    const char* port_text = text;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (close == nullptr || close[1] != ':') return -1;
        host.assign(text + 1, close);
        port_text = close + 2;
    } else if (const char* colon = strrchr(text, ':')) {
        // The split is at the last colon, so "::1:9464" would give the host "::1". The colon left
        // in the host shows the form is ambiguous, and it is refused.
        host.assign(text, colon);
        port_text = colon + 1;
        if (host.find(':') != std::string::npos) return -1;   // an IPv6 address needs its brackets
    }
    char* end = nullptr;
    // strtoul reports overflow only through errno, so errno has to be cleared first for the check
    // below to mean anything.
    errno = 0;
    const unsigned long port = strtoul(port_text, &end, 10);
    // An empty port and trailing characters such as "94x" are refused. The minus sign needs its
    // own test because strtoul accepts it and wraps the value around, so a large negative number
    // could land within 0 to 65535.
    if (port_text[0] == '\0' || *end != '\0' || errno != 0 || port > 65535 || port_text[0] == '-') return -1;
    // Clears the whole storage, so the fields not set below, such as the IPv6 scope, are zero when
    // the address reaches bind.
    memset(out, 0, sizeof(*out));
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof(sockaddr_in);
        return 0;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof(sockaddr_in6);
        return 0;
    }
    return -1;
}

#ifdef RYX_HAVE_MHD
namespace {

// Request handler, run on the daemon's own thread. It picks status, body and type first and then
// builds one response for all outcomes. Returning MHD_NO makes the library drop the connection
// without a reply.
MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                  size_t* upload_size, void**) {
    auto* m = static_cast<metrics_http*>(cls);
    if (*upload_size != 0) return MHD_NO;   // nothing here takes a body
    const bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0, head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    std::string body, type = "text/plain; charset=utf-8";
    unsigned status = MHD_HTTP_OK;
    if (!get && !head) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET\n";
    } else {
        // The lock covers only the lookup and the copy. The response is built and sent after it is
        // released, so a slow client cannot hold up a publisher.
        const std::lock_guard<std::mutex> hold(m->lock);
        const auto it = m->pages.find(url);
        if (it == m->pages.end()) {
            status = MHD_HTTP_NOT_FOUND;
            body = "not found\n";
        } else {
            body = it->second.body;
            type = it->second.content_type;
        }
    }
    // body is a local that dies when this function returns, while the response may be sent later;
    // the library therefore has to take its own copy. HEAD takes the same path, and the library
    // leaves the body out of the reply.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result rc = MHD_queue_response(c, status, r);
    // Drops only this function's reference; a queued response is kept by the library until it has
    // been sent.
    MHD_destroy_response(r);
    return rc;
}

}  // namespace
#endif

bool metrics_http_available() {
#ifdef RYX_HAVE_MHD
    return true;
#else
    return false;
#endif
}

// Each step that fails writes its reason and returns null. On success the caller owns the result
// and hands it back to metrics_http_stop.
metrics_http* metrics_http_start(const char* listen_text, char* why, size_t why_size) {
    sockaddr_storage sa;
    socklen_t sa_len = 0;
    if (metrics_parse_listen(listen_text, &sa, &sa_len) != 0) {
        say(why, why_size, "'%s' is not ADDRESS:PORT, [IPV6]:PORT or PORT (numeric)", listen_text);
        return nullptr;
    }
#ifndef RYX_HAVE_MHD
    say(why, why_size, "'%s': this build has no metrics endpoint (libmicrohttpd)", listen_text);
    return nullptr;
#else
    auto* m = new metrics_http;
    m->fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a restarted process bind while old connections on the port are still in TIME_WAIT. A
    // second listener on the same port is still refused on Linux.
    if (m->fd >= 0) (void)setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (m->fd < 0 || bind(m->fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0 || listen(m->fd, 16) != 0) {
        // The chain above stops at its first failing call, and errno is read here before close can
        // change it.
        say(why, why_size, "cannot listen on %s: %s", listen_text, strerror(errno));
        if (m->fd >= 0) close(m->fd);
        delete m;
        return nullptr;
    }
    sockaddr_storage bound;
    socklen_t bound_len = sizeof(bound);
    if (getsockname(m->fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0)
        m->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
    if (sa.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    // The port argument is 0 because the already listening socket is passed as an option. From
    // here on answer() may run, so m must be fully set up before this call.
    m->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, m, MHD_OPTION_LISTEN_SOCKET, m->fd,
                                 MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT,
                                 CONNECTION_TIMEOUT_S, MHD_OPTION_END);
    if (m->daemon == nullptr) {
        say(why, why_size, "cannot serve %s%s", listen_text, ": the HTTP server did not start");
        close(m->fd);
        delete m;
        return nullptr;
    }
    return m;
#endif
}

uint16_t metrics_http_port(const metrics_http* m) { return m != nullptr ? m->port : 0; }

// The body is taken by value and moved in, so only a short swap happens under the lock. Text and
// content type change together, and a request never sees the new body with the old type.
void metrics_http_publish(metrics_http* m, const std::string& path, std::string body, const char* content_type) {
    if (m == nullptr) return;
    const std::lock_guard<std::mutex> hold(m->lock);
    auto& p = m->pages[path];
    p.body = std::move(body);
    p.content_type = content_type;
}

void metrics_http_stop(metrics_http* m) {
    if (m == nullptr) return;
#ifdef RYX_HAVE_MHD
    // Returns once the daemon's thread has ended. It has to come before the delete, because
    // answer() reads the page map through m until then.
    if (m->daemon != nullptr) MHD_stop_daemon(m->daemon);
#endif
    if (m->fd >= 0) close(m->fd);
    delete m;
}

// Starts a family; its samples are expected to follow directly. All three texts go out as given,
// so help must not hold a raw newline, which would end the line early.
void prom_text::family(const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes one line. labels is inserted as it stands between the braces, so its values must already
// be escaped by label(); an empty string leaves the braces out.
void prom_text::sample(const char* name, const std::string& labels, double value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    char num[40];
    // NaN equals nothing, not even itself, so it is picked out first. Whole numbers below 1e15
    // print all their digits, 4294967295 rather than an exponent form, and the rest get 17
    // significant digits, enough to read back the same double.
    if (std::isnan(value)) snprintf(num, sizeof(num), "NaN");
    else if (value == std::floor(value) && std::fabs(value) < 1e15) snprintf(num, sizeof(num), "%.0f", value);
    else snprintf(num, sizeof(num), "%.17g", value);
    out += ' ';
    out += num;
    out += '\n';
}

// Builds key="value" for one label. A value of a"b becomes a\"b. A newline turns into a backslash
// and the letter n and skips the plain copy below, since a raw one would split the sample line.
std::string prom_text::label(const char* key, const char* value) {
    std::string s = key;
    s += "=\"";
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '"') s += '\\';
        if (*p == '\n') {
            s += "\\n";
            continue;
        }
        s += *p;
    }
    s += '"';
    return s;
}
