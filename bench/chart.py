#!/usr/bin/env python3
"""An SVG chart of one suite run, made from the results.json that bench/suite.py writes.

    bench/chart.py build-bench/results/results.json docs/benchmark.svg

Each group of bars is one figure of one shape, every relay a bar (the median of its runs),
drawn to the scale of the group's largest value and labelled with its value, so groups of
different units sit side by side. A relay with a run that failed its checks has no bar. Only the Python standard library is used.
"""

import html
import json
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from benchresults import RELAYS, deliveries, fan_out, figure, median, passed

COLOURS = {"offscreen": "#2f6db5", "window": "#59a14f", "baseline": "#b0b0b0",
           "ncat": "#e8923a"}


# Panels: title, then groups of (shape, label, how to read the value, unit).
PANELS = [
    ("Deliveries per second (more is better)", [
        ("bulk", "bulk", deliveries, ""),
        ("fan-out", "fan-out", deliveries, ""),
        ("chat", "chat", deliveries, ""),
        ("default", "default", deliveries, ""),
    ]),
    ("Fan-out latency (less is better)", [
        ("fan-out", "fan-out p50", fan_out("medianMs"), " ms"),
        ("fan-out", "fan-out p99", fan_out("p99Ms"), " ms"),
        ("default", "default p99", fan_out("p99Ms"), " ms"),
    ]),
    ("Memory (less is better)", [
        ("broadcast", "per connection, 10,000 idle", figure("residentPerConnectionBytes"), " B"),
        ("stalled", "peak above idle, stalled readers", figure("peakAboveLoadedMiB"), " MiB"),
    ]),
]

BAR = 16
GAP = 26
LABEL_WIDTH = 230
PLOT_WIDTH = 420
WIDTH = LABEL_WIDTH + PLOT_WIDTH + 140


def show(value):
    if value >= 1000:
        return "{:,.0f}".format(value)
    return "%.3g" % value


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: chart.py RESULTS.json OUT.svg")
    with open(sys.argv[1]) as source:
        results = json.load(source)
    shapes = {s["shape"]: s["runs"] for s in results["shapes"]}
    relays = [(key, name, COLOURS[key]) for key, name in RELAYS
              if any(key in runs for runs in shapes.values())]

    parts = []
    y = 52
    for title, groups in PANELS:
        groups = [g for g in groups if g[0] in shapes]
        if not groups:
            continue
        parts.append('<text x="10" y="%d" class="panel">%s</text>' % (y, html.escape(title)))
        y += 14
        for shape, label, read, unit in groups:
            runs = shapes[shape]
            values = {key: median(runs[key], read) for key, _, _ in relays
                      if key in runs and passed(runs[key])}
            largest = max([v for v in values.values() if v] or [1])
            parts.append('<text x="%d" y="%d" class="label" text-anchor="end">%s</text>'
                         % (LABEL_WIDTH - 10, y + len(relays) * BAR / 2 + 4, html.escape(label)))
            for key, _, colour in relays:
                value = values.get(key)
                if value is None:
                    parts.append('<text x="%d" y="%d" class="value">%s</text>'
                                 % (LABEL_WIDTH + 4, y + BAR - 4,
                                    "n/a" if key not in runs or passed(runs[key])
                                    else "failed its checks"))
                else:
                    width = max(1.0, PLOT_WIDTH * value / largest)
                    parts.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                                 % (LABEL_WIDTH, y, width, BAR - 2, colour))
                    parts.append('<text x="%.1f" y="%d" class="value">%s</text>'
                                 % (LABEL_WIDTH + width + 4, y + BAR - 4, show(value) + unit))
                y += BAR
            y += GAP - BAR / 2
        y += 10

    legend = []
    x = 10
    for _, name, colour in relays:
        legend.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (x, y, colour))
        legend.append('<text x="%d" y="%d" class="label">%s</text>' % (x + 16, y + 11,
                                                                        html.escape(name)))
        x += 30 + 7 * len(name)
    y += 30
    caption = ("%s, %s, %s cores, medians of %s run(s); before = %s. Each group is drawn to its "
               "own largest value." % (results.get("revision", "?"), results.get("date", "?"),
                                       results.get("cores", "?"), results.get("repeat", 1),
                                       (results.get("baseline") or "none")[:7]))

    with open(sys.argv[2], "w") as out:
        out.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
                  'viewBox="0 0 %d %d" font-family="DejaVu Sans, sans-serif">\n'
                  % (WIDTH, y + 10, WIDTH, y + 10))
        out.write('<style>.panel{font-size:14px;font-weight:bold}.label{font-size:12px}'
                  '.value{font-size:11px;fill:#333}.caption{font-size:11px;fill:#555}</style>\n')
        out.write('<rect width="100%" height="100%" fill="white"/>\n')
        out.write('<text x="10" y="20" class="panel">relay_bench: ours, the build before, '
                  'and ncat --broker, one run</text>\n')
        out.write("\n".join(parts + legend) + "\n")
        out.write('<text x="10" y="%d" class="caption">%s</text>\n' % (y, html.escape(caption)))
        out.write("</svg>\n")


if __name__ == "__main__":
    main()
