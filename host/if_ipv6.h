// An IPv6 address on an interface, set through the kernel's ioctl (no child process).
#pragma once

#include <cstddef>

// Parses "2001:db8::1" or "2001:db8::1/64" (the prefix length 0 to 128, 64 when absent).
// 0 when the text is such an address, -1 otherwise.
[[nodiscard]] int ipv6_prefix_parse(const char* text, unsigned char addr[16], unsigned* prefix_len);
// Adds the address with its prefix length to the interface named ifname. 0, or -1 with errno set.
[[nodiscard]] int if_add_ipv6(const char* ifname, const char* text);
