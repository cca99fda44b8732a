#!/usr/bin/env bash
# The program under a real window manager (openbox in Xvfb): the frame's top-left corner stands at
# (223, 114) and the outer size, frame included, is 238 by 192; closing the window through the
# window manager with a client connected ends the program with exit status 0, and the client sees
# its connection closed.
set -euo pipefail

source "$(dirname "$0")/xsession.sh"

start_program
start_window_manager

# Outer geometry: the client area plus the frame the window manager reports.
frame_matches() {
  local extents info left right top bottom X Y WIDTH HEIGHT x y width height
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')
  [ -n "$extents" ] || return 1
  IFS=, read -r left right top bottom <<<"$extents"
  info=$(xwininfo -id "$window")
  X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  WIDTH=$(sed -n 's/^ *Width: *//p' <<<"$info")
  HEIGHT=$(sed -n 's/^ *Height: *//p' <<<"$info")
  x=$((X - left)); y=$((Y - top))
  width=$((WIDTH + left + right)); height=$((HEIGHT + top + bottom))
  echo "frame at ($x, $y), $width by $height" >"$work/frame"
  [ "$x" -eq 223 ] && [ "$y" -eq 114 ] && [ "$width" -eq 238 ] && [ "$height" -eq 192 ]
}
wait_for 20 frame_matches || fail "$(cat "$work/frame" 2>/dev/null), wanted (223, 114), 238 by 192"

# Start on a free port from the keyboard, then connect a client.
choose_free_port
xdotool windowactivate --sync "$window"
xdotool type --delay 30 "$port"
xdotool key --delay 50 Tab Tab Tab space
wait_for 20 listening_on "$port" || fail "not listening on $port"
exec 3<>"/dev/tcp/127.0.0.1/$port"

# The close box, as the window manager delivers it.
wmctrl -i -c "$window"
expect_exit_status_zero "after its window was closed"
rest=$(timeout 10 cat <&3) || fail "the client's connection was not closed"
[ -z "$rest" ] || fail "the client received '$rest' at shutdown"
echo "PASS: $(cat "$work/frame"); closed through the window manager, exit status 0, client closed"
