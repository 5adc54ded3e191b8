"""What the supernode itests say to a supernode on loopback: a free port, the records an edge sends
(common header, REGISTER_SUPER) and the console (a command's reply, a counter of `stats`)."""
import socket
import struct

from readiness import READY, scaled


def free_port(family=socket.AF_INET, kind=socket.SOCK_DGRAM):
    """A port nobody holds now (on every address when family is AF_INET6)."""
    s = socket.socket(family, kind)
    s.bind(("::" if family == socket.AF_INET6 else "127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def common(community, msg_type):
    """The common header of an edge's datagram: version 2, TTL 2, no flags."""
    name = community.encode() if isinstance(community, str) else community
    return bytes([2, 2]) + struct.pack(">H", msg_type) + name.ljust(16, b"\0")


def register_super(community, mac, cookie):
    return common(community, 5) + struct.pack(">HH", 0, 10) + cookie + mac + struct.pack(">HH", 0, 0)


def ask(port, command=b"stats", wait=READY, whole=False):
    """The console's reply to command, "" when none came within wait seconds. With whole, the rest
    of a reply of several datagrams is gathered too."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(wait)
    s.sendto(command.encode() if isinstance(command, str) else command, ("127.0.0.1", port))
    parts = []
    try:
        while True:
            parts.append(s.recv(65536).decode(errors="replace"))
            if not whole:
                break
            s.settimeout(scaled(0.5))
    except socket.timeout:
        pass
    finally:
        s.close()
    return "".join(parts)


def stat(text, key):
    """The value of a `key value` line of a stats reply, or None."""
    for line in text.splitlines():
        f = line.split()
        if len(f) == 2 and f[0] == key:
            return int(f[1])
    return None
