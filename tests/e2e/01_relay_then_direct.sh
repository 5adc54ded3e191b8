#!/usr/bin/env bash
# Relay then direct: two edges on the same "Internet" reach each other at once through the
# supernode; within a few registration rounds their frames take the direct path and each lists the
# other as a known peer.
source "$(dirname "$0")/lib.sh"
e2e_begin 9 90

say "topology: supernode and two edges on one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12

say "start"
supernode_start sn
edge_start a a -d edge0 -a 10.77.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:01 -i 10
edge_start b b -d edge0 -a 10.77.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:02 -i 10
wait_ready "both edges registered with the supernode" sn_edges_at_least sn 2
edge_console a

say "first ping goes through the supernode"
run ping_ok "a" 10.77.0.2 || fail "no echo reply through the supernode"
packets_above a super_tx 0 || fail "edge a sent nothing through the supernode"
packets_above b super_rx 0 || fail "edge b received nothing through the supernode"
[ "$(sn_stat sn pkt_relayed)" -gt 0 ] || fail "the supernode relayed nothing"
edge_console a

say "keep traffic flowing until the direct path forms"
bg_ping a 10.77.0.2
wait_for 40 "a knows b as a direct peer" edge_knows a 02:77:00:00:00:02
wait_for 40 "b knows a as a direct peer" edge_knows b 02:77:00:00:00:01
p2p_before=$(edge_packets a p2p_tx)
wait_ready "a sends directly" packets_above a p2p_tx "$p2p_before"
wait_ready "b receives directly" packets_above b p2p_rx 0
wait_ready "b answers directly" packets_above b p2p_tx 0
edge_console a peers
edge_console a
edge_console b peers
edge_console b
run ping_ok a 10.77.0.2 3 || fail "ping failed on the direct path"

pass "relay first, then direct"
