#!/usr/bin/env python3
"""How long Stop takes while a client floods the relay, in the real program with its window.

Starts vornel-server on a private Xvfb with --listen, connects clients that read everything
and senders that send as fast as the relay takes it (and read what comes back), lets the flood run, then
clicks Stop with xdotool and measures, from the moment of the click, when every client sees
its connection end. Loopback only; every process it starts is stopped at the end.

    bench/stop_under_load.py [--exe PATH] [--readers N] [--senders N] [--flood SECONDS] [--runs N]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchprocesses import accepts, free_port

# The Stop button's centre in the window's client area, at the window's designed size.
STOP_BUTTON = (157, 124)
WINDOW_TITLE = "^Vornel TCP Message Server$"


class Reader(threading.Thread):
    """Reads until end of stream and notes when it came."""

    def __init__(self, port, source):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.received = 0
        self.ended_at = None

    def run(self):
        self.sock.settimeout(30)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.received += len(chunk)
        except OSError:
            pass
        self.ended_at = time.monotonic()
        self.sock.close()


class Flooder(Reader):
    """Sends 255-byte blocks as fast as the relay takes them, reading what comes back."""

    def __init__(self, port, source):
        super().__init__(port, source)
        self.sent = 0
        self.stop = False

    def run(self):
        self.sock.setblocking(False)
        block = b"f" * 254 + b"\n"
        deadline = time.monotonic() + 60
        while not self.stop and time.monotonic() < deadline:
            try:
                self.sent += self.sock.send(block)
            except BlockingIOError:
                time.sleep(0.0005)
            except OSError:
                break
            try:
                while True:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        self.ended_at = time.monotonic()
                        return
                    self.received += len(chunk)
            except BlockingIOError:
                pass
            except OSError:
                break
        self.ended_at = self.ended_at or time.monotonic()


def one_run(exe, readers, senders, flood_seconds, display):
    env = dict(os.environ, DISPLAY=display)
    port = free_port()
    log = tempfile.TemporaryFile()
    program = subprocess.Popen([exe, "--listen", "--port", str(port)], env=env,
                               stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if accepts(port):
                break
            time.sleep(0.05)
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                 WINDOW_TITLE], env=env, capture_output=True, text=True,
                                timeout=20).stdout.split()[0]
        clients = [Reader(port, f"127.0.1.{i + 1}") for i in range(readers)]
        flooders = [Flooder(port, f"127.0.2.{i + 1}") for i in range(senders)]
        for client in clients + flooders:
            client.start()
        time.sleep(flood_seconds)
        clicked = time.monotonic()
        subprocess.run(["xdotool", "mousemove", "--window", window, str(STOP_BUTTON[0]),
                        str(STOP_BUTTON[1]), "click", "1"], env=env, check=True, timeout=20)
        for client in clients + flooders:
            client.join(20)
        for flooder in flooders:
            flooder.stop = True
        ends = [client.ended_at for client in clients + flooders]
        if any(end is None for end in ends):
            return None
        return {
            "flooded MB": sum(f.sent for f in flooders) / 1e6,
            "relayed MB per reader": sum(c.received for c in clients) / len(clients) / 1e6,
            "first end ms": (min(ends) - clicked) * 1000,
            "last end ms": (max(ends) - clicked) * 1000,
        }
    finally:
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(os.path.dirname(__file__), "..",
                                                      "build-bench", "app", "vornel-server"))
    parser.add_argument("--readers", type=int, default=20)
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--flood", type=float, default=2.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        sys.exit("needs Xvfb and xdotool (scripts/install-deps.sh installs them)")
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        print(f"Stop clicked after {args.flood:g} s of flood: {args.readers} readers, "
              f"{args.senders} senders")
        worst = 0.0
        for run in range(args.runs):
            result = one_run(os.path.abspath(args.exe), args.readers, args.senders, args.flood,
                             display)
            if result is None:
                sys.exit(f"run {run + 1}: a client never saw its connection end")
            worst = max(worst, result["last end ms"])
            print(f"run {run + 1}: " + ", ".join(f"{k} {v:.1f}" for k, v in result.items()))
        print(f"every client ended within {worst:.0f} ms of the click (target: 250 ms)")
    finally:
        xvfb.terminate()
        xvfb.wait(10)


if __name__ == "__main__":
    main()
