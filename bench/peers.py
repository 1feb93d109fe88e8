#!/usr/bin/python3
"""Times pydicom on the benchmark's cases and writes one JSON line per case,
in the format tagwalk_bench writes.

    peers.py --cases FILE.tsv [--cases ...] --bench tagwalk_bench [--out FILE]
             [--budget SECONDS] [--min-reps N] [--max-reps N] [--only TEXT]...
             [--no-peaks]

Header cases are read with dcmread(stop_before_pixels=True), pixel cases
without it; either way every element's value is fetched, so nothing stays
raw. pydicom reads no single frames, so frame cases are left out. The
million-element cases give the peak resident memory of one walk in a fresh
interpreter. pydicom runs apart from tagwalk_bench's interleaved rounds:
its ratios compare runs made minutes apart.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import pydicom
from pydicom import config
from pydicom.datadict import dictionary_VR

warnings.simplefilter("ignore")
if hasattr(config, "settings") and hasattr(config.settings, "reading_validation_mode"):
    config.settings.reading_validation_mode = config.IGNORE


def walk(dataset):
    count = 0
    for part in (dataset.file_meta if hasattr(dataset, "file_meta") else None, dataset):
        if part is None:
            continue
        for element in part.iterall():
            element.value
            count += 1
    return count


def read(path, header):
    return walk(pydicom.dcmread(path, stop_before_pixels=header, force=True))


def lookups(tags):
    found = 0
    for tag in tags:
        try:
            dictionary_VR(tag)
            found += 1
        except KeyError:
            pass
    return found


def timed(function, budget, min_reps, max_reps):
    seconds = []
    total = 0.0
    while len(seconds) < max_reps and (len(seconds) < min_reps or total < budget):
        start = time.perf_counter()
        function()
        elapsed = time.perf_counter() - start
        seconds.append(elapsed)
        total += elapsed
    return seconds


def manifest(path):
    with open(path) as lines:
        for line in lines:
            if not line.strip() or line.startswith("#"):
                continue
            name, file, pixels, frames, elements, headers, ranges, group = line.rstrip("\n").split("\t")
            yield {
                "case": name, "group": group, "path": file, "pixels": pixels == "1", "frames": frames != "-",
                "elements": int(elements), "headers": int(headers), "ranges": ranges,
            }


def floor_bytes(case):
    if case["ranges"] == "-":
        return os.path.getsize(case["path"])
    return sum(int(r.split(":")[1]) for r in case["ranges"].split(";"))


# The first load of pydicom's dictionary (the module that holds it) and the
# first read of a process, each in a fresh interpreter.
FIRST_DICTIONARY = """
import importlib.machinery, os, time, types, pydicom.config
path = os.path.join(os.path.dirname(pydicom.config.__file__), "_dicom_dict.py")
start = time.perf_counter()
loader = importlib.machinery.SourceFileLoader("dictionary_copy", path)
module = types.ModuleType(loader.name)
module.__file__ = path
loader.exec_module(module)
print(time.perf_counter() - start)
"""
FIRST_READ = """
import sys, time, warnings
warnings.simplefilter("ignore")
start = time.perf_counter()
import pydicom
dataset = pydicom.dcmread(sys.argv[1], stop_before_pixels=True)
for element in dataset.iterall():
    element.value
print(time.perf_counter() - start)
"""


# Peak resident memory of one header walk in a fresh interpreter, before and
# after the walk (KiB): pydicom imported and its dictionary loaded first, so
# the difference is what the walk and its dataset hold.
PEAK = """
import sys, time, warnings
def peak():  # VmHWM starts afresh with the exec; ru_maxrss keeps the parent's
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
warnings.simplefilter("ignore")
import pydicom
from pydicom.datadict import dictionary_VR
dictionary_VR(0x00100010)
before = peak()
start = time.perf_counter()
dataset = pydicom.dcmread(sys.argv[1], stop_before_pixels=True, force=True)
for element in dataset.iterall():
    element.value
