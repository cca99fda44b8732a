#!/usr/bin/env python3
"""Every shape of the benchmark on every relay in one run, and one table of all of them.

For each shape (bulk, fan-out, chat, default, broadcast, idle, stalled) the same load runs
against:
  - ours, in relay_bench's own process on the offscreen platform (its poller's wakeups are
    counted there);
  - ours as people run it: the vornel-server executable with its window on a private Xvfb,
    port 0 typed into the port field and Start pressed with xdotool;
  - the same executable built from an earlier revision (--baseline, default HEAD^), built once
    into a directory of its own under the build directory;
  - ncat --broker.
The shapes of bench/childshapes.py (stream, the TLS loads, handshakes, idle TLS memory,
ws-fan-out) run the program as a child process, on this build and on the earlier one, beside
ncat. Every relay's bytes are verified by the load generator; a run whose check failed says so
in the table. Every shape goes into one table: a row per figure and set-up, with this build's
figure, the earlier build's, ncat's and the ratios. The table, with the commit, the command and
the machine, goes to RESULTS/table.md (and with --doc into a page between its marker lines),
every run's figures to RESULTS/results.json (read by chart.py), each relay_bench run's own table
to RESULTS/<shape>-<repeat>-<relay>.txt or RESULTS/<shape>-<repeat>/.

    bench/suite.py --repeat 3 --doc docs/benchmark.md   # everything against HEAD^, into the page
    bench/suite.py --shapes bulk,chat    # some shapes only
    bench/suite.py --shapes stream,handshakes --baseline main   # against another revision
    bench/suite.py --baseline none       # no earlier revision
    bench/suite.py --shapes stream,tls-bulk --metrics   # with --metrics (scraped) beside without
    bench/suite.py --machine             # what it would run on: CPU, kernel, versions, flags
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from benchresults import FIGURES, median, passed
import childshapes

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHAPES = ["bulk", "fan-out", "chat", "default", "broadcast", "idle", "stalled"]
WINDOW_TITLE = "^Vornel TCP Message Server$"
# Limits for the steps around the load (the load bounds itself: --deadline, --quiet).
BUILD_TIMEOUT = 1200
START_TIMEOUT = 20
LOAD_TIMEOUT = 300


def log(text):
    print("suite: " + text, file=sys.stderr, flush=True)


def run(command, timeout, **kwargs):
    return subprocess.run(command, timeout=timeout, check=True, **kwargs)


def configure_and_build(source, build, targets, extra=()):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    run(["cmake", "-S", source, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DVORNEL_BUILD_TESTS=OFF", *extra], BUILD_TIMEOUT, stdout=subprocess.DEVNULL)
    # The machine is shared: five compile jobs at most.
    run(["cmake", "--build", build, "-j", "5", "--target", *targets], BUILD_TIMEOUT,
        stdout=subprocess.DEVNULL)


def build_baseline(revision, build_root):
    """The executable of an earlier revision, built from `git archive` in a directory of its own
    (the work tree and the repository are left as they are)."""
    commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--verify", revision + "^{commit}"],
                            check=True, capture_output=True, text=True).stdout.strip()
    root = os.path.join(build_root, "baseline-" + commit[:12])
    exe = os.path.join(root, "build", "app", "vornel-server")
    if os.path.exists(exe):
        return commit, exe
    log("building the executable of %s into %s" % (commit[:12], root))
    source = os.path.join(root, "source")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(source)
    archive = subprocess.Popen(["git", "-C", SOURCE, "archive", commit], stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", source], BUILD_TIMEOUT, stdin=archive.stdout)
    archive.wait(BUILD_TIMEOUT)
    configure_and_build(source, os.path.join(root, "build"), ["vornel-server"],
                        ["-DVORNEL_BUILD_BENCH=OFF"])
    return commit, exe


class Xvfb:
    """A private X server on a display it picks itself."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="relay-bench-x-")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=[write_end], stderr=open(os.path.join(self.work, "xvfb.log"), "w"))
        os.close(write_end)
        display = b""
        deadline = time.monotonic() + START_TIMEOUT
        while not display.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 64)
            if not chunk:
                break
            display += chunk
        os.close(read_end)
        if not display.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + display.decode().strip()

    def stop(self):
        stop_process(self.process)
        shutil.rmtree(self.work, ignore_errors=True)


