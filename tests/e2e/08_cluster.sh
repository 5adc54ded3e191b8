#!/usr/bin/env bash
# Several supernodes sharing one registry (a real Redis, started here). Edge a registers with
# supernode 1, edge b (behind a NAT) with supernode 2. a pings b: the first frames travel
# sn1 -> sn2 as cluster datagrams, sn1 answers a's QUERY_PEER from the registry with b's public
# (NAT) socket, and the pair goes direct. Then supernode 2 dies: b fails over to supernode 3 and the
# two keep talking. Then Redis dies: every supernode keeps serving its own edges, and after Redis
# comes back (empty) the registry holds both edges again within one registration interval.
# Last, forged cluster datagrams from outside the cluster change nothing.
source "$(dirname "$0")/lib.sh"
e2e_begin 29 250
command -v redis-server >/dev/null || skip "redis-server not installed"
command -v redis-cli >/dev/null || skip "redis-cli not installed"

REDIS_ADDR=192.0.2.9
REDIS_PORT=6390
REG_INTERVAL=10
MAC_A=02:77:00:00:00:01
MAC_B=02:77:00:00:00:02
SECRET="cluster secret of this test run $$"
printf '%s\n' "pw-$$" >"$WORK/redis.pass"
printf '%s\n' "$SECRET" >"$WORK/cluster.secret"
chmod 600 "$WORK/redis.pass" "$WORK/cluster.secret"

redis_start() {
    printf '+ (in %s) redis-server on %s:%s > %s\n' "$(ns reg)" "$REDIS_ADDR" "$REDIS_PORT" "$WORK/redis.log"
    ip netns exec "$(ns reg)" redis-server --bind "$REDIS_ADDR" --port "$REDIS_PORT" --requirepass "pw-$$" \
        --save '' --appendonly no --dir "$WORK" >>"$WORK/redis.log" 2>&1 &
    REDIS_PID=$!
    track $REDIS_PID
    wait_ready "redis answers" redis_ok
}
rcli() { REDISCLI_AUTH="pw-$$" nsx reg redis-cli --no-auth-warning -h "$REDIS_ADDR" -p "$REDIS_PORT" "$@"; }
redis_ok() {
    local r
    r=$(rcli ping 2>/dev/null) || return 1
    [ "$r" = PONG ]
}
# The registry's entry of an edge names its owner first.
edge_key() { printf 'ryx:edge:%s:%s' "$(printf '%s' "$COMMUNITY" | od -An -tx1 | tr -d ' \n' |
    awk '{s=$0; while (length(s) < 32) s = s "00"; print s}')" "$(printf '%s' "$1" | tr -d ':')"; }
owner_is() {
    local v
    v=$(rcli get "$(edge_key "$1")" 2>/dev/null) || return 1
    [ "${v%% *}" = "$2" ]
}

sn_cluster_start() {
    local n=$1 addr=$2
    supernode_start "$n" --registry "redis://$REDIS_ADDR:$REDIS_PORT" --name "$n" \
        --cluster-address "$addr:$SN_PORT" --cluster-secret-file "$WORK/cluster.secret" \
        --registry-password-file "$WORK/redis.pass"
}
sn_has() { local v; v=$(sn_stat "$1" "$2") || return 1; [ "$v" = "$3" ]; }
stat_above() { local v; v=$(sn_stat "$1" "$2") || return 1; [ -n "$v" ] && [ "$v" -gt "$3" ]; }
log_count() { grep -cF -- "$2" "$WORK/$1.log" || true; }

say "topology: Redis and three supernodes on the Internet; edge a there too, edge b behind a NAT"
make_internet
host_on_internet reg "$REDIS_ADDR"
host_on_internet sn1 192.0.2.1
host_on_internet sn2 192.0.2.2
host_on_internet sn3 192.0.2.3
host_on_internet a 192.0.2.11
nat_gateway natb 192.0.2.22 10.1.2.1
host_behind_nat b natb 10.1.2.2 10.1.2.1
host_on_internet x 192.0.2.50

say "start Redis and the cluster"
redis_start
sn_cluster_start sn1 192.0.2.1
sn_cluster_start sn2 192.0.2.2
sn_cluster_start sn3 192.0.2.3
for n in sn1 sn2 sn3; do
    wait_ready "$n connected to the registry" sn_has "$n" registry connected
    wait_ready "$n sees three members" sn_has "$n" members 3
done

edge_start a a -d edge0 -a 10.77.0.1 -c "$COMMUNITY" -l "192.0.2.1:$SN_PORT" -l "192.0.2.3:$SN_PORT" \
    -m "$MAC_A" -i "$REG_INTERVAL"
edge_start b b -d edge0 -a 10.77.0.2 -c "$COMMUNITY" -l "192.0.2.2:$SN_PORT" -l "192.0.2.3:$SN_PORT" \
    -m "$MAC_B" -i "$REG_INTERVAL"
wait_ready "a registered with sn1" sn_edges_at_least sn1 1
wait_ready "b registered with sn2" sn_edges_at_least sn2 1
wait_ready "the registry places a on sn1" owner_is "$MAC_A" sn1
wait_ready "the registry places b on sn2" owner_is "$MAC_B" sn2

