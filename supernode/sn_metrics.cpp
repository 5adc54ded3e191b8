// The supernode's counters as Prometheus metrics: every sample is a row of the counter table
// (sn_counter_rows_sum in sn_mgmt.cpp), which names its family and labels, so the console's JSON
// and the metrics read one list. The status page is drawn here too.
#include "supernode/sn_metrics.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "host/sockets.h"

#include "host/metrics_http.h"
#include "host/trace.h"
#include "supernode/sn_cluster.h"
#include "supernode/supernode.h"

static constexpr char TRACE_UNIT[] = "sn_metrics";

namespace {

// Null while no endpoint runs. sn_metrics_tick tests it and returns at once, so the tick may be
// called whether or not metrics were started.
metrics_http* endpoint = nullptr;
// The time of the last publication, which lets sn_metrics_tick skip repeated calls within one
// second.
time_t last_published = 0;

}  // namespace

// Builds the whole metrics text for the given states: first the counter rows summed over them,
// then the edge gauge counted here. With no states the text is empty.
std::string sn_metrics_text(const sn_state_t* const* states, size_t count, time_t now) {
    prom_text t;
    if (count == 0) return t.out;
    std::array<sn_counter_row_t, SN_COUNTER_ROWS> rows{};
    // The array has room for SN_COUNTER_ROWS rows, but only the n rows reported as filled go on to
    // prom_rows.
    const size_t n = sn_counter_rows_sum(states, count, now, rows.data(), rows.size());
    prom_rows(t, rows.data(), n);

    // Beside the counters, the live edges broken down by community (a count per name the network
    // chose, so no row of the counter table).
    std::map<std::string, size_t> per_community;
    for (size_t i = 0; i < count; ++i)
        for (const auto& [key, e] : states[i]->table.edges) {
            // An edge can still sit in the table after it has ceased to be live, so it is tested
            // against now rather than counted by the table's size.
            if (!sn_edge_live(e, now)) continue;
            char comm[SN_COMMUNITY_TEXT];
            // A new name starts from zero, and the same name in several states adds up to one
            // sample: 3 edges in one and 2 in another give 5.
            ++per_community[sn_community_str(comm, e.community)];
        }
    t.family("ryx_supernode_community_edges", "gauge", "Edges registered now, by community.");
    for (const auto& [name, edges] : per_community)
        t.sample("ryx_supernode_community_edges", prom_text::label("community", name.c_str()), static_cast<double>(edges));
    return t.out;
}

// Returns 0 on success and leaves why untouched. On failure it returns -1, with the endpoint's
// reason in why behind the option's name, cut to why_size.
int sn_metrics_start(const char* where, char* why, size_t why_size) {
    char reason[200];
    endpoint = metrics_http_start(where, reason, sizeof(reason));
    if (endpoint == nullptr) {
        snprintf(why, why_size, "--metrics: %s", reason);
        return -1;
    }
    // Forgetting the old time lets the first tick after a restart publish, even in the second in
    // which the previous endpoint last did.
    last_published = 0;
    sn_relay_watch.store(true, std::memory_order_relaxed);
    TRACE(TRACE_NORMAL, "metrics endpoint on %s (port %u): GET /metrics, status page GET /", where,
          static_cast<unsigned>(metrics_http_port(endpoint)));
    return 0;
}

void sn_metrics_tick(const sn_state_t* const* states, size_t n, time_t now) {
    // The test is for equality, not order, so publication carries on if the clock is set back.
    if (endpoint == nullptr || now == last_published) return;
    last_published = now;
    metrics_http_publish(endpoint, "/metrics", sn_metrics_text(states, n, now), PROMETHEUS_CONTENT_TYPE);
    metrics_http_publish(endpoint, "/", sn_status_page(states, n, now), "text/html; charset=utf-8");
}

// Clearing the pointer after the stop turns later ticks into no-ops and lets sn_metrics_start run
// again.
void sn_metrics_stop() {
    sn_relay_watch.store(false, std::memory_order_relaxed);
    metrics_http_stop(endpoint);
    endpoint = nullptr;
}

// ---- relayed pairs and the status page ----

std::atomic<bool> sn_relay_watch{false};

