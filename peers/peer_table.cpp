// The hashed peer table: 53 bucket chains keyed by MAC, newest record at the head of each chain.
// The table never allocates; it links and unlinks records the discovery code created, and frees
// them only when clearing, purging or through dealloc_peer. There is no stored count on purpose:
// every size is a walk, so nothing can drift out of step with the chains.
#include "peers/peer_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/limits.h"
#include "host/clock.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "ryx";

namespace {

unsigned bucket_of(const uint8_t* mac) { return peer_info_hash(mac) % PEER_HASH_BUCKETS; }

bool same_key(const peer_info_t* a, const peer_info_t* b) {
    return std::memcmp(a->mac, b->mac, sizeof(macaddr_t)) == 0;
}

// Deleting a record that is not in the table means a caller broke the one-table invariant; going
// on would corrupt a chain, so this check stays in every build (NDEBUG does not remove it). It
// prints what a failed assert() prints, with the text, unit and line this fault has always shown.
constexpr char NOT_MEMBER_EXPR[] = "*_p_!=((void *)0) && \"element is not member of the container, "
                                   "use DELETE_IF_MEMBER instead\"!=((void *)0)";
constexpr unsigned NOT_MEMBER_LINE = 32;

[[noreturn]] void not_a_member() {
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 TRACE_UNIT, NOT_MEMBER_LINE, "sglib_peer_info_t_delete", NOT_MEMBER_EXPR);
    std::fflush(stderr);
    std::abort();
}

// Moves the walk to the head of the next non-empty bucket at or after it->bucket.
peer_info_t* first_from_bucket(sglib_hashed_peer_info_t_iterator* it) {
    while (it->bucket < PEER_HASH_BUCKETS) {
        peer_info_t* head = it->table->buckets[it->bucket];
        if (head != nullptr) return head;
        ++it->bucket;
    }
    return nullptr;
}

peer_info_t* hand_out(sglib_hashed_peer_info_t_iterator* it, peer_info_t* p) {
    it->current = p;
    // Taken now so that the caller may unlink and free p before asking for the next record.
    it->follower = p != nullptr ? p->next : nullptr;
    return p;
}

// The purge's work with the time as an input, so a test can purge "at 1000" without a clock.
size_t purge_older_than(hashed_peer_list_t* table, time_t now) {
    TRACE(TRACE_INFO, "Purging old registrations");
    const time_t cutoff = now - PEER_EXPIRY;
    size_t removed = 0;
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, table); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        if (p->last_contact < cutoff) {   // signed and strict: exactly 120 s old survives
            sglib_hashed_peer_info_t_delete(table, p);
            dealloc_peer(p);
            ++removed;
        }
    }
    TRACE(TRACE_INFO, "Remove %ld registrations", static_cast<long>(removed));
    return removed;
}

}  // namespace

unsigned peer_info_hash(const uint8_t* mac) {
    const unsigned a = mac[0] ^ mac[3];
    const unsigned b = mac[1] ^ mac[4];
    const unsigned c = mac[2] ^ mac[5];
    // OR, not XOR: the parts overlap, so many MACs share a hash. Changing it would move records
    // between buckets and change the order of every listing.
    return (a << 2) | (b << 1) | c;
}

void sglib_hashed_peer_info_t_init(hashed_peer_list_t* table) {
    for (auto& head : table->buckets) head = nullptr;
    table->changes = 0;
}

void sglib_hashed_peer_info_t_add(hashed_peer_list_t* table, peer_info_t* elem) {
    peer_info_t** head = &table->buckets[bucket_of(elem->mac)];
    elem->next = *head;
    *head = elem;
    ++table->changes;
}

void sglib_hashed_peer_info_t_delete(hashed_peer_list_t* table, peer_info_t* elem) {
    peer_info_t** link = &table->buckets[bucket_of(elem->mac)];
    while (*link != nullptr && *link != elem) link = &(*link)->next;
    if (*link == nullptr) not_a_member();
    *link = elem->next;
    ++table->changes;
}

peer_info_t* sglib_hashed_peer_info_t_find_member(hashed_peer_list_t* table, const peer_info_t* key) {
    for (peer_info_t* p = table->buckets[bucket_of(key->mac)]; p != nullptr; p = p->next) {
        if (same_key(p, key)) return p;
    }
    return nullptr;
}

peer_info_t* sglib_hashed_peer_info_t_it_init(sglib_hashed_peer_info_t_iterator* it,
                                              hashed_peer_list_t* table) {
    it->table = table;
    it->bucket = 0;
    return hand_out(it, first_from_bucket(it));
}

peer_info_t* sglib_hashed_peer_info_t_it_next(sglib_hashed_peer_info_t_iterator* it) {
    if (it->follower != nullptr) return hand_out(it, it->follower);
    if (it->bucket >= PEER_HASH_BUCKETS) return hand_out(it, nullptr);
    ++it->bucket;
    return hand_out(it, first_from_bucket(it));
}

peer_info_t* find_peer_by_mac(hashed_peer_list_t* table, const uint8_t* mac) {
    peer_info_t key{};
    std::memcpy(key.mac, mac, sizeof(macaddr_t));
    return sglib_hashed_peer_info_t_find_member(table, &key);
}

uint32_t hashed_peer_list_t_size(hashed_peer_list_t* table) {
    uint32_t count = 0;
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, table); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        ++count;
    }
    return count;
}

size_t hashed_purge_expired_registrations(hashed_peer_list_t* table) {
    return purge_older_than(table, ryx_now());
}

size_t clear_hashed_peer_info_t_list(hashed_peer_list_t* table) {
    size_t removed = 0;
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, table); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        sglib_hashed_peer_info_t_delete(table, p);
        dealloc_peer(p);
        ++removed;
    }
    return removed;
}

void dealloc_peer(peer_info_t* peer) {
    std::free(peer->candidates);   // null while candidate_count is 0
    std::free(peer);
}
