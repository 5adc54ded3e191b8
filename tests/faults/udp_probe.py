#!/usr/bin/env python3
"""Sends one datagram to HOST:PORT and waits 1.5 s (times the load factor) for any answer. Exit
status 0 and the answer on standard output when one came; 1 when none did (silence or an ICMP
refusal); 2 on bad usage. The wait grows with the load both ways: an answer that comes late is still
seen, so a probe that must go unanswered does not pass only because the answer was slow."""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from readiness import scaled  # noqa: E402


def main() -> int:
    if len(sys.argv) < 3:
        print("usage: udp_probe.py HOST PORT [TEXT]", file=sys.stderr)
        return 2
    host, port = sys.argv[1], int(sys.argv[2])
    text = sys.argv[3] if len(sys.argv) > 3 else ""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(scaled(1.5))
    try:
        s.sendto(text.encode(), (host, port))
        data, _ = s.recvfrom(4096)
    except (socket.timeout, ConnectionRefusedError, OSError):
        return 1
    sys.stdout.write(data.rstrip(b"\0").decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
