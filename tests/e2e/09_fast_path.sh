#!/usr/bin/env bash
# The batched, offloaded data path against the one-frame path (RYX_PLAIN_PATH=1):
#  1. the same frames, written into each edge's TAP device by the host's stack (TCP super-frames
#     and open checksums included, which only the batched edge receives as such), give the same
#     PACKET datagrams in the same order; with Twofish the same lengths and clear headers;
#  2. an edge on each path talk to each other, null and Twofish: ping and TCP both ways;
#  3. while TCP runs at full rate between two batched edges, registration keeps its interval and
#     the console answers.
source "$(dirname "$0")/lib.sh"
e2e_begin 24 110
command -v iperf3 >/dev/null || skip "iperf3 not installed"
PROBE="$E2E_DIR/frame_probe.py"
PROBE_PORT=7999
KEY=e2e-fast-path-key

say "1. same frames, same datagrams"
probe_run() {   # probe_run MODE TRANSFORM -> datagrams in $WORK/probe-MODE-TRANSFORM.hex
    local mode=$1 tf=$2 n="p$1$2" out="$WORK/probe-$1-$2.hex" key=()
    [ "$tf" = twofish ] && key=(-k "$KEY")
    ns_add "$n"
    # The first probe frame may take a readiness wait to come (the edge starts meanwhile); after
    # it the recorder ends once 3 s pass without another, longer on a loaded machine: a gap only
    # ends the recording early, it never lets a missing datagram pass.
    printf '+ (in %s, background) frame_probe.py record %s\n' "$(ns "$n")" "$PROBE_PORT"
    ip netns exec "$(ns "$n")" "$PYTHON" "$PROBE" record "$PROBE_PORT" $((3 * RYX_LOAD_FACTOR)) \
        $((2 * READY_SECS)) >"$out" &
    local rec=$!
    track $rec
    wait_ready "recorder ready" grep -q ready "$out"
    # The batched edge at the default verbosity, where its transforms run on three workers; the
    # plain one logs every frame.
    local verbosity=-v
    if [ "$mode" = plain ]; then export RYX_PLAIN_PATH=1; else verbosity="" && export RYX_WORKERS=3; fi
    EDGE_VERBOSITY=$verbosity edge_start "e$n" "$n" -d edge0 -a 10.98.0.1 -c probe -l 127.0.0.1:$PROBE_PORT \
        -m 02:98:00:00:00:01 "${key[@]}"
    unset RYX_PLAIN_PATH RYX_WORKERS
    run nsx "$n" "$PYTHON" "$PROBE" inject edge0 10.98.0.1
    wait "$rec" || fail "recorder in $n failed"
    sed -i '/^ready$/d' "$out"
    printf '%s %s: %s datagrams\n' "$mode" "$tf" "$(wc -l <"$out")"
}
for tf in null twofish; do
    probe_run fast $tf
    probe_run plain $tf
done
edge_log_has epfastnull "TAP offloads csum tso4 tso6" || fail "the batched edge did not get the TAP offloads"
edge_log_has epfastnull "uso4 uso6" || fail "the batched edge did not get UDP segmentation from its TAP device"
edge_log_has epfasttwofish "3 workers" || fail "the batched edge did not start its workers"
edge_log_has epplainnull "Batched data path" && fail "the plain edge ran the batched path"
# 8 frames, 1 with an open checksum, TCP super-frames of 9, 4 and 7 segments, UDP super-frames of
# 4 and 4 datagrams, a burst of 40; the multicast and the routed frame are dropped on both paths.
want=77
[ "$(wc -l <"$WORK/probe-fast-null.hex")" -eq $want ] || fail "batched edge sent $(wc -l <"$WORK/probe-fast-null.hex") datagrams, not $want"
cmp "$WORK/probe-fast-null.hex" "$WORK/probe-plain-null.hex" ||
    { diff "$WORK/probe-fast-null.hex" "$WORK/probe-plain-null.hex" | head -20 || true; fail "null: the datagrams differ"; }
# Twofish: the leading random word changes the ciphertext, nothing else may differ: the headers
# (PACKET, clear Ethernet header, version and SA) and every length.
cut_tf() { awk '{print length($0), substr($0, 1, 82)}' "$1"; }
[ "$(wc -l <"$WORK/probe-fast-twofish.hex")" -eq $want ] || fail "batched Twofish edge sent the wrong number of datagrams"
[ "$(cut_tf "$WORK/probe-fast-twofish.hex")" = "$(cut_tf "$WORK/probe-plain-twofish.hex")" ] ||
    fail "Twofish: headers or lengths differ"

