#!/usr/bin/env python3
"""The room against one relay, the same load in one run: relay_bench's shape `room` (1,000
clients, 4 senders x 1,000 x 64 B) first against one vornel-server with all 1,000 clients, then
against four vornel-servers joined through one local redis-server, 250 clients each (client i on
relay i mod 4, so each relay has one sender). Every byte is verified by the load generator in
both runs; the table gives deliveries/s and fan-out latency with the room's ratio to the one
relay. Then the same room again with every envelope signed and checked (--room-key-file), with
its ratio to the room unsigned. Everything runs on loopback; every process started here is
stopped here.

    bench/room.py                         # builds into build-bench/ first
    bench/room.py --exe build/app/vornel-server --bench build/bench/relay_bench
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchprocesses
from benchprocesses import free_port, stop

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAYS = 4
START_TIMEOUT = 20
LOAD_TIMEOUT = 300
FIGURES = [("deliveries/s", "deliveriesPerSecond", True),
           ("fan-out p50 ms", "fanOutMedianMs", False),
           ("fan-out p99 ms", "fanOutP99Ms", False),
           ("relay phase s", "relaySeconds", False)]


def log(text):
    print("room bench: " + text, file=sys.stderr, flush=True)


def wait_for(condition, what):
    return benchprocesses.wait_for(condition, START_TIMEOUT, what)


class Processes:
    """What this run started, stopped in reverse order whatever happens."""

    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, command):
        out = open(os.path.join(self.work, name + ".log"), "wb")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
        self.started.append(process)
        return process

    def log_of(self, name):
        with open(os.path.join(self.work, name + ".log"), "rb") as out:
            return out.read().decode(errors="replace")

    def stop_all(self):
        for process in reversed(self.started):
            stop(process)
        self.started = []


def start_relay(processes, exe, name, redis_url=None, extra=()):
    command = [exe, "--headless", "--port", "0", *extra]
    if redis_url:
        command += ["--redis", redis_url]
    processes.start(name, command)
    port = wait_for(lambda: re.search(r"listening on port (\d+)", processes.log_of(name)),
                    name + " listening")
    if redis_url:
        wait_for(lambda: "room: linked to" in processes.log_of(name), name + " linked")
    return int(port.group(1))


def relay_bench(bench, work, name, extra):
    json_path = os.path.join(work, name + ".json")
    completed = subprocess.run([bench, "--shape", "room", "--name", name, "--json", json_path,
                                *extra], timeout=LOAD_TIMEOUT, capture_output=True, text=True)
    sys.stderr.write(completed.stdout + completed.stderr)
    if not os.path.exists(json_path):
        raise RuntimeError("relay_bench wrote no results for " + name)
    with open(json_path) as results:
        return json.load(results)["runs"][0]


def figure(run, key):
    result = run.get("result", run)
    if key.startswith("fanOut"):
        fan_out = result.get("fanOut", {})
        return fan_out.get({"fanOutMedianMs": "medianMs", "fanOutP99Ms": "p99Ms"}[key])
    return result.get(key)


def table(single, room, heads=("1 relay, 1,000 clients", "room of 4 relays, 250 clients each",
                                "room / 1 relay")):
    lines = ["| figure | %s | %s | %s |" % heads, "|---|---|---|---|"]
    for label, key, higher in FIGURES:
        a, b = figure(single, key), figure(room, key)
        if a is None or b is None:
            ratio = "n/a"
        elif higher:
            ratio = "%.2fx" % (b / a) if a else "n/a"
        else:
            ratio = "%.2fx" % (b / a) if a else "n/a"
        lines.append("| %s | %s | %s | %s |" % (label, show(a), show(b), ratio))
    lines.append("| every byte verified | %s | %s | |" % (
        "yes" if single.get("passed") else "NO", "yes" if room.get("passed") else "NO"))
    return "\n".join(lines)


def show(value):
    if value is None:
        return "n/a"
    return "{:,.0f}".format(value) if abs(value) >= 1000 else "%.2f" % value


def build(build_dir):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, *generator,
                    "-DCMAKE_BUILD_TYPE=Release", "-DVORNEL_BUILD_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL, timeout=1200)
    subprocess.run(["cmake", "--build", build_dir, "--target", "vornel-server", "relay_bench"],
                   check=True, stdout=subprocess.DEVNULL, timeout=1200)
    return (os.path.join(build_dir, "app", "vornel-server"),
            os.path.join(build_dir, "bench", "relay_bench"))


def run(exe, bench):
    work = tempfile.mkdtemp(prefix="room-bench-")
    processes = Processes(work)
    try:
        log("one relay, all 1,000 clients")
        port = start_relay(processes, exe, "single")
        single = relay_bench(bench, work, "1 relay", ["--target", str(port)])
        processes.stop_all()

        redis_port = free_port()
        processes.start("redis", ["redis-server", "--save", "", "--appendonly", "no", "--port",
                                  str(redis_port), "--bind", "127.0.0.1"])
        url = "redis://127.0.0.1:%d/bench" % redis_port
        ports = [start_relay(processes, exe, "relay%d" % i, url) for i in range(RELAYS)]
        log("a room of %d relays through one redis-server, 250 clients each" % RELAYS)
        room = relay_bench(bench, work, "room of 4",
                           ["--targets", ",".join(str(p) for p in ports)])
        for process in processes.started[1:]:
            stop(process)
        del processes.started[1:]

        # The same room with every envelope signed and checked.
        key = os.path.join(work, "room.key")
        with open(key, "wb") as file:
            file.write(os.urandom(32))
        os.chmod(key, 0o600)
        ports = [start_relay(processes, exe, "signed%d" % i, url, ["--room-key-file", key])
                 for i in range(RELAYS)]
        log("the same room with signed envelopes")
        signed = relay_bench(bench, work, "room of 4, signed",
                             ["--targets", ",".join(str(p) for p in ports)])
        return single, room, signed
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", help="the vornel-server to run (default: build it)")
    parser.add_argument("--bench", help="the relay_bench to run (default: build it)")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-bench"))
    arguments = parser.parse_args()
    exe, bench = arguments.exe, arguments.bench
    if not exe or not bench:
        exe, bench = build(arguments.build_dir)
    single, room, signed = run(exe, bench)
    print(table(single, room))
    print()
    print(table(room, signed, ("room of 4, unsigned", "room of 4, signed (--room-key-file)",
                               "signed / unsigned")))
    ok = single.get("passed") and room.get("passed") and signed.get("passed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
