"""The local cluster, and batches run on any cluster with Ctrl-C seen."""

import contextlib
import functools
import logging
import os
import signal
import threading
import time

_WORKER_LOGGING = "DASK_LOGGING__DISTRIBUTED"

# The longest the client waits for a batch before it looks for a Ctrl-C.
_POLL_SECONDS = 0.02


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# The name the engine's nanny gives the worker processes it starts.
_WORKER_PROCESS = "Dask Worker process (from Nanny)"
_kept_out = []  # local clusters running that keep the caller's main script out of their workers


def _preparation_without_main(get):
    def prepare(name):
        data = get(name)
        if _kept_out and name == _WORKER_PROCESS:
            data.pop("init_main_from_path", None)
            data.pop("init_main_from_name", None)
            # This runs in the thread that starts the worker process, just
            # before it does: the process starts with SIGINT blocked, as
            # the thread keeps it (the thread only watches that process).
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        return data

    prepare.tagwalk_wrapped = get
    return prepare


@contextlib.contextmanager
def _main_kept_out():
    """While it lasts, the worker processes a nanny starts do not run the
    caller's main script again, as a new process does by default: a script
    that calls tagwalk.index at its top level, without the `if __name__ ==
    "__main__"` guard, would start the index again in every worker. The
    workers need nothing from it: everything they run comes from tagwalk."""
    from multiprocessing import spawn

    if not hasattr(spawn.get_preparation_data, "tagwalk_wrapped"):
        spawn.get_preparation_data = _preparation_without_main(spawn.get_preparation_data)
    _kept_out.append(True)
    try:
        yield
    finally:
        _kept_out.pop()


@contextlib.contextmanager
def _sigint_blocked():
    """SIGINT held back from this thread, and from every thread and process
    started from it meanwhile: a blocked signal stays blocked across fork
    and exec, and threads start with their creator's mask. A Ctrl-C
    meanwhile is delivered when it ends."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


@contextlib.contextmanager
def local_cluster(workers=None, local_directory=None):
    """A cluster of `workers` processes on this machine (the cores by
    default), one thread each, listening on the loopback interface only,
    closed when the block ends."""
    import dask
    from dask.distributed import LocalCluster

    # Ctrl-C is the client's: a terminal sends it to the whole process group,
    # and the cluster's close then ends the workers in order (a worker that
    # takes it dies with a traceback). The cluster's threads, and so the
    # workers they start (then or later, after a worker is lost), are made
    # with SIGINT blocked, and dask_setup below ignores it as each starts.
    # The workers log what they do at start (preloads, stale directories of
    # killed workers); they read this as they import, before any setting
    # sent from here.
    quiet = os.environ.get(_WORKER_LOGGING)
    os.environ[_WORKER_LOGGING] = quiet or "critical"
    try:
        with _main_kept_out():
            # The engine samples every worker's running task (and the
            # scheduler's loop) a hundred times a second for its status
            # pages, and wakes every event loop fifty times a second to
            # time it: stack walks and thread switches in the reading
            # thread's way, for pages and warnings nobody looks at here.
            # The nannies keep these settings for the workers they start
            # later.
            quieter = {"distributed.worker.profile.enabled": False, "distributed.admin.tick.interval": "1s"}
            with _sigint_blocked(), dask.config.set(quieter):
                # Every listening socket on the loopback interface: the engine's
                # status pages too, which would otherwise take port 8787 on all.
                cluster = LocalCluster(n_workers=workers or _cores(), threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                       worker_dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL,
                                       local_directory=local_directory, preload=[__name__])
            with cluster:
                yield cluster
    finally:
        if quiet is None:
            os.environ.pop(_WORKER_LOGGING, None)
        else:
            os.environ[_WORKER_LOGGING] = quiet


def dask_setup(worker):
    """Run by each worker of a local cluster as it starts (a preload)."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_batches(client, function, batches, *, on_result=None, batch_done=None, **kwargs):
    """Runs function(batch, **kwargs) for every batch on the client's
    cluster and returns the results in batch order. Losing a worker is the
    scheduler's business: the batches it held run again elsewhere, and each
    batch's result is taken once. `on_result(i, result)` is called as each
    arrives, with the batch's place in `batches`; `batch_done(client,
    future)` is a hook for tests."""
    run = BatchRun(client, function, **kwargs)
    run.submit(batches)
    return run.results(on_result=on_result, batch_done=batch_done)


class BatchRun:
    """Batches handed to the client's cluster as they come (submit), then
    their results taken as they arrive (results), as run_batches does."""

    def __init__(self, client, function, **kwargs):
        self.client, self.futures, self.batches = client, [], []
        # The arguments every batch shares go with the function, once: given
        # to map they would be looked through for futures batch by batch.
        self.function = functools.partial(function, **kwargs) if kwargs else function

    def submit(self, batches):
        if batches:
            self.futures += self.client.map(self.function, batches, pure=False)
            self.batches += batches

    def cancel(self):
        if self.futures:
            self.client.cancel(self.futures)  # a cluster that goes on serving others must not go on with these

    def results(self, on_result=None, batch_done=None):
        """The results in the order the batches were submitted."""
        from dask.distributed import as_completed

        client, futures = self.client, self.futures
        order = {future.key: i for i, future in enumerate(futures)}
        results, taken = [None] * len(futures), [False] * len(futures)
        try:
            arrivals = as_completed(futures, with_results=True, raise_errors=False)
            arrived = getattr(arrivals, "thread_condition", None)  # notified as each batch is queued
            while not arrivals.is_empty():
                ready = arrivals.next_batch(block=False)
                if _interrupted:
                    raise KeyboardInterrupt
                if not ready:
                    # Woken as the batch arrives, not at the next tick of a poll:
                    # the last batch's wait is the end of the run.
                    if arrived is None:
                        time.sleep(_POLL_SECONDS)
                    else:
                        with arrived:
                            if arrivals.queue.empty():
                                arrived.wait(_POLL_SECONDS)
                    continue
                for future, result in ready:
                    if future.status == "error":
                        future.result()  # raises the batch's error: not a file's, those are rows
                    i = order[future.key]
                    if taken[i]:
                        continue
                    results[i], taken[i] = result, True
                    if on_result is not None:
                        on_result(i, result)
                    if batch_done is not None:
                        batch_done(client, future)
        except BaseException:
            self.cancel()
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
