#!/usr/bin/env python3
"""Writes the link order of the static edge's functions (cmake/edge_text.order).

The kernel maps a binary's text 64 KiB around every page that faults, so the functions an edge
runs, when strewn over the C library and libcrypto, make most of the text resident. Listing them
first puts them side by side. The list comes from callgrind runs of the static edge
(valgrind --tool=callgrind --callgrind-out-file=cg.%p core/edge ..., under traffic, once per
transform):

    cmake/text_order.py BUILD/core/edge cg.* > cmake/edge_text.order

Every variant of the C library's string functions is added, since valgrind's CPU is not the one
the edge picks them for. A name the linker does not find is skipped, so a stale list only costs
resident memory."""
import collections
import re
import subprocess
import sys


def symbols(exe, demangle):
    out = subprocess.run(["nm"] + (["-C"] if demangle else []) + [exe], capture_output=True, text=True,
                         check=True).stdout
    return [line.split(None, 2) for line in out.splitlines()]


def main():
    exe, profiles = sys.argv[1], sys.argv[2:]
    ran = []
    for path in profiles:
        names = {}
        for line in open(path, encoding="utf-8", errors="replace"):
            m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not m:
                continue
            if m.group(2):
                names[m.group(1)] = m.group(2).split("'")[0]
            if m.group(1) in names:
                ran.append(names[m.group(1)])
    mangled = collections.defaultdict(list)
    for plain, demangled in zip(symbols(exe, False), symbols(exe, True)):
        if len(plain) == 3 and len(demangled) == 3:
            mangled[demangled[2]].append(plain[2])
    order = []
    for name in ran:
        order += mangled.get(name, [])
    order += [s[2] for s in symbols(exe, False) if len(s) == 3 and s[1] in "tTi" and
              re.match(r"^__(mem|str|stp|raw|wmem|wcs)[a-z]*_(avx|evex|sse|erms|unaligned)", s[2])]
    print("# Functions of the static edge, in link order: written by cmake/text_order.py")
    print("\n".join(dict.fromkeys(order)))


if __name__ == "__main__":
    main()
