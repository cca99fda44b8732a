#!/usr/bin/env bash
# Drives the real program in a real X server: checks its icon and its window class, types a bad port and dismisses the
# error box, types a port into the focused port field, presses Start from the keyboard (Tab to the
# button, then Space), connects a client, checks that the client's line comes back relayed, and
# ends the program with SIGTERM, which must exit 0.
set -euo pipefail

source "$(dirname "$0")/xsession.sh"

choose_free_port
# Started by another name, as a launcher may: the title still comes from the executable.
start_program "Renamed.by-the-launcher"
xdotool windowfocus --sync "$window"
xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32x32 icon"
# The window's X class is what the desktop entry says it is, so the desktop can match the two.
wm_class=$(grep -m1 '^StartupWMClass=' "$VORNEL_SOURCE_DIR/packaging/com.vornel.TcpMessageServer.desktop")
xprop -id "$window" WM_CLASS | grep -qxF "WM_CLASS(STRING) = \"Renamed.by-the-launcher\", \"${wm_class#*=}\"" ||
  fail "the window's class is $(xprop -id "$window" WM_CLASS), the desktop entry's ${wm_class#*=}"

# The port field has the focus with "4000" selected, so typing replaces it. A bad port first:
# its error box is captioned with the executable's name as the title rule makes it.
xdotool type --delay 30 "4x00"
xdotool key --delay 50 Tab Tab Tab space
wait_for_error_box "after Start with port 4x00"
dismiss_error_box

# Back in the window, the port field gets the focus again with its text selected.
xdotool windowfocus --sync "$window"
xdotool key --delay 50 shift+Tab shift+Tab shift+Tab
xdotool type --delay 30 "$port"
xdotool key --delay 50 Tab Tab Tab space
# On a loaded machine X can lose a key, and then Start sees another port or none was pressed.
# The same keys are tried again (at most twice) from a known start: a click into the port field
# and Ctrl+A. The Tab order and the selection on focus are the window tests' to check.
for retry in 1 2; do
  wait_for 10 listening_on "$port" && break
  echo "retry $retry: not listening on $port yet, typing again" >&2
  if box=$(xdotool search --onlyvisible --name "^${box_title}\$" | head -n 1) && [ -n "$box" ]; then
    dismiss_error_box
  fi
  xdotool windowfocus --sync "$window"
  xdotool mousemove --window "$window" 120 18 click 1
  xdotool key --delay 50 ctrl+a
  xdotool type --delay 30 "$port"
  xdotool key --delay 50 Tab Tab Tab space
done
wait_for 10 listening_on "$port" || fail "not listening on $port after Start: $(cat "$work/app.log")"
expect_relayed_hello "$port"

kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
echo "PASS: error box '$box_title' for 4x00, then port $port by keyboard, relayed hello, exit status 0"
