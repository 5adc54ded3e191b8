// Host-name lookups on a worker thread, one detached thread per lookup. The job record is the only
// thing the two threads share: the worker writes status and address, then publishes them with the
// release store of done; the loop reads them only after an acquire load has seen done set.
#include "host/resolver.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "ryx";

struct resolver_job {
    std::atomic<int> refs{2};        // the loop's hold and the worker's
    std::atomic<bool> done{false};
    int fd = -1;                     // eventfd; closed with the job
    resolver_lookup_fn lookup = nullptr;
    char host[RESOLVER_HOST_SIZE] = {};
    int status = RESOLVE_FAILED;
    ryx_sock_t addr = {};
};

namespace {

resolver_lookup_fn lookup_override = nullptr;   // set by tests only, from the loop's thread

void release(resolver_job* job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (job->fd >= 0) ::close(job->fd);
    delete job;
}

extern "C" void* lookup_worker(void* arg) {
    auto* job = static_cast<resolver_job*>(arg);
    ryx_sock_t addr{};
    const int status = job->lookup(job->host, &addr);
    job->addr = addr;
    job->status = status;
    job->done.store(true, std::memory_order_release);
    const uint64_t one = 1;
    const ssize_t n = ::write(job->fd, &one, sizeof(one));   // only wakes the loop; a failure costs a turn
    (void)n;
    release(job);
    return nullptr;
}

}  // namespace

int resolver_lookup_system(const char* host, ryx_sock_t* addr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return RESOLVE_FAILED;
    const int status = sock_addr_from_addrinfo(addr, res) == 0 ? RESOLVE_OK : RESOLVE_NO_IPV4;
    ::freeaddrinfo(res);
    return status;
}

void resolver_set_lookup(resolver_lookup_fn fn) { lookup_override = fn; }

int resolver_start(resolver_t* r, const char* host) {
    if (r->job != nullptr) return 1;

    auto* job = new (std::nothrow) resolver_job;
    if (job == nullptr) {
        TRACE(TRACE_WARNING, "Cannot look up %s: out of memory", host);
        return -1;
    }
    std::snprintf(job->host, sizeof(job->host), "%s", host);
    job->lookup = lookup_override != nullptr ? lookup_override : resolver_lookup_system;
    job->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->fd < 0) {
        TRACE(TRACE_WARNING, "Cannot look up %s: eventfd: %s", host, strerror(errno));
        delete job;
        return -1;
    }

    // The worker blocks every signal, so SIGTERM and SIGHUP always reach the loop's thread and
    // interrupt its select.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, lookup_worker, job);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        TRACE(TRACE_WARNING, "Cannot look up %s: no worker thread: %s", host, strerror(rc));
        ::close(job->fd);
        delete job;
        return -1;
    }
    r->job = job;
    return 0;
}

int resolver_take(resolver_t* r, resolver_answer_t* out) {
    resolver_job* job = r->job;
    if (job == nullptr || !job->done.load(std::memory_order_acquire)) return 0;
    out->status = job->status;
    out->addr = job->addr;
    std::memcpy(out->host, job->host, sizeof(out->host));
    r->job = nullptr;
    release(job);
    return 1;
}

bool resolver_busy(const resolver_t* r) { return r->job != nullptr; }

int resolver_fd(const resolver_t* r) { return r->job != nullptr ? r->job->fd : -1; }

void resolver_abandon(resolver_t* r) {
    if (r->job == nullptr) return;
    release(r->job);
    r->job = nullptr;
}
