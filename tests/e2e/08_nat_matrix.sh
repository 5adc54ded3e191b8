#!/usr/bin/env bash
# NAT matrix: two edges and one supernode across the kinds of network a user meets, one row each.
# Every row builds its own topology, pings from a to b and reports how the pair settled: the time
# until both edges list each other as known peers (direct), or the proof that they stay relayed
# (the supernode relays the pings, both edges keep the peer pending and say why), and the ping
# loss while the path formed and once it had settled.
#
#   08_nat_matrix.sh            every row, one after the other, then a summary table
#   08_nat_matrix.sh ROW...     only these rows (each in a process of its own)
#
# Rows: public_eim public_sym eim_eim masq_masq sym_eim sym_sym same_nat_local hairpin v6_v6 v6_v4
#
# NAT kinds, all nftables in a namespace of their own:
#   eim       masquerade (a LAN socket keeps one public port whatever it sends to) and the usual
#             home-router rule that drops unsolicited inbound traffic
#   masq      masquerade alone: an unsolicited datagram reaches the router itself and leaves a
#             conntrack entry, so the LAN host's own datagram to that peer gets another port
#   sym       masquerade with a random port for every new destination, inbound dropped
#
# public_sym is a row beyond the nine asked for: a public edge meets one behind a symmetric NAT
# directly, at the port the NAT gave towards it (learnt from that edge's own REGISTER).
#   hairpin   eim, plus port forwards for the edges' fixed ports from the LAN side, so a LAN host
#             reaches another through the router's public address
#
# Where both edges sit behind NATs of their own, the two routers are a router ("core") apart, as
# two homes on the Internet always are; the edges' opening REGISTERs, sent with a short
# time-to-live, end there.
set -euo pipefail

E2E_DIR_SELF=$(cd "$(dirname "$0")" && pwd)
ROWS=(public_eim public_sym eim_eim masq_masq sym_eim sym_sym same_nat_local hairpin v6_v6 v6_v4)

# More than one row (or none named): each row runs in a child process of its own, so each has its
# own namespaces, logs and clean-up; this process only collects their result lines.
if [ $# -ne 1 ]; then
    [ $# -gt 0 ] && ROWS=("$@")
    results=()
    status=0
    for row in "${ROWS[@]}"; do
        out=$(mktemp)
        rc=0
        "$E2E_DIR_SELF/$(basename "$0")" "$row" >"$out" 2>&1 || rc=$?
        line=$(grep '^RESULT ' "$out" | tail -n 1 || true)
        [ -n "$line" ] || line="RESULT $row | FAILED (exit $rc) | - | - | -"
        if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
            status=1
            cat "$out"
        fi
        rm -f "$out"
        results+=("${line#RESULT }")
        printf '%s\n' "${line#RESULT }"
    done
    printf '\n%-15s | %-34s | %-28s | %-14s | %s\n' row outcome "time to direct / relay proof" "loss forming" \
        "loss settled"
    for r in "${results[@]}"; do
        IFS='|' read -r name outcome proof lf ls <<<"$r"
        printf '%-15s | %-34s | %-28s | %-14s | %s\n' "$(echo $name)" "$(echo $outcome)" "$(echo $proof)" \
            "$(echo $lf)" "$(echo $ls)"
    done
    exit $status
fi

ROW=$1
case " ${ROWS[*]} " in *" $ROW "*) ;; *) echo "unknown row '$ROW' (rows: ${ROWS[*]})" >&2; exit 2 ;; esac

source "$E2E_DIR_SELF/lib.sh"
RYXCTL_BIN=${RYXCTL_BIN:-$E2E_TOP/build/tools/ryxctl}
e2e_begin 5 90
[ -x "$RYXCTL_BIN" ] || fail "ryxctl not found at $RYXCTL_BIN (set RYXCTL_BIN)"

MAC_A=02:77:00:00:00:01
MAC_B=02:77:00:00:00:02
SN4=192.0.2.1
SN6=2001:db8::1
# Strict, not scaled with the load: what a row reports is how long its path took to form, and the
# punching runs on the edges' own timers (registration interval 10 s), not on how busy the host is.
DIRECT_WITHIN=45     # seconds from the first ping until a direct path must exist
OBSERVE=25           # seconds a relayed (or just formed) pair is watched for a change of path

