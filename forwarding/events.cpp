// The event queue and the control thread's decisions (see events.h). The queue is the bounded
// array of sequenced cells known from Vyukov's queue: a producer claims a position with one
// compare-and-swap and publishes the cell with a release store of its sequence; the one consumer
// needs no atomic read-modify-write at all.
#include "forwarding/events.h"

#include <cstring>

#include "forwarding/doors.h"
#include "peers/discovery.h"
#include "transforms/transop_select.h"

namespace {

// The part of an event every post copies; the datagram follows only for a control message.
constexpr size_t EVENT_HEAD = offsetof(edge_event_t, data);

void copy_event(edge_event_t* to, const edge_event_t* from) {
    memcpy(to, from, EVENT_HEAD);
    if (from->kind == EVENT_CONTROL) memcpy(to->data, from->data, from->len);
}

}  // namespace

int edge_events_init(edge_event_queue_t* q, size_t n) {
    if (n == 0) return -1;
    size_t size = 1;
    while (size < n) size <<= 1;
    q->cells = std::make_unique<edge_event_queue_t::cell[]>(size);
    for (size_t i = 0; i < size; ++i) q->cells[i].seq.store(i, std::memory_order_relaxed);
    q->mask = size - 1;
    q->enqueue_pos.store(0, std::memory_order_relaxed);
    q->dequeue_pos = 0;
    return 0;
}

bool edge_event_post(edge_event_queue_t* q, const edge_event_t* ev) {
    if (ev->kind == EVENT_CONTROL && ev->len > EVENT_DATAGRAM_MAX) {
        q->too_long.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    uint64_t pos = q->enqueue_pos.load(std::memory_order_relaxed);
    for (;;) {
        edge_event_queue_t::cell& c = q->cells[pos & q->mask];
        const uint64_t seq = c.seq.load(std::memory_order_acquire);
        if (seq == pos) {
            if (q->enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                copy_event(&c.ev, ev);
                c.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (seq < pos) {   // the consumer has not taken this cell's event from the last round
            q->dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            pos = q->enqueue_pos.load(std::memory_order_relaxed);
        }
    }
}

bool edge_event_take(edge_event_queue_t* q, edge_event_t* out) {
    if (!q->cells) return false;
    const uint64_t pos = q->dequeue_pos;
    edge_event_queue_t::cell& c = q->cells[pos & q->mask];
    if (c.seq.load(std::memory_order_acquire) != pos + 1) return false;
    copy_event(out, &c.ev);
    c.seq.store(pos + q->mask + 1, std::memory_order_release);
    q->dequeue_pos = pos + 1;
    return true;
}

bool edge_event_peer(edge_event_queue_t* q, const uint8_t* mac, time_t now) {
    edge_event_t ev;
    memset(&ev, 0, EVENT_HEAD);
    ev.kind = EVENT_PEER;
    memcpy(ev.mac, mac, sizeof(macaddr_t));
    ev.now = now;
    return edge_event_post(q, &ev);
}

bool edge_event_sender(edge_event_queue_t* q, uint16_t from_supernode, const uint8_t* mac, const uint8_t* dst_mac,
                       const ryx_sock_t* sock, time_t now) {
    edge_event_t ev;
    memset(&ev, 0, EVENT_HEAD);
    ev.kind = EVENT_SENDER;
    ev.from_supernode = from_supernode;
    memcpy(ev.mac, mac, sizeof(macaddr_t));
    if (dst_mac != nullptr) {
        ev.has_dst = 1;
        memcpy(ev.dst_mac, dst_mac, sizeof(macaddr_t));
    }
    ev.sock = *sock;
    ev.now = now;
    return edge_event_post(q, &ev);
}

bool edge_event_control(edge_event_queue_t* q, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    if (len > EVENT_DATAGRAM_MAX) {
        q->too_long.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    edge_event_t ev;
    memset(&ev, 0, EVENT_HEAD);
    ev.kind = EVENT_CONTROL;
    ev.len = static_cast<uint16_t>(len);
    ev.sock = *sender;
    memcpy(ev.data, buf, len);
    return edge_event_post(q, &ev);
}

bool edge_event_unsound(edge_event_queue_t* q, int slot, const ryx_sock_t* sender, time_t now) {
    edge_event_t ev;
    memset(&ev, 0, EVENT_HEAD);
    ev.kind = EVENT_UNSOUND;
    ev.slot = slot;
    ev.sock = *sender;
    ev.now = now;
    return edge_event_post(q, &ev);
}

bool edge_event_no_key(edge_event_queue_t* q, uint32_t frames, time_t now) {
    edge_event_t ev;
    memset(&ev, 0, EVENT_HEAD);
    ev.kind = EVENT_NO_KEY;
    ev.slot = static_cast<int32_t>(frames);
    ev.now = now;
    return edge_event_post(q, &ev);
}

void edge_event_decide(edge_context_t* eee, const edge_event_t* ev) {
    switch (ev->kind) {
    case EVENT_PEER: {
        // The decisions of the look-up; where the frame went was the view's answer.
        ryx_sock_t dest{};
        int direct = 0;
        find_peer_address(eee, ev->mac, ev->now, &dest, &direct);
        break;
    }
    case EVENT_SENDER:
        learn_peer_from_frame(eee, ev->from_supernode, ev->mac, ev->has_dst ? ev->dst_mac : nullptr, &ev->sock,
                              ev->now);
        break;
    case EVENT_CONTROL: edge_dispatch(eee, ev->data, ev->len, &ev->sock); break;
    case EVENT_UNSOUND: transop_count_unsound(eee, &ev->sock, ev->now); break;
    case EVENT_NO_KEY:
        // One by one, so that the warning counts exactly as it does for frames dropped at once.
        for (int32_t k = 0; k < ev->slot; ++k) transop_count_no_key(eee, ev->now);
        break;
    default: break;
    }
}

size_t edge_events_drain(edge_event_queue_t* q, edge_context_t* eee) {
    size_t n = 0;
    edge_event_t ev;
    while (edge_event_take(q, &ev)) {
        edge_event_decide(eee, &ev);
        ++n;
    }
    return n;
}
