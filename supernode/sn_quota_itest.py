#!/usr/bin/env python3
"""The supernode program under a registration flood on loopback: 50,000 REGISTER_SUPERs with random
MACs from one address (127.0.0.1), paced at about 17,000 a second, fill the edge table (all the places the community's thread may
use of the cap of 4096); while
the flood goes on, a new edge from another address (127.0.0.2) registers with its first
REGISTER_SUPER, and stays registered. A community name with a control byte is refused.

usage: sn_quota_itest.py SUPERNODE_BINARY"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
# READY: the tree's readiness bound; scaled(): a wait for an answer that must not come, times the
# load factor.
from readiness import READY, scaled  # noqa: E402
from sn_console import ask, free_port, register_super, stat  # noqa: E402

FLOOD = 50000
RATE = 17000   # per second










def registers(port, community, mac, source, wait):
    """Seconds until the first REGISTER_SUPER is acknowledged, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(wait)
    t = time.monotonic()
    s.sendto(register_super(community, mac, b"\x01\x02\x03\x04"), ("127.0.0.1", port))
    try:
        while True:
            d = s.recv(2048)
            if len(d) > 3 and d[3] & 0x1F == 6:
                return time.monotonic() - t
    except socket.timeout:
        return None
    finally:
        s.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    failures = []
    port, console = free_port(), free_port()
    p = subprocess.Popen([binary, "-f", "-l", str(port), "-t", str(console)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    done = threading.Event()
    full = threading.Event()

    def flood():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        start = time.monotonic()
        for i in range(FLOOD):
            mac = bytes([0x02]) + os.urandom(5)
            s.sendto(register_super(b"net", mac, b"\0\0\0\0"), ("127.0.0.1", port))
            if i % 500 == 499:
                ahead = (i + 1) / RATE - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
            # Full once the table refuses: with several threads, one community's thread holds its
            # own places and the shared pool, not the whole cap.
            if not full.is_set() and i % 1000 == 999 and i >= 2048 and (stat(ask(console, wait=0.5), "reg_refused") or 0) > 0:
                full.set()
        s.close()
        done.set()

    try:
        deadline = time.monotonic() + READY
        while not ask(console, wait=0.2) and time.monotonic() < deadline:
            pass
        t = threading.Thread(target=flood, daemon=True)
        t.start()
        if not full.wait(READY):
            failures.append("the flood never filled the table")
        elif done.is_set():
            failures.append("the flood ended before the new edge tried: nothing shown")
        else:
            took = registers(port, b"net", bytes([2, 0, 0, 0, 0, 0xAA]), "127.0.0.2", READY)
            print(f"new edge during the flood: first REGISTER_SUPER answered after "
                  f"{'%.3f s' % took if took is not None else 'nothing'}")
            if took is None:
                failures.append("a new edge from another address was kept out by the flood")
        t.join(2 * READY)
        text = ask(console)
        print(f"after {FLOOD} flood registrations: edges {stat(text, 'edges')}, refused {stat(text, 'reg_refused')}")
        # Still there: a second new edge asks about the first and gets its PEER_INFO. The flood's
        # sender is done, but a slow supernode may still be reading its backlog, and the kernel
        # drops what does not fit the socket's buffer: like an edge, this one asks again each
        # second until it is answered.
        q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        q.bind(("127.0.0.3", 0))
        q.settimeout(1)
        other = bytes([2, 0, 0, 0, 0, 0xCC])
        register = register_super(b"net", other, b"\x05\x06\x07\x08")
        query = bytes([2, 2]) + struct.pack(">H", 10) + b"net".ljust(16, b"\0") + other + bytes([2, 0, 0, 0, 0, 0xAA])
        got = set()
        deadline = time.monotonic() + READY
        q.sendto(register, ("127.0.0.1", port))
        while 9 not in got and time.monotonic() < deadline:
            try:
                d = q.recv(2048)
            except socket.timeout:
                q.sendto(query if 6 in got else register, ("127.0.0.1", port))
                continue
            got.add(d[3] & 0x1F)
            if d[3] & 0x1F == 6:
                q.sendto(query, ("127.0.0.1", port))
        q.close()
        if 6 not in got:
            failures.append("a second new edge was refused")
        elif 9 not in got:
            failures.append("the new edge did not stay registered through the flood (no PEER_INFO about it)")
        took = registers(port, b"ok\x01", bytes([2, 0, 0, 0, 0, 0xBB]), "127.0.0.2", scaled(1.0))
        if took is not None:
            failures.append("a community name with a control byte was registered")
    finally:
        p.terminate()
        rc = p.wait(timeout=READY)
    if rc != 0:
        failures.append(f"supernode exited {rc} after SIGTERM")
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
