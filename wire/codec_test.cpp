// Codec tests: byte-exact layouts, round trips of every message, and every decoder run on every
// prefix of a valid message held in a buffer of exactly that size, so a read past the end shows up
// under the sanitizers.
#include "wire/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The two addresses differ at each of their six positions, so an encoder or decoder that swaps
// source and destination cannot produce matching bytes by accident.
constexpr uint8_t MAC_A[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t MAC_B[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
constexpr uint8_t COOKIE[4] = {0xde, 0xad, 0xbe, 0xef};
// The first four bytes are non-zero because one test also reads them as an IPv4 address, and the
// last byte is 1 so that a copy shorter than 16 bytes is noticed.
constexpr uint8_t V6_ADDR[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// Type and flags are stored as given, without masking, so a test can hand encode_common bits that
// belong to the other field.
ryx_common_t make_common(uint8_t type, const char* community = "abc", uint16_t flags = 0) {
    ryx_common_t c;
    memset(&c, 0, sizeof(c));
    c.ttl = RYX_DEFAULT_TTL;
    c.msg_type = type;
    c.flags = flags;
    // strnlen stops at 16, so a 16-character name fills the field with no terminator and a longer
    // one is cut. Shorter names keep the zero padding left by the memset.
    memcpy(c.community, community, strnlen(community, RYX_COMMUNITY_SIZE));
    return c;
}

ryx_sock_t v6_sock(uint16_t port) {
    ryx_sock_t s;
    // Clears the padding between family and port as well as the fields, since check_message
    // compares whole records with memcmp.
    memset(&s, 0, sizeof(s));
    s.family = AF_RYX_INET6;
    s.port = port;
    memcpy(s.addr, V6_ADDR, 16);
    return s;
}

// Joins the parts in order, which lets an expected datagram be written field by field in wire
// order. An empty part adds nothing.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes raw(const uint8_t* p, size_t n) { return bytes(p, p + n); }

// The 20 header bytes the edge sends for community "abc".
bytes abc_header(uint8_t type_byte) {
    // type_byte is the whole low byte of the type word, so it carries flag bits 5-7 too: 0x23 is
    // type 3 with flag 0x20. The high byte stays 0.
    bytes h = {0x02, 0x02, 0x00, type_byte, 'a', 'b', 'c'};
    // The seven bytes above grow to 20; the 13 added zeros are the unused rest of the 16-byte
    // community.
    h.resize(RYX_COMMON_SIZE, 0);
    return h;
}

const bytes SOCK_10_0_0_1_80 = {0x00, 0x00, 0x00, 0x50, 0x0a, 0x00, 0x00, 0x01};
// The family word 0x8000 marks IPv6 and 443 is 0x01bb, giving 2 + 2 + 16 = 20 bytes.
const bytes SOCK_V6_443 = cat({{0x80, 0x00, 0x01, 0xbb}, raw(V6_ADDR, 16)});

// Comparing hex strings instead of vectors makes a failed layout print as readable bytes, so the
// offset of the first difference can be counted off.
std::string hex(const bytes& b) {
    std::string s;
    // Two digits, a space and the terminating null take exactly four bytes.
    char tmp[4];
    for (uint8_t v : b) {
        snprintf(tmp, sizeof(tmp), "%02x ", v);
        s += tmp;
    }
    return s;
}

// ---- byte-exact encodings ----

struct encode_case {
    const char* name;
    // Gets the buffer and the running index, and appends whatever the case is about; expected must
    // then equal everything from index 0 up to the final index.
    std::function<void(uint8_t*, size_t&)> build;
    bytes expected;
};

TEST(CodecEncode, ByteExactLayouts) {
    const std::vector<encode_case> cases = {
        {"PACKET header, direct",
         [](uint8_t* b, size_t& i) { auto c = make_common(MSG_TYPE_PACKET); encode_common(b, i, &c); },
         abc_header(0x03)},
        {"PACKET header, relayed",
         [](uint8_t* b, size_t& i) {
             // 0x0020 | 3 gives 0x0023, so the relayed header differs from the direct one in a
             // single byte.
             auto c = make_common(MSG_TYPE_PACKET, "abc", FLAG_FROM_SUPERNODE);
             encode_common(b, i, &c);
         },
         abc_header(0x23)},
        {"REGISTER header, community abc",
         [](uint8_t* b, size_t& i) { auto c = make_common(MSG_TYPE_REGISTER); encode_common(b, i, &c); },
         abc_header(0x01)},
        {"type and flag bits stay in their own masks",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(0x23, "abc", 0x0021);   // type bit 5 and flag bit 0 must not leak
             encode_common(b, i, &c);
         },
         abc_header(0x23)},
        {"16-character community has no terminator",
         [](uint8_t* b, size_t& i) {
             // These 16 characters fill offsets 4 to 19, so the header is still 20 bytes and its
             // last byte is a letter, not a null.
             auto c = make_common(MSG_TYPE_PACKET, "0123456789abcdef");
             encode_common(b, i, &c);
         },
         cat({{0x02, 0x02, 0x00, 0x03}, bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}})},
        {"IPv4 socket 10.0.0.1:80",
         [](uint8_t* b, size_t& i) { auto s = v4_sock(10, 0, 0, 1, 80); encode_sock(b, i, &s); },
         SOCK_10_0_0_1_80},
        {"IPv6 socket port 443",
         [](uint8_t* b, size_t& i) { auto s = v6_sock(443); encode_sock(b, i, &s); },
         SOCK_V6_443},
        {"uint16 and uint32 are big-endian",
         [](uint8_t* b, size_t& i) {
             // The three calls share one index and land at offsets 0, 2 and 6. All seven bytes
             // differ, so a wrong byte order or a wrong step shows.
             encode_uint16(b, i, 0x1234);
             encode_uint32(b, i, 0x89abcdef);
             encode_uint8(b, i, 0x7f);
         },
         {0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 0x7f}},
        {"REGISTER: source then destination",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_REGISTER);
             ryx_REGISTER_t r{};
             memcpy(r.cookie, COOKIE, 4);
             memcpy(r.srcMac, MAC_A, 6);
             memcpy(r.dstMac, MAC_B, 6);
             encode_REGISTER(b, i, &c, &r);
         },
         cat({abc_header(0x01), raw(COOKIE, 4), raw(MAC_A, 6), raw(MAC_B, 6)})},
        {"REGISTER_ACK from B answering A: A at 24, B at 30",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_REGISTER_ACK);
             ryx_REGISTER_ACK_t r{};
             memcpy(r.cookie, COOKIE, 4);
             // Here B is the sender, so the record's source is B. Because the acknowledgement puts
             // the destination first, the body bytes come out the same as in the REGISTER case
             // above, where A was the sender.
             memcpy(r.srcMac, MAC_B, 6);
             memcpy(r.dstMac, MAC_A, 6);
             encode_REGISTER_ACK(b, i, &c, &r);
         },
         cat({abc_header(0x04), raw(COOKIE, 4), raw(MAC_A, 6), raw(MAC_B, 6)})},
        {"PACKET: header and transform only",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_PACKET);
             ryx_PACKET_t p{2};
             encode_PACKET(b, i, &c, &p);
         },
         cat({abc_header(0x03), {0x00, 0x02}})},
        {"QUERY_PEER, 32 bytes",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_QUERY_PEER);
             ryx_QUERY_PEER_t q{};
             memcpy(q.srcMac, MAC_A, 6);
             memcpy(q.targetMac, MAC_B, 6);
             encode_QUERY_PEER(b, i, &c, &q);
         },
         cat({abc_header(0x0a), raw(MAC_A, 6), raw(MAC_B, 6)})},
        {"REGISTER_SUPER flags 0: 38 bytes, empty authentication whatever the record holds",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_REGISTER_SUPER);
             ryx_REGISTER_SUPER_t r{};
             r.reg_interval = 25;
             memcpy(r.cookie, COOKIE, 4);
             memcpy(r.edgeMac, MAC_A, 6);
             // The non-zero scheme, size and token show that the encoder ignores all three: four
             // zero bytes end the message and no 0x55 appears.
             r.auth_scheme = 7;
             r.auth_token_size = 5;
             memset(r.auth_token, 0x55, sizeof(r.auth_token));
             r.local_sock = v4_sock(192, 168, 1, 2, 7654);   // not announced: must not be written
             encode_REGISTER_SUPER(b, i, &c, &r);
         },
         cat({abc_header(0x05), {0x00, 0x00, 0x00, 0x19}, raw(COOKIE, 4), raw(MAC_A, 6), {0, 0, 0, 0}})},
        {"REGISTER_SUPER with IPv4 local socket: 46 bytes, socket last",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_REGISTER_SUPER);
             ryx_REGISTER_SUPER_t r{};
             // This bit appears in the flags word at offset 20 and also makes the encoder append
             // the socket, so the length grows from 38 to 38 + 8 = 46.
             r.flags = RYX_BODY_FLAG_LOCAL_SOCK;
             r.reg_interval = 25;
             memcpy(r.cookie, COOKIE, 4);
             memcpy(r.edgeMac, MAC_A, 6);
             r.local_sock = v4_sock(10, 0, 0, 1, 80);
             encode_REGISTER_SUPER(b, i, &c, &r);
         },
         cat({abc_header(0x05), {0x00, 0x01, 0x00, 0x19}, raw(COOKIE, 4), raw(MAC_A, 6), {0, 0, 0, 0},
              SOCK_10_0_0_1_80})},
        {"REGISTER_SUPER_ACK backup_count 3 carries exactly one backup",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_REGISTER_SUPER_ACK);
             ryx_REGISTER_SUPER_ACK_t r{};
             memcpy(r.cookie, COOKIE, 4);
             memcpy(r.edgeMac, MAC_A, 6);
             r.lifetime = 0x0102;
             r.sock = v4_sock(10, 0, 0, 1, 80);
             // The count goes out unchanged as 3 although one socket follows it. An IPv4 public
             // socket with an IPv6 backup also shows that each socket carries its own family word;
             // the total is 41 + 20 = 61 bytes.
             r.backup_count = 3;
             r.backup_sock = v6_sock(443);
             encode_REGISTER_SUPER_ACK(b, i, &c, &r);
         },
         cat({abc_header(0x06), raw(COOKIE, 4), raw(MAC_A, 6), {0x01, 0x02}, SOCK_10_0_0_1_80, {0x03},
              SOCK_V6_443})},
        {"REGISTER_SUPER_ACK backup_count 0 writes no backup",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_REGISTER_SUPER_ACK);
             ryx_REGISTER_SUPER_ACK_t r{};
             memcpy(r.cookie, COOKIE, 4);
             memcpy(r.edgeMac, MAC_A, 6);
             r.sock = v4_sock(10, 0, 0, 1, 80);
             // Filled in although the count stays 0, so a socket written without looking at the
             // count would add 8 bytes to the expected 41.
             r.backup_sock = v4_sock(1, 2, 3, 4, 5);
             encode_REGISTER_SUPER_ACK(b, i, &c, &r);
         },
         cat({abc_header(0x06), raw(COOKIE, 4), raw(MAC_A, 6), {0x00, 0x00}, SOCK_10_0_0_1_80, {0x00}})},
        {"PEER_INFO flags 0 has no local socket",
         [](uint8_t* b, size_t& i) {
             auto c = make_common(MSG_TYPE_PEER_INFO);
             ryx_PEER_INFO_t p{};
             p.timeout = 120;
             memcpy(p.mac, MAC_B, 6);
             p.sock = v4_sock(10, 0, 0, 1, 80);
             // The flags stay 0, so this socket must not reach the wire and the message ends at 38
             // bytes.
             p.local_sock = v4_sock(1, 2, 3, 4, 5);
             encode_PEER_INFO(b, i, &c, &p);
         },
         cat({abc_header(0x09), {0x00, 0x00, 0x00, 0x78}, raw(MAC_B, 6), SOCK_10_0_0_1_80})},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::array<uint8_t, 256> buf;
        // Fills the buffer with a marker byte so the check after the build can see whether the
        // byte just behind the reported index was written. The buffer has to stay larger than the
        // longest case, or reading buf[idx] would leave the array.
        buf.fill(0xcc);
        size_t idx = 0;
        tc.build(buf.data(), idx);
        const bytes got(buf.begin(), buf.begin() + static_cast<long>(idx));
        EXPECT_EQ(hex(got), hex(tc.expected));
        EXPECT_EQ(buf[idx], 0xcc) << "wrote past the reported index";
    }
}

