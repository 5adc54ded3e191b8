// The published peer view: an immutable snapshot of the peer tables (MAC -> socket, known or
// pending, last contact and silence limit) and of the supernode's socket, which data-path threads
// read without a lock while the control thread keeps changing the tables themselves.
//
// Who calls what:
//  - the control thread alone builds and publishes views (peer_view_refresh after anything may
//    have changed the tables or the supernode, or peer_view_publish), and frees the views no reader
//    holds any more (peer_view_reclaim, also run by every publish);
//  - each reading thread owns one peer_view_reader_t, taken with peer_view_reader_add before it
//    starts, and holds a view from peer_view_enter to peer_view_leave (a lane: around one batch).
//    Reading never blocks, never allocates and never writes anything another reader reads.
// A view stays valid for its reader until that reader leaves it, however many views the control
// thread publishes meanwhile; it is freed once every reader has left it or entered a newer one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "peers/peer_table.h"
#include "wire/codec.h"

struct peer_view_entry_t {
    macaddr_t mac;
    uint8_t used;           // 0: an empty slot of the open-addressed table
    uint8_t pending;        // a pending peer: relayed, and the control thread retries it
    // A known peer's; a pending entry says only that the MAC is pending.
    ryx_sock_t sock;
    time_t last_contact;
    uint64_t limit;         // the silence (seconds) after which the record is stale
};

struct peer_view_t {
    uint64_t generation = 0;       // 1 for the first view published, then one more per publish
    ryx_sock_t supernode{};        // where relayed frames go
    size_t mask = 0;               // slots - 1 (a power of two, at least twice the entries)
    size_t count = 0;              // entries
    std::unique_ptr<peer_view_entry_t[]> slots;
    peer_view_t* retired_next = nullptr;   // the publisher's list of replaced views
};

// Any thread holding v: the entry of mac, or null.
const peer_view_entry_t* peer_view_find(const peer_view_t* v, const uint8_t* mac);

// Where a frame for mac goes at now: a known peer's socket while its direct path is fresh, else
// the supernode, exactly as find_peer_address chooses. decide: the control thread has something
// to decide for that MAC (a stale or quiet known peer, a pending one), which the caller reports
// as a peer event; the one-frame path makes the same decisions at once in find_peer_address.
struct peer_route_t {
    ryx_sock_t dest;
    int direct;
    bool decide;
};
peer_route_t peer_view_route(const peer_view_t* v, const uint8_t* mac, time_t now);

// Control thread: a new view of the two tables and the supernode socket, not published yet;
// null when out of memory.
peer_view_t* peer_view_build(const hashed_peer_list_t* known, const hashed_peer_list_t* pending,
                             const ryx_sock_t* supernode);

constexpr int PEER_VIEW_READERS_MAX = 64;
constexpr uint64_t PEER_VIEW_IDLE = UINT64_MAX;   // a reader outside any view

struct peer_view_reader_t {
    // Written by its reader only: the generation held << 1 | 1, or while entering the generation
    // it will hold at least << 1, or PEER_VIEW_IDLE.
    std::atomic<uint64_t> held{PEER_VIEW_IDLE};
    std::atomic<bool> taken{false};
};

struct peer_view_publisher_t {
    std::atomic<peer_view_t*> current{nullptr};   // owned; never null after peer_view_init
    peer_view_t* retired = nullptr;               // owned, newest first; the control thread's
    uint64_t generation = 0;                      // the control thread's count of views
    std::atomic<uint64_t> published{0};           // the generation of current, stored after it
    // What the view in current was built from, so that refresh builds only after a change.
    uint64_t known_changes = 0;
    uint64_t pending_changes = 0;
    std::array<peer_view_reader_t, PEER_VIEW_READERS_MAX> readers;
};

// Control thread, before any reader: publishes the view of the tables as they are. Returns 0, or
// -1 when out of memory.
[[nodiscard]] int peer_view_init(peer_view_publisher_t* pub, const hashed_peer_list_t* known,
                                 const hashed_peer_list_t* pending, const ryx_sock_t* supernode);
// Control thread, once no reader is inside a view: frees every view.
void peer_view_free(peer_view_publisher_t* pub);

// Publishes a view built from the tables when they (or the supernode socket) changed since the
// one published last; returns whether it did. A view that cannot be built leaves the last one
// standing, and the next call tries again.
bool peer_view_refresh(peer_view_publisher_t* pub, const hashed_peer_list_t* known,
                       const hashed_peer_list_t* pending, const ryx_sock_t* supernode);
// Publishes v (from peer_view_build; the publisher owns it from here) and reclaims.
void peer_view_publish(peer_view_publisher_t* pub, peer_view_t* v);
// Frees every replaced view that no reader holds; returns how many replaced views are still held.
size_t peer_view_reclaim(peer_view_publisher_t* pub);

// Any thread, before it reads: a reader of its own, or null when all are taken. Giving it back
// (peer_view_reader_remove) is for a reader outside any view.
peer_view_reader_t* peer_view_reader_add(peer_view_publisher_t* pub);
void peer_view_reader_remove(peer_view_reader_t* r);
// The reader's thread: the current view, valid until peer_view_leave (or the next enter, which
// leaves the view held before).
const peer_view_t* peer_view_enter(peer_view_publisher_t* pub, peer_view_reader_t* r);
void peer_view_leave(peer_view_reader_t* r);
