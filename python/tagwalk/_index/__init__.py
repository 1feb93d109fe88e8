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

By role: columns (the row's layout and tag names), listing (the files),
batch (a batch of files read into rows, on a worker, each cell decoded by
the extension as Element.value decodes it), cluster (the local cluster and running batches), run (the
function itself).
"""

from .batch import read_batch, read_rows
from .cluster import local_cluster, run_batches
from .columns import DEFAULT_TAGS, FILE_COLUMNS, OFFSET_SUFFIX, columns_for, parse_tag
from .listing import list_files
from .run import index

__all__ = ["index", "list_files", "read_rows", "read_batch", "run_batches", "local_cluster", "columns_for",
           "parse_tag", "DEFAULT_TAGS", "FILE_COLUMNS", "OFFSET_SUFFIX"]
