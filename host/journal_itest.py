#!/usr/bin/env python3
"""The edge and the supernode writing to a journal of this test's own: in a private mount
namespace a tmpfs over /run/systemd holds a listener at /run/systemd/journal/socket, where
sd_journal_sendv delivers. An edge in the foreground whose standard output is the journal's stream
(JOURNAL_STREAM), registered with a supernode in a network namespace named with this PID, must
send native entries: the console's stop as a notice with its kept text, the registration with the
SUPERNODE= field, and nothing of either on its standard output. The supernode, detached, logs
natively too (identity "ryx"). Usage: journal_itest.py EDGE SUPERNODE. Exit 77 when not root.
"""
import os, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
# READY: the tree's readiness bound, times the load factor; every wait here is one.
from readiness import READY  # noqa: E402

if len(sys.argv) != 3:
    sys.exit("usage: journal_itest.py EDGE SUPERNODE")
EDGE, SN = sys.argv[1:]
if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
    print("SKIP: needs root and /dev/net/tun")
    sys.exit(77)
if os.environ.get("RYX_JOURNAL_ITEST_INNER") != "1":
    # Re-run inside a private mount namespace, where /run/systemd is ours to cover.
    env = dict(os.environ, RYX_JOURNAL_ITEST_INNER="1")
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, __file__, EDGE, SN],
                       env=env, timeout=5 * READY)   # its four waits, and room for the rest
    sys.exit(r.returncode)

subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
os.makedirs("/run/systemd/journal")
journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
journal.bind("/run/systemd/journal/socket")
journal.settimeout(0.2)

ns = "ryxjournal%d" % os.getpid()
work = tempfile.mkdtemp(prefix="journal_itest.")
procs = []
failures = []
entries = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def parse(datagram):
    fields = {}
    for line in datagram.decode(errors="replace").split("\n"):
        if "=" in line:
            k, v = line.split("=", 1)
            fields.setdefault(k, v)
    return fields


def collect_until(pred, secs):
    deadline = time.monotonic() + secs
    while time.monotonic() < deadline:
        if pred():
            return True
        try:
            entries.append(parse(journal.recv(65536)))
        except socket.timeout:
            pass
    return pred()


def has(**want):
    return any(all(e.get(k) == v for k, v in want.items()) for e in entries)


try:
    subprocess.run(["ip", "netns", "add", ns], check=True)
    subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
    # The supernode detaches (no -f): it logs to the journal with the identity "ryx".
    subprocess.run(["ip", "netns", "exec", ns, SN, "-l", "7654", "-t", "5702"], check=True, timeout=READY)
    out_path = os.path.join(work, "edge.out")
    out = open(out_path, "w")
    st = os.fstat(out.fileno())
    env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
    edge = subprocess.Popen(["ip", "netns", "exec", ns, EDGE, "-f", "-d", "edge0", "-a", "10.1.2.3", "-c", "jnet",
                             "-l", "127.0.0.1:7654", "-t", "5701"], stdout=out, stderr=subprocess.STDOUT, env=env)
    procs.append(edge)
    check(collect_until(lambda: has(SUPERNODE="127.0.0.1:7654", SYSLOG_IDENTIFIER="edge"), READY),
          "the registration's entry carries SUPERNODE=127.0.0.1:7654")
    check(has(SYSLOG_IDENTIFIER="ryx"), "the detached supernode logs natively as 'ryx'")
    subprocess.run(["ip", "netns", "exec", ns, "bash", "-c", "printf stop > /dev/udp/127.0.0.1/5701"], check=True)
    check(collect_until(lambda: any(e.get("MESSAGE", "").endswith("] ERROR: stop command received.")
                                    for e in entries), READY), "the console's stop has its kept text")
    stop = [e for e in entries if e.get("MESSAGE", "").endswith("] ERROR: stop command received.")]
    check(bool(stop) and stop[0].get("PRIORITY") == "5" and stop[0].get("CODE_FILE") == "edge"
          and "CODE_FUNC" not in stop[0],
          "... filed as a notice (PRIORITY=5), CODE_FILE=edge: %s" % (stop[:1],))
    edge.wait(timeout=READY)
    text = open(out_path).read()
    check("stop command received" not in text and "REGISTER_SUPER_ACK" not in text,
          "standard output carries none of the journal's lines: %r" % text[:300])
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    # The supernode detached into the namespace: end it by the PID the namespace holds.
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), 15)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", ns])
    subprocess.run(["rm", "-rf", work])
    journal.close()

sys.exit(1 if failures else 0)
