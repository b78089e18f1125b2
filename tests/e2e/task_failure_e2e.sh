#!/usr/bin/env bash
# One task of the pipeline throws (through its injected clock): the other tasks stop,
# the dashboard gives the terminal back, the failure is printed, and the status is 1.
#   task_failure_e2e.sh <task_failure_driver>
set -uo pipefail
DRIVER=$1
SOCK=kvT-$$
command -v tmux >/dev/null || { echo "SKIP: needs tmux"; exit 77; }
trap 'tmux -L "$SOCK" kill-server 2>/dev/null' EXIT
screen() { tmux -L "$SOCK" capture-pane -p -t t 2>/dev/null; }
wait_for() { local n=$(( $1 * 10 )); shift; while [ "$n" -gt 0 ]; do "$@" && return 0; sleep 0.1; n=$((n - 1)); done; return 1; }
fail() { echo "FAIL: $*"; echo "--- screen ---"; screen; exit 1; }

tmux -L "$SOCK" -f /dev/null new-session -d -s t -x 120 -y 40 "bash --norc --noprofile" || fail "tmux"
tmux -L "$SOCK" send-keys -t t "$DRIVER; echo EXIT=\$?; stty -a | tr ' ' '\n' | grep -x -e echo -e icanon | tr '\n' ' '; echo" Enter
dashboard() { grep -q 'Time Of Last Data Packet' <<< "$(screen)"; }
wait_for 10 dashboard || fail "no dashboard"
ended() { grep -q '^EXIT=' <<< "$(screen)"; }
wait_for 20 ended || fail "the driver did not end"
sc=$(screen)
grep -q '^EXIT=1$' <<< "$sc" || fail "exit status not 1"
grep -q 'task data packet monitor failed: injected clock failure' <<< "$sc" || fail "failure not printed"
grep -q 'analysis tasks stopped' <<< "$sc" || fail "the other tasks did not stop"
after=$(grep -A1 '^EXIT=' <<< "$sc")
grep -qw icanon <<< "$after" && grep -qw echo <<< "$after" || fail "terminal not restored: $after"
grep -q 'STTP Messages' <<< "$sc" && fail "dashboard left on the screen"
echo "PASS: failed task ended the pipeline in order, status 1, terminal restored"
