#!/usr/bin/env bash
# Twofish: two edges with the same -k key talk (and the frames really go through Twofish); two
# edges with different keys receive each other's frames but cannot make sense of them, and say so
# in their logs; and two edges sharing a key schedule file keep talking while their keys roll from
# one SA to the next.
source "$(dirname "$0")/lib.sh"
e2e_begin 17 90

say "topology: supernode and six edges on one bridge (three communities)"
make_internet
host_on_internet sn 192.0.2.1
for h in a b c d e f; do host_on_internet "$h" "192.0.2.$((10 + $(printf '%d' "'$h") - 96))"; done
supernode_start sn
SN=192.0.2.1:$SN_PORT

say "same key on both sides"
edge_start a a -d edge0 -a 10.77.0.1 -c tf-same -l $SN -m 02:77:00:00:01:01 -i 10 -k e2e-shared-secret
edge_start b b -d edge0 -a 10.77.0.2 -c tf-same -l $SN -m 02:77:00:00:01:02 -i 10 -k e2e-shared-secret
wait_ready "both registered" sn_edges_at_least sn 2
wait_ready "ping with the same key" ping_ok a 10.77.0.2
run ping_ok a 10.77.0.2 3 || fail "ping with the same key lost echoes"
run edge_console a
[ "$(transform_count a tf tx)" -gt 0 ] || fail "edge a sent nothing with Twofish"
[ "$(transform_count b tf rx)" -gt 0 ] || fail "edge b received nothing with Twofish"
[ "$(transform_count a null tx)" -eq 0 ] || fail "edge a sent frames in clear although it has a key"
edge_log_has b "decrypt to garbage" && fail "edge b calls frames under the shared key garbage"

say "different keys"
edge_start c c -d edge0 -a 10.77.1.1 -c tf-diff -l $SN -m 02:77:00:00:02:01 -i 10 -k the-first-key
edge_start d d -d edge0 -a 10.77.1.2 -c tf-diff -l $SN -m 02:77:00:00:02:02 -i 10 -k another-key
wait_ready "both registered" sn_edges_at_least sn 4
loss=$(ping_loss c 10.77.1.2 4 0.5)
[ -n "$loss" ] || fail "could not run ping"
printf 'loss with different keys: %s%%\n' "$loss"
[ "$loss" = 100 ] || fail "edges with different keys understood each other (loss $loss%)"
run edge_console d
# The frames did arrive and were decrypted, into garbage that the host ignored.
[ "$(transform_count d tf rx)" -gt 0 ] || fail "edge d received nothing, so the test proved nothing"
edge_log_has d "decrypt to garbage (" || fail "edge d did not report frames under another key"

say "key schedule rolling from SA 1 to SA 2 during the test"
# The edges start on a schedule whose only key (SA 9) is a day away, so they hold no valid key yet;
# once both are up and registered, the schedule gains SA 1 until the roll and SA 2 after it, and
# the edges re-read it (SIGHUP). The roll is thus set after the set-up, and the time the set-up
# takes never eats into the window. (A re-read adds keys; a key already held keeps its window.)
keyfile="$WORK/keys.txt"
SA9=9_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
SA1=1_000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
SA2=2_f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f
far=$(($(date +%s) + 86400))
schedule() {   # schedule [ROLL]: SA 9 a day away; with ROLL also SA 1 until ROLL, SA 2 from the second after
    local now
    now=$(date +%s)
    {
        printf '%d %d 2 %s\n' "$far" $((far + 86400)) "$SA9"
        [ -z "${1:-}" ] || printf '%d %d 2 %s\n%d %d 2 %s\n' $((now - 60)) "$1" "$SA1" $(($1 + 1)) $((far + 86400)) "$SA2"
    } >"$keyfile"
    [ -z "${1:-}" ] || printf 'key schedule: SA 1 until %s, SA 2 from %s (now %s)\n' "$1" $(($1 + 1)) "$now"
}
schedule
edge_start e e -d edge0 -a 10.77.2.1 -c tf-roll -l $SN -m 02:77:00:00:03:01 -i 10 -K "$keyfile"
edge_start f f -d edge0 -a 10.77.2.2 -c tf-roll -l $SN -m 02:77:00:00:03:02 -i 10 -K "$keyfile"
wait_ready "both registered" sn_edges_at_least sn 6
# SA 1 lasts 20 s, times the load factor: the re-reads and the first echo (readiness waits) come
# before the roll on a busy machine too. The wait for SA 2 below allows for that (35 s and a
# readiness bound, at least 20 s times the factor and the 15 s of a re-choice).
roll=$(($(date +%s) + 20 * RYX_LOAD_FACTOR))
schedule "$roll"
edge_reload e
edge_reload f
wait_ready "ping with SA 1" ping_ok e 10.77.2.2
edge_log_has e "transop_tf choosing tx_sa=1 " || fail "edge e did not start on SA 1"
# A ping across the roll, until both edges send with SA 2 and a few more echoes have come back.
bg_ping e 10.77.2.2
ping_from=$(date +%s)
((ping_from < roll)) || fail "the re-read and the first echo took until $ping_from, past the roll at $roll"
# The window of SA 1 ends 20 s (times the load factor) after the schedule was rewritten, and each
# edge re-chooses its key at least every 15 s.
wait_for 35 "edge e moves to SA 2" edge_log_has e "transop_tf choosing tx_sa=2 "
wait_for 35 "edge f moves to SA 2" edge_log_has f "transop_tf choosing tx_sa=2 "
replies=$(bg_ping_replies)
wait_ready "ten more echoes on SA 2" bg_ping_replies_above $((replies + 9))
loss=$(bg_ping_loss)
[ -n "$loss" ] || fail "could not run ping"
printf 'loss across the roll: %s%%\n' "$loss"
for n in e f; do
    t=$(edge_log_time $n "transop_tf choosing tx_sa=1 ")
    ((t <= roll)) || fail "edge $n chose SA 1 at $t, after its window ended at $roll"
    t=$(edge_log_time $n "transop_tf choosing tx_sa=2 ")
    printf 'edge %s moved to SA 2 at %s (roll at %s)\n' "$n" "$t" "$roll"
    ((t > roll)) || fail "edge $n was on SA 2 at $t, before the roll at $roll"
done
[ "$loss" -le 5 ] || fail "ping lost $loss% across the key roll"
run ping_ok e 10.77.2.2 3 || fail "ping failed on SA 2"
for n in e f; do edge_log_has $n "decrypt to garbage" && fail "edge $n calls frames across the key roll garbage"; done
run edge_console e

pass "Twofish with one key, with different keys and with a rolling key schedule"
