#!/usr/bin/env bash
# Metrics: each daemon's Prometheus endpoint, scraped for real with curl and checked by promtool.
# Off unless asked for; a bare port means loopback; every counter of the console's statistics is
# there with the console's value; the supernode's status page, loaded in headless Chromium, shows
# its community, edges and relayed pair; the guide's scrape configuration and alerts are valid and
# fire; a bad or busy address refuses the start with one Error: line.
source "$(dirname "$0")/lib.sh"
# 29 readiness waits (4 of them the starts, 25 the counters compared), 3 for headless Chromium to
# load the page and 4 for the refused starts to exit; 265 s of the waits' own time and a ping.
e2e_begin 36 270
for tool in curl ss; do command -v "$tool" >/dev/null || skip "$tool not installed"; done
PROMTOOL=$(command -v promtool || true)
step_ok() { printf 'ok: %s\n' "$*"; }

say "topology: supernode and two edges on one bridge"
make_internet
host_on_internet sn 192.0.2.1
host_on_internet a 192.0.2.11
host_on_internet b 192.0.2.12

say "start: metrics on the supernode (a bare port) and on edge a, not on edge b"
# No direct path between the edges, so that the supernode relays their unicast frames for the
# status page: their interfaces' own neighbour discovery would otherwise let them meet before the
# first ping.
cut_path a 192.0.2.12
supernode_start sn --metrics 9465
RYX_METRICS=127.0.0.1:9464 edge_start a a -d edge0 -a 10.78.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -i 10 \
    -m 02:78:00:00:00:01
edge_start b b -d edge0 -a 10.78.0.2 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -i 10 -m 02:78:00:00:00:02
wait_for 15 "both edges registered with the supernode" sn_edges_at_least sn 2
run ping_ok a 10.78.0.2 3 || fail "no echo replies"

listeners() { nsx "$1" ss -Htln | awk '{print $4}' | sort | tr '\n' ' '; }
[ "$(listeners sn)" = "127.0.0.1:9465 " ] || fail "the supernode listens on '$(listeners sn)', not 127.0.0.1:9465 only"
[ "$(listeners a)" = "127.0.0.1:9464 " ] || fail "edge a listens on '$(listeners a)'"
[ -z "$(listeners b)" ] || fail "edge b, without RYX_METRICS, listens on '$(listeners b)'"
step_ok "off by default, loopback for a bare port"

