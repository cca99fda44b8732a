"""What the bench scripts share about the processes they start: what the script tests share
(tests/scripts/processes.py: a free loopback port, whether a port takes connections, a bounded
wait for something to happen, stopping a process within a bound, reading a set number of bytes),
the port a program logs it listens on, and its resident memory."""

import os
import re
import sys

# The script tests' own helpers, which these build on; appended, so that no module of theirs
# stands in for one of the bench's of the same name (both have a room.py).
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "tests", "scripts"))
from processes import (TimedOut, accepts, free_port, read_exactly, stop,  # noqa: E402,F401
                       wait_for)


def logged_port(log_path, seconds):
    """The port the program writing its log to log_path says it listens on, within seconds; None
    when it has not said so by then."""
    def listening_port():
        with open(log_path, errors="replace") as log:
            found = re.search(r"listening on port (\d+)", log.read())
        return int(found.group(1)) if found else None

    try:
        return wait_for(listening_port, seconds, "the port in " + log_path)
    except TimedOut:
        return None


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for the program")
