#!/usr/bin/env bash
# Retakes docs/screenshot.png: runs the program on a private virtual X display under openbox and
# captures its window with the frame.
# Usage: scripts/screenshot.sh [executable]   (default: build/app/vornel-server)
# Needs Xvfb, openbox, xdotool, xprop and ImageMagick's import.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
VORNEL_EXE=$(realpath -m "${1:-$root/build/app/vornel-server}")
[ -x "$VORNEL_EXE" ] || { echo "screenshot: no executable at $VORNEL_EXE (build first, or pass its path)" >&2; exit 1; }
out=$root/docs/screenshot.png

source "$root/tests/scripts/xsession.sh"

# A fixed locale and platform make retaken screenshots comparable.
export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb
start_program
start_window_manager
# Framed is not yet painted: give the first frames time to arrive.
sleep 1

mkdir -p "$(dirname "$out")"
# -frame takes the window manager's frame too; -strip leaves out the time stamps, so an
# unchanged window gives an unchanged file.
import -frame -window "$window" -strip "$work/shot.png"
mv "$work/shot.png" "$out"
echo "screenshot: wrote $out"