# ---- topology -----------------------------------------------------------------------------------

# v6_on NAME ADDR: an IPv6 address on the namespace's Internet leg, usable at once (no DAD wait).
v6_on() {
    run nsx "$1" sysctl -q -w net.ipv6.conf.all.disable_ipv6=0
    run ip -n "$(ns "$1")" addr add "$2/64" dev wan nodad
}

# far_segment: a second Internet segment (198.51.100.0/24, bridge br1) behind the router "core",
# so that two homes are a router apart as on the real Internet, not on one wire. Hosts on br0 reach
# it through core (far_route), hosts on it reach br0 through core.
far_segment() {
    ns_add core
    run ip -n "$(ns inet)" link add br1 type bridge
    run ip -n "$(ns inet)" link set br1 up
    local leg br addr
    for leg in 0 1; do
        br=br$leg
        addr=$([ $leg = 0 ] && echo 192.0.2.254 || echo 198.51.100.254)
        run ip -n "$(ns inet)" link add "i-core$leg" type veth peer name "w$leg" netns "$(ns core)"
        run ip -n "$(ns inet)" link set "i-core$leg" master "$br"
        run ip -n "$(ns inet)" link set "i-core$leg" up
        run ip -n "$(ns core)" addr add "$addr/24" dev "w$leg"
        run ip -n "$(ns core)" link set "w$leg" up
    done
    run nsx core sysctl -q -w net.ipv4.ip_forward=1
}
far_route() { run ip -n "$(ns "$1")" route add 198.51.100.0/24 via 192.0.2.254; }
# host_on_far NAME ADDR: like host_on_internet, on the far segment.
host_on_far() {
    host_on_internet "$1" "$2" br1
    run ip -n "$(ns "$1")" route add default via 198.51.100.254
}

# router NAME KIND WAN LAN [far]: a NAT router of one of the kinds above between the Internet (its
# far segment with "far") and a LAN.
router() {
    local name=$1 kind=$2 wan=$3 lan=$4 where=${5:-}
    if [ "$kind" = eim ] && [ -z "$where" ]; then
        nat_gateway "$name" "$wan" "$lan"
        return
    fi
    if [ -n "$where" ]; then host_on_far "$name" "$wan"; else host_on_internet "$name" "$wan"; fi
    run ip -n "$(ns "$name")" link add lan0 type bridge
    run ip -n "$(ns "$name")" addr add "$lan/24" dev lan0
    run ip -n "$(ns "$name")" link set lan0 up
    run nsx "$name" sysctl -q -w net.ipv4.ip_forward=1
    local masq=masquerade drop=1
    case $kind in
    eim) ;;
    masq) drop=0 ;;
    sym) masq="masquerade fully-random" ;;
    *) fail "router kind $kind" ;;
    esac
    printf '+ nft (in %s): %s out of wan%s\n' "$(ns "$name")" "$masq" "$([ $drop = 1 ] && echo ', unsolicited inbound dropped')"
    {
        printf 'table ip nat {\n chain postrouting {\n  type nat hook postrouting priority srcnat; policy accept;\n'
        printf '  oifname "wan" %s\n }\n}\n' "$masq"
        if [ $drop = 1 ]; then
            printf 'table ip filter {\n'
            printf ' chain input {\n  type filter hook input priority filter; policy accept;\n  iifname "wan" ct state new drop\n }\n'
            printf ' chain forward {\n  type filter hook forward priority filter; policy accept;\n  iifname "wan" ct state new drop\n }\n}\n'
        fi
    } | nsx "$name" nft -f -
}

