#!/usr/bin/env bash
# Shared pieces of the live load scripts (live-load, scale, idle-and-memory): the
# namespace pair, the monitor in a real terminal under tmux, the simulator pair, and
# readings of a process's CPU time and memory from /proc. Source it after setting
# ROOT (source tree) and BUILD (build tree with kestrova, sttp-sim and ring-drain).
#
# Namespaces kvP-mon / kvP-peer, veth kvP0 / kvP1, tmux socket kvP-load, port 7165; a
# script that may run beside the others sets LOAD_PREFIX to use namespaces of its own.
P=${LOAD_PREFIX:-kvP}
PORT=7165
SOCK=$P-load
. "$ROOT/scripts/netns-lib.sh"
WORK=$(mktemp -d "/tmp/$P-load.XXXXXX")
LOG=$WORK/debug.log
HZ=$(getconf CLK_TCK)

load_need_root() {
  if ! kv_can_netns || ! command -v tmux >/dev/null || ! command -v python3 >/dev/null; then
    echo "SKIP: needs root, iproute2, tmux and python3"
    exit 77
  fi
  for b in kestrova sttp-sim ring-drain; do
    [ -x "$BUILD/$b" ] || { echo "missing $BUILD/$b (build first: cmake --build $BUILD)"; exit 2; }
  done
}

load_cleanup() {
  monitor_stop 2>/dev/null
  [ -n "${PUBPID:-}" ] && kill -KILL "$PUBPID" 2>/dev/null
  [ -n "${SUBPID:-}" ] && kill -KILL "$SUBPID" 2>/dev/null
  [ -n "${DRAINPID:-}" ] && kill -KILL "$DRAINPID" 2>/dev/null
  tmux -L "$SOCK" kill-server 2>/dev/null
  kv_netns_cleanup "$P"
  rm -rf "$WORK"
}

load_setup() {
  trap load_cleanup EXIT
  trap 'exit 130' INT TERM
  kv_netns_pair "$P" || { echo "could not create namespaces"; exit 1; }
  MON_IP=$(kv_netns_ip "$P" mon)
  PUB_IP=$(kv_netns_ip "$P" peer)
}

# The debug log path is shared by every monitor on the machine: wait until no other
# one runs.
wait_no_monitor() {
  while pgrep -x kestrova >/dev/null; do sleep 2; done
}


# CPU seconds (user + system, all threads) of a pid.
cpu_of() {
  awk -v hz="$HZ" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
# VmRSS in KiB.
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Resident KiB of the capture ring mapping: the 128 MiB ring is mapped twice over
# (its data pages back to back) plus a consumer page; it is the kernel's memory, and
# the mappings named anon_inode:bpf-map are all of it.
ring_rss_of() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { bpf = ($6 == "anon_inode:bpf-map") } bpf && /^Rss:/ { s += $2 } END { print s + 0 }' \
    "/proc/$1/smaps"
}

# monitor_start: the monitor with its dashboard in a real terminal, debug log on. The
# shell in the terminal runs it without job control: a monitor stopped and continued
# from outside (bench/stall) then stays in the terminal's foreground group, where a
# job-control shell would have taken the terminal back at the stop and left it
# stopped again at its next terminal write.
monitor_start() {
  wait_no_monitor
  rm -f "$LOG" "$WORK/pid" "$WORK/rc"
  tmux -L "$SOCK" kill-server 2>/dev/null
  tmux -L "$SOCK" new-session -d -s mon -x 200 -y 50 "bash --norc --noprofile" || return 1
  tmux -L "$SOCK" send-keys -t mon "set +m" Enter
  tmux -L "$SOCK" send-keys -t mon \
    "sh -c 'echo \$\$ > $WORK/pid.tmp; mv $WORK/pid.tmp $WORK/pid; exec nice -n ${MON_NICE:-0} ip netns exec $P-mon env KV_DEBUG=1 KV_DEBUG_LOG=$LOG $BUILD/kestrova $PORT'; echo \$? > $WORK/rc" Enter
  wait_for 20 test -s "$WORK/pid" || return 1
  MONPID=$(cat "$WORK/pid")
  wait_for 20 kv_pane_shows "$SOCK" 'Time Of Last Data Packet' || return 1
}

