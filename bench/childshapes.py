"""The shapes that run against the program as a child process, beside ncat, through
`relay_bench --target-pid` (which finds the port the process listens on and watches its memory):

  stream             4 clients, 1 sender x 20,000 x 4 KiB: --headless, the window on Xvfb, ncat
  tls-bulk           bulk over TLS: offscreen --listen --tls-cert, ncat --ssl --broker
  tls-fan-out        fan-out over TLS, the same relays
  handshakes         2,000 TLS handshakes, 50 at a time, full and resumed, --io-threads 1 and 8,
                     and ncat --ssl --broker
  handshake-latency  fan-out p99 of 100 admitted TLS clients, alone and while 2,000 handshakes run
  tls-idle           resident growth per idle TLS client from 200 to 2,000 and to 10,000 clients;
                     per client from an empty process, over TLS and plain TCP, at 10,000
  ws-fan-out         fan-out over WebSocket to the --web-port beside fan-out over TCP, one after
                     the other against the same --headless process (on each build whose --help
                     offers --web-port)

Each shape runs on every build it is given (this one, and an earlier one for a before/after
table, or this one with --metrics beside it without). A build's program is an executable; a
Metrics one runs with --metrics and is scraped once a second while it runs (as Prometheus would,
more often). Every byte is verified by the load generator; a run that failed its checks gives no
figure, and its tag is kept for the table's notes. table_rows() gives the rows of the suite's one
table. Every process started here is stopped here, also on failure.
"""

import contextlib
import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

import benchprocesses

SHAPES = ["stream", "tls-bulk", "tls-fan-out", "handshakes", "handshake-latency", "tls-idle",
          "ws-fan-out"]
LOAD_TIMEOUT = 300
STOP_TIMEOUT = 10
WAIT_TIMEOUT = 60
IDLE_COUNTS = (2000, 10000)
PARTIAL_MARK = 200


def stop(process):
    benchprocesses.stop(process, STOP_TIMEOUT)


class Certificate:
    """A self-signed P-256 certificate for 127.0.0.1, made with openssl, removed by close()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="relay-bench-tls-")
        self.cert = os.path.join(self.folder, "server.pem")
        self.key = os.path.join(self.folder, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True, timeout=30)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def free_port():
    """A TCP port no socket uses, below the kernel's range of ephemeral ports: the load's
    thousands of connections take those without asking, and a listener on every interface cannot
    share its port even with one of them."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        ephemeral_low = int(ports.read().split()[0])
    low = 10000 if ephemeral_low > 11000 else 1024
    for _ in range(50):
        candidate = random.randrange(low, ephemeral_low)
        used = subprocess.run(["ss", "-Hatn", "sport = :%d" % candidate], capture_output=True,
                              text=True, timeout=10).stdout
        if not used.strip():
            return candidate
    raise RuntimeError("no free port found")


class Metrics(str):
    """The executable, to be run with --metrics on a loopback port of its own and scraped. The
    process then listens on two ports, so the relay's is chosen here too (both anew for each
    run, so that no other connection has taken one meanwhile) and named to the load generator,
    which would otherwise take the first it finds."""

    SCRAPE_INTERVAL = 1.0

    def command(self):
        self.port = free_port()
        self.relay_port = free_port()
        return [str(self), "--metrics", "127.0.0.1:%d" % self.port]

    @contextlib.contextmanager
    def scraping(self):
        stopped = threading.Event()

        def scrape():
            while not stopped.wait(self.SCRAPE_INTERVAL):
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                    connection.request("GET", "/metrics")
                    connection.getresponse().read()
                    connection.close()
                except OSError:
                    pass  # not listening yet, or gone

        thread = threading.Thread(target=scrape, daemon=True)
        thread.start()
        try:
            yield
        finally:
            stopped.set()
            thread.join(STOP_TIMEOUT)


