// Segmentation and coalescing, checked against an independent byte-wise checksum and against each
// other: a super-frame cut into segments and coalesced again must give the same super-frame, and
// cutting that again the same segments, byte for byte.
#include "host/tap_offload.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/tuntap.h"
#include "tests/support/isolated_child.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint8_t ACK = 0x10, PSH = 0x08, FIN = 0x01, CWR = 0x80, SYN = 0x02;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The textbook checksum: big-endian 16-bit words, end-around carry, byte by byte.
uint32_t ref_sum(const uint8_t* p, size_t len, uint32_t s = 0) {
    for (size_t i = 0; i < len; i += 2) s += uint32_t(p[i]) << 8 | (i + 1 < len ? p[i + 1] : 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
}
bool ip_csum_ok(const uint8_t* ip) { return ref_sum(ip, 20) == 0xffff; }
// The TCP checksum over the segment starting at l4, with the pseudo header of the IP header at l3.
bool tcp_csum_ok(const bytes& f, size_t l3, size_t l4, bool v6) {
    const size_t tl = f.size() - l4;
    uint8_t ph[40] = {};
    size_t n;
    if (v6) {
        memcpy(ph, &f[l3 + 8], 32);
        put32(ph + 32, uint32_t(tl));
        ph[39] = 6;
        n = 40;
    } else {
        memcpy(ph, &f[l3 + 12], 8);
        ph[9] = 6;
        put16(ph + 10, uint16_t(tl));
        n = 12;
    }
    return ref_sum(&f[l4], tl, ref_sum(ph, n)) == 0xffff;
}

struct flow_spec {
    bool v6 = false;
    size_t payload = 4000;
    uint16_t mss = 1348;
    uint8_t flags = ACK | PSH;
    uint32_t seq = 0xfffff000;   // wraps inside the frame
    uint16_t id = 0xfffe;        // wraps too
    size_t tcp_opts = 12;        // timestamps
    uint8_t tos = 0;
};

// The Ethernet and IP headers of a test frame (l4_len bytes behind the IP header), with the IPv4
// checksum finished; the IPv6 header carries a flow label.
struct ip_fields {
    bool v6;
    uint8_t proto, tos = 0, ttl = 64;
    uint16_t id = 0;
    bool df = true;
};
uint8_t* put_headers(bytes& f, const ip_fields& h, size_t l4_len) {
    const uint8_t eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, uint8_t(h.v6 ? 0x86 : 0x08), uint8_t(h.v6 ? 0xdd : 0x00)};
    memcpy(f.data(), eth, 14);
    uint8_t* ip = &f[14];
    if (h.v6) {
        ip[0] = 0x60 | (h.tos >> 4);
        ip[1] = uint8_t(h.tos << 4) | 0x0a;
        ip[2] = 0xbc;
        ip[3] = 0xde;
        put16(ip + 4, uint16_t(l4_len));
        ip[6] = h.proto;
        ip[7] = h.ttl;
        for (int i = 0; i < 16; ++i) ip[8 + i] = uint8_t(0x20 + i), ip[24 + i] = uint8_t(0x40 + i);
    } else {
        ip[0] = 0x45;
        ip[1] = h.tos;
        put16(ip + 2, uint16_t(20 + l4_len));
        put16(ip + 4, h.id);
        put16(ip + 6, h.df ? 0x4000 : 0);
        ip[8] = h.ttl;
        ip[9] = h.proto;
        const uint8_t a[8] = {10, 202, 0, 1, 10, 202, 0, 2};
        memcpy(ip + 12, a, 8);
        put16(ip + 10, uint16_t(~ref_sum(ip, 20)));
    }
    return ip;
}

// The pseudo-header sum of TCP or UDP behind the IP header at ip.
uint32_t pseudo_sum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4_len) {
    uint8_t ph[40] = {};
    if (v6) {
        memcpy(ph, ip + 8, 32);
        put32(ph + 32, uint32_t(l4_len));
        ph[39] = proto;
        return ref_sum(ph, 40);
    }
    memcpy(ph, ip + 12, 8);
    ph[9] = proto;
    put16(ph + 10, uint16_t(l4_len));
    return ref_sum(ph, 12);
}

