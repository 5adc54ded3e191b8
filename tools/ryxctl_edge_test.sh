#!/usr/bin/env bash
# ryxctl against real edges: two namespaces joined by a veth pair, the supernode and edge A in the
# first, edge B in the second. Once a datagram has crossed the overlay, `ryxctl peers` prints both
# tables, `ryxctl --json peers` lists B as a known, direct peer and `ryxctl --json stats` counts
# the direct frames; `ryxctl --supernode edges` and `stats` show both edges registered; `ryxctl
# reload` to an edge without -K says so; `ryxctl stop` ends edge A with status 0, after which
# ryxctl reports that nothing listens any more.
# Usage: ryxctl_edge_test.sh RYXCTL EDGE SUPERNODE      (needs root; exits 77 to be skipped)
# Everything is named after this script's PID, bounded in time and removed on exit. The consoles
# and the supernode use their usual ports on the loopback of namespaces made here, never in the
# root namespace.
set -euo pipefail

RYXCTL=$1 EDGE=$2 SUPERNODE=$3
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for namespaces and TAP devices"; exit 77; }
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
command -v ip >/dev/null || { echo "SKIP: no ip (iproute2)"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: no python3 to read the JSON"; exit 77; }
for b in "$RYXCTL" "$EDGE" "$SUPERNODE"; do [ -x "$b" ] || { echo "SKIP: $b not built"; exit 77; }; done

tag="ryxctl-$$"
nsa="$tag-a" nsb="$tag-b"
work=$(mktemp -d "${TMPDIR:-/tmp}/$tag.XXXXXX")
pids=()

cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    ip netns del "$nsa" 2>/dev/null || true
    ip netns del "$nsb" 2>/dev/null || true
    if [ $status -ne 0 ]; then
        for f in "$work"/*.log; do echo "--- $f"; tail -30 "$f"; done
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

run() { printf '+ %s\n' "$*" >&2; "$@"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
# READY_SECS: the tree's one readiness bound, times the load factor.
# shellcheck source=../tests/support/ready.sh
source "$(dirname "$0")/../tests/support/ready.sh"
# Polls a command until it succeeds or the deadline (seconds) passes.
wait_for() {
    local deadline=$(( $(date +%s) + $1 )); shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# Namespaces left behind by an earlier run of this script that was killed.
for ns in $(ip netns list | awk '{print $1}' | grep -E '^ryxctl-[0-9]+-[ab]$' || true); do
    pid=${ns#ryxctl-}; pid=${pid%-*}
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns"
done

run ip netns add "$nsa"
run ip netns add "$nsb"
run ip link add "va$$" netns "$nsa" type veth peer name "vb$$" netns "$nsb"
run ip -n "$nsa" addr add 192.168.77.1/24 dev "va$$"
run ip -n "$nsb" addr add 192.168.77.2/24 dev "vb$$"
for ns in "$nsa" "$nsb"; do
    run ip -n "$ns" link set lo up
done
run ip -n "$nsa" link set "va$$" up
run ip -n "$nsb" link set "vb$$" up

ip netns exec "$nsa" "$SUPERNODE" -f -l 7654 >"$work/supernode.log" 2>&1 &
pids+=($!)
common=(-f -c ctltest -l 192.168.77.1:7654 -i 10)
ip netns exec "$nsa" "$EDGE" "${common[@]}" -d ryx0 -a 10.77.0.1 -m 02:00:00:77:00:01 >"$work/edge-a.log" 2>&1 &
edge_a=$!
pids+=($edge_a)
# B's control socket may also be used by the group nogroup.
ip netns exec "$nsb" env RYX_CONSOLE_GROUP=nogroup "$EDGE" "${common[@]}" -d ryx0 -a 10.77.0.2 -m 02:00:00:77:00:02 \
    >"$work/edge-b.log" 2>&1 &
pids+=($!)

ctl_a() { ip netns exec "$nsa" "$RYXCTL" "$@"; }
wait_for "$READY_SECS" ctl_a stats || fail "edge A's console does not answer"
wait_for "$READY_SECS" ip netns exec "$nsb" "$RYXCTL" stats || fail "edge B's console does not answer"

# A UDP echo on B's overlay address: traffic across the segment without needing ping.
ip netns exec "$nsb" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 7777))
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)' >"$work/echo.log" 2>&1 &
pids+=($!)
echo_b() {
    ip netns exec "$nsa" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(b"over the overlay", ("10.77.0.2", 7777))
sys.exit(0 if s.recvfrom(2048)[0] == b"over the overlay" else 1)'
}

# The first datagrams go through the supernode; B becomes a known peer once it answers A directly.
b_is_direct() {
    echo_b >/dev/null 2>&1 || true
    ctl_a --json peers | python3 -c '
import json, sys
t = json.load(sys.stdin)
sys.exit(0 if any(p["mac"] == "02:00:00:77:00:02" for p in t["known"]) else 1)'
}
wait_for $((40 + READY_SECS)) b_is_direct || fail "edge B never became a known peer of A: $(ctl_a peers)"
# A peer made known before its PEER_INFO arrived has no timeout yet and is demoted by the next
# frame sent to it, so keep echoing until A has really sent a frame on the direct path.
a_sent_direct() {
    echo_b >/dev/null 2>&1 || true
    ctl_a --json stats | python3 -c '
import json, sys
sys.exit(0 if json.load(sys.stdin)["paths"]["p2p"]["tx_packets"] > 0 else 1)'
}
wait_for $((40 + READY_SECS)) a_sent_direct || fail "A never sent on the direct path: $(ctl_a stats)"
run echo_b || fail "no echo across the overlay"

echo "+ ryxctl peers"
plain=$(ctl_a peers)
printf '%s\n' "$plain"
grep -qx '> known peers (connected edges):' <<<"$plain" || fail "no known-peers header"
grep -qx '> known peers (tried edges):' <<<"$plain" || fail "no pending-peers header"
grep -Eq '^>  1: 02:00:00:77:00:02 -> 192\.168\.77\.2:[0-9]+ last: [0-9]+\([0-9]+ sec ago\)$' <<<"$plain" \
    || fail "B is not listed at its socket"

echo "+ ryxctl --json peers"
json=$(ctl_a --json peers)
printf '%s\n' "$json"
python3 - "$json" <<'EOF' || fail "ryxctl --json peers does not describe the table"
import json, re, sys
t = json.loads(sys.argv[1])
assert set(t) == {"known", "pending"}, t
assert isinstance(t["pending"], list)
b = [p for p in t["known"] if p["mac"] == "02:00:00:77:00:02"]
assert len(b) == 1, t
b = b[0]
assert re.fullmatch(r"192\.168\.77\.2:\d+", b["socket"]), b
assert b["path"] == "direct" and b["seconds_ago"] >= 0 and b["last_contact"] > 1600000000, b
# The overlay address A's host learnt for B through ARP.
assert b["ipv4"] == ["10.77.0.2"], b
for p in t["pending"]:
    assert p["path"] == "relayed" and isinstance(p["candidates"], list), p
EOF

echo "+ ryxctl --json stats"
stats=$(ctl_a --json stats)
printf '%s\n' "$stats"
python3 - "$stats" <<'EOF' || fail "ryxctl --json stats does not show the direct traffic"
import json, sys
s = json.loads(sys.argv[1])
assert s["paths"]["p2p"]["tx_packets"] > 0 and s["paths"]["p2p"]["rx_packets"] > 0, s
assert s["peers"]["known"] >= 1, s
assert s["transforms"]["null"]["tx"] > 0, s    # no key: every frame goes out unencrypted
assert s["uptime"] >= 0, s
c = s["counters"]
for name in ("nokey_drops", "gcm_badauth_frames", "gcm_replay_frames", "gcm_refused_frames", "p2p_tx_packets"):
    assert name in c, (name, c)
assert c["p2p_tx_packets"] == s["paths"]["p2p"]["tx_packets"], s
assert s["tx"] == {"transform": "null"}, s
assert s["supernode"]["status"] == "registered with supernode 192.168.77.1:7654", s
EOF

echo "+ ryxctl status"
status=$(ctl_a status) || fail "ryxctl status failed"
printf '%s\n' "$status"
grep -qx 'transform: null (no encryption)' <<<"$status" || fail "status does not name the transform"
grep -q '^supernode: registered with supernode 192.168.77.1:7654 ' <<<"$status" || fail "status does not name the supernode"
grep -Eq '^  02:00:00:77:00:02 10\.77\.0\.2 direct 192\.168\.77\.2:[0-9]+$' <<<"$status" ||
    fail "status does not show B with its overlay address on the direct path"

echo "+ ryxctl --supernode edges"
edges=$(ip netns exec "$nsa" "$RYXCTL" --supernode edges) || fail "ryxctl --supernode edges failed"
printf '%s\n' "$edges"
for mac in 02:00:00:77:00:01 02:00:00:77:00:02; do
    grep -Eq "^>  [12]: 'ctltest' $mac -> 192\.168\.77\.[12]:[0-9]+ " <<<"$edges" || fail "the supernode does not list $mac"
done
echo "+ ryxctl --supernode stats"
sn_stats=$(ip netns exec "$nsa" "$RYXCTL" --supernode stats) || fail "ryxctl --supernode stats failed"
printf '%s\n' "$sn_stats"
grep -Eq '^edges +2$' <<<"$sn_stats" || fail "the supernode's statistics do not count two edges"
echo "+ ryxctl --supernode --json stats"
sn_json=$(ip netns exec "$nsa" "$RYXCTL" --supernode --json stats) || fail "ryxctl --supernode --json stats failed"
printf '%s\n' "$sn_json"
python3 - "$sn_json" <<'EOF' || fail "the supernode's JSON does not show its counters"
import json, sys
c = json.loads(sys.argv[1])["counters"]
assert c["edges"] == 2 and c["reg_super"] >= 2 and c["pkt_relayed"] >= 1, c
EOF

# Edge A runs without -K: its console takes "reload" for a statistics request, and ryxctl says so.
set +e
ctl_a reload >"$work/reload.out" 2>"$work/reload.err"
rc=$?
set -e
reload_err=$(cat "$work/reload.err")
[ $rc -eq 3 ] && [[ "$reload_err" == *"no key schedule file (-K)"* ]] || fail "reload without -K: status $rc, '$reload_err'"

# Each reply is captured, then matched: grep -q reading ryxctl's output directly could stop before
# ryxctl is done writing, and under pipefail the writer's broken pipe would decide the check.
while IFS='|' read -r cmd want; do
    reply=$(run ctl_a "$cmd" </dev/null) || fail "$cmd: status $?"
    grep -qxF -- "$want" <<<"$reply" || fail "$cmd: '$reply', expected '$want'"
done <<'EOF'
+verb|> +OK traceLevel=3
-verb|> -OK traceLevel=2
localip|> localip off
EOF
set +e
ctl_a mangle_peer 02:00:00:77:00:99 10.0.0.9 >"$work/mangle.out"
rc=$?
set -e
[ $rc -eq 3 ] && grep -qx failure "$work/mangle.out" || fail "mangle_peer of an unknown peer: status $rc"

# The local control socket: root's alone on A, root's and nogroup's on B. With the loopback down
# the UDP console cannot be reached, so what still answers came through the socket; a user the
# socket's permissions leave out gets no answer at all.
echo "+ the control sockets"
sock_of() { echo "/run/ryx/edge-5644-ns$(ip netns exec "$1" stat -L -c %i /proc/self/ns/net).sock"; }
sock_a=$(sock_of "$nsa") sock_b=$(sock_of "$nsb")
[ "$(stat -c '%F %a %U' "$sock_a")" = "socket 600 root" ] || fail "A's control socket: $(stat -c '%F %a %U %G' "$sock_a")"
[ "$(stat -c '%F %a %U %G' "$sock_b")" = "socket 660 root nogroup" ] || fail "B's control socket: $(stat -c '%F %a %U %G' "$sock_b")"
run ip -n "$nsa" link set lo down
run ip -n "$nsb" link set lo down
as_nobody() { ip netns exec "$1" setpriv --reuid 65534 --regid 65534 --clear-groups "$RYXCTL" "${@:2}"; }
reply=$(run ctl_a status) || fail "A does not answer on its control socket"
grep -q '^transform: ' <<<"$reply" || fail "A's control socket answered '$reply'"
set +e
as_nobody "$nsa" stats >/dev/null 2>&1
rc=$?
set -e
[ $rc -eq 2 ] || fail "a user outside A's socket permissions got an answer (status $rc)"
reply=$(run as_nobody "$nsb" stats) || fail "nogroup may use B's control socket, but got no answer"
grep -q '^Statistics for edge$' <<<"$reply" || fail "B's control socket answered '$reply'"
run ip -n "$nsa" link set lo up
run ip -n "$nsb" link set lo up

run ctl_a stop || fail "ryxctl stop failed"
for _ in $(seq $((10 * READY_SECS))); do kill -0 "$edge_a" 2>/dev/null || break; sleep 0.1; done
kill -0 "$edge_a" 2>/dev/null && fail "edge A still runs after stop"
set +e
wait "$edge_a"
rc=$?
ctl_a stats >/dev/null 2>&1
gone=$?
set -e
[ $rc -eq 0 ] || fail "edge A exited $rc after stop"
[ $gone -eq 2 ] || fail "ryxctl against a stopped edge exited $gone, not 2"
[ ! -e "$sock_a" ] || fail "edge A left its control socket behind"
echo "PASS: ryxctl against real edges"
