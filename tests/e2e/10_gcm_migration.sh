#!/usr/bin/env bash
# AES-GCM: two edges sharing a key schedule move from Twofish to AES-GCM while a ping runs; one
# captured datagram is opened by Python's AES-GCM from the documented layout alone; and a null
# PACKET injected from a third namespace reaches neither edge's TAP device once they hold AES-GCM
# keys, while the same injection does reach an edge that has only a Twofish key (the control that
# shows the injection itself works).
source "$(dirname "$0")/lib.sh"
e2e_begin 17 130
"$PYTHON" -c 'import cryptography' 2>/dev/null || skip "python3-cryptography not installed"
TOOL=$E2E_DIR/gcm_tool.py
declare -A LISTEN_PID=()

say "topology: supernode, edges a and b (key schedule), c (Twofish only), x (a stranger)"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12
host_on_internet c 192.0.2.13
host_on_internet x 192.0.2.66
supernode_start sn
SN=192.0.2.1:$SN_PORT

# The edges start on a schedule whose keys are all a day away: a Twofish key (SA 9) and the AES-GCM
# key (SA 2). Once they are up and registered, the schedule gains the Twofish key SA 1 until a
# while after the AES-GCM window, and the AES-GCM window moves to 25 s from then; the edges re-read
# it (SIGHUP). So the window is set after the set-up, and the time the set-up takes never eats into
# it. Whether an edge sent with AES-GCM before its window is told from the time stamps of the
# edge's own log.
TF_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
GCM_KEY=8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677
FAR_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
keyfile="$WORK/keys.txt"
far=$(($(date +%s) + 86400))
schedule() {   # schedule GCM_FROM [TF_UNTIL]: with TF_UNTIL, also the Twofish key SA 1 until then
    local now
    now=$(date +%s)
    {
        printf '%d %d 2 9_%s\n' "$far" $((far + 86400)) "$FAR_KEY"
        [ -z "${2:-}" ] || printf '%d %d 2 1_%s\n' $((now - 60)) "$2" "$TF_KEY"
        printf '%d %d 4 2_%s\n' "$1" $((far + 86400)) "$GCM_KEY"
    } >"$keyfile"
    printf 'key schedule: Twofish SA 1 until %s, AES-GCM SA 2 from %s (now %s)\n' "${2:-none}" "$1" "$now"
}
schedule "$far"

edge_start a a -d edge0 -a 10.78.0.1 -c gcm-mig -l $SN -m 02:78:00:00:00:01 -p 7001 -i 10 -K "$keyfile"
edge_start b b -d edge0 -a 10.78.0.2 -c gcm-mig -l $SN -m 02:78:00:00:00:02 -p 7002 -i 10 -K "$keyfile"
edge_start c c -d edge0 -a 10.78.0.3 -c gcm-mig -l $SN -m 02:78:00:00:00:03 -p 7003 -i 10 -k only-twofish
wait_ready "three registered" sn_edges_at_least sn 3
# The AES-GCM window opens 25 s from now, times the load factor, so that the re-reads and the first
# echo (readiness waits) come before it on a busy machine too; Twofish is accepted for 20 s more,
# time enough for both edges to re-choose (every 11 s). The waits below allow for the longer lead:
# 36 s and a readiness bound are at least 25 s times the factor and 11 s.
now=$(date +%s)
gcm_from=$((now + 25 * RYX_LOAD_FACTOR))
tf_until=$((gcm_from + 20))
schedule "$gcm_from" "$tf_until"
edge_reload a
edge_reload b
wait_ready "ping with Twofish" ping_ok a 10.78.0.2
reply=$(edge_console a)
reply_has "$reply" -F "trans:gcm" || fail "edge a holds an AES-GCM key but shows no trans:gcm line"
reply=$(edge_console c)
reply_has "$reply" -F "gcm" && fail "edge c has no AES-GCM key but shows AES-GCM lines"

