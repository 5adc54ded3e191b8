// Host-name lookups off the event loop. A resolver runs at most one lookup at a time: a worker
// thread asks the system resolver (IPv4 first, else IPv6) about a copy of the name and leaves the answer in a
// job record that it and the loop share, then makes the job's descriptor readable. The loop polls
// for the answer; the worker touches nothing but its job, so every piece of edge state keeps the
// loop as its only owner. A job is freed by whichever side lets go of it last, so the loop may
// abandon a lookup (a newer one, or shutdown) without waiting for a slow resolver.
#pragma once

#include <cstdint>

#include "wire/codec.h"

struct resolver_job;

struct resolver_t {
    resolver_job* job;   // the lookup in flight, or answered and not yet taken; null when idle
};

constexpr int RESOLVE_OK = 0;
constexpr int RESOLVE_FAILED = 1;    // the resolver knows no such name (or could not be asked)
constexpr int RESOLVE_NO_IPV4 = 2;   // it answered, but with no IPv4 or IPv6 address

constexpr unsigned RESOLVER_HOST_SIZE = 48;

struct resolver_answer_t {
    int status;                        // one of RESOLVE_*
    ryx_sock_t addr;                   // family and address, port 0; valid with RESOLVE_OK
    char host[RESOLVER_HOST_SIZE];     // the name that was looked up
};

// Starts looking up host. 0 when started; 1 when a lookup is already in flight (left as it is);
// -1 (logged) when no worker could be started.
[[nodiscard]] int resolver_start(resolver_t* r, const char* host);
// 1 with the answer once the lookup has finished, which leaves the resolver idle; 0 otherwise.
int resolver_take(resolver_t* r, resolver_answer_t* out);
bool resolver_busy(const resolver_t* r);
// Readable once the answer is in, so the loop wakes for it; -1 when idle.
int resolver_fd(const resolver_t* r);
// Forgets the lookup in flight; its worker frees the job when the system resolver returns.
void resolver_abandon(resolver_t* r);

// One synchronous lookup, as the worker runs it: RESOLVE_* and the address (family and address
// bytes; the port is left alone). A name with both kinds of record gives its IPv4 address.
using resolver_lookup_fn = int (*)(const char* host, ryx_sock_t* addr);
int resolver_lookup_system(const char* host, ryx_sock_t* addr);
// Test seam: lookups started from now on use fn (null: the system resolver).
void resolver_set_lookup(resolver_lookup_fn fn);