# hairpin NAT WAN LAN_NET PORT=ADDR...: forwards, from the LAN side, the router's public address
# and each port to a LAN host, with the public address as the source, as a router with NAT loopback
# does. (Postrouting knows no input interface, hence the source network.)
hairpin() {
    local name=$1 wan=$2 lan_net=$3
    shift 3
    local rules="" pa
    for pa in "$@"; do rules+="  iifname \"lan0\" ip daddr $wan udp dport ${pa%%=*} dnat to ${pa#*=}"$'\n'; done
    printf '+ nft (in %s): hairpin %s\n' "$(ns "$name")" "$*"
    nsx "$name" nft -f - <<EOF
table ip hairpin {
 chain prerouting {
  type nat hook prerouting priority dstnat; policy accept;
$rules }
 chain postrouting {
  type nat hook postrouting priority srcnat; policy accept;
  ip saddr $lan_net oifname "lan0" ct status dnat snat to $wan
 }
}
EOF
}

# ---- observation --------------------------------------------------------------------------------

now() { echo "${EPOCHREALTIME/[.,]/}"; }   # microseconds
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }

# known_at NAME MAC: prints the socket the edge lists MAC at among its known peers, else nothing.
known_at() {
    local listing
    listing=$(edge_console "$1" peers) || return 0
    awk -v mac="$2" '/known peers \(connected edges\)/ {on = 1; next} /known peers \(tried edges\)/ {on = 0}
        on && toupper($3) == toupper(mac) && $4 == "->" {print $5}' <<<"$listing"
}
both_direct() { [ -n "$(known_at a "$MAC_B")" ] && [ -n "$(known_at b "$MAC_A")" ]; }
path_state() { if both_direct; then echo direct; else echo relayed; fi; }

# stop_bg_ping: ends the background ping with SIGINT (so it prints its summary) and prints the loss.
stop_bg_ping() {
    bg_ping_summary || true
    local summary
    summary=$(cat "$WORK/ping-a-10.77.0.2.out")
    sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) \(packets \)\{0,1\}received.*/\2\/\1 replies/p' \
        <<<"$summary" | sed -n 1p
}

# watch_path SECONDS: samples the path every second; prints the number of changes seen.
watch_path() {
    local end=$((SECONDS + $1)) last changes=0 cur
    last=$(path_state)
    while ((SECONDS < end)); do
        sleep 1
        cur=$(path_state)
        [ "$cur" = "$last" ] || { changes=$((changes + 1)); printf '.. path changed: %s -> %s\n' "$last" "$cur"; }
        last=$cur
    done
    echo "$changes" >"$WORK/changes"
}

settled_loss() {
    local loss
    loss=$(ping_loss a 10.77.0.2 20 0.2)
    [ -n "$loss" ] || loss=100
    echo "$loss"
}

# ---- the rows -----------------------------------------------------------------------------------

EDGE_OPTS=(-d edge0 -c "$COMMUNITY" -i 10)
start_pair() {   # start_pair SUPERNODE_ADDR_FOR_A SUPERNODE_ADDR_FOR_B [extra a...] -- [extra b...]
    local la=$1 lb=$2
    shift 2
    local xa=() xb=() side=a
    for w in "$@"; do
        if [ "$w" = -- ]; then side=b; continue; fi
        if [ $side = a ]; then xa+=("$w"); else xb+=("$w"); fi
    done
    supernode_start sn
    edge_start a a "${EDGE_OPTS[@]}" -a 10.77.0.1 -m "$MAC_A" -l "$la" "${xa[@]}"
    edge_start b b "${EDGE_OPTS[@]}" -a 10.77.0.2 -m "$MAC_B" -l "$lb" "${xb[@]}"
    wait_ready "both edges registered with the supernode" sn_edges_at_least sn 2
    run sn_console sn edges
}

