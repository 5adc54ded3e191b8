// Admission to a full edge table (see sn_quota.h). The table itself is not touched here except
// to erase the one entry that makes room, so its other users see it as they always did.
#include "supernode/sn_quota.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "supernode";

namespace {

std::string source_key(const ryx_sock_t& s) {
    const size_t n = s.family == AF_RYX_INET6 ? 16 : 4;
    std::string k(1, static_cast<char>(s.family));
    k.append(reinterpret_cast<const char*>(s.addr), n);
    return k;
}

std::string community_key(const uint8_t* community) {
    return std::string(reinterpret_cast<const char*>(community), RYX_COMMUNITY_SIZE);
}

bool is_live(const sn_edge_t& e, time_t now) { return now - e.last_seen <= e.lifetime; }

void count(sn_quota_t* q, const sn_table_t& t, time_t now) {
    q->per_source.clear();
    q->per_community.clear();
    for (const auto& [key, e] : t.edges) {
        if (!is_live(e, now)) continue;
        ++q->per_source[source_key(e.sock)];
        ++q->per_community[community_key(e.community)];
    }
    q->counted_at = now;
}

uint32_t get(const std::unordered_map<std::string, uint32_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

void take_one(std::unordered_map<std::string, uint32_t>& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) return;
    if (--it->second == 0) m.erase(it);
}

sn_quota_t* quota_of(sn_state_t* sn) {
    if (!sn->quota) sn->quota.reset(new sn_quota_t{});
    return sn->quota.get();
}

}  // namespace

void sn_quota_free(sn_quota_t* q) { delete q; }

int sn_quota_make_room(sn_state_t* sn, const sn_edge_t* rec, time_t now) {
    sn_table_t& t = sn->table;
    if (sn_table_has_room(&t)) return 0;
    if (t.edges.find(sn_make_key(rec->community, rec->mac)) != t.edges.end()) return 0;
    sn_quota_t* q = quota_of(sn);
    if (q->counted_at != now) {
        // Once a second at most: a flood's refusals then cost a look-up each, not a walk.
        sn_table_purge(&t, now);
        if (sn_table_has_room(&t)) return 0;
        count(q, t, now);
    }
    const std::string src = source_key(rec->sock);
    const std::string comm = community_key(rec->community);
    const uint32_t own = get(q->per_source, src);
    const bool reserve = get(q->per_community, comm) < SN_COMMUNITY_RESERVE;

    // The address that holds the most: from the counts, without a walk over the table.
    const std::string* heaviest = nullptr;
    uint32_t most = 0;
    for (const auto& [k, n] : q->per_source) {
        if (n > most) {
            most = n;
            heaviest = &k;
        }
    }
    // Fair share: the newcomer's address must hold fewer than the heaviest one, by two (else two
    // addresses would take turns evicting each other); a small community's newcomer by one.
    if (heaviest == nullptr || !(most > own + 1 || (reserve && most > own))) {
        ++q->stats.refused;
        return -1;
    }

    // One entry of that address goes: its oldest outside any community's reserve, else its oldest.
    auto victim = t.edges.end();
    bool victim_reserved = true;
    for (auto it = t.edges.begin(); it != t.edges.end(); ++it) {
        const sn_edge_t& e = it->second;
        if (!is_live(e, now) || source_key(e.sock) != *heaviest) continue;
        const bool reserved = get(q->per_community, community_key(e.community)) <= SN_COMMUNITY_RESERVE;
        if (victim == t.edges.end() || (victim_reserved && !reserved) ||
            (reserved == victim_reserved && e.last_seen < victim->second.last_seen)) {
            victim = it;
            victim_reserved = reserved;
        }
    }
    if (victim == t.edges.end()) {
        ++q->stats.refused;
        return -1;
    }
    const std::string victim_source = *heaviest;   // the key lives in the map that changes below
    macstr_t mac;
    char vc[SN_COMMUNITY_TEXT];
    sockstr_t at;
    TRACE(TRACE_INFO, "Edge table full: %s in community '%s' at %s makes room for a newcomer",
          macaddr_str(mac, victim->second.mac), sn_community_str(vc, victim->second.community),
          sock_to_cstr(at, &victim->second.sock));
    take_one(q->per_community, community_key(victim->second.community));
    take_one(q->per_source, victim_source);
    // Ended as if it had expired, so that the table's own purge removes it with whatever it keeps
    // beside the entries.
    victim->second.last_seen = now;
    victim->second.lifetime = -1;
    sn_table_purge(&t, now);
    ++q->per_source[src];
    ++q->per_community[comm];
    ++q->stats.evicted;
    return 1;
}

bool sn_community_name_ok(const uint8_t* community, const char** why) {
    size_t i = 0;
    for (; i < RYX_COMMUNITY_SIZE && community[i] != 0; ++i) {
        if (community[i] < 0x20 || community[i] == 0x7f) {
            *why = "a control byte";
            return false;
        }
    }
    for (; i < RYX_COMMUNITY_SIZE; ++i) {
        if (community[i] != 0) {
            *why = "bytes after its end";
            return false;
        }
    }
    return true;
}
