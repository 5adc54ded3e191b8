#!/usr/bin/env bash
# The administrator's guide, run as written: every block of docs/admin-guide.md marked
# `<!-- test: NAME -->` is taken from the guide's text and run (or written, or compared) on the
# host it is meant for, in network namespaces made here, so the guide cannot drift from the
# program. Only what a namespace needs is substituted: /etc/ryx, /etc/default and /etc/prometheus
# lie under a directory of each host, sn.example.net and site B's public address are the test
# Internet's, and systemctl/journalctl stand in for systemd by running the unit's ExecStart line
# (the edge in the foreground with its parameter file, its drop-ins' Environment= lines). After
# each step the effect the guide promises is checked: the edges register and meet through their
# NATs, pings pass, the sample outputs have the program's shape, reloads answer as the guide says,
# the AES-GCM migration takes, the metrics are scraped and the guide's alerts are evaluated by
# promtool on real scrapes, and three supernodes share one Redis. A marked block this script does
# not use fails the test, so a new mark cannot be ignored.
source "$(dirname "$0")/lib.sh"
e2e_begin 20 210
GUIDE=$(cd "$E2E_DIR/../.." && pwd)/docs/admin-guide.md
RYXCTL_BIN=${RYXCTL_BIN:-$E2E_TOP/build/tools/ryxctl}
[ -x "$RYXCTL_BIN" ] || fail "ryxctl not found at $RYXCTL_BIN (set RYXCTL_BIN)"
for tool in curl jq nc redis-server redis-cli; do command -v "$tool" >/dev/null || skip "$tool not installed"; done
PROMTOOL=$(command -v promtool || true)
blocks() { "$PYTHON" "$E2E_DIR/guide_blocks.py" "$GUIDE" "$@"; }
blocks names >/dev/null || fail "the guide's marks are broken"
USED=()

# ---- hosts: a namespace and a root directory each ----
declare -A ROOT=()
host_root() {
    ROOT[$1]="$WORK/root-$1"
    mkdir -p "${ROOT[$1]}"/{etc/ryx,etc/default,etc/prometheus,etc/systemd/system,units,home}
    chmod 700 "${ROOT[$1]}/etc/ryx"
}
# The guide's text as host $1 runs it.
SN_ADDR=192.0.2.1      # sn.example.net
B_PUBLIC=192.0.2.22    # site B's public address: its NAT's
for_host() {
    blocks block "$2" | sed -e "s#/etc/ryx#${ROOT[$1]}/etc/ryx#g" -e "s#/etc/default/#${ROOT[$1]}/etc/default/#g" \
        -e "s#/etc/prometheus/#${ROOT[$1]}/etc/prometheus/#g" -e "s#sn\.example\.net#$SN_ADDR#g" \
        -e "s#203\.0\.113\.40#$B_PUBLIC#g"
}

