#!/usr/bin/python3
"""Times the command-line programs as whole processes, output discarded, in
interleaved rounds, and writes one JSON line per case and program in the
format tagwalk_bench writes (group "whole").

    whole.py --case NAME FILE... [--case ...] --tagwalk PATH [--budget SECONDS]
             [--min-rounds N] [--max-rounds N] [--out FILE]

Each round runs every program once on the case (tagwalk, dcmdump, and
gdcmdump for single files), the first program of a round rotating, so that
the ratios of one round compare runs made moments apart. Each program runs
once untimed first; a case whose first runs take more than a second in all
gets 3 rounds at least, the others --min-rounds. Besides the time, each run's
peak resident memory (wait4's ru_maxrss) is kept: Linux carries the peak of
the forking interpreter into it, so figures near this script's own size
(about 13 MB) only say the program stayed below that.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(command):
    """Seconds and peak resident bytes of one run, or None when it failed."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _pid, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    # dcmdump and gdcmdump exit non-zero on files they find fault with, and
    # still print what they read.
    if os.WIFSIGNALED(status):
        return None
    return seconds, usage.ru_maxrss * 1024


def quantile(values, q):
    values = sorted(values)
    at = q * (len(values) - 1)
    low = int(at)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (at - low)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", nargs="+", action="append", default=[], metavar=("NAME", "FILE"))
    parser.add_argument("--tagwalk", required=True)
    parser.add_argument("--budget", type=float, default=1.0, help="seconds per case and program")
    parser.add_argument("--min-rounds", type=int, default=10)
    parser.add_argument("--max-rounds", type=int, default=60)
    parser.add_argument("--out")
    options = parser.parse_args()
    out = open(options.out, "w") if options.out else sys.stdout

    for name, *files in options.case:
        programs = [("tagwalk", [options.tagwalk])]
        if shutil.which("dcmdump"):
            programs.append(("dcmdump", ["dcmdump"]))
        if len(files) == 1 and shutil.which("gdcmdump"):
            programs.append(("gdcmdump", ["gdcmdump"]))
        print(f"whole: {name}", file=sys.stderr)
        start = time.perf_counter()
        ok = [run(command + files) is not None for _label, command in programs]
        # A case whose programs take seconds gets the fewest rounds.
        least = options.min_rounds if time.perf_counter() - start < 1.0 else 3
        times = [[] for _ in programs]
        peaks = [[] for _ in programs]
        total = 0.0
        rounds = 0
        while rounds < options.max_rounds and (rounds < least or
                                               total < options.budget * len(programs)):
            for k in range(len(programs)):
                p = (k + rounds) % len(programs)
                result = run(programs[p][1] + files) if ok[p] else None
                if result is None:
                    ok[p] = False
                    continue
                times[p].append(result[0])
                peaks[p].append(result[1])
                total += result[0]
            rounds += 1
        for p, (label, _command) in enumerate(programs):
            line = {
                "case": name, "group": "whole", "reader": label, "ok": ok[p] and bool(times[p]),
                "median": statistics.median(times[p]) if ok[p] and times[p] else None,
                "min": min(times[p]) if ok[p] and times[p] else None, "reps": len(times[p]),
                "note": f"{len(files)} files" if len(files) > 1 else "", "visited": 0, "elements": 0,
                "headers": 0, "bytes": 0, "file_bytes": sum(os.path.getsize(f) for f in files),
                "peak_bytes": statistics.median(peaks[p]) if peaks[p] else None,
            }
            if p != 0 and line["ok"] and ok[0] and len(times[0]) == len(times[p]):
                ratios = [a / b for a, b in zip(times[0], times[p])]
                line.update(ratio_median=statistics.median(ratios), ratio_q1=quantile(ratios, 0.25),
                            ratio_q3=quantile(ratios, 0.75))
            out.write(json.dumps(line) + "\n")
            out.flush()


if __name__ == "__main__":
    main()
