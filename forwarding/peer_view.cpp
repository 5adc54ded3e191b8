// The published peer view (see peer_view.h). A reader announces the generation published last and
// only then loads the current view, whose generation is that one or newer; then it announces the
// generation it actually holds. A replaced view is freed once the control thread's scan finds no
// reader holding it and none still entering at or below its generation. Either that scan sees the
// reader's first announcement, or the announcement came after the view was replaced and the reader
// loads a newer one: the announcement and the publish are each a store followed by a load,
// sequentially consistent for exactly that reason.
#include "forwarding/peer_view.h"

#include <cstring>
#include <new>

#include "context/limits.h"
#include "host/sockets.h"
#include "wire/codec.h"

namespace {

size_t slot_of(const uint8_t* mac, size_t mask) {
    // All six bytes: locally administered MACs often share their first ones.
    uint64_t h = 0;
    for (int i = 0; i < 6; ++i) h = (h << 8) | mac[i];
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & mask;
}

size_t entries_of(const hashed_peer_list_t* t) {
    size_t n = 0;
    for (const peer_info_t* head : t->buckets)
        for (const peer_info_t* p = head; p != nullptr; p = p->next) ++n;
    return n;
}

void put(peer_view_t* v, const peer_info_t* p, bool pending) {
    size_t at = slot_of(p->mac, v->mask);
    while (v->slots[at].used) {
        // A MAC is in one table only; should both hold it, the known record wins, as in the lookup.
        if (memcmp(v->slots[at].mac, p->mac, sizeof(macaddr_t)) == 0) return;
        at = (at + 1) & v->mask;
    }
    peer_view_entry_t& e = v->slots[at];
    memcpy(e.mac, p->mac, sizeof(macaddr_t));
    e.used = 1;
    e.pending = pending ? 1 : 0;
    e.sock = p->sock;
    e.last_contact = p->last_contact;
    // A peer made known by an ACK before its PEER_INFO came has no timeout yet: a short grace.
    e.limit = p->timeout != 0 ? p->timeout : static_cast<uint64_t>(PEER_NO_TIMEOUT_GRACE);
    ++v->count;
}

}  // namespace

const peer_view_entry_t* peer_view_find(const peer_view_t* v, const uint8_t* mac) {
    if (!v->slots) return nullptr;
    for (size_t at = slot_of(mac, v->mask);; at = (at + 1) & v->mask) {
        const peer_view_entry_t& e = v->slots[at];
        if (!e.used) return nullptr;
        if (memcmp(e.mac, mac, sizeof(macaddr_t)) == 0) return &e;
    }
}

peer_route_t peer_view_route(const peer_view_t* v, const uint8_t* mac, time_t now) {
    peer_route_t r{v->supernode, 0, false};
    const peer_view_entry_t* e = peer_view_find(v, mac);
    if (e == nullptr) return r;
    if (e->pending) {
        r.decide = true;   // its retries are the control thread's
        return r;
    }
    // Unsigned: a last contact in the future (clock stepped back) counts as long ago.
    const uint64_t silent = static_cast<uint64_t>(now - e->last_contact);
    if (silent > e->limit) {
        r.decide = true;   // stale: the control thread makes it pending again
        return r;
    }
    if (e->last_contact <= 0) return r;   // never heard from: relayed, nothing to check
    if (silent > static_cast<uint64_t>(PEER_IDLE_RELAY)) {
        r.decide = true;   // quiet: relayed while a REGISTER checks the direct path
        return r;
    }
    r.dest = e->sock;
    r.direct = 1;
    return r;
}

peer_view_t* peer_view_build(const hashed_peer_list_t* known, const hashed_peer_list_t* pending,
                             const ryx_sock_t* supernode) {
    auto* v = new (std::nothrow) peer_view_t;
    if (v == nullptr) return nullptr;
    v->supernode = *supernode;
    const size_t n = entries_of(known) + entries_of(pending);
    size_t slots = 8;
    while (slots < 2 * n) slots <<= 1;
    v->slots.reset(new (std::nothrow) peer_view_entry_t[slots]());
    if (!v->slots) {
        delete v;
        return nullptr;
    }
    v->mask = slots - 1;
    for (const peer_info_t* head : known->buckets)
        for (const peer_info_t* p = head; p != nullptr; p = p->next) put(v, p, false);
    for (const peer_info_t* head : pending->buckets)
        for (const peer_info_t* p = head; p != nullptr; p = p->next) put(v, p, true);
    return v;
}

