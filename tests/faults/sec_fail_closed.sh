#!/usr/bin/env bash
# Fail closed: two edges share a key schedule whose only key is not valid yet. Until it is, their
# frames are dropped and counted, never sent in clear: a packet socket on
# edge a's leg of the underlay sees no PACKET at all and never the marker text that a's host keeps
# sending to b through the overlay. Once the edges drop frames, the schedule is rewritten so that
# the key becomes valid a few seconds later and re-read (SIGHUP): from then on frames flow, every one
# of them encrypted. The window is set after the set-up, so its length never depends on how long
# the set-up took.
# A control run without any key shows that the capture does see clear text when there is some.
source "$(dirname "$0")/faultlib.sh"
fault_begin 14 50

MARKER="ryx-clear-text-marker-0451"
LEAD=5   # seconds from the rewritten schedule to the key's window

three_hosts
supernode_start sn

# capture NAME: starts the packet socket on a's leg of the bridge, output in WORK/capture-NAME.txt.
capture() {
    bg inet "$WORK/capture-$1.txt" "$PYTHON" "$FAULT_DIR/underlay_capture.py" i-a "$MARKER"
    CAPTURE_PID=$BG_PID
    wait_ready "capture $1 ready" grep -q '^ready' "$WORK/capture-$1.txt"
}

# marker_traffic: a's host sends the marker to b's overlay address every 0.2 s. A static neighbour
# entry lets the kernel hand the datagram to the edge at once, without waiting for ARP (which the
# dropping edge would never complete), so every one of them reaches the edge's outbound path.
marker_traffic() {
    run nsx a ip neigh replace 10.77.0.2 lladdr $MAC_B dev edge0 nud permanent
    bg a "$WORK/marker.out" "$PYTHON" -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    try:
        s.sendto(sys.argv[1].encode(), (sys.argv[2], 9))
    except OSError:
        pass
    time.sleep(0.2)
' "$MARKER" 10.77.0.2
    MARKER_PID=$BG_PID
}

stop_bg() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

say "control: without a key the marker crosses the underlay in clear, and the capture sees it"
capture control
start_edge a a 10.77.0.1 $MAC_A
start_edge b b 10.77.0.2 $MAC_B
marker_traffic
wait_ready "marker seen in clear" grep -q 'marker=1' "$WORK/capture-control.txt"
stop_bg "$MARKER_PID"
stop_bg "$CAPTURE_PID"
stop_edge a
stop_edge b

KEY=5_00112233445566778899aabbccddeeff8899aabbccddeeff0011223344556677
schedule() { printf '%d %d 2 %s\n' "$1" $(($1 + 86400)) "$KEY" >"$WORK/keys"; }
from=$(($(date +%s) + 86400))
schedule "$from"
say "keyed: the only key is valid from $from, a day from now"
capture keyed
start_edge a a 10.77.0.1 $MAC_A -K "$WORK/keys"
start_edge b b 10.77.0.2 $MAC_B -K "$WORK/keys"
edge_log_has a "until the first key becomes valid at" || fail "no start-up warning naming the first key's start"
wait_ready "both registered" sn_edges_at_least sn 2
marker_traffic

# nokey_drops NAME: the console's count of frames dropped for want of a valid key.
nokey_drops() {
    local out
    out=$(edge_console "$1") || return 1
    awk '$1 == "drops" {sub("nokey:", "", $2); print $2}' <<<"$out"
}
drops_above() {
    local v
    v=$(nokey_drops "$1") || return 1
    [ -n "$v" ] && [ "$v" -gt "$2" ]
}
wait_ready "edge a drops frames while no key is valid" drops_above a 5
edge_log_has a "No key is valid yet: " || fail "no warning about the dropped frames"

from=$(($(date +%s) + LEAD))
schedule "$from"
say "the key is valid from $from ($LEAD s from now)"
edge_reload a
edge_reload b
# An edge without a valid key looks again with every frame, so the key is taken once its window opens.
wait_for "$LEAD" "ping once the key is valid" ping_ok a 10.77.0.2
run ping_ok a 10.77.0.2 3 || fail "ping lost echoes with the key valid"
stop_bg "$MARKER_PID"
# The capture may lag behind on a busy machine: stopped once it has printed the encrypted frames.
wait_ready "the capture has seen encrypted PACKETs" grep -q 'transform=2 ' "$WORK/capture-keyed.txt"
stop_bg "$CAPTURE_PID"
run edge_console a

cap="$WORK/capture-keyed.txt"
clear=$(grep -c 'marker=1' "$cap" || true)
null=$(grep -c 'transform=1 ' "$cap" || true)
tf=$(grep -c 'transform=2 ' "$cap" || true)
early=$(awk -v f="$from" '$2 == "packet" && $1 < f {n++} END {print n + 0}' "$cap")
printf '.. keyed capture: %s PACKETs with Twofish, %s with the null transform, %s before %s, %s datagrams with the marker\n' \
    "$tf" "$null" "$early" "$from" "$clear"
[ "$clear" = 0 ] || fail "the marker crossed the underlay in clear"
[ "$null" = 0 ] || fail "$null PACKETs went out through the null transform"
[ "$early" = 0 ] || fail "$early PACKETs crossed the underlay before the key's window"
[ "$tf" -gt 0 ] || fail "no encrypted PACKET seen: the capture proved nothing"
drops=$(nokey_drops a)
printf '.. edge a dropped %s frames before its key became valid\n' "$drops"

pass "no clear text before the first key is valid, encrypted frames after"
