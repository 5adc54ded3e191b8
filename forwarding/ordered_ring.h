// One ordered ring for a direction of the data path: slots are filled in order by one thread (the
// filler), coded by any thread in any order, and drained in order by one thread (the drainer,
// which may be the filler). Each slot holds an atomic state, the position it holds and its
// payload (buffers and job):
//
//   free --fill--> filled --claim--> coding --code--> coded --drain--> free
//   free --fill--> dead (nothing to code) ---------------------drain--> free
//
// The filler alone moves head and the drainer alone moves tail; coding threads claim filled
// slots one by one through an atomic index, in position order, and finish them in any order. A
// slot's payload belongs to the filler until it is filled, to its one claimant while coding, and
// to the drainer once coded or dead. No lock is taken; each hand-over is a release store of the
// state that the next owner reads with acquire.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

enum ring_state : uint8_t { RING_FREE, RING_FILLED, RING_CODING, RING_CODED, RING_DEAD };

template <typename Payload>
struct ordered_ring {
    struct slot {
        std::atomic<uint8_t> state{RING_FREE};
        std::atomic<uint64_t> pos{UINT64_MAX};   // the position filled into it last
        Payload p;
    };
    size_t size = 0;   // a power of two
    std::unique_ptr<slot[]> slots;
    uint64_t head = 0;                    // the filler's: the next position to fill
    uint64_t tail = 0;                    // the drainer's: the next position to drain
    std::atomic<uint64_t> filled{0};      // positions below are filled (or dead)
    std::atomic<uint64_t> next_claim{0};  // the next position a coding thread may claim

    slot& at(uint64_t pos) { return slots[pos & (size - 1)]; }
};

// Sets up n slots (rounded up to a power of two). Returns 0, or -1 when n is 0.
template <typename P>
int ring_init(ordered_ring<P>* r, size_t n) {
    if (n == 0) return -1;
    size_t size = 1;
    while (size < n) size <<= 1;
    r->size = size;
    r->slots = std::make_unique<typename ordered_ring<P>::slot[]>(size);
    r->head = r->tail = 0;
    r->filled.store(0);
    r->next_claim.store(0);
    return 0;
}

// The filler: the payload of the next position, or null while the ring is full (its oldest slot
// not drained yet). Nothing changes until ring_fill.
template <typename P>
P* ring_reserve(ordered_ring<P>* r) {
    auto& s = r->at(r->head);
    if (r->head - r->tail >= r->size || s.state.load(std::memory_order_acquire) != RING_FREE) return nullptr;
    return &s.p;
}

// The filler: hands the reserved payload on, to be coded (code true) or drained as it is.
template <typename P>
void ring_fill(ordered_ring<P>* r, bool code) {
    auto& s = r->at(r->head);
    s.pos.store(r->head, std::memory_order_relaxed);
    s.state.store(code ? RING_FILLED : RING_DEAD, std::memory_order_release);
    ++r->head;
    r->filled.store(r->head, std::memory_order_release);
}

// Any thread: claims the oldest filled position not claimed yet and runs code(payload) on it.
// Returns false when there was none.
template <typename P, typename F>
bool ring_code_one(ordered_ring<P>* r, F&& code) {
    for (;;) {
        uint64_t pos = r->next_claim.load(std::memory_order_relaxed);
        if (pos >= r->filled.load(std::memory_order_acquire)) return false;
        if (!r->next_claim.compare_exchange_weak(pos, pos + 1, std::memory_order_acq_rel)) continue;
        auto& s = r->at(pos);
        uint8_t st = RING_FILLED;
        // A dead position has nothing to code; one drained and filled again is a later position
        // that its own claim codes.
        if (s.pos.load(std::memory_order_acquire) != pos ||
            !s.state.compare_exchange_strong(st, RING_CODING, std::memory_order_acq_rel))
            continue;
        code(s.p);
        s.state.store(RING_CODED, std::memory_order_release);
        return true;
    }
}

constexpr int RING_CLAIM_MAX = 16;

// Any thread: claims up to max (at most RING_CLAIM_MAX) consecutive filled positions not claimed yet, the oldest first,
// and runs code(payloads, n) once on those it took (dead positions left out; n may be 0). Returns
// the number of positions claimed, 0 when there was none.
template <typename P, typename F>
int ring_code_many(ordered_ring<P>* r, int max, F&& code) {
    if (max > RING_CLAIM_MAX) max = RING_CLAIM_MAX;
    uint64_t pos = r->next_claim.load(std::memory_order_relaxed);
    uint64_t end;
    for (;;) {
        const uint64_t filled = r->filled.load(std::memory_order_acquire);
        if (pos >= filled) return 0;
        end = pos + static_cast<uint64_t>(max) < filled ? pos + static_cast<uint64_t>(max) : filled;
        if (r->next_claim.compare_exchange_weak(pos, end, std::memory_order_acq_rel)) break;
    }
    P* took[RING_CLAIM_MAX];
    typename ordered_ring<P>::slot* slots[RING_CLAIM_MAX];
    int n = 0;
    for (uint64_t at = pos; at < end; ++at) {
        auto& s = r->at(at);
        uint8_t st = RING_FILLED;
        if (s.pos.load(std::memory_order_acquire) != at ||
            !s.state.compare_exchange_strong(st, RING_CODING, std::memory_order_acq_rel))
            continue;
        slots[n] = &s;
        took[n++] = &s.p;
    }
    code(took, n);
    for (int k = 0; k < n; ++k) slots[k]->state.store(RING_CODED, std::memory_order_release);
    return static_cast<int>(end - pos);
}

// The drainer: the payload at position pos (tail <= pos < head) once it is coded or dead, else
// null. *coded says which. For a drainer that finishes positions before it gives their slots back.
template <typename P>
P* ring_peek_at(ordered_ring<P>* r, uint64_t pos, bool* coded) {
    if (pos < r->tail || pos >= r->head) return nullptr;
    auto& s = r->at(pos);
    const uint8_t st = s.state.load(std::memory_order_acquire);
    if (st != RING_CODED && st != RING_DEAD) return nullptr;
    *coded = st == RING_CODED;
    return &s.p;
}

// The drainer: gives every slot below position pos back to the filler (each one peeked).
template <typename P>
void ring_release_to(ordered_ring<P>* r, uint64_t pos) {
    while (r->tail < pos) {
        r->at(r->tail).state.store(RING_FREE, std::memory_order_release);
        ++r->tail;
    }
}

// The drainer: the oldest position's payload once it is coded or dead, else null (still filled or
// being coded, or nothing filled). *coded says which.
template <typename P>
P* ring_peek(ordered_ring<P>* r, bool* coded) {
    if (r->tail == r->head) return nullptr;
    auto& s = r->at(r->tail);
    const uint8_t st = s.state.load(std::memory_order_acquire);
    if (st != RING_CODED && st != RING_DEAD) return nullptr;
    *coded = st == RING_CODED;
    return &s.p;
}

// The drainer: gives the peeked slot back to the filler.
template <typename P>
void ring_release(ordered_ring<P>* r) {
    r->at(r->tail).state.store(RING_FREE, std::memory_order_release);
    ++r->tail;
}

// Positions filled and not drained yet.
template <typename P>
uint64_t ring_pending(const ordered_ring<P>* r) {
    return r->head - r->tail;
}
