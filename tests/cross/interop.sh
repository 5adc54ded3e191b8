#!/usr/bin/env bash
# An edge of another architecture, run under qemu-user, and a native edge form one community
# through a native supernode, in network namespaces of their own.
#
#   tests/cross/interop.sh [--short] ARCH [TRANSFORM...]     ARCH: s390x armhf arm64 mips
#                                                            TRANSFORM: null tf gcm (default all)
# For each transform: ping both ways through the supernode; the datagrams the emulated edge sends
# are captured on its wire and decoded and decrypted by this machine's own codec and transforms
# (wire_decode, built natively), and the frames they carry must be, byte for byte, the frames that
# edge read from its TAP device, and those the native edge wrote to its own. Then, unless --short: the direct
# path forms, ping both ways over it, and a TCP transfer each way arrives whole.
#
# The cross build comes from scripts/cross ARCH (build-cross/ARCH, or CROSS_BUILD_DIR); without it
# the test reports itself skipped (77). The native edge, supernode and wire_decode come from EDGE_BIN,
# SUPERNODE_BIN and WIRE_DECODE_BIN (the build tree by default).
short=0
if [ "${1:-}" = --short ]; then short=1; shift; fi
ARCH=${1:-s390x}; shift || true
TRANSFORMS=("$@"); [ ${#TRANSFORMS[@]} -gt 0 ] || TRANSFORMS=(null tf gcm)
source "$(dirname "$0")/../e2e/lib.sh"
CROSS_DIR=$(cd "$(dirname "$0")" && pwd)
WIRE_DECODE_BIN=${WIRE_DECODE_BIN:-$E2E_TOP/build/tests/cross/wire_decode}

case "$ARCH" in
armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm big_endian=0 ;;
arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 big_endian=0 ;;
s390x) triplet=s390x-linux-gnu qemu=qemu-s390x big_endian=1 ;;
mips) triplet=mips-linux-gnu qemu=qemu-mips big_endian=1 ;;
*) echo "usage: tests/cross/interop.sh [--short] armhf|arm64|s390x|mips [null|tf|gcm...]" >&2; exit 2 ;;
esac
CROSS_EDGE=${CROSS_BUILD_DIR:-$E2E_TOP/build-cross/$ARCH}/core/edge
CROSS_LIBS=$E2E_TOP/build-cross/libs-$ARCH
[ -x "$CROSS_EDGE" ] || skip "no $ARCH cross build at $CROSS_EDGE (scripts/cross $ARCH makes it)"
command -v "$qemu" >/dev/null || skip "$qemu not installed (qemu-user)"
[ -x "$WIRE_DECODE_BIN" ] || fail "wire_decode not found at $WIRE_DECODE_BIN (set WIRE_DECODE_BIN)"
for t in "${TRANSFORMS[@]}"; do
    case $t in null | tf | gcm) ;; *) fail "unknown transform $t (null, tf, gcm)" ;; esac
