#!/usr/bin/env python3
"""The metrics of a headless relay, scraped while clients come, send, are refused and leave,
parsed with python3-prometheus-client's text parser and checked figure by figure: every series
known in advance is there from the start at 0; admitted clients, refusals by reason, reads,
bytes and deliveries, and disconnects by cause count exactly what the clients did; a TLS port
counts its clients and its failed handshakes apart; a room through a redis-server of its own
counts its link and its lines; anything but GET /metrics is 404, and a
scraper the deny list names gets no answer. Every process started here is stopped here, and
every wait is bounded. A reload's new deny list applies to the metrics port, which stays where
it was. --metrics comes from the options file too, an IPv6 address in brackets;
a value that is not ADDRESS:PORT is status 1, an address that cannot be listened on status 2."""

import http.client
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from prometheus_client.parser import text_string_to_metric_families

import processes
from processes import accepts, free_port, stop

EXE = os.environ["VORNEL_EXE"]
WORK = tempfile.mkdtemp(prefix="metrics-test-")
WAIT = 20  # seconds, for anything that should happen at once
STARTED = []


def fail(text):
    print("FAIL: " + text, file=sys.stderr, flush=True)
    for name in sorted(os.listdir(WORK)):
        if name.endswith((".out", ".err")):
            with open(os.path.join(WORK, name), "rb") as output:
                print("--- %s:\n%s" % (name, output.read()[-3000:].decode(errors="replace")),
                      file=sys.stderr)
    sys.exit(1)


def start(name, command):
    with open(os.path.join(WORK, name + ".out"), "ab") as out, \
            open(os.path.join(WORK, name + ".err"), "ab") as err:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    STARTED.append(process)
    return process


def start_relay(name, *options):
    port, metrics = free_port(), free_port()
    before = time.time()
    process = start(name, [EXE, "--headless", "--port", str(port), "--bind", "127.0.0.1",
                           "--metrics", "127.0.0.1:%d" % metrics, *options])
    wait_for(lambda: accepts(metrics), "the metrics port of " + name)
    return process, port, metrics, before


def wait_for(condition, what, seconds=WAIT):
    try:
        return processes.wait_for(condition, seconds, what)
    except processes.TimedOut as timeout:
        fail(str(timeout))


def request(port, method="GET", path="/metrics", source="127.0.0.1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                            source_address=(source, 0))
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def expect_denied_scraper(port, what):
    """A scraper from 127.0.0.9 is closed unanswered; one from 127.0.0.1 is still answered."""
    try:
        status = request(port, source="127.0.0.9")[0]
        fail("%s: a scraper from 127.0.0.9 got %d" % (what, status))
    except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine):
        pass
    if request(port)[0] != 200:
        fail("%s: a scraper from 127.0.0.1 was not answered" % what)


