#!/usr/bin/env bash
# Network namespace helpers for end-to-end tests and load scripts, and the small
# helpers every script that drives the monitor shares (at the end). Source this file:
#
#   . scripts/netns-lib.sh
#   kv_netns_pair kvX            # namespaces kvX-mon, kvX-peer; veth kvX0 (mon) <-> kvX1 (peer)
#   trap 'kv_netns_cleanup kvX' EXIT
#   kv_in_ns kvX-peer some-client "$(kv_netns_ip kvX mon)" 7165
#
# Addresses live only inside the namespaces (10.<n>.0.1 in mon, 10.<n>.0.2 in peer,
# with <n> derived from the prefix), so nothing touches the host's own network.
# Every helper is idempotent; cleanup never fails, so it is safe in a trap.

# Second octet of the pair's subnet: a stable value per prefix, so helpers running at
# the same time with different prefixes get different subnets.
kv_netns_octet() {
  local sum
  sum=$(printf '%s' "$1" | cksum | cut -d' ' -f1)
  echo $(( 100 + sum % 150 ))
}

# kv_netns_ip PREFIX mon|peer
kv_netns_ip() {
  local o
  o=$(kv_netns_octet "$1")
  if [ "$2" = mon ]; then echo "10.$o.0.1"; else echo "10.$o.0.2"; fi
}

kv_netns_cleanup() {
  local p=$1
  ip netns del "$p-mon" 2>/dev/null || true
  ip netns del "$p-peer" 2>/dev/null || true
  ip link del "${p}0" 2>/dev/null || true
}

# kv_netns_pair PREFIX: fresh namespaces PREFIX-mon and PREFIX-peer joined by a veth
# pair PREFIX0 (in mon) / PREFIX1 (in peer), both up, loopback up in each.
kv_netns_pair() {
  local p=$1
  kv_netns_cleanup "$p"
  ip netns add "$p-mon" || return 1
  ip netns add "$p-peer" || return 1
  ip link add "${p}0" netns "$p-mon" type veth peer name "${p}1" netns "$p-peer" || return 1
  ip -n "$p-mon" addr add "$(kv_netns_ip "$p" mon)/24" dev "${p}0" || return 1
  ip -n "$p-peer" addr add "$(kv_netns_ip "$p" peer)/24" dev "${p}1" || return 1
  ip -n "$p-mon" link set lo up && ip -n "$p-peer" link set lo up || return 1
  ip -n "$p-mon" link set "${p}0" up && ip -n "$p-peer" link set "${p}1" up || return 1
}

# kv_in_ns NS COMMAND...: run a command inside a namespace.
kv_in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# kv_netns_has_xdp NS DEV: true while an XDP program is attached to DEV in NS.
kv_netns_has_xdp() {
  local t
  t=$(ip -n "$1" link show dev "$2" 2>/dev/null) && matches "$t" xdp
}

