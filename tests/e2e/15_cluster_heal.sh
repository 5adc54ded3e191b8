#!/usr/bin/env bash
# A cluster that heals (three supernodes, a real Redis): each fault is timed and its loss counted.
#  1. A member is SIGKILLed: the others notice its silence and ask its edge to check; the edge
#     registers with its next member within seconds (whatever its registration interval), and a
#     new contact from right after the kill reaches it; its loss over 40 s is shown.
#  2. The member comes back: the edge returns to it within one registration interval, and the
#     member it leaves lets it go at once (news between members), not when the entry expires.
#  3. Redis restarts empty under cross-member broadcasts: no member refuses another's datagram.
#  4. A recorded cluster datagram replayed from a member's address is refused.
# With HEAL_SN_THREADS=N the members run on N threads each (the community's is not the first).
source "$(dirname "$0")/lib.sh"
# 33 readiness waits (one of them the recording of a cluster datagram); the waits' own time is
# 323 s plus twice the registration interval: 343 s at the default 10, 373 s with HEAL_INTERVAL=25.
e2e_begin 33 375
command -v redis-server >/dev/null || skip "redis-server not installed"
command -v redis-cli >/dev/null || skip "redis-cli not installed"

REDIS_ADDR=192.0.2.9
REDIS_PORT=6391
REG_INTERVAL=${HEAL_INTERVAL:-10}   # the default 25 on demand (HEAL_INTERVAL=25): a longer run
SN_THREADS=${HEAL_SN_THREADS:-1}
MAC_A=02:78:00:00:00:01
MAC_B=02:78:00:00:00:02
MAC_C=02:78:00:00:00:03
printf '%s\n' "cluster secret of the healing test $$" >"$WORK/cluster.secret"
chmod 600 "$WORK/cluster.secret"

redis_start() {
    printf '+ (in %s) redis-server on %s:%s\n' "$(ns reg)" "$REDIS_ADDR" "$REDIS_PORT"
    ip netns exec "$(ns reg)" redis-server --bind "$REDIS_ADDR" --port "$REDIS_PORT" --protected-mode no --save '' --appendonly no \
        --dir "$WORK" >>"$WORK/redis.log" 2>&1 &
    REDIS_PID=$!
    track $REDIS_PID
    wait_for 10 "redis answers" redis_ok
}
redis_ok() { [ "$(nsx reg redis-cli -h "$REDIS_ADDR" -p "$REDIS_PORT" ping 2>/dev/null)" = PONG ]; }
sn_cluster_start() {
    supernode_start "$1" --registry "redis://$REDIS_ADDR:$REDIS_PORT" --name "$1" --cluster-address "$2:$SN_PORT" \
        --cluster-secret-file "$WORK/cluster.secret" -T "$SN_THREADS"
}
sn_has() { local v; v=$(sn_stat "$1" "$2") || return 1; [ "$v" = "$3" ]; }
stat_above() { local v; v=$(sn_stat "$1" "$2") || return 1; [ -n "$v" ] && [ "$v" -gt "$3" ]; }
# The supernode's edge listing names the MAC.
sn_holds() { local r; r=$(sn_console "$1" edges) || return 1; reply_has "$r" -iF -- "$2"; }
sn_lacks() { local r; r=$(sn_console "$1" edges) || return 1; ! reply_has "$r" -iF -- "$2"; }
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
secs_since() { local d=$(($(now_ms) - $1)); printf '%d.%03d' $((d / 1000)) $((d % 1000)); }
# moment_of SECONDS DESCRIPTION COMMAND...: wait_for, for an event whose moment is a figure of
# the test: polled every 50 ms instead of every half second.
moment_of() { E2E_POLL=0.05 wait_for "$@"; }
total_refused() { echo $(($(sn_stat sn1 fwd_refused) + $(sn_stat sn2 fwd_refused) + $(sn_stat sn3 fwd_refused))); }

say "topology: Redis and three supernodes on the Internet, three edges there too"
make_internet
host_on_internet reg "$REDIS_ADDR"
host_on_internet sn1 192.0.2.1
host_on_internet sn2 192.0.2.2
host_on_internet sn3 192.0.2.3
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12
host_on_internet c 192.0.2.13
host_on_internet x 192.0.2.50

