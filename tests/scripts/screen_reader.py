"""Reads the running program through the accessibility bus, as a screen reader does, while
driving it as a screen reader's user would: the port field and the Start button through their
accessible interfaces, loopback clients through nc and a socket.

Usage: screen_reader.py PORT APPLICATION-NAME

Prints the accessibility tree and every status-line change event it hears; ends with status 1
after listing every expectation that did not hold.
"""

import os
import select
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

TITLE = "Vornel TCP Message Server"
FIELDS = ["Port Number:", "Message:", "From:", "Connections:"]
BUTTONS = ["Start", "Stop"]
# The status line may raise a few change events a second; a flood must not raise more.
MOST_EVENTS_PER_SECOND = 5
# How long a client waits for what the program sends it: far longer than a relay takes, far
# shorter than the test's own limit, so a wrong echo fails here, saying what did arrive.
READ_SECONDS = 5

port, app_name = int(sys.argv[1]), sys.argv[2]
failures = []
heard = []  # (monotonic time, the status text read when the event arrived)


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def pump(seconds, until=lambda: False):
    """Runs the event loop that delivers accessibility events, up to seconds or until true."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        if until():
            return True
        time.sleep(0.01)
    return until()


def read_until(fileno, receive, enough, seconds=READ_SECONDS):
    """Reads with receive(count) whatever arrives on fileno until enough(data) holds, the stream
    ends or seconds have passed; returns the data and whether enough(data) held."""
    data = b""
    deadline = time.monotonic() + seconds
    while not enough(data):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return data, False
        ready, _, _ = select.select([fileno], [], [], remaining)
        if ready:
            chunk = receive(65536)
            if not chunk:
                return data, False
            data += chunk
    return data, True


def find_application():
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name == app_name:
            return application
    return None


def describe(accessible):
    text = ""
    if "Text" in pyatspi.listInterfaces(accessible):
        text = " text=%r" % accessible.queryText().getText(0, -1)
    labels = [
        relation.getTarget(0).name
        for relation in accessible.getRelationSet()
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
    ]
    label = " labelled-by=%r" % labels[0] if labels else ""
    return "%s %r%s%s" % (accessible.getRoleName(), accessible.name, text, label)


def dump(accessible, depth=0):
    print("  " * depth + describe(accessible), flush=True)
    for child in accessible:
        if child is not None:
            dump(child, depth + 1)


def descendants(root, role_name):
    return pyatspi.findAllDescendants(root, lambda a: a.getRoleName() == role_name)


def text_of(accessible):
    return accessible.queryText().getText(0, -1)


def on_name_change(event):
    if event.source.getRoleName() == "status bar":
        name = event.source.name
        heard.append((time.monotonic(), name))
        print("event: status line name changed, reads %r" % name, flush=True)


def events_since(moment):
    return [name for when, name in heard if when >= moment]


application = None
pump(20, lambda: find_application() is not None)
application = find_application()
if application is None:
    print("FAIL: no application %r on the accessibility bus" % app_name)
    sys.exit(1)
frame = application[0]
print("accessibility tree at start-up:")
dump(application)

expect(frame.getRoleName() == "frame", "the window is a frame, not a %s" % frame.getRoleName())
expect(frame.name == TITLE, "the window is named %r, not %r" % (TITLE, frame.name))
fields = {field.name: field for field in descendants(frame, "text")}
for caption in FIELDS:
    expect(caption in fields, "a field named by its label %r" % caption)
labels = [label.name.strip() for label in descendants(frame, "label")]
expect(labels == FIELDS, "the labels read %r, expected %r" % (labels, FIELDS))
buttons = [button.name for button in descendants(frame, "push button")]
expect(buttons == BUTTONS, "the buttons read %r, expected %r" % (buttons, BUTTONS))
lines = descendants(frame, "status bar")
if not expect(len(lines) == 1, "one status line"):
    sys.exit(1)
status = lines[0]
expect(status.name == "", "the empty status line reads %r, expected it empty" % status.name)

pyatspi.Registry.registerEventListener(on_name_change, "object:property-change:accessible-name")
pump(0.5)

# The port put into the port field and Start pressed through their accessible interfaces, as
# a screen reader does: no keyboard focus to race with.
port_field = fields.get("Port Number:")
if port_field is not None:
    port_field.queryEditableText().setTextContents(str(port))
    pump(10, lambda: text_of(port_field) == str(port))
    expect(text_of(port_field) == str(port), "the port field reads %r" % text_of(port_field))
start = [button for button in descendants(frame, "push button") if button.name == "Start"]
if start:
    start[0].queryAction().doAction(0)
started = "Server Started! Listening ..."
pump(10, lambda: status.name == started)
if not expect(status.name == started, "after Start the status line reads %r" % status.name):
    dump(application)
expect(started in events_since(0), "a change event that reads %r" % started)

# One message from a real client.
message = b"hello, screen reader"
client = subprocess.Popen(["nc", "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
try:
    sent_at = time.monotonic()
    client.stdin.write(message)
    client.stdin.flush()
    echo = b"127.0.0.1: " + message
    out = client.stdout.fileno()
    reply, _ = read_until(out, lambda count: os.read(out, count),
                          lambda data: len(data) >= len(echo))
    expect(reply == echo, "within %d s the client got %r back, expected %r"
           % (READ_SECONDS, reply, echo))
    received = "%d bytes received!" % len(message)
    pump(5, lambda: received in events_since(sent_at))
    expect(status.name == received, "after a message the status line reads %r" % status.name)
    expect(received in events_since(sent_at), "a change event that reads %r" % received)
    if all(caption in fields for caption in FIELDS):
        shown = {caption: text_of(fields[caption]) for caption in FIELDS[1:]}
        expect(shown == {"Message:": message.decode(), "From:": "127.0.0.1", "Connections:": "1"},
               "the fields read %r" % shown)
    print("accessibility tree after a message:")
    dump(frame)
finally:
    client.terminate()
    client.wait(timeout=10)

# A flood of reads of changing sizes, each one its own status text.
flood = socket.create_connection(("127.0.0.1", port), timeout=10)
try:
    pump(1)
    flood_start = time.monotonic()
    prefix = b"127.0.0.1: "
    sent = 0
    for i in range(300):
        text = b"x" * (1 + i % 9)
        flood.sendall(text)
        sent += len(text)
        time.sleep(0.003)
    # Reads may join messages, so count the relayed text, not the lines.
    def relayed(data):
        return len(data) - data.count(prefix) * len(prefix)
    echoed, complete = read_until(flood.fileno(), flood.recv,
                                  lambda data: relayed(data) >= sent)
    expect(complete, "within %d s the flood got %d of its %d bytes of text back"
           % (READ_SECONDS, relayed(echoed), sent))
    flood_seconds = time.monotonic() - flood_start
    pump(1)
    during = events_since(flood_start)
    print("%d change events during a flood of %.2f s" % (len(during), flood_seconds))
    allowed = int(flood_seconds * MOST_EVENTS_PER_SECOND) + 2
    expect(len(during) <= allowed,
           "%d change events in %.2f s of flood, at most %d allowed"
           % (len(during), flood_seconds, allowed))
    # Once the flood has settled, one last read: its text is the last one heard.
    last_sent = time.monotonic()
    flood.sendall(b"the end")
    final = "7 bytes received!"
    pump(5, lambda: final in events_since(last_sent))
    pump(0.5)
    after = events_since(last_sent)
    expect(after and after[-1] == final, "the last change event reads %r, not %r"
           % (final, after[-1] if after else None))
    expect(status.name == final, "after the flood the status line reads %r" % status.name)
    # The fields, drawn at the pace of the screen during the flood, end with the last read.
    if all(caption in fields for caption in FIELDS):
        shown = {caption: text_of(fields[caption]) for caption in FIELDS[1:]}
        expect(shown == {"Message:": "the end", "From:": "127.0.0.1", "Connections:": "1"},
               "after the flood the fields read %r" % shown)
finally:
    flood.close()

if failures:
    print("%d expectation(s) failed" % len(failures))
    sys.exit(1)
print("PASS: frame %r, %d labelled fields, buttons %s, status line read and announced"
      % (frame.name, len(FIELDS), BUTTONS))
