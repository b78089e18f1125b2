#!/usr/bin/env bash
# Only its owner ends or moves a stream: segments forged with a real TSSC connection's
# own endpoints, from the publisher's side of the link, must neither end it, nor take
# it over, nor blind the monitor to it. The monitor runs headless with its metrics
# endpoint in namespace kvSo-mon, a real TSSC publisher (50 data packets/s, 300 ms lag)
# in kvSo-peer and its subscriber in kvSo-mon; the monitor sees only the publisher's
# direction (the reverse direction's ACKs leave, unseen), so the stream's window comes
# from its own progress. Each scenario forges mid-stream and checks: the connection
# stays open and its data packet count never falls back while the stream runs; every
# data packet counted, every one with a latency; every pane sample within 0.25 s of
# the lag; no TSSC decoding failure; and the forged segments that lay outside the
# stream's window counted as such.
#
#   stream_owner_e2e.sh SCENARIO BIN SIM ROOT HOSTILE
#     forged-fin    a FIN 5,000 below and a FIN 2^31 - 1 ahead of the stream's place
#     syn-takeover  a SYN with a fresh ISN and at once one byte at its ISN + 1
#     far-ahead     one byte 2^31 - 1,024 ahead of the stream's place
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4 HOSTILE=$5
PORT=7165
MPORT=9174
LAG=0.3
RATE=50

case "$SCEN" in
  forged-fin) KIND=fin ;;
  syn-takeover) KIND=syn-data ;;
  far-ahead) KIND=far-ahead ;;
  *) echo "unknown scenario $SCEN"; exit 2 ;;
esac

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvSo root bpf curl python3

kv_e2e_pair
CONN="{publisher=\"$PUB_IP:$PORT\""
rm -f "$LOG"

ip netns exec "$P-mon" env KV_DEBUG=1 KV_DEBUG_LOG="$LOG" "$BIN" --headless --metrics "127.0.0.1:$MPORT" "$PORT" \
  < /dev/null > "$WORK/mon.out" 2> "$WORK/mon.err" &
MONPID=$!
kv_track "$MONPID"
wait_for 20 grep -qs "^Attached XDP to ${P}0$" "$WORK/mon.out" || fail "monitor did not start"
wait_for 5 scrape > /dev/null || fail "no metrics endpoint"

# The real connection: 10 s of data packets, its subscriber staying 3 s longer.
ip netns exec "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --format tssc --rate "$RATE" --points 20 \
  --lag-ms 300 --duration 10 > "$WORK/pub.json" 2> "$WORK/pub.err" &
PUBPID=$!
kv_track $!
wait_for 5 kv_listening "$P-peer" "$PORT" || fail "the publisher does not listen"
LOGFROM=$(wc -l < "$LOG" 2>/dev/null || echo 0)
ip netns exec "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration 13 > "$WORK/sub.json" 2> "$WORK/sub.err" &
SUBPID=$!
kv_track $!

# Measured and open before the forgery.
state_open() { local t; t=$(scrape) && matches "$t" "^kestrova_connection_state$CONN.*state=\"open\"} 1\$"; }
counting() { [ "$(metric "kestrova_connection_data_packets_total$CONN")" -gt 20 ] 2>/dev/null; }
wait_for 10 state_open || fail "the connection never showed as open"
wait_for 10 counting || fail "the connection's data packets were never counted"

ip netns exec "$P-peer" "$HOSTILE" forge "${P}1" "$PUB_IP" "$PORT" 1 1 "$KIND" > "$WORK/hostile.json" 2> "$WORK/hostile.err" ||
  fail "forger failed: $(cat "$WORK/hostile.err")"
echo "forged: $(cat "$WORK/hostile.json")"

# For 3 s after the forgery (beyond the 1 s gap wait that used to skip to a forged
# segment), while the stream runs: open, and its count only ever grows.
# The window is timed, not counted in reads: on a loaded machine a scrape takes longer,
# and the stream must still be running at the last one.
prev=0
until_ns=$(( $(date +%s%N) + 3000000000 ))
while [ "$(date +%s%N)" -lt "$until_ns" ]; do
  t=$(scrape) || fail "scrape failed"
  matches "$t" "^kestrova_connection_state$CONN.*state=\"open\"} 1\$" || fail "the connection no longer reads open"
  n=$(first_sample "$t" "kestrova_connection_data_packets_total$CONN")
  [ "${n:-0}" -ge "$prev" ] || fail "the data packet count fell from $prev to ${n:-none}: the series restarted"
  prev=${n:-0}
  sleep 0.25
done
wait "$PUBPID" || fail "publisher failed: $(cat "$WORK/pub.err")"
wait "$SUBPID"
want=$(json 'd["dataPackets"]' "$WORK/pub.json")
counted() { [ "$(metric "kestrova_connection_data_packets_total$CONN")" = "$want" ]; }
wait_for 8 counted || fail "data packets $(metric "kestrova_connection_data_packets_total$CONN"), the publisher sent $want"
t=$(scrape) || fail "scrape failed"
count=$(first_sample "$t" "kestrova_connection_latency_seconds_count$CONN")
sum=$(first_sample "$t" "kestrova_connection_latency_seconds_sum$CONN")
[ "$count" = "$want" ] || fail "$count of $want data packets gave a latency"
mean=$(python3 -c "print(f'{$sum / $count:.3f}')")
python3 -c "import sys; sys.exit(0 if abs($mean - $LAG) < 0.1 else 1)" || fail "mean latency $mean s, lag $LAG s"
for kind in out_of_sequence decode_error decode_panic; do
  v=$(first_sample "$t" "kestrova_tssc_decode_errors_total{kind=\"$kind\"")
  [ "$v" = 0 ] || fail "TSSC $kind: $v"
done
# The pane's samples since the real connection started (the debug log's latency
# lines): every one valid and within 0.25 s of the lag.
KV_LOG_FROM=$LOGFROM samples_near "$LAG" 0.25 5
oow=$(first_sample "$t" "kestrova_connection_out_of_window_segments_total$CONN")
[ "${oow:-0}" -ge 1 ] || fail "the forged segment outside the window was not counted (out of window: ${oow:-none})"
echo "real connection: $want of $want data packets counted, all with a latency (mean $mean s), open throughout; out of window: $oow"

kill -TERM "$MONPID"
wait_for 10 sh -c "! kill -0 $MONPID 2>/dev/null" || fail "monitor did not stop"
wait "$MONPID"
rc=$?
MONPID=
[ "$rc" = 0 ] || fail "monitor exit status $rc"
echo "PASS [$SCEN]"
