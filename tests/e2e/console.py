#!/usr/bin/env python3
"""Console client for the end-to-end tests: sends one command datagram to a loopback UDP console
(an edge's or the supernode's) and prints every reply datagram until the replies stop.
Exit status 0 when at least one reply came, 1 when none did, 2 on bad usage. A reader that stops
early (closes the pipe) ends the client quietly with status 0: the reply did come.
The waits (1 s for the first reply, 0.3 s between the datagrams of a listing) grow with the load
factor: on a busy machine an edge may be descheduled in the middle of a listing."""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from readiness import scaled  # noqa: E402


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: console.py PORT [COMMAND] [FIRST_WAIT_SECONDS]", file=sys.stderr)
        return 2
    port = int(sys.argv[1])
    command = sys.argv[2] if len(sys.argv) > 2 else ""
    first_wait = float(sys.argv[3]) if len(sys.argv) > 3 else scaled(1.0)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.sendto(command.encode(), ("127.0.0.1", port))
    got = 0
    # A listing is several datagrams sent back to back: after the first, a short quiet gap ends it.
    s.settimeout(first_wait)
    while True:
        try:
            data, _ = s.recvfrom(4096)
        except (socket.timeout, ConnectionRefusedError):
            break
        got += 1
        sys.stdout.write(data.rstrip(b"\0").decode(errors="replace"))
        s.settimeout(scaled(0.3))
    sys.stdout.flush()
    return 0 if got else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # Python flushes standard output once more on the way out; point it at /dev/null so that
        # flush does not report the closed pipe a second time.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)
