// The supernode's counters as Prometheus metrics, one table row per family as in the statistics
// reply (sn_mgmt.cpp): adding a counter there means adding a row here.
#include "supernode/sn_metrics.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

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

std::string sn_metrics_text(const sn_state_t* sn, time_t now) {
    prom_text t;
    t.family("ryx_supernode_uptime_seconds", "gauge", "Seconds since the supernode started.");
    t.sample("ryx_supernode_uptime_seconds", "", static_cast<double>(now - sn->start_time));

    std::map<std::string, size_t> per_community;
    size_t live = 0;
    for (const auto& [key, e] : sn->table.edges) {
        if (now - e.last_seen > e.lifetime) continue;
        ++live;
        char comm[SN_COMMUNITY_TEXT];
        ++per_community[sn_community_str(comm, e.community)];
    }
    t.family("ryx_supernode_edges", "gauge", "Edges registered now.");
    t.sample("ryx_supernode_edges", "", static_cast<double>(live));
    t.family("ryx_supernode_max_edges", "gauge", "Most edges registered at once (-m).");
    t.sample("ryx_supernode_max_edges", "", static_cast<double>(sn->table.max_edges));
    t.family("ryx_supernode_communities", "gauge", "Communities with registered edges.");
    t.sample("ryx_supernode_communities", "", static_cast<double>(sn_table_communities(&sn->table)));
    t.family("ryx_supernode_community_edges", "gauge", "Edges registered now, by community.");
    for (const auto& [name, n] : per_community)
        t.sample("ryx_supernode_community_edges", prom_text::label("community", name.c_str()), static_cast<double>(n));

    for (const counter_row& c : COUNTERS) {
        t.family(c.name, "counter", c.help);
        t.sample(c.name, "", sn->stats.*c.field);
    }
    if (sn->cluster != nullptr) {
        const sn_cluster_t* cl = sn->cluster;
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
            t.sample(c.name, "", cl->stats.*c.field);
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
    TRACE(TRACE_NORMAL, "metrics endpoint on %s (port %u): GET /metrics", where,
          static_cast<unsigned>(metrics_http_port(endpoint)));
    return 0;
}

void sn_metrics_tick(const sn_state_t* sn, time_t now) {
    if (endpoint == nullptr || now == last_published) return;
    last_published = now;
    metrics_http_publish(endpoint, "/metrics", sn_metrics_text(sn, now), PROMETHEUS_CONTENT_TYPE);
}

void sn_metrics_stop() {
    metrics_http_stop(endpoint);
    endpoint = nullptr;
}