def scrape(port):
    """Every sample as {(name, (label pairs sorted)): value}."""
    status, content_type, body = request(port)
    if status != 200 or not content_type.startswith("text/plain; version=0.0.4"):
        fail("GET /metrics gave %d %s" % (status, content_type))
    samples = {}
    for family in text_string_to_metric_families(body.decode()):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def value(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    if key not in samples:
        fail("no series %s%s" % (name, labels or ""))
    return samples[key]


def expect(samples, wanted):
    """wanted: {(name, labels dict as tuple)): value}; every one exactly."""
    for (name, labels), figure in wanted.items():
        got = value(samples, name, **dict(labels))
        if got != figure:
            fail("%s%s is %r, not %r" % (name, dict(labels), got, figure))


def wait_for_figures(port, wanted, what):
    """Scrapes until every figure in wanted is reached; fails with the last figures otherwise."""
    last = {}

    def reached():
        last.clear()
        last.update(scrape(port))
        return all(value(last, n, **dict(l)) == v for (n, l), v in wanted.items())

    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if reached():
            return last
        time.sleep(0.02)
    expect(last, wanted)
    fail("figures for " + what)


def key(name, **labels):
    return (name, tuple(sorted(labels.items())))


REFUSALS = ["not_allowed", "too_many_clients", "too_many_from_address", "origin_not_allowed",
            "tls_handshake", "out_of_descriptors"]
CAUSES = ["client", "bound", "shed", "linger_timeout", "stop", "error"]
COUNTERS = ["vornel_connections_accepted_total", "vornel_received_bytes_total",
            "vornel_reads_total", "vornel_sent_bytes_total", "vornel_deliveries_total",
            "vornel_room_published_total", "vornel_room_received_total",
            "vornel_room_missed_total", "vornel_room_relink_total"]


def at_start():
    figures = {key(name): 0 for name in COUNTERS}
    figures.update({key("vornel_clients", transport=t): 0 for t in ("tcp", "tls", "ws")})
    figures.update({key("vornel_connections_refused_total", reason=r): 0 for r in REFUSALS})
    figures.update({key("vornel_disconnects_total", cause=c): 0 for c in CAUSES})
    figures.update({key("vornel_output_queued_bytes"): 0, key("vornel_room_linked"): 0,
                    key("vornel_output_budget_bytes"): 64 * 1024 * 1024})
    return figures


def connect(port, source="127.0.0.1"):
    client = socket.socket()
    client.settimeout(10)
    client.bind((source, 0))
    client.connect(("127.0.0.1", port))
    return client


def read_exactly(client, size):
    try:
        return processes.read_exactly(client, size)
    except processes.ConnectionEnded as ended:
        fail(str(ended))


def read_to_end(client):
    try:
        while client.recv(1 << 20):
            pass
    except OSError:
        pass


def closed_at_once(client):
    """A refused connection: closed by the relay without a byte."""
    try:
        return client.recv(1) == b""
    except ConnectionResetError:
        return True


def version():
    first = subprocess.run([EXE, "--version"], capture_output=True, text=True).stdout
    return first.splitlines()[0].rsplit(" ", 1)[1]


def plain_relay():
    relay, port, metrics, before = start_relay(
        "plain", "--io-threads", "2", "--max-clients", "4", "--max-per-address", "2",
        "--deny", "127.0.0.9")
    samples = scrape(metrics)
    after = time.time()
    expect(samples, at_start())
    expect(samples, {key("vornel_write_threads"): 2,
                     key("vornel_build_info", version=version()): 1})
    started = value(samples, "process_start_time_seconds")
    if not before - 1 <= started <= after + 1:
        fail("process_start_time_seconds %r is not between %r and %r" % (started, before, after))
    if key("vornel_batch_seconds_count") not in samples or \
            key("vornel_batch_seconds_bucket", le="+Inf") not in samples:
        fail("no vornel_batch_seconds histogram")

    # Three clients, two from one address; one line of 6 bytes to all three.
    a, b = connect(port), connect(port)
    c = connect(port, "127.0.0.2")
    wait_for_figures(metrics, {key("vornel_clients", transport="tcp"): 3,
                               key("vornel_connections_accepted_total"): 3}, "three clients")
    a.sendall(b"hello\n")
    for client in (a, b, c):
        if read_exactly(client, 17) != b"127.0.0.1: hello\n":
            fail("the line relayed is not the one sent")
    samples = wait_for_figures(metrics, {key("vornel_sent_bytes_total"): 3 * 17},
                               "one line to three clients")
    expect(samples, {key("vornel_reads_total"): 1, key("vornel_received_bytes_total"): 6,
                     key("vornel_deliveries_total"): 3, key("vornel_output_queued_bytes"): 0})

    # Refused: a third from one address, one the deny list names, one past four in all.
    refused = [connect(port), connect(port, "127.0.0.9")]
    wait_for_figures(metrics, {
        key("vornel_connections_refused_total", reason="too_many_from_address"): 1,
        key("vornel_connections_refused_total", reason="not_allowed"): 1}, "two refusals")
    d = connect(port, "127.0.0.3")
    wait_for_figures(metrics, {key("vornel_clients", transport="tcp"): 4}, "a fourth client")
    refused.append(connect(port, "127.0.0.4"))
    samples = wait_for_figures(
        metrics, {key("vornel_connections_refused_total", reason="too_many_clients"): 1},
        "a refusal past four clients")
    for client in refused:
        if not closed_at_once(client):
            fail("a refused client got bytes")
        client.close()
    expect(samples, {key("vornel_connections_accepted_total"): 4,
                     key("vornel_clients", transport="tcp"): 4,
                     key("vornel_connections_refused_total", reason="tls_handshake"): 0})

    # Leaving: one closes, one is reset.
    b.close()
    d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    d.close()
    samples = wait_for_figures(metrics, {key("vornel_clients", transport="tcp"): 2,
                                         key("vornel_disconnects_total", cause="client"): 1,
                                         key("vornel_disconnects_total", cause="error"): 1},
                               "a client that left and one that was reset")
    expect(samples, {key("vornel_disconnects_total", cause=c): 0
                     for c in ("bound", "shed", "linger_timeout", "stop")})

    # A client that stops reading is closed past its bound; every byte sent is still counted.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    reader = threading.Thread(target=read_to_end, args=(a,), daemon=True)
    reader.start()
    block = b"x" * 255 * 64
    sent = 0
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        a.sendall(block)
        sent += len(block)
        if sent % (len(block) * 16) == 0 and \
                value(scrape(metrics), "vornel_disconnects_total", cause="bound") == 1:
            break
    samples = wait_for_figures(metrics, {key("vornel_disconnects_total", cause="bound"): 1,
                                         key("vornel_received_bytes_total"): 6 + sent,
                                         key("vornel_clients", transport="tcp"): 1},
                               "a client past its bound")
    c.close()
    a.shutdown(socket.SHUT_WR)
    reader.join(WAIT)
    a.close()

    # Anything but GET /metrics, and a scraper the deny list names.
    for method, path in (("GET", "/"), ("GET", "/metrics/x"), ("POST", "/metrics"),
                         ("HEAD", "/metrics")):
        status = request(metrics, method, path)[0]
        if status != 404:
            fail("%s %s gave %d, not 404" % (method, path, status))
    expect_denied_scraper(metrics, "--deny 127.0.0.9")
    stop(relay)


def tls_relay():
    key_file, cert_file = os.path.join(WORK, "server.key"), os.path.join(WORK, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-keyout", key_file, "-out", cert_file],
                   check=True, capture_output=True)
    relay, port, metrics, _ = start_relay("tls", "--tls-cert", cert_file, "--tls-key", key_file)
    context = ssl.create_default_context(cafile=cert_file)
    context.check_hostname = False
    secure = context.wrap_socket(connect(port))
    plain = connect(port)
    plain.sendall(b"GET / HTTP/1.0\r\n\r\n" * 4)
    samples = wait_for_figures(
        metrics, {key("vornel_clients", transport="tls"): 1,
                  key("vornel_connections_refused_total", reason="tls_handshake"): 1},
        "a TLS client and a failed handshake")
    expect(samples, {key("vornel_clients", transport="tcp"): 0,
                     key("vornel_connections_accepted_total"): 1})
    secure.sendall(b"hi")
    if read_exactly(secure, 13) != b"127.0.0.1: hi":
        fail("the TLS client's line")
    expect(wait_for_figures(metrics, {key("vornel_sent_bytes_total"): 13}, "a TLS line"),
           {key("vornel_received_bytes_total"): 2, key("vornel_deliveries_total"): 1})
    plain.close()
    secure.close()
    stop(relay)


def room_relay():
    """The room's figures through a redis-server of its own: linked, a line published and back,
    the link lost and linked again."""
    redis_port = free_port()

    def start_redis():
        redis = start("redis", ["redis-server", "--save", "", "--appendonly", "no", "--port",
                                str(redis_port), "--bind", "127.0.0.1"])
        wait_for(lambda: accepts(redis_port), "redis-server on port %d" % redis_port)
        return redis

    redis = start_redis()
    relay, port, metrics, _ = start_relay("room", "--redis",
                                          "redis://127.0.0.1:%d/metrics-test" % redis_port)
    wait_for_figures(metrics, {key("vornel_room_linked"): 1}, "the room's link")
    client = connect(port)
    wait_for_figures(metrics, {key("vornel_clients", transport="tcp"): 1}, "a room's client")
    client.sendall(b"hi")
    if read_exactly(client, 13) != b"127.0.0.1: hi":
        fail("the room's line")
    samples = wait_for_figures(metrics, {key("vornel_room_received_total"): 1},
                               "the line back from the room")
    expect(samples, {key("vornel_room_published_total"): 1, key("vornel_room_missed_total"): 0,
                     key("vornel_room_relink_total"): 0})
    stop(redis)
    wait_for_figures(metrics, {key("vornel_room_linked"): 0}, "the room's link lost")
    redis = start_redis()
    wait_for_figures(metrics, {key("vornel_room_linked"): 1, key("vornel_room_relink_total"): 1},
                     "the room linked again")
    client.close()
    stop(relay)
    stop(redis)


def reload():
    """A reload's new deny list refuses a scraper it names; a changed --metrics is reported as
    needing a restart, and the port stays where it was."""
    metrics = free_port()
    config = os.path.join(WORK, "reload.conf")
    with open(config, "w") as out:
        out.write("metrics = 127.0.0.1:%d\n" % metrics)
    relay = start("reload", [EXE, "--headless", "--port", "0", "--bind", "127.0.0.1",
                             "--config", config])
    wait_for(lambda: accepts(metrics), "the metrics port before the reload")
    if request(metrics, source="127.0.0.9")[0] != 200:
        fail("a scraper from 127.0.0.9 was refused before the reload")
    with open(config, "w") as out:
        out.write("metrics = 127.0.0.1:%d\ndeny = 127.0.0.9\n" % free_port())
    relay.send_signal(signal.SIGHUP)
    log_path = os.path.join(WORK, "reload.out")

    def logged():
        with open(log_path) as log:
            return "reloaded " in log.read()
    wait_for(logged, "the reload in the log")
    with open(log_path) as log:
        if "reload: --metrics needs a restart" not in log.read():
            fail("a changed --metrics was not reported as needing a restart")
    expect_denied_scraper(metrics, "a reloaded deny = 127.0.0.9")
    stop(relay)


def options():
    """--metrics as the options file gives it, IPv6 in brackets; values that are not
    ADDRESS:PORT; an address that cannot be listened on."""
    with socket.socket(socket.AF_INET6) as probe:
        probe.bind(("::1", 0))
        port = probe.getsockname()[1]
    config = os.path.join(WORK, "metrics.conf")
    with open(config, "w") as out:
        out.write("# the figures\nmetrics = [::1]:%d\n" % port)
    relay = subprocess.Popen([EXE, "--headless", "--port", "0", "--bind", "127.0.0.1", "--config",
                              config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    STARTED.append(relay)

    def scraped():
        try:
            connection = http.client.HTTPConnection("::1", port, timeout=5)
            connection.request("GET", "/metrics")
            return connection.getresponse().status == 200
        except OSError:
            return False
    wait_for(scraped, "/metrics on [::1]:%d from the options file" % port)
    stop(relay)

    for text in ("127.0.0.1", "::1:9100", "[127.0.0.1]:9100", "127.0.0.1:65536", "localhost:9100",
                 "[::1]:", "127.0.0.1:9100x"):
        ended = subprocess.run([EXE, "--headless", "--port", "0", "--metrics", text],
                               capture_output=True, text=True, timeout=WAIT)
        wanted = "vornel-server: --metrics: '%s' is not ADDRESS:PORT\n" % text
        if ended.returncode != 1 or ended.stderr != wanted:
            fail("--metrics %s gave %d and %r" % (text, ended.returncode, ended.stderr))
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        held = holder.getsockname()[1]
        ended = subprocess.run([EXE, "--headless", "--port", "0", "--metrics",
                                "127.0.0.1:%d" % held], capture_output=True, text=True,
                               timeout=WAIT)
    wanted = "vornel-server: cannot listen for metrics on 127.0.0.1:%d: " % held
    if ended.returncode != 2 or not ended.stderr.startswith(wanted) or \
            "Address already in use" not in ended.stderr:
        fail("a held metrics port gave %d and %r" % (ended.returncode, ended.stderr))


def main():
    try:
        plain_relay()
        tls_relay()
        room_relay()
        reload()
        options()
    finally:
        for process in STARTED:
            stop(process)
    shutil.rmtree(WORK, ignore_errors=True)
    print("metrics: every figure as the clients made it")


if __name__ == "__main__":
    main()
