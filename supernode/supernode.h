// The supernode: rendezvous and relay server for edges. It remembers which edge (community, MAC)
// sits at which public socket, acknowledges registrations, answers peer queries and relays PACKET
// messages between the edges of one community. It owns its edge table and a fixed output buffer;
// it never relays across communities, never back to the sender, and never holds more than
// max_edges registrations. Sending goes through the state's send hook so that the whole receive
// path can be driven by tests and fuzzers without a socket.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "host/metrics_http.h"
#include "supernode/sn_droplog.h"
#include "wire/codec.h"

constexpr size_t SN_MAX_EDGES = 4096;          // default cap on registrations (-m)
constexpr time_t SN_LIFETIME_FACTOR = 3;       // a registration lives this many announced intervals
constexpr time_t SN_MIN_LIFETIME = 60;
constexpr time_t SN_MAX_LIFETIME = 600;        // a client cannot pin an entry for longer
constexpr uint16_t SN_PEER_TIMEOUT = 120;      // the timeout put into PEER_INFO
constexpr time_t SN_PURGE_PERIOD = 5;          // purge expired edges when more than this has passed
constexpr time_t SN_SELECT_TIMEOUT = 5;
constexpr int SN_DEFAULT_MGMT_PORT = 5645;
constexpr size_t SN_PKT_BUF_SIZE = 2048;       // what an edge can receive; larger datagrams are dropped
constexpr size_t SN_COMMUNITY_TEXT = 4 * RYX_COMMUNITY_SIZE + 1;   // escaped community text

struct sn_edge_t {
    community_t community;
    macaddr_t mac;
    ryx_sock_t sock;         // public socket, as the datagrams arrive from it
    ryx_sock_t local_sock;   // family 0 when the edge announced none
    time_t last_seen;
    time_t lifetime;         // seconds after last_seen that the entry stays valid
    uint32_t slot = 0;       // the table's own: where the entry sits in its community's member list
    // The cluster's: when (seconds, mod 2^32) the other members were last sent this entry with a
    // broadcast of the edge's.
    uint32_t entry_told = 0;
};

// Community and MAC, side by side: the table key.
struct sn_key_t {
    uint8_t bytes[RYX_COMMUNITY_SIZE + 6];
    bool operator==(const sn_key_t& o) const;
};

struct sn_key_hash {
    size_t seed;
    size_t operator()(const sn_key_t& k) const;
};

// A community name alone: the key of the per-community index.
struct sn_community_key_t {
    uint8_t bytes[RYX_COMMUNITY_SIZE];
    bool operator==(const sn_community_key_t& o) const;
};

struct sn_community_hash {
    size_t seed;
    size_t operator()(const sn_community_key_t& k) const;
};

// The entries of one community, live or not yet purged, in no particular order. The pointers are
// into the table's map, whose nodes stay put until erased.
struct sn_community_t {
    std::vector<sn_edge_t*> members;
};

struct sn_table_t {
    std::unordered_map<sn_key_t, sn_edge_t, sn_key_hash> edges;   // owns every record
    // Every entry of edges, by community: what a broadcast or a sender check walks. Kept by
    // sn_table_update and sn_table_purge; no community is held without a member.
    std::unordered_map<sn_community_key_t, sn_community_t, sn_community_hash> communities;
    size_t max_edges;
    // With several tables (one per thread, each holding its own communities), the cap counts the
    // entries of all of them here; null for a table alone.
    std::atomic<size_t>* shared_size = nullptr;
    // With several tables, each may always hold own_places entries; beyond them it draws on a pool
    // of pool_places that the tables share (pool_used counts what is drawn). So a flood into the
    // communities of one thread never takes the places of another's, and within one table the
    // quota (sn_quota.h) decides who gives way.
    size_t own_places = 0;
    size_t pool_places = 0;
    std::atomic<size_t>* pool_used = nullptr;
};

struct sn_stats_t {
    uint32_t reg_super;      // REGISTER_SUPER accepted and acknowledged
    uint32_t reg_refused;    // refused because the table is full
    uint32_t expired;        // registrations purged
    uint32_t query_peer;     // QUERY_PEER received from registered edges
    uint32_t peer_info;      // PEER_INFO sent
    uint32_t pkt_in;         // PACKET accepted for relaying
    uint32_t pkt_relayed;    // PACKET datagrams sent on (one per receiving edge)
    uint32_t dropped;        // datagrams refused for any reason
    uint32_t kernel_drops;   // datagrams the kernel dropped before we read them (full receive buffer)
};

// Returns what the transport returns: bytes sent or a negative value.
using sn_send_fn = int (*)(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest);

// A pair of edges whose unicast frames were relayed, for the status page (sn_metrics.h): kept by
// the state that relays them, so recording one takes no lock beyond the thread's own.
struct sn_relay_key_t {
    std::array<uint8_t, RYX_COMMUNITY_SIZE> community;
    std::array<uint8_t, 6> src, dst;
    auto operator<=>(const sn_relay_key_t&) const = default;
};
struct sn_relay_seen_t {
    time_t last;
    uint64_t frames;
};

struct sn_cluster_t;   // several supernodes sharing a registry (sn_cluster.h)
struct sn_quota_t;     // who holds how much of a full table (sn_quota.h)
struct sn_admission_t; // certified edges: challenges, proofs, bindings (sn_admission.h)
void sn_quota_free(sn_quota_t* q);

