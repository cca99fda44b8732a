#!/usr/bin/env python3
"""Browser clients under the relay's rules, on loopback: the access list, the client limits
(counting TCP and WebSocket clients alike, also when they are reached while a WebSocket is in
its handshake), the read rate, the per-client bound on what waits, and WSS with the TLS options,
with and without a client certificate. WebSocket clients are python3-websockets and the raw
client of web_common; run with Debian's python3."""

import os
import socket
import ssl
import subprocess
import time

import websockets

from web_common import (WAIT, WORK, RawWebSocket, Relay, TcpClient, check, finish, handshake,
                        run, wait_for)


def refused(port):
    """A WebSocket handshake that gets no 101: the connection is closed without one."""
    try:
        client = RawWebSocket(port)
    except (AssertionError, ConnectionResetError, BrokenPipeError):
        return True
    status = client.status
    client.close()
    return status != 101


def refused_past_limit(relay, reason):
    """Another WebSocket client gets no 101, and the relay logs the limit it met."""
    assert refused(relay.web_port)
    wait_for(lambda: relay.log_has(r"refused 127\.0\.0\.1:\d+: " + reason), WAIT,
             "the refusal in the log")


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], cwd=WORK, check=True, capture_output=True)


def make_certificates():
    """A CA, the server's certificate for 127.0.0.1 and a client's, as the README makes them."""
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-days", "2", "-subj", "/CN=Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-keyout", "ca.key", "-out", "ca.pem")
    for name, extension in (("server", "subjectAltName=IP:127.0.0.1"),
                            ("alice", "extendedKeyUsage=clientAuth")):
        openssl("req", *curve, "-subj", "/CN=" + name, "-keyout", name + ".key", "-out",
                name + ".csr")
        with open(os.path.join(WORK, name + ".ext"), "w") as ext:
            ext.write(extension + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out",
                name + ".pem")


def in_work(name):
    return os.path.join(WORK, name)


