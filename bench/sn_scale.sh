#!/usr/bin/env bash
# One supernode on one thread against the same supernode on N threads, in one run: sn_load spawns
# it at each demand level (QUERY_PEER demand raised through the number of edges that send their
# first broadcast), on the loopback of a network namespace of its own so the kernel's UDP counters
# are this run's alone. Prints, per thread count and level: answered share, PEER_INFO p99 and the
# kernel's receive drops; then per thread count the highest answered QUERY_PEER rate with every
# query answered, p99 <= 10 ms and no kernel drop, and the ratio N threads : 1 thread.
#
#   bench/sn_scale.sh                         # 100,000 edges, 2,000 communities, -T 1 vs -T 4
#   THREADS=8 LEVELS="20000 40000" bench/sn_scale.sh --edges 50000 --communities 1000
#
# Extra arguments go to every sn_load run. Needs root for the namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build}
THREADS=${THREADS:-4}
LEVELS=${LEVELS:-"10000 20000 30000 45000 60000 80000 100000"}   # broadcasting edges per run
DURATION=${DURATION:-30}
SUPERNODE=$BUILD/supernode/supernode
SN_LOAD=$BUILD/bench/sn_load
[ "$(id -u)" -eq 0 ] || { echo "needs root (a network namespace of its own)"; exit 77; }
for b in "$SUPERNODE" "$SN_LOAD"; do [ -x "$b" ] || { echo "missing $b (build with -DEDGE_BENCH=ON)"; exit 1; }; done
if [ -z "${SN_SCALE_INSIDE:-}" ]; then
    exec unshare -n env SN_SCALE_INSIDE=1 "$0" "$@"
fi
ip link set lo up
ulimit -n 65536 2>/dev/null || true

printf '| supernode threads | broadcasters | QUERY_PEER demand/s | answered/s | answered | PEER_INFO p99 ms | ACK p99 ms | kernel drops | supernode cores | generator cores |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
declare -A best
for t in 1 "$THREADS"; do
    best[$t]=0
    for b in $LEVELS; do
        out=$("$SN_LOAD" --spawn "$SUPERNODE" --spawn-threads "$t" --edges 100000 --communities 2000 --interval 10 \
              --duration "$DURATION" --relay-rate 20000 --sources 4 --gen-threads 4 --broadcasters "$b" "$@")
        demand=$(sed -n 's/^| QUERY_PEER demand | \([0-9]*\)\/s.*/\1/p' <<<"$out")
        answered=$(sed -n 's/^| QUERY_PEER demand | .*answered \([0-9]*\)\/s (\([0-9.]*\)%).*/\1/p' <<<"$out")
        share=$(sed -n 's/^| QUERY_PEER demand | .*answered [0-9]*\/s (\([0-9.]*\)%).*/\1/p' <<<"$out")
        p99=$(sed -n 's/^| QUERY_PEER -> PEER_INFO | .* p99 \([0-9.]*\) ms.*/\1/p' <<<"$out")
        ack99=$(sed -n 's/^| REGISTER_SUPER -> ACK | .* p99 \([0-9.]*\) ms.*/\1/p' <<<"$out")
        kd=$(sed -n 's/^| UDP receive-buffer errors [^|]*| \([0-9-]*\) |/\1/p' <<<"$out")
        cores=$(sed -n 's/^| supernode CPU, busiest second | \([0-9.]*\) cores.*/\1/p' <<<"$out")
        gen=$(sed -n 's/^| generator | .* \([0-9.]*\) cores |/\1/p' <<<"$out")
        printf '| %s | %s | %s | %s | %s%% | %s | %s | %s | %s | %s |\n' "$t" "$b" "$demand" "$answered" "$share" "$p99" \
            "$ack99" "$kd" "$cores" "$gen"
        if [ "$share" = "100.0" ] && [ "$kd" = "0" ] && awk -v p="$p99" 'BEGIN { exit !(p <= 10) }' &&
           [ "$answered" -gt "${best[$t]}" ]; then
            best[$t]=$answered
        fi
    done
done
printf '\nanswered QUERY_PEER/s with all answered, p99 <= 10 ms, no kernel drop: 1 thread %s, %s threads %s' \
    "${best[1]}" "$THREADS" "${best[$THREADS]}"
awk -v a="${best[1]}" -v b="${best[$THREADS]}" 'BEGIN { if (a > 0) printf ", ratio %.2f\n", b / a; else printf ", ratio: one thread met no level\n" }'
