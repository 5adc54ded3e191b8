#!/usr/bin/env python3
"""Admission of certified edges by two real supernodes sharing a real Redis, on loopback. The edge
side here is written from ryx-identity(5) alone (python3-cryptography for X25519, Ed25519, HMAC):
 - a proof over a fresh challenge registers; the same proof again, from the same or another
   socket, is refused; so are a MAC the certificate does not name and another CA's certificate;
 - a plain REGISTER_SUPER for a registered MAC earns a challenge and moves nothing;
 - a peer's fingerprint comes in a PEER_CERT after the PEER_INFO;
 - the registry entry of an admitted edge names its certificate's fingerprint, and binds the MAC
   cluster-wide: supernode 1 refuses a proof by another certificate of the CA for a MAC that
   supernode 2 holds, and a third supernode without the CA that takes a plain REGISTER_SUPER for
   it lets that registration go, while the registry entry and the holder stay as they were;
 - a blocklist entered at supernode 1 (console reload) reaches an edge admitted by supernode 2
   through the registry (figures printed), with a valid CA signature; the revoked edge's
   registration ends and its next proof is refused;
 - a list of 1,000 fingerprints, too large for one datagram, reaches the edge that said it takes
   parts in BLOCKLIST_PARTs, put together here from the man page and checked whole against the
   CA's signature; an edge that did not say so is sent nothing.

usage: sn_admission_itest.py SUPERNODE_BINARY RYXCERT_BINARY"""
import base64
import hashlib
import hmac
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives import serialization
except ImportError:
    print("SKIP: python3-cryptography is not installed")
    sys.exit(77)

COMMUNITY = b"admitted"
T_REGISTER_SUPER, T_ACK, T_PEER_INFO, T_QUERY_PEER = 5, 6, 9, 10
T_CHALLENGE, T_PROOF, T_PEER_CERT, T_BLOCKLIST, T_BLOCKLIST_PART = 25, 26, 27, 28, 29
F_LOCAL_SOCK, F_TAKES_PARTS = 1, 2   # REGISTER_PROOF flags
WAIT = 30 * int(os.environ.get("RYX_LOAD_FACTOR", "1"))   # readiness, generous under load
PROCS = []


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def unarmour(path):
    lines = open(path).read().splitlines()
    body = [l for l in lines if l and not l.startswith("-----")]
    return base64.b64decode("".join(body))


def header(t):
    return bytes([2, 2]) + struct.pack(">H", t) + COMMUNITY.ljust(16, b"\0")


def mtype(d):
    return d[3] & 0x1F if len(d) >= 20 else -1


