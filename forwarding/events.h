// Events: what a frame's step on a data-path thread finds and only the control thread may act on.
// The data path reads the published peer view and signals; the control thread drains the queue
// and decides: discovery and reminders, learning a sender, the control messages, the counters of
// frames dropped or unsound. The one-frame path posts nothing: it calls the same decisions at
// once, so it stays the reference the batched path is compared with.
//
// Who calls what: any number of threads post (edge_event_post and the helpers below; a full
// queue drops the event and counts it, which is what a lost datagram would do); the control
// thread alone drains (edge_events_drain), and only it touches the edge's context there.
// A decision may run one drain later than the one-frame path runs it; the frames themselves
// never wait for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "context/edge_context.h"

enum edge_event_kind : uint8_t {
    EVENT_PEER,       // a frame went to mac, whose record needs a decision (pending, stale, quiet)
    EVENT_SENDER,     // a PACKET from sock taught mac (dst_mac: its destination, when has_dst)
    EVENT_CONTROL,    // a control datagram of len bytes in data, from sock
    EVENT_UNSOUND,    // a frame decoded by the transform of slot does not look sound; from sock
    EVENT_NO_KEY,     // frames dropped because no key is valid yet (as many as slot says)
};

// Room for a control datagram: every control message an edge receives is under 80 bytes; a
// longer one is dropped and counted (too_long). It keeps a queue's cells at 256 bytes each.
constexpr size_t EVENT_DATAGRAM_MAX = 192;

struct edge_event_t {
    uint8_t kind;
    uint8_t has_dst;
    uint16_t from_supernode;   // FLAG_FROM_SUPERNODE or 0
    int32_t slot;              // EVENT_UNSOUND: the transform's slot; EVENT_NO_KEY: the frames
    uint16_t len;
    macaddr_t mac;
    macaddr_t dst_mac;
    ryx_sock_t sock;
    time_t now;
    uint8_t data[EVENT_DATAGRAM_MAX];   // only len bytes are copied in and out
};

// A bounded queue of many producers and one consumer: each cell has a sequence number that says
// whether it waits for a producer (seq == position) or for the consumer (seq == position + 1).
struct edge_event_queue_t {
    struct cell {
        std::atomic<uint64_t> seq;
        edge_event_t ev;
    };
    size_t mask = 0;
    std::unique_ptr<cell[]> cells;
    alignas(64) std::atomic<uint64_t> enqueue_pos{0};
    alignas(64) uint64_t dequeue_pos = 0;          // the consumer's
    alignas(64) std::atomic<uint64_t> dropped{0};  // posts refused: the queue was full
    std::atomic<uint64_t> too_long{0};             // control datagrams longer than the room
};

constexpr size_t EDGE_EVENTS_DEFAULT = 256;
static_assert(sizeof(edge_event_queue_t::cell) <= 256);

// Sets up room for n events (rounded up to a power of two). Returns 0, or -1 when n is 0.
[[nodiscard]] int edge_events_init(edge_event_queue_t* q, size_t n);

// Any thread: queues a copy of ev (with ev->len bytes of data for EVENT_CONTROL). Returns false
// when the queue was full (then the event is counted in dropped and lost).
bool edge_event_post(edge_event_queue_t* q, const edge_event_t* ev);

// The posts of the data path, each with the arguments of the decision it stands for.
bool edge_event_peer(edge_event_queue_t* q, const uint8_t* mac, time_t now);
bool edge_event_sender(edge_event_queue_t* q, uint16_t from_supernode, const uint8_t* mac, const uint8_t* dst_mac,
                       const ryx_sock_t* sock, time_t now);
bool edge_event_control(edge_event_queue_t* q, const uint8_t* buf, size_t len, const ryx_sock_t* sender);
bool edge_event_unsound(edge_event_queue_t* q, int slot, const ryx_sock_t* sender, time_t now);
bool edge_event_no_key(edge_event_queue_t* q, uint32_t frames, time_t now);

// Control thread: takes the oldest event into *out; false when there is none.
bool edge_event_take(edge_event_queue_t* q, edge_event_t* out);

// Control thread: makes the decision of one event on the edge's tables, as the one-frame path
// makes it at once.
void edge_event_decide(edge_context_t* eee, const edge_event_t* ev);

// Control thread: decides every event waiting (those posted meanwhile too); returns how many.
size_t edge_events_drain(edge_event_queue_t* q, edge_context_t* eee);
