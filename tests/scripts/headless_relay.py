"""What the operators' tests share: a --headless relay on 127.0.0.1 with options of its own,
its log read back line by line, signalled and stopped (also on failure), and raw clients from
any loopback address. Waits and processes come from processes.py."""

import os
import re
import signal
import socket
import subprocess

from processes import free_port, stop, wait_for
from web_common import EXE, STARTED, WAIT, WORK, TcpClient

__all__ = ["EXE", "WAIT", "WORK", "Client", "HeadlessRelay", "wait_for"]


class HeadlessRelay:
    """vornel-server --headless --bind 127.0.0.1 --port PORT with extra options (without the
    first two when the options file gives them: port_in_file); its log is read from log_path
    (standard output unless given, as with --log-file)."""

    def __init__(self, name, *extra, port=None, log_path=None, port_in_file=False):
        self.port = port or free_port()
        self.out_path = os.path.join(WORK, name + ".out")
        self.err_path = os.path.join(WORK, name + ".err")
        self.log_path = log_path or self.out_path
        command = [EXE, "--headless", *extra]
        if not port_in_file:
            command += ["--bind", "127.0.0.1", "--port", str(self.port)]
        # No options file of whoever runs the tests.
        environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(WORK, "no-config"))
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err, env=environment)
        STARTED.append(self.process)
        wait_for(lambda: "listening" in self.text() or self.process.poll() is not None, WAIT,
                 "the relay to listen")
        if self.process.poll() is not None:
            raise AssertionError("the relay ended: %r" % self.errors())

    def lines(self):
        """The log's lines as bytes, without their line ends."""
        try:
            with open(self.log_path, "rb") as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def text(self):
        return b"\n".join(self.lines()).decode(errors="replace")

    def errors(self):
        with open(self.err_path, "rb") as err:
            return err.read().decode(errors="replace")

    def events(self):
        """The text log's lines without their time stamps."""
        return [re.sub(r"^\S+ ", "", line) for line in self.text().splitlines()]

    def wait_log(self, pattern, what=None, count=1):
        """Until count lines of the log match pattern; gives the matching lines."""
        def matching():
            found = [line for line in self.text().splitlines() if re.search(pattern, line)]
            return found if len(found) >= count else None
        return wait_for(matching, WAIT, what or "a log line matching %r" % pattern)

    def signal(self, number):
        self.process.send_signal(number)

    def reload(self, what):
        """SIGHUP, and the next line that says how it went, which it gives."""
        before = len(self.lines())
        self.signal(signal.SIGHUP)

        def outcome():
            for line in self.text().splitlines()[before:]:
                if re.search(r"reloaded|error: reload|reload_failed", line):
                    return line
            return None
        return wait_for(outcome, WAIT, "the reload's outcome (%s)" % what)

    def stop(self):
        stop(self.process)
        return self.process.returncode


class Client(TcpClient):
    """A raw TCP client of the relay, from any loopback address, gathering what it is sent."""

    def __init__(self, port, source="127.0.0.1"):  # pylint: disable=super-init-not-called
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT,
                                               source_address=(source, 0))
        self.socket.settimeout(0.05)
        self.received = b""

    def peer(self):
        """ADDRESS:PORT, as the relay's log names this client."""
        return "%s:%d" % self.socket.getsockname()

    def at_end(self):
        """Whether the relay closed it, once all it sent is gathered."""
        self.gather()
        try:
            return self.socket.recv(1, socket.MSG_PEEK) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def wait_closed(self, what):
        wait_for(self.at_end, WAIT, what)

    def finish(self):
        """Ends its side and reads to the end, so that no unread line makes it a reset."""
        self.socket.shutdown(socket.SHUT_WR)
        self.wait_closed("the end of stream")
        self.socket.close()
