#!/usr/bin/env python3
"""SIGHUP to the real --headless program with clients connected: the options file and the files
it names are read again. A new deny list refuses the next client and keeps the connected ones;
a new per-address limit counts the clients already open; every connected client keeps getting
every line; a broken file changes nothing and is logged; an option that needs a restart is
reported and keeps its value; the log's format changes; and a new certificate is the one the
next TLS client sees (openssl s_client), while the TLS clients connected stay and, until then,
the sessions given before resume."""

import os
import signal
import socket
import ssl
import subprocess

from headless_relay import WAIT, WORK, Client, HeadlessRelay, wait_for
from processes import accepts, free_port
from web_common import check, finish


def write(path, text):
    with open(path, "w") as file:
        file.write(text)


def everyone_gets(sender, clients, text):
    sender.send(text)
    line = sender.socket.getsockname()[0].encode() + b": " + text
    for index, client in enumerate(clients):
        client.wait_for(line, "client %d to get %r" % (index, text))


def refused(relay, client, reason):
    client.wait_closed("the refused client to be closed")
    relay.wait_log(r"refused %s: %s$" % (client.peer(), reason), "the refusal (%s)" % reason)


def lists_limits_and_what_needs_a_restart():
    config = os.path.join(WORK, "relay.conf")
    deny_file = os.path.join(WORK, "deny")
    write(deny_file, "127.0.0.9\n")
    port = free_port()
    # Where it listens is the file's, so that a new port there is a change.
    options = "port = %d\nbind = 127.0.0.1\nmax-clients = 50\ndeny-file = %s\n" % (port, deny_file)
    write(config, options)
    relay = HeadlessRelay("reload", "--config", config, port=port, port_in_file=True)
    first, second = Client(relay.port), Client(relay.port)
    other = Client(relay.port, source="127.0.0.2")
    clients = [first, second, other]
    relay.wait_log("connected", count=3)
    everyone_gets(first, clients, b"before\n")

    # The deny file's new rule refuses the next client from 127.0.0.2, not those already there.
    write(deny_file, "127.0.0.2\n")
    outcome = relay.reload("a new deny file")
    assert outcome.endswith(" reloaded " + config), outcome
    refused(relay, Client(relay.port, source="127.0.0.2"), "not allowed")
    third = Client(relay.port)
    clients.append(third)
    relay.wait_log("connected " + third.peer())
    everyone_gets(other, clients, b"after the deny\n")

    # A broken file changes nothing: neither the deny file it would drop nor anything else.
    write(config, "port = %d\nbind = 127.0.0.1\nmax-rate = x\n" % port)
    outcome = relay.reload("a broken file")
    assert outcome.endswith(" error: reload: %s:3: 'x' is not a positive whole number" % config), \
        outcome
    refused(relay, Client(relay.port, source="127.0.0.2"), "not allowed")
    everyone_gets(second, clients, b"after the broken file\n")

    # A per-address limit counts the three clients from 127.0.0.1 that are already open; the
    # port and the io threads keep their values, and the log says so.
    new_port = free_port()
    write(config, options.replace(str(port), str(new_port))
          + "max-per-address = 3\nio-threads = 2\n")
    outcome = relay.reload("restart-only options")
    assert outcome.endswith(" reloaded " + config), outcome
    events = relay.events()
    assert "reload: --port needs a restart" in events, events
    assert "reload: --io-threads needs a restart" in events, events
    refused(relay, Client(relay.port), "too many from this address")
    assert not accepts(new_port), "listening on the new port %d" % new_port
    everyone_gets(third, clients, b"after the restart-only options\n")

    # The log's format and contents change at once.
    write(config, options + "log-format = json\nlog-contents = no\n")
    outcome = relay.reload("the log's format")
    assert outcome == '{"time":%s,"event":"reloaded","file":"%s"}' % (
        outcome.split(",")[0].split(":", 1)[1], config), outcome
    everyone_gets(first, clients, b"in json\n")
    last = relay.wait_log(r'"event":"received"')[-1]
    assert "in json" not in last and '"bytes":8' in last, last
    assert relay.stop() == 0, relay.errors()


