// The supernode's counters as Prometheus metrics, one table row per family as in the statistics
// reply (sn_mgmt.cpp): adding a counter there means adding a row here.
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

metrics_http* endpoint = nullptr;
time_t last_published = 0;

struct counter_row {
    const char* name;
    const char* help;
    uint32_t sn_stats_t::*field;
};

constexpr counter_row COUNTERS[] = {
    {"ryx_supernode_register_super_total", "REGISTER_SUPER accepted and acknowledged.", &sn_stats_t::reg_super},
    {"ryx_supernode_register_refused_total", "Registrations refused because the table was full.", &sn_stats_t::reg_refused},
    {"ryx_supernode_expired_total", "Registrations purged at the end of their lifetime.", &sn_stats_t::expired},
    {"ryx_supernode_query_peer_total", "QUERY_PEER received from registered edges.", &sn_stats_t::query_peer},
    {"ryx_supernode_peer_info_total", "PEER_INFO sent.", &sn_stats_t::peer_info},
    {"ryx_supernode_packets_in_total", "PACKET datagrams accepted for relaying.", &sn_stats_t::pkt_in},
    {"ryx_supernode_packets_relayed_total", "PACKET datagrams sent on, one per receiving edge.", &sn_stats_t::pkt_relayed},
    {"ryx_supernode_dropped_total", "Datagrams refused for any reason.", &sn_stats_t::dropped},
    {"ryx_supernode_kernel_drops_total", "Datagrams the kernel dropped before they were read (full receive buffer).",
     &sn_stats_t::kernel_drops},
};

struct cluster_row {
    const char* name;
    const char* help;
    uint32_t sn_cluster_stats_t::*field;
};

constexpr cluster_row CLUSTER_COUNTERS[] = {
    {"ryx_supernode_registry_written_total", "Registrations written to the registry.", &sn_cluster_stats_t::written},
    {"ryx_supernode_registry_skipped_total", "Registry writes skipped while it was unreachable or backed up.",
     &sn_cluster_stats_t::skipped},
    {"ryx_supernode_registry_lookups_total", "Lookups sent to the registry.", &sn_cluster_stats_t::lookups},
    {"ryx_supernode_registry_lookup_hits_total", "Lookups that found an edge of another member.",
     &sn_cluster_stats_t::lookup_hits},
    {"ryx_supernode_cluster_forwarded_out_total", "Cluster datagrams sent to other members.", &sn_cluster_stats_t::fwd_out},
    {"ryx_supernode_cluster_forwarded_in_total", "Cluster datagrams accepted.", &sn_cluster_stats_t::fwd_in},
    {"ryx_supernode_cluster_refused_total",
     "Cluster datagrams refused (sender not a member, bad signature, stale, foreign community).",
     &sn_cluster_stats_t::fwd_refused},
};

}  // namespace

