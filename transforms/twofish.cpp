// Twofish with 256-bit keys, fully keyed: each context carries its 40 subkeys and four 256-entry
// tables that fold the key-dependent S-boxes into the MDS columns, so a round is eight lookups and
// a handful of adds, rotates and xors. On top sits the raw buffer mode the edges share on the wire:
// CBC from an all-zero IV on every call, ciphertext stealing for a final partial block, and one
// zero-padded block for inputs of 1 to 16 bytes. The unit never logs and the raw operations never
// allocate.
#include "transforms/twofish.h"

#include "host/clock.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#ifndef RYX_DEFAULT_KEY
#error "RYX_DEFAULT_KEY must be defined by the build"
#endif

namespace {

constexpr size_t KEY_BYTES = 32;
constexpr size_t BLOCK = 16;
constexpr size_t SUBKEYS = 40;
constexpr size_t DEC_LANES = 3;   // blocks decrypted side by side

// Meant to be 32 characters; a deployment's own text of another length is filled like any key text.
constexpr char DEFAULT_KEY[] = RYX_DEFAULT_KEY;
constexpr size_t DEFAULT_KEY_LEN = sizeof(DEFAULT_KEY) - 1;
static_assert(DEFAULT_KEY_LEN > 0, "the default key must not be empty");

using table_t = std::array<uint8_t, 256>;
using word_table_t = std::array<uint32_t, 256>;

// The q permutations are built from their 4-bit halves, which are short enough to check by eye
// against the published description; the byte tables are derived at compile time.
constexpr std::array<std::array<uint8_t, 16>, 4> Q0_NIBBLES = {{
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA},
}};
constexpr std::array<std::array<uint8_t, 16>, 4> Q1_NIBBLES = {{
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA},
}};

constexpr uint8_t ror4(uint8_t v) { return static_cast<uint8_t>(((v >> 1) | (v << 3)) & 0xF); }

constexpr table_t make_q(const std::array<std::array<uint8_t, 16>, 4>& t) {
    table_t q{};
    for (unsigned x = 0; x < 256; ++x) {
        uint8_t a = static_cast<uint8_t>(x >> 4), b = static_cast<uint8_t>(x & 0xF);
        uint8_t a1 = a ^ b;
        uint8_t b1 = static_cast<uint8_t>((a ^ ror4(b) ^ (a << 3)) & 0xF);
        uint8_t a2 = t[0][a1], b2 = t[1][b1];
        uint8_t a3 = a2 ^ b2;
        uint8_t b3 = static_cast<uint8_t>((a2 ^ ror4(b2) ^ (a2 << 3)) & 0xF);
        uint8_t a4 = t[2][a3], b4 = t[3][b3];
        q[x] = static_cast<uint8_t>((b4 << 4) | a4);
    }
    return q;
}

constexpr table_t Q0 = make_q(Q0_NIBBLES);
constexpr table_t Q1 = make_q(Q1_NIBBLES);
static_assert(Q0[0] == 0xA9 && Q0[1] == 0x67 && Q1[0] == 0x75 && Q1[1] == 0xF3);

// Multiplication in GF(2^8) modulo the given polynomial (0x169 for MDS, 0x14D for RS).
constexpr uint8_t gf_mul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned acc = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) acc ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return static_cast<uint8_t>(acc);
}

constexpr unsigned MDS_POLY = 0x169;
constexpr unsigned RS_POLY = 0x14D;

