// Segmentation and coalescing of TCP over the TAP device's virtio-net header (see tap_offload.h).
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
constexpr uint8_t PROTO_TCP = 6;
constexpr size_t TCP_CSUM_OFFSET = 16;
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

// The IP and TCP layout of a TCP segment: offsets of the IP header, TCP header and payload.
struct tcp_layout {
    bool v6;
    size_t l3, l4, hdrs;
};

// True when f holds IPv4 (without options, unfragmented) or IPv6 (without extension headers)
// carrying TCP whose headers fit in len. Says nothing about lengths beyond the headers.
bool parse_tcp(const uint8_t* f, size_t len, tcp_layout* t, bool allow_ip_options) {
    uint16_t type = 0;
    const size_t l3 = network_offset(f, len, &type);
    if (l3 == 0) return false;
    if (type == ETH_P_IPV4) {
        if (l3 + IPV4_MIN_HDR > len || (f[l3] >> 4) != 4) return false;
        const size_t ihl = static_cast<size_t>(f[l3] & 0x0f) * 4;
        if (ihl < IPV4_MIN_HDR || (!allow_ip_options && ihl != IPV4_MIN_HDR) || l3 + ihl > len) return false;
        if (f[l3 + 9] != PROTO_TCP) return false;
        t->v6 = false;
        t->l4 = l3 + ihl;
    } else if (type == ETH_P_IPV6) {
        if (l3 + IPV6_HDR > len || (f[l3] >> 4) != 6 || f[l3 + 6] != PROTO_TCP) return false;
        t->v6 = true;
        t->l4 = l3 + IPV6_HDR;
    } else {
        return false;
    }
    t->l3 = l3;
    if (t->l4 + TCP_MIN_HDR > len) return false;
    const size_t doff = static_cast<size_t>(f[t->l4 + 12] >> 4) * 4;
    if (doff < TCP_MIN_HDR || t->l4 + doff > len) return false;
    t->hdrs = t->l4 + doff;
    return true;
}

uint64_t pseudo(const uint8_t* f, const tcp_layout& t, size_t l4_len) {
    return t.v6 ? csum_pseudo_v6(f + t.l3, PROTO_TCP, l4_len) : csum_pseudo_v4(f + t.l3, PROTO_TCP, l4_len);
}

void set_ipv4_checksum(uint8_t* ip, size_t ihl) {
    ip[10] = ip[11] = 0;
    put_csum(ip + 10, static_cast<uint16_t>(~csum_fold(csum_add(0, ip, ihl))));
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
    if (gso != VNET_GSO_TCPV4 && gso != VNET_GSO_TCPV6) {
        *why = "segmentation type other than TCP";
        return -1;
    }
    tcp_layout t{};
    if (!parse_tcp(frame, len, &t, true) || t.v6 != (gso == VNET_GSO_TCPV6)) {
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

// A segment that may join or start a run: IPv4 without options or fragmentation, or plain IPv6;
// only ACK (and PSH) set; some payload; lengths that fill the frame exactly; checksums that hold.
struct candidate {
    tcp_layout t;
    size_t payload;
    uint8_t flags;
};

bool is_candidate(const uint8_t* f, size_t len, candidate* c) {
    if (!parse_tcp(f, len, &c->t, false)) return false;
    const tcp_layout& t = c->t;
    if (t.v6) {
        if (t.l3 + IPV6_HDR + be16(f + t.l3 + 4) != len) return false;
    } else {
        if (t.l3 + be16(f + t.l3 + 2) != len) return false;
        if ((be16(f + t.l3 + 6) & 0x3fff) != 0) return false;   // MF or a fragment offset
        if (csum_fold(csum_add(0, f + t.l3, IPV4_MIN_HDR)) != 0xffff) return false;
    }
    c->flags = f[t.l4 + 13];
    if ((c->flags & ~TCP_PSH) != TCP_ACK) return false;
    c->payload = len - t.hdrs;
    if (c->payload == 0) return false;
    const size_t l4_len = len - t.l4;
    return csum_fold(csum_add(pseudo(f, t, l4_len), f + t.l4, l4_len)) == 0xffff;
}

// Same Ethernet header, addresses and ports: the frames of one flow.
bool same_flow(const uint8_t* a, const tcp_layout& ta, const uint8_t* b, const tcp_layout& tb) {
    if (ta.v6 != tb.v6 || ta.l3 != tb.l3 || memcmp(a, b, ta.l3) != 0) return false;
    const size_t addr_off = ta.v6 ? 8 : 12;
    const size_t addr_len = ta.v6 ? 32 : 8;
    return memcmp(a + ta.l3 + addr_off, b + tb.l3 + addr_off, addr_len) == 0 && memcmp(a + ta.l4, b + tb.l4, 4) == 0;
}

uint8_t* slot_frame(slot_t& s) { return s.buf.get() + VNET_HDR_LEN; }

bool can_join(slot_t& s, const uint8_t* f, const candidate& c) {
    if (s.closed) return false;
    const uint8_t* h = slot_frame(s);
    const tcp_layout& t = c.t;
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
    s.stamp = ++co->clock;
    s.len = len;
    s.l3 = c.t.l3;
    s.l4 = c.t.l4;
    s.hdrs = c.t.hdrs;
    s.mss = static_cast<uint16_t>(c.payload);
    s.next_id = c.t.v6 ? 0 : static_cast<uint16_t>(be16(f + c.t.l3 + 4) + 1);
    s.next_seq = be32(f + c.t.l4 + 4) + static_cast<uint32_t>(c.payload);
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
    tcp_layout t{s.v6, s.l3, s.l4, s.hdrs};
    if (s.v6) {
        put16(ip + 4, static_cast<uint16_t>(s.len - s.l3 - IPV6_HDR));
    } else {
        put16(ip + 2, static_cast<uint16_t>(s.len - s.l3));
        set_ipv4_checksum(ip, IPV4_MIN_HDR);
    }
    // Left partial: the field holds the pseudo-header sum, and the kernel knows every segment's
    // checksum was verified here before it joined.
    put_csum(f + s.l4 + TCP_CSUM_OFFSET, csum_fold(pseudo(f, t, l4_len)));
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = s.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    h.hdr_len = static_cast<uint16_t>(s.hdrs);
    h.gso_size = s.mss;
    h.csum_start = static_cast<uint16_t>(s.l4);
    h.csum_offset = TCP_CSUM_OFFSET;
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
    if (!is_candidate(f, len, &c)) {
        // Whatever is held for this frame's own flow goes first.
        tcp_layout t{};
        if (parse_tcp(f, len, &t, true)) {
            for (slot_t& s : co->slot) {
                if (s.used && same_flow(slot_frame(s), tcp_layout{s.v6, s.l3, s.l4, s.hdrs}, f, t)) flush_slot(co, s);
            }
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
        if (same_flow(slot_frame(s), tcp_layout{s.v6, s.l3, s.l4, s.hdrs}, f, c.t)) {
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
