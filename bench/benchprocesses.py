"""What the bench scripts share about the processes they start: a free loopback port, a bounded
wait for something to happen, the port a program logs it listens on, stopping a process within a
bound, and its resident memory."""

import re
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds, what=None):
    """The first true value of condition() within seconds. At the bound: None, or, when what is
    given, RuntimeError saying what was waited for."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    if what is not None:
        raise RuntimeError("timed out waiting for " + what)
    return None


def logged_port(log_path, seconds):
    """The port the program writing its log to log_path says it listens on, within seconds; None
    when it has not said so by then."""
    def listening_port():
        with open(log_path, errors="replace") as log:
            found = re.search(r"listening on port (\d+)", log.read())
        return int(found.group(1)) if found else None

    return wait_for(listening_port, seconds)


def stop(process, seconds=10):
    """SIGTERM, and SIGKILL should the process not end within seconds."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(seconds)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for the program")