namespace {

// Escapes text for element content and for double-quoted attributes: a<b becomes a&lt;b. The
// single quote passes unchanged, so attributes filled from it must keep double quotes.
std::string html(const char* s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += *s;
        }
    }
    return out;
}

// Appends printf-style text to out. The attribute makes the compiler check the arguments against
// the format. One call adds at most 511 bytes, so long output has to be split over several calls.
__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    // vsnprintf returns the length the full text would have had, not what it stored. For a
    // 600-byte result the buffer holds 511 bytes and the terminator, so 511 are appended; a
    // negative result appends nothing.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

constexpr char PAGE_HEAD[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"5\"><title>ryx supernode</title>\n<style>"
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin:.5em 0 1em}td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}"
    "th{background:#f3f3f3}.mono{font-family:ui-monospace,monospace}.relay{stroke:#c33;stroke-width:3}"
    ".node{fill:#369}.label{font:11px ui-monospace,monospace}.none{color:#777}"
    "</style></head><body>\n";

}  // namespace

// Counts one frame from src to dst. Direction is part of the key, so A to B and B to A are
// separate entries. The community must have RYX_COMMUNITY_SIZE readable bytes and each address 6.
void sn_relay_record(sn_state_t* sn, const uint8_t* community, const uint8_t* src, const uint8_t* dst, time_t now) {
    sn_relay_key_t k;
    memcpy(k.community.data(), community, RYX_COMMUNITY_SIZE);
    memcpy(k.src.data(), src, 6);
    memcpy(k.dst.data(), dst, 6);
    sn_relay_seen_t& r = sn->relays[k];
    r.last = now;
    ++r.frames;
}

void sn_relay_expire(sn_state_t* sn, time_t now) {
    // erase returns the following iterator, so the loop never advances one it has invalidated. A
    // pair aged exactly SN_RELAY_RECENT stays; when a dropped pair is relayed again, its frame
    // count starts over.
    for (auto it = sn->relays.begin(); it != sn->relays.end();)
        it = now - it->second.last > SN_RELAY_RECENT ? sn->relays.erase(it) : std::next(it);
}

