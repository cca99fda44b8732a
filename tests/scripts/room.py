#!/usr/bin/env python3
"""Relays joined through a real redis-server, all on loopback: three headless relays with two
clients each share one conversation in one order; killing redis-server leaves each relaying
locally, and starting it again once they wait longest between tries relinks them within 6 s,
after which a failure waits the first step again; a stopped redis-server is a lost link once a
line's deadline passes; envelopes forged by another publisher hide no line, and one too long
for any relay is dropped; a killed subscription is survived and its gap logged; a Redis that stops reading costs a relay no
more than the room's bound; a wrong password is logged, retried and never shown; a bad --redis
URL or password file ends the program with one line and status 1. Every process started here is
stopped here, and every wait is bounded."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import processes
from processes import free_port, stop

EXE = os.environ["VORNEL_EXE"]
WORK = tempfile.mkdtemp(prefix="room-test-")
STARTED = []
CHANNEL = "room-test"
WAIT = 20  # seconds, for anything that should happen at once
RELINK = 6  # seconds, from redis-server back to every relay linked again


def fail(text):
    print("FAIL: " + text, file=sys.stderr, flush=True)
    # What each process said, to see why.
    for name in sorted(os.listdir(WORK)):
        if name.endswith((".out", ".err")):
            with open(os.path.join(WORK, name), "rb") as output:
                tail = output.read()[-1500:].decode(errors="replace")
            print("--- %s:\n%s" % (name, tail), file=sys.stderr)
    sys.exit(1)


def wait_for(condition, seconds, what):
    try:
        return processes.wait_for(condition, seconds, what)
    except processes.TimedOut as timeout:
        fail(str(timeout))


def start(name, command, env=None):
    out = open(os.path.join(WORK, name + ".out"), "wb")
    err = open(os.path.join(WORK, name + ".err"), "wb")
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                               env=env)
    STARTED.append(process)
    return process


class Redis:
    def __init__(self, name, *extra):
        self.name = name
        self.port = free_port()
        self.extra = extra
        self.start()

    def start(self):
        # In the work folder: a replica writes what its master sends it to a file.
        self.process = start(self.name, ["redis-server", "--save", "", "--appendonly", "no",
                                         "--port", str(self.port), "--bind", "127.0.0.1",
                                         "--dir", WORK, "--dbfilename", self.name + ".rdb",
                                         *self.extra])
        wait_for(lambda: processes.accepts(self.port), WAIT, "redis-server on port %d" % self.port)

    def command(self, *words):
        """One command, any bytes in its words; the first line of the answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as connection:
            connection.sendall(resp(*(w if isinstance(w, bytes) else w.encode() for w in words)))
            answer = b""
            while not answer.endswith(b"\r\n"):
                chunk = connection.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.decode(errors="replace").strip()

    def publish(self, payload):
        """PUBLISH; the number of subscribers that got it."""
        return int(self.command("PUBLISH", CHANNEL, payload)[1:])

    def kill(self):
        self.process.kill()
        self.process.wait(10)

    def url(self):
        return "redis://127.0.0.1:%d/%s" % (self.port, CHANNEL)


def resp(*words):
    """A command in Redis's protocol."""
    return b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(word), word)
                                               for word in words)


def close_reading(connection, reader):
    # Shut down first: a plain close leaves the reading thread's recv holding the socket.
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    connection.close()
    reader.join(WAIT)


def envelope(relay_id, sequence, line):
    """A relay's line as it travels through the room."""
    return b"V\x01" + struct.pack(">QQ", int(relay_id, 16), sequence) + line


def read_value(stream):
    """One value in Redis's protocol: an array as a list, a string as bytes (a nil as None)."""
    kind, rest = stream.read(1), stream.readline()[:-2]
    if kind == b"*":
        return [read_value(stream) for _ in range(int(rest))]
    if kind == b"$":
        return None if int(rest) < 0 else stream.read(int(rest) + 2)[:-2]
    if not kind:
        raise OSError("closed")
    return rest


