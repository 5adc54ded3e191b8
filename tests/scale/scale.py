#!/usr/bin/env python3
"""A community of N edges in network namespaces on one bridge, with the supernode in a namespace of
its own, and the traffic a new user would try: each edge pings 5 random others, 3 pings each, 32
pings in flight at once. Prints registration time, ping loss, direct share and time to direct,
supernode and edge CPU/RSS, kernel receive drops, and REGISTERs and queries per edge.

  scale.py --edges 40                  # what CI runs: asserts 0 lost pings and 100% direct
  scale.py --edges 250                 # on demand
  scale.py --edges 40 --nat            # every edge behind its own masquerading gateway
  scale.py --edges 200 --no-assert     # figures only

Everything is named after the PID ("ryxscale-<pid>-..."), stale namespaces of dead runs are
removed first, every process started is ended by its PID, and the namespaces are deleted on any
exit. Readiness is polled with deadlines; no fixed sleeps decide anything. Needs root; exits 77
(skipped) without it.
"""
import argparse
import collections
import ctypes
import os
import pathlib
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
# READY: the tree's readiness bound; scaled(): a bound for work that grows with the load.
from readiness import READY, scaled  # noqa: E402

FAMILY = "ryxscale"
PREFIX = f"{FAMILY}-{os.getpid()}-"
SN_PORT = 7654
SN_CONSOLE = 5645
EDGE_CONSOLE = 5644
COMMUNITY = "scale"
CLONE_NEWNET = 0x40000000
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

libc = ctypes.CDLL(None, use_errno=True)
procs = []          # every process started, in start order
namespaces = []     # every namespace made
workdir = None
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")


def say(text):
    print(f"\n== {text}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def ip_batch(lines, netns=None):
    """Runs ip commands in one process (ip -batch), optionally inside a namespace."""
    cmd = ["ip"] + (["-n", netns] if netns else []) + ["-b", "-"]
    run(cmd, input="\n".join(lines) + "\n", text=True)


def ns(name):
    return PREFIX + name


def delete_stale():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    stale = []
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(rf"^{FAMILY}-(\d+)-", name)
        if not m:
            continue
        pid = int(m.group(1))
        alive = pid != os.getpid()
        if alive:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                alive = False
        if not alive:
            stale.append(name)
    if stale:
        print(f"+ deleting {len(stale)} stale namespaces of earlier runs")
        ip_batch([f"netns del {n}" for n in stale])


def cleanup():
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + scaled(5)
    for p in procs:
        try:
            p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if namespaces:
        subprocess.run(["ip", "-b", "-"], input="".join(f"netns del {n}\n" for n in namespaces), text=True)
    # In a sanitizer build a report in any log fails the run, even when every figure was met.
    reports = []
    if workdir:
        for name in sorted(os.listdir(workdir)):
            with open(os.path.join(workdir, name), errors="replace") as f:
                if SANITIZER.search(f.read()):
                    reports.append(name)
    if reports:
        print(f"FAIL: sanitizer report in {', '.join(reports[:10])}")
        os.environ["SCALE_KEEP_LOGS"] = "1"
    if workdir and not os.environ.get("SCALE_KEEP_LOGS"):
        shutil.rmtree(workdir, ignore_errors=True)
    elif workdir:
        print(f"logs kept in {workdir}")
    return not reports


def start(args, log, netns):
    f = open(log, "w")
    p = subprocess.Popen(["ip", "netns", "exec", netns] + args, stdout=f, stderr=subprocess.STDOUT)
    procs.append(p)
    return p


class Console:
    """UDP sockets made inside each namespace (setns from this thread), so one process can poll every
    console without starting a client per question."""

    def __init__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)

    def open(self, netns, port):
        fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
        finally:
            libc.setns(self.home, CLONE_NEWNET)
            os.close(fd)
        return s

    @staticmethod
    def ask(sock, command, first_wait=1.0, quiet=0.2):
        """Every reply datagram to one command, until a quiet gap."""
        while True:   # drop anything left from an earlier question
            try:
                sock.recv(65536)
            except BlockingIOError:
                break
        try:
            sock.send(command.encode())
        except ConnectionRefusedError:
            return ""
        parts, wait = [], first_wait
        while True:
            r, _, _ = select.select([sock], [], [], wait)
            if not r:
                break
            try:
                parts.append(sock.recv(65536).decode(errors="replace"))
            except (BlockingIOError, ConnectionRefusedError):
                break
            wait = quiet
        return "".join(parts)


