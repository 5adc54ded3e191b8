#!/usr/bin/env python3
"""One TCP transfer through the overlay, checked end to end.

  tcp_check.py serve ADDR PORT [SECONDS]
                                      listens (prints "ready" on standard error), takes one
                                      connection, reads to its end and answers the SHA-256 of it;
                                      gives up after SECONDS (60) without a connection or data
  tcp_check.py send ADDR PORT BYTES SECONDS
                                      connects (retrying until SECONDS pass), sends BYTES of a
                                      fixed pattern, and compares the digest that comes back
"""
import hashlib
import socket
import sys
import time


def pattern(n: int) -> bytes:
    block = bytes((i * 7 + 3) & 0xFF for i in range(4096))
    return (block * (n // len(block) + 1))[:n]


def serve(addr: str, port: int, wait: float = 60) -> int:
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(1)
    ls.settimeout(wait)
    print("ready", file=sys.stderr, flush=True)
    c, _ = ls.accept()
    c.settimeout(wait)
    h = hashlib.sha256()
    while True:
        d = c.recv(65536)
        if not d:
            break
        h.update(d)
    c.sendall(h.hexdigest().encode())
    c.close()
    return 0


def send(addr: str, port: int, n: int, seconds: float) -> int:
    end = time.monotonic() + seconds
    while True:
        try:
            c = socket.create_connection((addr, port), timeout=max(1.0, end - time.monotonic()))
            break
        except OSError as e:
            if time.monotonic() >= end:
                print(f"cannot connect to {addr}:{port}: {e}", file=sys.stderr)
                return 1
            time.sleep(0.2)
    c.settimeout(max(1.0, end - time.monotonic()))
    data = pattern(n)
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        d = c.recv(256)
        if not d:
            break
        got += d
    want = hashlib.sha256(data).hexdigest().encode()
    if got != want:
        print(f"digest mismatch: sent {want.decode()}, peer saw {got.decode() or 'nothing'}", file=sys.stderr)
        return 1
    print(f"{n} bytes to {addr}:{port} arrived whole")
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "serve":
        sys.exit(serve(sys.argv[2], int(sys.argv[3]), *[float(a) for a in sys.argv[4:5]]))
    if len(sys.argv) >= 6 and sys.argv[1] == "send":
        sys.exit(send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
