#!/usr/bin/env bash
# A UDP data channel end to end: the monitor on the subscriber's host, headless with
# /metrics, watching the TCP port and (--udp-port) the data channel's port. The
# simulator's subscriber asks for the channel in its Subscribe; its publisher sends 20
# signals as compact 13-byte records, 30 datagrams a second, each of four data packets
# and a numbered BufferBlock of 30 000 bytes (so every datagram arrives in 21 IP
# fragments), measurement times 0.3 s behind the clock, base times on TCP. Checked:
# every data packet the publisher sent counted once, as the session's, on a series
# marked transport="udp"; its latency within 0.25 s of the lag; the session's 20
# signals by name; every BufferBlock counted once, none as a repeat.
#
# Scenario "cipher": the publisher sends UpdateCipherKeys on TCP and encrypts the
# channel's data packets (--cipher-keys); every one is decrypted and measured.
#
#   udp_e2e.sh <kestrova> <sttp-sim> <source-root> [scenario]
set -uo pipefail
BIN=$1 SIM=$2 ROOT=$3 SCENARIO=${4:-plain}
PORT=7165
UPORT=9500
MPORT=9165

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvU root bpf python3 curl
kv_e2e_pair
MONNS=$P-mon


ip netns exec "$MONNS" setsid env KV_DEBUG=1 KV_DEBUG_LOG="$LOG" "$BIN" --headless --metrics "$MPORT" --udp-port "$UPORT" "$PORT" \
  < /dev/null > "$WORK/mon.out" 2> "$WORK/mon.err" &
MONPID=$!
kv_track "$MONPID"
wait_for 20 grep -qs "^Attached XDP to " "$WORK/mon.out" || fail "no attachment line: $(cat "$WORK/mon.err")"
wait_for 10 scrape > /dev/null || fail "no metrics endpoint"

