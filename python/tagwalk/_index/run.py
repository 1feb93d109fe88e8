"""tagwalk.index: where the batches run, and the table they make."""

import math
import os
import re
import socket
import time

from .batch import Paths, Table, _frame, read_batch, read_columns
from .cluster import BatchRun, _Interruptible, _cores, _interrupted, local_cluster
from .columns import columns_for
from .listing import list_files

# Files per batch, by default: each batch a share of the files left, one
# over the worker threads, between these bounds. The first batches are
# large, since every batch costs the worker's and the client's event loops
# a millisecond or two of their processors (a worker's is the one it reads
# on); the last ones small, so that the workers finish together and a lost
# one costs little.
_MAX_BATCH = 1024
_MIN_BATCH = 128
_FILES_PER_STARTED_WORKER = 2000

# Without workers= or client=, the files are read here, in batches of this
# many, and a local cluster is started for the rest only when reading them
# here would take longer than _CLUSTER_WORTH seconds: below that, the
# cluster's start (two to three seconds) and the batches' travel cost more
# than the workers save (docs/index.md gives the figures).
_HERE_BATCH = 64
_CLUSTER_WORTH = 6.0
_MEASURE_SECONDS = 0.3

# How long to wait for a scheduler given by its address.
_CONNECT_SECONDS = 10

_ADDRESS = re.compile(r"^(?:(tcp|tls)://)?(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9][A-Za-z0-9._-]*):([0-9]{1,5})$")


def scheduler_address(text):
    """The scheduler's address as the engine takes it (tcp://HOST:PORT or
    tls://HOST:PORT; HOST:PORT means tcp), or ValueError."""
    match = _ADDRESS.match(text.strip()) if isinstance(text, str) else None
    if not match or not 0 < int(match.group(3)) < 65536:
        raise ValueError(f"a scheduler address is tcp://HOST:PORT, not {text!r}")
    return f"{match.group(1) or 'tcp'}://{match.group(2)}:{int(match.group(3))}"


def _batches(paths, batch_size, workers):
    if not paths:
        return []
    if batch_size is not None:
        return [paths[i:i + batch_size] for i in range(0, len(paths), batch_size)]
    batches, done, threads = [], 0, max(1, workers)
    while done < len(paths):
        size = min(_MAX_BATCH, max(_MIN_BATCH, math.ceil((len(paths) - done) / threads)))
        batches.append(paths[done:done + size])
        done += size
    return batches


def index(sources, tags=None, *, recursive=True, client=None, workers=None, lazy=None, offsets=False,
          batch_size=None, progress=None, _batch_done=None):
    """A table with one row per file of `sources` (paths of files and
    directories, or a list of them) and one column per tag of `tags`
    (keywords, (group, element) pairs or 'GGGG,EEEE' strings; INDEX_TAGS
    when None). A source that does not exist, or a directory given that
    cannot be listed, raises OSError; a file that fails is a row.

    workers: None to read here and start a local cluster only when the
    work is worth it; 0 to read here without Dask; N for a local cluster
    of N processes.
    client: a dask.distributed Client, or the address of a scheduler
    ("tcp://HOST:PORT"), to run there.
    lazy: a Dask DataFrame instead of a pandas one; the default given a
    Client. With a Client its partitions are already computing there;
    without one, nothing runs until it is computed.
    offsets: add a column NAME_offset per tag with the file offset of the
    element's tag.
    progress: called as progress(files_done, total, errors_so_far) once the
    files are listed and as batches arrive (pandas results only).
    """
    tag_columns, names = columns_for(tags, offsets)
    address = isinstance(client, str)
    if address:
        client = scheduler_address(client)
    if lazy is None:
        lazy = client is not None and not address
    if lazy and address:
        raise ValueError("a lazy table from a scheduler address needs a Client: pass client=Client(address)")
    base = os.getcwd()
    if client is not None and not address and not lazy:
        return _listed_on_client(client, sources, recursive, names, base, tag_columns, offsets, batch_size,
                                 progress, _batch_done)
    paths = list_files(sources, recursive=recursive)

    if lazy:
        import dask
        import dask.dataframe as dd

        meta = _frame([], names)
        if not paths:
            return dd.from_pandas(meta, npartitions=1)
        if client is not None:
            batches = [Paths(batch) for batch in _batches(paths, batch_size, _threads(client))]
            parts = client.map(read_batch, batches, base=base, tag_columns=tag_columns, offsets=offsets, pure=False)
        else:
            batches = _batches(paths, batch_size, workers or _cores())
            parts = [dask.delayed(read_batch, pure=True)(batch, base, tag_columns, offsets) for batch in batches]
        return dd.from_delayed(parts, meta=meta, verify_meta=False)

    counts = _Counts(len(paths), progress)
    table = Table(names, len(paths))
    if not paths:
        return table.frame()
    read = (paths, base, tag_columns, offsets, batch_size, counts, _batch_done, table)
    if address:
        with _connect(client) as own:
            _gather(own, *read)
    elif workers is None:
        rest = _read_here_while_worth_it(*read)
        if rest:
            _on_local_cluster(None, rest, *read[1:], start=len(paths) - len(rest))
    elif workers == 0:
        _read_here(*read)
    else:
        _on_local_cluster(workers, *read)
    return table.frame()


class _Counts:
    """Files done and errors so far, told to the caller's progress."""

    def __init__(self, total, progress):
        self.total, self.progress, self.done, self.errors = total, progress, 0, 0
        if progress is not None:
            progress(0, total, 0)

    def __call__(self, batch):
        self.done += len(batch)
        self.errors += batch.errors
        if self.progress is not None:
            self.progress(self.done, self.total, self.errors)


