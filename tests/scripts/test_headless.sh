#!/usr/bin/env bash
# The program without a display. With -platform offscreen, --listen --port serves a real loopback
# client, and --log prints one line per event, compared here with what the client sent and got
# back, a zero byte, line ends and invalid UTF-8 included; a port in use and a bad port text log
# the error box that Start gives. --headless relays for nc with its log on standard output, and
# a port it cannot listen on ends it with status 2 and the reason on standard error. SIGTERM,
# SIGHUP and SIGINT end a headless run with exit status 0, and --port is read as a typed port is.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# Starts the program on the offscreen platform with the given arguments; its id in $app_pid, its standard output
# in $work/$1.out and its standard error in $work/$1.err.
start_offscreen() {
  local name=$1
  shift
  "$exe" -platform offscreen "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  app_pid=$!
  started+=("$app_pid")
}

hex() { od -An -tx1 | tr -s ' \n' ' '; }

# The peer the log names for the connection it logged first: 127.0.0.1 and the client's port.
logged_peer() {
  local peer
  peer=$(sed -nE 's/.* connected (127\.0\.0\.1:[0-9]+)$/\1/p' "$1" | head -n 1)
  [ -n "$peer" ] || fail "no connect with ADDRESS:PORT logged: $(cat "$1")"
  printf '%s' "$peer"
}

# The log's lines without their time stamps; each must have one.
events() {
  local stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z '
  ! grep -Evq "$stamp" "$1" || fail "a log line without a time stamp: $(grep -Ev "$stamp" "$1")"
  sed -E "s/$stamp//" "$1"
}

choose_free_port
# An unknown style makes Qt say that it was handed the option.
start_offscreen relay -style nosuchstyle --listen --port "$port" --log
relay_pid=$app_pid
wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$work/relay.out" "$work/relay.err")"
grep -q "nosuchstyle" "$work/relay.err" || fail "-style did not reach Qt: $(cat "$work/relay.err")"

# What the client sends, as printf formats, and the text of the log line each gives. Each line
# is read back relayed before the next is sent, so that each arrives as one read.
sent=('hello' 'a\0b\r\n' '\377\303(\\ ok\t\n')
logged=('hello' 'a\0b\r\n' '\xff\xc3(\\ ok\t\n')
# The relayed line stops at the first zero byte.
relayed=('hello' 'a' '\377\303(\\ ok\t\n')

exec 3<>"/dev/tcp/127.0.0.1/$port"
wait_for 10 grep -q ' connected ' "$work/relay.out" || fail "no connect logged: $(cat "$work/relay.out")"
peer=$(logged_peer "$work/relay.out")
expected_log=("listening on port $port" "connected $peer")
for i in "${!sent[@]}"; do
  printf "${sent[i]}" >"$work/sent"
  printf "127.0.0.1: ${relayed[i]}" >"$work/expected"
  cat "$work/sent" >&3
  timeout 10 head -c "$(stat -c %s "$work/expected")" <&3 >"$work/reply" ||
    fail "no relayed line for message $i: $(cat "$work/relay.err")"
  [ "$(hex <"$work/reply")" = "$(hex <"$work/expected")" ] ||
    fail "message $i relayed as $(hex <"$work/reply"), expected $(hex <"$work/expected")"
  expected_log+=("received $(stat -c %s "$work/sent") bytes from $peer: ${logged[i]}")
done
exec 3<&-
expected_log+=("disconnected $peer")

wait_for 10 grep -q 'disconnected' "$work/relay.out" || fail "no disconnect logged: $(cat "$work/relay.out")"
diff <(printf '%s\n' "${expected_log[@]}") <(events "$work/relay.out") >"$work/log.diff" ||
  fail "the log is not what the client did:$(printf '\n%s' "$(cat "$work/log.diff")")"

# Starts that fail as Start fails, with the box and its text logged: the port in use (the relay
# still holds it) and a text that is no number. A box left open does not keep SIGTERM out.
failing_texts=("$port" '4x00')
failing_errors=("error: Windows socket error: Address already in use (98), on API 'bind'"
  "error: '4x00' is not a valid integer value.")
