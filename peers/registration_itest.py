#!/usr/bin/env python3
"""Supernode registration of the real edge binary against scripted supernodes.

Usage: registration_itest.py <path to edge>

Each scenario runs in a network namespace of its own (named with this process's PID), so the edge
gets its own TAP device and loopback and the fixed ports below collide with nothing. Inside it,
UDP sockets play the supernodes: they record every REGISTER_SUPER and answer or stay silent as the
scenario says. The edge runs in the foreground with -v -v and its log is parsed.

The edge's loop wakes by itself when a retry falls due; one scenario checks exactly that. The
others also run a ticker that sends the edge an ignored message (type 2) ten times a second, so
that their timing does not depend on it.

Needs root (namespaces, TAP). Exits 77 (skipped) otherwise. Bounded: the whole run is cut off
after RUN_LIMIT seconds, and every namespace and process it made is removed on the way out.
"""

import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from readiness import READY  # noqa: E402  the tree's readiness bound, times the load factor

SKIP = 77
# The scenarios run side by side; the longest (silent_pair) waits a readiness bound for the edge's
# first REGISTER_SUPER (start-up configures the TAP first), then nine fast retries of at most 4 s,
# 2 s for a log line and up to 12 s for the edge to stop: the run is cut off after their sum.
# The retry gaps and intervals the scenarios measure keep their strict bounds.
RUN_LIMIT = READY + 9 * 4.0 + 2.0 + 12.0
NS_PREFIX = "ryx-reg-"

COMMUNITY = b"itest".ljust(16, b"\0")
SN1, SN2, STRANGER = 17001, 17002, 17009
MGMT = 17100
TICK = 0.1

MSG_PACKET, MSG_DEREGISTER, MSG_REGISTER_SUPER, MSG_REGISTER_SUPER_ACK = 3, 2, 5, 6


# ---------------------------------------------------------------------------------------------
# Wire helpers (independent of the edge's codec, written from the message layouts)

def header(msg_type):
    return bytes([2, 2]) + struct.pack("!H", msg_type & 0x1F) + COMMUNITY


def parse_register_super(d):
    """Returns a dict of the fields, or raises AssertionError on a malformed message."""
    assert len(d) >= 38, f"REGISTER_SUPER too short: {len(d)} bytes"
    flags, interval = struct.unpack("!HH", d[20:24])
    rs = {
        "version": d[0], "ttl": d[1], "type": struct.unpack("!H", d[2:4])[0],
        "community": d[4:20], "flags": flags, "interval": interval, "cookie": d[24:28],
        "mac": d[28:34], "auth": d[34:38], "local": None, "len": len(d),
    }
    if flags & 1:
        assert len(d) == 46, f"REGISTER_SUPER with local socket is {len(d)} bytes"
        fam, port = struct.unpack("!HH", d[38:42])
        rs["local"] = (fam, port, socket.inet_ntoa(d[42:46]))
    return rs


def register_super_ack(cookie, mac, ext_addr, ext_port):
    body = cookie + mac + struct.pack("!H", 120)
    body += struct.pack("!HH", 0, ext_port) + socket.inet_aton(ext_addr)
    body += b"\0"   # no backup supernode
    return header(MSG_REGISTER_SUPER_ACK) + body


# ---------------------------------------------------------------------------------------------
# The edge under test, inside the current namespace

