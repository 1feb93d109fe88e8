"""One table row per file of an archive, with the chosen elements as columns.

The files are listed here, on the caller's machine, and read in batches by
the worker processes of a dask.distributed cluster: a local one sized to the
cores by default, or the caller's. Each worker process runs one read at a
time, so it holds one module and one dictionary cache. Workers open the
paths themselves: a cluster of several machines needs a file system that
every worker sees under the same names.

A lost worker costs nothing but time: its batches are handed to another by
the scheduler (the engine's own recovery), and every file appears in the
table exactly once. A file that cannot be read is a row with the error.

Dask and pandas are imported when a table is made, never at `import tagwalk`.
"""

from __future__ import annotations

import functools
import logging
import math
import os
import re
import signal
import struct
import threading
import time

from . import values

__all__ = ["index", "list_files", "read_rows", "read_batch", "run_batches", "columns_for", "DEFAULT_TAGS", "FILE_COLUMNS"]

# What users index first: who, which study, series and instance, what kind,
# when, and the shape of the image.
DEFAULT_TAGS = (
    "PatientID", "PatientName", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID", "SOPClassUID",
    "Modality", "StudyDate", "SeriesDate", "AcquisitionDate", "ContentDate", "Rows", "Columns",
    "NumberOfFrames", "BitsAllocated", "BitsStored", "PhotometricInterpretation", "TransferSyntaxUID",
)

# The columns every table has, in front of the element columns.
FILE_COLUMNS = (
    "path",             # as listed: a directory given joined with the names under it
    "size",             # bytes, when the worker could stat the file
    "ok",               # whether the call returned
    "error_id",         # the identifier of the error raised, else None
    "error_text",       # its text
    "warnings",         # the number of warnings the call gave
    "warning_ids",      # their distinct identifiers in order, joined by ';'
    "transfer_syntax",  # the file description: Txfr, Endian, VR
    "byte_order",
    "vr_mode",
)

OFFSET_SUFFIX = "_offset"

# VRs with a text or number form; any other value (OB, OW, UN, the O.
# number arrays, a VR the file made up) is its length in the table.
_TEXT_VRS = frozenset(("AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "PN", "SH", "TM", "UC", "UI", "LT", "ST",
                       "UT", "UR"))
_NUMBER_VRS = frozenset(("US", "SS", "UL", "SL", "FL", "FD", "UV", "SV"))
_VALUE_VRS = _TEXT_VRS | _NUMBER_VRS | {"AT"}
_ITEM = (0xFFFE, 0xE000)
_UNDEFINED_LENGTH = 0xFFFFFFFF
_CHARSET = (0x0008, 0x0005)

_HEX_TAG = re.compile(r"^\(?\s*([0-9A-Fa-f]{4})\s*,\s*([0-9A-Fa-f]{4})\s*\)?$|^([0-9A-Fa-f]{4})([0-9A-Fa-f]{4})$")

# Files per batch: enough to make a task's overhead (a few milliseconds of
# scheduling and transfer) small beside the reads, few enough that a lost
# worker costs little and every worker gets several batches to balance on.
_BATCHES_PER_WORKER = 8
_MAX_BATCH = 256
_FILES_PER_STARTED_WORKER = 2000

_WORKER_LOGGING = "DASK_LOGGING__DISTRIBUTED"

# How long the client waits between looks for arrived batches: short beside
# a batch, and the longest a Ctrl-C waits to be seen.
_POLL_SECONDS = 0.02


def _pair(tag):
    """(group, element) from an int, a pair or any object with .group/.element."""
    if isinstance(tag, int):
        return (tag >> 16) & 0xFFFF, tag & 0xFFFF
    if isinstance(tag, (tuple, list)) and len(tag) == 2:
        return int(tag[0]), int(tag[1])
    return int(tag.group), int(tag.element)


def parse_tag(tag):
    """((group, element), column name) for a keyword, a pair, an int or a
    'GGGG,EEEE' / '(GGGG,EEEE)' / 'GGGGEEEE' string."""
    import tagwalk

    if isinstance(tag, str):
        text = tag.strip()
        match = _HEX_TAG.match(text)
        if match:
            g, e = (match.group(1), match.group(2)) if match.group(1) else (match.group(3), match.group(4))
            pair = int(g, 16), int(e, 16)
        else:
            try:
                found = tagwalk.tag_for(text)
            except (KeyError, ValueError, LookupError):
                found = None
            if found is None:
                raise ValueError(f"unknown tag or keyword {tag!r}")
            return _pair(found), text
    else:
        pair = _pair(tag)
    if not (0 <= pair[0] <= 0xFFFF and 0 <= pair[1] <= 0xFFFF):
        raise ValueError(f"tag {tag!r} is out of range")
    try:
        keyword = tagwalk.keyword_for(pair)
    except (KeyError, ValueError, LookupError):
        keyword = None
    return pair, keyword or f"({pair[0]:04X},{pair[1]:04X})"


