#!/usr/bin/env bash
# The access options and the options file on the real executable. Every bad value, on the
# command line or in the file, is one line on standard error naming the option or the file and
# line, and exit status 1, before any window. A headless relay configured by its file refuses
# past its limit and logs "refused ADDRESS:PORT: too many clients"; the command line replaces
# the file's lines for an option it gives; the default file under XDG_CONFIG_HOME is read when no
# --config is given; --bind keeps the relay to its address, [v6]:port in the log for IPv6.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
name=$(basename "$exe")
export XDG_CONFIG_HOME="$work/config"

# bad MESSAGE ARGUMENTS...: exit status 1, exactly the line "$name: MESSAGE" on standard error,
# nothing on standard output.
bad() {
  local message=$1 status=0
  shift
  { timeout 20 "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"; } 2>/dev/null || status=$?
  [ "$status" -eq 1 ] || fail "'$*': exit status $status, expected 1: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "'$*': unexpected on stdout: $(cat "$work/out")"
  [ "$(cat "$work/err")" = "$name: $message" ] ||
    fail "'$*': said '$(cat "$work/err")', expected '$name: $message'"
}

printf '10.0.0.0/8\n# ok so far\nnot-a-rule\n' >"$work/rules"
bad "--bind: 'localhost' is not an IPv4 or IPv6 address" --bind localhost
bad "--bind: '127.1' is not an IPv4 or IPv6 address" --bind 127.0.0.1 --bind 127.1
bad "--allow: 'example.org' is not an address" --allow example.org
bad "--deny: '33' is not a prefix length for 10.0.0.0" --deny 10.0.0.0/33
bad "--allow: '129' is not a prefix length for ::1" --allow ::1/129
bad "--max-clients: '0' is not a positive whole number" --max-clients 0
bad "--max-per-address: 'two' is not a positive whole number" --max-per-address two
bad "--max-rate: '-5' is not a positive whole number" --max-rate=-5
bad "$work/rules:3: 'not-a-rule' is not an address" --deny-file "$work/rules"
bad "--allow-file: cannot read '$work/none': No such file or directory" --allow-file "$work/none"
bad "$work/none: cannot read: No such file or directory" --config "$work/none"

# The files the options name: regular files of at most 1 MiB, or one line at once, never a wait
# on a FIFO or a read of an endless device.
mkfifo "$work/fifo"
head -c 1048577 /dev/zero | tr '\0' '#' >"$work/large"
for file in /dev/zero "$work/fifo" "$work/large"; do
  reason="not a regular file"
  [ "$file" = "$work/large" ] && reason="larger than 1 MiB"
  bad "$file: cannot read: $reason" --config "$file"
  bad "--allow-file: cannot read '$file': $reason" --allow-file "$file"
  bad "--redis-password-file: cannot read '$file': $reason" --redis redis://127.0.0.1 \
    --redis-password-file "$file"
done
# An allow file without a rule would admit everyone.
printf '# emptied by mistake\n\n' >"$work/no-rule"
bad "--allow-file: no rule in '$work/no-rule'" --allow-file "$work/no-rule"
printf 'allow-file = %s\n' "$work/no-rule" >"$work/no-rule.conf"
bad "$work/no-rule.conf:1: no rule in '$work/no-rule'" --config "$work/no-rule.conf"
printf '127.0.0.1\n10.9.9.9\0garbage\n' >"$work/nul"
bad "$work/nul:2: a NUL byte in a rule" --allow-file "$work/nul"

