// Several supernodes as one service. Each supernode publishes its registrations to a shared
// registry (Redis, see sn_registry.cpp) and keeps here what it has learned from it: the live
// cluster members and their addresses, which members hold edges of which community, and the
// owners of edges it has looked up. With that it answers QUERY_PEER for edges of other members and
// forwards PACKETs to the member that owns the destination (or to every member holding edges of
// the community, for broadcasts and unknown destinations).
//
// Between supernodes a frame travels in a cluster datagram on the supernode's own port:
//    0  4  magic 0xff 'R' 'X' 'C'      (0xff is no protocol version, so no edge parses it)
//    4  1  kind (1: a relayed PACKET, 2: a new registration, 3: alive, 4: an edge's entry)
//    5  1  name length n, 1..SN_NAME_MAX
//    6  n  sending member's name
//  6+n  8  sending time, seconds since the epoch
// 14+n  8  sequence number: the sending member counts its cluster datagrams from a random start,
//          so no two it sends are alike, even two copies of one frame within the same second
// 22+n  .  the PACKET datagram as the sending supernode relays it (common header first)
//  end 32  HMAC-SHA256 with the cluster secret over every byte before it
// A cluster datagram is accepted only from a live member at its listed address, with a valid
// HMAC and a time within SN_CLUSTER_SKEW of ours, for a community this supernode serves; it is
// delivered to local edges only and never forwarded again. Each is accepted once: a copy of one
// already accepted (same sending time and HMAC) is refused, which the time check bounds to the
// datagrams of the last 2 x SN_CLUSTER_SKEW seconds.
//
// Kind 2 tells the other members that an edge has registered here anew, so that a member that
// still holds the edge lets it go at once and the others send its frames here from then on. Its
// payload is the 16 community bytes, the 6 MAC bytes and the edge's registry value (see
// sn_cluster_format_entry) naming the sender as the owner.
//
// Kind 4 carries the same payload as kind 2 for an edge registered here, sent just ahead of its
// broadcast to the other members when they were not sent it in the last SN_ENTRY_RETELL seconds
// (or the edge has moved to another socket since): each edge that gets the broadcast asks its own
// supernode about the sender at once, and with the entry at hand the members answer without a
// lookup in the registry. It only fills the cache of remote entries (for at most SN_REMOTE_CACHE
// seconds) and ends no local entry.
//
// Kind 3 has no payload: each member sends it to every other every SN_ALIVE_EVERY_MS. A member
// that has been heard from and then stays silent for SN_MEMBER_SILENT_MS has most likely died;
// each other member then sends every edge it knows of that member a SUPERNODE_CHECK (see
// peers/registration.h), so that the edges register with their next supernode within seconds
// instead of at their next registration. Both are kept on a monotonic clock in milliseconds: in
// whole seconds, the rounding alone made the silence up to a second longer than meant.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/select.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "supernode/supernode.h"

constexpr size_t SN_NAME_MAX = 32;
constexpr size_t SN_SECRET_MAX = 256;
constexpr size_t SN_HMAC_SIZE = 32;
constexpr uint8_t SN_CLUSTER_MAGIC[4] = {0xff, 'R', 'X', 'C'};
constexpr uint8_t SN_CLUSTER_KIND_FRAME = 1;
constexpr uint8_t SN_CLUSTER_KIND_REGISTERED = 2;
constexpr uint8_t SN_CLUSTER_KIND_ALIVE = 3;
constexpr uint8_t SN_CLUSTER_KIND_ENTRY = 4;
constexpr uint8_t SN_MSG_SUPERNODE_CHECK = 24;   // what the edge's registration takes it as
constexpr size_t SN_CLUSTER_FIXED = 6 + 8 + 8 + SN_HMAC_SIZE;                  // without name and payload

