#!/usr/bin/env bash
# TLS on the watched port, end to end: a TLS 1.2 and a TLS 1.3 connection (python3's
# ssl module, a self-signed certificate made here with a known expiry) between a
# client namespace and a server namespace, routed through the monitor's namespace as
# a mirror port would show them: the monitor receives both directions on its two
# veths. Neither connection may be framed as STTP (no frames, no message lines, no
# resync drops); the connections view and the metrics show each direction as TLS with
# its version and server name, and the server's direction of the TLS 1.2 connection
# with the certificate's subject and expiry. Two more connections show what one
# direction alone tells: a client in the monitor's namespace (the subscriber's host:
# only the server's direction is received, so version and certificate but no server
# name) and a server there (the publisher's host: only the client's hello, so the
# server name but no version); a direction seen alone is listed in the view but gets
# no series, since one direction is all a forger needs to send. A connection the
# monitor joins after its handshake (it starts before the monitor) is TLS with nothing
# known, and no resync drops either.
#
#   tls_e2e.sh <kestrova> <source-root>
set -uo pipefail
BIN=$1 ROOT=$2
PORT=7165
MPORT=9167
PEER="python3 $ROOT/tests/e2e/tls_peer.py"

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvTL root bpf tmux python3 curl openssl

# Client -- monitor (forwarding) -- server. The subnets derive from the prefix as the
# namespace helpers' do, so parallel runs of other tests never share them.
O=$(kv_netns_octet "$P")
CLI_IP=10.$O.1.2 SRV_IP=10.$O.2.2
{
  kv_e2e_netns "$P-mon" "$P-cli" "$P-srv" &&
  ip link add "${P}c0" netns "$P-mon" type veth peer name "${P}c1" netns "$P-cli" &&
  ip link add "${P}s0" netns "$P-mon" type veth peer name "${P}s1" netns "$P-srv" &&
  ip -n "$P-mon" addr add "10.$O.1.1/24" dev "${P}c0" && ip -n "$P-mon" addr add "10.$O.2.1/24" dev "${P}s0" &&
  ip -n "$P-cli" addr add "$CLI_IP/24" dev "${P}c1" && ip -n "$P-srv" addr add "$SRV_IP/24" dev "${P}s1" &&
  for ns in mon cli srv; do ip -n "$P-$ns" link set lo up || exit 1; done &&
  ip -n "$P-mon" link set "${P}c0" up && ip -n "$P-mon" link set "${P}s0" up &&
  ip -n "$P-cli" link set "${P}c1" up && ip -n "$P-srv" link set "${P}s1" up &&
  ip -n "$P-cli" route add default via "10.$O.1.1" && ip -n "$P-srv" route add default via "10.$O.2.1" &&
  ip netns exec "$P-mon" sysctl -q -w net.ipv4.ip_forward=1
} || fail "could not create the namespaces"

# A self-signed certificate valid for 20 days: its expiry is what the monitor must show.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 20 \
  -subj "/CN=kestrova-e2e.test/O=Kestrova Test" 2> "$WORK/openssl.err" || fail "openssl: $(cat "$WORK/openssl.err")"
NOT_AFTER=$(date -u -d "$(openssl x509 -in "$WORK/cert.pem" -noout -enddate | cut -d= -f2)" +%s)
EXPIRY_DAY=$(date -u -d "@$NOT_AFTER" +%Y-%m-%d)

# The connection the monitor joins: its handshake is over before the monitor starts.
ip netns exec "$P-srv" python3 "$ROOT/tests/e2e/tls_peer.py" trickle "$SRV_IP" 7165 "$WORK/cert.pem" "$WORK/key.pem" 5 \
  > "$WORK/trickle.out" 2> "$WORK/trickle.err" &
TRPID=$!
kv_track "$TRPID"
wait_for 10 grep -qs listening "$WORK/trickle.out" || fail "trickling server did not start"
ip netns exec "$P-cli" python3 "$ROOT/tests/e2e/tls_peer.py" drain "$SRV_IP" 7165 > "$WORK/drain.out" 2> "$WORK/drain.err" &
DRPID=$!
kv_track "$DRPID"
wait_for 10 grep -qs connected "$WORK/drain.out" || fail "draining client did not connect: $(cat "$WORK/drain.err")"

