#!/usr/bin/env bash
# Two supernodes: both edges are configured with two supernodes and, since their NATs cannot reach
# each other, depend on the supernode for every frame. When the first supernode stops, both edges
# give up on it ("Supernode not responding - moving to 1 of 2"), register with the second, and
# the ping comes back through it.
source "$(dirname "$0")/lib.sh"
e2e_begin 10 130

say "topology: two supernodes; each edge behind its own NAT, the NATs cannot reach each other"
make_internet
host_on_internet sn1 192.0.2.1
host_on_internet sn2 192.0.2.2
nat_gateway nata 192.0.2.21 10.1.1.1
nat_gateway natb 192.0.2.22 10.1.2.1
host_behind_nat a nata 10.1.1.2 10.1.1.1
host_behind_nat b natb 10.1.2.2 10.1.2.1
# No direct path: whatever the edges exchange must go through a supernode.
for pair in "nata 192.0.2.22" "natb 192.0.2.21"; do
    set -- $pair
    printf '+ nft (in %s): drop everything to and from %s\n' "$(ns "$1")" "$2"
    nsx "$1" nft add rule ip filter forward ip daddr "$2" drop
    nsx "$1" nft add rule ip filter forward ip saddr "$2" drop
done

say "start"
supernode_start sn1
supernode_start sn2
SNS=(-l "192.0.2.1:$SN_PORT" -l "192.0.2.2:$SN_PORT")
edge_start a a -d edge0 -a 10.77.0.1 -c "$COMMUNITY" "${SNS[@]}" -m 02:77:00:00:00:01 -i 10
edge_start b b -d edge0 -a 10.77.0.2 -c "$COMMUNITY" "${SNS[@]}" -m 02:77:00:00:00:02 -i 10
wait_ready "both edges registered with the first supernode" sn_edges_at_least sn1 2
wait_ready "ping through the first supernode" ping_ok a 10.77.0.2
[ "$(sn_stat sn1 pkt_relayed)" -gt 0 ] || fail "the first supernode relayed nothing"
[ "$(sn_stat sn2 edges)" -eq 0 ] || fail "an edge registered with the second supernode too early"

say "stop the first supernode"
supernode_stop sn1
bg_ping a 10.77.0.2
wait_for 60 "edge a moves to the second supernode" edge_log_has a "Supernode not responding - moving to 1 of 2"
wait_for 60 "edge b moves to the second supernode" edge_log_has b "Supernode not responding - moving to 1 of 2"
wait_ready "both edges registered with the second supernode" sn_edges_at_least sn2 2
wait_ready "ping through the second supernode" ping_ok a 10.77.0.2
run ping_ok a 10.77.0.2 3 || fail "ping through the second supernode lost echoes"
run sn_console sn2
[ "$(sn_stat sn2 pkt_relayed)" -gt 0 ] || fail "the second supernode relayed nothing"

pass "both edges moved to the second supernode and the ping recovered"
