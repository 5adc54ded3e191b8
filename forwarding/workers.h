// Data workers: threads that run the transform over the frames of one batch at once. The control
// thread (the event loop) prepares each frame (filter, look-up, header, counters: everything that
// reads or changes the peer tables and the transform choice) and hands the batch's transform calls
// here; while the helpers run them it sends or writes the batch before, then takes part in what is
// left, and counts, sends and writes in the batch's order. The workers touch nothing but the jobs
// they are given, so no lock is taken per frame, and a flow's frames leave in the order they came.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>


// One transform call of a batch: run(arg) encodes or decodes one frame into its own buffer.
struct code_job {
    void (*run)(void* arg);
    void* arg;
};

struct worker_pool {
    int workers = 1;   // threads doing jobs, the control thread included
    std::vector<pthread_t> threads;
    std::mutex lock;                 // for sleeping helpers only
    std::condition_variable wake;
    int sleepers = 0;                // under lock
    bool stopping = false;           // under lock
    uint64_t generation = 0;         // the control thread's count of batches
    std::atomic<uint64_t> published{0};   // the latest batch handed out
    std::atomic<uint64_t> open{0};        // the batch helpers may still join, 0: none
    std::atomic<code_job*> jobs{nullptr};
    std::atomic<int> njobs{0};
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> busy{0};        // helpers inside a batch
    bool running = false;            // the control thread's: a submitted batch not waited for
};

// Starts workers - 1 helper threads. Returns the number of workers running (1 when no thread could
// be started: then everything runs on the control thread).
int worker_pool_start(worker_pool* p, int workers);
void worker_pool_stop(worker_pool* p);
// Runs every job, in parallel when there are helpers and enough jobs to share; returns when all
// are done.
void worker_pool_run(worker_pool* p, code_job* jobs, int n);
// worker_pool_run in two halves, so that the control thread can do other work while the helpers
// run the jobs: submit hands them out (after finishing any batch still running; with no helpers,
// or too few jobs to share, it runs them itself before it returns), wait takes part in what is
// left and returns when all are done. One batch runs at a time; wait without one returns at once.
// The jobs and what they touch belong to the helpers from submit until wait returns.
void worker_pool_submit(worker_pool* p, code_job* jobs, int n);
void worker_pool_wait(worker_pool* p);
