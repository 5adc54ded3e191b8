#!/usr/bin/env bash
# The edge as a process, in a network namespace this script creates (named with its PID):
# start-up and the TAP interface it configures, failed start-ups (key schedule, interface name,
# console and main ports taken), SIGTERM, the console's
# "stop", SIGHUP re-reading a key schedule, the readiness notices, and that no key text is logged.
# Every process it starts is ended by its PID; the namespace is deleted on exit.
# Usage: edge_cli_itest.sh <path to edge>.  Exit 77 (skipped) when not root or without TUN/TAP.
set -u

EDGE=${1:?usage: $0 <path to edge>}
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ] || ! command -v ip >/dev/null; then
    echo "SKIP: needs root, /dev/net/tun and ip"
    exit 77
fi

NS="edgecli$$"
WORK=$(mktemp -d /tmp/edge_cli_itest.XXXXXX)
PORT=5701          # inside our own namespace nothing else listens
PIDS=()
FAILS=0

cleanup() {
    for pid in "${PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    ip netns del "$NS" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

run() { echo "+ $*"; "$@"; }
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
pass() { echo "ok: $*"; }
nsexec() { ip netns exec "$NS" "$@"; }

# Waits up to $2 seconds for text $1 in log $3.
wait_for_log() {
    local text=$1 secs=$2 log=$3 i
    for ((i = 0; i < secs * 10; i++)); do
        grep -qF -- "$text" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Waits up to $3 seconds for at least $2 lines holding text $1 in log $4.
wait_for_count() {
    local text=$1 count=$2 secs=$3 log=$4 i
    for ((i = 0; i < secs * 10; i++)); do
        [ "$(grep -cF -- "$text" "$log" 2>/dev/null)" -ge "$count" ] && return 0
        sleep 0.1
    done
    return 1
}

# Waits up to $2 seconds for our child $1 to end; sets STATUS to its exit status, or "timeout".
# Not run in a subshell: only this shell can collect its own children's statuses.
wait_exit() {
    local pid=$1 secs=$2 i
    STATUS=timeout
    for ((i = 0; i < secs * 10; i++)); do
        # An ended child stays a zombie until collected, and kill -0 still reaches a zombie.
        if ! kill -0 "$pid" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ]; then
            wait "$pid"
            STATUS=$?
            return
        fi
        sleep 0.1
    done
}

# Starts the edge in the namespace with its output in $WORK/$1.log; the PID lands in EDGE_PID.
# `ip netns exec` execs the program in place, so $! is the edge itself.
start_edge() {
    local name=$1
    shift
    echo "+ edge $*"
    ip netns exec "$NS" "$EDGE" "$@" >"$WORK/$name.log" 2>&1 &
    EDGE_PID=$!
    PIDS+=("$EDGE_PID")
}

console() { nsexec bash -c "printf '%s' '$1' > /dev/udp/127.0.0.1/$PORT"; }

have_iface() { ip -n "$NS" link show "$1" >/dev/null 2>&1; }

ip netns del "$NS" 2>/dev/null
run ip netns add "$NS" || exit 1
run ip -n "$NS" link set lo up || exit 1

BASE=(-f -d edge0 -a 10.1.2.3 -c mynet -l 127.0.0.1:7654 -t "$PORT")

# --- start-up, interface, SIGTERM ---
start_edge first "${BASE[@]}"
FIRST_PID=$EDGE_PID
if wait_for_log "edge started" 10 "$WORK/first.log"; then pass "edge started"; else fail "no 'edge started'"; fi
addr=$(ip -n "$NS" -o -4 addr show dev edge0 2>/dev/null)
link=$(ip -n "$NS" -o link show edge0 2>/dev/null)
case "$addr" in *"inet 10.1.2.3/24"*) pass "address 10.1.2.3/24" ;; *) fail "address: '$addr'" ;; esac
case "$link" in *"mtu 1400"*) pass "mtu 1400" ;; *) fail "mtu: '$link'" ;; esac
case "$link" in *"UP"*) pass "interface up" ;; *) fail "interface not up: '$link'" ;; esac

