# shellcheck shell=bash disable=SC2034  # the variables here are used by the scripts that source it
# Helpers of the fault and security scripts; sourced, never run on its own.
#
# Builds on the end-to-end helpers (tests/e2e/lib.sh: namespaces named after the script's PID, the
# EXIT trap that stops every process started and deletes every namespace made, polling waits) and
# adds what only these scripts need: loss and blocks on the Internet bridge with nftables, memory
# figures from /proc, and a UDP probe that may target any address. The namespace family is
# "ryxfault", so these scripts and the end-to-end ones never clean up each other's namespaces.

E2E_FAMILY=ryxfault
# shellcheck source=../e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
FAULT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

MAC_A=02:77:00:00:00:01
MAC_B=02:77:00:00:00:02
MAC_C=02:77:00:00:00:03
INTERVAL=10   # -i for every edge here: the registration interval the timing checks are stated in

# fault_begin READY_WAITS OTHER_SECONDS: the script's plan and overall limit, as e2e_begin.
fault_begin() {
    e2e_begin "$@"
    command -v conntrack >/dev/null || FAULT_NO_CONNTRACK=1
}

# bg NS OUTFILE COMMAND...: runs COMMAND in the background inside a namespace and tracks it. It is
# started with ip netns exec directly (not through a shell function), so $! and BG_PID are the
# command's own process and stopping it stops the command, not a shell around it.
bg() {
    local n=$1 out=$2
    shift 2
    printf '+ (in %s, background) %s > %s\n' "$(ns "$n")" "$*" "$out"
    ip netns exec "$(ns "$n")" "$@" >"$out" 2>&1 &
    BG_PID=$!
    track $BG_PID
}

# traffic NS ADDR: a background ping that keeps frames flowing (the direct path forms on traffic).
traffic() {
    bg "$1" "$WORK/traffic-$1-$2.out" "${PING[@]}" -i 0.5 "$2"
    TRAFFIC_PID=$BG_PID
}

# The usual three hosts: a supernode and two edges' hosts on one bridge.
three_hosts() {
    make_internet
    host_on_internet sn 192.0.2.1
    host_on_internet a 192.0.2.11
    host_on_internet b 192.0.2.12
}

# start_edge NAME NS OVERLAY_ADDR MAC [more options]: an edge of the test community on the
# supernode at 192.0.2.1.
start_edge() {
    local name=$1 n=$2 addr=$3 mac=$4
    shift 4
    edge_start "$name" "$n" -d edge0 -a "$addr" -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m "$mac" -i $INTERVAL "$@"
}

# The bridge firewall of the "Internet": one table, created on first use.
bridge_table() {
    if ! nsx inet nft list table bridge ryxfault >/dev/null 2>&1; then
        nsx inet nft -f - <<'EOF'
table bridge ryxfault {
    chain forward {
        type filter hook forward priority filter; policy accept;
    }
}
EOF
    fi
}

# underlay_loss PERCENT: drops that share of the UDP datagrams crossing the bridge, at random and
# independently in each direction. Datagrams from the supernode's port are counted on their own, so
# a script can show that acknowledgements were among the losses.
underlay_loss() {
    bridge_table
    printf '+ nft (in %s): drop %s%% of the UDP datagrams on the bridge\n' "$(ns inet)" "$1"
    nsx inet nft add rule bridge ryxfault forward udp sport $SN_PORT numgen random mod 100 \< "$1" counter drop \
        comment '"loss-from-sn"'
    nsx inet nft add rule bridge ryxfault forward meta l4proto udp numgen random mod 100 \< "$1" counter drop \
        comment '"loss"'
}

# block NAME RULE...: adds a named drop rule to the bridge; unblock NAME removes it.
block() {
    local name=$1
    shift
    bridge_table
    printf '+ nft (in %s): block %s: %s\n' "$(ns inet)" "$name" "$*"
    nsx inet nft insert rule bridge ryxfault forward "$@" counter drop comment "\"$name\""
}
unblock() {
    local handle
    for handle in $(nsx inet nft -a list chain bridge ryxfault forward | sed -n "s/.*comment \"$1\" # handle \([0-9]*\)/\1/p"); do
        run nsx inet nft delete rule bridge ryxfault forward handle "$handle"
    done
}
clear_loss() {
    unblock loss
    unblock loss-from-sn
}

# rule_drops NAME: packets dropped so far by the named rule(s).
rule_drops() {
    nsx inet nft list chain bridge ryxfault forward |
        awk -v c="comment \"$1\"" 'index($0, c) { for (i = 1; i < NF; i++) if ($i == "packets") s += $(i + 1) } END { print s + 0 }'
}

# vm NAME FIELD: one field of an edge's /proc/PID/status in kB (VmRSS, VmHWM, ...).
vm() {
    awk -v f="$2:" '$1 == f {print $2}' "/proc/${EDGE_PID[$1]}/status"
}

# probe NS HOST PORT [TEXT]: 0 when anything answers a datagram sent to HOST:PORT within 1.5 s (times
# the load factor).
probe() {
    nsx "$1" "$PYTHON" "$FAULT_DIR/udp_probe.py" "$2" "$3" "${4:-}"
}

# log_count NAME TEXT: how many lines of the edge's log hold TEXT.
log_count() {
    grep -cF -- "$2" "$WORK/$1.log" || true
}

# log_count_above NAME TEXT N: more than N lines of the edge's log hold TEXT.
log_count_above() {
    [ "$(log_count "$1" "$2")" -gt "$3" ]
}

# stop_edge NAME: "stop" on the console, SIGTERM if the edge is still there after READY_SECS; fails
# unless the edge then ends with status 0.
stop_edge() {
    local pid=${EDGE_PID[$1]} rc=0 i
    edge_console "$1" stop >/dev/null 2>&1 || true   # a stopping edge sends no reply
    for i in $(seq $((10 * READY_SECS))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && run kill -TERM "$pid"
    wait "$pid" || rc=$?
    [ "$rc" = 0 ] || fail "edge $1 ended with status $rc"
}

edge_alive() {
    kill -0 "${EDGE_PID[$1]}" 2>/dev/null || fail "edge $1 (pid ${EDGE_PID[$1]}) is gone"
}

# loss_of FILE: the whole percentage of lost echoes in a ping's output (busybox prints "20%",
# iputils "16.6667%"); nothing when the output has no statistics.
loss_of() {
    sed -n 's/.* \([0-9][0-9.]*\)% packet loss.*/\1/p' "$1" | cut -d. -f1
}

# echo_loss NS ADDR COUNT INTERVAL: prints the percentage of lost echoes; the ping's own output is
# kept in the work directory and shown when it holds no statistics.
echo_loss() {
    local out="$WORK/echo-loss-$1-$SECONDS.out"
    nsx "$1" "${PING[@]}" -c "$3" -i "$4" -W 2 "$2" >"$out" 2>&1 || true
    loss_of "$out"
    [ -n "$(loss_of "$out")" ] || cat "$out" >&2
}

# first_echo_within SECONDS NS ADDR: polls with one-echo pings; prints the seconds it took.
first_echo_within() {
    local secs=$1 n=$2 addr=$3 start=$SECONDS
    while ((SECONDS - start < secs)); do
        if nsx "$n" "${PING[@]}" -c 1 -W 1 "$addr" >/dev/null 2>&1; then
            echo $((SECONDS - start))
            return 0
        fi
        # A ping refused at once (no route, no neighbour yet) would otherwise spin.
        sleep 0.2
    done
    return 1
}
