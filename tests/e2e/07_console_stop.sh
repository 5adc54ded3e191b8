#!/usr/bin/env bash
# Console stop: the console command "stop" ends the edge with exit status 0, and its TAP interface
# goes away with it.
source "$(dirname "$0")/lib.sh"
e2e_begin 4 10

say "topology: supernode and one edge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
supernode_start sn
edge_start a a -d edge0 -a 10.77.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:01 -i 10
wait_ready "edge registered" sn_edges_at_least sn 1
run ip -n "$(ns a)" link show edge0 || fail "no TAP interface while the edge runs"

say "stop through the console"
run nsx a "$PYTHON" "$E2E_DIR/console.py" "$EDGE_CONSOLE_PORT" stop 2 && fail "\"stop\" got a reply"
pid=${EDGE_PID[a]}
edge_gone() { ! kill -0 "$pid" 2>/dev/null; }
wait_ready "edge process ends" edge_gone
rc=0
wait "$pid" || rc=$?
printf 'edge exit status: %s\n' "$rc"
[ "$rc" = 0 ] || fail "edge exited with status $rc after \"stop\""
edge_log_has a "stop command received." || fail "the edge did not log the stop command"
if ip -n "$(ns a)" link show edge0 >/dev/null 2>&1; then fail "TAP interface edge0 still exists"; fi
echo "TAP interface edge0 is gone"

pass "console stop: exit status 0, TAP interface removed"