printf 'port = 4000\n\nmax-clients = x\n' >"$work/bad-value.conf"
bad "$work/bad-value.conf:3: 'x' is not a positive whole number" --config "$work/bad-value.conf"
printf '# fine\nmax-client = 3\n' >"$work/unknown.conf"
bad "$work/unknown.conf:2: unknown option 'max-client'" --config "$work/unknown.conf"
printf 'max-clients 3\n' >"$work/no-equals.conf"
bad "$work/no-equals.conf:1: expected 'name = value', found 'max-clients 3'" --config "$work/no-equals.conf"
printf 'listen = maybe\n' >"$work/switch.conf"
bad "$work/switch.conf:1: 'maybe' is not true or false for listen" --config "$work/switch.conf"
# The command line's value replaces the file's bad one.
mkdir -p "$XDG_CONFIG_HOME/vornel-server"
printf 'bind = nowhere\n' >"$XDG_CONFIG_HOME/vornel-server/vornel-server.conf"
bad "$XDG_CONFIG_HOME/vornel-server/vornel-server.conf:1: 'nowhere' is not an IPv4 or IPv6 address" --headless
rm "$XDG_CONFIG_HOME/vornel-server/vornel-server.conf"

# connect ADDRESS PORT SECONDS: a client that holds its connection open for SECONDS, or until
# the server closes it; prints its own port. An IPv4 client comes from the address it connects
# to, so that 127.0.0.9 is seen as 127.0.0.9.
connect() {
  python3 - "$@" <<'PY'
import socket, sys, time
address, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
family = socket.AF_INET6 if ":" in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.settimeout(10)
if family == socket.AF_INET:
    s.bind((address, 0))
s.connect((address, port))
print(s.getsockname()[1], flush=True)
deadline = time.monotonic() + seconds
s.settimeout(0.1)
while time.monotonic() < deadline:
    try:
        if s.recv(100) == b"":
            break
    except socket.timeout:
        pass
s.close()
PY
}

# A headless relay whose options come from its default file: one client at most, loopback only.
choose_free_port
printf '# the default file\nport = %s\nbind = 127.0.0.1\nmax-clients = 1\n' "$port" \
  >"$XDG_CONFIG_HOME/vornel-server/vornel-server.conf"
"$exe" --headless </dev/null >"$work/relay.out" 2>"$work/relay.err" &
app_pid=$!
started+=("$app_pid")
wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$work/relay.err")"
ss -Hltn "sport = :$port" | grep -q "127.0.0.1:$port" || fail "not bound to 127.0.0.1 only"
connect 127.0.0.1 "$port" 5 >"$work/first" &
started+=("$!")
wait_for 10 grep -q ' connected ' "$work/relay.out" || fail "first client not logged"
second=$(connect 127.0.0.1 "$port" 5)
wait_for 10 grep -q "refused 127.0.0.1:$second: too many clients\$" "$work/relay.out" ||
  fail "no refusal logged for port $second: $(cat "$work/relay.out")"
[ "$(grep -c ' connected ' "$work/relay.out")" -eq 1 ] || fail "the refused client was connected"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"

# The command line replaces the file's lines for the options it gives: two clients now, and
# IPv6 only where the kernel has it on loopback.
if ip -6 addr show lo 2>/dev/null | grep -q '::1'; then
  bind=::1
else
  echo "this kernel has no IPv6 on loopback: the IPv6 log line is left out"
  bind=127.0.0.1
fi
choose_free_port
"$exe" --headless --port "$port" --bind "$bind" --max-clients 2 \
  </dev/null >"$work/cli.out" 2>"$work/cli.err" &
app_pid=$!
started+=("$app_pid")
wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$work/cli.err")"
[ "$(ss -Hltn "sport = :$port" | wc -l)" -eq 1 ] || fail "the file's bind line was not replaced"
for _ in 1 2; do
  connect "$bind" "$port" 5 >/dev/null &
  started+=("$!")
done
connected_twice() { [ "$(grep -c ' connected ' "$work/cli.out")" -eq 2 ]; }
wait_for 10 connected_twice ||
  fail "two clients not admitted: $(cat "$work/cli.out")"
peer_port=$(connect "$bind" "$port" 5)
expected="$bind:$peer_port"
[ "$bind" = ::1 ] && expected="[::1]:$peer_port"
wait_for 10 grep -qF "refused $expected: too many clients" "$work/cli.out" ||
  fail "no refusal of $expected logged: $(cat "$work/cli.out")"
