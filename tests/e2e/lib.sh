# shellcheck shell=bash
# Shared by every end-to-end script: the skip checks, a run of its own (namespaces,
# tmux socket and work folder named after the script's process, so two scenarios,
# even two of the same script, can run side by side), the clean-up trap, fail, and
# readers that take a text whole before it is matched. Source it, then set up:
#
#   . "$ROOT/tests/e2e/lib.sh"
#   kv_e2e_setup kvX root bpf tmux curl   # skips (77) unless all of these are here
#   kv_e2e_pair                           # $P-mon / $P-peer, MON_IP, PUB_IP
#
# After kv_e2e_setup: P (the run's prefix: namespaces $P-*, interfaces $P*), WORK (its
# own temporary folder), LOG (the monitor's debug log in it), SOCK (its tmux socket).
# The trap kills only what this run started (the pids given to kv_track, the monitor
# whose pid kv_start_monitor wrote, everything inside the run's own namespaces), then
# removes its namespaces, its tmux server and its folder (KV_KEEP_WORK=1 keeps the
# folder for a look afterwards). A script adds its own
# clean-up steps with kv_on_exit and its own failure output with a function named
# diagnose.
#
# Background processes are started with `ip netns exec` itself, not through a shell
# function, so $! is the process that execs into the program and a signal sent to it
# reaches the program.

# The namespace and monitor helpers shared with the load scripts.
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/netns-lib.sh"

KV_PIDS=()
KV_NAMESPACES=()
KV_ON_EXIT=()

# kv_e2e_need WHAT...: exits 77 with one line naming everything missing. WHAT is a
# command's name, or: root (root and iproute2: namespaces), bpf (a kernel with the BPF
# system call, which the capture needs).
kv_e2e_need() {
  local w missing=()
  for w in "$@"; do
    case "$w" in
      root) kv_can_netns || missing+=("root and iproute2") ;;
      bpf) [ -e /proc/sys/kernel/unprivileged_bpf_disabled ] || missing+=("a kernel with BPF") ;;
      *) command -v "$w" >/dev/null 2>&1 || missing+=("$w") ;;
    esac
  done
  [ ${#missing[@]} = 0 ] && return 0
  echo "SKIP${SCEN:+ [$SCEN]}: needs ${missing[*]}"
  exit 77
}

# kv_e2e_setup STEM WHAT...: the skip checks (kv_e2e_need WHAT...), then this run's
# names and the clean-up trap. STEM is the script's own short prefix (4 characters at
# most: interface names take the prefix and two more); the run adds its pid in hex.
kv_e2e_setup() {
  local stem=$1
  shift
  kv_e2e_need "$@"
  kv_e2e_sweep "$stem"
  P=$stem$(printf '%x' "$$")
  SOCK=$P-tmux
  WORK=$(mktemp -d "/tmp/$P-e2e.XXXXXX") || { echo "FAIL: no work folder"; exit 1; }
  LOG=$WORK/debug.log
  trap kv_e2e_cleanup EXIT
}

# A run killed outright (a time-out's SIGKILL) never ran its trap: the namespaces, tmux
# servers and work folders of this stem whose run's process is gone are removed before
# a new run starts. Only names of the stem followed by a pid in hex are looked at.
kv_e2e_sweep() {
  local stem=$1 name list
  list=$(ip netns list 2>/dev/null | cut -d' ' -f1)
  for name in $list; do
    kv_e2e_orphan "$stem" "$name" || continue
    kv_netns_kill_all "$name"
    ip netns del "$name" 2>/dev/null
  done
  for name in "$(kv_tmux_dir)/$stem"*-tmux; do
    [ -S "$name" ] && kv_e2e_orphan "$stem" "${name##*/}" && kv_tmux_end "${name##*/}"
  done
  for name in "/tmp/$stem"*-e2e.*; do
    [ -d "$name" ] && kv_e2e_orphan "$stem" "${name##*/}" && rm -rf "$name"
  done
  return 0
}
# The folder of tmux's sockets, and kv_tmux_end SOCK: ends the server on socket SOCK
# and removes the socket (a server that is gone leaves it behind).
kv_tmux_dir() { echo "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)"; }
kv_tmux_end() {
  tmux -L "$1" kill-server 2>/dev/null
  rm -f "$(kv_tmux_dir)/$1"
}
# kv_e2e_orphan STEM NAME: NAME is STEM, a pid in hex and a dash, and that pid is gone.
kv_e2e_orphan() {
  [[ $2 =~ ^$1([0-9a-f]+)- ]] || return 1
  ! kill -0 "$((16#${BASH_REMATCH[1]}))" 2>/dev/null
}

# kv_e2e_pair: the run's namespace pair (see kv_netns_pair), with MON_IP and PUB_IP.
kv_e2e_pair() {
  KV_NAMESPACES+=("$P-mon" "$P-peer")
  kv_netns_pair "$P" || fail "could not create namespaces"
  MON_IP=$(kv_netns_ip "$P" mon)
  PUB_IP=$(kv_netns_ip "$P" peer)
}

# kv_e2e_netns NAME...: more namespaces of the run's own (names start with $P-).
kv_e2e_netns() {
  local ns
  for ns in "$@"; do
    KV_NAMESPACES+=("$ns")
    ip netns add "$ns" || return 1
  done
}

# kv_track PID...: background processes the trap kills.
kv_track() { KV_PIDS+=("$@"); }

# kv_on_exit COMMAND: a clean-up step of the script's own, run first by the trap.
kv_on_exit() { KV_ON_EXIT+=("$1"); }

# kv_netns_kill_all NS: kills every process inside namespace NS.
kv_netns_kill_all() {
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
}

# kv_tmux_pause / kv_tmux_resume: stop the run's tmux server (its terminal is then not
# read) and continue it. A paused server is continued before fail or the trap talk to
# it.
KV_TMUX_PAUSED=
kv_tmux_pause() {
  KV_TMUX_PAUSED=$(tmux -L "$SOCK" display -p '#{pid}') && [ -n "$KV_TMUX_PAUSED" ] && kill -STOP "$KV_TMUX_PAUSED"
}
kv_tmux_resume() {
  [ -n "$KV_TMUX_PAUSED" ] && kill -CONT "$KV_TMUX_PAUSED" 2>/dev/null
  KV_TMUX_PAUSED=
}

kv_e2e_cleanup() {
  local c pid ns
  kv_tmux_resume
  for c in "${KV_ON_EXIT[@]}"; do eval "$c"; done
  # The monitor started under tmux, if it has not ended (its pid cannot have been
  # reused then); a stopped one is continued so the kill is not held back.
  if [ -n "${WORK:-}" ] && [ -s "$WORK/pid" ] && [ ! -s "$WORK/rc" ]; then
    pid=$(cat "$WORK/pid")
    kill -CONT "$pid" 2>/dev/null
    kill -KILL "$pid" 2>/dev/null
  fi
  # (The shell's notes of the jobs it killed are no news here.)
  {
    for pid in "${KV_PIDS[@]}"; do [ -n "$pid" ] && kill -KILL "$pid"; done
    # Whatever still runs in the run's own namespaces was started by it.
    for ns in "${KV_NAMESPACES[@]}"; do kv_netns_kill_all "$ns"; done
    for pid in "${KV_PIDS[@]}"; do [ -n "$pid" ] && wait "$pid"; done
  } 2>/dev/null
  [ -n "${SOCK:-}" ] && kv_tmux_end "$SOCK"
  for ns in "${KV_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${P:-}" ] && ip link del "${P}0" 2>/dev/null
  if [ -n "${KV_KEEP_WORK:-}" ]; then
    echo "work folder kept: $WORK"
  elif [ -n "${WORK:-}" ]; then
    rm -rf "$WORK"
  fi
  return 0
}

