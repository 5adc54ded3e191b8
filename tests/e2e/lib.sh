# Shared helpers of the end-to-end scripts and the demo; sourced, never run on its own.
#
# Everything a script makes is named after its PID: namespaces "<prefix><name>" with the prefix
# "ryxe2e-<pid>-" (the demo uses "ryxdemo-<pid>-"), and one work directory for logs. An EXIT trap
# stops every process the script started (by PID) and deletes every namespace it made, also after
# a failure or an interrupt. Conditions are waited for by polling (consoles, logs, pings) with a
# deadline, never by fixed sleeps.
#
# Topology: the namespace "inet" holds the bridge br0 that plays the Internet (192.0.2.0/24).
# Supernodes and directly attached edges have one leg on it; a NAT gateway has its "wan" leg on
# it, a LAN bridge lan0 behind, and masquerades with nftables; edges behind it have a default
# route through it. Each edge's console and each supernode's console live on the loopback of their
# own namespace, so nothing here binds a port in the root namespace.

set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_FAMILY=${E2E_FAMILY:-ryxe2e}
E2E_PREFIX="${E2E_FAMILY}-$$-"
E2E_TOP=$(cd "$E2E_DIR/../.." && pwd)
EDGE_BIN=${EDGE_BIN:-$E2E_TOP/build/core/edge}
SUPERNODE_BIN=${SUPERNODE_BIN:-$E2E_TOP/build/supernode/supernode}
# The system's interpreter when there is one: a user's shims may not work inside ip netns exec.
if [ -z "${PYTHON:-}" ]; then
    if [ -x /usr/bin/python3 ]; then PYTHON=/usr/bin/python3; else PYTHON=$(command -v python3 || true); fi
fi
EDGE_CONSOLE_PORT=5644
SN_CONSOLE_PORT=5645
SN_PORT=7654
COMMUNITY=${COMMUNITY:-e2enet}
# One log line per message sent or received: enough to tell afterwards what went wrong.
EDGE_VERBOSITY=${EDGE_VERBOSITY--v}

# ---- how long a script may wait ----
# One readiness bound, READY_SECS, times the load factor (tests/support/ready.sh): wait_ready. A
# wait for something the product promises within a time keeps its strict bound (wait_within, with a
# comment saying what it checks).
# shellcheck source=../support/ready.sh
source "$E2E_DIR/../support/ready.sh"
# The overall limit of a script is the sum of its steps' bounds (see e2e_begin); until a script
# states its plan, this default applies.
E2E_TIME_LIMIT_SET=${E2E_TIME_LIMIT:+1}
E2E_TIME_LIMIT=${E2E_TIME_LIMIT:-$((130 * RYX_LOAD_FACTOR))}
E2E_END=$((SECONDS + E2E_TIME_LIMIT))
E2E_PLAN_READY=""     # readiness waits the plan allows (empty: no plan stated)
E2E_PLAN_OTHER=0      # seconds of strict waits, product time and fixed-length steps it allows
E2E_USED_READY=0
E2E_USED_OTHER=0
E2E_PIDS=()          # every background process started, in start order
E2E_NAMESPACES=()    # every namespace made
E2E_STATUS=1         # set to 0 by pass(); anything else shows the logs on exit
declare -A EDGE_PID=()
declare -A EDGE_NS=()
declare -A SN_PID=()
WORK=""

say() { printf '\n== %s\n' "$*"; }
# Prints a command, then runs it (E2E_ECHO=0 keeps the printing for the commands that matter).
E2E_ECHO=${E2E_ECHO:-1}
run() {
    [ "$E2E_ECHO" = 0 ] || printf '+ %s\n' "$*"
    "$@"
}

fail() {
    printf '\nFAIL: %s\n' "$*" >&2
    exit 1
}

pass() {
    E2E_STATUS=0
    printf '\nPASS: %s\n' "$*"
    exit 0
}

skip() {
    printf 'SKIP: %s\n' "$*"
    E2E_STATUS=77
    exit 77
}

