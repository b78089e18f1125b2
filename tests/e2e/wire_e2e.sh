#!/usr/bin/env bash
# What the monitor sees on the wire beyond one untagged IPv4 stream, end to end: the
# real monitor, the simulator's TSSC streams across veth pairs, the figures read from
# the metrics endpoint (and the connections view) against what the simulator sent.
#
#   wire_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios:
#   ipv6ports  one monitor on two ports: a publisher over IPv6 (port 7165) and one
#              over IPv4 (port 7175); also the IPv6 stream through kestrova-replay
#   vlan       a mirror port: the publisher's frames written raw into the monitor's
#              interface untagged, with one 802.1Q tag, with 802.1ad over 802.1Q and
#              with 0x9100 over 802.1Q; --interface and --promisc, the dashboard's
#              connections view, Ctrl-C
#   bridge     the subscriber's address on a bridge whose port is the veth: every
#              frame reaches the ring twice and is measured once
#   vlan_and_parent  a VLAN's parent and its VLAN interface both attached: every
#              frame reaches the ring tagged and untagged, and is one connection on
#              its VLAN, measured once
#   iface      --promisc under SIGTERM and SIGKILL, an interface promiscuous before,
#              an unknown and a down interface
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165
PORT2=7175
MPORT=9166
LAG_MS=300
RATE=30
SECS=6

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvV root bpf tmux python3 curl
diagnose() {
  echo "--- scrape ---"
  [ -s "$WORK/scrape.txt" ] && grep -e '^kestrova_connection_data' -e '^kestrova_ring' "$WORK/scrape.txt" | head -n 20
}

kv_e2e_pair
OCT=$(kv_netns_octet "$P")
PUB6="fd00:$OCT::2"
SUB6="fd00:$OCT::1"

# The monitor's namespace for the scenario (where the endpoint is scraped).
MONNS="$P-mon"
# metric NAME: the value of the unlabelled process sample NAME.
metric() { local t; t=$(scrape) && awk -v k="$1" '$1 == k { print $2; exit }' <<< "$t"; }
# conn_metric NAME PUBLISHER VLAN: the value of a connection's sample; VLAN "" is the
# untagged direction, whose series carry no vlan label.
conn_metric() {
  local t
  t=$(scrape) || return 1
  awk -v k="$1{publisher=\"$2\"," -v v="$3" 'index($0, k) == 1 {
      tagged = index($0, "vlan=\"") > 0
      if ((v == "" && !tagged) || (v != "" && index($0, "vlan=\"" v "\"}") > 0)) { print $NF; exit } }' <<< "$t"
}
# sent FILE KEY: a figure of a simulator's summary in the work folder.
sent() { json "d['$2']" "$WORK/$1"; }

# check_conn PUBLISHER VLAN WANT: the direction's data packets are exactly WANT and its
# newest latency is near the lag.
check_conn() {
  local got lat
  agree() { [ "$(conn_metric kestrova_connection_data_packets_total "$1" "$2")" = "$3" ]; }
  wait_for 8 agree "$@" || { scrape > "$WORK/scrape.txt"; fail "$1 vlan '$2': $(conn_metric kestrova_connection_data_packets_total "$1" "$2") data packets, sent $3"; }
  lat=$(conn_metric kestrova_connection_last_latency_seconds "$1" "$2")
  near "$lat" "$LAG_MS/1000" 0.1 || fail "$1 vlan '$2': latency $lat, want ${LAG_MS} ms +- 100 ms"
  echo "$1 vlan '${2:--}': $3 data packets, each counted once; latency ${lat}s"
}


# promisc NS DEV: true while DEV is in promiscuous mode (IFF_PROMISC in its flags).
promisc() { [ $(( $(ip netns exec "$1" cat "/sys/class/net/$2/flags") & 0x100 )) -ne 0 ]; }
not_promisc() { ! promisc "$@"; }

