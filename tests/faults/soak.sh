#!/usr/bin/env bash
# Long run, on demand only (not registered with ctest): SOAK_SECONDS (default 1800) of iperf3
# through the tunnel between edges a and b, while edge c comes and goes (starts, pings both, stops,
# stays away a while), all encrypted. The edges run under AddressSanitizer's leak checker (the
# default; EDGE_BIN must then be an -DEDGE_SANITIZE=ON build) or under valgrind (SOAK_MODE=valgrind).
# Every edge process must end with status 0 and without a single sanitizer or valgrind report; the
# throughput, the cycles of c and the memory of a and b at start and end are printed.
#   SOAK_SECONDS=1800 SOAK_MODE=asan EDGE_BIN=build-asan/core/edge tests/faults/soak.sh
source "$(dirname "$0")/faultlib.sh"
DURATION=${SOAK_SECONDS:-1800}
# The plan: the set-up's six readiness waits and three for every cycle of c (one at least every 35 s),
# the run itself and its ends.
fault_begin $((6 + 3 * (DURATION / 35 + 1))) $((DURATION + 300))
MODE=${SOAK_MODE:-asan}
command -v iperf3 >/dev/null || skip "iperf3 not installed"
KEY=soakKeyText-6d0f3b2a91
C_PORT=7003   # c comes back on the same socket, so a's and b's records of it stay right

REAL_EDGE=$EDGE_BIN
case $MODE in
asan)
    grep -qF __asan_init <<<"$(nm -C "$REAL_EDGE" 2>/dev/null)" || grep -qF libasan <<<"$(ldd "$REAL_EDGE")" ||
        fail "$REAL_EDGE is not built with AddressSanitizer (configure with -DEDGE_SANITIZE=ON)"
    # Reports go to files named after each process; any such file is a failure.
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$WORK/sanitizer"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$WORK/sanitizer"
    ;;
valgrind)
    command -v valgrind >/dev/null || skip "valgrind not installed"
    cat >"$WORK/edge-under-valgrind" <<EOF
#!/bin/sh
exec valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --log-file="$WORK/sanitizer.valgrind.%p" "$REAL_EDGE" "\$@"
EOF
    chmod +x "$WORK/edge-under-valgrind"
    EDGE_BIN=$WORK/edge-under-valgrind
    ;;
*) fail "SOAK_MODE is asan or valgrind" ;;
esac

# Non-empty report files (valgrind makes an empty one for every clean process).
reports() { find "$WORK" -maxdepth 1 -name 'sanitizer*' -size +0 | sort; }

make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12
host_on_internet c 192.0.2.13
supernode_start sn
start_edge a a 10.77.0.1 $MAC_A -k "$KEY"
start_edge b b 10.77.0.2 $MAC_B -k "$KEY"
wait_ready "a and b registered" sn_edges_at_least sn 2
wait_ready "a reaches b" ping_ok a 10.77.0.2
rss_a0=$(vm a VmRSS)
rss_b0=$(vm b VmRSS)

say "iperf3 from b to a for ${DURATION}s; c comes and goes"
bg a "$WORK/iperf-server.log" iperf3 -s -B 10.77.0.1
wait_ready "iperf3 server listening" nsx a ss -tln "sport = :5201"
bg b "$WORK/iperf-client.log" iperf3 -c 10.77.0.1 -t "$DURATION" -i 60 --connect-timeout 5000
client=$BG_PID
deadline=$((SECONDS + DURATION))
cycles=0
while ((SECONDS + 60 < deadline)); do
    cycles=$((cycles + 1))
    start_edge c$cycles c 10.77.0.3 $MAC_C -k "$KEY" -p $C_PORT
    wait_ready "c (cycle $cycles) reaches a" ping_ok c 10.77.0.1
    wait_ready "c (cycle $cycles) reaches b" ping_ok c 10.77.0.2
    sleep 15
    stop_edge c$cycles
    [ -z "$(reports)" ] || fail "sanitizer report after cycle $cycles: $(reports | xargs cat | head -40)"
    printf '.. cycle %s done at %ss; a: VmRSS %s kB, b: VmRSS %s kB\n' $cycles $((SECONDS)) "$(vm a VmRSS)" "$(vm b VmRSS)"
    sleep 20
done

rc=0
wait "$client" || rc=$?
[ $rc = 0 ] || fail "iperf3 failed (status $rc): $(tail -5 "$WORK/iperf-client.log")"
sed -n '/- - -/,$p' "$WORK/iperf-client.log"
rss_a1=$(vm a VmRSS)
rss_b1=$(vm b VmRSS)

say "stopping a and b"
stop_edge a
stop_edge b
if [ -n "$(reports)" ]; then
    reports | xargs cat | head -80 || true
    fail "sanitizer or valgrind reports (above)"
fi
printf '.. %s: %s cycles of c; VmRSS a %s -> %s kB, b %s -> %s kB; no errors, no leaks\n' \
    "$MODE" $cycles "$rss_a0" "$rss_a1" "$rss_b0" "$rss_b1"
pass "${DURATION}s soak under $MODE"