# fail MESSAGE: says what failed, then what the run has to show for it (the screen,
# the debug log, the tails of its helpers' output, the script's own diagnose), and
# ends the script with status 1.
fail() {
  local f
  echo "FAIL${SCEN:+ [$SCEN]}: $*"
  kv_tmux_resume
  if [ -n "${SOCK:-}" ] && tmux -L "$SOCK" has-session -t mon 2>/dev/null; then
    echo "--- screen ---"; screen
  fi
  if [ -s "${LOG:-}" ]; then echo "--- debug log ---"; tail -n 12 "$LOG"; fi
  for f in "$WORK"/*.err "$WORK"/*.out "$WORK"/*.json; do
    [ -s "$f" ] && { echo "--- ${f##*/} ---"; tail -n 5 "$f"; }
  done
  declare -F diagnose >/dev/null && diagnose
  exit 1
}

# ---- Readers: each takes its text whole; match it afterwards (matches, grep <<<) ----

# screen [CAPTURE-OPTIONS]: the monitor's terminal now (-e with colours, -J joined).
screen() { tmux -L "$SOCK" capture-pane -p "$@" -t mon 2>/dev/null; }
screen_e() { screen -e; }
# shows GREP-ARGS...: the screen matches.
shows() { matches "$(screen)" "$@"; }
# keys KEY...: keys typed into the monitor's terminal.
keys() { tmux -L "$SOCK" send-keys -t mon "$@"; }

# scrape: the metrics endpoint's text ($MPORT in namespace ${MONNS:-$P-mon}).
scrape() { kv_in_ns "${MONNS:-$P-mon}" curl -sf --max-time 5 "http://127.0.0.1:$MPORT/metrics"; }
# first_sample TEXT NAME_AND_LABELS: the value of the first sample in TEXT that starts
# with NAME_AND_LABELS.
first_sample() { awk -v k="$2" 'index($0, k) == 1 { print $NF; exit }' <<< "$1"; }
# metric NAME_AND_LABELS: the same, from a fresh scrape.
metric() { local t; t=$(scrape) && first_sample "$t" "$1"; }

