#!/usr/bin/env bash
# A cluster of three supernodes on several threads each, sharing one Redis, under the load
# generator at the demand of the one-supernode target scaled by the edges: each edge registers
# every 10 s, broadcasters send their first broadcast within the run (each makes the rest of its
# community ask about it), and unicast frames are relayed throughout. All on the loopback of a
# network namespace of its own (so the UDP error counters are this run's); on demand, never in
# ctest. The whole run is bounded (LIMIT seconds) and every process it started is stopped by PID.
#
#   bench/sn_cluster_scale.sh                                  # 300,000 edges, -T 4 per member
#   EDGES=60000 THREADS=2 DURATION=20 bench/sn_cluster_scale.sh   # smaller, for a shared host
#
# Settings: EDGES (300000), COMMUNITIES (EDGES/50), THREADS per member (4), DURATION (30 s),
# QUERY_RATE (0.49 queries/s per edge: 49,000/s at 100,000), RELAY_RATE (0.2 frames/s per edge),
# LIMIT (600 s). Extra arguments go to sn_load.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build}
EDGES=${EDGES:-300000}
COMMUNITIES=${COMMUNITIES:-$((EDGES / 50))}
THREADS=${THREADS:-4}
DURATION=${DURATION:-30}
LIMIT=${LIMIT:-600}
SUPERNODE=$BUILD/supernode/supernode
SN_LOAD=$BUILD/bench/sn_load
[ "$(id -u)" -eq 0 ] || { echo "needs root (a network namespace of its own)"; exit 77; }
for b in "$SUPERNODE" "$SN_LOAD"; do [ -x "$b" ] || { echo "missing $b (build with -DEDGE_BENCH=ON)"; exit 1; }; done
command -v redis-server >/dev/null || { echo "redis-server not installed"; exit 77; }
if [ -z "${SN_CLUSTER_SCALE_INSIDE:-}" ]; then
    exec timeout --signal=TERM --kill-after=20 "$LIMIT" unshare -n env SN_CLUSTER_SCALE_INSIDE=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/sn-cluster-scale-XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

deadline() { local secs=$1 what=$2; shift 2; local end=$((SECONDS + secs)); until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || { echo "timed out waiting for $what"; exit 1; }; sleep 0.2; done; }
stat_is() { [ "$(python3 "$top/tests/e2e/console.py" "$1" | awk -v k="$2" '$1 == k {print $2}')" = "$3" ]; }

redis-server --bind 127.0.0.1 --port 6392 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
redis_pid=$!
deadline 10 "redis" redis-cli -p 6392 ping

# Demand: the broadcasts of the run make (community size - 1) queries each.
per_community=$((EDGES / COMMUNITIES))
queries=$(awk -v e="$EDGES" -v r="${QUERY_RATE:-0.49}" 'BEGIN { printf "%d", e * r }')
broadcasters=$((queries * DURATION / (per_community > 1 ? per_community - 1 : 1)))
((broadcasters <= EDGES)) || broadcasters=$EDGES
relay=$(awk -v e="$EDGES" -v r="${RELAY_RATE:-0.2}" 'BEGIN { printf "%d", e * r }')
cap=$((EDGES / 3 + EDGES / 10 + 16))   # a member's share and room for an uneven split

export RYX_CLUSTER_SECRET="cluster scale secret $$"
load_args=()
for i in 1 2 3; do
    "$SUPERNODE" -f -l "766$i" -t "566$i" -T "$THREADS" -m "$cap" --registry redis://127.0.0.1:6392 --name "sn$i" \
        --cluster-address "127.0.0.1:766$i" >"$work/sn$i.log" 2>&1 &
    pids+=($!)
    load_args+=(--supernode "127.0.0.1:766$i" --console "566$i" --pid "$!")
done
for i in 1 2 3; do deadline 15 "sn$i to see three members" stat_is "566$i" members 3; done

printf '3 members x %s threads, %s edges in %s communities; demand %s QUERY_PEER/s (%s broadcasters over %s s), %s registrations/s, %s relayed frames/s\n\n' \
    "$THREADS" "$EDGES" "$COMMUNITIES" "$queries" "$broadcasters" "$DURATION" "$((EDGES / 10))" "$relay"
"$SN_LOAD" "${load_args[@]}" --edges "$EDGES" --communities "$COMMUNITIES" --interval 10 --duration "$DURATION" \
    --relay-rate "$relay" --broadcasters "$broadcasters" --sources 8 --gen-threads 4 --edges-per-socket 30 "$@"
echo
echo "registry side, per supernode:"
for i in 1 2 3; do
    printf 'sn%s: ' "$i"
    python3 "$top/tests/e2e/console.py" "566$i" |
        awk '$1 ~ /^(edges|reg_written|reg_skipped|reg_lookups|lookup_hits|fwd_out|fwd_in|fwd_refused|dropped|kernel_drops)$/ {printf "%s %s  ", $1, $2}'
    echo
done
# utime + stime of Redis, in clock ticks: fields 14 and 15 after the command name.
ticks=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$redis_pid/stat")
echo "redis-server CPU over the run: $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}') s"
grep -h "WARNING\|ERROR" "$work"/sn*.log | sed 's/^[^]]*\] //' | sort | uniq -c | sort -rn | head -20 || true
