// The data workers (see workers.h). A batch is published by bumping the generation; every thread,
// the control thread too, then takes jobs by an atomic index until none is left. Helpers spin a
// little while batches keep coming and sleep on a condition variable when they stop, so a busy
// tunnel pays no system call per batch and an idle edge burns no CPU.
//
// Joining: a helper first counts itself in `busy`, then checks that the batch it saw is still
// open. The control thread closes a batch once all its jobs are done, then waits for `busy` to
// drop to zero. Both sides use sequentially consistent operations, so either the helper sees the
// batch closed and takes nothing, or the control thread sees it busy and waits: no helper can be
// inside a batch whose jobs the control thread has started to rewrite.
#include "forwarding/workers.h"



namespace {

// Below this many jobs the control thread does them alone: waking helpers costs more than a few
// frames' cipher work, and a helper descheduled in the middle of one holds the whole batch up.
constexpr int MIN_SHARED_JOBS = 8;
constexpr int SPIN_ROUNDS = 1000;   // polls of the generation before a helper sleeps (some µs)

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void take_jobs(worker_pool* p) {
    code_job* const jobs = p->jobs.load();
    const int n = p->njobs.load();
    for (;;) {
        const int i = p->next.fetch_add(1);
        if (i >= n) return;
        jobs[i].run(jobs[i].arg);
        p->done.fetch_add(1);
    }
}

void* helper(void* arg) {
    auto* p = static_cast<worker_pool*>(arg);
    uint64_t seen = 0;
    for (;;) {
        uint64_t g = p->published.load();
        for (int spin = 0; g == seen && spin < SPIN_ROUNDS; ++spin) {
            cpu_relax();
            g = p->published.load();
        }
        if (g == seen) {
            std::unique_lock<std::mutex> hold(p->lock);
            ++p->sleepers;
            p->wake.wait(hold, [&] { return p->stopping || p->published.load() != seen; });
            --p->sleepers;
            if (p->stopping) return nullptr;
            g = p->published.load();
        }
        seen = g;
        p->busy.fetch_add(1);
        if (p->open.load() == g) take_jobs(p);
        p->busy.fetch_sub(1);
    }
}

}  // namespace

int worker_pool_start(worker_pool* p, int workers) {
    p->workers = 1;
    p->stopping = false;
    p->threads.reserve(static_cast<size_t>(workers));
    for (int i = 1; i < workers; ++i) {
        // A thread the system refuses leaves fewer workers, never none: the control thread works too.
        pthread_t t;
        if (pthread_create(&t, nullptr, helper, p) != 0) break;
        p->threads.push_back(t);
        ++p->workers;
    }
    return p->workers;
}

void worker_pool_stop(worker_pool* p) {
    worker_pool_wait(p);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->stopping = true;
    }
    p->wake.notify_all();
    for (pthread_t t : p->threads) pthread_join(t, nullptr);
    p->threads.clear();
    p->workers = 1;
}

void worker_pool_submit(worker_pool* p, code_job* jobs, int n) {
    worker_pool_wait(p);
    if (n <= 0) return;
    if (p->workers <= 1 || n < MIN_SHARED_JOBS) {
        for (int i = 0; i < n; ++i) jobs[i].run(jobs[i].arg);
        return;
    }
    p->jobs.store(jobs);
    p->njobs.store(n);
    p->done.store(0);
    p->next.store(0);
    const uint64_t g = ++p->generation;
    p->open.store(g);
    p->published.store(g);
    p->running = true;
    bool sleeping;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        sleeping = p->sleepers > 0;
    }
    if (sleeping) p->wake.notify_all();
}

void worker_pool_wait(worker_pool* p) {
    if (!p->running) return;
    p->running = false;
    take_jobs(p);
    const int n = p->njobs.load();
    while (p->done.load() < n) cpu_relax();
    p->open.store(0);
    while (p->busy.load() > 0) cpu_relax();
}

void worker_pool_run(worker_pool* p, code_job* jobs, int n) {
    worker_pool_submit(p, jobs, n);
    worker_pool_wait(p);
}
