#!/usr/bin/env bash
# What a third party on the network sends must not blind the monitor to a real TSSC
# connection, and a connection whose peer died must end. Every scenario runs the
# monitor headless with its metrics endpoint in namespace kvHb-mon, a real TSSC
# publisher (50 data packets/s, 300 ms lag) in kvHb-peer and its subscriber in
# kvHb-mon, and checks: every data packet of the real connection counted, every one
# of them giving a valid latency near the lag, and anonymous memory grown by at most
# 64 MiB.
#
#   hostile_e2e.sh SCENARIO BIN SIM ROOT HOSTILE
#     header       2,000 segments from spoofed endpoints, each a NoOp frame and the
#                  bare header of a 64 MiB frame, while the real connection runs
#     datapackets  3,000 segments from spoofed endpoints, each a TSSC DataPacket
#                  naming 11,200 new points, before the real connection starts
#     forge        RSTs 5,000 below and SYNs 2^30 ahead of the real stream's next
#                  sequence number, with its endpoints, while it runs
#     kill9        the subscriber killed with SIGKILL mid-stream and the link from the
#                  publisher cut (its end of the veth down): within the idle limit
#                  (--idle-timeout 3) its connection reads evicted, no TCP direction
#                  is left and the decoders hold no TSSC point
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4 HOSTILE=$5
PORT=7165
MPORT=9173
LAG=0.3
RATE=50

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvHb root bpf curl python3

MONPID=
mon_rss() { rss_anon "$MONPID"; }

kv_e2e_pair
CONN="{publisher=\"$PUB_IP:$PORT\""
rm -f "$LOG"

# Background processes are started with `ip netns exec` itself (not through a shell
# function), so $! is the process that execs into the program and a signal sent to it
# reaches the program.
start_monitor() {
  ip netns exec "$P-mon" env KV_DEBUG=1 KV_DEBUG_LOG="$LOG" "$BIN" --headless --metrics "127.0.0.1:$MPORT" "$@" "$PORT" \
    < /dev/null > "$WORK/mon.out" 2> "$WORK/mon.err" &
  MONPID=$!
  kv_track "$MONPID"
  wait_for 20 grep -qs "^Attached XDP to ${P}0$" "$WORK/mon.out" || fail "monitor did not start"
  wait_for 5 scrape > /dev/null || fail "no metrics endpoint"
  BASE=$(mon_rss)
  PEAK=$BASE
}
# Samples the monitor's anonymous memory until the given process ends.
watch_memory_while() {
  while kill -0 "$1" 2>/dev/null; do
    local r
    r=$(mon_rss)
    [ "${r:-0}" -gt "$PEAK" ] && PEAK=$r
    sleep 0.2
  done
}
start_stream() {
  # start_stream SECONDS: the real connection, its subscriber staying 3 s longer.
  ip netns exec "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --format tssc --rate "$RATE" --points 20 \
    --lag-ms 300 --duration "$1" > "$WORK/pub.json" 2> "$WORK/pub.err" &
  PUBPID=$!
  kv_track $!
  wait_for 5 kv_listening "$P-peer" "$PORT" || fail "the publisher does not listen"
  LOGFROM=$(wc -l < "$LOG" 2>/dev/null || echo 0)
  ip netns exec "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration $(($1 + 3)) > "$WORK/sub.json" 2> "$WORK/sub.err" &
  SUBPID=$!
  kv_track $!
}
# The real stream is under way: a second of its data packets counted.
streaming() { [ "$(metric kestrova_data_packets_total)" -ge "$RATE" ] 2>/dev/null; }
# Nothing more comes into the debug log (its size holds for 0.3 s).
log_quiet() { local a b; a=$(wc -c < "$LOG"); sleep 0.3; b=$(wc -c < "$LOG"); [ "$a" = "$b" ]; }
hostile() {
  # hostile NAME ARGS...: the generator in the peer namespace, in the background.
  ip netns exec "$P-peer" "$HOSTILE" "$@" > "$WORK/hostile.json" 2> "$WORK/hostile.err" &
  HOSTPID=$!
  kv_track $!
}

