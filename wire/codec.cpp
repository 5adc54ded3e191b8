// The overlay codec: big-endian primitives, the socket and common-header forms, and one encoder and
// one decoder per message body. It only moves bytes: it never logs, never allocates and never looks
// at what a field means. Every read is checked against the remaining count before it happens, so a
// short datagram leaves fields untouched instead of reading past its end.
#include "wire/codec.h"

#include <cstring>

namespace {

constexpr size_t COOKIE_SIZE = 4;
constexpr size_t MAC_SIZE = 6;
constexpr size_t SOCK_V4_WIRE = 8;
constexpr size_t SOCK_V6_WIRE = 20;

static_assert(sizeof(macaddr_t) == MAC_SIZE);
static_assert(sizeof(community_t) == RYX_COMMUNITY_SIZE);
static_assert(RYX_COMMON_SIZE == 1 + 1 + 2 + RYX_COMMUNITY_SIZE);
static_assert(SOCK_V4_WIRE == 2 + 2 + 4 && SOCK_V6_WIRE == 2 + 2 + 16);
static_assert(sizeof(ryx_sock_t::addr) == 16);

// Whole-datagram sizes of the fixed layouts and the bounds of the variable ones; a socket field is
// the only thing that varies, so each bound is the v4 form plus the v6 growth per socket field.
constexpr size_t SOCK_V6_GROWTH = SOCK_V6_WIRE - SOCK_V4_WIRE;
constexpr size_t REGISTER_WIRE = RYX_COMMON_SIZE + COOKIE_SIZE + 2 * MAC_SIZE;
constexpr size_t QUERY_PEER_WIRE = RYX_COMMON_SIZE + 2 * MAC_SIZE;
constexpr size_t PACKET_MIN_WIRE = RYX_COMMON_SIZE + 2 + RYX_ETH_HDR_SIZE;
constexpr size_t REGISTER_SUPER_MIN_WIRE = RYX_COMMON_SIZE + 2 + 2 + COOKIE_SIZE + MAC_SIZE + 2 + 2;
constexpr size_t REGISTER_SUPER_ACK_MIN_WIRE =
    RYX_COMMON_SIZE + COOKIE_SIZE + MAC_SIZE + 2 + SOCK_V4_WIRE + 1;
constexpr size_t PEER_INFO_MIN_WIRE = RYX_COMMON_SIZE + 2 + 2 + MAC_SIZE + SOCK_V4_WIRE;
static_assert(REGISTER_WIRE == 36 && QUERY_PEER_WIRE == 32 && PACKET_MIN_WIRE == 36);
// The largest control message the edge builds is REGISTER_SUPER with an IPv6 local socket.
static_assert(REGISTER_SUPER_MIN_WIRE == 38 && REGISTER_SUPER_MIN_WIRE + SOCK_V6_WIRE == 58);
static_assert(REGISTER_SUPER_ACK_MIN_WIRE == 41 &&
              REGISTER_SUPER_ACK_MIN_WIRE + SOCK_V6_GROWTH + SOCK_V6_WIRE == 73);
static_assert(PEER_INFO_MIN_WIRE == 38 && PEER_INFO_MIN_WIRE + SOCK_V6_GROWTH + SOCK_V6_WIRE == 70);

}  // namespace

// ---- primitives ----

int encode_uint8(uint8_t* base, size_t& idx, uint8_t v) {
    base[idx] = v;
    idx += 1;
    return 1;
}

int decode_uint8(uint8_t* out, const uint8_t* base, size_t& rem, size_t& idx) {
    if (rem < 1) return 0;
    *out = base[idx];
    idx += 1;
    rem -= 1;
    return 1;
}

int encode_uint16(uint8_t* base, size_t& idx, uint16_t v) {
    base[idx] = static_cast<uint8_t>(v >> 8);
    base[idx + 1] = static_cast<uint8_t>(v);
    idx += 2;
    return 2;
}

int decode_uint16(uint16_t* out, const uint8_t* base, size_t& rem, size_t& idx) {
    if (rem < 2) return 0;
    *out = static_cast<uint16_t>((base[idx] << 8) | base[idx + 1]);
    idx += 2;
    rem -= 2;
    return 2;
}

int encode_uint32(uint8_t* base, size_t& idx, uint32_t v) {
    base[idx] = static_cast<uint8_t>(v >> 24);
    base[idx + 1] = static_cast<uint8_t>(v >> 16);
    base[idx + 2] = static_cast<uint8_t>(v >> 8);
    base[idx + 3] = static_cast<uint8_t>(v);
    idx += 4;
    return 4;
}

