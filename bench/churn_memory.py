#!/usr/bin/env python3
"""Resident memory of the real program with its window under a churn of short-lived clients.

Starts a private Xvfb and vornel-server on it with its window (--listen --port 0 --log; the port
is read from the log), then runs short-lived loopback clients: each connects to 127.0.0.1, sends
one line and closes at once, so the line relayed back to it meets a closed socket and the
program's write fails (an error box, most of them not shown once 16 are open; nobody dismisses
them). Prints the program's VmRSS after the first --first clients, at a few points between and
at the end, and the growth from the first mark to the end. Every process it starts is stopped
at the end, also on failure.

One client at a time (the default) is what brings a failed write, and its box, first: with
several at a time the first boxes usually come from the read side. --orderly clients end their
side and read until the program closes, which raises no error at all.

    bench/churn_memory.py [--exe PATH] [--clients N] [--first N] [--threads N] [--orderly]
                           [--offscreen] [--keep-log PATH]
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

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from benchprocesses import logged_port, resident_kib, stop

CLIENT_TIMEOUT = 10  # seconds for one client's connect, send and reads


def start_xvfb():
    """A private Xvfb on a display it picks itself; returns the process and the display."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "1024x768x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def start_program(command, display, log_path):
    """The program, listening on a port the system chose; returns the process and the port."""
    env = dict(os.environ, DISPLAY=display)
    env.pop("QT_QPA_PLATFORM", None)
    with open(log_path, "w") as log:
        program = subprocess.Popen(command + ["--listen", "--port", "0", "--log"], env=env,
                                   stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return program, logged_port(log_path, 20)


def logged_errors(log_path):
    """Failures the program logged, shown in a box or not."""
    with open(log_path, errors="replace") as log:
        return sum(1 for line in log if line.partition(" ")[2].startswith("error"))


class Churn:
    """Client after client, on several threads, until the count asked for have finished."""

    def __init__(self, port, line, threads, orderly):
        self.port = port
        self.line = line
        self.threads = threads
        self.orderly = orderly
        self.lock = threading.Lock()
        self.started = self.done = self.failed = self.target = 0

    def run_to(self, target, deadline):
        """Runs clients until `target` have finished; False when the deadline came first."""
        self.target = target
        workers = [threading.Thread(target=self.worker, daemon=True) for _ in range(self.threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))
        return self.done >= target

    def take(self):
        with self.lock:
            if self.started >= self.target:
                return False
            self.started += 1
            return True

    def worker(self):
        while self.take():
            ok = self.one_client()
            with self.lock:
                self.done += 1
                self.failed += 0 if ok else 1

    def one_client(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=CLIENT_TIMEOUT) as s:
                s.sendall(self.line)
                if self.orderly:
                    # Nothing relayed to us ever meets a closed socket: we end our side, and
                    # close only once the program has closed its own.
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
            return True
        except OSError:
            return False


def measure(program, churn, marks, deadline, log_path):
    """Runs the churn up to each mark and prints the program's VmRSS there."""
    print(f"{'clients':>8} {'VmRSS KiB':>10} {'since first':>12} {'failed':>7} {'errors':>7} "
          f"{'s':>6}")
    begun = time.monotonic()
    first = None
    for mark in marks:
        if not churn.run_to(mark, deadline):
            sys.exit(f"the churn did not reach {mark} clients in time")
        if program.poll() is not None:
            sys.exit(f"the program ended with status {program.returncode}")
        time.sleep(0.5)  # the window's paced updates settle
        rss = resident_kib(program.pid)
        first = rss if first is None else first
        print(f"{mark:>8} {rss:>10} {rss - first:>+12} {churn.failed:>7} "
              f"{logged_errors(log_path):>7} {time.monotonic() - begun:>6.1f}", flush=True)
    return first, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                      "app", "vornel-server"))
    parser.add_argument("--clients", type=int, default=100_000)
    parser.add_argument("--first", type=int, default=10_000,
                        help="the mark the growth is measured from")
    parser.add_argument("--points", type=int, default=4, help="marks between first and last")
    parser.add_argument("--threads", type=int, default=1, help="clients at a time")
    parser.add_argument("--line", default="x\n", help="what each client sends")
    parser.add_argument("--orderly", action="store_true",
                        help="end our side and read until the program closes, then close")
    parser.add_argument("--offscreen", action="store_true",
                        help="Qt's offscreen platform instead of the window on Xvfb")
    parser.add_argument("--deadline", type=float, default=600, help="seconds for the whole churn")
    parser.add_argument("--keep-log", metavar="PATH", help="copy the program's --log output here")
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        sys.exit("needs Xvfb (scripts/install-deps.sh installs it)")
    exe = os.path.abspath(args.exe)
    if not os.access(exe, os.X_OK):
        sys.exit(f"no program at {exe} (build it, or pass --exe)")
    if not 0 < args.first <= args.clients:
        sys.exit("--first must lie between 1 and --clients")
    step = (args.clients - args.first) / (args.points + 1)
    marks = [args.first] + [round(args.first + step * i) for i in range(1, args.points + 1)]
    marks.append(args.clients)

    started = []
    work = tempfile.mkdtemp(prefix="churn_memory.")
    log_path = os.path.join(work, "program.log")
    try:
        xvfb, display = start_xvfb()
        started.append(xvfb)
        command = [exe] + (["-platform", "offscreen"] if args.offscreen else [])
        program, port = start_program(command, display, log_path)
        started.append(program)
        if port is None:
            with open(log_path, errors="replace") as log:
                sys.exit("the program did not start listening:\n" + log.read()[-2000:])
        print(f"{args.clients} clients, {args.threads} at a time, each sending "
              f"{args.line.encode()!r}{' (orderly)' if args.orderly else ''}; VmRSS of "
              f"vornel-server {'offscreen' if args.offscreen else 'on Xvfb ' + display}:")
        churn = Churn(port, args.line.encode(), args.threads, args.orderly)
        first, last = measure(program, churn, marks, time.monotonic() + args.deadline, log_path)
        print(f"growth from {args.first} to {args.clients} clients: {last - first:+d} KiB "
              f"({(last - first) * 1024 / max(1, args.clients - args.first):.1f} bytes per "
              "client)")
    finally:
        for process in reversed(started):
            stop(process)
        if args.keep_log and os.path.exists(log_path):
            shutil.copy(log_path, args.keep_log)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
