#!/usr/bin/env bash
# The metrics endpoint end to end: the real monitor watching the simulator's traffic
# across a veth pair, scraped every second by a real Prometheus server in the
# monitor's namespace (its own loopback, its own storage), and checked through
# Prometheus' query API against what the simulator sent.
#
#   metrics_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios:
#   headless   --headless --metrics, no terminal at all; a scraper that stalls; the
#              figures in Prometheus; promtool on a scrape and on the shipped rules;
#              SIGTERM ends it with status 0 and nothing attached
#   dashboard  the dashboard under tmux with --metrics: the same figures as the
#              screen and the debug log; Ctrl-C ends it as usual
#   badinput   malformed --metrics values, a metrics port already in use: status 1,
#              a clear message, nothing attached
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165
MPORT=9165
LAG_MS=300
RATE=30

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvM root bpf tmux python3 curl
kv_e2e_need prometheus promtool
# Prometheus ends on SIGTERM (through timeout, which passes it on) and writes its
# storage on the way out; the trap's SIGKILL comes after.
kv_on_exit '[ -n "${PROMPID:-}" ] && kill -TERM "$PROMPID" 2>/dev/null && wait "$PROMPID" 2>/dev/null'

kv_e2e_pair
in_mon() { kv_in_ns "$P-mon" "$@"; }

# A Prometheus server in the monitor's namespace, scraping the endpoint every second;
# it ends with the test (and on its own after two minutes at most).
start_prometheus() {
  cat > "$WORK/prom.yml" <<EOC
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: kestrova
    static_configs:
      - targets: ['127.0.0.1:$MPORT']
EOC
  ip netns exec "$P-mon" timeout 120 prometheus --config.file="$WORK/prom.yml" --storage.tsdb.path="$WORK/tsdb" \
    --web.listen-address=127.0.0.1:9090 --log.level=warn > /dev/null 2> "$WORK/prom.err" &
  PROMPID=$!
  kv_track "$PROMPID"
  wait_for 20 in_mon curl -sf --max-time 2 http://127.0.0.1:9090/-/ready -o /dev/null || fail "prometheus did not come up"
}