// A TCP frame as the host's stack writes it into a TAP device with offloads: headers, payload, and
// the TCP checksum field holding the pseudo-header sum (or the full checksum when complete).
bytes make_tcp(const flow_spec& s, bool complete_csum = false, uint8_t pay_seed = 0) {
    const size_t l3 = 14, ihl = s.v6 ? 40 : 20, l4 = l3 + ihl, doff = 20 + s.tcp_opts;
    bytes f(l4 + doff + s.payload, 0);
    const uint8_t* ip = put_headers(f, {.v6 = s.v6, .proto = 6, .tos = s.tos, .id = s.id}, doff + s.payload);
    uint8_t* t = &f[l4];
    put16(t, 40000);
    put16(t + 2, 5201);
    put32(t + 4, s.seq);
    put32(t + 8, 0x01020304);
    t[12] = uint8_t((doff / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, 502);
    for (size_t i = 0; i < s.tcp_opts; ++i) t[20 + i] = i < 2 ? 1 : uint8_t(0x80 + i);   // NOP NOP then bytes
    for (size_t i = 0; i < s.payload; ++i) f[l4 + doff + i] = uint8_t(pay_seed + i * 31 + (i >> 8));
    // Pseudo-header sum, as the stack leaves it for the device.
    const size_t tl = doff + s.payload;
    const uint32_t p = pseudo_sum(ip, s.v6, 6, tl);
    if (complete_csum)
        put16(t + 16, uint16_t(~ref_sum(t, tl, p)));
    else
        put16(t + 16, uint16_t(p));
    return f;
}

// A UDP datagram over IPv4 with its checksum left open (the field holds the pseudo-header sum,
// which is written to ph); with `zero`, a payload word makes the finished checksum come out zero.
bytes make_udp(bool zero, uint8_t ph[12]) {
    bytes f(14 + 20 + 8 + 30, 0);
    const uint8_t eth[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    memcpy(f.data(), eth, 12);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, 58);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t a[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(ip + 12, a, 8);
    put16(ip + 10, uint16_t(~ref_sum(ip, 20)));
    uint8_t* u = &f[34];
    put16(u, 1000);
    put16(u + 2, 2000);
    put16(u + 4, 38);
    for (int i = 0; i < 30; ++i) u[8 + i] = uint8_t(i * 9);
    memset(ph, 0, 12);
    memcpy(ph, ip + 12, 8);
    ph[9] = 17;
    put16(ph + 10, 38);
    if (zero) {
        put16(u + 8, 0);
        put16(u + 8, uint16_t(~ref_sum(u, 38, ref_sum(ph, 12))));
    }
    put16(u + 6, uint16_t(ref_sum(ph, 12)));
    return f;
}

// A UDP datagram as it comes out of the tunnel: finished checksums (a zero result written as
// 0xFFFF, or no checksum at all with no_csum), consecutive IPv4 identifiers for consecutive n.
struct dgram_spec {
    bool v6 = false;
    size_t payload = 1372;
    uint16_t id = 0xfffe;   // of datagram 0; wraps within a run
    uint8_t tos = 0;
    uint8_t ttl = 64;
    bool df = true;
    uint16_t sport = 45000;
    bool zero_sum = false;   // a payload word makes the checksum come out zero
    bool no_csum = false;
};

bytes make_dgram(const dgram_spec& s, int n = 0) {
    const size_t l3 = 14, l4 = l3 + (s.v6 ? 40 : 20), ulen = 8 + s.payload;
    bytes f(l4 + ulen, 0);
    const uint8_t* ip = put_headers(
        f, {.v6 = s.v6, .proto = 17, .tos = s.tos, .ttl = s.ttl, .id = uint16_t(s.id + n), .df = s.df}, ulen);
    uint8_t* u = &f[l4];
    put16(u, s.sport);
    put16(u + 2, 5201);
    put16(u + 4, uint16_t(ulen));
    for (size_t i = 0; i < s.payload; ++i) u[8 + i] = uint8_t(n * 7 + i * 13 + (i >> 8));
    if (s.no_csum) return f;
    const uint32_t ph = pseudo_sum(ip, s.v6, 17, ulen);
    if (s.zero_sum && s.payload >= 2) {
        put16(u + 8, 0);
        put16(u + 8, uint16_t(~ref_sum(u, ulen, ph)));
    }
    const uint16_t c = uint16_t(~ref_sum(u, ulen, ph));
    put16(u + 6, c == 0 ? 0xffff : c);
    return f;
}

// The super-frame of a run of datagrams as the host's stack builds one for UDP segmentation: the
// first's headers with the lengths of all, the payloads in order, the pseudo-header sum in the
// checksum field.
bytes udp_super(const std::vector<bytes>& d, bool v6) {
    const size_t l3 = 14, l4 = l3 + (v6 ? 40 : 20);
    bytes f(d[0].begin(), d[0].begin() + long(l4 + 8));
    for (const bytes& g : d) f.insert(f.end(), g.begin() + long(l4 + 8), g.end());
    const size_t ulen = f.size() - l4;
    if (v6) {
        put16(&f[l3 + 4], uint16_t(ulen));
    } else {
        put16(&f[l3 + 2], uint16_t(f.size() - l3));
        put16(&f[l3 + 10], 0);
        put16(&f[l3 + 10], uint16_t(~ref_sum(&f[l3], 20)));
    }
    put16(&f[l4 + 4], uint16_t(ulen));
    put16(&f[l4 + 6], uint16_t(pseudo_sum(&f[l3], v6, 17, ulen)));
    return f;
}

vnet_hdr_t udp_gso_hdr(bool v6, uint16_t size) {
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = VNET_GSO_UDP_L4;
    h.gso_size = size;
    h.csum_start = uint16_t(14 + (v6 ? 40 : 20));
    h.csum_offset = 6;
    h.hdr_len = uint16_t(h.csum_start + 8);
    return h;
}

// A run of datagrams of one flow: n of s.payload bytes, then one of `last` bytes (none for 0).
std::vector<bytes> dgram_run(const dgram_spec& s, int n, size_t last = 0) {
    std::vector<bytes> d;
    for (int i = 0; i < n; ++i) {
        dgram_spec x = s;
        x.zero_sum = s.zero_sum && i == 1;   // one of them, not the first
        d.push_back(make_dgram(x, i));
    }
    if (last > 0) {
        dgram_spec x = s;
        x.payload = last;
        d.push_back(make_dgram(x, n));
    }
    return d;
}

struct run_case {
    const char* name;
    dgram_spec s;
    int n;
    size_t last;
};

vnet_hdr_t udp_csum_hdr() {
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.csum_start = 34;
    h.csum_offset = 6;
    return h;
}

vnet_hdr_t gso_hdr(const flow_spec& s) {
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = s.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    h.gso_size = s.mss;
    h.csum_start = uint16_t(14 + (s.v6 ? 40 : 20));
    h.csum_offset = 16;
    h.hdr_len = uint16_t(h.csum_start + 20 + s.tcp_opts);
    return h;
}

// A header that asks for the checksum to be finished, with the other fields as given.
vnet_hdr_t vh(uint8_t gso_type, uint16_t gso_size, uint16_t csum_start, uint16_t csum_offset) {
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = gso_type;
    h.gso_size = gso_size;
    h.csum_start = csum_start;
    h.csum_offset = csum_offset;
    return h;
}

void collect(void* ctx, const uint8_t* f, size_t len) { static_cast<std::vector<bytes>*>(ctx)->emplace_back(f, f + len); }

// tap_split on a heap copy of exactly the frame's size, so any read past it is caught.
int split(const vnet_hdr_t& h, const bytes& frame, std::vector<bytes>* out, const char** why = nullptr) {
    auto exact = std::make_unique<uint8_t[]>(frame.size());
    if (!frame.empty()) memcpy(exact.get(), frame.data(), frame.size());
    uint8_t scratch[2048];
    const char* w = "";
    const int n = tap_split(h, exact.get(), frame.size(), scratch, sizeof(scratch), collect, out, &w);
    if (why != nullptr) *why = w;
    return n;
}

struct written {
    vnet_hdr_t h;
    bytes frame;
};
int record(void* ctx, const iovec* iov, int n) {
    bytes all;
    for (int i = 0; i < n; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        all.insert(all.end(), p, p + iov[i].iov_len);
    }
    written w{};
    memcpy(&w.h, all.data(), VNET_HDR_LEN);
    w.frame.assign(all.begin() + VNET_HDR_LEN, all.end());
    static_cast<std::vector<written>*>(ctx)->push_back(w);
    return int(all.size());
}

TEST(Checksum, MatchesTheTextbookSumAtEveryLengthAndAlignment) {
    uint8_t buf[80];
    for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = uint8_t(i * 37 + 11);
    for (size_t off = 0; off < 2; ++off) {
        for (size_t len = 0; len + off <= sizeof(buf); ++len) {
            SCOPED_TRACE(testing::Message() << "off " << off << " len " << len);
            const uint16_t folded = csum_fold(csum_add(0, buf + off, len));
            uint8_t be[2];
            memcpy(be, &folded, 2);   // in the order summed: as it would be stored
            EXPECT_EQ(be16(be), ref_sum(buf + off, len));
        }
    }
}

TEST(TapSplit, SegmentsAreWhatTheKernelsSegmentationGives) {
    struct {
        const char* name;
        flow_spec s;
    } const cases[] = {
        {"v4, remainder", {}},
        {"v4, exact multiple", {.payload = 1348 * 3}},
        {"v4, one segment", {.payload = 700}},
        {"v4, one byte", {.payload = 1}},
        {"v4, FIN and CWR", {.flags = ACK | PSH | FIN | CWR}},
        {"v4, no options", {.tcp_opts = 0}},
        {"v6, remainder", {.v6 = true, .mss = 1328}},
        {"v6, FIN and CWR", {.v6 = true, .payload = 2 * 1328 + 5, .mss = 1328, .flags = ACK | FIN | CWR}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const flow_spec& s = c.s;
        const bytes super = make_tcp(s);
        std::vector<bytes> segs;
        const size_t want = (s.payload + s.mss - 1) / s.mss;
        ASSERT_EQ(split(gso_hdr(s), super, &segs), int(want));
        ASSERT_EQ(segs.size(), want);
        const size_t l3 = 14, l4 = l3 + (s.v6 ? 40 : 20), hdrs = l4 + 20 + s.tcp_opts;
        bytes payload;
        for (size_t i = 0; i < segs.size(); ++i) {
            SCOPED_TRACE(i);
            const bytes& g = segs[i];
            const bool last = i + 1 == segs.size();
            const size_t chunk = last ? s.payload - i * s.mss : s.mss;
            ASSERT_EQ(g.size(), hdrs + chunk);
            EXPECT_EQ(memcmp(g.data(), super.data(), 14), 0);
            if (s.v6) {
                EXPECT_EQ(be16(&g[l3 + 4]), g.size() - l3 - 40);
                EXPECT_EQ(memcmp(&g[l3], &super[l3], 4), 0);   // class and flow label kept
            } else {
                EXPECT_EQ(be16(&g[l3 + 2]), g.size() - l3);
                EXPECT_EQ(be16(&g[l3 + 4]), uint16_t(s.id + i));
                EXPECT_EQ(be16(&g[l3 + 6]), 0x4000);
                EXPECT_TRUE(ip_csum_ok(&g[l3]));
            }
            EXPECT_EQ(be32(&g[l4 + 4]), uint32_t(s.seq + i * s.mss));
            uint8_t fl = s.flags;
            if (!last) fl &= uint8_t(~(FIN | PSH));
            if (i > 0) fl &= uint8_t(~CWR);
            EXPECT_EQ(g[l4 + 13], fl);
            EXPECT_EQ(memcmp(&g[l4 + 8], &super[l4 + 8], 4), 0);   // ack
            EXPECT_EQ(memcmp(&g[l4 + 14], &super[l4 + 14], 2), 0);                // window
            EXPECT_EQ(memcmp(&g[l4 + 18], &super[l4 + 18], 2 + s.tcp_opts), 0);   // urgent, options
            EXPECT_TRUE(tcp_csum_ok(g, l3, l4, s.v6));
            payload.insert(payload.end(), g.begin() + long(hdrs), g.end());
        }
        EXPECT_EQ(payload, bytes(super.begin() + long(hdrs), super.end()));
    }
}

TEST(TapSplit, OpenChecksumIsFinishedAsTheKernelWritesIt) {
    // A UDP datagram over IPv4 whose checksum is left to the device, and the same one with a
    // payload word chosen so that the finished checksum is zero: that is written as 0xFFFF.
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "zero result" : "ordinary");
        uint8_t ph[12] = {};
        const bytes f = make_udp(zero, ph);
        std::vector<bytes> out;
        ASSERT_EQ(split(udp_csum_hdr(), f, &out), 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(ref_sum(&out[0][34], 38, ref_sum(ph, 12)), 0xffff);
        if (zero) {
            EXPECT_EQ(be16(&out[0][40]), 0xffff);
        }
        // Nothing else changed.
        bytes expect = f;
        memcpy(&expect[40], &out[0][40], 2);
        EXPECT_EQ(out[0], expect);
    }
    // Without an open checksum and without segmentation the frame is handed on untouched.
    const bytes plain = make_tcp({.payload = 100}, true);
    std::vector<bytes> out;
    ASSERT_EQ(split(vnet_hdr_t{}, plain, &out), 1);
    EXPECT_EQ(out.at(0), plain);
}

TEST(TapSplit, HeadersThatDoNotFitAreRefusedWithoutReadingPastTheFrame) {
    const flow_spec s{};
    const bytes good = make_tcp(s);
    const vnet_hdr_t g = gso_hdr(s);
    struct {
        const char* name;
        vnet_hdr_t h;
        size_t cut;   // frame length used, 0 for all of it
    } cases[] = {
        {"checksum start past the end", vh(0, 0, 5000, 16), 0},
        {"checksum field past the end", vh(0, 0, 54, uint16_t(good.size() - 55)), 0},
        {"UDP fragmentation", vh(3, 1000, 34, 6), 0},
        {"UDP segmentation of a TCP frame", vh(VNET_GSO_UDP_L4, 1000, 34, 6), 0},
        {"IPv6 type on IPv4", vh(VNET_GSO_TCPV6, 1000, 34, 16), 0},
        {"segment size 0", vh(VNET_GSO_TCPV4, 0, 34, 16), 0},
        {"segment larger than a frame", vh(VNET_GSO_TCPV4, 3000, 34, 16), 0},
        {"cut inside the TCP header", g, 14 + 20 + 19},
        {"cut inside the IP header", g, 14 + 19},
        {"cut inside the Ethernet header", g, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> out;
        const char* why = nullptr;
        EXPECT_EQ(split(c.h, bytes(good.begin(), good.begin() + long(c.cut ? c.cut : good.size())), &out, &why), -1);
        EXPECT_TRUE(out.empty());
        EXPECT_NE(why, nullptr);
        EXPECT_GT(strlen(why), 0u);
    }
    // Every prefix of a good super-frame: refused, or cut into segments that lie inside it.
    for (size_t len = 0; len <= good.size(); ++len) {
        std::vector<bytes> out;
        const int n = split(g, bytes(good.begin(), good.begin() + long(len)), &out);
        EXPECT_EQ(n < 0 ? 0u : size_t(n), out.size());
    }
}

TEST(TapSplit, UdpSuperFrameGivesTheDatagramsItWasMadeOf) {
    const run_case cases[] = {
        {"IPv4, identifiers wrap", {}, 4, 0},
        {"IPv4, shorter last", {.payload = 1000}, 3, 1},
        {"IPv4, a checksum that comes out zero", {.zero_sum = true}, 3, 500},
        {"IPv6, shorter last", {.v6 = true, .payload = 1200}, 3, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<bytes> d = dgram_run(c.s, c.n, c.last);
        std::vector<bytes> out;
        const vnet_hdr_t h = udp_gso_hdr(c.s.v6, uint16_t(c.s.payload));
        const bytes super = udp_super(d, c.s.v6);
        EXPECT_EQ(split(h, super, &out), int(d.size()));
        EXPECT_EQ(out, d);
        // Every prefix: refused, or cut into datagrams that lie inside it.
        for (size_t len = 0; len < super.size(); len += 7) {
            std::vector<bytes> part;
            const int n = split(h, bytes(super.begin(), super.begin() + long(len)), &part);
            EXPECT_EQ(n < 0 ? 0u : size_t(n), part.size());
        }
    }
}

// ---- coalescing ----

TEST(TapCoalescer, SegmentsOfASuperFrameComeBackAsThatSuperFrame) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        flow_spec s{.v6 = v6, .payload = 20 * 1348 + 100, .mss = 1348};
        const bytes super = make_tcp(s);
        std::vector<bytes> segs;
        ASSERT_EQ(split(gso_hdr(s), super, &segs), 21);

        std::vector<written> w;
        tap_coalescer co;
        tap_coalescer_init(&co, record, &w);
        for (const bytes& g : segs) tap_coalescer_add(&co, g.data(), g.size());
        EXPECT_TRUE(w.empty());   // all held until the flush
        tap_coalescer_flush(&co);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(co.super_frames, 1u);
        const vnet_hdr_t& h = w[0].h;
        EXPECT_EQ(h.flags, VNET_F_NEEDS_CSUM);
        EXPECT_EQ(h.gso_type, v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
        EXPECT_EQ(h.gso_size, s.mss);
        EXPECT_EQ(h.csum_start, gso_hdr(s).csum_start);
        EXPECT_EQ(h.csum_offset, 16);
        EXPECT_EQ(h.hdr_len, gso_hdr(s).hdr_len);
        // The super-frame the stack would have built, checksum field and all...
        EXPECT_EQ(w[0].frame, super);
        // ...and the kernel cutting it again gets the very same segments.
        std::vector<bytes> again;
        ASSERT_EQ(split(h, w[0].frame, &again), 21);
        EXPECT_EQ(again, segs);
    }
}

TEST(TapCoalescer, SegmentsThatMustNotJoinAreWrittenAsTheyCame) {
    const flow_spec base{.payload = 1348, .mss = 1348, .flags = ACK};
    const bytes first = make_tcp(base, true);
    const size_t l3 = 14, l4 = 34;
    auto next = [&](auto&& change) {
        flow_spec s = base;
        s.seq += 1348;
        s.id += 1;
        change(s);
        return make_tcp(s, true, 7);
    };
    auto resum = [&](bytes f) {   // after editing a finished frame, make its checksums hold again
        put16(&f[l3 + 10], 0);
        put16(&f[l3 + 10], uint16_t(~ref_sum(&f[l3], 20)));
        put16(&f[l4 + 16], 0);
        uint8_t ph[12] = {};
        memcpy(ph, &f[l3 + 12], 8);
        ph[9] = 6;
        put16(ph + 10, uint16_t(f.size() - l4));
        put16(&f[l4 + 16], uint16_t(~ref_sum(&f[l4], f.size() - l4, ref_sum(ph, 12))));
        return f;
    };
    const bytes joins = next([](flow_spec&) {});
    bytes bad_csum = joins;
    bad_csum[first.size() - 1] ^= 1;   // the same length as the first
    bytes other_ack = joins;
    other_ack[l4 + 11] ^= 1;
    bytes padded = first;
    padded.resize(first.size() + 4, 0);   // Ethernet padding behind the IP packet
    struct {
        const char* name;
        bytes second;
    } const cases[] = {
        {"gap in the sequence", next([](flow_spec& s) { s.seq += 1; })},
        {"IP identifier not the next", next([](flow_spec& s) { s.id += 1; })},
        {"different TOS", next([](flow_spec& s) { s.tos = 2; })},
        {"different options", next([](flow_spec& s) { s.tcp_opts = 8; })},
        {"longer than the first", next([](flow_spec& s) { s.payload = 1400; })},
        {"FIN", next([](flow_spec& s) { s.flags = ACK | FIN; })},
        {"SYN", next([](flow_spec& s) { s.flags = ACK | SYN; })},
        {"CWR", next([](flow_spec& s) { s.flags = ACK | CWR; })},
        {"no payload", next([](flow_spec& s) { s.payload = 0; })},
        {"bad TCP checksum", bad_csum},
        {"different ack", resum(other_ack)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<written> w;
        tap_coalescer co;
        tap_coalescer_init(&co, record, &w);
        tap_coalescer_add(&co, first.data(), first.size());
        tap_coalescer_add(&co, c.second.data(), c.second.size());
        tap_coalescer_flush(&co);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].frame, first);
        EXPECT_EQ(w[1].frame, c.second);
        for (const written& x : w) EXPECT_EQ(memcmp(&x.h, "\0\0\0\0\0\0\0\0\0\0", VNET_HDR_LEN), 0);
        EXPECT_EQ(co.super_frames, 0u);
    }
    // The control: the unchanged next segment does join, and a padded frame never starts a run.
    std::vector<written> w;
    tap_coalescer co;
    tap_coalescer_init(&co, record, &w);
    tap_coalescer_add(&co, first.data(), first.size());
    tap_coalescer_add(&co, joins.data(), joins.size());
    tap_coalescer_add(&co, padded.data(), padded.size());
    tap_coalescer_flush(&co);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].h.gso_type, VNET_GSO_TCPV4);
    EXPECT_EQ(w[1].frame, padded);
}

