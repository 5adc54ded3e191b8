#!/usr/bin/env bash
# Dropping privileges with -u/-g. The edge is started as root holding supplementary groups (setpriv
# adds them), so that keeping them would show. After start-up /proc/PID/status must give the
# requested uid and gid in all four slots (real, effective, saved, file system), no supplementary
# group and no effective capability, and the edge must still work: console answers, frames flow.
# A control run without -u/-g shows the same start keeps root and the groups. Last, a key schedule
# kept where only root may read it.
source "$(dirname "$0")/faultlib.sh"
fault_begin 11 40
command -v setpriv >/dev/null || skip "setpriv (util-linux) not installed"
GROUPS_AT_START=4,27,100
# Each run of edge a takes the same socket, so b's record of it from the run before stays right.
A_PORT=7001

three_hosts
supernode_start sn
start_edge b b 10.77.0.2 $MAC_B

status_of() { grep -E "^$2:" "/proc/$1/status" | cut -f2- | tr -s '\t ' ' ' | sed 's/ *$//'; }

# run_case NAME UID GID [more options]: edge a started under setpriv with the supplementary groups;
# UID/GID empty for the control run. The edge is left running.
run_case() {
    local name=$1 uid=$2 gid=$3 opts=()
    shift 3
    [ -n "$uid" ] && opts=(-u "$uid" -g "$gid")
    opts+=("$@")
    say "$name: ${opts[*]:-no -u/-g}"
    printf '+ (in %s) setpriv --groups %s %s -f -t %s ... %s\n' "$(ns a)" "$GROUPS_AT_START" "$EDGE_BIN" \
        $EDGE_CONSOLE_PORT "${opts[*]}"
    ip netns exec "$(ns a)" setpriv --groups $GROUPS_AT_START -- "$EDGE_BIN" -f -v -t $EDGE_CONSOLE_PORT \
        -d edge0 -a 10.77.0.1 -c "$COMMUNITY" -l 192.0.2.1:$SN_PORT -m $MAC_A -i $INTERVAL -p $A_PORT "${opts[@]}" \
        >"$WORK/$name.log" 2>&1 &
    local pid=$!
    track $pid
    EDGE_PID[$name]=$pid
    EDGE_NS[$name]=a
    wait_ready "edge $name answers on its console" edge_console "$name"
    wait_ready "frames flow from $name" ping_ok b 10.77.0.1

    local u g grp cap
    u=$(status_of $pid Uid)
    g=$(status_of $pid Gid)
    grp=$(status_of $pid Groups)
    cap=$(status_of $pid CapEff)
    printf '.. Uid: %s | Gid: %s | Groups: %s | CapEff: %s\n' "$u" "$g" "$grp" "$cap"
    if [ -n "$uid" ]; then
        [ "$u" = "$uid $uid $uid $uid" ] || fail "uid after -u $uid: $u"
        [ "$g" = "$gid $gid $gid $gid" ] || fail "gid after -g $gid: $g"
        [ -z "$grp" ] || fail "supplementary groups kept: $grp"
        [ "$cap" = 0000000000000000 ] || fail "effective capabilities kept: $cap"
        edge_log_has "$name" "Dropping privileges to uid=$uid, gid=$gid" || fail "no privilege drop logged"
    else
        [ "$u" = "0 0 0 0" ] && [ "$grp" = "${GROUPS_AT_START//,/ }" ] ||
            fail "the control run does not hold root and the groups: the check above would prove nothing"
    fi
}

run_case control "" ""
stop_edge control
run_case nobody 65534 65534
stop_edge nobody
run_case split 4242 4343
stop_edge split

# A key schedule in a directory only root may enter, as /etc/ryx is: the edge reads it before it
# drops root, so it starts and encrypts. A reload then reads the file as the dropped user and group:
# refused (with the reason in the log) until the file and its directory are readable by the group.
keydir="$WORK/etc-ryx"
run mkdir -m 0700 "$keydir"
now=$(date +%s)
printf '%d %d 2 3_%s\n' $((now - 60)) $((now + 3600)) 00112233445566778899aabbccddeeff >"$keydir/keys"
run chmod 0600 "$keydir/keys"
stop_edge b
start_edge bk b 10.77.0.2 $MAC_B -K "$keydir/keys"
run_case keyed 65534 65534 -K "$keydir/keys"
[ "$(transform_count keyed tf tx)" -gt 0 ] || fail "edge keyed sent nothing with Twofish"
[ "$(transform_count keyed null tx)" = 0 ] || fail "edge keyed sent frames in clear"
reply=$(edge_console keyed reload || true)
[ "$reply" != "> OK" ] || fail "reload of a root-only key file succeeded as uid 65534: the test proves nothing"
edge_log_has keyed "': Permission denied" || fail "the refused reload does not say why"
run chmod 0711 "$WORK"
run chgrp 65534 "$keydir" "$keydir/keys"
run chmod 0750 "$keydir"
run chmod 0640 "$keydir/keys"
reply=$(edge_console keyed reload || true)
[ "$reply" = "> OK" ] || fail "reload with the key file readable by the edge's group answered '$reply'"
run ping_ok b 10.77.0.1 2 || fail "frames stopped after the reload"
stop_edge keyed

pass "-u/-g leave exactly the given uid and gid, no supplementary groups; root-only keys work"
