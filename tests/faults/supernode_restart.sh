#!/usr/bin/env bash
# The supernode restarted mid-run. Direct datagrams between the two edges are blocked on the bridge,
# so every frame has to be relayed: with the supernode gone pings stop, and the restarted supernode,
# which starts with an empty table, must have both edges registered again and relay their frames
# within two registration intervals of its start.
source "$(dirname "$0")/faultlib.sh"
fault_begin 6 40

say "topology: supernode and two edges on one bridge; a and b cannot reach each other directly"
three_hosts
block no-direct ip saddr 192.0.2.11 ip daddr 192.0.2.12
block no-direct ip saddr 192.0.2.12 ip daddr 192.0.2.11

say "start; frames go through the supernode"
supernode_start sn
start_edge a a 10.77.0.1 $MAC_A
start_edge b b 10.77.0.2 $MAC_B
wait_ready "both edges registered" sn_edges_at_least sn 2
wait_ready "a reaches b through the supernode" ping_ok a 10.77.0.2
relayed=$(sn_stat sn pkt_relayed)
[ "$relayed" -gt 0 ] || fail "the supernode relayed nothing"

say "supernode stopped: frames stop"
supernode_stop sn
if ping_ok a 10.77.0.2; then fail "frames still flow without the supernode: the test's premise is broken"; fi

say "supernode restarted with an empty table"
# The promise is counted from the moment the restarted supernode answers, not from the command
# that starts it: how long a loaded machine takes to start a process is not the edges' doing.
supernode_start sn
restarted=$SECONDS
# Strict: two registration intervals, the time the edges promise to re-register in.
took=$(first_echo_within $((2 * INTERVAL)) a 10.77.0.2) ||
    fail "no echo through the restarted supernode within $((2 * INTERVAL))s"
printf '.. first echo %ss after the restart (limit %ss)\n' "$took" $((2 * INTERVAL))
sn_edges_at_least sn 2 || fail "the restarted supernode does not list both edges"
[ $((SECONDS - restarted)) -le $((2 * INTERVAL + 3)) ] || fail "recovery took $((SECONDS - restarted))s"
[ "$(sn_stat sn pkt_relayed)" -gt 0 ] || fail "the restarted supernode relayed nothing"
run sn_console sn edges
lost=$(echo_loss a 10.77.0.2 10 0.2)
[ "$lost" = 0 ] || fail "lost ${lost}% of the echoes after the recovery"
edge_alive a
edge_alive b

pass "edges re-registered and frames flow ${took}s after the supernode's restart"
