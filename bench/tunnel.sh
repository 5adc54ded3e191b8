#!/usr/bin/env bash
# tunnel.sh -- the edge against the userspace L2 VPNs a user would pick instead, in one run.
#
# Two network namespaces A and B joined by one veth pair are the underlay; the supernode lives in
# a third namespace S behind B (B routes between A and S), so relayed frames really cross the
# underlay twice. For each system an L2 (TAP) tunnel with MTU 1400 is set up between A and B and
# iperf3 runs over the overlay addresses: TCP with 1 and 4 streams, and UDP with 1372-byte
# datagrams (1400-byte IP packets) at unlimited rate, DUR seconds each. For every test it records
# the CPU seconds of the tunnel processes (utime + stime from /proc/PID/stat, before and after,
# every process summed) per GB received, and after the tests each process's peak RSS (VmHWM).
#
# Systems (name:variant):
#   raw                 the veth underlay itself, no tunnel
#   bare                bench/bare_forwarder: poll, one frame per datagram, no protocol: the floor
#   lanes:N  lanes:Ns   bench/lane_forwarder: that floor on N lanes (a multi-queue TAP device, N
#                       sockets on one port, a thread per lane and direction); lanes:1 beside
#                       lanes:4 shows what the lane structure alone gives on this kernel. With
#                       the s, a received frame goes to its flow's queue (lanes_flow_of)
#   edge:null  edge:twofish               direct path between the edges (waits for it to form)
#   edge:null-plain  edge:twofish-plain   the same with RYX_PLAIN_PATH=1: one frame per system call
#   edge:twofish-1w                       the batched path with one worker (RYX_WORKERS=1)
#   edge:gcm                              AES-256-GCM from a one-line key schedule, direct path
#   edge:gcm-w                            the same with RYX_CHEAP_ON_WORKERS=1 (AES-GCM on the workers)
#   edge:identity                         member identities (RYX_IDENTITY, certificates made with
#                                         ryxcert), Noise_IX_25519_AESGCM_SHA256 sessions, direct path
#   edge:VARIANT-lN                       any variant above on N lanes (RYX_LANES=N)
#   edge:null-relay  edge:twofish-relay   relayed through the supernode: nftables in A drops the
#                                         UDP between the two edges' ports, so no direct path forms
#   openvpn:default  openvpn:none         OpenVPN 2.6, TLS peer-to-peer, TAP
#   tinc:default  tinc:none               tinc 1.0, switch mode
#   fastd:null  fastd:aes128-gcm          fastd, tap mode
#   base:VARIANT                          any edge variant above run with the BASELINE binary
#                                         (an edge built from an earlier commit), as extra rows
#
# Runs on a shared machine vary by 20% and more from minute to minute, so a full run goes through
# the whole list REPEAT times (systems interleaved) and reports the median of each figure.
#
# Usage:  sudo bench/tunnel.sh [SYSTEM ...]          full run: every system, DUR=10, REPEAT=3,
#                                                    writes docs/bench/latest.{md,png,tsv}
#         sudo QUICK=1 bench/tunnel.sh [SYSTEM ...]  DUR=3, REPEAT=1 and a subset, results in $OUT
#         bench/tunnel.sh --report RESULTS.tsv       table and ratios of an earlier run
# Env:    BUILD=<tree with core/edge, supernode/supernode, bench/bare_forwarder> (default
#         build-perf; a missing bare_forwarder is compiled into the work directory)
#         DUR=10  REPEAT=3  OUT=/tmp/ryx-tunnel-bench/<stamp>  DOCS=docs/bench  WRITE_DOCS=1|0
#         INSTALL=1 (apt-get install what is missing)
#         PIN=1|0 (default 1 with 6 or more CPUs): every system's processes get the same fixed
#         CPUs -- A's tunnel end, B's, the supernode, the iperf3 client and server -- so
#         that where the scheduler happens to put them does not decide a comparison
#         END_CPUS=4: CPUs of each tunnel end when pinning (1 with fewer than 2*END_CPUS+4 CPUs);
#         the edge starts one worker per CPU it may use, the single-threaded peers get the same set
#         BASELINE=<edge binary>: every edge system of the run is run with it too, as base:VARIANT
#         rows, and the report gives edge / baseline ratios measured in the same run
#         PERF=1: during each system's PERF_TEST (default tcp4) perf records the tunnel processes
#         (call graphs, perf's default event) into $OUT/work/SYSTEM-CONFIG-TEST.perf, and the top of
#         perf report (per thread, then per symbol) goes to the .perf.txt beside it
# All traffic stays inside the namespaces this script creates (named after its PID); the EXIT
# trap stops every process it started, by PID, and deletes the namespaces.
set -u
set -o pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$REPO/build-perf}
EDGE_BIN=${EDGE_BIN:-$BUILD/core/edge}
SN_BIN=${SN_BIN:-$BUILD/supernode/supernode}
FWD_BIN=${FWD_BIN:-$BUILD/bench/bare_forwarder}
LANE_FWD_BIN=${LANE_FWD_BIN:-$BUILD/bench/lane_forwarder}
RYXCERT_BIN=${RYXCERT_BIN:-$BUILD/tools/ryxcert}
BASELINE=${BASELINE:-}
QUICK=${QUICK:-0}
if [[ $QUICK == 1 ]]; then DUR=${DUR:-3}; REPEAT=${REPEAT:-1}; else DUR=${DUR:-10}; REPEAT=${REPEAT:-3}; fi
UDP_LEN=${UDP_LEN:-1372}
TUN_MTU=1400
FAMILY=ryxbench
PFX="$FAMILY-$$-"
NS_A=${PFX}a
NS_B=${PFX}b
NS_S=${PFX}s
VETH_A=rb$$a          # A <-> B, the underlay
VETH_B=rb$$b
VETH_BS=rb$$c         # B <-> S, the supernode's leg
VETH_S=rb$$d
UL_A=10.201.0.1       # underlay; these addresses exist only inside this script's namespaces
UL_B=10.201.0.2
SL_B=10.201.1.1
SL_S=10.201.1.2
OL_A=10.202.0.1       # overlay
OL_B=10.202.0.2
OL_PREFIX=24
SN_PORT=7654
EDGE_PORT_A=7001
EDGE_PORT_B=7002
EDGE_MGMT=5644
SN_MGMT=5645
BARE_PORT=7100
EDGE_KEY="tunnel-benchmark-shared-key"   # one word: the edge refuses blanks in -k
EDGE_GCM_KEY=7475626e656c2062656e63686d61726b206165732067636d206b657920323536
COMMUNITY=benchnet
STAMP=$(date +%Y%m%d-%H%M%S)
OUT=${OUT:-/tmp/ryx-tunnel-bench/$STAMP}
WORK=$OUT/work
RESULTS=$OUT/results.tsv
DOCS=${DOCS:-$REPO/docs/bench}
if [[ $QUICK == 1 ]]; then WRITE_DOCS=${WRITE_DOCS:-0}; else WRITE_DOCS=${WRITE_DOCS:-1}; fi
CLK_TCK=$(getconf CLK_TCK)
NCPU=$(nproc)
if ((NCPU >= 6)); then PIN=${PIN:-1}; else PIN=0; fi
END_CPUS=${END_CPUS:-4}
((NCPU >= 2 * END_CPUS + 4)) || END_CPUS=1
CPUS_A="1-$END_CPUS"; CPUS_B="$((END_CPUS + 1))-$((2 * END_CPUS))"
((END_CPUS == 1)) && CPUS_A=1 && CPUS_B=2
CPU_S=$((2 * END_CPUS + 1)); CPU_CLIENT=$((2 * END_CPUS + 2)); CPU_SERVER=$((2 * END_CPUS + 3))
# on_cpu ROLE: the taskset prefix for a process of that role (nothing when not pinning)
on_cpu() {
    ((PIN)) || return 0
    local c
    case $1 in a) c=$CPUS_A ;; b) c=$CPUS_B ;; s) c=$CPU_S ;; client) c=$CPU_CLIENT ;; server) c=$CPU_SERVER ;; esac
    printf '%s\n' taskset -c "$c"
}
if [[ -x /usr/bin/python3 ]]; then PY=/usr/bin/python3; else PY=$(command -v python3); fi
FULL_SYSTEMS="raw bare edge:null edge:twofish edge:twofish-1w edge:gcm edge:identity edge:null-plain edge:twofish-plain edge:null-relay edge:twofish-relay openvpn:default openvpn:none tinc:default tinc:none fastd:null fastd:aes128-gcm"
QUICK_SYSTEMS="raw bare edge:null edge:twofish edge:null-plain edge:null-relay fastd:null fastd:aes128-gcm"