// Gathers edges and pairs from all states by community name, then writes one section per
// community. The maps keep the sections in name order. The uptime comes from the first state
// alone.
std::string sn_status_page(const sn_state_t* const* states, size_t count, time_t now) {
    if (count == 0) return std::string();
    const sn_state_t* sn = states[0];
    struct edge_view {
        std::string mac, sock, local;
        long seen_ago;
    };
    struct pair_view {
        std::string src, dst;
        long ago;
        uint64_t frames;
    };
    std::map<std::string, std::vector<edge_view>> communities;
    for (size_t i = 0; i < count; ++i)
    for (const auto& [key, e] : states[i]->table.edges) {
        if (now - e.last_seen > e.lifetime) continue;
        char comm[SN_COMMUNITY_TEXT];
        macstr_t mac;
        sockstr_t pub, local;
        // The strings are copied into the view because the text buffers last for only one turn of
        // the loop. A local socket of family 0 is shown as a dash.
        communities[sn_community_str(comm, e.community)].push_back(
            {macaddr_str(mac, e.mac), sock_to_cstr(pub, &e.sock),
             e.local_sock.family != 0 ? sock_to_cstr(local, &e.local_sock) : "-", static_cast<long>(now - e.last_seen)});
    }
    std::map<std::string, std::vector<pair_view>> pairs;
    for (size_t i = 0; i < count; ++i)
        for (const auto& [key, seen] : states[i]->relays) {
            if (now - seen.last > SN_RELAY_RECENT) continue;   // the thread's purge lets it go
            char comm[SN_COMMUNITY_TEXT];
            macstr_t s, d;
            pairs[sn_community_str(comm, key.community.data())].push_back(
                {macaddr_str(s, key.src.data()), macaddr_str(d, key.dst.data()), static_cast<long>(now - seen.last),
                 seen.frames});
        }

    std::string out = PAGE_HEAD;
    size_t live = 0;
    for (const auto& [name, edges] : communities) live += edges.size();
    add(out, "<h1>ryx supernode</h1>\n<p id=\"summary\">%zu communities, %zu edges; up %ld s. "
             "Relayed pairs: unicast frames this supernode carried within the last %ld s.</p>\n",
        communities.size(), live, static_cast<long>(now - sn->start_time), static_cast<long>(SN_RELAY_RECENT));
    if (communities.empty()) out += "<p class=\"none\">No edge is registered.</p>\n";
    for (const auto& [name, edges] : communities) {
        const std::string n = html(name.c_str());
        add(out, "<section class=\"community\" data-community=\"%s\">\n<h2>Community %s</h2>\n", n.c_str(), n.c_str());
        out += "<table class=\"edges\"><tr><th>Edge (MAC)</th><th>Socket</th><th>Local socket</th>"
               "<th>Last contact</th></tr>\n";
        for (const edge_view& e : edges)
            add(out, "<tr class=\"edge\" data-mac=\"%s\"><td class=\"mono\">%s</td><td class=\"mono\">%s</td>"
                     "<td class=\"mono\">%s</td><td>%ld s ago</td></tr>\n",
                e.mac.c_str(), e.mac.c_str(), html(e.sock.c_str()).c_str(), html(e.local.c_str()).c_str(), e.seen_ago);
        out += "</table>\n";
        // Pairs are looked up from the communities that have a registered edge, so pairs of a
        // community without one do not appear on the page.
        const auto pit = pairs.find(name);
        if (pit == pairs.end()) {
            out += "<p class=\"none\">No pair relayed now: the edges talk directly (or not at all).</p>\n";
        } else {
            out += "<table class=\"relays\"><tr><th>From</th><th>To</th><th>Frames</th><th>Last</th></tr>\n";
            for (const pair_view& p : pit->second)
                add(out, "<tr class=\"relay-pair\" data-from=\"%s\" data-to=\"%s\"><td class=\"mono\">%s</td>"
                         "<td class=\"mono\">%s</td><td>%llu</td><td>%ld s ago</td></tr>\n",
                    p.src.c_str(), p.dst.c_str(), p.src.c_str(), p.dst.c_str(), static_cast<unsigned long long>(p.frames),
                    p.ago);
            out += "</table>\n";
        }
        // The picture: the community's edges on a circle, a red line for each pair relayed now.
        const double cx = 160, cy = 130, r = 95;
        // Keyed by MAC, so an address registered in more than one state gets a single node, at the
        // place of its last entry.
        std::map<std::string, std::pair<double, double>> at;
        for (size_t i = 0; i < edges.size(); ++i) {
            // Subtracting a quarter turn puts the first edge at the top, since y grows downwards
            // in SVG. Four edges land at (160,35), (255,130), (160,225) and (65,130).
            const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(edges.size()) - std::numbers::pi / 2;
            at[edges[i].mac] = {cx + r * std::cos(a), cy + r * std::sin(a)};
        }
        add(out, "<svg class=\"picture\" width=\"320\" height=\"260\" viewBox=\"0 0 320 260\" role=\"img\" "
                 "aria-label=\"relayed pairs of %s\">\n", n.c_str());
        if (pit != pairs.end())
            for (const pair_view& p : pit->second) {
                const auto a = at.find(p.src), b = at.find(p.dst);
                if (a == at.end() || b == at.end()) continue;   // an end registered elsewhere (a cluster)
                add(out, "<line class=\"relay\" data-from=\"%s\" data-to=\"%s\" x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" "
                         "y2=\"%.0f\"/>\n", p.src.c_str(), p.dst.c_str(), a->second.first, a->second.second,
                    b->second.first, b->second.second);
            }
        // Nodes are drawn after the lines because SVG paints later elements on top. Labels go
        // outwards: 12 above a node in the upper half, 20 below otherwise, so the lowest baseline
        // is 225 + 20 = 245, inside the height of 260.
        for (const auto& [mac, xy] : at)
            add(out, "<circle class=\"node\" cx=\"%.0f\" cy=\"%.0f\" r=\"7\"/><text class=\"label\" x=\"%.0f\" "
                     "y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", xy.first, xy.second, xy.first,
                xy.second + (xy.second < cy ? -12 : 20), mac.c_str());
        out += "</svg>\n</section>\n";
    }
    out += "</body></html>\n";
    return out;
}
