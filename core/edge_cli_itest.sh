#!/usr/bin/env bash
# The edge as a process, in a network namespace this script creates (named with its PID):
# start-up and the TAP interface it configures; one table of start-ups that cannot work (bad
# values, a device or port in use, too few privileges, in the foreground and detached), each
# refused with one line and nothing left behind; detaching from a CR LF parameter file; SIGTERM;
# the console's "stop"; the readiness and status notices; the journal's line format; SIGHUP
# re-reading a key schedule; and that no key text is logged.
# Every process it starts is ended by its PID; the namespace is deleted on exit.
# Usage: edge_cli_itest.sh <path to edge> [<path to supernode>].  Exit 77 (skipped) when not root or without TUN/TAP.
set -u

EDGE=${1:?usage: $0 <path to edge> [<path to supernode>]}
SUPERNODE=${2:-}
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
# READY_SECS: the tree's one readiness bound, times the load factor.
# shellcheck source=../tests/support/ready.sh
source "$(dirname "$0")/../tests/support/ready.sh"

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

MAIN_PORT=5711
BASE=(-f -d edge0 -a 10.1.2.3 -c mynet -l 127.0.0.1:7654 -t "$PORT")

# --- start-up, interface, SIGTERM ---
start_edge first "${BASE[@]}" -p "$MAIN_PORT"
FIRST_PID=$EDGE_PID
if wait_for_log "edge started" "$READY_SECS" "$WORK/first.log"; then pass "edge started"; else fail "no 'edge started'"; fi
addr=$(ip -n "$NS" -o -4 addr show dev edge0 2>/dev/null)
link=$(ip -n "$NS" -o link show edge0 2>/dev/null)
case "$addr" in *"inet 10.1.2.3/24"*) pass "address 10.1.2.3/24" ;; *) fail "address: '$addr'" ;; esac
case "$link" in *"mtu 1400"*) pass "mtu 1400" ;; *) fail "mtu: '$link'" ;; esac
case "$link" in *"UP"*) pass "interface up" ;; *) fail "interface not up: '$link'" ;; esac

# --- start-up that cannot work: one table, each row run as its own edge ---
# refuse NAME MODE LOGTEXT ERRTEXT [WRAPPER...] -- ARGS: the edge, in the foreground (MODE fg) or
# detached (MODE daemon), must exit 1 with exactly one "Error: " line on standard error holding
# ERRTEXT, log LOGTEXT on standard output when it is not empty (the foreground's own log lines
# stay), and leave no interface and no edge process behind in the namespace. WRAPPER (setpriv)
# runs the edge with fewer privileges.
links() { ip -n "$NS" -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' '; }
edge_pids() {
    local pid
    for pid in $(ip netns pids "$NS"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$EDGE")" ] && echo "$pid"
    done | sort | tr '\n' ' '
}
BASE_LINKS=$(links)
BASE_EDGES=$(edge_pids)
refuse() {
    local name=$1 mode=$2 logtext=$3 errtext=$4 wrap=() fg=(-f)
    shift 4
    while [ "$1" != "--" ]; do wrap+=("$1"); shift; done
    shift
    [ "$mode" = daemon ] && fg=()
    echo "+ [$name] ${wrap[*]} edge ${fg[*]} $*"
    ip netns exec "$NS" "${wrap[@]}" "$EDGE" "${fg[@]}" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    local pid=$!
    PIDS+=("$pid")
    wait_exit "$pid" "$READY_SECS"
    [ "$STATUS" = 1 ] && pass "$name: exits 1" || fail "$name: status $STATUS"
    local errs
    errs=$(grep -c '^Error: ' "$WORK/$name.err")
    if [ "$errs" = 1 ] && grep -qF -- "Error: $errtext" "$WORK/$name.err"; then
        pass "$name: '$errtext'"
    else
        fail "$name: wanted one 'Error: $errtext', stderr: $(cat "$WORK/$name.err")"
    fi
    if [ -n "$logtext" ]; then
        grep -qF -- "$logtext" "$WORK/$name.out" && pass "$name: log keeps '$logtext'" ||
            fail "$name: no '$logtext' in: $(cat "$WORK/$name.out")"
    fi
    local now_links now_edges
    now_links=$(links)
    now_edges=$(edge_pids)
    [ "$now_links" = "$BASE_LINKS" ] && pass "$name: no interface left" || fail "$name: links now '$now_links'"
    [ "$now_edges" = "$BASE_EDGES" ] && pass "$name: no process left" || fail "$name: edges now '$now_edges'"
}

