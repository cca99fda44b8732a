#!/usr/bin/env bash
# SIGHUP to the real --headless program with clients connected (tests/scripts/reload.py).
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
exec timeout 240 python3 "$(dirname "$0")/reload.py"
