#!/usr/bin/env bash
# Restarting an edge with the default configuration (no -p) costs its peers at most 2 s: the edge
# comes back on the port it had, so a peer that keeps sending to the socket it knows reaches the
# new process. Edge a sits behind a NAT, as at a real site; b pings it ten times a second over the
# direct path while a is stopped and started again, and the lost echoes are counted.
source "$(dirname "$0")/lib.sh"
# 9 readiness waits; 125 s of the waits' own time and the 20 s of pings across the restart.
e2e_begin 9 145

INTERVAL=0.1
COUNT=200            # 20 s of pings: the restart falls well inside, and a loss until a peer's
                     # record times out (25 s) would show as almost every echo after it
# At most 2 s at the interval: the restart's promised cost on an idle machine. The cost includes
# starting a process, and on a busy machine the pinging host is starved too (200 echoes once took
# 39 s instead of 20, with replies 2 s late), so the bound grows with the load factor: at 6 s it
# still tells a kept port from the blackhole this test is about, which loses every echo after the
# restart (more than 150).
MAX_LOST=$((20 * RYX_LOAD_FACTOR))

say "topology: supernode and edge b on the Internet, edge a behind a NAT"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet b 192.0.2.12
nat_gateway gw 192.0.2.20 10.9.0.1
host_behind_nat a gw 10.9.0.11 10.9.0.1

A_ARGS=(-d edge0 -a 10.79.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -i 10)
say "start"
supernode_start sn
edge_start a a "${A_ARGS[@]}"
edge_start b b -d edge0 -a 10.79.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -i 10
wait_for 15 "both edges registered with the supernode" sn_edges_at_least sn 2
A_MAC=$(nsx a cat /sys/class/net/edge0/address)

say "traffic until the direct path forms both ways"
bg_ping b 10.79.0.1
wait_for 40 "b knows a as a direct peer" edge_knows b "$A_MAC"
wait_for 40 "a knows b as a direct peer" edge_knows a "$(nsx b cat /sys/class/net/edge0/address)"
run kill "$BG_PING_PID"
edge_console b peers

say "b pings a every ${INTERVAL}s while a restarts"
nsx b "${PING[@]}" -i "$INTERVAL" -c "$COUNT" -W 1 10.79.0.1 >"$WORK/restart-ping.out" 2>&1 &
PING_PID=$!
track $PING_PID
replies_seen() { [ "$(grep -c 'bytes from' "$WORK/restart-ping.out")" -ge "$1" ]; }
wait_for 10 "the pings get answers before the restart" replies_seen 10
run kill -TERM "${EDGE_PID[a]}"
rc=0
wait "${EDGE_PID[a]}" || rc=$?
[ "$rc" = 0 ] || fail "edge a exited with status $rc after SIGTERM"
cp "$WORK/a.log" "$WORK/a-first.log"
edge_start a a "${A_ARGS[@]}"
before=$(grep -c 'bytes from' "$WORK/restart-ping.out")
wait_for 20 "the pings get answers again after the restart" replies_seen $((before + 10))
wait "$PING_PID" || true
run tail -3 "$WORK/restart-ping.out"

sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$WORK/restart-ping.out")
got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$WORK/restart-ping.out")
[ -n "$sent" ] && [ -n "$got" ] || fail "no ping summary"
lost=$((sent - got))
say "restart cost: $lost of $sent echoes lost (${INTERVAL}s apart)"
[ "$lost" -le "$MAX_LOST" ] || fail "$lost echoes lost over the restart, more than $MAX_LOST ($((MAX_LOST / 10)) s)"
grep -q "Bound to local port" "$WORK/a.log" || fail "the restarted edge did not bind its derived port"
port_line() { grep -o "Bound to local port [0-9]*" "$1"; }
[ "$(port_line "$WORK/a-first.log")" = "$(port_line "$WORK/a.log")" ] || fail "the restarted edge took another port"

pass "a restart costs $lost echoes at ${INTERVAL}s"
