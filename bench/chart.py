#!/usr/bin/python3
"""The chart of one suite run: each relay's figures as ratios against ncat --broker's in the same
run, shape by shape, drawn with matplotlib (Debian's python3-matplotlib).

    bench/chart.py build-bench/results/results.json docs/benchmark.svg
    bench/chart.py docs/benchmark.md docs/benchmark.svg     # from the table a page shows

The source is the results.json that bench/suite.py writes (medians of the runs that passed their
checks) or a Markdown page or table.md holding the suite's one table. Every ratio is "times better
than ncat": a figure where less is better (times, memory, switches) is inverted, so right of the
1.0 line is always better. Only ratios are drawn, since only they hold on a shared machine; a
figure ncat has no value for (failed or n/a) is listed under the chart instead.
"""

import json
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from benchresults import FIGURES, RELAYS, median, passed

# The relays drawn against ncat, in the legend's order, with their colours.
DRAWN = [("offscreen", "#2f6db5"), ("window", "#59a14f"), ("baseline", "#9a9a9a")]
# What each shape holds, so that two figures of the same name read apart.
SHAPES = {
    "bulk": "50 clients, 1 sender",
    "fan-out": "1,000 clients, 1 sender",
    "chat": "100 clients, 10 senders",
    "default": "200 clients, 20 senders",
    "broadcast": "10,000 clients connected",
    "idle": "1,000 clients, silent",
    "stalled": "1,000 readers stopped",
}


def rows_from_results(results):
    """[(shape, label, higher is better, {relay: value})] from results.json."""
    rows = []
    for shape in results["shapes"]:
        runs = shape["runs"]
        for label, read, higher in FIGURES[shape["shape"]]:
            if higher is None:
                continue
            values = {key: median(runs[key], read) if passed(runs[key]) else None
                      for key, _ in RELAYS if key in runs}
            rows.append((shape["shape"], label, higher, values))
    return rows, results.get("revision", "?")


def number(cell):
    cell = cell.strip()
    if not re.fullmatch(r"[0-9][0-9,]*(\.[0-9]+)?", cell):
        return None  # n/a, or a relay that failed its checks: "1,025 (FAIL)"
    return float(cell.replace(",", ""))


# The suite's table: at each set-up of a shape run in relay_bench's own process, which relay
# its "this build" and "before" columns hold.
TABLE_SETUPS = {"offscreen, in relay_bench": ("offscreen", None),
                "window on Xvfb": ("window", "baseline")}


def rows_from_table(text):
    """The same rows from the suite's Markdown table (shape, figure, set-up, this build, before,
    ncat, ...; before left out when no earlier build ran)."""
    columns, found = None, {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 4 or not line.lstrip().startswith("|"):
            continue
        if cells[0] == "shape":
            columns = cells
            continue
        shape, label, setup = cells[0], cells[1], cells[2]
        if columns is None or shape not in FIGURES or setup not in TABLE_SETUPS:
            continue
        higher = next((h for l, _, h in FIGURES[shape] if l == label), None)
        if higher is None:
            continue
        this, before = TABLE_SETUPS[setup]
        row = dict(zip(columns, cells))
        values = found.setdefault((shape, label, higher), {})
        values[this] = number(row[columns[3]])
        if before and columns[4] != "ncat":
            values[before] = number(row[columns[4]])
        values["ncat"] = number(row["ncat"])
    revision = re.search(r"Taken on ([0-9a-f]{7,})", text)
    rows = [(shape, label, higher, values) for (shape, label, higher), values in found.items()]
    return rows, revision.group(1) if revision else "?"


def against_ncat(rows):
    """[(row label, {relay: ratio})] for the rows ncat has a figure in, and the other labels."""
    drawn, missing = [], []
    for shape, label, higher, values in rows:
        name = "%s (%s): %s" % (shape, SHAPES.get(shape, ""), label)
        ncat = values.get("ncat")
        ratios = {}
        for key, _ in DRAWN:
            value = values.get(key)
            if ncat and value:
                ratios[key] = value / ncat if higher else ncat / value
        if ratios:
            drawn.append((name, ratios))
        else:
            missing.append("%s: %s" % (shape, label))
    return drawn, missing


def draw(drawn, missing, revision, out_path):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    # The same input gives the same file: no date, fixed ids.
    plt.rcParams["svg.hashsalt"] = "relay-bench"
    plt.rcParams["font.family"] = "DejaVu Sans"
    # Text stays text: smaller, and searchable on the page.
    plt.rcParams["svg.fonttype"] = "none"
    names = {key: title for key, title in RELAYS}
    bar = 0.26
    height = 1.6 + 0.62 * len(drawn) + 0.22 * len(missing)
    figure, axes = plt.subplots(figsize=(10, height))
    for index, (key, colour) in enumerate(DRAWN):
        positions = [row + (index - 1) * bar for row in range(len(drawn))]
        ratios = [ratios.get(key) for _, ratios in drawn]
        shown = [(p, r) for p, r in zip(positions, ratios) if r is not None]
        if not shown:
            continue
        bars = axes.barh([p for p, _ in shown], [r for _, r in shown], height=bar * 0.9,
                         color=colour, label=names[key])
        axes.bar_label(bars, labels=["%.2fx" % r for _, r in shown], padding=3, fontsize=7)
    axes.axvline(1.0, color="#d0402b", linewidth=1.2)
    axes.text(1.0, -0.9, " ncat --broker = 1.0", color="#d0402b", fontsize=8, va="center")
    axes.set_xscale("log")
    ticks = [0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 50]
    axes.set_xlim(ticks[0], 60)
    axes.set_xticks(ticks)
    axes.set_xticklabels(["%g" % t for t in ticks])
    axes.set_xlabel("times better than ncat --broker in the same run, on a log scale\n"
                    "(for times, memory and switches: ncat's figure over the relay's)", fontsize=8)
    axes.set_yticks(range(len(drawn)))
    axes.set_yticklabels([name for name, _ in drawn], fontsize=8)
    axes.set_ylim(len(drawn) - 0.5, -1.3)
    axes.grid(axis="x", color="#e4e4e4", linewidth=0.6)
    axes.set_axisbelow(True)
    axes.set_title("relay_bench on %s: each relay against ncat --broker, shape by shape"
                   % revision, fontsize=10, loc="left", pad=30)
    # The legend first, above the bars.
    axes.legend(loc="lower left", bbox_to_anchor=(0, 1.0), ncol=len(DRAWN), fontsize=8,
                frameon=False)
    if missing:
        figure.text(0.01, 0.01, "No ncat figure to compare with: " + "; ".join(missing) + ".",
                    fontsize=7, color="#555555", wrap=True)
    figure.tight_layout(rect=(0, 0.03 if missing else 0, 1, 1))
    figure.savefig(out_path, format="svg", metadata={"Date": None})


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: chart.py RESULTS.json|TABLE.md OUT.svg")
    with open(sys.argv[1]) as source:
        text = source.read()
    if sys.argv[1].endswith(".json"):
        rows, revision = rows_from_results(json.loads(text))
    else:
        rows, revision = rows_from_table(text)
    drawn, missing = against_ncat(rows)
    if not drawn:
        sys.exit("chart.py: no figure of ncat's to draw the others against")
    draw(drawn, missing, revision, sys.argv[2])


if __name__ == "__main__":
    main()