# kv_can_netns: true when this process may create namespaces (root and iproute2).
kv_can_netns() {
  [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1
}

# ---- Shared by the scripts that drive the monitor (end-to-end tests, load scripts) ----

# wait_for SECONDS COMMAND...: poll every 0.1 s until the command succeeds.
wait_for() {
  local t=$(( $1 * 10 )); shift
  while [ "$t" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1; t=$((t - 1))
  done
  return 1
}

# matches TEXT GREP-ARGS...: grep -q over a text already read (a screen, a scrape, a
# log). Never pipe a reader into grep -q under pipefail: grep stops reading at its
# first match, the reader's next write meets a closed pipe, and the pipeline fails
# even though the text matched (or a check that must not match passes).
matches() { local t=$1; shift; grep -q "$@" <<< "$t"; }

# field NAME LINE: the number after " NAME=" in a STATS line.
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<< "$2"; }

# last_stats: the newest STATS line of the debug log at $LOG.
last_stats() { grep ' STATS ' "$LOG" 2>/dev/null | tail -1; }

# stats_with DATA MSGS: the newest STATS line of $LOG with exactly these dataPackets and
# sttpMsgs counts (the counters may still be catching up with what was sent).
stats_with() { grep ' STATS ' "$LOG" 2>/dev/null | tail -300 | grep " sttpMsgs=$2 dataPackets=$1\$" | tail -1; }

# stats_count: how many STATS lines $LOG holds.
stats_count() { local n; n=$(grep -c ' STATS ' "$LOG" 2>/dev/null); echo "${n:-0}"; }

# kv_stop_after_tick COMMAND...: runs COMMAND (a signal to the monitor, a key sent to its
# terminal) just after a periodic STATS line was written (they come every 2 s), so that
# the next line, if the monitor ends within the 2 s, can only be the one it writes on
# its way out. KV_STATS_BEFORE is the number of STATS lines when the command ran.
kv_stop_after_tick() {
  local n
  n=$(stats_count)
  ticked() { [ "$(stats_count)" -gt "$n" ]; }
  wait_for 5 ticked || return 1
  KV_STATS_BEFORE=$(stats_count)
  "$@"
}

# kv_final_stats: the STATS line the monitor wrote at shutdown (after a stop through
# kv_stop_after_tick), or nothing when it wrote none.
kv_final_stats() {
  [ "$(stats_count)" -gt "${KV_STATS_BEFORE:?}" ] && last_stats
}

# kv_start_monitor SOCK NS BIN PORT WORK [ERRFILE]: runs the monitor with its debug log
# on (written to $LOG when the caller set it, through KV_DEBUG_LOG), inside namespace
# NS, in the foreground of a fresh 200x50 tmux session "mon" on socket SOCK (a
# background job would be stopped as soon as it takes the terminal).
# The exec chain keeps its pid the one written to WORK/pid; its exit status goes to
# WORK/rc, and the shell then prints "EXIT=<status>" and the terminal's echo and
# icanon settings, so a test can see that the terminal came back. Standard error goes
# to ERRFILE when given. Returns once the dashboard shows: 1 if tmux failed, 2 if the
# monitor did not start, 3 if no dashboard came up. With KV_NO_JOB_CONTROL=1 the shell
# runs without job control: a job-control shell takes the terminal back when the
# monitor is stopped from outside (SIGSTOP) and counts the stop as its end.
kv_start_monitor() { kv_start_monitor_with "" "$@"; }

# kv_start_monitor_with "OPTIONS" SOCK NS BIN PORT WORK [ERRFILE]: the same, with
# command-line options (space-separated, no quoting) before the port.
kv_start_monitor_with() {
  local opts=${1:+$1 }; shift
  local sock=$1 ns=$2 bin=$3 port=$4 work=$5 err=${6:+ 2> $6} logenv=${LOG:+ KV_DEBUG_LOG=$LOG}
  tmux -L "$sock" new-session -d -s mon -x 200 -y 50 "bash --norc --noprofile" || return 1
  [ "${KV_NO_JOB_CONTROL:-}" = 1 ] && tmux -L "$sock" send-keys -t mon "set +m" Enter
  tmux -L "$sock" send-keys -t mon \
    "sh -c 'echo \$\$ > $work/pid.tmp; mv $work/pid.tmp $work/pid; exec ip netns exec $ns env KV_DEBUG=1$logenv $bin $opts$port$err'; echo \$? > $work/rc; clear; echo EXIT=\$(cat $work/rc); stty -a | tr ' ' '\n' | grep -x -e echo -e icanon | tr '\n' ' '; echo" Enter
  wait_for 20 test -s "$work/pid" || return 2
  wait_for 20 kv_pane_shows "$sock" 'Time Of Last Data Packet' || return 3
}

# kv_pane_shows SOCK GREP-ARGS...: the terminal of session "mon" on tmux socket SOCK
# matches.
kv_pane_shows() {
  local sock=$1 t
  shift
  t=$(tmux -L "$sock" capture-pane -p -t mon 2>/dev/null) && matches "$t" "$@"
}

# Every latency sample the dashboard received is in the debug log, one line each.
# samples_near LAG_S TOL_S MIN (uses $LOG and the caller's fail): at least MIN samples, every one valid and within TOL_S
# of LAG_S (a sample measured when held-back data was released, or read against
# another connection's base times or TSSC state, is far off or a note). Only the
# lines after the first KV_LOG_FROM (default 0) are looked at.
samples_near() {
  local lag=$1 tol=$2 min=$3 lines n bad
  lines=$(tail -n +"$(( ${KV_LOG_FROM:-0} + 1 ))" "$LOG" 2>/dev/null)
  n=$(grep -a -c ' latency=' <<< "$lines")
  [ "${n:-0}" -ge "$min" ] || fail "only ${n:-0} latency samples, want $min"
  bad=$(grep -a -e ' latency=' -e 'latency unavailable' <<< "$lines" |
    awk -v lag="$lag" -v tol="$tol" '/latency unavailable/ { print; next }
      { match($0, /latency=-?[0-9.]+/); v = substr($0, RSTART + 8, RLENGTH - 8) + 0;
        if (v < lag - tol || v > lag + tol) print }')
  [ -z "$bad" ] || fail "samples off the lag of ${lag}s: $(head -3 <<< "$bad")"
  echo "$n latency samples, all within ${tol}s of ${lag}s"
}

# kv_start_sim_pair TAG PREFIX SIM ADDR:PORT SECONDS PUBLISHER-OPTIONS...: the simulator's
# publisher listening on ADDR:PORT in PREFIX-peer and its subscriber in PREFIX-mon (which
# stays 5 s longer, so it sees the publisher's end). Summaries and errors go to
# $WORK/pub$TAG.json, pub$TAG.err, sub$TAG.json, sub$TAG.err; the pids to KV_PUBPID and
# KV_SUBPID. The subscriber retries its connect until the publisher listens.
kv_start_sim_pair() {
  local tag=$1 p=$2 sim=$3 listen=$4 secs=$5
  shift 5
  kv_in_ns "$p-peer" "$sim" publish --listen "$listen" --duration "$secs" "$@" > "$WORK/pub$tag.json" 2> "$WORK/pub$tag.err" &
  KV_PUBPID=$!
  kv_in_ns "$p-mon" "$sim" subscribe --connect "$listen" --duration $((secs + 5)) > "$WORK/sub$tag.json" 2> "$WORK/sub$tag.err" &
  KV_SUBPID=$!
}

# kv_wait_sim_pair WHAT PUBPID SUBPID: waits for a pair started by kv_start_sim_pair; on a
# failure KV_WAIT_ERR says which side failed ("WHATpublisher failed") and 1 is returned.
kv_wait_sim_pair() {
  KV_WAIT_ERR=
  wait "$2" || { KV_WAIT_ERR="${1}publisher failed"; return 1; }
  wait "$3" || { KV_WAIT_ERR="${1}subscriber failed"; return 1; }
}
