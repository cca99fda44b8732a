#!/usr/bin/env bash
# The readiness a service manager waits for (Type=notify), without one: this test listens on a
# NOTIFY_SOCKET of its own, a path and an abstract name, and runs --headless. The first datagram
# must be READY=1, and the port must accept a client the moment it arrives; a run that cannot
# listen sends nothing and exits 2.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

choose_free_port
ready_port=$port
# The held port: the program's first run keeps it while the second tries it.
/usr/bin/python3 - "$exe" "$work" "$ready_port" <<'PYTHON'
import os, socket, subprocess, sys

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

def start(name, port):
    environment = dict(os.environ, NOTIFY_SOCKET=name)
    return subprocess.Popen([exe, "--headless", "--port", str(port)], env=environment,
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
print("PASS: READY=1 once port %d accepted, on a path and an abstract socket; none from a run that could not listen" % port)
PYTHON