TEST(CodecEncode, ResultsAreBytesAppended) {
    std::array<uint8_t, 128> buf{};
    size_t idx = 3;   // encoders append at whatever index they are given
    const auto c = make_common(MSG_TYPE_PEER_INFO);
    ryx_PEER_INFO_t p{};
    p.flags = RYX_BODY_FLAG_LOCAL_SOCK;
    p.sock = v6_sock(1);
    p.local_sock = v4_sock(1, 2, 3, 4, 5);
    // 20 header bytes, 10 for flags, timeout and MAC, 20 for the IPv6 socket and 8 for the IPv4
    // one make 58. The result is that count, while idx is a position: 3 + 58 = 61.
    EXPECT_EQ(encode_PEER_INFO(buf.data(), idx, &c, &p), 58);
    EXPECT_EQ(idx, 61u);
}

TEST(CodecEncode, SocketOfUnknownFamilyWritesNothing) {
    // The values sit on both sides of the two known families, 2 and 10, with 0 and 255 as the ends
    // of the range.
    for (uint8_t family : {0, 1, 3, 9, 11, 255}) {
        SCOPED_TRACE(family);
        std::array<uint8_t, 32> buf;
        buf.fill(0xcc);
        ryx_sock_t s = v4_sock(1, 2, 3, 4, 5);
        s.family = family;
        size_t idx = 0;
        // encode_sock looks at the family before it writes, so a refusal leaves the index and the
        // buffer as they were. The -1 is a status, not a byte count.
        EXPECT_EQ(encode_sock(buf.data(), idx, &s), -1);
        EXPECT_EQ(idx, 0u);
        EXPECT_EQ(buf[0], 0xcc);
    }
}

