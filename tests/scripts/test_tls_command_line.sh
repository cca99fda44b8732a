#!/usr/bin/env bash
# TLS from the command line: --tls-cert and --tls-key (and --tls-client-ca), given there or as
# lines of an options file, make the headless program relay over TLS for openssl s_client; a plaintext client on that port is closed and
# logged as a failed handshake, never connected; unusable TLS files end the program before it
# starts, with one line on standard error and status 1. Certificates are made here with openssl.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

cd "$work"
make_tls_files
: >empty.pem

# Each unusable setting: the arguments, and a word its one line must hold.
check_refused() {
  local word=$1 status=0
  shift
  timeout 20 "$exe" --headless "$@" >refused.out 2>refused.err </dev/null || status=$?
  [ "$status" -eq 1 ] || fail "$* exited with $status, not 1: $(cat refused.err)"
  [ "$(wc -l <refused.err)" -eq 1 ] || fail "$* printed more than one line: $(cat refused.err)"
  grep -q "$word" refused.err || fail "$* did not say '$word': $(cat refused.err)"
  [ ! -s refused.out ] || fail "$* printed to standard output: $(cat refused.out)"
}
check_refused "needs its key" --tls-cert server.pem
check_refused "needs its certificate" --tls-key server.key
check_refused "no-such.pem" --tls-cert no-such.pem --tls-key server.key
check_refused "does not match" --tls-cert server.pem --tls-key client.key
check_refused "no certificate" --tls-cert server.pem --tls-key server.key --tls-client-ca empty.pem
# From an options file too.
printf 'tls-cert = server.pem\ntls-key = client.key\n' >mismatched.conf
check_refused "does not match" --config mismatched.conf

choose_free_port
# The TLS files from an options file, the port from the command line.
printf 'tls-cert = server.pem\ntls-key = server.key\ntls-client-ca = ca.pem\n' >tls.conf
"$exe" --headless --config tls.conf --port "$port" </dev/null >tls.out 2>tls.err &
app_pid=$!
started+=("$app_pid")
wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat tls.out tls.err)"

# A plaintext client: closed without a connect, one log line with the reason.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'plain\n' >&3
timeout 10 cat <&3 >/dev/null || true
exec 3<&-
wait_for 10 grep -Eq "TLS handshake failed with 127\.0\.0\.1:[0-9]+: " tls.out ||
  fail "no failed handshake logged: $(cat tls.out)"
! grep -q "connected\|received" tls.out || fail "a plaintext client became a client: $(cat tls.out)"

# openssl s_client with a client certificate: its line comes back relayed, byte for byte.
mkfifo to-client
timeout 20 openssl s_client -quiet -verify_return_error -CAfile ca.pem -cert client.pem \
  -key client.key -connect "127.0.0.1:$port" <to-client >client.out 2>client.err &
client_pid=$!
started+=("$client_pid")
exec 4>to-client
wait_for 10 grep -q "connected 127.0.0.1" tls.out || fail "s_client not connected: $(cat client.err)"
printf 'over tls\n' >&4
expected='127.0.0.1: over tls'
wait_for 10 grep -qx "$expected" client.out || fail "s_client got '$(cat client.out)'"

# SIGTERM ends the program with status 0 and the client's stream with close_notify.
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
exec 4>&-
wait "$client_pid" 2>/dev/null || true
! grep -qi "unexpected eof" client.err || fail "no close_notify: $(cat client.err)"
echo "PASS: TLS from the command line"