int decode_uint32(uint32_t* out, const uint8_t* base, size_t& rem, size_t& idx) {
    if (rem < 4) return 0;
    *out = (static_cast<uint32_t>(base[idx]) << 24) | (static_cast<uint32_t>(base[idx + 1]) << 16) |
           (static_cast<uint32_t>(base[idx + 2]) << 8) | static_cast<uint32_t>(base[idx + 3]);
    idx += 4;
    rem -= 4;
    return 4;
}

int encode_buf(uint8_t* base, size_t& idx, const void* p, size_t s) {
    if (s > 0) memcpy(base + idx, p, s);
    idx += s;
    return static_cast<int>(s);
}

// All or nothing: a field cut short keeps its previous content rather than a partial copy.
int decode_buf(uint8_t* out, size_t s, const uint8_t* base, size_t& rem, size_t& idx) {
    if (rem < s) return 0;
    if (s > 0) memcpy(out, base + idx, s);
    idx += s;
    rem -= s;
    return static_cast<int>(s);
}

int encode_mac(uint8_t* base, size_t& idx, const uint8_t* m) { return encode_buf(base, idx, m, MAC_SIZE); }

int decode_mac(uint8_t* out, const uint8_t* base, size_t& rem, size_t& idx) {
    return decode_buf(out, MAC_SIZE, base, rem, idx);
}

int encode_sock(uint8_t* base, size_t& idx, const ryx_sock_t* sock) {
    int n = 0;
    if (sock->family == AF_RYX_INET) {
        n += encode_uint16(base, idx, 0);                   // 0: family word, IPv4
        n += encode_uint16(base, idx, sock->port);          // 2: port
        n += encode_buf(base, idx, sock->addr, 4);          // 4: address
    } else if (sock->family == AF_RYX_INET6) {
        n += encode_uint16(base, idx, RYX_SOCKET_FLAG_IPV6);  // 0: family word, IPv6
        n += encode_uint16(base, idx, sock->port);            // 2: port
        n += encode_buf(base, idx, sock->addr, 16);           // 4: address
    } else {
        return -1;
    }
    return n;
}

int decode_sock(ryx_sock_t* sock, const uint8_t* base, size_t& rem, size_t& idx) {
    int n = 0;
    uint16_t family_word = 0;   // unreadable counts as IPv4, so a socket cut short reads 0.0.0.0:0
    n += decode_uint16(&family_word, base, rem, idx);               // 0: family word
    if (family_word & RYX_SOCKET_FLAG_IPV6) {
        sock->family = AF_RYX_INET6;
        n += decode_uint16(&sock->port, base, rem, idx);            // 2: port
        n += decode_buf(sock->addr, 16, base, rem, idx);            // 4: address
    } else {
        sock->family = AF_RYX_INET;
        n += decode_uint16(&sock->port, base, rem, idx);            // 2: port
        memset(sock->addr, 0, sizeof(sock->addr));                  // no IPv6 leftovers in bytes 4-15
        n += decode_buf(sock->addr, 4, base, rem, idx);             // 4: address
    }
    return n;
}

// ---- common header ----

int encode_common(uint8_t* base, size_t& idx, const ryx_common_t* common) {
    const uint16_t word = static_cast<uint16_t>((common->msg_type & RYX_FLAGS_TYPE_MASK) |
                                                (common->flags & RYX_FLAGS_BITS_MASK));
    int n = 0;
    n += encode_uint8(base, idx, RYX_PKT_VERSION);                         // 0: version
    n += encode_uint8(base, idx, common->ttl);                             // 1: ttl
    n += encode_uint16(base, idx, word);                                   // 2: msg_type | flags
    n += encode_buf(base, idx, common->community, RYX_COMMUNITY_SIZE);     // 4: community
    return n;
}

// Deliberately not cleared first: a header cut short keeps the old fields and reports fewer than 20
// bytes, and the receive path rejects it on that count.
int decode_common(ryx_common_t* out, const uint8_t* base, size_t& rem, size_t& idx) {
    const size_t idx0 = idx;
    uint8_t version = 0;
    decode_uint8(&version, base, rem, idx);                                // 0: version
    if (version != RYX_PKT_VERSION) return -1;
    decode_uint8(&out->ttl, base, rem, idx);                               // 1: ttl
    uint16_t word = 0;
    if (decode_uint16(&word, base, rem, idx) == 2) {                       // 2: msg_type | flags
        out->msg_type = static_cast<uint8_t>(word & RYX_FLAGS_TYPE_MASK);
        out->flags = static_cast<uint16_t>(word & RYX_FLAGS_BITS_MASK);
    }
    decode_buf(out->community, RYX_COMMUNITY_SIZE, base, rem, idx);        // 4: community
    return static_cast<int>(idx - idx0);
}

