#!/usr/bin/env bash
# TLS session resumption on the real program, with openssl s_client: a TLS 1.3 session saved
# from one connection (-sess_out) resumes the next (-sess_in shows "Reused"), also with client
# certificates required; a TLS 1.2 one never does (its ticket would travel in the clear); none does after a restart, whose ticket keys
# are new; and none does with --tls-no-resumption, which without a certificate ends the program
# with one line and status 1. Certificates are made here with openssl.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

cd "$work"
make_tls_files
client=(-verify_return_error -CAfile ca.pem -cert client.pem -key client.key)

# Starts the program on a free port with the TLS files and any further options given.
start_relay() {
  choose_free_port
  "$exe" --headless --port "$port" --tls-cert server.pem --tls-key server.key \
    --tls-client-ca ca.pem "$@" </dev/null >relay.out 2>relay.err &
  app_pid=$!
  started+=("$app_pid")
  wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat relay.out relay.err)"
}

stop_relay() {
  kill -TERM "$app_pid"
  expect_exit_status_zero "after SIGTERM"
}

# One full connection that saves its session in $2: it sends a line and waits for the line
# relayed back, which comes after the server's session ticket, then ends its stream.
save_session() {
  local version=$1 file=$2
  rm -f "$file" to-client
  mkfifo to-client
  timeout 20 openssl s_client "$version" "${client[@]}" -connect "127.0.0.1:$port" \
    -sess_out "$file" <to-client >first.out 2>first.err &
  local pid=$!
  started+=("$pid")
  exec 4>to-client
  printf 'hello\n' >&4
  wait_for 10 grep -q "^127\.0\.0\.1: hello" first.out ||
    fail "no relayed line for $version: $(cat first.out first.err)"
  exec 4>&-
  wait "$pid" || true
}

# "New" or "Reused": how a connection that offers the session in $2 was made.
handshake_with() {
  local version=$1 file=$2
  [ -s "$file" ] || fail "s_client saved no session for $version: $(cat first.out first.err)"
  timeout 20 openssl s_client "$version" "${client[@]}" -connect "127.0.0.1:$port" \
    -sess_in "$file" </dev/null 2>resumed.err | grep -oE '^(New|Reused),' | tr -d , || true
}

expect_handshake() {
  local expected=$1 version=$2 file=$3 got
  got=$(handshake_with "$version" "$file")
  [ "$got" = "$expected" ] || fail "$version with a saved session: '$got', not $expected $4"
}

# No ticket was given (s_client saved nothing), or the session it saved does not resume.
expect_no_resumption() {
  [ ! -s "$2" ] || expect_handshake New "$@"
}

status=0
timeout 20 "$exe" --headless --tls-no-resumption </dev/null >refused.out 2>refused.err || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <refused.err)" -eq 1 ] && grep -q "needs a TLS certificate" refused.err ||
  fail "--tls-no-resumption alone: status $status, $(cat refused.err)"

start_relay
save_session -tls1_3 tls13.pem
expect_handshake Reused -tls1_3 tls13.pem "(resumption on)"
# The resumed connection is a client as any other.
wait_for 10 [ "$(grep -c "connected 127.0.0.1" relay.out)" -ge 2 ] || fail "$(cat relay.out)"
save_session -tls1_2 tls12.pem
expect_no_resumption -tls1_2 tls12.pem "(TLS 1.2 has no resumption)"
stop_relay

# A restarted relay has new ticket keys: the first relay's sessions are no longer taken.
start_relay
expect_handshake New -tls1_3 tls13.pem "(after a restart)"
stop_relay

start_relay --tls-no-resumption
save_session -tls1_3 off.pem
! grep -q "New Session Ticket" first.out || fail "a ticket with --tls-no-resumption"
expect_no_resumption -tls1_3 off.pem "(--tls-no-resumption)"
stop_relay
echo "PASS: TLS session resumption"
