"""python3 -m tagwalk index: one table row per file, as CSV or JSON lines."""

import argparse
import os
import re
import sys
import tempfile
import time

USAGE = "python3 -m tagwalk index PATH... [--tags LIST] [--out FILE.csv|FILE.jsonl] [--workers N | --scheduler ADDRESS]"

DESCRIPTION = """\
Reads every file under the given directories (and the files given) in the
worker processes of a Dask cluster and writes one row per file: path, size,
whether the call returned, the error when it did not, warnings, transfer
syntax, byte order, VR mode and one column per tag. A file that cannot be
read is a row with its error. Without --out the table goes to standard
output as CSV. A progress line is drawn on standard error when it is a
terminal; a summary line ends every run.

Exit status: 0 when the table was written (files that failed are rows in
it), 1 when it could not be, 2 for a usage error, 130 when interrupted."""

# A (GGGG,EEEE) holds a comma of its own; anything else is split on commas.
_TOKEN = re.compile(r"\(\s*[0-9A-Fa-f]{4}\s*,\s*[0-9A-Fa-f]{4}\s*\)|[^,\s][^,]*")


def parse_tags(values):
    """--tags values (each a comma-separated list) as a list of tags;
    'default' stands for the default set."""
    from tagwalk._index import DEFAULT_TAGS

    tags = []
    for value in values:
        for token in _TOKEN.findall(value):
            token = token.strip()
            tags.extend(DEFAULT_TAGS if token == "default" else [token])
    return tags


def build_parser():
    parser = argparse.ArgumentParser(prog="python3 -m tagwalk index", usage=USAGE, description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="+", metavar="PATH", help="files and directories to index")
    parser.add_argument("--tags", action="append", metavar="LIST",
                        help="comma-separated keywords, GGGGEEEE or (GGGG,EEEE); 'default' adds the default set "
                             "(the default without --tags); may be repeated")
    parser.add_argument("--offsets", action="store_true", help="add NAME_offset columns: the file offset of each tag")
    parser.add_argument("--out", metavar="FILE", help="write FILE.csv or FILE.jsonl (default: CSV on standard output)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of a local cluster (default: one per 2,000 files, up to the "
                            "cores; 0: read in this process)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the cluster of this scheduler (tcp://HOST:PORT)")
    parser.add_argument("--no-recursive", action="store_true", help="read only the files directly in each directory")
    parser.add_argument("--batch-size", type=int, metavar="N", help="files per task (default: chosen from the count)")
    parser.add_argument("--no-progress", action="store_true", help="no progress line, even on a terminal")
    return parser


class Progress:
    """files done of total, rate and errors on one terminal line, redrawn at
    most ten times a second."""

    def __init__(self, stream):
        self.stream, self.start, self.last, self.errors, self.shown = stream, time.monotonic(), 0.0, 0, False

    def __call__(self, done, total, errors):
        self.errors = errors
        now = time.monotonic()
        if now - self.last < 0.1 and done < total:
            return
        self.last = now
        width = 30
        filled = width * done // max(total, 1)
        rate = done / max(now - self.start, 1e-9)
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} files, "
                          f"{rate:,.0f} files/s, {self.errors} error{'' if self.errors == 1 else 's'}\x1b[K")
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def write_table(frame, out):
    """CSV or JSON lines, to standard output or through a temporary file
    beside `out`, so that a failed run never leaves half a table there."""
    kind = "jsonl" if out and out.endswith((".jsonl", ".ndjson")) else "csv"

    def put(stream):
        if kind == "csv":
            frame.to_csv(stream, index=False)
        elif len(frame):
            frame.to_json(stream, orient="records", lines=True, force_ascii=False)
            stream.write("\n")

    if not out:
        put(sys.stdout)
        sys.stdout.flush()
        return
    directory = os.path.dirname(os.path.abspath(out))
    fd, temporary = tempfile.mkstemp(prefix=".tagwalk-index-", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as stream:
            put(stream)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.out and not args.out.endswith((".csv", ".jsonl", ".ndjson")):
        parser.error("--out wants a file name ending in .csv or .jsonl")
    if args.workers is not None and args.workers < 0:
        parser.error("--workers wants 0 or more")
    if args.batch_size is not None and args.batch_size < 1:
        parser.error("--batch-size wants 1 or more")

    from tagwalk import _index as index_module

    try:
        tags = parse_tags(args.tags) if args.tags else None
        index_module.columns_for(tags)
    except ValueError as error:
        parser.error(str(error))

    progress = None if args.no_progress or not sys.stderr.isatty() else Progress(sys.stderr)
    start = time.monotonic()
    try:
        frame = index_module.index(args.paths, tags, recursive=not args.no_recursive, client=args.scheduler,
                                   workers=args.workers, lazy=False, offsets=args.offsets,
                                   batch_size=args.batch_size, progress=progress)
    except KeyboardInterrupt:
        if progress:
            progress.clear()
        print("tagwalk index: interrupted", file=sys.stderr)
        return 130
    except OSError as error:
        if progress:
            progress.clear()
        print(f"tagwalk index: {error}", file=sys.stderr)
        return 1
    if progress:
        progress.clear()
    seconds = time.monotonic() - start
    try:
        write_table(frame, args.out)
    except OSError as error:
        print(f"tagwalk index: cannot write {args.out or 'the table'}: {error.strerror or error}", file=sys.stderr)
        return 1
    files, read = len(frame), int(frame["ok"].sum())
    warned = int((frame["warnings"] > 0).sum())
    print(f"tagwalk index: {files} file{'' if files == 1 else 's'} in {seconds:.2f} s "
          f"({files / max(seconds, 1e-9):,.0f} files/s): {read} read, {files - read} error"
          f"{'' if files - read == 1 else 's'}, {warned} with warnings"
          + (f"; wrote {args.out}" if args.out else ""), file=sys.stderr)
    return 0
