#!/usr/bin/env python3
"""Connects CLIENTS clients to 127.0.0.1:PORT and waits until the log LOG has them all connected;
with --starve, lowers the address space of process PID to just above what it uses, so that it
can start no thread; then sends ROUNDS lines,
each from another client, and checks that every client gets every line relayed; lifts the limit
and checks one line more. Every wait is bounded; loopback only."""

import socket
import subprocess
import sys
import time

ROUNDS = 5


def address_space(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    sys.exit("no VmSize for process %d" % pid)


def set_limit(pid, soft):
    subprocess.run(["prlimit", "--pid", str(pid), "--as=%s:unlimited" % soft], check=True)


def expect_line(sockets, line):
    expected = b"127.0.0.1: " + line
    for index, s in enumerate(sockets):
        got = b""
        while len(got) < len(expected):
            chunk = s.recv(len(expected) - len(got))
            if not chunk:
                sys.exit("client %d was closed before %r" % (index, line))
            got += chunk
        if got != expected:
            sys.exit("client %d got %r, expected %r" % (index, got, expected))


def wait_for_connected(log, clients):
    # Nothing relayed yet: the first line the relay writes comes only once the limit is set.
    for _ in range(200):
        with open(log) as lines:
            if sum(" connected " in line for line in lines) >= clients:
                return
        time.sleep(0.05)
    sys.exit("the clients were not all connected")


def main():
    port, clients, pid, log = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    starve = "--starve" in sys.argv[5:]
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(clients)]
    try:
        wait_for_connected(log, clients)
        if starve:
            # Less room than one thread's stack takes.
            set_limit(pid, address_space(pid) + 2 * 1024 * 1024)
        for round in range(ROUNDS):
            line = b"line %d\n" % round
            sockets[round % clients].sendall(line)
            expect_line(sockets, line)
        if starve:
            set_limit(pid, "unlimited")
        sockets[0].sendall(b"after\n")
        expect_line(sockets, b"after\n")
    finally:
        for s in sockets:
            s.close()


if __name__ == "__main__":
    main()