redis_start
sn_cluster_start sn1 192.0.2.1
sn_cluster_start sn2 192.0.2.2
sn_cluster_start sn3 192.0.2.3
for n in sn1 sn2 sn3; do wait_for 15 "$n sees three members" sn_has "$n" members 3; done
edge_start a a -d edge0 -a 10.78.0.1 -c "$COMMUNITY" -l "192.0.2.1:$SN_PORT" -l "192.0.2.3:$SN_PORT" \
    -m "$MAC_A" -i "$REG_INTERVAL"
edge_start b b -d edge0 -a 10.78.0.2 -c "$COMMUNITY" -l "192.0.2.2:$SN_PORT" -l "192.0.2.3:$SN_PORT" \
    -m "$MAC_B" -i "$REG_INTERVAL"
wait_for 15 "a registered with sn1" sn_holds sn1 "$MAC_A"
wait_for 15 "b registered with sn2" sn_holds sn2 "$MAC_B"
wait_for 20 "a reaches b across two members" ping_ok a 10.78.0.2

say "1. sn2 is SIGKILLed: b registers with sn3 and a new contact reaches it"
# The new contact, c (on sn1), is up before the kill and has not met b: its pings at 5/s for 40 s
# start with the kill, and their loss is shown at the end. b is unreachable until it has moved.
edge_start c c -d edge0 -a 10.78.0.3 -c "$COMMUNITY" -l "192.0.2.1:$SN_PORT" -m "$MAC_C" -i "$REG_INTERVAL"
wait_for 15 "c registered with sn1" sn_holds sn1 "$MAC_C"
killed=$(now_ms)
run kill -KILL "${SN_PID[sn2]}"
printf '+ (in %s, background) ping -c 200 -i 0.2 10.78.0.2\n' "$(ns c)"
ip netns exec "$(ns c)" "${PING[@]}" -c 200 -i 0.2 -W 1 10.78.0.2 >"$WORK/contact.out" 2>&1 &
track $!
CONTACT_PID=$!
# Each moment in turn, from the kill: a member finds sn2 silent, b takes the check and moves on,
# sn3 holds b, the new contact's first reply.
moment_of 10 "a member finds sn2 silent" grep -qF "Member 'sn2' silent for" "$WORK/sn-sn1.log" "$WORK/sn-sn3.log"
silent=$(secs_since "$killed")
moment_of 10 "b takes the check" grep -qF "Rx SUPERNODE_CHECK from" "$WORK/b.log"
checked=$(secs_since "$killed")
moment_of $((REG_INTERVAL + 10)) "b moves on" grep -qF "Supernode not responding - moving to 1 of 2" "$WORK/b.log"
moved=$(secs_since "$killed")
moment_of 10 "b registered with sn3" sn_holds sn3 "$MAC_B"
failover=$(secs_since "$killed")
moment_of 10 "c (new, on sn1) reaches b (on sn3)" grep -q "bytes from 10.78.0.2" "$WORK/contact.out"
reached=$(secs_since "$killed")
stat_above sn1 checks_sent 0 || stat_above sn3 checks_sent 0 || fail "no member asked b to check"
printf '.. b on sn3 %ss after the kill, reached by the new contact %ss after it (registration interval %ss)\n' \
    "$failover" "$reached" "$REG_INTERVAL"
printf '.. after the kill: sn2 found silent %ss, b checks %ss, b moves %ss\n' "$silent" "$checked" "$moved"

say "2. sn2 comes back: b returns within one interval, sn3 lets b go at once"
sn_cluster_start sn2 192.0.2.2
wait_for 15 "sn2 sees three members" sn_has sn2 members 3
back=$(now_ms)
wait_for $((REG_INTERVAL + 5)) "b registered with sn2 again" sn_holds sn2 "$MAC_B"
printf '.. b back on sn2 %ss after sn2 returned\n' "$(secs_since "$back")"
edge_log_has b "First supernode 192.0.2.2:$SN_PORT answers again - moving back to 0 of 2" ||
    fail "b did not log its return"
returned=$(now_ms)
wait_for 3 "sn3 let b go" sn_lacks sn3 "$MAC_B"
printf '.. sn3 let b go %ss after b was seen on sn2\n' "$(secs_since "$returned")"
stat_above sn3 moved_away 0 || fail "sn3 let b go, but not on sn2's news"
wait_for 10 "c reaches b on sn2" ping_ok c 10.78.0.2

