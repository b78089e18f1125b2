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
PORT=7165
ROUND_S=${KV_SOAK_ROUND_SECONDS:-60}
KV_KEEP_WORK=${KV_SOAK_KEEP:-${KV_KEEP_WORK:-}}

. "$ROOT/tests/e2e/lib.sh"
kv_e2e_setup kvK root bpf tmux python3
diagnose() { cat "$WORK/table" 2>/dev/null; }
mon_pid() { cat "$WORK/pid"; }
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$(mon_pid)/status"; }

kv_e2e_pair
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
  kv_track "$PUBPID"
  kv_in_ns "$P-mon" "$SIM" subscribe --connect "$PUB_IP:$PORT" --duration $((ROUND_S - 3)) > /dev/null 2>&1 &
  SUBPID=$!
  wait "$PUBPID" || fail "publisher of round $r failed: $(cat "$WORK/pub$r.err")"
  PUBPID=
  wait "$SUBPID"
  [ -s "$WORK/rc" ] && fail "monitor ended during round $r"
  want_data=$((want_data + $(json 'd["dataPackets"]' "$WORK/pub$r.json")))
  want_msgs=$((want_msgs + $(json 'sum(v for k, v in d["frames"].items() if k.lower() != "0x82")' "$WORK/pub$r.json")))
  agree() { [ -n "$(stats_with "$want_data" "$want_msgs")" ]; }
  wait_for 8 agree ||
    fail "round $r: counters disagree with the publishers (data $want_data, msgs $want_msgs): $(last_stats)"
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
