// The overlay wire protocol: records and the codec that builds and parses them.
// Every message starts with the 20-byte common header; integers are big-endian. Encoders append at
// a running index into the caller's buffer; decoders read at a running index and count down the
// remaining bytes, and never read past that count. The codec never logs and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

using macaddr_t = uint8_t[6];
using community_t = uint8_t[16];

constexpr size_t RYX_COMMUNITY_SIZE = 16;
constexpr uint8_t RYX_PKT_VERSION = 2;
constexpr uint8_t RYX_DEFAULT_TTL = 2;
constexpr size_t RYX_COMMON_SIZE = 20;
constexpr size_t RYX_ETH_HDR_SIZE = 14;
constexpr size_t RYX_AUTH_TOKEN_SIZE = 32;

constexpr uint8_t AF_RYX_INET = 2;
constexpr uint8_t AF_RYX_INET6 = 10;

// Overlay socket address: port in host order, address bytes in network order (IPv4 uses the first 4).
struct ryx_sock_t {
    uint8_t family;
    uint16_t port;
    uint8_t addr[16];
};

constexpr uint16_t FLAG_FROM_SUPERNODE = 0x0020;
constexpr uint16_t RYX_FLAGS_TYPE_MASK = 0x001f;
constexpr uint16_t RYX_FLAGS_BITS_MASK = 0xffe0;
constexpr uint16_t RYX_SOCKET_FLAG_IPV6 = 0x8000;

// Body flag bit 0 of REGISTER_SUPER and PEER_INFO: a local socket follows.
constexpr uint16_t RYX_BODY_FLAG_LOCAL_SOCK = 0x0001;

enum : uint8_t {
    MSG_TYPE_REGISTER = 1,
    MSG_TYPE_DEREGISTER = 2,
    MSG_TYPE_PACKET = 3,
    MSG_TYPE_REGISTER_ACK = 4,
    MSG_TYPE_REGISTER_SUPER = 5,
    MSG_TYPE_REGISTER_SUPER_ACK = 6,
    MSG_TYPE_REGISTER_SUPER_NAK = 7,
    MSG_TYPE_FEDERATION = 8,
    MSG_TYPE_PEER_INFO = 9,
    MSG_TYPE_QUERY_PEER = 10,
};

// Common header, wire form:
//   0  1  version (2)
//   1  1  ttl
//   2  2  msg_type (bits 0-4) | flags (bits 5-15)
//   4 16  community
struct ryx_common_t {
    uint8_t ttl;
    uint8_t msg_type;
    uint16_t flags;
    community_t community;
};

// Offsets below count from the start of the datagram.
// REGISTER (1), 36 bytes:      20 cookie(4)  24 srcMac  30 dstMac
struct ryx_REGISTER_t {
    uint8_t cookie[4];
    macaddr_t srcMac;
    macaddr_t dstMac;
};

// REGISTER_ACK (4), 36 bytes:  20 cookie(4)  24 dstMac  30 srcMac   (destination first)
struct ryx_REGISTER_ACK_t {
    uint8_t cookie[4];
    macaddr_t srcMac;
    macaddr_t dstMac;
};

// PACKET (3): 20 transform(2)  22 Ethernet header(14)  36 transformed payload
struct ryx_PACKET_t {
    uint16_t transform;
};

// REGISTER_SUPER (5): 20 flags  22 reg_interval  24 cookie(4)  28 edgeMac  34 auth_scheme
//   36 auth_token_size  38 auth_token  38+size local_sock (only with flags bit 0)
struct ryx_REGISTER_SUPER_t {
    uint16_t flags;
    uint8_t cookie[4];
    uint16_t reg_interval;
    macaddr_t edgeMac;
    uint16_t auth_scheme;
    uint16_t auth_token_size;
    uint8_t auth_token[RYX_AUTH_TOKEN_SIZE];
    ryx_sock_t local_sock;
};

// REGISTER_SUPER_ACK (6): 20 cookie(4)  24 edgeMac  30 lifetime  32 sock  40/52 backup_count(1)
//   41/53 backup_sock (only when backup_count != 0)
struct ryx_REGISTER_SUPER_ACK_t {
    uint8_t cookie[4];
    macaddr_t edgeMac;
    uint16_t lifetime;
    ryx_sock_t sock;
    uint8_t backup_count;
    ryx_sock_t backup_sock;
};

