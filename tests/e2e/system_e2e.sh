#!/usr/bin/env bash
# Whole-system end to end: the simulator's publisher in one namespace, its
# subscriber in the other, and the real monitor (in a real terminal under tmux)
# watching the subscriber's side of the veth. Checks every pane of the screen, the
# debug counters against the simulator's own summary, the latency colour for the lag
# the publisher used, the way the monitor stops, the terminal given back and no XDP
# program left attached.
#
#   system_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios: compact11 | compact17 | tssc | lag | midstream | join | two-tssc |
#            two-compact11
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvS root bpf tmux python3

kv_e2e_pair
rm -f "$LOG"

# The monitor owns a real terminal; after it ends the shell prints its status and the
# terminal's line settings, so the test can see that echo and canonical mode came back
# and the alternate screen was left.
start_monitor() {
  kv_start_monitor "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" || fail "monitor did not come up (step $?: tmux, start, dashboard)"
}

# Counters must agree with what the publisher sent: every data packet and every other
# response (all of them are control bodies of at least 2 bytes).
check_counts() {
  local want_data want_msgs s
  want_data=$(json_pub 'd["dataPackets"]')
  want_msgs=$(json_pub 'sum(v for k, v in d["frames"].items() if k.lower() != "0x82")')
  agree() {
    s=$(last_stats)
    [ "$(field dataPackets "$s")" = "$want_data" ] && [ "$(field sttpMsgs "$s")" = "$want_msgs" ]
  }
  wait_for 8 agree || fail "counters disagree with the publisher (data $want_data, msgs $want_msgs): $(last_stats)"
  s=$(last_stats)
  [ "$(field resyncDrops "$s")" = 0 ] || fail "resyncDrops: $s"
  [ "$(field ringDrops "$s")" = 0 ] || fail "ringDrops: $s"
  echo "counters agree: $s"
}

check_screen() {
  local sc
  sc=$(screen)
  for t in "Status" "Time Of Last Data Packet" "Measurement Timestamp To Wall Clock Latency" "TCP Flow" "STTP Messages"; do
    grep -q "$t" <<< "$sc" || fail "title '$t' missing"
  done
  grep -Eq "State: (OTHER|PENDING|SYN-ACK|ESTABLISHED|RESET|CLOSED \(FIN\))" <<< "$sc" || fail "no state text"
  grep -q "Recieved Metadata" <<< "$sc" || fail "no metadata line"
  grep -q "Received success code in response to command 'Subscribe'" <<< "$sc" || fail "no subscribe line"
  grep -q "Update Base Times" <<< "$sc" || fail "no base times line"
  grep -q "TCP .*$PUB_IP:$PORT" <<< "$sc" || fail "no flow line of the publisher"
  grep -q "$(date +%Y-%m-%d)" <<< "$sc" || fail "no date in the last data packet pane"
}

# latency_colour COLOUR: the latency value is drawn in that colour.
check_latency() {
  local want=$1 code
  case "$want" in green) code=32 ;; yellow) code=33 ;; red) code=31 ;; magenta) code=35 ;; esac
  has() { local t; t=$(screen -e); grep -Eq $'\e\\[([0-9;]*;)?'"$code"'(;[0-9;]*)?m-?[0-9]+\.[0-9]{3}' <<< "$t"; }
  wait_for 9 has || fail "latency not shown in $want: $(screen_e | grep -a "(n=" | cat -v | head -2)"
}

stop_and_check() {
  local how=$1
  if [ "$how" = ctrl-c ]; then
    kv_stop_after_tick tmux -L "$SOCK" send-keys -t mon C-c || fail "no periodic STATS line"
  else
    kv_stop_after_tick kill -TERM "$(cat "$WORK/pid")" || fail "no periodic STATS line"
  fi
  wait_for 15 test -s "$WORK/rc" || fail "no exit after $how"
  [ "$(cat "$WORK/rc")" = 0 ] || fail "exit status $(cat "$WORK/rc") after $how"
  wait_for 5 shows '^EXIT=0' || fail "shell prompt did not come back"
  # The shell prints the terminal's settings just after the status line: wait for them.
  restored() { local a; a=$(grep -A1 "^EXIT=" <<< "$(screen)"); grep -qw icanon <<< "$a" && grep -qw echo <<< "$a"; }
  wait_for 3 restored || fail "terminal not restored: $(screen | grep -A1 "^EXIT=")"
  shows "STTP Messages" && fail "dashboard left on the screen"
  local final
  final=$(kv_final_stats) || fail "no STATS line written at shutdown after $how"
  [ "$(field dataPackets "$final")" -ge "$(field dataPackets "$(grep ' STATS ' "$LOG" | sed -n "${KV_STATS_BEFORE}p")")" ] ||
    fail "the shutdown STATS line counts less than the one before: $final"
  kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
  echo "stopped by $how: status 0, terminal restored, no XDP left; at shutdown: $final"
}