class Edge:
    """One UDP socket speaking for one certificate."""

    def __init__(self, key_path, cert_path, mac):
        self.priv = X25519PrivateKey.from_private_bytes(unarmour(key_path))
        self.pub = self.priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.cert = unarmour(cert_path)
        self.mac = mac
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.cookie = b"\x01\x02\x03\x04"

    def send(self, data, port):
        self.sock.sendto(data, ("127.0.0.1", port))

    def recv(self, want, timeout=WAIT):
        """The next datagram of type want; others on the way are skipped. None on time-out. A short
        timeout only looks at what has already arrived: the callers use it after an event (the
        supernode's drop counter moved) that comes after any answer the datagram could have had."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                d, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                return None
            if mtype(d) == want:
                return d
        return None

    def register_super(self, port, mac=None):
        self.send(header(T_REGISTER_SUPER) + struct.pack(">HH", 0, 20) + self.cookie + (mac or self.mac) +
                  struct.pack(">HH", 0, 0), port)

    def challenge(self, port, mac=None):
        self.register_super(port, mac)
        c = self.recv(T_CHALLENGE)
        if c is None or len(c) != 86:
            fail("no 86-byte REGISTER_CHALLENGE for a REGISTER_SUPER")
        if c[20:24] != self.cookie or c[24:30] != (mac or self.mac):
            fail("the challenge does not echo the cookie and MAC")
        return c

    def proof(self, c, mac=None, serial=0, cert=None, flags=0):
        """REGISTER_PROOF as ryx-identity(5) lays it out."""
        stamp, sn_key, chal = c[30:38], c[38:70], c[70:86]
        cert = cert or self.cert
        body = (header(T_PROOF) + struct.pack(">HH", flags, 20) + self.cookie + (mac or self.mac) + stamp + chal +
                struct.pack(">QH", serial, len(cert)) + cert)
        dh = self.priv.exchange(X25519PublicKey.from_public_bytes(sn_key))
        prk = hmac.new(b"ryx admission v1", dh, hashlib.sha256).digest()
        k = hmac.new(prk, sn_key + self.pub + b"\x01", hashlib.sha256).digest()
        return body + hmac.new(k, body, hashlib.sha256).digest()

    def query_peer(self, target, port):
        self.send(header(T_QUERY_PEER) + self.mac + target, port)


def ask(port, command):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(command.encode(), ("127.0.0.1", port))
    try:
        return s.recv(65536).decode(errors="replace")
    except socket.timeout:
        return ""
    finally:
        s.close()


def stat(port, name):
    for line in ask(port, "stats").splitlines():
        f = line.split()
        if len(f) >= 2 and f[0] == name:
            return f[1]
    return None


def poll(what, fn, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def edge_lines(mgmt):
    """The console's edge list: a header datagram, then one per live edge (as many as stats counts)."""
    n = int(stat(mgmt, "edges") or 0)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(b"edges", ("127.0.0.1", mgmt))
    lines = []
    try:
        for _ in range(n + 1):
            lines.append(s.recv(65536).decode(errors="replace"))
    except socket.timeout:
        pass
    s.close()
    return "".join(lines)


def registered_at(mgmt, mac, edge):
    text = "%s -> 127.0.0.1:%d " % (":".join("%02X" % b for b in mac), edge.sock.getsockname()[1])
    return text in edge_lines(mgmt)


def dropped_after(mgmt, before):
    return poll("the supernode to drop it", lambda: int(stat(mgmt, "dropped") or 0) > before)