def _read_here(paths, base, tag_columns, offsets, batch_size, counts, batch_done, table):
    done = 0
    for batch in _batches(paths, batch_size or _HERE_BATCH, 1):
        rows = read_columns(batch, base, tag_columns, offsets)
        table.put(done, rows)
        done += len(rows)
        counts(rows)


def _read_here_while_worth_it(paths, base, tag_columns, offsets, batch_size, counts, batch_done, table):
    """Batches read here until the rest looks worth a local cluster: the
    paths left for a cluster, or none."""
    done, start = 0, time.monotonic()
    size = batch_size or _HERE_BATCH
    decided = _cores() < 2
    while done < len(paths):
        rows = read_columns(paths[done:done + size], base, tag_columns, offsets)
        table.put(done, rows)
        done += len(rows)
        counts(rows)
        spent = time.monotonic() - start
        if not decided and spent >= _MEASURE_SECONDS:
            decided = True
            if spent / done * (len(paths) - done) > _CLUSTER_WORTH:
                return paths[done:]
    return []


def _on_local_cluster(workers, paths, base, tag_columns, offsets, batch_size, counts, batch_done, table, start=0):
    from dask.distributed import Client

    # A worker process costs about a second of start-up, in which it could
    # have read thousands of files: by default one per that many files, up to
    # the cores. Never more processes than batches.
    count = workers or min(_cores(), math.ceil(len(paths) / _FILES_PER_STARTED_WORKER))
    count = min(count, len(_batches(paths, batch_size, count)))
    with _Interruptible(), local_cluster(count) as cluster, Client(cluster) as own:
        if _interrupted:
            raise KeyboardInterrupt
        _gather(own, paths, base, tag_columns, offsets, batch_size, counts, batch_done, table, start)


def _connect(address):
    """A Client of the scheduler at `address`, or ConnectionError within a
    few seconds: the engine would otherwise retry a refused connection for
    its whole timeout."""
    from dask.distributed import Client

    scheme, rest = address.split("://", 1)
    host, port = rest.rsplit(":", 1)
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=_CONNECT_SECONDS).close()
    except OSError as error:
        raise ConnectionError(f"cannot reach the scheduler at {address}: {error.strerror or error}") from None
    try:
        return Client(address, timeout=_CONNECT_SECONDS)
    except (OSError, TimeoutError) as error:
        raise ConnectionError(f"cannot connect to the scheduler at {address}: {error}") from None


def _threads(client):
    info = client.scheduler_info().get("workers", {})
    return max(1, sum(w.get("nthreads", 1) for w in info.values()))


def _gather(client, paths, base, tag_columns, offsets, batch_size, counts, batch_done, table, start=0):
    """The paths' rows, read on the client's cluster, put into the table
    from row `start` on as each batch arrives."""
    run = BatchRun(client, read_columns, base=base, tag_columns=tag_columns, offsets=offsets)
    run.submit([Paths(batch) for batch in _batches(paths, batch_size, _threads(client))])
    _take(run, counts, batch_done, table, start)


def _take(run, counts, batch_done, table, start=0):
    starts = [start]
    for batch in run.batches:
        starts.append(starts[-1] + len(batch.paths))

    def arrived(i, rows):
        table.put(starts[i], rows)
        counts(rows)

    with _Interruptible():
        run.results(on_result=arrived, batch_done=batch_done)


def _listed_on_client(client, sources, recursive, names, base, tag_columns, offsets, batch_size, progress,
                      batch_done):
    """The table, read on a cluster already running: the first batches go
    out while the rest of the files are listed, so the workers read while
    this process lists. With batch_size, the batches _batches makes of the
    whole list. Without it, a first batch for every worker thread as soon
    as the files listed make batches of _MIN_BATCH (what is listed then,
    shared out evenly), then batches of _MAX_BATCH while more than that for
    every thread is listed and not handed out, and the rest as _batches
    cuts it."""
    threads = _threads(client)
    run = BatchRun(client, read_columns, base=base, tag_columns=tag_columns, offsets=offsets)
    handed = 0

    def growing(listed):
        nonlocal handed
        if batch_size is None and not handed:
            # Every worker starts within the first directories listed.
            size = min(_MAX_BATCH, len(listed) // threads)
            if size >= _MIN_BATCH:
                run.submit([Paths(listed[i * size:(i + 1) * size]) for i in range(threads)])
                handed = threads * size
            return
        size = batch_size or _MAX_BATCH
        ready = []
        while len(listed) - handed - len(ready) * size >= (batch_size or threads * _MAX_BATCH):
            at = handed + len(ready) * size
            ready.append(Paths(listed[at:at + size]))
        # A batch for every worker thread in one map: a map costs this
        # process (which the scheduler of a local cluster shares) more than
        # the listing of a batch, and one a batch slowed the listing as much
        # as it started the workers early.
        if len(ready) >= threads:
            run.submit(ready)
            handed += len(ready) * size

    try:
        paths = list_files(sources, recursive=recursive, growing=growing)
        run.submit([Paths(batch) for batch in _batches(paths[handed:], batch_size, threads)])
    except BaseException:
        run.cancel()
        raise
    counts = _Counts(len(paths), progress)
    table = Table(names, len(paths))
    if paths:
        _take(run, counts, batch_done, table)
    return table.frame()