say "a pings b: first through sn1 -> sn2, then directly"
wait_ready "ping a -> b across two supernodes" ping_ok a 10.77.0.2
stat_above sn1 fwd_out 0 || fail "sn1 forwarded nothing to another supernode"
stat_above sn2 fwd_in 0 || fail "sn2 accepted nothing from another supernode"
packets_above b super_rx 0 || fail "b received nothing through its supernode"
bg_ping a 10.77.0.2
# b's entry came to sn1 through the registry: a must learn b's NAT mapping, not its LAN address.
wait_for 60 "a knows b at b's NAT (PEER_INFO from sn1 about an edge of sn2)" edge_knows_at a "$MAC_B" 192.0.2.22
wait_for 40 "b knows a directly" edge_knows b "$MAC_A"
# From sn2's news of b's registration, or else from a lookup in the registry.
stat_above sn1 lookup_hits 0 || stat_above sn1 fwd_in 0 || fail "sn1 never learned where b is"
stat_above sn1 peer_info 0 || fail "sn1 sent no PEER_INFO"
p2p_before=$(edge_packets a p2p_tx)
wait_ready "a sends to b directly" packets_above a p2p_tx "$p2p_before"
run sn_console sn1
run sn_console sn2
[ "$(sn_stat sn1 fwd_refused)" = 0 ] && [ "$(sn_stat sn2 fwd_refused)" = 0 ] ||
    fail "a supernode refused a datagram of another member"

say "sn2 dies: b fails over to sn3, a and b keep talking"
run kill -KILL "${SN_PID[sn2]}"
wait_for 70 "b moves to sn3" edge_log_has b "Supernode not responding - moving to 1 of 2"
wait_ready "b registered with sn3" sn_edges_at_least sn3 1
wait_ready "the registry places b on sn3" owner_is "$MAC_B" sn3
# A member is gone once its last announcement runs out (20 s), however fast its edges moved.
wait_for 25 "sn1 sees sn2 gone" sn_has sn1 members 2
run ping_ok a 10.77.0.2 3 || fail "a and b stopped talking after the failover"

say "Redis dies: the supernodes serve their own edges; then Redis comes back empty"
run kill -KILL "$REDIS_PID"
wait "$REDIS_PID" 2>/dev/null || true
for n in sn1 sn3; do wait_ready "$n notices" sn_has "$n" registry unreachable; done
reg_before=$(sn_stat sn1 reg_super)
# Strict: an edge re-registers within its interval, also while the registry is down.
wait_within $((2 * REG_INTERVAL + 5)) "sn1 still acknowledges a's registrations" stat_above sn1 reg_super "$reg_before"
run ping_ok a 10.77.0.2 3 || fail "a and b stopped talking while Redis was down"
restarted=$SECONDS
redis_start
both_back() { owner_is "$MAC_A" sn1 && owner_is "$MAC_B" sn3; }
# Strict: the registry holds both edges again within one registration interval of its return.
wait_within "$REG_INTERVAL" "the registry places a on sn1 and b on sn3 again" both_back
printf '.. shared view back %ss after the restart (registration interval %ss)\n' $((SECONDS - restarted)) "$REG_INTERVAL"
wait_ready "sn1 sees sn3 again" sn_has sn1 members 2
for n in sn1 sn3; do
    c=$(log_count "sn-$n" "unreachable")
    [ "$c" = 1 ] || fail "$n logged the outage $c times, not once"
done

say "forged cluster datagrams change nothing"
refused_before=$(sn_stat sn1 fwd_refused)
edges_before=$(sn_stat sn1 edges)
# From outside the cluster: a well-signed datagram naming sn3 (not sent from sn3's address), one with
# a wrong HMAC, one with none; each carries a broadcast frame for the community.
printf '+ (in %s) forge cluster datagrams to sn1\n' "$(ns x)"
nsx x "$PYTHON" - "$SECRET" "$COMMUNITY" "192.0.2.1" "$SN_PORT" <<'EOF'
import hashlib, hmac, socket, struct, sys, time
secret, community, host, port = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3], int(sys.argv[4])
hdr = bytes([2, 2, 0x00, 0x23]) + community.ljust(16, b"\0")          # PACKET, relayed by a supernode
frame = b"\xff" * 6 + bytes.fromhex("027700000099") + b"\x08\x06" + bytes(46)
payload = hdr + b"\x00\x01" + frame
def wrap(name, key):
    body = b"\xffRXC" + bytes([1, len(name)]) + name + struct.pack(">QQ", int(time.time()), 1) + payload
    return body + hmac.new(key, body, hashlib.sha256).digest()
good = wrap(b"sn3", secret)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for d in (good, wrap(b"sn3", b"some other secret of length"), good[:-32], wrap(b"sn9", secret)):
    s.sendto(d, (host, port))
EOF
wait_ready "sn1 refused all four" stat_above sn1 fwd_refused $((refused_before + 3))
[ "$(sn_stat sn1 edges)" = "$edges_before" ] || fail "forged datagrams changed sn1's table"
# Each of the four was refused, so none was accepted: a datagram is one or the other. (The count
# of accepted ones cannot tell: it also takes the members' own datagrams, which go on meanwhile,
# such as sn3's first after an outage.)
refused=$(($(sn_stat sn1 fwd_refused) - refused_before))
[ "$refused" = 4 ] || fail "sn1 refused $refused of the four forged datagrams"
run sn_console sn1

pass "three supernodes, one registry: forwarding, PEER_INFO across supernodes, failover, Redis outage"
