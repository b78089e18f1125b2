#!/usr/bin/env bash
# Signals and devices by their names, end to end: the real monitor reading the whole
# session the simulator speaks (operational modes, metadata, the signal index cache in
# two slots, Subscribe), its views under tmux and its metrics endpoint.
#
#   names_e2e.sh <scenario> <kestrova> <sttp-sim> <source-root>
# Scenarios:
#   mirror      both directions copied by tc mirred to a third namespace, where the
#               monitor watches: 200 signals in 20 devices, GZip metadata in UTF-8,
#               signal 7 lags 2 s more, signal 15 stops, device 20 falls silent; the
#               signals view, the devices view and /metrics name the point tag and the
#               device; a second subscription switches the cache slot and the names
#               follow the new runtime IDs; the subscriber's commands are read with no
#               resync drop
#   subscriber  the subscriber's own host (only the publisher's direction): GZip
#               metadata in UTF-16LE, names told without the modes
#   restart     a monitor with --state-dir restarted in the middle of a session names
#               its signals at once, before any new cache or metadata
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
PORT=7165
MPORT=9165

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvN root bpf tmux python3 curl tc
kv_e2e_pair
MONNS=$P-mon

# start_pair SECONDS "SUBSCRIBER-OPTIONS" PUBLISHER-OPTIONS...: the simulator's pair,
# with options for the subscriber too (summaries pub.json, sub.json).
start_pair() {
  local secs=$1 subopts=$2
  shift 2
  kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --duration "$secs" "$@" > "$WORK/pub.json" 2> "$WORK/pub.err" &
  PUBPID=$!
  # shellcheck disable=SC2086 # the subscriber's options are words
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration $((secs + 5)) $subopts > "$WORK/sub.json" 2> "$WORK/sub.err" &
  SUBPID=$!
  kv_track "$PUBPID" "$SUBPID"
}



# The signals view's row of runtime ID $1 (the line with that ID in the SIGNAL column).
row_of() { local t; t=$(screen); grep -E "^[│|] *$PUB_IP:$PORT +$1 " <<< "$t" | head -n 1; }
latency_in() { grep -oE '[0-9]+\.[0-9]{3} s' <<< "$1" | head -1 | cut -d' ' -f1; }

# The simulator's names: 200 signals in 20 devices, ten each; signal 7 is the fourth
# phasor angle of device 1, signal 15 the first voltage angle of device 2.
LATE_TAG=SUB01_PMU:IPHA1 LATE_DEV="Substation 1 PMU"
STALE_TAG=SUB02_PMU:VPHA1 STALE_DEV="Substation 2 PMU"
SILENT_DEV="Substation 20 PMU"
FAULTS=(--points 200 --devices 20 --lag-ms 300 --late-signal 7:2000 --stop-signal 15:4000 --stop-device 20:4000)

# check_named_views ID_OF_7 ID_OF_15: the signals view names the late and the stale
# signal by point tag, type and device; the devices view lists the silent device first.
check_named_views() {
  local late=$1 stale=$2 r
  keys s
  named() { r=$(row_of "$late"); matches "$r" "$LATE_TAG" && matches "$(row_of "$stale")" stale; }
  wait_for 15 named || fail "signals view: no named row for $late and no stale $stale: $(row_of "$late") / $(row_of "$stale")"
  matches "$r" "IPHA" && matches "$r" "$LATE_DEV" || fail "signals view: the late signal's type or device: $r"
  near "$(latency_in "$r")" 2.3 0.3 || fail "signals view: the late signal's latency: $r"
  r=$(row_of "$stale")
  matches "$r" "$STALE_TAG" && matches "$r" "$STALE_DEV" || fail "signals view: the stale signal's name: $r"
  echo "signals view: $late is $LATE_TAG of $LATE_DEV at $(latency_in "$(row_of "$late")") s, $stale is $STALE_TAG, stale"
  keys s
  wait_for 5 shows 'STTP Messages' || fail "no dashboard after s"
  keys d
  silent() { local t; t=$(screen); matches "$t" -E "^[│|] *CONNECTION +DEVICE +SIGNALS" && matches "$t" "$SILENT_DEV"; }
  wait_for 10 silent || fail "devices view: no row for the silent device"
  local t first
  t=$(screen)
  first=$(grep -E "Substation [0-9]+ PMU" <<< "$t" | head -n 1)
  matches "$first" "$SILENT_DEV" || fail "devices view: the silent device is not first: $first"
  grep -Eq "$SILENT_DEV.* 10 +10 " <<< "$first" || fail "devices view: the silent device's 10 signals are not all stale: $first"
  matches "$(grep -F "$STALE_DEV" <<< "$t")" -E " 10 +1 " || fail "devices view: $STALE_DEV has not one stale signal: $(grep "$STALE_DEV" <<< "$t")"
  echo "devices view: $SILENT_DEV first with 10 of 10 stale, $STALE_DEV with 1"
  keys d
  wait_for 5 shows 'STTP Messages' || fail "no dashboard after d"
}

