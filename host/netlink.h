// Interface configuration through rtnetlink (libmnl): addresses of either family, MTU, MAC and
// link state, each one request the kernel acknowledges. No program is run and no output parsed.
// Every function returns 0, or -1 with errno set to the kernel's answer (ENODEV for an unknown
// interface, EINVAL for a value it refuses); none of them logs, so callers word their own lines.
#pragma once

#include <cstdint>

// Adds `addr` (4 bytes for AF_INET, 16 for AF_INET6, network order) with the prefix length to the
// interface, or replaces the entry it already has for that address. An IPv4 address also gets the
// broadcast address of its prefix, as the classic configuration tools set it. (A build without
// libmnl has one IPv4 address per interface: a second replaces the first.)
int netlink_add_address(const char* ifname, int family, const void* addr, unsigned prefix_len);
// The same from text ("10.1.2.3", "fd00::1"); EINVAL when `text` is no address of `family`.
int netlink_add_address_text(const char* ifname, int family, const char* text, unsigned prefix_len);
int netlink_set_mtu(const char* ifname, int mtu);
int netlink_set_mac(const char* ifname, const uint8_t mac[6]);
int netlink_set_up(const char* ifname);
// The first IPv4 address the interface has, network order; ENOENT when it has none.
int netlink_get_ipv4(const char* ifname, uint32_t* addr);
// The prefix length of a contiguous IPv4 netmask given in network order, or -1 for another.
int netlink_ipv4_prefix_len(uint32_t mask);
