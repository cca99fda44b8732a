#!/usr/bin/env bash
# --port and --listen on the real window in a real X server. On a port another program holds,
# --listen gives the error box that pressing Start gives: the same caption and the same text (the
# log carries each box's text as it opens), and Start stays enabled, so that pressing it again
# once the port is free listens there. On a free port the window opens listening and relays.
set -euo pipefail

source "$(dirname "$0")/xsession.sh"

# Another program holds the port, on the loopback address, which a wildcard bind cannot share.
choose_free_port
ncat -l 127.0.0.1 "$port" </dev/null >/dev/null 2>&1 &
holder_pid=$!
started+=("$holder_pid")
wait_for 20 listening_on "$port" || fail "ncat does not hold port $port"

start_program "$exe" --port "$port" --listen --log
wait_for_error_box "from --listen on port $port, which is in use"
dismiss_error_box
bind_error="error: Windows socket error: Address already in use (98), on API 'bind'"
logged_errors() { sed -E 's/^[^ ]+ //' "$work/app.out"; }
[ "$(logged_errors)" = "$bind_error" ] || fail "--listen logged '$(logged_errors)', expected '$bind_error'"

# Start by hand: the port field, first in the tab order, has the focus on the window's first
# activation; Start is three tab stops on.
xdotool windowfocus --sync "$window"
xdotool key --delay 50 Tab Tab Tab space
wait_for_error_box "from Start on port $port, which is in use"
dismiss_error_box
[ "$(logged_errors)" = "$(printf '%s\n' "$bind_error" "$bind_error")" ] ||
  fail "Start logged '$(logged_errors | tail -n 1)' after --listen's '$bind_error'"

# Freed, the port takes the same Start: the field kept the --port text, and Start, enabled,
# kept the focus.
kill "$holder_pid"
wait_for 20 bash -c "! ss -Hltn 'sport = :$port' | grep -q LISTEN" || fail "ncat did not let go"
xdotool windowfocus --sync "$window"
xdotool key space
wait_for 20 listening_on "$port" || fail "Start did not listen on $port once it was free"
expect_relayed_hello "$port"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"

# On a free port, --listen alone opens the window listening.
choose_free_port
start_program "$exe" --listen --port "$port" --log
wait_for 20 listening_on "$port" ||
  fail "--listen did not listen on $port: $(cat "$work/app.out" "$work/app.log")"
expect_relayed_hello "$port"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"

echo "PASS: --listen on a held port gives Start's box '$box_title', then listens on $port and relays"
