#!/usr/bin/env bash
# Relays joined through a real redis-server on loopback, driven by room.py (see there).
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
exec /usr/bin/python3 "$(dirname "$0")/room.py"