done
# A build without libcrypto (mips) has no AES-GCM: that transform is left out, and said so.
if grep -q 'EDGE_NO_LIBCRYPTO:BOOL=ON' "$(dirname "$CROSS_EDGE")/../CMakeCache.txt" 2>/dev/null; then
    kept=()
    for t in "${TRANSFORMS[@]}"; do
        if [ "$t" = gcm ]; then echo "note: the $ARCH build has no libcrypto, so no AES-GCM: gcm left out"; else kept+=("$t"); fi
    done
    [ ${#kept[@]} -gt 0 ] || skip "the $ARCH build has no libcrypto, so no AES-GCM"
    TRANSFORMS=("${kept[@]}")
fi
# The plan, from the steps below: the supernode, and for each transform two edges, two waits of
# 20 s, three captures of 15 s and their 4 pings (the captures' own bound is a readiness wait); the
# whole form adds the direct path (60, 60, 30 and 30 s), 6 pings and two TCP transfers (a server of
# 15 s, a transfer within a readiness bound, each way). tests/cross/CMakeLists.txt derives the
# short form's time-out from the same numbers.
plan_ready=8 plan_other=90
[ "$short" = 1 ] || { plan_ready=$((plan_ready + 8)); plan_other=$((plan_other + 220)); }
e2e_begin $((1 + ${#TRANSFORMS[@]} * plan_ready)) $((${#TRANSFORMS[@]} * plan_other))

# The emulated edge: the host's qemu with the cross compiler's C library and the target's
# libraries unpacked by scripts/cross. On a big-endian target qemu passes the UDP segmentation
# control messages untranslated (the segment size arrives byte-swapped), so that edge keeps to the
# plain path; a little-endian one runs the batched path with its offloads.
plain=0; [ "$big_endian" = 1 ] && plain=1
wrapper=$WORK/edge-$ARCH
cat >"$wrapper" <<EOF
#!/bin/sh
RYX_PLAIN_PATH=$plain exec $(command -v "$qemu") -L /usr/$triplet \
  -E LD_LIBRARY_PATH=/usr/$triplet/lib:$CROSS_LIBS/usr/lib/$triplet:$CROSS_LIBS/lib/$triplet $CROSS_EDGE "\$@"
EOF
chmod +x "$wrapper"
NATIVE_EDGE=$EDGE_BIN
printf 'emulated edge: %s (%s under %s, plain path %s)\n' "$CROSS_EDGE" "$ARCH" "$qemu" "$plain"

say "topology: supernode, native edge n, emulated edge e ($ARCH), one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet n 192.0.2.11
host_on_internet e 192.0.2.12
supernode_start sn
SN=192.0.2.1:$SN_PORT
N_IP=10.79.0.1 E_IP=10.79.0.2
N_MAC=02:79:00:00:00:01 E_MAC=02:79:00:00:00:02

GCM_KEY=8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677
keyfile=$WORK/keys.txt
now=$(date +%s)
printf '%d %d 4 2_%s\n' $((now - 60)) $((now + 36000)) "$GCM_KEY" >"$keyfile"

key_args() {
    case $1 in
    null) ;;
    tf) printf '%s\n' -k interop-secret ;;
    gcm) printf '%s\n' -K "$keyfile" ;;
    esac
}

edge_stop() {
    local name=$1 rc=0
    kill -TERM "${EDGE_PID[$name]}" 2>/dev/null || true
    wait "${EDGE_PID[$name]}" || rc=$?
    [ "$rc" = 0 ] || fail "edge $name exited with status $rc after SIGTERM"
}

# capture_start NAME NAMESPACE ARGS...: capture.py in the background, ready when it says so.
capture_start() {
    local name=$1 n=$2
    shift 2
    # Emptied here, not by the background process's own redirection: a "ready" left by the last
    # round's capture must not pass for this one's.
    : >"$WORK/$name.cap"
    : >"$WORK/$name.err"
    ip netns exec "$(ns "$n")" "$PYTHON" "$CROSS_DIR/capture.py" "$@" >>"$WORK/$name.cap" 2>>"$WORK/$name.err" &
    track $!
    CAP_PID[$name]=$!
    wait_for 15 "capture $name is listening" grep -q ready "$WORK/$name.err"
}
declare -A CAP_PID=()
capture_wait() { wait "${CAP_PID[$1]}" || fail "capture $1 failed: $(cat "$WORK/$1.err")"; }

# The frames of one round of pings, seen three ways. MARKER is the ping pattern.
check_frames() {
    local t=$1 marker=$2 count=4
    capture_start e-tap e edge0 frames out "$marker" "$count" "$READY_SECS"
    capture_start e-wan e wan udp 192.0.2.12 200 "$READY_SECS"
    # n's capture ends when told to (it may see a frame twice, so no count ends it).
    capture_start n-tap n edge0 frames in "$marker" 1000 "$READY_SECS"
    run nsx e "${PING[@]}" -c "$count" -i 0.3 -W 2 -p "$marker" "$N_IP" >"$WORK/ping-$t.out" 2>&1 ||
        fail "$t: marked ping from e failed: $(tail -2 "$WORK/ping-$t.out")"
    capture_wait e-tap
    # Every frame n wrote has arrived by the time its echo reply came back; what is queued is read.
    for c in n-tap e-wan; do kill -TERM "${CAP_PID[$c]}" 2>/dev/null || true; done
    capture_wait n-tap
    capture_wait e-wan
    local requests delivered written
    requests=$(grep -c . "$WORK/e-tap.cap" || true)
    [ "$requests" -ge 2 ] || fail "$t: only $requests marked frames read by the emulated edge"
    # The frames n wrote to its TAP device are, byte for byte, those e read from its own.
    sort -u "$WORK/e-tap.cap" >"$WORK/e-tap.sorted"
    sort -u "$WORK/n-tap.cap" >"$WORK/n-tap.sorted"
    delivered=$(grep -c . "$WORK/n-tap.sorted" || true)
    written=$(grep -c . "$WORK/n-tap.cap" || true)
    if [ "$delivered" -lt "$requests" ] || [ "$written" -gt "$delivered" ]; then
        printf '%s: the native edge wrote %s frames, %s distinct, of the %s sent; ping saw: %s; its statistics:\n' \
            "$t" "$written" "$delivered" "$requests" "$(grep -m1 'packets transmitted' "$WORK/ping-$t.out")"
        edge_console "n-$t" || true
    fi
    cmp -s "$WORK/e-tap.sorted" "$WORK/n-tap.sorted" ||
        fail "$t: the native edge wrote other frames than the emulated edge read: $(diff "$WORK/e-tap.sorted" "$WORK/n-tap.sorted" | head -4)"
    # The datagrams e sent, decoded and decrypted by this machine's own codec and transforms with
    # the community's keys, carry exactly the frames e read.
    mapfile -t keys < <(key_args "$t")
    "$WIRE_DECODE_BIN" "${keys[@]}" <"$WORK/e-wan.cap" >"$WORK/e-wan.decoded" ||
        fail "$t: wire_decode refused the keys"
    grep -q '^bad' "$WORK/e-wan.decoded" && fail "$t: the native codec refused a datagram of the emulated edge: $(grep -m1 '^bad' "$WORK/e-wan.decoded")"
    local id
    case $t in null) id=1 ;; tf) id=2 ;; gcm) id=4 ;; esac
    grep -q "^PACKET transform=$id undecodable" "$WORK/e-wan.decoded" &&
        fail "$t: $(grep -c "^PACKET transform=$id undecodable" "$WORK/e-wan.decoded") PACKETs of the emulated edge do not decrypt natively"
    local ours
    ours=$(grep -c "^PACKET transform=$id " "$WORK/e-wan.decoded" || true)
    [ "$ours" -ge "$requests" ] || fail "$t: $ours PACKETs of transform $id on the wire for $requests frames"
    sed -n "s/^PACKET transform=$id frame=//p" "$WORK/e-wan.decoded" | grep -F "$marker" | sort -u >"$WORK/e-wan.frames"
    cmp -s "$WORK/e-wan.frames" "$WORK/e-tap.sorted" ||
        fail "$t: the datagrams of the emulated edge decode to other frames than it read: $(diff "$WORK/e-wan.frames" "$WORK/e-tap.sorted" | head -4)"
    printf '%s: %s frames read by e and written by n; %s PACKETs (transform %s) decoded natively to them\n' \
        "$t" "$requests" "$ours" "$id"
}