ROW=(-d edge1 -a 10.1.3.3 -c mynet -l 127.0.0.1:7654 -t $((PORT + 2)))
NOBODY=(setpriv --reuid 65534 --regid 65534 --clear-groups)
NO_NETADMIN=(setpriv --bounding-set -net_admin --inh-caps -net_admin)
C17=community-is-17ch
echo "1600000000 2000000000 2 0_00112233445566778899aabbccddeeff" >"$WORK/keys.txt"
refuse mtu0       fg "" "-M 0: the MTU must be a number from 68 to 1950" -- "${ROW[@]}" -M 0
refuse mtuabc     fg "" "-M abc: the MTU must be" -- "${ROW[@]}" -M abc
refuse mtu65535   fg "" "-M 65535: the MTU must be" -- "${ROW[@]}" -M 65535
refuse mtu9000    daemon "" "-M 9000: the MTU must be" -- "${ROW[@]}" -M 9000
refuse addr300    fg "" "-a 10.99.9.300: '10.99.9.300' is not an IPv4 address" -- "${ROW[@]}" -a 10.99.9.300
refuse addrv6     fg "" "-a dhcp:fd00::1: DHCP assigns IPv4 addresses only" -- "${ROW[@]}" -a dhcp:fd00::1
refuse mcastmac   fg "" "-m 01:02:03:04:05:06: a multicast address" -- "${ROW[@]}" -m 01:02:03:04:05:06
refuse snnoport   fg "" "-l 127.0.0.1: no port" -- "${ROW[@]}" -l 127.0.0.1
refuse snport     fg "" "-l 127.0.0.1:99999: the port must be a number from 1 to 65535" -- "${ROW[@]}" -l 127.0.0.1:99999
refuse snstray    fg "" "stray word 'junk' after -l" -- "${ROW[@]}" -l "127.0.0.1:7654 junk"
# A misspelt option refuses to start, from the command line or from a parameter file, rather
# than start without it (here: without its key schedule, so in clear text).
printf -- '-d edge1\n-a 10.1.3.3\n-c mynet\n-l 127.0.0.1:7654\n--keyfile=%s\n' "$WORK/keys.txt" >"$WORK/typo.conf"
refuse typo_file  daemon "" "unrecognized option '--keyfile'" -- "@$WORK/typo.conf" -t $((PORT + 2))
refuse typo_cli   fg "" "unrecognized option '--keyfile'" -- "${ROW[@]}" --keyfile="$WORK/keys.txt"
refuse typo_short fg "" "unrecognized option '-Z'" -- "${ROW[@]}" -Z
refuse community  fg "" "-c $C17: the community name is longer than 16 characters" -- "${ROW[@]}" -c $C17
refuse no_c       fg "" "missing -c <community>" -- -d edge1 -a 10.1.3.3 -l 127.0.0.1:7654
refuse no_a       daemon "" "missing -a <mode:address>" -- -d edge1 -c mynet -l 127.0.0.1:7654
refuse badname    fg "" "-d edge/1: not a valid interface name" -- "${ROW[@]}" -d edge/1
# The first edge holds edge0, its console port and its main port.
refuse devbusy    fg "ioctl() [Device or resource busy]" "-d edge0: the interface is in use by another process" \
    -- "${ROW[@]}" -d edge0
refuse devbusy_d  daemon "" "-d edge0: the interface is in use by another process" -- "${ROW[@]}" -d edge0
refuse notap      fg "ioctl() [Invalid argument]" "-d lo: an interface of that name exists and is not a TAP device" \
    -- "${ROW[@]}" -d lo
refuse notroot    fg "" "-d edge1: creating the TAP device needs root or CAP_NET_ADMIN" "${NOBODY[@]}" -- "${ROW[@]}"
refuse notroot_d  daemon "" "-d edge1: creating the TAP device needs root or CAP_NET_ADMIN" "${NOBODY[@]}" -- "${ROW[@]}"
refuse netadmin   fg "" "-d edge1: creating the TAP device needs root or CAP_NET_ADMIN" "${NO_NETADMIN[@]}" -- "${ROW[@]}"
refuse console    fg "Failed to bind management UDP port $PORT" "-t $PORT: cannot bind the console port" \
    -- "${ROW[@]}" -t "$PORT"