// Timers of the cluster side, all in seconds.
constexpr time_t SN_CLUSTER_TICK = 1;          // the loop's longest wait with a registry
constexpr time_t SN_CLUSTER_SKEW = 30;          // accepted difference between member clocks
constexpr time_t SN_MEMBER_ANNOUNCE = 5;        // a member re-announces itself this often
constexpr time_t SN_MEMBER_LIFETIME = 20;       // and is gone when not announced for this long
// A member not heard from for longer has most likely died: four alives missed in a row. A
// member that is only slow costs its edges one registration each (they stay where they are).
constexpr int64_t SN_ALIVE_EVERY_MS = 250;
constexpr int64_t SN_MEMBER_SILENT_MS = 1000;
constexpr int64_t SN_SILENCE_LOOK_MS = 100;   // how often a follower looks at the shared set
constexpr time_t SN_COMMUNITY_REFRESH = 5;      // who holds edges of our communities, re-read
constexpr int64_t SN_REFRESH_SPREAD_MS = (SN_COMMUNITY_REFRESH - 1) * 1000;   // each round spread over this
constexpr time_t SN_REMOTE_CACHE = 10;          // a looked-up owner is trusted this long at most
constexpr time_t SN_ENTRY_RETELL = SN_REMOTE_CACHE / 2;   // an edge's entry goes with its broadcasts this often
constexpr time_t SN_LOOKUP_HOLD = 2;            // no second lookup of a MAC within this time
constexpr time_t SN_REGISTRY_BACKOFF_MAX = 4;   // reconnect delays double up to this
constexpr time_t SN_REGISTRY_STALL = 3;         // a command unanswered for this long: the registry is dropped
constexpr time_t SN_REGISTRY_PING = 1;          // an idle registry is asked this often whether it answers
constexpr size_t SN_WAITING_MAX = 1024;              // queries held for one target, at most
constexpr size_t SN_REGISTRY_MAX_PENDING = 50000;   // commands in flight; beyond, none are sent
constexpr int SN_REGISTRY_READS_PER_TURN = 64;      // reads of registry replies per loop turn, at most

struct sn_member_t {
    std::string name;
    ryx_sock_t sock;
    time_t expires;
};

// What the registry said about an edge of another member. known is false for a lookup in flight
// or one that found nothing; such an entry only holds back further lookups until it expires.
struct sn_remote_t {
    bool known;
    bool refreshing;         // a lookup for it is on its way
    char owner[SN_NAME_MAX + 1];
    ryx_sock_t sock;         // family 0 when only the owner is known (from the community's owner set)
    ryx_sock_t local_sock;   // family 0 when the edge announced none
    time_t expires;          // the owner is trusted until then
    time_t sock_expires;     // the sockets are answered from here until then (a lookup's, at most
                             // SN_REMOTE_CACHE old); the owner set extends only the owner
    bool bound;                        // registered by a proof: fp names the certificate
    std::array<uint8_t, 32> fp;        // that proved it (the entry's fp: field)
};

struct sn_community_set_t {
    std::vector<std::string> owners;   // members with live edges of the community, ourselves included
    time_t fetched;
};

struct sn_cluster_stats_t {
    uint32_t written;       // registrations written to the registry
    uint32_t lookups;       // lookups sent to the registry
    uint32_t lookup_hits;   // lookups that found an edge of another member
    uint32_t fwd_out;       // cluster datagrams sent to other members
    uint32_t fwd_in;        // cluster datagrams accepted
    uint32_t fwd_refused;   // cluster datagrams refused (not a member, bad HMAC, a replay...)
    uint32_t fwd_unserved;  // accepted, for a community with no edge here (yet, or any more)
    uint32_t moved_away;    // local edges let go because they registered with another member
    uint32_t checks_sent;   // SUPERNODE_CHECKs sent to edges of a member gone silent
    uint32_t skipped;       // registry writes skipped while it was unreachable or backed up
};

struct sn_registry_t;   // the Redis side; opaque here

// A member on several threads has one cluster state per thread, each for the communities its
// thread holds (steered there by sn_io_shard_of_datagram), with its own registry connection. The
// first thread keeps the members' liveness: alives reach its socket, it says ours, and it finds a
// member silent. Which members are silent is shared here, and every thread tells the edges of
// them that it knows.
struct sn_silence_t {
    std::mutex lock;
    std::atomic<uint64_t> changes{0};       // bumped at every change of the set
    std::unordered_set<std::string> silent;
};

// An edge whose QUERY_PEER waits for a lookup in flight.
struct sn_asker_t {
    macaddr_t src_mac;
    ryx_sock_t sock;
};

