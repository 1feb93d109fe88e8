#!/usr/bin/python3
"""Prints the benchmark's table from the JSON lines of tagwalk_bench,
peers.py and whole.py.

    table.py --results FILE.jsonl [--results ...] [--machine FILE] [--commit TEXT]
"""

import argparse
import json
import statistics

READERS = ["tagwalk", "DCMTK", "GDCM", "pydicom", "fread new", "fread warm", "fread THP"]
PEERS = ["DCMTK", "GDCM"]


def duration(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            return f"{value:.3g} {unit}" if value < 100 else f"{value:.0f} {unit}"
    return "-"


def ratio(value):
    return "-" if value is None else f"{value:.2f}x"


def spread(r, inverse=False):
    """The round-by-round ratio of tagwalk's time over this reader's (or its
    inverse): median and interquartile range."""
    if not r or r.get("ratio_median") is None:
        return "-"
    m, lo, hi = r["ratio_median"], r["ratio_q1"], r["ratio_q3"]
    if inverse:
        m, lo, hi = 1 / m, 1 / hi, 1 / lo
    return f"{m:.2f}x ({lo:.2f}-{hi:.2f})"


def size(count):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count} B"


class Table:
    def __init__(self, headings, aligns=None):
        self.headings = headings
        self.rows = []
        self.aligns = aligns or ["<"] + [">"] * (len(headings) - 1)

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def text(self):
        widths = [max(len(str(r[i])) for r in [self.headings] + self.rows) for i in range(len(self.headings))]
        lines = []
        for n, row in enumerate([self.headings] + self.rows):
            lines.append("  ".join(f"{cell:{a}{w}}" for cell, a, w in zip(row, self.aligns, widths)).rstrip())
            if n == 0:
                lines.append("  ".join("-" * w for w in widths))
        return "\n".join(lines)


