// The derived interface address: the keyed hash against its published reference vector, and the
// properties the address must have (usable as an interface address, stable, apart per input).
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "core/edge_mac.h"

namespace {

// Checks the address derivation from the hash upwards: first the raw hash against fixed outputs,
// then addresses derived from variants of one base input, then the parsing of the id file that
// supplies the key. The derivation cases build their keys in memory, so they do not depend on the
// machine's own id. The file cases share one path in a fresh temporary directory, which the test
// removes at its end.
TEST(EdgeMac, SipHashMatchesTheReferenceVectors) {
    // The SipHash paper's key 00..0f over messages 00, 00 01, ...: the first bytes of its table.
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    uint8_t msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i);
    // The lengths sit around the 8-byte word boundary: 0, 1 and 7 have only the final partial
    // word, 8 has one whole word and an empty tail, and 15 and 63 have whole words plus the
    // longest tail, 7 bytes.
    struct vec {
        size_t len;
        uint64_t hash;
    } const cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(edge_siphash24(key, msg, c.len), c.hash);
    }
}

// The community is a raw field that may lack a terminator; device is a borrowed pointer, so its
// string must outlive the struct.
struct mac_input {
    uint8_t key[16];
    uint8_t community[16];
    const char* device;
};

// Value-initialisation zeroes the ten community bytes after "office", which are hashed too.
mac_input base_input() {
    mac_input in{};
    for (int i = 0; i < 16; ++i) in.key[i] = static_cast<uint8_t>(0xa0 + i);
    memcpy(in.community, "office", 6);
    in.device = "edge0";
    return in;
}

// The explicit length keeps zero bytes, so comparisons cover all six.
std::string derive(const mac_input& in) {
    uint8_t mac[6];
    edge_derive_mac(in.key, in.community, in.device, mac);
    return std::string(reinterpret_cast<const char*>(mac), 6);
}

TEST(EdgeMac, DerivedAddressIsUnicastLocalStableAndApartPerInput) {
    const mac_input base = base_input();
    const std::string mac = derive(base);
    EXPECT_EQ(derive(base), mac) << "the same inputs give the same address";

    mac_input other_machine = base;
    other_machine.key[15] ^= 1;
    mac_input other_community = base;
    memcpy(other_community.community, "officf", 6);
    // A 16-character name fills the field with no terminator; its last byte must still count.
    mac_input full_a = base, full_b = base;
    memcpy(full_a.community, "0123456789abcdeA", 16);
    memcpy(full_b.community, "0123456789abcdeB", 16);
    mac_input other_device = base;
    other_device.device = "edge1";
    // Both names are 15 characters, the most that is hashed, and differ only in the last one.
    mac_input long_device = base;
    long_device.device = "abcdefghijklmno";
    mac_input long_device_b = base;
    long_device_b.device = "abcdefghijklmnp";

    const mac_input* all[] = {&base, &other_machine, &other_community, &full_a, &full_b,
                              &other_device, &long_device, &long_device_b};
    std::string seen[std::size(all)];
    for (size_t i = 0; i < std::size(all); ++i) {
        SCOPED_TRACE(i);
        seen[i] = derive(*all[i]);
        const auto first = static_cast<uint8_t>(seen[i][0]);
        EXPECT_EQ(first & 0x01, 0) << "unicast";
        EXPECT_EQ(first & 0x02, 0x02) << "locally administered";
        EXPECT_NE(seen[i], std::string(6, '\0'));
        // Comparing with earlier results only covers each pair once.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << "inputs " << j << " and " << i;
    }
}

TEST(EdgeMac, MachineIdFileIsReadStrictly) {
    char dir_tmpl[] = "/tmp/edge_mac_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string path = std::string(dir_tmpl) + "/machine-id";
    // The 31-digit text plus its newline is still 32 bytes, so it passes the length check and
    // fails when the newline is read as a digit.
    struct id_case {
        const char* content;
        int rc;
    } const cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", 0},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", 0},
        {"3d1219c7c4c5404aaa1f6d2a48adfda\n", -1},    // 31 digits
        {"3d1219c7c4c5404aaa1f6d2a48adfda4x", -1},    // trailing text
        {"3d1219c7c4c5404aaa1f6d2a48adfdz4\n", -1},   // not hex
        {"00000000000000000000000000000000\n", -1},   // the unset id every clone shares
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Mode "w" truncates, so nothing of the previous case remains.
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.content, f);
        fclose(f);
        uint8_t key[16] = {};
        EXPECT_EQ(edge_read_machine_key(path.c_str(), key), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(key[0], 0x3d);
            EXPECT_EQ(key[15], 0xa4);
        }
    }
    // Removing the file sets up the missing-file case and empties the directory for rmdir.
    unlink(path.c_str());
    uint8_t key[16];
    EXPECT_EQ(edge_read_machine_key(path.c_str(), key), -1) << "a missing file";
    rmdir(dir_tmpl);
}

// The default port is a function of the same three inputs as the MAC, always in its range, and
// apart from the MAC's derivation (another label): two edges of one machine on different
// interfaces or communities get different ports in all but a few cases.
TEST(EdgePort, DerivedFromTheSameInputsWithinItsRange) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17 + 1);
    uint8_t community[16] = {'n', 'e', 't'};
    const uint16_t p = edge_derive_port(key, community, "edge0");
    EXPECT_EQ(edge_derive_port(key, community, "edge0"), p) << "the same inputs give the same port";
    std::set<uint16_t> seen;
    for (int d = 0; d < 200; ++d) {
        const uint16_t q = edge_derive_port(key, community, ("edge" + std::to_string(d)).c_str());
        EXPECT_GE(q, EDGE_DERIVED_PORT_FIRST);
        EXPECT_LE(q, EDGE_DERIVED_PORT_LAST);
        seen.insert(q);
    }
    EXPECT_GT(seen.size(), 190u) << "the interface name selects the port";
    uint8_t other[16] = {'o', 't', 'h'};
    uint8_t key2[16];
    memcpy(key2, key, sizeof(key2));
    key2[3] ^= 1;
    EXPECT_FALSE(edge_derive_port(key, other, "edge0") == p && edge_derive_port(key2, community, "edge0") == p)
        << "the community and the machine select it too";
}

}  // namespace
