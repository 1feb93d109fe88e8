"""tagwalk.index: where the batches run, and the table they make."""

import math
import os

from .batch import _frame, read_batch, read_rows
from .cluster import _Interruptible, _cores, _interrupted, local_cluster, run_batches
from .columns import columns_for
from .listing import list_files

# Files per batch: enough to make a task's overhead (a few milliseconds of
# scheduling and transfer) small beside the reads, few enough that a lost
# worker costs little and every worker gets several batches to balance on.
_BATCHES_PER_WORKER = 8
_MAX_BATCH = 256
_FILES_PER_STARTED_WORKER = 2000


def _batches(paths, batch_size, workers):
    if not paths:
        return []
    if batch_size is None:
        batch_size = max(1, min(_MAX_BATCH, math.ceil(len(paths) / (max(1, workers) * _BATCHES_PER_WORKER))))
    return [paths[i:i + batch_size] for i in range(0, len(paths), batch_size)]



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
