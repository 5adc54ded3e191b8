#!/usr/bin/env bash
# DHCP mode: edge a, started with "-r -a dhcp:0.0.0.0", gets its address from dnsmasq, which runs
# on the host of edge b across the overlay, through busybox's udhcpc on its own host; the edge's
# periodic address re-check then picks the lease up.
# Edge c shows that the routed-packet filter uses the address the re-check finds: it runs in DHCP
# mode without -r, so until the re-check its host's packets from the new address are discarded as
# routed, and afterwards they pass. Its address is set with ip(8) rather than by DHCP, because
# without -r the DHCP exchange itself (sent from 0.0.0.0) is discarded as routed too; that is why
# the usage text asks for -r with DHCP.
source "$(dirname "$0")/lib.sh"
e2e_begin 7 140
command -v dnsmasq >/dev/null || skip "dnsmasq not installed (dnsmasq-base)"
command -v udhcpc >/dev/null || skip "udhcpc not installed"

say "topology: supernode, DHCP server edge b, DHCP client edge a, edge c, all on one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12
host_on_internet c 192.0.2.13
supernode_start sn
SN=192.0.2.1:$SN_PORT

say "start the edges and the DHCP server"
edge_start b b -d edge0 -a 10.77.0.2 -c "$COMMUNITY" -l $SN -m 02:77:00:00:00:02 -i 10
edge_start a a -d edge0 -r -a dhcp:0.0.0.0 -c "$COMMUNITY" -l $SN -m 02:77:00:00:00:01 -i 10
edge_start c c -d edge0 -a dhcp:0.0.0.0 -c "$COMMUNITY" -l $SN -m 02:77:00:00:00:03 -i 10
wait_ready "all three registered" sn_edges_at_least sn 3
edge_log_has a "Dynamic IP address assignment enabled." || fail "edge a not in DHCP mode"
printf '+ (in %s, background) dnsmasq serving 10.77.0.100-10.77.0.150 on edge0\n' "$(ns b)"
# ip netns exec directly: a backgrounded function would be a subshell, and cleanup would kill
# only that, leaving dnsmasq running.
ip netns exec "$(ns b)" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=edge0 --bind-interfaces \
    --dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,10m --dhcp-leasefile="$WORK/leases" \
    --pid-file="$WORK/dnsmasq.pid" --user=root --group=root --log-dhcp --log-facility=- \
    >"$WORK/dnsmasq.log" 2>&1 &
track $!

# The client's script only sets the address: the stock one would also rewrite the host's resolver file.
cat >"$WORK/udhcpc.script" <<'SCRIPT'
#!/bin/sh
case "$1" in
    deconfig) ip -4 addr flush dev "$interface" ;;
    bound|renew) ip -4 addr flush dev "$interface"; ip -4 addr add "$ip/${mask:-24}" dev "$interface" ;;
esac
exit 0
SCRIPT
chmod +x "$WORK/udhcpc.script"

lease_of() { nsx "$1" ip -4 -o addr show dev edge0 | awk '{split($4, a, "/"); print a[1]}'; }
run nsx a udhcpc -i edge0 -f -q -n -t 15 -T 1 -A 1 -s "$WORK/udhcpc.script" >"$WORK/udhcpc-a.log" 2>&1 ||
    fail "udhcpc on a got no lease"
lease_a=$(lease_of a)
printf 'lease of a: %s\n' "$lease_a"
case $lease_a in 10.77.0.1[0-5][0-9]) ;; *) fail "edge a's host has no lease from dnsmasq: '$lease_a'" ;; esac
lease_c=10.77.0.3
run nsx c ip -4 addr add "$lease_c/24" dev edge0

say "edge c without -r: discarded as routed until the re-check"
if edge_log_has c "ifconfig address = $lease_c"; then
    echo "(the re-check was quicker than this step; skipping the before-part)"
else
    loss=$(ping_loss c 10.77.0.2 1 1)
    [ -n "$loss" ] || fail "could not run ping"
    edge_log_has c "ifconfig address = $lease_c" ||
        { [ "$loss" = 100 ] || fail "ping from $lease_c passed before the edge knew its address"; }
    edge_log_has c "Discarding routed packet [$lease_c]" || fail "edge c did not discard its host's packets"
fi

say "the periodic re-check picks the leases up"
wait_for 45 "edge a re-reads its address from the lease" edge_log_has a "ifconfig address = $lease_a"
wait_for 45 "edge c re-reads its address" edge_log_has c "ifconfig address = $lease_c"
edge_log_has a "Re-checking dynamic IP address." || fail "edge a did not log its re-check"
run ping_ok a 10.77.0.2 3 || fail "no ping from a's lease to the DHCP server's host"
run ping_ok c 10.77.0.2 3 || fail "no ping from c's lease after the re-check"
run ping_ok b "$lease_a" || fail "no ping from the server's host to a's lease"

pass "DHCP over the overlay, picked up by the re-check"