# promql EXPR: the value of the query's first result ("" when it has none).
promql() {
  in_mon curl -sf --max-time 5 http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" |
    python3 -c 'import json,sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")'
}
promql_raw() { in_mon curl -sf --max-time 5 http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1"; }
# Prometheus takes its first targets some seconds after it is ready: traffic starts
# once it scrapes, so the rate windows below hold only samples of steady traffic.
wait_scraping() {
  scraping() { [ "$(promql 'up{job="kestrova"}')" = 1 ]; }
  wait_for 20 scraping || fail "prometheus does not scrape the endpoint"
}

# The figures of the one connection, through Prometheus, while the simulator sends.
check_prometheus_figures() {
  local lat rate drops q50
  lat=$(promql 'kestrova_connection_last_latency_seconds')
  near "$lat" "$LAG_MS/1000" 0.1 || fail "latency gauge $lat, want ${LAG_MS} ms +- 100 ms"
  rate=$(promql 'sum(rate(kestrova_connection_data_packets_total[10s]))')
  near "$rate" "$RATE" "$RATE*0.2" || fail "data packet rate $rate/s, the simulator sends $RATE/s: $(promql_raw 'kestrova_connection_data_packets_total[12s]')"
  drops=$(promql 'kestrova_ring_dropped_records_total')
  [ "$drops" = 0 ] || fail "ring drops: '$drops'"
  q50=$(promql 'histogram_quantile(0.5, sum by (le) (rate(kestrova_connection_latency_seconds_bucket[10s])))')
  near "$q50" 0.375 0.125 || fail "median latency from the histogram $q50, want within its 0.25-0.5 s bucket"
  [ "$(promql 'kestrova_connection_latency_valid{reason="none"}')" = 1 ] || fail "latency not valid"
  [ "$(promql 'up{job="kestrova"}')" = 1 ] || fail "target not up"
  echo "prometheus: latency ${lat}s, ${rate} data packets/s, median ${q50}s, ring drops 0"
}

# After the simulator ended: the per-connection and process counts are what it sent.
check_final_counts() {
  local want_data pubsel got
  want_data=$(json_pub 'd["dataPackets"]')
  pubsel="publisher=\"$PUB_IP:$PORT\""
  agree() { [ "$(metric "kestrova_connection_data_packets_total{$pubsel")" = "$want_data" ]; }
  wait_for 8 agree || fail "connection data packets $(metric "kestrova_connection_data_packets_total{$pubsel"), sent $want_data"
  got=$(metric kestrova_data_packets_total)
  [ "$got" = "$want_data" ] || fail "process data packets $got, sent $want_data"
  [ "$(metric 'kestrova_control_messages_total{response="update_base_times"}')" -ge 1 ] || fail "no base times counted"
  [ "$(metric 'kestrova_control_messages_total{response="other"}')" = 0 ] || fail "unknown responses counted"
  [ "$(metric 'kestrova_tssc_decode_errors_total{kind="decode_error"}')" = 0 ] || fail "decode errors"
  closed() { local t; t=$(scrape) && [ "$(first_sample "$t" "kestrova_connection_state{$pubsel,subscriber=")" != "" ] &&
             matches "$(grep "kestrova_connection_state{$pubsel" <<< "$t")" 'state="closed"} 1'; }
  wait_for 8 closed || fail "connection not closed: $(scrape | grep "kestrova_connection_state{")"
  echo "counts agree with the simulator: $want_data data packets; the connection reads closed"
}

case "$SCEN" in
  headless)
    rm -f "$LOG"
    start_prometheus
    # No terminal at all: new session, standard input from /dev/null.
    ip netns exec "$P-mon" setsid env KV_DEBUG=1 KV_DEBUG_LOG="$LOG" "$BIN" --headless --metrics "$MPORT" "$PORT" < /dev/null > "$WORK/mon.out" 2> "$WORK/mon.err" &
    MONPID=$!
    kv_track "$MONPID"
    # The endpoint comes up first, the capture after it.
    wait_for 20 grep -qs "^Attached XDP to ${P}0$" "$WORK/mon.out" || fail "start-up lines missing"
    grep -q "^Set filtered port to: $PORT$" "$WORK/mon.out" || fail "start-up lines missing"
    scrape > /dev/null || fail "no metrics endpoint"
    wait_scraping

    start_sim 20 --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    # A scraper that connects, sends half a request and never reads.
    ip netns exec "$P-mon" python3 -c "
import socket, time
s = socket.create_connection(('127.0.0.1', $MPORT))
s.sendall(b'GET /metr')
time.sleep(60)" &
    STALLPID=$!
    kv_track "$STALLPID"
    sleep 3
    a=$(metric kestrova_data_packets_total)
    sleep 2
    b=$(metric kestrova_data_packets_total)
    [ -n "$a" ] && [ -n "$b" ] && [ "$b" -gt "$a" ] || fail "counters stand still while a scraper stalls ($a -> $b)"
    echo "a stalled scraper: counters keep moving ($a -> $b), other scrapes answered"

    sleep 8
    check_prometheus_figures
    scrape > "$WORK/scrape.txt" || fail "scrape failed"
    promtool check metrics < "$WORK/scrape.txt" || fail "promtool check metrics: $(promtool check metrics < "$WORK/scrape.txt" 2>&1 | head -5)"
    (cd "$ROOT/contrib/prometheus" && promtool check rules kestrova-rules.yml && promtool test rules kestrova-rules.test.yml) > "$WORK/rules.out" 2>&1 ||
      fail "shipped rules: $(cat "$WORK/rules.out")"
    echo "promtool: scrape and shipped rules pass"

    wait_sim
    check_final_counts
    n=$(grep -c ' latency=' "$LOG" 2>/dev/null)
    [ "${n:-0}" -ge 5 ] || fail "debug log has ${n:-0} latency lines in headless mode"

    kill -TERM "$MONPID"
    wait "$MONPID"
    rc=$?
    MONPID=
    [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
    scrape > /dev/null && fail "endpoint still answers after exit"
    grep -q $'\e' "$WORK/mon.out" "$WORK/mon.err" && fail "terminal control sequences in headless output"
    echo "headless: SIGTERM -> status 0, no XDP left, endpoint closed, no terminal output"
    ;;

  dashboard)
    rm -f "$LOG"
    start_prometheus
    kv_start_monitor_with "--metrics $MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" ||
      fail "monitor did not come up (step $?: tmux, start, dashboard)"
    wait_scraping
    start_sim 15 --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    sleep 12
    check_prometheus_figures
    # The screen shows the same latency as the endpoint.
    lat=$(metric kestrova_connection_last_latency_seconds)
    sc=$(screen)
    shown=$(grep -o '[0-9]\+\.[0-9]\{3\} s  (n=' <<< "$sc" | head -n 1 | cut -d' ' -f1)
    near "$shown" "$lat" 0.05 || fail "screen shows latency '$shown', endpoint $lat"
    wait_sim
    check_final_counts
    want=$(json_pub 'd["dataPackets"]')
    logged() { matches "$(grep ' STATS ' "$LOG")" " dataPackets=$want\$"; }
    wait_for 5 logged || fail "debug log disagrees: $(last_stats)"
    stop_by_ctrl_c
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
    echo "dashboard with metrics: same figures on screen, endpoint and debug log; Ctrl-C -> status 0"
    ;;

  badinput)
    for v in "localhost:$MPORT" "0" "65536" "1.2.3.4" "[::1]" "::1:$MPORT" "$MPORT/x"; do
      out=$(in_mon "$BIN" --metrics "$v" "$PORT" 2>&1 < /dev/null)
      rc=$?
      [ "$rc" = 1 ] || fail "--metrics '$v': status $rc"
      grep -qF "invalid --metrics value \"$v\"" <<< "$out" || fail "--metrics '$v': $out"
      grep -qF "(see '$BIN --help')" <<< "$out" || fail "--metrics '$v': no pointer to the help: $out"
      grep -q "Attached XDP" <<< "$out" && fail "--metrics '$v' attached"
    done
    out=$(in_mon "$BIN" --metrics 2>&1 < /dev/null); [ $? = 1 ] && grep -q -- "--metrics needs a value" <<< "$out" || fail "missing value: $out"
    out=$(in_mon "$BIN" --metric "$MPORT" "$PORT" 2>&1 < /dev/null); [ $? = 1 ] && grep -q "unknown option: --metric " <<< "$out" || fail "unknown option: $out"
    echo "malformed values: status 1, the value named, the help pointed to, nothing attached"

    # The metrics port held by another program in the monitor's namespace.
    ip netns exec "$P-mon" python3 -c "
import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $MPORT)); s.listen(1)
print('held', flush=True); time.sleep(60)" > "$WORK/hold.out" &
    HOLDPID=$!
    kv_track "$HOLDPID"
    wait_for 10 grep -qs held "$WORK/hold.out" || fail "could not hold the port"
    out=$(in_mon timeout 20 "$BIN" --headless --metrics "$MPORT" "$PORT" 2>&1 < /dev/null)
    rc=$?
    [ "$rc" = 1 ] || fail "port in use: status $rc: $out"
    grep -q "metrics endpoint 127.0.0.1:$MPORT: Address already in use" <<< "$out" || fail "port in use: $out"
    grep -q -e "Set filtered port" -e "Attached XDP" <<< "$out" && fail "port in use, yet the capture started: $out"
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP attached after a failed start"
    echo "metrics port in use: status 1, '$(grep -o 'metrics endpoint.*' <<< "$out")', nothing attached"
    ;;
  *)
    echo "unknown scenario $SCEN"; exit 2 ;;
esac
echo "PASS [$SCEN]"
