// Segmentation and coalescing of TCP and UDP over the TAP device's virtio-net header (see tap_offload.h).
// Offsets are checked against the frame's length before every read; a header that does not fit
// is refused, never followed.
#include "host/tap_offload.h"

#include <cstring>

namespace {

constexpr uint16_t ETH_P_IPV4 = 0x0800;
constexpr uint16_t ETH_P_IPV6 = 0x86DD;
constexpr uint16_t ETH_P_VLAN = 0x8100;
constexpr uint16_t ETH_P_QINQ = 0x88A8;
constexpr size_t IPV4_MIN_HDR = 20;
constexpr size_t IPV6_HDR = 40;
constexpr size_t TCP_MIN_HDR = 20;
constexpr size_t UDP_HDR = 8;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr size_t TCP_CSUM_OFFSET = 16;
constexpr size_t UDP_CSUM_OFFSET = 6;
constexpr int UDP_MAX_SEGMENTS = 128;   // the most datagrams the kernel cuts one super-frame into
constexpr int MAX_VLAN_TAGS = 2;

constexpr uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_ACK = 0x10, TCP_CWR = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// A checksum field takes the folded sum's complement in the order it was summed in.
void put_csum(uint8_t* field, uint16_t folded_complement) { memcpy(field, &folded_complement, 2); }

// Offset of the network header behind the Ethernet header and up to two VLAN tags, with its
// EtherType; 0 when the frame ends first.
size_t network_offset(const uint8_t* f, size_t len, uint16_t* type) {
    size_t off = 12;
    for (int tags = 0;; ++tags) {
        if (off + 2 > len) return 0;
        *type = be16(f + off);
        if ((*type != ETH_P_VLAN && *type != ETH_P_QINQ) || tags == MAX_VLAN_TAGS) return off + 2;
        off += 4;
    }
}

// The IP and TCP or UDP layout of a segment or datagram: offsets of the IP header, the TCP or UDP
// header and the payload.
struct l4_layout {
    bool v6;
    bool udp;
    size_t l3, l4, hdrs;
};

// True when f holds IPv4 (without options unless allowed) or IPv6 (without extension headers)
// carrying TCP or UDP (proto, or either when proto is 0) whose headers fit in len. Says nothing
// about lengths beyond the headers.
bool parse_l4(const uint8_t* f, size_t len, uint8_t proto, l4_layout* t, bool allow_ip_options) {
    uint16_t type = 0;
    const size_t l3 = network_offset(f, len, &type);
    if (l3 == 0) return false;
    if (type == ETH_P_IPV4) {
        if (l3 + IPV4_MIN_HDR > len || (f[l3] >> 4) != 4) return false;
        const size_t ihl = static_cast<size_t>(f[l3] & 0x0f) * 4;
        if (ihl < IPV4_MIN_HDR || (!allow_ip_options && ihl != IPV4_MIN_HDR) || l3 + ihl > len) return false;
        t->udp = f[l3 + 9] == PROTO_UDP;
        if (f[l3 + 9] != PROTO_TCP && !t->udp) return false;
        t->v6 = false;
        t->l4 = l3 + ihl;
    } else if (type == ETH_P_IPV6) {
        if (l3 + IPV6_HDR > len || (f[l3] >> 4) != 6) return false;
        t->udp = f[l3 + 6] == PROTO_UDP;
        if (f[l3 + 6] != PROTO_TCP && !t->udp) return false;
        t->v6 = true;
        t->l4 = l3 + IPV6_HDR;
    } else {
        return false;
    }
    if (proto != 0 && (proto == PROTO_UDP) != t->udp) return false;
    t->l3 = l3;
    if (t->udp) {
        t->hdrs = t->l4 + UDP_HDR;
        return t->hdrs <= len;
    }
    if (t->l4 + TCP_MIN_HDR > len) return false;
    const size_t doff = static_cast<size_t>(f[t->l4 + 12] >> 4) * 4;
    if (doff < TCP_MIN_HDR || t->l4 + doff > len) return false;
    t->hdrs = t->l4 + doff;
    return true;
}

uint64_t pseudo(const uint8_t* f, const l4_layout& t, size_t l4_len) {
    const uint8_t proto = t.udp ? PROTO_UDP : PROTO_TCP;
    return t.v6 ? csum_pseudo_v6(f + t.l3, proto, l4_len) : csum_pseudo_v4(f + t.l3, proto, l4_len);
}

size_t csum_offset(const l4_layout& t) { return t.udp ? UDP_CSUM_OFFSET : TCP_CSUM_OFFSET; }

void set_ipv4_checksum(uint8_t* ip, size_t ihl) {
    ip[10] = ip[11] = 0;
    put_csum(ip + 10, static_cast<uint16_t>(~csum_fold(csum_add(0, ip, ihl))));
}

// The datagrams of a UDP super-frame whose headers were checked to fit, as the kernel's UDP
// segmentation makes them: the headers copied, the lengths and the IPv4 identifier of each set, and
// every checksum computed in full (a zero result written as 0xFFFF).
int split_udp(const l4_layout& t, size_t mss, const uint8_t* frame, size_t len, uint8_t* scratch, tap_frame_fn fn,
              void* ctx) {
    const size_t ihl = t.l4 - t.l3;
    const size_t payload = len - t.hdrs;
    const uint16_t id0 = t.v6 ? 0 : be16(frame + t.l3 + 4);
    int n = 0;
    size_t off = 0;
    do {
        const size_t chunk = payload - off < mss ? payload - off : mss;
        memcpy(scratch, frame, t.hdrs);
        memcpy(scratch + t.hdrs, frame + t.hdrs + off, chunk);
        uint8_t* ip = scratch + t.l3;
        const size_t ulen = UDP_HDR + chunk;
        if (t.v6) {
            put16(ip + 4, static_cast<uint16_t>(ulen));
        } else {
            put16(ip + 2, static_cast<uint16_t>(ihl + ulen));
            put16(ip + 4, static_cast<uint16_t>(id0 + n));
            set_ipv4_checksum(ip, ihl);
        }
        uint8_t* u = scratch + t.l4;
        put16(u + 4, static_cast<uint16_t>(ulen));
        u[UDP_CSUM_OFFSET] = u[UDP_CSUM_OFFSET + 1] = 0;
        uint16_t v = static_cast<uint16_t>(~csum_fold(csum_add(pseudo(scratch, t, ulen), u, ulen)));
        if (v == 0) v = 0xffff;
        put_csum(u + UDP_CSUM_OFFSET, v);
        fn(ctx, scratch, t.hdrs + chunk);
        ++n;
        off += chunk;
    } while (off < payload);
    return n;
}

}  // namespace

