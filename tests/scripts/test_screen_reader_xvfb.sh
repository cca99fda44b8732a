#!/usr/bin/env bash
# Reads the real program as a screen reader does: a private session bus with the accessibility
# bus and registry, and screen_reader.py reading the window through pyatspi while it starts the
# server and sends messages from loopback clients.
set -euo pipefail

source "$(dirname "$0")/xsession.sh"

# The buses put their sockets here, not in the home directory.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
  3>"$work/bus.address" 4>"$work/bus.pid"
started+=("$(cat "$work/bus.pid")")
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
export DBUS_SESSION_BUS_ADDRESS
# The accessibility bus must be there before the program asks for it.
timeout 20 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress >/dev/null || fail "no accessibility bus"
# Qt exposes its tree when the desktop says a screen reader runs; this says it directly.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

choose_free_port
start_program
/usr/bin/python3 "$(dirname "$0")/screen_reader.py" "$port" "$(basename "$exe")" ||
  fail "the screen reader's expectations did not hold: $(cat "$work/app.log")"

kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