// ---- primitives and the common header on their own ----

struct short_read_case {
    const char* name;
    size_t available;   // bytes present and remaining
    // One signature for decoders with different output types: each lambda moves its result through
    // the plain byte buffer out, which the test can then compare byte by byte.
    std::function<int(const uint8_t*, size_t&, size_t&, uint8_t* out, size_t out_len)> decode;
};

TEST(CodecDecode, PrimitivesThatLackBytesChangeNothing) {
    const std::vector<short_read_case> cases = {
        {"uint8, none left", 0,
         [](const uint8_t* b, size_t& r, size_t& i, uint8_t* o, size_t) { return decode_uint8(o, b, r, i); }},
        {"uint16, 1 left", 1,
         [](const uint8_t* b, size_t& r, size_t& i, uint8_t* o, size_t) {
             uint16_t v;
             // Loads the test's fill pattern into v before the decode and copies v back
             // afterwards, so a decoder that touched its output despite the missing bytes would
             // change the buffer.
             memcpy(&v, o, 2);
             int n = decode_uint16(&v, b, r, i);
             memcpy(o, &v, 2);
             return n;
         }},
        {"uint32, 3 left", 3,
         [](const uint8_t* b, size_t& r, size_t& i, uint8_t* o, size_t) {
             uint32_t v;
             memcpy(&v, o, 4);
             int n = decode_uint32(&v, b, r, i);
             memcpy(o, &v, 4);
             return n;
         }},
        {"mac, 5 left", 5,
         [](const uint8_t* b, size_t& r, size_t& i, uint8_t* o, size_t) { return decode_mac(o, b, r, i); }},
        {"buf of 16, 15 left", 15,
         [](const uint8_t* b, size_t& r, size_t& i, uint8_t* o, size_t) { return decode_buf(o, 16, b, r, i); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Exactly the available bytes, at an index of 2 into a larger datagram.
        auto data = std::make_unique<uint8_t[]>(tc.available + 2);
        memset(data.get(), 0x11, tc.available + 2);
        // A start index of 2 shows that the decoders judge by the remaining count and not by the
        // index. The allocation ends at the last available byte, so one byte too many is a heap
        // overrun the sanitizer reports.
        size_t idx = 2, rem = tc.available;
        uint8_t out[16];
        memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(tc.decode(data.get(), rem, idx, out, sizeof(out)), 0);
        EXPECT_EQ(idx, 2u);
        EXPECT_EQ(rem, tc.available);
        for (uint8_t v : out) EXPECT_EQ(v, 0x5a);
    }
}

// Reads back the seven bytes that the big-endian encode case writes. The widths 2, 4 and 1 add up
// to idx 7 while rem counts down from 7 to 0.
TEST(CodecDecode, PrimitivesReadBigEndianAndCount) {
    const uint8_t data[] = {0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 0x7f};
    size_t idx = 0, rem = sizeof(data);
    uint16_t w = 0;
    uint32_t d = 0;
    uint8_t b = 0;
    EXPECT_EQ(decode_uint16(&w, data, rem, idx), 2);
    EXPECT_EQ(decode_uint32(&d, data, rem, idx), 4);
    EXPECT_EQ(decode_uint8(&b, data, rem, idx), 1);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(d, 0x89abcdefu);
    EXPECT_EQ(b, 0x7f);
    EXPECT_EQ(idx, 7u);
    EXPECT_EQ(rem, 0u);
}

TEST(CodecDecode, CommonHeaderTypeAndFlags) {
    const bytes relayed = abc_header(0x23);
    ryx_common_t c;
    // Pre-fills with 0xee, so a field that decode_common failed to set could not pass as correct.
    memset(&c, 0xee, sizeof(c));
    size_t idx = 0, rem = relayed.size();
    EXPECT_EQ(decode_common(&c, relayed.data(), rem, idx), 20);
    EXPECT_EQ(c.ttl, 2);
    EXPECT_EQ(c.msg_type, MSG_TYPE_PACKET);
    EXPECT_EQ(c.flags, FLAG_FROM_SUPERNODE);
    // Compares all 16 bytes, so the zero padding after the name is checked as well.
    EXPECT_EQ(memcmp(c.community, "abc\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(rem, 0u);

    // Every bit of the word lands in exactly one of the two fields.
    bytes all = abc_header(0xff);
    // abc_header sets the low byte of the type word; with this high byte the word is 0xffff, which
    // splits into 0x1f and 0xffe0.
    all[2] = 0xff;
    // Decoders advance both counters, so both must be set again before another datagram is read.
    idx = 0;
    rem = all.size();
    EXPECT_EQ(decode_common(&c, all.data(), rem, idx), 20);
    EXPECT_EQ(c.msg_type, 0x1f);
    EXPECT_EQ(c.flags, 0xffe0);
}

TEST(CodecDecode, CommonHeaderRejectsOtherVersions) {
    // 1 and 3 are the neighbours of the valid version 2, and 0x82 is 2 with the top bit set, so
    // the whole byte has to match.
    for (uint8_t version : {0, 1, 3, 0x82, 0xff}) {
        SCOPED_TRACE(version);
        bytes h = abc_header(0x03);
        h[0] = version;
        ryx_common_t c{};
        size_t idx = 0, rem = h.size();
        // The version byte has already been consumed when -1 comes back: the counters are not
        // rewound and the rest of the header is unread.
        EXPECT_EQ(decode_common(&c, h.data(), rem, idx), -1);
    }
    // An empty datagram has no version to read, which counts as a wrong one.
    ryx_common_t c{};
    size_t idx = 0, rem = 0;
    // The array does hold a valid version byte, so what makes the call fail is rem being 0:
    // nothing is read, the decoder's local version stays 0 and the comparison fails.
    const uint8_t none[1] = {2};
    EXPECT_EQ(decode_common(&c, none, rem, idx), -1);
}

TEST(CodecDecode, CommonHeaderCutShortKeepsOldFields) {
    ryx_common_t c;
    memset(&c, 0, sizeof(c));
    // Each old value differs from what the wire holds (ttl 2, type 3, flags 0x0020, community
    // abc), so the expected columns show which fields were overwritten and which were kept.
    c.ttl = 9;
    c.msg_type = 6;
    c.flags = 0x0040;
    memset(c.community, 'Z', sizeof(c.community));

    struct {
        size_t len;
        // Counts the bytes consumed, not those present. With 3 bytes the version and ttl are read
        // and one byte is left over; with 19 the type word fits too, but the 15 bytes left are too
        // few for the community.
        int result;
        uint8_t ttl, msg_type;
        uint16_t flags;
    } const cases[] = {
        {1, 1, 9, 6, 0x0040},
        {2, 2, 2, 6, 0x0040},
        {3, 2, 2, 6, 0x0040},      // half a type word is not read at all
        {4, 4, 2, 3, 0x0020},
        {19, 4, 2, 3, 0x0020},     // the 16-byte community is all or nothing
    };
    const bytes h = abc_header(0x23);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.len);
        ryx_common_t out = c;
        // The copy is exactly as long as the cut header, so a read beyond the count leaves the
        // allocation.
        auto data = std::make_unique<uint8_t[]>(tc.len);
        memcpy(data.get(), h.data(), tc.len);
        size_t idx = 0, rem = tc.len;
        EXPECT_EQ(decode_common(&out, data.get(), rem, idx), tc.result);
        EXPECT_EQ(idx, static_cast<size_t>(tc.result));
        EXPECT_EQ(rem, tc.len - idx);
        EXPECT_EQ(out.ttl, tc.ttl);
        EXPECT_EQ(out.msg_type, tc.msg_type);
        EXPECT_EQ(out.flags, tc.flags);
        // No case here has enough bytes for the community, so the old letters must survive in all
        // five.
        EXPECT_EQ(memcmp(out.community, c.community, 16), 0);
    }
}

TEST(CodecDecode, SocketFamilyWordOnlyBit15Counts) {
    struct {
        uint16_t word;
        // 0x7fff sets all the bits except bit 15 and still means IPv4; 0x8000 sets that one bit
        // and means IPv6.
        uint8_t family;
        int consumed;
    } const cases[] = {
        {0x0000, AF_RYX_INET, 8},  {0x0001, AF_RYX_INET, 8},   {0x7fff, AF_RYX_INET, 8},
        {0x8000, AF_RYX_INET6, 20}, {0x8001, AF_RYX_INET6, 20}, {0xffff, AF_RYX_INET6, 20},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.word);
        bytes wire = {static_cast<uint8_t>(tc.word >> 8), static_cast<uint8_t>(tc.word), 0x01, 0xbb};
        // Both families read the same 20 bytes. IPv4 takes the first 8 and leaves 12 unread, which
        // is why the address check below covers 4 bytes for one family and 16 for the other.
        wire.insert(wire.end(), V6_ADDR, V6_ADDR + 16);
        ryx_sock_t s{};
        size_t idx = 0, rem = wire.size();
        EXPECT_EQ(decode_sock(&s, wire.data(), rem, idx), tc.consumed);
        EXPECT_EQ(s.family, tc.family);
        EXPECT_EQ(s.port, 443);
        EXPECT_EQ(memcmp(s.addr, V6_ADDR, tc.family == AF_RYX_INET ? 4 : 16), 0);
    }
}

TEST(CodecDecode, IPv4SocketClearsOldIPv6Bytes) {
    // Starts from a record whose last address byte is 1. Without the memset in decode_sock that
    // byte would survive an IPv4 read, and the 16-byte comparison below would fail.
    ryx_sock_t s = v6_sock(9);
    size_t idx = 0, rem = SOCK_10_0_0_1_80.size();
    EXPECT_EQ(decode_sock(&s, SOCK_10_0_0_1_80.data(), rem, idx), 8);
    const ryx_sock_t want = v4_sock(10, 0, 0, 1, 80);
    EXPECT_EQ(s.family, want.family);
    EXPECT_EQ(s.port, want.port);
    EXPECT_EQ(memcmp(s.addr, want.addr, 16), 0);
}

// ---- message bodies: particular layouts ----

TEST(CodecDecode, RegisterAckRestoresSourceAndDestination) {
    const bytes wire = cat({abc_header(0x04), raw(COOKIE, 4), raw(MAC_A, 6), raw(MAC_B, 6)});
    ryx_common_t c{};
    ryx_REGISTER_ACK_t ack;
    size_t idx = 0, rem = wire.size();
    ASSERT_EQ(decode_common(&c, wire.data(), rem, idx), 20);
    // The body decoder continues from the index decode_common left at 20, and its result excludes
    // the header: 4 + 6 + 6 = 16.
    EXPECT_EQ(decode_REGISTER_ACK(&ack, &c, wire.data(), rem, idx), 16);
    EXPECT_EQ(memcmp(ack.dstMac, MAC_A, 6), 0);
    EXPECT_EQ(memcmp(ack.srcMac, MAC_B, 6), 0);
    EXPECT_EQ(memcmp(ack.cookie, COOKIE, 4), 0);
}

TEST(CodecDecode, RegisterSuperAckReadsAtMostOneBackup) {
    // The parts come to 20 + 4 + 6 + 2 + 8 = 40 bytes, so the backup count that follows sits at
    // offset 40.
    const bytes head = cat({abc_header(0x06), raw(COOKIE, 4), raw(MAC_A, 6), {0x00, 0x10}, SOCK_10_0_0_1_80});
    const bytes backup = {0x00, 0x00, 0x1e, 0x61, 0xc0, 0xa8, 0x00, 0x07};   // 192.168.0.7:7777
    struct {
        uint8_t count;
        // The fixed body is 4 + 6 + 2 + 8 + 1 = 21 bytes, and one IPv4 backup makes it 29, whether
        // the count says 1, 3 or 255.
        size_t consumed_body;
        // 0 is no known family. It is what the decoder's initial memset leaves when no backup is
        // read, so callers can tell an absent socket from a decoded one.
        uint8_t backup_family;
    } const cases[] = {{0, 21, 0}, {1, 29, AF_RYX_INET}, {3, 29, AF_RYX_INET}, {255, 29, AF_RYX_INET}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.count));
        // Two backup sockets follow the count; at most the first may be read.
        const bytes wire = cat({head, {tc.count}, backup, SOCK_10_0_0_1_80});
        ryx_common_t c{};
        ryx_REGISTER_SUPER_ACK_t ack;
        memset(&ack, 0x77, sizeof(ack));
        size_t idx = 0, rem = wire.size();
        ASSERT_EQ(decode_common(&c, wire.data(), rem, idx), 20);
        EXPECT_EQ(decode_REGISTER_SUPER_ACK(&ack, &c, wire.data(), rem, idx), static_cast<int>(tc.consumed_body));
        EXPECT_EQ(idx, 20 + tc.consumed_body);
        EXPECT_EQ(ack.backup_count, tc.count);
        EXPECT_EQ(ack.lifetime, 0x10);
        EXPECT_EQ(ack.backup_sock.family, tc.backup_family);
        EXPECT_EQ(ack.backup_sock.port, tc.count ? 7777 : 0);
        EXPECT_EQ(ack.backup_sock.addr[0], tc.count ? 0xc0 : 0);
        EXPECT_EQ(ack.sock.port, 80);
    }
}