std::string sn_metrics_text(const sn_state_t* const* states, size_t count, time_t now) {
    prom_text t;
    if (count == 0) return t.out;
    const sn_state_t* sn = states[0];
    t.family("ryx_supernode_uptime_seconds", "gauge", "Seconds since the supernode started.");
    t.sample("ryx_supernode_uptime_seconds", "", static_cast<double>(now - sn->start_time));

    std::map<std::string, size_t> per_community;
    size_t live = 0, communities = 0;
    sn_stats_t stats{};
    for (size_t i = 0; i < count; ++i) {
        for (const auto& [key, e] : states[i]->table.edges) {
            if (now - e.last_seen > e.lifetime) continue;
            ++live;
            char comm[SN_COMMUNITY_TEXT];
            ++per_community[sn_community_str(comm, e.community)];
        }
        communities += sn_table_communities(&states[i]->table);   // no community is held by two states
        for (const counter_row& c : COUNTERS) stats.*c.field += states[i]->stats.*c.field;
    }
    t.family("ryx_supernode_edges", "gauge", "Edges registered now.");
    t.sample("ryx_supernode_edges", "", static_cast<double>(live));
    t.family("ryx_supernode_max_edges", "gauge", "Most edges registered at once (-m).");
    t.sample("ryx_supernode_max_edges", "", static_cast<double>(sn->table.max_edges));
    t.family("ryx_supernode_communities", "gauge", "Communities with registered edges.");
    t.sample("ryx_supernode_communities", "", static_cast<double>(communities));
    t.family("ryx_supernode_community_edges", "gauge", "Edges registered now, by community.");
    for (const auto& [name, n] : per_community)
        t.sample("ryx_supernode_community_edges", prom_text::label("community", name.c_str()), static_cast<double>(n));

    for (const counter_row& c : COUNTERS) {
        t.family(c.name, "counter", c.help);
        t.sample(c.name, "", stats.*c.field);
    }
    if (sn->cluster != nullptr) {
        const sn_cluster_t* cl = sn->cluster;
        sn_cluster_stats_t cluster{};   // every thread's counters
        for (size_t i = 0; i < count; ++i)
            if (states[i]->cluster != nullptr) sn_cluster_stats_add(&cluster, states[i]->cluster->stats);
        size_t members = 0;
        for (const sn_member_t& m : cl->members)
            if (m.expires >= now) ++members;
        t.family("ryx_supernode_cluster_members", "gauge", "Cluster members alive, this one included.");
        t.sample("ryx_supernode_cluster_members", prom_text::label("name", cl->name.c_str()), static_cast<double>(members));
        t.family("ryx_supernode_registry_up", "gauge", "1 while the registry is connected, else 0.");
        const char* state = cl->registry != nullptr ? sn_registry_state(cl->registry) : "none";
        t.sample("ryx_supernode_registry_up", prom_text::label("state", state),
                 std::string(state) == "connected" ? 1 : 0);
        for (const cluster_row& c : CLUSTER_COUNTERS) {
            t.family(c.name, "counter", c.help);
            t.sample(c.name, "", cluster.*c.field);
        }
    }
    return t.out;
}

int sn_metrics_start(const char* where, char* why, size_t why_size) {
    char reason[200];
    endpoint = metrics_http_start(where, reason, sizeof(reason));
    if (endpoint == nullptr) {
        snprintf(why, why_size, "--metrics: %s", reason);
        return -1;
    }
    last_published = 0;
    sn_relay_watch.store(true, std::memory_order_relaxed);
    TRACE(TRACE_NORMAL, "metrics endpoint on %s (port %u): GET /metrics, status page GET /", where,
          static_cast<unsigned>(metrics_http_port(endpoint)));
    return 0;
}

void sn_metrics_tick(const sn_state_t* const* states, size_t n, time_t now) {
    if (endpoint == nullptr || now == last_published) return;
    last_published = now;
    metrics_http_publish(endpoint, "/metrics", sn_metrics_text(states, n, now), PROMETHEUS_CONTENT_TYPE);
    metrics_http_publish(endpoint, "/", sn_status_page(states, n, now), "text/html; charset=utf-8");
}

void sn_metrics_stop() {
    sn_relay_watch.store(false, std::memory_order_relaxed);
    metrics_http_stop(endpoint);
    endpoint = nullptr;
}

// ---- relayed pairs and the status page ----

std::atomic<bool> sn_relay_watch{false};

namespace {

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

__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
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
    for (auto it = sn->relays.begin(); it != sn->relays.end();)
        it = now - it->second.last > SN_RELAY_RECENT ? sn->relays.erase(it) : std::next(it);
}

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
        std::map<std::string, std::pair<double, double>> at;
        for (size_t i = 0; i < edges.size(); ++i) {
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
        for (const auto& [mac, xy] : at)
            add(out, "<circle class=\"node\" cx=\"%.0f\" cy=\"%.0f\" r=\"7\"/><text class=\"label\" x=\"%.0f\" "
                     "y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", xy.first, xy.second, xy.first,
                xy.second + (xy.second < cy ? -12 : 20), mac.c_str());
        out += "</svg>\n</section>\n";
    }
    out += "</body></html>\n";
    return out;
}