say "the supernode's status page in a headless browser"
CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
# The page as the supernode serves it: self-contained, nothing fetched from elsewhere.
page=$(nsx sn curl -sf --max-time "$READY_SECS" "http://127.0.0.1:9465/") || fail "no status page"
grep -Eq '(src|href)=' <<<"$page" && fail "the status page refers to other resources"
if [ -n "$CHROMIUM" ]; then
    sandbox=()
    [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
    printf '+ (in %s) %s --headless --dump-dom http://127.0.0.1:9465/\n' "$(ns sn)" "$CHROMIUM"
    # A browser's start on a busy machine: three readiness bounds.
    timeout $((3 * READY_SECS)) ip netns exec "$(ns sn)" "$CHROMIUM" --headless --disable-gpu "${sandbox[@]}" \
        --disable-background-networking --disable-component-update --disable-sync --no-first-run \
        --user-data-dir="$WORK/chromium" --dump-dom "http://127.0.0.1:9465/" >"$WORK/status.html" 2>"$WORK/chromium.err" ||
        fail "chromium could not load the status page: $(tail -3 "$WORK/chromium.err")"
    dom=$(cat "$WORK/status.html")
    mac_a=02:78:00:00:00:01 mac_b=02:78:00:00:00:02
    grep -q "<section class=\"community\" data-community=\"$COMMUNITY\">" <<<"$dom" || fail "the page shows no community $COMMUNITY"
    for row in "$mac_a 192.0.2.11" "$mac_b 192.0.2.12"; do
        set -- $row
        grep -Eq "<tr class=\"edge\" data-mac=\"$1\"><td class=\"mono\">$1</td><td class=\"mono\">$2:[0-9]+</td><td class=\"mono\">[^<]*</td><td>[0-9]+ s ago</td></tr>" <<<"$dom" ||
            fail "the page does not show edge $1 at $2 with its last contact"
    done
    grep -Eq "<tr class=\"relay-pair\" data-from=\"($mac_a|$mac_b)\" data-to=\"($mac_a|$mac_b)\">" <<<"$dom" ||
        fail "the page shows no relayed pair"
    grep -Eq "<line class=\"relay\" data-from=\"($mac_a|$mac_b)\" data-to=\"($mac_a|$mac_b)\"" <<<"$dom" ||
        fail "the picture draws no relayed pair"
    grep -q '<p id="summary">1 communities, 2 edges;' <<<"$dom" || fail "summary: $(grep summary <<<"$dom")"
    step_ok "chromium shows the community, both edges with socket and last contact, and the relayed pair"
else
    echo "note: chromium not installed, status page not loaded in a browser"
fi

scrape() { nsx "$1" curl -sf --max-time "$READY_SECS" "http://127.0.0.1:$2/metrics"; }
for target in "a 9464" "sn 9465"; do
    set -- $target
    text=$(scrape "$1" "$2") || fail "scraping $1 failed"
    printf '%s\n' "$text" >"$WORK/scrape-$1.txt"
    if [ -n "$PROMTOOL" ]; then
        run "$PROMTOOL" check metrics <"$WORK/scrape-$1.txt" || fail "promtool rejects the metrics of $1"
    else
        echo "note: promtool not installed, format not checked"
    fi
    headers=$(nsx "$1" curl -sf --max-time "$READY_SECS" -o /dev/null -D - "http://127.0.0.1:$2/metrics")
    grep -qi '^content-type: text/plain; version=0.0.4' <<<"$headers" || fail "$1: content type: $headers"
    code=$(nsx "$1" curl -s --max-time "$READY_SECS" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$2/nothing")
    [ "$code" = 404 ] || fail "$1: an unknown path answered $code"
done
step_ok "both endpoints scraped; promtool accepts them"

# metric NS PORT SAMPLE: the value of one sample (name with its labels exactly as exposed).
metric() { scrape "$1" "$2" | awk -v s="$3" '$1 == s {print $2}'; }
# same NS PORT SAMPLE CONSOLE_VALUE_COMMAND...: the scrape and the console agree (the endpoint
# republishes once a second, so they are compared until they do).
same() {
    local ns=$1 port=$2 sample=$3 m c
    shift 3
    m=$(metric "$ns" "$port" "$sample")
    c=$("$@")
    [ -n "$m" ] && [ "$m" = "$c" ]
}
stat_field() { edge_console a | awk -v k="$1" '$1 == k {print $2}'; }
pend() { edge_console a | sed -n 's/^peers  pend:\([0-9]*\) full:.*/\1/p'; }
full() { edge_console a | sed -n 's/^peers  pend:[0-9]* full:\([0-9]*\)$/\1/p'; }
nokey() { edge_console a | sed -n 's/^drops  nokey:\([0-9]*\)$/\1/p'; }
while read -r sample cmd; do
    # shellcheck disable=SC2086 # the command is words
    wait_for 10 "edge a: $sample equals the console's value" same a 9464 "$sample" $cmd
done <<'ROWS'
ryx_edge_packets_total{path="super",direction="tx"} edge_packets a super_tx
ryx_edge_packets_total{path="super",direction="rx"} edge_packets a super_rx
ryx_edge_packets_total{path="p2p",direction="tx"} edge_packets a p2p_tx
ryx_edge_packets_total{path="p2p",direction="rx"} edge_packets a p2p_rx
ryx_edge_transform_frames_total{transform="null",direction="tx"} transform_count a null tx
ryx_edge_transform_frames_total{transform="null",direction="rx"} transform_count a null rx
ryx_edge_transform_frames_total{transform="twofish",direction="tx"} transform_count a tf tx
ryx_edge_transform_frames_total{transform="twofish",direction="rx"} transform_count a tf rx
ryx_edge_transform_frames_total{transform="aes",direction="tx"} transform_count a aes tx
ryx_edge_transform_frames_total{transform="aes",direction="rx"} transform_count a aes rx
ryx_edge_peers{state="pending"} pend
ryx_edge_peers{state="known"} full
ryx_edge_nokey_drops_total nokey
ROWS
[ "$(metric a 9464 'ryx_edge_registered{supernode="192.0.2.1:'$SN_PORT'"}')" = 1 ] || fail "edge a is not shown registered"
for s in ryx_edge_uptime_seconds ryx_edge_byte_rate_bytes_per_second ryx_edge_gcm_auth_failures_total \
         ryx_edge_gcm_replays_total ryx_edge_gcm_refused_total ryx_edge_last_supernode_contact_timestamp_seconds \
         ryx_edge_last_p2p_timestamp_seconds; do
    grep -q "^$s[ {]" "$WORK/scrape-a.txt" || fail "edge a exposes no $s"
done
[ "$(metric a 9464 'ryx_edge_packets_total{path="super",direction="tx"}')" -gt 0 ] || fail "no relayed frames counted"
step_ok "edge a: every statistics counter, with the console's values"

# Every counter line of the supernode's statistics, by its console name.
while read -r name sample; do
    wait_for 10 "supernode: $sample equals $name" same sn 9465 "$sample" sn_stat sn "$name"
done <<'ROWS'
edges ryx_supernode_edges
max_edges ryx_supernode_max_edges
communities ryx_supernode_communities
reg_super ryx_supernode_register_super_total
reg_refused ryx_supernode_register_refused_total
expired ryx_supernode_expired_total
query_peer ryx_supernode_query_peer_total
peer_info ryx_supernode_peer_info_total
pkt_in ryx_supernode_packets_in_total
pkt_relayed ryx_supernode_packets_relayed_total
dropped ryx_supernode_dropped_total
kernel_drops ryx_supernode_kernel_drops_total
ROWS
console_names=$(sn_console sn | awk 'NR > 1 && $1 != "uptime" {print $1}' | sort | tr '\n' ' ')
[ "$console_names" = "communities dropped edges expired kernel_drops max_edges peer_info pkt_in pkt_relayed query_peer reg_refused reg_super " ] ||
    fail "the supernode's statistics have lines this test does not map: $console_names"
[ "$(metric sn 9465 "ryx_supernode_community_edges{community=\"$COMMUNITY\"}")" = 2 ] || fail "no per-community edge count"
step_ok "supernode: every statistics counter, with the console's values"

say "the guide's scrape configuration and alerts"
GUIDE="$(dirname "$0")/../../docs/admin-guide.md"
# guide_block HEADING: the first yaml block under the heading, as the guide prints it.
guide_block() {
    awk -v h="$1" '$0 == h {on = 1; next} on && /^## / {exit} on && /^```yaml$/ {inb = 1; next}
                   inb && /^```$/ {exit} inb {print}' "$GUIDE"
}
guide_block "## Monitoring" >"$WORK/prometheus.yml"
guide_block "### Alerts" >"$WORK/ryx.rules.yml"
[ -s "$WORK/prometheus.yml" ] && [ -s "$WORK/ryx.rules.yml" ] || fail "the guide's yaml blocks were not found"
if [ -n "$PROMTOOL" ]; then
    run "$PROMTOOL" check config --syntax-only "$WORK/prometheus.yml" || fail "promtool rejects the guide's scrape configuration"
    run "$PROMTOOL" check rules "$WORK/ryx.rules.yml" || fail "promtool rejects the guide's alert rules"
    # Each alert fires on the series that mean its fault, and stays quiet on a healthy edge.
    cat >"$WORK/ryx.rules.test.yml" <<'TEST'
rule_files: [ryx.rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'ryx_edge_peers{state="pending",instance="relayed"}'
        values: '1x20'
      - series: 'ryx_edge_peers{state="pending",instance="healthy"}'
        values: '1 1 0x18'
      - series: 'ryx_edge_nokey_drops_total{instance="relayed"}'
        values: '0+5x20'
      - series: 'ryx_edge_nokey_drops_total{instance="healthy"}'
        values: '7x20'
      - series: 'ryx_edge_gcm_auth_failures_total{instance="relayed"}'
        values: '0 0 0 0 0 0 0 0 0 0 3x10'
      - series: 'ryx_edge_gcm_auth_failures_total{instance="healthy"}'
        values: '2x20'
    alert_rule_test:
      - eval_time: 15m
        alertname: RyxPeerRelayed
        exp_alerts:
          - exp_labels: {severity: warning, state: pending, instance: relayed}
            exp_annotations: {summary: "relayed: a peer has been reached only through the supernode for 10 minutes"}
      - eval_time: 15m
        alertname: RyxFailClosedDrops
        exp_alerts:
          - exp_labels: {severity: critical, instance: relayed}
            exp_annotations: {summary: "relayed: frames dropped, no key of the schedule is valid"}
      - eval_time: 12m
        alertname: RyxAuthenticationFailures
        exp_alerts:
          - exp_labels: {severity: warning, instance: relayed}
            exp_annotations: {summary: "relayed: AES-GCM frames fail to verify"}
      - eval_time: 19m
        alertname: RyxAuthenticationFailures
        exp_alerts: []
TEST
    (cd "$WORK" && run "$PROMTOOL" test rules ryx.rules.test.yml) || fail "the guide's alerts do not fire as they should"
fi
# Every metric the rules name is one the edge really exposes.
for name in $(grep -o 'ryx_[a-z_]*' "$WORK/ryx.rules.yml" | sort -u); do
    grep -q "^$name[ {]" "$WORK/scrape-a.txt" || fail "the guide's alerts use $name, which the edge does not expose"
done
step_ok "the guide's scrape configuration and alerts are valid, fire on their faults, and use real metrics"

say "a bad or busy address refuses the start"
for value in "nonsense" "127.0.0.1:99999" "127.0.0.1:9464"; do
    printf '+ (in %s) RYX_METRICS=%s %s -f ... -d edge1\n' "$(ns a)" "$value" "$EDGE_BIN"
    rc=0
    RYX_METRICS=$value timeout "$READY_SECS" ip netns exec "$(ns a)" "$EDGE_BIN" -f -t 5699 -d edge1 -a 10.78.0.9 \
        -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT >"$WORK/refused.out" 2>"$WORK/refused.err" || rc=$?
    [ "$rc" = 1 ] || fail "RYX_METRICS=$value: exit status $rc, not 1"
    [ "$(grep -c '^Error: RYX_METRICS: ' "$WORK/refused.err")" = 1 ] && [ "$(wc -l <"$WORK/refused.err")" = 1 ] ||
        fail "RYX_METRICS=$value: standard error is '$(cat "$WORK/refused.err")'"
    echo ".. $(cat "$WORK/refused.err")"
done
rc=0
timeout "$READY_SECS" ip netns exec "$(ns sn)" "$SUPERNODE_BIN" -f -l 7999 -t 5698 --metrics 127.0.0.1:9465 \
    >"$WORK/sn-refused.out" 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q 'ERROR: --metrics: cannot listen on 127.0.0.1:9465: Address already in use' "$WORK/sn-refused.out" ||
    fail "a supernode on a busy metrics port: status $rc, '$(cat "$WORK/sn-refused.out")'"
pass "metrics: scraped, checked by promtool, every counter, refusals"
