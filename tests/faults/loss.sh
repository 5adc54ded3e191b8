#!/usr/bin/env bash
# Underlay loss: PERCENT% of the UDP datagrams crossing the "Internet" bridge are dropped at random,
# in both directions, from before the first registration to the end. Under that loss the edges
# still register, the direct path still forms, pings get through at roughly the rate the loss
# allows, and a registration whose acknowledgements are all lost is retried and completes. Once
# the loss is lifted every ping is answered again.
#   loss.sh PERCENT
source "$(dirname "$0")/faultlib.sh"
PCT=${1:?usage: loss.sh PERCENT}
fault_begin 12 345

say "topology: supernode and two edges on one bridge that loses ${PCT}% of the UDP datagrams"
three_hosts
underlay_loss "$PCT"

say "start"
supernode_start sn
EDGE_VERBOSITY="-v -v"   # level 4: every REGISTER_SUPER sent and every fast retry is in the log
start_edge a a 10.77.0.1 $MAC_A
start_edge b b 10.77.0.2 $MAC_B
wait_for 30 "both edges registered despite the loss" sn_edges_at_least sn 2

say "the direct path forms under loss"
traffic a 10.77.0.2
wait_for 90 "a knows b as a direct peer" edge_knows a $MAC_B
wait_for 90 "b knows a as a direct peer" edge_knows b $MAC_A
p2p=$(edge_packets a p2p_tx)
wait_ready "a sends directly" packets_above a p2p_tx "$p2p"

say "pings under loss"
kill "$TRAFFIC_PID"
# An echo and its reply cross the bridge once each: the expected loss is 1 - (1 - p)^2.
expected=$((100 - (100 - PCT) * (100 - PCT) / 100))
lost=$(echo_loss a 10.77.0.2 60 0.2)
printf '.. lost %s%% of 60 echoes (expected about %s%%)\n' "$lost" "$expected"
[ -n "$lost" ] || fail "no ping statistics"
[ "$lost" -lt 100 ] || fail "no echo got through at ${PCT}% loss"
[ "$lost" -le $((expected * 2 + 15)) ] || fail "lost ${lost}% of the echoes, far more than ${PCT}% underlay loss explains"

say "every acknowledgement lost for a while: the registration is retried and completes"
sent=$(log_count a "send REGISTER_SUPER")
block acks-to-a ip saddr 192.0.2.1 ip daddr 192.0.2.11 udp sport $SN_PORT
# The block may land just after an acknowledgement: then the next regular attempt comes a full
# interval later (plus up to one 5 s wake of the loop). Only a give-up counted from the first
# acknowledgement the block drops is the block's doing; the random loss can end a round too.
drops_above() { [ "$(rule_drops "$1")" -gt "$2" ]; }
wait_for $((INTERVAL + 15)) "the block drops an acknowledgement to a" drops_above acks-to-a 0
gave_up=$(log_count a "Supernode not responding")
# Three unanswered attempts (the regular one and its fast retries) make the edge give up on the
# round and start over; that proves acknowledgements went missing while it kept asking. The two
# fast retries come 5 s apart and the give-up at the wake after those, with a margin for a loaded
# machine.
wait_for $((2 * INTERVAL + 10)) "a gives up a round of unanswered registrations" \
    log_count_above a "Supernode not responding" "$gave_up"
# The round that gave up may have begun before the block (its first attempt, or even its second
# when the random loss took that acknowledgement), so the attempts counted since the block prove
# little. What must follow a give-up is a new round, still under the block.
after_give_up=$(log_count a "send REGISTER_SUPER")
[ "$after_give_up" -gt "$sent" ] || fail "a did not retry its registration"
wait_for $((INTERVAL + 15)) "a starts a new round of registrations" \
    log_count_above a "send REGISTER_SUPER" "$after_give_up"
# Counted while blocked, so an acknowledgement that slipped through before the block is not
# taken for the recovery below.
acks=$(log_count a "Rx REGISTER_SUPER_ACK")
unblock acks-to-a
# Each new attempt still crosses 20% loss both ways; give it several tries.
wait_for $((3 * INTERVAL)) "a is acknowledged again" log_count_above a "Rx REGISTER_SUPER_ACK" "$acks"
run sn_console sn edges
sn_edges_at_least sn 2 || fail "the supernode lost an edge"
printf '.. the loss rules dropped %s datagrams, %s of them from the supernode\n' \
    "$(($(rule_drops loss) + $(rule_drops loss-from-sn)))" "$(rule_drops loss-from-sn)"

say "loss lifted: pings recover completely"
clear_loss
wait_ready "an echo gets through" ping_ok a 10.77.0.2
lost=$(echo_loss a 10.77.0.2 10 0.2)
[ "$lost" = 0 ] || fail "still losing ${lost}% of the echoes without underlay loss"
edge_alive a
edge_alive b
run edge_console a

pass "${PCT}% underlay loss"