case "$SCEN" in
  ipv6ports)
    ip -n "$P-mon" addr add "$SUB6/64" dev "${P}0" nodad || fail "IPv6 address"
    ip -n "$P-peer" addr add "$PUB6/64" dev "${P}1" nodad || fail "IPv6 address"
    # Immediate mode: every packet reaches the file as it is captured, so stopping the
    # capture after the traffic loses none of its tail.
    ip netns exec "$P-peer" tcpdump --immediate-mode -i "${P}1" -w "$WORK/v6.pcap" -U "tcp port $PORT" > /dev/null 2>&1 &
    DUMPPID=$!
    kv_track "$DUMPPID"
    start_headless "$PORT,$PORT2"
    grep -qx "Set filtered ports to: $PORT, $PORT2" "$WORK/mon.out" || fail "no port line: $(cat "$WORK/mon.out")"

    kv_start_sim_pair 6 "$P" "$SIM" "[$PUB6]:$PORT" "$SECS" --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    P6PUB=$KV_PUBPID P6SUB=$KV_SUBPID
    kv_track "$P6PUB" "$P6SUB"
    kv_start_sim_pair 4 "$P" "$SIM" "$PUB_IP:$PORT2" "$SECS" --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    PUB2=$KV_PUBPID SUB2=$KV_SUBPID
    kv_track "$PUB2" "$SUB2"
    kv_wait_sim_pair "IPv6 " "$P6PUB" "$P6SUB" || fail "$KV_WAIT_ERR"
    kv_wait_sim_pair "IPv4 " "$PUB2" "$SUB2" || fail "$KV_WAIT_ERR"
    PUB2= SUB2=
    W6=$(sent pub6.json dataPackets) W4=$(sent pub4.json dataPackets)
    [ "$W6" -ge $((RATE * (SECS - 2))) ] && [ "$W4" -ge $((RATE * (SECS - 2))) ] || fail "the simulator sent $W6 and $W4 data packets"
    check_conn "[$PUB6]:$PORT" "" "$W6"
    check_conn "$PUB_IP:$PORT2" "" "$W4"
    [ "$(metric kestrova_data_packets_total)" = $((W6 + W4)) ] || fail "process data packets $(metric kestrova_data_packets_total), sent $((W6 + W4))"
    matches "$(scrape)" "subscriber=\"\[$SUB6\]:" || fail "no bracketed IPv6 subscriber"
    stop_headless
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"

    # The same IPv6 stream from the file, through the replay tool.
    kill -TERM "$DUMPPID"; wait "$DUMPPID"; DUMPPID=
    REPLAY=$(dirname "$BIN")/kestrova-replay
    "$REPLAY" --flows "$WORK/v6.pcap" "$PORT,$PORT2" > "$WORK/replay.out" 2> "$WORK/replay.err" || fail "replay: $(cat "$WORK/replay.err")"
    grep -q "sttpMsgs=.* dataPackets=$W6\$" "$WORK/replay.out" || fail "replay: $(tail -1 "$WORK/replay.out"), sent $W6"
    grep -q "^flow \[$PUB6\]:$PORT -> \[$SUB6\]:" "$WORK/replay.out" || fail "replay flows: $(grep -m2 '^flow' "$WORK/replay.out")"
    echo "replay of the IPv6 capture: $W6 data packets, flows [addr]:port"
    ;;

  vlan)
    # The mirror: a third namespace on a veth from the subscriber's namespace; the
    # relay there copies what the subscriber receives from the publisher, tagged.
    kv_e2e_netns "$P-tap" || fail "tap namespace"
    ip link add "${P}m" netns "$P-mon" mtu 1600 type veth peer name "${P}t" netns "$P-tap" mtu 1600 || fail "mirror veth"
    ip -n "$P-mon" link set "${P}m" up && ip -n "$P-tap" link set "${P}t" up && ip -n "$P-tap" link set lo up || fail "mirror up"
    # One segment per frame from the publisher, so each fits the mirror link tagged.
    ip -n "$P-peer" link set dev "${P}1" gso_max_segs 1 || fail "gso_max_segs"
    # A second interface in the tap namespace that the monitor must leave alone.
    ip -n "$P-tap" link add "${P}x" type veth peer name "${P}y" && ip -n "$P-tap" link set "${P}x" up &&
      ip -n "$P-tap" link set "${P}y" up || fail "second interface"
    MONNS="$P-tap"
    promisc "$P-tap" "${P}t" && fail "promiscuous before the start"

    rm -f "$LOG"
    kv_start_monitor_with "--interface ${P}t --promisc --metrics $MPORT" "$SOCK" "$P-tap" "$BIN" "$PORT" "$WORK" ||
      fail "monitor did not come up (step $?: tmux, start, dashboard)"
    kv_netns_has_xdp "$P-tap" "${P}t" || fail "no XDP on ${P}t"
    kv_netns_has_xdp "$P-tap" "${P}x" && fail "XDP on an interface not named"
    promisc "$P-tap" "${P}t" || fail "not promiscuous while running"

    ip netns exec "$P-mon" python3 "$ROOT/tests/e2e/tag_relay.py" "${P}0" "${P}m" "$PORT" - 100 10.100 x9100:20.200 \
      > "$WORK/relay.out" 2> "$WORK/relay.err" &
    RELAYPID=$!
    kv_track "$RELAYPID"
    wait_for 10 grep -qs ready "$WORK/relay.out" || fail "relay not ready"
    start_sim "$SECS" --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    wait_sim
    W=$(sent pub.json dataPackets)
    [ "$W" -ge $((RATE * (SECS - 2))) ] || fail "the simulator sent $W data packets"
    for v in "" 100 10.100 20.200; do check_conn "$PUB_IP:$PORT" "$v" "$W"; done
    [ "$(metric kestrova_data_packets_total)" = $((4 * W)) ] || fail "process data packets $(metric kestrova_data_packets_total), want 4 x $W"
    kill -TERM "$RELAYPID"; wait "$RELAYPID"; RELAYPID=
    grep -q "^relayed [1-9]" "$WORK/relay.out" || fail "relay: $(cat "$WORK/relay.out" "$WORK/relay.err")"

    # The connections view: one row per VLAN, the ids in their column.
    tmux -L "$SOCK" send-keys -t mon c
    wait_for 10 shows 'VLAN' || fail "no VLAN column: $(screen | head -n 8)"
    VIEW=$(screen)
    for v in 100 10.100 20.200 -; do
      grep -Eq "$PUB_IP:$PORT +$(kv_netns_ip "$P" mon):[0-9]+ +$v +(open|closed) " <<< "$VIEW" || fail "no row for VLAN $v:
$(head -8 <<< "$VIEW")"
    done
    echo "connections view: a row for untagged, 100, 10.100 and 20.200"

    stop_by_ctrl_c
    promisc "$P-tap" "${P}t" && fail "still promiscuous after Ctrl-C"
    kv_netns_has_xdp "$P-tap" "${P}t" && fail "XDP still attached after exit"
    echo "Ctrl-C: status 0, promiscuous mode and XDP gone"
    ;;

  bridge)
    # The subscriber's address moves from the veth to a bridge with the veth as its
    # port; the monitor attaches to both, as it does to every interface that is up.
    MON_IP=$(kv_netns_ip "$P" mon)
    ip -n "$P-mon" link add "${P}br" type bridge || fail "bridge"
    ip -n "$P-mon" addr del "$MON_IP/24" dev "${P}0" || fail "address off the veth"
    ip -n "$P-mon" link set "${P}0" master "${P}br" || fail "veth into the bridge"
    ip -n "$P-mon" addr add "$MON_IP/24" dev "${P}br" || fail "address on the bridge"
    ip -n "$P-mon" link set "${P}br" up || fail "bridge up"
    start_headless "$PORT"
    grep -qx "Attached XDP to ${P}0" "$WORK/mon.out" && grep -qx "Attached XDP to ${P}br" "$WORK/mon.out" ||
      fail "not attached to the port and the bridge: $(cat "$WORK/mon.out")"

    start_sim "$SECS" --format tssc --rate "$RATE" --lag-ms "$LAG_MS"
    wait_sim
    W=$(sent pub.json dataPackets) B=$(sent pub.json bytes)
    check_conn "$PUB_IP:$PORT" "" "$W"
    [ "$(metric kestrova_data_packets_total)" = "$W" ] || fail "process data packets $(metric kestrova_data_packets_total), sent $W"
    scrape > "$WORK/scrape.txt"
    RING=$(awk '$1 == "kestrova_ring_records_total" { print $2 }' "$WORK/scrape.txt")
    DUPS=$(awk '$1 == "kestrova_ring_duplicate_records_total" { print $2 }' "$WORK/scrape.txt")
    PB=$(awk '$1 == "kestrova_payload_bytes_total" { print $2 }' "$WORK/scrape.txt")
    # Every frame of the publisher's crossed the port and the bridge: as many copies
    # skipped as records kept (a frame the bridge does not pass up, such as one the
    # subscriber's side never answers, may be seen once).
    [ "$DUPS" -ge $((RING * 9 / 10)) ] && [ "$DUPS" -le "$RING" ] || fail "ring records $RING, duplicates $DUPS"
    RETRANS=$(ip netns exec "$P-peer" awk '/^Tcp:/ { if (h) print $13; h = 1 }' /proc/net/snmp)
    if [ "$RETRANS" = 0 ]; then
      [ "$PB" = "$B" ] || fail "payload bytes $PB, the publisher sent $B"
    else
      [ "$PB" -ge "$B" ] && [ "$PB" -lt $((B + B / 10)) ] || fail "payload bytes $PB, the publisher sent $B ($RETRANS retransmitted)"
    fi
    echo "bridge: $RING ring records kept, $DUPS second captures skipped, payload bytes $PB of $B sent"
    stop_headless
    ;;

  vlan_and_parent)
    # This kernel may have no 802.1Q devices, so the parent and its VLAN interface are
    # played by two veths into the monitor's namespace: the relay writes each frame
    # the subscriber receives from the publisher tagged (VLAN 100) into the one that
    # plays the parent and, right after, untagged into the one that plays the VLAN
    # interface, in the order the kernel hands a received frame to the two.
    RATE=50
    kv_e2e_netns "$P-tap" || fail "tap namespace"
    for ends in "m t" "n u"; do
      read -r a b <<< "$ends"
      ip link add "${P}$a" netns "$P-mon" mtu 1600 type veth peer name "${P}$b" netns "$P-tap" mtu 1600 &&
        ip -n "$P-mon" link set "${P}$a" up && ip -n "$P-tap" link set "${P}$b" up || fail "veth ${P}$a"
    done
    ip -n "$P-tap" link set lo up || fail "tap loopback"
    ip -n "$P-peer" link set dev "${P}1" gso_max_segs 1 || fail "gso_max_segs"
    MONNS="$P-tap"
    start_headless --interface "${P}t" --interface "${P}u" "$PORT"
    OUT=$(cat "$WORK/mon.out")
    matches "$OUT" "^Attached XDP to ${P}t\$" && matches "$OUT" "^Attached XDP to ${P}u\$" || fail "not attached to both: $OUT"
    ip netns exec "$P-mon" python3 "$ROOT/tests/e2e/tag_relay.py" "${P}0" "${P}m" "$PORT" 100 "${P}n=-" \
      > "$WORK/relay.out" 2> "$WORK/relay.err" &
    RELAYPID=$!
    kv_track "$RELAYPID"
    wait_for 10 grep -qs ready "$WORK/relay.out" || fail "relay not ready"
    start_sim "$SECS" --format tssc --rate "$RATE" --lag-ms "$LAG_MS"

    # While the stream runs: one connection, on VLAN 100, open.
    flowing() { [ "$(conn_metric kestrova_connection_data_packets_total "$PUB_IP:$PORT" 100)" -ge "$RATE" ] 2>/dev/null; }
    wait_for 10 flowing || { scrape > "$WORK/scrape.txt"; fail "no data packets on VLAN 100"; }
    T=$(scrape)
    matches "$T" -E "^kestrova_connection_state[{]publisher=\"$PUB_IP:$PORT\",[^}]*,vlan=\"100\",state=\"open\"[}] 1\$" ||
      fail "the VLAN 100 direction is not open: $(grep '^kestrova_connection_state' <<< "$T")"
    N=$(grep -c "^kestrova_connection_data_packets_total{publisher=\"$PUB_IP:$PORT\"" <<< "$T")
    [ "$N" = 1 ] || fail "$N directions of the publisher while it sends: $(grep '^kestrova_connection_data_packets_total' <<< "$T")"
    echo "while the stream runs: one direction, on VLAN 100, open"

    wait_sim
    W=$(sent pub.json dataPackets)
    [ "$W" -ge $((RATE * (SECS - 2))) ] || fail "the simulator sent $W data packets"
    check_conn "$PUB_IP:$PORT" 100 "$W"
    [ -z "$(conn_metric kestrova_connection_data_packets_total "$PUB_IP:$PORT" "")" ] || fail "an untagged direction too"
    [ "$(metric kestrova_data_packets_total)" = "$W" ] || fail "process data packets $(metric kestrova_data_packets_total), sent $W"
    scrape > "$WORK/scrape.txt"
    # Every sample near the lag: none at 0.1 s or less, all within 0.5 s.
    H="kestrova_connection_latency_seconds_bucket{publisher=\"$PUB_IP:$PORT\""
    LOW=$(awk -v k="$H" 'index($0, k) == 1 && index($0, "le=\"0.1\"") { print $NF }' "$WORK/scrape.txt")
    HIGH=$(awk -v k="$H" 'index($0, k) == 1 && index($0, "le=\"0.5\"") { print $NF }' "$WORK/scrape.txt")
    [ "$LOW" = 0 ] && [ "$HIGH" = "$W" ] || fail "latency samples: $LOW at 0.1 s or less, $HIGH within 0.5 s, of $W"
    RING=$(awk '$1 == "kestrova_ring_records_total" { print $2 }' "$WORK/scrape.txt")
    DUPS=$(awk '$1 == "kestrova_ring_duplicate_records_total" { print $2 }' "$WORK/scrape.txt")
    kill -TERM "$RELAYPID"; wait "$RELAYPID"; RELAYPID=
    RELAYED=$(awk '/^relayed/ { print $2 }' "$WORK/relay.out")
    # Each frame relayed reached the ring twice: kept once, its second copy skipped.
    [ "$RING" = "$RELAYED" ] && [ "$DUPS" = "$RELAYED" ] || fail "relayed $RELAYED frames: ring records $RING, duplicates $DUPS"
    echo "VLAN and parent: $W data packets on VLAN 100, each counted once; $RELAYED frames kept once, $DUPS second copies skipped"
    stop_headless
    ;;

  iface)
    MONNS="$P-mon"
    start_headless --interface "${P}0" --promisc "$PORT"
    grep -qx "Promiscuous mode on ${P}0" "$WORK/mon.out" || fail "no promiscuous line: $(cat "$WORK/mon.out")"
    promisc "$P-mon" "${P}0" || fail "not promiscuous while running"
    stop_headless
    promisc "$P-mon" "${P}0" && fail "still promiscuous after SIGTERM"
    kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
    echo "SIGTERM: status 0, promiscuous mode and XDP gone"

    # Even a monitor that cannot run any code at its end gives the mode back: the
    # kernel holds the request for the monitor's socket.
    start_headless --interface "${P}0" --promisc "$PORT"
    promisc "$P-mon" "${P}0" || fail "not promiscuous while running"
    kill -KILL "$MONPID"; wait "$MONPID" 2>/dev/null; MONPID=
    wait_for 5 not_promisc "$P-mon" "${P}0" || fail "still promiscuous after SIGKILL"
    echo "SIGKILL: promiscuous mode gone"

    # Already promiscuous before the start: so it stays.
    ip -n "$P-mon" link set "${P}0" promisc on || fail "promisc on"
    start_headless --interface "${P}0" --promisc "$PORT"
    stop_headless
    promisc "$P-mon" "${P}0" || fail "an interface promiscuous before the start lost the mode"
    ip -n "$P-mon" link set "${P}0" promisc off
    echo "an interface promiscuous before stays so"

    ip -n "$P-mon" link add "${P}d" type veth peer name "${P}e" || fail "down interface"
    for c in "nosuch0|unknown interface: nosuch0" "${P}d|interface ${P}d is down"; do
      dev=${c%%|*} want=${c#*|}
      out=$(kv_in_ns "$P-mon" timeout 20 "$BIN" --headless --interface "$dev" --promisc "$PORT" 2>&1 < /dev/null)
      rc=$?
      [ "$rc" = 1 ] || fail "--interface $dev: status $rc: $out"
      grep -qF "$want" <<< "$out" || fail "--interface $dev: $out"
      grep -q -e "Set filtered port" -e "Attached XDP" <<< "$out" && fail "--interface $dev: the capture started: $out"
      echo "--interface $dev: status 1, '$want'"
    done
    promisc "$P-mon" "${P}0" && fail "promiscuous after a refused start"
    ;;
  *)
    echo "unknown scenario $SCEN"; exit 2 ;;
esac
echo "PASS [$SCEN]"