seconds = time.perf_counter() - start
print(before, peak(), seconds)
"""


def fresh(script, *arguments):
    done = subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True, text=True)
    return float(done.stdout.strip()) if done.returncode == 0 else None


def line(out, case, seconds, ok=True, note="", visited=0, bytes_=0, file_bytes=0, extra=None):
    out.write(json.dumps({**(extra or {}),
        "case": case["case"], "group": case["group"], "reader": "pydicom",
        "median": statistics.median(seconds) if seconds else None, "min": min(seconds) if seconds else None,
        "reps": len(seconds), "ok": ok, "note": note, "visited": visited, "elements": case["elements"],
        "headers": case["headers"], "bytes": bytes_, "file_bytes": file_bytes,
    }) + "\n")
    out.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", action="append", default=[])
    parser.add_argument("--bench", required=True, help="tagwalk_bench, for the lookup lists")
    parser.add_argument("--out")
    parser.add_argument("--budget", type=float, default=0.3)
    parser.add_argument("--min-reps", type=int, default=5)
    parser.add_argument("--max-reps", type=int, default=300)
    parser.add_argument("--first-load-runs", type=int, default=15)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--no-peaks", action="store_true", help="leave out the peak memory of the million cases")
    options = parser.parse_args()
    out = open(options.out, "w") if options.out else sys.stdout

    def selected(name):
        return not options.only or any(text in name for text in options.only)

    cases = [c for path in options.cases for c in manifest(path)]
    for number, case in enumerate(cases, 1):
        if case["group"] == "dictionary":
            if not selected("dictionary first load"):
                continue
            print(f"[{number}/{len(cases)}] pydicom: fresh interpreters", file=sys.stderr)
            loads = [fresh(FIRST_DICTIONARY) for _ in range(options.first_load_runs)]
            reads = [fresh(FIRST_READ, case["path"]) for _ in range(options.first_load_runs)]
            first = dict(case, case="dictionary first load")
            line(out, first, [s for s in loads if s is not None], note="import of its dictionary module")
            first = dict(case, case="first call of a fresh process")
            line(out, first, [s for s in reads if s is not None], note="import, dcmread and walk")
            continue
        if case["group"] == "million":
            if not selected(case["case"]) or options.no_peaks:
                continue
            # One fresh interpreter: pydicom takes tens of seconds for these.
            print(f"[{number}/{len(cases)}] pydicom: {case['case']}, peak memory", file=sys.stderr)
            done = subprocess.run([sys.executable, "-c", PEAK, case["path"]], capture_output=True, text=True)
            values = done.stdout.split() if done.returncode == 0 else []
            if len(values) != 3:
                line(out, case, [], ok=False, note="the child process failed")
                continue
            entry = dict(case)
            line(out, entry, [float(values[2])], note="one fresh interpreter, time of the walk",
                 extra={"peak_bytes": int(values[1]) * 1024, "base_bytes": int(values[0]) * 1024})
            continue
        if case["frames"] or not selected(case["case"]):
            continue
        print(f"[{number}/{len(cases)}] pydicom: {case['case']}", file=sys.stderr)
        header = not case["pixels"]
        try:
            visited = read(case["path"], header)
        except Exception as error:  # a file pydicom cannot read is a result too
            line(out, case, [], ok=False, note=f"{type(error).__name__}: {error}"[:200])
            continue
        seconds = timed(lambda: read(case["path"], header), options.budget, options.min_reps, options.max_reps)
        line(out, case, seconds, visited=visited, bytes_=floor_bytes(case), file_bytes=os.path.getsize(case["path"]))

    listing = subprocess.run([options.bench, "--child", "lookup-tags"], capture_output=True, text=True, check=True)
    for entry in listing.stdout.splitlines():
        name, tags = entry.split("\t")
        if not selected(name):
            continue
        tags = [int(t, 16) for t in tags.split(",")]
        case = {"case": name, "group": "lookup", "elements": len(tags), "headers": len(tags)}
        seconds = timed(lambda: lookups(tags), options.budget, options.min_reps, options.max_reps)
        line(out, case, seconds, visited=len(tags))


if __name__ == "__main__":
    main()
