#!/usr/bin/env python3
"""The administrator's guide's runnable blocks, for the test that runs them (19_admin_guide.sh).

A fenced block of docs/admin-guide.md is runnable when the line just before its opening fence is
an HTML comment `<!-- test: NAME -->`; the comment does not show in the rendered guide. The test
takes each block by its name, exactly as the guide prints it, and substitutes only what a network
namespace needs (paths under /etc, the example host names).

  guide_blocks.py GUIDE names         every block name, in the guide's order
  guide_blocks.py GUIDE block NAME    the block's text
  guide_blocks.py GUIDE shape NAME    standard input has the shape of the block, a sample output:
                                      line for line the same words, where numbers, MAC and IP
                                      addresses may differ and runs of spaces may differ in length
  guide_blocks.py GUIDE command NAME  the command of a block that is a transcript ("$ COMMAND"
                                      first, its output below)
  guide_blocks.py GUIDE output NAME   standard input has the shape of that transcript's output
Exit status 0, 1 when a block is missing or the shape differs (with the reason), 2 on bad usage."""
import re
import sys

MARK = re.compile(r"^<!-- test: ([a-z0-9-]+) -->$")


def blocks(path: str) -> dict:
    found = {}
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i].strip())
        if m is None:
            i += 1
            continue
        name = m.group(1)
        fence = lines[i + 1] if i + 1 < len(lines) else ""
        indent = len(fence) - len(fence.lstrip())
        if not fence.strip().startswith("```"):
            raise SystemExit(f"{path}:{i + 1}: the mark '{name}' is not followed by a fenced block")
        if name in found:
            raise SystemExit(f"{path}:{i + 1}: a second block named '{name}'")
        body = []
        j = i + 2
        while j < len(lines) and lines[j].strip() != "```":
            body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
            j += 1
        if j == len(lines):
            raise SystemExit(f"{path}:{i + 2}: the block '{name}' is not closed")
        found[name] = "\n".join(body) + "\n"
        i = j + 1
    return found


# Variable parts of a sample output, most specific first.
VARIABLE = [
    (re.compile(r"[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}"), r"[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}"),
    (re.compile(r"\d+\.\d+\.\d+\.\d+(?::\d+)?"), r"[0-9.]+(?::[0-9]+)?"),
    (re.compile(r"\d+"), r"[0-9]+"),
    (re.compile(r" +"), r" +"),
]


def line_pattern(line: str) -> re.Pattern:
    out, pos = "", 0
    while pos < len(line):
        for rx, repl in VARIABLE:
            m = rx.match(line, pos)
            if m:
                out += repl
                pos = m.end()
                break
        else:
            out += re.escape(line[pos])
            pos += 1
    return re.compile(out)


def shape(sample: str, actual: str) -> str:
    want = [line.rstrip() for line in sample.rstrip("\n").split("\n")]
    got = [line.rstrip() for line in actual.rstrip("\n").split("\n")]
    if len(want) != len(got):
        return f"{len(got)} lines where the guide shows {len(want)}:\n" + "\n".join(got)
    for w, g in zip(want, got):
        if not line_pattern(w).fullmatch(g):
            return f"the guide shows\n  {w}\nthe program prints\n  {g}"
    return ""


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    found = blocks(sys.argv[1])
    what = sys.argv[2]
    if what == "names":
        print("\n".join(found))
        return 0
    if len(sys.argv) != 4 or what not in ("block", "shape", "command", "output"):
        print(__doc__, file=sys.stderr)
        return 2
    name = sys.argv[3]
    if name not in found:
        print(f"no block named '{name}' in {sys.argv[1]}", file=sys.stderr)
        return 1
    if what == "block":
        sys.stdout.write(found[name])
        return 0
    text = found[name]
    if what in ("command", "output"):
        first, _, rest = text.partition("\n")
        if not first.startswith("$ "):
            print(f"block '{name}' is no transcript (its first line is no '$ COMMAND')", file=sys.stderr)
            return 1
        if what == "command":
            print(first[2:])
            return 0
        text = rest
    why = shape(text, sys.stdin.read())
    if why:
        print(f"block '{name}': {why}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
