#!/usr/bin/env bash
# Starts the real program natively on Wayland: a private headless weston, then the program with
# QT_QPA_PLATFORM=wayland and no X display to fall back on. Its Wayland protocol log must show it
# bound the compositor's shell, got its toplevel titled, named after the desktop entry and
# configured, and drew the window into a buffer; it must still run a while later, and SIGTERM
# must end it with exit status 0.
# Needs weston and qt6-wayland.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
# True once the file $1 holds a line matching the extended expression $2.
holds() { grep -Eq -- "$2" "$1" 2>/dev/null; }

command -v weston >/dev/null || fail "weston is not installed"
compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so" >/dev/null ||
  fail "Qt's Wayland platform plugin (qt6-wayland) is not installed"

# A runtime directory of our own, as a login session's would be, so the socket is nobody else's.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
export WAYLAND_DISPLAY=wayland-vornel-test
# --no-config: a developer's weston.ini changes nothing here.
weston --backend=headless-backend.so --no-config --socket="$WAYLAND_DISPLAY" --idle-time=0 \
  --log="$work/weston.log" >"$work/weston.out" 2>&1 &
started+=($!)
wait_for 20 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ||
  fail "weston did not open its socket: $(cat "$work/weston.log" "$work/weston.out" 2>/dev/null)"

# Under AddressSanitizer: Qt's Wayland client keeps some allocations to the end (suppressed in
# tests/lsan.supp by its library's name), and only full stacks reach that name through the system
# libraries, which have no frame pointers. An ordinary build ignores this.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
# WAYLAND_DEBUG=1 makes the client library log every request and event on standard error.
(unset DISPLAY; LC_ALL=C.UTF-8 QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 exec "$exe" >"$work/app.out" 2>"$work/wayland.log") &
app_pid=$!
started+=("$app_pid")

log=$work/wayland.log
# The shell the compositor offers, bound by the program: the window is a real xdg toplevel.
wait_for 30 holds "$log" 'wl_registry@[0-9]+\.bind\([0-9]+, "xdg_wm_base"' ||
  fail "the program did not bind the compositor's xdg_wm_base: $(tail -n 20 "$log")"
wait_for 30 holds "$log" 'xdg_toplevel@[0-9]+\.set_title\("Vornel TCP Message Server"\)' ||
  fail "no toplevel titled 'Vornel TCP Message Server': $(tail -n 20 "$log")"
# The app id names the desktop entry, which is how a compositor finds its icon and name.
wait_for 30 holds "$log" 'xdg_toplevel@[0-9]+\.set_app_id\("com\.vornel\.TcpMessageServer"\)' ||
  fail "the toplevel's app id is not com.vornel.TcpMessageServer: $(grep -m1 set_app_id "$log")"
# The compositor's answer, then the first frame: a buffer attached to a surface and committed.
wait_for 30 holds "$log" '^\[[0-9. ]+\] xdg_toplevel@[0-9]+\.configure\(' ||
  fail "weston never configured the window: $(tail -n 20 "$log")"
wait_for 30 holds "$log" 'wl_surface@[0-9]+\.attach\(wl_buffer@[0-9]+' ||
  fail "the program drew no buffer: $(tail -n 20 "$log")"

# Still up a second later, with weston.
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on its own: $(tail -n 20 "$log")"
kill -0 "${started[0]}" 2>/dev/null || fail "weston ended: $(tail -n 20 "$work/weston.log")"

kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
echo "PASS: the window opened on a headless weston through Qt's Wayland plugin and closed cleanly"
