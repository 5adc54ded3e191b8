#!/usr/bin/env bash
# IPv6 inside the segment with the default multicast filter (no -E): neighbour discovery and MLD
# pass, so two edges ping each other over IPv6. Edge a gets its IPv6 address from -a, edge b from
# the host's own tools; the ping must succeed either way.
source "$(dirname "$0")/lib.sh"
# 7 readiness waits; 85 s of the waits' own time and a ping of 3 echoes.
e2e_begin 7 90

say "topology: supernode and two edges on one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12

say "start, without -E"
supernode_start sn
edge_start a a -d edge0 -a 10.78.0.1 -a fd78::1/64 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:78:00:00:00:01
edge_start b b -d edge0 -a 10.78.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:78:00:00:00:02
run nsx b ip -6 addr add fd78::2/64 dev edge0
wait_for 15 "both edges registered with the supernode" sn_edges_at_least sn 2
addr_ready() { nsx "$1" ip -6 addr show dev edge0 | grep -F "$2" | grep -vq tentative; }
run nsx a ip -6 addr show dev edge0
wait_for 20 "a's address from -a is configured and past duplicate detection" addr_ready a fd78::1/64
wait_for 20 "b's address is past duplicate detection" addr_ready b fd78::2/64

say "IPv6 over the overlay: neighbour discovery, then echo"
wait_for 30 "a reaches b over IPv6" ping_ok a fd78::2
run ping_ok b fd78::1 3 || fail "b does not reach a over IPv6"
run nsx a ip -6 neigh show dev edge0

pass "IPv6 inside the segment by default"