e2e_require() {
    [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TAP devices, nftables)"
    [ -c /dev/net/tun ] || skip "no /dev/net/tun"
    local tool
    for tool in ip nft; do command -v "$tool" >/dev/null || skip "$tool not installed"; done
    [ -n "$PYTHON" ] || skip "python3 not installed"
    [ -x "$EDGE_BIN" ] || fail "edge binary not found at $EDGE_BIN (set EDGE_BIN)"
    [ -x "$SUPERNODE_BIN" ] || fail "supernode binary not found at $SUPERNODE_BIN (set SUPERNODE_BIN)"
    # iputils' ping when installed, else busybox's (udhcpc brings busybox along); E2E_PING overrides.
    if [ -n "${E2E_PING:-}" ]; then
        read -ra PING <<<"$E2E_PING"
    elif command -v ping >/dev/null; then
        PING=(ping)
    else
        PING=(busybox ping)
    fi
}

ns() { printf '%s%s' "$E2E_PREFIX" "$1"; }
# Runs a command inside one of this script's namespaces.
nsx() {
    local n=$1
    shift
    ip netns exec "$(ns "$n")" "$@"
}

# Namespaces of this family whose script is gone (its PID no longer runs, or it is this very PID
# reused) are left-overs of a run that could not clean up.
e2e_delete_stale() {
    local name pid
    for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${E2E_FAMILY}-[0-9]*-" || true); do
        pid=${name#"${E2E_FAMILY}"-}
        pid=${pid%%-*}
        if [ "$pid" = "$$" ] || ! kill -0 "$pid" 2>/dev/null; then
            local left
            left=$(ip netns pids "$name" 2>/dev/null | tr '\n' ' ')
            [ -z "$left" ] || printf 'warning: stale namespace %s still holds processes %s\n' "$name" "$left"
            run ip netns delete "$name" || true
        fi
    done
}

e2e_cleanup() {
    local rc=$?
    [ "$E2E_STATUS" = 0 ] || [ "$E2E_STATUS" = 77 ] || E2E_STATUS=$rc
    trap - EXIT INT TERM
    set +e
    say "cleanup"
    printf '.. waits: %s readiness (plan: %s), %ss other (plan: %ss); %ss of %ss used\n' "$E2E_USED_READY" \
        "${E2E_PLAN_READY:-none}" "$E2E_USED_OTHER" "$E2E_PLAN_OTHER" "$SECONDS" "$E2E_TIME_LIMIT"
    local i pid
    for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${E2E_PIDS[i]}
        kill -0 "$pid" 2>/dev/null && run kill -TERM "$pid"
    done
    for pid in "${E2E_PIDS[@]}"; do
        for _ in $(seq $((30 * RYX_LOAD_FACTOR))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && run kill -KILL "$pid"
        wait "$pid" 2>/dev/null
    done
    # In a sanitizer build a report in any log fails the test, even when everything else passed.
    if [ -n "$WORK" ] && grep -lE 'AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:' \
        "$WORK"/*.log 2>/dev/null; then
        printf 'FAIL: sanitizer report in the logs above\n' >&2
        [ "$E2E_STATUS" = 77 ] || E2E_STATUS=1
    fi
    if [ "$E2E_STATUS" != 0 ] && [ "$E2E_STATUS" != 77 ] && [ -z "${E2E_INTERRUPTED:-}" ] && [ -n "$WORK" ]; then
        local f
        for f in "$WORK"/*.log; do
            [ -e "$f" ] || continue
            printf '\n---- %s (last 60 lines)\n' "$(basename "$f")"
            tail -n 60 "$f"
        done
    fi
    # Debugging aids: keep the whole logs, or keep the network standing for a while to look at it.
    [ -n "${E2E_KEEP_LOGS:-}" ] && [ -n "$WORK" ] && mkdir -p "$E2E_KEEP_LOGS" && cp "$WORK"/* "$E2E_KEEP_LOGS"/
    [ -n "${E2E_HOLD:-}" ] && [ "$E2E_STATUS" != 0 ] && sleep "$E2E_HOLD"
    local n present
    present=$(ip netns list | awk '{print $1}')
    for n in "${E2E_NAMESPACES[@]}"; do
        grep -qx -- "$n" <<<"$present" && run ip netns delete "$n"
    done
    [ -n "$WORK" ] && rm -rf "$WORK"
    exit "$E2E_STATUS"
}

# e2e_begin [READY_WAITS OTHER_SECONDS]: the script's plan, from which its overall limit follows as
# the sum of its steps' bounds: READY_WAITS readiness waits (wait_ready, and every edge_start,
# supernode_start and wait_for) of E2E_READY_BASE each, OTHER_SECONDS of strict waits (wait_within),
# product time (wait_for's own seconds) and steps of a fixed length (a ping of 20 echoes, a watch of
# 10 s), and E2E_SETUP_BASE seconds for the commands between the waits; all of it times the load
# factor (a strict wait does not grow, but the commands around it do). ctest's
# time-out for the script follows from the same line (tests/support/timeouts.cmake reads it, so
# keep the two numbers literal), plus the time cleanup may take, so a script that fails always
# ends and cleans up on its own. The waits are counted against the plan: a script that waits more
# than it states fails at its first extra wait, in every run, not only on a slow machine.
# E2E_TIME_LIMIT in the environment overrides the limit (for debugging).
e2e_begin() {
    if [ $# -ge 2 ]; then
        E2E_PLAN_READY=$1
        E2E_PLAN_OTHER=$2
        if [ -z "${E2E_TIME_LIMIT_SET:-}" ]; then
            E2E_TIME_LIMIT=$(((E2E_PLAN_READY * E2E_READY_BASE + E2E_PLAN_OTHER + E2E_SETUP_BASE) * RYX_LOAD_FACTOR))
        fi
    fi
    # Under ctest the limit ends before ctest's own time-out, so that cleanup still runs. The two
    # only differ when the factor changed after the build tree was configured.
    if [ -n "${RYX_CTEST_TIMEOUT:-}" ]; then
        local room=$((RYX_CTEST_TIMEOUT - E2E_CLEANUP_BASE * RYX_LOAD_FACTOR))
        if ((room < E2E_TIME_LIMIT)); then
            printf 'note: overall limit cut from %ss to %ss by ctest'"'"'s time-out of %ss; reconfigure the build tree with RYX_LOAD_FACTOR=%s\n' \
                "$E2E_TIME_LIMIT" "$room" "$RYX_CTEST_TIMEOUT" "$RYX_LOAD_FACTOR"
            E2E_TIME_LIMIT=$room
        fi
    fi
    printf '.. load factor %s: readiness waits up to %ss, overall limit %ss\n' "$RYX_LOAD_FACTOR" "$READY_SECS" \
        "$E2E_TIME_LIMIT"
    E2E_END=$((SECONDS + E2E_TIME_LIMIT))
    e2e_require
    trap e2e_cleanup EXIT
    trap 'E2E_INTERRUPTED=1; exit 130' INT TERM
    e2e_delete_stale
    WORK=$(mktemp -d "/tmp/${E2E_PREFIX}XXXXXX")
}

# Remembers a background process so that cleanup stops it.
track() { E2E_PIDS+=("$1"); }

ns_add() {
    local full
    full=$(ns "$1")
    run ip netns add "$full"
    E2E_NAMESPACES+=("$full")
    run ip -n "$full" link set lo up
}

make_internet() {
    ns_add inet
    run ip -n "$(ns inet)" link add br0 type bridge
    run ip -n "$(ns inet)" link set br0 up
}

# host_on_internet NAME ADDR [BRIDGE]: a namespace with its leg "wan" on the Internet bridge (br0
# unless BRIDGE names another bridge of the inet namespace).
host_on_internet() {
    local name=$1 addr=$2 bridge=${3:-br0}
    ns_add "$name"
    run ip -n "$(ns inet)" link add "i-$name" type veth peer name wan netns "$(ns "$name")"
    run ip -n "$(ns inet)" link set "i-$name" master "$bridge"
    run ip -n "$(ns inet)" link set "i-$name" up
    run ip -n "$(ns "$name")" addr add "$addr/24" dev wan
    run ip -n "$(ns "$name")" link set wan up
}

# nat_gateway NAME WAN_ADDR LAN_ADDR: a masquerading router between the Internet and a LAN bridge,
# with the usual home-router firewall that drops unsolicited inbound traffic. The firewall matters:
# an unsolicited datagram that is not dropped leaves a conntrack entry behind, which steals the
# very port mapping that the LAN host's own outgoing datagram needs, so two edges punching towards
# each other at the same moment would lock each other out for as long as they keep trying.
nat_gateway() {
    local name=$1 wan=$2 lan=$3
    host_on_internet "$name" "$wan"
    run ip -n "$(ns "$name")" link add lan0 type bridge
    run ip -n "$(ns "$name")" addr add "$lan/24" dev lan0
    run ip -n "$(ns "$name")" link set lan0 up
    run nsx "$name" sysctl -q -w net.ipv4.ip_forward=1
    [ "$E2E_ECHO" = 0 ] ||
        printf '+ nft (in %s): masquerade what leaves through wan, drop what arrives there unasked\n' "$(ns "$name")"
    nsx "$name" nft -f - <"$(dirname "${BASH_SOURCE[0]}")/home_nat.nft"
}

# host_behind_nat NAME NAT ADDR GATEWAY: a namespace on the NAT's LAN with a default route through it.
host_behind_nat() {
    local name=$1 nat=$2 addr=$3 gw=$4
    ns_add "$name"
    run ip -n "$(ns "$nat")" link add "l-$name" type veth peer name eth0 netns "$(ns "$name")"
    run ip -n "$(ns "$nat")" link set "l-$name" master lan0
    run ip -n "$(ns "$nat")" link set "l-$name" up
    run ip -n "$(ns "$name")" addr add "$addr/24" dev eth0
    run ip -n "$(ns "$name")" link set eth0 up
    run ip -n "$(ns "$name")" route add default via "$gw"
}

# console NAMESPACE PORT [COMMAND]: prints the console's reply; fails when there is none.
# A reply is captured first and matched afterwards (reply_has), never piped into a reader that
# stops at its first match: under pipefail the client's broken pipe would fail the check.
console() {
    nsx "$1" "$PYTHON" "$E2E_DIR/console.py" "$2" "${3:-}"
}
edge_console() { console "${EDGE_NS[$1]}" "$EDGE_CONSOLE_PORT" "${2:-}"; }
sn_console() { console "$1" "$SN_CONSOLE_PORT" "${2:-}"; }
# reply_has TEXT GREP_OPTIONS... PATTERN: a line of TEXT (a captured reply) matches.
reply_has() {
    local text=$1
    shift
    grep -q "$@" <<<"$text"
}

# e2e_plan_take READY OTHER WHAT: counts a wait against the script's plan (see e2e_begin).
e2e_plan_take() {
    E2E_USED_READY=$((E2E_USED_READY + $1))
    E2E_USED_OTHER=$((E2E_USED_OTHER + $2))
    [ -n "$E2E_PLAN_READY" ] || return 0
    ((E2E_USED_READY <= E2E_PLAN_READY)) ||
        fail "test defect: readiness wait $E2E_USED_READY, but e2e_begin plans $E2E_PLAN_READY (at: $3)"
    ((E2E_USED_OTHER <= E2E_PLAN_OTHER)) ||
        fail "test defect: ${E2E_USED_OTHER}s of other waits, but e2e_begin plans ${E2E_PLAN_OTHER}s (at: $3)"
}

# e2e_poll SECONDS DESCRIPTION COMMAND...: polls COMMAND (quietly) until it succeeds. No wait runs
# past the script's overall limit, so a script fails (and cleans up) on its own before the test
# runner's time-out would kill it without a cleanup. E2E_POLL is the pause between tries (0.5 s):
# a wait whose moment is one of the test's figures polls more often.
e2e_poll() {
    local secs=$1 what=$2
    shift 2
    printf '.. waiting up to %ss for: %s\n' "$secs" "$what"
    local deadline=$((SECONDS + secs))
    ((deadline <= E2E_END)) || deadline=$E2E_END
    while ((SECONDS < deadline)); do
        if "$@" >/dev/null 2>&1; then
            printf '.. ok: %s\n' "$what"
            return 0
        fi
        sleep "${E2E_POLL:-0.5}"
    done
    ((SECONDS < E2E_END)) || fail "overall time limit of ${E2E_TIME_LIMIT}s reached waiting for: $what"
    fail "timed out after ${secs}s waiting for: $what"
}

# wait_ready DESCRIPTION COMMAND...: a readiness wait, bounded by READY_SECS.
wait_ready() {
    e2e_plan_take 1 0 "$1"
    e2e_poll "$READY_SECS" "$@"
}

# wait_for SECONDS DESCRIPTION COMMAND...: an event that takes the product SECONDS of its own (its
# timers, rounds of retries: a failover after the supernode's time-out, a path punched through
# NATs), plus the readiness bound for the machine's load. Not a check of those SECONDS.
wait_for() {
    local secs=$1
    shift
    e2e_plan_take 1 "$secs" "$1"
    e2e_poll $((secs + READY_SECS)) "$@"
}

# wait_within SECONDS DESCRIPTION COMMAND...: a strict bound that does not grow with the load, for
# a time the product promises; the caller says in a comment which promise it checks.
wait_within() {
    e2e_plan_take 0 "$1" "$2"
    e2e_poll "$@"
}

# supernode_start NAMESPACE [extra options...]
supernode_start() {
    local n=$1
    shift
    printf '+ (in %s) %s -f -l %s -t %s %s > %s\n' "$(ns "$n")" "$SUPERNODE_BIN" "$SN_PORT" "$SN_CONSOLE_PORT" \
        "$*" "$WORK/sn-$n.log"
    ip netns exec "$(ns "$n")" "$SUPERNODE_BIN" -f -l "$SN_PORT" -t "$SN_CONSOLE_PORT" "$@" >"$WORK/sn-$n.log" 2>&1 &
    SN_PID[$n]=$!
    track $!
    wait_ready "supernode in $n answers on its console" sn_console "$n"
}

supernode_stop() {
    local n=$1 rc=0
    run kill -TERM "${SN_PID[$n]}"
    wait "${SN_PID[$n]}" || rc=$?
    [ "$rc" = 0 ] || fail "supernode in $n exited with status $rc after SIGTERM"
}

# edge_start NAME NAMESPACE [edge options...]: starts an edge in the foreground mode, logging to
# WORK/NAME.log, and waits for its console.
edge_start() {
    local name=$1 n=$2
    shift 2
    printf '+ (in %s) %s -f %s -t %s %s > %s\n' "$(ns "$n")" "$EDGE_BIN" "$EDGE_VERBOSITY" "$EDGE_CONSOLE_PORT" "$*" \
        "$WORK/$name.log"
    # shellcheck disable=SC2086 # the verbosity is zero or more words
    ip netns exec "$(ns "$n")" "$EDGE_BIN" -f $EDGE_VERBOSITY -t "$EDGE_CONSOLE_PORT" "$@" >"$WORK/$name.log" 2>&1 &
    EDGE_PID[$name]=$!
    EDGE_NS[$name]=$n
    track $!
    wait_ready "edge $name answers on its console" edge_console "$name"
}

edge_log() { cat "$WORK/$1.log"; }
edge_log_has() { grep -qF -- "$2" "$WORK/$1.log"; }

# edge_packets NAME FIELD: one of super_tx super_rx p2p_tx p2p_rx from the statistics.
edge_packets() {
    local name=$1 field=$2 reply line
    reply=$(edge_console "$name") || return 1
    line=$(awk '$1 == "packets" {print $2, $3}' <<<"$reply")
    [ -n "$line" ] || return 1
    local super=${line%% *} p2p=${line##* }
    case $field in
    super_tx) echo "${super%%,*}" ;;
    super_rx) echo "${super##*,}" ;;
    p2p_tx) echo "${p2p%%,*}" ;;
    p2p_rx) echo "${p2p##*,}" ;;
    *) return 1 ;;
    esac
}

# packets_above NAME FIELD N: the counter is above N.
packets_above() {
    local v
    v=$(edge_packets "$1" "$2") || return 1
    [ "$v" -gt "$3" ]
}

# transform_count NAME null|tf|aes tx|rx
transform_count() {
    local reply
    reply=$(edge_console "$1") || return 1
    awk -v t="trans:$2" -v d="$3" -F'|' \
        '{gsub(/ /, "", $1)} $1 == t {gsub(/ /, "", $2); gsub(/ /, "", $3); print (d == "tx" ? $2 : $3)}' <<<"$reply"
}

# The "known peers (connected edges)" section of an edge's peer listing.
edge_known_peers() {
    local reply
    reply=$(edge_console "$1" peers) || return 1
    awk '/known peers \(connected edges\)/ {on = 1; next} /known peers \(tried edges\)/ {on = 0} on' <<<"$reply"
}
# cut_path NS ADDR: host NS neither sends to nor takes datagrams from ADDR (nftables in NS), so
# two edges cannot reach each other directly; uncut_path NS gives the path back.
cut_path() {
    run nsx "$1" nft add table inet cut
    run nsx "$1" nft add chain inet cut in '{ type filter hook input priority 0; }'
    run nsx "$1" nft add chain inet cut out '{ type filter hook output priority 0; }'
    run nsx "$1" nft add rule inet cut in ip saddr "$2" drop
    run nsx "$1" nft add rule inet cut out ip daddr "$2" drop
}
uncut_path() { run nsx "$1" nft delete table inet cut; }

edge_knows() {
    local known
    known=$(edge_known_peers "$1") || return 1
    reply_has "$known" -iF -- "$2"
}
# edge_knows_at NAME MAC ADDRESS: the known peer sits at ADDRESS (any port).
edge_knows_at() { edge_knows "$1" "$2 -> $3:"; }

sn_stat() {
    local reply
    reply=$(sn_console "$1") || return 1
    awk -v k="$2" '$1 == k {print $2}' <<<"$reply"
}
sn_edges_at_least() {
    local v
    v=$(sn_stat "$1" edges) || return 1
    [ -n "$v" ] && [ "$v" -ge "$2" ]
}

# ping_ok NAMESPACE ADDRESS [COUNT]: COUNT echo replies (1 by default) within COUNT + 2 seconds.
ping_ok() {
    local count=${3:-1}
    nsx "$1" "${PING[@]}" -c "$count" -W 1 -w $((count + 2)) "$2"
}

# ping_loss NAMESPACE ADDRESS COUNT INTERVAL: prints the percentage of lost echoes, rounded up to a
# whole number (iputils prints fractions such as "16.6667%", busybox whole numbers).
ping_loss() {
    { nsx "$1" "${PING[@]}" -c "$3" -i "$4" -W 1 "$2" 2>/dev/null || true; } |
        sed -n 's/.* \([0-9][0-9.]*\)% packet loss.*/\1/p' |
        awk '{ v = $1 + 0; i = int(v); if (v > i) i++; print i }'
}

# bg_ping NAMESPACE ADDRESS: keeps traffic flowing (the direct path forms on traffic).
bg_ping() {
    printf '+ (in %s, background) ping -i 0.5 %s\n' "$(ns "$1")" "$2"
    # ip netns exec directly, not through the nsx function: a function in the background runs in a
    # subshell, and its PID is not the ping's, so cleanup would leave the ping running.
    BG_PING_OUT="$WORK/ping-$1-$2.out"
    ip netns exec "$(ns "$1")" "${PING[@]}" -i 0.5 "$2" >"$BG_PING_OUT" 2>&1 &
    track $!
    BG_PING_PID=$!
}

# bg_ping_summary: ends the ping of bg_ping with SIGINT (so that it prints its summary) and waits,
# up to READY_SECS, for that summary. It polls the output rather than waiting for the process: it
# also runs in a command substitution, a subshell, where the ping is no child to wait for.
bg_ping_summary() {
    kill -INT "$BG_PING_PID" 2>/dev/null || true
    local i
    for ((i = 0; i < 10 * READY_SECS; i++)); do
        grep -q 'packets transmitted' "$BG_PING_OUT" && return 0
        sleep 0.1
    done
    return 1
}
# bg_ping_loss: bg_ping_summary, then prints the percentage of lost echoes, rounded up; nothing when
# the summary is missing.
bg_ping_loss() {
    bg_ping_summary || true
    sed -n 's/.* \([0-9][0-9.]*\)% packet loss.*/\1/p' "$BG_PING_OUT" |
        awk '{ v = $1 + 0; i = int(v); if (v > i) i++; print i }'
}
# bg_ping_replies: how many echo replies the ping of bg_ping has had so far.
bg_ping_replies() { grep -c 'bytes from' "$BG_PING_OUT" || true; }
bg_ping_replies_above() { [ "$(bg_ping_replies)" -gt "$1" ]; }

# edge_log_time NAME TEXT: the time (seconds since the epoch) of the first line of the edge's log
# that holds TEXT, from the edge's own time stamp ("03/Jan/2027 09:58:12 [...] ..."); fails when
# there is no such line. A check of an order in time ("not before its window") compares these.
edge_log_time() {
    local line
    line=$(grep -m 1 -F -- "$2" "$WORK/$1.log") || return 1
    [[ $line =~ ^([0-9]{2})/([A-Za-z]{3})/([0-9]{4})\ ([0-9:]{8})\  ]] || return 1
    date -d "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}" +%s
}

# edge_reload NAME: SIGHUP, then waits until the edge has re-read its key schedule.
edge_reload() {
    local before
    before=$(grep -cF "SIGHUP: re-reading the key schedule" "$WORK/$1.log" || true)
    run kill -HUP "${EDGE_PID[$1]}"
    wait_ready "edge $1 re-reads its key schedule" edge_reloaded_since "$1" "$before"
}
edge_reloaded_since() { [ "$(grep -cF "SIGHUP: re-reading the key schedule" "$WORK/$1.log" || true)" -gt "$2" ]; }
