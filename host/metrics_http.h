// A small HTTP endpoint for monitoring: GET of a published path answers the text a daemon last
// published there (the Prometheus text format at /metrics, a status page). The server runs on a
// thread of its own and never touches a daemon's state: the daemon's loop formats the texts and
// publishes them, so a scrape sees the values of the last publication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

struct metrics_http;

// Whether this build has the endpoint (libmicrohttpd); without it metrics_http_start refuses.
bool metrics_http_available();
// "HOST:PORT", "[IPV6]:PORT" or a bare "PORT" (on 127.0.0.1). Numeric addresses only; 0 or -1.
int metrics_parse_listen(const char* text, sockaddr_storage* out, socklen_t* len);
// Listens on `listen_text`; null with the reason in `why` when the text is bad, the address
// cannot be bound or the build lacks the endpoint.
metrics_http* metrics_http_start(const char* listen_text, char* why, size_t why_size);
uint16_t metrics_http_port(const metrics_http* m);   // the port bound (useful with port 0)
// Replaces what GET `path` answers. Paths not published answer 404.
void metrics_http_publish(metrics_http* m, const std::string& path, std::string body, const char* content_type);
void metrics_http_stop(metrics_http* m);

// The Prometheus text exposition format, version 0.0.4: one HELP and TYPE line per family, then
// its samples. Label values are escaped as the format asks (backslash, quote, newline).
constexpr char PROMETHEUS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
struct prom_text {
    std::string out;
    void family(const char* name, const char* type, const char* help);
    // labels: "" or a list such as path="super",direction="tx" (values passed through label()).
    void sample(const char* name, const std::string& labels, double value);
    static std::string label(const char* key, const char* value);
};