say "3. Redis restarts empty under cross-member broadcasts: nothing refused between members"
# Broadcast echoes from a: each is relayed by sn1 to the members serving the community.
printf '+ (in %s, background) ping -b -i 0.2 10.78.0.255\n' "$(ns a)"
ip netns exec "$(ns a)" "${PING[@]}" -b -i 0.2 10.78.0.255 >"$WORK/bcast.out" 2>&1 &
track $!
in_before=$(sn_stat sn2 fwd_in)
wait_for 10 "sn2 takes sn1's broadcasts" stat_above sn2 fwd_in "$((in_before + 5))"
refused_before=$(total_refused)
run kill -KILL "$REDIS_PID"
wait "$REDIS_PID" 2>/dev/null || true
wait_for 10 "sn1 notices the registry is gone" sn_has sn1 registry unreachable
redis_start
for n in sn1 sn2 sn3; do wait_for 10 "$n connected again" sn_has "$n" registry connected; done
in_after=$(sn_stat sn2 fwd_in)
wait_for 10 "broadcasts still reach sn2" stat_above sn2 fwd_in "$((in_after + 10))"
refused=$(($(total_refused) - refused_before))
printf '.. datagrams refused between members across the restart: %s\n' "$refused"
[ "$refused" = 0 ] || fail "members refused $refused datagrams of each other across the registry restart"

say "4. a recorded cluster datagram replayed from a member's address is refused"
# Recorded where it arrives (a packet socket in sn2's namespace), replayed by x with sn1's address
# as its source: 20 copies of one datagram sn2 has accepted.
printf '+ (in %s) record one cluster datagram sn1 -> sn2\n' "$(ns sn2)"
# a's broadcasts are relayed by sn1 to sn2 five times a second: one comes within a readiness wait.
nsx sn2 "$PYTHON" - "$SN_PORT" "$WORK/recorded" "$READY_SECS" <<'PY' || fail "nothing recorded"
import socket, struct, sys, time
port, path, bound = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
raw = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
deadline = time.monotonic() + bound
while time.monotonic() < deadline:
    raw.settimeout(max(deadline - time.monotonic(), 0.01))
    try:
        pkt = raw.recv(4096)
    except socket.timeout:
        break
    ihl = (pkt[0] & 15) * 4
    if pkt[9] != 17 or socket.inet_ntoa(pkt[12:16]) != "192.0.2.1":
        continue
    if struct.unpack("!H", pkt[ihl + 2:ihl + 4])[0] == port and pkt[ihl + 8:ihl + 12] == b"\xffRXC":
        open(path, "wb").write(pkt)
        sys.exit(0)
sys.exit("no cluster datagram from sn1 seen")
PY
refused_before=$(sn_stat sn2 fwd_refused)
in_before=$(sn_stat sn2 fwd_in)
printf '+ (in %s) replay it 20 times as 192.0.2.1\n' "$(ns x)"
nsx x "$PYTHON" - "$WORK/recorded" <<'PY'
import socket, sys
pkt = bytearray(open(sys.argv[1], "rb").read())
# The recorded UDP checksum may be a partial one left to the NIC (veth): send none instead, the
# payload unchanged.
ihl = (pkt[0] & 15) * 4
pkt[ihl + 6:ihl + 8] = b"\0\0"
out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)   # the header as recorded
for _ in range(20):
    out.sendto(pkt, ("192.0.2.2", 0))
PY
wait_for 5 "sn2 refused the 20 copies" stat_above sn2 fwd_refused $((refused_before + 19))
grep -qF "a copy of a datagram from 'sn1' accepted before" "$WORK/sn-sn2.log" || fail "sn2 did not say why"
wait_for 45 "c's 40 s of pings are over" sh -c "! kill -0 $CONTACT_PID"
loss=$(sed -n 's/.* \([0-9][0-9.]*\)% packet loss.*/\1/p' "$WORK/contact.out")
printf '.. new contact c -> b at 5/s over the 40 s from the kill (registration interval %ss): %s%% lost\n' \
    "$REG_INTERVAL" "$loss"
run sn_console sn2
pass "member SIGKILL, return and move, Redis restart and replay: the cluster heals"