uint64_t csum_add(uint64_t sum, const uint8_t* p, size_t len) {
    // 32-bit words into a 64-bit accumulator: no carry is lost before 2^32 words.
    while (len >= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        sum += w;
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        const uint8_t pad[2] = {p[0], 0};   // an odd last byte is the high byte of a zero-padded word
        uint16_t w;
        memcpy(&w, pad, 2);
        sum += w;
    }
    return sum;
}

uint16_t csum_fold(uint64_t sum) {
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint64_t csum_pseudo_v4(const uint8_t* ip, uint8_t proto, size_t l4_len) {
    uint8_t tail[4] = {0, proto, static_cast<uint8_t>(l4_len >> 8), static_cast<uint8_t>(l4_len)};
    return csum_add(csum_add(0, ip + 12, 8), tail, 4);
}

uint64_t csum_pseudo_v6(const uint8_t* ip, uint8_t proto, size_t l4_len) {
    uint8_t tail[8] = {static_cast<uint8_t>(l4_len >> 24), static_cast<uint8_t>(l4_len >> 16),
                       static_cast<uint8_t>(l4_len >> 8),  static_cast<uint8_t>(l4_len),
                       0, 0, 0, proto};
    return csum_add(csum_add(0, ip + 8, 32), tail, 8);
}

int tap_split(const vnet_hdr_t& h, uint8_t* frame, size_t len, uint8_t* scratch, size_t scratch_size,
              tap_frame_fn fn, void* ctx, const char** why) {
    const uint8_t gso = static_cast<uint8_t>(h.gso_type & ~VNET_GSO_ECN);
    if (gso == VNET_GSO_NONE) {
        if (h.flags & VNET_F_NEEDS_CSUM) {
            const size_t start = h.csum_start;
            const size_t field = start + h.csum_offset;
            if (start >= len || field + 2 > len) {
                *why = "checksum position beyond the frame";
                return -1;
            }
            // The field holds the pseudo-header sum; summing over it finishes the checksum. A result
            // of zero is written as 0xFFFF, which means the same and never "no checksum".
            uint16_t v = static_cast<uint16_t>(~csum_fold(csum_add(0, frame + start, len - start)));
            if (v == 0) v = 0xffff;
            put_csum(frame + field, v);
        }
        fn(ctx, frame, len);
        return 1;
    }
    if (gso != VNET_GSO_TCPV4 && gso != VNET_GSO_TCPV6 && gso != VNET_GSO_UDP_L4) {
        *why = "segmentation type other than TCP";
        return -1;
    }
    l4_layout t{};
    const bool udp = gso == VNET_GSO_UDP_L4;
    if (!parse_l4(frame, len, udp ? PROTO_UDP : PROTO_TCP, &t, true) || (!udp && t.v6 != (gso == VNET_GSO_TCPV6))) {
        *why = "headers do not match the segmentation type";
        return -1;
    }
    const size_t mss = h.gso_size;
    if (mss == 0) {
        *why = "segment size 0";
        return -1;
    }
    if (t.hdrs + mss > scratch_size) {
        *why = "segment larger than a frame";
        return -1;
    }
    if (udp) return split_udp(t, mss, frame, len, scratch, fn, ctx);
    const size_t ihl = t.l4 - t.l3;
    const size_t doff = t.hdrs - t.l4;
    const size_t payload = len - t.hdrs;
    const uint32_t seq0 = be32(frame + t.l4 + 4);
    const uint16_t id0 = t.v6 ? 0 : be16(frame + t.l3 + 4);
    const uint8_t flags = frame[t.l4 + 13];

    int n = 0;
    size_t off = 0;
    do {
        const size_t chunk = payload - off < mss ? payload - off : mss;
        const bool last = off + chunk >= payload;
        memcpy(scratch, frame, t.hdrs);
        memcpy(scratch + t.hdrs, frame + t.hdrs + off, chunk);
        uint8_t* ip = scratch + t.l3;
        if (t.v6) {
            put16(ip + 4, static_cast<uint16_t>(doff + chunk));
        } else {
            put16(ip + 2, static_cast<uint16_t>(ihl + doff + chunk));
            put16(ip + 4, static_cast<uint16_t>(id0 + n));
            set_ipv4_checksum(ip, ihl);
        }
        uint8_t* tcp = scratch + t.l4;
        put32(tcp + 4, seq0 + static_cast<uint32_t>(off));
        uint8_t fl = flags;
        if (!last) fl = static_cast<uint8_t>(fl & ~(TCP_FIN | TCP_PSH));
        if (n > 0) fl = static_cast<uint8_t>(fl & ~TCP_CWR);
        tcp[13] = fl;
        tcp[TCP_CSUM_OFFSET] = tcp[TCP_CSUM_OFFSET + 1] = 0;
        const uint64_t sum = csum_add(pseudo(scratch, t, doff + chunk), tcp, doff + chunk);
        put_csum(tcp + TCP_CSUM_OFFSET, static_cast<uint16_t>(~csum_fold(sum)));
        fn(ctx, scratch, t.hdrs + chunk);
        ++n;
        off += chunk;
    } while (off < payload);
    return n;
}

// ---- coalescing ----

namespace {

using slot_t = tap_coalescer::slot_t;

// A segment or datagram that may join or start a run: IPv4 without options or fragmentation, or
// plain IPv6; lengths that fill the frame exactly; some payload; checksums that hold. TCP: only ACK
// (and PSH) set. UDP: a checksum that is not zero, since the kernel's segmentation would put one
// where the datagram had none.
struct candidate {
    l4_layout t;
    size_t payload;
    uint8_t flags;
};

bool is_candidate(const uint8_t* f, size_t len, bool udp_too, candidate* c) {
    if (!parse_l4(f, len, udp_too ? 0 : PROTO_TCP, &c->t, false)) return false;
    const l4_layout& t = c->t;
    if (t.v6) {
        if (t.l3 + IPV6_HDR + be16(f + t.l3 + 4) != len) return false;
    } else {
        if (t.l3 + be16(f + t.l3 + 2) != len) return false;
        if ((be16(f + t.l3 + 6) & 0x3fff) != 0) return false;   // MF or a fragment offset
        if (csum_fold(csum_add(0, f + t.l3, IPV4_MIN_HDR)) != 0xffff) return false;
    }
    const size_t l4_len = len - t.l4;
    if (t.udp) {
        c->flags = 0;
        if (be16(f + t.l4 + 4) != l4_len || be16(f + t.l4 + UDP_CSUM_OFFSET) == 0) return false;
    } else {
        c->flags = f[t.l4 + 13];
        if ((c->flags & ~TCP_PSH) != TCP_ACK) return false;
    }
    c->payload = len - t.hdrs;
    if (c->payload == 0) return false;
    return csum_fold(csum_add(pseudo(f, t, l4_len), f + t.l4, l4_len)) == 0xffff;
}

l4_layout layout_of(const slot_t& s) { return l4_layout{s.v6, s.udp, s.l3, s.l4, s.hdrs}; }

// Same Ethernet header and addresses as the IPv4 or IPv6 packet at b + l3, which fits in the frame.
bool same_hosts(const uint8_t* a, const l4_layout& ta, const uint8_t* b, size_t l3, bool v6) {
    if (ta.v6 != v6 || ta.l3 != l3 || memcmp(a, b, l3) != 0) return false;
    const size_t addr_off = v6 ? 8 : 12;
    return memcmp(a + l3 + addr_off, b + l3 + addr_off, v6 ? 32 : 8) == 0;
}

// Same Ethernet header, protocol, addresses and ports: the frames of one flow.
bool same_flow(const uint8_t* a, const l4_layout& ta, const uint8_t* b, const l4_layout& tb) {
    return ta.udp == tb.udp && same_hosts(a, ta, b, tb.l3, tb.v6) && memcmp(a + ta.l4, b + tb.l4, 4) == 0;
}

uint8_t* slot_frame(slot_t& s) { return s.buf.get() + VNET_HDR_LEN; }

bool can_join(slot_t& s, const uint8_t* f, const candidate& c) {
    if (s.closed) return false;
    const uint8_t* h = slot_frame(s);
    const l4_layout& t = c.t;
    if (t.hdrs != s.hdrs || t.l4 != s.l4) return false;
    if (t.v6) {
        if (memcmp(h + s.l3, f + t.l3, 4) != 0 || h[s.l3 + 7] != f[t.l3 + 7]) return false;   // class, flow, hops
        if (s.len - s.l4 + c.payload > 65535) return false;
    } else {
        // Everything but the length, the identifier and the checksum.
        if (h[s.l3 + 1] != f[t.l3 + 1] || memcmp(h + s.l3 + 6, f + t.l3 + 6, 4) != 0) return false;
        if (be16(f + t.l3 + 4) != s.next_id) return false;
        if (s.len - s.l3 + c.payload > 65535) return false;
    }
    if (t.udp) return s.segs < UDP_MAX_SEGMENTS && c.payload <= s.mss;   // the ports were compared
    const uint8_t* ht = h + s.l4;
    const uint8_t* ft = f + t.l4;
    if (be32(ft + 4) != s.next_seq || memcmp(ht + 8, ft + 8, 4) != 0) return false;     // seq, ack
    if (ht[12] != ft[12] || memcmp(ht + 14, ft + 14, 2) != 0 || memcmp(ht + 18, ft + 18, 2) != 0) return false;
    if (memcmp(ht + TCP_MIN_HDR, ft + TCP_MIN_HDR, s.hdrs - s.l4 - TCP_MIN_HDR) != 0) return false;   // options
    return c.payload <= s.mss;
}

void start(tap_coalescer* co, slot_t& s, const uint8_t* f, size_t len, const candidate& c) {
    memcpy(slot_frame(s), f, len);
    s.used = true;
    s.v6 = c.t.v6;
    s.udp = c.t.udp;
    s.stamp = ++co->clock;
    s.len = len;
    s.l3 = c.t.l3;
    s.l4 = c.t.l4;
    s.hdrs = c.t.hdrs;
    s.mss = static_cast<uint16_t>(c.payload);
    s.next_id = c.t.v6 ? 0 : static_cast<uint16_t>(be16(f + c.t.l3 + 4) + 1);
    s.next_seq = c.t.udp ? 0 : be32(f + c.t.l4 + 4) + static_cast<uint32_t>(c.payload);
    s.segs = 1;
    s.closed = (c.flags & TCP_PSH) != 0;
}

void join(slot_t& s, const uint8_t* f, const candidate& c) {
    memcpy(slot_frame(s) + s.len, f + c.t.hdrs, c.payload);
    s.len += c.payload;
    s.next_seq += static_cast<uint32_t>(c.payload);
    s.next_id = static_cast<uint16_t>(s.next_id + 1);
    ++s.segs;
    if (c.flags & TCP_PSH) {
        slot_frame(s)[s.l4 + 13] |= TCP_PSH;
        s.closed = true;
    }
    if (c.payload < s.mss) s.closed = true;
}

int write_plain(tap_coalescer* co, const uint8_t* f, size_t len) {
    static constexpr uint8_t ZERO_HDR[VNET_HDR_LEN] = {};
    const iovec iov[2] = {{const_cast<uint8_t*>(ZERO_HDR), VNET_HDR_LEN}, {const_cast<uint8_t*>(f), len}};
    return co->write(co->write_ctx, iov, 2);
}

void flush_slot(tap_coalescer* co, slot_t& s) {
    if (!s.used) return;
    s.used = false;
    uint8_t* f = slot_frame(s);
    if (s.segs == 1) {
        (void)write_plain(co, f, s.len);
        return;
    }
    uint8_t* ip = f + s.l3;
    const size_t l4_len = s.len - s.l4;
    const l4_layout t = layout_of(s);
    if (s.v6) {
        put16(ip + 4, static_cast<uint16_t>(s.len - s.l3 - IPV6_HDR));
    } else {
        put16(ip + 2, static_cast<uint16_t>(s.len - s.l3));
        set_ipv4_checksum(ip, IPV4_MIN_HDR);
    }
    if (s.udp) put16(f + s.l4 + 4, static_cast<uint16_t>(l4_len));
    // Left partial: the field holds the pseudo-header sum, and the kernel knows every segment's
    // checksum was verified here before it joined.
    put_csum(f + s.l4 + csum_offset(t), csum_fold(pseudo(f, t, l4_len)));
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = s.udp ? VNET_GSO_UDP_L4 : s.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    h.hdr_len = static_cast<uint16_t>(s.hdrs);
    h.gso_size = s.mss;
    h.csum_start = static_cast<uint16_t>(s.l4);
    h.csum_offset = static_cast<uint16_t>(csum_offset(t));
    memcpy(s.buf.get(), &h, VNET_HDR_LEN);
    const iovec iov{s.buf.get(), VNET_HDR_LEN + s.len};
    (void)co->write(co->write_ctx, &iov, 1);
    ++co->super_frames;
}

}  // namespace

void tap_coalescer_init(tap_coalescer* c, tap_write_fn write, void* ctx) {
    c->write = write;
    c->write_ctx = ctx;
    c->clock = 0;
    c->super_frames = 0;
    for (slot_t& s : c->slot) {
        s.used = false;
        if (!s.buf) s.buf = std::make_unique_for_overwrite<uint8_t[]>(VNET_HDR_LEN + TAP_SUPER_FRAME_MAX);
    }
}

int tap_coalescer_add(tap_coalescer* co, const uint8_t* f, size_t len) {
    candidate c{};
    if (!is_candidate(f, len, co->udp, &c)) {
        // Whatever is held for this frame's own flow goes first. Where its ports are out of reach
        // (a fragment, an extension header), everything held between the same two hosts goes.
        l4_layout t{};
        uint16_t type = 0;
        const size_t l3 = network_offset(f, len, &type);
        const bool v6 = type == ETH_P_IPV6;
        if (parse_l4(f, len, 0, &t, true) && (t.v6 || (be16(f + t.l3 + 6) & 0x3fff) == 0)) {
            for (slot_t& s : co->slot)
                if (s.used && same_flow(slot_frame(s), layout_of(s), f, t)) flush_slot(co, s);
        } else if (l3 != 0 && (type == ETH_P_IPV4 || v6) && l3 + (v6 ? IPV6_HDR : IPV4_MIN_HDR) <= len) {
            for (slot_t& s : co->slot)
                if (s.used && same_hosts(slot_frame(s), layout_of(s), f, l3, v6)) flush_slot(co, s);
        }
        return write_plain(co, f, len);
    }
    slot_t* free_slot = nullptr;
    slot_t* oldest = nullptr;
    for (slot_t& s : co->slot) {
        if (!s.used) {
            if (free_slot == nullptr) free_slot = &s;
            continue;
        }
        if (same_flow(slot_frame(s), layout_of(s), f, c.t)) {
            if (can_join(s, f, c)) {
                join(s, f, c);
            } else {
                flush_slot(co, s);
                start(co, s, f, len, c);
            }
            return static_cast<int>(len);
        }
        if (oldest == nullptr || s.stamp < oldest->stamp) oldest = &s;
    }
    slot_t* s = free_slot;
    if (s == nullptr) {
        flush_slot(co, *oldest);
        s = oldest;
    }
    start(co, *s, f, len, c);
    return static_cast<int>(len);
}

void tap_coalescer_flush(tap_coalescer* co) {
    // Oldest first, though only the order within a flow matters.
    for (;;) {
        slot_t* oldest = nullptr;
        for (slot_t& s : co->slot)
            if (s.used && (oldest == nullptr || s.stamp < oldest->stamp)) oldest = &s;
        if (oldest == nullptr) return;
        flush_slot(co, *oldest);
    }
}
