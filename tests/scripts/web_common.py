"""What the browser clients' tests share: a headless relay with a web port on loopback, started
and stopped here, and raw TCP clients; the waits and the stopping come from processes.py. Every
process started is stopped, also on failure."""

import atexit
import os
import re
import socket
import subprocess
import sys
import tempfile

from processes import free_port, stop, wait_for

EXE = os.environ["VORNEL_EXE"]
WORK = tempfile.mkdtemp(prefix="web-test-")
WAIT = 20  # seconds, for anything that should happen at once
STARTED = []
RESULTS = {"passed": 0, "failed": 0}


@atexit.register
def stop_all():
    for process in STARTED:
        stop(process)


def check(name, test):
    """Runs one named check, counting it; a failure is reported and the run goes on."""
    try:
        test()
    except Exception as error:  # every kind of failure is the check's
        RESULTS["failed"] += 1
        print("FAIL: %s: %s" % (name, error), flush=True)
    else:
        RESULTS["passed"] += 1
        print("PASS: %s" % name, flush=True)


def finish():
    print("%d passed, %d failed" % (RESULTS["passed"], RESULTS["failed"]), flush=True)
    sys.exit(1 if RESULTS["failed"] else 0)


class Relay:
    """A headless relay on 127.0.0.1 with its TCP port and its web port."""

    def __init__(self, name, *extra, ports=None):
        self.port, self.web_port = ports or (free_port(), free_port())
        self.log_path = os.path.join(WORK, name + ".out")
        self.err_path = os.path.join(WORK, name + ".err")
        command = [EXE, "--headless", "--bind", "127.0.0.1", "--port", str(self.port),
                   "--web-port", str(self.web_port), *extra]
        with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err)
        STARTED.append(self.process)
        wait_for(lambda: self.log_has(r"listening on port %d\b" % self.port), WAIT,
                 "the relay to listen")
        wait_for(self.web_port_open, WAIT, "the web port to accept")

    def web_port_open(self):
        try:
            with socket.create_connection(("127.0.0.1", self.web_port), timeout=1):
                return True
        except OSError:
            return False

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def log_has(self, pattern):
        return re.search(pattern, self.log()) is not None

    def wait_connected(self, *ports):
        """Until the relay has logged the connect of each client, by its local port."""
        for port in ports:
            wait_for(lambda port=port: self.log_has(r"connected 127\.0\.0\.1:%d\b" % port), WAIT,
                     "the connect of the client at port %d" % port)

    def stop(self):
        stop(self.process)


class TcpClient:
    """A raw client of the relay's TCP port that gathers what it is sent."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.socket.settimeout(0.05)
        self.received = b""

    def local_port(self):
        return self.socket.getsockname()[1]

    def send(self, data):
        self.socket.sendall(data)

    def gather(self):
        try:
            chunk = self.socket.recv(65536)
            if chunk:
                self.received += chunk
        except socket.timeout:
            pass
        return self.received

    def wait_for(self, data, what):
        wait_for(lambda: data in self.gather(), WAIT, what)

    def close(self):
        self.socket.close()
