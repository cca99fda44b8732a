#!/usr/bin/env python3
"""Connects CLIENTS clients to 127.0.0.1:PORT, sends one line from the first, and checks that
every client gets it relayed; then prints the number of threads process PID has, but the one
that writes the event log's lines (vornel-log), which is no io thread. Every wait is bounded;
loopback only."""

import os
import socket
import sys


def thread_name(pid, task):
    try:
        with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
            return comm.read().strip()
    except OSError:
        return None  # ended meanwhile


def main():
    port, clients, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    expected = b"127.0.0.1: hello\n"
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(clients)]
    try:
        # Once the first line is back the server has accepted every client before it.
        sockets[-1].sendall(b"ready\n")
        for s in sockets:
            got = b""
            while b"ready\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    sys.exit("a client was closed before the first line")
                got += chunk
        sockets[0].sendall(b"hello\n")
        for index, s in enumerate(sockets):
            got = b""
            while len(got) < len(expected):
                chunk = s.recv(len(expected) - len(got))
                if not chunk:
                    sys.exit("client %d was closed" % index)
                got += chunk
            if got != expected:
                sys.exit("client %d got %r" % (index, got))
        print(sum(1 for task in os.listdir("/proc/%d/task" % pid)
                  if thread_name(pid, task) != "vornel-log"))
    finally:
        for s in sockets:
            s.close()


if __name__ == "__main__":
    main()