ALL_PIDS=()     # every process this script started (stopped by PID at exit)
TUN_PIDS=()     # tunnel processes of the current system
TUN_NAMES=()
CIPHER=""; CONFIG=""; TARGET=""; PEER_NOTE=""; POST_CHECK=""; CIPHER_FROM_LOG=""

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }

# ---------------------------------------------------------------- plumbing
need_tools() {
    local missing=() t
    for t in iperf3 openvpn tincd fastd jq openssl ping nft gnuplot; do
        command -v "$t" >/dev/null || missing+=("$t")
    done
    ((${#missing[@]})) || return 0
    if [[ ${INSTALL:-1} == 1 ]]; then
        log "installing: openvpn tinc fastd iperf3 jq gnuplot-nox nftables (missing: ${missing[*]})"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            openvpn tinc fastd iperf3 jq openssl iputils-ping nftables gnuplot-nox >/dev/null
    else
        log "missing tools: ${missing[*]}"; exit 1
    fi
}

need_binaries() {
    [[ -x $EDGE_BIN ]] || { log "edge not found at $EDGE_BIN (set BUILD or EDGE_BIN)"; exit 1; }
    [[ -x $SN_BIN ]] || { log "supernode not found at $SN_BIN (set BUILD or SN_BIN)"; exit 1; }
    if [[ ! -x $FWD_BIN ]]; then
        FWD_BIN=$WORK/bare_forwarder
        log "compiling the bare forwarder into $FWD_BIN"
        c++ -O2 -std=c++20 -o "$FWD_BIN" "$REPO/bench/bare_forwarder.cpp" || exit 1
    fi
}

# Namespaces of this family whose script no longer runs are left-overs of a run that died.
delete_stale() {
    local name pid
    for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$FAMILY-[0-9]*-" || true); do
        pid=${name#"$FAMILY"-}; pid=${pid%%-*}
        if [[ $pid == "$$" ]] || ! kill -0 "$pid" 2>/dev/null; then ip netns del "$name" 2>/dev/null; fi
    done
}

setup_ns() {
    local n
    for n in "$NS_A" "$NS_B" "$NS_S"; do ip netns add "$n"; ip -n "$n" link set lo up; done
    ip link add "$VETH_A" netns "$NS_A" type veth peer name "$VETH_B" netns "$NS_B"
    ip link add "$VETH_BS" netns "$NS_B" type veth peer name "$VETH_S" netns "$NS_S"
    ip -n "$NS_A" addr add "$UL_A/24" dev "$VETH_A"
    ip -n "$NS_B" addr add "$UL_B/24" dev "$VETH_B"
    ip -n "$NS_B" addr add "$SL_B/24" dev "$VETH_BS"
    ip -n "$NS_S" addr add "$SL_S/24" dev "$VETH_S"
    for n in "$NS_A:$VETH_A" "$NS_B:$VETH_B" "$NS_B:$VETH_BS" "$NS_S:$VETH_S"; do ip -n "${n%%:*}" link set "${n#*:}" up; done
    ip -n "$NS_A" route add "${SL_S%.*}.0/24" via "$UL_B"
    ip -n "$NS_S" route add default via "$SL_B"
    ip netns exec "$NS_B" sysctl -q -w net.ipv4.ip_forward=1
    ip netns exec "$NS_A" ping -c1 -W2 "$UL_B" >/dev/null || { log "underlay ping failed"; exit 1; }
    ip netns exec "$NS_A" ping -c1 -W2 "$SL_S" >/dev/null || { log "supernode leg ping failed"; exit 1; }
}

cleanup() {
    local p
    trap - EXIT
    for p in "${ALL_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${ALL_PIDS[@]}"; do
        for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
    done
    local n
    for n in "$NS_A" "$NS_B" "$NS_S"; do ip netns del "$n" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_in_ns NS NAME CMD...  -- a tunnel process, logged to $WORK/<system>.NAME.log
start_in_ns() {
    local ns=$1 name=$2 role=s; shift 2
    [[ $ns == "$NS_A" ]] && role=a
    [[ $ns == "$NS_B" ]] && role=b
    local -a pin
    mapfile -t pin < <(on_cpu "$role")
    ip netns exec "$ns" "${pin[@]}" "$@" >"$WORK/$LOGTAG.$name.log" 2>&1 &
    local pid=$!
    ALL_PIDS+=("$pid"); TUN_PIDS+=("$pid"); TUN_NAMES+=("$name")
}

stop_tunnel() {
    local p
    for p in "${TUN_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${TUN_PIDS[@]}"; do
        for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
    done
    TUN_PIDS=(); TUN_NAMES=()
    local ns ifc
    for ns in "$NS_A" "$NS_B"; do
        for ifc in $(ip -n "$ns" -o link show | awk -F': ' '{print $2}' | cut -d@ -f1); do
            [[ $ifc == lo || $ifc == "$VETH_A" || $ifc == "$VETH_B" || $ifc == "$VETH_BS" ]] || ip -n "$ns" link del "$ifc" 2>/dev/null
        done
        ip netns exec "$ns" nft delete table inet ryxbench 2>/dev/null
    done
}

cpu_ticks() {   # "utime stime" of one pid, in clock ticks
    [[ -r /proc/$1/stat ]] || { echo "0 0"; return; }
    awk '{sub(/^.*\) /,""); print $12, $13}' "/proc/$1/stat"
}
snmp_counter() {   # snmp_counter NS Proto Field  (from /proc/net/snmp inside NS)
    ip netns exec "$1" awk -v p="$2:" -v f="$3" '$1==p { if (!h) { for (i=2;i<=NF;i++) if ($i==f) c=i; h=1 } else print $c }' /proc/net/snmp
}
vm_hwm() { awk '/^VmHWM/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# console NS PORT COMMAND -- one command to a loopback UDP console, every reply datagram printed
console() {
    ip netns exec "$1" "$PY" - "$2" "$3" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); s.settimeout(1.0)
s.sendto(sys.argv[2].encode(), ("127.0.0.1", int(sys.argv[1])))
while True:
    try: d, _ = s.recvfrom(4096)
    except (socket.timeout, ConnectionRefusedError): break
    sys.stdout.write(d.rstrip(b"\0").decode(errors="replace")); s.settimeout(0.3)
EOF
}

wait_overlay() {   # ping TARGET from A until it answers (<= 60 s)
    local i p
    for i in $(seq 120); do
        ip netns exec "$NS_A" ping -c1 -W1 "$TARGET" >/dev/null 2>&1 && return 0
        for p in "${TUN_PIDS[@]}"; do kill -0 "$p" 2>/dev/null || { log "tunnel process $p died"; return 1; }; done
        sleep 0.5
    done
    return 1
}

# tinc 1.0 carries frames over its TCP meta connection until its PMTU discovery is done: wait
# until full-size pings show up as UDP datagrams in B (<= 90 s).
wait_udp_path() {
    ((${#TUN_PIDS[@]})) || return 0
    local t0=$SECONDS u0 u1 n=20
    while ((SECONDS - t0 < 90)); do
        u0=$(snmp_counter "$NS_B" Udp InDatagrams)
        ip netns exec "$NS_A" ping -q -c $n -i 0.05 -W 1 -s $((TUN_MTU - 28)) "$TARGET" >/dev/null 2>&1
        u1=$(snmp_counter "$NS_B" Udp InDatagrams)
        if ((u1 - u0 >= n)); then log "  full-size frames go over underlay UDP (after $((SECONDS - t0)) s)"; return 0; fi
        sleep 1
    done
    log "  WARNING: full-size frames still not seen as underlay UDP after 90 s"
    PEER_NOTE+=" [data path NOT confirmed as UDP]"
}

start_iperf_server() {
    local -a pin
    mapfile -t pin < <(on_cpu server)
    ip netns exec "$NS_B" "${pin[@]}" iperf3 -s -p 5201 >"$WORK/iperf3-server.log" 2>&1 &
    IPERF_SRV=$!; ALL_PIDS+=("$IPERF_SRV")
    local i
    for i in $(seq 50); do
        ip netns exec "$NS_B" ss -ltn 2>/dev/null | grep -q ':5201 ' && return 0
        sleep 0.1
    done
}
stop_iperf_server() { kill "$IPERF_SRV" 2>/dev/null; wait "$IPERF_SRV" 2>/dev/null; }

# one_test SYSTEM CONFIG TESTNAME iperf3-args...  -> one row of $RESULTS
one_test() {
    local peer=$1 cfg=$2 test=$3; shift 3
    local json="$WORK/$peer-$cfg-$test.json" p
    local -a before=() after=()
    for p in "${TUN_PIDS[@]}"; do before+=("$(cpu_ticks "$p")"); done
    # Datagrams the kernel dropped for want of room in a receiving socket, both ends: a tunnel that
    # cannot keep up loses frames there, and TCP retransmits them.
    local drops0=$(( $(snmp_counter "$NS_A" Udp RcvbufErrors) + $(snmp_counter "$NS_B" Udp RcvbufErrors) ))
    local -a pin
    mapfile -t pin < <(on_cpu client)
    local perf_pid="" perf_out="$WORK/$peer-$cfg-$test.perf"
    if [[ ${PERF:-0} == 1 && $test == "${PERF_TEST:-tcp4}" ]] && ((${#TUN_PIDS[@]})); then
        # perf ends by itself after the test's duration; the EXIT trap stops it otherwise.
        perf record -q -g -o "$perf_out" -p "$(IFS=,; echo "${TUN_PIDS[*]}")" -- sleep "$DUR" >/dev/null 2>&1 &
        perf_pid=$!; ALL_PIDS+=("$perf_pid")
    fi
    ip netns exec "$NS_A" "${pin[@]}" timeout $((DUR + 30)) iperf3 -c "$TARGET" -p 5201 -t "$DUR" \
        --connect-timeout 3000 -J "$@" >"$json" 2>"${json%.json}.stderr"
    if [[ -n $perf_pid ]]; then
        wait "$perf_pid"
        { perf report -i "$perf_out" --stdio --no-children --sort comm,pid -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -20
          echo
          perf report -i "$perf_out" --stdio --no-children --sort pid,sym -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -60
        } >"$perf_out.txt"
        log "  perf profile: $perf_out.txt"
    fi
    for p in "${TUN_PIDS[@]}"; do after+=("$(cpu_ticks "$p")"); done
    local drops=$(( $(snmp_counter "$NS_A" Udp RcvbufErrors) + $(snmp_counter "$NS_B" Udp RcvbufErrors) - drops0 ))
    local mbps="" bytes=0 loss=- retr=-
    if [[ $test == udp ]]; then
        read -r mbps bytes loss < <(jq -r '(.end.sum_received // .end.sum) as $s | [($s.bits_per_second/1e6), $s.bytes, $s.lost_percent] | @tsv' "$json" 2>/dev/null) || true
    else
        read -r mbps bytes retr < <(jq -r '[(.end.sum_received.bits_per_second/1e6), .end.sum_received.bytes, .end.sum_sent.retransmits] | @tsv' "$json" 2>/dev/null) || true
    fi
    if [[ -z $mbps || $mbps == null ]]; then
        mbps=FAIL; bytes=0; loss=-; retr=-
        log "  $test failed: $(jq -r .error "$json" 2>/dev/null | head -1) $(head -c 200 "${json%.json}.stderr")"
    fi
    [[ $loss == - || $loss == null ]] && loss=- || loss=$(awk -v l="$loss" 'BEGIN{printf "%.1f", l}')
    local tu=0 ts=0 i u0 s0 u1 s1 parts=""
    for i in "${!TUN_PIDS[@]}"; do
        read -r u0 s0 <<<"${before[$i]}"; read -r u1 s1 <<<"${after[$i]}"
        tu=$((tu + u1 - u0)); ts=$((ts + s1 - s0))
        parts+="${TUN_NAMES[$i]}=$(awk -v t=$((u1 - u0 + s1 - s0)) -v h="$CLK_TCK" -v s="$DUR" 'BEGIN{printf "%.0f%%", 100*t/h/s}') "
    done
    local cpu_s cpu_u cpu_sy cpu_gb
    cpu_u=$(awk -v t=$tu -v h="$CLK_TCK" 'BEGIN{printf "%.2f", t/h}')
    cpu_sy=$(awk -v t=$ts -v h="$CLK_TCK" 'BEGIN{printf "%.2f", t/h}')
    cpu_s=$(awk -v a="$cpu_u" -v b="$cpu_sy" 'BEGIN{printf "%.2f", a+b}')
    cpu_gb=$(awk -v c="$cpu_s" -v b="$bytes" 'BEGIN{ if (b>0 && c>0) printf "%.2f", c/(b/1e9); else print "-"}')
    if ((${#TUN_PIDS[@]} == 0)); then cpu_s=-; cpu_u=-; cpu_sy=-; cpu_gb=-; parts=-; fi
    [[ $mbps == FAIL ]] || mbps=$(awk -v m="$mbps" 'BEGIN{printf "%.0f", m}')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$peer" "$cfg" "$CIPHER" "$test" \
        "$mbps" "$loss" "$retr" "$bytes" "$cpu_s" "$cpu_u" "$cpu_sy" "$cpu_gb" "${parts% }" >>"$RESULTS"
    log "  $test: $mbps Mbit/s loss=$loss retr=$retr udp_rcvbuf_drops=$drops cpu=${cpu_s}s (usr $cpu_u sys $cpu_sy; ${parts% }) cpu/GB=$cpu_gb"
    sleep 1
}

run_suite() {   # run_suite SYSTEM CONFIG
    local peer=$1 cfg=$2 i hwm=""
    one_test "$peer" "$cfg" tcp1
    one_test "$peer" "$cfg" tcp4 -P 4
    one_test "$peer" "$cfg" udp -u -b 0 -l "$UDP_LEN"
    for i in "${!TUN_PIDS[@]}"; do hwm+="${TUN_NAMES[$i]}=$(vm_hwm "${TUN_PIDS[$i]}") "; done
    printf '%s\t%s\t%s\tpeak_rss_kB\t%s\n' "$peer" "$cfg" "$CIPHER" "${hwm:--}" >>"$RESULTS"
    log "  peak RSS kB: ${hwm:--}"
}

# ---------------------------------------------------------------- systems
# Each sys_<name> <variant> starts both ends with start_in_ns and sets CIPHER (what really runs),
# CONFIG (label) and TARGET (overlay address of B); optionally PEER_NOTE, and POST_CHECK, a
# function run after the overlay is up and again after the tests. Non-zero: the system is refused.

sys_raw() {
    CIPHER="none (no tunnel)"; CONFIG=baseline; TARGET=$UL_B
    PEER_NOTE="veth MTU 1500"
}

# tap_up NS IFNAME ADDR -- configure a TAP device a bare process created
tap_up() {
    local i
    for i in $(seq 50); do ip -n "$1" link show "$2" >/dev/null 2>&1 && break; sleep 0.1; done
    ip -n "$1" link set "$2" mtu "$TUN_MTU" txqueuelen 2048
    ip -n "$1" addr add "$3/$OL_PREFIX" dev "$2"
    ip -n "$1" link set "$2" up
}

sys_bare() {
    start_in_ns "$NS_A" bare-a "$FWD_BIN" rbtap0 "$BARE_PORT" "$UL_B" "$BARE_PORT"
    start_in_ns "$NS_B" bare-b "$FWD_BIN" rbtap0 "$BARE_PORT" "$UL_A" "$BARE_PORT"
    tap_up "$NS_A" rbtap0 "$OL_A"; tap_up "$NS_B" rbtap0 "$OL_B"
    CIPHER="none, no header"; CONFIG=floor; TARGET=$OL_B
    PEER_NOTE="bench/bare_forwarder, TAP txqueuelen 2048 as the edge sets it"
}

sys_lanes() {
    local n=${1:-1} spread=()
    [[ $n == *s ]] && n=${n%s} && spread=(spread)
    [[ -x $LANE_FWD_BIN ]] || { log "no lane forwarder at '$LANE_FWD_BIN' (a build with EDGE_BENCH=ON)"; return 1; }
    start_in_ns "$NS_A" lanes-a "$LANE_FWD_BIN" rbtap0 "$OL_A" "$TUN_MTU" "$BARE_PORT" "$UL_B" "$BARE_PORT" "$n" "${spread[@]}"
    start_in_ns "$NS_B" lanes-b "$LANE_FWD_BIN" rbtap0 "$OL_B" "$TUN_MTU" "$BARE_PORT" "$UL_A" "$BARE_PORT" "$n" "${spread[@]}"
    CIPHER="none, no header"; CONFIG=lanes$n${spread:+-spread}; TARGET=$OL_B
    PEER_NOTE="bench/lane_forwarder, $n lanes, one frame per datagram${spread:+, frames written to the queue of their flow}"
}

# edge_stat NS FIELD-INDEX -- from the console's "packets" line: 1 super tx, 2 super rx, 3 p2p tx, 4 p2p rx
edge_packets() {
    console "$1" "$EDGE_MGMT" stats | awk '/^packets/ { gsub(",", " "); print $2, $3, $4, $5 }'
}

edge_direct_ready() {   # both edges list the other as a full (known) peer
    console "$NS_A" "$EDGE_MGMT" stats | grep -q 'full:1' && console "$NS_B" "$EDGE_MGMT" stats | grep -q 'full:1'
}

# Direct: after the first pings (relayed) the edges learn each other and register directly; wait
# until both hold the other as known, so that every measured frame takes the direct path.
edge_wait_direct() {
    local i
    for i in $(seq 60); do
        edge_direct_ready && { log "  direct path up"; return 0; }
        ip netns exec "$NS_A" ping -c1 -W1 "$TARGET" >/dev/null 2>&1
        sleep 0.5
    done
    log "  WARNING: the direct path did not form"
    PEER_NOTE+="; direct path NOT confirmed"
}

# Records, per edge, how many PACKETs went each way (super = relayed, p2p = direct) during the run.
edge_path_check() {
    local a b
    a=$(edge_packets "$NS_A"); b=$(edge_packets "$NS_B")
    if [[ -z ${EDGE_PKT0_A:-} ]]; then EDGE_PKT0_A=$a; EDGE_PKT0_B=$b; return; fi
    local -a a0 a1 b0 b1
    read -r -a a0 <<<"$EDGE_PKT0_A"; read -r -a a1 <<<"$a"; read -r -a b0 <<<"$EDGE_PKT0_B"; read -r -a b1 <<<"$b"
    ((${#a0[@]} == 4 && ${#a1[@]} == 4 && ${#b0[@]} == 4 && ${#b1[@]} == 4)) || { PEER_NOTE+="; path counters unreadable"; return; }
    local msg
    msg="PACKETs during the tests: A sent relayed $((a1[0] - a0[0])) direct $((a1[2] - a0[2])), B received relayed $((b1[1] - b0[1])) direct $((b1[3] - b0[3]))"
    log "  $msg"
    PEER_NOTE+="; $msg"
    local sn
    sn=$(console "$NS_S" "$SN_MGMT" stats 2>/dev/null | tr '\n' ' ' | grep -oE 'pkt_relayed[ :=]*[0-9]+' | head -1)
    [[ -n $sn ]] && PEER_NOTE+="; supernode $sn"
}

# A community CA and a certified member for each edge, for edge:identity: WORK/id-a.identity and
# WORK/id-b.identity, the members' MACs those the edges run with.
make_identities() {
    local pki=$WORK/pki m name mac
    [[ -x $RYXCERT_BIN ]] || { log "ryxcert not found at $RYXCERT_BIN (set RYXCERT_BIN)"; return 1; }
    rm -rf "$pki" && mkdir -p "$pki" || return 1
    "$RYXCERT_BIN" ca --community "$COMMUNITY" --out-crt "$pki/ca.crt" --out-key "$pki/ca.key" >/dev/null || return 1
    for m in a:02:72:62:00:00:01 b:02:72:62:00:00:02; do
        name=${m%%:*} mac=${m#*:}
        "$RYXCERT_BIN" keygen --out-key "$pki/$name.key" --out-pub "$pki/$name.pub" >/dev/null || return 1
        "$RYXCERT_BIN" sign --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --pub "$pki/$name.pub" --name "bench $name" \
            --mac "$mac" --out-crt "$pki/$name.crt" >/dev/null || return 1
        printf 'key %s\ncert %s\nca %s\naead aesgcm\n' "$pki/$name.key" "$pki/$name.crt" "$pki/ca.crt" \
            >"$WORK/id-$name.identity"
    done
}

sys_edge() {
    local v=${1:-null} key=() relay=0 envs=() env_a=() env_b=() lanes=""
    # A variant with -lN at the end runs on N lanes (RYX_LANES=N); without, the edge's default.
    if [[ $v =~ ^(.+)-l([0-9]+)$ ]]; then v=${BASH_REMATCH[1]}; lanes=${BASH_REMATCH[2]}; fi
    case $v in
        null) ;;
        twofish) key=(-k "$EDGE_KEY") ;;
        twofish-1w) key=(-k "$EDGE_KEY"); envs=(RYX_WORKERS=1) ;;
        null-plain) envs=(RYX_PLAIN_PATH=1) ;;
        twofish-plain) key=(-k "$EDGE_KEY"); envs=(RYX_PLAIN_PATH=1) ;;
        gcm|gcm-w)
            [[ $v == gcm-w ]] && envs=(RYX_CHEAP_ON_WORKERS=1)
            # One AES-256-GCM entry from an hour ago until 2037: the whole run on one key.
            printf '%d 2100000000 4 1_%s\n' $(($(date +%s) - 3600)) "$EDGE_GCM_KEY" >"$WORK/gcm.keys"
            chmod 600 "$WORK/gcm.keys"
            key=(-K "$WORK/gcm.keys") ;;
        identity)
            make_identities || return 1
            env_a=(RYX_IDENTITY="$WORK/id-a.identity"); env_b=(RYX_IDENTITY="$WORK/id-b.identity") ;;
        null-relay) relay=1 ;;
        twofish-relay) key=(-k "$EDGE_KEY"); relay=1 ;;
        *) log "unknown edge variant $v"; return 1 ;;
    esac
    [[ -n $lanes ]] && envs+=(RYX_LANES="$lanes")
    start_in_ns "$NS_S" supernode "$SN_BIN" -l "$SN_PORT" -f -t "$SN_MGMT"
    if ((relay)); then
        # Only the edge-to-edge datagrams are dropped; both edges still reach the supernode.
        ip netns exec "$NS_A" nft -f - <<EOF
table inet ryxbench {
    chain out {
        type filter hook output priority 0; policy accept;
        ip daddr $UL_B udp sport $EDGE_PORT_A udp dport $EDGE_PORT_B drop
    }
    chain in {
        type filter hook input priority 0; policy accept;
        ip saddr $UL_B udp sport $EDGE_PORT_B udp dport $EDGE_PORT_A drop
    }
}
EOF
    fi
    local -a common=("$EDGE_BIN" -f -c "$COMMUNITY" -l "$SL_S:$SN_PORT" -M "$TUN_MTU" -t "$EDGE_MGMT" -d rbtap0 -s 255.255.255.0 "${key[@]}")
    start_in_ns "$NS_A" edge-a env "${envs[@]}" "${env_a[@]}" "${common[@]}" -a "$OL_A" -p "$EDGE_PORT_A" -m 02:72:62:00:00:01
    start_in_ns "$NS_B" edge-b env "${envs[@]}" "${env_b[@]}" "${common[@]}" -a "$OL_B" -p "$EDGE_PORT_B" -m 02:72:62:00:00:02
    if [[ $v == gcm* ]]; then CIPHER="AES-256-GCM, key schedule (-K)$([[ $v == gcm-w ]] && echo ', on the workers')"
    elif [[ $v == identity ]]; then CIPHER="member identities, Noise_IX_25519_AESGCM_SHA256 sessions (RYX_IDENTITY)"
    elif [[ -n ${key[*]} ]]; then CIPHER="Twofish-CBC, 256-bit key (-k)"; else CIPHER="null transform"; fi
    CONFIG=${1:-null}; TARGET=$OL_B
    if ((relay)); then
        PEER_NOTE="relayed: nftables in A drops UDP between the edges' ports $EDGE_PORT_A/$EDGE_PORT_B; CPU includes the supernode"
        POST_CHECK=edge_path_check
    else
        PEER_NOTE="direct path"
        POST_CHECK=edge_direct_then_check
    fi
    EDGE_PKT0_A=""; EDGE_PKT0_B=""
}
edge_direct_then_check() { [[ -n ${EDGE_PKT0_A:-} ]] || edge_wait_direct; edge_path_check; }

# The same edge set-ups with the baseline binary.
sys_base() {
    [[ -x $BASELINE ]] || { log "no baseline edge at '$BASELINE' (set BASELINE)"; return 1; }
    local saved=$EDGE_BIN rc=0
    EDGE_BIN=$BASELINE
    sys_edge "$@" || rc=$?
    EDGE_BIN=$saved
    PEER_NOTE="baseline $(basename "$BASELINE"); ${PEER_NOTE}"
    return $rc
}

# OpenVPN 2.6: TLS peer-to-peer (self-signed EC certificates and --peer-fingerprint), TAP, UDP.
sys_openvpn() {
    local v=${1:-default} d=$WORK/openvpn s
    mkdir -p "$d"
    for s in a b; do
        [[ -f $d/$s.crt ]] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
            -keyout "$d/$s.key" -out "$d/$s.crt" -nodes -days 30 -subj "/CN=rb-$s" 2>/dev/null
    done
    local fa fb
    fa=$(openssl x509 -in "$d/a.crt" -noout -fingerprint -sha256 | cut -d= -f2)
    fb=$(openssl x509 -in "$d/b.crt" -noout -fingerprint -sha256 | cut -d= -f2)
    local -a extra=()
    case $v in
        default) extra=() ;;
        none) extra=(--data-ciphers none --cipher none --auth none) ;;
        *) log "unknown openvpn variant $v"; return 1 ;;
    esac
    local -a common=(openvpn --dev-type tap --proto udp --tun-mtu "$TUN_MTU" --disable-dco
                     --dh none --verb 3 --ping 10 --ping-exit 120 "${extra[@]}")
    start_in_ns "$NS_A" ovpn-a "${common[@]}" --dev rbtap0 --tls-server \
        --local "$UL_A" --lport 1194 --remote "$UL_B" --rport 1194 \
        --cert "$d/a.crt" --key "$d/a.key" --peer-fingerprint "$fb" --ifconfig "$OL_A" 255.255.255.0
    start_in_ns "$NS_B" ovpn-b "${common[@]}" --dev rbtap0 --tls-client \
        --local "$UL_B" --lport 1194 --remote "$UL_A" --rport 1194 \
        --cert "$d/b.crt" --key "$d/b.key" --peer-fingerprint "$fa" --ifconfig "$OL_B" 255.255.255.0
    CONFIG=$v; TARGET=$OL_B; CIPHER_FROM_LOG=ovpn-a
}

# tinc 1.0: Mode = switch, DeviceType = tap, UDP.
sys_tinc() {
    local v=${1:-default}
    local d=$WORK/tinc-$v cipherlines=""
    rm -rf "$d"; mkdir -p "$d/a/hosts" "$d/b/hosts"
    case $v in
        default) cipherlines="" ;;   # tinc 1.0.36: aes-256-cbc + HMAC-SHA256 truncated to 4 bytes
        none) cipherlines=$'Cipher = none\nDigest = none\nMACLength = 0' ;;
        *) log "unknown tinc variant $v"; return 1 ;;
    esac
    local s S ip ul
    for s in a b; do
        S=${s^^}; if [[ $s == a ]]; then ip=$OL_A; ul=$UL_A; else ip=$OL_B; ul=$UL_B; fi
        cat >"$d/$s/tinc.conf" <<EOF
Name = $s
Mode = switch
DeviceType = tap
Interface = rbtap0
AddressFamily = ipv4
BindToAddress = $ul
Port = 655
EOF
        [[ $s == a ]] && echo "ConnectTo = b" >>"$d/$s/tinc.conf"
        cat >"$d/$s/tinc-up" <<EOF
#!/bin/sh
ip link set \$INTERFACE mtu $TUN_MTU
ip addr add $ip/$OL_PREFIX dev \$INTERFACE
ip link set \$INTERFACE up
EOF
        chmod +x "$d/$s/tinc-up"
        printf 'Address = %s\nPort = 655\n%s\n' "$ul" "$cipherlines" >"$d/$s/hosts/$s"
        tincd -c "$d/$s" -K 2048 </dev/null >/dev/null 2>&1
    done
    cp "$d/a/hosts/a" "$d/b/hosts/a"; cp "$d/b/hosts/b" "$d/a/hosts/b"
    start_in_ns "$NS_A" tinc-a tincd -c "$d/a" -D -d1 --pidfile="$d/a.pid"
    start_in_ns "$NS_B" tinc-b tincd -c "$d/b" -D -d1 --pidfile="$d/b.pid"
    case $v in
        default) CIPHER="aes-256-cbc + HMAC-SHA256/4B (default)" ;;
        none) CIPHER="none, no MAC" ;;
    esac
    CONFIG=$v; TARGET=$OL_B
}

