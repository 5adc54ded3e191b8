// The interface's stable identity: without -m, the TAP device's MAC address is derived from this
// machine's id (/etc/machine-id), the community and the interface name, so a restarted edge comes
// back with the address its peers' ARP caches still hold. The machine id is the key of a keyed
// hash (SipHash-2-4), never the data, so the address on the wire does not reveal it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char EDGE_MACHINE_ID_PATH[] = "/etc/machine-id";

// SipHash-2-4 of `data` under the 16-byte `key`.
uint64_t edge_siphash24(const uint8_t key[16], const uint8_t* data, size_t len);

// Reads the 32 hex digits of a machine-id file into 16 bytes; -1 when missing or malformed.
[[nodiscard]] int edge_read_machine_key(const char* path, uint8_t key[16]);

// The derived address: locally administered, unicast, a function of exactly these three inputs
// (the community as its 16-byte field, the interface name as given).
void edge_derive_mac(const uint8_t key[16], const uint8_t community[16], const char* device_name, uint8_t mac[6]);

// The default UDP port, derived from the same inputs under another label, so a restarted edge
// comes back on the socket its peers still send to. Below the kernel's ephemeral range
// (32768-60999), so the sockets the system hands out do not take it.
constexpr uint16_t EDGE_DERIVED_PORT_FIRST = 20000;
constexpr uint16_t EDGE_DERIVED_PORT_LAST = 32767;
uint16_t edge_derive_port(const uint8_t key[16], const uint8_t community[16], const char* device_name);
