#!/usr/bin/env python3
"""Our relay's writer threads against its throughput, latency and idle wakeups, in one run.

  - fan-out (1,000 clients, one sender) on ours at each --io-threads count (default 1,2,4,8),
    and on ncat --broker in the same run;
  - chat and bulk on ours with the program's default thread count and with --io-threads 1;
  - idle: the real vornel-server --headless, with its default and with --io-threads 1, 1,000
    clients connected and silent for 10 s: the context switches of every one of its threads
    (relay_bench --target-pid reads /proc/PID/task/*/status), and how many threads it had.

Each relay_bench run's own table goes to RESULTS/<name>.txt beside its JSON; the tables of
medians and ratios are printed and written to RESULTS/table.md.

    bench/threads.py                      # results in build-bench/threads/
    bench/threads.py --repeat 3           # medians of three runs each
    bench/threads.py --threads 1,2,4,8,16
"""

import argparse
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from benchresults import deliveries, fan_out, figure, median, passed
from suite import SOURCE, log, machine, machine_text, prepare, relay_bench, show, stop_process


def ours(bench, shape, results, name, threads=None):
    extra = ["--relay", "ours"] + (["--io-threads", str(threads)] if threads else [])
    return relay_bench(bench, shape, os.path.join(results, name + ".json"), extra)[0]


def ncat(bench, shape, results, name):
    return relay_bench(bench, shape, os.path.join(results, name + ".json"), ["--relay", "ncat"])[0]


def headless_idle(bench, exe, results, name, threads=None):
    """The idle shape against the real program without a window; with its thread count."""
    command = [exe, "--headless", "--port", "0"] + (
        ["--io-threads", str(threads)] if threads else [])
    with open(os.path.join(results, name + ".log"), "w") as out:
        program = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
    try:
        run = relay_bench(bench, "idle", os.path.join(results, name + ".json"),
                          ["--target-pid", str(program.pid), "--name", name])[0]
        run.setdefault("figures", {})["threads"] = len(os.listdir("/proc/%d/task" % program.pid))
        return run
    finally:
        stop_process(program)


def ratio(a, b, higher_is_better=True):
    if a is None or b is None or not a or not b:
        return "n/a"
    return "%.2fx" % (a / b if higher_is_better else b / a)


def cell(runs, read):
    value = median(runs, read)
    return show(value) + ("" if passed(runs) else " (FAIL)")


def tables(fan, counts, pair, idle):
    lines = ["fan-out, 1,000 clients, one sender:", ""]
    head = ["figure"] + ["ours, %d" % k for k in counts] + ["ncat --broker"]
    head += ["%d / ncat" % k for k in counts] + ["%d / 1 thread" % k for k in counts if k != 1]
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, read, higher in [("deliveries/s", deliveries, True),
                                ("fan-out p50 ms", fan_out("medianMs"), False),
                                ("fan-out p99 ms", fan_out("p99Ms"), False),
                                ("relay's CPU share", figure("relayBusy"), None)]:
        values = {k: median(fan[k], read) for k in counts + ["ncat"]}
        cells = [label] + [cell(fan[k], read) for k in counts + ["ncat"]]
        if higher is None:
            cells += ["-"] * (len(head) - len(cells))
        else:
            cells += [ratio(values[k], values["ncat"], higher) for k in counts]
            cells += [ratio(values[k], values[1], higher) for k in counts if k != 1]
        lines.append("| " + " | ".join(cells) + " |")
    # No column is headed "shape" and no row begins with a shape's name: chart.py reads the
    # suite's table from a page that may hold these too.
    lines += ["", "chat and bulk, the default thread count against 1:", "",
              "| figure | ours, default | ours, 1 | default / 1 |", "|---|---|---|---|"]
    for shape, runs in pair.items():
        for label, read, higher in [("deliveries/s", deliveries, True),
                                    ("relay's CPU share", figure("relayBusy"), None)]:
            a, b = median(runs["default"], read), median(runs[1], read)
            lines.append("| %s, %s | %s | %s | %s |" % (
                shape, label, cell(runs["default"], read), cell(runs[1], read),
                ratio(a, b, higher) if higher is not None else "-"))
    lines += ["", "idle, the real program without a window, 1,000 clients silent for 10 s:", "",
              "| figure | default | 1 |", "|---|---|---|"]
    for label, read in [("its threads", figure("threads")),
                        ("context switches of all its threads in 10 s",
                         figure("contextSwitchesHeld"))]:
        lines.append("| %s | %s | %s |" % (label, cell(idle["default"], read),
                                           cell(idle[1], read)))
    return "\n".join(lines)