for i in "${!failing_texts[@]}"; do
  start_offscreen "failing$i" --listen --port "${failing_texts[i]}" --log
  wait_for 20 grep -q error "$work/failing$i.out" || fail "no error logged for --port ${failing_texts[i]}"
  [ "$(events "$work/failing$i.out")" = "${failing_errors[i]}" ] ||
    fail "logged '$(events "$work/failing$i.out")', expected '${failing_errors[i]}'"
  kill -TERM "$app_pid"
  expect_exit_status_zero "after SIGTERM with an error box open"
done

app_pid=$relay_pid
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
listening_on "$port" && fail "still listening on $port after the program ended"

# Each signal ends a headless run as closing the window does: through the application's own end,
# which -widgetcount reports on the way out. Each run gives its port in another form that Start
# reads: hexadecimal, negative, and beyond 16 bits.
for signal in TERM HUP INT; do
  choose_free_port
  case $signal in
    TERM) text=$(printf '0x%X' "$port") ;;
    HUP) text=-$((65536 - port)) ;;
    INT) text=$((port + 65536)) ;;
  esac
  start_offscreen "$signal" -widgetcount --listen --port "$text" --log
  wait_for 20 listening_on "$port" ||
    fail "--port $text: not listening on $port: $(cat "$work/$signal.out" "$work/$signal.err")"
  kill -"$signal" "$app_pid"
  expect_exit_status_zero "after SIG$signal"
  grep -q 'Widgets left' "$work/$signal.err" || fail "SIG$signal: no orderly end: $(cat "$work/$signal.err")"
  listening_on "$port" && fail "SIG$signal: still listening on $port"
done

# --headless, with no platform named: nc's line comes back relayed, and the log says so.
choose_free_port
"$exe" --headless --port "$port" </dev/null >"$work/served.out" 2>"$work/served.err" &
app_pid=$!
started+=("$app_pid")
wait_for 20 listening_on "$port" ||
  fail "--headless: not listening on $port: $(cat "$work/served.out" "$work/served.err")"
reply=$(printf 'hello\n' | timeout 10 nc -q 2 127.0.0.1 "$port") || fail "--headless: nc failed"
[ "$reply" = "127.0.0.1: hello" ] || fail "--headless relayed '$reply' to nc"
wait_for 10 grep -q 'disconnected 127.0.0.1' "$work/served.out" ||
  fail "--headless: nc's visit not logged: $(cat "$work/served.out")"
peer=$(logged_peer "$work/served.out")
diff <(printf '%s\n' "listening on port $port" "connected $peer" \
  "received 6 bytes from $peer: hello\\n" "disconnected $peer") \
  <(events "$work/served.out") >"$work/served.diff" ||
  fail "--headless logged otherwise:$(printf '\n%s' "$(cat "$work/served.diff")")"

# Ports --headless cannot listen on end it with status 2: one line on standard error, the same
# reason in the log, and nothing else logged. The first is the port the run above holds.
held_port=$port
cannot_listen=("$held_port" '4x00')
reasons=("Windows socket error: Address already in use (98), on API 'bind'"
  "'4x00' is not a valid integer value.")
for i in "${!cannot_listen[@]}"; do
  status=0
  timeout 20 "$exe" --headless --port "${cannot_listen[i]}" </dev/null \
    >"$work/refused.out" 2>"$work/refused.err" || status=$?
  [ "$status" -eq 2 ] || fail "--headless --port ${cannot_listen[i]}: exit status $status, expected 2"
  expected="cannot listen on port ${cannot_listen[i]}: ${reasons[i]}"
  grep -qxF "$(basename "$exe"): $expected" "$work/refused.err" ||
    fail "--headless --port ${cannot_listen[i]}: stderr: $(cat "$work/refused.err")"
  [ "$(events "$work/refused.out")" = "error: $expected" ] ||
    fail "--headless --port ${cannot_listen[i]}: logged '$(cat "$work/refused.out")'"
done

kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM to --headless"
listening_on "$held_port" && fail "--headless still listening on $held_port after SIGTERM"

echo "PASS: relayed and logged ${#sent[@]} messages offscreen and one --headless, four failing Starts, SIGTERM, SIGHUP, SIGINT"
