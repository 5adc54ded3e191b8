#!/usr/bin/env bash
# Twofish: two edges with the same -k key talk (and the frames really go through Twofish); two
# edges with different keys receive each other's frames but cannot make sense of them, and say so
# in their logs; and two edges sharing a key schedule file keep talking while their keys roll from
# one SA to the next.
source "$(dirname "$0")/lib.sh"
e2e_begin

say "topology: supernode and six edges on one bridge (three communities)"
make_internet
host_on_internet sn 192.0.2.1
for h in a b c d e f; do host_on_internet "$h" "192.0.2.$((10 + $(printf '%d' "'$h") - 96))"; done
supernode_start sn
SN=192.0.2.1:$SN_PORT

say "same key on both sides"
edge_start a a -d edge0 -a 10.77.0.1 -c tf-same -l $SN -m 02:77:00:00:01:01 -i 10 -k e2e-shared-secret
edge_start b b -d edge0 -a 10.77.0.2 -c tf-same -l $SN -m 02:77:00:00:01:02 -i 10 -k e2e-shared-secret
wait_for 15 "both registered" sn_edges_at_least sn 2
wait_for 10 "ping with the same key" ping_ok a 10.77.0.2
run ping_ok a 10.77.0.2 3 || fail "ping with the same key lost echoes"
run edge_console a
[ "$(transform_count a tf tx)" -gt 0 ] || fail "edge a sent nothing with Twofish"
[ "$(transform_count b tf rx)" -gt 0 ] || fail "edge b received nothing with Twofish"
[ "$(transform_count a null tx)" -eq 0 ] || fail "edge a sent frames in clear although it has a key"
edge_log_has b "decrypt to garbage" && fail "edge b calls frames under the shared key garbage"

say "different keys"
edge_start c c -d edge0 -a 10.77.1.1 -c tf-diff -l $SN -m 02:77:00:00:02:01 -i 10 -k the-first-key
edge_start d d -d edge0 -a 10.77.1.2 -c tf-diff -l $SN -m 02:77:00:00:02:02 -i 10 -k another-key
wait_for 15 "both registered" sn_edges_at_least sn 4
loss=$(ping_loss c 10.77.1.2 4 0.5)
[ -n "$loss" ] || fail "could not run ping"
printf 'loss with different keys: %s%%\n' "$loss"
[ "$loss" = 100 ] || fail "edges with different keys understood each other (loss $loss%)"
run edge_console d
# The frames did arrive and were decrypted, into garbage that the host ignored.
[ "$(transform_count d tf rx)" -gt 0 ] || fail "edge d received nothing, so the test proved nothing"
edge_log_has d "decrypt to garbage (" || fail "edge d did not report frames under another key"

say "key schedule rolling from SA 1 to SA 2 during the test"
now=$(date +%s)
roll=$((now + 20))
keyfile="$WORK/keys.txt"
{
    printf '%d %d 2 1_%s\n' $((now - 60)) "$roll" 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
    printf '%d %d 2 2_%s\n' $((roll + 1)) $((now + 3600)) f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f
} >"$keyfile"
printf 'key schedule: SA 1 until %s, SA 2 from %s (now %s)\n' "$roll" $((roll + 1)) "$now"
edge_start e e -d edge0 -a 10.77.2.1 -c tf-roll -l $SN -m 02:77:00:00:03:01 -i 10 -K "$keyfile"
edge_start f f -d edge0 -a 10.77.2.2 -c tf-roll -l $SN -m 02:77:00:00:03:02 -i 10 -K "$keyfile"
wait_for 15 "both registered" sn_edges_at_least sn 6
wait_for 10 "ping with SA 1" ping_ok e 10.77.2.2
edge_log_has e "transop_tf choosing tx_sa=1 " || fail "edge e did not start on SA 1"
edge_log_has e "transop_tf choosing tx_sa=2 " && fail "edge e was on SA 2 before the roll"
# Ping across the roll: the window of SA 1 ends about 20 s in, and each edge re-chooses its key at
# least every 15 s, so 40 s of pings cover the change on both sides.
loss=$(ping_loss e 10.77.2.2 80 0.5)
[ -n "$loss" ] || fail "could not run ping"
printf 'loss across the roll: %s%%\n' "$loss"
edge_log_has e "transop_tf choosing tx_sa=2 " || fail "edge e never moved to SA 2"
edge_log_has f "transop_tf choosing tx_sa=2 " || fail "edge f never moved to SA 2"
[ "$loss" -le 5 ] || fail "ping lost $loss% across the key roll"
run ping_ok e 10.77.2.2 3 || fail "ping failed on SA 2"
for n in e f; do edge_log_has $n "decrypt to garbage" && fail "edge $n calls frames across the key roll garbage"; done
run edge_console e

pass "Twofish with one key, with different keys and with a rolling key schedule"
