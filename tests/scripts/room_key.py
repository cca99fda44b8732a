#!/usr/bin/env python3
"""A room whose envelopes are signed with a key, on a real redis-server on loopback: three
relays with the same --room-key-file relay in one order as without it; an envelope published by
another with a wrong key, without a signature, replayed, with its sequence number changed or
with its line changed is dropped by every relay, counted and said at most once a second, while
one signed with the room's key is taken; a key file that is no good ends the program with one
line and status 1, and the key is never shown. Every process started here is stopped here, and
every wait is bounded."""

import hashlib
import hmac
import os
import re
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import room  # noqa: E402  (the relays, clients and Redis servers of the room's test)
from room import (EXE, WAIT, WORK, Client, Redis, Relay, Subscriber, envelope, fail,  # noqa: E402
                  wait_for)

KEY = b"the room's key: thirty-two bytes or more \x00\xff\n"


def signed(key, relay_id, sequence, line):
    """An envelope as a relay with key signs it."""
    body = b"\x02" + struct.pack(">QQ", int(relay_id, 16), sequence) + line
    return b"V" + body + hmac.new(key, body, hashlib.sha256).digest()


def key_file(name, data, mode=0o600):
    path = os.path.join(WORK, name)
    with open(path, "wb") as file:
        file.write(data)
    os.chmod(path, mode)
    return path


def dropped(relay):
    return sum(int(n) for n in re.findall(r"room: dropped (\d+) envelopes that failed their check",
                                          relay.log()))


def bad_key_files_end_with_one_line(redis):
    directory = os.path.join(WORK, "a-directory")
    os.mkdir(directory)
    cases = [
        (key_file("readable", KEY, 0o644), "others than its owner may read it"),
        (key_file("group", KEY, 0o640), "others than its owner may read it"),
        (key_file("short", KEY[:31]), "a key is 32 to 1024 bytes"),
        (key_file("long", b"k" * 1025), "a key is 32 to 1024 bytes"),
        (directory, "directory"),
        (os.path.join(WORK, "none"), "No such file"),
    ]
    for path, words in cases:
        completed = subprocess.run([EXE, "--headless", "--redis", redis.url(), "--room-key-file",
                                    path], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=WAIT)
        lines = completed.stderr.decode(errors="replace").splitlines()
        if completed.returncode != 1 or len(lines) != 1 or words not in lines[0]:
            fail("%s: status %d, standard error %r" % (path, completed.returncode, lines))
        if KEY[:20] in completed.stdout + completed.stderr:
            fail("%s: the key was shown" % path)
    return len(cases)


def forgeries_are_dropped(redis, relays):
    home, away = relays[0], relays[1]
    spy = Subscriber(redis)
    sender, watcher = Client(home, "127.0.0.90"), Client(away, "127.0.0.91")
    wait_for(lambda: away.count("connected 127.0.0.91") >= 1, WAIT, "the watcher connected")
    prefix = b"127.0.0.90: "
    sender.send(b"signed\n")
    watcher.wait_for_bytes(prefix + b"signed\n")
    sequence = spy.sequence_of(home.id, prefix + b"signed\n")
    with spy.lock:
        real = next(p for p in spy.payloads if p[18:-32] == prefix + b"signed\n")
    if real != signed(KEY, home.id, sequence, prefix + b"signed\n"):
        fail("the envelope is not signed as HMAC-SHA256 over version, relay, number and line")
    # Farther back than the last lines a relay remembers of another: a replay of this one is
    # known only by its number.
    for i in range(20):
        sender.send(b"filler %d\n" % i)
        watcher.wait_for_bytes(prefix + b"filler %d\n" % i)
    sequence += 20
    changed_number = real[:10] + struct.pack(">Q", sequence + 1) + real[18:]
    changed_line = real[:18] + prefix + b"SIGNED\n" + real[-32:]
    forgeries = [
        ("a wrong key", signed(b"w" * 32, home.id, sequence + 1, prefix + b"wrong key\n")),
        ("no signature", envelope(home.id, sequence + 1, prefix + b"unsigned\n")),
        ("a replay", real),
        ("a changed sequence number", changed_number),
        ("a changed line", changed_line),
    ]
    for count, (what, payload) in enumerate(forgeries, 1):
        redis.publish(payload)
        for relay in relays:
            wait_for(lambda: dropped(relay) >= count, WAIT,
                     "%s to drop the envelope with %s:\n%s" % (relay.name, what, relay.log()))
        sender.send(b"real after %d\n" % count)
        watcher.wait_for_bytes(prefix + b"real after %d\n" % count)
    # One signed with the room's key is taken: the forgeries failed for what was wrong in them.
    redis.publish(signed(KEY, home.id, sequence + 100, prefix + b"signed by the test\n"))
    watcher.wait_for_bytes(prefix + b"signed by the test\n")
    for client in (sender, watcher):
        got = client.bytes()
        for text in (b"wrong key", b"unsigned", b"SIGNED"):
            if text in got:
                fail("a forged line reached client %s: %r" % (client.source, got))
        if got.count(prefix + b"signed\n") != 1:
            fail("client %s got the replayed line %d times" % (client.source,
                                                              got.count(prefix + b"signed\n")))
    for relay in relays:
        if dropped(relay) != len(forgeries):
            fail("%s counted %d dropped envelopes, not %d" % (relay.name, dropped(relay),
                                                             len(forgeries)))
    # A burst is said once, and then once a second, not once an envelope.
    lines_before = [relay.count("envelopes that failed their check") for relay in relays]
    burst = 200
    for i in range(burst):
        redis.publish(envelope(home.id, i, b"burst"))
    for relay, before in zip(relays, lines_before):
        wait_for(lambda: dropped(relay) == len(forgeries) + burst, WAIT,
                 relay.name + " to count the burst")
        said = [line for line in relay.log().splitlines()
                if "envelopes that failed their check" in line][before:]
        stamps = [line.split(" ", 1)[0] for line in said]
        if len(said) > 2 and stamps[0][:19] == stamps[-1][:19]:
            fail("%s said the burst %d times within a second:\n%s" % (relay.name, len(said),
                                                                      "\n".join(said)))
    sender.close()
    watcher.close()
    spy.close()


def main():
    try:
        redis = Redis("redis")
        mistakes = bad_key_files_end_with_one_line(redis)
        key = key_file("key", KEY)
        relays = [Relay("relay%d" % i, redis.url(), None, "--room-key-file", key)
                  for i in range(3)]
        for relay in relays:
            relay.wait_linked()
        lines = room.one_order_for_all(relays)
        forgeries_are_dropped(redis, relays)
        for relay in relays:
            if KEY[:20].decode(errors="replace") in relay.log() + relay.errors():
                fail(relay.name + " showed the key")
        room.end_cleanly(relays)
        print("PASS: %d signed lines in one order at 6 clients of 3 relays; a wrong key, no "
              "signature, a replay, a changed number and a changed line dropped, a burst said "
              "once a second; %d bad key files" % (lines, mistakes))
    finally:
        room.cleaned_up()


if __name__ == "__main__":
    main()
