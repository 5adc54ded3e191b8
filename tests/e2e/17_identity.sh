#!/usr/bin/env bash
# Member identities: a community CA, two edges with certificates and a supernode. The first ping
# goes through the supernode, then the path turns direct; both carry only transform 5. A
# blocklist naming one member ends the sessions with it, and an edge without an identity cannot
# reach the certified ones.
source "$(dirname "$0")/lib.sh"
RYXCERT_BIN=${RYXCERT_BIN:-$E2E_TOP/build/tools/ryxcert}
# 17 readiness waits; 260 s of the waits' own time and 15 s of pings.
e2e_begin 17 275
[ -x "$RYXCERT_BIN" ] || fail "ryxcert not found at $RYXCERT_BIN (set RYXCERT_BIN)"

say "a community CA and two members"
pki=$WORK/pki
mkdir -p "$pki"
cert() { run "$RYXCERT_BIN" "$@"; }
cert ca --community "$COMMUNITY" --out-crt "$pki/ca.crt" --out-key "$pki/ca.key"
cert blocklist --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --serial 1 --out "$pki/bl"
for m in a:02:78:00:00:00:01 b:02:78:00:00:00:02; do
  name=${m%%:*} mac=${m#*:}
  cert keygen --out-key "$pki/$name.key" --out-pub "$pki/$name.pub"
  cert sign --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --pub "$pki/$name.pub" --name "site $name" \
      --mac "$mac" --out-crt "$pki/$name.crt"
  printf 'key %s\ncert %s\nca %s\nblocklist %s\naead aesgcm\n' "$pki/$name.key" "$pki/$name.crt" \
      "$pki/ca.crt" "$pki/bl" >"$pki/$name.identity"
done

say "topology: supernode and two edges on one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12
host_on_internet c 192.0.2.13

say "start"
# The edges' direct path stays cut until the relayed part is checked: their interfaces' own
# neighbour discovery would otherwise let them meet before the first ping.
cut_path a 192.0.2.12
supernode_start sn
RYX_IDENTITY=$pki/a.identity edge_start a a -d edge0 -a 10.78.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT \
    -m 02:78:00:00:00:01 -i 10
RYX_IDENTITY=$pki/b.identity edge_start b b -d edge0 -a 10.78.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT \
    -m 02:78:00:00:00:02 -i 10
wait_for 15 "both edges registered with the supernode" sn_edges_at_least sn 2
edge_log_has a 'identity "site a" of community' || fail "edge a did not load its identity"
edge_log_has a "Chose new tx_transop_idx=4" || fail "edge a does not send with the identity transform"

say "the first pings go through the supernode, under a session"
wait_for 20 "a reaches b" ping_ok a 10.78.0.2
packets_above a super_tx 0 || fail "edge a sent nothing through the supernode"
[ "$(sn_stat sn pkt_relayed)" -gt 0 ] || fail "the supernode relayed nothing"
edge_console a

say "then directly"
uncut_path a
bg_ping a 10.78.0.2
wait_for 40 "a knows b as a direct peer" edge_knows a 02:78:00:00:00:02
p2p_before=$(edge_packets a p2p_tx)
wait_for 20 "a sends directly" packets_above a p2p_tx "$p2p_before"
run ping_ok a 10.78.0.2 3 || fail "ping failed on the direct path"
kill "$BG_PING_PID" 2>/dev/null || true

say "20 recorded data datagrams replayed into b after its restart: none is taken"
rec=$WORK/recorded
# Not through run or nsx: a function in the background is a subshell, and stopping it would leave
# the recorder running. Cleanup stops it if it never gets its 20.
printf '+ (in %s, background) udp_replay.py record wan 192.0.2.11 192.0.2.12 20 %s\n' "$(ns b)" "$rec"
ip netns exec "$(ns b)" "$PYTHON" "$E2E_DIR/udp_replay.py" record wan 192.0.2.11 192.0.2.12 20 "$rec" \
    >"$WORK/recorder.out" 2>&1 &
track $!
wait_ready "the recorder is listening" grep -qx ready "$WORK/recorder.out"
bg_ping a 10.78.0.2
wait_for 40 "20 data datagrams recorded" test -s "$rec"
kill "$BG_PING_PID" 2>/dev/null || true
run kill -TERM "${EDGE_PID[b]}"
wait "${EDGE_PID[b]}" || true
RYX_IDENTITY=$pki/b.identity edge_start b b -d edge0 -a 10.78.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT \
    -m 02:78:00:00:00:02 -i 10
b_port() { nsx b ss -Hunlp | awk -v p="pid=${EDGE_PID[b]}," '$0 ~ p && $4 !~ /127.0.0.1/ {n = split($4, a, ":"); print a[n]; exit}'; }
wait_for 10 "b's new socket is known" b_port
port=$(b_port)
rport=$(run nsx a "$PYTHON" "$E2E_DIR/udp_replay.py" replay "$rec" 192.0.2.12 "$port")
replayed() { [ "$(grep -c "Rx PACKET from 192.0.2.11:$rport " "$WORK/b.log")" -ge 20 ]; }
wait_for 20 "b received the 20 replayed datagrams" replayed
taken=$(awk -v r="Rx PACKET from 192.0.2.11:$rport " 'index($0, r) {mark = 1; next} mark && /sending to TAP/ {n++} {mark = 0} END {print n + 0}' "$WORK/b.log")
echo "replayed datagrams written to b's TAP: $taken of 20"
[ "$taken" = 0 ] || fail "$taken of 20 recorded datagrams were taken after b's restart"
wait_for 30 "a and b meet again after b's restart" ping_ok a 10.78.0.2

say "an edge without an identity, on the same community, reaches neither"
edge_start c c -d edge0 -a 10.78.0.3 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m 02:78:00:00:00:03 -i 10
wait_for 15 "c registered" sn_edges_at_least sn 3
! run ping_ok c 10.78.0.1 3 || fail "an edge without a certificate reached a certified one"

say "revoke b: the blocklist reaches a, which ends its sessions with b"
mv "$pki/bl" "$pki/bl.old"
cert blocklist --ca-crt "$pki/ca.crt" --ca-key "$pki/ca.key" --serial 2 --revoke "$pki/b.crt" --out "$pki/bl"
# The edge looks at its blocklist file once a second: the promise checked is "noticed within 1 s",
# with a second more for this poll and the log line.
wait_within 3 "a took the new blocklist" edge_log_has a "blocklist serial 2 taken"
no_reply() { ! ping_ok a 10.78.0.2; }
wait_for 20 "a no longer reaches b" no_reply
run ping_loss a 10.78.0.2 5 0.5 | grep -qx 100 || fail "frames still pass between a and the revoked b"

pass "certified members meet relayed then direct; a revoked one is cut off"
