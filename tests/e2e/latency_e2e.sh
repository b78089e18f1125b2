#!/usr/bin/env bash
# Latency an operator can trust, end to end: the real monitor (dashboard under tmux,
# metrics on) watching a simulator's TSSC stream across a veth pair.
#
#   latency_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios:
#   stall   50 data packets/s with a 0.25 s lag; the monitor is stopped with SIGSTOP
#           for 3 s and continued. Nothing may be lost (ring drops 0, every data
#           packet counted), and every latency, those of the packets that waited in
#           the ring through the stop included, must stay within 0.25 s of the lag:
#           latency is measured from the wire time the kernel program stamped, never
#           from when the monitor got round to the record. The pane samples in the
#           debug log are checked one by one (one of them from the backlog), every
#           data packet's latency through the histogram; the host clock's state is
#           on the screen's title row exactly when the kernel says it is not
#           synchronised, and in the metrics.
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
P=kvL
PORT=7165
MPORT=9167
SOCK=kvL-e2e
LAG_MS=250
RATE=50
STOP_S=3
WORK=$(mktemp -d /tmp/kvL-e2e.XXXXXX)
LOG=$WORK/debug.log  # this run's own debug log
# The debug log's own times and the measurement times it prints are then both UTC.
export TZ=UTC

. "$ROOT/scripts/netns-lib.sh"

if ! kv_can_netns || ! command -v tmux >/dev/null || ! command -v python3 >/dev/null || ! command -v curl >/dev/null; then
  echo "SKIP: needs root, iproute2, tmux, curl and python3"
  exit 77
fi

cleanup() {
  [ -s "$WORK/pid" ] && kill -CONT "$(cat "$WORK/pid")" 2>/dev/null
  [ -s "$WORK/pid" ] && [ ! -s "$WORK/rc" ] && kill -KILL "$(cat "$WORK/pid")" 2>/dev/null
  for pid in "${PUBPID:-}" "${SUBPID:-}"; do
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  done
  tmux -L "$SOCK" kill-server 2>/dev/null
  kv_netns_cleanup "$P"
  rm -rf "$WORK"
}
trap cleanup EXIT

screen() { tmux -L "$SOCK" capture-pane -p -t mon 2>/dev/null; }
shows() { local t; t=$(screen); grep -q "$1" <<< "$t"; }
fail() {
  echo "FAIL [$SCEN]: $*"
  echo "--- screen ---"; screen
  echo "--- debug log ---"; grep -a -e ' latency' -e STATS "$LOG" 2>/dev/null | tail -25
  echo "--- publisher ---"; cat "$WORK/pub.json" "$WORK/pub.err" 2>/dev/null | tail -5
  exit 1
}

kv_netns_pair "$P" || fail "could not create namespaces"
PUB_IP=$(kv_netns_ip "$P" peer)
scrape() { kv_in_ns "$P-mon" curl -sf --max-time 5 "http://127.0.0.1:$MPORT/metrics"; }
# metric NAME_AND_LABELS: the value of the first scraped sample that starts with it.
metric() { local t; t=$(scrape) && awk -v k="$1" 'index($0, k) == 1 { print $NF; exit }' <<< "$t"; }
json() { python3 -c "import json,sys; d=json.load(open('$WORK/pub.json')); print(eval(sys.argv[1]))" "$1"; }

# The kernel's view of this host's clock, as the monitor reads it: "1" when it is
# synchronised with a maximum error under 10 ms (the dashboard then says nothing),
# else "0".
clock_quiet() {
  python3 - <<'PY'
import ctypes, ctypes.util
class timex(ctypes.Structure):
    _fields_ = [("modes", ctypes.c_uint), ("offset", ctypes.c_long), ("freq", ctypes.c_long),
                ("maxerror", ctypes.c_long), ("esterror", ctypes.c_long), ("status", ctypes.c_int),
                ("rest", ctypes.c_long * 30)]
t = timex()
state = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True).adjtimex(ctypes.byref(t))
synced = state >= 0 and state != 5 and not (t.status & 0x40)
print(1 if synced and t.maxerror < 10000 else 0)
PY
}

# The monitor with its dashboard in a real terminal, as kv_start_monitor_with runs it,
# but under a shell without job control: a job-control shell would take the terminal
# back when the monitor is stopped from outside and count the stop as its end.
start_monitor() {
  tmux -L "$SOCK" new-session -d -s mon -x 200 -y 50 "bash --norc --noprofile" || return 1
  tmux -L "$SOCK" send-keys -t mon "set +m" Enter
  tmux -L "$SOCK" send-keys -t mon \
    "sh -c 'echo \$\$ > $WORK/pid.tmp; mv $WORK/pid.tmp $WORK/pid; exec ip netns exec $P-mon env KV_DEBUG=1 KV_DEBUG_LOG=$LOG $BIN --metrics 127.0.0.1:$MPORT $PORT'; echo \$? > $WORK/rc; clear; echo EXIT=\$(cat $WORK/rc)" Enter
  wait_for 20 test -s "$WORK/pid" || return 2
  wait_for 20 sh -c "tmux -L $SOCK capture-pane -p -t mon | grep -q 'Time Of Last Data Packet'" || return 3
}