rm -f "$LOG"
kv_start_monitor_with "--metrics $MPORT" "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" "$WORK/mon.err" ||
  fail "monitor did not start ($?): $(cat "$WORK/mon.err" 2>/dev/null)"

wait "$TRPID" || fail "trickling server failed: $(cat "$WORK/trickle.err")"
wait "$DRPID" || fail "draining client failed: $(cat "$WORK/drain.err")"
TRPID= DRPID=
JOINED=$(tail -1 "$WORK/drain.out")
ip netns exec "$P-srv" python3 "$ROOT/tests/e2e/tls_peer.py" serve "$SRV_IP" "$PORT" "$WORK/cert.pem" "$WORK/key.pem" 3 \
  > "$WORK/srv.out" 2> "$WORK/srv.err" &
SRVPID=$!
kv_track "$SRVPID"
wait_for 10 grep -qs listening "$WORK/srv.out" || fail "TLS server did not start"
v=$(ip netns exec "$P-cli" $PEER connect "$SRV_IP" "$PORT" 1.2 tls12.kestrova.test 2> "$WORK/cli.err") || fail "TLS 1.2 client: $(cat "$WORK/cli.err")"
[ "$v" = TLSv1.2 ] || fail "client negotiated $v, want TLSv1.2"
v=$(ip netns exec "$P-cli" $PEER connect "$SRV_IP" "$PORT" 1.3 tls13.kestrova.test 2> "$WORK/cli.err") || fail "TLS 1.3 client: $(cat "$WORK/cli.err")"
[ "$v" = TLSv1.3 ] || fail "client negotiated $v, want TLSv1.3"
v=$(ip netns exec "$P-mon" $PEER connect "$SRV_IP" "$PORT" 1.2 sub-host.kestrova.test 2> "$WORK/cli.err") || fail "client on the monitor's host: $(cat "$WORK/cli.err")"
wait "$SRVPID" || fail "TLS server failed: $(cat "$WORK/srv.err")"
ip netns exec "$P-mon" python3 "$ROOT/tests/e2e/tls_peer.py" serve "10.$O.1.1" "$PORT" "$WORK/cert.pem" "$WORK/key.pem" 1 \
  > "$WORK/srv.out" 2> "$WORK/srv.err" &
SRVPID=$!
kv_track "$SRVPID"
wait_for 10 grep -qs listening "$WORK/srv.out" || fail "TLS server on the monitor's host did not start"
v=$(ip netns exec "$P-cli" $PEER connect "10.$O.1.1" "$PORT" 1.3 pub-host.kestrova.test 2> "$WORK/cli.err") || fail "client of the monitor's host: $(cat "$WORK/cli.err")"
wait "$SRVPID" || fail "TLS server on the monitor's host failed: $(cat "$WORK/srv.err")"
SRVPID=

# The routed connections carried 2 x (64 + 4) KiB of application data and their
# handshakes, the other two 64 and 4 KiB.
WANT_BYTES=$(( (2 * 68 + 64 + 4) * 1024 ))
enough_bytes() { local b; b=$(metric kestrova_stream_bytes_total); [ -n "$b" ] && [ "$b" -ge "$WANT_BYTES" ]; }
wait_for 10 enough_bytes || fail "stream bytes $(metric kestrova_stream_bytes_total), want at least $WANT_BYTES"
scrape > "$WORK/scrape.txt" || fail "scrape failed"
for zero in kestrova_frames_total kestrova_resync_dropped_bytes_total kestrova_data_packets_total; do
  [ "$(metric "$zero ")" = 0 ] || fail "$zero is $(metric "$zero "), want 0"
done
# Read whole before judging: grep -q stopping early would break the pipe under pipefail.
counted=$(grep '^kestrova_control_messages_total' "$WORK/scrape.txt" | grep -v ' 0$' || true)
[ -z "$counted" ] || fail "control messages counted: $counted"
grep -q '^kestrova_connection_data_packets_total' "$WORK/scrape.txt" && fail "STTP series for TLS directions"

