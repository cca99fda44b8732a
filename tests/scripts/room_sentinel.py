#!/usr/bin/env python3
"""A room that follows its Redis master through failovers, all on loopback: a master and two
replicas, three sentinels (down-after-milliseconds 1000) and three relays with two clients each,
linked through redis-sentinel://. The master is killed with SIGKILL: every relay logs the move
and links to the new master within 5 s of the sentinels' switch; the lines said during the
failover reach their own relay's clients only, once, and every other relay logs them as missed;
the lines said once every relay has linked again reach every client in one order, byte for byte.
Then the old master comes back, as a replica, and the new master is killed in its turn, with the
same checks. Last, a failover asked of the sentinels, whose old master stays up as a replica,
is followed too. Every process started here is stopped here, and every wait is bounded."""

import calendar
import os
import re
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import room  # noqa: E402  (the relays, clients and Redis servers of the room's test)
from room import (WAIT, Client, Redis, Relay, Subscriber, fail, messages_of,  # noqa: E402
                  parse_stream, relayed, talk, wait_for)
from processes import accepts  # noqa: E402

MASTER = "roomtest"
RELINK = 5  # seconds, from the sentinels' switch to a relay linked to the new master
FAILOVER = 60  # seconds, at most, from the master killed to the sentinels' switch