# Stand-ins for systemctl and journalctl: the units of dist/ reduced to their ExecStart lines, with
# a readiness wait in place of Type=notify (the unit's start returns once the daemon says it has
# started; a daemon that exits first fails the start with its log).
BIN="$WORK/bin"
mkdir -p "$BIN"
ln -s "$EDGE_BIN" "$BIN/edge"
ln -s "$SUPERNODE_BIN" "$BIN/supernode"
ln -s "$RYXCTL_BIN" "$BIN/ryxctl"
cat >"$BIN/systemctl" <<'UNIT'
#!/usr/bin/env bash
set -euo pipefail
verb=$1
shift
[ "$verb" != enable ] || { [ "${1:-}" = --now ] && shift; verb=start; }
unit=$1
dir="$GUIDE_ROOT/units"
log="$dir/$unit.log" pidf="$dir/$unit.pid"
running() { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; }
stop() {
    running || return 0
    local pid
    pid=$(cat "$pidf")
    kill -TERM "$pid"
    for _ in $(seq $((100 * READY_SECS))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
    ! kill -0 "$pid" 2>/dev/null || { echo "systemctl: $unit did not stop" >&2; exit 1; }
    rm -f "$pidf"
}
start() {
    running && return 0
    local env=() started
    for f in "$GUIDE_ROOT/etc/systemd/system/$unit.service.d"/*.conf; do
        [ -e "$f" ] || continue
        while IFS= read -r line; do env+=("${line#Environment=}"); done < <(grep '^Environment=' "$f")
    done
    local lines=0
    [ -f "$log" ] && lines=$(wc -l <"$log")
    case $unit in
    edge@*)
        env "${env[@]}" edge -f "@$GUIDE_ROOT/etc/ryx/${unit#edge@}.conf" >>"$log" 2>&1 &
        started="edge started" ;;
    supernode)
        SUPERNODE_PORT=7654
        [ ! -f "$GUIDE_ROOT/etc/default/ryx-supernode" ] || { set -a; . "$GUIDE_ROOT/etc/default/ryx-supernode"; set +a; }
        # shellcheck disable=SC2086 # the options are words, as systemd splits $SUPERNODE_OPTS
        env "${env[@]}" supernode -f -l "$SUPERNODE_PORT" ${SUPERNODE_OPTS:-} >>"$log" 2>&1 &
        started="supernode started" ;;
    *) echo "systemctl: no unit $unit here" >&2; exit 1 ;;
    esac
    echo $! >"$pidf"
    for _ in $(seq $((10 * READY_SECS))); do
        tail -n +$((lines + 1)) "$log" | grep -qF "$started" && return 0
        running || break
        sleep 0.1
    done
    echo "systemctl: $unit failed to start:" >&2
    tail -n 20 "$log" >&2
    exit 1
}
case $verb in
start) start ;;
stop) stop ;;
restart) stop; start ;;
reload) running && kill -HUP "$(cat "$pidf")" ;;
*) echo "systemctl: $verb is not stood in for" >&2; exit 1 ;;
esac
UNIT
cat >"$BIN/journalctl" <<'JOURNAL'
#!/usr/bin/env bash
unit="" lines=1000000
while [ $# -gt 0 ]; do
    case $1 in -u) unit=$2; shift 2 ;; -n) lines=$2; shift 2 ;; *) shift ;; esac
done
tail -n "$lines" "$GUIDE_ROOT/units/$unit.log"
JOURNAL
chmod +x "$BIN/systemctl" "$BIN/journalctl"

# on HOST COMMAND...: a command on the host as its administrator runs it (the guide's PATH, root).
on() {
    local h=$1
    shift
    (cd "${ROOT[$h]}/home" && ip netns exec "$(ns "$h")" env PATH="$BIN:$PATH" GUIDE_ROOT="${ROOT[$h]}" \
        READY_SECS="$READY_SECS" "$@")
}
# Shell functions a block defines (key() in the key schedule) stay defined for the host's later
# blocks, as in the administrator's shell.
declare -A FUNCS=()
# guide_run HOST NAME: runs the block on the host, its output in WORK/NAME-HOST.out; fails with it.
guide_run() {
    local h=$1 name=$2 text
    text=$(for_host "$h" "$name")
    USED+=("$name")
    printf '+ (on %s) the guide'"'"'s block %s:\n%s\n' "$h" "$name" "$(sed 's/^/    /' <<<"$text")"
    on "$h" bash -euo pipefail -c "${FUNCS[$h]:-}"$'\n'"$text" >"$WORK/$name-$h.out" 2>&1 ||
        fail "the guide's block $name fails on $h: $(cat "$WORK/$name-$h.out")"
    sed 's/^/    | /' "$WORK/$name-$h.out"
    FUNCS[$h]+=$(grep -E '^[a-z_]+\(\) \{.*\}$' <<<"$text" || true)$'\n'
}
# guide_file HOST NAME PATH: the block is the file PATH (under the host's root).
guide_file() {
    USED+=("$2")
    mkdir -p "$(dirname "${ROOT[$1]}$3")"
    for_host "$1" "$2" >"${ROOT[$1]}$3"
    printf '+ (on %s) %s is the guide'"'"'s block %s\n' "$1" "$3" "$2"
}
# guide_shape NAME OUTPUT: OUTPUT has the shape of the guide's sample output.
guide_shape() {
    USED+=("$1")
    blocks shape "$1" <<<"$2"
}
# copy_file FROM TO PATH: the guide's "copy the file to the other site".
copy_file() { run cp -p "${ROOT[$1]}$3" "${ROOT[$2]}$3"; }
ryxctl_on() { on "$1" ryxctl "${@:2}"; }
unit_pid() { cat "${ROOT[$1]}/units/$2.pid"; }

# Every process a unit started, by the PID it wrote, and anything left in the namespaces made
# here (Redis and the supernodes of the one-machine cluster detach): all started by this script.
guide_cleanup() {
    local f pid n
    for f in "$WORK"/root-*/units/*.pid; do
        [ -e "$f" ] || continue
        pid=$(cat "$f")
        kill -0 "$pid" 2>/dev/null && run kill -TERM "$pid"
    done
    for n in "${E2E_NAMESPACES[@]}"; do
        for pid in $(ip netns pids "$n" 2>/dev/null); do run kill -TERM "$pid" || true; done
    done
    for n in "${E2E_NAMESPACES[@]}"; do
        for _ in $(seq $((30 * RYX_LOAD_FACTOR))); do [ -z "$(ip netns pids "$n" 2>/dev/null)" ] && break; sleep 0.1; done
        for pid in $(ip netns pids "$n" 2>/dev/null); do run kill -KILL "$pid" || true; done
    done
    # The logs of the units join the script's own, shown on a failure.
    for f in "$WORK"/root-*/units/*.log; do
        [ -e "$f" ] && cp "$f" "$WORK/$(basename "$(dirname "$(dirname "$f")")")-$(basename "$f")"
    done
    return 0
}
trap 'rc=$?; set +e; guide_cleanup; (exit $rc); e2e_cleanup' EXIT

say "topology: the supernode on the Internet, site A behind the office NAT, site B behind a DSL router"
make_internet
host_on_internet sn "$SN_ADDR"
# The NAT routers masquerade; their firewall is the guide's ("next to the masquerade").
nat_router() {
    host_on_internet "$1" "$2"
    run ip -n "$(ns "$1")" link add lan0 type bridge
    run ip -n "$(ns "$1")" addr add "$3/24" dev lan0
    run ip -n "$(ns "$1")" link set lan0 up
    run nsx "$1" sysctl -q -w net.ipv4.ip_forward=1
    run nsx "$1" nft add table ip nat
    run nsx "$1" nft add chain ip nat postrouting '{ type nat hook postrouting priority srcnat; }'
    run nsx "$1" nft add rule ip nat postrouting oifname wan masquerade
    host_root "$1"
}
nat_router office 192.0.2.21 10.0.1.1
nat_router dsl "$B_PUBLIC" 10.0.2.1
host_behind_nat a office 10.0.1.2 10.0.1.1
host_behind_nat b dsl 10.0.2.2 10.0.2.1
for h in sn a b; do host_root "$h"; done
for gw in office dsl; do
    USED+=(nat-filter)
    printf '+ (on %s) nft -f <the guide'"'"'s block nat-filter>\n' "$gw"
    for_host "$gw" nat-filter | nsx "$gw" nft -f - || fail "the guide's nat-filter block is refused by nft"
done
nsx office nft list ruleset | grep -q 'iifname "wan" ct state new drop' || fail "the NAT filter is not in place"

say "the supernode"
guide_run sn supernode
SN_PID=$(unit_pid sn supernode)
track "$SN_PID"
wait_ready "the supernode answers on its console" sn_console sn

say "the key schedule, made on site A and copied to site B"
guide_run a key-schedule
copy_file a b /etc/ryx/plant.keys
[ "$(wc -l <"${ROOT[a]}/etc/ryx/plant.keys")" = 1 ] || fail "the key schedule has $(wc -l <"${ROOT[a]}/etc/ryx/plant.keys") lines"
[ "$(stat -c %a "${ROOT[a]}/etc/ryx/plant.keys")" = 600 ] || fail "the key file is not mode 600"

say "the parameter files"
guide_file a site-a-conf /etc/ryx/plant.conf
guide_file b site-b-conf /etc/ryx/plant.conf

say "start and check, on both sites (B first, so that A's ping finds it)"
guide_run b start-and-check
guide_run a start-and-check
for h in a b; do
    grep -q "edge started" "$WORK/start-and-check-$h.out" || fail "journalctl on $h shows no \"edge started\""
    grep -q "received" "$WORK/start-and-check-$h.out" || fail "no ping summary on $h"
done
EDGE_NS[a]=a EDGE_NS[b]=b
A_PID=$(unit_pid a edge@plant) B_PID=$(unit_pid b edge@plant)
track "$A_PID"
track "$B_PID"
B_MAC=$(nsx b cat /sys/class/net/ryx0/address)
bg_ping a 10.99.0.2
wait_for 20 "site A lists site B among the known peers (direct, through both NATs)" edge_knows a "$B_MAC"
kill "$BG_PING_PID" 2>/dev/null || true
peers=$(ryxctl_on a peers) || fail "ryxctl peers on a failed"
printf '%s\n' "$peers"
guide_shape peers-output "$peers" || fail "ryxctl peers differs from the guide's sample"
[ "$(transform_count a tf tx)" -gt 0 ] || fail "site A sends no Twofish frames"
stats=$(ryxctl_on a stats) || fail "ryxctl stats on a failed"
printf '%s\n' "$stats"
guide_shape stats-output "$stats" || fail "ryxctl stats differs from the guide's sample"
status=$(ryxctl_on a status) || fail "ryxctl status on a failed"
printf '%s\n' "$status"
reply_has "$status" -i twofish || fail "ryxctl status names no Twofish"
reply_has "$status" -F "$SN_ADDR:7654" || fail "ryxctl status names no supernode"
status_lists_b() { ryxctl_on a status | grep -qF 10.99.0.2; }
wait_ready "ryxctl status lists site B with its overlay address (learnt from ARP)" status_lists_b

say "the relayed-peer check: quiet while the path is direct, loud once it is cut"
guide_run a relayed-alert
[ ! -s "$WORK/relayed-alert-a.out" ] || fail "the relayed-peer check speaks while every path is direct"

say "the MTU probe to site B's public address"
guide_run a mtu-probe
ping_ok a 10.99.0.2 || fail "no echo inside the segment"
nsx a ping -M do -s 1372 -c1 -W 2 10.99.0.2 >/dev/null || fail "the overlay does not carry the guide's 1400-byte probe"

say "rolling keys: the next key appended and reloaded on both sites"
guide_run a rolling-keys
copy_file a b /etc/ryx/plant.keys
# The guide's words for ryxctl reload's answer, taken from its text.
OK_REPLY=$(grep -o '`ryxctl reload`, which answers `[^`]*`' "$GUIDE" | sed 's/.*answers `\(.*\)`/\1/')
[ -n "$OK_REPLY" ] || fail "the guide no longer says what ryxctl reload answers"
for h in a b; do
    reply=$(ryxctl_on "$h" reload) || fail "ryxctl reload on $h exits $?"
    [ "$reply" = "$OK_REPLY" ] || fail "ryxctl reload on $h answers '$reply', the guide says '$OK_REPLY'"
done
ping_ok a 10.99.0.2 3 || fail "no echo after the reload"

say "AES-GCM: a transform-4 key from now, reloaded through the unit (SIGHUP)"
guide_run a gcm-key
copy_file a b /etc/ryx/plant.keys
for h in b a; do on "$h" systemctl reload edge@plant || fail "systemctl reload on $h"; done
tx_is_gcm() { ryxctl_on "$1" --json stats | jq -e '.tx.transform == "aes-gcm"' >/dev/null; }
wait_for 10 "site A sends under AES-GCM (the edges choose every 10 s)" tx_is_gcm a
wait_for 10 "site B sends under AES-GCM" tx_is_gcm b
gcm_rx() { ryxctl_on "$1" --json stats | jq -r '.counters.gcm_rx_frames'; }
before=$(gcm_rx b)
ping_ok a 10.99.0.2 3 || fail "no echo under AES-GCM"
[ "$(gcm_rx b)" -gt "$before" ] || fail "site B received no AES-GCM frame"
reply_has "$(ryxctl_on a stats)" '^gcm ' || fail "the statistics show no gcm line"

say "several supernodes: Redis on reg, three members, the sites on two of them"
# The example addresses of the section, on the test Internet.
declare -A CL_ADDR=([reg]=192.0.2.109 [sn1]=192.0.2.101 [sn2]=192.0.2.102 [sn3]=192.0.2.103)
# The section's example addresses and placeholders, as the test Internet and this run have them.
cluster_text() {
    for_host "$1" "$2" | sed -e 's#198\.51\.100\.\([1239]\)\b#192.0.2.10\1#g' -e 's#reg\.example\.net#192.0.2.109#g' \
        -e 's#sn\([123]\)\.example\.net#192.0.2.10\1#g' -e "s#<the same long random secret[^>]*>#$SECRET#" \
        -e "s#<the Redis password>#$REDIS_PASS#" -e "s#<a long random password>#$REDIS_PASS#"
}
SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
REDIS_PASS=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
for h in reg sn1 sn2 sn3; do
    host_on_internet "$h" "${CL_ADDR[$h]}"
    host_root "$h"
done
mkdir -p "${ROOT[reg]}/etc/redis"
cluster_text reg redis-conf >"${ROOT[reg]}/etc/redis/redis.conf"
USED+=(redis-conf)
printf '+ (on reg) /etc/redis/redis.conf is the guide'"'"'s block redis-conf; redis-server with it\n'
(cd "${ROOT[reg]}/home" && exec ip netns exec "$(ns reg)" redis-server "${ROOT[reg]}/etc/redis/redis.conf" \
    >"$WORK/redis.log" 2>&1) &
track $!
redis_up() { nsx reg redis-cli -h "${CL_ADDR[reg]}" -p 6390 -a "$REDIS_PASS" --no-auth-warning ping | grep -q PONG; }
wait_ready "Redis answers on the registry's address with the password" redis_up
for m in sn1 sn2 sn3; do
    cluster_text "$m" member-defaults | sed -e "s/--name sn1/--name $m/" -e "s#${CL_ADDR[sn1]}:7654#${CL_ADDR[$m]}:7654#" \
        >"${ROOT[$m]}/etc/default/ryx-supernode"
    chmod 600 "${ROOT[$m]}/etc/default/ryx-supernode"
    USED+=(member-defaults)
    on "$m" systemctl restart supernode || fail "supernode $m does not start with the guide's defaults"
    track "$(unit_pid "$m" supernode)"
done
STATS_CMD=$(blocks command member-stats)
member_ready() {
    on sn1 bash -c "$STATS_CMD" >"$WORK/member-stats.out" 2>/dev/null &&
        grep -q '^registry     connected' "$WORK/member-stats.out" && grep -q '^members      3' "$WORK/member-stats.out"
}
wait_ready "sn1's statistics show the registry connected and three members" member_ready
USED+=(member-stats)
blocks output member-stats <"$WORK/member-stats.out" || fail "the members' statistics differ from the guide's sample"
sed 's/^/    | /' "$WORK/member-stats.out"
# "The edges list any two members": site A sn1 and sn3, site B sn2 and sn3.
run sed -i "s#^-l .*#-l ${CL_ADDR[sn1]}:7654\n-l ${CL_ADDR[sn3]}:7654#" "${ROOT[a]}/etc/ryx/plant.conf"
run sed -i "s#^-l .*#-l ${CL_ADDR[sn2]}:7654\n-l ${CL_ADDR[sn3]}:7654#" "${ROOT[b]}/etc/ryx/plant.conf"
# And the IPv6 address of the guide's "a second -a line beside the IPv4 one" (B's ends in ::2).
V6_LINE=$(grep -o '`-a fd00:99::1/64`' "$GUIDE" | tr -d '`')
[ -n "$V6_LINE" ] || fail "the guide no longer gives the IPv6 -a line"
echo "$V6_LINE" >>"${ROOT[a]}/etc/ryx/plant.conf"
echo "${V6_LINE/::1\//::2/}" >>"${ROOT[b]}/etc/ryx/plant.conf"
for h in b a; do
    on "$h" systemctl restart edge@plant || fail "edge@plant does not start on $h with two members"
    track "$(unit_pid "$h" edge@plant)"
done
SN_ADDR=${CL_ADDR[sn1]}   # site A's supernode from here on
registered_with() { ryxctl_on "$1" status | grep -qF "registered with supernode $2:7654"; }
wait_ready "site A is registered with sn1" registered_with a "${CL_ADDR[sn1]}"
wait_ready "site B is registered with sn2" registered_with b "${CL_ADDR[sn2]}"
fwd_out() { on sn1 bash -c "$STATS_CMD" | awk '$1 == "fwd_out" {print $2}'; }
before=$(fwd_out)
cut_path a "$B_PUBLIC"   # no direct path: every frame crosses both members
wait_ready "a ping from A reaches B across the two members" ping_ok a 10.99.0.2 3
[ "$(fwd_out)" -ge $((before + 3)) ] || fail "sn1 did not forward the echo requests to sn2 ($before, then $(fwd_out))"
wait_ready "a ping over IPv6 inside the segment, neighbour discovery through the members" ping_ok a fd00:99::2 3
uncut_path a

say "monitoring: the guide's drop-in, a restart, a real scrape"
guide_file a metrics-dropin /etc/systemd/system/edge@plant.service.d/override.conf
on a systemctl restart edge@plant || fail "the restart with the metrics drop-in failed"
A_PID=$(unit_pid a edge@plant)
track "$A_PID"
# A scrape may be slow on a busy machine, not refused: the readiness bound, not a fixed 5 s.
scrape() { nsx a curl -sf --max-time "$READY_SECS" http://127.0.0.1:9464/metrics; }
wait_ready "the edge's metrics endpoint answers" scrape
bg_ping a 10.99.0.2
wait_for 20 "site A knows site B again after its restart (the pings' frames make it known)" edge_knows a "$B_MAC"
kill "$BG_PING_PID" 2>/dev/null || true
scrape >"$WORK/names.prom" || fail "the metrics endpoint did not answer a scrape"
for name in 'ryx_edge_packets_total{path="super",direction="tx"}' 'ryx_edge_peers{state="pending"}' \
    ryx_edge_nokey_drops_total ryx_edge_gcm_auth_failures_total "ryx_edge_registered{supernode=\"$SN_ADDR:7654\"}"; do
    grep -qF "$name " "$WORK/names.prom" || fail "the scrape has no $name, which the guide names"
done
guide_file a scrape-config /etc/prometheus/prometheus.yml
guide_file a alert-rules /etc/prometheus/ryx.rules.yml
# The guide's alerts evaluated by promtool on series that hold a real scrape's values for 20
# minutes (so every counter's increase is 0). RyxPeerRelayed must fire for exactly the peer states
# the scrape shows above 0, the other two alerts not at all.
alerts_on_scrape() {
    local scrape_file=$1 summary
    summary=$(grep -A6 'alert: RyxPeerRelayed' "${ROOT[a]}/etc/prometheus/ryx.rules.yml" |
        sed -n 's/^ *summary: "{{ $labels.instance }}\(.*\)"$/a\1/p')
    [ -n "$summary" ] || fail "no summary found for RyxPeerRelayed in the guide's rules"
    {
        printf 'rule_files: [ryx.rules.yml]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n'
        awk '!/^#/ && NF == 2 {
                 s = $1
                 if (index(s, "{")) sub(/}$/, ",instance=\"a\"}", s); else s = s "{instance=\"a\"}"
                 printf "      - series: %c%s%c\n        values: %c%sx20%c\n", 39, s, 39, 39, $2, 39
             }' "$scrape_file"
        printf '    alert_rule_test:\n      - eval_time: 15m\n        alertname: RyxPeerRelayed\n        exp_alerts:'
        local states
        states=$(sed -n 's/^ryx_edge_peers{state="\(pending\|relayed\)"} [1-9][0-9]*$/\1/p' "$scrape_file")
        [ -n "$states" ] || printf ' []'
        printf '\n'
        for st in $states; do
            printf '          - exp_labels: {severity: warning, instance: a, state: %s}\n' "$st"
            printf '            exp_annotations: {summary: "%s"}\n' "$summary"
        done
        for alert in RyxFailClosedDrops RyxAuthenticationFailures; do
            printf '      - eval_time: 15m\n        alertname: %s\n        exp_alerts: []\n' "$alert"
        done
    } >"${ROOT[a]}/etc/prometheus/test.yml"
    sed -n '/alert_rule_test:/,$p' "${ROOT[a]}/etc/prometheus/test.yml"
    (cd "${ROOT[a]}/etc/prometheus" && run "$PROMTOOL" test rules test.yml)
}
if [ -n "$PROMTOOL" ]; then
    run "$PROMTOOL" check config --syntax-only "${ROOT[a]}/etc/prometheus/prometheus.yml" ||
        fail "promtool rejects the guide's scrape configuration"
    run "$PROMTOOL" check rules "${ROOT[a]}/etc/prometheus/ryx.rules.yml" || fail "promtool rejects the guide's alerts"
    scrape >"$WORK/healthy.prom" || fail "the metrics endpoint did not answer a scrape"
    run "$PROMTOOL" check metrics <"$WORK/healthy.prom" || fail "promtool rejects the scrape"
    alerts_on_scrape "$WORK/healthy.prom" || fail "the guide's alerts fire on a healthy site"
fi

say "the direct path cut between the NATs: the peer goes relayed, the check and the alert notice"
cut_path a "$B_PUBLIC"
relayed_in_scrape() { scrape | grep -Eq '^ryx_edge_peers\{state="(relayed|pending)"\} [1-9]'; }
bg_ping a 10.99.0.2
wait_for 40 "site A's scrape shows site B relayed (25 s without a direct frame)" relayed_in_scrape
# The pings go on through the checks: without traffic the pending peer is purged, and an edge with
# no peer left has nothing relayed to report. The scrape's wait may be met at once by a pending
# state left from the restart above, while B is still known and direct over the path just cut;
# the check must speak once B's direct path has lapsed, within the same 25 s.
alert_speaks() { guide_run a relayed-alert >/dev/null && grep -qx "relayed peers" "$WORK/relayed-alert-a.out"; }
wait_for 40 "the relayed-peer check speaks with the path cut (25 s without a direct frame)" alert_speaks
sed 's/^/    | /' "$WORK/relayed-alert-a.out"
if [ -n "$PROMTOOL" ]; then
    scrape >"$WORK/relayed.prom" || fail "the metrics endpoint did not answer a scrape"
    alerts_on_scrape "$WORK/relayed.prom" || fail "the guide's relayed-peer alert does not fire as it should on the scrape"
fi
kill "$BG_PING_PID" 2>/dev/null || true
uncut_path a

say "identities: a CA, both sites enrolled, the migration from the shared key, then identities only"
RYXCERT_BIN=${RYXCERT_BIN:-$E2E_TOP/build/tools/ryxcert}
if [ -x "$RYXCERT_BIN" ]; then
    ln -s "$RYXCERT_BIN" "$BIN/ryxcert"
    ns_add ca
    host_root ca
    guide_run ca make-ca
    declare -A SITE_NAME=([a]="site A" [b]="site B")
    SIGN_MAC=$(blocks block sign | grep -o -- '--mac [0-9a-f:]*' | cut -d' ' -f2)
    for h in a b; do
        guide_run "$h" enrol-keygen
        [ "$(stat -c %a "${ROOT[$h]}/etc/ryx/id/site.key")" = 600 ] || fail "the private key on $h is not mode 600"
        run cp "${ROOT[$h]}/etc/ryx/id/site.pub" "${ROOT[ca]}/home/site.pub"
        # Signed with the name and MAC of this site (the guide's block is site A's, with -m's MAC).
        mac=$(nsx "$h" cat /sys/class/net/ryx0/address)
        text=$(for_host ca sign | sed -e "s/\"site A\"/\"${SITE_NAME[$h]}\"/" -e "s/$SIGN_MAC/$mac/")
        USED+=(sign)
        printf '+ (on ca) the guide'"'"'s block sign, for %s:\n%s\n' "${SITE_NAME[$h]}" "$text"
        on ca bash -euo pipefail -c "$text" || fail "signing ${SITE_NAME[$h]} failed"
        for f in site.crt ca.crt blocklist; do run cp "${ROOT[ca]}/home/$f" "${ROOT[$h]}/etc/ryx/id/$f"; done
        # The CA keeps each site's certificate under the site's own name (the guide's revocation names siteB.crt).
        run mv "${ROOT[ca]}/home/site.crt" "${ROOT[ca]}/home/site${h^^}.crt"
        guide_file "$h" identity-file /etc/ryx/id/site.identity
        guide_run "$h" identity-migration
        guide_file "$h" identity-dropin /etc/systemd/system/edge@plant.service.d/identity.conf
    done
    LOADED=$(grep -o 'identity "site A" of community "plant" loaded ([A-Za-z0-9_]*)' "$GUIDE")
    [ -n "$LOADED" ] || fail "the guide no longer quotes the identity's log line"
    restart_both() {
        for h in b a; do
            on "$h" systemctl restart edge@plant || fail "edge@plant does not start on $h $1"
            track "$(unit_pid "$h" edge@plant)"
        done
    }
    restart_both "with its identity and the migration time"
    grep -qF "$LOADED" "${ROOT[a]}/units/edge@plant.log" || fail "site A's journal lacks: $LOADED"
    grep -qF "${LOADED/site A/site B}" "${ROOT[b]}/units/edge@plant.log" || fail "site B's journal lacks its identity line"
    wait_ready "a ping from A to B during the migration" ping_ok a 10.99.0.2 3
    # The migration time has come: the keys leave the settings and the migration line the identity.
    for h in a b; do
        run sed -i '/^-K /d' "${ROOT[$h]}/etc/ryx/plant.conf"
        run sed -i '/^migration-until /d' "${ROOT[$h]}/etc/ryx/id/site.identity"
    done
    restart_both "with its identity only"
    wait_ready "a ping from A to B under identities only" ping_ok a 10.99.0.2 3
    status=$(ryxctl_on a status) || fail "ryxctl status on a failed"
    printf '%s\n' "$status"
    reply_has "$status" '^transform: identity' || fail "ryxctl status does not name the identity transform"
    handshakes=$(ryxctl_on a --json stats | jq -r '.counters.identity_handshakes')
    [ "$handshakes" -gt 0 ] || fail "site A counts no completed handshake ($handshakes)"
    say "revoking site B"
    guide_run ca revoke
    for h in a b; do
        run cp "${ROOT[ca]}/home/blocklist.2" "${ROOT[$h]}/etc/ryx/id/blocklist.new"
        guide_run "$h" revoke-install
    done
    TAKEN=$(grep -o 'blocklist serial 2 taken: 1 certificates revoked' "$GUIDE")
    [ -n "$TAKEN" ] || fail "the guide no longer quotes the blocklist's log line"
    taken_on_a() { grep -qF "$TAKEN" "${ROOT[a]}/units/edge@plant.log"; }
    wait_for 10 "site A takes the new blocklist (the guide: within about ten seconds)" taken_on_a
    ! ping_ok a 10.99.0.2 3 || fail "site A still reaches the revoked site B"
else
    echo "note: no ryxcert in this build (no libcrypto): the identities section is not run"
    USED+=(make-ca enrol-keygen sign identity-file identity-migration identity-dropin revoke revoke-install)
fi

say "trying the cluster on one machine: three supernodes and one Redis"
ns_add lab
host_root lab
guide_run lab cluster-try
CLUSTER_CHECK=$(for_host lab cluster-check)
cluster_checked() {
    on lab bash -c "$CLUSTER_CHECK" >"$WORK/cluster-check-lab.out" 2>&1 &&
        grep -q '^registry     connected' "$WORK/cluster-check-lab.out" &&
        grep -q '^members      3' "$WORK/cluster-check-lab.out" && grep -qx 'sn1@127.0.0.1:7701' "$WORK/cluster-check-lab.out"
}
wait_ready "the guide's cluster check shows the registry connected, three members and their names" cluster_checked
USED+=(cluster-check)
sed 's/^/    | /' "$WORK/cluster-check-lab.out"

say "every marked block was used"
for name in $(blocks names); do
    printf '%s\n' "${USED[@]}" | grep -qx "$name" || fail "the guide's block $name is marked but this test does not run it"
done
pass "the guide's blocks run as written: sites through NATs, keys rolled, AES-GCM, metrics and alerts, a cluster"
