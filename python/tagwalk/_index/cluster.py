"""The local cluster, and batches run on any cluster with Ctrl-C seen."""

import logging
import os
import signal
import threading
import time

_WORKER_LOGGING = "DASK_LOGGING__DISTRIBUTED"

# How long the client waits between looks for arrived batches: short beside
# a batch, and the longest a Ctrl-C waits to be seen.
_POLL_SECONDS = 0.02


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1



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
