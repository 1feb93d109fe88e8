#!/usr/bin/python3
"""Files a second of tagwalk.index against pydicom in the same Dask setup.

    bench/index_bench.py --build build/release [--files 10000] [--workers 1,2,4,8]
                         [--rounds 3] [--dir DIR] [--keep]
    bench/index_bench.py --build build/release --per-file ROUNDS


Makes an archive of copies of pydicom's DICOM test files under new names
(in a temporary directory, or DIR), then for each worker count starts one
local cluster (worker processes, one thread each) and times, in alternating
rounds on the same files and the same batches, the index's own batch reader
(tagwalk) and a batch reader that makes the same row from
pydicom.dcmread(stop_before_pixels=True). Each round is a whole run: files
listed, batches handed out, every row back on the client in one table.
Prints a Markdown table of medians, the ratios and the load average.

With --per-file, no cluster: in this one process, the best and the median
of ROUNDS passes over the *.dcm files of pydicom's test_files, a file at a
time: the index's batch reader, the module call alone as it makes it
(keeping the same elements), a stat, and pydicom. Pin it to one core
(taskset -c N) for steady figures.
"""

import argparse
import importlib
import os
import shutil
import statistics
import subprocess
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

    ix = importlib.import_module("tagwalk._index")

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
                            + [None] * len(tag_columns))
                continue
            meta = ds.file_meta
            syntax = meta.get("TransferSyntaxUID") if meta is not None else None
            row = [path, size, True, None, None, 0, None, str(syntax) if syntax else None,
                   None if ds.is_little_endian is None else ("L" if ds.is_little_endian else "B"),
                   None if ds.is_implicit_VR is None else ("IMPLICIT" if ds.is_implicit_VR else "EXPLICIT")]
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


def timed_run(client, function, directory, tag_columns, workers):
    ix = importlib.import_module("tagwalk._index")

    start = time.perf_counter()
    paths = ix.list_files(directory)
    batches = ix.run._batches(paths, None, workers)
    parts = ix.run_batches(client, function, batches, base=os.getcwd(), tag_columns=tag_columns)
    table = ix.batch._frame([row for part in parts for row in part], ix.columns_for()[1])
    seconds = time.perf_counter() - start
    return len(table), int(table["ok"].sum()), seconds


def per_file(rounds):
    import glob

    import pydicom

    ix = importlib.import_module("tagwalk._index")
    folder = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    paths = sorted(glob.glob(os.path.join(folder, "*.dcm")))
    encoded = [os.fsencode(p) for p in paths]
    sizes = [float(os.stat(p).st_size) for p in paths]
    tag_columns, _ = ix.columns_for()
    reader = ix.batch._Reader(tag_columns, False)

    def rows():
        ix.read_rows(paths, "", tag_columns)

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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build tree whose Python package is measured")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where to make the archive (default: a temporary directory, removed)")
    parser.add_argument("--keep", action="store_true", help="keep the archive")
    parser.add_argument("--per-file", type=int, metavar="ROUNDS", help="time a file at a time in this process")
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

    ix = importlib.import_module("tagwalk._index")

    directory = args.dir or tempfile.mkdtemp(prefix="tagwalk-index-bench-")
    try:
        kinds, total = make_archive(directory, args.files)
        tag_columns, _ = ix.columns_for()
        counts = [int(n) for n in args.workers.split(",")]
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
        print(f"Archive: {args.files} files ({kinds} distinct DICOM files of pydicom's test data, "
              f"{total / 1e6:.0f} MB), page cache warm")
        print(f"tagwalk {commit}; dask {dask.__version__}, distributed {distributed.__version__}, "
              f"pydicom {pydicom.__version__}; {os.cpu_count()} logical CPUs; default tag set "
              f"({len(tag_columns)} columns)")
        results = {}
        for workers in counts:
            with ix.local_cluster(workers) as cluster, Client(cluster) as client:
                load = os.getloadavg()
                # Untimed: workers import their readers and read every file once.
                for function in (ix.read_rows, pydicom_batch):
                    timed_run(client, function, directory, tag_columns, workers)
                times = {"tagwalk": [], "pydicom": []}
                for _ in range(args.rounds):
                    for name, function in (("tagwalk", ix.read_rows), ("pydicom", pydicom_batch)):
                        rows, ok, seconds = timed_run(client, function, directory, tag_columns, workers)
                        assert rows == args.files, (name, rows)
                        times[name].append(seconds)
                results[workers] = ({k: statistics.median(v) for k, v in times.items()}, load, os.getloadavg())
                t, p = results[workers][0]["tagwalk"], results[workers][0]["pydicom"]
                print(f"  {workers} workers: tagwalk {args.files / t:,.0f} files/s, pydicom {args.files / p:,.0f} "
                      f"files/s", file=sys.stderr)
        print()
        print("| workers | tagwalk files/s | pydicom files/s | tagwalk / pydicom | tagwalk speed-up from 1 | "
              "pydicom speed-up from 1 | load average before, after |")
        print("|---:|---:|---:|---:|---:|---:|---|")
        base = results[counts[0]][0]
        for workers in counts:
            medians, before, after = results[workers]
            t, p = medians["tagwalk"], medians["pydicom"]
            print(f"| {workers} | {args.files / t:,.0f} | {args.files / p:,.0f} | {p / t:.1f}x | "
                  f"{base['tagwalk'] / t:.2f}x | {base['pydicom'] / p:.2f}x | "
                  f"{before[0]:.1f}, {after[0]:.1f} |")
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)
        else:
            print(f"archive kept in {directory}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