def take_parts(edge, timeout=WAIT):
    """BLOCKLIST_PARTs (type 29) put together as ryx-identity(5) says: the list whole, or None."""
    parts, want = {}, None
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        d = edge.recv(T_BLOCKLIST_PART, timeout=end - time.monotonic())
        if d is None:
            return None
        serial, total, reserved, index, count = struct.unpack(">QIIHH", d[20:40])
        size = -(-total // count)
        n = size if index < count - 1 else total - (count - 1) * size
        if reserved != 0 or index >= count or n < 1 or len(d) - 40 != n or len(d) > 2048:
            fail("a BLOCKLIST_PART out of its layout: serial %d total %d index %d count %d, %d bytes" %
                 (serial, total, index, count, len(d)))
        if want is None:
            want = (serial, total, count)
        if (serial, total, count) != want:
            fail("parts of two lists or cuts at once")
        parts[index] = d[40:]
        if len(parts) == count:
            whole = b"".join(parts[i] for i in range(count))
            if struct.unpack(">Q", whole[40:48])[0] != serial:
                fail("the list's serial is not its parts'")
            return whole
    return None


def redis_get(port, key):
    """GET over the registry's own protocol (RESP): the value, or None for none."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(b"*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n" % (len(key), key))
        data = b""
        while b"\r\n" not in data:
            data += c.recv(4096)
        head, rest = data.split(b"\r\n", 1)
        if head == b"$-1":
            return None
        n = int(head[1:])
        while len(rest) < n + 2:
            rest += c.recv(4096)
        return rest[:n]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    sn_bin, ryxcert = sys.argv[1], sys.argv[2]
    redis = shutil.which("redis-server")
    if redis is None:
        print("SKIP: redis-server not installed")
        return 77
    work = tempfile.mkdtemp(prefix="ryx-admission-")

    def cert(*args):
        subprocess.run([ryxcert, *args], check=True, stdout=subprocess.DEVNULL)

    cert("ca", "--community", COMMUNITY.decode(), "--out-crt", f"{work}/ca.crt", "--out-key", f"{work}/ca.key")
    cert("ca", "--community", COMMUNITY.decode(), "--out-crt", f"{work}/other.crt", "--out-key", f"{work}/other.key")
    cert("blocklist", "--ca-crt", f"{work}/ca.crt", "--ca-key", f"{work}/ca.key", "--serial", "1",
         "--out", f"{work}/bl1")
    shutil.copy(f"{work}/bl1", f"{work}/bl2")
    macs = {"a": bytes.fromhex("027a00000001"), "b": bytes.fromhex("027a00000002"), "c": bytes.fromhex("027a00000003")}
    for name in ("a", "b", "c", "x"):
        cert("keygen", "--out-key", f"{work}/{name}.key", "--out-pub", f"{work}/{name}.pub")
    for name in ("a", "b", "c"):
        cert("sign", "--ca-crt", f"{work}/ca.crt", "--ca-key", f"{work}/ca.key", "--pub", f"{work}/{name}.pub",
             "--name", "site " + name, "--mac", macs[name].hex(":"), "--out-crt", f"{work}/{name}.crt")
    # y: a certificate of the community's own CA that names a's MAC too (an operator's slip, or a
    # member's certificate made to take over another's MAC).
    cert("keygen", "--out-key", f"{work}/y.key", "--out-pub", f"{work}/y.pub")
    cert("sign", "--ca-crt", f"{work}/ca.crt", "--ca-key", f"{work}/ca.key", "--pub", f"{work}/y.pub",
         "--name", "site y", "--mac", macs["a"].hex(":"), "--out-crt", f"{work}/y.crt")
    # x: a certificate for a's MAC from another CA of the same community name.
    cert("sign", "--ca-crt", f"{work}/other.crt", "--ca-key", f"{work}/other.key", "--pub", f"{work}/x.pub",
         "--name", "site x", "--mac", macs["a"].hex(":"), "--out-crt", f"{work}/x.crt")
    ca_der = unarmour(f"{work}/ca.crt")
    ca_key = Ed25519PublicKey.from_public_bytes(ca_der[24:56])
    ca_fp = hashlib.sha256(ca_der).digest()

    rport = free_port(socket.SOCK_STREAM)
    PROCS.append(subprocess.Popen([redis, "--bind", "127.0.0.1", "--port", str(rport), "--save", "", "--appendonly",
                                   "no", "--dir", work], stdout=open(f"{work}/redis.log", "w"), stderr=subprocess.STDOUT))
    ports, mgmts = [free_port(), free_port()], [free_port(), free_port()]
    env = dict(os.environ, RYX_CLUSTER_SECRET="secret of the admission itest %d" % os.getpid())
    logs = [f"{work}/sn1.log", f"{work}/sn2.log"]
    ports.append(free_port())
    mgmts.append(free_port())
    logs.append(f"{work}/sn3.log")
    supernodes = {}

    def start(i):
        """Supernode i + 1: the first two with the CA; the third serves the community without it,
        registering by plain REGISTER_SUPER."""
        args = [sn_bin, "-f", "-v", "-l", str(ports[i]), "-t", str(mgmts[i]), "--registry",
                f"redis://127.0.0.1:{rport}", "--name", f"s{i + 1}", "--cluster-address", f"127.0.0.1:{ports[i]}"]
        if i < 2:
            args += ["--ca", f"{work}/ca.crt", "--blocklist", f"{work}/bl{i + 1}"]
        supernodes[i] = subprocess.Popen(args, env=env, stdout=open(logs[i], "w"), stderr=subprocess.STDOUT)
        PROCS.append(supernodes[i])
        poll(f"supernode {i + 1} connected to the registry", lambda: stat(mgmts[i], "registry") == "connected")

    # Supernode 1 starts only once a is registered at supernode 2: it has no news of a's
    # registration, and must ask the registry before it takes a proof for a's MAC.
    start(1)
    start(2)

    a = Edge(f"{work}/a.key", f"{work}/a.crt", macs["a"])
    b = Edge(f"{work}/b.key", f"{work}/b.crt", macs["b"])
    x = Edge(f"{work}/x.key", f"{work}/x.crt", macs["a"])
    s1, s2 = ports[:2]
    m1, m2 = mgmts[:2]

    print("== a proof over a fresh challenge registers a with supernode 2")
    c = a.challenge(s2)
    p = a.proof(c, serial=1)
    a.send(p, s2)
    ack = a.recv(T_ACK)
    if ack is None or ack[20:24] != a.cookie or ack[24:30] != a.mac:
        fail("no REGISTER_SUPER_ACK for a's proof")
    if not registered_at(m2, a.mac, a):
        fail("a is not listed at its socket")

    print("== the same proof again is refused, from a's socket and from another")
    for who in (a, x):
        before = int(stat(m2, "dropped"))
        who.send(p, s2)
        dropped_after(m2, before)
        if who.recv(T_ACK, timeout=0.05) is not None:
            fail("a replayed proof was acknowledged")

    print("== refused: a MAC not in the certificate; another CA's certificate for a's MAC")
    c = b.challenge(s2, mac=macs["a"])
    before = int(stat(m2, "dropped"))
    b.send(b.proof(c, mac=macs["a"]), s2)
    dropped_after(m2, before)
    c = x.challenge(s2)
    before = int(stat(m2, "dropped"))
    x.send(x.proof(c), s2)
    dropped_after(m2, before)
    if not registered_at(m2, a.mac, a):
        fail("a's registration moved")

    print("== a plain REGISTER_SUPER for a's MAC earns a challenge, and a stays where it is")
    x.challenge(s2)
    if x.recv(T_ACK, timeout=0.05) is not None or not registered_at(m2, a.mac, a):
        fail("a REGISTER_SUPER moved a certified registration")

    print("== the registry entry of a names a's certificate; it binds a's MAC at every member")
    a_key = b"ryx:edge:" + COMMUNITY.ljust(16, b"\0").hex().encode() + b":" + a.mac.hex().encode()
    a_fp_field = b" fp:" + hashlib.sha256(a.cert).hexdigest().encode()
    entry = poll("a's registry entry", lambda: redis_get(rport, a_key))
    if not entry.startswith(b"s2 ") or not entry.endswith(a_fp_field):
        fail("a's registry entry does not name s2 and a's fingerprint: %r" % entry)
    start(0)
    y = Edge(f"{work}/y.key", f"{work}/y.crt", macs["a"])
    t0 = time.monotonic()
    c = y.challenge(s1)
    before = int(stat(m1, "proofs_refused") or 0)
    y.send(y.proof(c), s1)
    poll("supernode 1 to refuse y's proof", lambda: int(stat(m1, "proofs_refused") or 0) > before)
    if y.recv(T_ACK, timeout=0.05) is not None:
        fail("supernode 1 took another certificate's proof for a MAC bound at supernode 2")
    if "is registered at member 's2' by another certificate" not in open(logs[0]).read():
        fail("supernode 1 did not say why it refused y")
    print("proof for a MAC bound at another member refused in %.3f s (one registry look-up)" % (time.monotonic() - t0))
    # A plain REGISTER_SUPER at the member without the CA: acknowledged there, but the registry
    # keeps a's entry, so that member lets it go; a stays at supernode 2.
    x.register_super(ports[2])
    if x.recv(T_ACK) is None:
        fail("supernode 3 (no CA) did not acknowledge a plain REGISTER_SUPER")
    poll("supernode 3 to let a's MAC go", lambda: "another member holds it for a certificate" in open(logs[2]).read())
    if registered_at(mgmts[2], a.mac, x):
        fail("supernode 3 still lists the plain registration of a's MAC")
    if redis_get(rport, a_key) != entry:
        fail("the registry entry of a changed: %r" % redis_get(rport, a_key))
    if not registered_at(m2, a.mac, a):
        fail("a's registration at supernode 2 moved")

    print("== supernode 2 restarts: its own entry from before still binds a's MAC to a's certificate")
    supernodes[1].terminate()
    if supernodes[1].wait(timeout=WAIT) != 0:
        fail("supernode 2 exited with status %d after SIGTERM" % supernodes[1].returncode)
    start(1)
    c = y.challenge(s2)
    before = int(stat(m2, "proofs_refused") or 0)
    y.send(y.proof(c), s2)
    poll("the restarted supernode 2 to refuse y's proof", lambda: int(stat(m2, "proofs_refused") or 0) > before)
    if y.recv(T_ACK, timeout=0.05) is not None:
        fail("the restarted supernode 2 took another certificate's proof for a's MAC")
    a.send(a.proof(a.challenge(s2), serial=1), s2)
    if a.recv(T_ACK) is None:
        fail("a was not admitted again by the restarted supernode 2")
    if redis_get(rport, a_key) != entry:
        fail("a's registry entry is not as before the restart: %r" % redis_get(rport, a_key))

    print("== b registers with supernode 2 too; a asks for b: PEER_INFO, then PEER_CERT with b's fingerprint")
    b.send(b.proof(b.challenge(s2), serial=1), s2)
    if b.recv(T_ACK) is None:
        fail("b was not admitted")
    a.query_peer(b.mac, s2)
    if a.recv(T_PEER_INFO) is None:
        fail("no PEER_INFO about b")
    pc = a.recv(T_PEER_CERT)
    if pc is None or len(pc) != 58 or pc[20:26] != b.mac or pc[26:58] != hashlib.sha256(b.cert).digest():
        fail("no PEER_CERT naming b's certificate")

    print("== revoke b at supernode 1: supernode 2 hands a the list through the registry")
    subprocess.run([ryxcert, "blocklist", "--ca-crt", f"{work}/ca.crt", "--ca-key", f"{work}/ca.key", "--serial", "2",
                    "--revoke", f"{work}/b.crt", "--out", f"{work}/bl1.new"], check=True, stdout=subprocess.DEVNULL)
    os.replace(f"{work}/bl1.new", f"{work}/bl1")
    t0 = time.monotonic()
    if ask(m1, "reload").strip() != "OK":
        fail("supernode 1 did not reload")
    bl = a.recv(T_BLOCKLIST)
    took = time.monotonic() - t0
    if bl is None:
        fail("the blocklist never reached a")
    lst = bl[20:]
    count = struct.unpack(">I", lst[56:60])[0]
    if lst[8:40] != ca_fp or struct.unpack(">Q", lst[40:48])[0] != 2 or count != 1 or \
            lst[60:92] != hashlib.sha256(b.cert).digest():
        fail("the blocklist handed over is not serial 2 naming b")
    ca_key.verify(lst[-64:], lst[:-64])   # raises on a bad signature
    print("blocklist entered at supernode 1 reached an edge of supernode 2 in %.2f s (target 10 s)" % took)
    if took > 10:
        fail("the revocation took %.2f s to reach the edge" % took)
    poll("b's registration to end", lambda: not registered_at(m2, b.mac, b))
    b_key = b"ryx:edge:" + COMMUNITY.ljust(16, b"\0").hex().encode() + b":" + b.mac.hex().encode()
    poll("b's registry entry to go", lambda: redis_get(rport, b_key) is None)
    c = b.challenge(s2)
    before = int(stat(m2, "dropped"))
    b.send(b.proof(c, serial=2), s2)
    dropped_after(m2, before)
    if b.recv(T_ACK, timeout=0.05) is not None:
        fail("the revoked b registered again")
    if "certificate revoked" not in open(logs[1]).read():
        fail("supernode 2 did not say why it refused b")
    counts = {k: stat(m2, k) for k in ("admitted", "proofs_refused", "revoked")}
    print("supernode 2 console:", counts)
    # Counted since its restart: a and b admitted; y's proof and b's revoked one refused.
    if counts["revoked"] != "1" or counts["admitted"] != "2" or counts["proofs_refused"] != "2":
        fail("the console's admission counts are off")

    print("== 1,000 fingerprints (serial 3) entered at supernode 1 reach a at supernode 2 in parts")
    # a proves again, saying it takes parts; c proves without saying so. Both hold serial 2.
    c_edge = Edge(f"{work}/c.key", f"{work}/c.crt", macs["c"])
    for who, flags in ((a, F_TAKES_PARTS), (c_edge, 0)):
        who.send(who.proof(who.challenge(s2), serial=2, flags=flags), s2)
        if who.recv(T_ACK) is None:
            fail("no acknowledgement of a proof holding serial 2")
    with open(f"{work}/revoke-list", "w") as f:
        f.write("# b, and 999 more\n%s/b.crt\n" % work)
        for _ in range(999):
            f.write(os.urandom(32).hex() + "\n")
    subprocess.run([ryxcert, "blocklist", "--ca-crt", f"{work}/ca.crt", "--ca-key", f"{work}/ca.key", "--serial", "3",
                    "--revoke-list", f"{work}/revoke-list", "--out", f"{work}/bl1.new"], check=True,
                   stdout=subprocess.DEVNULL)
    os.replace(f"{work}/bl1.new", f"{work}/bl1")
    t0 = time.monotonic()
    if ask(m1, "reload").strip() != "OK":
        fail("supernode 1 did not reload the long list")
    lst = take_parts(a)
    took = time.monotonic() - t0
    if lst is None:
        fail("the list in parts never reached a")
    count = struct.unpack(">I", lst[56:60])[0]
    fps = [lst[60 + 32 * i:92 + 32 * i] for i in range(count)]
    if lst[:4] != b"RYXB" or lst[8:40] != ca_fp or struct.unpack(">Q", lst[40:48])[0] != 3 or count != 1000 or \
            len(lst) != 60 + 32 * count + 64 or hashlib.sha256(b.cert).digest() not in fps or fps != sorted(fps):
        fail("the list put together is not serial 3 with 1,000 fingerprints including b")
    ca_key.verify(lst[-64:], lst[:-64])   # raises on a bad signature
    print("a list of 1,000 fingerprints (%d bytes, %d parts) entered at supernode 1 reached an edge of supernode 2 "
          "in %.2f s" % (len(lst), -(-len(lst) // 1024), took))
    # The parts to a and anything to c left in the same turn: c's socket holds nothing.
    if c_edge.recv(T_BLOCKLIST_PART, timeout=0.05) is not None or c_edge.recv(T_BLOCKLIST, timeout=0.05) is not None:
        fail("an edge that takes one datagram only was sent the long list")
    # An edge proving with an older list is handed the newer one in parts again.
    a.send(a.proof(a.challenge(s2), serial=2, flags=F_TAKES_PARTS), s2)
    again = take_parts(a)
    if again != lst:
        fail("the list handed at a's proof is not the one put together before")

    # Each stops cleanly on SIGTERM (and, in a sanitizer build, without a report).
    for i, proc in sorted(supernodes.items()):
        proc.terminate()
        if proc.wait(timeout=WAIT) != 0:
            print(open(logs[i]).read()[-3000:])
            fail("supernode %d exited with status %d after SIGTERM" % (i + 1, proc.returncode))
    print("PASS")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        rc = main()
    finally:
        for p in PROCS:
            p.terminate()
        for p in PROCS:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
    sys.exit(rc)
