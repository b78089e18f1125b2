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
#           data packet's latency through the histogram. The host clock's state,
#           read from the kernel as the monitor reads it, is judged in whichever
#           state this host is: the title row names it as it must (not
#           synchronised, a maximum error of 10 ms or more, or nothing), and the
#           clock gauges agree with the kernel.
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165
MPORT=9167
LAG_MS=250
RATE=50
STOP_S=3
# The debug log's own times and the measurement times it prints are then both UTC.
export TZ=UTC

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvL root bpf tmux python3 curl
diagnose() { echo "--- latency lines ---"; grep -a -e ' latency' -e STATS "$LOG" 2>/dev/null | tail -25; }

kv_e2e_pair

# The kernel's view of this host's clock, read as the monitor reads it (adjtimex):
# "SYNCED MAXERROR_US", SYNCED 1 when the kernel says the clock is synchronised.
kernel_clock() {
  python3 - <<'PY'
import ctypes, ctypes.util
class timex(ctypes.Structure):
    _fields_ = [("modes", ctypes.c_uint), ("offset", ctypes.c_long), ("freq", ctypes.c_long),
                ("maxerror", ctypes.c_long), ("esterror", ctypes.c_long), ("status", ctypes.c_int),
                ("rest", ctypes.c_long * 30)]
t = timex()
state = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True).adjtimex(ctypes.byref(t))
synced = state >= 0 and state != 5 and not (t.status & 0x40)
print(1 if synced else 0, t.maxerror)
PY
}

# The host clock's state on the screen's title row, whatever it is: a synchronised
# clock with a maximum error under 10 ms is not mentioned at all; one with a larger
# error is named with it; one the kernel does not call synchronised is said to be so.
# The state is read before and after the row, so a clock that changed meanwhile
# cannot fail the check.
check_title_clock() {
  local before after title want
  before=$(kernel_clock)
  title=$(screen | head -n 1)
  after=$(kernel_clock)
  [ "${before%% *}" = "${after%% *}" ] || { echo "the host clock changed state while the title was read: not judged"; return 0; }
  if [ "${after%% *}" = 0 ]; then
    want="host clock not synchronised"
  elif [ "${before##* }" -ge 10000 ] && [ "${after##* }" -ge 10000 ]; then
    want="host clock maximum error"
  elif [ "${before##* }" -lt 10000 ] && [ "${after##* }" -lt 10000 ]; then
    matches "$title" "host clock" && fail "a synchronised clock with a small error is mentioned: $title"
    echo "title row: the synchronised clock is not mentioned"
    return 0
  else
    echo "the host clock's error crossed 10 ms while the title was read: not judged"; return 0
  fi
  matches "$title" "$want" || fail "the title row does not say '$want' (kernel: synchronised ${after%% *}, maximum error ${after##* } us): $title"
  echo "title row: $(sed 's/[─┌┐]//g; s/^ *//; s/ *$//' <<< "$title")"
}

# The clock gauges against the kernel: synchronised exactly as it says, and the
# maximum error it reports (which grows by at most half a millisecond a second while
# nothing steers the clock, so a reading a few seconds old is within 50 ms).
check_clock_gauges() {
  local before after t sync maxerr
  before=$(kernel_clock)
  t=$(scrape) || fail "scrape failed"
  after=$(kernel_clock)
  sync=$(first_sample "$t" kestrova_clock_synchronized)
  maxerr=$(first_sample "$t" kestrova_clock_maximum_error_seconds)
  [ -n "$maxerr" ] || fail "no kestrova_clock_maximum_error_seconds"
  if [ "${before%% *}" = "${after%% *}" ]; then
    [ "$sync" = "${after%% *}" ] || fail "kestrova_clock_synchronized $sync, the kernel says ${after%% *}"
  fi
  near "$maxerr" "${after##* } / 1e6" 0.05 || near "$maxerr" "${before##* } / 1e6" 0.05 ||
    fail "kestrova_clock_maximum_error_seconds $maxerr, the kernel says ${after##* } us"
  CLOCK_SEEN="synchronized=$sync, maximum error ${maxerr} s"
}

case "$SCEN" in
  stall)
    rm -f "$LOG"
    KV_NO_JOB_CONTROL=1 kv_start_monitor_with "--metrics 127.0.0.1:$MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" ||
      fail "monitor did not come up (step $?: tmux, start, dashboard)"
    MONPID=$(cat "$WORK/pid")

    # The host clock on the title row, and only there.
    check_title_clock

    start_sim 10 --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    # Stopped once the stream is under way (data packets counted), for STOP_S seconds:
    # the stop itself is what is measured, so it is timed; the wait before it is not.
    flowing() { [ "$(metric kestrova_data_packets_total)" -ge "$RATE" ] 2>/dev/null; }
    wait_for 10 flowing || fail "no data packets counted before the stop"
    kill -STOP "$MONPID"
    sleep "$STOP_S"
    kill -CONT "$MONPID"
    echo "monitor stopped for ${STOP_S} s under ${RATE} data packets/s with a ${LAG_MS} ms lag"
    wait_sim
    grep -q '^State:[[:space:]]*T' "/proc/$MONPID/status" 2>/dev/null && fail "the monitor did not run on after SIGCONT"

    # Nothing lost: no ring drop, every data packet and every other message counted.
    want_data=$(json_pub 'd["dataPackets"]')
    want_msgs=$(json_pub 'sum(v for k, v in d["frames"].items() if k.lower() != "0x82")')
    agree() { [ -n "$(stats_with "$want_data" "$want_msgs")" ]; }
    wait_for 10 agree || fail "counters disagree with the publisher (data $want_data, msgs $want_msgs): $(last_stats)"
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
    t=$(scrape) || fail "scrape failed"
    count=$(first_sample "$t" "kestrova_connection_latency_seconds_count{$pubsel")
    half=$(grep "kestrova_connection_latency_seconds_bucket{$pubsel" <<< "$t" | grep 'le="0.5"}' | awk '{print $NF}')
    fast=$(grep "kestrova_connection_latency_seconds_bucket{$pubsel" <<< "$t" | grep 'le="0.1"}' | awk '{print $NF}')
    [ "$count" = "$want_data" ] || fail "the histogram holds $count latencies, the publisher sent $want_data data packets"
    [ "$half" = "$count" ] || fail "only $half of $count latencies are 0.5 s or less: $(scrape | grep latency_seconds_bucket)"
    [ "$fast" = 0 ] || fail "$fast latencies of 0.1 s or less with a 0.25 s lag"
    [ "$(metric "kestrova_connection_negative_latencies_total{$pubsel")" = 0 ] || fail "negative latencies counted"
    [ "$(metric "kestrova_connection_implausible_timestamps_total{$pubsel")" = 0 ] || fail "implausible timestamps counted"
    [ "$(metric "kestrova_connection_gap_bytes_total{$pubsel")" = 0 ] || fail "gap bytes counted"
    [ "$(metric kestrova_ring_dropped_records_total)" = 0 ] || fail "ring drops in the metrics"
    check_clock_gauges
    echo "histogram: $count latencies, all in (0.1, 0.5] s; none negative or implausible; clock $CLOCK_SEEN"

    stop_by_ctrl_c
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
echo "PASS [$SCEN]"
