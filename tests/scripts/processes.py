"""What the script tests (and the bench's scripts, through bench/benchprocesses.py) share about
the processes they start: a free loopback port, whether a port takes connections, a bounded wait
for something to happen, stopping a process within a bound, and reading a set number of bytes
from a client's socket."""

import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    """Whether a connection to port on 127.0.0.1 is taken within a second (a server that has
    begun to listen); the connection is closed at once."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stop(process, seconds=10):
    """SIGTERM, and SIGKILL should the process not end within seconds. A process stopped by
    SIGSTOP (a test's stalled Redis) is let go on first, so that it can end."""
    if process.poll() is None:
        try:
            process.send_signal(signal.SIGCONT)
            process.terminate()
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(seconds)


class TimedOut(AssertionError):
    """A wait reached its bound; a failed check, like any other assertion."""


def wait_for(condition, seconds, what):
    """The first true value of condition() within seconds; TimedOut saying what was waited for
    at the bound."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise TimedOut("timed out after %g s waiting for %s" % (seconds, what))


class ConnectionEnded(AssertionError):
    """The other side closed a connection before it sent all that was waited for."""


def read_exactly(client, size):
    """size bytes from the socket (within its own timeout); ConnectionEnded should it close
    first."""
    data = b""
    while len(data) < size:
        chunk = client.recv(size - len(data))
        if not chunk:
            raise ConnectionEnded("a client's connection ended after %d of %d bytes"
                                  % (len(data), size))
        data += chunk
    return data
