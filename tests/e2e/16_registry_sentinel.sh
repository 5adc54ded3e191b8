#!/usr/bin/env bash
# The registry behind Redis Sentinel: a master, a replica and three sentinels, two supernodes
# given only the sentinels' addresses. The master is SIGKILLed: the sentinels promote the replica,
# both supernodes follow to it, no edge loses its registration (with the supernodes or in the
# registry), and frames between the members go on; the gap in them is measured.
source "$(dirname "$0")/lib.sh"
# 23 readiness waits (one of them the failover followed); 245 s of the waits' own time and a ping.
e2e_begin 23 250
command -v redis-server >/dev/null || skip "redis-server not installed"
command -v redis-sentinel >/dev/null || skip "redis-sentinel not installed"
command -v redis-cli >/dev/null || skip "redis-cli not installed"

MASTER=192.0.2.9
REPLICA=192.0.2.10
SENT=192.0.2.8
RPORT=6392
REG_INTERVAL=10
MAC_A=02:79:00:00:00:01
MAC_B=02:79:00:00:00:02
printf '%s\n' "cluster secret of the sentinel test $$" >"$WORK/cluster.secret"
chmod 600 "$WORK/cluster.secret"

rcli() { local n=$1 h=$2 p=$3; shift 3; nsx "$n" redis-cli -h "$h" -p "$p" "$@" 2>/dev/null; }
redis_in() {
    local n=$1 addr=$2
    shift 2
    printf '+ (in %s) redis-server %s:%s %s\n' "$(ns "$n")" "$addr" "$RPORT" "$*"
    ip netns exec "$(ns "$n")" redis-server --bind "$addr" --port "$RPORT" --protected-mode no --save '' --appendonly no \
        --dir "$WORK" "$@" >>"$WORK/redis-$n.log" 2>&1 &
    track $!
    REDIS_PID[$n]=$!
}
declare -A REDIS_PID=()
role_is() { rcli "$1" "$2" "$RPORT" role | head -1 | grep -qx "$3"; }
replica_synced() { rcli rep "$REPLICA" "$RPORT" info replication | grep -q "master_link_status:up"; }
sentinel_names() { [ "$(rcli sen "$SENT" "$1" sentinel get-master-addr-by-name reg | head -1)" = "$2" ]; }
sentinels_know_each_other() { rcli sen "$SENT" 26391 sentinel master reg | grep -A1 -x num-other-sentinels | tail -1 | grep -qx 2; }
sn_has() { local v; v=$(sn_stat "$1" "$2") || return 1; [ "$v" = "$3" ]; }
stat_above() { local v; v=$(sn_stat "$1" "$2") || return 1; [ -n "$v" ] && [ "$v" -gt "$3" ]; }
sn_holds() { local r; r=$(sn_console "$1" edges) || return 1; reply_has "$r" -iF -- "$2"; }
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
edge_key() { printf 'ryx:edge:%s:%s' "$(printf '%s' "$COMMUNITY" | od -An -tx1 | tr -d ' \n' |
    awk '{s=$0; while (length(s) < 32) s = s "00"; print s}')" "$(printf '%s' "$1" | tr -d ':')"; }
owner_on() { local v; v=$(rcli rep "$REPLICA" "$RPORT" get "$(edge_key "$1")") || return 1; [ "${v%% *}" = "$2" ]; }

say "topology: master, replica and three sentinels; two supernodes and two edges"
make_internet
host_on_internet mas "$MASTER"
host_on_internet rep "$REPLICA"
host_on_internet sen "$SENT"
host_on_internet sn1 192.0.2.1
host_on_internet sn2 192.0.2.2
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12

redis_in mas "$MASTER"
wait_for 10 "master answers" role_is mas "$MASTER" master
redis_in rep "$REPLICA" --replicaof "$MASTER" "$RPORT"
wait_for 15 "replica in sync" replica_synced
for p in 26391 26392 26393; do
    cat >"$WORK/sentinel-$p.conf" <<CONF
bind $SENT
port $p
protected-mode no
dir $WORK
sentinel monitor reg $MASTER $RPORT 2
sentinel down-after-milliseconds reg 1000
sentinel failover-timeout reg 10000
CONF
    printf '+ (in %s) redis-sentinel on %s:%s\n' "$(ns sen)" "$SENT" "$p"
    ip netns exec "$(ns sen)" redis-sentinel "$WORK/sentinel-$p.conf" >>"$WORK/sentinel-$p.log" 2>&1 &
    track $!
done
for p in 26391 26392 26393; do wait_for 10 "sentinel $p names the master" sentinel_names "$p" "$MASTER"; done
wait_for 20 "the sentinels know each other" sentinels_know_each_other

URL="sentinel://$SENT:26391,$SENT:26392,$SENT:26393/reg"
for n in sn1 sn2; do
    supernode_start "$n" --registry "$URL" --name "$n" --cluster-address "192.0.2.${n#sn}:$SN_PORT" \
        --cluster-secret-file "$WORK/cluster.secret"
done
for n in sn1 sn2; do wait_for 15 "$n connected through the sentinels" sn_has "$n" registry connected; done
for n in sn1 sn2; do wait_for 15 "$n sees both members" sn_has "$n" members 2; done
edge_start a a -d edge0 -a 10.79.0.1 -c "$COMMUNITY" -l "192.0.2.1:$SN_PORT" -m "$MAC_A" -i "$REG_INTERVAL"
edge_start b b -d edge0 -a 10.79.0.2 -c "$COMMUNITY" -l "192.0.2.2:$SN_PORT" -m "$MAC_B" -i "$REG_INTERVAL"
wait_for 15 "a on sn1, in the replica too" owner_on "$MAC_A" sn1
wait_for 15 "b on sn2, in the replica too" owner_on "$MAC_B" sn2
wait_for 20 "a reaches b" ping_ok a 10.79.0.2

