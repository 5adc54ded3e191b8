#!/usr/bin/env python3
"""Fixed frames into an edge's TAP device, and the PACKET datagrams it makes of them.

  frame_probe.py inject IFNAME SRC_IP      sends the fixed set of frames out of IFNAME (the edge
                                           reads them from its TAP device), some as TCP
                                           super-frames and some with their checksum left open,
                                           and some as UDP super-frames, through a packet
                                           socket with a virtio-net header, so
                                           the kernel hands them over exactly as the host's stack
                                           would: whole to a device with offloads, cut and
                                           finished by its own segmentation to one without.
  frame_probe.py record PORT SECONDS FIRST a UDP socket on 127.0.0.1:PORT standing in for the
                                           supernode; prints "ready", then each PACKET datagram
                                           that carries a probe frame, one hex line each, until
                                           SECONDS pass without one after the first (which may
                                           take up to FIRST seconds: the edge starts meanwhile).
"""
import socket
import struct
import sys
import time

PROBE_SRC = bytes.fromhex("029900000001")
PROBE_DST = bytes.fromhex("029900000002")   # unknown to the edge: its frames go to the supernode
PACKET_VNET_HDR = 15
VNET_NEEDS_CSUM = 1
GSO_TCPV4, GSO_TCPV6, GSO_UDP_L4 = 1, 4, 5


def csum(data: bytes, start: int = 0) -> int:
    if len(data) % 2:
        data += b"\0"
    s = start + sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def ipv4(src: bytes, dst: bytes, proto: int, body: bytes, ident: int) -> bytes:
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, 0x4000, 64, proto, 0, src, dst)
    return h[:10] + struct.pack("!H", (~csum(h)) & 0xFFFF) + h[12:] + body


def pseudo4(src: bytes, dst: bytes, proto: int, length: int) -> int:
    return csum(src + dst + struct.pack("!BBH", 0, proto, length))


def pseudo6(src: bytes, dst: bytes, proto: int, length: int) -> int:
    return csum(src + dst + struct.pack("!I3xB", length, proto))


def tcp(seq: int, flags: int, payload: bytes, partial_sum: int) -> bytes:
    opts = bytes([1, 1, 8, 10]) + struct.pack("!II", 123456, 654321)   # NOP NOP timestamps
    doff = (20 + len(opts)) // 4
    h = struct.pack("!HHIIBBHHH", 40001, 5201, seq, 0x01020304, doff << 4, flags, 502, 0, 0) + opts
    # Left open for the device: the field holds the pseudo-header sum (as the stack leaves it).
    return h[:16] + struct.pack("!H", partial_sum) + h[18:] + payload


def eth(ethertype: int, body: bytes, dst: bytes = PROBE_DST) -> bytes:
    return dst + PROBE_SRC + struct.pack("!H", ethertype) + body


def vnet(flags=0, gso=0, hdr_len=0, gso_size=0, csum_start=0, csum_offset=0) -> bytes:
    return struct.pack("<BBHHHH", flags, gso, hdr_len, gso_size, csum_start, csum_offset)


