#!/usr/bin/env bash
# A peer's NAT forgets its mapping. Edge a sits behind a masquerading NAT, edge b on the Internet;
# once b knows a directly at the NAT's public socket, the NAT's connection table is flushed and its
# port range moved, so a's next datagrams leave from another public port. Edge b must log
# "Peer changed", drop the record of the old socket and form a new direct path to the new one.
source "$(dirname "$0")/faultlib.sh"
fault_begin 9 170
[ -z "${FAULT_NO_CONNTRACK:-}" ] || skip "conntrack (Debian: conntrack) not installed"

say "topology: supernode and b on the Internet, a behind a NAT"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet b 192.0.2.12
nat_gateway nata 192.0.2.21 10.1.1.1
host_behind_nat a nata 10.1.1.2 10.1.1.1

say "start; the direct path forms through the NAT"
supernode_start sn
start_edge a a 10.77.0.1 $MAC_A
start_edge b b 10.77.0.2 $MAC_B
wait_ready "both edges registered" sn_edges_at_least sn 2
traffic a 10.77.0.2
wait_for 60 "b knows a at a's NAT" edge_knows_at b $MAC_A 192.0.2.21
wait_for 60 "a knows b" edge_knows a $MAC_B
known=$(edge_known_peers b) || fail "no peer listing from b"
old=$(sed -n "s/.*$MAC_A -> 192\.0\.2\.21:\([0-9]*\).*/\1/p" <<<"$known")
[ -n "$old" ] || fail "no public port of a in b's peer list"
printf '.. b knows a at 192.0.2.21:%s\n' "$old"

say "the NAT forgets: connection table flushed, new mappings from another port range"
# Counted before the NAT changes: a's next ping can reach b, and b log the change, before the
# flush command has even returned.
changed_before=$(log_count b "Peer changed")
if [ "$old" -ge 40000 ] && [ "$old" -le 40999 ]; then range=50000-50999; else range=40000-40999; fi
nsx nata nft flush chain ip nat postrouting
run nsx nata nft add rule ip nat postrouting oifname wan meta l4proto udp masquerade to :$range
run nsx nata nft add rule ip nat postrouting oifname wan masquerade
run nsx nata conntrack -F

wait_ready "b logs that a's socket changed" log_count_above b "Peer changed" "$changed_before"
change=$(grep -F "Peer changed" "$WORK/b.log" | tail -1)
printf '%s\n' "$change"
reply_has "$change" -F "192.0.2.21:$old -> 192.0.2.21:" || fail "the change logged is not the one from the old public port"
new=$(sed -n 's/.* -> 192\.0\.2\.21:\([0-9]*\).*/\1/p' <<<"$change")
[ -n "$new" ] && [ "$new" != "$old" ] || fail "no new public port in the log line"

knows_a_at() { edge_knows b "$MAC_A -> 192.0.2.21:$1 "; }
wait_for $((4 * INTERVAL)) "b knows a directly at the new port $new" knows_a_at "$new"
run edge_console b peers
known=$(edge_known_peers b) || fail "no peer listing from b"
if reply_has "$known" -F "192.0.2.21:$old"; then fail "b still holds a record of the old socket"; fi
p2p=$(edge_packets b p2p_rx)
wait_ready "b receives directly again" packets_above b p2p_rx "$p2p"
lost=$(echo_loss a 10.77.0.2 10 0.2)
[ "$lost" = 0 ] || fail "lost ${lost}% of the echoes on the new path"
edge_alive a
edge_alive b

pass "a's public port moved $old -> $new; b followed it"