TEST(CodecDecode, RegisterSuperTokenSizeIsBounded) {
    struct {
        uint16_t token_size;
        // An accepted message consumes 18 fixed bytes, the token and an 8-byte socket: size 5
        // gives 18 + 5 + 8 = 31. Size 32 just fits the record's field, and 33 is the first one
        // refused.
        int result;
    } const cases[] = {{0, 26}, {5, 31}, {32, 58}, {33, -1}, {0xffff, -1}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.token_size);
        // Flags announce a local socket; 40 token bytes of 0x5a follow the size word, so the socket
        // read after the token is garbage unless the size is honoured exactly.
        bytes wire = cat({abc_header(0x05), {0x00, 0x01, 0x00, 0x19}, raw(COOKIE, 4), raw(MAC_A, 6),
                          {0x00, 0x03, static_cast<uint8_t>(tc.token_size >> 8), static_cast<uint8_t>(tc.token_size)}});
        // For size 33 the token bytes really are present, so the refusal comes from the limit and
        // not from a short datagram. Size 0xffff gets no token bytes here.
        if (tc.token_size <= 40) wire.insert(wire.end(), tc.token_size, 0x5a);
        wire.insert(wire.end(), SOCK_10_0_0_1_80.begin(), SOCK_10_0_0_1_80.end());
        wire.insert(wire.end(), 40, 0x5a);

        ryx_common_t c{};
        ryx_REGISTER_SUPER_t rs;
        memset(&rs, 0x77, sizeof(rs));
        size_t idx = 0, rem = wire.size();
        ASSERT_EQ(decode_common(&c, wire.data(), rem, idx), 20);
        EXPECT_EQ(decode_REGISTER_SUPER(&rs, &c, wire.data(), rem, idx), tc.result);
        // Scheme and size are decoded before the limit is tested, so they hold the wire values
        // even when the result is -1.
        EXPECT_EQ(rs.auth_scheme, 3);
        EXPECT_EQ(rs.auth_token_size, tc.token_size);
        for (size_t i = 0; i < RYX_AUTH_TOKEN_SIZE; ++i)
            ASSERT_EQ(rs.auth_token[i], tc.result > 0 && i < tc.token_size ? 0x5a : 0) << i;
        if (tc.result > 0) {
            EXPECT_EQ(rs.local_sock.family, AF_RYX_INET);
            EXPECT_EQ(rs.local_sock.port, 80);
            EXPECT_EQ(rs.local_sock.addr[0], 10);
        } else {
            // decode_sock sets the family to IPv4 or IPv6 whenever it runs, so a 0 here shows that
            // the refusal came before the socket was reached.
            EXPECT_EQ(rs.local_sock.family, 0);
        }
    }
}