# fastd v22: mode tap, one static peer on each side.
sys_fastd() {
    local v=${1:-null} d=$WORK/fastd s
    mkdir -p "$d"
    for s in a b; do
        [[ -f $d/$s.secret ]] || fastd --generate-key --machine-readable >"$d/$s.secret" 2>/dev/null
        printf 'secret "%s";\n' "$(cat "$d/$s.secret")" >"$d/$s.key.conf"
        fastd --config "$d/$s.key.conf" --show-key --machine-readable >"$d/$s.pub" 2>/dev/null
    done
    local peer ul pul ip
    for s in a b; do
        if [[ $s == a ]]; then peer=b; ul=$UL_A; pul=$UL_B; ip=$OL_A; else peer=a; ul=$UL_B; pul=$UL_A; ip=$OL_B; fi
        cat >"$d/$s.conf" <<EOF
log level info;
mode tap;
interface "rbtap0";
mtu $TUN_MTU;
method "$v";
bind $ul:10000;
secret "$(cat "$d/$s.secret")";
on up sync "ip addr add $ip/$OL_PREFIX dev \$INTERFACE && ip link set \$INTERFACE up";
peer "$peer" {
    key "$(cat "$d/$peer.pub")";
    remote $pul:10000;
}
EOF
    done
    start_in_ns "$NS_A" fastd-a fastd --config "$d/a.conf"
    start_in_ns "$NS_B" fastd-b fastd --config "$d/b.conf"
    CIPHER="$v"; CONFIG=$v; TARGET=$OL_B
}

