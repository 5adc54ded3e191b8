// TAP offloads in user space. With a virtio-net header on the TAP device the host's stack hands
// over TCP and UDP super-frames (up to 64 KiB, one header for many segments or datagrams) and
// frames whose checksum is left for the device to finish; and it accepts such super-frames back.
// This file turns the first into the frames the kernel's own segmentation would have produced, and
// builds the second from consecutive in-order TCP segments and consecutive datagrams of one UDP
// flow, so that what crosses the tunnel is always ordinary frames.
//
// Everything here is pure: buffers in, buffers out, no descriptors.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The virtio-net header in front of every frame on a TAP device opened with IFF_VNET_HDR (10
// bytes, in the host's byte order on a little-endian host).
struct vnet_hdr_t {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
constexpr size_t VNET_HDR_LEN = 10;
static_assert(sizeof(vnet_hdr_t) == VNET_HDR_LEN);

constexpr uint8_t VNET_F_NEEDS_CSUM = 1;
constexpr uint8_t VNET_GSO_NONE = 0;
constexpr uint8_t VNET_GSO_TCPV4 = 1;
constexpr uint8_t VNET_GSO_TCPV6 = 4;
constexpr uint8_t VNET_GSO_UDP_L4 = 5;   // datagrams of gso_size payload, over IPv4 or IPv6
constexpr uint8_t VNET_GSO_ECN = 0x80;

// The largest super-frame the kernel hands over or takes: a 64 KiB IP packet, its Ethernet header
// and up to two VLAN tags.
constexpr size_t TAP_SUPER_FRAME_MAX = 65535 + 14 + 8;

// ---- Internet checksum ----

// Adds len bytes at p to a running one's-complement sum. Sums of regions are combined by adding
// them, as long as every region but the last has an even length.
uint64_t csum_add(uint64_t sum, const uint8_t* p, size_t len);
// Folds a running sum to 16 bits (not complemented), in the byte order the bytes were summed in:
// memcpy the complement into a header field as it is.
uint16_t csum_fold(uint64_t sum);
// The pseudo-header sum of TCP/UDP over IPv4 (ip points at the IPv4 header) or IPv6.
uint64_t csum_pseudo_v4(const uint8_t* ip, uint8_t proto, size_t l4_len);
uint64_t csum_pseudo_v6(const uint8_t* ip, uint8_t proto, size_t l4_len);

// ---- outbound: what the TAP device hands over ----

// Called for each finished frame, in order.
using tap_frame_fn = void (*)(void* ctx, const uint8_t* frame, size_t len);

// Turns one frame read behind a virtio-net header into the frames a device without offloads would
// have received: a frame whose checksum was left open gets it (in place, as the kernel's own
// checksum helper would write it); a TCP super-frame is cut into gso_size segments, built one at a
// time in scratch (scratch_size bytes), with the sequence numbers, IP identifiers, lengths, flags
// (FIN and PSH on the last segment only, CWR on the first only) and full checksums the kernel's
// segmentation gives them; a UDP super-frame is cut into datagrams of gso_size payload, each with
// its own lengths, IP identifier and full checksum. Returns the number of frames handed to fn, or
// -1 when the header does not fit the frame (nothing is handed on then, and *why says what was
// wrong).
int tap_split(const vnet_hdr_t& h, uint8_t* frame, size_t len, uint8_t* scratch, size_t scratch_size,
              tap_frame_fn fn, void* ctx, const char** why);

// ---- inbound: frames for the TAP device ----

// Writes a virtio-net header and a frame (or super-frame) to the device; returns what writev does.
using tap_write_fn = int (*)(void* ctx, const iovec* iov, int iovcnt);

// Holds consecutive in-order segments of a few TCP flows (and, with udp set, consecutive datagrams
// of UDP flows: equal lengths but for a shorter last one, the next IPv4 identifier each, a checksum
// that holds and is not zero) and writes each flow's run as one super-frame, which the kernel cuts
// into exactly the frames that joined. A frame that cannot join (another protocol, a segment with
// flags other than ACK/PSH, a gap, a bad checksum, a different header) is written as it is, right
// after anything held for its own flow, so no flow's frames change order. A run of one is written
// unchanged.
struct tap_coalescer {
    static constexpr int SLOTS = 4;
    struct slot_t {
        bool used;
        bool closed;          // PSH or a short segment came: nothing more may join
        bool v6;
        bool udp;             // a run of datagrams, not of TCP segments
        uint64_t stamp;       // for choosing the oldest slot to give up
        size_t len;           // bytes of the frame in buf (behind the room for the header)
        size_t l3, l4, hdrs;  // offsets of the IP header, TCP header, payload
        uint16_t mss;         // payload of the first segment
        uint16_t next_id;     // IPv4 identifier the next segment must carry
        uint32_t next_seq;    // TCP only
        int segs;
        std::unique_ptr<uint8_t[]> buf;   // VNET_HDR_LEN + TAP_SUPER_FRAME_MAX
    };
    slot_t slot[SLOTS];
    uint64_t clock = 0;
    bool udp = false;            // UDP runs too: only where the kernel takes VNET_GSO_UDP_L4
    tap_write_fn write = nullptr;
    void* write_ctx = nullptr;
    uint64_t super_frames = 0;   // writes of more than one segment, for the log and the benchmark
};

void tap_coalescer_init(tap_coalescer* c, tap_write_fn write, void* ctx);
// Takes one frame (len bytes, any content); returns what the write that took it returned, or the
// frame's length while it is held.
int tap_coalescer_add(tap_coalescer* c, const uint8_t* frame, size_t len);
// Writes every held run.
void tap_coalescer_flush(tap_coalescer* c);
