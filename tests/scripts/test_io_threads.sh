#!/usr/bin/env bash
# --io-threads on the real program: with enough clients to share a batch's writes, the program
# has as many threads as asked for (its writers beside the window's thread; none with 1), beside
# the event log's writer, and every client gets the relayed line. The options file sets it too,
# and the command line wins.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
clients=40
# No options file but the ones written here.
export XDG_CONFIG_HOME="$work/config"

rows=0
# row THREADS ARGUMENTS...: the program started with ARGUMENTS relays to every client and then
# has THREADS threads.
row() {
  local expected=$1 threads
  shift
  rows=$((rows + 1))
  choose_free_port
  "$exe" --headless --port "$port" "$@" </dev/null >"$work/out" 2>"$work/err" &
  app_pid=$!
  started+=("$app_pid")
  wait_for 20 listening_on "$port" || fail "'$*': not listening: $(cat "$work/err")"
  threads=$(timeout 60 python3 "$(dirname "$0")/io_threads_clients.py" "$port" "$clients" \
    "$app_pid") || fail "'$*': the relay to $clients clients failed"
  [ "$threads" -eq "$expected" ] || fail "'$*': $threads threads, expected $expected"
  kill -TERM "$app_pid"
  expect_exit_status_zero "after SIGTERM ('$*')"
}

row 1 --io-threads 1
row 3 --io-threads 3
row 8 --io-threads=8
printf '# writers\nio-threads = 3\n' >"$work/three.conf"
row 3 --config "$work/three.conf"
row 1 --config "$work/three.conf" --io-threads 1

# A bad count from the file is named by its line, and nothing starts.
printf 'io-threads = 0\n' >"$work/zero.conf"
status=0
timeout 20 "$exe" --headless --config "$work/zero.conf" </dev/null >"$work/out" 2>"$work/err" ||
  status=$?
[ "$status" -eq 1 ] || fail "io-threads = 0: exit status $status, expected 1"
[ "$(cat "$work/err")" = "$(basename "$exe"): $work/zero.conf:1: '0' is not a whole number from 1 to 64" ] ||
  fail "io-threads = 0: said '$(cat "$work/err")'"

echo "PASS: $rows thread counts, each relaying to $clients clients, and a bad one in a file"
