#!/usr/bin/env bash
# A flood of hostile datagrams while a ping runs: 100,000 random and truncated datagrams at edge b's
# main socket (from a's host) and 100,000 at b's console (from b's own loopback), both at once. The
# edge must keep forwarding during and after the flood, keep answering its console, and its memory
# must stay flat: peak and resident set size before and after are printed and compared, and the
# pending peer table, which the fresh source MACs in the flood try to grow, stays bounded.
#   FLOOD_COUNT (default 100000) datagrams per target.
source "$(dirname "$0")/faultlib.sh"
fault_begin 6 200
COUNT=${FLOOD_COUNT:-100000}
MAIN_PORT=7777   # b's main socket, fixed so the flood knows where to go (inside b's namespace only)

say "topology: supernode and two edges on one bridge"
three_hosts
supernode_start sn
start_edge a a 10.77.0.1 $MAC_A
start_edge b b 10.77.0.2 $MAC_B -p $MAIN_PORT
wait_ready "both edges registered" sn_edges_at_least sn 2
traffic a 10.77.0.2
wait_for 60 "a knows b as a direct peer" edge_knows a $MAC_B
wait_for 60 "b knows a as a direct peer" edge_knows b $MAC_A
kill "$TRAFFIC_PID"
# Everything a quiet edge allocates is allocated by now; give the figures a moment to settle.
run ping_ok a 10.77.0.2 3
rss_before=$(vm b VmRSS)
hwm_before=$(vm b VmHWM)
rx_before=$(log_count b "### Rx RYX UDP")
printf '.. b before the flood: VmRSS %s kB, VmHWM %s kB\n' "$rss_before" "$hwm_before"

say "flood: $COUNT datagrams at b's main socket and $COUNT at its console, while a pings b"
bg a "$WORK/ping-during.out" "${PING[@]}" -i 0.2 -W 2 10.77.0.2
ping_pid=$BG_PID
started=$SECONDS
bg a "$WORK/flood-main.out" "$PYTHON" "$FAULT_DIR/flood.py" edge 192.0.2.12 $MAIN_PORT "$COUNT" "$COMMUNITY"
main_pid=$BG_PID
bg b "$WORK/flood-console.out" "$PYTHON" "$FAULT_DIR/flood.py" console 127.0.0.1 $EDGE_CONSOLE_PORT "$COUNT" "$COMMUNITY"
console_pid=$BG_PID
wait $main_pid || fail "the main-socket flood failed"
wait $console_pid || fail "the console flood failed"
# Keep the ping going a little past the flood, so the edge's backlog is worked off under it too.
sleep 2
kill -INT $ping_pid
wait $ping_pid || true
took=$((SECONDS - started))
read -r main_sent main_answers <"$WORK/flood-main.out"
read -r console_sent console_answers <"$WORK/flood-console.out"
handled=$(($(log_count b "### Rx RYX UDP") - rx_before))
during=$(loss_of "$WORK/ping-during.out")
printf '.. main socket: %s sent, %s handled by the edge (the rest overflowed the socket buffer), %s answered\n' \
    "$main_sent" "$handled" "$main_answers"
printf '.. console: %s sent, %s answers\n' "$console_sent" "$console_answers"
printf '.. ping during the %ss flood: %s%% lost\n' "$took" "$during"
[ "$main_sent" -eq "$COUNT" ] && [ "$console_sent" -eq "$COUNT" ] || fail "the flood did not go out in full"
[ "$handled" -ge $((COUNT / 10)) ] || fail "the edge handled only $handled datagrams of the flood; it proves little"
[ "$console_answers" -ge $((COUNT / 10)) ] || fail "the console answered only $console_answers datagrams"
[ -n "$during" ] && [ "$during" -lt 50 ] || fail "forwarding broke down during the flood (${during:-no}% loss)"

say "after the flood"
edge_alive b
run edge_console b
lost=$(echo_loss a 10.77.0.2 20 0.2)
[ "$lost" = 0 ] || fail "lost ${lost}% of the echoes after the flood"
stats=$(edge_console b) || fail "b's console does not answer after the flood"
pending=$(awk '$1 == "peers" {sub("pend:", "", $2); print $2}' <<<"$stats")
printf '.. b holds %s pending peers (half the PACKETs in the flood name a fresh source MAC; the table holds at most 1024)\n' "$pending"
[ "$pending" -gt 8 ] || fail "only $pending pending peers: the fresh source MACs never reached the table"
[ "$pending" -le 1024 ] || fail "the flood grew the pending table to $pending records"
rss_after=$(vm b VmRSS)
hwm_after=$(vm b VmHWM)
printf '.. b after the flood:  VmRSS %s kB (%+d), VmHWM %s kB (%+d)\n' "$rss_after" $((rss_after - rss_before)) \
    "$hwm_after" $((hwm_after - hwm_before))
# Flat: the receive paths work in fixed buffers; the pending records the flood may make (at most
# 1024), their copy in the data path's peer view, and a few pages of allocator or stdio slack is
# all (about 420 kB here). Built with AddressSanitizer each allocation also costs its redzones and
# shadow, about three times as much for the same records (1.2-1.5 MB here): the bound grows with it.
grow_bound=1024
ldd "$EDGE_BIN" 2>/dev/null | grep -q libasan && grow_bound=3072
[ $((rss_after - rss_before)) -le $grow_bound ] || fail "resident set grew by $((rss_after - rss_before)) kB"
[ $((hwm_after - hwm_before)) -le $grow_bound ] || fail "peak resident set grew by $((hwm_after - hwm_before)) kB"

pass "flood of $((2 * COUNT)) datagrams: forwarding kept up, memory flat"