class Subscriber:
    """A plain subscriber to a channel of a Redis server or sentinel that keeps every message's
    payload, and the time it came."""

    def __init__(self, redis, channel=CHANNEL, timeout=WAIT):
        self.socket = socket.create_connection(("127.0.0.1", redis.port), timeout=timeout)
        self.socket.sendall(resp(b"SUBSCRIBE", channel.encode()))
        self.stream = self.socket.makefile("rb")
        self.payloads = []
        self.times = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        # Only what is published after Redis has taken the SUBSCRIBE comes here.
        if not self.subscribed.wait(WAIT):
            fail("no answer to SUBSCRIBE %s on port %d" % (channel, redis.port))

    def read(self):
        while True:
            try:
                reply = read_value(self.stream)
            except (OSError, ValueError):
                return
            if isinstance(reply, list) and len(reply) == 3 and reply[0] == b"subscribe":
                self.subscribed.set()
            if isinstance(reply, list) and len(reply) == 3 and reply[0] == b"message":
                with self.lock:
                    self.payloads.append(reply[2])
                    self.times.append(time.time())

    def sequence_of(self, relay_id, line):
        """The number relay_id sent line under, once it came by."""
        def find():
            with self.lock:
                for payload in self.payloads:
                    # A signed envelope (version 2) ends in its 32 bytes of signature.
                    if ((payload[:2] == b"V\x01" and payload[18:] == line)
                            or (payload[:2] == b"V\x02" and payload[18:-32] == line)):
                        relay, sequence = struct.unpack(">QQ", payload[2:18])
                        if relay == int(relay_id, 16):
                            return sequence
            return None
        return wait_for(find, WAIT, "%r published by relay %s" % (line, relay_id))

    def close(self):
        close_reading(self.socket, self.reader)


class Relay:
    def __init__(self, name, url, env=None, *extra):
        self.name = name
        self.process = start(name, [EXE, "--headless", "--port", "0", "--redis", url, *extra],
                             env=env)
        self.port = int(wait_for(lambda: self.find(r"listening on port (\d+)"), WAIT,
                                 name + " listening"))
        self.id = wait_for(lambda: self.find(r"room: this relay is ([0-9a-f]{16})"), WAIT,
                           name + "'s id")

    def log(self):
        with open(os.path.join(WORK, self.name + ".out"), "rb") as out:
            return out.read().decode(errors="replace")

    def errors(self):
        with open(os.path.join(WORK, self.name + ".err"), "rb") as err:
            return err.read().decode(errors="replace")

    def find(self, pattern):
        found = re.search(pattern, self.log())
        return found.group(1) if found else None

    def count(self, text):
        return self.log().count(text)

    def links(self):
        return self.count("room: linked to 127.0.0.1:")

    def linked_now(self):
        """Whether the link's latest news is that it is up."""
        news = re.findall(r"room: (linked to|link lost|cannot link)", self.log())
        return bool(news) and news[-1] == "linked to"

    def wait_linked(self, more_than=0, seconds=WAIT):
        """Until the relay has linked since it had linked more_than times, and is linked."""
        wait_for(lambda: self.links() > more_than and self.linked_now(), seconds,
                 "%s linked again after %d link(s):\n%s" % (self.name, more_than,
                                                            self.log()[-3000:]))


class Client:
    """A loopback client from its own source address, reading all the time."""

    def __init__(self, relay, source):
        self.source = source
        self.socket = socket.socket()
        self.socket.bind((source, 0))
        self.socket.settimeout(WAIT)
        self.socket.connect(("127.0.0.1", relay.port))
        self.received = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        # Until the socket is shut down: the socket's time-out bounds connecting and sending,
        # and a client that hears nothing for a while (a failover the sentinels take long to
        # settle) must still read what comes after.
        while True:
            try:
                chunk = self.socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.received += chunk
            self.arrived(chunk)

    def arrived(self, chunk):
        """Called with each chunk read, on the reading thread."""

    def bytes(self):
        with self.lock:
            return bytes(self.received)

    def send(self, data):
        self.socket.sendall(data)

    def wait_for_bytes(self, data, after=0):
        wait_for(lambda: self.bytes().find(data, after) >= 0, WAIT,
                 "%r at client %s; it has %r" % (data, self.source, self.bytes()[-300:]))
        return self.bytes().find(data, after) + len(data)

    def close(self):
        close_reading(self.socket, self.reader)


def relayed(client, message):
    """The line a relay sends for message from client: the text stops at a zero byte."""
    return client.source.encode() + b": " + message.split(b"\0")[0]


def messages_of(index):
    # A zero byte with text after it, line ends of both kinds and a byte that is no UTF-8.
    return [b"hello from %d\r\n" % index, b"cut %d\0lost" % index, b"\xff\xfe %d\n" % index,
            b"plain %d" % index]


def talk(client, messages):
    """Sends each message once its previous one is back, so that each is one read."""
    after = 0
    for message in messages:
        client.send(message)
        after = client.wait_for_bytes(relayed(client, message), after)


