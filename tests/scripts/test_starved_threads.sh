#!/usr/bin/env bash
# The real program on a host that refuses threads (its address space lowered with prlimit, as a
# container's or a unit's memory limit does): with 50 clients, every client still gets every
# line and the log has no error. Limited after it listens, the threads it started go on; limited
# before, the threads it could not start are logged in one line and the rest write.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
clients=50
export XDG_CONFIG_HOME="$work/config"
command -v prlimit >/dev/null || fail "prlimit is missing (util-linux)"

# start ARGUMENTS...: the program, headless on a free port, in $app_pid.
start() {
  choose_free_port
  "$@" --headless --port "$port" </dev/null >"$work/out" 2>"$work/err" &
  app_pid=$!
  started+=("$app_pid")
  wait_for 20 listening_on "$port" || fail "'$*': not listening: $(cat "$work/err")"
}

stop() {
  kill -TERM "$app_pid"
  expect_exit_status_zero "after SIGTERM ($1)"
  if grep -q ' error' "$work/out"; then fail "$1: $(grep ' error' "$work/out")"; fi
}

# Limited while it runs.
start "$exe" --io-threads 8
timeout 60 python3 "$(dirname "$0")/starved_clients.py" "$port" "$clients" "$app_pid" \
  "$work/out" --starve ||
  fail "limited while it ran: a client missed a line"
stop "limited while it ran"

# Limited from the start, to just above what it takes to listen with no thread of its own.
start "$exe" --io-threads 1
kib=$(awk '/^VmSize:/ { print $2 }' "/proc/$app_pid/status")
stop "measured"
start prlimit --as=$(((kib + 2048) * 1024)):unlimited "$exe" --io-threads 8
refusal_logged() {
  grep -Eq ' io threads: started [1-7] of 8 \(Resource temporarily unavailable\)$' "$work/out"
}
wait_for 10 refusal_logged ||
  fail "limited from the start: no line for the threads refused: $(cat "$work/out")"
[ "$(grep -c ' io threads: ' "$work/out")" -eq 1 ] || fail "the refusal was logged more than once"
timeout 60 python3 "$(dirname "$0")/starved_clients.py" "$port" "$clients" "$app_pid" \
  "$work/out" ||
  fail "limited from the start: a client missed a line"
stop "limited from the start"

echo "PASS: $clients clients got every line with threads refused, limited late and early"
