#!/usr/bin/env bash
# A UDP data channel under faults, with the real monitor on the subscriber's host
# (headless, /metrics, --udp-port): the simulator's channel of 20 signals, 30 datagrams
# a second of four data packets and a numbered BufferBlock of 30 000 bytes each, so
# every datagram arrives in 21 IP fragments.
#
#   udp_faults_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios:
#   loss   nftables drops 1 % of the publisher's later UDP fragments on its way out
#          (a sender's kernel sends nothing more of a datagram once one of its fragments
#          is dropped, so a lost first fragment would leave nothing to see): every
#          datagram that lost one is counted as incomplete once its fragments time out,
#          every other is whole, and the data packets counted are exactly those of the
#          whole ones
#   flood  first fragments that never complete, aimed at the watched port from the
#          publisher's host while the channel flows: what the monitor holds of them
#          stays within its 48 MiB cap (its memory grows by less than 64 MiB), the oldest
#          go first, and the real channel's data packets are all counted
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165
UPORT=9500
MPORT=9165
MIB=$((1024 * 1024))

. "$ROOT/tests/e2e/lib.sh"
need=(root bpf python3 curl)
[ "$SCEN" = loss ] && need+=(nft)
kv_e2e_setup kvF "${need[@]}"
kv_e2e_pair
MONNS=$P-mon
MON_IP=$(kv_netns_ip "$P" mon)

ip netns exec "$MONNS" setsid env KV_DEBUG=1 KV_DEBUG_LOG="$LOG" "$BIN" --headless --metrics "$MPORT" --udp-port "$UPORT" "$PORT" \
  < /dev/null > "$WORK/mon.out" 2> "$WORK/mon.err" &
MONPID=$!
kv_track "$MONPID"
wait_for 20 grep -qs "^Attached XDP to " "$WORK/mon.out" || fail "no attachment line: $(cat "$WORK/mon.err")"
wait_for 10 scrape > /dev/null || fail "no metrics endpoint"

# start_channel SECONDS: the simulator's pair with its UDP data channel.
start_channel() {
  kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --duration "$1" --format compact13 --rate 30 --points 20 \
    --lag-ms 300 --udp-split 4 --udp-pad 30000 > "$WORK/pub.json" 2> "$WORK/pub.err" &
  PUBPID=$!
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --udp-port "$UPORT" --duration $(($1 + 5)) \
    > "$WORK/sub.json" 2> "$WORK/sub.err" &
  SUBPID=$!
  kv_track "$PUBPID" "$SUBPID"
}
wait_channel() {
  wait "$PUBPID" || fail "publisher: $(cat "$WORK/pub.err")"
  wait "$SUBPID" || fail "subscriber: $(cat "$WORK/sub.err")"
  SENT=$(json 'd["dataPackets"]' "$WORK/pub.json")
  DGRAMS=$(json 'd["udpDatagrams"]' "$WORK/pub.json")
  GOT=$(json 'd["udpDatagrams"]' "$WORK/sub.json")
  [ "$SENT" = $((4 * DGRAMS)) ] && [ "$DGRAMS" -ge 300 ] || fail "simulator: $SENT data packets in $DGRAMS datagrams"
}

case "$SCEN" in
  loss)
    ip netns exec "$P-peer" nft -f - <<EOF2 || fail "nftables rule"
