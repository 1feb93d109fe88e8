#!/usr/bin/python3
"""The archive index on an archive of copies of pydicom's test files,
beside a pydicom loop making the same rows.

    bench/index_bench.py --build build/release [--files 20000] [--workers 1,8 | 0]
                         [--rounds 3] [--dir DIR] [--keep] [--no-peer] [--pin CLIENT,FIRST-LAST | auto]
                         [--no-calls] [--out FILE.jsonl]
    bench/index_bench.py --build build/release --per-file ROUNDS

Makes an archive of copies of pydicom's DICOM test files under new names
(in a temporary directory, or DIR), then times, in alternating rounds on
the same files:

- whole calls as a user makes them: tagwalk.index(DIR, workers=0) (read in
  this process), tagwalk.index(DIR) (the default: this process, or a local
  cluster when the work is worth one), tagwalk.index(DIR, workers=N) for
  each N (the cluster's start included), and a plain pydicom loop in this
  process;
- for each worker count, one local cluster already started (worker
  processes, one thread each) and whole runs on it: tagwalk.index(DIR,
  client=...) against a batch reader that makes the same row from
  pydicom.dcmread(stop_before_pixels=True), with the same batches.

Prints Markdown tables of medians, the ratios and the load average. The
same script runs against the build of an older commit (the index was the
module tagwalk.index then), so that figures before and after come from one
script. Run it under taskset to give the workers processors of their own;
--pin 6,7-14 then puts this process (and a local cluster's scheduler, which
runs in it) on processor 6 and each worker of the started clusters, with
its nanny, on one of 7 to 14. pydicom's rows come in the same batches
whichever build runs.

With --per-file, no cluster: in this one process, the best and the median
of ROUNDS passes over the *.dcm files of pydicom's test_files, a file at a
time: the index's batch reader, the module call alone as it makes it
(keeping the same elements), a stat, and pydicom. Pin it to one core
(taskset -c N) for steady figures.
"""

import argparse
import importlib
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import warnings


def pydicom_batch(paths, base, tag_columns, offsets=False):
    """The index's rows from pydicom: same columns, same decoding rules where
    pydicom has the value (its own types otherwise), errors as rows."""
    import pydicom
    from pydicom.multival import MultiValue
    from pydicom.sequence import Sequence

    width = len(index_code().FILE_COLUMNS) + len(tag_columns)
    rows = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for path in paths:
            full = os.path.join(base, path)
            try:
                size = os.stat(full).st_size
            except OSError:
                size = None
            try:
                ds = pydicom.dcmread(full, stop_before_pixels=True)
            except Exception as error:
                rows.append([path, size, False, type(error).__name__, str(error), 0, None, None, None, None]
                            + [None] * (width - 10))
                continue
            meta = ds.file_meta
            syntax = meta.get("TransferSyntaxUID") if meta is not None else None
            row = [path, size, True, None, None, 0, None, str(syntax) if syntax else None,
                   None if ds.is_little_endian is None else ("L" if ds.is_little_endian else "B"),
                   None if ds.is_implicit_VR is None else ("IMPLICIT" if ds.is_implicit_VR else "EXPLICIT")]
            row += [None] * (width - 10 - len(tag_columns))  # the file columns after vr_mode (the verdict)
            for (group, element), _ in tag_columns:
                source = meta if group == 2 and meta is not None else ds
                try:
                    found = source.get((group, element))
                    value = None if found is None else found.value
                except Exception:
                    value = None
                if isinstance(value, Sequence):
                    value = len(value)
                elif isinstance(value, (bytes, bytearray)):
                    value = len(value)
                elif isinstance(value, MultiValue):
                    value = "\\".join(str(v) for v in value)
                elif value is not None and not isinstance(value, (int, float)):
                    value = str(value)
                row.append(value)
            rows.append(row)
    return rows


def make_archive(directory, count):
    """`count` copies of the DICOM files of pydicom's test data that pydicom
    reads, 1000 to a folder."""
    import pydicom

    data = os.path.join(os.path.dirname(pydicom.__file__), "data")
    sources = []
    for folder in ("test_files", "charset_files"):
        for root, _, files in os.walk(os.path.join(data, folder)):
            for name in sorted(files):
                path = os.path.join(root, name)
                if not name.endswith(".dcm"):
                    continue
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        pydicom.dcmread(path, stop_before_pixels=True)
                except Exception:
                    continue
                sources.append(path)
    sources.sort()
    total = 0
    for i in range(count):
        folder = os.path.join(directory, f"{i // 1000:03d}")
        if i % 1000 == 0:
            os.makedirs(folder, exist_ok=True)
        source = sources[i % len(sources)]
        shutil.copyfile(source, os.path.join(folder, f"{i:07d}.dcm"))
        total += os.path.getsize(source)
    return len(sources), total


def index_code():
    """The index's code: the package tagwalk._index, or at older commits the
    module tagwalk.index."""
    try:
        return importlib.import_module("tagwalk._index")
    except ImportError:
        return importlib.import_module("tagwalk.index")


def batch_rows(ix, paths, tag_columns):
    """The index's batch reader of this build, as a list of rows."""
    return ix.read_rows(paths, "", tag_columns)


