#!/usr/bin/env bash
# Faults end to end: the real monitor under tmux in one namespace, hostile or broken
# traffic from the other across a veth pair. Each scenario checks that the monitor
# keeps running, counts what it should, keeps its memory bounded, and still stops
# cleanly (status 0, terminal given back, no XDP program left attached).
#
#   fault_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios: reset | garbage | segments | huge | vethdel | burst-term | kill9 | sigint2 |
#            flood
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4 FLOOD=${5:-}
PORT=7165
UPSTREAM=7166
TOOL="python3 $ROOT/tests/e2e/fault_tool.py"

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvR root bpf tmux python3

mon_pid() { cat "$WORK/pid"; }
alive() { kill -0 "$(mon_pid)" 2>/dev/null && [ ! -s "$WORK/rc" ]; }
mon_rss() { rss_anon "$(mon_pid)"; }

kv_e2e_pair
rm -f "$LOG"

start_monitor() {
  kv_start_monitor "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" "$WORK/err" || fail "monitor did not come up (step $?: tmux, start, dashboard)"
}

# The monitor has ended (however it was stopped): status, terminal and XDP.
check_stopped() {
  local how=$1
  wait_for 15 test -s "$WORK/rc" || fail "no exit after $how"
  [ "$(cat "$WORK/rc")" = 0 ] || fail "exit status $(cat "$WORK/rc") after $how"
  wait_for 5 shows '^EXIT=0' || fail "shell did not come back"
  restored() { local after; after=$(grep -A1 "^EXIT=" <<< "$(screen)"); matches "$after" -w icanon && matches "$after" -w echo; }
  wait_for 3 restored || fail "terminal not restored: $(screen | grep -A1 EXIT=)"
  no_xdp
  echo "stopped by $how: status 0, terminal restored, no XDP left"
}
no_xdp() {
  if ip -n "$P-mon" link show "${P}0" >/dev/null 2>&1; then
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached"
  fi
  return 0
}
stop_term() { kill -TERM "$(mon_pid)"; check_stopped SIGTERM; }

# sim publisher (upstream, peer namespace) behind the relay; subscribers in mon.
start_publisher() {
  ip netns exec "$P-peer" "$SIM" publish --listen "127.0.0.1:$UPSTREAM" "$@" > "$WORK/pub.json" 2> "$WORK/pub.out" &
  kv_track $!
  PUBPID=$!
  # The relay connects upstream as soon as a subscriber comes: the publisher listens first.
  wait_for 5 grep -qs "publishing on port" "$WORK/pub.out" || fail "publisher did not start"
}
start_relay() {
  ip netns exec "$P-peer" $TOOL relay --listen "$PUB_IP:$PORT" --upstream "127.0.0.1:$UPSTREAM" --summary "$WORK/relay.json" "$@" > "$WORK/relay.out" 2>&1 &
  kv_track $!
  RELAYPID=$!
  wait_for 5 grep -qs listening "$WORK/relay.out" || fail "relay did not start"
}
subscribe() {
  # subscribe SECONDS: one subscriber connection (its status is not ours to judge:
  # a reset connection ends it with an error).
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration "$1" > "$WORK/sub.json" 2>> "$WORK/sub.out"
  return 0
}
stop_relay() {
  kill -TERM "$RELAYPID"
  wait "$RELAYPID"
  [ -s "$WORK/relay.json" ] || fail "no relay summary"
}
# The monitor's counters agree with what the relay let through.
check_counts() {
  local want_data want_msgs
  want_data=$(json 'd["data"]' "$WORK/relay.json")
  want_msgs=$(json 'd["other"]' "$WORK/relay.json")
  agree() { [ -n "$(stats_with "$want_data" "$want_msgs")" ]; }
  wait_for 8 agree || fail "counters disagree with the relay (data $want_data, msgs $want_msgs): $(last_stats)"
  OURS=$(stats_with "$want_data" "$want_msgs")
  echo "counters agree with the relay: $OURS"
}
latency_shown() { matches "$(screen)" -E -- '-?[0-9]+\.[0-9]{3} s +\(n=[1-8],'; }

