// A small HTTP endpoint for monitoring: GET of a published path answers the text a daemon last
// published there (the Prometheus text format at /metrics, a status page). The server runs on a
// thread of its own and never touches a daemon's state: the daemon's loop formats the texts and
// publishes them, so a scrape sees the values of the last publication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// How one row of a daemon's counter table is exported: as one sample of a Prometheus family. The
// daemon's counter table (edge_counter_rows, sn_counter_rows) holds these beside each value, so
// the console's JSON and the metrics read one list. Rows of one family are consecutive; the first
// gives the family's help, and the family is a gauge or a counter as that row is.
struct prom_export_t {
    const char* family = nullptr;        // "ryx_edge_packets_total"
    const char* family_help = nullptr;   // the family's HELP text (first row of a family); null: the row's help
    const char* labels = "";             // fixed labels: path="super",direction="tx"
    const char* label_key = nullptr;     // one label more whose value is known only at run time
    const char* label_value = nullptr;
};

// Appends the exported rows, one family after another, as the exposition text.
template <typename Row>
void prom_rows(prom_text& t, const Row* rows, size_t n) {
    const char* family = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const prom_export_t& p = rows[i].prom;
        if (p.family == nullptr) continue;
        if (family == nullptr || std::string_view(family) != p.family) {
            t.family(p.family, rows[i].gauge ? "gauge" : "counter", p.family_help != nullptr ? p.family_help : rows[i].help);
            family = p.family;
        }
        std::string labels = p.labels;
        if (p.label_key != nullptr) {
            if (!labels.empty()) labels += ',';
            labels += prom_text::label(p.label_key, p.label_value != nullptr ? p.label_value : "");
        }
        t.sample(p.family, labels, static_cast<double>(rows[i].value));
    }
}
