// Admission to a full edge table, for communities whose registrations carry no proof of anything:
// whoever knows a community name can register any number of MACs from one address. When the table
// is full, a newcomer takes the place of an entry of the address that holds the most entries, as
// long as that address holds more than the newcomer's own address does (so one flooding address
// ends up with a share, never with the table), and a community with fewer than
// SN_COMMUNITY_RESERVE edges always gets a place. Nothing changes while the table has room.
//
// Also the check of community names: every byte before the first NUL printable or above 0x7f
// (no control bytes), and nothing but NULs after it, so that a name always reads as it is in a
// log line or on the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <unordered_map>

#include "supernode/supernode.h"

constexpr uint32_t SN_COMMUNITY_RESERVE = 8;   // places a small community always gets

struct sn_quota_stats_t {
    uint32_t evicted;    // entries that made room for a newcomer
    uint32_t refused;    // newcomers refused by a full table
};

// Who holds how much of the table, counted at most once a second while the table is full and kept
// up to date for the admissions and evictions made here in between.
struct sn_quota_t {
    time_t counted_at = -1;
    std::unordered_map<std::string, uint32_t> per_source;      // address bytes (no port)
    std::unordered_map<std::string, uint32_t> per_community;   // the 16 community bytes
    sn_quota_stats_t stats{};
};

// Called before a registration is stored. When rec is new and the table full, either frees one
// place (returns 1) or leaves the table as it is (returns -1: the registration will be refused);
// 0 when there is room or rec is already registered.
int sn_quota_make_room(sn_state_t* sn, const sn_edge_t* rec, time_t now);

// Whether a community name may be registered; why says what is wrong with it.
bool sn_community_name_ok(const uint8_t* community, const char** why);
