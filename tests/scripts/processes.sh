# Shared by the scripts that drive the real program (the window tests, the Wayland test, the
# screenshot): a scratch directory, bounded waits, and the stopping of every process started.
# Source it; it sets $exe and $work. Add the id of every process started to the array $started.

exe=${VORNEL_EXE:?path to the program}
work=$(mktemp -d)
started=()

cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Wait for a condition, a tenth of a second at a time, for at most $1 seconds.
wait_for() {
  local seconds=$1; shift
  local tries=$((seconds * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# Waits for the program ($app_pid) to end and checks its exit status is 0.
expect_exit_status_zero() {
  local status=0
  timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the program did not end ($1)"
  wait "$app_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status $1"
}