TEST(CodecDecode, PacketOfExactly36BytesLeavesTheFrameHeader) {
    bytes wire = cat({abc_header(0x03), {0x00, 0x01}});
    wire.insert(wire.end(), RYX_ETH_HDR_SIZE, 0xab);
    ASSERT_EQ(wire.size(), 36u);
    ryx_common_t c{};
    ryx_PACKET_t p{0x7777};
    size_t idx = 0, rem = wire.size();
    ASSERT_EQ(decode_common(&c, wire.data(), rem, idx), 20);
    EXPECT_EQ(decode_PACKET(&p, &c, wire.data(), rem, idx), 2);
    EXPECT_EQ(p.transform, 1);
    EXPECT_EQ(idx, 22u);
    // 36 - 22 = 14 bytes remain. The decoder stops before the frame header and leaves the caller's
    // index pointing at it.
    EXPECT_EQ(rem, RYX_ETH_HDR_SIZE);   // header only, empty payload

    // A PACKET without its transform word reads as transform 0, not the old value.
    size_t short_rem = 1, short_idx = 20;
    p.transform = 0x7777;
    EXPECT_EQ(decode_PACKET(&p, &c, wire.data(), short_rem, short_idx), 0);
    EXPECT_EQ(p.transform, 0);
}

TEST(CodecDecode, MissingSocketsReadAsZero) {
    // PEER_INFO announcing a local socket, cut right after the MAC: the public socket the layout
    // calls for reads as 0.0.0.0:0 IPv4; with flags 0 the local one stays family 0.
    for (uint8_t flags : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(flags));
        // The datagram is 30 bytes long, so the body has exactly the 10 bytes of flags, timeout
        // and MAC, and each socket read finds nothing left and adds 0 to the result.
        const bytes wire = cat({abc_header(0x09), {0x00, flags, 0x00, 0x78}, raw(MAC_B, 6)});
        ryx_common_t c{};
        ryx_PEER_INFO_t pi;
        memset(&pi, 0x77, sizeof(pi));
        size_t idx = 0, rem = wire.size();
        ASSERT_EQ(decode_common(&c, wire.data(), rem, idx), 20);
        EXPECT_EQ(decode_PEER_INFO(&pi, &c, wire.data(), rem, idx), 10);
        EXPECT_EQ(pi.timeout, 120);
        // decode_sock sets a family even when it could read nothing, so a missing public socket
        // looks like IPv4 with port 0. A caller cannot detect the cut from the family alone.
        EXPECT_EQ(pi.sock.family, AF_RYX_INET);
        EXPECT_EQ(pi.sock.port, 0);
        EXPECT_EQ(pi.local_sock.family, flags ? AF_RYX_INET : 0);
        EXPECT_EQ(pi.local_sock.port, 0);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(pi.sock.addr[i], 0);
            EXPECT_EQ(pi.local_sock.addr[i], 0);
        }
    }
}

