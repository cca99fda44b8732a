#!/usr/bin/env bash
# Relays whose envelopes are signed with the room's key, on a real redis-server on loopback,
# driven by room_key.py (see there).
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
exec /usr/bin/python3 "$(dirname "$0")/room_key.py"