# SIGTERM, and SIGKILL should it not end within a bound (threads.py uses it too).
stop_process = childshapes.stop


class WindowedProgram:
    """The executable with its window on the X server, listening on a port of the system's
    choice as an operator makes it: 0 typed into the focused port field, Tab to Start, Space."""

    def __init__(self, exe, display, log_path):
        self.env = dict(os.environ, DISPLAY=display)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.process = subprocess.Popen([exe], env=self.env, stdout=open(log_path, "w"),
                                        stderr=subprocess.STDOUT)
        try:
            window = self.xdotool(["search", "--sync", "--onlyvisible", "--name", WINDOW_TITLE])
            window = window.split()[0]
            self.xdotool(["windowfocus", "--sync", window])
            self.xdotool(["type", "--delay", "30", "0"])
            self.xdotool(["key", "--delay", "50", "Tab", "Tab", "Tab", "space"])
        except Exception:
            self.stop()
            raise

    def xdotool(self, arguments):
        return subprocess.run(["xdotool", *arguments], env=self.env, timeout=START_TIMEOUT,
                              check=True, capture_output=True, text=True).stdout

    def stop(self):
        stop_process(self.process)


# ncat as relay_bench starts it (bench/ChildProcesses.cpp): on a port of the system's choice,
# with room for the shape's clients and a few more.
NCAT_COMMAND = "ncat --broker -l 127.0.0.1 0 --max-conns CLIENTS+16"