class Edge:
    started = []   # every edge of this scenario, so a failure can show its log

    def __init__(self, binary, args):
        Edge.started.append(self)
        self.lines = []   # (monotonic time, text)
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def log(self):
        with self.lock:
            return "\n".join(text for _, text in self.lines)

    def wait_for_line(self, pattern, timeout, after=0.0):
        """Waits for a log line matching pattern, written at or after monotonic time `after`."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for t, text in self.lines:
                    if t >= after and rx.search(text):
                        return text
            if self.proc.poll() is not None:
                self.reader.join(timeout=READY)   # the reader ends at the end of the output
                with self.lock:
                    return next((x for t, x in self.lines if t >= after and rx.search(x)), None)
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=READY)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=READY)
        self.reader.join(timeout=READY)


class Supernodes:
    """Loopback UDP sockets that record REGISTER_SUPERs, plus the ticker that keeps the loop awake."""

    def __init__(self, ports, tick=True):
        self.tick = tick
        self.socks = {}
        self.sel = selectors.DefaultSelector()
        for port in ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", port))
            self.socks[port] = s
            self.sel.register(s, selectors.EVENT_READ, port)
        self.edge_addr = None
        self.received = []   # (monotonic time, supernode port, parsed message, sender)
        self.ticker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ticker.bind(("127.0.0.1", 0))
        self.next_tick = 0.0

    def _tick(self):
        now = time.monotonic()
        if self.tick and self.edge_addr is not None and now >= self.next_tick:
            self.ticker.sendto(header(MSG_DEREGISTER), self.edge_addr)
            self.next_tick = now + TICK

    def wait_register(self, timeout):
        """Next REGISTER_SUPER as (time, port, parsed, sender), or None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._tick()
            for key, _ in self.sel.select(min(left, TICK / 2)):
                data, sender = key.fileobj.recvfrom(2048)
                t = time.monotonic()
                # The interface's own IPv6 announcements (MLD reports) pass the multicast filter and
                # reach the supernode as PACKETs; only the registrations matter here.
                if len(data) >= 4 and struct.unpack("!H", data[2:4])[0] & 0x1F == MSG_PACKET:
                    continue
                msg = parse_register_super(data)
                if self.edge_addr is None:
                    self.edge_addr = sender
                assert sender == self.edge_addr, f"REGISTER_SUPER from {sender}, expected {self.edge_addr}"
                entry = (t, key.data, msg, sender)
                self.received.append(entry)
                return entry

    def send_from(self, port, payload):
        self.socks[port].sendto(payload, self.edge_addr)

    def close(self):
        for s in self.socks.values():
            s.close()
        self.ticker.close()


def tap_mac(dev):
    with open(f"/sys/class/net/{dev}/address") as f:
        return bytes.fromhex(f.read().strip().replace(":", ""))


def edge_args(supernode_ports, extra=()):
    args = ["-f", "-d", "edge0", "-a", "10.9.0.1", "-c", "itest"]
    for port in supernode_ports:
        args += ["-l", f"127.0.0.1:{port}"]
    return args + ["-i", "10", "-t", str(MGMT), "-v", "-v"] + list(extra)


def attempt_events(log):
    out = []
    for m in re.finditer(r"attempts left (\d+)\)|moving to (\d+) of (\d+)", log):
        out.append(m.group(1) if m.group(1) is not None else f"M{m.group(2)}/{m.group(3)}")
    return out


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def check_common(rs, mac):
    check(rs["version"] == 2 and rs["ttl"] == 2, f"header version/ttl {rs['version']}/{rs['ttl']}")
    check(rs["type"] == MSG_REGISTER_SUPER, f"type word {rs['type']:#06x}")
    check(rs["community"] == COMMUNITY, f"community {rs['community']!r}")
    check(rs["interval"] == 10, f"reg_interval {rs['interval']}")
    check(rs["mac"] == mac, f"edgeMac {rs['mac'].hex()} vs TAP {mac.hex()}")
    check(rs["auth"] == b"\0\0\0\0", f"auth scheme/size {rs['auth'].hex()}")
    check(all(b <= 254 for b in rs["cookie"]), f"cookie byte above 254: {rs['cookie'].hex()}")


# ---------------------------------------------------------------------------------------------
# Scenarios (each runs inside its own namespace)

