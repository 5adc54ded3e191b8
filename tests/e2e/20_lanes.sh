#!/usr/bin/env bash
# Two edges carrying their frames on four lanes each (RYX_LANES=4), null, Twofish and AES-GCM:
#  0. the fixed probe frames give the one-frame path's datagrams, each byte for byte (the frames
#     of different flows may leave in another order, those of one flow never);
#  1. pings and eight TCP flows both ways all arrive; eight UDP flows arrive in order, flow by flow;
#  2. more than one lane carried the frames (the lanes' threads used CPU time);
#  3. the console's counters, summed from the lanes, agree with themselves and with the peer's;
#  4. SIGTERM stops both edges cleanly.
source "$(dirname "$0")/lib.sh"
e2e_begin 40 60
command -v iperf3 >/dev/null || skip "iperf3 not installed"

say "0. the probe frames on four lanes and on the one-frame path"
PROBE="$E2E_DIR/frame_probe.py"
PROBE_PORT=7999
probe_run() {   # probe_run MODE -> datagrams in $WORK/probe-MODE.hex
    local mode=$1 n="p$1" out="$WORK/probe-$1.hex"
    ns_add "$n"
    printf '+ (in %s, background) frame_probe.py record %s\n' "$(ns "$n")" "$PROBE_PORT"
    ip netns exec "$(ns "$n")" "$PYTHON" "$PROBE" record "$PROBE_PORT" $((3 * RYX_LOAD_FACTOR)) \
        $((2 * READY_SECS)) >"$out" &
    local rec=$!
    track $rec
    wait_ready "recorder ready" grep -q ready "$out"
    if [ "$mode" = plain ]; then export RYX_PLAIN_PATH=1; else export RYX_LANES=4; fi
    EDGE_VERBOSITY="" edge_start "e$n" "$n" -d edge0 -a 10.98.0.1 -c probe -l 127.0.0.1:$PROBE_PORT \
        -m 02:98:00:00:00:01
    unset RYX_PLAIN_PATH RYX_LANES
    run nsx "$n" "$PYTHON" "$PROBE" inject edge0 10.98.0.1
    wait "$rec" || fail "recorder in $n failed"
    sed -i '/^ready$/d' "$out"
    printf '%s: %s datagrams\n' "$mode" "$(wc -l <"$out")"
}
probe_run lanes
probe_run plain
edge_log_has eplanes "4 lanes: a TAP queue and a socket each" || fail "the probe edge did not start its lanes"
[ "$(wc -l <"$WORK/probe-lanes.hex")" -eq 77 ] || fail "the edge on lanes sent $(wc -l <"$WORK/probe-lanes.hex") datagrams, not 77"
cmp <(sort "$WORK/probe-lanes.hex") <(sort "$WORK/probe-plain.hex") || fail "the datagrams on lanes differ"

make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.10
host_on_internet b 192.0.2.11
supernode_start sn
SN=192.0.2.1:$SN_PORT
EDGE_VERBOSITY=""   # per-frame log lines would serialise the lanes on the log
GCM_KEY=8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677
keyfile="$WORK/keys.txt"
printf '%d %d 4 2_%s\n' $(($(date +%s) - 60)) $(($(date +%s) + 86400)) "$GCM_KEY" >"$keyfile"