// ---- message bodies ----

int encode_REGISTER(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_t* reg) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_buf(base, idx, reg->cookie, COOKIE_SIZE);     // 20: cookie
    n += encode_mac(base, idx, reg->srcMac);                  // 24: srcMac
    n += encode_mac(base, idx, reg->dstMac);                  // 30: dstMac
    return n;
}

int decode_REGISTER(ryx_REGISTER_t* reg, const ryx_common_t* /*cmn*/, const uint8_t* base, size_t& rem,
                    size_t& idx) {
    memset(reg, 0, sizeof(*reg));
    int n = decode_buf(reg->cookie, COOKIE_SIZE, base, rem, idx);   // 20: cookie
    n += decode_mac(reg->srcMac, base, rem, idx);                   // 24: srcMac
    n += decode_mac(reg->dstMac, base, rem, idx);                   // 30: dstMac
    return n;
}

// The acknowledgement names the destination first, the reverse of REGISTER.
int encode_REGISTER_ACK(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_ACK_t* reg) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_buf(base, idx, reg->cookie, COOKIE_SIZE);     // 20: cookie
    n += encode_mac(base, idx, reg->dstMac);                  // 24: dstMac
    n += encode_mac(base, idx, reg->srcMac);                  // 30: srcMac
    return n;
}

int decode_REGISTER_ACK(ryx_REGISTER_ACK_t* reg, const ryx_common_t* /*cmn*/, const uint8_t* base, size_t& rem,
                        size_t& idx) {
    memset(reg, 0, sizeof(*reg));
    int n = decode_buf(reg->cookie, COOKIE_SIZE, base, rem, idx);   // 20: cookie
    n += decode_mac(reg->dstMac, base, rem, idx);                   // 24: dstMac
    n += decode_mac(reg->srcMac, base, rem, idx);                   // 30: srcMac
    return n;
}

// Only the transform word; the sender appends the Ethernet header and payload itself.
int encode_PACKET(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_PACKET_t* pkt) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_uint16(base, idx, pkt->transform);            // 20: transform
    return n;
}

int decode_PACKET(ryx_PACKET_t* pkt, const ryx_common_t* /*cmn*/, const uint8_t* base, size_t& rem, size_t& idx) {
    pkt->transform = 0;
    return decode_uint16(&pkt->transform, base, rem, idx);   // 20: transform
}

// The edge carries no authentication: scheme and token size always go out as 0 with no token,
// whatever the record holds.
int encode_REGISTER_SUPER(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_REGISTER_SUPER_t* reg) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_uint16(base, idx, reg->flags);                // 20: flags
    n += encode_uint16(base, idx, reg->reg_interval);         // 22: reg_interval
    n += encode_buf(base, idx, reg->cookie, COOKIE_SIZE);     // 24: cookie
    n += encode_mac(base, idx, reg->edgeMac);                 // 28: edgeMac
    n += encode_uint16(base, idx, 0);                         // 34: auth_scheme
    n += encode_uint16(base, idx, 0);                         // 36: auth_token_size
    if (reg->flags & RYX_BODY_FLAG_LOCAL_SOCK)
        n += encode_sock(base, idx, &reg->local_sock);        // 38: local_sock
    return n;
}

int decode_REGISTER_SUPER(ryx_REGISTER_SUPER_t* reg, const ryx_common_t* /*cmn*/, const uint8_t* base,
                          size_t& rem, size_t& idx) {
    memset(reg, 0, sizeof(*reg));
    int n = decode_uint16(&reg->flags, base, rem, idx);               // 20: flags
    n += decode_uint16(&reg->reg_interval, base, rem, idx);           // 22: reg_interval
    n += decode_buf(reg->cookie, COOKIE_SIZE, base, rem, idx);        // 24: cookie
    n += decode_mac(reg->edgeMac, base, rem, idx);                    // 28: edgeMac
    n += decode_uint16(&reg->auth_scheme, base, rem, idx);            // 34: auth_scheme
    n += decode_uint16(&reg->auth_token_size, base, rem, idx);        // 36: auth_token_size
    // The size comes from the sender; anything beyond the record's token field is a malformed
    // message, not something to truncate silently.
    if (reg->auth_token_size > RYX_AUTH_TOKEN_SIZE) return -1;
    n += decode_buf(reg->auth_token, reg->auth_token_size, base, rem, idx);   // 38: auth_token
    if (reg->flags & RYX_BODY_FLAG_LOCAL_SOCK)
        n += decode_sock(&reg->local_sock, base, rem, idx);           // 38+size: local_sock
    return n;
}

