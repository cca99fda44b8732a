#!/usr/bin/env bash
# The metrics port of the real program on loopback, read with a Prometheus text parser: see
# metrics.py.
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
exec /usr/bin/python3 "$(dirname "$0")/metrics.py"