TEST(CodecFrame, EthernetHeaderDestinationFirstOnTheWire) {
    // Bytes 0-5 are the destination and 6-11 the source, which equals MAC_A. The last two bytes
    // are ignored by the decode and carried along by the 14-byte copy.
    const uint8_t frame[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06};
    ether_hdr_t eh;
    decode_ETHFRAMEHDR(&eh, frame);
    EXPECT_EQ(memcmp(eh.srcMac, MAC_A, 6), 0);
    EXPECT_EQ(memcmp(eh.dstMac, "\xff\xff\xff\xff\xff\xff", 6), 0);

    // Two bytes longer than the header, so copy[14] can show a copy that runs over.
    uint8_t copy[16];
    memset(copy, 0xcc, sizeof(copy));
    EXPECT_EQ(copy_ETHFRAMEHDR(copy, frame), 14);
    EXPECT_EQ(memcmp(copy, frame, 14), 0);
    EXPECT_EQ(copy[14], 0xcc);
}

// ---- every message: round trip and every truncation ----

// Encodes `in`, checks the length, then decodes every prefix of the datagram from a heap buffer of
// exactly that many bytes. The whole datagram must give back `in`; shorter ones must stay inside
// their bytes and keep the two counters consistent.
template <typename Rec, typename Enc, typename Dec>
void check_message(const char* name, uint8_t type, const Rec& in, Enc enc, Dec dec, size_t expected_len) {
    SCOPED_TRACE(name);
    // The community is exactly 16 characters, so the field has no terminator. PACKET also gets a
    // flag, so that a non-zero flags field goes through the round trip as well.
    const ryx_common_t common = make_common(type, "community-16chr!", type == MSG_TYPE_PACKET ? FLAG_FROM_SUPERNODE : 0);
    std::array<uint8_t, 2048> buf{};
    size_t len = 0;
    EXPECT_EQ(enc(buf.data(), len, &common, &in), static_cast<int>(expected_len));
    // A failed ASSERT leaves this helper but not the calling test, so the messages after this one
    // are still checked.
    ASSERT_EQ(len, expected_len);

    // The bound is inclusive: cut 0 is the empty datagram and cut == len is the whole one, the
    // case where the record itself is compared.
    for (size_t cut = 0; cut <= len; ++cut) {
        SCOPED_TRACE("prefix of " + std::to_string(cut) + " bytes");
        auto data = std::make_unique<uint8_t[]>(cut);
        memcpy(data.get(), buf.data(), cut);
        size_t idx = 0, rem = cut;
        ryx_common_t c;
        memset(&c, 0, sizeof(c));
        const int hdr = decode_common(&c, data.get(), rem, idx);
        ASSERT_LE(idx, cut);
        // This must hold after each decode: bytes consumed plus bytes remaining equal the
        // datagram. A decoder that moved one counter without the other would break later bounds
        // checks.
        ASSERT_EQ(idx + rem, cut);
        if (cut == 0) {
            EXPECT_EQ(hdr, -1);
            continue;
        }
        if (cut < RYX_COMMON_SIZE) {
            // A short header reports what it consumed, at most 4 here, because the community is
            // taken whole or not at all.
            EXPECT_EQ(hdr, static_cast<int>(idx));
            EXPECT_LT(hdr, 20);
            // The body decoder must stay inside the datagram even if handed a short header.
        } else {
            ASSERT_EQ(hdr, 20);
            EXPECT_EQ(c.msg_type, type);
            EXPECT_EQ(c.flags, common.flags);
            EXPECT_EQ(c.ttl, common.ttl);
            EXPECT_EQ(memcmp(c.community, common.community, 16), 0);
        }
        Rec out;
        // Stale 0x77 bytes, padding included, show whether the decoder clears its record. Any left
        // over would fail the final memcmp.
        memset(&out, 0x77, sizeof(out));
        const size_t before = idx;
        const int body = dec(&out, &c, data.get(), rem, idx);
        ASSERT_LE(idx, cut);
        ASSERT_EQ(idx + rem, cut);
        // A field that does not fit is skipped and the next one reads the bytes that are left, so a
        // cut REGISTER_SUPER may find an oversized token size there and refuse the message.
        if (body >= 0) {
            // Take REGISTER_SUPER cut to 32 bytes: 4 remain at offset 28, too few for the MAC, so
            // the scheme takes 00 11 and the size takes 22 33 from MAC_A. 0x2233 is above 32, and
            // the result is -1 instead of a count.
            EXPECT_EQ(body, static_cast<int>(idx - before));
        }
        if (cut == len) {
            EXPECT_EQ(body, static_cast<int>(len - RYX_COMMON_SIZE));
            EXPECT_EQ(rem, 0u);
            // The whole-record comparison is valid because the input came from zeroed, so its
            // padding is zero like that of a cleared output.
            EXPECT_EQ(memcmp(&out, &in, sizeof(Rec)), 0) << "round trip changed the record";
        }
    }
}

