#!/usr/bin/env bash
# Admission of certified edges by a cluster of two supernodes (a real Redis, started here), both
# given the community's CA. Edge a registers with sn1 and edge b with sn2, each by a proof of its
# certified key; they meet, and so does edge d, also on sn2. An outsider's REGISTER_SUPER for a's MAC, and an edge whose (wrongly
# issued) certificate also names a's MAC, both leave a's registration where it is. Last, a
# revocation of b, in a list of 1,000 fingerprints that travels in parts, entered once at sn1
# reaches a (from sn1) and d (through the registry and sn2) within 10 s, ends b's registration at
# sn2, and a's sessions with b.
source "$(dirname "$0")/lib.sh"
RYXCERT_BIN=${RYXCERT_BIN:-$E2E_TOP/build/tools/ryxcert}
e2e_begin 17 110
[ -x "$RYXCERT_BIN" ] || fail "ryxcert not found at $RYXCERT_BIN (set RYXCERT_BIN)"
command -v redis-server >/dev/null || skip "redis-server not installed"
command -v redis-cli >/dev/null || skip "redis-cli not installed"

REDIS_ADDR=192.0.2.9
REDIS_PORT=6391
MAC_A=02:79:00:00:00:01
MAC_B=02:79:00:00:00:02
MAC_D=02:79:00:00:00:04
printf '%s\n' "pw-$$" >"$WORK/redis.pass"
printf 'cluster secret of this test run %s\n' "$$" >"$WORK/cluster.secret"
chmod 600 "$WORK/redis.pass" "$WORK/cluster.secret"