# Each of the four directions: TLS with its connection's version and server name.
info() { grep -c "^kestrova_connection_tls_info{.*,version=\"$1\",server_name=\"$2\"} 1$" "$WORK/scrape.txt"; }
n12=$(info "TLS 1.2" tls12.kestrova.test) n13=$(info "TLS 1.3" tls13.kestrova.test)
[ "$n12" = 2 ] && [ "$n13" = 2 ] ||
  fail "tls_info: $n12 TLS 1.2 and $n13 TLS 1.3 directions, want 2 and 2: $(grep '^kestrova_connection_tls_info' "$WORK/scrape.txt")"
# One direction alone, the server's (version, no name) or the client's (name, no
# version), is what a forger can send from anywhere: no series of its own (the
# connections view still lists it, below).
[ "$(info "TLS 1.2" "")" = 0 ] && [ "$(info "" pub-host.kestrova.test)" = 0 ] ||
  fail "a direction seen alone has series: $(grep '^kestrova_connection_tls_info' "$WORK/scrape.txt")"
# Joined after its handshake: its two directions have series once both carried records,
# so both or neither (the client's sends a record only now and then: an alert at the
# end, say).
nj=$(info "" "")
[ "$nj" = 0 ] || [ "$nj" = 2 ] || fail "joined connection: $(grep '^kestrova_connection_tls_info' "$WORK/scrape.txt")"
[ "$(grep -c '^kestrova_connection_tls_info{' "$WORK/scrape.txt")" = $((4 + nj)) ] || fail "tls_info: $(grep '^kestrova_connection_tls_info' "$WORK/scrape.txt")"
# The certificate: on the server's direction of the routed TLS 1.2 connection, nowhere else.
exp=$(grep '^kestrova_connection_tls_certificate_expiry_timestamp_seconds{' "$WORK/scrape.txt")
[ "$(wc -l <<< "$exp")" = 1 ] || fail "certificate expiry series: $exp"
[ "$(grep -c "^[^ ]*{publisher=\"$SRV_IP:$PORT\",subscriber=\"$CLI_IP:[0-9]*\",subject=\"O=Kestrova Test,CN=kestrova-e2e.test\"} $NOT_AFTER\$" <<< "$exp")" = 1 ] ||
  fail "certificate expiry series, want $NOT_AFTER on the server's direction: $exp"
promtool check metrics < "$WORK/scrape.txt" > "$WORK/promtool.out" 2>&1 || fail "promtool: $(cat "$WORK/promtool.out")"
echo "metrics: $((4 + nj)) TLS directions (routed: 2 x TLS 1.2, 2 x TLS 1.3 with the client's server names; none for a direction seen alone; $nj of one joined after its handshake that carried $JOINED bytes), certificate expiry $NOT_AFTER ($EXPIRY_DAY) once, 0 frames, 0 resync drops"

# The dashboard: no message lines; the connections view lists every direction.
matches "$(screen -J)" -E '[0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z]+ [+-][0-9]{4}   [A-Za-z]' && fail "message lines on the dashboard"
tmux -L "$SOCK" send-keys -t mon c
want_view() {
  local s; s=$(screen -J)
  grep -q "TLS 1.2, server name tls12.kestrova.test, certificate O=Kestrova Test,CN=kestrova-e2e.test expires $EXPIRY_DAY" <<< "$s" &&
    [ "$(grep -c 'TLS 1.2, server name tls12.kestrova.test' <<< "$s")" = 2 ] &&
    [ "$(grep -c 'TLS 1.3, server name tls13.kestrova.test' <<< "$s")" = 2 ] &&
    grep -q "  TLS 1.2, certificate O=Kestrova Test,CN=kestrova-e2e.test expires $EXPIRY_DAY" <<< "$s" &&
    grep -q '  TLS, server name pub-host.kestrova.test' <<< "$s"
}
wait_for 5 want_view || fail "connections view: $(screen -J | head -n 8)"
echo "connections view: every direction as TLS with what it and its reverse direction told"

# The debug log's counters agree: nothing framed, nothing dropped.
stop_by_ctrl_c
s=$(last_stats)
[ "$(field resyncDrops "$s")" = 0 ] && [ "$(field framesEmitted "$s")" = 0 ] && [ "$(field sttpMsgs "$s")" = 0 ] ||
  fail "debug counters: $s"
for dev in "${P}c0" "${P}s0"; do kv_netns_has_xdp "$P-mon" "$dev" && fail "XDP still attached to $dev"; done
echo "Ctrl-C: status 0, no XDP left; debug log: 0 frames, 0 resync drops, 0 messages"
