#!/usr/bin/env python3
"""Helpers of the AES-GCM end-to-end test, written from edge(8) alone (the AES-GCM section):

  decrypt IFACE HEXKEY SECONDS   capture the first AES-GCM PACKET seen on IFACE (AF_PACKET), derive
                                 the sender's key, open it with the `cryptography` package's AES-GCM,
                                 and check that the plaintext is the rest of an IPv4 frame; one
                                 flipped ciphertext byte must then fail. Exit 0 on success.
  inject HOST PORT COMMUNITY DSTMAC DSTIP UDPPORT TEXT
                                 send one null-transform PACKET carrying an IPv4/UDP frame with TEXT
                                 as its payload to HOST:PORT.
  listen UDPPORT SECONDS FILE    write whatever arrives on UDP port UDPPORT within SECONDS to FILE.
"""
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
HKDF_LABEL = b"ryx-gcm sender"


def ip_checksum(hdr: bytes) -> int:
    s = sum(struct.unpack("!%dH" % (len(hdr) // 2), hdr))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_payloads(iface: str, seconds: float):
    """Yields the UDP payloads of the IPv4 frames seen on iface, until seconds have passed."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    end = time.time() + seconds
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            frame = s.recv(65535)
        except socket.timeout:
            break
        if len(frame) < 42 or frame[12:14] != b"\x08\x00":
            continue
        ihl = (frame[14] & 0x0F) * 4
        if frame[23] != 17:
            continue
        udp = frame[14 + ihl:]
        yield udp[8:struct.unpack("!H", udp[4:6])[0]]


def decrypt(iface: str, hexkey: str, seconds: float) -> int:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    sa_key = bytes.fromhex(hexkey)
    for d in udp_payloads(iface, seconds):
        # Overlay header: version 2, ttl, type|flags (type 3 = PACKET), community, then transform 4.
        if len(d) < 22 + 14 + 35 or d[0] != 2 or (d[3] & 0x1F) != 3 or d[20:22] != b"\x00\x04":
            continue
        community, msg_type, transform = d[4:20], d[3] & 0x1F, d[20:22]
        eth, payload = d[22:36], d[36:]
        version, sa, sender, counter = struct.unpack("!BHQQ", payload[:19])
        ct_tag = payload[19:]
        sender_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                          info=HKDF_LABEL + struct.pack("!Q", sender)).derive(sa_key)
        nonce = b"\0\0\0\0" + struct.pack("!Q", counter)
        aad = community + bytes([msg_type]) + transform + eth + payload[:19]
        try:
            plain = AESGCM(sender_key).decrypt(nonce, ct_tag, aad)
        except InvalidTag:
            print("tag did not verify: version %d SA %d sender %016x counter %d" % (version, sa, sender, counter))
            return 1
        print("decrypted %d bytes: version %d SA %d sender %016x counter %d" % (len(plain), version, sa, sender,
                                                                                counter))
        if eth[12:14] == b"\x08\x00":
            if plain[0] != 0x45:
                print("plaintext is not an IPv4 header: %s" % plain[:20].hex())
                return 1
            print("IPv4 %s -> %s protocol %d" % (socket.inet_ntoa(plain[12:16]), socket.inet_ntoa(plain[16:20]),
                                                 plain[9]))
        damaged = bytearray(ct_tag)
        damaged[0] ^= 1
        try:
            AESGCM(sender_key).decrypt(nonce, bytes(damaged), aad)
            print("a damaged ciphertext verified")
            return 1
        except InvalidTag:
            pass
        return 0
    print("no AES-GCM PACKET seen on %s in %ss" % (iface, seconds))
    return 1


def inject(host, port, community, dst_mac, dst_ip, udp_port, text) -> int:
    body = text.encode()
    udp = struct.pack("!HHHH", 5555, udp_port, 8 + len(body), 0) + body
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, socket.inet_aton("10.78.0.66"),
                     socket.inet_aton(dst_ip))
    ip = ip[:10] + struct.pack("!H", ip_checksum(ip)) + ip[12:]
    eth = bytes.fromhex(dst_mac.replace(":", "")) + bytes.fromhex("026600000066") + b"\x08\x00"
    comm = community.encode()[:16].ljust(16, b"\0")
    packet = struct.pack("!BBH", 2, 2, 3) + comm + struct.pack("!H", 1) + eth + ip + udp
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(packet, (host, port))
    print("sent a %d-byte null PACKET to %s:%d" % (len(packet), host, port))
    return 0


def listen(udp_port, seconds, path) -> int:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", udp_port))
    end = time.time() + seconds
    with open(path, "w") as out:
        out.write("listening\n")
        out.flush()
        while time.time() < end:
            s.settimeout(max(0.05, end - time.time()))
            try:
                data, addr = s.recvfrom(4096)
            except socket.timeout:
                break
            out.write("%s %s\n" % (addr[0], data.decode(errors="replace")))
            out.flush()
    return 0


def main() -> int:
    a = sys.argv[1:]
    if a[:1] == ["decrypt"] and len(a) == 4:
        return decrypt(a[1], a[2], float(a[3]))
    if a[:1] == ["inject"] and len(a) == 8:
        return inject(a[1], int(a[2]), a[3], a[4], a[5], int(a[6]), a[7])
    if a[:1] == ["listen"] and len(a) == 4:
        return listen(int(a[1]), float(a[2]), a[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