struct sn_cluster_t {
    std::string name;                                      // this member's name
    ryx_sock_t self;                                       // where the other members reach us
    std::array<uint8_t, SN_SECRET_MAX> secret;
    size_t secret_len;
    std::vector<sn_member_t> members;                      // as last read from the registry, ourselves included
    std::unordered_map<std::string, sn_community_set_t> communities;   // keyed by the 16 community bytes
    std::unordered_map<sn_key_t, sn_remote_t, sn_key_hash> remote;    // owns its records
    // Queries waiting for the one lookup in flight for their target: the queries that one broadcast
    // brings arrive together, and one GET answers them all. Emptied by the lookup's reply.
    std::unordered_map<sn_key_t, std::vector<sn_asker_t>, sn_key_hash> waiting;
    // HMACs (their first 8 bytes) of the cluster datagrams accepted, by sending time; times older
    // than the accepted skew are dropped.
    std::unordered_map<uint64_t, std::unordered_set<uint64_t>> seen;
    // The loop's monotonic clock in milliseconds, set by the loop before each turn: what the
    // members' liveness is timed by (now_ms, heard, alive_sent, ticked).
    int64_t now_ms;
    std::unordered_map<std::string, int64_t> heard;   // when each member last sent us a datagram
    std::unordered_set<std::string> silent;           // members whose edges have been told
    int64_t alive_sent;                               // when we last said we are alive
    int64_t ticked;                                   // when the last tick ran
    // Several threads: the set they share, and whether this state is another than the first
    // thread's (it then takes the silent members from the set instead of judging them).
    sn_silence_t* shared_silence;
    bool follower;
    uint64_t silence_seen;   // the set's change count when last taken
    sn_registry_t* registry;                               // null when no registry is configured (tests)
    sn_cluster_stats_t stats;
    std::array<uint8_t, SN_PKT_BUF_SIZE> out;              // every cluster datagram is built here
    uint64_t tx_seq;                                       // the next datagram's sequence number
};

// Set-up. The name must be 1..SN_NAME_MAX of [A-Za-z0-9._-]; the secret 16..SN_SECRET_MAX bytes.
[[nodiscard]] int sn_cluster_init(sn_cluster_t* cl, const char* name, const ryx_sock_t* self, const uint8_t* secret,
                                  size_t secret_len);
bool sn_cluster_name_ok(const char* name);
// Reads "IPv4:port" or "[IPv6]:port"; -1 for anything else.
[[nodiscard]] int sn_cluster_parse_sock(ryx_sock_t* out, const char* text);

// What the registry tells us; called by the registry side and by tests.
void sn_cluster_learn_member(sn_cluster_t* cl, const char* name, const ryx_sock_t* sock, time_t expires);
void sn_cluster_forget_members(sn_cluster_t* cl);
void sn_cluster_learn_community(sn_cluster_t* cl, const uint8_t* community, std::vector<std::string> owners,
                                time_t now);
void sn_cluster_learn_remote(sn_cluster_t* cl, const uint8_t* community, const uint8_t* mac, const sn_remote_t* r);
const sn_member_t* sn_cluster_member(const sn_cluster_t* cl, const char* name, time_t now);

// Once per loop turn: says we are alive (every SN_ALIVE_EVERY_MS), and tells the edges of a member
// that has gone silent to check their registration.
void sn_cluster_tick(sn_state_t* sn, time_t now);
// Milliseconds from cl->now_ms until the tick has something to do (the next alive, or the first
// moment a member would count as silent; for a follower, the next look at the shared set), so
// the loop wakes for it; 0 when due now.
int64_t sn_cluster_due_in_ms(const sn_cluster_t* cl, time_t now);

// Hooks of the receive path. Each does nothing when the supernode has no cluster.
// A cluster datagram is handled completely (true); anything else is left to the caller (false).
bool sn_cluster_receive(sn_state_t* sn, const uint8_t* buf, size_t len, const ryx_sock_t* sender, time_t now);
// fresh: the registration made a new entry (not a refresh); the other members are told.
void sn_cluster_registered(sn_state_t* sn, const sn_edge_t* rec, bool fresh, time_t now);
// A newer registration of a local edge with another member: the local entry ends now, unless the
// edge registered here at `since` or later.
void sn_cluster_moved_away(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, time_t since, time_t now);
// A QUERY_PEER that found nothing locally: answered from the registry, later or at once.
void sn_cluster_query_miss(sn_state_t* sn, const uint8_t* community, const uint8_t* src_mac,
                           const uint8_t* target_mac, const ryx_sock_t* sender, time_t now);
// The relayed copy of a PACKET, len bytes in sn->out, whose unicast destination is not a local edge:
// true when it went to the member that owns the destination.
bool sn_cluster_unicast(sn_state_t* sn, size_t len, const uint8_t* community, const uint8_t* dst, time_t now);
// The relayed copy of a broadcast or of a frame for an unknown destination: to every other member
// with edges of the community.
void sn_cluster_fanout(sn_state_t* sn, size_t len, const uint8_t* community, time_t now);