refuse console_d  daemon "" "-t $PORT: cannot bind the console port 127.0.0.1:$PORT: Address already in use" \
    -- "${ROW[@]}" -t "$PORT"
refuse mainport   fg "Failed to bind main UDP port $MAIN_PORT" "-p $MAIN_PORT: cannot bind the main UDP port" \
    -- "${ROW[@]}" -p "$MAIN_PORT"
refuse keyfile    daemon "" "keyschedule setup failed." -- "${ROW[@]}" -K "$WORK/no-such-file"
# Without CAP_SETGID the drop to another user is refused after the interface is up.
refuse privdrop   fg "Unable to drop privileges: setgroups failed" "-u 65534 -g 65534: cannot drop privileges" \
    setpriv --bounding-set -setgid -- "${ROW[@]}" -u 65534 -g 65534

# --- daemon mode that works, from a parameter file with CR LF line ends ---
printf -- '-d edge1\r\n-a 10.1.3.4\r\n-c mynet\r\n-l 127.0.0.1:7654\r\n-t %s\r\n' $((PORT + 3)) >"$WORK/crlf.conf"
echo "+ edge @crlf.conf (daemon)"
ip netns exec "$NS" "$EDGE" "@$WORK/crlf.conf" >"$WORK/daemon.out" 2>"$WORK/daemon.err" </dev/null &
DAEMON_PARENT=$!
PIDS+=("$DAEMON_PARENT")
wait_exit "$DAEMON_PARENT" "$READY_SECS"
[ "$STATUS" = 0 ] && pass "daemon parent exits 0 once started" || fail "daemon parent: status $STATUS $(cat "$WORK/daemon.err")"
DAEMON_PIDS=$(edge_pids)
for pid in $DAEMON_PIDS; do [[ " $BASE_EDGES " == *" $pid "* ]] || { PIDS+=("$pid"); DAEMON_PID=$pid; }; done
addr=$(ip -n "$NS" -o -4 addr show dev edge1 2>/dev/null)
case "$addr" in *"inet 10.1.3.4/24"*) pass "CR LF file: address 10.1.3.4/24" ;; *) fail "CR LF file: '$addr'" ;; esac
if [ -n "${DAEMON_PID:-}" ]; then
    nsexec bash -c "printf stop > /dev/udp/127.0.0.1/$((PORT + 3))"
    for ((i = 0; i < 10 * READY_SECS; i++)); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$DAEMON_PID" 2>/dev/null && fail "daemon did not stop" || pass "daemon stopped by the console"
else
    fail "no detached edge found"
fi

echo "+ kill -TERM $FIRST_PID"
kill -TERM "$FIRST_PID"
wait_exit "$FIRST_PID" "$READY_SECS"
[ "$STATUS" = 0 ] && pass "SIGTERM exits 0" || fail "SIGTERM: status $STATUS"
have_iface edge0 && fail "edge0 still there after SIGTERM" || pass "SIGTERM removed edge0"

# --- console stop, readiness notices, no key text in the log at -vvvv ---
if [ -n "$SUPERNODE" ]; then
    echo "+ supernode -f -l 7654 -t $((PORT + 4))"
    ip netns exec "$NS" "$SUPERNODE" -f -l 7654 -t $((PORT + 4)) >"$WORK/supernode.log" 2>&1 &
    PIDS+=("$!")
    wait_for_log "supernode started" "$READY_SECS" "$WORK/supernode.log" || fail "supernode did not start"
fi
KEY="Sup3rSecretKeyText"
NOTIFY=
if command -v python3 >/dev/null; then
    NOTIFY="$WORK/notify.sock"
    python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind('$NOTIFY')
s.settimeout($READY_SECS)
with open('$WORK/notify.log', 'w') as out:
    while True:
        try:
            msg = s.recv(256).decode()
        except socket.timeout:
            break
        out.write(msg + '\\n'); out.flush()
        if msg == 'STOPPING=1':
            break