constexpr uint8_t MDS[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

constexpr uint8_t RS[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// Column j of the MDS product as a little-endian word.
constexpr uint32_t mds_column(unsigned j, uint8_t y) {
    uint32_t w = 0;
    for (unsigned row = 0; row < 4; ++row) w |= uint32_t{gf_mul(MDS[row][j], y, MDS_POLY)} << (8 * row);
    return w;
}

// The last permutation of each byte lane of h() is fixed (q1, q0, q1, q0), so it is folded into the
// MDS columns once; key setup then only has to walk the key-dependent part of each lane.
constexpr std::array<word_table_t, 4> make_mds_q() {
    std::array<word_table_t, 4> t{};
    for (unsigned x = 0; x < 256; ++x) {
        t[0][x] = mds_column(0, Q1[x]);
        t[1][x] = mds_column(1, Q0[x]);
        t[2][x] = mds_column(2, Q1[x]);
        t[3][x] = mds_column(3, Q0[x]);
    }
    return t;
}

// Built at compile time: nothing to initialise on first use, and nothing for two threads to race on.
constexpr std::array<word_table_t, 4> MDS_Q = make_mds_q();

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

constexpr uint8_t byte_of(uint32_t w, unsigned i) { return static_cast<uint8_t>(w >> (8 * i)); }

// h() for a 256-bit key: four rounds of q and key-byte xors per lane, then the MDS product.
// l[0] is the word applied last, as in the published description.
uint32_t h256(uint32_t x, const uint32_t l[4]) {
    uint8_t y0 = byte_of(x, 0), y1 = byte_of(x, 1), y2 = byte_of(x, 2), y3 = byte_of(x, 3);
    y0 = Q1[y0] ^ byte_of(l[3], 0);
    y1 = Q0[y1] ^ byte_of(l[3], 1);
    y2 = Q0[y2] ^ byte_of(l[3], 2);
    y3 = Q1[y3] ^ byte_of(l[3], 3);
    y0 = Q1[y0] ^ byte_of(l[2], 0);
    y1 = Q1[y1] ^ byte_of(l[2], 1);
    y2 = Q0[y2] ^ byte_of(l[2], 2);
    y3 = Q0[y3] ^ byte_of(l[2], 3);
    y0 = Q0[Q0[y0] ^ byte_of(l[1], 0)] ^ byte_of(l[0], 0);
    y1 = Q0[Q1[y1] ^ byte_of(l[1], 1)] ^ byte_of(l[0], 1);
    y2 = Q1[Q0[y2] ^ byte_of(l[1], 2)] ^ byte_of(l[0], 2);
    y3 = Q1[Q1[y3] ^ byte_of(l[1], 3)] ^ byte_of(l[0], 3);
    return MDS_Q[0][y0] ^ MDS_Q[1][y1] ^ MDS_Q[2][y2] ^ MDS_Q[3][y3];
}

// Column c of the Reed-Solomon matrix times every byte value, as little-endian words, so that an
// S-box key word costs eight lookups instead of 32 bit-serial field multiplications.
constexpr std::array<word_table_t, 8> make_rs_columns() {
    std::array<word_table_t, 8> t{};
    for (unsigned col = 0; col < 8; ++col) {
        for (unsigned x = 0; x < 256; ++x) {
            uint32_t w = 0;
            for (unsigned row = 0; row < 4; ++row) {
                w |= uint32_t{gf_mul(RS[row][col], static_cast<uint8_t>(x), RS_POLY)} << (8 * row);
            }
            t[col][x] = w;
        }
    }
    return t;
}

constexpr std::array<word_table_t, 8> RS_COLUMNS = make_rs_columns();

// Reed-Solomon product of eight key bytes: one S-box key word.
uint32_t rs_word(const uint8_t m[8]) {
    uint32_t w = 0;
    for (unsigned col = 0; col < 8; ++col) w ^= RS_COLUMNS[col][m[col]];
    return w;
}

struct block_t {
    uint32_t a, b, c, d;
};

}  // namespace

// Aligned so that each 1 KiB table starts on a cache line.
struct alignas(64) TWOFISH {
    uint32_t s[4][256];      // key-dependent S-boxes combined with the MDS columns
    uint32_t k[SUBKEYS];     // 0..7 whitening, 8..39 round subkeys
    uint8_t key[KEY_BYTES];  // the 32 key bytes formed from the key text
};

namespace {

// An empty asm that claims to change v: the compiler must then compute v as written. Encryption is
// one serial chain of rounds, so there it keeps the compiler from re-associating the lookups and
// additions back into a longer dependency chain. Decryption runs blocks side by side and is bound
// by throughput, not latency, so it leaves the compiler free.
template <bool LATENCY>
[[gnu::always_inline]] inline uint32_t pin(uint32_t v) {
    if constexpr (LATENCY) asm("" : "+r"(v));
    return v;
}

// g(x) and g(rotl(x, 8)); the rotation is folded into the choice of byte lane. The word is widened
// before the byte extraction so that no sign extension creeps in between extraction and lookup.
template <bool LATENCY>
[[gnu::always_inline]] inline uint32_t g0(const TWOFISH* t, uint32_t x32) {
    const uint64_t x = x32;
    const uint32_t lo = t->s[0][x & 0xFF] ^ t->s[1][(x >> 8) & 0xFF];
    const uint32_t hi = t->s[2][(x >> 16) & 0xFF] ^ t->s[3][x >> 24];
    return pin<LATENCY>(lo) ^ pin<LATENCY>(hi);
}

template <bool LATENCY>
[[gnu::always_inline]] inline uint32_t g1(const TWOFISH* t, uint32_t x32) {
    const uint64_t x = x32;
    const uint32_t lo = t->s[0][x >> 24] ^ t->s[1][x & 0xFF];
    const uint32_t hi = t->s[2][(x >> 8) & 0xFF] ^ t->s[3][(x >> 16) & 0xFF];
    return pin<LATENCY>(lo) ^ pin<LATENCY>(hi);
}

// One round on (a, b) into (c, d); the word swap between rounds is a renaming at the call site.
// The subkey additions and the rotation of d do not wait for g(a), so after it only an add, a
// rotate and an xor stand between one round and the next.
template <bool LATENCY = true>
[[gnu::always_inline]] inline void enc_round(const TWOFISH* t, unsigned n, uint32_t a, uint32_t b,
                                             uint32_t& c, uint32_t& d) {
    const uint32_t y = g1<LATENCY>(t, b);
    const uint32_t x = g0<LATENCY>(t, a);
    const uint32_t f0 = x + pin<LATENCY>(y + t->k[2 * n + 8]);
    const uint32_t f1 = x + pin<LATENCY>(2 * y + t->k[2 * n + 9]);
    c = std::rotr(c ^ f0, 1);
    d = std::rotl(d, 1) ^ f1;
}

[[gnu::always_inline]] inline void dec_round(const TWOFISH* t, unsigned n, uint32_t a, uint32_t b,
                                             uint32_t& c, uint32_t& d) {
    uint32_t x = g0<false>(t, a), y = g1<false>(t, b);
    x += y;
    y += x + t->k[2 * n + 9];
    d = std::rotr(d ^ y, 1);
    c = std::rotl(c, 1) ^ (x + t->k[2 * n + 8]);
}

// The sixteen rounds without whitening; the callers fold whitening into the CBC xors.
[[gnu::always_inline]] inline block_t encrypt_core(const TWOFISH* t, block_t v) {
#pragma GCC unroll 8
    for (unsigned n = 0; n < 16; n += 2) {
        enc_round(t, n, v.a, v.b, v.c, v.d);
        enc_round(t, n + 1, v.c, v.d, v.a, v.b);
    }
    return {v.c, v.d, v.a, v.b};
}

// N blocks of N independent chains round by round: one chain is serial, but the chains of
// several payloads are not, and interleaving them hides the load latency as in decryption.
template <size_t N>
[[gnu::always_inline]] inline void encrypt_core_n(const TWOFISH* t, block_t* v) {
#pragma GCC unroll 8
    for (unsigned n = 0; n < 16; n += 2) {
#pragma GCC unroll 4
        for (size_t j = 0; j < N; ++j) enc_round<false>(t, n, v[j].a, v[j].b, v[j].c, v[j].d);
#pragma GCC unroll 4
        for (size_t j = 0; j < N; ++j) enc_round<false>(t, n + 1, v[j].c, v[j].d, v[j].a, v[j].b);
    }
#pragma GCC unroll 4
    for (size_t j = 0; j < N; ++j) v[j] = {v[j].c, v[j].d, v[j].a, v[j].b};
}

// N independent blocks round by round: chained blocks decrypt independently, so interleaving them
// hides the load latency that bounds a single block.
template <size_t N>
[[gnu::always_inline]] inline void decrypt_core(const TWOFISH* t, block_t* v) {
#pragma GCC unroll 8
    for (unsigned n = 16; n > 0; n -= 2) {
#pragma GCC unroll 4
        for (size_t j = 0; j < N; ++j) dec_round(t, n - 1, v[j].a, v[j].b, v[j].c, v[j].d);
#pragma GCC unroll 4
        for (size_t j = 0; j < N; ++j) dec_round(t, n - 2, v[j].c, v[j].d, v[j].a, v[j].b);
    }
#pragma GCC unroll 4
    for (size_t j = 0; j < N; ++j) v[j] = {v[j].c, v[j].d, v[j].a, v[j].b};
}

inline block_t load_block(const uint8_t* p) {
    return {load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)};
}

inline void store_block(uint8_t* p, block_t v) {
    store_le32(p, v.a);
    store_le32(p + 4, v.b);
    store_le32(p + 8, v.c);
    store_le32(p + 12, v.d);
}

inline block_t xor_block(block_t x, block_t y) { return {x.a ^ y.a, x.b ^ y.b, x.c ^ y.c, x.d ^ y.d}; }

inline block_t whitening(const TWOFISH* t, unsigned first) {
    return {t->k[first], t->k[first + 1], t->k[first + 2], t->k[first + 3]};
}

// Single blocks off the hot loops (short inputs, the stealing step, a group's leftovers) share one
// out-of-line copy of the rounds, which keeps the raw operations small enough for the I-cache.
[[gnu::noinline]] block_t encrypt_one(const TWOFISH* t, block_t p) {
    return xor_block(encrypt_core(t, xor_block(p, whitening(t, 0))), whitening(t, 4));
}

[[gnu::noinline]] block_t decrypt_one(const TWOFISH* t, block_t c) {
    block_t v[1] = {xor_block(c, whitening(t, 4))};
    decrypt_core<1>(t, v);
    return xor_block(v[0], whitening(t, 0));
}

// Decrypts the N full blocks from index i in CBC order. prev carries the ciphertext block before
// the group and prev2 the one before that, both in registers: every ciphertext block of the group
// is read before its output is written, so decrypting in place works.
template <size_t N>
[[gnu::always_inline]] inline void decrypt_group(const TWOFISH* t, const uint8_t* in, uint8_t* out, size_t i,
                                                 block_t& prev, block_t& prev2) {
    block_t c[N], v[N];
    for (size_t j = 0; j < N; ++j) {
        c[j] = load_block(in + BLOCK * (i + j));
        v[j] = xor_block(c[j], whitening(t, 4));
    }
    decrypt_core<N>(t, v);
    for (size_t j = 0; j < N; ++j) {
        const block_t d = xor_block(v[j], whitening(t, 0));
        store_block(out + BLOCK * (i + j), xor_block(d, j ? c[j - 1] : prev));
    }
    if constexpr (N >= 2) {
        prev2 = c[N - 2];
    } else {
        prev2 = prev;
    }
    prev = c[N - 1];
}

void key_schedule(TWOFISH* t) {
    uint32_t me[4], mo[4], sk[4];
    for (unsigned i = 0; i < 4; ++i) {
        me[i] = load_le32(t->key + 8 * i);
        mo[i] = load_le32(t->key + 8 * i + 4);
        // sk is the key vector of the S-boxes in h() order: its last word, the one applied first,
        // comes from the first eight key bytes.
        sk[3 - i] = rs_word(t->key + 8 * i);
    }

    constexpr uint32_t RHO = 0x01010101;
    for (unsigned i = 0; i < SUBKEYS / 2; ++i) {
        uint32_t a = h256(2 * i * RHO, me);
        uint32_t b = std::rotl(h256((2 * i + 1) * RHO, mo), 8);
        t->k[2 * i] = a + b;
        t->k[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }

    // Each lane runs through its own four permutations, each followed by a byte of one S-box key
    // word in h() order, then the fixed outer permutation and MDS column.
    // The key bytes are copied to locals so the loop keeps them in registers; walking all four
    // lanes per byte value also keeps the compiler from vectorising the lookups through the stack.
    uint8_t k[4][4];
    for (unsigned lane = 0; lane < 4; ++lane) {
        for (unsigned w = 0; w < 4; ++w) k[lane][w] = byte_of(sk[3 - w], lane);
    }
    const uint8_t a0 = k[0][0], b0 = k[0][1], c0 = k[0][2], d0 = k[0][3];
    const uint8_t a1 = k[1][0], b1 = k[1][1], c1 = k[1][2], d1 = k[1][3];
    const uint8_t a2 = k[2][0], b2 = k[2][1], c2 = k[2][2], d2 = k[2][3];
    const uint8_t a3 = k[3][0], b3 = k[3][1], c3 = k[3][2], d3 = k[3][3];
    for (unsigned x = 0; x < 256; ++x) {
        t->s[0][x] = MDS_Q[0][Q0[Q0[Q1[Q1[x] ^ a0] ^ b0] ^ c0] ^ d0];
        t->s[1][x] = MDS_Q[1][Q0[Q1[Q1[Q0[x] ^ a1] ^ b1] ^ c1] ^ d1];
        t->s[2][x] = MDS_Q[2][Q1[Q0[Q0[Q0[x] ^ a2] ^ b2] ^ c2] ^ d2];
        t->s[3][x] = MDS_Q[3][Q1[Q1[Q0[Q1[x] ^ a3] ^ b3] ^ c3] ^ d3];
    }
    explicit_bzero(k, sizeof k);
    explicit_bzero(me, sizeof me);
    explicit_bzero(mo, sizeof mo);
    explicit_bzero(sk, sizeof sk);
}

bool seed_pending = true;   // the first context seeds the process-wide rand()

}  // namespace

TWOFISH* TwoFishInit(const uint8_t* key, int keylen) {
    // A negative length or a missing key with a length is a caller bug, not a key.
    if (keylen < 0 || (keylen > 0 && key == nullptr)) return nullptr;

    auto* t = static_cast<TWOFISH*>(std::aligned_alloc(alignof(TWOFISH), sizeof(TWOFISH)));
    if (t == nullptr) return nullptr;

    const uint8_t* src = key;
    size_t src_len = static_cast<size_t>(keylen);
    if (src_len == 0) {
        src = reinterpret_cast<const uint8_t*>(DEFAULT_KEY);
        src_len = DEFAULT_KEY_LEN;
    }
    // Cyclic filling: abc gives abcabc...ab; from a longer text only the first 32 bytes count.
    for (size_t i = 0, j = 0; i < KEY_BYTES; ++i) {
        t->key[i] = src[j];
        if (++j == src_len) j = 0;
    }
    key_schedule(t);

    if (seed_pending) {
        seed_pending = false;
        std::srand(static_cast<unsigned>(ryx_now()));
    }
    return t;
}

namespace {

// Ciphertext stealing for a partial last block: r is the chain after the full blocks before the
// hidden one, full and tail split the length into whole blocks and the rest.
void steal_tail(const TWOFISH* t, const uint8_t* in, uint8_t* out, size_t full, size_t tail, block_t r) {
    const block_t prev = xor_block(r, whitening(t, 4));
    const uint8_t* pn1 = in + BLOCK * (full - 1);
    const uint8_t* pn = in + BLOCK * full;
    uint8_t last[BLOCK] = {};
    std::memcpy(last, pn, tail);
    const block_t x = encrypt_one(t, xor_block(load_block(pn1), prev));
    const block_t y = encrypt_one(t, xor_block(load_block(last), x));
    uint8_t xb[BLOCK];
    store_block(xb, x);
    store_block(out + BLOCK * (full - 1), y);
    std::memcpy(out + BLOCK * full, xb, tail);
}

}  // namespace

// Every call starts a fresh chain from a zero IV; the chaining state lives in locals, so a call
// leaves nothing behind in the context. Writing in place (in == out) is safe: every input block is
// read before the output that could overwrite it.
int TwoFishEncryptRaw(const uint8_t* in, uint8_t* out, int len, TWOFISH* tfdata) {
    if (in == nullptr || out == nullptr || tfdata == nullptr || len <= 0) return 0;
    const TWOFISH* t = tfdata;
    const size_t n = static_cast<size_t>(len);

    if (n <= BLOCK) {
        uint8_t blk[BLOCK] = {};
        std::memcpy(blk, in, n);
        store_block(out, encrypt_one(t, load_block(blk)));
        return static_cast<int>(BLOCK);
    }

    const size_t full = n / BLOCK, tail = n % BLOCK;
    // With a partial tail the last full block is the hidden one and is handled below.
    const size_t chained = tail ? full - 1 : full;

    // Whitening folded into the chain: C = R ^ K4..7, so the next core input P ^ C ^ K0..3 is
    // R ^ (P ^ K0..3 ^ K4..7), and only one xor sits between one block's rounds and the next.
    // Starting R at K4..7 makes the first C, the zero IV, come out right.
    block_t r = whitening(t, 4);
    for (size_t i = 0; i < chained; ++i) {
        const block_t p = xor_block(load_block(in + BLOCK * i), xor_block(whitening(t, 0), whitening(t, 4)));
        r = encrypt_core(t, xor_block(r, p));
        store_block(out + BLOCK * i, xor_block(r, whitening(t, 4)));
    }
    if (tail != 0) steal_tail(t, in, out, full, tail, r);
    return len;
}

namespace {

// The same chains for N payloads of one length (above one block), side by side.
template <size_t N>
void encrypt_lanes(const TWOFISH* t, const uint8_t* const* in, uint8_t* const* out, size_t n) {
    const size_t full = n / BLOCK, tail = n % BLOCK;
    const size_t chained = tail ? full - 1 : full;
    const block_t w = xor_block(whitening(t, 0), whitening(t, 4));
    block_t r[N];
    for (size_t j = 0; j < N; ++j) r[j] = whitening(t, 4);
    for (size_t i = 0; i < chained; ++i) {
        block_t v[N];
        for (size_t j = 0; j < N; ++j) v[j] = xor_block(r[j], xor_block(load_block(in[j] + BLOCK * i), w));
        encrypt_core_n<N>(t, v);
        for (size_t j = 0; j < N; ++j) {
            r[j] = v[j];
            store_block(out[j] + BLOCK * i, xor_block(r[j], whitening(t, 4)));
        }
    }
    if (tail != 0)
        for (size_t j = 0; j < N; ++j) steal_tail(t, in[j], out[j], full, tail, r[j]);
}

}  // namespace

int TwoFishEncryptRawMany(const uint8_t* const* in, uint8_t* const* out, const int* len, int count,
                          TWOFISH* tfdata) {
    if (tfdata == nullptr || count < 0) return -1;
    const TWOFISH* t = tfdata;
    for (int i = 0; i < count;) {
        // Up to three payloads of one length above a block go side by side; anything else singly.
        int run = 1;
        while (run < 3 && i + run < count && len[i + run] == len[i] && len[i] > static_cast<int>(BLOCK) &&
               in[i + run] != nullptr && out[i + run] != nullptr)
            ++run;
        if (in[i] == nullptr || out[i] == nullptr) run = 1;
        const auto n = static_cast<size_t>(len[i]);
        if (run == 3) {
            encrypt_lanes<3>(t, in + i, out + i, n);
        } else if (run == 2) {
            encrypt_lanes<2>(t, in + i, out + i, n);
        } else {
            const int want = len[i] <= static_cast<int>(BLOCK) ? static_cast<int>(BLOCK) : len[i];
            if (len[i] <= 0 || TwoFishEncryptRaw(in[i], out[i], len[i], tfdata) != want) return -1;
        }
        i += run;
    }
    return 0;
}

int TwoFishDecryptRaw(const uint8_t* in, uint8_t* out, int len, TWOFISH* tfdata) {
    if (in == nullptr || out == nullptr || tfdata == nullptr || len <= 0) return 0;
    const TWOFISH* t = tfdata;
    const size_t n = static_cast<size_t>(len);

    if (n <= BLOCK) {
        uint8_t blk[BLOCK] = {};
        std::memcpy(blk, in, n);
        store_block(out, decrypt_one(t, load_block(blk)));
        return static_cast<int>(BLOCK);
    }

    const size_t full = n / BLOCK, tail = n % BLOCK;

    // All full blocks decrypt independently, the last one included, so they all go through the
    // same interleaved CBC pass; with a partial tail the last one is then taken back below.
    block_t prev{0, 0, 0, 0}, prev2{0, 0, 0, 0};
    size_t i = 0;
    for (; i + DEC_LANES <= full; i += DEC_LANES) decrypt_group<DEC_LANES>(t, in, out, i, prev, prev2);
    for (; i < full; ++i) {
        const block_t c = load_block(in + BLOCK * i);
        store_block(out + BLOCK * i, xor_block(decrypt_one(t, c), prev));
        prev2 = prev;
        prev = c;
    }
    if (tail == 0) return len;

    // The slot of the last full ciphertext block Y now holds D(Y) ^ C(n-2); prev2 is C(n-2) (zero
    // when Y is the first block), so z = D(Y). With T the final partial block, z yields the last
    // plaintext bytes and supplies the bytes the encryptor stole from the hidden block X.
    uint8_t* y_slot = out + BLOCK * (full - 1);
    const block_t z = xor_block(load_block(y_slot), prev2);
    const uint8_t* tp = in + BLOCK * full;
    uint8_t zb[BLOCK];
    store_block(zb, z);
    uint8_t xb[BLOCK], pn[BLOCK];
    for (size_t j = 0; j < tail; ++j) {
        xb[j] = tp[j];
        pn[j] = tp[j] ^ zb[j];
    }
    std::memcpy(xb + tail, zb + tail, BLOCK - tail);
    store_block(y_slot, xor_block(decrypt_one(t, load_block(xb)), prev2));
    std::memcpy(out + BLOCK * full, pn, tail);
    return len;
}

void TwoFishDestroy(TWOFISH* tfdata) {
    if (tfdata == nullptr) return;
    explicit_bzero(tfdata, sizeof *tfdata);
    std::free(tfdata);
}