def columns_for(tags=None, offsets=False):
    """The requested tags as ((group, element), column) pairs without
    repeats, and the table's column names."""
    tag_columns, seen = [], set()
    for tag in DEFAULT_TAGS if tags is None else ([tags] if isinstance(tags, (str, int)) else tags):
        pair, name = parse_tag(tag)
        if pair not in seen:
            seen.add(pair)
            tag_columns.append((pair, name))
    names = list(FILE_COLUMNS) + [name for _, name in tag_columns]
    if offsets:
        names += [name + OFFSET_SUFFIX for _, name in tag_columns]
    return tuple(tag_columns), names


def list_files(sources, *, recursive=True):
    """The files to read, in order: a directory stands for the regular files
    under it (all levels, or only its own with recursive=False) in name
    order; any other path stands for itself, so a missing file named
    explicitly gets its row with the error. Each file once. A directory that
    cannot be listed is an entry (path, error id, error text)."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    out, seen = [], set()

    def add(entry):
        key = os.path.normpath(os.path.abspath(entry if isinstance(entry, str) else entry[0]))
        if key not in seen:
            seen.add(key)
            out.append(entry)

    for source in sources:
        source = os.fsdecode(os.fspath(source))
        if os.path.isdir(source):
            for entry in _walk(source, recursive):
                add(entry)
        else:
            add(source)
    return out


def _walk(top, recursive):
    # An explicit stack of directory listings: archives can nest deeply, and
    # the walk must not recurse on the file system's depth.
    def listing(directory):
        try:
            with os.scandir(directory) as it:
                return iter(sorted(it, key=lambda e: e.name)), None
        except OSError as error:
            return iter(()), (directory, type(error).__name__, _os_text(error))

    entries, problem = listing(top)
    if problem:
        yield problem
    stack = [entries]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        try:
            if entry.is_dir(follow_symlinks=False):
                if recursive:
                    entries, problem = listing(entry.path)
                    if problem:
                        yield problem
                    stack.append(entries)
            elif entry.is_file():  # regular files and links to them; no FIFOs or devices
                yield entry.path
        except OSError as error:
            yield entry.path, type(error).__name__, _os_text(error)


def _os_text(error):
    return f"{error.strerror or error}: '{error.filename}'" if error.filename else str(error.strerror or error)


# ---- on the worker --------------------------------------------------------

def _scalar(value):
    """A NumPy scalar as the Python number it holds."""
    item = getattr(value, "item", None)
    return item() if item is not None and not isinstance(value, (str, bytes)) else value


def _number_text(text, vr):
    try:
        return int(text) if vr == "IS" else float(text)
    except ValueError:
        return text


def _joined(value):
    if isinstance(value, str):
        return value
    if isinstance(value, tuple):
        return f"({value[0]:04X},{value[1]:04X})"
    return repr(value)


def _text_codec(charset):
    """The codec of a Specific Character Set without code extensions (as
    values.decode_text picks it), or None for one with them."""

    terms = charset or []
    if any(term.startswith("ISO 2022") for term in terms):
        return None
    name = values._PLAIN.get(terms[0] if terms else "", "latin_1")
    return name if values._codec_known(name) else "latin_1"


def _decoded(element, charset, codec, decode):
    """values.decode(element, charset=charset), with the common cases (text
    in a plain character set, numbers) done here in a few operations: a
    table wants a dozen values of every file, and the general decode costs
    as much as the read. The tests hold the two equal on every test file."""
    vr = element.vr
    if vr in _TEXT_VRS and (codec is not None or vr not in values._CHARSET_VRS):
        text = element.data.tobytes().decode(codec if vr in values._CHARSET_VRS else "latin_1", "replace")
        if vr in values._TEXT_SINGLE:
            return text.rstrip(" \0")
        parts = text.split("\\")
        return parts[0].strip(" \0") if len(parts) == 1 else [part.strip(" \0") for part in parts]
    if vr in _NUMBER_VRS:
        raw = element.data.tobytes()
        code = values._NUMBERS[vr]
        count = len(raw) // struct.calcsize(code)
        numbers = struct.unpack_from(("<" if element.is_little_endian else ">") + str(count) + code, raw)
        return numbers[0] if count == 1 else list(numbers)
    return decode(element, charset=charset)


def _cell(element, charset, codec, decode):
    """The table's form of one element: see docs/index.md."""
    items = element.items
    if items is not None or element.vr == "SQ":
        return sum(1 for item in items or () if (item.group, item.element) == _ITEM)
    if element.vr not in _VALUE_VRS:
        if element.length != _UNDEFINED_LENGTH:
            return int(element.length)
        return None if element.data is None else int(element.data.size)
    value = _decoded(element, charset, codec, decode)
    if isinstance(value, list):
        several = [_scalar(v) for v in value]
        if not several:
            return None
        if len(several) != 1:
            return "\\".join(_joined(v) for v in several)
        value = several[0]
    value = _scalar(value)
    if isinstance(value, str) and element.vr in ("IS", "DS") and value:
        return _number_text(value, element.vr)
    if isinstance(value, tuple):  # AT: one tag
        return f"({value[0]:04X},{value[1]:04X})"
    return value