def parse_stream(stream, expected):
    """The stream as the expected lines of every sender, each sender's in order, each once;
    the order the lines came in, or the failure."""
    position = {source: 0 for source in expected}
    order = []
    at = 0
    while at < len(stream):
        for source, lines in expected.items():
            if position[source] < len(lines) and stream.startswith(lines[position[source]], at):
                order.append((source, position[source]))
                at += len(lines[position[source]])
                position[source] += 1
                break
        else:
            return None, "unexpected bytes at %d: %r" % (at, stream[at:at + 80])
    missing = [s for s in expected if position[s] != len(expected[s])]
    if missing:
        return None, "lines of %s missing" % ", ".join(missing)
    return order, None


def one_order_for_all(relays):
    clients, home = [], {}
    for r, relay in enumerate(relays):
        for c in range(2):
            client = Client(relay, "127.0.0.%d" % (10 + 2 * r + c))
            clients.append(client)
            home[client.source] = r
    for relay in relays:
        wait_for(lambda: relay.count("connected 127.0.0.") >= 2, WAIT,
                 relay.name + " to see its clients")
    plan = {client.source: messages_of(i) for i, client in enumerate(clients)}
    threads = [threading.Thread(target=talk, args=(client, plan[client.source]))
               for client in clients]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 2)
    by_source = {client.source: client for client in clients}
    expected = {source: [relayed(by_source[source], m) for m in plan[source]] for source in plan}
    total = sum(len(line) for lines in expected.values() for line in lines)
    for client in clients:
        wait_for(lambda: len(client.bytes()) >= total, WAIT, "every line at " + client.source)
    streams = [client.bytes() for client in clients]
    order, problem = parse_stream(streams[0], expected)
    if problem:
        fail("client %s: %s" % (clients[0].source, problem))
    for client, stream in zip(clients, streams):
        if stream != streams[0]:
            fail("client %s got another order or other bytes than %s:\n%r\n%r"
                 % (client.source, clients[0].source, stream, streams[0]))
    # Each relay logs a line for every line of the other relays, and none for its own.
    for r, relay in enumerate(relays):
        others = sum(len(plan[c.source]) for c in clients if home[c.source] != r)
        logged = len(re.findall(r"room: \d+ bytes from relay [0-9a-f]{16}: ", relay.log()))
        if logged != others:
            fail("%s logged %d lines from other relays, expected %d" % (relay.name, logged, others))
    for client in clients:
        client.close()
    return len(order)


def unlinked_relays_relay_locally(redis, relays):
    redis.kill()
    for relay in relays:
        wait_for(lambda: not relay.linked_now(), WAIT, relay.name + " link lost")
    first, second = Client(relays[0], "127.0.0.30"), Client(relays[0], "127.0.0.31")
    other = Client(relays[1], "127.0.0.32")
    first.send(b"alone\n")
    second.wait_for_bytes(b"127.0.0.30: alone\n")
    first.wait_for_bytes(b"127.0.0.30: alone\n")
    other.send(b"here\n")
    other.wait_for_bytes(b"127.0.0.32: here\n")
    if b"alone" in other.bytes() or b"here" in first.bytes():
        fail("a line crossed between relays without Redis")
    for client in (first, second, other):
        client.close()


def longest_wait(relay):
    waits = re.findall(r"room: cannot link to .*; next try in ([0-9.]+) s", relay.log())
    return max((float(wait) for wait in waits), default=0)


def relinked_after_restart(redis, relays):
    # Down long enough for the waits between tries to reach their last step (5 s, drawn from
    # 2.5 s on): the slowest relink there is.
    for relay in relays:
        wait_for(lambda: longest_wait(relay) >= 2.5, WAIT, relay.name + " waiting its longest")
    links = [relay.links() for relay in relays]
    redis.start()
    started = time.monotonic()
    for relay, before in zip(relays, links):
        relay.wait_linked(before, RELINK + 1)
    took = time.monotonic() - started
    if took > RELINK:
        fail("the relays relinked %.1f s after redis-server was back" % took)
    a, b = Client(relays[0], "127.0.0.40"), Client(relays[2], "127.0.0.41")
    a.send(b"back\n")
    b.wait_for_bytes(b"127.0.0.40: back\n")
    a.wait_for_bytes(b"127.0.0.40: back\n")
    a.close()
    b.close()


