#!/usr/bin/env bash
# Failures of a run without a display: --headless opens no error box for them. Clients whose
# connections are reset, more of them than boxes could ever be stacked, each give their "error:"
# line in the log (none "not shown" for too many boxes open), the relay serves on, and standard
# error stays empty, also where the environment names no runtime directory (as for root over
# ssh): the run makes a private one under $TMPDIR and removes it at the end.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

resets=20
mkdir "$work/tmp"
choose_free_port
env -u XDG_RUNTIME_DIR TMPDIR="$work/tmp" "$exe" --headless --port "$port" \
  </dev/null >"$work/relay.out" 2>"$work/relay.err" &
app_pid=$!
started+=("$app_pid")
wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$work/relay.out" "$work/relay.err")"

runtime_dirs=("$work"/tmp/*)
[ "${#runtime_dirs[@]}" -eq 1 ] && [ -d "${runtime_dirs[0]}" ] ||
  fail "no private runtime directory in \$TMPDIR: $(ls -la "$work/tmp")"
[ "$(stat -c %a "${runtime_dirs[0]}")" = 700 ] ||
  fail "the runtime directory is $(stat -c %a "${runtime_dirs[0]}"), not 700"

# Each client connects, waits until it is logged, and is closed with a reset.
/usr/bin/python3 - "$port" "$resets" "$work/relay.out" <<'PYTHON' || fail "the resetting clients failed"
import socket, struct, sys, time
port, count, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for i in range(count):
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    name = "connected 127.0.0.1:%d\n" % client.getsockname()[1]
    deadline = time.monotonic() + 10
    while name not in open(log).read():
        if time.monotonic() > deadline:
            sys.exit("client %d was never logged" % i)
        time.sleep(0.02)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
PYTHON

logged_errors() { grep -c ' error: Asynchronous socket error 104\.$' "$work/relay.out" || true; }
errors_logged() { [ "$(logged_errors)" -ge "$resets" ]; }
wait_for 20 errors_logged || fail "$(logged_errors) of $resets resets logged as errors: $(cat "$work/relay.out")"
! grep -q 'not shown' "$work/relay.out" || fail "failures were held back by open boxes: $(grep 'not shown' "$work/relay.out")"
# Still served, with nothing in its way.
expect_relayed_hello "$port"

kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
[ ! -s "$work/relay.err" ] || fail "standard error is not empty: $(cat "$work/relay.err")"
[ ! -e "${runtime_dirs[0]}" ] || fail "the runtime directory is still there after the end"
echo "PASS: $resets resets each logged as an error, no box, nothing on standard error"
