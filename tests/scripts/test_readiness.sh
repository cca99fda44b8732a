#!/usr/bin/env bash
# The readiness a service manager waits for (Type=notify), without one: this test listens on a
# NOTIFY_SOCKET of its own, a path and an abstract name, and runs --headless. The first datagram
# must be READY=1, and the port must accept a client the moment it arrives; a run that cannot
# listen sends nothing and exits 2. Then the watchdog and the status: with WATCHDOG_USEC the
# program pings WATCHDOG=1 again and again, with none or one for another process never, and
# STATUS= says where it listens and how many clients it holds as they come and go.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

choose_free_port
ready_port=$port
# The held port: the program's first run keeps it while the second tries it.
/usr/bin/python3 - "$exe" "$work" "$ready_port" <<'PYTHON'
import os, socket, subprocess, sys, time

exe, work, port = sys.argv[1], sys.argv[2], int(sys.argv[3])

def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)

def notify_socket(name):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    # An abstract name is bound with a leading zero byte where NOTIFY_SOCKET has '@'.
    listener.bind("\0" + name[1:] if name.startswith("@") else name)
    listener.settimeout(20)
    return listener

def start(name, port, arguments=(), **variables):
    environment = dict(os.environ, NOTIFY_SOCKET=name, **variables)
    for variable in ("WATCHDOG_USEC", "WATCHDOG_PID"):
        if variable not in variables:
            environment.pop(variable, None)
    return subprocess.Popen([exe, "--headless", "--port", str(port), *arguments], env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)

def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False

def status_at_end(program, what):
    """The program's exit status once it ends by itself, within 20 s."""
    try:
        return program.wait(20)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
        fail(what + ": the program did not end")

def stop(program):
    program.terminate()
    status = status_at_end(program, "SIGTERM")
    if status != 0:
        fail("exit status %d after SIGTERM" % status)

names = [os.path.join(work, "notify"), "@vornel-readiness-test-%d" % os.getpid()]
for name in names:
    listener = notify_socket(name)
    program = start(name, port)
    try:
        try:
            state = listener.recv(4096).decode()
        except socket.timeout:
            fail("%s: no datagram within 20 s" % name)
        # Checked at once: ready means the port accepts now, not soon.
        if not accepts(port):
            fail("%s: READY=1 came before port %d accepted" % (name, port))
        if "READY=1" not in state.split("\n"):
            fail("%s: the first datagram is %r, not READY=1" % (name, state))
        if name == names[-1]:
            # A second run on the port the first holds cannot listen: no readiness, status 2.
            refused_listener = notify_socket(os.path.join(work, "refused"))
            refused = start(os.path.join(work, "refused"), port)
            status = status_at_end(refused, "a run on a held port")
            if status != 2:
                fail("a run on a held port ended with status %d, expected 2" % status)
            refused_listener.setblocking(False)
            try:
                fail("a run that could not listen sent %r" % refused_listener.recv(4096))
            except BlockingIOError:
                pass
    finally:
        stop(program)
        listener.close()

class Datagrams:
    """What the program sends to one notification socket, read until a wanted one arrives."""

    def __init__(self, listener):
        self.listener = listener
        self.watchdogs = 0
        self.statuses = []

    def until(self, wanted, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.listener.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                lines = self.listener.recv(4096).decode().split("\n")
            except socket.timeout:
                break
            self.watchdogs += lines.count("WATCHDOG=1")
            self.statuses += [line for line in lines if line.startswith("STATUS=")]
            if wanted(self):
                return
        fail("%s within %d s; got %d WATCHDOG=1 and the statuses %r"
             % (what, seconds, self.watchdogs, self.statuses))

def status_is(text):
    return lambda datagrams: datagrams.statuses[-1:] == ["STATUS=" + text]

def client(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)

# The watchdog's interval is 0.2 s, so a ping every 0.1 s: several must come within a bound that
# is generous for any machine, and the status must follow two clients coming and one leaving.
watchdog_name = os.path.join(work, "watchdog")
listener = notify_socket(watchdog_name)
program = start(watchdog_name, port, ["--bind", "127.0.0.1"], WATCHDOG_USEC="200000",
                WATCHDOG_PID=str(os.getpid() + 1000000))
try:
    # Another process's watchdog is not this one's: the run is the one with none.
    datagrams = Datagrams(listener)
    where = "127.0.0.1:%d" % port
    datagrams.until(status_is("Listening on %s; 0 clients" % where), 20, "no status at start")
    first = client(port)
    datagrams.until(status_is("Listening on %s; 1 client" % where), 20, "no status of 1 client")
    first.close()
    datagrams.until(status_is("Listening on %s; 0 clients" % where), 20, "no status of 0 clients")
    if datagrams.watchdogs:
        fail("WATCHDOG=1 sent with WATCHDOG_PID naming another process")
finally:
    stop(program)
    listener.close()

os.unlink(watchdog_name)
listener = notify_socket(watchdog_name)
program = start(watchdog_name, port, ["--bind", "127.0.0.1"], WATCHDOG_USEC="200000")
try:
    datagrams = Datagrams(listener)
    datagrams.until(lambda d: d.watchdogs >= 5, 30, "fewer than 5 WATCHDOG=1")
    clients = [client(port), client(port)]
    datagrams.until(status_is("Listening on %s; 2 clients" % where), 20, "no status of 2 clients")
    clients.pop().close()
    datagrams.until(status_is("Listening on %s; 1 client" % where), 20, "no status of 1 client")
    clients.pop().close()
    # The pings go on while clients come and go, and the program was started with no PID given.
    pings = datagrams.watchdogs
    datagrams.until(lambda d: d.watchdogs >= pings + 5, 30, "the pings stopped")
finally:
    stop(program)
    listener.close()

print("PASS: READY=1 once port %d accepted, on a path and an abstract socket; none from a run that could not listen; WATCHDOG=1 again and again with WATCHDOG_USEC, none for another process; STATUS= with the client count" % port)
PYTHON
