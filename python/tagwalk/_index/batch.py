"""One batch of files read into a table's columns: what runs on a worker
(or in the caller's process when the index reads there)."""

import os

from .columns import _names
from .listing import _os_text


class Batch:
    """The rows of one batch as columns: a list per column in the table's
    order, and how many of the rows are errors. One object for the engine
    to move, however many rows: a list of rows is serialised row by row."""

    __slots__ = ("columns", "errors")

    def __init__(self, columns, errors):
        self.columns, self.errors = columns, errors

    def __len__(self):
        return len(self.columns[0]) if self.columns else 0

    def __getstate__(self):
        return self.columns, self.errors

    def __setstate__(self, state):
        self.columns, self.errors = state


class Paths:
    """The paths of one batch on their way to a worker, as one object: the
    engine looks inside a list for futures, item by item."""

    __slots__ = ("paths",)

    def __init__(self, paths):
        self.paths = paths

    def __getstate__(self):
        return self.paths

    def __setstate__(self, state):
        self.paths = state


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
        # The call notes each data set's character set whichever elements it keeps.
        self.only = sorted(set(wanted))
        self.rows = _tagwalk.IndexRows(wanted, offsets)


def _add_file(path, full, reader):
    """The row of one file, added to the reader's batch: one stat for its
    size, one call keeping only the wanted top-level elements, the row made
    by the extension. Console lines go to the "tagwalk" logger, as read()
    sends them."""
    rows = reader.rows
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
        return rows.add_error(path, size, type(error).__name__, _os_text(error))
    except Exception as error:  # a file must never end the run; its row says what happened
        return rows.add_error(path, size, type(error).__name__, str(error))
    if outputs[3]:
        for line in outputs[3].splitlines():
            reader.log.info("%s", line)
    error = outputs[4]
    if error is not None:
        return rows.add_error(path, size, error[0], error[2])
    return rows.add(path, size, outputs)


def read_columns(paths, base, tag_columns, offsets=False):
    """One batch, on a worker: a Batch with a row per path. Relative paths
    are read against `base` (the caller's directory) and reported as given.
    Columns, not a DataFrame: a frame per batch costs the worker a quarter
    of its time, and the client makes one table of all batches at once."""
    if isinstance(paths, Paths):
        paths = paths.paths
    reader = _Reader(tag_columns, offsets)
    # Each call's warnings are counted in its row, not sent to the warnings
    # module: printed, they would flood the workers' logs.
    for entry in paths:
        if isinstance(entry, str):
            _add_file(entry, os.path.join(base, entry), reader)
        else:  # a listing problem, made into its row here so the table keeps the listing's order
            reader.rows.add_error(entry[0], None, entry[1], entry[2])
    return Batch(*reader.rows.take())


def read_rows(paths, base, tag_columns, offsets=False):
    """One batch as a list of rows (lists in the table's column order)."""
    return [list(row) for row in zip(*read_columns(paths, base, tag_columns, offsets).columns)]


_TYPED = {"size": "Int64", "ok": "bool", "warnings": "int64"}


class Table:
    """The pandas table of `total` rows, made from batches put at their
    rows as they arrive, in any order. Each batch's cells go into arrays of
    the table's layout at C speed as it comes (a Series made from a list
    looks into every cell for nesting, which cost more than the rest of the
    client's work): the element columns into one block of objects, the
    file's numbers into typed arrays, so that little is left to do once the
    last batch is in."""

    def __init__(self, names, total):
        import numpy as np

        self.names, self.total = names, total
        self.loose = [i for i, name in enumerate(names) if name not in _TYPED]
        self.cells = np.empty((len(self.loose), total), dtype=object)
        self.size_at, self.ok_at, self.warnings_at = (names.index(name) for name in ("size", "ok", "warnings"))
        self.sizes = np.zeros(total, dtype=np.int64)
        self.no_size = np.zeros(total, dtype=bool)
        self.ok = np.zeros(total, dtype=bool)
        self.warnings = np.zeros(total, dtype=np.int64)

    def put(self, start, batch):
        import numpy as np

        count, columns = len(batch), batch.columns
        end = start + count
        for row, i in enumerate(self.loose):
            self.cells[row, start:end] = np.fromiter(columns[i], dtype=object, count=count)
        sizes = columns[self.size_at]
        try:
            self.sizes[start:end] = np.fromiter(sizes, dtype=np.int64, count=count)
        except TypeError:  # a file it could not stat: no size
            self.no_size[start:end] = [size is None for size in sizes]
            self.sizes[start:end] = [0 if size is None else size for size in sizes]
        self.ok[start:end] = np.fromiter(columns[self.ok_at], dtype=bool, count=count)
        self.warnings[start:end] = np.fromiter(columns[self.warnings_at], dtype=np.int64, count=count)

    def frame(self):
        import pandas as pd

        names = self.names
        if not self.total:
            return pd.DataFrame({name: pd.Series([], dtype=_TYPED.get(name, object)) for name in names})
        frame = pd.DataFrame(self.cells.T, columns=[names[i] for i in self.loose], dtype=object, copy=False)
        typed = {self.size_at: pd.arrays.IntegerArray(self.sizes, self.no_size), self.ok_at: self.ok,
                 self.warnings_at: self.warnings}
        for i in sorted(typed):  # in column order, so each lands where the layout has it
            frame.insert(i, names[i], pd.Series(typed[i], dtype=_TYPED[names[i]]))
        return frame


def _frame(batches, names):
    """The pandas table of batches, in order."""
    table = Table(names, sum(len(batch) for batch in batches))
    start = 0
    for batch in batches:
        table.put(start, batch)
        start += len(batch)
    return table.frame()


def read_batch(paths, base, tag_columns, offsets=False):
    """One batch as a pandas DataFrame: a partition of the lazy table."""
    return _frame([read_columns(paths, base, tag_columns, offsets)], _names(tag_columns, offsets))
