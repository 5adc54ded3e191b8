#!/usr/bin/env bash
# Shell metacharacters in the device name reach the kernel whole and run nothing; in the address,
# netmask and MAC, which must be an IPv4 address, a netmask and a MAC, they are refused before
# anything runs. In a private mount namespace /sbin/ifconfig is replaced by a recorder that writes
# down any argument vector it is given; each value carries a command that would create a file in
# the edge's working directory if any shell ever saw it. Afterwards the recorder must never have
# run, `ip` must show the values as given, and the directory must still be empty.
source "$(dirname "$0")/faultlib.sh"
fault_begin 4 40
command -v unshare >/dev/null || skip "unshare (util-linux) not installed"
# Without net-tools there is no ifconfig to stand in for: the recorder then sits on a path of its
# own, which nothing should start either.
IFCONFIG_REAL=$(readlink -f /sbin/ifconfig || true)
[ -x "$IFCONFIG_REAL" ] || IFCONFIG_REAL=

make_internet
host_on_internet a 192.0.2.11

# run_case DEVICE ADDRESS NETMASK MAC [refused]: starts an edge with these values, checks what
# ifconfig saw; with "refused" the edge must instead end with status 1 having run nothing.
run_case() {
    local dev=$1 addr=$2 mask=$3 mac=$4 refused=${5:-} n=$((++CASES))
    local calls="$WORK/calls-$n" cwd="$WORK/cwd-$n"
    mkdir -p "$calls" "$cwd"
    # The edge starts its commands with a fixed environment, so the recorder carries its own path.
    cat >"$WORK/recorder-$n" <<EOF
#!/bin/sh
printf '%s\\0' "\$@" >"$calls/call.\$(date +%s%N)"
EOF
    chmod +x "$WORK/recorder-$n"

    say "case $n: -d '$dev' -a '$addr' -s '$mask' -m '$mac'"
    printf '+ (in %s, private mount namespace, cwd %s) %s -f ...\n' "$(ns a)" "$cwd" "$EDGE_BIN"
    ip netns exec "$(ns a)" unshare --mount --propagation private sh -c \
        '{ [ -z "$2" ] || mount --bind "$1" "$2"; } && cd "$3" && shift 3 && exec "$@"' sh \
        "$WORK/recorder-$n" "$IFCONFIG_REAL" "$cwd" \
        "$EDGE_BIN" -f -v -t $EDGE_CONSOLE_PORT -d "$dev" -a "$addr" -s "$mask" -m "$mac" -c "$COMMUNITY" \
        -l 192.0.2.1:$SN_PORT >"$WORK/case-$n.log" 2>&1 &
    local pid=$!
    track $pid
    EDGE_PID[case$n]=$pid
    EDGE_NS[case$n]=a
    if [ -n "$refused" ]; then
        local i status=
        for ((i = 0; i < 10 * READY_SECS; i++)); do
            if ! kill -0 "$pid" 2>/dev/null; then
                status=0
                wait "$pid" || status=$?
                break
            fi
            sleep 0.1
        done
        [ "$status" = 1 ] || fail "case $n: the edge was not refused (status '${status:-running}')"
        grep -q '^Error: ' "$WORK/case-$n.log" || fail "case $n: no refusal line: $(cat "$WORK/case-$n.log")"
        [ -z "$(ls -A "$calls")" ] || fail "case $n: ifconfig ran for a refused start-up"
        [ -z "$(ls -A "$cwd")" ] || fail "files appeared in the edge's working directory: $(ls -A "$cwd")"
        printf '.. refused before anything ran: %s\n' "$(grep '^Error: ' "$WORK/case-$n.log")"
        return
    fi
    wait_ready "edge of case $n answers on its console" edge_console case$n

    # The edge configures the interface itself: the recorder never runs, and the kernel holds each
    # value whole.
    [ -z "$(ls -A "$calls")" ] || fail "case $n: a program ran: $(cat "$calls"/* | tr '\0' ' ')"
    local link inet
    link=$(ip -n "$(ns a)" -o link show dev "$dev")
    inet=$(ip -n "$(ns a)" -o -4 addr show dev "$dev")
    printf '.. ip shows: %s / %s\n' "$link" "$inet"
    [[ "$link" == *"mtu 1400 "* && "$link" == *"link/ether $mac "* ]] || fail "case $n: link is '$link'"
    [[ "$inet" == *"inet $addr/8 "* ]] || fail "case $n: address is '$inet'"

    stop_edge case$n
    # Nothing a shell would have made: the working directory is empty, and so is the work directory
    # apart from what this script wrote.
    [ -z "$(ls -A "$cwd")" ] || fail "files appeared in the edge's working directory: $(ls -A "$cwd")"
    local stray
    stray=$(find "$WORK" -maxdepth 1 -newer "$WORK/recorder-$n" ! -name "case-*.log" ! -name "calls-*" ! -name "cwd-*" \
        ! -path "$WORK")
    [ -z "$stray" ] || fail "unexpected files appeared: $stray"
    printf '.. every value arrived whole, nothing ran\n'
}

CASES=0
# Values stay within the fields' sizes (device 15, address 15, netmask 15, MAC 17 characters).
# The kernel takes any interface name without '/', ':' or blanks, so these are configured.
run_case 't;id>P' '1.2.3.4' '255.0.0.0' '0a:0b:0c:0d:0e:0f'
run_case 't$(id>Q)' '1.2.3.4' '255.0.0.0' '0a:0b:0c:0d:0e:0f'
run_case 't`id>R`' '1.2.3.4' '255.0.0.0' '0a:0b:0c:0d:0e:0f'
run_case 't|id>S&' '1.2.3.4' '255.0.0.0' '0a:0b:0c:0d:0e:0f'
# The others are refused as what they are not.
run_case 't0' '1.2.3.4;id>U' '255.0.0.0' '0a:0b:0c:0d:0e:0f' refused
run_case 't0' "1.2.3.4'&id>U" '255.0.0.0' '0a:0b:0c:0d:0e:0f' refused
run_case 't0' '1.2.3.4' '255.0.0.0|id>V' '0a:0b:0c:0d:0e:0f' refused
run_case 't0' '1.2.3.4' '255.0.0.0`id>V`' '0a:0b:0c:0d:0e:0f' refused
run_case 't0' '1.2.3.4' '255.0.0.0' '0a:0b;id>W' refused
run_case 't0' '1.2.3.4' '255.0.0.0' '$(id>W)' refused

pass "shell metacharacters reach the kernel whole or are refused, and run nothing"
