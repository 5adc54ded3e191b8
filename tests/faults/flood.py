#!/usr/bin/env python3
"""Sends COUNT hostile datagrams to HOST:PORT as fast as the socket takes them and prints how many
went out. Kinds (mixed, from a fixed seed, so every run sends the same datagrams):

  edge     random bytes of 0 to 2100 bytes, and well-formed starts of every message type, for our
           community and others, cut at a random length (a PACKET's source MAC is one of a fixed
           set of eight half the time and a fresh one otherwise, so the flood also tries to grow
           the pending peer table without bound)
  console  random bytes, and console commands cut short or followed by garbage; never "stop" or
           "+verb" (the first would end the edge, the second only makes it log more)

usage: flood.py edge|console HOST PORT COUNT COMMUNITY"""
import os
import random
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from readiness import scaled  # noqa: E402

COMMANDS = [b"help", b"peers", b"reload", b"mangle_peer ", b"localip", b"localip ", b""]


def common(rng: random.Random, community: bytes, msg_type: int) -> bytes:
    name = community if rng.random() < 0.7 else bytes(rng.randrange(256) for _ in range(rng.randrange(17)))
    flags = rng.choice([0, 0x20, rng.randrange(0x800) << 5])
    return bytes([2, rng.randrange(4)]) + (msg_type | flags).to_bytes(2, "big") + name[:16].ljust(16, b"\0")


def edge_datagram(rng: random.Random, community: bytes, macs: list) -> bytes:
    if rng.random() < 0.3:
        return rng.randbytes(rng.randrange(2101))
    msg_type = rng.randrange(1, 11)
    body = bytearray(rng.randbytes(rng.randrange(120)))
    if msg_type == 3 and len(body) >= 14:   # PACKET: transform word, then the Ethernet header
        body[8:14] = rng.choice(macs) if rng.random() < 0.5 else bytes([0x02]) + rng.randbytes(5)
        body[0:2] = rng.choice([1, 2, 3, 7]).to_bytes(2, "big")
    whole = common(rng, community, msg_type) + bytes(body)
    return whole[: rng.randrange(len(whole) + 1)]


def console_datagram(rng: random.Random) -> bytes:
    if rng.random() < 0.5:
        d = rng.randbytes(rng.randrange(2049))
        if d.startswith((b"stop", b"+verb", b"-verb")):
            d = b"x" + d
        return d[:2048]
    cmd = rng.choice(COMMANDS)
    tail = bytes(32 + b % 95 for b in rng.randbytes(rng.randrange(300)))
    return (cmd[: rng.randrange(len(cmd) + 1)] + tail)[:2048]


def main() -> int:
    if len(sys.argv) != 6 or sys.argv[1] not in ("edge", "console"):
        print(__doc__, file=sys.stderr)
        return 2
    kind, host, port, count, community = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    rng = random.Random(20240601 if kind == "edge" else 20240602)
    macs = [bytes([0x02, 0x66, 0, 0, 0, i]) for i in range(8)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.setblocking(False)
    sent = answers = 0

    def take_answers() -> int:
        n = 0
        while True:
            try:
                s.recv(4096)
                n += 1
            except (BlockingIOError, ConnectionRefusedError):
                return n

    for i in range(count):
        d = edge_datagram(rng, community.encode(), macs) if kind == "edge" else console_datagram(rng)
        while True:
            try:
                s.sendto(d, (host, port))
                sent += 1
                break
            except BlockingIOError:
                answers += take_answers()   # the send queue is full: let it drain
            except ConnectionRefusedError:
                break   # a refusal left over from an earlier datagram
        if i % 64 == 0:
            answers += take_answers()
    # The answers still on their way: taken until a quiet second (longer on a loaded machine).
    s.settimeout(scaled(1.0))
    while True:
        try:
            s.recv(4096)
            answers += 1
        except (socket.timeout, ConnectionRefusedError):
            break
    # Sent, then answered: the console answers every datagram it handles; the main socket only a
    # few (REGISTER_ACKs to well-formed REGISTERs).
    print(sent, answers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
