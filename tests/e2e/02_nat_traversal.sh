#!/usr/bin/env bash
# NAT traversal: each edge sits behind its own masquerading NAT, so neither can be reached before
# it has sent something out. Frames are relayed at first; the REGISTERs both edges send after the
# supernode's PEER_INFO open both NATs and a direct path forms between the two public mappings.
source "$(dirname "$0")/lib.sh"
e2e_begin 7 130

say "topology: supernode on the Internet, each edge behind its own NAT"
make_internet
host_on_internet sn 192.0.2.1
nat_gateway nata 192.0.2.21 10.1.1.1
nat_gateway natb 192.0.2.22 10.1.2.1
host_behind_nat a nata 10.1.1.2 10.1.1.1
host_behind_nat b natb 10.1.2.2 10.1.2.1

say "start"
supernode_start sn
edge_start a a -d edge0 -a 10.77.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:01 -i 10
edge_start b b -d edge0 -a 10.77.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:77:00:00:00:02 -i 10
wait_ready "both edges registered with the supernode" sn_edges_at_least sn 2
edges=$(sn_console sn edges) || fail "no edge listing from the supernode"
printf '+ sn_console sn edges\n%s\n' "$edges"
# The supernode must see the NATs' public addresses, not the LAN ones.
reply_has "$edges" '02:77:00:00:00:01 -> 192.0.2.21:' || fail "edge a not seen at its NAT's address"
reply_has "$edges" '02:77:00:00:00:02 -> 192.0.2.22:' || fail "edge b not seen at its NAT's address"

say "ping through the supernode, then wait for the direct path"
run ping_ok a 10.77.0.2 || fail "no echo reply through the supernode"
packets_above a super_tx 0 || fail "edge a sent nothing through the supernode"
bg_ping a 10.77.0.2
wait_for 60 "a knows b at b's NAT" edge_knows_at a 02:77:00:00:00:02 192.0.2.22
wait_for 60 "b knows a at a's NAT" edge_knows_at b 02:77:00:00:00:01 192.0.2.21
p2p_before=$(edge_packets b p2p_rx)
wait_ready "b receives directly through both NATs" packets_above b p2p_rx "$p2p_before"
relayed_before=$(sn_stat sn pkt_relayed)
run ping_ok a 10.77.0.2 3 || fail "ping failed on the direct path"
run edge_console a peers
run edge_console b peers
run sn_console sn
# The background ping and the three above all went directly: the supernode relayed (almost)
# nothing more. A stray ARP broadcast may still be relayed, so allow a few.
relayed_after=$(sn_stat sn pkt_relayed)
[ $((relayed_after - relayed_before)) -le 4 ] ||
    fail "supernode still relaying ($relayed_before -> $relayed_after) after the direct path formed"

pass "direct path through two NATs"