grep -Eq " connected \[::1\]:[0-9]+\$| connected 127\.0\.0\.1:[0-9]+\$" "$work/cli.out" ||
  fail "connects not logged as ADDRESS:PORT: $(cat "$work/cli.out")"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
# Rules from files: the allow file admits the loopback network, the deny file takes one address
# out of it again.
rm "$XDG_CONFIG_HOME/vornel-server/vornel-server.conf"
printf '# loopback\n127.0.0.0/8\n' >"$work/allow"
printf '\n# not these\n127.0.0.9   # nor this one\n127.0.0.10\n' >"$work/deny"
choose_free_port
"$exe" --headless --port "$port" --allow-file "$work/allow" --deny-file "$work/deny" \
  </dev/null >"$work/files.out" 2>"$work/files.err" &
app_pid=$!
started+=("$app_pid")
wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$work/files.err")"
denied_port=$(connect 127.0.0.9 "$port" 5)
wait_for 10 grep -qF "refused 127.0.0.9:$denied_port: not allowed" "$work/files.out" ||
  fail "127.0.0.9 not refused: $(cat "$work/files.out")"
connect 127.0.0.8 "$port" 0.2 >/dev/null
wait_for 10 grep -q " connected 127\.0\.0\.8:" "$work/files.out" ||
  fail "127.0.0.8 not admitted: $(cat "$work/files.out")"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"

# admits_two LOG: two clients are admitted and a third is refused, as --max-clients 2 has it.
admits_two() {
  for _ in 1 2; do
    connect 127.0.0.1 "$port" 5 >/dev/null &
    started+=("$!")
  done
  connected_twice() { [ "$(grep -c ' connected ' "$1")" -eq 2 ]; }
  wait_for 10 connected_twice "$1" || fail "two clients not admitted: $(cat "$1")"
  local third
  third=$(connect 127.0.0.1 "$port" 5)
  wait_for 10 grep -qF "refused 127.0.0.1:$third: too many clients" "$1" ||
    fail "the third client not refused: $(cat "$1")"
}
# relay NAME ARGUMENTS...: the program started with ARGUMENTS, its output in $work/NAME.out, and
# listening on $port.
relay() {
  local name=$1
  shift
  "$exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  app_pid=$!
  started+=("$app_pid")
  wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$work/$name.err")"
}
# The last value given counts, on the command line and in the file; the file's switch words are
# read without regard to case.
choose_free_port
printf 'headless = True\nport = %s\nbind = 127.0.0.1\nmax-clients = 1\nmax-clients = 2\n' "$port" \
  >"$work/last.conf"
relay last --config "$work/last.conf"
admits_two "$work/last.out"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
choose_free_port
relay last-cli --headless --port "$port" --bind 127.0.0.1 --max-clients 1 --max-clients 2
admits_two "$work/last-cli.out"

# A flood of refused connections: at most ten lines a second for the reason, the rest counted
# in "refused N more connections (too many clients)"; every refusal is told, one way or the
# other. Two clients hold the relay's places.
flood=100
python3 - "$port" "$flood" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.close()
PY
# The refusals before the flood: the third client of admits_two.
told() {
  local lines counted
  lines=$(grep -c 'refused 127\.0\.0\.1:[0-9]*: too many clients$' "$work/last-cli.out")
  counted=$(awk '/ refused [0-9]+ more connections \(too many clients\)$/ { n += $3 } END { print n + 0 }' \
    "$work/last-cli.out")
  [ $((lines + counted)) -eq $((flood + 1)) ]
}
wait_for 20 told || fail "not every refusal told: $(tail -n 5 "$work/last-cli.out")"
grep -Eq ' refused [0-9]+ more connections \(too many clients\)$' "$work/last-cli.out" ||
  fail "the flood was written a line for each refusal"
kill -TERM "$app_pid"
expect_exit_status_zero "after SIGTERM"
echo "access options: all checks passed"