def query(port, *words):
    """One command to the server on port; its whole answer, parsed."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as connection:
        connection.sendall(room.resp(*(w.encode() for w in words)))
        return room.read_value(connection.makefile("rb"))


class Sentinel:
    def __init__(self, name, master_port):
        self.name = name
        self.port = room.free_port()
        config = os.path.join(room.WORK, name + ".conf")
        with open(config, "w") as file:
            file.write("port %d\nbind 127.0.0.1\ndir %s\n" % (self.port, room.WORK)
                       + "sentinel monitor %s 127.0.0.1 %d 2\n" % (MASTER, master_port)
                       + "sentinel down-after-milliseconds %s 1000\n" % MASTER
                       + "sentinel failover-timeout %s 3000\n" % MASTER
                       + "sentinel parallel-syncs %s 1\n" % MASTER)
        self.process = room.start(name, ["redis-server", config, "--sentinel"])
        wait_for(lambda: accepts(self.port), WAIT, name + " answering")

    def master(self):
        """What this sentinel says of the master, as a dictionary."""
        fields = query(self.port, "SENTINEL", "MASTER", MASTER)
        if not isinstance(fields, list):
            return {}  # an error, such as a master it does not know yet
        return {fields[i].decode(): fields[i + 1] for i in range(0, len(fields), 2)}


def replicas_of(port):
    fields = query(port, "ROLE")
    return len(fields[2]) if fields[0] == b"master" else -1


def is_replica(port):
    """Whether the server on port says it is a replica; not yet while it cannot answer (it is
    starting, or closes its clients as the sentinels make it a replica)."""
    try:
        return replicas_of(port) == -1
    except OSError:
        return False


def agreed(sentinels, replicas, old=None):
    """The port of the master every sentinel names, once they all name the same one, none is in a
    failover, it says it is a master, and each sentinel sees the two others and that many
    replicas up; not the old master's port, when one is given. A failover may be followed by another (a vote that went two ways), so the
    sentinels are asked rather than the servers."""
    def known():
        try:
            return agreement()
        except OSError:
            return None  # a server that is not up yet or no longer

    def agreement():
        ports = set()
        for sentinel in sentinels:
            state = sentinel.master()
            if state.get("flags") != b"master" or int(state["num-other-sentinels"]) != 2:
                return None
            ports.add(int(state["port"]))
            up = [dict(zip(r[::2], r[1::2])) for r in
                  query(sentinel.port, "SENTINEL", "REPLICAS", MASTER)]
            if len([r for r in up if b"down" not in r[b"flags"]
                    and r[b"master-link-status"] == b"ok"]) < replicas:
                return None
        if len(ports) != 1 or old in ports or replicas_of(next(iter(ports))) < replicas:
            return None
        return ports.pop()
    return wait_for(known, FAILOVER, "the sentinels to agree on a master with %d replicas"
                    % replicas)


def logged_time(relay, pattern, start):
    """The time of the first line after start that matches pattern, from its timestamp."""
    for line in relay.log()[start:].splitlines():
        if re.search(pattern, line):
            stamp = line.split(" ", 1)[0]
            return (calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S"))
                    + float("0" + stamp[19:-1]))
    return None


def master_of(servers, sentinels):
    port = agreed(sentinels, 2)
    return next(server for server in servers if server.port == port)


def failover(round_, servers, sentinels, relays, spies):
    master = master_of(servers, sentinels)
    clients = [[Client(relay, "127.0.0.%d" % (190 + 10 * round_ + 2 * r + c)) for c in range(2)]
               for r, relay in enumerate(relays)]
    for relay in relays:
        wait_for(lambda: relay.count("connected 127.0.0.%d" % (19 + round_)) >= 2, WAIT,
                 relay.name + " to see its clients")
    starts = [len(relay.log()) for relay in relays]
    switches = [len(spy.payloads) for spy in spies]
    master.kill()
    for relay, start in zip(relays, starts):
        wait_for(lambda: "room: link lost" in relay.log()[start:], WAIT,
                 relay.name + " to lose its link")
    # Said while every relay relays alone: each reaches its own relay's clients only.
    during = []
    for r, pair in enumerate(clients):
        line = b"during failover %d from relay %d\n" % (round_, r)
        pair[0].send(line)
        for client in pair:
            client.wait_for_bytes(relayed(pair[0], line))
        during.append(relayed(pair[0], line))

    new_port = agreed(sentinels, 1, master.port)

    def switched():
        heard = [spy.times[i] for spy, before in zip(spies, switches)
                 for i in range(before, len(spy.payloads))
                 if spy.payloads[i].split()[:1] == [MASTER.encode()]
                 and int(spy.payloads[i].split()[4]) == new_port]
        return min(heard) if heard else None
    switch_time = wait_for(switched, WAIT, "the sentinels' switch to %d" % new_port)
    for relay, start in zip(relays, starts):
        moved = "room: %s moved to 127.0.0.1:%d" % (MASTER, new_port)
        linked = r"room: linked to 127\.0\.0\.1:%d/" % new_port
        wait_for(lambda: moved in relay.log()[start:] and re.search(linked, relay.log()[start:])
                 and relay.linked_now(), RELINK + WAIT,
                 "%s to log the move and link to %d:\n%s" % (relay.name, new_port,
                                                            relay.log()[start:]))
        took = logged_time(relay, linked, start) - switch_time
        if took > RELINK:
            fail("%s linked to the new master %.1f s after the switch" % (relay.name, took))
        if relay.log()[start:].count(moved) != 1:
            fail("%s logged the move %d times" % (relay.name, relay.log()[start:].count(moved)))
    # Said once every relay has linked again: one order everywhere.
    everyone = [client for pair in clients for client in pair]
    offsets = [len(client.bytes()) for client in everyone]
    plan = {client.source: messages_of(10 * round_ + i) for i, client in enumerate(everyone)}
    threads = [threading.Thread(target=talk, args=(c, plan[c.source])) for c in everyone]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 2)
    expected = {c.source: [relayed(c, m) for m in plan[c.source]] for c in everyone}
    total = sum(len(line) for lines in expected.values() for line in lines)
    for client, offset in zip(everyone, offsets):
        wait_for(lambda: len(client.bytes()) - offset >= total, WAIT,
                 "every line after the failover at " + client.source)
    streams = [client.bytes()[offset:] for client, offset in zip(everyone, offsets)]
    _, problem = parse_stream(streams[0], expected)
    if problem:
        fail("after failover %d, client %s: %s" % (round_, everyone[0].source, problem))
    for client, stream in zip(everyone, streams):
        if stream != streams[0]:
            fail("after failover %d, client %s got another order or other bytes" % (
                round_, client.source))
    for r, pair in enumerate(clients):
        for c, client in enumerate(everyone):
            home = c // 2 == r
            if client.bytes().count(during[r]) != (1 if home else 0):
                fail("%r reached client %s %d times" % (during[r], client.source,
                                                        client.bytes().count(during[r])))
    for r, relay in enumerate(relays):
        for other in relays:
            if other is not relay:
                missed = "room: missed 1 lines of relay " + other.id
                wait_for(lambda: missed in relay.log()[starts[r]:], WAIT,
                         "%s to log %s:\n%s" % (relay.name, missed, relay.log()[starts[r]:]))
    for client in everyone:
        client.close()
    return master


def asked_failover(servers, sentinels, relays, spies):
    """A failover the sentinels are asked for leaves the old master running, as a replica, and
    the relays' connections to it open: only the sentinel's news takes them to the new master."""
    old = agreed(sentinels, 2)
    starts = [len(relay.log()) for relay in relays]
    switches = [len(spy.payloads) for spy in spies]
    answer = query(sentinels[0].port, "SENTINEL", "FAILOVER", MASTER)
    if answer != b"OK":
        fail("SENTINEL FAILOVER answered %r" % answer)
    wait_for(lambda: any(len(spy.payloads) > before for spy, before in zip(spies, switches)),
             FAILOVER, "the sentinels' switch")
    new_port = agreed(sentinels, 1, old)
    for relay, start in zip(relays, starts):
        wait_for(lambda: "room: %s moved to 127.0.0.1:%d" % (MASTER, new_port)
                 in relay.log()[start:] and relay.linked_now()
                 and re.search(r"room: linked to 127\.0\.0\.1:%d/" % new_port,
                               relay.log()[start:]), RELINK + WAIT,
                 "%s to follow the switch to %d:\n%s" % (relay.name, new_port,
                                                         relay.log()[start:]))
        # Taken down by the news, before the sentinels cut the old master's clients.
        if "room: link lost (%s moved), relaying locally" % MASTER not in relay.log()[start:]:
            fail("%s did not leave the old master on the news:\n%s" % (relay.name,
                                                                       relay.log()[start:]))
    sender, listener = Client(relays[0], "127.0.0.230"), Client(relays[2], "127.0.0.231")
    wait_for(lambda: relays[2].count("connected 127.0.0.231") >= 1, WAIT, "the listener")
    sender.send(b"through the new master\n")
    listener.wait_for_bytes(b"127.0.0.230: through the new master\n")
    sender.close()
    listener.close()


def main():
    try:
        master = Redis("master")
        servers = [master] + [Redis("replica%d" % i, "--replicaof", "127.0.0.1", str(master.port))
                              for i in (1, 2)]
        wait_for(lambda: replicas_of(master.port) == 2, WAIT, "two replicas")
        sentinels = [Sentinel("sentinel%d" % i, master.port) for i in range(3)]
        agreed(sentinels, 2)
        spies = [Subscriber(sentinel, "+switch-master", timeout=None) for sentinel in sentinels]
        url = "redis-sentinel://%s/%s/%s" % (
            ",".join("127.0.0.1:%d" % s.port for s in sentinels), MASTER, room.CHANNEL)
        relays = [Relay("relay%d" % i, url) for i in range(3)]
        for relay in relays:
            wait_for(lambda: "room: linked to 127.0.0.1:%d/%s" % (master.port, room.CHANNEL)
                     in relay.log(), WAIT, relay.name + " linked to the master")
        lines = room.one_order_for_all(relays)
        killed = failover(1, servers, sentinels, relays, spies)
        # The old master comes back, and the sentinels make it a replica of the new one.
        killed.start()
        wait_for(lambda: is_replica(killed.port), FAILOVER,
                 "the old master to become a replica")
        killed = failover(2, servers, sentinels, relays, spies)
        killed.start()
        wait_for(lambda: is_replica(killed.port), FAILOVER,
                 "the second old master to become a replica")
        asked_failover(servers, sentinels, relays, spies)
        for spy in spies:
            spy.close()
        room.end_cleanly(relays)
        print("PASS: %d lines in one order through the first master, then two failovers (the "
              "second after the old master came back as a replica), each followed by every "
              "relay within %d s, its lines in one order, and the lines said meanwhile kept "
              "to their relay and reported missed; a failover asked of the sentinels followed"
              % (lines, RELINK))
    finally:
        room.cleaned_up()


if __name__ == "__main__":
    main()