table netdev kvloss {
  chain egress {
    type filter hook egress device "${P}1" priority 0;
    ip protocol udp ip frag-off & 0x1fff != 0 numgen random mod 100 == 0 counter drop
  }
}
EOF2
    start_channel 15
    wait_channel
    DROPPED=$(ip netns exec "$P-peer" nft list ruleset | sed -n 's/.*counter packets \([0-9]*\) .*/\1/p')
    LOST=$((DGRAMS - GOT))
    [ "${DROPPED:-0}" -ge 1 ] && [ "$LOST" -ge 1 ] || fail "nftables dropped ${DROPPED:-0} fragments, $LOST datagrams lost"
    # The fragments of a datagram that lost one wait their 30 s, then count as incomplete.
    settled() { scrape > "$WORK/final.txt" && check_scrape "$WORK/final.txt" "
assert s('kestrova_udp_datagrams_total', outcome='whole') == $GOT, 'whole'
assert s('kestrova_udp_datagrams_total', outcome='incomplete') == $LOST, 'incomplete'
assert s('kestrova_udp_fragment_bytes') == 0, 'bytes held'
assert s('kestrova_connection_data_packets_total', transport='udp') == 4 * $GOT, 'data packets'
assert s('kestrova_connection_buffer_blocks_total', transport='udp') == $GOT, 'buffer blocks'
" 2> /dev/null; }
    wait_for 45 settled || fail "after the loss: $GOT of $DGRAMS datagrams whole; $(grep -E '^kestrova_(udp_|connection_data_packets_total|connection_buffer_blocks)' "$WORK/final.txt")"
    echo "loss: $DROPPED fragments dropped, $LOST datagrams counted incomplete, $GOT whole with their $((4 * GOT)) data packets counted exactly"
    ;;
  flood)
    start_channel 20
    flowing() { local t; t=$(scrape) && [ -n "$(first_sample "$t" 'kestrova_connection_data_packets_total{')" ]; }
    wait_for 10 flowing || fail "the channel does not flow"
    BEFORE=$(rss_anon "$MONPID")
    # A forger's first fragments: from an address of its own, to an address on the
    # subscriber's link that no host has (the kernel there does not reassemble them,
    # so the subscriber itself loses nothing), for the watched port.
    FLOOD_SRC=${PUB_IP%.*}.5 FLOOD_DST=${PUB_IP%.*}.77
    ip -n "$P-peer" neigh replace "$FLOOD_DST" lladdr "$(ip netns exec "$P-mon" cat "/sys/class/net/${P}0/address")" dev "${P}1" ||
      fail "neighbour entry"
    kv_in_ns "$P-peer" python3 "$ROOT/tests/e2e/frag_flood.py" "$FLOOD_SRC" "$FLOOD_DST" "$UPORT" 60000 > "$WORK/flood.out" 2> "$WORK/flood.err" ||
      fail "flood: $(cat "$WORK/flood.err")"
    held() { scrape > "$WORK/flood.txt" && check_scrape "$WORK/flood.txt" "
assert s('kestrova_udp_fragments_total') >= 60000, 'fragments'
assert s('kestrova_udp_datagrams_total', outcome='incomplete') >= 1, 'pushed out'
" 2> /dev/null; }
    wait_for 15 held || fail "the flood was not taken in: $(grep -E '^kestrova_udp_' "$WORK/flood.txt")"
    AFTER=$(rss_anon "$MONPID")
    check_scrape "$WORK/flood.txt" "
assert s('kestrova_udp_fragment_bytes') <= 48 * $MIB, 'bytes held %r' % s('kestrova_udp_fragment_bytes')
" || fail "flood: $(grep -E '^kestrova_udp_fragment_bytes' "$WORK/flood.txt")"
    GROWTH=$(( (AFTER - BEFORE) / 1024 ))
    [ "$GROWTH" -lt 64 ] || fail "the monitor grew by $GROWTH MiB under the flood (anonymous memory $BEFORE -> $AFTER KiB)"
    wait_channel
    exact() { scrape > "$WORK/final.txt" && check_scrape "$WORK/final.txt" "
assert s('kestrova_connection_data_packets_total', transport='udp') == $SENT, 'data packets'
" 2> /dev/null; }
    wait_for 10 exact || fail "the real channel under the flood: sent $SENT; $(grep -E '^kestrova_(connection_data_packets_total|udp_)' "$WORK/final.txt")"
    echo "flood: 60000 first fragments, held within the cap, memory grew by $GROWTH MiB, all $SENT data packets of the channel counted"
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
kill -TERM "$MONPID"
wait "$MONPID"
rc=$?
MONPID=
[ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
echo "PASS [$SCEN]"