def _error_row(path, size, identifier, text, width):
    return [path, size, False, identifier, text, 0, None, None, None, None] + [None] * width


def _fallback_cell(element, charset, codec):
    """_cell, as the extension's row maker calls it for the values it does
    not decode itself."""
    try:
        return _cell(element, charset, codec, values.decode)
    except Exception:
        # A value that does not decode still says it is there and how long it is.
        return int(element.length)


@functools.lru_cache(maxsize=256)
def _charset_of(raw):
    """(charset terms, text codec) of the bytes of a Specific Character Set,
    or of None for a file without one. Archives hold few distinct ones."""
    charset = None if raw is None else tuple(t.strip() for t in raw.decode("ascii", "replace").split("\\"))
    return charset, _text_codec(charset)


class _Reader:
    """What every file of a batch is read with: the call's fixed arguments
    and the extension's row maker, made once."""

    def __init__(self, tag_columns, offsets):
        from tagwalk import _core, _tagwalk

        self.call = _tagwalk.call
        self.element = _core.Element
        self.module = os.fsencode(_core.MODULE_PATH)
        self.machine = _core.MACHINE_ORDER.encode("ascii")
        self.dictionary = _core._path_bytes(_core.DICTIONARY_PATH, "dictionary")
        self.path_bytes = _core._path_bytes
        self.log = _core.log
        wanted = [(g << 16) | e for (g, e), _ in tag_columns]
        self.only = sorted(set(wanted) | {(_CHARSET[0] << 16) | _CHARSET[1]})
        self.rows = _tagwalk.IndexRows(wanted, offsets, _charset_of, _fallback_cell)
        self.width = len(tag_columns) * (2 if offsets else 1)


def _file_row(path, full, reader):
    """The row of one file: one stat for its size, one call keeping only the
    wanted top-level elements, the row made by the extension. Console lines
    go to the "tagwalk" logger, as read() sends them."""
    size = None
    try:
        encoded = reader.path_bytes(full, "path")
        try:
            size = os.stat(encoded).st_size
        except OSError:
            pass  # the module says the file is not there, with its own identifier
        outputs = reader.call(reader.module, encoded, float(size or 0), reader.machine, False, reader.dictionary,
                              None, reader.element, reader.only)
    except OSError as error:
        return _error_row(path, size, type(error).__name__, _os_text(error), reader.width)
    except Exception as error:  # a file must never end the run; its row says what happened
        return _error_row(path, size, type(error).__name__, str(error), reader.width)
    if outputs[3]:
        for line in outputs[3].splitlines():
            reader.log.info("%s", line)
    error = outputs[4]
    if error is not None:
        return _error_row(path, size, error[0], error[2], reader.width)
    return reader.rows.row(path, size, outputs)


def _frame(rows, names):
    import pandas as pd

    dtypes = {"size": "Int64", "ok": "bool", "warnings": "int64"}
    columns = list(zip(*rows)) if rows else [()] * len(names)
    return pd.DataFrame({name: pd.Series(list(cells), dtype=dtypes.get(name, object))
                         for name, cells in zip(names, columns)})


