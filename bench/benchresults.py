"""Reading the results that bench/suite.py writes: the figures each shape is judged by, and the
median of a figure over a relay's repeated runs. Shared by suite.py and chart.py."""

import statistics


def _result(run, read):
    return read(run) if run.get("haveResult") else None


def deliveries(run):
    return _result(run, lambda r: r["result"]["deliveriesPerSecond"])


def fan_out(field):
    return lambda run: _result(run, lambda r: r["result"]["fanOut"][field]
                               if r["result"]["fanOut"]["count"] else None)


def figure(key):
    return lambda run: run.get("figures", {}).get(key)


def stalled_closed(run):
    return _result(run, lambda r: r["result"]["stalledClosed"])


def connected(run):
    return _result(run, lambda r: r["result"]["connected"])


# The figures each shape is judged by: (label, how to read it from a run, whether more is better;
# None: a count to show, not to compare).
FIGURES = {
    "bulk": [("deliveries/s", deliveries, True)],
    "fan-out": [("deliveries/s", deliveries, True), ("fan-out p50 ms", fan_out("medianMs"), False),
                ("fan-out p99 ms", fan_out("p99Ms"), False)],
    "chat": [("deliveries/s", deliveries, True)],
    "default": [("deliveries/s", deliveries, True), ("fan-out p99 ms", fan_out("p99Ms"), False)],
    "broadcast": [("clients connected", connected, True),
                  ("resident B per connection", figure("residentPerConnectionBytes"), False)],
    "idle": [("poller wakeups in 10 s", figure("pollerWakeupsHeld"), False),
             ("context switches in 10 s", figure("contextSwitchesHeld"), False),
             ("resident B per connection", figure("residentPerConnectionBytes"), False)],
    "stalled": [("peak MiB above idle", figure("peakAboveLoadedMiB"), False),
                ("readers closed by the relay", stalled_closed, None)],
}

# The relays, in the order of the table's columns and the chart's bars.
RELAYS = [("offscreen", "ours, offscreen"), ("window", "ours, Xvfb window"),
          ("baseline", "before, Xvfb window"), ("ncat", "ncat --broker")]


def passed(repeats):
    """Whether every one of a relay's runs of a shape passed its checks."""
    return bool(repeats) and all(run.get("passed") for run in repeats)


def median(repeats, read):
    """A figure's median over a relay's runs of a shape, None when no run has it."""
    values = [v for v in (read(run) for run in repeats or []) if v is not None]
    return statistics.median(values) if values else None
