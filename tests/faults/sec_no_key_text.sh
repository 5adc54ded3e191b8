#!/usr/bin/env bash
# No key text in the edge's output. Two edges run in the foreground at the highest verbosity
# (-v -v -v -v, so every line of every level is written) with the key given each of the three ways:
# -k, the RYX_KEY environment variable, and a key schedule file (-K). Frames flow encrypted, every
# console command is tried (reload included), the edges are stopped in order, and then neither
# their standard output and error nor any console reply may hold the key text or any 10-character
# piece of it. Then the edges run detached, as a service would, and the same holds for what they
# send to the system log.
source "$(dirname "$0")/faultlib.sh"
fault_begin 24 60

K_KEY="kq7Zr2Xw9Lp4Tn8Vb1"
ENV_KEY="eM5hJ3cY8uR6gW2sD0"
SCHED_HEX1="c4a1f09e77b25d3386ee10fa92b7c05d4e8a61f3b92d7c0e"
SCHED_HEX2="5b0e93d7a28c64f1e03b97d25a18c6f4"
SCHED_DATA1="41_$SCHED_HEX1"

three_hosts
supernode_start sn
printf '1600000000 2000000000 2 %s\n1600000000 2000000000 2 42_%s\n' "$SCHED_DATA1" "$SCHED_HEX2" >"$WORK/keys"

