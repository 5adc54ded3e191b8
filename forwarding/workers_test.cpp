// The worker pool under churn: every job of every batch runs exactly once, the batch is complete
// when run returns, and nothing of a batch is touched after it, whether the helpers are spinning,
// asleep or waking late.
#include "forwarding/workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

struct counted {
    std::atomic<int> runs{0};
    int batch = -1;
    std::atomic<int>* late_touch = nullptr;   // set while the batch is open, cleared after
};

void run_counted(void* arg) {
    auto* c = static_cast<counted*>(arg);
    c->runs.fetch_add(1);
    if (c->late_touch == nullptr) c->runs.fetch_add(1000);   // touched after its batch closed
}

TEST(WorkerPool, EveryJobRunsOnceAndTheBatchIsDoneOnReturn) {
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(workers);
        worker_pool pool;
        ASSERT_EQ(worker_pool_start(&pool, workers), workers);
        std::vector<counted> items(64);
        std::vector<code_job> jobs(64);
        std::atomic<int> open{1};
        for (int batch = 0; batch < 3000; ++batch) {
            const int n = 1 + (batch * 37) % 64;
            for (int i = 0; i < n; ++i) {
                items[size_t(i)].runs.store(0);
                items[size_t(i)].batch = batch;
                items[size_t(i)].late_touch = &open;
                jobs[size_t(i)] = {run_counted, &items[size_t(i)]};
            }
            worker_pool_run(&pool, jobs.data(), n);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(items[size_t(i)].runs.load(), 1) << "batch " << batch << " job " << i;
                items[size_t(i)].late_touch = nullptr;
            }
            if (batch % 500 == 0) usleep(2000);   // long enough for the helpers to fall asleep
        }
        worker_pool_stop(&pool);
        for (const counted& c : items) EXPECT_LT(c.runs.load(), 1000);
    }
}

}  // namespace