" &
    LISTENER=$!
    PIDS+=("$LISTENER")
    for ((i = 0; i < 10 * READY_SECS; i++)); do [ -S "$NOTIFY" ] && break; sleep 0.1; done
    [ -S "$NOTIFY" ] || fail "the notification listener did not start"
fi
echo "+ NOTIFY_SOCKET=$NOTIFY edge -vvvv -k <key> ..."
NOTIFY_SOCKET=$NOTIFY ip netns exec "$NS" "$EDGE" "${BASE[@]}" -vvvv -k "$KEY" >"$WORK/stop.log" 2>&1 &
STOP_PID=$!
PIDS+=("$STOP_PID")
wait_for_log "edge started" "$READY_SECS" "$WORK/stop.log" || fail "second start: no 'edge started'"
if [ -n "$NOTIFY" ] && [ -n "$SUPERNODE" ]; then
    wait_for_log "STATUS=registered with supernode 127.0.0.1:7654" "$READY_SECS" "$WORK/notify.log" ||
        fail "no registered status: $(cat "$WORK/notify.log")"
fi
run console stop
wait_exit "$STOP_PID" "$READY_SECS"
[ "$STATUS" = 0 ] && pass "console stop exits 0" || fail "console stop: status $STATUS"
have_iface edge0 && fail "edge0 still there after stop" || pass "stop removed edge0"
grep -qF "stop command received." "$WORK/stop.log" || fail "no 'stop command received.'"
grep -qF "$KEY" "$WORK/stop.log" && fail "the key text reached the log" || pass "key text never logged"
# Without -m the address is derived, not random: this second start of edge0 in the same namespace
# and community comes back with the first one's MAC, a locally administered unicast one.
mac_of() { sed -n 's/.*Interface edge0 has MAC \([0-9A-F:]*\).*/\1/p' "$1" | head -n 1; }
mac1=$(mac_of "$WORK/first.log")
mac2=$(mac_of "$WORK/stop.log")
if [ -n "$mac1" ] && [ "$mac1" = "$mac2" ] && [[ "$mac1" =~ ^.[26AE]: ]]; then
    pass "the same derived MAC $mac1 after a restart"
else
    fail "MAC after a restart: '$mac1' then '$mac2'"
fi
if [ -n "$NOTIFY" ]; then
    wait "$LISTENER" 2>/dev/null
    # READY=1 first, STOPPING=1 last, and between them only status lines, each new: the edge
    # registering, then registered with the supernode that answered.
    got=$(tr '\n' '|' <"$WORK/notify.log")
    want='^READY=1\|(STATUS=registering with supernode 127\.0\.0\.1:7654\|)?'
    [ -n "$SUPERNODE" ] && want+='STATUS=registered with supernode 127\.0\.0\.1:7654\|'
    want+='STOPPING=1\|$'
    [[ "$got" =~ $want ]] && pass "READY=1, status lines, STOPPING=1" || fail "notices: '$got'"
fi

# --- the journal's stream: standard output is a socket that JOURNAL_STREAM names, as systemd sets
# it up; every line carries its priority prefix and no time stamp of its own, and a refusal on a
# standard error that is the journal's stream carries the error prefix ---
if command -v python3 >/dev/null; then
    echo "+ JOURNAL_STREAM=<dev:inode of the socket> edge ... >socket"
    if python3 - "$EDGE" "$NS" "$PORT" "$WORK/journal.log" "$READY_SECS" <<'PY'; then
import os, re, socket, subprocess, sys, time
edge, ns, port, log, ready = sys.argv[1:]
ready = float(ready)   # the readiness bound of every wait here
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
st = os.fstat(theirs.fileno())
env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
# On a host with a journal the edge would write to it natively, not to the stream: the journal's
# socket is hidden in a mount namespace of the edge's own, so the stream format is what it uses.
hide = []
if os.path.exists("/run/systemd/journal/socket"):
    hide = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs tmpfs /run/systemd/journal && exec "$@"', "sh"]
edge_proc = subprocess.Popen(hide + ["ip", "netns", "exec", ns, edge, "-f", "-d", "edge0", "-a", "10.1.2.3", "-c",
                              "mynet", "-l", "127.0.0.1:7654", "-t", port], stdout=theirs, stderr=subprocess.DEVNULL,
                             env=env)