def retry_starts_over_after_a_link_that_held(redis, relays):
    """The relays waited their longest before they linked again: once the link held, the next
    failure waits the first steps again."""
    logged = [len(relay.log()) for relay in relays]
    redis.kill()
    for relay, start in zip(relays, logged):
        wait = wait_for(lambda: re.search(r"room: cannot link to .*; next try in ([0-9.]+) s",
                                          relay.log()[start:]), WAIT, relay.name + " retrying")
        if float(wait.group(1)) > 0.2:
            fail("%s waits %s s before its first retry after a link that held"
                 % (relay.name, wait.group(1)))
    links = [relay.links() for relay in relays]
    redis.start()
    for relay, before in zip(relays, links):
        relay.wait_linked(before)


def stopped_redis_is_a_lost_link(redis, relays):
    """redis-server stopped (not killed) answers nothing: a line in flight goes to the relay's
    own clients once its deadline has passed, and so do the lines after it, until it answers."""
    relay = relays[0]
    for each in relays:
        each.wait_linked()
    sender, other = Client(relay, "127.0.0.80"), Client(relay, "127.0.0.81")
    links = relay.links()
    lost = "room: link lost (Redis did not answer within 2 s), relaying locally"
    before = relay.count(lost)
    redis.process.send_signal(signal.SIGSTOP)
    try:
        sender.send(b"while stopped\n")
        other.wait_for_bytes(b"127.0.0.80: while stopped\n")
        sender.wait_for_bytes(b"127.0.0.80: while stopped\n")
        if relay.count(lost) != before + 1:
            fail("the deadline was not logged:\n"
                 + "\n".join(re.findall(r".* room: .*", relay.log())[-10:]))
        sender.send(b"still stopped\n")
        other.wait_for_bytes(b"127.0.0.80: still stopped\n")
    finally:
        redis.process.send_signal(signal.SIGCONT)
    relay.wait_linked(links)
    sender.send(b"answering again\n")
    other.wait_for_bytes(b"127.0.0.80: answering again\n")
    for client in (sender, other):
        if client.bytes().count(b"while stopped") != 1:
            fail("client %s got the line in flight %d times"
                 % (client.source, client.bytes().count(b"while stopped")))
    sender.close()
    other.close()


def forged_envelopes_hide_nothing(redis, relays):
    """Anyone may publish on the channel: envelopes under another relay's id and numbers never
    hide that relay's lines, never make up a gap no relay could leave, and one too long for any
    relay is dropped with a short line, not relayed."""
    home, away = relays[0], relays[1]
    for each in relays:
        each.wait_linked()
    spy = Subscriber(redis)
    sender, watcher, neighbour = (Client(home, "127.0.0.90"), Client(away, "127.0.0.91"),
                                  Client(away, "127.0.0.92"))
    prefix = b"127.0.0.90: "
    wait_for(lambda: away.count("connected 127.0.0.9") >= 2, WAIT, "the clients connected")
    sender.send(b"numbered\n")
    watcher.wait_for_bytes(prefix + b"numbered\n")
    sequence = spy.sequence_of(home.id, prefix + b"numbered\n")
    forgeries = [
        (sequence + 1, b"the next number, taken first\n"),
        ((1 << 64) - 1, b"the last number there is\n"),
    ]
    for number, text in forgeries:
        redis.publish(envelope(home.id, number, prefix + text))
        watcher.wait_for_bytes(prefix + text)
        sender.send(b"real after: " + text)
        watcher.wait_for_bytes(prefix + b"real after: " + text)
    anew = away.count("room: relay %s numbers its lines anew" % home.id)
    if anew != 1:
        fail("%s said %d times that relay %s numbers anew:\n%s" % (away.name, anew, home.id,
                                                                   away.log()[-3000:]))
    for missed in re.findall(r"room: missed (\d+) lines", away.log()):
        if int(missed) > 1000000:
            fail("%s logged a gap of %s lines" % (away.name, missed))
    # Longer than any relay's line: the longest address, ": " and 255 bytes come to 318.
    for size in (319, 1000, 300 * 1024):
        redis.publish(envelope("00000000000000aa", size, b"x" * size))
    sender.send(b"still heard\n")
    for client in (watcher, neighbour, sender):
        client.wait_for_bytes(prefix + b"still heard\n")
        if b"xxx" in client.bytes():
            fail("a line too long for any relay reached client " + client.source)
    for relay in (home, away):
        dropped = re.findall(r".*room: dropped a line of (\d+) bytes from relay 00000000000000aa.*",
                             relay.log())
        lines = re.findall(r".*room: dropped a line of .*", relay.log())
        if dropped != ["319", "1000", str(300 * 1024)] or max(len(l) for l in lines) > 200:
            fail("%s logged the long lines as %r" % (relay.name, lines))
        if "xxx" in relay.log():
            fail(relay.name + " logged the content of a line too long for any relay")
    for client in (sender, watcher, neighbour):
        client.close()
    spy.close()