// What the coalescer wrote, as the frames the kernel makes of it (cut here), and the number of
// super-frames among the writes; each super-frame must be the one the stack builds of its datagrams.
std::vector<bytes> as_datagrams(const std::vector<written>& w, bool v6, int* supers) {
    std::vector<bytes> out;
    *supers = 0;
    for (const written& x : w) {
        if (x.h.gso_type == VNET_GSO_NONE) {
            EXPECT_EQ(memcmp(&x.h, "\0\0\0\0\0\0\0\0\0\0", VNET_HDR_LEN), 0);
            out.push_back(x.frame);
            continue;
        }
        ++*supers;
        const vnet_hdr_t want = udp_gso_hdr(v6, x.h.gso_size);
        EXPECT_EQ(memcmp(&x.h, &want, VNET_HDR_LEN), 0);
        std::vector<bytes> d;
        EXPECT_GT(split(x.h, x.frame, &d), 1);
        EXPECT_EQ(x.frame, udp_super(d, v6));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// The writes of a coalescer that takes UDP runs, fed d and flushed; *supers its super-frames.
std::vector<written> coalesce_udp(const std::vector<bytes>& d, uint64_t* supers) {
    std::vector<written> w;
    tap_coalescer co;
    tap_coalescer_init(&co, record, &w);
    co.udp = true;
    for (const bytes& g : d) tap_coalescer_add(&co, g.data(), g.size());
    tap_coalescer_flush(&co);
    *supers = co.super_frames;
    return w;
}

TEST(TapCoalescer, DatagramsOfAFlowComeBackAsSuperFrames) {
    struct {
        const char* name;
        dgram_spec s;
        int n;
        size_t last;
        int supers;   // super-frames written
    } const cases[] = {
        {"IPv4, more than 64 KiB", {}, 50, 0, 2},
        {"IPv4, shorter last closes the run", {.zero_sum = true}, 5, 300, 1},
        {"IPv6, shorter last", {.v6 = true, .payload = 1200}, 6, 77, 1},
        {"more datagrams than one super-frame takes", {.payload = 16}, 200, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> d = dgram_run(c.s, c.n, c.last);
        if (c.last > 0) d.push_back(make_dgram(c.s, c.n + 1));   // after the short one: a new run
        uint64_t counted = 0;
        const std::vector<written> w = coalesce_udp(d, &counted);
        int supers = 0;
        EXPECT_EQ(as_datagrams(w, c.s.v6, &supers), d);
        EXPECT_EQ(supers, c.supers);
        EXPECT_EQ(counted, uint64_t(c.supers));
    }
}

TEST(TapCoalescer, DatagramsThatMustNotJoinAreWrittenAsTheyCame) {
    const dgram_spec v4{}, v6{.v6 = true};
    auto next = [](dgram_spec s, auto&& change) {
        change(s);
        return make_dgram(s, 1);
    };
    auto edit_v4 = [](bytes f, auto&& change) {   // then the IPv4 checksum holds again
        change(f);
        put16(&f[24], 0);
        put16(&f[24], uint16_t(~ref_sum(&f[14], size_t(f[14] & 0x0f) * 4)));
        return f;
    };
    const bytes joins = make_dgram(v4, 1);
    bytes bad_csum = joins;
    bad_csum.back() ^= 1;
    const bytes fragment = edit_v4(joins, [](bytes& f) { f[20] |= 0x20; });   // MF
    const bytes ip_options = edit_v4(joins, [](bytes& f) {
        const uint8_t nops[4] = {1, 1, 1, 0};
        f.insert(f.begin() + 34, nops, nops + 4);
        f[14] = 0x46;
        put16(&f[16], uint16_t(f.size() - 14));
    });
    bytes v6_ext = make_dgram(v6, 1);   // a hop-by-hop header (padding only) in front of UDP
    const uint8_t hbh[8] = {17, 0, 1, 4, 0, 0, 0, 0};
    v6_ext.insert(v6_ext.begin() + 54, hbh, hbh + 8);
    v6_ext[20] = 0;
    put16(&v6_ext[18], uint16_t(be16(&v6_ext[18]) + 8));
    bytes v6_flow = make_dgram(v6, 1);
    v6_flow[17] ^= 1;   // the flow label is not in the checksum
    struct {
        const char* name;
        bytes first, second;
        bool udp;
    } const cases[] = {
        {"IP identifier not the next", make_dgram(v4), make_dgram(v4, 2), true},
        {"different TTL", make_dgram(v4), next(v4, [](dgram_spec& s) { s.ttl = 63; }), true},
        {"different TOS", make_dgram(v4), next(v4, [](dgram_spec& s) { s.tos = 4; }), true},
        {"DF differs", make_dgram(v4), next(v4, [](dgram_spec& s) { s.df = false; }), true},
        {"other port", make_dgram(v4), next(v4, [](dgram_spec& s) { s.sport = 45001; }), true},
        {"longer than the first", make_dgram(v4), next(v4, [](dgram_spec& s) { s.payload = 1400; }), true},
        {"no payload", make_dgram(v4), next(v4, [](dgram_spec& s) { s.payload = 0; }), true},
        {"no checksum", make_dgram(v4), next(v4, [](dgram_spec& s) { s.no_csum = true; }), true},
        {"first without checksum", make_dgram({.no_csum = true}), joins, true},
        {"bad checksum", make_dgram(v4), bad_csum, true},
        {"fragment", make_dgram(v4), fragment, true},
        {"IP options", make_dgram(v4), ip_options, true},
        {"UDP coalescing off", make_dgram(v4), joins, false},
        {"IPv6, different hop limit", make_dgram(v6), next(v6, [](dgram_spec& s) { s.ttl = 1; }), true},
        {"IPv6, different flow label", make_dgram(v6), v6_flow, true},
        {"IPv6, extension header", make_dgram(v6), v6_ext, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<written> w;
        tap_coalescer co;
        tap_coalescer_init(&co, record, &w);
        co.udp = c.udp;
        tap_coalescer_add(&co, c.first.data(), c.first.size());
        tap_coalescer_add(&co, c.second.data(), c.second.size());
        tap_coalescer_flush(&co);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].frame, c.first);
        EXPECT_EQ(w[1].frame, c.second);
        for (const written& x : w) EXPECT_EQ(memcmp(&x.h, "\0\0\0\0\0\0\0\0\0\0", VNET_HDR_LEN), 0);
    }
    // The controls: the unchanged next datagram joins, over either family.
    for (const dgram_spec& s : {v4, v6}) {
        std::vector<written> w;
        tap_coalescer co;
        tap_coalescer_init(&co, record, &w);
        co.udp = true;
        const std::vector<bytes> d = dgram_run(s, 2);
        for (const bytes& g : d) tap_coalescer_add(&co, g.data(), g.size());
        tap_coalescer_flush(&co);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].h.gso_type, VNET_GSO_UDP_L4);
    }
}

