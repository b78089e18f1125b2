#!/usr/bin/env bash
# Per-signal figures end to end: the real monitor watching the simulator's traffic
# across a veth pair, its dashboard under tmux and its metrics endpoint.
#
#   signals_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios:
#   faults  one publisher whose signal 1 lags 2 s more than the others, signal 2 skips
#           every tenth packet, signal 3 carries state flags and signal 4 stops after
#           5 s: the signals view at 200x50 and at 80x24 lists 4 as stale and 1 first
#           among the rest about 2 s later; the key brings the dashboard back exactly;
#           /metrics has the aggregates and both signals among the ten worst, passes
#           promtool, and the shipped signal alert rules pass their tests
#   two     two publishers (0.3 s and 1.2 s lag) at 80x24: a one-line banner, the
#           panes below it taller, and the latency pane naming the publisher of each
#           sample
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165
MPORT=9165

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvG root bpf tmux python3 curl
size() { tmux -L "$SOCK" resize-window -t mon -x "$1" -y "$2"; }

kv_e2e_pair


# The table's row of one signal (the screen's line with the ID in the SIGNAL column).
row_of() { local t; t=$(screen); grep -E "^[│|] *$PUB_IP:$PORT +$1 " <<< "$t" | head -n 1; }
# The latency (seconds) in a row.
latency_in() { grep -oE '[0-9]+\.[0-9]{3} s' <<< "$1" | head -1 | cut -d' ' -f1; }

# check_signals_view W H: the signals view as it is on screen now.
check_signals_view() {
  local w=$1 h=$2 rows first late r other
  ready() { shows "CONNECTION" && matches "$(row_of 4)" stale; }
  wait_for 8 ready || fail "${w}x$h: no stale row for signal 4"
  rows=$(grep -E "^[│|] *$PUB_IP:$PORT +[0-9]+ " <<< "$(screen)")
  [ "$(wc -l <<< "$rows")" = 10 ] || fail "${w}x$h: want 10 signal rows: $rows"
  first=$(head -1 <<< "$rows")
  grep -Eq " 4 .* stale" <<< "$first" || fail "${w}x$h: the stopped signal is not first: $first"
  late=$(sed -n 2p <<< "$rows")
  grep -Eq "^[│|] *$PUB_IP:$PORT +1 " <<< "$late" || fail "${w}x$h: the late signal is not first among the rest: $late"
  near "$(latency_in "$late")" 2.3 0.3 || fail "${w}x$h: late signal latency $(latency_in "$late"), want about 2.3 s"
  for id in 2 3 5; do
    r=$(row_of "$id")
    other=$(latency_in "$r")
    near "$other" 0.3 0.25 || fail "${w}x$h: signal $id latency $other, want about 0.3 s"
    grep -q stale <<< "$r" && fail "${w}x$h: signal $id is stale: $r"
  done
  # Signal 2 misses one measurement in ten; signal 3 carries flags 0x5. With the
  # signals' names beside their IDs, a narrow screen gives up the BACK and FLAGS
  # columns first: MISS% is then the column before STATE.
  r=$(row_of 2)
  if matches "$(screen)" -E "MISS% +BACK +FLAGS"; then
    python3 -c "import re,sys; m=re.search(r' (\d+\.\d) +\d+ +(-|0x[0-9A-F]+) ', sys.argv[1]); sys.exit(0 if m and 7 <= float(m.group(1)) <= 13 else 1)" "$r" ||
      fail "${w}x$h: signal 2 should miss about 10%: $r"
    grep -q " 0x5 " <<< "$(row_of 3)" || fail "${w}x$h: signal 3 flags: $(row_of 3)"
  else
    python3 -c "import re,sys; m=re.search(r' (\d+\.\d) +(ok|stale) *[│|]$', sys.argv[1]); sys.exit(0 if m and 7 <= float(m.group(1)) <= 13 else 1)" "$r" ||
      fail "${w}x$h: signal 2 should miss about 10%: $r"
  fi
  # Nothing cut: every row ends in its STATE column.
  matches "$(grep -Ev " (ok|stale) *[│|]$" <<< "$rows")" . && fail "${w}x$h: rows cut: $rows"
  matches "$(screen_e)" -E $'\e\\[([0-9;]*;)?31(;[0-9;]*)?m2\\.[0-9]{3}' ||
    fail "${w}x$h: the late latency is not red: $(screen_e | grep -a ' 1 ' | cat -v | head -2)"
  echo "${w}x$h: signals view lists 4 stale, then 1 at $(latency_in "$late") s"
}

case "$SCEN" in
  faults)
    kv_start_monitor_with "--metrics $MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" ||
      fail "monitor did not come up (step $?: tmux, start, dashboard)"
    start_sim 14 --format tssc --rate 30 --points 10 --lag-ms 300 --late-signal 1:2000 --skip-signal 2:10 \
      --flag-signal 3:5 --stop-signal 4:5000
    # Signal 4 stops 5 s in and is stale three intervals later: the view is checked once
    # it lists 4 as stale (check_signals_view waits for that) and the stream has run
    # long enough for signal 1's late figures to count.
    running() { [ "$(first_sample "$(scrape)" kestrova_data_packets_total)" -ge 180 ] 2>/dev/null; }
    wait_for 15 running || fail "the stream did not run 6 s"
    # The metrics are taken now, while the stream runs, once they list signal 4 as stale:
    # the views below take their time on a loaded machine, and a connection that has
    # ended has no signals.
    stale4() { SCRAPED=$(scrape) && matches "$SCRAPED" -E "^kestrova_signal_stale[{]publisher=\"$PUB_IP:$PORT\",[^}]*signal=\"4\"[}] 1\$"; }
    wait_for 8 stale4 || fail "/metrics never lists signal 4 as stale: $(grep '^kestrova_signal_stale' <<< "$SCRAPED")"
    printf '%s\n' "$SCRAPED" > "$WORK/scrape.txt"
    keys s
    check_signals_view 200 50
    size 80 24
    check_signals_view 80 24

    # The metrics: aggregates per direction, and both signals among the ten worst.
    ps="publisher=\"$PUB_IP:$PORT\""
    python3 - "$WORK/scrape.txt" "$ps" <<'EOF' || fail "metrics: $(grep -E '^kestrova_(connection_signals|connection_measurements|signal_)' "$WORK/scrape.txt" | head -40)"
