#!/usr/bin/env bash
# Drives the real program in a real X server: checks its icon, types a bad port and dismisses the
# error box, types a port into the focused port field, presses Start from the keyboard (Tab to the
# button, then Space), connects a client, checks that the client's line comes back relayed, and
# ends the program with SIGTERM, which must exit 0.
set -euo pipefail

exe=${VORNEL_EXE:?path to the program}
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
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

listening_on() { ss -Hltn "sport = :$1" | grep -q LISTEN; }

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  listening_on "$candidate" || { port=$candidate; break; }
done
[ -n "$port" ] || fail "no free port found"

"$exe" >"$work/app.log" 2>&1 &
app_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vornel TCP Message Server$' | head -n 1) ||
  fail "the window did not appear"
xdotool windowfocus --sync "$window"

xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32x32 icon"

# The port field has the focus with "4000" selected, so typing replaces it. A bad port first:
# its error box is captioned with the executable's name as the title rule makes it.
xdotool type --delay 30 "4x00"
xdotool key --delay 50 Tab Tab Tab space
title=$(basename "$exe")
title="${title:0:1}$(echo "${title:1}" | tr '[:upper:]' '[:lower:]')"
box=$(timeout 20 xdotool search --sync --onlyvisible --name "^${title}\$" | head -n 1) ||
  fail "no error box captioned '$title' after Start with port 4x00"
xdotool windowfocus --sync "$box"
xdotool key Return
wait_for 20 bash -c "! xdotool search --onlyvisible --name '^${title}\$' >/dev/null" ||
  fail "the error box did not close on Return"

# Back in the window, the port field gets the focus again with its text selected.
xdotool windowfocus --sync "$window"
xdotool key --delay 50 shift+Tab shift+Tab shift+Tab
xdotool type --delay 30 "$port"
xdotool key --delay 50 Tab Tab Tab space
wait_for 20 listening_on "$port" || fail "not listening on $port after Start: $(cat "$work/app.log")"

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'hello' >&3
expected="127.0.0.1: hello"
reply=$(timeout 10 head -c ${#expected} <&3) || fail "no relayed line came back"
[ "$reply" = "$expected" ] || fail "relayed '$reply', expected '$expected'"
exec 3<&-

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "PASS: error box '$title' for 4x00, then port $port by keyboard, relayed '$reply', exit status 0"