def frames(own: bytes):
    """(virtio-net header, frame) pairs, in the order sent."""
    peer = socket.inet_aton("10.98.0.99")
    out = []
    # Ordinary complete frames of many sizes.
    for i, size in enumerate((18, 60, 61, 200, 777, 1000, 1371, 1372)):   # up to the MTU of 1400
        payload = bytes((i * 7 + k) & 0xFF for k in range(size))
        udp = struct.pack("!HHHH", 3000 + i, 4000, 8 + size, 0) + payload
        s = csum(udp, pseudo4(own, peer, 17, len(udp)))
        udp = udp[:6] + struct.pack("!H", (~s) & 0xFFFF or 0xFFFF) + udp[8:]
        out.append((vnet(), eth(0x0800, ipv4(own, peer, 17, udp, 100 + i))))
    # A UDP datagram with its checksum left open.
    body = bytes(range(200))
    udp = struct.pack("!HHHH", 3100, 4100, 8 + len(body), pseudo4(own, peer, 17, 8 + len(body))) + body
    out.append((vnet(VNET_NEEDS_CSUM, 0, 0, 0, 34, 6), eth(0x0800, ipv4(own, peer, 17, udp, 200))))
    # TCP super-frames over IPv4 and IPv6, the second with FIN and CWR.
    for n, (payload_len, mss, flags) in enumerate(((12000, 1348, 0x18), (5000, 1348, 0x99))):
        payload = bytes((n * 13 + k * 5) & 0xFF for k in range(payload_len))
        seg_len = 32 + payload_len
        t = tcp(1000 * n + 0xFFFFF000, flags, payload, pseudo4(own, peer, 6, seg_len))
        out.append((vnet(VNET_NEEDS_CSUM, GSO_TCPV4, 66, mss, 34, 16), eth(0x0800, ipv4(own, peer, 6, t, 0xFFFE))))
    src6 = bytes.fromhex("fd000000000000000000000000000001")
    dst6 = bytes.fromhex("fd000000000000000000000000000002")
    payload = bytes((k * 3) & 0xFF for k in range(9000))
    t = tcp(77, 0x18, payload, pseudo6(src6, dst6, 6, 32 + len(payload)))
    ip6 = struct.pack("!IHBB", 0x60012345, len(t), 6, 64) + src6 + dst6 + t
    out.append((vnet(VNET_NEEDS_CSUM, GSO_TCPV6, 86, 1328, 54, 16), eth(0x86DD, ip6)))
    # UDP super-frames, as an application that has the stack segment its datagrams hands them
    # over: over IPv4 with a shorter last datagram and identifiers that wrap, and over IPv6.
    payload = bytes((k * 11 + 5) & 0xFF for k in range(3 * 1000 + 300))
    udp = struct.pack("!HHHH", 3200, 4200, 8 + len(payload), pseudo4(own, peer, 17, 8 + len(payload))) + payload
    out.append((vnet(VNET_NEEDS_CSUM, GSO_UDP_L4, 42, 1000, 34, 6), eth(0x0800, ipv4(own, peer, 17, udp, 0xFFFE))))
    payload = bytes((k * 7 + 1) & 0xFF for k in range(4 * 1200))
    udp = struct.pack("!HHHH", 3300, 4300, 8 + len(payload), pseudo6(src6, dst6, 17, 8 + len(payload))) + payload
    ip6 = struct.pack("!IHBB", 0x60054321, len(udp), 17, 64) + src6 + dst6 + udp
    out.append((vnet(VNET_NEEDS_CSUM, GSO_UDP_L4, 62, 1200, 54, 6), eth(0x86DD, ip6)))
    # Frames both paths drop: IPv6 multicast, and IPv4 this host did not originate.
    out.append((vnet(), eth(0x86DD, bytes(60), dst=bytes.fromhex("333300000001"))))
    out.append((vnet(), eth(0x0800, ipv4(socket.inet_aton("192.168.9.9"), peer, 17, bytes(30), 5))))
    # And a burst, whose order must survive.
    for i in range(40):
        out.append((vnet(), eth(0x0800, ipv4(own, peer, 253, bytes([i]) * (100 + i * 30), 300 + i))))
    return out


def inject(ifname: str, src_ip: str) -> int:
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.setsockopt(263, PACKET_VNET_HDR, 1)   # SOL_PACKET
    s.bind((ifname, 0))
    for hdr, frame in frames(socket.inet_aton(src_ip)):
        s.send(hdr + frame)
    return 0


def record(port: int, quiet: float, first: float) -> int:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", port))
    print("ready", flush=True)
    # Other datagrams (registrations) keep coming: only the probe's frames move the deadline.
    deadline = time.monotonic() + first
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return 0
        s.settimeout(left)
        try:
            d = s.recv(65535)
        except socket.timeout:
            return 0
        # A PACKET (type 3) whose clear Ethernet header is the probe's.
        if len(d) >= 36 and (d[3] & 0x1F) == 3 and d[22:28] == PROBE_DST and d[28:34] == PROBE_SRC:
            print(d.hex(), flush=True)
            deadline = time.monotonic() + quiet


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "inject":
        return inject(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 5 and sys.argv[1] == "record":
        return record(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