def _names(tag_columns, offsets):
    names = list(FILE_COLUMNS) + [name for _, name in tag_columns]
    if offsets:
        names += [name + OFFSET_SUFFIX for _, name in tag_columns]
    return names


def read_rows(paths, base, tag_columns, offsets=False):
    """One batch, on a worker: a list of rows (lists in the table's column
    order), one per path. Relative paths are read against `base` (the
    caller's directory) and reported as given. Rows, not a DataFrame: a
    frame per batch costs the worker a quarter of its time, and the client
    makes one table of all rows at once."""
    reader = _Reader(tag_columns, offsets)
    rows = []
    # Each call's warnings are counted in its row, not sent to the warnings
    # module: printed, they would flood the workers' logs.
    for entry in paths:
        if isinstance(entry, str):
            rows.append(_file_row(entry, os.path.join(base, entry), reader))
        else:  # a listing problem, made into its row here so the table keeps the listing's order
            rows.append(_error_row(entry[0], None, entry[1], entry[2], reader.width))
    return rows


def read_batch(paths, base, tag_columns, offsets=False):
    """One batch as a pandas DataFrame: a partition of the lazy table."""
    return _frame(read_rows(paths, base, tag_columns, offsets), _names(tag_columns, offsets))


# ---- on the caller ---------------------------------------------------------

def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _batches(paths, batch_size, workers):
    if not paths:
        return []
    if batch_size is None:
        batch_size = max(1, min(_MAX_BATCH, math.ceil(len(paths) / (max(1, workers) * _BATCHES_PER_WORKER))))
    return [paths[i:i + batch_size] for i in range(0, len(paths), batch_size)]


