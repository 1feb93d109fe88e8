"""The table written out: CSV, JSON lines or SQLite.

An element that is not there and one that is there but empty stay apart
in every form: None and "" in the DataFrame, null and "" in JSON lines,
NULL and '' in SQLite, and in CSV an empty field and a quoted empty one
(`,,` and `,"",`), as database loaders read CSV.
"""

import errno
import os
import re
import sqlite3
import stat
import tempfile

FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".sqlite": "sqlite", ".sqlite3": "sqlite",
           ".db": "sqlite"}

# What a terminal would act on rather than show: C0 controls and DEL, C1
# controls (0x9B alone is CSI on many), the bidirectional embeddings,
# overrides, isolates and marks, and the line and paragraph separators.
# Shown as the tree shows them.
_ACTS_ON_TERMINAL = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")
_SHORT = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _shown(match):
    c = match.group()
    if c in _SHORT:
        return _SHORT[c]
    return f"\\x{ord(c):02X}" if ord(c) < 0x80 else f"\\u{ord(c):04X}"


def terminal_safe(text):
    """text with what would act on a terminal written as an escape."""
    return _ACTS_ON_TERMINAL.sub(_shown, text)


def format_of(out):
    """The format an --out name asks for, or None."""
    return FORMATS.get(os.path.splitext(out)[1].lower())


def _columns(frame):
    """The frame's columns as lists of Python values, None where absent."""
    import pandas as pd

    def plain(v):
        if v is pd.NA:
            return None
        item = getattr(v, "item", None)  # a NumPy number, as the nullable columns give them
        return item() if item is not None and not isinstance(v, (str, bytes)) else v

    return [[plain(v) for v in frame[name].tolist()] for name in frame.columns]


def _csv_field(value, safe):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    text = str(value)
    if safe:
        text = terminal_safe(text)
    if text == "" or any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def write_csv(frame, stream, safe=False):
    """The table as CSV; with safe, every text escaped for a terminal."""
    stream.write(",".join(_csv_field(name, safe) for name in frame.columns) + "\n")
    for row in zip(*_columns(frame)):
        stream.write(",".join(_csv_field(value, safe) for value in row) + "\n")


def write_jsonl(frame, stream):
    if len(frame):
        frame.to_json(stream, orient="records", lines=True, force_ascii=False)
        stream.write("\n")


def _sql_name(name):
    return '"' + name.replace('"', '""') + '"'


def _sql_type(cells):
    """The column's declared type from what it holds: INTEGER, REAL or TEXT
    when every value is of one kind, none when the kinds are mixed (an IS
    that did not parse beside numbers), so each value keeps its own."""
    kinds = set()
    for value in cells:
        if value is None:
            continue
        kinds.add(int if isinstance(value, (bool, int)) else float if isinstance(value, float) else str)
        if len(kinds) > 1 and kinds != {int, float}:
            return ""
    if kinds == {int}:
        return " INTEGER"
    if kinds <= {int, float} and kinds:
        return " REAL"
    return " TEXT" if kinds == {str} else ""


def write_sqlite(frame, path, tag_columns=(), offsets=False):
    """The table as an SQLite database at `path` (a new file): a table
    `files` with a row per file and an index on path, and a table `tags`
    with the tag of each element column."""
    names = list(frame.columns)
    columns = _columns(frame)
    types = [_sql_type(cells) for cells in columns]
    types[names.index("path")] = " TEXT NOT NULL"
    types[names.index("ok")] = " INTEGER NOT NULL"
    connection = sqlite3.connect(path)
    try:
        with connection:
            connection.execute("CREATE TABLE files (" + ", ".join(_sql_name(n) + t for n, t in zip(names, types))
                               + ")")
            connection.executemany("INSERT INTO files VALUES (" + ",".join("?" * len(names)) + ")",
                                   zip(*columns))
            connection.execute("CREATE INDEX files_path ON files (path)")
            connection.execute("CREATE TABLE tags (column TEXT NOT NULL, tag TEXT NOT NULL, "
                               "tag_group INTEGER NOT NULL, tag_element INTEGER NOT NULL, offset_column TEXT)")
            connection.executemany("INSERT INTO tags VALUES (?, ?, ?, ?, ?)",
                                   [(name, f"({g:04X},{e:04X})", g, e, name + "_offset" if offsets else None)
                                    for (g, e), name in tag_columns])
    finally:
        connection.close()


def write_table(frame, out, kind, tag_columns=(), offsets=False, stdout=None):
    """The table to standard output (CSV, escaped when it is a terminal), or
    to `out` through a temporary file beside it, so that a failed run never
    leaves half a table there. A symbolic link is followed, never replaced;
    a FIFO or a device is written in place (not SQLite, which needs a file)."""
    if not out:
        safe = stdout.isatty()
        write_csv(frame, stdout, safe)
        stdout.flush()
        return
    target = os.path.realpath(out)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), out)
        if kind == "sqlite":
            raise OSError(errno.EINVAL, "an SQLite table needs a regular file", out)
        with open(target, "w", encoding="utf-8", newline="") as stream:
            _put(frame, stream, kind, stream.isatty())
        return
    directory = os.path.dirname(target)
    fd, temporary = tempfile.mkstemp(prefix=".tagwalk-index-", dir=directory)
    try:
        if kind == "sqlite":
            os.close(fd)
            write_sqlite(frame, temporary, tag_columns, offsets)
        else:
            with os.fdopen(fd, "w", encoding="utf-8", newline="") as stream:
                _put(frame, stream, kind, False)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def _put(frame, stream, kind, safe):
    if kind == "jsonl":
        write_jsonl(frame, stream)
    else:
        write_csv(frame, stream, safe)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
