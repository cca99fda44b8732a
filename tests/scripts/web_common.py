"""What the browser clients' tests share: a headless relay with a web port on loopback, started
and stopped here, and raw TCP clients; the waits and the stopping come from processes.py. Every
process started is stopped, also on failure."""

import asyncio
import atexit
import base64
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

from processes import accepts, free_port, stop, wait_for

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


class Closing:
    """In a with statement, closed at its end however the block ends."""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Relay(Closing):
    """A headless relay on 127.0.0.1 with its TCP port and its web port; closing it stops it."""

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
        wait_for(lambda: accepts(self.web_port), WAIT, "the web port to accept")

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

    close = stop


class TcpClient(Closing):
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

    def closed(self):
        """Whether the relay has closed this connection, gathering what came before."""
        try:
            chunk = self.socket.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        self.received += chunk
        return not chunk

    def close(self):
        self.socket.close()


KEY = base64.b64encode(os.urandom(16)).decode()


def http(port, request, read_all=True):
    """Sends a request and reads the answer up to the server's close: status, headers, body."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        client.sendall(request)
        data = b""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            chunk = client.recv(65536)
            if not chunk:
                break
            data += chunk
        else:
            raise AssertionError("the server did not close after its answer")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def handshake(host_port, origin=None, path="/messages"):
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               % (path, host_port, KEY))
    if origin is not None:
        request += "Origin: %s\r\n" % origin
    return (request + "\r\n").encode()


class RawWebSocket(Closing):
    """A client that writes frames byte by byte as the test says, right or wrong."""

    def __init__(self, port, origin=None):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.socket.sendall(handshake(port, origin))
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError("closed during the handshake")
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head.split()[1])

    def local_port(self):
        return self.socket.getsockname()[1]

    def send_frame(self, first, payload, masked=True, length=None):
        size = len(payload) if length is None else length
        mask_bit = 0x80 if masked else 0
        if size < 126:
            header = bytes([first, mask_bit | size])
        elif size < 65536:
            header = bytes([first, mask_bit | 126]) + struct.pack(">H", size)
        else:
            header = bytes([first, mask_bit | 127]) + struct.pack(">Q", size)
        if masked:
            key = os.urandom(4)
            payload = key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        self.socket.sendall(header + payload)

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_frame(self):
        first, second = self._read(2)
        if second & 0x80:
            raise AssertionError("a masked server frame")
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self._read(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._read(8))[0]
        return first & 0x0F, self._read(size)

    def read_close(self):
        """The close frame's code, checking that the server then ends the connection."""
        while True:
            opcode, payload = self.read_frame()
            if opcode == 0x8:
                break
        code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
        try:
            self._read(1)
        except (EOFError, ConnectionResetError):
            return code
        raise AssertionError("bytes after the close")

    def close(self):
        self.socket.close()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, WAIT))
