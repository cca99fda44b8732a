# Shared by the scripts that drive the real program in an X server (the window tests, the
# screenshot): a private Xvfb on top of processes.sh. Source it; it sets $exe and $work, and
# exports DISPLAY.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

# Xvfb picks a free display itself and reports it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

# Starts the program, with $1 as the name it is started by when given and the rest as its
# arguments; its id in $app_pid, its window's in $window. Its standard output goes to
# $work/app.out, its standard error to $work/app.log.
start_program() {
  local name=${1:-$exe}
  shift || true
  (exec -a "$name" "$exe" "$@" >"$work/app.out" 2>"$work/app.log") &
  app_pid=$!
  started+=("$app_pid")
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vornel TCP Message Server$' | head -n 1) ||
    fail "the window did not appear: $(cat "$work/app.log")"
}

# Starts openbox and waits until it has framed $window. Started after the window is up, it takes
# the window over as it does every window already mapped, which leaves no race with its start-up.
start_window_manager() {
  openbox >"$work/wm.log" 2>&1 &
  started+=($!)
  wait_for 20 framed || fail "the window manager did not frame the window: $(cat "$work/wm.log")"
}
framed() { xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '='; }

# The application title, every error box's caption: the executable's name, cut before its first
# full stop, with every character after the first in lower case.
box_title=$(basename "$exe")
box_title=${box_title%%.*}
box_title="${box_title:0:1}$(echo "${box_title:1}" | tr '[:upper:]' '[:lower:]')"

# Waits for an error box; its id in $box.
wait_for_error_box() {
  box=$(timeout 20 xdotool search --sync --onlyvisible --name "^${box_title}\$" | head -n 1) ||
    fail "no error box captioned '$box_title' $1"
}

# Dismisses the error box $box with Return and waits until no box is left.
dismiss_error_box() {
  xdotool windowfocus --sync "$box"
  xdotool key Return
  wait_for 20 bash -c "! xdotool search --onlyvisible --name '^${box_title}\$' >/dev/null" ||
    fail "the error box did not close on Return"
}
