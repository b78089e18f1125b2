#!/usr/bin/env bash
# Capture end to end: the real binary in one namespace under a terminal (tmux),
# TCP traffic of the watched port from a peer namespace over a veth pair.
# Checks the start-up lines, the generic XDP attachment while running, the debug
# log's counters against the bytes sent towards the monitor, exit status 0 on
# SIGTERM, and that no XDP program stays attached afterwards.
#
#   capture_e2e.sh <kestrova> <capture_traffic> <source-root>
set -uo pipefail
BIN=$1 TRAFFIC=$2 ROOT=$3
PORT=7165
SENT=5000000      # towards the monitor: these bytes must all be counted
REPLY=300000      # from the monitor: sent by it, never received on its interface
# A busy host may make the peer retransmit a segment, which the monitor then really
# receives (and counts) twice. Only then is some excess allowed, far less than the
# reply, so a capture of the monitor's own sending would still fail.
SLACK=150000

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvB root bpf tmux

# The recorded terminal without carriage returns and control sequences.
term() { tr -d '\r' < "$WORK/term" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g'; }
diagnose() { local t; t=$(term 2>/dev/null); echo "--- terminal ---"; head -c 1500 <<< "$t"; echo; }

kv_e2e_pair
# A second pair inside the monitor's namespace, left down: never attached.
ip -n "$P-mon" link add "${P}d0" type veth peer name "${P}d1" || fail "down veth"
rm -f "$LOG"

# The monitor runs in a pseudo-terminal, as an operator would start it; everything
# it writes to the terminal is recorded.
tmux -L "$SOCK" new-session -d -s mon -x 200 -y 50 "bash --norc --noprofile" || fail "tmux"
tmux -L "$SOCK" pipe-pane -t mon -o "cat >> $WORK/term"
# It runs in the foreground, since the dashboard takes the terminal (a background job
# would be stopped as soon as it does); the exec chain keeps the pid written here.
tmux -L "$SOCK" send-keys -t mon \
  "sh -c 'echo \$\$ > $WORK/pid.tmp; mv $WORK/pid.tmp $WORK/pid; exec ip netns exec $P-mon env KV_DEBUG=1 KV_DEBUG_LOG=$LOG $BIN $PORT'; echo \$? > $WORK/rc" Enter

wait_for 20 grep -qs "Attached XDP to ${P}0" "$WORK/term" || fail "no attachment line"
PID=$(cat "$WORK/pid")
TERMTEXT=$(term)
grep -qx "Set filtered port to: $PORT" <<< "$TERMTEXT" || fail "no port line"
# The port line comes first; lo is a loopback and is never attached.
[ "$(grep -n -m1 'Set filtered port to' <<< "$TERMTEXT" | cut -d: -f1)" -lt "$(grep -n -m1 'Attached XDP to' <<< "$TERMTEXT" | cut -d: -f1)" ] ||
  fail "port line must precede the attachment lines"
grep -q "Attached XDP to lo" <<< "$TERMTEXT" && fail "loopback attached"
grep -q "Attached XDP to ${P}d" <<< "$TERMTEXT" && fail "down interface attached"
[ "$(grep -c 'Attached XDP to' <<< "$TERMTEXT")" = 1 ] || fail "expected exactly one attachment"
kv_netns_has_xdp "$P-mon" "${P}d0" && fail "XDP on a down interface"
matches "$(ip -n "$P-mon" link show dev "${P}0")" xdpgeneric || fail "no generic XDP on ${P}0 while running"

# Traffic: the peer connects to a server in the monitor's namespace.
ip netns exec "$P-mon" "$TRAFFIC" serve "$PORT" "$WORK/ready" "$WORK/count" "$REPLY" &
SERVER=$!
kv_track "$SERVER"
wait_for 10 test -e "$WORK/ready" || fail "server not ready"
kv_in_ns "$P-peer" "$TRAFFIC" send "$MON_IP" "$PORT" "$SENT" || fail "client failed"
wait "$SERVER" || fail "server failed"
[ "$(cat "$WORK/count")" = "$SENT" ] || fail "server received $(cat "$WORK/count") bytes"

# A STATS line is written every 2 seconds; wait until one shows all bytes counted.
stats_done() {
  local n
  n=$(field payloadBytes "$(last_stats)")
  [ -n "$n" ] && [ "$n" -ge "$SENT" ]
}
wait_for 10 stats_done || fail "payload bytes not counted: $(grep STATS "$LOG" | tail -1)"

kv_stop_after_tick kill -TERM "$PID" || fail "no periodic STATS line"
wait_for 15 test -s "$WORK/rc" || fail "no exit after SIGTERM"
[ "$(cat "$WORK/rc")" = 0 ] || fail "exit status $(cat "$WORK/rc")"

# A STATS line is written at shutdown with the final counts: one that came after the
# signal, not a periodic line already seen.
LAST=$(kv_final_stats) || fail "no STATS line written at shutdown"
echo "last: $LAST"
PB=$(field payloadBytes "$LAST")
# RetransSegs of the peer's namespace (fresh, so only this connection's).
RETRANS=$(ip netns exec "$P-peer" awk '/^Tcp:/ { if (h) print $13; h = 1 }' /proc/net/snmp)
echo "peer retransmitted segments: $RETRANS"
if [ "$RETRANS" = 0 ]; then
  [ "$PB" = "$SENT" ] || fail "payloadBytes $PB, sent $SENT, no retransmission"
else
  [ "$PB" -ge "$SENT" ] && [ "$PB" -lt $((SENT + SLACK)) ] || fail "payloadBytes $PB, sent $SENT"
fi
# SYN, at least one data segment and FIN from the peer, all received on the veth.
[ "$(field ring "$LAST")" -ge 3 ] || fail "ring $(field ring "$LAST")"
[ "$(field withPayload "$LAST")" -ge 1 ] && [ "$(field withPayload "$LAST")" -le "$(field ring "$LAST")" ] || fail "withPayload $(field withPayload "$LAST")"
[ "$(field ringDrops "$LAST")" = 0 ] || fail "ringDrops $(field ringDrops "$LAST")"
matches "$(head -n 1 "$LOG")" "Kestrova debug logging started" || fail "debug log start line"

kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
echo "PASS"