def stat_value(text, key):
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 2 and f[0] == key:
            return int(f[1])
    return None


def known_macs(listing):
    """MACs in the 'connected edges' part of an edge's peer listing."""
    out, on = set(), False
    for line in listing.splitlines():
        if "known peers (connected edges)" in line:
            on = True
        elif "known peers (tried edges)" in line:
            on = False
        elif on:
            m = re.search(r"([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}) ->", line)
            if m:
                out.add(m.group(1).upper())
    return out


def proc_cpu_rss(pid):
    """CPU seconds (user + system) and resident kilobytes of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return cpu, rss


def udp_rcvbuf_errors(netns):
    out = subprocess.run(["ip", "netns", "exec", netns, "cat", "/proc/net/snmp"], capture_output=True,
                         text=True).stdout
    rows = [l.split() for l in out.splitlines() if l.startswith("Udp:")]
    if len(rows) < 2:
        return None
    return int(dict(zip(rows[0][1:], rows[1][1:])).get("RcvbufErrors", 0))


def link_drops(netns):
    """Receive and transmit drops summed over the links of a namespace (the bridge's veth ends)."""
    import json
    out = subprocess.run(["ip", "-n", netns, "-s", "-j", "link"], capture_output=True, text=True).stdout
    total = 0
    for link in json.loads(out or "[]"):
        st = link.get("stats64", {})
        total += st.get("rx", {}).get("dropped", 0) + st.get("tx", {}).get("dropped", 0)
    return total


def softnet_drops():
    """Frames the host's per-CPU input backlogs dropped (a TAP write lands there), summed over CPUs.
    The count is the whole host's, so other work on the machine adds to it."""
    total = 0
    with open("/proc/net/softnet_stat") as f:
        for line in f:
            total += int(line.split()[1], 16)
    return total


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def mac_of(i):
    return f"02:5C:00:00:{(i >> 8) & 0xff:02X}:{i & 0xff:02X}"


def overlay_ip(i):
    return f"10.77.{(i + 1) >> 8}.{(i + 1) & 0xff}"


# The usual home-router rules, shared with the end-to-end tests.
NAT_RULES = (pathlib.Path(__file__).resolve().parent.parent / "e2e" / "home_nat.nft").read_text()


def build_topology(n, nat):
    say(f"topology: {n} edges{' behind their own NAT gateways' if nat else ''}, supernode, one bridge")
    names = ["inet", "sn"] + [f"e{i}" for i in range(n)] + ([f"g{i}" for i in range(n)] if nat else [])
    ip_batch([f"netns add {ns(x)}" for x in names])
    namespaces.extend(ns(x) for x in names)
    inet = ns("inet")
    hub = ["link add br0 type bridge", "link set br0 up", "link set lo up"]
    # Every host with a leg on the bridge: the supernode, and each edge (or its gateway under --nat).
    legs = [("sn", "172.16.0.1")] + [((f"g{i}" if nat else f"e{i}"), f"172.16.{(i + 2) >> 8}.{(i + 2) & 0xff}")
                                     for i in range(n)]
    for k, (host, _) in enumerate(legs):
        hub += [f"link add v{k} type veth peer name wan netns {ns(host)}", f"link set v{k} master br0",
                f"link set v{k} up"]
    ip_batch(hub, inet)
    for host, addr in legs:
        ip_batch(["link set lo up", f"addr add {addr}/16 dev wan", "link set wan up"], ns(host))
    if nat:
        for i in range(n):
            g, e = ns(f"g{i}"), ns(f"e{i}")
            ip_batch([f"link add lan type veth peer name eth0 netns {e}", "addr add 10.0.0.1/24 dev lan",
                      "link set lan up"], g)
            ip_batch(["link set lo up", "addr add 10.0.0.2/24 dev eth0", "link set eth0 up",
                      "route add default via 10.0.0.1"], e)
            run(["ip", "netns", "exec", g, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
            run(["ip", "netns", "exec", g, "nft", "-f", "-"], text=True, input=NAT_RULES)


def main():
    global workdir
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--edges", type=int, default=40)
    ap.add_argument("--nat", action="store_true", help="each edge behind its own NAT gateway")
    ap.add_argument("--targets", type=int, default=5, help="peers each edge pings")
    ap.add_argument("--count", type=int, default=3, help="pings per peer")
    ap.add_argument("--in-flight", type=int, default=32, help="ping processes at once")
    ap.add_argument("--settle", type=float, default=10.0, help="seconds after the last ping for direct paths")
    ap.add_argument("--no-assert", action="store_true", help="print the figures, never fail on them")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--edge-bin", default=os.environ.get("EDGE_BIN", f"{TOP}/build/core/edge"))
    ap.add_argument("--supernode-bin", default=os.environ.get("SUPERNODE_BIN", f"{TOP}/build/supernode/supernode"))
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces, TAP devices)")
        return 77
    for tool in ["ip", "ping"] + (["nft"] if a.nat else []):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} not installed")
            return 77
    if not os.path.exists("/dev/net/tun"):
        print("SKIP: no /dev/net/tun")
        return 77
    for b in (a.edge_bin, a.supernode_bin):
        if not os.access(b, os.X_OK):
            print(f"FAIL: {b} is not an executable (set EDGE_BIN / SUPERNODE_BIN)")
            return 1
    n = a.edges
    if n < 2 or n > 1000:
        print("FAIL: --edges must be 2 to 1000")
        return 1
    seed = a.seed if a.seed is not None else int(time.time())
    rng = random.Random(seed)
    print(f"seed {seed}")
    delete_stale()
    workdir = tempfile.mkdtemp(prefix=PREFIX)
    build_topology(n, a.nat)
    con = Console()

    say("supernode")
    sn = start([a.supernode_bin, "-f", "-l", str(SN_PORT), "-t", str(SN_CONSOLE)], f"{workdir}/sn.log", ns("sn"))
    sn_con = con.open(ns("sn"), SN_CONSOLE)
    deadline = time.monotonic() + READY
    while not Console.ask(sn_con, "", 0.2):
        if time.monotonic() > deadline or sn.poll() is not None:
            print("FAIL: the supernode does not answer on its console")
            return 1

    say(f"{n} edges, -i 10, no key")
    t_first = time.monotonic()
    edges = []
    for i in range(n):
        edges.append(start([a.edge_bin, "-f", "-v", "-t", str(EDGE_CONSOLE), "-d", "scale0", "-a", overlay_ip(i),
                            "-c", COMMUNITY, "-l", f"172.16.0.1:{SN_PORT}", "-m", mac_of(i), "-i", "10"],
                           f"{workdir}/e{i}.log", ns(f"e{i}")))
    t_launched = time.monotonic()
    registered_at = None
    # A readiness wait, and a tenth of a second more for every edge that has to start and register.
    deadline = time.monotonic() + READY + scaled(n / 10)
    while time.monotonic() < deadline:
        if stat_value(Console.ask(sn_con, "", 0.5, 0.05), "edges") == n:
            registered_at = time.monotonic()
            break
        time.sleep(0.02)
    if registered_at is None:
        print("FAIL: not every edge registered with the supernode")
        return 1
    reg_time = registered_at - t_first
    print(f"all {n} registered {reg_time:.2f} s after the first edge started "
          f"(starting them took {t_launched - t_first:.2f} s)")
    consoles = [con.open(ns(f"e{i}"), EDGE_CONSOLE) for i in range(n)]
    for i, c in enumerate(consoles):
        deadline = time.monotonic() + READY
        while "Statistics for edge" not in Console.ask(c, "", 0.3, 0.05):
            if time.monotonic() > deadline:
                print(f"FAIL: edge {i} does not answer on its console")
                return 1

    say(f"pings: each edge {a.targets} random others, {a.count} each, {a.in_flight} in flight")
    pairs = []
    for i in range(n):
        for j in rng.sample([k for k in range(n) if k != i], min(a.targets, n - 1)):
            pairs.append((i, j))
    rng.shuffle(pairs)
    # Directions whose path we time: a -> b from the moment a's first ping to b starts.
    started = {}
    direct_at = {}
    watch = collections.defaultdict(set)    # edge -> MACs it should come to know
    for i, j in pairs:
        watch[i].add(mac_of(j))
        watch[j].add(mac_of(i))
    running, results, pending_pairs = [], [], list(pairs)
    poll_next = 0.0
    t_pings = time.monotonic()
    backlog_drops_before = softnet_drops()
    while pending_pairs or running:
        while pending_pairs and len(running) < a.in_flight:
            i, j = pending_pairs.pop()
            for d in ((i, j), (j, i)):
                started.setdefault(d, time.monotonic())
            p = subprocess.Popen(["ip", "netns", "exec", ns(f"e{i}"), "ping", "-q", "-c", str(a.count), "-i", "0.5",
                                  "-W", "2", overlay_ip(j)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
            running.append((p, i, j))
        still = []
        for p, i, j in running:
            if p.poll() is None:
                still.append((p, i, j))
                continue
            out = p.stdout.read()
            m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
            results.append((i, j, int(m.group(1)) if m else a.count, int(m.group(2)) if m else 0))
            if results[-1][3] < results[-1][2]:
                # The sender's neighbour entry for the target tells an address never resolved (no ARP
                # reply came back: INCOMPLETE/FAILED) from echoes lost on a resolved path.
                neigh = subprocess.run(["ip", "-n", ns(f"e{i}"), "neigh", "show", overlay_ip(j)], capture_output=True,
                                       text=True).stdout.split()
                print(f"  e{i} -> e{j}: {results[-1][2] - results[-1][3]} of {results[-1][2]} lost "
                      f"(started {started[(i, j)] - t_pings:.1f} s into the pings, "
                      f"neighbour entry {neigh[-1] if neigh else 'none'})")
        running = still
        if time.monotonic() >= poll_next:
            poll_direct(consoles, started, direct_at, watch)
            poll_next = time.monotonic() + 0.25
        time.sleep(0.02)
    t_last_ping = time.monotonic()
    print(f"{len(pairs)} pairs pinged in {t_last_ping - t_pings:.1f} s")
    settle_end = t_last_ping + a.settle
    while time.monotonic() < settle_end and len(direct_at) < len(started):
        poll_direct(consoles, started, direct_at, watch)
        time.sleep(0.25)

    say("figures")
    sent = sum(r[2] for r in results)
    got = sum(r[3] for r in results)
    lost = sent - got
    dead_pairs = sum(1 for r in results if r[3] == 0)
    directions = len(started)
    direct = len(direct_at)
    ttd = [direct_at[d] - started[d] for d in direct_at]
    sn_text = Console.ask(sn_con, "", 1.0)
    sn_cpu, sn_rss = proc_cpu_rss(sn.pid)
    edge_cpu, edge_rss = zip(*(proc_cpu_rss(p.pid) for p in edges))
    regs, queries, reg_rate = count_messages(n)
    print(f"registration       {reg_time:.2f} s for {n} edges")
    print(f"ping loss          {lost}/{sent} ({100.0 * lost / max(sent, 1):.2f}%), {dead_pairs} pairs lost all")
    print(f"direct             {direct}/{directions} directions ({100.0 * direct / max(directions, 1):.1f}%) "
          f"within {a.settle:.0f} s of the last ping")
    print(f"time to direct     p50 {pct(ttd, 50):.2f} s  p90 {pct(ttd, 90):.2f} s  max {max(ttd, default=float('nan')):.2f} s")
    print(f"supernode          cpu {sn_cpu:.2f} s  rss {sn_rss} kB  kernel_drops {stat_value(sn_text, 'kernel_drops')}"
          f"  udp RcvbufErrors {udp_rcvbuf_errors(ns('sn'))}  query_peer {stat_value(sn_text, 'query_peer')}"
          f"  pkt_relayed {stat_value(sn_text, 'pkt_relayed')}  dropped {stat_value(sn_text, 'dropped')}")
    edge_rcvbuf = [udp_rcvbuf_errors(ns(f"e{i}")) or 0 for i in range(n)]
    print(f"edge UDP RcvbufErrors  total {sum(edge_rcvbuf)} max {max(edge_rcvbuf)}; "
          f"drops on the bridge's links {link_drops(ns('inet'))}")
    tap_drops = [link_drops(ns(f"e{i}")) for i in range(n)]
    print(f"edge links (TAP, wan) drops  total {sum(tap_drops)} max {max(tap_drops)}; "
          f"host input backlog drops during the pings {softnet_drops() - backlog_drops_before}")
    print(f"edge               cpu mean {sum(edge_cpu) / n:.2f} s max {max(edge_cpu):.2f} s  "
          f"rss mean {sum(edge_rss) // n} kB max {max(edge_rss)} kB")
    print(f"REGISTER sent      per edge mean {sum(regs) / n:.1f} max {max(regs)}")
    print(f"QUERY_PEER sent    per edge mean {sum(queries) / n:.1f} max {max(queries)}")
    print(f"REGISTER received  most from one peer in any 60 s, at any edge: {reg_rate}")
    failures = []
    if lost:
        failures.append(f"{lost} pings lost")
    if direct < directions:
        missing = sorted(set(started) - set(direct_at))[:10]
        failures.append(f"{directions - direct} directions not direct, e.g. {missing}")
    gone = [i for i, p in enumerate(edges) if p.poll() is not None]
    if gone or sn.poll() is not None:
        failures.append(f"processes ended early: edges {gone[:10]}{', supernode' if sn.poll() is not None else ''}")
    kd = stat_value(sn_text, "kernel_drops")
    if kd:
        failures.append(f"{kd} kernel receive drops at the supernode")
    if failures and not a.no_assert:
        print("FAIL: " + "; ".join(failures))
        os.environ["SCALE_KEEP_LOGS"] = "1"   # the clean-up keeps the work directory to look into
        return 1
    print("PASS" if not failures else "figures only: " + "; ".join(failures))
    return 0


def poll_direct(consoles, started, direct_at, watch):
    """Asks every edge that still has an unresolved direction for its peer list."""
    now = time.monotonic()
    todo = {}
    for (a, b), t in started.items():
        if (a, b) not in direct_at:
            todo.setdefault(a, []).append(b)
    for a in todo:
        try:
            consoles[a].send(b"peers")
        except OSError:
            pass
    replies = collections.defaultdict(list)
    socks = {consoles[a]: a for a in todo}
    end = time.monotonic() + 0.3
    while socks and time.monotonic() < end:
        r, _, _ = select.select(list(socks), [], [], max(0.0, end - time.monotonic()))
        if not r:
            break
        for s in r:
            try:
                replies[socks[s]].append(s.recv(65536).decode(errors="replace"))
            except (BlockingIOError, ConnectionRefusedError):
                pass
    for a, bs in todo.items():
        known = known_macs("".join(replies[a]))
        for b in bs:
            if mac_of(b) in known:
                direct_at[(a, b)] = now


def count_messages(n):
    """REGISTERs and QUERY_PEERs each edge sent, and the most REGISTERs any edge received from one
    peer within 60 s (from the edges' logs, one line per message)."""
    regs, queries, worst = [], [], 0
    rx = re.compile(r"^(\S+ \S+) .*Rx REGISTER src=(\S+) ")
    for i in range(n):
        r = q = 0
        by_peer = collections.defaultdict(list)
        with open(f"{workdir}/e{i}.log", errors="replace") as f:
            for line in f:
                if "send REGISTER " in line:
                    r += 1
                elif "send QUERY_PEER" in line:
                    q += 1
                elif "Rx REGISTER src=" in line:
                    m = rx.match(line)
                    if m:
                        by_peer[m.group(2)].append(time.mktime(time.strptime(m.group(1), "%d/%b/%Y %H:%M:%S")))
        for times in by_peer.values():
            times.sort()
            lo = 0
            for hi in range(len(times)):
                while times[hi] - times[lo] >= 60:
                    lo += 1
                worst = max(worst, hi - lo + 1)
        regs.append(r)
        queries.append(q)
    return regs, queries, worst


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        rc = main()
    except KeyboardInterrupt:
        rc = 130
    finally:
        if not cleanup() and rc == 0:
            rc = 1
    sys.exit(rc)
