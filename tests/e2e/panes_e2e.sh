#!/usr/bin/env bash
# The dashboard's panes follow the real stream, and a terminal nobody reads never
# holds the capture. The real monitor runs with its dashboard under tmux and its
# metrics endpoint in namespace kvPn-mon, beside a real TSSC publisher (50 data
# packets/s, 300 ms lag) in kvPn-peer and its subscriber in kvPn-mon; every scenario
# checks that the real connection was measured exactly: every data packet counted on
# its own series, which never went back, and every latency sample the dashboard took
# within 0.25 s of the lag.
#
#   panes_e2e.sh SCENARIO BIN SIM ROOT
#     stray-segment    once the connection is a real stream, 200 data packets and 200
#                      RSTs at 100/s, each from another host with the watched port as
#                      its source, and 200 RSTs forged with the real connection's own
#                      endpoints at sequence numbers its subscriber refuses: the latency
#                      pane never shows one of them and the State pane never reads
#                      RESET
#     unread-terminal  the terminal stops being read (the tmux server stopped) for
#                      8 s while Notify frames come on a second watched port, 2,000 a
#                      second: the data packet count in /metrics keeps growing at the
#                      sent rate, and
#                      once the terminal is read again the screen shows current
#                      figures and says how many messages it did not show
set -uo pipefail
SCEN=$1 BIN=$2 SIM=$3 ROOT=$4
P=kvPn
PORT=7165
MPORT=9174
NPORT=7166
# notify serve|read ADDR PORT SECONDS: a publisher of Notify frames only (2,000 a
# second) and a subscriber that reads and drops them.
NOTIFY='
import socket, struct, sys, time
role, addr, port, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + secs
if role == "serve":
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind((addr, port)); l.listen(1)
    c, _ = l.accept()
    text = b"a notification"
    frame = struct.pack("!I", 6 + len(text)) + bytes([0x89, 0]) + struct.pack("!I", len(text)) + text
    sent = 0
    t0 = time.monotonic()
    while time.monotonic() < end:
        c.sendall(frame * 20); sent += 20
        time.sleep(max(0.0, t0 + sent / 2000 - time.monotonic()))
    c.close()
else:
    while time.monotonic() < end:
        try:
            c = socket.create_connection((addr, port), timeout=1); break
        except OSError:
            time.sleep(0.1)
    c.settimeout(1)
    while time.monotonic() < end:
        try:
            if not c.recv(65536): break
        except socket.timeout:
            pass
'
LAG=0.3
RATE=50

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvPn root bpf tmux python3 curl
diagnose() { echo "--- latency lines ---"; grep -a -e ' latency' -e STATS "$LOG" 2>/dev/null | tail -15; }

kv_e2e_pair
CONN="{publisher=\"$PUB_IP:$PORT\""
rm -f "$LOG"
kv_start_monitor_with "--metrics 127.0.0.1:$MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT,$NPORT" "$WORK" "$WORK/mon.err" ||
  fail "monitor did not come up (step $?: tmux, start, dashboard)"
wait_for 5 scrape > /dev/null || fail "no metrics endpoint"

# start_stream SECONDS [PUBLISHER-OPTIONS...]: the real connection.
start_stream() {
  local secs=$1
  shift
  start_sim "$secs" --format tssc --rate "$RATE" --points 20 --lag-ms 300 "$@"
}
packets() { metric "kestrova_connection_data_packets_total$CONN"; }
has_series() { [ -n "$(packets)" ]; }

# The real connection measured exactly: every data packet on its series, its state
# open while it ran (checked by the caller), every pane sample near the lag.
check_real_connection() {
  wait_sim
  local want
  want=$(json_pub 'd["dataPackets"]')
  counted() { [ "$(packets)" = "$want" ]; }
  wait_for 10 counted || fail "data packets $(packets), the publisher sent $want"
  [ "$(metric "kestrova_connection_latency_seconds_count$CONN")" = "$want" ] ||
    fail "$(metric "kestrova_connection_latency_seconds_count$CONN") of $want data packets gave a latency"
  echo "real connection: $want of $want data packets counted, each with a latency"
  samples_near "$LAG" 0.25 8
}

case "$SCEN" in
  stray-segment)
    start_stream 12
    # A real stream once its data packets span 3 s: its series shows.
    wait_for 10 has_series || fail "no series for the real connection"
    sleep 1
    # The subscriber's port, from the real connection's series.
    series=$(scrape)
    SUBPORT=$(sed -n "s/^kestrova_connection_data_packets_total$CONN,subscriber=\"$MON_IP:\([0-9]*\)\".*/\1/p" <<< "$series" | head -n 1)
    [ -n "$SUBPORT" ] || fail "no subscriber port in the real connection's series"
    # From other hosts (spoofed 10.77.x.y, never a test's host) with the watched port
    # as the source, as a publisher's segments have it: a TSSC DataPacket whose bytes
    # decode to nothing useful, and a RST, each pair from a host of its own. Then a RST
    # with the real connection's own endpoints (the publisher to its subscriber) at a
    # random sequence number: the subscriber's host refuses it (only a reset at exactly
    # the next byte counts, one chance in 2^32), and so must the monitor.
    ip netns exec "$P-peer" python3 - "$MON_IP" "$PORT" 200 100 "$PUB_IP" "$SUBPORT" > "$WORK/stray.out" 2> "$WORK/stray.err" <<'PY' &