def main():
    def access_list():
        with Relay("denying", "--deny", "127.0.0.1") as relay:
            client = TcpClient(relay.web_port)
            port = client.local_port()
            client.send(handshake(relay.web_port))
            # Closed at once, before any answer.
            wait_for(lambda: relay.log_has(r"refused 127\.0\.0\.1:%d: not allowed" % port), WAIT,
                     "the refusal in the log")
            wait_for(lambda: client.closed(), WAIT, "the close")
            assert client.received == b"", client.received
            assert not relay.log_has(r"connected 127\.0\.0\.1:%d\b" % port)

    check("the access list refuses a WebSocket client at its accept", access_list)

    def limits():
        with (Relay("limited", "--max-clients", "2") as relay, TcpClient(relay.port) as tcp,
              RawWebSocket(relay.web_port) as first):
            assert first.status == 101, first.status
            relay.wait_connected(tcp.local_port(), first.local_port())
            # TCP and WebSocket clients count alike: a third of either kind is refused.
            refused_past_limit(relay, "too many clients")
            tcp_port = tcp.local_port()
            tcp.close()
            wait_for(lambda: relay.log_has(r"disconnected 127\.0\.0\.1:%d\b" % tcp_port), WAIT,
                     "the TCP client's disconnect")
            # Accepted while there was room, refused when its request came and there was none:
            # it never sees a 101.
            waiting = TcpClient(relay.web_port)
            relay_filler = TcpClient(relay.port)
            relay.wait_connected(relay_filler.local_port())
            waiting.send(handshake(relay.web_port))
            wait_for(lambda: waiting.closed(), WAIT, "the late refusal's close")
            assert b"101" not in waiting.received, waiting.received
            wait_for(lambda: relay.log_has(
                r"refused 127\.0\.0\.1:%d: too many clients" % waiting.local_port()), WAIT,
                "the late refusal in the log")
            relay_filler.close()
            waiting.close()

    check("the client limits count WebSocket clients and refuse them without a 101", limits)

    def per_address():
        with (Relay("per-address", "--max-per-address", "1") as relay,
              RawWebSocket(relay.web_port) as first):
            assert first.status == 101, first.status
            relay.wait_connected(first.local_port())
            refused_past_limit(relay, "too many from this address")

    check("the per-address limit applies to WebSocket clients", per_address)

    def rate():
        with Relay("rated", "--max-rate", "2") as relay, TcpClient(relay.port) as tcp:
            async def talk():
                async with websockets.connect("ws://127.0.0.1:%d/messages" % relay.web_port) as ws:
                    relay.wait_connected(tcp.local_port(), ws.local_address[1])
                    started = time.monotonic()
                    for i in range(6):
                        await ws.send("m%d" % i)
                    tcp.wait_for(b"".join(b"127.0.0.1: m%d" % i for i in range(6)),
                                 "every message, in order")
                    # A burst of 2, then one each half second: never sooner (an upper bound
                    # would depend on the machine).
                    assert time.monotonic() - started >= 1.9

            run(talk())

    check("the read rate holds a WebSocket client back, dropping nothing", rate)

    def bound():
        with (Relay("bounded") as relay, TcpClient(relay.port) as sender,
              TcpClient(relay.port) as reader, RawWebSocket(relay.web_port) as stalled):
            stalled.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            relay.wait_connected(sender.local_port(), reader.local_port(), stalled.local_port())
            # A client that reads nothing is closed past 256 KiB waiting; the others lose nothing.
            block = b"y" * 40000
            for _ in range(200):
                sender.send(block)
                if relay.log_has(r"disconnected 127\.0\.0\.1:%d\b" % stalled.local_port()):
                    break
                for _ in range(4):
                    reader.gather()
                    sender.gather()
            wait_for(lambda: relay.log_has(
                r"disconnected 127\.0\.0\.1:%d\b" % stalled.local_port()), WAIT,
                "the stalled client's close")
            assert not relay.log_has(r"disconnected 127\.0\.0\.1:%d\b" % reader.local_port())

    check("a WebSocket client that stops reading meets the per-client bound", bound)

    make_certificates()

    def secure(context):
        return ssl.create_default_context(cafile=in_work("ca.pem")) if context is None else context

    def wss(client_ca):
        def test():
            extra = ["--tls-cert", in_work("server.pem"), "--tls-key", in_work("server.key")]
            if client_ca:
                extra += ["--tls-client-ca", in_work("ca.pem")]
            with Relay("wss-ca" if client_ca else "wss", *extra) as relay:
                with_cert = secure(None)
                with_cert.load_cert_chain(in_work("alice.pem"), in_work("alice.key"))
                without_cert = secure(None)

                async def talk(context, origin):
                    url = "wss://127.0.0.1:%d/messages" % relay.web_port
                    async with websockets.connect(url, ssl=context, origin=origin) as ws:
                        await ws.send("over wss\n")
                        assert await ws.recv() == "127.0.0.1: over wss\n"

                # The page's own origin is https now.
                origin = "https://127.0.0.1:%d" % relay.web_port
                run(talk(with_cert, origin))
                if client_ca:
                    try:
                        run(talk(without_cert, origin))
                    except (OSError, ssl.SSLError, websockets.exceptions.WebSocketException):
                        pass
                    else:
                        raise AssertionError("admitted without a client certificate")
                    wait_for(lambda: relay.log_has(r"TLS handshake failed with 127\.0\.0\.1:\d+:"),
                             WAIT, "the failed handshake in the log")
                else:
                    run(talk(without_cert, origin))
                    # A plain-text request on the HTTPS port gets no answer in plain text.
                    client = TcpClient(relay.web_port)
                    client.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    wait_for(lambda: client.closed(), WAIT, "the plaintext client's close")
                    assert b"HTTP/1.1" not in client.received, client.received
                    client.close()
                # The http origin of the same host and port is another origin.
                try:
                    run(talk(with_cert, "http://127.0.0.1:%d" % relay.web_port))
                except websockets.exceptions.InvalidStatusCode as error:
                    assert error.status_code == 403, error.status_code
                else:
                    raise AssertionError("a page of the http origin was admitted")
        return test

    check("WSS with the server's certificate", wss(False))
    check("WSS with --tls-client-ca: a client certificate is required", wss(True))

    finish()


if __name__ == "__main__":
    main()