def first_line(command, pattern=None):
    """The first line of a command's output (or the first group of pattern in it), or None."""
    try:
        completed = subprocess.run(command, capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return None
    text = (completed.stdout or "") + (completed.stderr or "")
    if pattern:
        found = re.search(pattern, text)
        return found.group(1) if found else None
    return text.splitlines()[0].strip() if text.strip() else None


def package_version(package):
    return first_line(["dpkg-query", "-W", "-f", "${Version}", package])


def cache_value(build_dir, key):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def machine(build_dir):
    """What the figures were taken on, as far as it can be read from here."""
    cpu = None
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next((line.split(":", 1)[1].strip() for line in info
                        if line.startswith("model name")), None)
    except OSError:
        pass
    debian = None
    try:
        with open("/etc/debian_version") as version:
            debian = version.read().strip()
    except OSError:
        pass
    build_type = cache_value(build_dir, "CMAKE_BUILD_TYPE")
    flags = " ".join(f for f in [cache_value(build_dir, "CMAKE_CXX_FLAGS"),
                                 cache_value(build_dir, "CMAKE_CXX_FLAGS_" + (build_type or
                                                                              "").upper())] if f)
    return {
        "cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(), "debian": debian,
        "qt": package_version("libqt6core6"), "openssl": package_version("libssl3"),
        "ncat": first_line(["ncat", "--version"], r"Version (\S+)"),
        "compiler": first_line(["c++", "--version"]),
        "build": "%s, %s" % (build_type or "?", flags or "CMake's default flags"),
        "ncatCommand": NCAT_COMMAND,
    }


def machine_text(info):
    return "\n".join([
        "CPU: %s, %s cores" % (info.get("cpu") or "?", info.get("cores") or "?"),
        "kernel: Linux %s; Debian %s" % (info.get("kernel") or "?", info.get("debian") or "?"),
        "Qt %s, OpenSSL %s, ncat %s" % (info.get("qt") or "?", info.get("openssl") or "?",
                                         info.get("ncat") or "?"),
        "compiler: %s; build: %s" % (info.get("compiler") or "?", info.get("build") or "?"),
        "ncat: %s" % info.get("ncatCommand", NCAT_COMMAND),
    ])


def relay_bench(bench, shape, json_path, extra):
    command = [bench, "--shape", shape, "--json", json_path, *extra]
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    completed = subprocess.run(command, env=env, timeout=LOAD_TIMEOUT, capture_output=True,
                               text=True)
    # relay_bench's own table of the run, beside its JSON.
    with open(os.path.splitext(json_path)[0] + ".txt", "w") as text:
        text.write(completed.stdout + completed.stderr)
    if not os.path.exists(json_path):
        raise RuntimeError("relay_bench wrote no results: " + completed.stderr[-2000:])
    with open(json_path) as results:
        return json.load(results)["runs"]


def run_shape(shape, bench, windowed, xvfb, results_dir, repeat):
    """Every relay under one shape; returns {relay key: run}."""
    runs = {}
    tag = "%s-%d" % (shape, repeat)
    log("shape %s (%d): ours offscreen and ncat --broker" % (shape, repeat))
    for entry in relay_bench(bench, shape, os.path.join(results_dir, tag + "-offscreen.json"), []):
        runs["ncat" if entry["format"] == "raw" else "offscreen"] = entry
    for key, title, exe in windowed:
        log("shape %s (%d): %s" % (shape, repeat, title))
        program = WindowedProgram(exe, xvfb.display,
                                  os.path.join(results_dir, "%s-%s.log" % (tag, key)))
        try:
            entries = relay_bench(bench, shape, os.path.join(results_dir,
                                                             "%s-%s.json" % (tag, key)),
                                  ["--target-pid", str(program.process.pid), "--name", title])
            runs[key] = entries[0]
        finally:
            program.stop()
    return runs


def show(value):
    if value is None:
        return "n/a"
    if abs(value) >= 1000:
        return "{:,.0f}".format(value)
    # A count as a count; a measure or a quotient with its two decimals, also when it is whole.
    if isinstance(value, int):
        return "%d" % value
    return "%.2f" % value


def ratio(a, b, higher_is_better):
    """How many times better a is than b, as the figure counts better."""
    if higher_is_better is None:
        return "-"
    if a is None or b is None:
        return "n/a"
    if higher_is_better:
        return "%.2fx" % (a / b) if b else "n/a"
    return "%.2fx" % (b / a) if a else ("inf" if b else "1.00x")


def cell(runs, key, read):
    """(a relay's median of a figure, whether every run of it passed), None if it did not run."""
    if key not in runs:
        return None
    return median(runs[key], read), passed(runs[key])


# How the shapes in relay_bench's own process were run: (set-up, the relay of this build, the
# relay of the earlier build at the same set-up).
SETUPS = [("offscreen, in relay_bench", "offscreen", None),
          ("window on Xvfb", "window", "baseline")]


def plain_rows(results):
    """The rows of the one table (see childshapes.table_rows) for the shapes run in and by
    relay_bench's own process."""
    rows = []
    for shape in results["shapes"]:
        runs = shape["runs"]
        for label, read, higher in FIGURES[shape["shape"]]:
            ncat = cell(runs, "ncat", read)
            for setup, this_key, before_key in SETUPS:
                this = cell(runs, this_key, read)
                before = cell(runs, before_key, read) if before_key else None
                # A figure not taken at this set-up (the poller's wakeups are counted offscreen
                # only, a process's context switches only apart) is no row; a failure is.
                if all(c is None or (c[0] is None and c[1]) for c in (this, before)):
                    continue
                rows.append((shape["shape"], label, setup, this, before, ncat, higher))
    return rows


def table(rows, titles):
    """One Markdown table of every row: each build's figure, ncat's, and the ratios."""
    this, before = titles
    with_before = any(row[4] is not None for row in rows)
    head = ["shape", "figure", "set-up", this] + ([before] if with_before else []) + ["ncat"]
    head += (["%s / %s" % titles] if with_before else []) + ["%s / ncat" % this]

    def shown(c):
        return "-" if c is None else show(c[0]) + ("" if c[1] else " (FAIL)")

    def times(a, b, higher):
        if a is None or b is None:
            return "-"
        # A ratio is only taken between relays whose every byte was verified.
        return ratio(a[0], b[0], higher) if a[1] and b[1] else "n/a"

    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for shape, figure_name, setup, mine, earlier, ncat, higher in rows:
        cells = [shape, figure_name, setup or "-", shown(mine)]
        cells += [shown(earlier)] if with_before else []
        cells += [shown(ncat)]
        cells += [times(mine, earlier, higher)] if with_before else []
        cells += [times(mine, ncat, higher)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def notes(repeat, failed):
    text = ("Each figure is the median of %d run(s) of each relay, every byte verified; a ratio "
            "says how many times better the first did (for times, memory and wakeups, fewer is "
            "better), and is taken only where both passed their checks. (FAIL): a run of that "
            "relay did not pass; n/a: no figure. The ncat column is `%s`, over TLS with `--ssl` "
            "and the same certificate. Counts and quotients within one build have no ratio (-)."
            % (repeat, NCAT_COMMAND))
    if failed:
        text += (" Runs that failed their checks or wrote no results (their own tables are in "
                 "the results folder): " + ", ".join(failed) + ".")
    return textwrap.fill(text, 100, break_on_hyphens=False, break_long_words=False)


def machine_table(info):
    """What machine_text says, as a Markdown table."""
    rows = [("CPU", "%s, %s cores" % (info.get("cpu") or "?", info.get("cores") or "?")),
            ("system", "Linux %s, Debian %s" % (info.get("kernel") or "?",
                                                 info.get("debian") or "?")),
            ("Qt, OpenSSL, ncat", "%s, %s, %s" % (info.get("qt") or "?", info.get("openssl") or
                                                   "?", info.get("ncat") or "?")),
            ("compiler", info.get("compiler") or "?"), ("build", info.get("build") or "?")]
    return "\n".join(["| | |", "|---|---|"] + ["| %s | %s |" % row for row in rows])


# The lines of a page between which --doc writes the run.
DOC_BEGIN = "<!-- bench/suite.py --doc writes the run from here -->"
DOC_END = "<!-- to here -->"


def write_doc(path, block, chart):
    """The run's block put in place of what stands between the page's two marker lines, and the
    chart beside the page."""
    with open(path) as page:
        text = page.read()
    before, _, rest = text.partition(DOC_BEGIN + "\n")
    _, _, after = rest.partition(DOC_END)
    with open(path, "w") as page:
        page.write(before + DOC_BEGIN + "\n" + block + "\n" + DOC_END + after)
    if chart and os.path.exists(chart):
        shutil.copyfile(chart, os.path.join(os.path.dirname(os.path.abspath(path)),
                                            "benchmark.svg"))


def has_markers(path):
    try:
        with open(path) as page:
            text = page.read()
    except OSError:
        return False
    return DOC_BEGIN + "\n" in text and text.index(DOC_BEGIN) < text.find(DOC_END)


def prepare(build_dir):
    """Room for the connections, relay_bench and vornel-server built into build_dir: returns
    relay_bench's path and the revision built."""
    # The relays and the generator hold up to 10,000 connections each.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    log("building relay_bench and vornel-server into " + build_dir)
    configure_and_build(SOURCE, build_dir, ["relay_bench", "vornel-server"],
                        ["-DVORNEL_WERROR=ON"])
    head = subprocess.run(["git", "-C", SOURCE, "describe", "--always", "--dirty"],
                          capture_output=True, text=True).stdout.strip()
    return os.path.join(build_dir, "bench", "relay_bench"), head


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shapes", default=",".join(SHAPES + childshapes.SHAPES),
                        help="comma-separated shapes (default: all)")
    parser.add_argument("--baseline", default="HEAD^",
                        help="the earlier revision to compare with, or 'none' (default HEAD^: "
                             "the commit before, on a merge the branch merged into)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of every shape on every relay; the table takes the medians")
    parser.add_argument("--metrics", action="store_true",
                        help="the program's shapes with --metrics, scraped every second, as "
                             "'after' and without as 'before', in place of an earlier revision")
    parser.add_argument("--no-window", action="store_true",
                        help="no Xvfb: ours offscreen and ncat only")
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR",
                                                              os.path.join(SOURCE, "build-bench")))
    parser.add_argument("--results", help="where the results go (default BUILD_DIR/results)")
    parser.add_argument("--machine", action="store_true",
                        help="print what the figures would be taken on, and stop")
    parser.add_argument("--doc", metavar="PAGE",
                        help="also write the run (commit, command, machine, table) into PAGE "
                             "between its two marker lines, and the chart beside it, e.g. "
                             "docs/benchmark.md")
    options = parser.parse_args()
    if options.machine:
        print(machine_text(machine(options.build_dir)))
        return 0
    if options.repeat < 1 or options.repeat > 20:
        parser.error("--repeat takes 1 to 20")
    shapes = [s for s in options.shapes.split(",") if s]
    unknown = [s for s in shapes if s not in SHAPES + childshapes.SHAPES]
    if unknown:
        parser.error("unknown shapes: " + ", ".join(unknown))
    if options.doc and not has_markers(options.doc):
        parser.error("%s has no lines %s and %s to write between" % (options.doc, DOC_BEGIN,
                                                                       DOC_END))
    results_dir = options.results or os.path.join(options.build_dir, "results")
    os.makedirs(results_dir, exist_ok=True)
    command = " ".join(["bench/suite.py"] + [shlex.quote(a) for a in sys.argv[1:]])

    bench, head = prepare(options.build_dir)
    ours_exe = os.path.join(options.build_dir, "app", "vornel-server")
    windowed = []
    builds = [("ours", ours_exe)]
    baseline = None
    if options.metrics:
        builds = [("ours+metrics", childshapes.Metrics(ours_exe)), ("ours", ours_exe)]
    elif options.baseline != "none":
        baseline, baseline_exe = build_baseline(options.baseline, options.build_dir)
        builds.append(("before", baseline_exe))
    if not options.no_window:
        windowed.append(("window", "ours, Xvfb window", ours_exe))
        if baseline:
            windowed.append(("baseline", "before (%s), Xvfb window" % baseline[:7],
                             baseline_exe))
    in_process = [s for s in shapes if s in SHAPES]
    as_children = [s for s in shapes if s in childshapes.SHAPES]

    results = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "revision": head, "baseline": baseline, "cores": os.cpu_count(),
               "machine": machine(options.build_dir), "repeat": options.repeat, "shapes": []}
    log("on this machine:\n" + machine_text(results["machine"]))
    xvfb = Xvfb() if not options.no_window else None
    failed = []
    try:
        for shape in in_process:
            # {relay key: [its runs]}; the repeats of a shape follow each other, so a slow
            # minute of the machine falls on every relay alike.
            runs = {}
            for repeat in range(1, options.repeat + 1):
                for key, entry in run_shape(shape, bench, windowed, xvfb, results_dir,
                                            repeat).items():
                    runs.setdefault(key, []).append(entry)
            results["shapes"].append({"shape": shape, "runs": runs})
        if as_children:
            results["processShapes"], failed = childshapes.run_shapes(
                as_children, bench, builds, results_dir, xvfb.display if xvfb else None, log,
                options.repeat)
    finally:
        if xvfb:
            xvfb.stop()

    with open(os.path.join(results_dir, "results.json"), "w") as out:
        json.dump(results, out, indent=1)
    rows = plain_rows(results)
    if as_children:
        rows += childshapes.table_rows(results["processShapes"], builds)
    titles = ("--metrics", "without") if options.metrics else ("this build", "before")
    if options.metrics:
        against = "with --metrics beside without"
    else:
        against = "before: %s" % (baseline[:7] if baseline else "none")
    block = "\n\n".join([
        "Taken on %s (%s) on %s with\n\n    %s" % (head, against, results["date"], command),
        machine_table(results["machine"]), table(rows, titles), notes(options.repeat, failed)])
    with open(os.path.join(results_dir, "table.md"), "w") as out:
        out.write(block + "\n")
    print("\n" + block)
    chart = None
    if results["shapes"]:
        chart = os.path.join(results_dir, "benchmark.svg")
        # Debian's Python, which has Debian's matplotlib, whichever Python runs the suite.
        run(["/usr/bin/python3", os.path.join(SOURCE, "bench", "chart.py"),
             os.path.join(results_dir, "results.json"), chart], 60)
    print("\nresults: %s%s" % (os.path.join(results_dir, "table.md"),
                               ", chart: " + chart if chart else ""))
    if options.doc:
        if chart:
            block += ("\n\n![This run's figures of the shapes in and by relay_bench, as ratios "
                      "against ncat's](benchmark.svg)")
        write_doc(options.doc, block, chart)
        print("written into %s" % options.doc)
    mine = builds[0][0]
    failed_ours = [(s["shape"], key) for s in results["shapes"] for key, r in s["runs"].items()
                   if key in ("offscreen", "window") and not passed(r)]
    failed_ours += [tag for tag in failed if "-%s-" % mine in tag + "-"]
    return 1 if failed_ours else 0


if __name__ == "__main__":
    sys.exit(main())