def scenario_silent_pair(binary):
    """Two silent supernodes, and nothing else to wake the edge: a quick round on each (one retry
    after one to three seconds, the move within five seconds of the first unanswered request),
    then the slower rounds of three retries a second or two apart: 1 0 on the first, the move,
    1 0 on the second, the move back, 3 2 1 0; every message well formed with a fresh cookie."""
    sns = Supernodes([SN1, SN2], tick=False)
    edge = Edge(binary, edge_args([SN1, SN2]))
    try:
        got = []
        for i in range(10):
            r = sns.wait_register(READY if i == 0 else 4.0)   # start-up configures the TAP first
            check(r is not None, f"only {len(got)} REGISTER_SUPERs arrived")
            got.append(r)
        mac = tap_mac("edge0")
        for _, _, rs, _ in got:
            check_common(rs, mac)
            check(rs["len"] == 38 and rs["flags"] == 0 and rs["local"] is None, "unexpected local socket")
        ports = [p for _, p, _, _ in got]
        check(ports == [SN1] * 2 + [SN2] * 2 + [SN1] * 4 + [SN2] * 2, f"supernode order {ports}")
        cookies = [rs["cookie"] for _, _, rs, _ in got]
        check(all(a != b for a, b in zip(cookies, cookies[1:])), "a cookie was reused")
        gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
        shown = ", ".join(f"{g:.2f}" for g in gaps)
        # Quick rounds: the retry after two whole seconds, the move after one more (whole seconds,
        # so 1-3 s and 0-2 s of real time); both moves within 5 s of the round's first request.
        for i in (0, 2):
            check(0.9 <= gaps[i] <= 3.2 and gaps[i + 1] <= 2.2, "quick-round gaps " + shown)
            check(gaps[i] + gaps[i + 1] <= 5.0, f"moved {gaps[i] + gaps[i + 1]:.2f} s after the first request")
        # Then due once more than interval/10 = 1 whole second has passed: two whole seconds, so
        # 1 to 3 s of real time with nothing else waking the loop.
        check(all(0.9 <= g <= 3.2 for g in gaps[4:]), "fast-retry gaps " + shown)
        edge.wait_for_line(r"attempts left 2\)", 2.0, after=got[-1][0] - 0.5)
        events = attempt_events(edge.log())
        want = ["1", "0", "M1/2", "1", "0", "M0/2", "3", "2", "1", "0", "M1/2", "3", "2"]
        check(events[:len(want)] == want, f"attempts/move sequence {events}")
        check(edge.wait_for_line(r"WARNING: Supernode not responding - moving to 1 of 2", 0.1) is not None,
              "move line missing its warning prefix")
        check(edge.wait_for_line(r"update_supernode_reg: doing fast retry\.", 0.1) is not None,
              "fast retry line missing")
    finally:
        edge.stop()
        sns.close()
    return edge


def scenario_answered_with_local(binary):
    """An answering supernode and -L: every REGISTER_SUPER carries the local socket (the main
    socket's port); an acknowledgement stops the fast retries, and the next registration comes a
    full interval later, a quick round again (attempts left 1)."""
    sns = Supernodes([SN1])
    edge = Edge(binary, edge_args([SN1], ["-L", "192.168.55.3"]))
    try:
        first = sns.wait_register(READY)
        check(first is not None, "no REGISTER_SUPER")
        t0, _, rs, sender = first
        mac = tap_mac("edge0")
        check_common(rs, mac)
        check(rs["len"] == 46 and rs["flags"] == 1, f"length {rs['len']}, flags {rs['flags']}")
        check(rs["local"] == (0, sender[1], "192.168.55.3"), f"local socket {rs['local']}, sender {sender}")
        check(edge.wait_for_line(r"Local Socket is 192\.168\.55\.3:%d" % sender[1], 1.0) is not None,
              "Local Socket line missing")

        sns.send_from(SN1, register_super_ack(rs["cookie"], mac, sender[0], sender[1]))
        mac_text = ":".join(f"{b:02X}" for b in mac)
        line = edge.wait_for_line(
            re.escape(f"Rx REGISTER_SUPER_ACK myMAC={mac_text} [127.0.0.1:{SN1}] "
                      f"(external {sender[0]}:{sender[1]}). Attempts 1"), 2.0)
        check(line is not None, "acknowledgement not logged as accepted")

        second = sns.wait_register(12.5)
        check(second is not None, "no registration after the interval")
        gap = second[0] - t0
        check(9.0 <= gap <= 11.5, f"regular registration after {gap:.2f} s, expected about 10")
        check(second[2]["local"] == rs["local"], "local socket changed")
        check(edge.wait_for_line(r"attempts left 1\)", 1.0, after=second[0] - 0.5) is not None,
              "the registration after an acknowledgement did not start a quick round")
    finally:
        edge.stop()
        sns.close()
    return edge


