// The supernode's edge table: one record per (community, MAC), keyed by both so that two
// communities may use the same MAC without seeing each other. The table never grows past its cap;
// expired records are skipped by every lookup and removed by the purge.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "host/sockets.h"
#include "host/trace.h"
#include "supernode/supernode.h"

static constexpr char TRACE_UNIT[] = "supernode";

bool sn_key_t::operator==(const sn_key_t& o) const { return memcmp(bytes, o.bytes, sizeof(bytes)) == 0; }

// FNV-1a with a per-process seed: a client that chooses MACs cannot aim at one bucket chain
// without knowing the seed.
size_t sn_key_hash::operator()(const sn_key_t& k) const {
    uint64_t h = 1469598103934665603ULL ^ seed;
    for (uint8_t b : k.bytes) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
}

bool sn_community_key_t::operator==(const sn_community_key_t& o) const {
    return memcmp(bytes, o.bytes, sizeof(bytes)) == 0;
}

size_t sn_community_hash::operator()(const sn_community_key_t& k) const {
    uint64_t h = 1469598103934665603ULL ^ seed;
    for (uint8_t b : k.bytes) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
}

namespace {

sn_community_key_t community_key(const uint8_t* community) {
    sn_community_key_t k;
    memcpy(k.bytes, community, RYX_COMMUNITY_SIZE);
    return k;
}

void index_add(sn_table_t* t, sn_edge_t* e) {
    std::vector<sn_edge_t*>& m = t->communities[community_key(e->community)].members;
    e->slot = static_cast<uint32_t>(m.size());
    m.push_back(e);
}

// The last member takes the leaving one's place; a community without members goes.
void index_remove(sn_table_t* t, const sn_edge_t* e) {
    auto it = t->communities.find(community_key(e->community));
    if (it == t->communities.end()) return;
    std::vector<sn_edge_t*>& m = it->second.members;
    if (e->slot >= m.size() || m[e->slot] != e) return;
    m[e->slot] = m.back();
    m[e->slot]->slot = e->slot;
    m.pop_back();
    if (m.empty()) t->communities.erase(it);
}

}  // namespace

sn_key_t sn_make_key(const uint8_t* community, const uint8_t* mac) {
    sn_key_t k;
    memcpy(k.bytes, community, RYX_COMMUNITY_SIZE);
    memcpy(k.bytes + RYX_COMMUNITY_SIZE, mac, 6);
    return k;
}

void sn_table_init(sn_table_t* t, size_t max_edges, size_t seed) {
    t->edges = std::unordered_map<sn_key_t, sn_edge_t, sn_key_hash>(64, sn_key_hash{seed});
    t->communities =
        std::unordered_map<sn_community_key_t, sn_community_t, sn_community_hash>(16, sn_community_hash{seed ^ 0x5bd1e995});
    t->max_edges = max_edges;
}

static bool is_live(const sn_edge_t& e, time_t now) { return sn_edge_live(e, now); }

time_t sn_lifetime_for(uint16_t reg_interval) {
    time_t life = SN_LIFETIME_FACTOR * static_cast<time_t>(reg_interval);
    if (life < SN_MIN_LIFETIME) life = SN_MIN_LIFETIME;
    if (life > SN_MAX_LIFETIME) life = SN_MAX_LIFETIME;
    return life;
}

sn_edge_t* sn_table_find(sn_table_t* t, const uint8_t* community, const uint8_t* mac, time_t now) {
    auto it = t->edges.find(sn_make_key(community, mac));
    if (it == t->edges.end() || !is_live(it->second, now)) return nullptr;
    return &it->second;
}

size_t sn_table_size(const sn_table_t* t) {
    return t->shared_size != nullptr ? t->shared_size->load(std::memory_order_relaxed) : t->edges.size();
}

