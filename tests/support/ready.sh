# shellcheck shell=bash disable=SC2034  # the variables here are used by the scripts that source it
# How long the shell tests wait for readiness; sourced by tests/e2e/lib.sh and by the other test
# scripts, never run on its own.
#
# RYX_LOAD_FACTOR (a whole number, 1 unless set; scripts/test sets it from the CPUs it has) says how
# much slower than an idle machine this one may run. Every wait for readiness (a process up, a
# console answering, an edge registered, a ping through a tunnel just set up, a listener started, a
# log line after an action) has the one bound READY_SECS, the same across the tree and multiplied
# by that factor. A wait for something the product promises within a time (a re-registration
# within its interval, an expiry) keeps its strict bound and says so. The same factor and bases are
# read by the Python helpers (tests/support/readiness.py), the C++ ones
# (tests/support/test_support.h) and ctest's time-outs (tests/support/timeouts.cmake, which reads
# the three bases from this file).
RYX_LOAD_FACTOR=${RYX_LOAD_FACTOR:-1}
if ! [[ $RYX_LOAD_FACTOR =~ ^[1-9][0-9]{0,2}$ ]]; then
    printf 'RYX_LOAD_FACTOR must be a whole number from 1 to 999, not "%s"\n' "$RYX_LOAD_FACTOR" >&2
    exit 2
fi
E2E_READY_BASE=30     # seconds: a readiness wait on an idle machine
E2E_SETUP_BASE=60     # seconds: the commands between the waits of a script (namespaces, links), idle
E2E_CLEANUP_BASE=20   # seconds: what a script's cleanup may take after a failure, idle
READY_SECS=$((E2E_READY_BASE * RYX_LOAD_FACTOR))
