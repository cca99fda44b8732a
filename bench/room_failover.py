#!/usr/bin/env python3
"""The room's gap over failovers: a master, two replicas and three sentinels
(down-after-milliseconds 1000), as the failover test runs them, and three relays linked through
redis-sentinel://. A client of the first relay says a line every 5 ms; a client of the second
notes when each arrives. The master is killed with SIGKILL, the sentinels promote a replica, the
relays follow; the old master then comes back as a replica, and the next failover kills the
master of the moment. The gap of one failover is the longest time in which no line of the first
relay reached the second (while the first relays to its own clients alone); printed for each,
then their median and worst. Everything runs on loopback; every process started here is stopped
here.

    bench/room_failover.py --exe build/app/vornel-server [--failovers 10]
"""

import argparse
import os
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "scripts"))
os.environ.setdefault("VORNEL_EXE", "")
import room  # noqa: E402  (the room test's Redis servers, relays and waits)
import room_sentinel  # noqa: E402  (its sentinels)

TICK = 0.005  # seconds between the first relay's lines


class Arrivals(room.Client):
    """A client that keeps the time of every read that brings a line of the ticking client."""

    def __init__(self, relay, source, marker):
        self.marker = marker
        self.times = []
        super().__init__(relay, source)

    def arrived(self, chunk):
        if self.marker in chunk:
            with self.lock:
                self.times.append(time.monotonic())

    def longest_gap(self, since):
        with self.lock:
            times = [t for t in self.times if t >= since]
        return max((b - a for a, b in zip(times, times[1:])), default=None)


def ticker(client, stop):
    n = 0
    while not stop.is_set():
        try:
            client.send(b"tick %d\n" % n)
        except OSError:
            return
        n += 1
        time.sleep(TICK)


def one_failover(servers, sentinels, relays, arrivals):
    master = room_sentinel.master_of(servers, sentinels)
    starts = [len(relay.log()) for relay in relays]
    before = time.monotonic() - 1
    master.kill()
    new_port = room_sentinel.agreed(sentinels, 1, master.port)
    for relay, start in zip(relays, starts):
        room.wait_for(lambda: "room: linked to 127.0.0.1:%d/" % new_port in relay.log()[start:]
                      and relay.linked_now(), room_sentinel.FAILOVER,
                      relay.name + " to link to the new master")
    relinked = time.monotonic()
    room.wait_for(lambda: any(t > relinked for t in arrivals.times), room.WAIT,
                  "a line across relays again")
    gap = arrivals.longest_gap(before)
    master.start()
    room.wait_for(lambda: room_sentinel.replicas_of(master.port) == -1, room_sentinel.FAILOVER,
                  "the old master to become a replica")
    return gap


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True, help="the vornel-server to run")
    parser.add_argument("--failovers", type=int, default=10)
    arguments = parser.parse_args()
    room.EXE = os.path.abspath(arguments.exe)
    stop = threading.Event()
    try:
        master = room.Redis("master")
        servers = [master] + [room.Redis("replica%d" % i, "--replicaof", "127.0.0.1",
                                         str(master.port)) for i in (1, 2)]
        room.wait_for(lambda: room_sentinel.replicas_of(master.port) == 2, room.WAIT,
                      "two replicas")
        sentinels = [room_sentinel.Sentinel("sentinel%d" % i, master.port) for i in range(3)]
        url = "redis-sentinel://%s/%s/%s" % (
            ",".join("127.0.0.1:%d" % s.port for s in sentinels), room_sentinel.MASTER,
            room.CHANNEL)
        relays = [room.Relay("relay%d" % i, url) for i in range(3)]
        for relay in relays:
            relay.wait_linked()
        talker = room.Client(relays[0], "127.0.0.20")
        arrivals = Arrivals(relays[1], "127.0.0.21", b"127.0.0.20: tick")
        thread = threading.Thread(target=ticker, args=(talker, stop), daemon=True)
        thread.start()
        gaps = []
        for n in range(arguments.failovers):
            gap = one_failover(servers, sentinels, relays, arrivals)
            gaps.append(gap)
            print("failover %d: gap %.2f s" % (n + 1, gap), flush=True)
        stop.set()
        thread.join(room.WAIT)
        print("| failovers | gap median | gap worst |\n|---|---|---|\n| %d | %.2f s | %.2f s |"
              % (len(gaps), statistics.median(gaps), max(gaps)))
        talker.close()
        arrivals.close()
    finally:
        stop.set()
        room.cleaned_up()


if __name__ == "__main__":
    main()