theirs.close()
ours.settimeout(1)
text, deadline, stopped = b"", time.monotonic() + ready, False
while time.monotonic() < deadline:
    if not stopped and b"edge started" in text:
        subprocess.run(["ip", "netns", "exec", ns, "bash", "-c", "printf stop > /dev/udp/127.0.0.1/" + port])
        stopped = True
    try:
        chunk = ours.recv(4096)
    except socket.timeout:
        continue
    if not chunk:
        break
    text += chunk
if edge_proc.poll() is None:
    edge_proc.kill()
edge_proc.wait()
lines = text.decode(errors="replace").splitlines()
open(log, "w").write("\n".join(lines) + "\n")
wanted = ["<6>[       edge:", "<4>[       edge:", "] WARNING: Encryption is disabled in edge.", "] edge started",
          "] ERROR: stop command received."]
bad = [l for l in lines if not re.match(r"<[0-7]>\[", l) or re.search(r"\d\d/[A-Z][a-z]{2}/\d{4} ", l)]
missing = [w for w in wanted if not any(w in l for l in lines)]
prio = {"ERROR: ": "<3>", "WARNING: ": "<4>"}
# A console command keeps its kept "ERROR: " text but is filed as the notice it is.
notices = ["] ERROR: stop command received."]
wrong = [l for l in lines for k, v in prio.items()
         if ("] " + k) in l and not l.startswith(v) and not any(n in l for n in notices)]
wrong += [l for l in lines for n in notices if n in l and not l.startswith("<5>")]
# A refusal on standard error, when that is the journal's stream, is filed as an error too.
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
st = os.fstat(theirs.fileno())
env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
refused = subprocess.run(["ip", "netns", "exec", ns, edge, "-f", "-a", "10.1.2.3", "-c", "mynet", "-M", "0"],
                         stdout=subprocess.DEVNULL,
                         stderr=theirs, env=env, timeout=ready)
theirs.close()
ours.settimeout(ready)
err = b""
while True:
    chunk = ours.recv(4096)
    if not chunk:
        break
    err += chunk
err = err.decode(errors="replace")
open(log, "a").write("refusal: " + err)
refusal_ok = refused.returncode == 1 and err.startswith("<3>Error: -M 0: ") and err.count("\n") == 1
sys.exit(0 if lines and not bad and not missing and not wrong and stopped and refusal_ok else 1)
PY
        pass "journal stream: priority prefixes, no time stamps"
    else
        fail "journal stream: $(cat "$WORK/journal.log" 2>/dev/null)"
    fi
else
    echo "note: python3 missing, journal stream case not run"
fi

# --- SIGHUP re-reads the key schedule ---
echo "1600000000 2000000000 2 0_00112233445566778899aabbccddeeff" >"$WORK/keys"
start_edge hup "${BASE[@]}" -K "$WORK/keys"
HUP_PID=$EDGE_PID
wait_for_log "edge started" "$READY_SECS" "$WORK/hup.log" || fail "third start: no 'edge started'"
run kill -HUP "$HUP_PID"
# The notice comes before the re-read's own line: wait for that second "read -> 1 specs".
if wait_for_count "SIGHUP: re-reading the key schedule" 1 "$READY_SECS" "$WORK/hup.log" &&
    wait_for_count "read -> 1 specs" 2 "$READY_SECS" "$WORK/hup.log"; then
    pass "SIGHUP reloaded the key schedule"
else
    fail "SIGHUP reload: $(grep -F -e SIGHUP -e specs "$WORK/hup.log")"
fi
kill -0 "$HUP_PID" 2>/dev/null && pass "still running after SIGHUP" || fail "SIGHUP ended the edge"
kill -INT "$HUP_PID"
wait_exit "$HUP_PID" "$READY_SECS"
[ "$STATUS" = 0 ] && pass "SIGINT exits 0" || fail "SIGINT: status $STATUS"

if [ "$FAILS" -ne 0 ]; then
    for f in "$WORK"/*.log; do echo "==== $f"; tail -n 30 "$f"; done
    echo "$FAILS check(s) failed"
    exit 1
fi
echo "all checks passed"