# iperf_json CLIENT_NS SERVER_ADDR ARGS...: the client's JSON, bounded by a readiness wait.
iperf_json() {
    local n=$1 addr=$2
    shift 2
    nsx "$n" timeout "$READY_SECS" iperf3 -c "$addr" -J "$@"
}
# tcp_check BYTES: the run ended well with every flow carrying data (TCP itself sees that nothing is
# lost; what the receiver counts at the end leaves out what was still in flight); prints
# retransmits and Mbit/s.
tcp_check() {
    "$PYTHON" -c '
import json, sys
e = json.load(sys.stdin)["end"]
assert e["sum_sent"]["bytes"] >= int(sys.argv[1]), "sent %d bytes" % e["sum_sent"]["bytes"]
for s in e["streams"]:
    got = s["receiver"]["bytes"]
    assert got > int(sys.argv[1]) // 64, "a flow received only %d bytes" % got
print(e["sum_sent"].get("retransmits", 0), int(e["sum_received"]["bits_per_second"] / 1e6))' "$1"
}
# udp_check: no stream received a datagram out of order; prints datagrams and lost.
udp_check() {
    "$PYTHON" -c '
import json, sys
j = json.load(sys.stdin)
for s in j["end"]["streams"]:
    u = s["udp"]
    assert u.get("out_of_order", 0) == 0, "stream %s: %d datagrams out of order" % (u["socket"], u["out_of_order"])
print(j["end"]["sum"]["packets"], j["end"]["sum"]["lost_packets"])'
}
# lane_threads_busy PID: how many of the edge's outbound lane threads used CPU time.
lane_threads_busy() {
    local t busy=0
    for t in /proc/"$1"/task/*; do
        grep -q '^ryx-lane[0-9]*-out$' "$t/comm" 2>/dev/null || continue
        # utime and stime: fields 14 and 15, after the name in parentheses
        awk '{sub(/.*\) /, ""); exit !($12 + $13 > 0)}' "$t/stat" && busy=$((busy + 1))
    done
    echo "$busy"
}
# counters NAME: "super_tx super_rx p2p_tx p2p_rx tx rx" with the transform's frames.
counters() {
    local f out=""
    for f in super_tx super_rx p2p_tx p2p_rx; do out+="$(edge_packets "$1" $f) "; done
    printf '%s%s %s\n' "$out" "$(transform_count "$1" "$2" tx)" "$(transform_count "$1" "$2" rx)"
}

i=0
for tf in null twofish gcm; do
    i=$((i + 1))
    key=() row=null
    case $tf in
    twofish) key=(-k e2e-lanes-key) row=tf ;;
    gcm) key=(-K "$keyfile") row=gcm ;;
    esac
    say "$tf"
    export RYX_LANES=4
    edge_start "a$tf" a -d "l$tf" -a 10.97.$i.1 -c "lanes$tf" -l $SN -m 02:97:00:00:0$i:01 "${key[@]}"
    edge_start "b$tf" b -d "l$tf" -a 10.97.$i.2 -c "lanes$tf" -l $SN -m 02:97:00:00:0$i:02 "${key[@]}"
    unset RYX_LANES
    for e in "a$tf" "b$tf"; do
        edge_log_has "$e" "4 lanes: a TAP queue and a socket each" || fail "$e: no lanes started"
    done
    wait_ready "$tf: ping a -> b" ping_ok a 10.97.$i.2
    wait_ready "$tf: the direct path" edge_knows "a$tf" 02:97:00:00:0$i:02
    run ping_ok a 10.97.$i.2 10 || fail "$tf: pings lost"
    run ping_ok b 10.97.$i.1 10 || fail "$tf: pings lost the other way"

    ip netns exec "$(ns b)" iperf3 -s -p 5201 >"$WORK/iperf-$tf.log" 2>&1 &
    server=$!
    track $server
    wait_ready "iperf3 server" nsx b sh -c 'ss -ltn | grep -q ":5201 "'
    r=$(iperf_json a 10.97.$i.2 -P 8 -n 128M | tcp_check $((128 << 20))) || fail "$tf: TCP a -> b lost data"
    printf '%s TCPx8 a -> b: retransmits, Mbit/s: %s\n' "$tf" "$r"
    r=$(iperf_json a 10.97.$i.2 -P 8 -n 128M -R | tcp_check $((128 << 20))) || fail "$tf: TCP b -> a lost data"
    printf '%s TCPx8 b -> a: retransmits, Mbit/s: %s\n' "$tf" "$r"
    # UDP at a rate the path carries on any machine: order, not loss, is the point.
    r=$(iperf_json a 10.97.$i.2 -u -P 8 -b 20M -l 1200 -n 4M | udp_check) || fail "$tf: UDP out of order"
    printf '%s UDPx8 a -> b: datagrams, lost: %s\n' "$tf" "$r"
    busy=$(lane_threads_busy "${EDGE_PID[a$tf]}")
    printf '%s: %s outbound lanes of a carried frames\n' "$tf" "$busy"
    [ "$busy" -ge 2 ] || fail "$tf: the frames of eight flows stayed on $busy lane"

    # Quiet now: what a sent, b received, and each edge's transform saw each datagram once.
    run kill -TERM "$server"
    wait "$server" 2>/dev/null || true
    # The edges still send now and then (neighbour discovery, keepalives): a frame on its way has
    # its transform's count and not yet its path's for a moment, so the counts are read until they
    # agree. A frame counted twice or never keeps them apart, and the wait fails.
    counts_agree() {
        read -r a_stx a_srx a_ptx a_prx a_tx a_rx <<<"$(counters "a$tf" $row)"
        read -r b_stx b_srx b_ptx b_prx b_tx b_rx <<<"$(counters "b$tf" $row)"
        [ $((a_stx + a_ptx)) -eq "$a_tx" ] && [ $((b_stx + b_ptx)) -eq "$b_tx" ] &&
            [ $((a_srx + a_prx)) -eq "$a_rx" ] && [ $((b_srx + b_prx)) -eq "$b_rx" ]
    }
    wait_for 1 "$tf: each edge's path counts and transform counts agree, sending and receiving" counts_agree
    printf 'a: super %s,%s p2p %s,%s %s %s,%s\nb: super %s,%s p2p %s,%s %s %s,%s\n' "$a_stx" "$a_srx" "$a_ptx" \
        "$a_prx" "$tf" "$a_tx" "$a_rx" "$b_stx" "$b_srx" "$b_ptx" "$b_prx" "$tf" "$b_tx" "$b_rx"
    [ "$a_ptx" -gt 50000 ] || fail "$tf: a counted $a_ptx direct datagrams sent"
    # Datagrams may be lost between the two (a full socket: TCP sends them again), never made up.
    # How many a receiving socket drops depends on how the machine runs the receiver: at most 1 %
    # on an idle one, 10 % on a loaded one (3 % was seen on two busy CPUs). Frames a lane loses
    # itself would go far past either: a lane's share of eight flows is a quarter.
    kept=$((RYX_LOAD_FACTOR > 1 ? 90 : 99))
    [ "$b_prx" -le "$a_ptx" ] && [ $((b_prx * 100)) -ge $((a_ptx * kept)) ] ||
        fail "$tf: b received $b_prx direct datagrams of the $a_ptx a sent"
    [ "$a_prx" -le "$b_ptx" ] && [ $((a_prx * 100)) -ge $((b_ptx * kept)) ] ||
        fail "$tf: a received $a_prx direct datagrams of the $b_ptx b sent"

    run kill -TERM "${EDGE_PID[a$tf]}" "${EDGE_PID[b$tf]}"
    wait "${EDGE_PID[a$tf]}" || fail "$tf: edge a did not stop cleanly"
    wait "${EDGE_PID[b$tf]}" || fail "$tf: edge b did not stop cleanly"
done

pass "four lanes: every flow whole and in order, counters summed right, clean stop"
