// Derivation of the interface MAC address. The byte layout of the hashed text is fixed: changing
// it gives every edge a new address on its next start, which is what this file exists to avoid.
#include "core/edge_mac.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char MAC_LABEL[] = "ryx edge mac";   // hashed with its terminator, before the inputs
constexpr size_t MACHINE_ID_HEX = 32;
constexpr size_t DEVICE_NAME_MAX = 15;

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint64_t edge_siphash24(const uint8_t key[16], const uint8_t* data, size_t len) {
    const uint64_t k0 = load_le64(key);
    const uint64_t k1 = load_le64(key + 8);
    sip_state s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                k1 ^ 0x7465646279746573ULL};
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data + i));
    // The last word holds the remaining bytes and, in its top byte, the length.
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

int edge_read_machine_key(const char* path, uint8_t key[16]) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return -1;
    char text[MACHINE_ID_HEX + 2] = {};
    const size_t got = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    if (got < MACHINE_ID_HEX || (got > MACHINE_ID_HEX && text[MACHINE_ID_HEX] != '\n')) return -1;
    uint8_t bytes[16];
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // An all-zero id is what an image ships before first boot: shared by every clone.
    uint8_t any = 0;
    for (const uint8_t b : bytes) any |= b;
    if (any == 0) return -1;
    memcpy(key, bytes, sizeof(bytes));
    return 0;
}

namespace {

// label and terminator | community field (16) | interface name (up to 15, no terminator)
template <size_t L>
uint64_t labelled_hash(const char (&label)[L], const uint8_t key[16], const uint8_t community[16],
                       const char* device_name) {
    uint8_t text[L + 16 + DEVICE_NAME_MAX] = {};
    size_t n = 0;
    memcpy(text, label, L);
    n += L;
    memcpy(text + n, community, 16);
    n += 16;
    const size_t name_len = strnlen(device_name, DEVICE_NAME_MAX);
    memcpy(text + n, device_name, name_len);
    n += name_len;
    return edge_siphash24(key, text, n);
}

constexpr char PORT_LABEL[] = "ryx edge port";

}  // namespace

uint16_t edge_derive_port(const uint8_t key[16], const uint8_t community[16], const char* device_name) {
    constexpr uint64_t span = EDGE_DERIVED_PORT_LAST - EDGE_DERIVED_PORT_FIRST + 1;
    return static_cast<uint16_t>(EDGE_DERIVED_PORT_FIRST + labelled_hash(PORT_LABEL, key, community, device_name) % span);
}

void edge_derive_mac(const uint8_t key[16], const uint8_t community[16], const char* device_name, uint8_t mac[6]) {
    const uint64_t h = labelled_hash(MAC_LABEL, key, community, device_name);
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(h >> (8 * i));
    mac[0] = static_cast<uint8_t>((mac[0] | 0x02) & ~0x01);   // locally administered, unicast
}
