// The kernel's neighbour table (ARP for IPv4, neighbour discovery for IPv6) of one interface, read
// with one rtnetlink dump: which overlay addresses the host has learnt for which peer MAC.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NEIGH_MAX_ENTRIES = 1024;   // read at most this many; a listing, not a route table

struct neigh_entry_t {
    uint8_t mac[6];
    int family;       // AF_INET or AF_INET6
    char addr[48];    // the address as text
};

// Fills out (capacity cap) with the reachable, stale or permanent entries of the interface named
// ifname that have a link-layer address; returns how many, or -1 with errno set.
int neigh_dump(const char* ifname, neigh_entry_t* out, size_t cap);
