#!/usr/bin/python3
"""Draws the side-by-side ratios of a benchmark run as a bar chart: for each
case, each peer's time over tagwalk's (above 1: tagwalk is faster), on a
logarithmic axis. Reads the same JSON lines as table.py.

    chart.py --results FILE.jsonl [--results ...] --out FILE.png [--commit TEXT]
"""

import argparse
import statistics

import matplotlib

matplotlib.use("Agg")  # no display: a file only
import matplotlib.pyplot as plt  # noqa: E402

from table import load  # noqa: E402

PEERS = ["DCMTK", "GDCM", "pydicom"]
COLOURS = {"DCMTK": "#4477aa", "GDCM": "#66ccee", "pydicom": "#ccbb44"}
# Groups in the order of the table, with the label of their bars.
GROUPS = [
    ("real-header", "pydicom's test files, header walk (median file)"),
    ("real-pixels", "pydicom's test files, whole file (median file)"),
    ("header", None),
    ("pixels-header", None),
    ("pixels-whole", None),
    ("pixels-frames", None),
]


def ratios(results):
    """[(label, {peer: ratio})] in table order."""
    def median(group, case, reader):
        r = results.get((group, case, reader))
        return r["median"] if r and r["ok"] and r["median"] else None

    rows = []
    for group, label in GROUPS:
        cases = []
        for (g, c, _reader) in results:
            if g == group and c not in cases:
                cases.append(c)
        if not cases:
            continue
        if label:  # one bar group: the median of the per-file ratios
            row = {}
            for peer in PEERS:
                per_file = [median(group, c, peer) / median(group, c, "tagwalk") for c in cases
                            if median(group, c, peer) and median(group, c, "tagwalk")]
                if per_file:
                    row[peer] = statistics.median(per_file)
            rows.append((label, row))
            continue
        for case in cases:
            tagwalk = median(group, case, "tagwalk")
            row = {p: median(group, case, p) / tagwalk for p in PEERS if tagwalk and median(group, case, p)}
            if row:
                rows.append((f"{case} ({group})", row))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", action="append", default=[])
    parser.add_argument("--out", required=True)
    parser.add_argument("--commit")
    options = parser.parse_args()
    rows = ratios(load(options.results))
    if not rows:
        raise SystemExit("chart.py: no case has both tagwalk and a peer")

    height = 0.8 / len(PEERS)
    figure, axes = plt.subplots(figsize=(9, 0.45 * len(rows) + 1.5))
    for n, peer in enumerate(PEERS):
        ys = [i + (n - (len(PEERS) - 1) / 2) * height for i in range(len(rows))]
        values = [row.get(peer) for _label, row in rows]
        # Bars grow from 1 (as fast as tagwalk): right when the peer is
        # slower, left when it is faster.
        axes.barh([y for y, v in zip(ys, values) if v], [v - 1 for v in values if v], left=1, height=height,
                  color=COLOURS[peer], label=peer)
    axes.set_xscale("log")
    every = [v for _label, row in rows for v in row.values()]
    axes.set_xlim(min(min(every), 1) / 1.3, max(every) * 1.3)
    axes.axvline(1, color="black", linewidth=0.8)
    axes.set_yticks(range(len(rows)))
    axes.set_yticklabels([label for label, _row in rows], fontsize=8)
    axes.invert_yaxis()
    axes.set_xlabel("peer's time over tagwalk's (log scale; above 1: tagwalk is faster)")
    title = "Side by side: time ratios to tagwalk"
    if options.commit:
        title += f" (tagwalk {options.commit})"
    axes.set_title(title, fontsize=10)
    axes.legend(loc="lower right", fontsize=8)
    axes.grid(axis="x", which="both", linewidth=0.3)
    figure.tight_layout()
    figure.savefig(options.out, dpi=100)


if __name__ == "__main__":
    main()
