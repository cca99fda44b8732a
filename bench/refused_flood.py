#!/usr/bin/env python3
"""What a flood of refused connects costs the clients a relay admits, in one run.

Starts vornel-server (offscreen, or --headless with its log) with --deny 127.255.0.0/16 and
runs relay_bench's chat shape (100 clients, 10 senders) against it, alone and flooded in turn
(--repeat times each). Flooded means while another process, as soon as the chat's clients are
connected, opens connections from 127.255.x.y as fast as it can until the relay has refused
10,000 of them, each closed by the relay before sending a byte. Prints the medians of the chat's
deliveries per second and fan-out p99 both ways, and their ratios. Loopback only; every process
it starts is stopped at the end.

    bench/refused_flood.py [--exe PATH] [--bench PATH] [--connects N] [--concurrency N]
                           [--repeat N] [--headless]
"""
import argparse
import errno
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time

from benchprocesses import accepts, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOD_NETWORK = "127.255.0.0/16"
CHAT_CLIENTS = 100
START_TIMEOUT = 20
LOAD_TIMEOUT = 300


def flood_source(i):
    """127.255.0.1 .. : a source address of the denied network, 250 to each third byte."""
    return f"127.255.{i // 250}.{i % 250 + 1}"


def flood(port, connects, concurrency, deadline_seconds=120):
    """Connects as fast as it can, `concurrency` at a time, until `connects` were refused.

    Returns (refused, wrong, seconds, started, ended): wrong counts connections that got a byte
    or were not closed by the relay."""
    selector = selectors.DefaultSelector()
    started = time.monotonic()
    deadline = started + deadline_seconds
    opened = refused = wrong = 0
    while (refused + wrong < connects) and time.monotonic() < deadline:
        while opened < connects and len(selector.get_map()) < concurrency:
            sock = socket.socket()
            sock.setblocking(False)
            sock.bind((flood_source(opened), 0))
            if sock.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
                wrong += 1
                sock.close()
            else:
                selector.register(sock, selectors.EVENT_READ)
            opened += 1
        for key, _ in selector.select(timeout=1):
            sock = key.fileobj
            try:
                if sock.recv(1) == b"":
                    refused += 1
                else:
                    wrong += 1
            except ConnectionResetError:
                refused += 1
            except OSError:
                wrong += 1
            selector.unregister(sock)
            sock.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    ended = time.monotonic()
    return refused, wrong, ended - started, started, ended


def established(port):
    """Connections to the relay's port that are set up, as the kernel lists them."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, timeout=10).stdout
    return len(out.splitlines())


def wait_for_clients(port, clients, seconds=60):
    """Until the chat's clients are connected, so that the flood meets the chat itself."""
    deadline = time.monotonic() + seconds
    while established(port) < clients and time.monotonic() < deadline:
        time.sleep(0.005)


def wait_listening(port):
    for _ in range(START_TIMEOUT * 20):
        if accepts(port):
            return True
        time.sleep(0.05)
    return False


def chat(bench, pid, name, results):
    path = os.path.join(results, name + ".json")
    started = time.monotonic()
    subprocess.run([bench, "--shape", "chat", "--target-pid", str(pid), "--name", name,
                    "--json", path], check=True, timeout=LOAD_TIMEOUT, stdout=subprocess.DEVNULL)
    ended = time.monotonic()
    with open(path) as file:
        result = json.load(file)["runs"][0]["result"]
    return result, started, ended


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(HERE, "..", "build-bench", "app",
                                                      "vornel-server"))
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build-bench", "bench",
                                                        "relay_bench"))
    parser.add_argument("--connects", type=int, default=10000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3,
                        help="chats alone and flooded, alternated (default 3 each)")
    parser.add_argument("--headless", action="store_true",
                        help="run the relay with --headless, its event log on")
    parser.add_argument("--flood-only", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.flood_only:
        wait_for_clients(args.flood_only, CHAT_CLIENTS)
        print(json.dumps(flood(args.flood_only, args.connects, args.concurrency)), flush=True)
        return

    # Offscreen with the window's own handlers, as relay_bench runs ours; --headless adds the
    # event log, a line per read and per refusal.
    mode = ["--headless"] if args.headless else ["-platform", "offscreen", "--listen"]
    port = free_port()
    results = tempfile.mkdtemp(prefix="refused-flood-")
    relay = subprocess.Popen([os.path.abspath(args.exe), *mode, "--port", str(port),
                              "--deny", FLOOD_NETWORK], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    alone, flooded, floods = [], [], []
    try:
        if not wait_listening(port):
            sys.exit("the relay does not listen")
        # Alternated, so that the machine's drift weighs on both alike.
        for repeat in range(args.repeat):
            alone.append(chat(args.bench, relay.pid, f"alone-{repeat}", results)[0])
            flooded_run, flood_run = flooded_chat(args, port, relay.pid, repeat, results)
            flooded.append(flooded_run)
            floods.append(flood_run)
    finally:
        relay.terminate()
        relay.wait(10)
    report(args, mode, alone, flooded, floods)


def flooded_chat(args, port, pid, repeat, results):
    """The chat while the flood process runs: the chat's result and the flood's figures."""
    flooder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood-only",
                                str(port), "--connects", str(args.connects), "--concurrency",
                                str(args.concurrency)], stdout=subprocess.PIPE, text=True)
    try:
        result, chat_started, chat_ended = chat(args.bench, pid, f"flooded-{repeat}", results)
        out, _ = flooder.communicate(timeout=LOAD_TIMEOUT)
    finally:
        if flooder.poll() is None:
            flooder.kill()
            flooder.wait(10)
    refused, wrong, seconds, flood_started, flood_ended = json.loads(out)
    overlap = max(0.0, min(chat_ended, flood_ended) - max(chat_started, flood_started))
    return result, {"refused": refused, "wrong": wrong, "seconds": seconds, "overlap": overlap,
                    "chat": chat_ended - chat_started}


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def report(args, mode, alone, flooded, floods):
    print(f"chat shape (100 clients, 10 senders x 2,000 x 64 B) on vornel-server "
          f"{' '.join(mode)} --deny {FLOOD_NETWORK}, alone and flooded, {args.repeat} times "
          f"each, alternated; medians")
    for flood_run in floods:
        print(f"flood: {flood_run['refused']:,} refused, {flood_run['wrong']} not refused "
              f"cleanly, in {flood_run['seconds']:.2f} s "
              f"({flood_run['refused'] / flood_run['seconds']:,.0f}/s); it overlapped "
              f"{flood_run['overlap']:.2f} s of the chat's {flood_run['chat']:.2f} s")
    a = median([r["deliveriesPerSecond"] for r in alone])
    f = median([r["deliveriesPerSecond"] for r in flooded])
    print(f"deliveries per second: alone {a:,.0f}, flooded {f:,.0f}, ratio {f / a:.2f}")
    a = median([r["fanOut"]["p99Ms"] for r in alone])
    f = median([r["fanOut"]["p99Ms"] for r in flooded])
    print(f"fan-out p99: alone {a:.2f} ms, flooded {f:.2f} ms, ratio {f / a:.2f}")
    failed = any(r["failures"] for r in alone + flooded)
    if failed or any(run["wrong"] or run["refused"] < args.connects for run in floods):
        sys.exit("FAILED: a check did not hold")


if __name__ == "__main__":
    main()
