#!/usr/bin/python3
"""Benchmark of the Python host (tagwalk's package) against pydicom and numpy.fromfile.

    /usr/bin/python3 bench/python_bench.py --build build/bench [--budget 0.05] [--generated DIR]
    /usr/bin/python3 bench/python_bench.py --build AFTER --compare BEFORE [--rounds 5] [--budget 0.05]
    /usr/bin/python3 bench/python_bench.py --build BUILD --headers-out FILE --generated DIR [--budget 0.05]

Cases, each reader timed in interleaved rounds in this one process (medians):
  - header walk per file, every file of pydicom's test data: tagwalk.read(path)
    and tagwalk.call(...) against pydicom.dcmread(path, stop_before_pixels=True);
    beside them the same module call through the C++ host (tagwalk_bench, a
    separate process run just before): what the module costs without Python;
  - native frames into NumPy (the generated 78 MB and 157 MB files):
    tagwalk.frames(tagwalk.read(path, pixels=True)) against numpy.fromfile of
    the same bytes into a fresh buffer, and against dcmread(path).pixel_array;
    three frames by number against fromfile of those three frames;
  - peak resident memory (VmHWM) of a fresh process that reads the 157 MB file
    and makes its frames, beside the same process without the read.
Generated files come from the bench generator (tagwalk_bench_generate).

With --compare, only tagwalk.read against pydicom on pydicom's test files
and the generated 20k and 80k header files, for two builds of the package:
each round runs a fresh process per build, one after the other, and each
process times read and dcmread in interleaved rounds of its own; the table
gives the median over the rounds of each file's median.

With --headers-out (what bench/run runs), only tagwalk.read against pydicom
in this one process, on pydicom's test files and the generated header files
of DIR, written to FILE as JSON lines for bench/table.py: each generated
file, and the median over pydicom's files of the per-file medians and ratios.
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build tree with python/ and bench/tagwalk_bench_generate")
    parser.add_argument("--budget", type=float, default=0.05, help="seconds per case and reader (at least 5 runs)")
    parser.add_argument("--generated", help="a directory the generator already wrote")
    parser.add_argument("--compare", help="another build (the one before): read before and after, nothing else")
    parser.add_argument("--rounds", type=int, default=5, help="with --compare: processes per build")
    parser.add_argument("--headers-out", help="read against pydicom on the header files only, as JSON lines here")
    parser.add_argument("--worker", nargs="*", help=argparse.SUPPRESS)
    return parser.parse_args()


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def interleaved(readers, budget, minimum=5):
    """Median seconds of each reader, run in turn round after round."""
    times = {name: [] for name in readers}
    for function in readers.values():
        function()  # warm: page cache, dictionary, imports
    spent = 0.0
    while min(len(t) for t in times.values()) < minimum or spent < budget * len(readers):
        for name, function in readers.items():
            seconds = timed(function)
            times[name].append(seconds)
            spent += seconds
        if min(len(t) for t in times.values()) >= 2000:
            break
    return {name: statistics.median(t) for name, t in times.items()}


def human(seconds):
    if seconds < 1e-3:
        return "%.1f µs" % (seconds * 1e6)
    if seconds < 1:
        return "%.2f ms" % (seconds * 1e3)
    return "%.2f s" % seconds


def peak_process(code, env):
    """VmHWM in bytes of a fresh interpreter running `code`."""
    script = code + "\nprint([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1])"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    return int(done.stdout.split()[-1]) * 1024


def header_files(build, directory):
    """pydicom's test files both readers read, then the generated header files."""
    import pydicom
    base = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    files = sorted(glob.glob(os.path.join(base, "**", "*.dcm"), recursive=True))
    generated = [os.path.join(directory, "header-%s-%s.dcm" % (syntax, size))
                 for size in ("20k", "80k") for syntax in ("explicit", "implicit")]
    return files, generated