case "$SCEN" in
  compact11 | compact17 | tssc)
    start_monitor
    opts=(--format "$SCEN" --rate 40 --points 8 --extras-every 25)
    [ "$SCEN" = tssc ] && opts+=(--cache-index alt --points 50)
    start_sim 5 "${opts[@]}"
    check_latency green
    wait_sim
    check_screen
    check_counts
    if [ "$SCEN" = compact17 ]; then stop_and_check sigterm; else stop_and_check ctrl-c; fi
    ;;
  lag)
    start_monitor
    start_sim 4 --format tssc --rate 30 --lag-ms 3000
    check_latency red
    wait_sim
    check_counts
    stop_and_check sigterm
    ;;
  midstream)
    # The monitor starts after the stream began: the direction's SYN is never seen, so
    # it is joined at the first message that starts a segment; the first packets say
    # the monitor joined between sequence starts until the publisher restarts its TSSC
    # sequence at 0, which anchors a fresh decoder.
    start_sim 20 --format tssc --points 200 --burst --reset-every 4000
    sleep 2
    start_monitor
    wait_for 20 shows 'TSSC joined between sequence starts' ||
      fail "no joined-between-sequence-starts note"
    check_latency green
    wait_sim
    stop_and_check ctrl-c
    ;;
  join)
    # Started 5 s into a live compact stream: no SYN is seen, yet the first latency
    # comes within seconds and reads the real lag, not the time the monitor was away.
    start_sim 20 --format compact17 --rate 30 --points 8 --lag-ms 200
    sleep 5
    start_monitor
    check_latency green
    eight() { [ "$(grep -c ' latency=' "$LOG" 2>/dev/null)" -ge 8 ]; }
    wait_for 15 eight || fail "fewer than 8 latency samples: $(grep -c ' latency=' "$LOG")"
    samples_near 0.2 0.15 8
    shows 'unexpected success code' && fail "a false frame reached the message pane"
    wait_sim
    stop_and_check ctrl-c
    ;;
  two-tssc | two-compact11)
    # Two publishers on the watched port at once, each with its own TSSC sequences
    # or, in compact form, its own base times (the second's lie 20 s further back):
    # every sample valid and near the common lag, and the pane names the publisher.
    fmt=tssc opts=()
    [ "$SCEN" = two-compact11 ] && fmt=compact11
    [ "$SCEN" = two-tssc ] && opts=(--cache-index alt --points 30)
    start_monitor
    start_sim 12 --format "$fmt" --rate 30 --lag-ms 300 "${opts[@]}"
    start_second 11 --format "$fmt" --rate 25 --lag-ms 300 --base-lead-ms 20000 "${opts[@]}"
    named() { local t; t=$(screen); grep -Eq "\(n=[0-9]+, meas [0-9:.]+\)  ($PUB_IP|$PUB2_IP):$PORT" <<< "$t"; }
    wait_for 8 named || fail "the latency pane does not name the publisher"
    wait_sim
    wait_second
    samples_near 0.3 0.15 12
    want_data=$(( $(json_pub 'd["dataPackets"]') + $(json 'd["dataPackets"]' "$WORK/pub2.json") ))
    got() { [ "$(field dataPackets "$(last_stats)")" = "$want_data" ]; }
    wait_for 8 got || fail "dataPackets $(field dataPackets "$(last_stats)"), publishers sent $want_data"
    stop_and_check sigterm
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
echo "PASS [$SCEN]"
