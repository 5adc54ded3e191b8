#!/usr/bin/env bash
# The console listens on 127.0.0.1 only. A console datagram sent to edge a's Internet address from
# another host, to the same address from a's own host, or to a's overlay address through the tunnel
# gets no answer; the same command on a's loopback does (so the probe itself works).
source "$(dirname "$0")/faultlib.sh"
fault_begin 5 60

say "topology: supernode and two edges on one bridge"
three_hosts
supernode_start sn
start_edge a a 10.77.0.1 $MAC_A
start_edge b b 10.77.0.2 $MAC_B
wait_ready "both edges registered" sn_edges_at_least sn 2
wait_ready "the tunnel carries frames" ping_ok b 10.77.0.1

say "the console's socket"
run nsx a ss -ulnp
nsx a ss -ulnH "sport = :$EDGE_CONSOLE_PORT" | awk '{print $4}' >"$WORK/console-binds"
[ "$(cat "$WORK/console-binds")" = "127.0.0.1:$EDGE_CONSOLE_PORT" ] ||
    fail "console bound to '$(tr '\n' ' ' <"$WORK/console-binds")', not 127.0.0.1:$EDGE_CONSOLE_PORT alone"

say "probes: only the loopback one may be answered"
probe a 127.0.0.1 $EDGE_CONSOLE_PORT help >"$WORK/answer" || fail "the console does not answer on loopback"
grep -q "Help for edge management console" "$WORK/answer" || fail "unexpected answer on loopback"
# Each row: probing namespace, target address, what it stands for.
while read -r from target what; do
    for cmd in "" help peers stop; do
        if probe "$from" "$target" $EDGE_CONSOLE_PORT "$cmd" >"$WORK/answer"; then
            fail "the console answered '$cmd' from $what ($from -> $target): $(head -c 200 "$WORK/answer")"
        fi
    done
    printf '.. no answer from %s\n' "$what"
done <<EOF
b 192.0.2.11 another host on the Internet
sn 192.0.2.11 the supernode's host
a 192.0.2.11 a's own Internet address
b 10.77.0.1 the overlay, through the tunnel
EOF
# The stop command sent from outside must not have stopped anything either.
edge_alive a
edge_console a >/dev/null || fail "a's console stopped answering"

pass "console reachable on 127.0.0.1 only"
