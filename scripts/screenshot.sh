#!/usr/bin/env bash
# Retakes docs/screenshot.png: runs the program on a private virtual X display and captures its window.
# Usage: scripts/screenshot.sh [executable]   (default: build/app/vornel-server)
# Needs Xvfb, openbox, xdotool, xprop and ImageMagick's import.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath -m "${1:-$root/build/app/vornel-server}")
out=$root/docs/screenshot.png
title="Vornel TCP Message Server"
[ -x "$exe" ] || { echo "screenshot: no executable at $exe (build first, or pass its path)" >&2; exit 1; }

tmp=$(mktemp -d)
xvfb_pid=
app_pid=
wm_pid=
# Stops one process started here, by its id; one that ignores SIGTERM for 5 s is killed outright.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  # The stopped processes' statuses must not end the script (set -e) before both are stopped.
  set +e
  for pid in $app_pid $wm_pid $xvfb_pid; do stop "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# -displayfd lets Xvfb pick a free display and report it once it accepts clients,
# so neither a guessed number nor a fixed sleep is needed.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "screenshot: Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n1 "$tmp/display")
export DISPLAY

# A fixed locale and platform make retaken screenshots comparable.
LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb "$exe" >"$tmp/app.log" 2>&1 &
app_pid=$!
if ! window=$(timeout 20 xdotool search --sync --onlyvisible --name "^$title\$" | head -n1) || [ -z "$window" ]; then
  cat "$tmp/app.log" >&2
  echo "screenshot: no window named \"$title\" appeared" >&2
  exit 1
fi
# A window manager gives the window its caption bar; started now, it takes over the mapped window.
openbox >"$tmp/wm.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '=' && break
  sleep 0.1
done
# Mapped is not yet painted: give the first frames time to arrive.
sleep 1

mkdir -p "$(dirname "$out")"
# -frame takes the window manager's frame too; -strip leaves out the time stamps, so an
# unchanged window gives an unchanged file.
import -frame -window "$window" -strip "$tmp/shot.png"
mv "$tmp/shot.png" "$out"
echo "screenshot: wrote $out"