case "$SCEN" in
  reset)
    # The publisher's side resets the first connection in the middle of a TSSC data
    # frame; the subscriber reconnects. The new connection's TSSC sequence starts at
    # 0 and must anchor fresh decoders: latency is shown again and every whole data
    # packet is counted.
    start_monitor
    start_publisher --format tssc --rate 40 --points 20 --cache-index alt --duration 30
    start_relay --reset-after-data 60
    subscribe 6
    # The reset left the latency pane with whatever the cut stream gave last; the new
    # connection must bring a fresh, valid sample of its own: a latency line logged
    # after the reconnect (the publisher's lag is 0).
    from=$(( $(wc -l < "$LOG") + 1 ))
    subscribe 5 &
    SUBPID=$!
    kv_track $!
    fresh() { matches "$(tail -n "+$from" "$LOG")" -E ' latency=-?0\.[0-9]{3}s n=[1-9]'; }
    wait_for 5 fresh || fail "no valid latency logged after the reconnect: $(tail -n "+$from" "$LOG" | grep latency | head -3)"
    wait_for 4 latency_shown || fail "no latency shown after the reconnect"
    matches "$(screen)" "TSSC out of sequence" && fail "decoders did not re-anchor: $(screen | grep 'out of sequence')"
    wait "$SUBPID"
    stop_relay
    [ "$(json 'd["resets"]' "$WORK/relay.json")" = 1 ] || fail "the relay did not reset a connection"
    [ "$(json 'd["connections"]' "$WORK/relay.json")" = 2 ] || fail "no second connection"
    check_counts
    alive || fail "monitor ended"
    stop_term
    ;;
  garbage)
    # Bytes that can never begin a frame between the publisher's frames: each is
    # dropped once while resynchronising, and every frame is still delivered.
    start_monitor
    start_publisher --format compact13 --rate 40 --points 8 --extras-every 10 --duration 30
    start_relay --garbage-every 3 --garbage-len 37
    subscribe 5
    stop_relay
    # Two more STATS lines: the second one is written a whole period after the last
    # bytes (trailing garbage included) were taken in.
    n=$(stats_count)
    two_more() { [ "$(stats_count)" -ge $((n + 2)) ]; }
    wait_for 6 two_more || fail "no STATS lines after the relay stopped"
    check_counts
    want=$(json 'd["garbage"] - d["tail"]' "$WORK/relay.json")
    [ "$want" -gt 0 ] || fail "no garbage sent"
    [ "$(field resyncDrops "$OURS")" = "$want" ] || fail "resyncDrops $(field resyncDrops "$OURS"), want $want"
    echo "resyncDrops = garbage bytes = $want"
    alive || fail "monitor ended"
    stop_term
    ;;
  segments)
    # Random segments to the watched port from many source ports while a real
    # connection runs: the real connection's counts stay exact, nothing crashes.
    start_monitor
    start_publisher --format tssc --rate 40 --points 10 --duration 30
    start_relay
    subscribe 6 &
    SUBPID=$!
    kv_track $!
    sleep 1
    kv_in_ns "$P-peer" $TOOL segs --to "$MON_IP:$PORT" --count 3000 --seed 11 > "$WORK/segs.out" 2>&1 ||
      fail "segment sender failed"
    wait "$SUBPID"
    stop_relay
    check_counts
    s=$OURS
    # A few of the raw sends may be refused for lack of buffer room; most must arrive.
    [ "$(field ring "$s")" -ge 2900 ] || fail "random segments not captured: $s"
    echo "random segments captured; resyncDrops=$(field resyncDrops "$s")"
    alive || fail "monitor ended"
    stop_term
    ;;
  huge)
    # A header announcing a 64 MiB frame, 60 MiB of it, then a stall: the direction's
    # framer holds at most the frame (64 MiB + 4) plus one read, and gives it all back
    # when the stream ends.
    start_monitor
    sleep 1
    base=$(mon_rss)
    kv_in_ns "$P-peer" $TOOL huge --listen "$PUB_IP:$PORT" --send-mib 60 --stall 6 > "$WORK/huge.out" 2>&1 &
    kv_track $!
    HUGEPID=$!
    wait_for 5 grep -qs listening "$WORK/huge.out" || fail "sender did not start"
    kv_in_ns "$P-mon" $TOOL sink --connect "$PUB_IP:$PORT" &
    kv_track $!
    wait_for 30 grep -qs sent "$WORK/huge.out" || fail "sender did not finish"
    sleep 2
    held=$(mon_rss)
    grow=$(( (held - base) / 1024 ))
    echo "RssAnon: base $((base / 1024)) MiB, stalled on a 64 MiB frame $((held / 1024)) MiB (+$grow MiB)"
    [ "$grow" -ge 40 ] || fail "the announced frame was not held (+$grow MiB)"
    [ "$grow" -le 100 ] || fail "memory beyond the frame bound: +$grow MiB"
    wait "$HUGEPID"
    sleep 2
    after=$(mon_rss)
    echo "RssAnon after the stream ended: $((after / 1024)) MiB"
    [ $(( (after - base) / 1024 )) -le 16 ] || fail "memory not released: +$(( (after - base) / 1024 )) MiB"
    alive || fail "monitor ended"
    stop_term
    ;;
  vethdel)
    # The watched interface disappears under the monitor.
    start_monitor
    start_publisher --format compact13 --rate 40 --duration 30
    start_relay
    subscribe 2
    ip -n "$P-mon" link del "${P}0" || fail "could not delete the veth"
    sleep 2
    alive || fail "monitor ended after the interface went away"
    stop_term
    ;;
  burst-term)
    # SIGTERM while the publisher sends as fast as the link takes.
    start_monitor
    start_publisher --format tssc --points 100 --burst --duration 30
    start_relay
    subscribe 8 &
    kv_track $!
    seen() { [ "$(field ring "$(last_stats)")" -gt 0 ] 2>/dev/null; }
    wait_for 8 seen || fail "the ring saw no traffic before SIGTERM: $(last_stats)"
    stop_term
    ;;
  kill9)
    # Killed outright: no clean-up runs, the kernel takes the links away.
    start_monitor
    kv_netns_has_xdp "$P-mon" "${P}0" || fail "XDP not attached while running"
    kill -KILL "$(mon_pid)"
    wait_for 10 test -s "$WORK/rc" || fail "no exit after SIGKILL"
    detached() { ! kv_netns_has_xdp "$P-mon" "${P}0"; }
    wait_for 5 detached || fail "XDP left attached after SIGKILL"
    echo "killed: status $(cat "$WORK/rc"), no XDP left"
    ;;
  sigint2)
    # Two SIGINTs in a row: one shutdown, one log line, status 0.
    start_monitor
    kill -INT "$(mon_pid)"
    kill -INT "$(mon_pid)" 2>/dev/null
    check_stopped "two SIGINTs"
    n=$(grep -c "signal caught: interrupt" "$WORK/err")
    [ "$n" = 1 ] || fail "$n 'signal caught' lines"
    ;;
  flood)
    # A real TSSC connection on the watched port while a million one-byte segments
    # from spoofed endpoints (every one a new direction) arrive at 50,000 a second:
    # memory stays bounded, and the real connection is still measured in full.
    [ -x "$FLOOD" ] || fail "no flood generator"
    start_monitor
    sleep 1
    base=$(mon_rss)
    kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --format tssc --rate 30 --points 20 --lag-ms 300 \
      --duration 36 > "$WORK/pub.json" 2> "$WORK/pub.out" &
    kv_track $!
    PUBPID=$!
    kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration 40 > "$WORK/sub.json" 2>> "$WORK/sub.out" &
    kv_track $!
    SUBPID=$!
    sleep 3
    kv_in_ns "$P-peer" "$FLOOD" "$MON_IP" "$PORT" 1000000 50000 > "$WORK/flood.json" 2> "$WORK/flood.out" &
    kv_track $!
    FLOODPID=$!
    peak=$base
    while kill -0 "$FLOODPID" 2>/dev/null; do
      r=$(mon_rss)
      [ "${r:-0}" -gt "$peak" ] && peak=$r
      sleep 0.5
    done
    wait "$FLOODPID" || fail "flood generator failed: $(cat "$WORK/flood.out")"
    wait "$PUBPID" || fail "publisher failed"
    wait "$SUBPID"
    grow=$(( (peak - base) / 1024 ))
    echo "flood: $(cat "$WORK/flood.json"); RssAnon base $((base / 1024)) MiB, peak $((peak / 1024)) MiB (+$grow MiB)"
    [ "$grow" -le 64 ] || fail "memory grew by $grow MiB under the flood"
    want=$(json 'd["dataPackets"]' "$WORK/pub.json")
    counted() { [ "$(field dataPackets "$(last_stats)")" = "$want" ]; }
    wait_for 8 counted || fail "dataPackets $(field dataPackets "$(last_stats)"), the publisher sent $want"
    echo "every data packet counted: $want; $(last_stats)"
    samples_near 0.3 0.2 20
    alive || fail "monitor ended"
    keys C-c
    check_stopped Ctrl-C
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
echo "PASS [$SCEN]"