expect=""       # direct | relayed | either: what the row requires
where=""        # direct rows: text the known socket must start with, on each side
where_a=""      # ... as a lists b
where_b=""      # ... as b lists a
make_row() {
    make_internet
    host_on_internet sn "$SN4"
    local sn_l="$SN4:$SN_PORT"
    case $ROW in
    public_eim | public_sym)
        host_on_internet a 192.0.2.11
        router natb "${ROW#public_}" 192.0.2.22 10.1.2.1
        host_behind_nat b natb 10.1.2.2 10.1.2.1
        start_pair "$sn_l" "$sn_l"
        expect=direct where_a=192.0.2.22: where_b=192.0.2.11:
        ;;
    eim_eim | masq_masq | sym_eim | sym_sym)
        local ka kb
        case $ROW in
        eim_eim) ka=eim kb=eim expect=direct ;;
        masq_masq) ka=masq kb=masq expect=direct ;;
        sym_eim) ka=sym kb=eim expect=either ;;
        sym_sym) ka=sym kb=sym expect=relayed ;;
        esac
        # The two homes are a router apart: a's router on the supernode's segment, b's beyond core.
        far_segment
        far_route sn
        router nata "$ka" 192.0.2.21 10.1.1.1
        far_route nata
        router natb "$kb" 198.51.100.22 10.1.2.1 far
        host_behind_nat a nata 10.1.1.2 10.1.1.1
        host_behind_nat b natb 10.1.2.2 10.1.2.1
        start_pair "$sn_l" "$sn_l"
        where_a=198.51.100.22: where_b=192.0.2.21:
        ;;
    same_nat_local)
        router nat eim 192.0.2.21 10.1.1.1
        host_behind_nat a nat 10.1.1.2 10.1.1.1
        host_behind_nat b nat 10.1.1.3 10.1.1.1
        start_pair "$sn_l" "$sn_l" -L 10.1.1.2 -- -L auto
        expect=direct where_a=10.1.1.3: where_b=10.1.1.2:
        ;;
    hairpin)
        router nat eim 192.0.2.21 10.1.1.1
        hairpin nat 192.0.2.21 10.1.1.0/24 7701=10.1.1.2 7702=10.1.1.3
        host_behind_nat a nat 10.1.1.2 10.1.1.1
        host_behind_nat b nat 10.1.1.3 10.1.1.1
        start_pair "$sn_l" "$sn_l" -p 7701 -- -p 7702
        expect=direct where_a=192.0.2.21:7702 where_b=192.0.2.21:7701
        ;;
    v6_v6)
        v6_on sn "$SN6"
        host_on_internet a 192.0.2.11
        host_on_internet b 192.0.2.12
        v6_on a 2001:db8::11
        v6_on b 2001:db8::12
        start_pair "[$SN6]:$SN_PORT" "[$SN6]:$SN_PORT"
        expect=direct where_a="[2001:db8::12]:" where_b="[2001:db8::11]:"
        run sn_console sn edges
        sn_console_out=$(sn_console sn edges)
        grep -qF "$MAC_A -> [2001:db8::11]:" <<<"$sn_console_out" || fail "supernode did not see a over IPv6"
        ;;
    v6_v4)
        v6_on sn "$SN6"
        # a has no IPv4 address at all, b no IPv6 one.
        ns_add a
        run ip -n "$(ns inet)" link add i-a type veth peer name wan netns "$(ns a)"
        run ip -n "$(ns inet)" link set i-a master br0
        run ip -n "$(ns inet)" link set i-a up
        run ip -n "$(ns a)" link set wan up
        v6_on a 2001:db8::11
        host_on_internet b 192.0.2.12
        run nsx b sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
        start_pair "[$SN6]:$SN_PORT" "$sn_l"
        expect=relayed
        sn_console_out=$(sn_console sn edges)
        grep -qF "$MAC_A -> [2001:db8::11]:" <<<"$sn_console_out" || fail "supernode did not see a over IPv6"
        grep -qF "$MAC_B -> 192.0.2.12:" <<<"$sn_console_out" || fail "supernode did not see b over IPv4"
        ;;
    esac
}

say "row $ROW: topology and start"
make_row

say "row $ROW: ping a -> b through the supernode, then watch the path form"
wait_ready "a's first echo reply (through the supernode)" ping_ok a 10.77.0.2
t0=$(now)
bg_ping a 10.77.0.2
formed=""
deadline=$((SECONDS + DIRECT_WITHIN))
while ((SECONDS < deadline)); do
    if both_direct; then
        formed=$(seconds_since "$t0")
        break
    fi
    sleep 0.2
done
if [ -n "$formed" ]; then
    printf '.. both edges know each other after %ss\n' "$formed"
    # Keep pinging while the path is watched; a direct path must stay direct.
    watch_path 10
else
    printf '.. no direct path after %ss\n' "$DIRECT_WITHIN"
    watch_path "$OBSERVE"
fi
changes=$(cat "$WORK/changes")
forming=$(stop_bg_ping)
run edge_console a peers
run edge_console b peers