def killed_subscription_and_its_gap(redis, relays):
    sender_relay, watcher, stopped = relays
    sender = Client(sender_relay, "127.0.0.50")
    listener = Client(watcher, "127.0.0.51")
    behind = Client(stopped, "127.0.0.52")
    links = [relay.links() for relay in relays]
    stopped.process.send_signal(signal.SIGSTOP)
    answer = redis.command("CLIENT", "KILL", "TYPE", "pubsub")
    if not answer.startswith(":") or int(answer[1:]) < 3:
        stopped.process.send_signal(signal.SIGCONT)
        fail("CLIENT KILL TYPE pubsub answered %r" % answer)
    for relay, before in zip((sender_relay, watcher), links):
        relay.wait_linked(before)
    missed = [b"while you slept %d\n" % i for i in range(3)]
    for line in missed:
        sender.send(line)
        listener.wait_for_bytes(b"127.0.0.50: " + line)
        sender.wait_for_bytes(b"127.0.0.50: " + line)
    stopped.process.send_signal(signal.SIGCONT)
    stopped.wait_linked(links[2])
    sender.send(b"awake\n")
    behind.wait_for_bytes(b"127.0.0.50: awake\n")
    wait_for(lambda: stopped.find(r"(room: missed 3 lines of relay %s)" % sender_relay.id), WAIT,
             "the gap logged:\n" + stopped.log())
    if b"slept" in behind.bytes():
        fail("lines published while the subscription was gone reached its relay")
    for relay in relays:
        if relay.process.poll() is not None:
            fail(relay.name + " ended")
    for client in (sender, listener, behind):
        client.close()


def stalled_redis_cannot_make_a_relay_grow(redis, relays):
    """redis-server stops reading: the lines published meanwhile pile up only to the room's bound,
    then the link is dropped and they, and all after them, go to the relay's own clients, each
    once and in order. Once redis-server reads again, the relay links again."""
    relay, other = relays[0], relays[1]
    for each in relays:
        each.wait_linked()
    links = relay.links()
    sender = Client(relay, "127.0.0.60")
    watcher = Client(other, "127.0.0.61")
    prefix = b"127.0.0.60: "
    # Letters only, so that the relay's prefixes can be taken out again.
    data = bytes(ord("a") + i % 26 for i in range(6 * 1024 * 1024))
    redis.process.send_signal(signal.SIGSTOP)
    try:
        sender.send(data)
        wait_for(lambda: len(sender.bytes()) >= len(data), WAIT * 3,
                 "the stalled lines back at their sender: %d of %d bytes" % (
                     len(sender.bytes()), len(data)))
        if "room: link lost (Redis is not keeping up), relaying locally" not in relay.log():
            fail("no link dropped for a Redis that stopped reading:\n"
                 + "\n".join(re.findall(r".* room: .*", relay.log())[-10:]))
        wait_for(lambda: sender.bytes().count(prefix) * len(prefix) + len(data)
                 <= len(sender.bytes()), WAIT, "every prefixed line")
        got = sender.bytes()
        if got.replace(prefix, b"") != data or not got.startswith(prefix):
            fail("the sender did not get its %d bytes once and in order (%d bytes came)"
                 % (len(data), len(got)))
    finally:
        redis.process.send_signal(signal.SIGCONT)
    relay.wait_linked(links)
    after = len(watcher.bytes())
    sender.send(b"reading again\n")
    watcher.wait_for_bytes(prefix + b"reading again\n", after)
    sender.close()
    watcher.close()


def host_name_is_looked_up(redis):
    """A name, looked up away from the event loop, reaches the IPv4 redis-server it names."""
    named = Relay("named", "redis://localhost:%d/%s" % (redis.port, CHANNEL))
    wait_for(lambda: "room: linked to localhost:%d/%s" % (redis.port, CHANNEL) in named.log(),
             WAIT, "the relay linked by name:\n" + named.log())
    named.process.terminate()
    if named.process.wait(WAIT) != 0:
        fail("named ended with status %d" % named.process.returncode)


