// Peer records and the hashed peer table: 53 buckets keyed by MAC, newest record first in each
// chain, no stored count. The table owns the records it holds; records move between tables, never
// get copied. Only dealloc_peer, clearing and purging free records.
#pragma once

#include <cstdint>
#include <ctime>

#include "wire/codec.h"

constexpr unsigned PEER_HASH_BUCKETS = 53;

struct peer_info_t {
    peer_info_t* next;           // written only by the table operations
    macaddr_t mac;               // the key; never changes after creation
    ryx_sock_t sock;
    int32_t candidate_count;
    ryx_sock_t* candidates;      // heap array of candidate_count entries, owned by the record
    time_t last_contact;
    time_t last_query;
    uint32_t timeout;
    time_t next_retry;           // pending: when the retry timer next queries or registers (0: never)
    time_t last_remind;          // known: when the last reminder REGISTER went out (0: none yet)
    time_t last_round;           // pending: when the last full-range REGISTER round went to the candidates
    uint8_t retry_step;          // pending: timer retries so far, the backoff exponent
    uint8_t remind_step;         // known: reminders so far, the backoff exponent
    // Why a pending peer is still relayed, for the console: REGISTER rounds sent to the candidates
    // while it is pending, how many candidates (the last ones) the peer's own REGISTERs added, and
    // whether the last round could be sent to none of them.
    uint16_t register_rounds;
    uint8_t reflexive_count;
    uint8_t unsendable;
};

struct hashed_peer_list_t {
    peer_info_t* buckets[PEER_HASH_BUCKETS];
    // Moves on with every change a published view must follow: a record added or removed here, or
    // one whose socket, last contact or timeout changed (peer_table_touch). Not a count of anything.
    uint64_t changes;
};

struct sglib_hashed_peer_info_t_iterator {
    hashed_peer_list_t* table;
    unsigned bucket;
    peer_info_t* current;
    peer_info_t* follower;   // taken before current is handed out, so current may be unlinked
};

unsigned peer_info_hash(const uint8_t* mac);   // 0..1023; the bucket is this mod 53

void sglib_hashed_peer_info_t_init(hashed_peer_list_t* table);
void sglib_hashed_peer_info_t_add(hashed_peer_list_t* table, peer_info_t* elem);
void sglib_hashed_peer_info_t_delete(hashed_peer_list_t* table, peer_info_t* elem);
peer_info_t* sglib_hashed_peer_info_t_find_member(hashed_peer_list_t* table, const peer_info_t* key);
peer_info_t* sglib_hashed_peer_info_t_it_init(sglib_hashed_peer_info_t_iterator* it, hashed_peer_list_t* table);
peer_info_t* sglib_hashed_peer_info_t_it_next(sglib_hashed_peer_info_t_iterator* it);

peer_info_t* find_peer_by_mac(hashed_peer_list_t* table, const uint8_t* mac);
uint32_t hashed_peer_list_t_size(hashed_peer_list_t* table);
size_t hashed_purge_expired_registrations(hashed_peer_list_t* table);
size_t clear_hashed_peer_info_t_list(hashed_peer_list_t* table);
void dealloc_peer(peer_info_t* peer);
// A record of the table had its socket, last contact or timeout changed.
inline void peer_table_touch(hashed_peer_list_t* table) { ++table->changes; }
