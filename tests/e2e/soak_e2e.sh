#!/usr/bin/env bash
# Soak: the real monitor watches mixed traffic for MINUTES minutes. Every minute the
# publisher restarts with the other data form (compact, then TSSC on alternating
# cache indexes, with control extras) and the subscriber connects anew, so each
# round is a fresh connection. At the end of every round the monitor's anonymous
# resident memory, thread count and open descriptors are sampled; they must not grow
# from round to round, and its counters must agree with everything the publishers
# sent.
#
#   soak_e2e.sh <minutes> <kestrova> <sttp-sim> <source-root>
set -uo pipefail
MINUTES=$1 BIN=$2 SIM=$3 ROOT=$4
P=kvK
PORT=7165
SOCK=kvK-soak
WORK=$(mktemp -d /tmp/kvK-soak.XXXXXX)
LOG=$WORK/debug.log
ROUND_S=${KV_SOAK_ROUND_SECONDS:-60}

. "$ROOT/scripts/netns-lib.sh"

if ! kv_can_netns || ! command -v tmux >/dev/null || ! command -v python3 >/dev/null; then
  echo "SKIP: needs root, iproute2, tmux and python3"
  exit 77
fi

cleanup() {
  [ -s "$WORK/pid" ] && [ ! -s "$WORK/rc" ] && kill -KILL "$(cat "$WORK/pid")" 2>/dev/null
  [ -n "${PUBPID:-}" ] && kill -KILL "$PUBPID" 2>/dev/null
  tmux -L "$SOCK" kill-server 2>/dev/null
  kv_netns_cleanup "$P"
  [ -n "${KV_SOAK_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

screen() { tmux -L "$SOCK" capture-pane -p -t mon 2>/dev/null; }
fail() {
  echo "FAIL [soak]: $*"
  echo "--- screen ---"; screen
  echo "--- debug log ---"; tail -5 "$LOG" 2>/dev/null
  cat "$WORK/table" 2>/dev/null
  exit 1
}
mon_pid() { cat "$WORK/pid"; }
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$(mon_pid)/status"; }

kv_netns_pair "$P" || fail "could not create namespaces"
PUB_IP=$(kv_netns_ip "$P" peer)
rm -f "$LOG"

kv_start_monitor "$SOCK" "$P-mon" "$BIN" "$PORT" "$WORK" "$WORK/err" || fail "monitor did not come up (step $?: tmux, start, dashboard)"

forms=("--format compact13" "--format tssc --cache-index alt --reset-every 500" "--format compact17"
       "--format tssc --cache-index 1")
want_data=0 want_msgs=0
printf '%-6s %-10s %10s %8s %5s %12s %12s\n' round form rss_kib threads fds dataPackets sttpMsgs > "$WORK/table"
for ((r = 1; r <= MINUTES; r++)); do
  f=${forms[$(( (r - 1) % ${#forms[@]} ))]}
  kv_in_ns "$P-peer" "$SIM" publish --listen "$PUB_IP:$PORT" --rate 40 --points 10 --extras-every 25 \
    --duration $((ROUND_S - 4)) $f > "$WORK/pub$r.json" 2> "$WORK/pub$r.err" &
  PUBPID=$!
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration $((ROUND_S - 3)) > /dev/null 2>&1 &
  SUBPID=$!
  wait "$PUBPID" || fail "publisher of round $r failed: $(cat "$WORK/pub$r.err")"
  PUBPID=
  wait "$SUBPID"
  [ -s "$WORK/rc" ] && fail "monitor ended during round $r"
  want_data=$((want_data + $(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['dataPackets'])" "$WORK/pub$r.json")))
  want_msgs=$((want_msgs + $(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(sum(v for k, v in d['frames'].items() if k.lower() != '0x82'))" "$WORK/pub$r.json")))
  agree() { [ -n "$(stats_with "$want_data" "$want_msgs")" ]; }
  wait_for 8 agree ||
    fail "round $r: counters disagree with the publishers (data $want_data, msgs $want_msgs): $(grep ' STATS ' "$LOG" | tail -1)"
  rss[r]=$(status_kb RssAnon)
  thr[r]=$(status_kb Threads)
  fds[r]=$(ls "/proc/$(mon_pid)/fd" | wc -l)
  printf '%-6s %-10s %10s %8s %5s %12s %12s\n' "$r" "$(cut -d' ' -f2 <<< "$f")" "${rss[r]}" "${thr[r]}" "${fds[r]}" \
    "$want_data" "$want_msgs" >> "$WORK/table"
  tail -1 "$WORK/table"
done
cat "$WORK/table"
s=$(stats_with "$want_data" "$want_msgs")
[ "$(field ringDrops "$s")" = 0 ] || fail "ring drops: $s"
# The first round also sets up what lives for the whole run (decoders, the
# allocator's pools); from the second round on nothing may grow. With only two
# rounds the first is the reference, with a little more room for that set-up.
base=1 slack=8192
[ "$MINUTES" -ge 4 ] && base=2 slack=4096
for ((r = base + 1; r <= MINUTES; r++)); do
  [ $(( rss[r] - rss[base] )) -le "$slack" ] || fail "RssAnon grew from ${rss[base]} to ${rss[r]} KiB by round $r"
  [ "${thr[r]}" = "${thr[base]}" ] || fail "threads changed from ${thr[base]} to ${thr[r]} by round $r"
  [ "${fds[r]}" = "${fds[base]}" ] || fail "descriptors changed from ${fds[base]} to ${fds[r]} by round $r"
done
kill -TERM "$(mon_pid)"
wait_for 15 test -s "$WORK/rc" || fail "no exit after SIGTERM"
[ "$(cat "$WORK/rc")" = 0 ] || fail "exit status $(cat "$WORK/rc")"
kv_netns_has_xdp "$P-mon" "${P}0" && fail "XDP still attached"
echo "soak of $MINUTES minute(s): counters agree (data $want_data, msgs $want_msgs), memory/threads/fds flat; $s"
echo "PASS [soak]"