tcp_both_ways() {
    local t=$1 port=7300 bytes=262144
    local from to addr
    for dir in "n e $E_IP" "e n $N_IP"; do
        read -r from to addr <<<"$dir"
        port=$((port + 1))
        ip netns exec "$(ns "$to")" "$PYTHON" "$CROSS_DIR/tcp_check.py" serve "$addr" "$port" $((2 * READY_SECS)) \
            >"$WORK/tcp-$t-$to.out" 2>"$WORK/tcp-$t-$to.err" &
        track $!
        local server=$!
        wait_for 15 "TCP server in $to" grep -q ready "$WORK/tcp-$t-$to.err"
        run nsx "$from" "$PYTHON" "$CROSS_DIR/tcp_check.py" send "$addr" "$port" "$bytes" "$READY_SECS" ||
            fail "$t: TCP from $from to $to"
        wait "$server" || fail "$t: the TCP server in $to failed: $(cat "$WORK/tcp-$t-$to.err")"
    done
}

round=0
for t in "${TRANSFORMS[@]}"; do
    round=$((round + 1))
    say "$t: start both edges"
    mapfile -t keys < <(key_args "$t")
    EDGE_BIN=$NATIVE_EDGE edge_start "n-$t" n -d edge0 -a $N_IP -c "x$t" -l $SN -m $N_MAC -i 10 "${keys[@]}"
    EDGE_BIN=$wrapper edge_start "e-$t" e -d edge0 -a $E_IP -c "x$t" -l $SN -m $E_MAC -i 10 "${keys[@]}"
    wait_for 20 "both $t edges registered" sn_edges_at_least sn 2

    say "$t: through the supernode, both ways"
    relayed=$(sn_stat sn pkt_relayed)
    wait_for 20 "$t: ping n -> e" ping_ok n $E_IP
    run ping_ok e $N_IP || fail "$t: no echo reply from the native edge"
    packets_above "e-$t" super_tx 0 || fail "$t: the emulated edge sent nothing through the supernode"
    packets_above "n-$t" super_rx 0 || fail "$t: the native edge received nothing through the supernode"
    [ "$(sn_stat sn pkt_relayed)" -gt "$relayed" ] || fail "$t: the supernode relayed nothing"
    [ "$(transform_count "e-$t" "$t" tx)" -gt 0 ] || fail "$t: the emulated edge did not send with $t"
    [ "$(transform_count "n-$t" "$t" rx)" -gt 0 ] || fail "$t: the native edge received nothing with $t"

    say "$t: the emulated edge's frames, on its TAP device, its wire and the native edge's TAP device"
    check_frames "$t" "$(printf 'c0ffee%02x5a5a' "$round")"

    if [ "$short" = 0 ]; then
        say "$t: direct path"
        bg_ping n $E_IP
        wait_for 60 "n knows e as a direct peer" edge_knows "n-$t" $E_MAC
        wait_for 60 "e knows n as a direct peer" edge_knows "e-$t" $N_MAC
        wait_for 30 "e sends directly" packets_above "e-$t" p2p_tx 0
        wait_for 30 "n receives directly" packets_above "n-$t" p2p_rx 0
        kill -TERM "$BG_PING_PID"; wait "$BG_PING_PID" 2>/dev/null || true
        run ping_ok n $E_IP 3 || fail "$t: direct ping n -> e"
        run ping_ok e $N_IP 3 || fail "$t: direct ping e -> n"
        say "$t: TCP both ways"
        tcp_both_ways "$t"
    fi
    edge_stop "e-$t"
    edge_stop "n-$t"
done

pass "$ARCH edge under $qemu and a native edge: ${TRANSFORMS[*]}$([ "$short" = 1 ] && echo ' (short)')"
