#!/usr/bin/env bash
# Supernode names and a slow resolver. The supernode is known by a name that a small DNS server of
# this test answers for, every answer DNS_DELAY seconds late; each edge namespace takes that server
# from its own resolv.conf (ip netns exec bind-mounts /etc/netns/<namespace>/resolv.conf).
# - Edge a starts while the name does not exist yet, without -b: it sends nothing to any address
#   (never to the broadcast address), asks again at every registration attempt, and registers once
#   the name appears.
# - Edge b runs with -b, so every registration looks the name up again: frames keep flowing during
#   those slow lookups (a ping across several of them loses nothing and no echo waits for one), and
#   every registration is acknowledged.
source "$(dirname "$0")/faultlib.sh"
fault_begin 8 80

DNS_DELAY=3
SN_NAME=sn.ryx.test
NETNS_ETC=()
# Each edge namespace's resolv.conf lives under /etc/netns; removed again before the usual cleanup.
slow_resolver_cleanup() {
    local rc=$?
    [ ${#NETNS_ETC[@]} -eq 0 ] || rm -rf "${NETNS_ETC[@]}"
    (exit $rc)
    e2e_cleanup
}
trap slow_resolver_cleanup EXIT

three_hosts
supernode_start sn
say "DNS server for $SN_NAME on 192.0.2.1:53, answering ${DNS_DELAY} s late once $WORK/dns-on exists"
bg sn "$WORK/dns.txt" "$PYTHON" "$FAULT_DIR/slow_dns.py" 192.0.2.1 $SN_NAME 192.0.2.1 $DNS_DELAY "$WORK/dns-on"
wait_ready "DNS server ready" grep -q '^ready' "$WORK/dns.txt"
for n in a b; do
    dir="/etc/netns/$(ns $n)"
    NETNS_ETC+=("$dir")
    run mkdir -p "$dir"
    printf 'nameserver 192.0.2.1\noptions timeout:5 attempts:1\n' >"$dir/resolv.conf"
done

named_edge() {
    local name=$1 n=$2 addr=$3 mac=$4
    shift 4
    edge_start "$name" "$n" -d edge0 -a "$addr" -c "$COMMUNITY" -l $SN_NAME:$SN_PORT -m "$mac" -i $INTERVAL "$@"
}
queries() { grep -c " $SN_NAME $1" "$WORK/dns.txt" || true; }

say "edge a starts while $SN_NAME does not exist (no -b)"
named_edge a a 10.77.0.1 $MAC_A
edge_log_has a "Failed to resolve supernode host $SN_NAME, assuming numeric" || fail "no resolution failure logged"
wait_for 15 "edge a asks again at later attempts" log_count_above a "REGISTER_SUPER not sent" 2
nx=$(queries nxdomain)
printf '.. %s lookups answered NXDOMAIN so far\n' "$nx"
[ "$nx" -ge 3 ] || fail "only $nx lookups: the name is not tried again at each attempt"
edge_log_has a "send REGISTER_SUPER to 255.255.255.255" && fail "edge a sent to the broadcast address"
log_count_above a "send REGISTER_SUPER to" 0 && fail "edge a sent a REGISTER_SUPER without an address"

run touch "$WORK/dns-on"
wait_for 25 "edge a registered once the name resolves" sn_edges_at_least sn 1
edge_log_has a "Supernode $SN_NAME:$SN_PORT is at 192.0.2.1:$SN_PORT" || fail "the new address is not logged"

say "edge b with -b: a ${DNS_DELAY} s lookup before every registration"
named_edge b b 10.77.0.2 $MAC_B -b
wait_ready "both registered" sn_edges_at_least sn 2
wait_ready "ping a -> b" ping_ok a 10.77.0.2
acks_before=$(log_count b "Rx REGISTER_SUPER_ACK myMAC")
lookups_before=$(queries answered)
out="$WORK/ping-across-lookups.out"
# 30 s at 5 echoes a second: three regular registrations of b (every 10 s), each after a slow lookup.
run nsx a "${PING[@]}" -c 150 -i 0.2 -W 2 10.77.0.2 >"$out" 2>&1 || true
tail -n 3 "$out"
loss=$(loss_of "$out")
max=$(sed -n 's|.*= [0-9.]*/[0-9.]*/\([0-9.]*\)/.*|\1|p' "$out" | cut -d. -f1)
acks=$(( $(log_count b "Rx REGISTER_SUPER_ACK myMAC") - acks_before ))
lookups=$(( $(queries answered) - lookups_before ))
old=$(log_count b "wrong or old cookie")
printf '.. across %s slow lookups of b: loss %s%%, slowest echo %s ms, %s acknowledgements, %s old cookies\n' \
    "$lookups" "$loss" "$max" "$acks" "$old"
[ -n "$loss" ] && [ -n "$max" ] || fail "could not read the ping's statistics"
[ "$lookups" -ge 2 ] || fail "b looked the name up only $lookups times: the test proved nothing"
[ "$loss" -le 2 ] || fail "$loss% of the echoes lost during slow lookups"
[ "$max" -lt 1500 ] || fail "an echo waited ${max} ms: the loop stood still during a lookup"
[ "$acks" -ge 2 ] || fail "only $acks registrations of b acknowledged during the slow lookups"
edge_alive a
edge_alive b

pass "names that resolve late are picked up, and slow lookups hold up neither frames nor registration"