def against_pydicom(build, budget, paths):
    """{path: [read seconds, dcmread seconds]}, medians of interleaved rounds, in this process;
    a file one of them cannot read has no ratio and is left out."""
    sys.path.insert(0, os.path.join(build, "python"))
    import pydicom
    import tagwalk
    warnings.simplefilter("ignore")
    out = {}
    for path in paths:
        try:
            tagwalk.read(path)
            pydicom.dcmread(path, stop_before_pixels=True)
        except Exception:
            continue
        medians = interleaved({"read": lambda: tagwalk.read(path),
                               "pydicom": lambda: pydicom.dcmread(path, stop_before_pixels=True)}, budget)
        out[path] = [medians["read"], medians["pydicom"]]
    return out


def worker(build, budget, paths):
    """One process of --compare: against_pydicom's figures as JSON on stdout."""
    print(json.dumps(against_pydicom(build, budget, paths)))


def compare(options):
    builds = {"before": os.path.abspath(options.compare), "after": os.path.abspath(options.build)}
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run([os.path.join(builds["after"], "bench", "tagwalk_bench_generate"), directory], check=True,
                       stdout=subprocess.DEVNULL)
        files, generated = header_files(builds["after"], directory)
        runs = {name: [] for name in builds}
        for _ in range(options.rounds):
            for name, build in builds.items():
                done = subprocess.run([sys.executable, os.path.abspath(__file__), "--build", build, "--budget",
                                       str(options.budget), "--worker"] + files + generated,
                                      capture_output=True, text=True, check=True)
                runs[name].append(json.loads(done.stdout.splitlines()[-1]))
    def median_of(name, path, which):
        return statistics.median(run[path][which] for run in runs[name] if path in run)
    common = [p for p in files + generated if all(p in run for name in builds for run in runs[name])]
    print("tagwalk.read before and after, %d rounds of a fresh process per build (medians of per-file medians);"
          " x: ratio to pydicom.dcmread(stop_before_pixels=True) in the same process" % options.rounds)
    print("%-34s %10s %8s %10s %8s %8s" % ("file", "before", "x", "after", "x", "after/before"))
    ratios = {name: [] for name in builds}
    for path in common:
        row = {}
        for name in builds:
            read, theirs = median_of(name, path, 0), median_of(name, path, 1)
            row[name] = (read, read / theirs)
            if path in files:
                ratios[name].append(read / theirs)
        if path in generated:
            print("%-34s %10s %7.3fx %10s %7.3fx %7.2f" % (os.path.basename(path), human(row["before"][0]),
                                                         row["before"][1], human(row["after"][0]), row["after"][1],
                                                         row["after"][0] / row["before"][0]))
    pydicom_files = [p for p in common if p in files]
    before = statistics.median(median_of("before", p, 0) for p in pydicom_files)
    after = statistics.median(median_of("after", p, 0) for p in pydicom_files)
    print("%-34s %10s %7.3fx %10s %7.3fx %7.2f" % (
        "%d pydicom test files (median)" % len(pydicom_files), human(before), statistics.median(ratios["before"]),
        human(after), statistics.median(ratios["after"]),
        statistics.median(median_of("after", p, 0) / median_of("before", p, 0) for p in pydicom_files)))
    print("builds: before %s, after %s" % (builds["before"], builds["after"]))


def headers(options):
    """The Python rows of bench/run's table, as JSON lines."""
    build = os.path.abspath(options.build)
    files, generated = header_files(build, options.generated)
    timed_files = {path: tuple(pair) for path, pair in against_pydicom(build, options.budget, files + generated).items()}
    rows = [(os.path.basename(p).rsplit(".", 1)[0], [timed_files[p]]) for p in generated if p in timed_files]
    rows.append(("pydicom's files", [timed_files[p] for p in files if p in timed_files]))
    with open(options.headers_out, "w") as out:
        for case, pairs in rows:
            if not pairs:
                continue
            out.write(json.dumps({
                "group": "python", "case": case, "reader": "tagwalk.read", "ok": True, "files": len(pairs),
                "median": statistics.median(p[0] for p in pairs),
                "peer_median": statistics.median(p[1] for p in pairs),
                "ratio_median": statistics.median(p[0] / p[1] for p in pairs)}) + "\n")