@contextlib.contextmanager
def ours(exe, mode, log_path, certificate=None, io_threads=None, display=None, ports=None):
    """The program on a port of the system's choice, or on ports (TCP, web) when given: mode is
    headless, offscreen (its window on Qt's offscreen platform, Start pressed by --listen) or
    window (the same on xcb, DISPLAY). exe is the executable, or a Metrics one."""
    command = exe.command() if isinstance(exe, Metrics) else [exe]
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    if mode == "headless":
        command += ["--headless"]
    else:
        command += ["-platform", "xcb" if mode == "window" else "offscreen", "--listen"]
        if display:
            env["DISPLAY"] = display
    relay_port = exe.relay_port if isinstance(exe, Metrics) else 0
    command += ["--port", str(ports[0]) if ports else str(relay_port)]
    if ports:
        command += ["--bind", "127.0.0.1", "--web-port", str(ports[1])]
    if certificate:
        command += ["--tls-cert", certificate.cert, "--tls-key", certificate.key]
    if io_threads:
        command += ["--io-threads", str(io_threads)]
    with open(log_path, "w") as log:
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
    process.relay_port = relay_port
    try:
        with exe.scraping() if isinstance(exe, Metrics) else contextlib.nullcontext():
            yield process
    finally:
        stop(process)


@contextlib.contextmanager
def ncat(clients, certificate=None):
    """ncat --broker (with --ssl and the same certificate over TLS) on a port of its choice."""
    command = ["ncat", "--broker"]
    if certificate:
        command += ["--ssl", "--ssl-cert", certificate.cert, "--ssl-key", certificate.key]
    command += ["-l", "127.0.0.1", "0", "--max-conns", str(clients + 16)]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        yield process
    finally:
        stop(process)


