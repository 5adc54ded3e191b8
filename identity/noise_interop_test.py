#!/usr/bin/python3
"""An independent member, written from ryx-identity(5): it parses the armour and the certificate
itself, computes mac1 with Python's BLAKE2s, runs the handshake with dissononce (Debian's Noise
implementation) and exchanges data messages with the C++ peer over a pipe, in both roles and with
both AEADs. Usage: noise_interop_test.py RYXCERT NOISE_PEER"""
import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from readiness import READY  # noqa: E402  the tree's readiness bound, times the load factor

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from dissononce.cipher.aesgcm import AESGCMCipher
    from dissononce.cipher.chachapoly import ChaChaPolyCipher
    from dissononce.dh.keypair import KeyPair
    from dissononce.dh.x25519.private import PrivateKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.hash.sha256 import SHA256Hash
    from dissononce.processing.handshakepatterns.interactive.IX import IXHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState
except ImportError as e:
    print("skipped: %s (python3-dissononce, python3-cryptography)" % e)
    sys.exit(77)

RYXCERT, PEER = sys.argv[1], sys.argv[2]
PROLOGUE = b"ryx identity v1"


def unarmour(path, label):
    text = open(path).read()
    begin, end = "-----BEGIN RYX %s-----" % label, "-----END RYX %s-----" % label
    body = text[text.index(begin) + len(begin):text.index(end)]
    return base64.b64decode("".join(body.split()))


def parse_cert(der):
    assert der[0:4] == b"RYXC" and der[4] == 1, "not a certificate"
    flen = struct.unpack(">H", der[88:90])[0]
    assert len(der) == 90 + flen + 64
    cert = {"kind": der[5], "key": der[24:56], "issuer": der[56:88], "signed": der[:90 + flen],
            "sig": der[90 + flen:], "fields": []}
    i = 90
    while i < 90 + flen:
        t, n = der[i], der[i + 1]
        cert["fields"].append((t, der[i + 2:i + 2 + n]))
        i += 2 + n
    return cert


def check_peer_cert(der, ca_der, rs):
    ca, c = parse_cert(ca_der), parse_cert(der)
    assert c["issuer"] == hashlib.sha256(ca_der).digest(), "issuer is not our CA"
    Ed25519PublicKey.from_public_bytes(ca["key"]).verify(c["sig"], c["signed"])
    assert c["key"] == rs, "certificate names another static key"
    assert dict(c["fields"])[1] == dict(ca["fields"])[1], "another community"
    return dict(c["fields"])[2].decode()


def mac(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


class Pipe:
    def __init__(self, args):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, b):
        self.p.stdin.write(struct.pack(">H", len(b)) + b)
        self.p.stdin.flush()

    def recv(self):
        n = self.p.stdout.read(2)
        assert len(n) == 2, "peer closed"
        return self.p.stdout.read(struct.unpack(">H", n)[0])

    def close(self):
        self.p.stdin.close()
        return self.p.wait(timeout=READY)


def data_msg(cs, index, counter, frame):
    header = bytes([4, 0, 0, 0]) + struct.pack(">IQ", index, counter)
    cs.set_nonce(counter)
    return header + cs.encrypt_with_ad(header, frame)


def open_data(cs, msg, want_index):
    assert msg[0] == 4 and msg[1:4] == b"\0\0\0"
    index, counter = struct.unpack(">IQ", msg[4:16])
    assert index == want_index, "data message for another index"
    cs.set_nonce(counter)
    return counter, cs.decrypt_with_ad(msg[:16], msg[16:])


def handshake_state(aead_name, initiator, priv):
    cipher = AESGCMCipher() if aead_name == "aesgcm" else ChaChaPolyCipher()
    hs = HandshakeState(SymmetricState(CipherState(cipher), SHA256Hash()), X25519DH())
    kp = X25519DH().generate_keypair(PrivateKey(priv))
    hs.initialize(IXHandshakePattern(), initiator, PROLOGUE, s=kp)
    want = "Noise_IX_25519_%s_SHA256" % ("AESGCM" if aead_name == "aesgcm" else "ChaChaPoly")
    assert hs.protocol_name == want, hs.protocol_name
    return hs