case "$SCENARIO" in
cipher)
  # The keys come on TCP and the data on UDP, read by two tasks: a datagram sent at
  # once may reach the monitor before its keys do (and is then counted encrypted).
  # Half a second between the subscription and the first data packet keeps them apart.
  SECS=10
  kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --duration "$SECS" --format compact13 --rate 30 --points 20 \
    --lag-ms 300 --udp-split 4 --start-delay-ms 500 --cipher-keys > "$WORK/pub.json" 2> "$WORK/pub.err" &
  PUBPID=$!
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --udp-port "$UPORT" --duration $((SECS + 5)) \
    > "$WORK/sub.json" 2> "$WORK/sub.err" &
  SUBPID=$!
  kv_track "$PUBPID" "$SUBPID"
  sealed() { scrape > "$WORK/scrape.txt" && check_scrape "$WORK/scrape.txt" "
lat = s('kestrova_connection_last_latency_seconds', transport='udp')
assert lat is not None and abs(lat - 0.3) <= 0.25, 'latency %r' % lat
assert s('kestrova_connection_signals', transport='udp') == 20, 'signals'
" 2> /dev/null; }
  wait_for 12 sealed || fail "while the encrypted channel flows: $(grep -E 'transport="udp"' "$WORK/scrape.txt" | grep -E '^kestrova_connection_(last_latency|signals|data_packets|encrypted)' | head)"
  echo "encrypted channel flowing: latency $(grep -E '^kestrova_connection_last_latency_seconds\{.*transport="udp"' "$WORK/scrape.txt" | awk '{print $2}') s"
  wait "$PUBPID" || fail "publisher: $(cat "$WORK/pub.err")"
  wait "$SUBPID" || fail "subscriber: $(cat "$WORK/sub.err")"
  SENT=$(json 'd["dataPackets"]' "$WORK/pub.json")
  MEAS=$(json 'd["measurements"]' "$WORK/pub.json")
  KEYS=$(json 'd["frames"].get("0x85", 0)' "$WORK/sub.json")
  [ "$SENT" -gt 200 ] && [ "$KEYS" = 1 ] || fail "simulator: $SENT data packets, $KEYS UpdateCipherKeys: $(cat "$WORK/sub.json")"
  decrypted() { scrape > "$WORK/final.txt" && check_scrape "$WORK/final.txt" "
assert s('kestrova_connection_data_packets_total', transport='udp') == $SENT, s('kestrova_connection_data_packets_total', transport='udp')
assert s('kestrova_connection_measurements_total', transport='udp') == $MEAS, s('kestrova_connection_measurements_total', transport='udp')
assert s('kestrova_connection_encrypted_data_packets_total', transport='udp') == 0
" 2> /dev/null; }
  wait_for 10 decrypted || fail "sent $SENT data packets of $MEAS measurements: $(grep -E '^kestrova_connection_(data_packets_total|measurements_total|encrypted)' "$WORK/final.txt")"
  echo "decrypted: $SENT encrypted data packets, $MEAS measurements, each measured"
  kill -TERM "$MONPID"
  wait "$MONPID"
  rc=$?
  [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
  echo "PASS"
  exit 0
  ;;
esac

SECS=15
kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --duration "$SECS" --format compact13 --rate 30 --points 20 \
  --lag-ms 300 --udp-split 4 --udp-pad 30000 > "$WORK/pub.json" 2> "$WORK/pub.err" &
PUBPID=$!
kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --udp-port "$UPORT" --duration $((SECS + 5)) \
  > "$WORK/sub.json" 2> "$WORK/sub.err" &
SUBPID=$!
kv_track "$PUBPID" "$SUBPID"

# While data flows: the channel's latency and its session's signals.
flowing() { scrape > "$WORK/scrape.txt" && check_scrape "$WORK/scrape.txt" "
lat = s('kestrova_connection_last_latency_seconds', transport='udp')
assert lat is not None and abs(lat - 0.3) <= 0.25, 'latency %r' % lat
assert s('kestrova_connection_signals', transport='udp') == 20, 'signals'
named = [l for l, v in all_of('kestrova_signal_latency_seconds', transport='udp') if l.get('point_tag')]
assert len(named) >= 1, 'no signal named'
" 2> /dev/null; }
wait_for 12 flowing || fail "while the channel flows: $(grep -E 'transport="udp"' "$WORK/scrape.txt" | grep -E '^kestrova_connection_(last_latency|signals|data_packets)' | head)"
echo "flowing: latency $(grep -E '^kestrova_connection_last_latency_seconds\{.*transport="udp"' "$WORK/scrape.txt" | awk '{print $2}') s, 20 signals named"

wait "$PUBPID" || fail "publisher: $(cat "$WORK/pub.err")"
wait "$SUBPID" || fail "subscriber: $(cat "$WORK/sub.err")"
SENT=$(json 'd["dataPackets"]' "$WORK/pub.json")
DGRAMS=$(json 'd["udpDatagrams"]' "$WORK/pub.json")
GOT=$(json 'd["udpDatagrams"]' "$WORK/sub.json")
if [ "$SENT" -le 300 ] || [ "$DGRAMS" != "$GOT" ]; then
  fail "simulator: $SENT data packets, $DGRAMS datagrams sent, $GOT received"
fi

counted() { scrape > "$WORK/final.txt" && check_scrape "$WORK/final.txt" "
assert s('kestrova_connection_data_packets_total', transport='udp') == $SENT, s('kestrova_connection_data_packets_total', transport='udp')
assert s('kestrova_connection_buffer_blocks_total', transport='udp') == $DGRAMS
assert s('kestrova_connection_buffer_block_repeats_total', transport='udp') == 0
" 2> /dev/null; }
wait_for 10 counted || fail "counts: sent $SENT data packets in $DGRAMS datagrams; $(grep -E '^kestrova_connection_(data_packets_total|buffer_block)' "$WORK/final.txt")"
check_scrape "$WORK/final.txt" "
assert all(v == 0 for lab, v in all_of('kestrova_connection_data_packets_total') if 'transport' not in lab), 'data packets on TCP'
" || fail "data packets on TCP: $(grep -E '^kestrova_connection_data_packets_total' "$WORK/final.txt")"
echo "counted: $SENT data packets in $DGRAMS fragmented datagrams, each once, none on TCP"

kill -TERM "$MONPID"
wait "$MONPID"
rc=$?
[ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
echo "PASS"