say "frames between the members: broadcasts from a, relayed by sn1 to sn2"
printf '+ (in %s, background) ping -b -i 0.2 10.79.0.255\n' "$(ns a)"
ip netns exec "$(ns a)" "${PING[@]}" -b -i 0.2 10.79.0.255 >"$WORK/bcast.out" 2>&1 &
track $!
# Every cluster datagram from sn1 that reaches sn2, by its arrival time in sn2's kernel (epoch
# milliseconds), so that the gap below is measured where the frames arrive, not by how often a
# busy machine gets round to asking the supernode.
printf '+ (in %s, background) record the arrival times of cluster datagrams sn1 -> sn2\n' "$(ns sn2)"
ip netns exec "$(ns sn2)" "$PYTHON" -c '
import socket, struct, sys
port = int(sys.argv[1])
raw = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)   # Linux; its cmsg type is the same number
raw.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
print("ready", flush=True)
while True:
    pkt, anc, _, _ = raw.recvmsg(4096, socket.CMSG_SPACE(16))
    ihl = (pkt[0] & 15) * 4
    if pkt[9] != 17 or socket.inet_ntoa(pkt[12:16]) != "192.0.2.1" or pkt[ihl + 8:ihl + 12] != b"\xffRXC":
        continue
    if struct.unpack("!H", pkt[ihl + 2:ihl + 4])[0] != port:
        continue
    sec, usec = next(struct.unpack("qq", d[:16]) for lvl, t, d in anc if t == SO_TIMESTAMP)
    print(sec * 1000 + usec // 1000, flush=True)
' "$SN_PORT" >"$WORK/arrivals.out" 2>&1 &
track $!
wait_ready "the arrival recorder listens" grep -qx ready "$WORK/arrivals.out"
base=$(sn_stat sn2 fwd_in)
wait_for 10 "sn2 takes sn1's broadcasts" stat_above sn2 fwd_in "$((base + 5))"

say "the master is SIGKILLed"
killed=$(now_ms)
run kill -KILL "${REDIS_PID[mas]}"
# Until both members work with the promoted replica, and 3 s more: the sentinels' own time to
# fail over (down after 1 s, then an election) and the members' to follow, 40 s, plus a readiness
# bound for the machine's load.
FOLLOW_SECS=40
e2e_plan_take 1 "$FOLLOW_SECS" "the members follow the failover"
follow_ms=$(((FOLLOW_SECS + READY_SECS) * 1000))
printf '.. waiting up to %ss for: the members follow the failover\n' $((FOLLOW_SECS + READY_SECS))
followed=""
while :; do
    now=$(now_ms)
    ((now - killed < follow_ms)) || fail "the members did not follow the failover within $((follow_ms / 1000)) s"
    ((SECONDS < E2E_END)) || fail "overall time limit of ${E2E_TIME_LIMIT}s reached waiting for: the failover"
    if [ -z "$followed" ] && role_is rep "$REPLICA" master && sn_has sn1 registry connected &&
        sn_has sn2 registry connected && grep -qF "Registry master 'reg' is at $REPLICA:$RPORT" "$WORK/sn-sn1.log" &&
        grep -qF "Registry master 'reg' is at $REPLICA:$RPORT" "$WORK/sn-sn2.log"; then
        followed=$((now - killed))
        printf '.. both members on the promoted replica %d ms after the kill\n' "$followed"
    fi
    [ -n "$followed" ] && ((now - killed > followed + 3000)) && break
    sleep 0.5
done
# The broadcasts go on: once the recorder has printed one from after the watch, it has printed
# every one of the watch.
arrived_since() { awk -v t="$1" '$1 ~ /^[0-9]+$/ && $1 >= t { f = 1 } END { exit !f }' "$WORK/arrivals.out"; }
wait_ready "the recorder has seen the end of the watch" arrived_since "$now"
# The longest stretch without a cluster datagram from sn1 at sn2, from the kill to the end of the
# watch (an edge of the window counts as an arrival). A strict bound, which does not grow with the
# load: the members keep exchanging frames while the registry fails over.
gap=$(awk -v from="$killed" -v to="$now" '$1 ~ /^[0-9]+$/ && $1 >= from && $1 <= to {
        if ($1 - last > g) g = $1 - last; last = $1 }
    BEGIN { last = from; g = 0 } END { if (to - last > g) g = to - last; print g }' "$WORK/arrivals.out")
printf '.. longest gap in cross-member frames at sn2: %d ms (%s datagrams from sn1 in the window)\n' "$gap" \
    "$(awk -v from="$killed" -v to="$now" '$1 >= from && $1 <= to' "$WORK/arrivals.out" | wc -l)"
((gap <= 5000)) || fail "cross-member frames stopped for ${gap} ms"

say "no edge lost its registration"
sn_holds sn1 "$MAC_A" || fail "sn1 lost a"
sn_holds sn2 "$MAC_B" || fail "sn2 lost b"
wait_for 5 "the new master places a on sn1" owner_on "$MAC_A" sn1
wait_for 5 "the new master places b on sn2" owner_on "$MAC_B" sn2
run ping_ok a 10.79.0.2 3 || fail "a and b stopped talking"
[ "$(sn_stat sn1 fwd_refused)" = 0 ] && [ "$(sn_stat sn2 fwd_refused)" = 0 ] ||
    fail "a member refused a datagram of the other"
run sn_console sn1
pass "registry behind Sentinel: the master's failover followed, registrations and frames kept"