# leaks FILE TEXT: 0 when FILE holds TEXT or any 10-character piece of it.
leaks() {
    local file=$1 text=$2 i
    for ((i = 0; i + 10 <= ${#text}; i++)); do
        grep -qF -- "${text:i:10}" "$file" && return 0
    done
    return 1
}

# no_key_in FILE MODE SECRET...: fails, showing where, when FILE holds any of the secrets.
no_key_in() {
    local file=$1 mode=$2 secret
    shift 2
    for secret in "$@"; do
        if leaks "$file" "$secret"; then
            grep -m3 -nF -- "${secret:0:10}" "$file" || true
            fail "key text of '$mode' found in $(basename "$file")"
        fi
    done
}

# run_mode MODE SECRET...: both edges keyed by MODE (k, env or keyfile); checks all output.
run_mode() {
    local mode=$1
    shift
    say "key given by $mode"
    local name args=()
    case $mode in
    k) args=(-k "$K_KEY") ;;
    keyfile) args=(-K "$WORK/keys") ;;
    esac
    for name in a b; do
        local addr=10.77.0.1 mac=$MAC_A
        [ $name = b ] && addr=10.77.0.2 mac=$MAC_B
        if [ "$mode" = env ]; then
            RYX_KEY=$ENV_KEY EDGE_VERBOSITY="-v -v -v -v" start_edge "$mode-$name" $name $addr $mac
            reply_has "$(tr '\0' '\n' <"/proc/${EDGE_PID[$mode-$name]}/environ")" -Fx "RYX_KEY=$ENV_KEY" ||
                fail "the edge did not get RYX_KEY"
        else
            EDGE_VERBOSITY="-v -v -v -v" start_edge "$mode-$name" $name $addr $mac "${args[@]}"
        fi
    done
    if [ "$mode" = k ]; then
        # Not output, but every local user can read a process's command line: the running edge
        # has blanked the key there.
        local cmdline
        cmdline=$(tr '\0' ' ' <"/proc/${EDGE_PID[k-a]}/cmdline")
        reply_has "$cmdline" -F -- " -k " || fail "no -k in the edge's command line: $cmdline"
        reply_has "$cmdline" -F -- "${K_KEY:0:10}" && fail "the -k key is readable in /proc/PID/cmdline"
        printf '.. the -k key is blanked in /proc/PID/cmdline of the running edge\n'
    fi
    wait_ready "both edges registered" sn_edges_at_least sn 2
    wait_ready "frames flow between the edges" ping_ok a 10.77.0.2
    run ping_ok b 10.77.0.1 3
    local tf_rx
    tf_rx=$(transform_count "$mode-b" tf rx)
    [ "${tf_rx:-0}" -gt 0 ] || fail "edge b decoded no Twofish frame: the key is not in use"
    edge_log_has "$mode-a" "Encryption is disabled" && fail "edge a runs without encryption"

    local transcript="$WORK/console-$mode.txt" cmd
    for name in a b; do
        for cmd in "" help peers +verb -verb reload localip "localip auto" "mangle_peer $MAC_B 10.0.0.1 1"; do
            edge_console "$mode-$name" "$cmd" >>"$transcript" 2>&1 || true
        done
    done
    grep -q "Statistics for edge" "$transcript" || fail "no console replies collected"
    stop_edge "$mode-a"
    stop_edge "$mode-b"
    grep -c . "$WORK/$mode-a.log" | xargs printf '.. edge a wrote %s log lines\n'
    local f
    for f in "$WORK/$mode-a.log" "$WORK/$mode-b.log" "$transcript"; do no_key_in "$f" "$mode" "$@"; done
    printf '.. no key text in the output or console replies of either edge\n'
    sn_edges_at_least sn 0   # the supernode keeps running for the next mode
}

# The detector itself: the key file does hold its key text.
leaks "$WORK/keys" "$SCHED_DATA1" || fail "the leak check cannot see a key where there is one"

# The system log. Detached edges log through syslog(3), which writes to /dev/log. Each edge runs in
# a mount namespace of its own whose /dev holds only what an edge opens (null, urandom, net/tun)
# and a log socket that this test reads, so nothing reaches the host's /dev or its system logger.
SYSLOG_DEV="$WORK/dev"
syslog_listener() {
    mkdir -p "$SYSLOG_DEV/net"
    mknod -m 666 "$SYSLOG_DEV/null" c 1 3 && mknod -m 444 "$SYSLOG_DEV/urandom" c 1 9 &&
        mknod -m 666 "$SYSLOG_DEV/net/tun" c 10 200 || fail "cannot make the device nodes of the edges' /dev"
    "$PYTHON" -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
' "$SYSLOG_DEV/log" "$WORK/syslog.txt" &
    track $!
    wait_ready "the log socket exists" test -S "$SYSLOG_DEV/log"
}

# start_detached NAME NS ADDR MAC [options]: the edge without -f; its daemon's PID is looked up in
# the namespace (this test made it, so every process in it is the test's own) and tracked.
start_detached() {
    local name=$1 n=$2 addr=$3 mac=$4 pid
    shift 4
    printf '+ (in %s, own /dev) %s -v -v -v -v -t %s -d edge0 -a %s ... %s\n' "$(ns "$n")" "$EDGE_BIN" \
        "$EDGE_CONSOLE_PORT" "$addr" "$*"
    ip netns exec "$(ns "$n")" bash -c 'mount --bind "$1" /dev && shift && exec "$@"' _ "$SYSLOG_DEV" \
        "$EDGE_BIN" -v -v -v -v -t "$EDGE_CONSOLE_PORT" -d edge0 -a "$addr" -c "$COMMUNITY" \
        -l 192.0.2.1:$SN_PORT -m "$mac" -i $INTERVAL "$@" >"$WORK/$name.log" 2>&1 ||
        fail "edge $name did not detach: $(cat "$WORK/$name.log")"
    EDGE_NS[$name]=$n
    # The daemon exists once its parent has returned; it is tracked before anything can fail, so
    # the clean-up always ends it.
    for pid in $(ip netns pids "$(ns "$n")"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$EDGE_BIN")" ] && EDGE_PID[$name]=$pid
    done
    [ -n "${EDGE_PID[$name]:-}" ] || fail "no detached edge process in $(ns "$n")"
    track "${EDGE_PID[$name]}"
    wait_ready "detached edge $name answers on its console" edge_console "$name"
}

# stop_detached NAME: "stop" on the console; the daemon is not this shell's child, so its end is
# seen by polling.
stop_detached() {
    local pid=${EDGE_PID[$1]}
    edge_console "$1" stop >/dev/null 2>&1 || true
    wait_ready "detached edge $1 ended" eval "! kill -0 $pid 2>/dev/null"
}

syslog_mode() {
    local mode=$1
    shift
    say "key given by $mode, edges detached, logging to the system log"
    local args=(-k "$K_KEY")
    [ "$mode" = keyfile ] && args=(-K "$WORK/keys")
    : >"$WORK/syslog.txt"
    start_detached "sys-$mode-a" a 10.77.0.1 $MAC_A "${args[@]}"
    start_detached "sys-$mode-b" b 10.77.0.2 $MAC_B "${args[@]}"
    wait_ready "frames flow between the detached edges" ping_ok a 10.77.0.2
    local name cmd
    for name in "sys-$mode-a" "sys-$mode-b"; do
        for cmd in "" peers +verb reload "localip auto"; do edge_console "$name" "$cmd" >/dev/null 2>&1 || true; done
    done
    stop_detached "sys-$mode-a"
    stop_detached "sys-$mode-b"
    # The detector sees the system log: daemon facility, info priority, identity and PID.
    grep -qE '^<30>.* ryx\[[0-9]+\]: edge started$' "$WORK/syslog.txt" ||
        fail "no 'edge started' in the system log: $(head -5 "$WORK/syslog.txt")"
    grep -qF "Rx PACKET" "$WORK/syslog.txt" || fail "no per-frame lines in the system log"
    grep -c . "$WORK/syslog.txt" | xargs printf '.. the system log got %s lines\n'
    no_key_in "$WORK/syslog.txt" "$mode" "$@"
    printf '.. no key text in the system log\n'
}

run_mode k "$K_KEY"
run_mode env "$ENV_KEY"
run_mode keyfile "$SCHED_DATA1" "$SCHED_HEX2"
# Device nodes only work on a file system mounted without nodev.
if reply_has "$(findmnt -n -o OPTIONS -T "$WORK" | tr ',' '\n')" -x nodev; then
    printf '.. note: %s is mounted nodev, so the system-log part cannot run here\n' "$WORK"
    pass "no key text at the highest verbosity with -k, RYX_KEY and -K in the output (system log not checked)"
else
    syslog_listener
    syslog_mode k "$K_KEY"
    syslog_mode keyfile "$SCHED_DATA1" "$SCHED_HEX2"
    pass "no key text at the highest verbosity with -k, RYX_KEY and -K, in the output and the system log"
fi