case "$SCEN" in
  stall)
    rm -f "$LOG"
    start_monitor || fail "monitor did not come up (step $?: tmux, start, dashboard)"
    MONPID=$(cat "$WORK/pid")

    # The host clock on the title row, and only there.
    title=$(screen | head -1)
    if [ "$(clock_quiet)" = 1 ]; then
      grep -q "host clock" <<< "$title" && fail "a synchronised clock is mentioned: $title"
    else
      grep -Eq "host clock (not synchronised|maximum error|state unknown)" <<< "$title" ||
        fail "the title row does not say the host clock is not synchronised: $title"
      echo "title row: $(sed 's/[─┌┐]//g; s/^ *//; s/ *$//' <<< "$title")"
    fi

    kv_start_sim_pair "" "$P" "$SIM" "$PUB_IP:$PORT" 10 --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    PUBPID=$KV_PUBPID SUBPID=$KV_SUBPID
    sleep 3
    kill -STOP "$MONPID"
    sleep "$STOP_S"
    kill -CONT "$MONPID"
    echo "monitor stopped for ${STOP_S} s under ${RATE} data packets/s with a ${LAG_MS} ms lag"
    kv_wait_sim_pair "" "$PUBPID" "$SUBPID" || fail "$KV_WAIT_ERR"
    PUBPID= SUBPID=
    grep -q '^State:[[:space:]]*T' "/proc/$MONPID/status" 2>/dev/null && fail "the monitor did not run on after SIGCONT"

    # Nothing lost: no ring drop, every data packet and every other message counted.
    want_data=$(json 'd["dataPackets"]')
    want_msgs=$(json 'sum(v for k, v in d["frames"].items() if k.lower() != "0x82")')
    wait_for 10 sh -c "grep ' STATS ' '$LOG' | tail -300 | grep -q ' sttpMsgs=$want_msgs dataPackets=$want_data\$'" ||
      fail "counters disagree with the publisher (data $want_data, msgs $want_msgs): $(last_stats)"
    s=$(stats_with "$want_data" "$want_msgs")
    [ "$(field ringDrops "$s")" = 0 ] || fail "ring drops: $s"
    [ "$(field resyncDrops "$s")" = 0 ] || fail "resync drops: $s"
    echo "nothing lost: $s"

    # Every pane sample within 0.25 s of the lag, one of them taken from the backlog:
    # handled (logged) at least 2 s after its measurement, as only a packet that
    # waited through the stop can be.
    samples_near 0.25 0.25 8
    backlog=$(grep -a ' latency=' "$LOG" | awk '{
        split($1, a, ":"); logged = a[1] * 3600 + a[2] * 60 + a[3];
        match($0, /meas=[0-9:.]+/); split(substr($0, RSTART + 5, RLENGTH - 5), m, ":");
        meas = m[1] * 3600 + m[2] * 60 + m[3]; d = logged - meas; if (d < -43200) d += 86400;
        if (d >= 2) { print; exit } }')
    [ -n "$backlog" ] || fail "no latency sample was taken from the backlog of the stop"
    echo "a sample from the backlog: $backlog"

    # Every data packet's latency, through the histogram: all of them in [0, 0.5] s.
    pubsel="publisher=\"$PUB_IP:$PORT\""
    count=$(metric "kestrova_connection_latency_seconds_count{$pubsel")
    half=$(scrape | grep "kestrova_connection_latency_seconds_bucket{$pubsel" | grep 'le="0.5"}' | awk '{print $NF}')
    fast=$(scrape | grep "kestrova_connection_latency_seconds_bucket{$pubsel" | grep 'le="0.1"}' | awk '{print $NF}')
    [ "$count" = "$want_data" ] || fail "the histogram holds $count latencies, the publisher sent $want_data data packets"
    [ "$half" = "$count" ] || fail "only $half of $count latencies are 0.5 s or less: $(scrape | grep latency_seconds_bucket)"
    [ "$fast" = 0 ] || fail "$fast latencies of 0.1 s or less with a 0.25 s lag"
    [ "$(metric "kestrova_connection_negative_latencies_total{$pubsel")" = 0 ] || fail "negative latencies counted"
    [ "$(metric "kestrova_connection_implausible_timestamps_total{$pubsel")" = 0 ] || fail "implausible timestamps counted"
    [ "$(metric "kestrova_connection_gap_bytes_total{$pubsel")" = 0 ] || fail "gap bytes counted"
    [ "$(metric kestrova_ring_dropped_records_total)" = 0 ] || fail "ring drops in the metrics"
    want_sync=$(clock_quiet)
    got_sync=$(metric kestrova_clock_synchronized)
    { [ "$got_sync" = 1 ] || [ "$want_sync" = 0 ]; } || fail "kestrova_clock_synchronized $got_sync on a synchronised host"
    [ -n "$(metric kestrova_clock_maximum_error_seconds)" ] || fail "no kestrova_clock_maximum_error_seconds"
    echo "histogram: $count latencies, all in (0.1, 0.5] s; none negative or implausible; clock synchronized=$got_sync"

    tmux -L "$SOCK" send-keys -t mon C-c
    wait_for 15 test -s "$WORK/rc" || fail "no exit after Ctrl-C"
    [ "$(cat "$WORK/rc")" = 0 ] || fail "exit status $(cat "$WORK/rc") after Ctrl-C"
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
echo "PASS [$SCEN]"