def local_cluster(workers=None, local_directory=None):
    """A cluster of `workers` processes on this machine (the cores by
    default), one thread each, listening on the loopback interface only."""
    from dask.distributed import LocalCluster

    # Ctrl-C is the client's: a terminal sends it to the whole process group,
    # and the cluster's close then ends the workers in order (a worker that
    # takes it dies with a traceback). An ignored signal is the one signal
    # state a child keeps across exec, so SIGINT is ignored while the
    # workers start; dask_setup below keeps it so in workers started later.
    # A Ctrl-C in those few seconds is lost.
    restore = None
    if threading.current_thread() is threading.main_thread():
        restore = signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The workers log what they do at start (preloads, stale directories of
    # killed workers); they read this as they import, before any setting
    # sent from here.
    quiet = os.environ.get(_WORKER_LOGGING)
    os.environ[_WORKER_LOGGING] = quiet or "critical"
    try:
        # Every listening socket on the loopback interface: the engine's
        # status pages too, which would otherwise take port 8787 on all.
        return LocalCluster(n_workers=workers or _cores(), threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address="127.0.0.1:0",
                            worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
                            local_directory=local_directory, preload=[__name__])
    finally:
        if quiet is None:
            del os.environ[_WORKER_LOGGING]
        if restore is not None:
            signal.signal(signal.SIGINT, restore)


def dask_setup(worker):
    """Run by each worker of a local cluster as it starts (a preload)."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_batches(client, function, batches, *, on_result=None, batch_done=None, **kwargs):
    """Runs function(batch, **kwargs) for every batch on the client's
    cluster and returns the results in batch order. Losing a worker is the
    scheduler's business: the batches it held run again elsewhere, and each
    batch's result is taken once. `on_result(result)` is called as each
    arrives; `batch_done(client, future)` is a hook for tests."""
    from dask.distributed import as_completed

    futures = client.map(function, batches, pure=False, **kwargs)
    order = {future.key: i for i, future in enumerate(futures)}
    results, taken = [None] * len(batches), [False] * len(batches)
    try:
        arrivals = as_completed(futures, with_results=True, raise_errors=False)
        while not arrivals.is_empty():
            ready = arrivals.next_batch(block=False)
            if _interrupted:
                raise KeyboardInterrupt
            if not ready:
                time.sleep(_POLL_SECONDS)
                continue
            for future, result in ready:
                if future.status == "error":
                    future.result()  # raises the batch's error: not a file's, those are rows
                i = order[future.key]
                if taken[i]:
                    continue
                results[i], taken[i] = result, True
                if on_result is not None:
                    on_result(result)
                if batch_done is not None:
                    batch_done(client, future)
    except BaseException:
        client.cancel(futures)  # a cluster that goes on serving others must not go on with these
        raise
    return results


# Ctrl-C during a run on a cluster, as a flag looked at between results: a
# KeyboardInterrupt raised wherever the main thread happens to be can land
# in one of the engine's callbacks, which swallow it, and the run would go on.
_interrupted = []


def _flag_interrupt(number, frame):
    _interrupted.append(number)


class _Interruptible:
    def __enter__(self):
        self.previous = None
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            _interrupted.clear()
            self.previous = signal.signal(signal.SIGINT, _flag_interrupt)
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
            _interrupted.clear()
        return False


def index(sources, tags=None, *, recursive=True, client=None, workers=None, lazy=None, offsets=False,
          batch_size=None, progress=None, _batch_done=None):
    """A table with one row per file of `sources` (paths of files and
    directories, or a list of them) and one column per tag of `tags`
    (keywords, (group, element) pairs or 'GGGG,EEEE' strings; DEFAULT_TAGS
    when None).

    client: None for a local cluster of `workers` processes (by default
    one per 2,000 files, up to the cores; 0 reads in this process without
    Dask), a dask.distributed Client, or the address of a scheduler.
    lazy: a Dask DataFrame instead of a pandas one; the default given a
    Client. With a Client its partitions are already computing there;
    without one, nothing runs until it is computed.
    offsets: add a column NAME_offset per tag with the file offset of the
    element's tag.
    progress: called as progress(files_done, total, errors_so_far) as
    batches arrive (pandas results only).
    """
    tag_columns, names = columns_for(tags, offsets)
    paths = list_files(sources, recursive=recursive)
    base = os.getcwd()
    address = isinstance(client, str)
    if lazy is None:
        lazy = client is not None and not address
    if lazy and address:
        raise ValueError("a lazy table from a scheduler address needs a Client: pass client=Client(address)")

    if lazy:
        import dask
        import dask.dataframe as dd

        meta = _frame([], names)
        if not paths:
            return dd.from_pandas(meta, npartitions=1)
        if client is not None:
            batches = _batches(paths, batch_size, _threads(client))
            parts = client.map(read_batch, batches, base=base, tag_columns=tag_columns, offsets=offsets, pure=False)
        else:
            batches = _batches(paths, batch_size, workers or _cores())
            parts = [dask.delayed(read_batch, pure=True)(batch, base, tag_columns, offsets) for batch in batches]
        return dd.from_delayed(parts, meta=meta, verify_meta=False)

    if not paths:
        return _frame([], names)
    if client is None and workers == 0:
        rows, errors = [], 0
        for batch in _batches(paths, batch_size, 1):
            part = read_rows(batch, base, tag_columns, offsets)
            rows += part
            errors += sum(1 for row in part if not row[2])
            if progress is not None:
                progress(len(rows), len(paths), errors)
        return _frame(rows, names)

    if client is not None and not address:
        return _gather(client, paths, batch_size, base, tag_columns, offsets, names, progress, _batch_done)
    from dask.distributed import Client

    if address:
        with Client(client) as own:
            return _gather(own, paths, batch_size, base, tag_columns, offsets, names, progress, _batch_done)
    # A worker process costs about a second of start-up, in which it could
    # have read thousands of files: by default one per that many files, up to
    # the cores. Never more processes than batches.
    count = workers or min(_cores(), math.ceil(len(paths) / _FILES_PER_STARTED_WORKER))
    count = min(count, len(_batches(paths, batch_size, count)))
    with _Interruptible(), local_cluster(count) as cluster, Client(cluster) as own:
        if _interrupted:
            raise KeyboardInterrupt
        return _gather(own, paths, batch_size, base, tag_columns, offsets, names, progress, _batch_done)


def _threads(client):
    info = client.scheduler_info().get("workers", {})
    return max(1, sum(w.get("nthreads", 1) for w in info.values()))


def _gather(client, paths, batch_size, base, tag_columns, offsets, names, progress, batch_done):
    batches = _batches(paths, batch_size, _threads(client))
    counts = [0, 0]  # files done, errors

    def arrived(rows):
        counts[0] += len(rows)
        counts[1] += sum(1 for row in rows if not row[2])
        if progress is not None:
            progress(counts[0], len(paths), counts[1])

    with _Interruptible():
        parts = run_batches(client, read_rows, batches, on_result=arrived, batch_done=batch_done,
                            base=base, tag_columns=tag_columns, offsets=offsets)
    return _frame([row for part in parts for row in part], names)