// One place under the cap, taken for a new entry. A shared count is raised first and given back
// when that went past the cap, so tables on several threads never hold more than the cap together.
static bool reserve(sn_table_t* t) {
    if (t->shared_size == nullptr) return t->edges.size() < t->max_edges;
    if (t->edges.size() >= t->own_places) {
        if (t->pool_used->fetch_add(1, std::memory_order_relaxed) >= t->pool_places) {
            t->pool_used->fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
    }
    t->shared_size->fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool sn_table_has_room(const sn_table_t* t) {
    if (t->shared_size == nullptr) return t->edges.size() < t->max_edges;
    return t->edges.size() < t->own_places || t->pool_used->load(std::memory_order_relaxed) < t->pool_places;
}

int sn_table_update(sn_table_t* t, const sn_edge_t* rec, time_t now) {
    sn_key_t key = sn_make_key(rec->community, rec->mac);
    auto it = t->edges.find(key);
    if (it != t->edges.end()) {
        const uint32_t slot = it->second.slot;   // same key, so the same community and place
        // What the other members were told holds while the sockets stay; a move is told anew.
        const uint32_t told = sock_equal(&it->second.sock, &rec->sock) == 0 &&
                                      sock_equal(&it->second.local_sock, &rec->local_sock) == 0
                                  ? it->second.entry_told
                                  : 0;
        it->second = *rec;
        it->second.slot = slot;
        it->second.entry_told = told;
        return 0;
    }
    if (!reserve(t)) {
        // Make room from expired entries before refusing anyone.
        sn_table_purge(t, now);
        if (!reserve(t)) return -1;
    }
    sn_edge_t* e = &t->edges.emplace(key, *rec).first->second;
    index_add(t, e);
    return 1;
}

std::span<sn_edge_t* const> sn_table_members(const sn_table_t* t, const uint8_t* community) {
    auto it = t->communities.find(community_key(community));
    if (it == t->communities.end()) return {};
    return std::span<sn_edge_t* const>(it->second.members);
}

bool sn_table_has_sender(sn_table_t* t, const uint8_t* community, const ryx_sock_t* sock, time_t now) {
    for (const sn_edge_t* e : sn_table_members(t, community))
        if (is_live(*e, now) && sock_equal(&e->sock, sock) == 0) return true;
    return false;
}

bool sn_table_has_community(sn_table_t* t, const uint8_t* community, time_t now) {
    for (const sn_edge_t* e : sn_table_members(t, community))
        if (is_live(*e, now)) return true;
    return false;
}

size_t sn_table_purge(sn_table_t* t, time_t now) {
    const size_t before = t->edges.size();
    size_t removed = 0;
    for (auto it = t->edges.begin(); it != t->edges.end();) {
        if (is_live(it->second, now)) {
            ++it;
            continue;
        }
        macstr_t mac;
        char comm[SN_COMMUNITY_TEXT];
        TRACE(TRACE_NORMAL, "Registration of %s in community '%s' expired",
              macaddr_str(mac, it->second.mac), sn_community_str(comm, it->second.community));
        index_remove(t, &it->second);
        it = t->edges.erase(it);
        ++removed;
    }
    if (t->shared_size != nullptr) {
        t->shared_size->fetch_sub(removed, std::memory_order_relaxed);
        // What this table drew on the pool is what it holds beyond its own places.
        const auto drawn = [t](size_t n) { return n > t->own_places ? n - t->own_places : 0; };
        t->pool_used->fetch_sub(drawn(before) - drawn(t->edges.size()), std::memory_order_relaxed);
    }
    return removed;
}

size_t sn_table_communities(const sn_table_t* t) { return t->communities.size(); }

char* sn_community_str(char* out, const uint8_t* community) {
    // Community bytes come from the network: anything unprintable is shown as \xNN.
    size_t o = 0;
    for (size_t i = 0; i < RYX_COMMUNITY_SIZE && community[i] != 0; ++i) {
        uint8_t c = community[i];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out[o++] = static_cast<char>(c);
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = HEX[c >> 4];
            out[o++] = HEX[c & 0xf];
        }
    }
    out[o] = '\0';
    return out;
}
