#!/usr/bin/env python3
"""Browser clients without a browser, on loopback: the web port's HTTP answers (the page and its
headers, 404, 405, 408, 431), WebSocket clients in the same room as TCP clients in one order,
a message read in pieces of 255 bytes, a line that is not UTF-8 sent as a binary message, every
protocol fault closed with its code by a raw socket client, a ping's pong, the closing
handshake, the origin rule and the keep-alive. WebSocket clients are python3-websockets and a
raw socket client of the test's own; run with Debian's python3."""

import struct
import time

import websockets

from web_common import (WAIT, RawWebSocket, Relay, TcpClient, check, finish, http, run,
                        wait_for)

def main():
    relay = Relay("relay")
    allowing = Relay("allowing", "--web-origin", "https://chat.example.org")

    def page():
        status, headers, body = http(relay.web_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert status == 200, status
        assert headers["content-type"].startswith("text/html"), headers
        assert headers["cache-control"] == "no-cache", headers
        assert headers["x-content-type-options"] == "nosniff", headers
        assert "default-src 'none'" in headers["content-security-policy"], headers
        assert headers["connection"] == "close", headers
        assert b'role="log"' in body, body[:200]

    check("the page", page)

    for name, request, expected in [
        ("404 for another path", b"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("404 for the socket's path without an upgrade", b"GET /messages HTTP/1.1\r\n\r\n", 404),
        ("405 for another method", b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        ("431 for a head over 8 KiB", b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
    ]:
        check(name, lambda request=request, expected=expected: expect_status(
            relay, request, expected))

    def timeout():
        started = time.monotonic()
        status, headers, _ = http(relay.web_port, b"GET / HTTP/1.1\r\nHost: x\r\n")
        assert status == 408 and headers["connection"] == "close", (status, headers)
        # Never before its time (an upper bound would depend on the machine).
        assert time.monotonic() - started >= 9.5

    check("408 for a head not complete within 10 s", timeout)

    def websocket_and_tcp():
        tcp = TcpClient(relay.port)

        async def talk():
            async with websockets.connect("ws://127.0.0.1:%d/messages" % relay.web_port) as ws:
                relay.wait_connected(tcp.local_port(), ws.local_address[1])
                tcp.send(b"hi\n")
                assert await ws.recv() == "127.0.0.1: hi\n"
                await ws.send("hello\n")
                assert await ws.recv() == "127.0.0.1: hello\n"
                tcp.wait_for(b"127.0.0.1: hello\n", "the browser's line on TCP")
                # Bytes that are not UTF-8 come as a binary message.
                tcp.send(b"caf\xe9\n")
                assert await ws.recv() == b"127.0.0.1: caf\xe9\n"
                # A long message is read in pieces of 255, each relayed on its own.
                await ws.send("x" * 600)
                expected = b"".join(b"127.0.0.1: " + b"x" * n for n in (255, 255, 90))
                tcp.wait_for(b"127.0.0.1: hi\n127.0.0.1: hello\n127.0.0.1: caf\xe9\n" + expected,
                             "the pieces on TCP")
                for n in (255, 255, 90):
                    assert await ws.recv() == "127.0.0.1: " + "x" * n

        try:
            run(talk())
        finally:
            tcp.close()

    check("a WebSocket client and a TCP client in one room", websocket_and_tcp)

    def one_order():
        first = TcpClient(relay.port)
        lines = []

        async def talk():
            async with websockets.connect("ws://127.0.0.1:%d/messages" % relay.web_port) as ws:
                last = TcpClient(relay.port)
                try:
                    # A line relayed before the relay accepted a client is not that client's.
                    relay.wait_connected(first.local_port(), ws.local_address[1], last.local_port())
                    for i in range(50):
                        first.send(b"a%d\n" % i)
                        last.send(b"c%d\n" % i)
                        await ws.send("w%d\n" % i)
                    # Reads may join lines that arrive together, so the last line of each
                    # sender marks the end.
                    stream = b""
                    while not all(b"%s49\n" % s in stream for s in (b"a", b"c", b"w")):
                        message = await ws.recv()
                        lines.append(message.encode() if isinstance(message, str) else message)
                        stream = b"".join(lines)
                    first.wait_for(stream, "every line at the first client")
                    last.wait_for(stream, "every line at the last client")
                    assert first.received == stream and last.received == stream
                finally:
                    last.close()

        try:
            run(talk())
        finally:
            first.close()

    check("TCP and WebSocket clients get the lines in one order", one_order)

    def close_code(frames, expected):
        def test():
            client = RawWebSocket(relay.web_port)
            assert client.status == 101, client.status
            try:
                for frame in frames:
                    client.send_frame(*frame)
                code = client.read_close()
                assert code == expected, "closed with %r, not %d" % (code, expected)
            finally:
                client.close()
        return test

    for name, frames, expected in [
        ("an unmasked frame: 1002", [(0x81, b"hi", False)], 1002),
        ("RSV1 set: 1002", [(0xC1, b"hi")], 1002),
        ("an unknown opcode: 1002", [(0x83, b"hi")], 1002),
        ("a control frame over 125 bytes: 1002", [(0x89, b"p" * 126)], 1002),
        ("a fragmented control frame: 1002", [(0x09, b"p")], 1002),
        ("text that is not UTF-8: 1007", [(0x81, b"caf\xe9")], 1007),
        ("a message over 64 KiB: 1009", [(0x82, b"b" * 65537)], 1009),
        ("fragments over 64 KiB: 1009", [(0x02, b"b" * 40000), (0x80, b"b" * 30000)], 1009),
        ("the client's close is echoed", [(0x88, struct.pack(">H", 1000))], 1000),
    ]:
        check(name, close_code(frames, expected))

    def ping():
        client = RawWebSocket(relay.web_port)
        try:
            client.send_frame(0x89, b"are you there")
            assert client.read_frame() == (0xA, b"are you there")
        finally:
            client.close()

    check("a ping gets its pong", ping)

    def origins():
        own = RawWebSocket(relay.web_port, "http://127.0.0.1:%d" % relay.web_port)
        assert own.status == 101, own.status
        own.close()
        foreign = RawWebSocket(relay.web_port, "https://evil.example")
        port = foreign.local_port()
        foreign.close()
        assert foreign.status == 403, foreign.status
        wait_for(lambda: relay.log_has(r"refused 127\.0\.0\.1:%d: origin not allowed" % port),
                 WAIT, "the refusal in the log")
        allowed = RawWebSocket(allowing.web_port, "https://chat.example.org")
        allowed.close()
        assert allowed.status == 101, allowed.status
        other = RawWebSocket(allowing.web_port, "https://chat.example.net")
        other.close()
        assert other.status == 403, other.status

    check("the origin rule", origins)

    def keep_alive():
        client = RawWebSocket(relay.web_port)
        client.socket.settimeout(40)
        try:
            started = time.monotonic()
            assert client.read_frame()[0] == 0x9, "silence did not bring a ping"
            assert time.monotonic() - started >= 29
            # No answer: the server ends it, with or without a close frame first.
            try:
                while client.read_frame()[0] != 0x8:
                    pass
            except (EOFError, ConnectionResetError):
                pass
            assert time.monotonic() - started >= 59
        finally:
            client.close()

    check("a silent client is pinged after 30 s and ended 30 s later", keep_alive)

    relay.stop()
    allowing.stop()
    finish()


def expect_status(relay, request, expected):
    status, headers, _ = http(relay.web_port, request)
    assert status == expected, "%d, not %d" % (status, expected)
    assert headers.get("connection") == "close", headers


if __name__ == "__main__":
    main()