int encode_REGISTER_SUPER_ACK(uint8_t* base, size_t& idx, const ryx_common_t* common,
                              const ryx_REGISTER_SUPER_ACK_t* reg) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_buf(base, idx, reg->cookie, COOKIE_SIZE);     // 20: cookie
    n += encode_mac(base, idx, reg->edgeMac);                 // 24: edgeMac
    n += encode_uint16(base, idx, reg->lifetime);             // 30: lifetime
    n += encode_sock(base, idx, &reg->sock);                  // 32: sock
    n += encode_uint8(base, idx, reg->backup_count);          // 40/52: backup_count
    // One backup socket at most, whatever the count says.
    if (reg->backup_count != 0)
        n += encode_sock(base, idx, &reg->backup_sock);       // 41/53: backup_sock
    return n;
}

int decode_REGISTER_SUPER_ACK(ryx_REGISTER_SUPER_ACK_t* reg, const ryx_common_t* /*cmn*/, const uint8_t* base,
                              size_t& rem, size_t& idx) {
    memset(reg, 0, sizeof(*reg));
    int n = decode_buf(reg->cookie, COOKIE_SIZE, base, rem, idx);     // 20: cookie
    n += decode_mac(reg->edgeMac, base, rem, idx);                    // 24: edgeMac
    n += decode_uint16(&reg->lifetime, base, rem, idx);               // 30: lifetime
    n += decode_sock(&reg->sock, base, rem, idx);                     // 32: sock
    n += decode_uint8(&reg->backup_count, base, rem, idx);            // 40/52: backup_count
    if (reg->backup_count != 0)
        n += decode_sock(&reg->backup_sock, base, rem, idx);          // 41/53: backup_sock
    return n;
}

int encode_QUERY_PEER(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_QUERY_PEER_t* qp) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_mac(base, idx, qp->srcMac);                   // 20: srcMac
    n += encode_mac(base, idx, qp->targetMac);                // 26: targetMac
    return n;
}

int decode_QUERY_PEER(ryx_QUERY_PEER_t* qp, const ryx_common_t* /*cmn*/, const uint8_t* base, size_t& rem,
                      size_t& idx) {
    memset(qp, 0, sizeof(*qp));
    int n = decode_mac(qp->srcMac, base, rem, idx);           // 20: srcMac
    n += decode_mac(qp->targetMac, base, rem, idx);           // 26: targetMac
    return n;
}

int encode_PEER_INFO(uint8_t* base, size_t& idx, const ryx_common_t* common, const ryx_PEER_INFO_t* pi) {
    int n = encode_common(base, idx, common);                 // 0: common header
    n += encode_uint16(base, idx, pi->flags);                 // 20: flags
    n += encode_uint16(base, idx, pi->timeout);               // 22: timeout
    n += encode_mac(base, idx, pi->mac);                      // 24: mac
    n += encode_sock(base, idx, &pi->sock);                   // 30: sock
    if (pi->flags & RYX_BODY_FLAG_LOCAL_SOCK)
        n += encode_sock(base, idx, &pi->local_sock);         // 38/50: local_sock
    return n;
}

int decode_PEER_INFO(ryx_PEER_INFO_t* pi, const ryx_common_t* /*cmn*/, const uint8_t* base, size_t& rem,
                     size_t& idx) {
    memset(pi, 0, sizeof(*pi));
    int n = decode_uint16(&pi->flags, base, rem, idx);        // 20: flags
    n += decode_uint16(&pi->timeout, base, rem, idx);         // 22: timeout
    n += decode_mac(pi->mac, base, rem, idx);                 // 24: mac
    n += decode_sock(&pi->sock, base, rem, idx);              // 30: sock
    if (pi->flags & RYX_BODY_FLAG_LOCAL_SOCK)
        n += decode_sock(&pi->local_sock, base, rem, idx);    // 38/50: local_sock
    return n;
}

// ---- Ethernet frame header ----

// The frame carries the destination first; the record keeps the source first.
int decode_ETHFRAMEHDR(ether_hdr_t* eh, const uint8_t* frame) {
    memcpy(eh->dstMac, frame, MAC_SIZE);              // 0: destination
    memcpy(eh->srcMac, frame + MAC_SIZE, MAC_SIZE);   // 6: source
    return 0;
}

int copy_ETHFRAMEHDR(uint8_t* dst, const uint8_t* src) {
    memcpy(dst, src, RYX_ETH_HDR_SIZE);
    return static_cast<int>(RYX_ETH_HDR_SIZE);
}
