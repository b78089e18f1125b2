#!/usr/bin/env bash
# One task of the pipeline throws (through its injected clock): the other tasks stop,
# the dashboard gives the terminal back, the failure is printed, and the status is 1.
#   task_failure_e2e.sh <task_failure_driver>
set -uo pipefail
DRIVER=$1
. "$(dirname "$0")/lib.sh"
kv_e2e_setup kvT tmux

tmux -L "$SOCK" -f /dev/null new-session -d -s mon -x 120 -y 40 "bash --norc --noprofile" || fail "tmux"
keys "$DRIVER; echo EXIT=\$?; stty -a | tr ' ' '\n' | grep -x -e echo -e icanon | tr '\n' ' '; echo" Enter
wait_for 10 shows 'Time Of Last Data Packet' || fail "no dashboard"
wait_for 20 shows '^EXIT=' || fail "the driver did not end"
# The shell prints the terminal's settings just after the status line: wait for them.
settings() { matches "$(grep -A1 '^EXIT=' <<< "$(screen)")" -e icanon -e '-icanon'; }
wait_for 5 settings || fail "no terminal settings after the status line"
sc=$(screen)
grep -q '^EXIT=1$' <<< "$sc" || fail "exit status not 1"
grep -q 'task data packet monitor failed: injected clock failure' <<< "$sc" || fail "failure not printed"
grep -q 'analysis tasks stopped' <<< "$sc" || fail "the other tasks did not stop"
after=$(grep -A1 '^EXIT=' <<< "$sc")
grep -qw icanon <<< "$after" && grep -qw echo <<< "$after" || fail "terminal not restored: $after"
grep -q 'STTP Messages' <<< "$sc" && fail "dashboard left on the screen"
echo "PASS: failed task ended the pipeline in order, status 1, terminal restored"
