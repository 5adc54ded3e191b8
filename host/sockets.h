// UDP sockets and the text forms of addresses. open_socket and sendto_sock log their own failures;
// the text helpers write into caller-owned buffers and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wire/codec.h"

using macstr_t = char[32];
using sockstr_t = char[64];

[[nodiscard]] int open_socket(int local_port, int bind_any);
// Lanes: n sockets on one UDP port (SO_REUSEPORT), fds[0] first, bound as open_socket binds one
// (local_port 0: the port the kernel picks, the same for all). Every datagram a member sends
// leaves from that port, so a peer sees one socket whichever lane sent. The kernel hands each
// received datagram to a member by the hash of its addresses and ports: all datagrams of one peer
// reach one member, in order, and several peers spread over the members. n of 1 is open_socket
// exactly (no sharing). 0, or -1 (logged) with nothing left open; a port that open_socket would be
// refused is refused.
[[nodiscard]] int open_socket_group(int local_port, int bind_any, int n, int* fds);
int sendto_sock(int sock_fd, const void* pktbuf, size_t pktsize, const ryx_sock_t* dest);
// sendto_sock with this one datagram's IPv4 time-to-live set to ttl; the socket's own setting is
// back in place afterwards. An IPv6 destination, or a socket that refuses the setting, gets the
// datagram as sendto_sock sends it.
int sendto_sock_ttl(int sock_fd, const void* pktbuf, size_t pktsize, const ryx_sock_t* dest, int ttl);
int fill_sockaddr(struct sockaddr* addr, size_t addrlen, const ryx_sock_t* sock);
// The kernel's address form and the overlay's, both ways. sock_from_sockaddr returns 0, or -1 (and
// a zeroed record) for a family the overlay does not carry; sock_to_sockaddr returns the length to
// hand the kernel, or 0 when the record has no address this host can send to.
int sock_from_sockaddr(ryx_sock_t* out, const sockaddr_storage* sa, socklen_t len);
socklen_t sock_to_sockaddr(sockaddr_storage* out, const ryx_sock_t* sock);
// The local address the host would send from towards dest, with port 0: connect() on a datagram
// socket only picks the route, nothing is sent. 0, or -1 after logging the step that failed.
int sock_local_towards(const ryx_sock_t* dest, ryx_sock_t* out);
// An IPv6 address in text, bare or in brackets ("2001:db8::1", "[2001:db8::1]"), into a record with
// port 0; a v4-mapped one gives the plain IPv4 record. 0, or -1 with out untouched.
int sock_from_ipv6_text(ryx_sock_t* out, const char* text);
// A dotted IPv4 address (exactly that, nothing after it) or an IPv6 one as above. 0 or -1.
int sock_from_ip_text(ryx_sock_t* out, const char* text);
// The first IPv4 address of a resolver's answer, or else its first IPv6 one, into sock's family
// and address bytes; the port is left as it is. IPv4 first: a name that has both kinds of record
// keeps reaching the supernode it reached before this host spoke IPv6. 0, or -1 when the answer
// holds neither.
int sock_addr_from_addrinfo(ryx_sock_t* sock, const struct addrinfo* answer);
int sock_equal(const ryx_sock_t* a, const ryx_sock_t* b);   // 0 equal, 1 different
char* sock_to_cstr(char* out, const ryx_sock_t* sock);      // out is a sockstr_t, or null
char* macaddr_str(char* buf, const uint8_t* mac);           // buf is a macstr_t
char* intoa(uint32_t addr, char* buf, uint16_t bufLen);     // addr in host order

// Small helpers that none of the edge's own paths call.
int mac_is_multicast(const uint8_t* mac);
int mac_from_text(uint8_t* mac, const char* text);
void hex_dump(const uint8_t* buf, size_t len);
const char* msg_type_name(int msg_type);