struct sn_state_t {
    sn_table_t table;
    sn_stats_t stats;
    time_t start_time;
    time_t last_purge;
    sn_send_fn send;
    void* send_ctx;
    std::array<uint8_t, SN_PKT_BUF_SIZE> out;   // every reply and relayed copy is built here
    sn_cluster_t* cluster;                      // null for a single supernode; owned by main
    sn_droplog_t droplog;                       // how often each kind of refusal has been logged
    std::map<sn_relay_key_t, sn_relay_seen_t> relays;   // while the status page is served; old ones purged
    // Made by sn_quota when the table first fills (a plain deleter: no virtual calls).
    std::unique_ptr<sn_quota_t, void (*)(sn_quota_t*)> quota{nullptr, sn_quota_free};
    sn_admission_t* admission = nullptr;        // null when no community has a CA; owned by main
};

// Edge table. Lookups ignore entries whose lifetime has passed, so an entry is gone at its expiry
// even before the next purge.
void sn_table_init(sn_table_t* t, size_t max_edges, size_t seed);
sn_key_t sn_make_key(const uint8_t* community, const uint8_t* mac);
sn_edge_t* sn_table_find(sn_table_t* t, const uint8_t* community, const uint8_t* mac, time_t now);
// 1 when a new entry was made, 0 when an existing one was refreshed, -1 when the table is full.
[[nodiscard]] int sn_table_update(sn_table_t* t, const sn_edge_t* rec, time_t now);
// Whether some live edge of the community is registered at the socket.
bool sn_table_has_sender(sn_table_t* t, const uint8_t* community, const ryx_sock_t* sock, time_t now);
bool sn_table_has_community(sn_table_t* t, const uint8_t* community, time_t now);
size_t sn_table_purge(sn_table_t* t, time_t now);
// Entries held against the cap: this table's, or all tables' when they share the count.
size_t sn_table_size(const sn_table_t* t);
// Whether a new entry would find a place now (expired entries not counted out).
bool sn_table_has_room(const sn_table_t* t);
size_t sn_table_communities(const sn_table_t* t);
// Every entry of the community, expired ones included (the caller checks the lifetime); empty
// when the community has none. Valid until the next update or purge.
std::span<sn_edge_t* const> sn_table_members(const sn_table_t* t, const uint8_t* community);
inline bool sn_edge_live(const sn_edge_t& e, time_t now) { return now - e.last_seen <= e.lifetime; }
time_t sn_lifetime_for(uint16_t reg_interval);

// Receive path: one datagram of len bytes from sender, handled completely (replies and relays
// sent through the send hook). Nothing in buf is trusted.
void sn_init(sn_state_t* sn, time_t now, sn_send_fn send, void* send_ctx);
void sn_receive(sn_state_t* sn, const uint8_t* buf, size_t len, const ryx_sock_t* sender, time_t now);
size_t sn_purge(sn_state_t* sn, time_t now);
// Makes (or refreshes) the registration rec of a REGISTER_SUPER, or of a proof, whose checks have
// passed, and acknowledges it with cookie: false (counted and logged) when the table has no room.
bool sn_register_edge(sn_state_t* sn, const ryx_common_t& hdr, const sn_edge_t& rec, const uint8_t* cookie,
                      const ryx_sock_t* sender, time_t now);
// Counts one refused datagram and logs it once; what names its kind in the log line.
__attribute__((format(printf, 4, 0))) void sn_vdrop(sn_state_t* sn, const ryx_sock_t* sender, const char* what,
                                                   const char* fmt, va_list va);

// Console texts. Both return the text length (at most size - 1) and always terminate.
size_t sn_stats_text(const sn_state_t* sn, time_t now, char* out, size_t size);
// The same text for a supernode whose work is split over n states (one per thread, each with its
// own communities): counters and edges summed, uptime and cluster lines from the first.
size_t sn_stats_text_sum(const sn_state_t* const* states, size_t n, time_t now, char* out, size_t size);

// Every counter of the supernode as rows of name, value, help and the Prometheus sample it is (the
// cluster's too, when there is one): the JSON below and the metrics endpoint both read them.
struct sn_counter_row_t {
    const char* name;
    int64_t value;
    const char* help;
    bool gauge;   // a level that goes up and down; otherwise it only grows
    prom_export_t prom;
};
constexpr size_t SN_COUNTER_ROWS = 40;   // room for every row sn_counter_rows writes
size_t sn_counter_rows(const sn_state_t* sn, time_t now, sn_counter_row_t* rows, size_t cap);
// The same rows summed over n states, as sn_stats_text_sum sums the text.
size_t sn_counter_rows_sum(const sn_state_t* const* states, size_t n, time_t now, sn_counter_row_t* rows, size_t cap);
// The counters as one JSON object, {"counters": {...}, "registry": ..., "cluster_name": ...}, built
// into out like the text (cut, never overrun, when out is too small); returns its length.
size_t sn_stats_json(const sn_state_t* sn, time_t now, char* out, size_t size);
size_t sn_stats_json_sum(const sn_state_t* const* states, size_t n, time_t now, char* out, size_t size);
size_t sn_edge_line(const sn_edge_t* e, unsigned number, time_t now, char* out, size_t size);
// Appends at len with the room left as the limit; once out is full the rest is cut, never overrun.
__attribute__((format(printf, 4, 5))) void sn_text_append(char* out, size_t size, size_t& len, const char* fmt, ...);
char* sn_community_str(char* out, const uint8_t* community);   // out holds SN_COMMUNITY_TEXT bytes