say "ping across the switch to AES-GCM"
# Until both edges send with AES-GCM and a few more echoes have come back, while Twofish is still
# accepted on both sides.
bg_ping a 10.78.0.2
ping_from=$(date +%s)
((ping_from < gcm_from)) || fail "the re-read and the first echo took until $ping_from, past the window at $gcm_from"
# The AES-GCM window opens 25 s (times the load factor) after the schedule was rewritten, and each
# edge re-chooses at least every 11 s.
wait_for 36 "edge a sends with AES-GCM" edge_log_has a "Chose new tx_transop_idx=3"
wait_for 36 "edge b sends with AES-GCM" edge_log_has b "Chose new tx_transop_idx=3"
replies=$(bg_ping_replies)
wait_ready "ten more echoes with AES-GCM" bg_ping_replies_above $((replies + 9))
loss=$(bg_ping_loss)
[ -n "$loss" ] || fail "could not run ping"
printf 'loss across the switch: %s%%\n' "$loss"
for n in a b; do
    t=$(edge_log_time $n "Chose new tx_transop_idx=3")
    printf 'edge %s sends with AES-GCM from %s (window from %s)\n' "$n" "$t" "$gcm_from"
    ((t >= gcm_from)) || fail "edge $n sent with AES-GCM at $t, before its window at $gcm_from"
done
[ "$loss" -le 5 ] || fail "ping lost $loss% across the switch to AES-GCM"
[ "$(transform_count b gcm rx)" -gt 0 ] || fail "edge b received nothing with AES-GCM"
[ "$(transform_count a gcm rx)" -gt 0 ] || fail "edge a received nothing with AES-GCM"

say "one captured datagram, opened independently"
bg_ping a 10.78.0.2
run nsx b "$PYTHON" "$TOOL" decrypt wan "$GCM_KEY" "$READY_SECS" || fail "the captured datagram did not open from the documented layout"
run kill "$BG_PING_PID"

say "a null PACKET from a stranger, after the Twofish window"
clock_past() { [ "$(date +%s)" -gt "$1" ]; }
wait_for 45 "the Twofish window is over" clock_past "$tf_until"
# The listeners run until they are stopped below, once both edges have refused the injection (at
# most READY_SECS): a listener that ended early would prove nothing. Started with ip netns exec
# directly, so that $! is the listener itself.
for target in a b c; do
    ip netns exec "$(ns "$target")" "$PYTHON" "$TOOL" listen 9999 "$READY_SECS" "$WORK/listen-$target.out" &
    track $!
    LISTEN_PID[$target]=$!
done
listeners_ready() { grep -q listening "$WORK/listen-a.out" && grep -q listening "$WORK/listen-b.out" &&
    grep -q listening "$WORK/listen-c.out"; }
wait_ready "listeners ready" listeners_ready
# The control: the Twofish-only edge takes the null PACKET, as every edge without AES-GCM keys does.
run nsx x "$PYTHON" "$TOOL" inject 192.0.2.13 7003 gcm-mig 02:78:00:00:00:03 10.78.0.3 9999 INJECTED-C
wait_ready "the control injection reached edge c's host" grep -q INJECTED-C "$WORK/listen-c.out"
# Straight to each edge's socket, as a stranger on the path could.
run nsx x "$PYTHON" "$TOOL" inject 192.0.2.11 7001 gcm-mig 02:78:00:00:00:01 10.78.0.1 9999 INJECTED-A
run nsx x "$PYTHON" "$TOOL" inject 192.0.2.12 7002 gcm-mig 02:78:00:00:00:02 10.78.0.2 9999 INJECTED-B
wait_ready "edge a refused the null PACKET" edge_log_has a "handle_PACKET transform 1 refused"
wait_ready "edge b refused the null PACKET" edge_log_has b "handle_PACKET transform 1 refused"
kill -TERM "${LISTEN_PID[a]}" "${LISTEN_PID[b]}" "${LISTEN_PID[c]}" 2>/dev/null || true
wait "${LISTEN_PID[a]}" "${LISTEN_PID[b]}" "${LISTEN_PID[c]}" 2>/dev/null || true
for target in a b; do
    if grep -q INJECTED "$WORK/listen-$target.out"; then fail "a null PACKET reached edge $target's TAP device"; fi
    reply=$(edge_console "$target")
    printf '%s\n' "$reply"
    reply_has "$reply" -E "refused:[1-9]" || fail "edge $target did not count the refused PACKETs"
done
run ping_ok a 10.78.0.2 3 || fail "ping failed on AES-GCM"

pass "Twofish to AES-GCM during a ping, an independent decryption, and a refused injection"