TEST(TapCoalescer, FlowsKeepTheirOrder) {
    // Four flows (ports differ) interleaved, then a fifth that pushes the oldest out, a frame of
    // another protocol, and a FIN of a held flow, which must follow that flow's run.
    std::vector<bytes> frames;
    std::vector<int> flow_of;
    auto seg = [&](int flow, int n, uint8_t flags = ACK) {
        flow_spec s{.payload = 1000, .mss = 1000, .flags = flags};
        s.seq = 1000u * uint32_t(n);
        s.id = uint16_t(n);
        bytes f = make_tcp(s, true);
        put16(&f[34], uint16_t(41000 + flow));
        put16(&f[34 + 16], 0);
        uint8_t ph[12] = {};
        memcpy(ph, &f[26], 8);
        ph[9] = 6;
        put16(ph + 10, uint16_t(f.size() - 34));
        put16(&f[34 + 16], uint16_t(~ref_sum(&f[34], f.size() - 34, ref_sum(ph, 12))));
        frames.push_back(f);
        flow_of.push_back(flow);
    };
    for (int n = 0; n < 3; ++n)
        for (int flow = 0; flow < 4; ++flow) seg(flow, n);
    seg(4, 0);                       // no free slot: flow 0, the oldest, is written out
    bytes arp(60, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    seg(1, 3, ACK | FIN);            // flow 1's run, then its FIN

    std::vector<written> w;
    tap_coalescer co;
    tap_coalescer_init(&co, record, &w);
    for (const bytes& f : frames) tap_coalescer_add(&co, f.data(), f.size());
    tap_coalescer_add(&co, arp.data(), arp.size());
    tap_coalescer_flush(&co);

    // Each flow's payload, in the order written, is its segments' payload in the order sent.
    std::vector<bytes> sent(5), got(5);
    for (size_t i = 0; i < frames.size(); ++i)
        sent[size_t(flow_of[i])].insert(sent[size_t(flow_of[i])].end(), frames[i].begin() + 66, frames[i].end());
    size_t arp_at = 0, fin_at = 0, run1_at = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        const bytes& f = w[i].frame;
        if (f[12] == 0x08 && f[13] == 0x06) {
            arp_at = i;
            continue;
        }
        const int flow = be16(&f[34]) - 41000;
        if (flow == 1 && (f[34 + 13] & FIN)) fin_at = i;
        if (flow == 1 && !(f[34 + 13] & FIN)) run1_at = i;
        got[size_t(flow)].insert(got[size_t(flow)].end(), f.begin() + 66, f.end());
    }
    EXPECT_EQ(got, sent);
    EXPECT_LT(run1_at, fin_at);
    EXPECT_EQ(w[0].frame.size(), 66u + 3000u);   // flow 0, coalesced, pushed out first
    EXPECT_EQ(be16(&w[0].frame[34]), 41000);
    EXPECT_GT(arp_at, 0u);
    EXPECT_EQ(co.super_frames, 4u);   // flows 0-3 as runs of three; flow 4 alone is written as it came
}

