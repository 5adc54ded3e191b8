#!/usr/bin/env bash
# Same NAT with -L: two edges on one LAN behind one masquerading NAT (which does not hairpin, so
# their public mappings cannot reach each other). Each announces its LAN socket with -L; the
# supernode hands it on in PEER_INFO and the edges meet directly on the LAN.
source "$(dirname "$0")/lib.sh"
e2e_begin 7 130

say "topology: supernode on the Internet, both edges behind one NAT"
make_internet
host_on_internet sn 192.0.2.1
nat_gateway nat 192.0.2.21 10.1.1.1
host_behind_nat a nat 10.1.1.2 10.1.1.1
host_behind_nat b nat 10.1.1.3 10.1.1.1

say "start (a announces its address explicitly, b lets the edge find it)"
supernode_start sn
edge_start a a -d edge0 -a 10.77.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:01 -i 10 -L 10.1.1.2
edge_start b b -d edge0 -a 10.77.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:02 -i 10 -L auto
wait_ready "both edges registered with the supernode" sn_edges_at_least sn 2
edges=$(sn_console sn edges) || fail "no edge listing from the supernode"
printf '+ sn_console sn edges\n%s\n' "$edges"
reply_has "$edges" '02:77:00:00:00:01 -> 192.0.2.21:[0-9]* local 10.1.1.2:' ||
    fail "supernode did not keep a's announced LAN socket"
reply_has "$edges" '02:77:00:00:00:02 -> 192.0.2.21:[0-9]* local 10.1.1.3:' ||
    fail "supernode did not keep b's automatically found LAN socket"

say "ping through the supernode, then wait for the LAN path"
run ping_ok a 10.77.0.2 || fail "no echo reply through the supernode"
bg_ping a 10.77.0.2
wait_for 60 "a knows b at its LAN address" edge_knows_at a 02:77:00:00:00:02 10.1.1.3
wait_for 60 "b knows a at its LAN address" edge_knows_at b 02:77:00:00:00:01 10.1.1.2
p2p_before=$(edge_packets a p2p_tx)
wait_ready "a sends directly" packets_above a p2p_tx "$p2p_before"
run ping_ok a 10.77.0.2 3 || fail "ping failed on the LAN path"
run edge_console a peers
run edge_console b peers

pass "same NAT, direct over the announced local sockets"