relayed_before=$(sn_stat sn pkt_relayed)
p2p_before=$(edge_packets b p2p_rx)
loss=$(settled_loss)
relayed_after=$(sn_stat sn pkt_relayed)
p2p_after=$(edge_packets b p2p_rx)
printf '.. settled: loss %s%%, supernode relayed %s more, b received %s more directly\n' "$loss" \
    $((relayed_after - relayed_before)) $((p2p_after - p2p_before))

outcome=""
proof=""
if [ -n "$formed" ]; then
    outcome=direct
    proof="${formed}s"
    at_a=$(known_at a "$MAC_B")
    at_b=$(known_at b "$MAC_A")
    outcome="direct (a->$at_a)"
    [ "$changes" = 0 ] || fail "the direct path changed $changes times while watched"
    # Twenty pings went directly: the supernode relayed (almost) none of them.
    [ $((relayed_after - relayed_before)) -le 4 ] || fail "supernode still relaying after the direct path formed"
    [ $((p2p_after - p2p_before)) -ge 18 ] || fail "b did not receive the pings directly"
    if [ "$expect" = direct ]; then
        [[ $at_a == "$where_a"* ]] || fail "a knows b at $at_a, expected $where_a..."
        [[ $at_b == "$where_b"* ]] || fail "b knows a at $at_b, expected $where_b..."
    fi
    if [ "$ROW" = public_sym ]; then
        # b's NAT gave it another port towards a than towards the supernode: the path a uses is the
        # one b's own REGISTER came from, not the one the supernode named.
        sn_view=$(sn_console sn edges)
        sn_port=$(sed -n "s/.*$MAC_B -> 192\.0\.2\.22:\([0-9]*\).*/\1/p" <<<"$sn_view")
        [ -n "$sn_port" ] || fail "supernode does not list b"
        [ "${at_a##*:}" != "$sn_port" ] || fail "b kept its supernode port towards a: not a per-destination NAT"
        outcome="direct (a->$at_a, supernode saw :$sn_port)"
    fi
else
    outcome=relayed
    [ "$changes" = 0 ] || fail "the relayed pair changed path $changes times while watched (flapping)"
    # Relayed, and saying why: ryxctl shows the reason for the pending peer on both sides.
    for side in a b; do
        json=$(nsx "$side" "$RYXCTL_BIN" -t "$EDGE_CONSOLE_PORT" --json peers) || fail "ryxctl peers failed on $side"
        printf '%s\n' "$json"
        grep -q '"path": "relayed", "reason": "relayed: ' <<<"$json" || fail "$side does not say why the peer is relayed"
    done
    # Captured, then read; sed -n 1p reads all its input, where head -n 1 could leave sed writing
    # into a closed pipe (two relayed peers) and end the script under pipefail.
    json=$(nsx a "$RYXCTL_BIN" -t "$EDGE_CONSOLE_PORT" --json peers) || fail "ryxctl peers failed on a"
    reason=$(sed -n 's/.*"reason": "relayed: \([^"]*\)".*/\1/p' <<<"$json" | sed -n 1p)
    [ $((relayed_after - relayed_before)) -ge 36 ] || fail "supernode did not relay the pings both ways"
    [ $((p2p_after - p2p_before)) = 0 ] || fail "b received frames directly while relayed"
    proof="sn relayed $((relayed_after - relayed_before)) (a: $reason)"
fi
if [ "$expect" = direct ] && [ "$outcome" = relayed ]; then
    printf 'RESULT %s | NOT MET: relayed, expected direct | %s | %s | %s%%\n' "$ROW" "$proof" "$forming" "$loss"
    fail "row $ROW: expected a direct path, the pair stayed relayed"
fi
if [ "$expect" = relayed ] && [ "$outcome" != relayed ]; then
    fail "row $ROW: expected relayed, got $outcome"
fi
[ "$loss" = 0 ] || fail "row $ROW: $loss% of the pings lost once settled"
printf 'RESULT %s | %s | %s | %s | %s%%\n' "$ROW" "$outcome" "$proof" "$forming" "$loss"
pass "row $ROW: $outcome"
