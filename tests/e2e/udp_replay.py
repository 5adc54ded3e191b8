#!/usr/bin/python3
"""Records and replays datagrams, for the replay tests.
record IFACE SRC_IP DST_IP COUNT FILE: writes the UDP payloads of the first COUNT datagrams from
  SRC_IP to DST_IP that are data messages of transform 5 (PACKET, transform 5, type byte 4 behind
  the clear Ethernet header), one hex line each, then exits (a raw socket on IFACE). Prints
  "ready" once the socket is bound.
replay FILE DST_IP PORT: sends each recorded payload from a fresh UDP socket to DST_IP:PORT and
  prints that socket's port."""
import os
import socket
import struct
import sys


def record(iface, src, dst, count, path):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.bind((iface, 0))
    print("ready", flush=True)
    got = []
    while len(got) < count:
        pkt = s.recv(4096)
        ihl = (pkt[0] & 0x0F) * 4
        if pkt[9] != 17 or socket.inet_ntoa(pkt[12:16]) != src or socket.inet_ntoa(pkt[16:20]) != dst:
            continue
        payload = pkt[ihl + 8:]
        # 20-byte common header, then the PACKET's transform (2 bytes), the 14-byte Ethernet header.
        if len(payload) > 37 and (payload[3] & 0x1F) == 3 and struct.unpack(">H", payload[20:22])[0] == 5 \
                and payload[36] == 4:
            got.append(payload.hex())
    # Whole or not at all: the test takes the file once it is there.
    with open(path + ".part", "w") as f:
        f.write("\n".join(got) + "\n")
    os.rename(path + ".part", path)


def replay(path, dst, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    print(s.getsockname()[1], flush=True)
    for line in open(path):
        if line.strip():
            s.sendto(bytes.fromhex(line.strip()), (dst, int(port)))


if sys.argv[1] == "record":
    record(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
else:
    replay(sys.argv[2], sys.argv[3], sys.argv[4])
