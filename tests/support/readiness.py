"""How long the Python test helpers wait for readiness: the same bound and load factor as the shell
tests (tests/support/ready.sh, whose base this module reads).

RYX_LOAD_FACTOR (a whole number, 1 unless set; scripts/test sets it from the CPUs it has) says how
much slower than an idle machine this one may run. Every wait for readiness (a process up, a
socket answering, a line in a log after an action) is bounded by READY seconds, the one bound of
the tree times that factor. A wait for something the product promises within a time (an interval,
an expiry) keeps its own strict bound and does not use READY.
"""

import os
import re
import sys
import time


def _ready_base():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ready.sh")
    with open(path) as f:
        m = re.search(r"^E2E_READY_BASE=([0-9]+)", f.read(), re.M)
    if not m:
        sys.exit(f"{path} does not define E2E_READY_BASE")
    return int(m.group(1))


READY_BASE = _ready_base()  # seconds: a readiness wait on an idle machine


def load_factor():
    text = os.environ.get("RYX_LOAD_FACTOR", "1")
    if not text.isdigit() or not 1 <= int(text) <= 999:
        sys.exit(f'RYX_LOAD_FACTOR must be a whole number from 1 to 999, not "{text}"')
    return int(text)


LOAD_FACTOR = load_factor()
READY = READY_BASE * LOAD_FACTOR


def scaled(seconds):
    """A bound for work whose length depends on the machine's load (not a readiness wait, not a
    promise of the product): SECONDS on an idle machine, times the factor."""
    return seconds * LOAD_FACTOR


def wait_until(predicate, timeout=None, interval=0.05):
    """Polls PREDICATE until it returns a true value, which is returned; None after TIMEOUT
    seconds (READY unless given)."""
    deadline = time.monotonic() + (READY if timeout is None else timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)