say "2. a batched edge and a plain edge talk to each other"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.10
host_on_internet b 192.0.2.11
supernode_start sn
SN=192.0.2.1:$SN_PORT
# A fixed amount (8 MB) rather than a fixed time, so a busy machine makes the run longer instead of
# leaving too little data to tell whether TCP works; bounded by a readiness wait.
iperf_retr() {   # iperf_retr CLIENT_NS SERVER_ADDR [REVERSE]: prints retransmits; fails without data
    local json
    json=$(nsx "$1" timeout "$READY_SECS" iperf3 -c "$2" -n 8M -J ${3:+-R}) || { printf '%s\n' "$json" | tail -5; return 1; }
    "$PYTHON" -c 'import json,sys; e=json.load(sys.stdin)["end"]; assert e["sum_received"]["bytes"] > 1000000, "no data"; print(e["sum_sent"].get("retransmits", 0), int(e["sum_received"]["bits_per_second"] / 1e6))' <<<"$json"
}
EDGE_VERBOSITY=""   # per-frame log lines would measure the log, not the path
for tf in null twofish; do
    key=()
    [ "$tf" = twofish ] && key=(-k "$KEY")
    edge_start "ia$tf" a -d "f$tf" -a 10.99.0.1 -c "mix$tf" -l $SN -m 02:99:00:00:00:01 "${key[@]}"
    export RYX_PLAIN_PATH=1
    edge_start "ib$tf" b -d "f$tf" -a 10.99.0.2 -c "mix$tf" -l $SN -m 02:99:00:00:00:02 "${key[@]}"
    unset RYX_PLAIN_PATH
    wait_ready "ping $tf batched -> plain" ping_ok a 10.99.0.2
    run ping_ok a 10.99.0.2 4 || fail "$tf: pings from the batched edge lost"
    run ping_ok b 10.99.0.1 4 || fail "$tf: pings from the plain edge lost"
    # Not through nsx: a function in the background is a subshell, and stopping it would leave
    # the server running.
    ip netns exec "$(ns b)" iperf3 -s -p 5201 >"$WORK/iperf-$tf.log" 2>&1 &
    track $!
    wait_ready "iperf3 server" nsx b sh -c 'ss -ltn | grep -q ":5201 "'
    r=$(iperf_retr a 10.99.0.2) || fail "$tf: TCP from the batched edge failed"
    printf '%s TCP batched -> plain: retransmits, Mbit/s: %s\n' "$tf" "$r"
    r=$(iperf_retr a 10.99.0.2 reverse) || fail "$tf: TCP from the plain edge failed"
    printf '%s TCP plain -> batched: retransmits, Mbit/s: %s\n' "$tf" "$r"
    [ "$(transform_count "ia$tf" "$([ $tf = null ] && echo null || echo tf)" rx)" -gt 1000 ] ||
        fail "$tf: the batched edge received too little through its transform"
    run kill -TERM "${EDGE_PID[ia$tf]}" "${EDGE_PID[ib$tf]}"
    wait "${EDGE_PID[ia$tf]}" "${EDGE_PID[ib$tf]}" || fail "$tf: an edge did not stop cleanly"
done

say "3. registration and console while TCP runs at full rate"
edge_start la a -d load0 -a 10.99.1.1 -c load -l $SN -m 02:99:00:00:01:01 -i 10
edge_start lb b -d load0 -a 10.99.1.2 -c load -l $SN -m 02:99:00:00:01:02 -i 10
wait_ready "ping over the load tunnel" ping_ok a 10.99.1.2
reg0=$(sn_stat sn reg_super)
printf '+ (in %s, background) iperf3 -c 10.99.1.2 -t 24\n' "$(ns a)"
ip netns exec "$(ns a)" iperf3 -c 10.99.1.2 -t 24 -J >"$WORK/iperf-load.json" 2>&1 &
load=$!
track $load
answered=0 slowest=0
for _ in $(seq 20); do
    t0=$(date +%s%N)
    reply=$(edge_console la) || fail "the console did not answer under load"
    t1=$(date +%s%N)
    reply_has "$reply" -E '^uptime' || fail "console reply under load lacks its lines: $reply"
    answered=$((answered + 1))
    ms=$(((t1 - t0) / 1000000))
    ((ms > slowest)) && slowest=$ms
    sleep 1
done
wait "$load" || fail "the load run failed"
reg1=$(sn_stat sn reg_super)
mbps=$("$PYTHON" -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6))' "$WORK/iperf-load.json")
printf 'under load (%s Mbit/s): %d console replies, slowest %d ms; REGISTER_SUPER %s -> %s\n' \
    "$mbps" "$answered" "$slowest" "$reg0" "$reg1"
# Two edges registering every 10 s for the 24 s or more of load: at least four registrations.
[ $((reg1 - reg0)) -ge 4 ] || fail "registration fell behind under load: $((reg1 - reg0)) REGISTER_SUPER"
edges=$(sn_console sn edges)
printf '%s\n' "$edges"
while read -r age; do
    [ "$age" -le 11 ] || fail "an edge was last seen $age s ago under load"
done < <(grep -F "'load'" <<<"$edges" | sed -n 's/.* seen \([0-9]*\) sec ago.*/\1/p')
[ "$(grep -cF "'load'" <<<"$edges")" -eq 2 ] || fail "the supernode does not list both loaded edges"

pass "batched and plain paths: same datagrams, interoperable, timers and console under load"