// ---- against the kernel ----

bool bridge_up(isolated::findings& f, const char* br, const char* const* ports, int n) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    bool ok = s >= 0 && ioctl(s, SIOCBRADDBR, br) == 0;
    for (int i = 0; ok && i < n; ++i) {
        memset(&ifr, 0, sizeof(ifr));
        strncpy(ifr.ifr_name, ports[i], IFNAMSIZ - 1);
        ok = ioctl(s, SIOCGIFINDEX, &ifr) == 0;
        const int index = ifr.ifr_ifindex;
        memset(&ifr, 0, sizeof(ifr));
        strncpy(ifr.ifr_name, br, IFNAMSIZ - 1);
        ifr.ifr_ifindex = index;
        ok = ok && ioctl(s, SIOCBRADDIF, &ifr) == 0;
    }
    if (ok) {
        memset(&ifr, 0, sizeof(ifr));
        strncpy(ifr.ifr_name, br, IFNAMSIZ - 1);
        ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    f.check(ok, "cannot set up bridge %s: %s", br, strerror(errno));
    if (s >= 0) close(s);
    return ok;
}

// Frames from our test source MAC that the bridge passes to the device without offloads, until
// `want` came or a second passes without one.
std::vector<bytes> read_bridged(tuntap_dev* y, size_t want) {
    std::vector<bytes> got;
    const uint8_t src[6] = {2, 0, 0, 0, 0, 1};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{y->fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) break;
        uint8_t buf[4096];
        const int n = tuntap_read(y, buf, sizeof(buf));
        if (n >= 14 && memcmp(buf + 6, src, 6) == 0) got.emplace_back(buf, buf + n);
    }
    return got;
}

