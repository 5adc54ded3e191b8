#!/usr/bin/env python3
"""Captures what crosses one interface, as hex lines on standard output.

  capture.py IFACE frames out|in MARKER COUNT SECONDS
      Ethernet frames that carry the hex MARKER (a ping pattern), sent out of IFACE (out: for a
      TAP device, what the edge reads) or received on it (in: what the edge wrote).
  capture.py IFACE udp SRC_ADDR COUNT SECONDS
      payloads of the IPv4 UDP datagrams that leave IFACE from SRC_ADDR. A run the sender handed
      over at once with UDP segmentation (it reaches a packet socket as one) is cut back into
      its datagrams, from the segment size of its virtio-net header.

Prints "ready" on standard error once the socket is open, then one line per match; ends after
COUNT matches or SECONDS, whichever comes first, or on SIGTERM once what is queued is read.
"""
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_VNET_HDR = 15
VNET_HDR_LEN = 10
GSO_UDP_L4 = 5


def main() -> int:
    iface, kind = sys.argv[1], sys.argv[2]
    if kind == "frames":
        direction, marker = sys.argv[3], bytes.fromhex(sys.argv[4])
        count, seconds = int(sys.argv[5]), float(sys.argv[6])
    elif kind == "udp":
        src = socket.inet_aton(sys.argv[3])
        count, seconds = int(sys.argv[4]), float(sys.argv[5])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    if kind == "udp":
        s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
    s.bind((iface, ETH_P_ALL))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("ready", file=sys.stderr, flush=True)
    end = time.monotonic() + seconds
    found = 0
    while found < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        # Asked to stop: what the kernel has queued already still counts, then the capture ends.
        s.settimeout(0 if stop else min(left, 0.2))
        try:
            data, addr = s.recvfrom(65536)
        except (socket.timeout, BlockingIOError):
            if stop:
                break
            continue
        outgoing = addr[2] == PACKET_OUTGOING
        if kind == "frames":
            if outgoing != (direction == "out") or marker not in data:
                continue
            outs = [data]
        else:
            vnet, data = data[:VNET_HDR_LEN], data[VNET_HDR_LEN:]
            if not outgoing or len(data) < 14 + 28 or data[12:14] != b"\x08\x00":
                continue
            ip = data[14:]
            ihl = (ip[0] & 0x0F) * 4
            if ip[9] != 17 or ip[12:16] != src:
                continue
            total = struct.unpack("!H", ip[2:4])[0] or len(ip)
            payload = ip[ihl + 8:total]
            gso_type, gso_size = vnet[1], struct.unpack("=H", vnet[4:6])[0]
            if gso_type == GSO_UDP_L4 and gso_size > 0:
                outs = [payload[i:i + gso_size] for i in range(0, len(payload), gso_size)]
            else:
                outs = [payload]
        for out in outs:
            print(out.hex(), flush=True)
            found += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