# The real connection was measured in full: every data packet counted on its own
# series, every one of them gave a latency, their mean and every sample the pane took
# near the lag, no decoding failure; and memory within bounds.
check_real_connection() {
  wait "$PUBPID" || fail "publisher failed: $(cat "$WORK/pub.err")"
  wait "$SUBPID"
  local want count sum mean grow
  want=$(json 'd["dataPackets"]' "$WORK/pub.json")
  counted() { [ "$(metric "kestrova_connection_data_packets_total$CONN")" = "$want" ]; }
  wait_for 8 counted || fail "data packets $(metric "kestrova_connection_data_packets_total$CONN"), the publisher sent $want"
  count=$(metric "kestrova_connection_latency_seconds_count$CONN")
  sum=$(metric "kestrova_connection_latency_seconds_sum$CONN")
  [ "$count" = "$want" ] || fail "$count of $want data packets gave a latency"
  mean=$(python3 -c "print(f'{$sum / $count:.3f}')")
  python3 -c "import sys; sys.exit(0 if abs($mean - $LAG) < 0.1 else 1)" || fail "mean latency $mean s, lag $LAG s"
  for kind in out_of_sequence decode_error decode_panic; do
    [ "$(metric "kestrova_tssc_decode_errors_total{kind=\"$kind\"")" = 0 ] || [ "$SCEN" = datapackets ] ||
      fail "TSSC $kind: $(metric "kestrova_tssc_decode_errors_total{kind=\"$kind\"")"
  done
  # The pane's samples since the real connection started (the debug log's latency
  # lines): every one valid and within 0.2 s of the lag.
  KV_LOG_FROM=$LOGFROM samples_near "$LAG" 0.2 5
  grow=$(( (PEAK - BASE) / 1024 ))
  [ "$grow" -le 64 ] || fail "anonymous memory grew by $grow MiB"
  echo "real connection: $want of $want data packets counted, all with a latency (mean $mean s); RssAnon +$grow MiB; evicted $(metric kestrova_tcp_directions_evicted_total), left $(metric kestrova_tcp_directions)"
}

stop_monitor() {
  kill -TERM "$MONPID"
  wait_for 10 sh -c "! kill -0 $MONPID 2>/dev/null" || fail "monitor did not stop"
  wait "$MONPID"
  local rc=$?
  MONPID=
  [ "$rc" = 0 ] || fail "monitor exit status $rc"
  kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached"
  return 0
}

case "$SCEN" in
  header)
    # The old framer reserved the declared 64 MiB at once and counted it as held:
    # every such segment overflowed the budget and eviction took the real connection.
    # What matters is the count of such directions, not their pace, so they come at
    # 400 a second.
    start_monitor
    start_stream 9
    wait_for 10 streaming || fail "the real stream was not counted"
    hostile header "$MON_IP" "$PORT" 2000 400
    watch_memory_while "$HOSTPID"
    wait "$HOSTPID" || fail "generator failed: $(cat "$WORK/hostile.err")"
    echo "hostile: $(cat "$WORK/hostile.json")"
    watch_memory_while "$PUBPID"
    check_real_connection
    ;;
  datapackets)
    start_monitor
    hostile datapackets "$MON_IP" "$PORT" 3000 1000
    watch_memory_while "$HOSTPID"
    wait "$HOSTPID" || fail "generator failed: $(cat "$WORK/hostile.err")"
    # Every spoofed packet handled before the real connection starts, so the pane's
    # samples from then on are the real connection's.
    handled() { [ "$(metric kestrova_data_packets_total)" -ge 3000 ]; }
    wait_for 20 handled || fail "only $(metric kestrova_data_packets_total) of 3000 spoofed data packets handled"
    wait_for 5 log_quiet || fail "the debug log does not come to rest after the spoofed data packets"
    echo "hostile: $(cat "$WORK/hostile.json"); TSSC points held $(metric kestrova_tssc_points), directions $(metric kestrova_tcp_directions)"
    start_stream 6
    watch_memory_while "$PUBPID"
    check_real_connection
    ;;
  forge)
    start_monitor
    start_stream 8
    wait_for 10 streaming || fail "the real stream was not counted"
    hostile forge "${P}1" "$PUB_IP" "$PORT" 4 1
    watch_memory_while "$HOSTPID"
    wait "$HOSTPID" || fail "forger failed: $(cat "$WORK/hostile.err")"
    echo "hostile: $(cat "$WORK/hostile.json")"
    watch_memory_while "$PUBPID"
    check_real_connection
    ;;
  kill9)
    start_monitor --idle-timeout 3
    start_stream 30
    open_state() { local t; t=$(scrape) && grep "^kestrova_connection_state$CONN" <<< "$t" | grep 'state="open"' | awk '{ print $NF }'; }
    is_open() { [ "$(open_state)" = 1 ]; }
    wait_for 10 is_open || fail "the connection never showed as open"
    points=$(metric kestrova_tssc_points)
    [ "${points:-0}" -gt 0 ] || fail "no TSSC points held while the stream runs"
    # The subscriber's host is gone for the monitor: from now on nothing of this
    # connection reaches it (as after a crash, a WAN outage, or a FIN lost before the
    # ring), so only the idle limit can end the publisher's direction.
    ip -n "$P-peer" link set "${P}1" down || fail "could not cut the link"
    kill -KILL "$SUBPID"
    killed=$(date +%s.%N)
    ended() { [ "$(open_state)" = 0 ] && [ "$(metric kestrova_tcp_directions)" = 0 ] && [ "$(metric kestrova_tssc_points)" = 0 ]; }
    wait_for 8 ended || fail "still open after 8 s: open $(open_state), directions $(metric kestrova_tcp_directions), points $(metric kestrova_tssc_points)"
    took=$(python3 -c "import time; print(f'{time.time() - $killed:.1f}')")
    t=$(scrape) || fail "scrape failed"
    state=$(grep "^kestrova_connection_state$CONN" <<< "$t" | awk '$NF == 1' | sed 's/.*state="\([a-z]*\)".*/\1/')
    [ "$state" = evicted ] || fail "the connection ended as $state, not by the idle limit"
    echo "subscriber killed: the connection ended ($state) after $took s with an idle limit of 3 s; TSSC points $points -> 0; directions 0"
    kill -TERM "$PUBPID" 2>/dev/null
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
stop_monitor
echo "PASS [$SCEN]"
