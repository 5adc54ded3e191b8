#!/usr/bin/env python3
"""The supernode program on several threads (-T), on loopback. For each thread count in the table:
forty edges in twenty communities (one socket each) are acknowledged, a broadcast from one edge of
every community reaches its other edge and nobody else, every QUERY_PEER is answered, and the
console sums what all threads did (edges, communities, reg_super, pkt_relayed, peer_info) and lists
every edge. The -m cap holds for all threads together. Bad -T values and a second supernode on a
port in use are refused with a one-line error and status 1; SIGTERM stops
every thread (status 0). Edges that keep registering while a supernode on 16 threads starts are
each held by their community's thread alone.

usage: sn_threads_itest.py SUPERNODE_BINARY"""
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
# READY: the tree's readiness bound; scaled(): the quiet time after which no more answers are taken,
# times the load factor.
from readiness import READY, scaled  # noqa: E402
from sn_console import ask as console_ask, common, free_port as any_port, register_super, stat  # noqa: E402


def free_port():
    return any_port(socket.AF_INET6)   # free on IPv4 and IPv6 alike


def ask(port, command=b"stats", wait=READY):
    return console_ask(port, command, wait, whole=True)   # an edge listing takes several datagrams








def query_peer(community, src, target):
    return common(community, 10) + src + target


def packet(community, dst, src):
    return common(community, 3) + struct.pack(">H", 1) + dst + src + b"\x08\x00" + bytes(46)






def recv_all(socks, wait):
    """Every datagram that arrives on any of socks until none came for `wait` seconds: (index, bytes)."""
    got = []
    while True:
        ready, _, _ = select.select(socks, [], [], wait)
        if not ready:
            return got
        for s in ready:
            got.append((socks.index(s), s.recv(4096)))


