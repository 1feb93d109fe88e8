#!/usr/bin/python3
"""Prints the benchmark's table from the JSON lines of tagwalk_bench and
peers.py and the JSON exports of hyperfine.

    table.py --results FILE.jsonl [--results ...] [--whole FILE.json ...] [--machine FILE]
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
    parser.add_argument("--whole", action="append", default=[])
    parser.add_argument("--machine")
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
    whole = {}
    for path in options.whole:
        with open(path) as export:
            for r in json.load(export)["results"]:
                whole[r["command"]] = r
    if whole:
        t = Table(["whole process (hyperfine)", "median", "mean", "± σ", "runs", "x"])
        groups = {}
        for command in whole:
            key = "batch" if len(command.split()) > 3 else "single"
            groups.setdefault(key, []).append(command)
        for key, commands in groups.items():
            base = next((whole[c]["median"] for c in commands if c.split()[0].endswith("tagwalk")), None)
            for c in commands:
                r = whole[c]
                words = c.split()
                label = f"{words[0].split('/')[-1]} {words[1].split('/')[-1]}" if key == "single" else \
                    f"{words[0].split('/')[-1]} <{len(words) - 1} files>"
                t.add(label, duration(r["median"]), duration(r["mean"]), duration(r["stddev"]),
                      len(r["times"]), ratio(r["median"] / base) if base else "-")
        out.append("Whole process: the command-line programs, output discarded.")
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
    for key in ("single", "batch"):
        commands = [c for c in whole if (len(c.split()) > 3) == (key == "batch")]
        tw = next((whole[c]["median"] for c in commands if c.split()[0].endswith("tagwalk")), None)
        dd = next((whole[c]["median"] for c in commands if c.split()[0].endswith("dcmdump")), None)
        if tw and dd:
            check(f"whole process, {'one file' if key == 'single' else 'batch of the real files'}: "
                  f"<= 0.5 x dcmdump", tw / dd, 0.5, f"{tw / dd:.2f} x")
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