// QUERY_PEER (10), 32 bytes:   20 srcMac  26 targetMac
struct ryx_QUERY_PEER_t {
    macaddr_t srcMac;
    macaddr_t targetMac;
};

// PEER_INFO (9): 20 flags  22 timeout  24 mac  30 sock  38/50 local_sock (only with flags bit 0)
struct ryx_PEER_INFO_t {
    uint16_t flags;
    uint16_t timeout;
    macaddr_t mac;
    ryx_sock_t sock;
    ryx_sock_t local_sock;
};

// The two addresses of an Ethernet header, source first (the frame carries destination first).
struct ether_hdr_t {
    macaddr_t srcMac;
    macaddr_t dstMac;
};

// Primitives. Encoders return bytes appended; decoders bytes consumed (0 when too few remain, in
// which case neither counter nor the output changes).
int encode_uint8(uint8_t* base, size_t& idx, uint8_t v);
int decode_uint8(uint8_t* out, const uint8_t* base, size_t& rem, size_t& idx);
int encode_uint16(uint8_t* base, size_t& idx, uint16_t v);
int decode_uint16(uint16_t* out, const uint8_t* base, size_t& rem, size_t& idx);
int encode_uint32(uint8_t* base, size_t& idx, uint32_t v);
int decode_uint32(uint32_t* out, const uint8_t* base, size_t& rem, size_t& idx);
int encode_buf(uint8_t* base, size_t& idx, const void* p, size_t s);
int decode_buf(uint8_t* out, size_t s, const uint8_t* base, size_t& rem, size_t& idx);
int encode_mac(uint8_t* base, size_t& idx, const uint8_t* m);
int decode_mac(uint8_t* out, const uint8_t* base, size_t& rem, size_t& idx);
int encode_sock(uint8_t* base, size_t& idx, const ryx_sock_t* sock);   // -1 for an unknown family
int decode_sock(ryx_sock_t* sock, const uint8_t* base, size_t& rem, size_t& idx);

int encode_common(uint8_t* base, size_t& idx, const ryx_common_t* common);
// 20 for a whole header, less when cut short, -1 for a wrong version.
[[nodiscard]] int decode_common(ryx_common_t* out, const uint8_t* base, size_t& rem, size_t& idx);

// Message bodies: each encoder writes the whole datagram (common header first); each decoder reads
// only the body, from where decode_common stopped, after clearing its record.
int encode_REGISTER(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_t* reg);
int decode_REGISTER(ryx_REGISTER_t* reg, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);
int encode_REGISTER_ACK(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_ACK_t* reg);
int decode_REGISTER_ACK(ryx_REGISTER_ACK_t* reg, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);
int encode_PACKET(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_PACKET_t* pkt);
int decode_PACKET(ryx_PACKET_t* pkt, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);
int encode_REGISTER_SUPER(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_SUPER_t* reg);
// Returns -1 (and reads no token) when auth_token_size is larger than the 32-byte token field.
int decode_REGISTER_SUPER(ryx_REGISTER_SUPER_t* reg, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);
int encode_REGISTER_SUPER_ACK(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_SUPER_ACK_t* reg);
int decode_REGISTER_SUPER_ACK(ryx_REGISTER_SUPER_ACK_t* reg, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);
int encode_QUERY_PEER(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_QUERY_PEER_t* qp);
int decode_QUERY_PEER(ryx_QUERY_PEER_t* qp, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);
int encode_PEER_INFO(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_PEER_INFO_t* pi);
int decode_PEER_INFO(ryx_PEER_INFO_t* pi, const ryx_common_t* cmn, const uint8_t* base, size_t& rem, size_t& idx);

// Frame header helpers: frame bytes 6-11 to srcMac, 0-5 to dstMac; copy returns 14.
int decode_ETHFRAMEHDR(ether_hdr_t* eh, const uint8_t* frame);
int copy_ETHFRAMEHDR(uint8_t* dst, const uint8_t* src);