# monitor_stop: SIGTERM; the last STATS line is written on the way out. SIGCONT too, in
# case a script left it stopped.
monitor_stop() {
  [ -n "${MONPID:-}" ] || return 0
  kill -TERM "$MONPID" 2>/dev/null
  kill -CONT "$MONPID" 2>/dev/null
  wait_for 15 test -s "$WORK/rc" || kill -KILL "$MONPID" 2>/dev/null
  MONPID=
  tmux -L "$SOCK" kill-server 2>/dev/null
}


# sim_start SECONDS CONNECTIONS PUBLISHER-OPTIONS...
sim_start() {
  local secs=$1 conns=$2; shift 2
  kv_in_ns "$P-peer" "$BUILD/sttp-sim" publish --listen "$PUB_IP:$PORT" --duration "$secs" "$@" \
    > "$WORK/pub.json" 2> "$WORK/pub.err" &
  PUBPID=$!
  kv_in_ns "$P-mon" "$BUILD/sttp-sim" subscribe --connect "$PUB_IP:$PORT" --connections "$conns" \
    --duration $((secs + 5)) > "$WORK/sub.json" 2> "$WORK/sub.err" &
  SUBPID=$!
}
sim_wait() {
  wait "$PUBPID"; PUBPID=
  wait "$SUBPID"; SUBPID=
}
pub_json() { python3 -c "import json,sys; d=json.load(open('$WORK/pub.json')); print(d[sys.argv[1]])" "$1"; }

# Median of the numbers on standard input.
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# monitor_phase SECONDS CONNECTIONS PUBLISHER-OPTIONS...: one burst with the monitor
# attached. Sets M_CPU (CPU seconds over the burst and a 3 s settle), M_RECORDS,
# M_DATA (data packets counted by the monitor), M_RINGDROPS, M_RESYNC, M_RSS / M_RINGRSS
# (KiB at the end), S_BYTES / S_DATA (what the publisher sent).
monitor_phase() {
  local secs=$1 conns=$2; shift 2
  monitor_start || { echo "monitor did not start"; return 1; }
  sleep 1
  local c0 c1 s
  c0=$(cpu_of "$MONPID")
  sim_start "$secs" "$conns" "$@"
  sim_wait
  sleep 3  # let the monitor take what is still queued; one more STATS line comes by
  c1=$(cpu_of "$MONPID")
  M_RSS=$(rss_of "$MONPID")
  M_RINGRSS=$(ring_rss_of "$MONPID")
  monitor_stop
  s=$(last_stats)
  M_CPU=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')
  M_RECORDS=$(field ring "$s")
  M_DATA=$(field dataPackets "$s")
  M_RINGDROPS=$(field ringDrops "$s")
  M_RESYNC=$(field resyncDrops "$s")
  S_BYTES=$(pub_json bytes)
  S_DATA=$(pub_json dataPackets)
  # The log path is shared by every monitor on the machine: one started elsewhere
  # during the run rewrites it. Counters that do not match what was sent say so.
  if [ "${M_DATA:-0}" -gt "$S_DATA" ] || [ "${M_DATA:-0}" -lt $((S_DATA * 9 / 10)) ]; then
    echo "WARNING: the STATS line does not match this run (dataPackets ${M_DATA:-?} vs $S_DATA sent, ringDrops ${M_RINGDROPS:-?}): frames lost, or another monitor wrote the debug log" >&2
  fi
}

# bare_phase SECONDS CONNECTIONS PUBLISHER-OPTIONS...: the same burst drained by
# ring-drain. Sets B_CPU, B_RECORDS, B_RINGDROPS, S_BYTES, S_DATA.
bare_phase() {
  local secs=$1 conns=$2; shift 2
  wait_no_monitor
  kv_in_ns "$P-mon" nice -n "${MON_NICE:-0}" "$BUILD/ring-drain" "$PORT" $((secs + 4)) > "$WORK/drain.json" 2> "$WORK/drain.err" &
  DRAINPID=$!
  sleep 1
  sim_start "$secs" "$conns" "$@"
  sim_wait
  wait "$DRAINPID"; DRAINPID=
  read -r B_RECORDS B_RINGDROPS B_CPU < <(python3 -c \
    "import json; d=json.load(open('$WORK/drain.json')); print(d['records'], d['ringDrops'], d['cpuSeconds'])")
  S_BYTES=$(pub_json bytes)
  S_DATA=$(pub_json dataPackets)
}
