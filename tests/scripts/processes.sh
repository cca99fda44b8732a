# Shared by the scripts that drive the real program (the window tests, the Wayland test, the
# command-line tests, the screenshot): a scratch directory, bounded waits, free ports, a relay
# check, and the stopping of every process started. Source it; it sets $exe and $work. Add the
# id of every process started to the array $started.

exe=${VORNEL_EXE:?path to the program}
work=$(mktemp -d)
started=()

cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Wait for a condition, a tenth of a second at a time, for at most $1 seconds.
wait_for() {
  local seconds=$1; shift
  local tries=$((seconds * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

listening_on() { ss -Hltn "sport = :$1" | grep -q LISTEN; }

# A TCP port no socket uses, in $port. It lies below the kernel's range of ephemeral ports, which
# outgoing connections take without asking (thousands at a time on a machine that runs a
# benchmark), so that a port found free stays free for the program to listen on.
choose_free_port() {
  local ephemeral_low _
  read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
  local low=10000
  [ "$ephemeral_low" -gt $((low + 1000)) ] || low=1024
  port=""
  for _ in $(seq 1 50); do
    local candidate=$((low + RANDOM % (ephemeral_low - low)))
    [ -n "$(ss -Hatn "sport = :$candidate")" ] || { port=$candidate; return 0; }
  done
  fail "no free port found"
}

# Connects a client to 127.0.0.1:$1, sends hello and checks that the line comes back relayed.
expect_relayed_hello() {
  local expected="127.0.0.1: hello" reply
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'hello' >&3
  reply=$(timeout 10 head -c ${#expected} <&3) || fail "no relayed line came back"
  exec 3<&-
  [ "$reply" = "$expected" ] || fail "relayed '$reply', expected '$expected'"
}

# A CA (ca.pem) and, signed by it for 127.0.0.1, server.pem and client.pem with their keys, in
# the current directory.
make_tls_files() {
  local name
  tls_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
  tls_key ca.key
  openssl req -x509 -key ca.key -out ca.pem -days 2 -subj /CN=ca 2>/dev/null
  for name in server client; do
    tls_key "$name.key"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  done
}

# Waits for the program ($app_pid) to end and checks its exit status is 0.
expect_exit_status_zero() {
  local status=0
  timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the program did not end ($1)"
  wait "$app_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status $1"
}
