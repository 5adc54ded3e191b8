// The counters of the threads that carry frames, folded into the context the console reads: the
// sums are exact whenever the folds run, and the last contact follows only what was heard since.
#include "forwarding/data_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/edge.h"

namespace {

struct fold_fixture {
    std::unique_ptr<edge_context_t> eee = std::make_unique<edge_context_t>();
    fold_fixture() { edge_init(eee.get()); }
    ~fold_fixture() { edge_shutdown(eee.get()); }
    fold_fixture(const fold_fixture&) = delete;
    fold_fixture& operator=(const fold_fixture&) = delete;
};

TEST(DataCounts, FoldAddsWhatEachRecordGainedSinceTheLastFold) {
    fold_fixture f;
    edge_context_t* const e = f.eee.get();
    e->p2p_tx = {10, 100, 7};   // counted by the control thread before: kept, and added to
    e->super_rx = {4, 0, 0};
    e->transops[TRANSOP_SLOT_TWOFISH].tx_cnt = 5;
    data_counts_t a, b;
    data_counts_seen_t sa{}, sb{};
    data_count_path(&a, DATA_P2P_TX, 60);
    data_count_path(&a, DATA_P2P_TX, 40);
    data_count_path(&b, DATA_P2P_TX, 1);
    data_count_path(&b, DATA_SUPER_TX, 82);
    data_count_frame(&a, true, TRANSOP_SLOT_TWOFISH);
    data_count_frame(&b, false, TRANSOP_SLOT_GCM);
    data_count_frame(&b, true, TRANSOP_SLOTS);   // no such slot: ignored, not written past the table
    data_count_contact(&b, true, 1000);
    data_count_path(&b, DATA_SUPER_RX, 50);
    data_counts_fold(&a, &sa, e);
    data_counts_fold(&b, &sb, e);
    EXPECT_EQ(e->p2p_tx.packets, 13u);
    EXPECT_EQ(e->p2p_tx.window_bytes, 201u);
    EXPECT_EQ(e->p2p_tx.byte_rate, 7u) << "the rate is the timer's";
    EXPECT_EQ(e->super_tx.packets, 1u);
    EXPECT_EQ(e->super_tx.window_bytes, 82u);
    EXPECT_EQ(e->super_rx.packets, 5u);
    EXPECT_EQ(e->transops[TRANSOP_SLOT_TWOFISH].tx_cnt, 6u);
    EXPECT_EQ(e->transops[TRANSOP_SLOT_GCM].rx_cnt, 1u);
    EXPECT_EQ(e->last_super, 1000);
    EXPECT_EQ(e->last_p2p, 0);

    // A second fold adds only what came since; the timer may have emptied the window meanwhile.
    e->p2p_tx.window_bytes = 0;
    data_counts_fold(&a, &sa, e);
    EXPECT_EQ(e->p2p_tx.packets, 13u);
    EXPECT_EQ(e->p2p_tx.window_bytes, 0u);
    data_count_path(&a, DATA_P2P_TX, 9);
    data_counts_fold(&a, &sa, e);
    data_counts_fold(&b, &sb, e);
    EXPECT_EQ(e->p2p_tx.packets, 14u);
    EXPECT_EQ(e->p2p_tx.window_bytes, 9u);
}

// The registration resets the last contacts; a record's older contact must not bring them back,
// and a record never moves them backwards.
TEST(DataCounts, LastContactFollowsOnlyWhatWasHeardSinceTheLastFold) {
    struct step_t {
        bool heard;      // a PACKET through the supernode before this fold
        time_t at;
        time_t reset;    // -1: none; else the control thread sets last_super to it before the fold
        time_t expect;
    };
    const step_t steps[] = {
        {true, 100, -1, 100},
        {false, 0, 0, 0},      // reset: stays 0 though the record still says 100
        {false, 0, -1, 0},
        {true, 100, -1, 100},  // a PACKET in that same second again
        {true, 90, 150, 150},  // the record's newest is 100, older than what the context holds
        {true, 160, -1, 160},
    };
    fold_fixture f;
    edge_context_t* const e = f.eee.get();
    data_counts_t c;
    data_counts_seen_t seen{};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const step_t& s = steps[i];
        if (s.heard) {
            data_count_contact(&c, true, s.at);
            data_count_path(&c, DATA_SUPER_RX, 10);
        }
        if (s.reset >= 0) e->last_super = s.reset;
        data_counts_fold(&c, &seen, e);
        EXPECT_EQ(e->last_super, s.expect);
        EXPECT_EQ(e->last_p2p, 0);
    }
}

// Writers on their own threads while the control thread folds as often as it can: nothing is
// lost or counted twice (and ThreadSanitizer sees no shared write).
TEST(DataCounts, ConcurrentWritersAndFoldsSumExactly) {
    constexpr int WRITERS = 4;
    constexpr uint32_t PER = 50000;
    fold_fixture f;
    edge_context_t* const e = f.eee.get();
    std::vector<std::unique_ptr<data_counts_t>> rec;
    std::vector<data_counts_seen_t> seen(WRITERS, data_counts_seen_t{});
    for (int w = 0; w < WRITERS; ++w) rec.push_back(std::make_unique<data_counts_t>());
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            data_counts_t* const c = rec[static_cast<size_t>(w)].get();
            for (uint32_t i = 1; i <= PER; ++i) {
                data_count_contact(c, false, static_cast<time_t>(i));
                data_count_path(c, DATA_P2P_RX, 3);
                data_count_frame(c, false, TRANSOP_SLOT_NULL);
            }
            done.fetch_add(1);
        });
    }
    uint32_t folds = 0;
    time_t last = 0;
    while (done.load() < WRITERS) {
        for (int w = 0; w < WRITERS; ++w) data_counts_fold(rec[static_cast<size_t>(w)].get(), &seen[static_cast<size_t>(w)], e);
        EXPECT_GE(e->last_p2p, last) << "the contact went backwards";
        last = e->last_p2p;
        ++folds;
    }
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < WRITERS; ++w) data_counts_fold(rec[static_cast<size_t>(w)].get(), &seen[static_cast<size_t>(w)], e);
    EXPECT_GT(folds, 0u);
    EXPECT_EQ(e->p2p_rx.packets, WRITERS * PER);
    EXPECT_EQ(e->p2p_rx.window_bytes, 3 * WRITERS * PER);
    EXPECT_EQ(e->transops[TRANSOP_SLOT_NULL].rx_cnt, WRITERS * PER);
    EXPECT_EQ(e->last_p2p, static_cast<time_t>(PER));
}

}  // namespace