def make_certificate(name, common_name):
    key, certificate = (os.path.join(WORK, name + suffix) for suffix in (".key", ".pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=" + common_name, "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=60)
    return certificate, key


def subject_seen(port):
    """The subject of the certificate that openssl s_client is shown now."""
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith("subject="):
            return line
    raise AssertionError("no certificate seen: %s" % done.stderr.decode(errors="replace"))


def save_session(port, path):
    """One full TLS 1.3 connection that saves its session in path, once the line it sends is
    relayed back, which comes after the server's session ticket."""
    client = subprocess.Popen(["openssl", "s_client", "-tls1_3", "-connect", "127.0.0.1:%d" % port,
                               "-sess_out", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        client.stdin.write(b"hello\n")
        client.stdin.flush()
        seen = b""
        while b"127.0.0.1: hello" not in seen:
            line = client.stdout.readline()
            if not line:
                raise AssertionError("no relayed line for the saved session: %r" % seen)
            seen += line
        client.stdin.close()
        client.wait(WAIT)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


def handshake_with(port, path):
    """"New" or "Reused": how a connection that offers the session in path was made."""
    done = subprocess.run(["openssl", "s_client", "-tls1_3", "-connect", "127.0.0.1:%d" % port,
                           "-sess_in", path], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=WAIT)
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith(("New,", "Reused,")):
            return line.split(",")[0]
    raise AssertionError("no handshake: %s" % done.stderr.decode(errors="replace"))


class TlsClient:
    def __init__(self, port):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.socket = context.wrap_socket(
            socket.create_connection(("127.0.0.1", port), timeout=WAIT))
        self.received = b""

    def wait_for(self, data, what):
        def arrived():
            try:
                self.socket.settimeout(0.05)
                self.received += self.socket.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                pass
            return data in self.received
        wait_for(arrived, WAIT, what)


def new_certificate_for_the_next_handshake():
    first = make_certificate("first", "first")
    second = make_certificate("second", "second")
    config = os.path.join(WORK, "tls.conf")
    write(config, "tls-cert = %s\ntls-key = %s\n" % first)
    relay = HeadlessRelay("tls", "--config", config)
    assert subject_seen(relay.port) == "subject=CN = first"
    connected = TlsClient(relay.port)
    relay.wait_log("connected", count=2)

    # A reload that leaves the TLS files as they were keeps the sessions given so far.
    session = os.path.join(WORK, "session.pem")
    save_session(relay.port, session)
    write(config, "# the same files\ntls-cert = %s\ntls-key = %s\n" % first)
    assert relay.reload("the same certificate").endswith(" reloaded " + config)
    assert handshake_with(relay.port, session) == "Reused"

    write(config, "tls-cert = %s\ntls-key = %s\n" % second)
    assert relay.reload("a new certificate").endswith(" reloaded " + config)
    assert subject_seen(relay.port) == "subject=CN = second"
    assert handshake_with(relay.port, session) == "New"
    sender = TlsClient(relay.port)
    sender.socket.sendall(b"hello\n")
    connected.wait_for(b"127.0.0.1: hello\n", "the client from before the reload to get a line")

    # A key that is not the certificate's changes nothing; nor can TLS be turned off.
    write(config, "tls-cert = %s\ntls-key = %s\n" % (first[0], second[1]))
    outcome = relay.reload("a key of another certificate")
    assert " error: reload: " in outcome, outcome
    assert subject_seen(relay.port) == "subject=CN = second"
    write(config, "")
    assert relay.reload("no TLS").endswith(" reloaded " + config)
    assert "reload: --tls-cert needs a restart" in relay.events(), relay.events()
    assert subject_seen(relay.port) == "subject=CN = second"
    assert relay.stop() == 0, relay.errors()


check("lists, limits and options that need a restart", lists_limits_and_what_needs_a_restart)
check("a new certificate for the next handshake", new_certificate_for_the_next_handshake)
finish()