def batches_of(paths, workers):
    """pydicom's batches: the files over eight per worker, at most 256 (the
    index's own rule until it sized its batches by the files left), the
    same whichever build is measured. A pydicom file costs twenty times a
    tagwalk one, so a task's own cost is nothing beside it."""
    size = max(1, min(256, -(-len(paths) // (max(1, workers) * 8))))
    return [paths[i:i + size] for i in range(0, len(paths), size)]


def parse_pin(text):
    """--pin CLIENT,FIRST-LAST: the client's processor and the workers';
    --pin auto: the first processor this process may use for the client,
    the others for the workers."""
    if text == "auto":
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            raise argparse.ArgumentTypeError("--pin auto needs two processors or more")
        return cpus[0], cpus[1:]
    client, workers = text.split(",", 1)
    first, _, last = workers.partition("-")
    return int(client), list(range(int(first), int(last or first) + 1))


def _pin_threads(cpus):
    for thread in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(thread), cpus)
        except OSError:
            pass  # a thread that ended meanwhile


def _pin_worker(dask_worker, plan):
    """On a worker: every thread of it, and its nanny, on its own processor."""
    cpu = plan[dask_worker.address]
    _pin_threads({cpu})
    os.sched_setaffinity(os.getppid(), {cpu})
    return cpu


def pin(client, pinning):
    """Each worker of the cluster on a processor of its own, and this
    process's every thread (the scheduler of a local cluster runs here) on
    the client's one."""
    own, cpus = pinning
    workers = sorted(client.scheduler_info()["workers"])
    if len(workers) > len(cpus):
        raise SystemExit(f"--pin: {len(workers)} workers but {len(cpus)} processors for them")
    client.run(_pin_worker, plan=dict(zip(workers, cpus)))
    _pin_threads({own})


def pydicom_run(client, directory, tag_columns, workers):
    """pydicom's rows on the cluster, batched as the index batches, and one
    pandas table of them on the client."""
    import pandas as pd

    ix = index_code()
    paths = ix.list_files(directory)
    parts = ix.run_batches(client, pydicom_batch, batches_of(paths, workers), base=os.getcwd(),
                           tag_columns=tag_columns)
    return pd.DataFrame([row for part in parts for row in part], columns=ix.columns_for()[1])


def pydicom_loop(directory, tag_columns):
    import pandas as pd

    ix = index_code()
    rows = pydicom_batch(ix.list_files(directory), os.getcwd(), tag_columns)
    return pd.DataFrame(rows, columns=ix.columns_for()[1])


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    table = function(*args, **kwargs)
    return len(table), time.perf_counter() - start


def per_file(rounds):
    import glob

    import pydicom

    ix = index_code()
    folder = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    paths = sorted(glob.glob(os.path.join(folder, "*.dcm")))
    encoded = [os.fsencode(p) for p in paths]
    sizes = [float(os.stat(p).st_size) for p in paths]
    tag_columns, _ = ix.columns_for()
    reader = getattr(ix, "batch", ix)._Reader(tag_columns, False)

    def rows():
        batch_rows(ix, paths, tag_columns)

    def calls():
        for path, size in zip(encoded, sizes):
            reader.call(reader.module, path, size, reader.machine, False, reader.dictionary, None, reader.element,
                        reader.only)

    def stats():
        for path in encoded:
            os.stat(path)

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for path in paths:
                try:
                    pydicom.dcmread(path, stop_before_pixels=True)
                except Exception:
                    pass

    print(f"{len(paths)} files of pydicom's test_files, {rounds} rounds, µs a file")
    print()
    print("| | best | median |")
    print("|---|---:|---:|")
    for name, function in (("read_rows (a row of 18 columns)", rows), ("the module call alone", calls),
                           ("os.stat", stats), ("pydicom dcmread(stop_before_pixels=True)", peer)):
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            function()
            times.append((time.perf_counter() - start) / len(paths) * 1e6)
        print(f"| {name} | {min(times):.1f} | {statistics.median(times):.1f} |")
    return 0


def median_table(title, header, rows):
    print()
    print(title)
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build tree whose Python package is measured")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--workers", default="1,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where to make the archive (default: a temporary directory, removed)")
    parser.add_argument("--keep", action="store_true", help="keep the archive")
    parser.add_argument("--no-peer", action="store_true", help="time tagwalk only")
    parser.add_argument("--per-file", type=int, metavar="ROUNDS", help="time a file at a time in this process")
    parser.add_argument("--pin", type=parse_pin, metavar="CLIENT,FIRST-LAST",
                        help="on the started clusters, this process on processor CLIENT and each worker on one of "
                             "FIRST to LAST (e.g. 6,7-14; auto: the first processor of this process and the rest); "
                             "worker counts above the processors for them are lowered to that")
    parser.add_argument("--no-calls", action="store_true", help="leave out the whole calls; started clusters only")
    parser.add_argument("--out", help="also write the started clusters' figures here as JSON lines (bench/table.py)")
    args = parser.parse_args(argv)
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    if args.per_file:
        return per_file(args.per_file)
    os.environ["PYTHONPATH"] = os.path.join(os.path.abspath(args.build), "python") + (
        os.pathsep + os.environ["PYTHONPATH"] if os.environ.get("PYTHONPATH") else "")

    import dask
    import distributed
    import pydicom
    from dask.distributed import Client

    import tagwalk

    ix = index_code()
    directory = args.dir or tempfile.mkdtemp(prefix="tagwalk-index-bench-")
    try:
        if not os.path.isdir(os.path.join(directory, "000")):
            make_archive(directory, args.files)
        files = len(ix.list_files(directory))
        total = sum(os.path.getsize(p) for p in ix.list_files(directory))
        tag_columns, _ = ix.columns_for()
        # --workers 0: the in-process call alone, no cluster started.
        counts = [n for n in (int(n) for n in args.workers.split(",")) if n > 0]
        if args.pin:
            counts = sorted(set(min(n, len(args.pin[1])) for n in counts))
        print(f"Archive: {files} files ({total / 1e6:.0f} MB), page cache warm; build {args.build}; "
              f"dask {dask.__version__}, distributed {distributed.__version__}, pydicom {pydicom.__version__}; "
              f"{len(os.sched_getaffinity(0))} processors to use"
              + (f", started clusters pinned (client {args.pin[0]}, workers {args.pin[1][0]}-{args.pin[1][-1]})"
                 if args.pin else "") + f"; default tag set ({len(tag_columns)} columns)")

        # Whole calls, as a user makes them.
        calls = [] if args.no_calls else [("tagwalk.index(DIR, workers=0)", lambda: tagwalk.index(directory, workers=0))]
        if counts and calls:
            calls.append(("tagwalk.index(DIR)", lambda: tagwalk.index(directory)))
        if calls:
            calls += [(f"tagwalk.index(DIR, workers={n})", lambda n=n: tagwalk.index(directory, workers=n))
                      for n in counts]
        if calls and not args.no_peer:
            calls.append(("pydicom loop, this process", lambda: pydicom_loop(directory, tag_columns)))
        times = {name: [] for name, _ in calls}
        load = os.getloadavg()[0]
        for _ in range(args.rounds if calls else 0):
            for name, function in calls:
                rows, seconds = timed(function)
                assert rows == files, (name, rows)
                times[name].append(seconds)
        medians = {name: statistics.median(t) for name, t in times.items()}
        if calls:
            print(f"  whole calls done, load {load:.1f} -> {os.getloadavg()[0]:.1f}", file=sys.stderr)
            median_table(f"Whole calls, median of {args.rounds} (load average {load:.1f} before, "
                         f"{os.getloadavg()[0]:.1f} after):", ["call", "seconds", "files/s"],
                         [[name, f"{m:.2f}", f"{files / m:,.0f}"] for name, m in medians.items()])

        if not counts:
            return 0
        # Runs on a cluster already started.
        results = {}
        for workers in counts:
            with ix.local_cluster(workers) as cluster, Client(cluster) as client:
                if args.pin:
                    pin(client, args.pin)
                before = os.getloadavg()[0]
                readers = [("tagwalk", lambda: tagwalk.index(directory, client=client, lazy=False))]
                if not args.no_peer:
                    readers.append(("pydicom", lambda: pydicom_run(client, directory, tag_columns, workers)))
                for _, function in readers:  # untimed: workers import their readers and read every file once
                    function()
                times = {name: [] for name, _ in readers}
                for _ in range(args.rounds):
                    for name, function in readers:
                        rows, seconds = timed(function)
                        assert rows == files, (name, rows)
                        times[name].append(seconds)
                results[workers] = ({k: statistics.median(v) for k, v in times.items()}, before,
                                    os.getloadavg()[0])
                print(f"  {workers} workers done", file=sys.stderr)
        base = results[counts[0]][0]
        rows = []
        for workers in counts:
            medians, before, after = results[workers]
            t = medians["tagwalk"]
            p = medians.get("pydicom")
            rows.append([str(workers), f"{files / t:,.0f}", f"{files / p:,.0f}" if p else "-",
                         f"{p / t:.1f}x" if p else "-", f"{base['tagwalk'] / t:.2f}x",
                         f"{base['pydicom'] / p:.2f}x" if p else "-", f"{before:.1f}, {after:.1f}"])
        median_table(f"On a local cluster already started, median of {args.rounds}:",
                     ["workers", "tagwalk files/s", "pydicom files/s", "tagwalk / pydicom",
                      "tagwalk speed-up from 1", "pydicom speed-up from 1", "load average before, after"], rows)
        if args.out:
            with open(args.out, "w") as out:
                for workers in counts:
                    medians, before, after = results[workers]
                    for reader, seconds in medians.items():
                        out.write(json.dumps({"group": "index", "case": f"{workers} workers", "reader": reader,
                                              "workers": workers, "files": files, "median": seconds, "ok": True,
                                              "files_per_s": files / seconds, "pinned": bool(args.pin),
                                              "load": [before, after]}) + "\n")
    finally:
        if not args.keep and not args.dir:
            shutil.rmtree(directory, ignore_errors=True)
        elif args.keep:
            print(f"archive kept in {directory}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