def wrong_password_never_shown():
    secret, wrong = "s3cret-room-word", "wr0ng-room-word"
    redis = Redis("redis-auth", "--requirepass", secret)
    env = dict(os.environ, VORNEL_REDIS_PASSWORD=wrong)
    refused = Relay("refused", redis.url(), env)
    wait_for(lambda: refused.count("room: cannot link to") >= 2, WAIT,
             "the wrong password logged and retried:\n" + refused.log())
    if "WRONGPASS" not in refused.log():
        fail("the refusal does not say why:\n" + refused.log())
    # A password file wins over the variable; its trailing line end is not part of it.
    password_file = os.path.join(WORK, "password")
    with open(password_file, "w") as file:
        file.write(secret + "\n")
    admitted = Relay("admitted", redis.url(), env, "--redis-password-file", password_file)
    admitted.wait_linked()
    for relay in (refused, admitted):
        shown = relay.log() + relay.errors()
        with open("/proc/%d/cmdline" % relay.process.pid, "rb") as cmdline:
            shown += cmdline.read().decode(errors="replace")
        if secret in shown or wrong in shown:
            fail(relay.name + " showed a password")
    for relay in (refused, admitted):
        relay.process.terminate()
        if relay.process.wait(WAIT) != 0:
            fail("%s ended with status %d" % (relay.name, relay.process.returncode))
    stop(redis.process)


def mistakes_end_with_one_line():
    cases = [
        (["--redis", "http://127.0.0.1:6379"], "not a redis:// URL"),
        (["--redis", "redis://"], "redis://HOST[:PORT][/CHANNEL]"),
        (["--redis", "redis://127.0.0.1:0"], "port"),
        (["--redis", "redis://127.0.0.1:65536/x"], "port"),
        (["--redis", "redis://127.0.0.1:port"], "redis://HOST[:PORT][/CHANNEL]"),
        (["--redis", "redis://user:hunter2@127.0.0.1"], "no user or password"),
        (["--redis", "redis://127.0.0.1", "--redis-password-file", os.path.join(WORK, "none")],
         "cannot read"),
        (["--redis", "redis-sentinel://127.0.0.1:26379"], "/MASTER[/CHANNEL]"),
        (["--redis", "redis-sentinel://127.0.0.1/m", "--redis-sentinel-password-file",
          os.path.join(WORK, "none")], "--redis-sentinel-password-file: cannot read"),
    ]
    for arguments, words in cases:
        completed = subprocess.run([EXE, "--headless", *arguments], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=WAIT)
        lines = completed.stderr.decode(errors="replace").splitlines()
        if completed.returncode != 1 or len(lines) != 1 or words not in lines[0]:
            fail("%s: status %d, standard error %r" % (arguments, completed.returncode, lines))
        if completed.stdout or "hunter2" in lines[0]:
            fail("%s: printed %r" % (arguments, completed.stdout + completed.stderr))
    return len(cases)


def end_cleanly(relays):
    """Each relay, asked to end, ends with status 0."""
    for relay in relays:
        relay.process.terminate()
        if relay.process.wait(WAIT) != 0:
            fail("%s ended with status %d" % (relay.name, relay.process.returncode))


def cleaned_up():
    """Every process started here stopped, and the work folder gone."""
    for process in reversed(STARTED):
        stop(process)
    subprocess.run(["rm", "-rf", WORK])


def main():
    try:
        mistakes = mistakes_end_with_one_line()
        redis = Redis("redis")
        relays = [Relay("relay%d" % i, redis.url()) for i in range(3)]
        for relay in relays:
            relay.wait_linked()
        lines = one_order_for_all(relays)
        unlinked_relays_relay_locally(redis, relays)
        relinked_after_restart(redis, relays)
        retry_starts_over_after_a_link_that_held(redis, relays)
        stopped_redis_is_a_lost_link(redis, relays)
        forged_envelopes_hide_nothing(redis, relays)
        killed_subscription_and_its_gap(redis, relays)
        stalled_redis_cannot_make_a_relay_grow(redis, relays)
        host_name_is_looked_up(redis)
        wrong_password_never_shown()
        end_cleanly(relays)
        print("PASS: %d lines in one order at 6 clients of 3 relays, local relaying without "
              "Redis, relinked and waiting the first step again, a stopped Redis's deadline, "
              "forged and long envelopes, a killed subscription's gap logged, a stalled Redis "
              "dropped, a host name looked up, passwords kept, %d mistakes" % (lines, mistakes))
    finally:
        cleaned_up()


if __name__ == "__main__":
    main()
