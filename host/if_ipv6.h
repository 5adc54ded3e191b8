// An IPv6 address on an interface, from the text of an -a option (no child process).
#pragma once

#include <cstddef>

// Parses "2001:db8::1" or "2001:db8::1/64" (the prefix length 0 to 128, 64 when absent).
// 0 when the text is such an address, -1 otherwise.
[[nodiscard]] int ipv6_prefix_parse(const char* text, unsigned char addr[16], unsigned* prefix_len);
// Adds the address with its prefix length to the interface named ifname (netlink_add_address).
// 0, or -1 with errno set (EINVAL for a text that is no such address).
[[nodiscard]] int if_add_ipv6(const char* ifname, const char* text);
