#!/usr/bin/env python3
"""The supernode program's edge cap (-m) on loopback: bad counts are refused with a one-line error
and exit status 1; with -m 2 the console shows the cap, two edges register and a third is refused
(no ACK, reg_refused 1). The console's kernel_drops line is there beside the others.

usage: sn_cap_itest.py SUPERNODE_BINARY"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
# READY: the tree's readiness bound; scaled(): a wait for an answer, times the load factor (an answer
# that must not come is then also given the longer time).
from readiness import READY, scaled  # noqa: E402
from sn_console import ask, free_port, register_super, stat  # noqa: E402










def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    failures = []

    for bad in ["0", "-3", "x", "16777217", ""]:
        r = subprocess.run([binary, "-f", "-l", str(free_port()), "-m", bad], capture_output=True, text=True,
                           timeout=READY)
        lines = r.stderr.strip().splitlines()
        if r.returncode != 1 or len(lines) != 1 or "-m" not in lines[0]:
            failures.append(f"-m '{bad}': status {r.returncode}, stderr {r.stderr!r}")

    port, console = free_port(), free_port()
    p = subprocess.Popen([binary, "-f", "-l", str(port), "-t", str(console), "-m", "2"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + READY
        text = ""
        while not text and time.monotonic() < deadline:
            text = ask(console, wait=0.2)
        if stat(text, "max_edges") != 2:
            failures.append(f"console does not show max_edges 2:\n{text}")
        if stat(text, "kernel_drops") != 0:
            failures.append(f"console has no 'kernel_drops 0' line:\n{text}")
        acks = []
        for i in range(3):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(scaled(1.0))
            s.sendto(register_super("cap", bytes([2, 0, 0, 0, 0, i + 1]), bytes([0, 0, 0, i])), ("127.0.0.1", port))
            try:
                acks.append(s.recv(2048)[3] & 0x1f == 6)
            except socket.timeout:
                acks.append(False)
            s.close()
        text = ask(console)
        if acks != [True, True, False]:
            failures.append(f"ACKs for three edges under -m 2: {acks}")
        if stat(text, "edges") != 2 or stat(text, "reg_refused") != 1:
            failures.append(f"after three registrations under -m 2:\n{text}")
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