// Sends a PEER_INFO about an edge of another member, with the content a local edge would get.
void sn_cluster_answer_query(sn_state_t* sn, const uint8_t* community, const uint8_t* src_mac,
                             const uint8_t* target_mac, const sn_remote_t* r, const ryx_sock_t* to);

// Cluster datagram codec, pure. wrap returns the datagram length (0 when the payload is too big);
// unwrap returns 0 and the payload's place, or -1 with why set to a short reason.
size_t sn_cluster_wrap(sn_cluster_t* cl, uint8_t* out, size_t out_size, const uint8_t* payload,
                       size_t payload_len, time_t now, uint8_t kind = SN_CLUSTER_KIND_FRAME);
struct sn_cluster_msg_t {
    uint8_t kind;
    char name[SN_NAME_MAX + 1];
    uint64_t sent;
    const uint8_t* payload;
    size_t payload_len;
};
[[nodiscard]] int sn_cluster_unwrap(const sn_cluster_t* cl, const uint8_t* buf, size_t len, sn_cluster_msg_t* msg,
                                    const char** why);
bool sn_cluster_is_cluster_datagram(const uint8_t* buf, size_t len);

// Registry value of one edge: "owner sock local lifetime", sockets as v4:HEX:PORT, v6:HEX:PORT or -;
// for an edge admitted by a proof, then " fp:" and the 64 lower-case hex digits of the fingerprint
// of the certificate its MAC is bound to (fp non-null). An entry without it is read as unbound.
size_t sn_cluster_format_entry(char* out, size_t size, const char* owner, const sn_edge_t* e,
                               const std::array<uint8_t, 32>* fp = nullptr);
[[nodiscard]] int sn_cluster_parse_entry(const char* text, size_t len, sn_remote_t* r, time_t* lifetime);
// Hex of the 16 community bytes and of the 6 MAC bytes, for registry keys.
std::string sn_cluster_hex(const uint8_t* p, size_t n);

// Console lines beside the statistics; appends at len, never past size - 1. The counters are
// those given (the sum over a member's threads); registry, name and members are cl's.
void sn_cluster_stats_text(const sn_cluster_t* cl, const sn_cluster_stats_t& counters, time_t now, char* out,
                           size_t size, size_t& len);
void sn_cluster_stats_add(sn_cluster_stats_t* sum, const sn_cluster_stats_t& s);

// The registry connection (sn_registry.cpp). url is redis://HOST:PORT[/DB] or unix:/PATH.
[[nodiscard]] sn_registry_t* sn_registry_open(sn_state_t* sn, const char* url, const char* password);
void sn_registry_close(sn_registry_t* reg);
bool sn_registry_connected(const sn_registry_t* reg);
const char* sn_registry_state(const sn_registry_t* reg);
// The supernode's loop: add the registry's descriptor to the wait sets, hand it the ready events,
// and give it a turn once per loop (connects, re-announces, refreshes, notices a stall).
void sn_registry_fdset(sn_registry_t* reg, fd_set* rd, fd_set* wr, int* maxfd);
void sn_registry_io(sn_registry_t* reg, const fd_set* rd, const fd_set* wr);
void sn_registry_tick(sn_registry_t* reg, time_t now);
// Writes and lookups, all asynchronous; each does nothing while the registry is unreachable.
void sn_registry_publish(sn_registry_t* reg, const sn_edge_t* e, time_t now);
// Deletes the MAC's entry when it is bound to fp (a revoked certificate): nothing else is touched.
void sn_registry_forget_bound(sn_registry_t* reg, const uint8_t* community, const uint8_t* mac,
                              const std::array<uint8_t, 32>& fp);
// With answer, the queries waiting in the cluster's list for this MAC are answered from the reply.
// False when the lookup could not be sent.
bool sn_registry_lookup(sn_registry_t* reg, const uint8_t* community, const uint8_t* mac, bool answer);
// Reads key and hands its value (empty when there is none) to fn, whose answer, unless empty, is
// stored there instead: how members keep the newest of a value each may hold (a CA's blocklist).
using sn_registry_value_fn = std::vector<uint8_t> (*)(void* ctx, std::span<const uint8_t> value);
bool sn_registry_exchange(sn_registry_t* reg, const std::string& key, sn_registry_value_fn fn, void* ctx);
[[nodiscard]] int sn_registry_parse_url(const char* url, std::string* host, int* port, std::string* unix_path,
                                        int* db);
// sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/DB] (the port defaults to 26379); -1 for anything else.
[[nodiscard]] int sn_registry_parse_sentinel(const char* url, std::vector<std::pair<std::string, int>>* sentinels,
                                             std::string* master, int* db);
