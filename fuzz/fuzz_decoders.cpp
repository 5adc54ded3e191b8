// Each message decoder on its own, on bytes of any length. Byte 0 picks the decoder; the rest is
// handed to it in a buffer of exactly its size, so any read past the remaining count is a sanitizer
// report. Besides not crashing, every decoder must
// - keep idx + rem equal to the input length and never move idx beyond it,
// - report exactly the bytes it consumed (bodies) or the header bytes read (common header),
// - give a record that survives encode and decode unchanged (the fields the encoder writes).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

ryx_common_t some_common() {
    ryx_common_t c{};
    c.ttl = 2;
    memcpy(c.community, fuzz::COMMUNITY, sizeof(fuzz::COMMUNITY));
    return c;
}

bool same_sock(const ryx_sock_t& a, const ryx_sock_t& b) {
    return a.family == b.family && a.port == b.port && memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

// Decodes `in`, checks the counters, re-encodes and decodes again; `same` compares the two records.
template <typename Rec, typename Dec, typename Enc, typename Same>
void body_roundtrip(const uint8_t* in, size_t size, Dec dec, Enc enc, Same same) {
    const ryx_common_t cmn = some_common();
    Rec first;
    size_t rem = size, idx = 0;
    const int n = dec(&first, &cmn, in, rem, idx);
    FUZZ_CHECK(idx + rem == size && idx <= size);
    if (n < 0) return;
    FUZZ_CHECK(static_cast<size_t>(n) == idx);

    uint8_t out[RYX_COMMON_SIZE + 128];
    size_t oidx = 0;
    const int written = enc(out, oidx, &cmn, &first);
    FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) == oidx && oidx <= sizeof(out));

    Rec second;
    size_t rem2 = oidx - RYX_COMMON_SIZE, idx2 = RYX_COMMON_SIZE;
    FUZZ_CHECK(dec(&second, &cmn, out, rem2, idx2) == static_cast<int>(oidx - RYX_COMMON_SIZE));
    FUZZ_CHECK(rem2 == 0);
    FUZZ_CHECK(same(first, second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto which = static_cast<fuzz::decoder_sel>(data[0] % fuzz::DECODER_COUNT);
    // An exact-size copy: the sanitizer sees any byte read beyond the input.
    std::vector<uint8_t> body(data + 1, data + size);
    const uint8_t* in = body.empty() ? nullptr : body.data();
    const size_t n = body.size();
    static const uint8_t empty_marker = 0;
    if (in == nullptr) in = &empty_marker;   // a valid pointer with nothing readable behind it for n == 0

    switch (which) {
    case fuzz::DEC_COMMON: {
        ryx_common_t c{};
        size_t rem = n, idx = 0;
        const int r = decode_common(&c, in, rem, idx);
        FUZZ_CHECK(idx + rem == n);
        if (r < 0) {
            FUZZ_CHECK(n == 0 || in[0] != RYX_PKT_VERSION);
            break;
        }
        FUZZ_CHECK(n > 0 && in[0] == RYX_PKT_VERSION);
        // Version, then ttl, the type word and the community, each read only when whole.
        const size_t expect = 1 + (n >= 2 ? 1 : 0) + (n >= 4 ? 2 : 0) + (n >= RYX_COMMON_SIZE ? 16 : 0);
        FUZZ_CHECK(static_cast<size_t>(r) == idx && idx == expect);
        if (r == static_cast<int>(RYX_COMMON_SIZE)) {
            uint8_t out[RYX_COMMON_SIZE];
            size_t oidx = 0;
            encode_common(out, oidx, &c);
            FUZZ_CHECK(oidx == RYX_COMMON_SIZE && memcmp(out, in, RYX_COMMON_SIZE) == 0);
        }
        break;
    }
    case fuzz::DEC_REGISTER:
        body_roundtrip<ryx_REGISTER_t>(in, n, decode_REGISTER, encode_REGISTER,
                                       [](const ryx_REGISTER_t& a, const ryx_REGISTER_t& b) {
                                           return memcmp(&a, &b, sizeof(a)) == 0;
                                       });
        break;
    case fuzz::DEC_REGISTER_ACK:
        body_roundtrip<ryx_REGISTER_ACK_t>(in, n, decode_REGISTER_ACK, encode_REGISTER_ACK,
                                           [](const ryx_REGISTER_ACK_t& a, const ryx_REGISTER_ACK_t& b) {
                                               return memcmp(&a, &b, sizeof(a)) == 0;
                                           });
        break;
    case fuzz::DEC_PACKET:
        body_roundtrip<ryx_PACKET_t>(in, n, decode_PACKET, encode_PACKET,
                                     [](const ryx_PACKET_t& a, const ryx_PACKET_t& b) { return a.transform == b.transform; });
        break;
    case fuzz::DEC_REGISTER_SUPER: {
        // The edge sends no authentication, so the encoder writes scheme 0 and no token; only a
        // record without either can come back unchanged.
        ryx_REGISTER_SUPER_t probe;
        const ryx_common_t cmn = some_common();
        size_t rem = n, idx = 0;
        const int r = decode_REGISTER_SUPER(&probe, &cmn, in, rem, idx);
        FUZZ_CHECK(idx + rem == n);
        if (r < 0) {
            FUZZ_CHECK(probe.auth_token_size > RYX_AUTH_TOKEN_SIZE);
            break;
        }
        FUZZ_CHECK(static_cast<size_t>(r) == idx);
        if (probe.auth_scheme != 0 || probe.auth_token_size != 0) break;
        body_roundtrip<ryx_REGISTER_SUPER_t>(
            in, n, decode_REGISTER_SUPER, encode_REGISTER_SUPER,
            [](const ryx_REGISTER_SUPER_t& a, const ryx_REGISTER_SUPER_t& b) {
                return a.flags == b.flags && a.reg_interval == b.reg_interval && memcmp(a.cookie, b.cookie, 4) == 0 &&
                       memcmp(a.edgeMac, b.edgeMac, 6) == 0 &&
                       (!(a.flags & RYX_BODY_FLAG_LOCAL_SOCK) || same_sock(a.local_sock, b.local_sock));
            });
        break;
    }
    case fuzz::DEC_REGISTER_SUPER_ACK:
        body_roundtrip<ryx_REGISTER_SUPER_ACK_t>(
            in, n, decode_REGISTER_SUPER_ACK, encode_REGISTER_SUPER_ACK,
            [](const ryx_REGISTER_SUPER_ACK_t& a, const ryx_REGISTER_SUPER_ACK_t& b) {
                return memcmp(a.cookie, b.cookie, 4) == 0 && memcmp(a.edgeMac, b.edgeMac, 6) == 0 &&
                       a.lifetime == b.lifetime && same_sock(a.sock, b.sock) && a.backup_count == b.backup_count &&
                       (a.backup_count == 0 || same_sock(a.backup_sock, b.backup_sock));
            });
        break;
    case fuzz::DEC_QUERY_PEER:
        body_roundtrip<ryx_QUERY_PEER_t>(in, n, decode_QUERY_PEER, encode_QUERY_PEER,
                                         [](const ryx_QUERY_PEER_t& a, const ryx_QUERY_PEER_t& b) {
                                             return memcmp(&a, &b, sizeof(a)) == 0;
                                         });
        break;
    case fuzz::DEC_PEER_INFO:
        body_roundtrip<ryx_PEER_INFO_t>(in, n, decode_PEER_INFO, encode_PEER_INFO,
                                        [](const ryx_PEER_INFO_t& a, const ryx_PEER_INFO_t& b) {
                                            return a.flags == b.flags && a.timeout == b.timeout &&
                                                   memcmp(a.mac, b.mac, 6) == 0 && same_sock(a.sock, b.sock) &&
                                                   (!(a.flags & RYX_BODY_FLAG_LOCAL_SOCK) ||
                                                    same_sock(a.local_sock, b.local_sock));
                                        });
        break;
    case fuzz::DEC_SOCK: {
        ryx_sock_t s{};
        size_t rem = n, idx = 0;
        const int r = decode_sock(&s, in, rem, idx);
        FUZZ_CHECK(idx + rem == n && static_cast<size_t>(r) == idx);
        FUZZ_CHECK(s.family == AF_RYX_INET || s.family == AF_RYX_INET6);
        FUZZ_CHECK(idx <= (s.family == AF_RYX_INET6 ? 20u : 8u));
        uint8_t out[20];
        size_t oidx = 0;
        FUZZ_CHECK(encode_sock(out, oidx, &s) == static_cast<int>(oidx));
        ryx_sock_t back{};
        size_t rem2 = oidx, idx2 = 0;
        decode_sock(&back, out, rem2, idx2);
        FUZZ_CHECK(rem2 == 0 && same_sock(s, back));
        break;
    }
    case fuzz::DECODER_COUNT: break;
    }
    return 0;
}
