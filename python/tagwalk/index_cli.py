"""python3 -m tagwalk index: one table row per file, as CSV, JSON lines or SQLite."""

import argparse
import re
import sqlite3
import sys
import time

USAGE = ("python3 -m tagwalk index PATH... [--tags LIST] [--out FILE.csv|FILE.jsonl|FILE.sqlite] "
         "[--workers N | --scheduler ADDRESS]")

DESCRIPTION = """\
Reads every file under the given directories (and the files given) and
writes one row per file: path, size, whether the call returned, the error
when it did not, warnings, transfer syntax, byte order, VR mode, the
verdict and one column per tag. A file that cannot be read is a row with
its error. Small archives are read in this process; a local cluster of
worker processes is started when the work is worth it. Without --out the table goes to
standard output as CSV. A progress line is drawn on standard error when it
is a terminal; a summary line ends every run.

Exit status: 0 when the table was written (files that failed are rows in
it), 1 when it could not be or a path given cannot be read, 2 for a usage
error, 130 when interrupted."""

# A (GGGG,EEEE) holds a comma of its own; anything else is split on commas,
# and two hexadecimal halves in a row are one GGGG,EEEE.
_TOKEN = re.compile(r"\(\s*[0-9A-Fa-f]{4}\s*,\s*[0-9A-Fa-f]{4}\s*\)|[^,]+")
_HALF = re.compile(r"^[0-9A-Fa-f]{4}$")


def parse_tags(values):
    """--tags values (each a comma-separated list of keywords, GGGG,EEEE,
    (GGGG,EEEE) or GGGGEEEE) as a list of tags; 'default' stands for the
    default set."""
    from tagwalk._index import DEFAULT_TAGS

    tags = []
    for value in values:
        tokens = [token.strip() for token in _TOKEN.findall(value) if token.strip()]
        i = 0
        while i < len(tokens):
            token = tokens[i]
            if _HALF.match(token) and i + 1 < len(tokens) and _HALF.match(tokens[i + 1]):
                token, i = token + "," + tokens[i + 1], i + 1
            tags.extend(DEFAULT_TAGS if token == "default" else [token])
            i += 1
    return tags


def _count(least):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < least:
            raise argparse.ArgumentTypeError(f"wants a whole number of {least} or more, not {text!r}")
        return value
    return parse


def _address(text):
    from tagwalk._index.run import scheduler_address

    try:
        return scheduler_address(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def build_parser():
    parser = argparse.ArgumentParser(prog="python3 -m tagwalk index", usage=USAGE, description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="+", metavar="PATH", help="files and directories to index")
    parser.add_argument("--tags", action="append", metavar="LIST",
                        help="comma-separated keywords, GGGG,EEEE, (GGGG,EEEE) or GGGGEEEE; 'default' adds the "
                             "default set (the default without --tags or --tag); may be repeated")
    parser.add_argument("--tag", action="append", metavar="TAG",
                        help="one tag, as the tree's --tag takes it (a keyword, GGGG,EEEE, ...); may be repeated")
    parser.add_argument("--offsets", action="store_true", help="add NAME_offset columns: the file offset of each tag")
    parser.add_argument("--out", metavar="FILE",
                        help="write FILE.csv, FILE.jsonl or FILE.sqlite (default: CSV on standard output)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_count(0), metavar="N",
                       help="worker processes of a local cluster; 0: read in this process (default: in this "
                            "process, with a local cluster for an archive worth one)")
    where.add_argument("--scheduler", type=_address, metavar="ADDRESS",
                       help="run on the cluster of this scheduler (tcp://HOST:PORT)")
    parser.add_argument("--no-recursive", action="store_true", help="read only the files directly in each directory")
    parser.add_argument("--batch-size", type=_count(1), metavar="N",
                        help="files per task (default: chosen from the count)")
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


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    from tagwalk import _index
    from tagwalk._index import output

    kind = output.format_of(args.out) if args.out else "csv"
    if kind is None:
        parser.error("--out wants a file name ending in .csv, .jsonl or .sqlite")
    try:
        tags = parse_tags(args.tags or []) + (args.tag or []) if args.tags or args.tag else None
        tag_columns, _ = _index.columns_for(tags, args.offsets)
    except ValueError as error:
        parser.error(str(error))

    progress = None if args.no_progress or not sys.stderr.isatty() else Progress(sys.stderr)
    start = time.monotonic()
    try:
        frame = _index.index(args.paths, tags, recursive=not args.no_recursive, client=args.scheduler,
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
        print(f"tagwalk index: {_problem(error)}", file=sys.stderr)
        return 1
    if progress:
        progress.clear()
    seconds = time.monotonic() - start
    try:
        output.write_table(frame, args.out, kind, tag_columns, args.offsets, stdout=sys.stdout)
    except KeyboardInterrupt:
        print("tagwalk index: interrupted", file=sys.stderr)
        return 130
    except (OSError, sqlite3.Error) as error:
        print(f"tagwalk index: cannot write {args.out or 'the table'}: {_problem(error)}", file=sys.stderr)
        return 1
    files, read = len(frame), int(frame["ok"].sum())
    warned = int((frame["warnings"] > 0).sum())
    print(f"tagwalk index: {files} file{'' if files == 1 else 's'} in {seconds:.2f} s "
          f"({files / max(seconds, 1e-9):,.0f} files/s): {read} read, {files - read} error"
          f"{'' if files - read == 1 else 's'}, {warned} with warnings"
          + (f"; wrote {args.out}" if args.out else ""), file=sys.stderr)
    return 0


def _problem(error):
    """An OSError as one line: its text and the path it is about, with
    nothing in it a terminal would act on."""
    from tagwalk._index.output import terminal_safe

    if isinstance(error, OSError) and error.strerror:
        text = f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    else:
        text = str(error)
    return terminal_safe(text)