def start(binary, args):
    port, console = free_port(), free_port()
    p = subprocess.Popen([binary, "-f", "-l", str(port), "-t", str(console)] + args, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + READY
    while time.monotonic() < deadline:
        if ask(console, wait=0.2):
            return p, port, console
        if p.poll() is not None:
            break
    p.kill()
    p.wait()
    raise RuntimeError(f"supernode {args} does not answer on its console")


def stop(p, failures, what):
    p.terminate()
    try:
        rc = p.wait(timeout=READY)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = "no exit"
    if rc != 0:
        failures.append(f"{what}: exit {rc} after SIGTERM")


def mac(i):
    return bytes([2, 0, 0, 0, 0, i])


def serve_and_check(binary, threads, failures):
    p, port, console = start(binary, ["-T", str(threads)])
    edges = []   # (community, mac, socket)
    try:
        for c in range(20):
            for k in range(2):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", 0))
                edges.append((f"t{c}", mac(2 * c + k + 1), s))
        socks = [e[2] for e in edges]
        for i, (comm, m, s) in enumerate(edges):
            s.sendto(register_super(comm, m, bytes([0, 0, 0, i])), ("127.0.0.1", port))
        acks = [i for i, d in recv_all(socks, scaled(1.0)) if d[3] & 0x1f == 6]
        if sorted(acks) != list(range(len(edges))):
            failures.append(f"-T {threads}: ACKs for {sorted(acks)} of 40 edges")
        for i in range(0, len(edges), 2):
            comm, m, s = edges[i]
            s.sendto(packet(comm, b"\xff" * 6, m), ("127.0.0.1", port))
        copies = sorted(i for i, d in recv_all(socks, scaled(1.0)) if d[3] & 0x1f == 3)
        if copies != list(range(1, len(edges), 2)):
            failures.append(f"-T {threads}: broadcast copies reached {copies}")
        for i in range(1, len(edges), 2):
            comm, m, s = edges[i]
            s.sendto(query_peer(comm, m, edges[i - 1][1]), ("127.0.0.1", port))
        infos = [(i, d) for i, d in recv_all(socks, scaled(1.0)) if d[3] & 0x1f == 9]
        if sorted(i for i, _ in infos) != list(range(1, len(edges), 2)):
            failures.append(f"-T {threads}: PEER_INFO reached {sorted(i for i, _ in infos)}")
        text = ask(console)
        want = {"edges": 40, "communities": 20, "reg_super": 40, "pkt_relayed": 20, "query_peer": 20,
                "peer_info": 20, "dropped": 0}
        for k, v in want.items():
            if stat(text, k) != v:
                failures.append(f"-T {threads}: console {k} is {stat(text, k)}, want {v}:\n{text}")
        listing = ask(console, b"edges")
        listed = [line for line in listing.splitlines() if line.startswith(">  ")]
        if len(listed) != 40 or any(f"'t{c}'" not in listing for c in range(20)):
            failures.append(f"-T {threads}: 'edges' lists {len(listed)} lines:\n{listing}")
    finally:
        for e in edges:
            e[2].close()
        stop(p, failures, f"-T {threads}")


def cap_holds_across_threads(binary, failures):
    p, port, console = start(binary, ["-T", "4", "-m", "3"])
    socks = []
    try:
        for i in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            s.sendto(register_super(f"cap{i}", mac(i + 1), bytes([0, 0, 0, i])), ("127.0.0.1", port))
        acks = [i for i, d in recv_all(socks, scaled(1.0)) if d[3] & 0x1f == 6]
        text = ask(console)
        if len(acks) != 3 or stat(text, "edges") != 3 or stat(text, "reg_refused") != 5:
            failures.append(f"-T 4 -m 3: {len(acks)} ACKs for eight communities:\n{text}")
    finally:
        for s in socks:
            s.close()
        stop(p, failures, "-T 4 -m 3")


def registrations_during_start(binary, failures):
    """Edges that keep registering while the supernode starts (a restart among live edges): each
    ends up in its community's thread alone, not also in a thread that read it before the port was
    steered. Twenty edges from as many sockets (so the kernel's own hash spreads them) send until
    the console answers, then once more."""
    port, console = free_port(), free_port()
    socks = []
    for i in range(20):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    regs = [register_super("early", mac(0x40 + i), bytes([0, 0, 1, i])) for i in range(20)]
    p = subprocess.Popen([binary, "-f", "-l", str(port), "-t", str(console), "-T", "16"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    up = threading.Event()

    def keep_registering():   # without pause, so that some land while the port's group forms
        while not up.is_set():
            for s, r in zip(socks, regs):
                try:
                    s.sendto(r, ("127.0.0.1", port))
                except OSError:   # refused while nothing is bound yet
                    pass

    sender = threading.Thread(target=keep_registering, daemon=True)
    sender.start()
    try:
        deadline = time.monotonic() + READY
        while time.monotonic() < deadline and p.poll() is None and not ask(console, wait=0.2):
            pass
        up.set()
        sender.join()
        recv_all(socks, scaled(0.5))   # the answers so far
        for s, r in zip(socks, regs):
            s.sendto(r, ("127.0.0.1", port))
        acked = {i for i, d in recv_all(socks, scaled(1.0)) if d[3] & 0x1f == 6}
        text = ask(console)
        if stat(text, "edges") != 20 or stat(text, "communities") != 1 or len(acked) != 20:
            failures.append(f"-T 16, twenty edges registering through the start: {len(acked)} acknowledged, and\n{text}")
    finally:
        for s in socks:
            s.close()
        stop(p, failures, "-T 16 started among registering edges")


def refusals(binary, failures):
    cases = [["-T", bad] for bad in ["0", "-1", "x", "257", ""]]
    for args in cases:
        r = subprocess.run([binary, "-f", "-l", str(free_port())] + args, capture_output=True, text=True, timeout=READY)
        lines = r.stderr.strip().splitlines()
        if r.returncode != 1 or len(lines) != 1 or "-T" not in lines[0]:
            failures.append(f"{args}: status {r.returncode}, stderr {r.stderr!r}")
    for first, second in [("4", "4"), ("1", "4"), ("4", "1")]:
        p, port, _ = start(binary, ["-T", first])
        try:
            r = subprocess.run([binary, "-f", "-l", str(port), "-t", str(free_port()), "-T", second],
                               capture_output=True, text=True, timeout=READY)
            if r.returncode != 1:
                failures.append(f"-T {second} on the port of a running -T {first}: status {r.returncode}")
        finally:
            stop(p, failures, f"-T {first}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    failures = []
    for threads in [1, 4]:
        serve_and_check(binary, threads, failures)
    cap_holds_across_threads(binary, failures)
    registrations_during_start(binary, failures)
    refusals(binary, failures)
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
