// Helpers shared by the supernode tests: a send hook that records every datagram, and hand-built
// datagrams (bytes written out field by field, not through the codec, so the tests also check the
// codec's layout).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "supernode/supernode.h"
#include "tests/support/test_support.h"

struct sn_sent_t {
    std::vector<uint8_t> bytes;
    ryx_sock_t dest;
};

struct sn_recorder_t {
    std::vector<sn_sent_t> sent;
};

inline int sn_record_send(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    auto* r = static_cast<sn_recorder_t*>(ctx);
    r->sent.push_back(sn_sent_t{std::vector<uint8_t>(buf, buf + len), *dest});
    return static_cast<int>(len);
}

struct mac6 {
    uint8_t b[6];
};

struct community16 {
    uint8_t b[16];
    explicit community16(const char* name) : b{} { memcpy(b, name, strnlen(name, 16)); }
};

inline void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// Byte by byte: GCC 12 at -O3 takes both vector::insert and resize-then-copy for accesses out of
// bounds (false -Wstringop-overread and -Warray-bounds).
inline void put_bytes(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) v.push_back(p[i]);
}

inline void put_common(std::vector<uint8_t>& v, const char* community, uint8_t type, uint16_t flags = 0) {
    v.push_back(2);
    v.push_back(2);
    put16(v, static_cast<uint16_t>(type | flags));
    uint8_t c[16] = {};
    memcpy(c, community, strnlen(community, 16));
    put_bytes(v, c, 16);
}

inline void put_sock(std::vector<uint8_t>& v, const ryx_sock_t& s) {
    put16(v, s.family == AF_RYX_INET6 ? 0x8000 : 0);
    put16(v, s.port);
    put_bytes(v, s.addr, s.family == AF_RYX_INET6 ? 16 : 4);
}

inline std::vector<uint8_t> register_super(const char* community, const mac6& mac, uint16_t reg_interval,
                                           const uint8_t cookie[4], const ryx_sock_t* local = nullptr,
                                           uint16_t token_size = 0) {
    std::vector<uint8_t> v;
    put_common(v, community, MSG_TYPE_REGISTER_SUPER);
    put16(v, local ? 1 : 0);
    put16(v, reg_interval);
    put_bytes(v, cookie, 4);
    put_bytes(v, mac.b, 6);
    put16(v, 0);
    put16(v, token_size);
    for (uint16_t i = 0; i < token_size; ++i) v.push_back(static_cast<uint8_t>(0xa0 + i));
    if (local) put_sock(v, *local);
    return v;
}

inline std::vector<uint8_t> query_peer(const char* community, const mac6& src, const mac6& target) {
    std::vector<uint8_t> v;
    put_common(v, community, MSG_TYPE_QUERY_PEER);
    put_bytes(v, src.b, 6);
    put_bytes(v, target.b, 6);
    return v;
}

// A PACKET carrying a frame from src to dst with a payload of payload_len bytes.
inline std::vector<uint8_t> packet(const char* community, const mac6& dst, const mac6& src, size_t payload_len = 46) {
    std::vector<uint8_t> v;
    put_common(v, community, MSG_TYPE_PACKET);
    put16(v, 1);   // null transform
    put_bytes(v, dst.b, 6);
    put_bytes(v, src.b, 6);
    put16(v, 0x0800);
    for (size_t i = 0; i < payload_len; ++i) v.push_back(static_cast<uint8_t>(i * 7 + 1));
    return v;
}