class Runner:
    def __init__(self, bench, results_dir, certificate, display, log, failed):
        self.bench = bench
        self.results_dir = results_dir
        self.certificate = certificate
        self.display = display
        self.log = log
        self.failed = failed  # the tags of the runs that did not pass, shared by the runners

    def path(self, tag, suffix):
        return os.path.join(self.results_dir, tag + suffix)

    def load(self, process, tag, arguments, raw=False, port=None):
        """relay_bench against the process (at port, else where it listens); its run as JSON
        (None when it wrote none)."""
        json_path = self.path(tag, ".json")
        target = []
        if port:
            target = ["--target", str(port)]
        elif getattr(process, "relay_port", 0):
            # Named, the port is not waited for by the load generator: it is here.
            listening(process.relay_port)
            target = ["--target", str(process.relay_port)]
        command = [self.bench, "--target-pid", str(process.pid), *target, "--name", tag, "--json",
                   json_path, *(["--format", "raw"] if raw else []), *arguments]
        completed = subprocess.run(command, timeout=LOAD_TIMEOUT, capture_output=True, text=True)
        with open(self.path(tag, ".txt"), "w") as text:
            text.write(" ".join(command) + "\n" + completed.stdout + completed.stderr)
        if not os.path.exists(json_path):
            self.log("%s: relay_bench wrote no results" % tag)
            self.failed.append(tag)
            return None
        with open(json_path) as results:
            run = json.load(results)["runs"][0]
        if not run.get("passed"):
            self.log("%s: FAILED its checks, see %s" % (tag, self.path(tag, ".txt")))
            self.failed.append(tag)
        return run

    def loads(self, process, tag, arguments, parts):
        """parts relay_bench runs against the process at once, each its own process on a core of
        its own, so that the clients' side of a load (their handshakes) is not one core's; their
        runs, None for one that wrote none."""
        runs = [None] * parts

        def part(i):
            runs[i] = self.load(process, "%s-part%d" % (tag, i), arguments)

        threads = [threading.Thread(target=part, args=(i,)) for i in range(parts)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(LOAD_TIMEOUT + STOP_TIMEOUT)
        return runs

    def on_ours(self, exe, tag, mode, arguments, tls=False, io_threads=None):
        with ours(exe, mode, self.path(tag, ".log"), self.certificate if tls else None,
                  io_threads, self.display if mode == "window" else None) as process:
            return self.load(process, tag, arguments)

    def on_ncat(self, tag, clients, arguments, tls=False):
        with ncat(clients, self.certificate if tls else None) as process:
            return self.load(process, tag, arguments, raw=True)


def result(run, key):
    if not run or not run.get("passed"):
        return None
    return run["result"].get(key)


def fan_out(run, key):
    if not run or not run.get("passed") or not run["result"]["fanOut"]["count"]:
        return None
    return run["result"]["fanOut"][key]


def figure(run, key):
    if not run or not run.get("passed"):
        return None
    return run.get("figures", {}).get(key)


# A shape's rows: (figure, build, set-up, value, whether more is better; None: a count or a
# quotient to show, not to compare). build is a build's name, or NCAT for ncat, whose figure each
# build's row of the same figure is set against; the set-up says how that build was run.
NCAT = "ncat"


def stream(runner, builds):
    rows = []
    for build, exe in builds:
        for mode, setup in (("headless", "--headless"), ("window", "window on Xvfb")):
            if mode == "window" and not runner.display:
                continue
            run = runner.on_ours(exe, "stream-%s-%s" % (build, mode), mode, ["--shape", "stream"])
            rows.append(("deliveries/s", build, setup, result(run, "deliveriesPerSecond"), True))
    run = runner.on_ncat("stream-ncat", 4, ["--shape", "stream"])
    rows.append(("deliveries/s", NCAT, "", result(run, "deliveriesPerSecond"), True))
    return rows


def tls_shape(shape):
    def run_shape(runner, builds):
        rows = []
        arguments = ["--shape", shape, "--transport", "tls"]
        clients = 50 if shape == "bulk" else 1000
        columns = [(build, lambda tag, exe=exe: runner.on_ours(exe, tag, "offscreen", arguments,
                                                               tls=True))
                   for build, exe in builds]
        columns.append((NCAT, lambda tag: runner.on_ncat(tag, clients, arguments, tls=True)))
        for build, start in columns:
            run = start("tls-%s-%s" % (shape, build))
            setup = "" if build == NCAT else "offscreen"
            rows.append(("deliveries/s", build, setup, result(run, "deliveriesPerSecond"), True))
            if shape == "fan-out":
                rows.append(("latency p50 ms", build, setup, fan_out(run, "medianMs"), False))
                rows.append(("latency p99 ms", build, setup, fan_out(run, "p99Ms"), False))
        return rows
    return run_shape


# 2,000 handshakes, 50 at a time, from HANDSHAKE_PARTS load generators at once: one alone
# makes its clients' side of the handshakes (their key shares, the server's signature checked)
# on one core, and would measure that core rather than the relay.
HANDSHAKE_PARTS = 10
HANDSHAKE_LOAD = ["--shape", "handshakes", "--transport", "tls",
                  "--clients", str(2000 // HANDSHAKE_PARTS),
                  "--connect-concurrency", str(50 // HANDSHAKE_PARTS)]


def summed(runs, key):
    """The parts' figures added up (rates over windows that overlap), None if one failed."""
    values = [result(run, key) for run in runs]
    return None if any(value is None for value in values) else sum(values)


def handshake_load(runner, process, tag, resumed=False):
    return runner.loads(process, tag, HANDSHAKE_LOAD + (["--resume"] if resumed else []),
                        HANDSHAKE_PARTS)


def handshakes(runner, builds):
    rows = []
    for build, exe in builds:
        for threads in (1, 8):
            for resumed in (False, True):
                setup = "--io-threads %d%s" % (threads, ", resumed" if resumed else "")
                tag = "handshakes-%s-%d%s" % (build, threads, "-resumed" if resumed else "")
                with ours(exe, "offscreen", runner.path(tag, ".log"), runner.certificate,
                          threads) as process:
                    runs = handshake_load(runner, process, tag, resumed)
                rows.append(("handshakes/s", build, setup, summed(runs, "handshakesPerSecond"),
                             True))
                if resumed:
                    rows.append(("sessions reused of 2,000", build, setup,
                                 summed(runs, "resumedHandshakes"), None))
    with ncat(2000, runner.certificate) as process:
        runs = handshake_load(runner, process, "handshakes-ncat")
    rows.append(("handshakes/s", NCAT, "", summed(runs, "handshakesPerSecond"), True))
    # What the shape is judged by: eight threads against one, resumed against full.
    rate = {(build, setup): value for name, build, setup, value, _ in rows
            if name == "handshakes/s"}
    for build, _ in builds:
        rows.append(("8 threads / 1 thread", build, "full", quotient(
            rate[build, "--io-threads 8"], rate[build, "--io-threads 1"]), None))
        for threads in (1, 8):
            setup = "--io-threads %d" % threads
            rows.append(("resumed / full", build, setup,
                         quotient(rate[build, setup + ", resumed"], rate[build, setup]), None))
    return rows


def listening(port, seconds=WAIT_TIMEOUT):
    """Until something listens on the TCP port (read with ss, so that no connection is made)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True,
                             text=True, timeout=10).stdout
        if "LISTEN" in out:
            return True
        time.sleep(0.01)
    return False


def quotient(a, b):
    return round(a / b, 2) if a is not None and b else None


def established(pid_port_process, clients, seconds=WAIT_TIMEOUT):
    """Until the process has that many established connections (read with ss)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True,
                             text=True, timeout=10).stdout
        if out.count("pid=%d," % pid_port_process.pid) >= clients:
            return True
        time.sleep(0.005)
    return False


# The latency load: 100 TLS clients, one sender, one line at a time.
LATENCY_LOAD = ["--transport", "tls", "--clients", "100", "--senders", "1", "--messages", "6000",
                "--window", "1", "--deadline", "120"]


def handshake_latency(runner, builds):
    rows = []
    for build, exe in builds:
        for threads in (1, 8):
            setup = "--io-threads %d" % threads
            tag = "latency-%s-%d" % (build, threads)
            with ours(exe, "offscreen", runner.path(tag, ".log"), runner.certificate,
                      threads) as process:
                alone = runner.load(process, tag + "-alone", LATENCY_LOAD)
                loaded = {}

                def latency_load():
                    loaded["run"] = runner.load(process, tag + "-during", LATENCY_LOAD)
                    loaded["ended"] = time.monotonic()

                # The handshakes begin once the latency load's clients are all admitted.
                thread = threading.Thread(target=latency_load)
                thread.start()
                established(process, 100)
                began = time.monotonic()
                churn = handshake_load(runner, process, tag + "-handshakes")
                churned = time.monotonic()
                thread.join(LOAD_TIMEOUT)
            during = loaded.get("run")
            overlap = min(churned, loaded.get("ended", churned)) - began
            rows.append(("line p99 ms alone", build, setup, fan_out(alone, "p99Ms"), False))
            rows.append(("line p99 ms during 2,000 handshakes", build, setup,
                         fan_out(during, "p99Ms"), False))
            rows.append(("handshakes/s meanwhile", build, setup,
                         summed(churn, "handshakesPerSecond"), True))
            rows.append(("p99 during / alone", build, setup,
                         quotient(fan_out(during, "p99Ms"), fan_out(alone, "p99Ms")), None))
            rows.append(("overlap s", build, setup, round(overlap, 2) if during else None, None))
    return rows


def tls_idle(runner, builds):
    rows = []
    for build, exe in builds:
        for clients in IDLE_COUNTS:
            run = runner.on_ours(exe, "idle-%s-%d" % (build, clients), "offscreen",
                                 ["--transport", "tls", "--clients", str(clients), "--senders",
                                  "0", "--messages", "0", "--partial-mark", str(PARTIAL_MARK),
                                  "--deadline", "120"], tls=True)
            rows.append(("KiB per TLS client, {:,} to {:,}".format(PARTIAL_MARK, clients), build,
                         "offscreen", figure(run, "residentGrowthPerClientKiB"), False))
            if clients == IDLE_COUNTS[-1]:
                per = figure(run, "residentPerConnectionBytes")
                rows.append(("KiB per TLS client from empty, {:,}".format(clients), build,
                             "offscreen", per / 1024 if per is not None else None, False))
        run = runner.on_ours(exe, "idle-%s-plain" % build, "offscreen",
                             ["--clients", str(IDLE_COUNTS[-1]), "--senders", "0", "--messages",
                              "0", "--deadline", "120"])
        per = figure(run, "residentPerConnectionBytes")
        rows.append(("KiB per plain client from empty, {:,}".format(IDLE_COUNTS[-1]), build,
                     "offscreen", per / 1024 if per is not None else None, False))
    return rows


def has_web_port(exe):
    """Whether the program's help offers --web-port (an earlier build may have none)."""
    try:
        help_text = subprocess.run([str(exe), "--help"], capture_output=True, text=True,
                                   timeout=WAIT_TIMEOUT, env=dict(os.environ,
                                                                  QT_QPA_PLATFORM="offscreen"))
    except (OSError, subprocess.SubprocessError):
        return False
    return "--web-port" in help_text.stdout + help_text.stderr


def ws_fan_out(runner, builds):
    rows = []
    for build, exe in builds:
        if not has_web_port(exe):
            continue
        ports = (free_port(), free_port())
        log_path = runner.path("ws-fan-out-%s" % build, ".log")
        with ours(exe, "headless", log_path, ports=ports) as process:
            # Both ports are open once the log says it listens.
            deadline = time.monotonic() + WAIT_TIMEOUT
            while time.monotonic() < deadline and process.poll() is None:
                with open(log_path) as log:
                    if "listening on port" in log.read():
                        break
                time.sleep(0.02)
            tcp = runner.load(process, "fan-out-%s-tcp" % build, ["--shape", "fan-out"],
                              port=ports[0])
            ws = runner.load(process, "ws-fan-out-%s" % build, ["--shape", "ws-fan-out"],
                             port=ports[1])
        for setup, run in (("--headless, tcp", tcp), ("--headless, websocket", ws)):
            rows.append(("deliveries/s", build, setup, result(run, "deliveriesPerSecond"), True))
            rows.append(("latency p50 ms", build, setup, fan_out(run, "medianMs"), False))
            rows.append(("latency p99 ms", build, setup, fan_out(run, "p99Ms"), False))
        rows.append(("websocket / tcp, deliveries/s", build, "--headless", quotient(
            result(ws, "deliveriesPerSecond"), result(tcp, "deliveriesPerSecond")), None))
        rows.append(("websocket / tcp, latency p99", build, "--headless",
                     quotient(fan_out(ws, "p99Ms"), fan_out(tcp, "p99Ms")), None))
    return rows


RUNS = {"stream": stream, "tls-bulk": tls_shape("bulk"), "tls-fan-out": tls_shape("fan-out"),
        "handshakes": handshakes, "handshake-latency": handshake_latency, "tls-idle": tls_idle,
        "ws-fan-out": ws_fan_out}


def medians(repeats):
    """The rows of a shape's repeats as one, each value the median of those that passed."""
    rows = []
    for i, (figure_name, build, setup, _, higher) in enumerate(repeats[0]):
        values = [rows_of[i][3] for rows_of in repeats if rows_of[i][3] is not None]
        rows.append((figure_name, build, setup, statistics.median(values) if values else None,
                     higher))
    return rows


def run_shapes(shapes, bench, builds, results_dir, display, log, repeat=1):
    """Every shape on every build, repeat times one after the other: ({shape: median rows}, the
    tags of the runs that failed their checks or wrote no results)."""
    certificate = Certificate()
    failed = []
    try:
        found = {}
        for shape in shapes:
            repeats = []
            for r in range(1, repeat + 1):
                log("shape %s (%d) on %s" % (shape, r, ", ".join(build for build, _ in builds)))
                folder = os.path.join(results_dir, "%s-%d" % (shape, r))
                os.makedirs(folder, exist_ok=True)
                runner = Runner(bench, folder, certificate, display, log, failed)
                repeats.append(RUNS[shape](runner, builds))
            found[shape] = medians(repeats)
        return found, failed
    finally:
        certificate.close()


def table_rows(found, builds):
    """The rows of the suite's one table: (shape, figure, set-up, this build's, the second
    build's, ncat's, whether more is better), each figure a (value, passed) pair or None."""
    first = builds[0][0]
    second = builds[1][0] if len(builds) > 1 else None
    rows = []
    for shape, shape_rows in found.items():
        value = {(name, build, setup): v for name, build, setup, v, _ in shape_rows}
        ncat = {name: v for name, build, _, v, _ in shape_rows if build == NCAT}

        def cell(key):
            return (value[key], True) if key in value else None

        for name, build, setup, v, higher in shape_rows:
            if build != first:
                continue
            rows.append((shape, name, setup, (v, True), cell((name, second, setup)),
                         (ncat[name], True) if name in ncat else None, higher))
    return rows
