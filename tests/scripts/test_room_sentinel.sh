#!/usr/bin/env bash
# Relays that follow their Redis master through failovers, with real sentinels on loopback,
# driven by room_sentinel.py (see there).
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
exec /usr/bin/python3 "$(dirname "$0")/room_sentinel.py"