def load(paths):
    results = {}
    for path in paths:
        with open(path) as lines:
            for line in lines:
                if line.strip():
                    r = json.loads(line)
                    results[(r["group"], r["case"], r["reader"])] = r
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", action="append", default=[])
    parser.add_argument("--machine")
    parser.add_argument("--commit")
    options = parser.parse_args()
    results = load(options.results)

    def get(group, case, reader):
        r = results.get((group, case, reader))
        return r["median"] if r and r["ok"] and r["median"] is not None else None

    def cases(group):
        seen = []
        for (g, c, _reader) in results:
            if g == group and c not in seen:
                seen.append(c)
        return seen

    present = [r for r in READERS if any(k[2] == r for k in results)]
    out = []
    if options.machine:
        with open(options.machine) as machine:
            out.append(machine.read().rstrip())
        out.append("")
    out.append("Medians of each reader's runs, warm page cache; NNx = that reader's time over tagwalk's "
               "(above 1: tagwalk is faster).")
    out.append("tagwalk: a full call through the host (arguments, call, result conversion, outputs destroyed).")
    out.append("fread new: into new pages every run; fread warm: into one page-aligned buffer kept across runs; "
               "fread THP: new 2 MiB-aligned block with MADV_HUGEPAGE.")
    out.append("")

    # Real files: a median over the files of each file's median.
    real = {}
    headings = ["real files (pydicom test data)", "files"]
    for reader in present:
        headings += [reader] + (["x"] if reader != "tagwalk" else [])
    t = Table(headings)
    for group, label in (("real-header", "header walk, pixel flag off"), ("real-pixels", "whole file, pixel flag on")):
        names = cases(group)
        if not names:
            continue
        row = [label, len(names)]
        for reader in present:
            times = [get(group, n, reader) for n in names]
            times = [x for x in times if x is not None]
            row.append(duration(statistics.median(times)) if times else "-")
            if reader != "tagwalk":
                ratios = [get(group, n, reader) / get(group, n, "tagwalk") for n in names
                          if get(group, n, reader) is not None and get(group, n, "tagwalk")]
                row.append(ratio(statistics.median(ratios)) if ratios else "-")
        real[group] = names
        t.add(*row)
    if t.rows:
        out.append("Real files: per reader, the median over the files of its per-file medians; x: the median of "
                   "the per-file ratios.")
        out.append(t.text())
        failed = {}
        for group in real:
            for n in real[group]:
                for reader in present:
                    r = results.get((group, n, reader))
                    if r and not r["ok"]:
                        failed.setdefault(reader, set()).add(n)
        if failed:
            out.append("Files a reader could not read (left out of its median): " + "; ".join(
                f"{reader}: {', '.join(sorted(names))}" for reader, names in failed.items()))
        out.append("")

    # Generated files.
    generated = [g for g in ("header", "pixels-header", "pixels-whole", "pixels-frames")]
    headings = ["generated file", "elements", "bytes read"]
    for reader in present:
        headings += [reader] + (["x"] if reader != "tagwalk" else [])
    t = Table(headings)
    rates = Table(["generated file", "unit"] + present)
    for group in generated:
        for name in cases(group):
            any_result = next(results[k] for k in results if k[0] == group and k[1] == name)
            row = [name, any_result["elements"], size(any_result["bytes"])]
            tagwalk = get(group, name, "tagwalk")
            per_element = group == "header"
            rate_row = [name, "ns/element" if per_element else "MB/s"]
            for reader in present:
                value = get(group, name, reader)
                row.append(duration(value))
                if reader != "tagwalk":
                    row.append(ratio(value / tagwalk) if value is not None and tagwalk else "-")
                if value is None:
                    rate_row.append("-")
                elif per_element:
                    rate_row.append(f"{value / any_result['elements'] * 1e9:.0f}")
                else:
                    rate_row.append(f"{any_result['bytes'] / value / 1e6:.0f}")
            t.add(*row)
            rates.add(*rate_row)
    if t.rows:
        out.append("Generated files (written at run time): header-heavy structured reports, native 512x512x16 "
                   "multi-frame, encapsulated with one fragment a frame.")
        out.append("'header' rows of pixel files walk up to the pixel data; '3 frames' rows read frames first, "
                   "middle and last; bytes read: what the fread rows read.")
        out.append(t.text())
        out.append("")
        out.append("Per element (data elements, sequences included; items and delimiters not counted) and per "
                   "byte (bytes read, as above).")
        out.append(rates.text())
        out.append("")

    # Dictionary.
    t = Table(["dictionary", "unit"] + [r for r in present if not r.startswith("fread")] + ["note (tagwalk)"])
    for group in ("dictionary", "lookup"):
        for name in cases(group):
            row = [name, "per lookup" if group == "lookup" else "per process"]
            for reader in present:
                if reader.startswith("fread"):
                    continue
                value = get(group, name, reader)
                if value is not None and group == "lookup":
                    value /= results[(group, name, reader)]["elements"]
                row.append(duration(value))
            note = results.get((group, name, "tagwalk"), {}).get("note", "")
            row.append(note)
            t.add(*row)
    if t.rows:
        out.append("Dictionary: first load in a fresh process (median over fresh processes) and lookups "
                   "(4096 a run, through each reader's own lookup).")
        out.append(t.text())
        out.append("")

    # Drift over a batch.
    drift = cases("drift")
    if drift:
        readers = [r for r in present if any(("drift", c, r) in results for c in drift)]
        headings = ["header walk, 120 calls in a fresh process"]
        for reader in readers:
            headings += [f"{reader} 1-20", "101-120", "x"]
        t = Table(headings)
        for name in [c for c in drift if "calls 1-20" in c]:
            base = name.split(",")[0]
            later = next((c for c in drift if c.startswith(base + ",") and "101-120" in c), None)
            row = [base]
            for reader in readers:
                a, b = get("drift", name, reader), get("drift", later, reader) if later else None
                row += [duration(a), duration(b), ratio(b / a) if a and b else "-"]
            t.add(*row)
        out.append("Drift: medians of the first 20 and of the last 20 of 120 header walks of one file in a fresh "
                   "process; x: last over first.")
        out.append(t.text())
        out.append("")

    # Whole processes.
    whole = cases("whole")
    if whole:
        t = Table(["whole process (interleaved rounds)", "program", "median", "min", "runs", "peak RSS",
                   "x (median, IQR)"])
        for name in whole:
            for reader in ("tagwalk", "dcmdump", "gdcmdump"):
                r = results.get(("whole", name, reader))
                if not r:
                    continue
                t.add(name, reader, duration(r["median"]) if r["ok"] else "fails", duration(r["min"]),
                      r["reps"], size(int(r["peak_bytes"])) if r.get("peak_bytes") else "-",
                      spread(results.get(("whole", name, reader)), inverse=True))
        out.append("Whole process: the command-line programs, output discarded; x: that program's time over "
                   "tagwalk's, from the rounds.")
        out.append(t.text())
        out.append("")

    # Targets.
    t = Table(["target", "measured", "met"], ["<", "<", "<"])

    def check(label, value, limit, text):
        if value is None:
            t.add(label, "not measured", "-")
        else:
            t.add(label, text, "yes" if value <= limit else "no")

    if "real-header" in real:
        ratios = []
        for n in real["real-header"]:
            peers = [get("real-header", n, p) for p in PEERS if get("real-header", n, p) is not None]
            if peers and get("real-header", n, "tagwalk"):
                ratios.append(get("real-header", n, "tagwalk") / min(peers))
        if ratios:
            m = statistics.median(ratios)
            check("real files, header walk: <= 0.5 x faster peer (median per file)", m, 0.5, f"{m:.2f} x")
    for size_name in ("20k", "80k"):
        ex, im = f"header-explicit-{size_name}", f"header-implicit-{size_name}"
        tw = get("header", ex, "tagwalk")
        peers = [get("header", ex, p) for p in PEERS if get("header", ex, p) is not None]
        if tw and peers:
            elements = results[("header", ex, "tagwalk")]["elements"]
            check(f"{ex}: <= 0.5 x faster peer", tw / min(peers), 0.5,
                  f"{tw / min(peers):.2f} x ({tw / elements * 1e9:.0f} ns/element, peer "
                  f"{min(peers) / elements * 1e9:.0f})")
        ti = get("header", im, "tagwalk")
        fresh_ex = get("drift", f"{ex}, calls 1-20 of a fresh process", "tagwalk")
        fresh_im = get("drift", f"{im}, calls 1-20 of a fresh process", "tagwalk")
        if fresh_ex and fresh_im:
            check(f"{im}: <= 1.2 x explicit (fresh processes)", fresh_im / fresh_ex, 1.2,
                  f"{fresh_im / fresh_ex:.2f} x" + (f" (in this run's order: {ti / tw:.2f} x)" if tw and ti else ""))
        elif tw and ti:
            check(f"{im}: <= 1.2 x explicit", ti / tw, 1.2, f"{ti / tw:.2f} x")
    for name in [n for n in cases("pixels-whole")]:
        tw = get("pixels-whole", name, "tagwalk")
        dcmtk = get("pixels-whole", name, "DCMTK")
        floor = get("pixels-whole", name, "fread new")
        if tw and dcmtk:
            check(f"{name}: no slower than DCMTK", tw / dcmtk, 1.0, f"{tw / dcmtk:.2f} x DCMTK")
        if tw and floor:
            check(f"{name}: <= 1.2 x fread new", tw / floor, 1.2, f"{tw / floor:.2f} x")
    for name in cases("pixels-frames"):
        tw = get("pixels-frames", name, "tagwalk")
        header = get("pixels-header", name.replace(" 3 frames", " header"), "tagwalk")
        floors = [get("pixels-frames", name, r) for r in ("fread new", "fread warm")]
        floors = [f for f in floors if f is not None]
        if tw and header and floors:
            floor = min(floors)
            check(f"{name}: <= 1.2 x (fread of the frames + header walk)", tw / (floor + header), 1.2,
                  f"{tw / (floor + header):.2f} x (the faster fread, {duration(floor)}, + {duration(header)})")
    first = get("dictionary", "dictionary first load", "tagwalk")
    check("dictionary first load < 5 ms", first, 0.005, duration(first) if first else "")
    for name in whole:
        tw, dd = get("whole", name, "tagwalk"), get("whole", name, "dcmdump")
        if tw and dd:
            check(f"whole process, {name}: <= 0.5 x dcmdump", tw / dd, 0.5, f"{tw / dd:.2f} x")
    pairs = [("header", "header-explicit-20k", "header-explicit-80k"),
             ("header", "header-implicit-20k", "header-implicit-80k"),
             ("pixels-whole", "native-78MB whole", "native-157MB whole"),
             ("pixels-whole", "encap-500 whole", "encap-1000 whole")]
    for group, small, large in pairs:
        a, b = get(group, small, "tagwalk"), get(group, large, "tagwalk")
        if a and b:
            unit = "elements" if group == "header" else "bytes"
            ra = a / results[(group, small, "tagwalk")][unit if unit == "elements" else "bytes"]
            rb = b / results[(group, large, "tagwalk")][unit if unit == "elements" else "bytes"]
            check(f"linear: {large} per {unit[:-1]} within 1.25 x of {small}", rb / ra, 1.25,
                  f"{rb / ra:.2f} x")
    out.append("Targets (issue 7), from the medians above.")
    out.append(t.text())
    out.append("")

    # Peak memory of the million cases, fresh processes.
    million = cases("million")

    def per_element(name, reader):
        r = results.get(("million", name, reader))
        if not r or not r["ok"] or not r.get("peak_bytes"):
            return None
        return (r["peak_bytes"] - r["base_bytes"]) / (1e6 if name.startswith("items") else r["elements"])

    if million:
        peak_readers = [r for r in ("tagwalk", "DCMTK", "GDCM", "pydicom") if r in present]
        t = Table(["peak resident memory, fresh processes", "unit"] + peak_readers)
        for name in million:
            unit = "B/item" if name.startswith("items") else "B/element"
            t.add(name, unit, *[f"{per_element(name, r):.0f}" if per_element(name, r) is not None else "-"
                                for r in peak_readers])
            t.add("", "peak", *[size(int(results[("million", name, r)]["peak_bytes"]))
                                if per_element(name, r) is not None else "-" for r in peak_readers])
        out.append("Peak resident memory of one header walk in a fresh process (median of 3; pydicom 1): "
                   "the peak minus that of the process before the walk (reader made, libraries loaded), over the "
                   "elements (items for items-1M); the whole peak below it.")
        out.append(t.text())
        out.append("")

    # The table of issue 13: each row with its goal.
    t = Table(["case", "tagwalk", "best peer", "ratio (median, IQR)", "goal", "met"], ["<"] * 6)

    def best_peer(group, name, peers=PEERS):
        found = [(get(group, name, p), p) for p in peers if get(group, name, p) is not None]
        return min(found) if found else (None, None)

    def met(value, limit):
        return "-" if value is None else ("yes" if value <= limit else "no")

    for name, label in (("elements-1M", "peak memory, 1M short elements"), ("items-1M", "peak memory, 1M items")):
        tw = per_element(name, "tagwalk")
        peers = [(per_element(name, p), p) for p in ("GDCM", "DCMTK", "pydicom") if per_element(name, p)]
        if tw is None or not peers:
            continue
        unit = "item" if name.startswith("items") else "element"
        gdcm = per_element(name, "GDCM")
        best = min(peers)
        t.add(f"{label} ({size(results[('million', name, 'tagwalk')]['file_bytes'])})",
              f"{tw:.0f} B/{unit} ({size(int(results[('million', name, 'tagwalk')]['peak_bytes']))})",
              ", ".join(f"{p} {v:.0f} B" for v, p in sorted(peers)),
              f"{tw / best[0]:.2f}x {best[1]}", "<= 1.0x GDCM" + (f" (<= {gdcm:.0f} B)" if gdcm else ""),
              met(tw / gdcm if gdcm else None, 1.0))
    if "real-header" in real:
        ratios, mine, theirs = [], [], []
        for n in real["real-header"]:
            value, peer = best_peer("real-header", n)
            if value is None or get("real-header", n, "tagwalk") is None:
                continue
            ratios.append(results[("real-header", n, peer)]["ratio_median"])
            mine.append(get("real-header", n, "tagwalk"))
            theirs.append(value)
        if ratios:
            m = statistics.median(ratios)
            q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [m, m, m]
            t.add("header walk, pydicom's test files (in-process)",
                  f"{duration(statistics.median(mine))} a file (median)",
                  f"{duration(statistics.median(theirs))} (faster peer per file)",
                  f"{m:.2f}x ({q[0]:.2f}-{q[2]:.2f} over files)", "<= 0.5x", met(m, 0.5))
    for size_name in ("20k", "80k"):
        for mode in ("explicit", "implicit"):
            name = f"header-{mode}-{size_name}"
            tw = get("header", name, "tagwalk")
            value, peer = best_peer("header", name)
            if tw is None or value is None:
                continue
            elements = results[("header", name, "tagwalk")]["elements"]
            r = results[("header", name, peer)]
            goal, ok = "<= 0.5x (<= 250 ns)", r["ratio_median"] <= 0.5
            if size_name == "80k":
                small = get("header", name.replace("80k", "20k"), "tagwalk")
                growth = (tw / elements) / (small / results[("header", name.replace("80k", "20k"), "tagwalk")]
                                            ["elements"]) if small else None
                goal = "<= 0.5x, no growth from 20k" + (f" (growth {growth:.2f}x)" if growth else "")
                ok = ok and growth is not None and growth <= 1.05
            t.add(f"{name} elements", f"{tw / elements * 1e9:.0f} ns an element",
                  f"{peer} {value / elements * 1e9:.0f} ns", spread(r), goal, "yes" if ok else "no")
    name = "encap-1000 3 frames"
    tw = get("pixels-frames", name, "tagwalk")
    dcmtk = results.get(("pixels-frames", name, "DCMTK"))
    if tw and dcmtk and dcmtk["ok"]:
        plain = get("pixels-frames", name, "fread warm")
        t.add("encapsulated, 3 frames of 1,000 fragments", duration(tw) +
              (f" ({tw / plain:.0f}x a plain read of the frames)" if plain else ""),
              f"DCMTK {duration(dcmtk['median'])}", spread(dcmtk), "<= 0.3x DCMTK",
              met(dcmtk["ratio_median"], 0.3))
    for name, label in (("tree of elements-1M", "whole process, tree of the 1M-element file"),
                        ("tree of header-explicit-20k", "whole process, tree of the 20k file")):
        tw = get("whole", name, "tagwalk")
        g = results.get(("whole", name, "gdcmdump"))
        if tw and g and g["ok"]:
            t.add(label, duration(tw), f"gdcmdump {duration(g['median'])}", spread(g), "<= 0.5x",
                  met(g["ratio_median"], 0.5))
    # Files that declare values longer than what is left of them (or that
    # are read raw after a deflated transfer syntax, where lengths are noise).
    past_files = ["UN_sequence.dcm", "nested_priv_SQ.dcm", "meta_missing_tsyntax.dcm", "image_dfl.dcm"]
    if "real-header" in real:
        rows = []
        for n in past_files:
            value, peer = best_peer("real-header", n)
            if value is not None and get("real-header", n, "tagwalk") is not None:
                rows.append((n, get("real-header", n, "tagwalk"), peer, results[("real-header", n, peer)]))
        if rows:
            ratios = [r["ratio_median"] for *_rest, r in rows]
            t.add("values declared past the end of the file (" + ", ".join(n[:-4] for n, *_rest in rows) + ")",
                  ", ".join(duration(mine) for _n, mine, *_rest in rows),
                  ", ".join(f"{peer} {duration(r['median'])}" for _n, _mine, peer, r in rows),
                  f"{min(ratios):.2f}-{max(ratios):.2f}x (per file, against its faster peer)", "<= 0.5x",
                  met(max(ratios), 0.5))
    if t.rows:
        out.append("Issue 13, side by side" + (f" (tagwalk {options.commit})" if options.commit else "") +
                   ": ratio = tagwalk's time (or bytes) over the peer's, median of the interleaved rounds and "
                   "the interquartile range of the round ratios.")
        out.append(t.text())
        out.append("")

    # The table of issue 23: each row with its goal.
    t = Table(["case", "tagwalk", "peer", "ratio (median, IQR)", "goal", "met"], ["<"] * 6)
    name = "elements-1M"
    tw = get("large", name, "tagwalk")
    small = get("header", "header-explicit-20k", "tagwalk")
    if tw:
        elements = results[("large", name, "tagwalk")]["elements"]
        per = tw / elements
        g = results.get(("large", name, "GDCM"))
        if small:
            per_small = small / results[("header", "header-explicit-20k", "tagwalk")]["elements"]
            t.add("1M flat elements (in-process, call after call), per element against the 20k explicit walk",
                  f"{per * 1e9:.0f} ns an element", f"20k explicit {per_small * 1e9:.0f} ns",
                  f"{per / per_small:.2f}x", "<= 1.1x", met(per / per_small, 1.1))
        if g and g["ok"]:
            t.add("1M flat elements (in-process, call after call)", duration(tw),
                  f"GDCM {duration(g['median'])}", spread(g), "<= 0.4x GDCM", met(g["ratio_median"], 0.4))
    a, b = get("header", "header-explicit-20k", "tagwalk"), get("header", "header-explicit-80k", "tagwalk")
    if a and b:
        growth = (b / results[("header", "header-explicit-80k", "tagwalk")]["elements"]) / (
            a / results[("header", "header-explicit-20k", "tagwalk")]["elements"])
        t.add("20k -> 80k explicit, per element", f"{b / results[('header', 'header-explicit-80k', 'tagwalk')]['elements'] * 1e9:.0f} ns at 80k",
              f"{a / results[('header', 'header-explicit-20k', 'tagwalk')]['elements'] * 1e9:.0f} ns at 20k",
              f"growth {growth:.2f}x", "<= 1.05x", met(growth, 1.05))
    name = "waveform_ecg.dcm"
    tw = get("real-header", name, "tagwalk")
    g = results.get(("real-header", name, "GDCM"))
    if tw and g and g["ok"]:
        t.add("item-heavy file (waveform_ecg.dcm, header walk)", duration(tw), f"GDCM {duration(g['median'])}",
              spread(g), "<= 0.5x GDCM", met(g["ratio_median"], 0.5))
    for name, label in (("elements-1M", "peak memory, 1M short elements"), ("items-1M", "peak memory, 1M items")):
        tw, gdcm = per_element(name, "tagwalk"), per_element(name, "GDCM")
        if tw is None or gdcm is None:
            continue
        unit = "item" if name.startswith("items") else "element"
        t.add(label, f"{tw:.0f} B/{unit}", f"GDCM {gdcm:.0f} B", f"{tw / gdcm:.2f}x", "<= 1.0x GDCM (next 0.5x)",
              met(tw / gdcm, 1.0))
    name = "encap-1000 3 frames"
    tw = get("pixels-frames", name, "tagwalk")
    dcmtk = results.get(("pixels-frames", name, "DCMTK"))
    if tw and dcmtk and dcmtk["ok"]:
        plain = get("pixels-frames", name, "fread warm")
        t.add("encapsulated, 3 of 1,000 frames", duration(tw) +
              (f" ({tw / plain:.0f}x a warm read of those bytes)" if plain else ""),
              f"DCMTK {duration(dcmtk['median'])}", spread(dcmtk), "<= 0.3x DCMTK", met(dcmtk["ratio_median"], 0.3))
    if "real-header" in real:
        for reader, label, goal in (("fread new", "fresh pages", 2.0), ("fread warm", "warm", None)):
            ratios = [get("real-header", n, "tagwalk") / get("real-header", n, reader) for n in real["real-header"]
                      if get("real-header", n, "tagwalk") and get("real-header", n, reader)]
            if ratios:
                m = statistics.median(ratios)
                t.add(f"header walk vs a plain read of the same bytes ({label}), median over pydicom's files",
                      f"{m:.2f}x", reader, "-", "<= 2x" if goal else "-", met(m, goal) if goal else "-")
    for name, label in (("tree of header-explicit-20k", "CLI tree of the 20k file"),
                        ("tree of elements-1M", "CLI tree of the 1M-element file")):
        tw = get("whole", name, "tagwalk")
        g = results.get(("whole", name, "gdcmdump"))
        if tw and g and g["ok"]:
            t.add(label, duration(tw), f"gdcmdump {duration(g['median'])}", spread(g), "<= 0.4x",
                  met(g["ratio_median"], 0.4))
    # The index on a started local cluster, each worker on a processor of its own (bench/index_bench.py).
    index = {r["workers"]: r for (g, _, reader), r in results.items() if g == "index" and reader == "tagwalk"}
    one, peer = index.get(1), results.get(("index", "1 workers", "pydicom"))
    if one and peer:
        r = one["files_per_s"] / peer["files_per_s"]
        t.add(f"index, one worker vs a pydicom worker ({one['files']:,} files)", f"{one['files_per_s']:,.0f} files/s",
              f"pydicom {peer['files_per_s']:,.0f} files/s", f"{r:.1f}x", ">= 20x", "yes" if r >= 20 else "no")
    most = max(index) if index else 1
    if one and most > 1:
        r = index[most]["files_per_s"] / one["files_per_s"]
        pinned = "" if index[most].get("pinned") else ", not pinned"
        t.add(f"index, 1 -> {most} workers ({one['files']:,} files{pinned})", f"{index[most]['files_per_s']:,.0f} files/s",
              "-", f"{r:.2f}x", ">= 6x at 8", ("yes" if r >= 6 else "no") if most == 8 else "- (needs 9 processors)")
    # Python: tagwalk.read against pydicom in one process (bench/python_bench.py --headers-out). The
    # generated headers' goals are the ratios at 0c2246b, before the package stood on the view (the
    # median of two runs of bench/python_bench.py --compare).
    for case, label, goal in (
            ("pydicom's files", "Python tagwalk.read vs pydicom.dcmread(stop_before_pixels=True), median over "
                                "pydicom's files", 0.05),
            ("header-explicit-20k", "Python read of header-explicit-20k vs pydicom, no slower than before the view",
             0.057),
            ("header-implicit-20k", "Python read of header-implicit-20k vs pydicom, no slower than before the view",
             0.068),
            ("header-explicit-80k", "Python read of header-explicit-80k vs pydicom, no slower than before the view",
             0.057),
            ("header-implicit-80k", "Python read of header-implicit-80k vs pydicom, no slower than before the view",
             0.067)):
        r = results.get(("python", case, "tagwalk.read"))
        if r and r["ok"]:
            t.add(label, duration(r["median"]), f"pydicom {duration(r['peer_median'])}",
                  f"{r['ratio_median']:.3f}x", f"<= {goal}x" + ("" if case == "pydicom's files" else " (0c2246b)"),
                  met(r["ratio_median"], goal))
    if t.rows:
        out.append("Issue 23, side by side" + (f" (tagwalk {options.commit})" if options.commit else "") +
                   ": as above. The Python rows come from bench/python_bench.py --headers-out; the index rows "
                   "from bench/index_bench.py (a started local cluster, the client on the first processor and "
                   "each worker on one of the rest).")
        out.append(t.text())
        out.append("")

    # Real files, one by one.
    if real:
        headings = ["file", "bytes"]
        groups = [g for g in ("real-header", "real-pixels") if g in real]
        for g in groups:
            tag = "hdr" if g == "real-header" else "pix"
            headings += [f"{tag} {r}" for r in present if r not in ("fread warm", "fread THP")]
        t = Table(headings)
        names = sorted(set(n for g in groups for n in real[g]))
        for n in names:
            any_result = next(results[k] for k in results if k[1] == n and k[0] in groups)
            row = [n, size(any_result["file_bytes"])]
            for g in groups:
                for reader in present:
                    if reader in ("fread warm", "fread THP"):
                        continue
                    r = results.get((g, n, reader))
                    row.append("-" if r is None else (duration(r["median"]) if r["ok"] else "fails"))
            t.add(*row)
        out.append("Real files, one by one (hdr: pixel flag off; pix: pixel flag on).")
        out.append(t.text())

    print("\n".join(out))


if __name__ == "__main__":
    main()
