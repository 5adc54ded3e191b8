// The ordered ring under churn: coding threads that take random times, dead slots among the coded
// ones, a ring small enough to wrap many times. Every position is drained exactly once and in
// order, every filled one coded exactly once before it is drained, no dead one coded, and no
// payload touched by its coder after it was handed on.
#include "forwarding/ordered_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

struct item {
    uint64_t seq = 0;
    bool dead = false;
    uint64_t coded_seq = UINT64_MAX;   // what the coder saw
    int coder_delay = 0;
};

void busy(int rounds) {
    for (int i = 0; i < rounds; ++i) asm volatile("" ::: "memory");
}

TEST(OrderedRing, ChurnDrainsEverySlotOnceInOrder) {
    struct {
        size_t slots;
        int coders;   // threads beside the filler, which codes too when the oldest is not ready
    } const cases[] = {{4, 0}, {4, 3}, {64, 1}, {64, 3}, {16, 6}};
    constexpr uint64_t ITEMS = 40000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.coders << " coders");
        ordered_ring<item> ring;
        ASSERT_EQ(ring_init(&ring, c.slots), 0);
        std::vector<std::atomic<int>> codes(ITEMS);
        std::vector<bool> was_dead(ITEMS, false);
        std::atomic<bool> done{false};
        auto code = [&](item& it) {
            busy(it.coder_delay);
            codes[it.seq].fetch_add(1, std::memory_order_relaxed);
            it.coded_seq = it.seq;
        };
        std::vector<std::thread> coders;
        for (int t = 0; t < c.coders; ++t)
            coders.emplace_back([&] {
                while (!done.load(std::memory_order_acquire))
                    if (!ring_code_one(&ring, code)) std::this_thread::yield();
            });
        std::mt19937 rng(static_cast<uint32_t>(c.slots * 31 + size_t(c.coders)));
        uint64_t next_fill = 0, next_drain = 0;
        bool in_order = true, coded_right = true;
        while (next_drain < ITEMS) {
            // Fill a random run, then drain what is ready (coding the oldest if nothing is).
            for (int burst = int(rng() % 8); burst >= 0 && next_fill < ITEMS; --burst) {
                item* it = ring_reserve(&ring);
                if (it == nullptr) break;
                it->seq = next_fill;
                it->dead = rng() % 7 == 0;
                was_dead[next_fill] = it->dead;
                it->coded_seq = UINT64_MAX;
                it->coder_delay = rng() % 5 == 0 ? int(rng() % 20000) : int(rng() % 200);
                ring_fill(&ring, !it->dead);
                ++next_fill;
            }
            for (;;) {
                bool coded = false;
                item* it = ring_peek(&ring, &coded);
                if (it == nullptr) {
                    if (ring_pending(&ring) == ring.size || next_fill == ITEMS) {
                        if (!ring_code_one(&ring, code)) std::this_thread::yield();
                        continue;
                    }
                    break;
                }
                in_order = in_order && it->seq == next_drain;
                coded_right = coded_right && coded == !it->dead &&
                              (it->dead ? it->coded_seq == UINT64_MAX : it->coded_seq == it->seq);
                ring_release(&ring);
                ++next_drain;
                if (next_drain == ITEMS) break;
            }
        }
        done.store(true, std::memory_order_release);
        for (std::thread& t : coders) t.join();
        EXPECT_TRUE(in_order) << "a position was drained out of order";
        EXPECT_TRUE(coded_right) << "a slot was drained before its coding or with the wrong state";
        uint64_t wrong = 0, dead = 0;
        for (uint64_t i = 0; i < ITEMS; ++i) {
            if (was_dead[i]) ++dead;
            if (codes[i].load() != (was_dead[i] ? 0 : 1)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "positions not coded exactly once (dead ones: never)";
        EXPECT_GT(dead, 0u);
        EXPECT_EQ(ring_pending(&ring), 0u);
    }
}

}  // namespace