say "a community CA, members a, b and d, and c whose certificate names a's MAC too"
pki=$WORK/pki
mkdir -p "$pki"
cert() { run "$RYXCERT_BIN" "$@"; }
cert ca --community "$COMMUNITY" --out-crt "$pki/ca.crt" --out-key "$pki/ca.key"
# The edges keep serial 1 in their own file: a newer list can only come from their supernode.
cert blocklist --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --serial 1 --out "$pki/bl-edges"
cert blocklist --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --serial 1 --out "$pki/bl-sn1"
cp "$pki/bl-sn1" "$pki/bl-sn2"
for m in a:$MAC_A b:$MAC_B c:$MAC_A d:$MAC_D; do
    name=${m%%:*} mac=${m#*:}
    cert keygen --out-key "$pki/$name.key" --out-pub "$pki/$name.pub"
    cert sign --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --pub "$pki/$name.pub" --name "site $name" \
        --mac "$mac" --out-crt "$pki/$name.crt"
    printf 'key %s\ncert %s\nca %s\nblocklist %s\naead aesgcm\n' "$pki/$name.key" "$pki/$name.crt" \
        "$pki/ca.crt" "$pki/bl-edges" >"$pki/$name.identity"
done

say "topology: Redis, two supernodes, a, b, d and an outsider x on one bridge"
make_internet
host_on_internet reg "$REDIS_ADDR"
host_on_internet sn1 192.0.2.1
host_on_internet sn2 192.0.2.2
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12
host_on_internet d 192.0.2.14
host_on_internet x 192.0.2.50

rcli() { REDISCLI_AUTH="pw-$$" nsx reg redis-cli --no-auth-warning -h "$REDIS_ADDR" -p "$REDIS_PORT" "$@"; }
redis_ok() { [ "$(rcli ping 2>/dev/null)" = PONG ]; }
sn_has() { local v; v=$(sn_stat "$1" "$2") || return 1; [ "$v" = "$3" ]; }
sn_edge_at() { sn_console "$1" edges | grep -F "$2 -> $3:"; }
sn_log_has() { grep -qF -- "$2" "$WORK/sn-$1.log"; }

say "start Redis, the two supernodes with the CA, and the edges"
printf '+ (in %s) redis-server on %s:%s\n' "$(ns reg)" "$REDIS_ADDR" "$REDIS_PORT"
ip netns exec "$(ns reg)" redis-server --bind "$REDIS_ADDR" --port "$REDIS_PORT" --requirepass "pw-$$" \
    --save '' --appendonly no --dir "$WORK" >>"$WORK/redis.log" 2>&1 &
track $!
wait_ready "redis answers" redis_ok
for n in 1 2; do
    supernode_start "sn$n" --registry "redis://$REDIS_ADDR:$REDIS_PORT" --name "sn$n" \
        --cluster-address "192.0.2.$n:$SN_PORT" --cluster-secret-file "$WORK/cluster.secret" \
        --registry-password-file "$WORK/redis.pass" --ca "$pki/ca.crt" --blocklist "$pki/bl-sn$n" -v
    wait_ready "sn$n connected to the registry" sn_has "sn$n" registry connected
done
RYX_IDENTITY=$pki/a.identity edge_start a a -d edge0 -a 10.79.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT \
    -m "$MAC_A" -i 10
RYX_IDENTITY=$pki/b.identity edge_start b b -d edge0 -a 10.79.0.2 -c "$COMMUNITY" -l 192.0.2.2:$SN_PORT \
    -m "$MAC_B" -i 10
RYX_IDENTITY=$pki/d.identity edge_start d d -d edge0 -a 10.79.0.4 -c "$COMMUNITY" -l 192.0.2.2:$SN_PORT \
    -m "$MAC_D" -i 10
wait_ready "a admitted by sn1" sn_edge_at sn1 "$MAC_A" 192.0.2.11
wait_ready "b admitted by sn2" sn_edge_at sn2 "$MAC_B" 192.0.2.12
wait_ready "d admitted by sn2" sn_edge_at sn2 "$MAC_D" 192.0.2.14
sn_log_has sn1 'proved certificate "site a"' || fail "sn1 registered a without its proof"
wait_ready "a reaches b" ping_ok a 10.79.0.2

say "an outsider's REGISTER_SUPER for a's MAC earns a challenge and moves nothing"
run nsx x "$PYTHON" - "$COMMUNITY" "$MAC_A" 192.0.2.1 "$SN_PORT" <<'EOF'
import socket, sys
community, mac, host, port = sys.argv[1].encode(), bytes.fromhex(sys.argv[2].replace(":", "")), sys.argv[3], int(sys.argv[4])
msg = bytes([2, 2, 0, 5]) + community.ljust(16, b"\0") + bytes([0, 0, 0, 20, 9, 9, 9, 9]) + mac + bytes(4)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
s.sendto(msg, (host, port))
reply, _ = s.recvfrom(2048)
print("answer of type", reply[3] & 0x1f, "and", len(reply), "bytes")
sys.exit(0 if (reply[3] & 0x1f) == 25 and len(reply) == 86 else 1)
EOF
sn_edge_at sn1 "$MAC_A" 192.0.2.11 >/dev/null || fail "a's registration moved after an outsider's REGISTER_SUPER"

say "an edge holding another certificate for a's MAC is refused; a stays where it is"
host_on_internet c 192.0.2.13
RYX_IDENTITY=$pki/c.identity edge_start c c -d edge0 -a 10.79.0.3 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT \
    -m "$MAC_A" -i 10
wait_for 15 "sn1 refuses c's proof" sn_log_has sn1 "is registered by another certificate"
sn_edge_at sn1 "$MAC_A" 192.0.2.11 >/dev/null || fail "a's registration moved to the holder of another certificate"
run kill -TERM "${EDGE_PID[c]}"
wait "${EDGE_PID[c]}" || true
run ping_ok a 10.79.0.2 2 || fail "a lost b after the forged registration"

say "revoke b once, at sn1, in a list of 1,000: a and d have the list within 10 s"
# Far too long for one datagram: it reaches the edges in parts, and each puts it together.
{ echo "$pki/b.crt"; od -An -v -tx1 -N 31968 /dev/urandom | tr -d ' \n' | fold -w 64; echo; } > "$pki/revoked"
[ "$(grep -c . "$pki/revoked")" = 1000 ] || fail "the list of 1,000 to revoke has $(grep -c . "$pki/revoked") lines"
cert blocklist --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --serial 2 --revoke-list "$pki/revoked" --out "$pki/bl-new"
mv "$pki/bl-new" "$pki/bl-sn1"
revoked_at=$SECONDS
reply=$(sn_console sn1 reload)
echo "$reply"
[ "$reply" = OK ] || fail "sn1's reload answered: $reply"
# Strict: the promise is that a revocation entered once reaches every edge within 10 s.
wait_within 10 "a took serial 2 from sn1" edge_log_has a "blocklist serial 2 taken from the supernode"
wait_within 10 "sn2 took serial 2 from the registry" sn_log_has sn2 "taken from the registry"
wait_within 10 "d took serial 2 from sn2" edge_log_has d "blocklist serial 2 taken from the supernode"
echo "the revocation reached a and d within $((SECONDS - revoked_at)) s (polled every 0.5 s)"
wait_for 5 "sn2 ended b's registration" sn_log_has sn2 "ended: its certificate is revoked"
no_reply() { ! ping_ok a 10.79.0.2; }
wait_for 10 "a no longer reaches b" no_reply
wait_for 30 "b's next proof is refused" sn_log_has sn2 "certificate revoked"
sn_edge_at sn2 "$MAC_B" 192.0.2.12 >/dev/null && fail "the revoked b is registered again"

pass "certified edges admitted by proof; forged registrations refused; a revocation reached every other edge"