import re, sys
text = open(sys.argv[1]).read()
ps = sys.argv[2]
def val(name, extra=""):
    for line in text.splitlines():
        if line.startswith(name + "{") and ps in line and extra in line:
            return float(line.rsplit(" ", 1)[1])
    raise SystemExit("missing %s %s" % (name, extra))
assert val("kestrova_connection_signals") == 10, "signals"
assert val("kestrova_connection_signals_stale") == 1, "stale"
assert val("kestrova_connection_measurements_missing_total") >= 5, "missing"
assert val("kestrova_connection_measurements_backwards_total") == 0, "backwards"
assert val("kestrova_connection_measurements_flagged_total") >= 100, "flagged"
assert val("kestrova_connection_measurements_flagged_by_bit_total", 'bit="0"') >= 100, "bit 0"
assert val("kestrova_connection_measurements_flagged_by_bit_total", 'bit="2"') >= 100, "bit 2"
assert val("kestrova_signal_stale", 'signal="4"') == 1, "signal 4 stale"
assert val("kestrova_signal_stale", 'signal="1"') == 0, "signal 1 not stale"
assert abs(val("kestrova_signal_latency_seconds", 'signal="1"') - 2.3) < 0.3, "signal 1 latency"
assert abs(val("kestrova_signal_latency_seconds", 'signal="2"') - 0.3) < 0.25, "signal 2 latency"
n = sum(1 for l in text.splitlines() if l.startswith("kestrova_signal_latency_seconds{"))
assert n == 10, "ten worst, got %d" % n
EOF
    echo "metrics: aggregates and the two signals among the ten worst"
    if command -v promtool >/dev/null; then
      promtool check metrics < "$WORK/scrape.txt" > "$WORK/promtool.out" 2>&1 || fail "promtool check metrics: $(head -5 "$WORK/promtool.out")"
      (cd "$ROOT/contrib/prometheus" && promtool check rules kestrova-signal-rules.yml && promtool test rules kestrova-signal-rules.test.yml) > "$WORK/rules.out" 2>&1 ||
        fail "signal rules: $(tail -15 "$WORK/rules.out")"
      echo "promtool: scrape and signal rules pass"
    else
      echo "promtool not installed: scrape and rules not checked by it"
    fi

    # Once the traffic has ended the screen holds still: the key brings the dashboard
    # back exactly as it was.
    wait "$PUBPID"; wait "$SUBPID"; PUBPID= SUBPID=
    keys s
    wait_for 5 shows 'STTP Messages' || fail "no dashboard after s"
    # The screen holds still once the traffic has ended and every pane drew it: two
    # readings 0.5 s apart alike.
    still() { local a; a=$(screen_e); sleep 0.5; [ "$(screen_e)" = "$a" ]; }
    wait_for 10 still || fail "the dashboard keeps changing after the traffic ended"
    before=$(screen_e)
    keys s
    wait_for 5 shows CONNECTION || fail "no signals view the second time"
    keys s
    same() { [ "$(screen_e)" = "$before" ]; }
    wait_for 5 same || fail "the dashboard came back changed"
    echo "the dashboard came back exactly"
    stop_by_ctrl_c
    ;;
  two)
    kv_start_monitor "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" || fail "monitor did not come up (step $?)"
    size 80 24
    start_sim 10 --format compact13 --rate 30 --lag-ms 300
    start_second 9 --format compact13 --rate 25 --lag-ms 1200 --base-lead-ms 20000
    # The banner is one line in its border; the panes below take the rows it gave up.
    compact() { local t; t=$(screen); matches "$(sed -n 2p <<< "$t")" 'Kestrova  Packet Parse' && matches "$(sed -n 10p <<< "$t")" "TCP Flow"; }
    wait_for 5 compact || fail "no one-line banner with the flow pane right under the small panes"
    # Every sample names its publisher within the pane, next to a latency that is its own.
    seen() {
      local line
      line=$(grep -oE "[0-9]+\.[0-9]{3} s  [0-9.]+:$PORT" <<< "$(screen)" | head -n 1)
      [ -n "$line" ] || return 1
      local want=x
      case "$line" in
        *" $PUB_IP:$PORT") near "${line%% s*}" 0.3 0.15 && want=a ;;
        *" $PUB2_IP:$PORT") near "${line%% s*}" 1.2 0.15 && want=b ;;
      esac
      if [ "$want" = x ]; then echo "x $line" >> "$WORK/seen"; else echo "$want" >> "$WORK/seen"; fi
      grep -q '^a' "$WORK/seen" 2>/dev/null && grep -q '^b' "$WORK/seen" 2>/dev/null
    }
    wait_for 8 seen || fail "the latency pane did not name both publishers with their own latency: $(sort "$WORK/seen" 2>/dev/null | uniq -c)"
    grep -q '^x' "$WORK/seen" && fail "a publisher with another's latency: $(grep '^x' "$WORK/seen" | head -2)"
    echo "the latency pane names each publisher with its own latency at 80x24"
    stop_by_ctrl_c
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
echo "PASS [$SCEN]"
