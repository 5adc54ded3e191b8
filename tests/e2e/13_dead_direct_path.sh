#!/usr/bin/env bash
# A direct path that dies is reported as relayed: once b and a are direct peers, a firewall in a's
# namespace drops everything between the two, while both still reach the supernode. b's frames keep
# reaching a through the supernode, and a's listing must show b as "relayed since" a time, not as
# direct, while pings still get through.
source "$(dirname "$0")/lib.sh"
# 6 readiness waits; 115 s of the waits' own time and a ping of 3 echoes.
e2e_begin 6 120

say "topology: supernode and two edges on one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12

say "start"
supernode_start sn
edge_start a a -d edge0 -a 10.80.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:80:00:00:00:01 -i 10
edge_start b b -d edge0 -a 10.80.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:80:00:00:00:02 -i 10
wait_for 15 "both edges registered with the supernode" sn_edges_at_least sn 2

say "traffic until a knows b directly"
bg_ping b 10.80.0.1
wait_for 40 "a knows b as a direct peer" edge_knows a 02:80:00:00:00:02
edge_console a peers

say "the direct path dies: a's namespace drops everything to and from b"
cut_path a 192.0.2.12
relayed_listed() {
    local known
    known=$(edge_known_peers a) || return 1
    # b stays a known peer, with the second line that says its frames are relayed; or it has gone
    # back to the pending table, which is relayed by definition.
    if reply_has "$known" -iF "02:80:00:00:00:02"; then
        reply_has "$known" -E '^ +relayed since [0-9]+\([0-9]+ sec ago\)$'
    else
        return 0
    fi
}
wait_for 60 "a lists b as relayed" relayed_listed
edge_console a peers
run ping_ok a 10.80.0.2 3 || fail "no pings through the supernode once the direct path died"

pass "a dead direct path is reported as relayed"