int write_vnet(void* ctx, const iovec* iov, int n) { return static_cast<int>(writev(*static_cast<int*>(ctx), iov, n)); }

// The kernel itself is the reference: a frame written with a virtio-net header into one TAP
// device of a bridge leaves through a second one without offloads, where the kernel's own
// segmentation and checksum helper have turned it into ordinary frames. Cutting and finishing
// here must give exactly those frames; and what the coalescer writes must leave the bridge as
// exactly the segments it was built from.
TEST(TapOffloadKernel, SplitAndCoalesceMatchTheKernel) {
    isolated::run_isolated(false, [](isolated::findings& f) {
        stdout_capture quiet;   // the devices' configuration lines
        tuntap_dev x{};
        x.want_offloads = 1;
        const bool x_ok = tuntap_open(&x, "ox0", "static", "10.9.0.1", "255.255.255.0", nullptr, 1500) >= 0;
        tuntap_dev y{};
        const bool y_ok = tuntap_open(&y, "oy0", "static", "10.9.1.1", "255.255.255.0", nullptr, 1500) >= 0;
        (void)quiet.take();
        f.check(x_ok && y_ok, "cannot open the devices");
        if (!x_ok || !y_ok) return;
        f.check(x.vnet_hdr == 1 && (x.offloads & 0x07) == 0x07, "offloads not taken: vnet %d offloads %#x", x.vnet_hdr,
                x.offloads);
        f.check(y.vnet_hdr == 0 && y.offloads == 0, "second device has offloads");
        const char* ports[] = {"ox0", "oy0"};
        if (!bridge_up(f, "obr0", ports, 2)) return;

        struct {
            const char* name;
            flow_spec s;
        } const cases[] = {
            {"IPv4", {.payload = 20000, .mss = 1348}},
            {"IPv4, FIN and CWR", {.payload = 5000, .mss = 1448, .flags = ACK | PSH | FIN | CWR, .tcp_opts = 0}},
            {"IPv6", {.v6 = true, .payload = 9000, .mss = 1328}},
        };
        for (const auto& c : cases) {
            const bytes super = make_tcp(c.s);
            std::vector<bytes> mine;
            const int n = split(gso_hdr(c.s), super, &mine);
            const vnet_hdr_t h = gso_hdr(c.s);
            const iovec iov[2] = {{const_cast<vnet_hdr_t*>(&h), VNET_HDR_LEN}, {const_cast<uint8_t*>(super.data()), super.size()}};
            f.check(writev(x.fd, iov, 2) == static_cast<ssize_t>(VNET_HDR_LEN + super.size()), "%s: write: %s", c.name,
                    strerror(errno));
            const std::vector<bytes> kernel = read_bridged(&y, mine.size());
            f.check(n > 1 && kernel.size() == mine.size(), "%s: kernel gave %zu frames, here %d", c.name, kernel.size(), n);
            for (size_t i = 0; i < kernel.size() && i < mine.size(); ++i)
                f.check(kernel[i] == mine[i], "%s: segment %zu differs from the kernel's", c.name, i);

            // Back: the kernel's segments, coalesced here, leave the bridge as the same segments.
            tap_coalescer co;
            int fd = x.fd;
            tap_coalescer_init(&co, write_vnet, &fd);
            for (const bytes& g : kernel) tap_coalescer_add(&co, g.data(), g.size());
            tap_coalescer_flush(&co);
            f.check(co.super_frames == 1, "%s: %llu super-frames written", c.name,
                    static_cast<unsigned long long>(co.super_frames));
            const std::vector<bytes> again = read_bridged(&y, kernel.size());
            f.check(again == kernel, "%s: coalesced run came back as %zu frames, not the %zu segments", c.name,
                    again.size(), kernel.size());
        }
        // UDP: the datagrams of one flow, coalesced here, leave the bridge as exactly those
        // datagrams, however many super-frames they took; and the kernel's cutting of each
        // super-frame is what tap_split makes of it.
        f.check((x.offloads & (TAP_F_USO4 | TAP_F_USO6)) == (TAP_F_USO4 | TAP_F_USO6),
                "UDP segmentation not taken: offloads %#x", x.offloads);
        const run_case udp_cases[] = {
            {"UDP over IPv4, more than 64 KiB", {}, 50, 0},
            {"UDP over IPv4, a zero checksum result and a shorter last", {.zero_sum = true}, 5, 300},
            {"UDP over IPv6", {.v6 = true, .payload = 1200}, 6, 77},
            {"UDP, more datagrams than one super-frame takes", {.payload = 16}, 130, 0},
        };
        for (const auto& c : udp_cases) {
            const std::vector<bytes> d = dgram_run(c.s, c.n, c.last);
            uint64_t supers = 0;
            const std::vector<written> w = coalesce_udp(d, &supers);
            std::vector<bytes> kernel;
            for (const written& x1 : w) {
                const iovec iov[2] = {{const_cast<vnet_hdr_t*>(&x1.h), VNET_HDR_LEN},
                                      {const_cast<uint8_t*>(x1.frame.data()), x1.frame.size()}};
                f.check(writev(x.fd, iov, 2) == static_cast<ssize_t>(VNET_HDR_LEN + x1.frame.size()), "%s: write: %s",
                        c.name, strerror(errno));
                std::vector<bytes> mine;
                const int n = split(x1.h, x1.frame, &mine);
                const std::vector<bytes> got = read_bridged(&y, mine.size());
                f.check(n > 0 && got == mine, "%s: kernel cut a write of %zu bytes into %zu frames, here %d", c.name,
                        x1.frame.size(), got.size(), n);
                kernel.insert(kernel.end(), got.begin(), got.end());
            }
            f.check(supers > 0 && kernel == d, "%s: %zu datagrams came back as %zu frames (%llu super-frames)", c.name,
                    d.size(), kernel.size(), static_cast<unsigned long long>(supers));
        }
        // An open checksum, finished by the kernel's helper on the way out: the same, a zero
        // result included.
        for (bool zero : {false, true}) {
            uint8_t ph[12];
            bytes d = make_udp(zero, ph);
            const vnet_hdr_t h = udp_csum_hdr();
            const iovec iov[2] = {{const_cast<vnet_hdr_t*>(&h), VNET_HDR_LEN}, {d.data(), d.size()}};
            f.check(writev(x.fd, iov, 2) == static_cast<ssize_t>(VNET_HDR_LEN + d.size()), "udp write: %s",
                    strerror(errno));
            const std::vector<bytes> kernel = read_bridged(&y, 1);
            std::vector<bytes> mine;
            (void)split(h, d, &mine);
            f.check(kernel.size() == 1 && kernel == mine, "UDP checksum%s differs from the kernel's",
                    zero ? " (zero result)" : "");
        }
        tuntap_close(&x);
        tuntap_close(&y);
    });
}

}  // namespace
