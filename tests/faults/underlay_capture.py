#!/usr/bin/env python3
"""Watches one interface with a packet socket and prints one line per UDP datagram of interest,
flushed at once: "<unix time> packet transform=<id> marker=<0|1>" for every overlay PACKET, and
"<unix time> other marker=1" for any other UDP datagram that holds the marker in clear. The marker
(argument 2) is a text the test sends through the overlay and that must never show on the
underlay unencrypted. Prints "ready" once the socket is bound. Runs until killed."""
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETHERTYPE_IPV4 = 0x0800
IPPROTO_UDP = 17
WIRE_VERSION = 2
MSG_TYPE_PACKET = 3


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: underlay_capture.py IFNAME MARKER", file=sys.stderr)
        return 2
    ifname, marker = sys.argv[1], sys.argv[2].encode()
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    print("ready", flush=True)
    while True:
        frame = s.recv(65535)
        if len(frame) < 14 + 20 or struct.unpack("!H", frame[12:14])[0] != ETHERTYPE_IPV4:
            continue
        ip = frame[14:]
        if ip[9] != IPPROTO_UDP:
            continue
        payload = ip[(ip[0] & 0x0F) * 4 + 8:]
        clear = int(marker in payload)
        now = time.time()
        # Common header: version, ttl, then type in the low five bits of a big-endian word; a PACKET
        # names its transform in the two bytes behind the 20-byte header.
        if len(payload) >= 22 and payload[0] == WIRE_VERSION and (payload[3] & 0x1F) == MSG_TYPE_PACKET:
            transform = struct.unpack("!H", payload[20:22])[0]
            print(f"{now:.3f} packet transform={transform} marker={clear}", flush=True)
        elif clear:
            print(f"{now:.3f} other marker=1", flush=True)


if __name__ == "__main__":
    sys.exit(main())