def run(d, aead_name, py_initiates):
    aead = 2 if aead_name == "aesgcm" else 1
    ca_der = unarmour(d + "/ca.crt", "CERTIFICATE")
    k1 = hashlib.blake2s(b"mac1----" + parse_cert(ca_der)["key"]).digest()
    py_priv = unarmour(d + "/py.key", "X25519 PRIVATE KEY")
    py_cert = unarmour(d + "/py.crt", "CERTIFICATE")
    role = "responder" if py_initiates else "initiator"
    peer = Pipe([PEER, role, aead_name, d + "/cc.key", d + "/cc.crt", d + "/ca.crt"])
    hs = handshake_state(aead_name, py_initiates, py_priv)
    if py_initiates:
        buf = bytearray()
        hs.write_message(py_cert, buf)
        msg = bytes([1, aead, 0, 0]) + struct.pack(">I", 0x5eed) + bytes(buf)
        msg += mac(k1, msg) + bytes(16)
        peer.send(msg)
        resp = peer.recv()
        assert resp[0] == 2 and resp[1] == aead, "not a response"
        assert mac(k1, resp[:-32]) == resp[-32:-16], "response mac1"
        sender, receiver = struct.unpack(">II", resp[4:12])
        assert receiver == 0x5eed
        payload = bytearray()
        send, recv = hs.read_message(resp[12:-32], payload)
        name = check_peer_cert(bytes(payload), ca_der, hs.rs.data)
        for c in range(5):
            frame = b"python frame %d" % c + bytes(c * 100)
            peer.send(data_msg(send, sender, c, frame))
            counter, back = open_data(recv, peer.recv(), 0x5eed)
            assert counter == c and back == frame[::-1], "echo %d" % c
        # A changed data message is refused: the peer stops on it.
        bad = bytearray(data_msg(send, sender, 5, b"x" * 20))
        bad[20] ^= 1
        peer.send(bytes(bad))
        assert peer.close() != 0, "peer accepted a changed data message"
    else:
        init = peer.recv()
        assert init[0] == 1 and init[1] == aead and mac(k1, init[:-32]) == init[-32:-16], "initiation"
        (sender,) = struct.unpack(">I", init[4:8])
        payload = bytearray()
        hs.read_message(init[8:-32], payload)
        name = check_peer_cert(bytes(payload), ca_der, hs.rs.data)
        buf = bytearray()
        recv, send = hs.write_message(py_cert, buf)   # the responder receives with the first
        msg = bytes([2, aead, 0, 0]) + struct.pack(">II", 0x7007, sender) + bytes(buf)
        msg += mac(k1, msg) + bytes(16)
        peer.send(msg)
        for c in range(3):
            counter, frame = open_data(recv, peer.recv(), 0x7007)
            assert counter == c
            peer.send(data_msg(send, sender, c, frame[::-1]))
        assert peer.close() == 0, "C++ initiator failed"
    print("%s, python %s: handshake with %r and data both ways" %
          (hs.protocol_name, "initiator" if py_initiates else "responder", name))


def main():
    with tempfile.TemporaryDirectory() as d:
        def tool(*a):
            subprocess.run([RYXCERT] + list(a), check=True, cwd=d)
        tool("ca", "--community", "interop", "--out-crt", "ca.crt", "--out-key", "ca.key")
        for who, m in (("py", "02:00:00:00:00:01"), ("cc", "02:00:00:00:00:02")):
            tool("keygen", "--out-key", who + ".key", "--out-pub", who + ".pub")
            tool("sign", "--ca-crt", "ca.crt", "--ca-key", "ca.key", "--pub", who + ".pub",
                 "--name", who + " side", "--mac", m, "--out-crt", who + ".crt")
        for aead_name in ("chachapoly", "aesgcm"):
            for py_initiates in (True, False):
                run(d, aead_name, py_initiates)
    print("PASS")


main()