# expect_failed_start NAME TEXT: the edge just started as NAME ends with status 1, logs TEXT
# and leaves no edge1 behind.
expect_failed_start() {
    wait_exit "$EDGE_PID" 10
    [ "$STATUS" = 1 ] && pass "$1: exits 1" || fail "$1: status $STATUS"
    grep -qF -- "$2" "$WORK/$1.log" && pass "$1: '$2'" || fail "$1: no '$2' in: $(cat "$WORK/$1.log")"
    have_iface edge1 && fail "$1: edge1 left behind" || pass "$1: no interface left behind"
}

# --- start-up failures after the options were accepted ---
start_edge keyfile -f -d edge1 -a 10.1.3.3 -c mynet -l 127.0.0.1:7654 -t $((PORT + 2)) -K "$WORK/no-such-file"
expect_failed_start keyfile "Error: keyschedule setup failed."
# The kernel refuses an interface name holding a slash.
start_edge tapname -f -d 'edge/1' -a 10.1.3.3 -c mynet -l 127.0.0.1:7654 -t $((PORT + 2))
expect_failed_start tapname "ioctl() [Invalid argument]"
# Without CAP_SETGID the drop to another user is refused after the interface is up: the edge must
# name the failing step, exit 1 and take the interface down again.
if command -v setpriv >/dev/null; then
    echo "+ setpriv --bounding-set -setgid edge ... -u 65534 -g 65534"
    ip netns exec "$NS" setpriv --bounding-set -setgid "$EDGE" -f -d edge1 -a 10.1.3.3 -c mynet \
        -l 127.0.0.1:7654 -t $((PORT + 2)) -u 65534 -g 65534 >"$WORK/privdrop.log" 2>&1 &
    EDGE_PID=$!
    PIDS+=("$EDGE_PID")
    expect_failed_start privdrop "Unable to drop privileges: setgroups failed"
else
    echo "note: setpriv missing, refused privilege drop not run"
fi

# --- a taken console port ---
# The edge sets address reuse on its sockets, and two UDP sockets that both do may share a port,
# so the port is held by a socket without it. Started with `ip netns exec` directly (not through a
# shell function) so that $! is the holder itself and killing it frees the port.
if command -v python3 >/dev/null; then
    TAKEN=$((PORT + 1))
    ip netns exec "$NS" python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', $TAKEN))
open('$WORK/held', 'w').close()
time.sleep(120)
" &
    HOLDER=$!
    PIDS+=("$HOLDER")
    # Held until killed below (the sleep only bounds a holder left behind): the main-port case
    # must still find the port taken, however slowly the cases before it ran.
    for ((i = 0; i < 150; i++)); do [ -e "$WORK/held" ] && break; sleep 0.1; done
    [ -e "$WORK/held" ] || fail "the port holder did not start"
    start_edge taken -f -d edge1 -a 10.1.3.3 -c mynet -l 127.0.0.1:7654 -t "$TAKEN"
    wait_exit "$EDGE_PID" 10
    [ "$STATUS" = 1 ] && pass "taken console port exits 1" || fail "taken console port: status $STATUS"
    grep -qF "Failed to bind management UDP port $TAKEN" "$WORK/taken.log" \
        && pass "error names port $TAKEN" || fail "no line naming port $TAKEN: $(cat "$WORK/taken.log")"
    have_iface edge1 && fail "edge1 left behind after the failed start-up" || pass "failed start-up removed edge1"
    # The main socket binds every address with address reuse; the holder's socket has none.
    start_edge mainport -f -d edge1 -a 10.1.3.3 -c mynet -l 127.0.0.1:7654 -t $((PORT + 2)) -p "$TAKEN"
    expect_failed_start mainport "Failed to bind main UDP port $TAKEN"
    kill -KILL "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
