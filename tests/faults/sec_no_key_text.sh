#!/usr/bin/env bash
# No key text in the edge's output. Two edges run in the foreground at the highest verbosity
# (-v -v -v -v, so every line of every level is written) with the key given each of the three ways:
# -k, the RYX_KEY environment variable, and a key schedule file (-K). Frames flow encrypted, every
# console command is tried (reload included), the edges are stopped in order, and then neither
# their standard output and error nor any console reply may hold the key text or any 10-character
# piece of it.
source "$(dirname "$0")/faultlib.sh"
fault_begin 105

K_KEY="kq7Zr2Xw9Lp4Tn8Vb1"
ENV_KEY="eM5hJ3cY8uR6gW2sD0"
SCHED_HEX1="c4a1f09e77b25d3386ee10fa92b7c05d4e8a61f3b92d7c0e"
SCHED_HEX2="5b0e93d7a28c64f1e03b97d25a18c6f4"
SCHED_DATA1="41_$SCHED_HEX1"

three_hosts
supernode_start sn
printf '1600000000 2000000000 2 %s\n1600000000 2000000000 2 42_%s\n' "$SCHED_DATA1" "$SCHED_HEX2" >"$WORK/keys"

# leaks FILE TEXT: 0 when FILE holds TEXT or any 10-character piece of it.
leaks() {
    local file=$1 text=$2 i
    for ((i = 0; i + 10 <= ${#text}; i++)); do
        grep -qF -- "${text:i:10}" "$file" && return 0
    done
    return 1
}

# run_mode MODE SECRET...: both edges keyed by MODE (k, env or keyfile); checks all output.
run_mode() {
    local mode=$1
    shift
    say "key given by $mode"
    local name args=()
    case $mode in
    k) args=(-k "$K_KEY") ;;
    keyfile) args=(-K "$WORK/keys") ;;
    esac
    for name in a b; do
        local addr=10.77.0.1 mac=$MAC_A
        [ $name = b ] && addr=10.77.0.2 mac=$MAC_B
        if [ "$mode" = env ]; then
            RYX_KEY=$ENV_KEY EDGE_VERBOSITY="-v -v -v -v" start_edge "$mode-$name" $name $addr $mac
            tr '\0' '\n' <"/proc/${EDGE_PID[$mode-$name]}/environ" | grep -qx "RYX_KEY=$ENV_KEY" ||
                fail "the edge did not get RYX_KEY"
        else
            EDGE_VERBOSITY="-v -v -v -v" start_edge "$mode-$name" $name $addr $mac "${args[@]}"
        fi
    done
    if [ "$mode" = k ] && tr '\0' ' ' <"/proc/${EDGE_PID[k-a]}/cmdline" | grep -qF -- "$K_KEY"; then
        # Not output, but worth knowing: other local users can read a process's command line.
        printf '.. note: the -k key stays readable in /proc/PID/cmdline of the running edge\n'
    fi
    wait_for 15 "both edges registered" sn_edges_at_least sn 2
    wait_for 20 "frames flow between the edges" ping_ok a 10.77.0.2
    run ping_ok b 10.77.0.1 3
    local tf_rx
    tf_rx=$(transform_count "$mode-b" tf rx)
    [ "${tf_rx:-0}" -gt 0 ] || fail "edge b decoded no Twofish frame: the key is not in use"
    edge_log_has "$mode-a" "Encryption is disabled" && fail "edge a runs without encryption"

    local transcript="$WORK/console-$mode.txt" cmd
    for name in a b; do
        for cmd in "" help peers +verb -verb reload localip "localip auto" "mangle_peer $MAC_B 10.0.0.1 1"; do
            edge_console "$mode-$name" "$cmd" >>"$transcript" 2>&1 || true
        done
    done
    grep -q "Statistics for edge" "$transcript" || fail "no console replies collected"
    stop_edge "$mode-a"
    stop_edge "$mode-b"
    grep -c . "$WORK/$mode-a.log" | xargs printf '.. edge a wrote %s log lines\n'
    local f secret
    for f in "$WORK/$mode-a.log" "$WORK/$mode-b.log" "$transcript"; do
        for secret in "$@"; do
            if leaks "$f" "$secret"; then
                grep -nF -- "${secret:0:10}" "$f" | head -3
                fail "key text of '$mode' found in $(basename "$f")"
            fi
        done
    done
    printf '.. no key text in the output or console replies of either edge\n'
    sn_edges_at_least sn 0   # the supernode keeps running for the next mode
}

# The detector itself: the key file does hold its key text.
leaks "$WORK/keys" "$SCHED_DATA1" || fail "the leak check cannot see a key where there is one"

run_mode k "$K_KEY"
run_mode env "$ENV_KEY"
run_mode keyfile "$SCHED_DATA1" "$SCHED_HEX2"

pass "no key text at the highest verbosity with -k, RYX_KEY and -K"
