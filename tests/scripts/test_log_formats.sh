#!/usr/bin/env bash
# The event log of the real --headless program in JSON, without the messages' contents, and in a
# file that logrotate may move away (tests/scripts/log_formats.py).
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
exec timeout 240 python3 "$(dirname "$0")/log_formats.py"
