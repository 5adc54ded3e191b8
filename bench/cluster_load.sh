#!/usr/bin/env bash
# The supernode load generator against three supernodes that share one Redis, all on the loopback
# of a network namespace of its own (so the UDP error counters are this run's): Redis on
# 127.0.0.1:6390, supernodes sn1..sn3 on UDP 7651..7653 with consoles on 5651..5653. Edge i of the
# generator uses supernode i mod 3, so two thirds of every community sit on other supernodes.
# Extra arguments go to sn_load (for example --edges 3000 --communities 60 --markdown FILE).
# THREADS (1) is each member's -T, MAX_EDGES its -m (the supernode's default when unset), LIMIT
# (none) bounds the whole run in seconds.
#
#   bench/cluster_load.sh                    # 10,000 edges in 200 communities, as the single run
#   BUILD=build-asan bench/cluster_load.sh --edges 1000
#
# For the single-supernode figures beside it:
#   unshare -n sh -c 'ip link set lo up; build/bench/sn_load --spawn build/supernode/supernode'
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build}
SUPERNODE=$BUILD/supernode/supernode
SN_LOAD=$BUILD/bench/sn_load
[ "$(id -u)" -eq 0 ] || { echo "needs root (a network namespace of its own)"; exit 77; }
for b in "$SUPERNODE" "$SN_LOAD"; do [ -x "$b" ] || { echo "missing $b (build with -DEDGE_BENCH=ON)"; exit 1; }; done
command -v redis-server >/dev/null || { echo "redis-server not installed"; exit 77; }
THREADS=${THREADS:-1}
if [ -z "${CLUSTER_LOAD_INSIDE:-}" ]; then
    bound=()
    [ -z "${LIMIT:-}" ] || bound=(timeout --signal=TERM --kill-after=20 "$LIMIT")
    exec "${bound[@]}" unshare -n env CLUSTER_LOAD_INSIDE=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/cluster-load-XXXXXX)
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

redis-server --bind 127.0.0.1 --port 6390 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
redis_pid=$!
deadline 10 "redis" redis-cli -p 6390 ping

export RYX_CLUSTER_SECRET="cluster load secret $$"
load_args=()
for i in 1 2 3; do
    "$SUPERNODE" -f -l "765$i" -t "565$i" -T "$THREADS" ${MAX_EDGES:+-m "$MAX_EDGES"} \
        --registry redis://127.0.0.1:6390 --name "sn$i" --cluster-address "127.0.0.1:765$i" >"$work/sn$i.log" 2>&1 &
    pids+=($!)
    load_args+=(--supernode "127.0.0.1:765$i" --console "565$i" --pid "$!")
done
for i in 1 2 3; do deadline 15 "sn$i to see three members" stat_is "565$i" members 3; done

"$SN_LOAD" "${load_args[@]}" "$@"
echo
echo "registry side, per supernode:"
for i in 1 2 3; do
    printf 'sn%s: ' "$i"
    python3 "$top/tests/e2e/console.py" "565$i" |
        awk '$1 ~ /^(edges|reg_written|reg_skipped|reg_lookups|lookup_hits|fwd_out|fwd_in|fwd_refused|dropped|kernel_drops)$/ {printf "%s %s  ", $1, $2}'
    echo
done
# utime + stime of Redis, in clock ticks: fields 14 and 15 after the command name.
ticks=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$redis_pid/stat")
echo "redis-server CPU over the run: $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}') s"
# Where Redis's time went: calls and microseconds per call of each command, and how many took over 10 ms.
echo "redis-server commands (calls, usec per call):"
redis-cli -p 6390 info commandstats | awk -F'[:,=]' '/^cmdstat_/ {printf "  %s %s %s\n", substr($1, 9), $3, $7}'
echo "redis-server slowlog (over 10 ms): $(redis-cli -p 6390 slowlog len)"
grep -h "WARNING\|ERROR" "$work"/sn*.log | sed 's/^[^]]*\] //' | sort | uniq -c | sort -rn | head -20 || true