def main():
    options = parse()
    if options.worker is not None:
        return worker(os.path.abspath(options.build), options.budget, options.worker)
    if options.headers_out:
        return headers(options)
    if options.compare:
        return compare(options)
    build = os.path.abspath(options.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import pydicom
    import tagwalk

    warnings.simplefilter("ignore")
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    print("tagwalk %s, Python %s, NumPy %s, pydicom %s" % (commit, sys.version.split()[0], np.__version__,
                                                         pydicom.__version__))

    # The same calls through the C++ host, for what the module costs without
    # Python (a separate process, run just before).
    base = os.path.join(os.path.dirname(pydicom.__file__), "data")
    native_host = {}
    with tempfile.TemporaryDirectory() as listing:
        subprocess.run([os.path.join(build, "bench", "tagwalk_bench_generate"), listing,
                        os.path.join(base, "test_files")], check=True, stdout=subprocess.DEVNULL)
        done = subprocess.run([os.path.join(build, "bench", "tagwalk_bench"), "--module",
                               os.path.join(build, "tagwalk.so"), "--dictionary", tagwalk.DICTIONARY_PATH,
                               "--cases", os.path.join(listing, "real.tsv"), "--readers", "tagwalk", "--budget",
                               str(options.budget), "--no-lookups"], capture_output=True, text=True)
        for line in done.stdout.splitlines():
            record = json.loads(line)
            if record.get("group") == "real-header" and record.get("ok"):
                native_host[record["case"]] = record["median"]

    # Header walk per file.
    files = sorted(p for p in glob.glob(os.path.join(base, "test_files", "**", "*.dcm"), recursive=True))
    rows = []
    for path in files:
        try:
            tagwalk.read(path)
            pydicom.dcmread(path, stop_before_pixels=True)
        except Exception:
            continue  # a file one of them cannot read has no ratio
        size = float(os.path.getsize(path))
        medians = interleaved({
            "read": lambda: tagwalk.read(path),
            "call": lambda: tagwalk.call(path, size, tagwalk.MACHINE_ORDER, False, tagwalk.DICTIONARY_PATH),
            "pydicom": lambda: pydicom.dcmread(path, stop_before_pixels=True),
        }, options.budget)
        elements = sum(1 for _ in tagwalk.read(path).walk())
        medians["host"] = native_host.get(os.path.basename(path))
        rows.append((os.path.basename(path), elements, medians))
    print()
    print("Header walk, %d files of pydicom's test data (pixel data not read); x: ratio to pydicom, "
          "median of the per-file ratios (target for read: <= 0.05x)" % len(rows))
    read_ratio = statistics.median(r[2]["read"] / r[2]["pydicom"] for r in rows)
    call_ratio = statistics.median(r[2]["call"] / r[2]["pydicom"] for r in rows)
    hosted = [r for r in rows if r[2]["host"] is not None]
    host_ratio = statistics.median(r[2]["host"] / r[2]["pydicom"] for r in hosted) if hosted else float("nan")
    print("%-28s %10s %10s %10s %10s" % ("", "read", "call", "C++ host", "pydicom"))
    print("%-28s %10s %10s %10s %10s" % (
        "median per file", human(statistics.median(r[2]["read"] for r in rows)),
        human(statistics.median(r[2]["call"] for r in rows)),
        human(statistics.median(r[2]["host"] for r in hosted)) if hosted else "-",
        human(statistics.median(r[2]["pydicom"] for r in rows))))
    print("%-28s %9.3fx %9.3fx %9.3fx %10s" % ("ratio to pydicom", read_ratio, call_ratio, host_ratio, "1x"))
    per_element = statistics.median(r[2]["read"] / max(r[1], 1) for r in rows)
    print("%-28s %10s" % ("read per element (median)", human(per_element)))

    # Native frames.
    directory = options.generated
    temporary = None
    if directory is None:
        temporary = tempfile.TemporaryDirectory()
        directory = temporary.name
        subprocess.run([os.path.join(build, "bench", "tagwalk_bench_generate"), directory], check=True,
                       stdout=subprocess.DEVNULL)
    print()
    print("Native frames into NumPy (generated 512x512x16 multi-frame files); x: ratio of tagwalk to the peer")
    print("%-24s %10s %12s %7s %12s %7s" % ("case", "tagwalk", "fromfile", "x", "pixel_array", "x"))
    for name in ("native-78MB", "native-157MB"):
        path = os.path.join(directory, name + ".dcm")
        result = tagwalk.read(path, pixels=True)
        pixel = result[0x7FE0, 0x0010]
        offset = pixel.location + 12  # OW header: tag, VR, reserved, 4-byte length
        count = pixel.length
        assert np.fromfile(path, dtype=np.uint8, count=count, offset=offset).tobytes()[:4096] == \
            pixel.data.reshape(-1)[:4096].tobytes()
        del result, pixel
        medians = interleaved({
            "tagwalk": lambda: tagwalk.frames(tagwalk.read(path, pixels=True)),
            "fromfile": lambda: np.fromfile(path, dtype=np.uint8, count=count, offset=offset),
        }, options.budget * 20)
        pixel_array = interleaved({"pydicom": lambda: pydicom.dcmread(path).pixel_array}, 0, minimum=3)
        print("%-24s %10s %12s %6.2fx %12s %6.2fx" % (
            name + " all frames", human(medians["tagwalk"]), human(medians["fromfile"]),
            medians["tagwalk"] / medians["fromfile"], human(pixel_array["pydicom"]),
            medians["tagwalk"] / pixel_array["pydicom"]))
        frame_bytes = 512 * 512 * 2
        total = count // frame_bytes
        chosen = [1, total // 2, total]

        def three():
            return [np.fromfile(path, dtype=np.uint8, count=frame_bytes, offset=offset + (f - 1) * frame_bytes)
                    for f in chosen]

        medians = interleaved({
            "tagwalk": lambda: tagwalk.frames(tagwalk.read(path, pixels=True, frames=chosen)),
            "fromfile": three,
        }, options.budget * 4)
        print("%-24s %10s %12s %6.2fx %12s %7s" % (name + " 3 frames", human(medians["tagwalk"]),
                                                   human(medians["fromfile"]),
                                                   medians["tagwalk"] / medians["fromfile"], "-", "-"))

    # Peak resident memory.
    path = os.path.join(directory, "native-157MB.dcm")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    imports = "import numpy, tagwalk\n"
    baseline = peak_process(imports, env)
    ours = peak_process(imports + "f = tagwalk.frames(tagwalk.read(%r, pixels=True))\nassert f.shape[0] == 300" % path,
                        env)
    theirs = peak_process("import numpy, pydicom\na = pydicom.dcmread(%r).pixel_array" % path, env)
    size = os.path.getsize(path)
    print()
    print("Peak resident memory (VmHWM), native-157MB.dcm (%.1f MB); target: <= file size + 64 MB = %.1f MB"
          % (size / 1e6, (size + 64e6) / 1e6))
    print("%-44s %10s" % ("interpreter with numpy and tagwalk imported", "%.1f MB" % (baseline / 1e6)))
    print("%-44s %10s" % ("the same, then read(pixels=True) and frames()", "%.1f MB" % (ours / 1e6)))
    print("%-44s %10s" % ("pydicom: dcmread(...).pixel_array", "%.1f MB" % (theirs / 1e6)))
    if temporary is not None:
        temporary.cleanup()


if __name__ == "__main__":
    main()