def scenario_cookies_and_senders(binary):
    """A cookie never sent, a wrong sender and no outstanding request are all ignored; the answer
    to any request still unanswered registers the edge, also after a fast retry has replaced it."""
    sns = Supernodes([SN1, STRANGER])
    edge = Edge(binary, edge_args([SN1]))
    try:
        r1 = sns.wait_register(READY)
        check(r1 is not None, "no first REGISTER_SUPER")
        mac = tap_mac("edge0")
        edge_ip, edge_port = r1[3]

        r2 = sns.wait_register(4.0)
        check(r2 is not None and r2[1] == SN1, "no fast retry")
        t = time.monotonic()
        never_sent = bytes([(b + 1) % 255 for b in r2[2]["cookie"]])
        check(never_sent != r1[2]["cookie"], "made-up cookie happens to be the first one")
        sns.send_from(SN1, register_super_ack(never_sent, mac, edge_ip, edge_port))
        check(edge.wait_for_line(r"WARNING: Rx REGISTER_SUPER_ACK with wrong or old cookie\.", 2.0, t)
              is not None, "cookie never sent not reported")

        r3 = sns.wait_register(4.0)
        check(r3 is not None, "edge stopped retrying after an old cookie")
        t = time.monotonic()
        sns.send_from(STRANGER, register_super_ack(r3[2]["cookie"], mac, edge_ip, edge_port))
        check(edge.wait_for_line(r"WARNING: Rx REGISTER_SUPER_ACK from 127\.0\.0\.1:%d" % STRANGER, 2.0, t)
              is not None, "ACK from a stranger not reported")
        check(edge.wait_for_line(r"myMAC=", 0.3, t) is None, "ACK from a stranger was decoded")

        r4 = sns.wait_register(4.0)
        check(r4 is not None, "edge stopped retrying after a stranger's ACK")
        t = time.monotonic()
        # The answer to r3 arrives after r4 went out: slow, but it answers a request in flight.
        ack = register_super_ack(r3[2]["cookie"], mac, edge_ip, edge_port)
        sns.send_from(SN1, ack)
        check(edge.wait_for_line(r"Rx REGISTER_SUPER_ACK myMAC=", 2.0, t) is not None, "valid ACK not logged")
        check(edge.wait_for_line(r"wrong or old cookie", 0.3, t) is None, "ACK of an earlier request refused")
        t = time.monotonic()
        sns.send_from(SN1, ack)
        check(edge.wait_for_line(r"WARNING: Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER\.", 2.0, t)
              is not None, "repeated ACK not reported as unexpected")

        extra = sns.wait_register(4.0)
        check(extra is None, "edge kept retrying after a valid acknowledgement")
        check(all(p == SN1 for _, p, _, _ in sns.received), "REGISTER_SUPER went to the stranger")
    finally:
        edge.stop()
        sns.close()
    return edge


SCENARIOS = {
    "silent_pair": scenario_silent_pair,
    "answered_with_local": scenario_answered_with_local,
    "cookies_and_senders": scenario_cookies_and_senders,
}


def run_inner(name, binary):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    try:
        edge = SCENARIOS[name](binary)
    except (Failure, AssertionError) as e:
        print(f"FAIL {name}: {e}")
        for started in Edge.started:
            print(f"--- edge log (exit status {started.proc.returncode}) ---")
            print(started.log())
        return 1
    # How the edge ends is not this test's business, but a crash on the way out is worth seeing.
    if edge.proc.returncode not in (0, -signal.SIGTERM):
        print(f"NOTE {name}: edge exited with {edge.proc.returncode} after SIGTERM")
    print(f"PASS {name}")
    return 0


# ---------------------------------------------------------------------------------------------
# Outer driver: namespaces, parallel scenarios, cleanup

def run(cmd):
    print("+ " + " ".join(cmd), flush=True)
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def delete_stale_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(re.escape(NS_PREFIX) + r"(\d+)-\w+", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            run(["ip", "netns", "delete", name])


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--inner":
        return run_inner(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("SKIP: needs root to create network namespaces and TAP devices")
        return SKIP
    if not os.path.exists("/dev/net/tun") or subprocess.run(["which", "ip"], capture_output=True).returncode:
        print("SKIP: needs /dev/net/tun and the ip tool")
        return SKIP
    if not os.access(binary, os.X_OK):
        print(f"FAIL: edge binary {binary} not found")
        return 1

    delete_stale_namespaces()
    namespaces = []
    children = {}
    try:
        for name in SCENARIOS:
            ns = f"{NS_PREFIX}{os.getpid()}-{name}"
            if run(["ip", "netns", "add", ns]) != 0:
                print(f"FAIL: cannot create namespace {ns}")
                return 1
            namespaces.append(ns)
            cmd = ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inner", name, binary]
            print("+ " + " ".join(cmd), flush=True)
            # Own session, so a child cut off by the time limit is ended with everything it started.
            children[name] = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                              start_new_session=True)
        deadline = time.monotonic() + RUN_LIMIT
        failed = False
        for name, child in children.items():
            try:
                out, _ = child.communicate(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                out, _ = child.communicate()
                out += f"\nFAIL {name}: cut off after {RUN_LIMIT:.0f} s"
            print(out.rstrip())
            failed |= child.returncode != 0
        return 1 if failed else 0
    finally:
        for child in children.values():
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        for ns in namespaces:
            run(["ip", "netns", "delete", ns])


if __name__ == "__main__":
    sys.exit(main())
