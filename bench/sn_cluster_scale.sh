#!/usr/bin/env bash
# A cluster of three supernodes on several threads each, sharing one Redis, under the load
# generator at the demand of the one-supernode target scaled by the edges: each edge registers
# every 10 s, broadcasters send their first broadcast within the run (each makes the rest of its
# community ask about it), and unicast frames are relayed throughout. All on the loopback of a
# network namespace of its own (so the UDP error counters are this run's); on demand, never in
# ctest. The whole run is bounded (LIMIT seconds) and every process it started is stopped by PID.
# The cluster itself is bench/cluster_load.sh's; this script sets its size and demand.
#
#   bench/sn_cluster_scale.sh                                  # 300,000 edges, -T 4 per member
#   EDGES=60000 THREADS=2 DURATION=20 bench/sn_cluster_scale.sh   # smaller, for a shared host
#
# Settings: EDGES (300000), COMMUNITIES (EDGES/50), THREADS per member (4), DURATION (30 s),
# QUERY_RATE (0.49 queries/s per edge: 49,000/s at 100,000), RELAY_RATE (0.2 frames/s per edge),
# LIMIT (600 s). Extra arguments go to sn_load.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
EDGES=${EDGES:-300000}
COMMUNITIES=${COMMUNITIES:-$((EDGES / 50))}
DURATION=${DURATION:-30}

# Demand: the broadcasts of the run make (community size - 1) queries each.
per_community=$((EDGES / COMMUNITIES))
queries=$(awk -v e="$EDGES" -v r="${QUERY_RATE:-0.49}" 'BEGIN { printf "%d", e * r }')
broadcasters=$((queries * DURATION / (per_community > 1 ? per_community - 1 : 1)))
((broadcasters <= EDGES)) || broadcasters=$EDGES
relay=$(awk -v e="$EDGES" -v r="${RELAY_RATE:-0.2}" 'BEGIN { printf "%d", e * r }')

export THREADS=${THREADS:-4} LIMIT=${LIMIT:-600}
export MAX_EDGES=$((EDGES / 3 + EDGES / 10 + 16))   # a member's share and room for an uneven split
printf '3 members x %s threads, %s edges in %s communities; demand %s QUERY_PEER/s (%s broadcasters over %s s), %s registrations/s, %s relayed frames/s\n\n' \
    "$THREADS" "$EDGES" "$COMMUNITIES" "$queries" "$broadcasters" "$DURATION" "$((EDGES / 10))" "$relay"
exec "$top/bench/cluster_load.sh" --edges "$EDGES" --communities "$COMMUNITIES" --interval 10 --duration "$DURATION" \
    --relay-rate "$relay" --broadcasters "$broadcasters" --sources 8 --gen-threads 4 --edges-per-socket 30 "$@"