def print_saved(saved):
    back = lambda runs: {(int(k) if k.isdigit() else k): v for k, v in runs.items()}
    fan = back(saved["fanOut"])
    counts = sorted(k for k in fan if k != "ncat")
    pair = {shape: back(runs) for shape, runs in saved["pairs"].items()}
    print("%s\n\n%s" % (machine_text(saved["machine"]),
                        tables(fan, counts, pair, back(saved["idle"]))))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", default="1,2,4,8", help="the counts for fan-out")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each; medians are shown")
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR",
                                                              os.path.join(SOURCE, "build-bench")))
    parser.add_argument("--results", help="where the results go (default BUILD_DIR/threads)")
    parser.add_argument("--tables", metavar="RESULTS_JSON",
                        help="print the tables of an earlier run's results.json, and stop")
    options = parser.parse_args()
    if options.tables:
        with open(options.tables) as saved:
            return print_saved(json.load(saved))
    counts = sorted({int(k) for k in options.threads.split(",") if k} | {1})
    if options.repeat < 1 or options.repeat > 20 or counts[0] < 1 or counts[-1] > 64:
        parser.error("--repeat takes 1 to 20, --threads counts from 1 to 64")
    results = options.results or os.path.join(options.build_dir, "threads")
    os.makedirs(results, exist_ok=True)
    bench, head = prepare(options.build_dir)
    exe = os.path.join(options.build_dir, "app", "vornel-server")
    info = machine(options.build_dir)
    log("on this machine:\n" + machine_text(info))

    fan = {k: [] for k in counts + ["ncat"]}
    pair = {shape: {"default": [], 1: []} for shape in ("chat", "bulk")}
    idle = {"default": [], 1: []}
    for repeat in range(1, options.repeat + 1):
        for k in counts:
            log("fan-out (%d): ours, %d io threads" % (repeat, k))
            fan[k].append(ours(bench, "fan-out", results, "fan-out-%d-ours-%d" % (repeat, k), k))
        log("fan-out (%d): ncat --broker" % repeat)
        fan["ncat"].append(ncat(bench, "fan-out", results, "fan-out-%d-ncat" % repeat))
        for shape in pair:
            for k in ("default", 1):
                log("%s (%d): ours, %s io threads" % (shape, repeat, k))
                pair[shape][k].append(ours(bench, shape, results, "%s-%d-ours-%s" % (
                    shape, repeat, k), None if k == "default" else k))
        for k in ("default", 1):
            log("idle (%d): vornel-server --headless, %s io threads" % (repeat, k))
            idle[k].append(headless_idle(bench, exe, results, "idle-%d-%s" % (repeat, k),
                                         None if k == "default" else k))

    text = tables(fan, counts, pair, idle)
    on = machine_text(info)
    with open(os.path.join(results, "table.md"), "w") as out:
        out.write(text + "\n\n" + on + "\n")
    with open(os.path.join(results, "results.json"), "w") as out:
        json.dump({"revision": head, "machine": info, "repeat": options.repeat, "fanOut": {str(k): v for k, v in
                   fan.items()}, "pairs": {s: {str(k): v for k, v in r.items()} for s, r in
                   pair.items()}, "idle": {str(k): v for k, v in idle.items()}}, out, indent=1)
    print("\n%s\n%s\n\n%s" % (head, on, text))
    every = [r for runs in fan.values() for r in runs] + [
        r for p in pair.values() for runs in p.values() for r in runs] + [
        r for runs in idle.values() for r in runs]
    return 0 if all(r.get("passed") for r in every) else 1


if __name__ == "__main__":
    sys.exit(main())
