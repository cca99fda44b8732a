# Shared by the scripts that drive the real program in an X server (the window tests, the
# screenshot): a private Xvfb and a free port, on top of processes.sh. Source it; it sets $exe
# and $work, and exports DISPLAY.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

listening_on() { ss -Hltn "sport = :$1" | grep -q LISTEN; }

# A TCP port nothing listens on, in $port.
choose_free_port() {
  port=""
  for _ in $(seq 1 50); do
    local candidate=$((20000 + RANDOM % 40000))
    listening_on "$candidate" || { port=$candidate; return 0; }
  done
  fail "no free port found"
}

# Xvfb picks a free display itself and reports it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

# Starts the program, with $1 as the name it is started by when given; its id in $app_pid, its
# window's in $window.
start_program() {
  (exec -a "${1:-$exe}" "$exe" >"$work/app.log" 2>&1) &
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