template <typename Rec>
Rec zeroed() {
    Rec r;
    memset(&r, 0, sizeof(r));   // padding too, so whole records compare with memcmp
    return r;
}

TEST(CodecMessages, RoundTripAndEveryTruncation) {
    {
        auto r = zeroed<ryx_REGISTER_t>();
        memcpy(r.cookie, COOKIE, 4);
        memcpy(r.srcMac, MAC_A, 6);
        memcpy(r.dstMac, MAC_B, 6);
        check_message("REGISTER", MSG_TYPE_REGISTER, r, encode_REGISTER, decode_REGISTER, 36);
    }
    {
        auto r = zeroed<ryx_REGISTER_ACK_t>();
        memcpy(r.cookie, COOKIE, 4);
        // A round trip would also pass if encoder and decoder swapped the two addresses in the
        // same way; the byte-exact REGISTER_ACK case is what fixes their order on the wire.
        memcpy(r.srcMac, MAC_A, 6);
        memcpy(r.dstMac, MAC_B, 6);
        check_message("REGISTER_ACK", MSG_TYPE_REGISTER_ACK, r, encode_REGISTER_ACK, decode_REGISTER_ACK, 36);
    }
    {
        auto r = zeroed<ryx_PACKET_t>();
        r.transform = 0xbeef;
        check_message("PACKET", MSG_TYPE_PACKET, r, encode_PACKET, decode_PACKET, 22);
    }
    {
        auto r = zeroed<ryx_QUERY_PEER_t>();
        memcpy(r.srcMac, MAC_A, 6);
        memcpy(r.targetMac, MAC_B, 6);
        check_message("QUERY_PEER", MSG_TYPE_QUERY_PEER, r, encode_QUERY_PEER, decode_QUERY_PEER, 32);
    }

    struct {
        const char* name;
        uint16_t flags;
        // Must be all zero when the flag is off: the encoder then sends no socket, the decoder
        // leaves the field cleared, and any other value would fail the comparison.
        ryx_sock_t local;
        size_t len;
    } const supers[] = {
        {"REGISTER_SUPER, no local socket", 0, zeroed<ryx_sock_t>(), 38},
        {"REGISTER_SUPER, IPv4 local socket", RYX_BODY_FLAG_LOCAL_SOCK, v4_sock(192, 168, 1, 20, 40000), 46},
        {"REGISTER_SUPER, IPv6 local socket", RYX_BODY_FLAG_LOCAL_SOCK, v6_sock(40000), 58},
    };
    for (const auto& tc : supers) {
        // The authentication fields have to stay zero here, since the encoder sends zeros whatever
        // they hold and a filled token would not come back.
        auto r = zeroed<ryx_REGISTER_SUPER_t>();
        r.flags = tc.flags;
        r.reg_interval = 25;
        memcpy(r.cookie, COOKIE, 4);
        memcpy(r.edgeMac, MAC_A, 6);
        r.local_sock = tc.local;
        check_message(tc.name, MSG_TYPE_REGISTER_SUPER, r, encode_REGISTER_SUPER, decode_REGISTER_SUPER, tc.len);
    }

    struct {
        const char* name;
        ryx_sock_t sock;
        // The last case uses 2 to show that the count survives the trip unchanged while a single
        // backup travels with it.
        uint8_t backup_count;
        ryx_sock_t backup;
        // 41 bytes without a backup, 41 + 8 = 49 with an IPv4 one, and 41 + 12 + 20 = 73 when both
        // are IPv6, the 12 being the growth of the public socket.
        size_t len;
    } const acks[] = {
        {"REGISTER_SUPER_ACK, no backup", v4_sock(203, 0, 113, 5, 1234), 0, zeroed<ryx_sock_t>(), 41},
        {"REGISTER_SUPER_ACK, IPv4 backup", v4_sock(203, 0, 113, 5, 1234), 1, v4_sock(198, 51, 100, 1, 7654), 49},
        {"REGISTER_SUPER_ACK, IPv6 both", v6_sock(1234), 2, v6_sock(7654), 73},
    };
    for (const auto& tc : acks) {
        auto r = zeroed<ryx_REGISTER_SUPER_ACK_t>();
        memcpy(r.cookie, COOKIE, 4);
        memcpy(r.edgeMac, MAC_B, 6);
        r.lifetime = 600;
        r.sock = tc.sock;
        r.backup_count = tc.backup_count;
        r.backup_sock = tc.backup;
        check_message(tc.name, MSG_TYPE_REGISTER_SUPER_ACK, r, encode_REGISTER_SUPER_ACK, decode_REGISTER_SUPER_ACK,
                      tc.len);
    }

    struct {
        const char* name;
        uint16_t flags;
        ryx_sock_t sock, local;
        // Header and fixed fields take 30 bytes before the sockets: 30 + 8 = 38, 30 + 8 + 8 = 46
        // and 30 + 20 + 20 = 70.
        size_t len;
    } const infos[] = {
        {"PEER_INFO, no local socket", 0, v4_sock(203, 0, 113, 9, 5000), zeroed<ryx_sock_t>(), 38},
        {"PEER_INFO, IPv4 local socket", RYX_BODY_FLAG_LOCAL_SOCK, v4_sock(203, 0, 113, 9, 5000),
         v4_sock(10, 1, 1, 9, 5001), 46},
        {"PEER_INFO, IPv6 both", RYX_BODY_FLAG_LOCAL_SOCK, v6_sock(5000), v6_sock(5001), 70},
    };
    for (const auto& tc : infos) {
        auto r = zeroed<ryx_PEER_INFO_t>();
        r.flags = tc.flags;
        r.timeout = 120;
        memcpy(r.mac, MAC_B, 6);
        r.sock = tc.sock;
        r.local_sock = tc.local;
        check_message(tc.name, MSG_TYPE_PEER_INFO, r, encode_PEER_INFO, decode_PEER_INFO, tc.len);
    }
}

}  // namespace