# check_devices: /metrics labels all 20 devices, the late signal's device with its worst
# latency (the scrape is taken anew until it does, and left in $WORK/scrape.txt).
check_devices() {
  devices() { scrape > "$WORK/scrape.txt" && check_scrape "$WORK/scrape.txt" "
assert len(all_of('kestrova_device_signals')) == 20, 'devices labelled'
assert s('kestrova_device_signals', device='$LATE_DEV') == 10, 'late device signals'
assert abs(s('kestrova_device_latency_seconds', device='$LATE_DEV') - 2.3) < 0.3, 'late device worst latency'
" 2> /dev/null; }
  wait_for 15 devices || fail "/metrics per device: $(grep -E '^kestrova_device_(signals|latency_seconds)' "$WORK/scrape.txt" | head -12)"
  if command -v promtool >/dev/null; then
    promtool check metrics < "$WORK/scrape.txt" > "$WORK/promtool.out" 2>&1 || fail "promtool check metrics: $(head -5 "$WORK/promtool.out")"
  fi
  echo "/metrics: 20 devices by name, $LATE_DEV at its late signal's latency"
}

# check_named_metrics: /metrics names the stale signal and the silent device too.
check_named_metrics() {
  named() { scrape > "$WORK/scrape.txt" && check_scrape "$WORK/scrape.txt" "
assert s('kestrova_device_signals_stale', device='$SILENT_DEV') == 10, 'silent device'
assert s('kestrova_device_signals_stale', device='$STALE_DEV') == 1, 'stale device'
assert s('kestrova_signal_stale', point_tag='$STALE_TAG', device='$STALE_DEV') == 1, 'stale signal by name'
" 2> /dev/null; }
  wait_for 15 named || fail "/metrics does not name the stale signal and the silent device: $(grep -E '^kestrova_(device_signals_stale|signal_stale)' "$WORK/scrape.txt" | head -12)"
  echo "/metrics: the stale signal by point tag and device, the silent device with 10 stale"
  check_devices
}

case "$SCEN" in
  mirror)
    # The mirror: every frame the subscriber's interface receives or sends is copied
    # to a veth into a third namespace, where the monitor watches.
    kv_e2e_netns "$P-tap" || fail "tap namespace"
    ip link add "${P}m" netns "$P-mon" type veth peer name "${P}t" netns "$P-tap" || fail "mirror veth"
    ip -n "$P-mon" link set "${P}m" up && ip -n "$P-tap" link set "${P}t" up && ip -n "$P-tap" link set lo up || fail "mirror up"
    # Frames no larger than the link, as a switch's mirror port copies them.
    ip -n "$P-peer" link set dev "${P}1" gso_max_segs 1 && ip -n "$P-mon" link set dev "${P}0" gso_max_segs 1 || fail "gso_max_segs"
    ip netns exec "$P-mon" tc qdisc add dev "${P}0" clsact || fail "clsact"
    for hook in ingress egress; do
      ip netns exec "$P-mon" tc filter add dev "${P}0" "$hook" protocol all u32 match u32 0 0 action mirred egress mirror dev "${P}m" || fail "mirred $hook"
    done
    MONNS=$P-tap
    kv_start_monitor_with "--interface ${P}t --promisc --metrics $MPORT" "$SOCK" "$P-tap" "$BIN" "$PORT" "$WORK" ||
      fail "monitor did not come up (step $?: tmux, start, dashboard)"
    start_pair 45 "--tssc --resubscribe-after 22" --format tssc --rate 30 "${FAULTS[@]}"

    # The subscriber's commands are read, not resynchronised, and shown.
    seen() { shows "DefineOperationalModes" && shows "Subscribe"; }
    wait_for 10 seen || fail "no command lines in the message pane"
    check_named_metrics
    check_scrape "$WORK/scrape.txt" "
l = all_of('kestrova_connection_session_info')
assert len(l) == 1, 'session info: %r' % l
lab = l[0][0]
assert (lab['version'], lab['encoding'], lab['transport']) == ('2', 'utf-8', 'tcp'), lab
assert 'TSSC' in lab['compression'] and 'GZip' in lab['compression'], lab
assert s('kestrova_resync_dropped_bytes_total') == 0, 'resync drops %r' % s('kestrova_resync_dropped_bytes_total')
assert s('kestrova_connection_metadata_measurements', source='session') == 200, 'metadata rows'
" || fail "/metrics session: $(grep -E '^kestrova_(connection_session_info|resync|connection_metadata)' "$WORK/scrape.txt")"
    echo "session: version 2, UTF-8, GZip and TSSC over TCP, commands read with no resync drop"
    check_named_views 7 15

    # The second subscription: a new cache in slot 1 with new runtime IDs, confirmed;
    # the data packets name them, and the names follow.
    switched() { scrape > "$WORK/scrape2.txt" && check_scrape "$WORK/scrape2.txt" "
assert s('kestrova_connection_signal_index_cache_entries', slot='1', active='1') == 200
" 2> /dev/null; }
    wait_for 30 switched || fail "no switch to cache slot 1: $(grep -E '^kestrova_connection_signal_index_cache' "$WORK/scrape2.txt")"
    # Signal 7 comes back as 1007 under the same name. The runtime IDs the switch left
    # behind are retired, not stale: the 189 signals still sent (the stopped one and
    # the silent device's never come back) are the direction's signals, none stale.
    keys s
    follows() { matches "$(row_of 1007)" "$LATE_TAG"; }
    wait_for 15 follows || fail "signals view after the switch: $(row_of 1007)"
    near "$(latency_in "$(row_of 1007)")" 2.3 0.3 || fail "signals view: 1007's latency: $(row_of 1007)"
    echo "signals view after the switch: 1007 is $LATE_TAG at $(latency_in "$(row_of 1007)") s"
    keys s
    retired() { scrape > "$WORK/scrape2.txt" && check_scrape "$WORK/scrape2.txt" "
assert s('kestrova_connection_signals') == 189, s('kestrova_connection_signals')
assert s('kestrova_connection_signals_stale') == 0, s('kestrova_connection_signals_stale')
assert s('kestrova_device_latency_seconds', device='$LATE_DEV') > 2.0
" 2> /dev/null; }
    wait_for 15 retired || fail "after the switch: $(grep -E '^kestrova_connection_signals' "$WORK/scrape2.txt")"
    echo "/metrics after the switch: 189 signals, none stale (the old runtime IDs retired)"
    check_scrape "$WORK/scrape2.txt" "
assert s('kestrova_resync_dropped_bytes_total') == 0, 'resync drops after the second subscription'
" || fail "resync drops after the second subscription: $(grep resync "$WORK/scrape2.txt")"
    stop_by_ctrl_c
    ;;
  subscriber)
    kv_start_monitor_with "--metrics $MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" ||
      fail "monitor did not come up (step $?: tmux, start, dashboard)"
    start_pair 30 "--encoding utf16le" --format compact13 --rate 30 "${FAULTS[@]}"
    check_named_metrics
    check_scrape "$WORK/scrape.txt" "
lab = all_of('kestrova_connection_session_info')[0][0]
assert lab['encoding'] == 'utf-16le', lab
assert s('kestrova_connection_metadata_measurements', source='session') == 200, 'metadata rows'
" || fail "/metrics session: $(grep -E '^kestrova_(connection_session_info|connection_metadata)' "$WORK/scrape.txt")"
    echo "subscriber's host: UTF-16LE told from the bytes, 200 measurements named"
    check_named_views 7 15
    stop_by_ctrl_c
    ;;
  restart)
    STATE=$WORK/state
    start_headless --state-dir "$STATE" "$PORT"
    # Compact records with whole timestamps: a restarted monitor needs no base times.
    start_pair 40 "" --format compact17 --rate 30 --points 200 --devices 20 --lag-ms 300 --late-signal 7:2000
    check_devices
    stop_headless
    # What it kept: the newest cache and metadata of the session, its owner's and
    # group's only.
    files=$(find "$STATE" -type f)
    [ "$(wc -l <<< "$files")" -ge 2 ] || fail "state directory: $(ls -la "$STATE")"
    bad=$(find "$STATE" -type f ! -perm 0640)
    [ -z "$bad" ] || fail "state files not 0640: $(ls -la "$STATE")"
    # Restarted in the middle of the session: the publisher sends no new cache or
    # metadata, yet the signals have their names at once.
    start_headless --state-dir "$STATE" "$PORT"
    check_devices
    check_scrape "$WORK/scrape.txt" "
assert s('kestrova_connection_metadata_measurements', source='state_directory') == 200, 'metadata from the state directory'
" || fail "not named from the state directory: $(grep -E '^kestrova_connection_metadata' "$WORK/scrape.txt")"
    echo "restarted with --state-dir: named at once from what the first run kept"
    stop_headless
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
echo "PASS [$SCEN]"
