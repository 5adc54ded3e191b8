// The ordered ring under churn: coding threads that take random times, claiming one position or
// several at once, dead slots among the coded ones, a ring small enough to wrap many times, and a
// drainer that gives slots back at once or only after a run of them (as the outbound one does,
// once their datagrams are sent). Every position is drained exactly once and in order, every
// filled one coded exactly once before it is drained, no dead one coded, and no payload touched
// by its coder after it was handed on.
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
        int many;     // positions per claim (1: ring_code_one)
        int lag;      // slots given back in runs of this many (0: each as it is drained)
    } const cases[] = {{4, 0, 1, 0}, {4, 3, 1, 0}, {64, 1, 1, 0}, {64, 3, 1, 0}, {16, 6, 1, 0},
                       {8, 3, 3, 0}, {128, 3, 3, 64}, {16, 2, 16, 5}, {4, 6, 2, 4}};
    constexpr uint64_t ITEMS = 40000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.coders << " coders, " << c.many
                                        << " per claim, given back by " << c.lag);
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
        auto code_some = [&] {
            if (c.many == 1) return ring_code_one(&ring, code);
            return ring_code_many(&ring, c.many, [&](item* const* took, int n) {
                       for (int k = 0; k < n; ++k) code(*took[k]);
                   }) > 0;
        };
        std::vector<std::thread> coders;
        for (int t = 0; t < c.coders; ++t)
            coders.emplace_back([&] {
                while (!done.load(std::memory_order_acquire))
                    if (!code_some()) std::this_thread::yield();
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
                item* it = c.lag ? ring_peek_at(&ring, next_drain, &coded) : ring_peek(&ring, &coded);
                if (it == nullptr) {
                    if (ring_pending(&ring) == ring.size && ring.tail < next_drain) {
                        ring_release_to(&ring, next_drain);   // full of drained slots: a run ends early
                        break;
                    }
                    if (ring_pending(&ring) == ring.size || next_fill == ITEMS) {
                        if (!code_some()) std::this_thread::yield();
                        continue;
                    }
                    break;
                }
                in_order = in_order && it->seq == next_drain;
                coded_right = coded_right && coded == !it->dead &&
                              (it->dead ? it->coded_seq == UINT64_MAX : it->coded_seq == it->seq);
                ++next_drain;
                if (c.lag == 0)
                    ring_release(&ring);
                else if (next_drain % uint64_t(c.lag) == 0 || next_drain == ITEMS)
                    ring_release_to(&ring, next_drain);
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