import random, socket, struct, sys, time
dst, port, count, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
pub, subport = sys.argv[5], int(sys.argv[6])
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
def segment(src, sport, dport, seq, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 1, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", csum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return ip + tcp
tssc = bytes([0x08, 0, 0, 0, 0, 85, 0, 0]) + b"\xff" * 64
frame = struct.pack("!I", 6 + len(tssc)) + bytes([0x82, 0]) + struct.pack("!I", len(tssc)) + tssc
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
t0 = time.monotonic()
for i in range(count):
    src = "10.77.%d.%d" % (i // 250, i % 250 + 1)
    s.sendto(segment(src, port, 40000 + i, 1000, 0x18, frame), (dst, 0))
    s.sendto(segment(src, port, 41000 + i, 1000 + len(frame), 0x14, b""), (dst, 0))
    s.sendto(segment(pub, port, subport, random.getrandbits(32), 0x14, b""), (dst, 0))
    time.sleep(max(0.0, t0 + (i + 1) / rate - time.monotonic()))
print(count)
PY
    STRAYPID=$!
    kv_track "$STRAYPID"
    # The State pane read while the strays come, ten times a second.
    reads=0 reset=0
    while kill -0 "$STRAYPID" 2>/dev/null; do
      sc=$(screen)
      reads=$((reads + 1))
      matches "$sc" "State: RESET" && reset=$((reset + 1))
      sleep 0.1
    done
    wait "$STRAYPID" || fail "stray sender failed: $(cat "$WORK/stray.err")"
    STRAYPID=
    [ "$reset" = 0 ] || fail "the State pane read RESET in $reset of $reads reads while strays came"
    t=$(scrape) || fail "scrape failed"
    state=$(grep "^kestrova_connection_state$CONN" <<< "$t" | awk '$NF == 1' | sed 's/.*state="\([a-z]*\)".*/\1/')
    [ "$state" = open ] || fail "the real connection reads $state during the stream"
    sc=$(screen)
    matches "$sc" "State: ESTABLISHED" || fail "the State pane does not show the real connection"
    matches "$sc" -E "0\.[234][0-9]{2} s +\(n=" || fail "the latency pane does not show the real lag"
    echo "200 stray data packets, 200 stray RSTs and 200 forged on the real connection: State pane read $reads times, never RESET"
    check_real_connection
    ;;
  unread-terminal)
    start_stream 20
    # Beside it, on the second watched port, a connection that carries nothing but
    # Notify frames, 2,000 a second for 11 s: lines enough to back a waiting display
    # up to the capture within a second. They stop before the terminal is read again,
    # so the note about them stays on the screen.
    kv_in_ns "$P-peer" python3 -c "$NOTIFY" serve "$PUB_IP" "$NPORT" 11 > /dev/null 2> "$WORK/notify.err" &
    NOTIFYPID=$!
    kv_track "$NOTIFYPID"
    kv_in_ns "$P-mon" python3 -c "$NOTIFY" read "$PUB_IP" "$NPORT" 14 > /dev/null 2>> "$WORK/notify.err" &
    READERPID=$!
    kv_track "$READERPID"
    # Its series shows once its data packets span 3 s.
    wait_for 10 has_series || fail "no series for the real connection"
    kv_tmux_pause || fail "could not stop the tmux server"
    stopped=$(date +%s.%N)
    # Scraped every second while nobody reads the terminal: the count never goes back
    # and grows at the sent rate (a generous floor of 60 %: the box may be loaded).
    prev=$(packets)
    first=$prev
    for i in 1 2 3 4 5 6 7 8; do
      sleep 1
      now=$(packets)
      [ -n "$now" ] && [ "$now" -ge "$prev" ] || fail "data packets went from $prev to '$now' while the terminal was not read"
      prev=$now
    done
    took=$(python3 -c "import time; print(time.time() - $stopped)")
    grown=$((prev - first))
    python3 -c "import sys; sys.exit(0 if $grown >= 0.6 * $RATE * ($took - 1) else 1)" ||
      fail "only $grown data packets counted in ${took%.*} s with the terminal unread, $RATE/s sent"
    # The dashboard did fall behind: it could not show everything.
    dropped=$(metric kestrova_dashboard_updates_dropped_total)
    [ "${dropped:-0}" -gt 0 ] || fail "the terminal never held the dashboard (nothing dropped); the test proves nothing"
    kv_tmux_resume
    echo "terminal unread for ${took%.*} s: $grown data packets counted meanwhile, $dropped pane values dropped"
    # Read again: the screen catches up with current figures, and says what it missed.
    current() {
      local sc meas
      sc=$(screen)
      matches "$sc" -E "[0-9]+ messages? not shown: the terminal was not being read" || return 1
      meas=$(sed -n 's/.*(n=[0-9]*, meas \([0-9:.]*\)).*/\1/p' <<< "$sc" | head -1)
      [ -n "$meas" ] || return 1
      python3 -c "
import sys, time
h, m, s = '$meas'.split(':'); d = (time.time() % 86400) - (int(h) * 3600 + int(m) * 60 + float(s))
sys.exit(0 if abs(d) < 3 or abs(d) > 86397 else 1)"
    }
    wait_for 10 current || fail "the screen did not catch up with current figures"
    echo "screen after: $(grep -o -m1 '[0-9]* messages\? not shown[^[]*' <<< "$(screen)")"
    check_real_connection
    ;;
  *)
    echo "unknown scenario $SCEN"
    exit 2
    ;;
esac
stop_by_ctrl_c
kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached after exit"
echo "PASS [$SCEN]"
