#!/usr/bin/env bash
# Forged directions are cheap; a real stream's standing must not be. Beside a real
# TSSC connection (50 data packets/s, 300 ms lag, publisher in kvEv-peer, subscriber
# in kvEv-mon), a flood of forged directions from 10.77.0.0/16 must neither keep the
# real connection out of the connection table nor push it out of the reassembler.
#
#   evidence_e2e.sh SCENARIO BIN SIM ROOT FLOOD
#     tls-flood   4,200 forged TLS directions in 3 s (a SYN and a ClientHello in two
#                 segments each, from the watched port, no endpoint behind them),
#                 then the real connection: it gets its series in /metrics and its
#                 row in the connections view within a few seconds, every data packet
#                 counted and every latency near the lag; no forged direction gets a
#                 series
#     joined-rank the monitor starts after the real connection, so it joins the TSSC
#                 stream between two sequence starts and can decode none of it; then
#                 18,000 forged directions of a SYN and a NoOp each (more than the
#                 reassembler keeps): the joined stream keeps its place, every data
#                 packet since the join counted on its one series, still open
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4 FLOOD=$5
PORT=7165
MPORT=9181
LAG=0.3

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvEv root bpf tmux curl python3

kv_e2e_pair
CONN="{publisher=\"$PUB_IP:$PORT\""

start_monitor() {
  rm -f "$LOG"
  kv_start_monitor_with "--metrics 127.0.0.1:$MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" "$WORK/mon.err" ||
    fail "monitor did not start ($?): $(cat "$WORK/mon.err" 2>/dev/null)"
  wait_for 5 scrape > /dev/null || fail "no metrics endpoint"
}
# start_stream SECONDS: the real connection; its subscriber stays 3 s longer.
start_stream() {
  kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --format tssc --rate 50 --points 20 \
    --lag-ms 300 --duration "$1" > "$WORK/pub.json" 2> "$WORK/pub.err" &
  PUBPID=$!
  kv_track $!
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration $(($1 + 3)) > "$WORK/sub.json" 2> "$WORK/sub.err" &
  SUBPID=$!
  kv_track $!
}
# flood ARGS...: the generator in the peer namespace, waited for.
flood() {
  kv_in_ns "$P-peer" "$FLOOD" "$@" > "$WORK/flood.json" 2> "$WORK/flood.err" || fail "flood generator failed"
  echo "flood: $(cat "$WORK/flood.json")"
}
wait_stream() {
  wait "$PUBPID" || fail "publisher failed: $(cat "$WORK/pub.err")"
  wait "$SUBPID" || fail "subscriber failed: $(cat "$WORK/sub.err")"
}
# No forged direction (10.77.x.y) has a series of its own.
no_forged_series() {
  local t n
  t=$(scrape) || fail "scrape failed"
  n=$(grep -c '^kestrova_connection_[a-z_]*{publisher="10\.77\.' <<< "$t")
  [ "$n" = 0 ] || fail "$n series of forged directions: $(grep -m3 '^kestrova_connection_[a-z_]*{publisher="10\.77\.' <<< "$t")"
}
state_open() { local t; t=$(scrape) && [ "$(awk -v k="kestrova_connection_state$CONN" 'index($0, k) == 1 && /state="open"/ { print $NF; exit }' <<< "$t")" = 1 ]; }

case "$SCEN" in
  tls-flood)
    start_monitor
    flood --kind tls --from-port "$MON_IP" "$PORT" 4200 1400
    # The monitor took the forged handshakes in (their ClientHello bytes, 52 each, are
    # stream bytes); half of them is far more than the table's share for TLS.
    took() { [ "$(metric kestrova_stream_bytes_total)" -ge $((4200 * 26)) ]; }
    wait_for 10 took || fail "only $(metric kestrova_stream_bytes_total) stream bytes of the forged handshakes"
    start_stream 8
    shown() { [ -n "$(metric "kestrova_connection_data_packets_total$CONN")" ]; }
    wait_for 8 shown || fail "the real connection has no series 8 s after it started"
    tmux -L "$SOCK" send-keys -t mon c
    listed() { matches "$(screen -J)" -F "$PUB_IP:$PORT"; }
    wait_for 5 listed || fail "the real connection is not in the connections view"
    state_open || fail "the real connection is not open"
    wait_stream
    want=$(json 'd["dataPackets"]' "$WORK/pub.json")
    counted() { [ "$(metric "kestrova_connection_data_packets_total$CONN")" = "$want" ]; }
    wait_for 8 counted || fail "data packets $(metric "kestrova_connection_data_packets_total$CONN"), the publisher sent $want"
    count=$(metric "kestrova_connection_latency_seconds_count$CONN")
    [ "$count" = "$want" ] || fail "$count of $want data packets gave a latency"
    sum=$(metric "kestrova_connection_latency_seconds_sum$CONN")
    mean=$(python3 -c "print(f'{$sum / $count:.3f}')")
    python3 -c "import sys; sys.exit(0 if abs($mean - $LAG) < 0.1 else 1)" || fail "mean latency $mean s, lag $LAG s"
    samples_near "$LAG" 0.25 5
    no_forged_series
    echo "real connection after 4,200 forged TLS directions: listed and in /metrics, $want of $want data packets counted, all with a latency (mean $mean s); no forged direction has a series"
    ;;
  joined-rank)
    start_stream 20
    # The monitor starts once the stream is under way: it joins the TSSC sequence
    # after its start and decodes nothing until the next one (which never comes).
    sleep 2
    start_monitor
    shown() { [ -n "$(metric "kestrova_connection_data_packets_total$CONN")" ]; }
    wait_for 8 shown || fail "the joined connection has no series"
    before=$(metric "kestrova_connection_data_packets_total$CONN")
    flood --kind syn-noop "$MON_IP" "$PORT" 18000 4000
    evicted=$(metric kestrova_tcp_directions_evicted_total)
    [ "${evicted:-0}" -ge 400 ] || fail "only ${evicted:-0} directions evicted: the flood did not pass the reassembler's limit"
    state_open || fail "the joined connection is no longer open after the flood"
    wait_stream
    all() { [ "$(metric kestrova_data_packets_total)" = "$(metric "kestrova_connection_data_packets_total$CONN")" ]; }
    # Every data packet the monitor saw is the real stream's (the flood carries none):
    # all of them on its one series means it was never pushed out and rejoined.
    wait_for 5 all || fail "the connection counted $(metric "kestrova_connection_data_packets_total$CONN") of the $(metric kestrova_data_packets_total) data packets seen: it was pushed out"
    got=$(metric "kestrova_connection_data_packets_total$CONN")
    sent=$(json 'd["dataPackets"]' "$WORK/pub.json")
    # Joined 2 to 4 s into 20 s at 50/s: at least the last 14 s of packets.
    [ "$got" -ge 700 ] && [ "$got" -le "$sent" ] || fail "$got data packets counted of $sent sent"
    n=$(grep -c "^kestrova_connection_data_packets_total$CONN" <<< "$(scrape)")
    [ "$n" = 1 ] || fail "$n series for the one connection"
    no_forged_series
    echo "joined TSSC stream under 18,000 forged SYN + NoOp directions ($evicted evicted): $before data packets before the flood, $got of the $sent sent counted on its one series, open throughout"
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
stop_by_ctrl_c
kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached"
echo "PASS [$SCEN]"
