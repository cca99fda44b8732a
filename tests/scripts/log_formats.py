#!/usr/bin/env python3
"""The event log of the real --headless program in its formats: every JSON line of a run with
hostile bytes (all 256 byte values, quotes, backslashes, zero bytes) parses as JSON and gives
back the exact bytes sent; --log-contents no logs no byte of any message, in text or JSON;
--log-file appends, and opens the file again by its name on SIGUSR1 after it was moved."""

import json
import os
import random
import re
import signal

from headless_relay import EXE, WORK, Client, HeadlessRelay, wait_for
from web_common import check, finish

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"

# Each at most 255 bytes, so that each is one read and one log line.
PAYLOADS = [
    bytes(range(0, 128)),
    bytes(range(128, 256)),
    b'"quoted" \\"escaped\\" \\\\ \\u0041 \\x41 \\n',
    b"\x00",
    b"\x00\x00zero\x00bytes\x00",
    '"café ☺" \u2028'.encode(),
    b"\xc3(\xed\xa0\x80\xff\xfe",
    b"}\n{\"event\":\"forged\"}\n",
    random.Random(7).randbytes(255),
]
# Sent last: no trace of it may be left with the contents off.
SECRET = b"s3cret-\x01-\"-\\-\xff"


def send_each(relay, client, payloads):
    """Sends each payload once the relay has logged the one before, so that each is one read."""
    for count, payload in enumerate(payloads, 1):
        client.send(payload)
        relay.wait_log(r"received", "the read of payload %d" % count, count)


def received_events(objects):
    return [o for o in objects if o["event"] == "received"]


def json_lines_give_back_every_byte():
    relay = HeadlessRelay("json", "--log-format", "json")
    client = Client(relay.port)
    peer = client.peer()
    relay.wait_log("connected")
    send_each(relay, client, PAYLOADS)
    client.finish()
    relay.wait_log("disconnected")
    assert relay.stop() == 0, relay.errors()
    objects = []
    for line in relay.lines():
        assert all(0x20 <= byte < 0x7f for byte in line), "not printable ASCII: %r" % line
        value = json.loads(line)
        assert isinstance(value, dict), "not an object: %r" % line
        assert list(value)[:2] == ["time", "event"], "time and event first: %r" % line
        assert re.fullmatch(STAMP, value["time"]), "time %r" % value["time"]
        objects.append(value)
    events = [o["event"] for o in objects]
    assert events == ["listening"] + ["connected"] + ["received"] * len(PAYLOADS) \
        + ["disconnected", "stopped"], events
    for event, payload in zip(received_events(objects), PAYLOADS):
        assert event["peer"] == peer, event
        assert event["bytes"] == len(payload), event
        assert bytes(ord(c) for c in event["text"]) == payload, (event["text"], payload)


def contents_off_leaves_no_byte(log_format):
    def test():
        relay = HeadlessRelay("no-contents-" + log_format, "--log-format", log_format,
                              "--log-contents", "no")
        client = Client(relay.port)
        reader = Client(relay.port)
        relay.wait_log("connected", count=2)
        send_each(relay, client, PAYLOADS + [SECRET])
        # Relayed as ever: only the log leaves the bytes out.
        reader.wait_for(b"127.0.0.1: " + SECRET, "the secret relayed")
        assert relay.stop() == 0, relay.errors()
        lines = relay.lines()
        everything = b"\n".join(lines)
        for form in (SECRET, b"s3cret", json.dumps(SECRET.decode("latin-1"))[1:-1].encode()):
            assert form not in everything, "%r logged" % form
        sizes = [len(payload) for payload in PAYLOADS + [SECRET]]
        if log_format == "json":
            reads = received_events([json.loads(line) for line in lines])
            assert [sorted(o) for o in reads] == [["bytes", "event", "peer", "time"]] * len(sizes)
            assert [o["bytes"] for o in reads] == sizes
        else:
            reads = [e for e in relay.events() if e.startswith("received")]
            assert reads == ["received %d bytes from %s" % (size, client.peer()) for size in sizes]
    return test


def log_file_is_reopened_after_it_moved():
    path = os.path.join(WORK, "relay.log")
    moved = path + ".1"
    with open(path, "wb") as log:
        log.write(b"an earlier line\n")
    relay = HeadlessRelay("file", "--log-file", path, log_path=path)
    client = Client(relay.port)
    relay.wait_log("connected")
    client.send(b"one")
    relay.wait_log(r": one$")
    os.rename(path, moved)
    client.send(b"two")
    wait_for(lambda: b": two" in open(moved, "rb").read(), 20, "two in the moved file")
    relay.signal(signal.SIGUSR1)
    wait_for(lambda: os.path.exists(path), 20, "the file opened again")
    client.send(b"three")
    relay.wait_log(r": three$")
    assert relay.stop() == 0, relay.errors()
    with open(moved, "rb") as log:
        old = log.read().decode()
    new = relay.text()
    assert old.startswith("an earlier line\n"), old
    assert "listening" in old and ": one" in old and ": two" in old and "three" not in old, old
    assert ": three" in new and "one" not in new and "two" not in new and "stopped" in new, new
    with open(relay.out_path, "rb") as out:
        assert out.read() == b"", "standard output was written"


def unopenable_log_file_ends_the_program():
    import subprocess
    path = os.path.join(WORK, "no-such-directory", "relay.log")
    done = subprocess.run([EXE, "--headless", "--port", "0", "--log-file", path],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert done.returncode == 1, done
    expected = "%s: --log-file: cannot open '%s': No such file or directory\n" % (
        os.path.basename(EXE), path)
    assert done.stderr.decode() == expected, done.stderr
    assert done.stdout == b"", done.stdout


check("JSON lines give back every byte", json_lines_give_back_every_byte)
check("--log-contents no leaves no byte in text", contents_off_leaves_no_byte("text"))
check("--log-contents no leaves no byte in JSON", contents_off_leaves_no_byte("json"))
check("--log-file is appended to and opened again on SIGUSR1", log_file_is_reopened_after_it_moved)
check("a --log-file that cannot be opened ends the program", unopenable_log_file_ends_the_program)
finish()
