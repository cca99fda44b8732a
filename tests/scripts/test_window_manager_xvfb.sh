#!/usr/bin/env bash
# The program under a real window manager (openbox in Xvfb): the frame's top-left corner stands at
# (223, 114) and the outer size, frame included, is 238 by 192; closing the window through the
# window manager with a client connected ends the program with exit status 0, and the client sees
# its connection closed.
set -euo pipefail

exe=${VORNEL_EXE:?path to the program}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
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

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
# The window manager starts after the window is up and takes it over, as it does with every
# window that is already mapped; that leaves no race with its own start-up.
"$exe" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vornel TCP Message Server$' | head -n 1) ||
  fail "the window did not appear"
openbox >"$work/wm.log" 2>&1 &
pids+=($!)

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
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  ss -Hltn "sport = :$candidate" | grep -q LISTEN || { port=$candidate; break; }
done
[ -n "$port" ] || fail "no free port found"
xdotool windowactivate --sync "$window"
xdotool type --delay 30 "$port"
xdotool key --delay 50 Tab Tab Tab space
wait_for 20 bash -c "ss -Hltn 'sport = :$port' | grep -q LISTEN" || fail "not listening on $port"
exec 3<>"/dev/tcp/127.0.0.1/$port"

# The close box, as the window manager delivers it.
wmctrl -i -c "$window"
status=0
timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the program did not end after its window was closed"
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
rest=$(timeout 10 cat <&3) || fail "the client's connection was not closed"
[ -z "$rest" ] || fail "the client received '$rest' at shutdown"
echo "PASS: $(cat "$work/frame"); closed through the window manager, exit status 0, client closed"