# start_headless OPTIONS...: the monitor as a service in $MONNS, endpoint on $MPORT,
# output in $WORK/mon.out and mon.err; stop_headless ends it with SIGTERM, status 0.
start_headless() {
  ip netns exec "$MONNS" setsid env KV_DEBUG=1 KV_DEBUG_LOG="$LOG" "$BIN" --headless --metrics "$MPORT" "$@" < /dev/null \
    > "$WORK/mon.out" 2> "$WORK/mon.err" &
  MONPID=$!
  kv_track "$MONPID"
  wait_for 20 grep -qs "^Attached XDP to " "$WORK/mon.out" || fail "no attachment line"
  wait_for 10 scrape > /dev/null || fail "no metrics endpoint"
}
stop_headless() {
  kill -TERM "$MONPID"
  wait "$MONPID"
  local rc=$?
  MONPID=
  [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
}

# check_scrape FILE PYTHON-CHECKS: the checks (Python statements, assert) over the
# samples of a scrape saved in FILE; `s(name, **labels)` is the value of the first sample
# of that family whose labels include those given (None when there is none), and
# `all_of(name, **labels)` every (labels, value) of it that match.
check_scrape() {
  python3 - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
samples = []
for line in text.splitlines():
    if not line or line[0] == "#":
        continue
    m = re.match(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$', line)
    if not m:
        continue
    labels = dict(re.findall(r'([a-z_]+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
    samples.append((m.group(1), labels, float(m.group(3))))
def s(name, **want):
    for n, l, v in samples:
        if n == name and all(l.get(k) == w for k, w in want.items()):
            return v
    return None
def all_of(name, **want):
    return [(l, v) for n, l, v in samples if n == name and all(l.get(k) == w for k, w in want.items())]
exec(sys.argv[2])
PY
}

# kv_listening NS PORT: a TCP socket listens on PORT in namespace NS.
kv_listening() { local t; t=$(ip netns exec "$1" ss -Hltn "sport = :$2") && matches "$t" .; }

# stop_by_ctrl_c: Ctrl-C into the monitor's terminal; it must end within 15 s with
# status 0.
stop_by_ctrl_c() {
  keys C-c
  wait_for 15 test -s "$WORK/rc" || fail "no exit after Ctrl-C"
  [ "$(cat "$WORK/rc")" = 0 ] || fail "exit status $(cat "$WORK/rc") after Ctrl-C"
}

# ---- The simulator: its publisher in $P-peer, its subscriber in $P-mon ----

# start_sim SECONDS PUBLISHER-OPTIONS...: a pair on $PUB_IP:$PORT (kv_start_sim_pair,
# summaries in $WORK/pub.json and sub.json); their pids in PUBPID and SUBPID.
start_sim() {
  kv_start_sim_pair "" "$P" "$SIM" "$PUB_IP:$PORT" "$@"
  PUBPID=$KV_PUBPID SUBPID=$KV_SUBPID
  kv_track "$PUBPID" "$SUBPID"
}
wait_sim() {
  kv_wait_sim_pair "" "$PUBPID" "$SUBPID" || fail "$KV_WAIT_ERR"
  PUBPID= SUBPID=
}
# start_second SECONDS PUBLISHER-OPTIONS...: a second pair on the same port at another
# address of the peer namespace (PUB2_IP; summaries pub2.json, sub2.json).
start_second() {
  PUB2_IP=${PUB_IP%.*}.3
  ip -n "$P-peer" addr add "$PUB2_IP/24" dev "${P}1" 2>/dev/null
  kv_start_sim_pair 2 "$P" "$SIM" "$PUB2_IP:$PORT" "$@"
  PUB2PID=$KV_PUBPID SUB2PID=$KV_SUBPID
  kv_track "$PUB2PID" "$SUB2PID"
}
wait_second() {
  kv_wait_sim_pair "second " "$PUB2PID" "$SUB2PID" || fail "$KV_WAIT_ERR"
  PUB2PID= SUB2PID=
}
# json_pub EXPRESSION: json over the first pair's publisher summary.
json_pub() { json "$1" "$WORK/pub.json"; }

# json EXPRESSION FILE: a Python expression over the JSON document in FILE (as d).
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[2])); print(eval(sys.argv[1]))" "$1" "$2"; }

# rss_anon PID: anonymous resident memory (heap and stacks) in KiB; the ring buffer's
# mapping is not anonymous memory, so it does not blur the figure.
rss_anon() { sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

# near VALUE WANT TOLERANCE: |VALUE - WANT| <= TOLERANCE (any of them a Python
# expression); false for an empty VALUE.
near() { [ -n "$1" ] && python3 -c "import sys; sys.exit(0 if abs(($1) - ($2)) <= ($3) else 1)"; }