else
    echo "note: python3 missing, taken-port case not run"
fi

echo "+ kill -TERM $FIRST_PID"
kill -TERM "$FIRST_PID"
wait_exit "$FIRST_PID" 10
[ "$STATUS" = 0 ] && pass "SIGTERM exits 0" || fail "SIGTERM: status $STATUS"
have_iface edge0 && fail "edge0 still there after SIGTERM" || pass "SIGTERM removed edge0"

# --- console stop, readiness notices, no key text in the log at -vvvv ---
KEY="Sup3rSecretKeyText"
NOTIFY=
if command -v python3 >/dev/null; then
    NOTIFY="$WORK/notify.sock"
    python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind('$NOTIFY')
s.settimeout(20)
with open('$WORK/notify.log', 'w') as out:
    for _ in range(2):
        try:
            out.write(s.recv(256).decode() + '\\n'); out.flush()
        except socket.timeout:
            break
" &
    LISTENER=$!
    PIDS+=("$LISTENER")
    for ((i = 0; i < 150; i++)); do [ -S "$NOTIFY" ] && break; sleep 0.1; done
    [ -S "$NOTIFY" ] || fail "the notification listener did not start"
fi
echo "+ NOTIFY_SOCKET=$NOTIFY edge -vvvv -k <key> ..."
NOTIFY_SOCKET=$NOTIFY ip netns exec "$NS" "$EDGE" "${BASE[@]}" -vvvv -k "$KEY" >"$WORK/stop.log" 2>&1 &
STOP_PID=$!
PIDS+=("$STOP_PID")
wait_for_log "edge started" 10 "$WORK/stop.log" || fail "second start: no 'edge started'"
run console stop
wait_exit "$STOP_PID" 10
[ "$STATUS" = 0 ] && pass "console stop exits 0" || fail "console stop: status $STATUS"
have_iface edge0 && fail "edge0 still there after stop" || pass "stop removed edge0"
grep -qF "stop command received." "$WORK/stop.log" || fail "no 'stop command received.'"
grep -qF "$KEY" "$WORK/stop.log" && fail "the key text reached the log" || pass "key text never logged"
if [ -n "$NOTIFY" ]; then
    wait "$LISTENER" 2>/dev/null
    got=$(tr '\n' ' ' <"$WORK/notify.log")
    [ "$got" = "READY=1 STOPPING=1 " ] && pass "READY=1 then STOPPING=1" || fail "notices: '$got'"
fi

# --- SIGHUP re-reads the key schedule ---
echo "1600000000 2000000000 2 0_00112233445566778899aabbccddeeff" >"$WORK/keys"
start_edge hup "${BASE[@]}" -K "$WORK/keys"
HUP_PID=$EDGE_PID
wait_for_log "edge started" 10 "$WORK/hup.log" || fail "third start: no 'edge started'"
run kill -HUP "$HUP_PID"
# The notice comes before the re-read's own line: wait for that second "read -> 1 specs".
if wait_for_count "SIGHUP: re-reading the key schedule" 1 5 "$WORK/hup.log" &&
    wait_for_count "read -> 1 specs" 2 5 "$WORK/hup.log"; then
    pass "SIGHUP reloaded the key schedule"
else
    fail "SIGHUP reload: $(grep -F -e SIGHUP -e specs "$WORK/hup.log")"
fi
kill -0 "$HUP_PID" 2>/dev/null && pass "still running after SIGHUP" || fail "SIGHUP ended the edge"
kill -INT "$HUP_PID"
wait_exit "$HUP_PID" 10
[ "$STATUS" = 0 ] && pass "SIGINT exits 0" || fail "SIGINT: status $STATUS"

if [ "$FAILS" -ne 0 ]; then
    for f in "$WORK"/*.log; do echo "==== $f"; tail -n 30 "$f"; done
    echo "$FAILS check(s) failed"
    exit 1
fi
echo "all checks passed"