# ---------------------------------------------------------------- main
run_system() {   # run_system name[:variant]
    local spec=$1 name=${1%%:*} var=""
    [[ $spec == *:* ]] && var=${spec#*:}
    CIPHER=""; CONFIG=${var:-default}; TARGET=""; PEER_NOTE=""; POST_CHECK=""; CIPHER_FROM_LOG=""
    LOGTAG="$name-${var:-default}"
    declare -F "sys_$name" >/dev/null || { log "no system $name"; return; }
    log "=== $name ${var}"
    if ! "sys_$name" "$var"; then
        printf '%s\t%s\t-\tREFUSED\t%s\n' "$name" "$CONFIG" "config refused" >>"$RESULTS"; stop_tunnel; return
    fi
    if ! wait_overlay; then
        local why n
        why=$(for n in "${TUN_NAMES[@]}"; do tail -n 3 "$WORK/$LOGTAG.$n.log"; done | tr '\n\t' '  ' | cut -c1-400)
        log "  overlay never came up: $why"
        printf '%s\t%s\t%s\tREFUSED\t%s\n' "$name" "$CONFIG" "$CIPHER" "$why" >>"$RESULTS"
        stop_tunnel; return
    fi
    if [[ -n $CIPHER_FROM_LOG ]]; then   # OpenVPN: report what was negotiated
        sleep 1
        CIPHER=$(grep -m1 -oE "Data Channel: cipher .*" "$WORK/$LOGTAG.$CIPHER_FROM_LOG.log" | sed "s/Data Channel: cipher //; s/'//g; s/, peer-id.*//")
        [[ -n $CIPHER ]] || CIPHER="(not in log)"
    fi
    [[ -n $POST_CHECK ]] && "$POST_CHECK"
    local ifinfo
    ifinfo=$(ip -n "$NS_A" -o link show | grep -v -e ' lo:' -e "$VETH_A" | grep -oE '^[0-9]+: [^:@]+|mtu [0-9]+|qlen [0-9]+' | sed 's/^[0-9]*: //' | tr '\n' ' ')
    [[ $name == raw ]] || PEER_NOTE="${PEER_NOTE:+$PEER_NOTE; }A iface: ${ifinfo% }"
    wait_udp_path
    start_iperf_server
    run_suite "$name" "$CONFIG"
    stop_iperf_server
    [[ -n $POST_CHECK ]] && "$POST_CHECK"
    [[ -n $PEER_NOTE ]] && printf '%s\t%s\t%s\tnote\t%s\n' "$name" "$CONFIG" "$CIPHER" "$PEER_NOTE" >>"$RESULTS"
    stop_tunnel
}

# report RESULTS.tsv [MD_OUT] [PNG_OUT] -- table and ratios on stdout (and into MD_OUT), chart
report() {
    "$PY" - "$@" <<'PYEOF'
import sys, os, subprocess, tempfile
tsv = sys.argv[1]; md_out = sys.argv[2] if len(sys.argv) > 2 else ''; png_out = sys.argv[3] if len(sys.argv) > 3 else ''
head, rows, order = [], {}, []
for line in open(tsv):
    if line.startswith('#'): head.append(line[1:].strip()); continue
    c = line.rstrip('\n').split('\t')
    if c[0] == 'peer' or len(c) < 4: continue
    key = (c[0], c[1])
    if key not in rows: rows[key] = {'cipher': c[2]}; order.append(key)
    r = rows[key]
    if c[3] in ('tcp1', 'tcp4', 'udp'):   # one entry per round
        r.setdefault(c[3], []).append(dict(mbps=c[4], loss=c[5], retr=c[6], bytes=c[7], cpu=c[8], usr=c[9], sys=c[10], cpugb=c[11], procs=c[12]))
    elif c[3] == 'peak_rss_kB':           # the highest peak of all rounds
        v = {x.split('=')[0]: int(x.split('=')[1]) for x in c[4].split() if '=' in x}
        tun = [n for k, n in v.items() if k != 'supernode']
        if tun: r['rss'] = max(tun + [r.get('rss') or 0])
        if 'supernode' in v: r['sn_rss'] = max(v['supernode'], r.get('sn_rss') or 0)
    elif c[3] == 'note': r['note'] = c[4]
    elif c[3] == 'REFUSED': r.setdefault('refused', c[4])
for r in rows.values():   # a system refused in one round but measured in another keeps its figures
    if 'refused' in r and any(t in r for t in ('tcp1', 'tcp4', 'udp')):
        r['note'] = (r.get('note', '') + '; refused in a round: ' + r.pop('refused')).lstrip('; ')

def num(x):
    try: return float(x)
    except (TypeError, ValueError): return None
def median(v):
    v = sorted(v)
    return None if not v else (v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2)
def val(k, test, field):
    if not test: return num(rows.get(k, {}).get(field))
    return median([x for x in (num(e.get(field)) for e in rows.get(k, {}).get(test, [])) if x is not None])
def spread(k, test, field):
    v = [x for x in (num(e.get(field)) for e in rows.get(k, {}).get(test, [])) if x is not None]
    return '%.0f–%.0f' % (min(v), max(v)) if len(v) > 1 else '-'

def fmt(x, f='%.0f'): return '-' if x is None else f % x

label = lambda k: k[0] if k[1] in ('baseline', 'floor') else '%s %s' % k
cols = [('TCP×1 Mbit/s', 'tcp1', 'mbps', '%.0f'), ('TCP×4 Mbit/s', 'tcp4', 'mbps', '%.0f'),
        ('UDP rx Mbit/s', 'udp', 'mbps', '%.0f'), ('UDP loss %', 'udp', 'loss', '%.1f'),
        ('CPU s/GB TCP×1', 'tcp1', 'cpugb', '%.1f'), ('CPU s/GB TCP×4', 'tcp4', 'cpugb', '%.1f'),
        ('CPU s/GB UDP', 'udp', 'cpugb', '%.1f'), ('peak RSS kB', None, 'rss', '%.0f')]
out = []
P = out.append
for h in head: P('- ' + h)
P('')
P('| system | cipher (as run) | ' + ' | '.join(c[0] for c in cols) + ' | supernode RSS kB | TCP×1 / UDP range over rounds |')
P('|---|---|' + '---|' * (len(cols) + 2))
notes = []
for k in order:
    r = rows[k]
    if 'refused' in r:
        P('| %s | %s | refused |' % (label(k), r['cipher']) + ' |' * (len(cols) + 1)); notes.append('%s refused: %s' % (label(k), r['refused'])); continue
    P('| %s | %s | ' % (label(k), r['cipher']) + ' | '.join(fmt(val(k, t, f), ff) for _, t, f, ff in cols) +
      ' | %s | %s / %s |' % (fmt(r.get('sn_rss')), spread(k, 'tcp1', 'mbps'), spread(k, 'udp', 'mbps')))
    if r.get('note'): notes.append('%s: %s' % (label(k), r['note']))
P('')
for n in notes: P('- ' + n)

# ratios: edge / best peer of the same encryption class, per column
PLAIN = [('openvpn', 'none'), ('tinc', 'none'), ('fastd', 'null')]
CRYPT = [('openvpn', 'default'), ('tinc', 'default'), ('fastd', 'aes128-gcm')]
BARE = ('bare', 'floor')
def best(keys, test, field, higher):
    cand = [(val(k, test, field), k) for k in keys if k in rows and val(k, test, field) is not None]
    if not cand: return None, None
    return (max if higher else min)(cand)
lines = []
def ratio_line(what, ek, keys, test, field, higher, target):
    e = val(ek, test, field) if ek in rows else None
    b, bk = best(keys, test, field, higher) if isinstance(keys, list) else ((val(keys, test, field), keys) if keys in rows else (None, None))
    if e is None or b is None or b == 0: return   # a system of the pair was not in this run
    r = e / b
    ok = (r >= target) if higher else (r <= target)
    lines.append((what, '%s vs %s (%s)' % (fmt(e, '%.1f'), fmt(b, '%.1f'), label(bk)), '%.2f' % r, ('≥' if higher else '≤') + ' %.1f' % target, 'met' if ok else 'NOT met'))
TP = [('TCP×1', 'tcp1'), ('TCP×4', 'tcp4'), ('UDP rx', 'udp')]
for cls, ek, peers in (('null', ('edge', 'null'), PLAIN), ('Twofish', ('edge', 'twofish'), CRYPT),
                       ('AES-GCM', ('edge', 'gcm'), CRYPT)):
    for n, t in TP: ratio_line('edge %s direct / best %s peer, %s' % (cls, 'unencrypted' if cls == 'null' else 'encrypted', n), ek, peers, t, 'mbps', True, 1.0)
    if cls == 'null':
        for n, t in TP: ratio_line('edge null direct / bare forwarder, %s' % n, ek, BARE, t, 'mbps', True, 0.8)
    for n, t in (('TCP×1', 'tcp1'), ('TCP×4', 'tcp4'), ('UDP', 'udp')):
        ratio_line('edge %s direct / best peer, CPU s/GB %s' % (cls, n), ek, peers, t, 'cpugb', False, 1.0)
    ratio_line('edge %s direct / best peer, UDP loss' % cls, ek, peers, 'udp', 'loss', False, 1.0)
for cls in ('null', 'twofish'):
    for n, t in TP: ratio_line('edge %s relayed / direct, %s' % (cls, n), ('edge', cls + '-relay'), ('edge', cls), t, 'mbps', True, 0.5)
# The batched data path's own targets, beside the older ones above.
fl = []
def target_line(what, ek, keys, test, field, higher, target):
    n = len(lines)
    ratio_line(what, ek, keys, test, field, higher, target)
    if len(lines) > n: fl.append(lines.pop())
RAW = ('raw', 'baseline')
for n, t, tg in (('TCP×1', 'tcp1', 5.0), ('TCP×4', 'tcp4', 5.0), ('UDP rx', 'udp', 1.5)):
    target_line('edge null direct / best unencrypted peer, %s' % n, ('edge', 'null'), PLAIN, t, 'mbps', True, tg)
target_line('edge null direct / raw veth, TCP×1', ('edge', 'null'), RAW, 'tcp1', 'mbps', True, 0.3)
target_line('edge Twofish direct / best encrypted peer, TCP×1', ('edge', 'twofish'), CRYPT, 'tcp1', 'mbps', True, 3.0)
target_line('edge Twofish, 1 worker / best encrypted peer, TCP×1', ('edge', 'twofish-1w'), CRYPT, 'tcp1', 'mbps', True, 1.2)
for n, t in (('TCP×1', 'tcp1'), ('TCP×4', 'tcp4'), ('UDP', 'udp')):
    target_line('edge null direct / best unencrypted peer, CPU s/GB %s' % n, ('edge', 'null'), PLAIN, t, 'cpugb', False, 0.5)
for cls in ('null', 'twofish'):
    target_line('edge %s relayed / direct, TCP×1' % cls, ('edge', cls + '-relay'), ('edge', cls), 'tcp1', 'mbps', True, 0.5)
    for n, t in (('TCP×1', 'tcp1'), ('TCP×4', 'tcp4'), ('UDP rx', 'udp')):
        target_line('edge %s batched / one-frame path, %s' % (cls, n), ('edge', cls), ('edge', cls + '-plain'), t, 'mbps', True, 1.0)
    for n, t in (('TCP×1', 'tcp1'), ('TCP×4', 'tcp4')):
        e, p = val(('edge', cls), t, 'retr'), val(('edge', cls + '-plain'), t, 'retr')
        if e is not None and p is not None:
            fl.append(('edge %s TCP retransmits, batched vs one-frame, %s' % (cls, n), '%.0f vs %.0f' % (e, p),
                       '%.2f' % (e / p) if p else '-', '≤ one-frame', 'met' if e <= p else 'NOT met'))
# Against the baseline binary (base:VARIANT rows) and the path itself, from this run.
bl = []
def base_line(what, ek, keys, test, field, higher, target):
    n = len(lines)
    ratio_line(what, ek, keys, test, field, higher, target)
    if len(lines) > n: bl.append(lines.pop())
for k in order:
    if k[0] != 'base' or ('edge', k[1]) not in rows: continue
    for n, t in TP: base_line('edge %s / baseline %s, %s' % (k[1], k[1], n), ('edge', k[1]), k, t, 'mbps', True, 1.0)
    for n, t in (('TCP×1', 'tcp1'), ('TCP×4', 'tcp4')):
        e, p = val(('edge', k[1]), t, 'retr'), val(k, t, 'retr')
        if e is not None and p is not None:
            bl.append(('edge %s TCP retransmits vs baseline, %s' % (k[1], n), '%.0f vs %.0f' % (e, p),
                       '%.2f' % (e / p) if p else '-', '≤ baseline', 'met' if e <= p else 'NOT met'))
base_line('edge null direct / raw veth, TCP×4', ('edge', 'null'), RAW, 'tcp4', 'mbps', True, 0.7)
base_line('edge null direct / raw veth, TCP×1', ('edge', 'null'), RAW, 'tcp1', 'mbps', True, 0.9)
base_line('edge AES-GCM direct / raw veth, TCP×4', ('edge', 'gcm'), RAW, 'tcp4', 'mbps', True, 0.5)
base_line('edge AES-GCM / edge null, TCP×1', ('edge', 'gcm'), ('edge', 'null'), 'tcp1', 'mbps', True, 0.8)
for n, t in (('TCP×1', 'tcp1'), ('TCP×4', 'tcp4')):
    base_line('edge identities / edge AES-GCM, %s' % n, ('edge', 'identity'), ('edge', 'gcm'), t, 'mbps', True, 0.9)
base_line('edge Twofish / baseline Twofish, TCP×4 (multi-flow target)', ('edge', 'twofish'), ('base', 'twofish'), 'tcp4', 'mbps', True, 1.2)
for cls in ('null', 'twofish'):
    base_line('edge %s relayed / direct, TCP×4' % cls, ('edge', cls + '-relay'), ('edge', cls), 'tcp4', 'mbps', True, 0.7)
fdn = rows.get(('fastd', 'null'), {}).get('rss')
en = rows.get(('edge', 'null'), {}).get('rss')
if fdn and en: fl.append(('edge null peak RSS / fastd null peak RSS', '%d vs %d kB' % (en, fdn), '%.2f' % (en / fdn), '≤ 1.0', 'met' if en <= fdn else 'NOT met'))

rl = []
for k in order:
    if k[0] == 'edge' and rows[k].get('rss'): rl.append(('edge %s peak RSS kB' % k[1], '%d' % rows[k]['rss'], '%.2f of 2048' % (rows[k]['rss'] / 2048), '≤ 2048', 'met' if rows[k]['rss'] <= 2048 else 'NOT met'))
for k in order:
    if k[0] == 'edge' and rows[k].get('sn_rss'): rl.append(('supernode peak RSS kB (%s)' % k[1], '%d' % rows[k]['sn_rss'], '%.2f of 2048' % (rows[k]['sn_rss'] / 2048), '≤ 2048', 'met' if rows[k]['sn_rss'] <= 2048 else 'NOT met'))
fd = rows.get(('fastd', 'null'), {}).get('rss')
e = rows.get(('edge', 'null'), {}).get('rss')
if fd and e: rl.append(('edge null RSS / fastd null RSS', '%d vs %d' % (e, fd), '%.2f' % (e / fd), '≤ 0.5', 'met' if e / fd <= 0.5 else 'NOT met'))
P('')
P('Ratios (edge / best peer of the same class, from this run; CPU, loss and RSS: lower is better)')
P('')
P('| ratio | values | ratio | target | |')
P('|---|---|---|---|---|')
for l in lines + rl: P('| ' + ' | '.join(l) + ' |')
if fl:
    P('')
    P('Batched data path targets (from this run; the edge ends have the CPUs given in the run line, each peer the same)')
    P('')
    P('| ratio | values | ratio | target | |')
    P('|---|---|---|---|---|')
    for l in fl: P('| ' + ' | '.join(l) + ' |')
if bl:
    P('')
    P('Against the baseline binary and the path (from this run, same CPUs)')
    P('')
    P('| ratio | values | ratio | target | |')
    P('|---|---|---|---|---|')
    for l in bl: P('| ' + ' | '.join(l) + ' |')
text = '\n'.join(out)
print(text)
if md_out:
    with open(md_out, 'w') as f:
        f.write('# Tunnel benchmark: latest run\n\n')
        f.write('Produced by `bench/tunnel.sh` (two namespaces joined by a veth pair, supernode in a third behind B; '
                'iperf3 over an L2 TAP overlay with MTU 1400; CPU is utime+stime of the tunnel processes of both ends).\n\n')
        if png_out: f.write('![throughput and CPU per GB](%s)\n\n' % os.path.basename(png_out))
        f.write(text + '\n')
if png_out:
    keys = [k for k in order if 'refused' not in rows[k] and k[0] != 'raw']
    d = tempfile.NamedTemporaryFile('w', suffix='.dat', delete=False)
    for k in keys:
        d.write('"%s" %s %s %s %s\n' % (label(k), *[fmt(val(k, t, 'mbps'), '%.1f').replace('-', '0') for t in ('tcp1', 'tcp4', 'udp')],
                                        fmt(val(k, 'tcp1', 'cpugb'), '%.2f').replace('-', '0')))
    d.close()
    stamp = next((h for h in head if h.startswith('run')), '') + '\\n' + next((h for h in head if h.startswith('host')), '')
    raw = val(('raw', 'baseline'), 'tcp1', 'mbps')
    raw = ' (raw veth underlay, not shown: TCP×1 %.0f Mbit/s)' % raw if raw else ''
    gp = '''set terminal pngcairo size 1400,900 font "DejaVu Sans,10"
set output "%s"
set multiplot layout 2,1 title "Tunnel benchmark: L2 TAP overlay, MTU 1400, iperf3 between two namespaces\\n%s" font ",11"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right
set xtics rotate by -25 scale 0
set yrange [0:*]
set ylabel "Mbit/s"
set title "throughput, higher is better%s"
plot "%s" using 2:xtic(1) title "TCP 1 stream", "" using 3 title "TCP 4 streams", "" using 4 title "UDP received"
set ylabel "CPU s per GB"
set title "CPU seconds of the tunnel processes per GB received (TCP 1 stream; lower is better)"
plot "%s" using 5:xtic(1) title "CPU s/GB" lc rgb "#c04040"
unset multiplot
''' % (png_out, stamp.replace('"', "'"), raw, d.name, d.name)
    subprocess.run(['gnuplot'], input=gp.encode(), check=False)
    os.unlink(d.name)
PYEOF
}

main() {
    if [[ ${1:-} == --report ]]; then shift; report "$@"; exit; fi
    [[ $EUID -eq 0 ]] || { echo "run as root" >&2; exit 1; }
    mkdir -p "$WORK"
    need_tools
    need_binaries
    delete_stale
    local systems=("$@")
    if ((${#systems[@]} == 0)); then
        if [[ $QUICK == 1 ]]; then read -r -a systems <<<"$QUICK_SYSTEMS"; else read -r -a systems <<<"$FULL_SYSTEMS"; fi
    fi
    if [[ -n $BASELINE ]]; then   # each edge system's baseline row right after it
        local -a with=()
        for s in "${systems[@]}"; do with+=("$s"); [[ $s == edge:* ]] && with+=("base:${s#edge:}"); done
        systems=("${with[@]}")
    fi
    {
        echo "# run: $(date -u '+%Y-%m-%d %H:%M UTC'), DUR=$DUR s per test, median of $REPEAT round(s), UDP payload $UDP_LEN B, overlay MTU $TUN_MTU$([[ $QUICK == 1 ]] && echo ', quick mode')$( ((PIN)) && echo ", pinned: A end CPUs $CPUS_A, B end $CPUS_B, supernode $CPU_S, iperf3 client $CPU_CLIENT, server $CPU_SERVER")"
        [[ -n $BASELINE ]] && echo "# baseline: $BASELINE ($("$BASELINE" -V 2>/dev/null | head -1 || echo 'version unknown'))"
        echo "# host: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), kernel $(uname -r)"
        echo "# versions: edge $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null)$(git -C "$REPO" diff --quiet 2>/dev/null || echo '+changes')$(grep -qs '^EDGE_STATIC:BOOL=ON' "$BUILD/CMakeCache.txt" && echo ' (static)'); $(openvpn --version | head -1 | cut -d' ' -f1-2); tinc $(tincd --version | head -1 | awk '{print $3}'); $(fastd --version); $(iperf3 --version | head -1 | cut -d' ' -f1-2)"
        printf 'peer\tconfig\tcipher\ttest\tMbit_s\tloss_pct\tretrans\tbytes_rx\tcpu_s\tcpu_user_s\tcpu_sys_s\tcpu_s_per_GB\tcpu_pct_per_proc\n'
    } >"$RESULTS"
    setup_ns
    local s r
    for ((r = 1; r <= REPEAT; r++)); do
        ((REPEAT > 1)) && log "##### round $r of $REPEAT"
        for s in "${systems[@]}"; do run_system "$s"; done
    done
    log "results: $RESULTS"
    if [[ $WRITE_DOCS == 1 ]]; then
        mkdir -p "$DOCS"
        cp "$RESULTS" "$DOCS/latest.tsv"
        report "$RESULTS" "$DOCS/latest.md" "$DOCS/latest.png"
        log "wrote $DOCS/latest.md and $DOCS/latest.png"
    else
        report "$RESULTS" "$OUT/table.md" "$OUT/chart.png"
        log "wrote $OUT/table.md and $OUT/chart.png"
    fi
}

main "$@"
