"""What the script tests share about the processes they start: a free loopback port, a bounded
wait for something to happen, and stopping a process within a bound."""

import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process):
    """SIGTERM, and SIGKILL should the process not end within 10 s. A process stopped by SIGSTOP
    (a test's stalled Redis) is let go on first, so that it can end."""
    if process.poll() is None:
        try:
            process.send_signal(signal.SIGCONT)
            process.terminate()
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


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
