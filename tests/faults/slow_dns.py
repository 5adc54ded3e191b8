#!/usr/bin/env python3
"""A small DNS server for one name, slow on purpose. Listens on ADDR:53 (UDP) and answers A queries
for NAME with ANSWER after DELAY seconds, each query on its own timer so slow answers overlap as a
real server's would. While the file ON_FLAG does not exist, NAME does not exist either: the answer
is NXDOMAIN, at once. Every other query gets an empty answer. One line per query on standard
output: "<unix time> <name> <answered|nxdomain|other>". Prints "ready" once bound."""
import os
import socket
import struct
import sys
import threading
import time


def parse_name(msg: bytes, pos: int):
    labels = []
    while pos < len(msg) and msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n].decode(errors="replace"))
        pos += 1 + n
    return ".".join(labels).lower(), pos + 1


def reply(query: bytes, rcode: int, answer: bytes = b"") -> bytes:
    qid = query[:2]
    flags = 0x8180 | rcode   # response, recursion desired and available
    _, end = parse_name(query, 12)
    question = query[12:end + 4]
    ancount = 1 if answer else 0
    return qid + struct.pack("!HHHHH", flags, 1, ancount, 0, 0) + question + answer


def main() -> int:
    if len(sys.argv) != 6:
        print("usage: slow_dns.py ADDR NAME ANSWER DELAY ON_FLAG", file=sys.stderr)
        return 2
    addr, name, answer, delay, flag = sys.argv[1], sys.argv[2].lower(), sys.argv[3], float(sys.argv[4]), sys.argv[5]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    print("ready", flush=True)
    while True:
        query, peer = s.recvfrom(512)
        if len(query) < 17:
            continue
        qname, pos = parse_name(query, 12)
        qtype = struct.unpack("!H", query[pos:pos + 2])[0]
        now = time.time()
        if qname != name or qtype != 1:
            print(f"{now:.3f} {qname} other", flush=True)
            s.sendto(reply(query, 0), peer)
        elif not os.path.exists(flag):
            print(f"{now:.3f} {qname} nxdomain", flush=True)
            s.sendto(reply(query, 3), peer)
        else:
            print(f"{now:.3f} {qname} answered", flush=True)
            record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 30, 4) + socket.inet_aton(answer)
            threading.Timer(delay, s.sendto, (reply(query, 0, record), peer)).start()


if __name__ == "__main__":
    sys.exit(main())