int peer_view_init(peer_view_publisher_t* pub, const hashed_peer_list_t* known, const hashed_peer_list_t* pending,
                   const ryx_sock_t* supernode) {
    peer_view_t* v = peer_view_build(known, pending, supernode);
    if (v == nullptr) return -1;
    pub->known_changes = known->changes;
    pub->pending_changes = pending->changes;
    peer_view_publish(pub, v);
    return 0;
}

void peer_view_free(peer_view_publisher_t* pub) {
    for (peer_view_t* v = pub->retired; v != nullptr;) {
        peer_view_t* next = v->retired_next;
        delete v;
        v = next;
    }
    pub->retired = nullptr;
    delete pub->current.exchange(nullptr);
}

bool peer_view_refresh(peer_view_publisher_t* pub, const hashed_peer_list_t* known,
                       const hashed_peer_list_t* pending, const ryx_sock_t* supernode) {
    const peer_view_t* cur = pub->current.load(std::memory_order_relaxed);
    if (cur != nullptr && known->changes == pub->known_changes && pending->changes == pub->pending_changes &&
        sock_equal(&cur->supernode, supernode) == 0) {
        if (pub->retired != nullptr) (void)peer_view_reclaim(pub);
        return false;
    }
    peer_view_t* v = peer_view_build(known, pending, supernode);
    if (v == nullptr) return false;
    pub->known_changes = known->changes;
    pub->pending_changes = pending->changes;
    peer_view_publish(pub, v);
    return true;
}

void peer_view_publish(peer_view_publisher_t* pub, peer_view_t* v) {
    v->generation = ++pub->generation;
    peer_view_t* old = pub->current.exchange(v, std::memory_order_seq_cst);
    pub->published.store(v->generation, std::memory_order_seq_cst);
    if (old != nullptr) {
        old->retired_next = pub->retired;
        pub->retired = old;
    }
    (void)peer_view_reclaim(pub);
}

size_t peer_view_reclaim(peer_view_publisher_t* pub) {
    uint64_t held[PEER_VIEW_READERS_MAX];
    int readers = 0;
    for (const peer_view_reader_t& r : pub->readers) {
        const uint64_t h = r.held.load(std::memory_order_seq_cst);
        if (h != PEER_VIEW_IDLE) held[readers++] = h;
    }
    size_t kept = 0;
    peer_view_t** link = &pub->retired;
    while (*link != nullptr) {
        peer_view_t* v = *link;
        bool in_use = false;
        for (int i = 0; i < readers && !in_use; ++i) {
            const uint64_t gen = held[i] >> 1;
            // Exact: the reader holds that view. Still entering: it may load any view from that
            // generation on.
            in_use = (held[i] & 1) ? gen == v->generation : gen <= v->generation;
        }
        if (in_use) {
            ++kept;
            link = &v->retired_next;
        } else {
            *link = v->retired_next;
            delete v;
        }
    }
    return kept;
}

peer_view_reader_t* peer_view_reader_add(peer_view_publisher_t* pub) {
    for (peer_view_reader_t& r : pub->readers) {
        bool free = false;
        if (r.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
            r.held.store(PEER_VIEW_IDLE, std::memory_order_release);
            return &r;
        }
    }
    return nullptr;
}

void peer_view_reader_remove(peer_view_reader_t* r) {
    r->held.store(PEER_VIEW_IDLE, std::memory_order_release);
    r->taken.store(false, std::memory_order_release);
}

const peer_view_t* peer_view_enter(peer_view_publisher_t* pub, peer_view_reader_t* r) {
    // The view must not be read before it is protected, so the first announcement takes its
    // generation from the publisher: that one or any newer. Once loaded, the reader says which.
    r->held.store(pub->published.load(std::memory_order_seq_cst) << 1, std::memory_order_seq_cst);
    peer_view_t* v = pub->current.load(std::memory_order_seq_cst);
    r->held.store(v->generation << 1 | 1, std::memory_order_release);
    return v;
}

void peer_view_leave(peer_view_reader_t* r) { r->held.store(PEER_VIEW_IDLE, std::memory_order_release); }
