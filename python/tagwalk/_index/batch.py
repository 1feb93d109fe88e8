"""One batch of files read into rows: what runs on a worker (or in the
caller's process when the index reads there)."""

import os

from .cells import _CHARSET, _charset_of, _fallback_cell
from .columns import _names
from .listing import _os_text


def _error_row(path, size, identifier, text, width):
    return [path, size, False, identifier, text, 0, None, None, None, None] + [None] * width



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

