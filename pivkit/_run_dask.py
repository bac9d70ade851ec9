"""The pairs of a job as Dask tasks: runs of consecutive pairs, each task writing its own;
and the local Dask cluster every command's runner (pivkit._runner) starts.

Tasks receive only the job (settings, the source's paths, pair numbers); each
reads through its own process's reader, kept open from task to task, and
tells the client of every pair it writes.
"""

import collections
import os
import signal
import sys
import threading

from ._extras import require
from ._run_local import MALLOC_ENV, run_positions

PAIR_TOPIC = "pivkit-pair"     # a worker's event for each pair written: [task, vectors]


def dask_task(positions, task, job, threads, tell=True):
    """One Dask task: a run of consecutive pairs; returns (vectors written, failures).

    With `tell`, each pair written is told to the client as an event [task, vectors]."""
    counted = []
    worker = _this_worker() if tell else None

    def on_pair(vectors):
        counted.append(vectors)
        if worker is not None:
            worker.log_event(PAIR_TOPIC, [task, int(vectors)])

    failures = run_positions(job, positions, threads=threads, on_pair=on_pair,
                             source=_kept_source(job.source), owner=job.owner)
    return sum(counted), failures


def _this_worker():
    try:
        from distributed import get_worker
        return get_worker()
    except (ImportError, ValueError):
        return None


# A worker's open sources, kept from task to task: opening a movie counts its
# frames (about 70 ms for 100 frames of 512 x 512, as long as analysing a pair
# or two). Keyed by the files' identity and times, so a file written anew under
# the same name is opened anew.
_kept_sources = collections.OrderedDict()
_KEPT_SOURCES = 4
_kept_lock = threading.Lock()


def _kept_source(source):
    """The open copy of `source` kept in this process, made from it on first use."""
    try:
        stamp = tuple((s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns)
                      for s in map(os.stat, source.paths))
    except OSError:
        return source
    key = (tuple(source.paths), source.pixel_format, getattr(source, "widened", False), stamp)
    with _kept_lock:
        kept = _kept_sources.pop(key, None) or source
        _kept_sources[key] = kept
        while len(_kept_sources) > _KEPT_SOURCES:
            # Not closed here: a task in another thread may still read from it;
            # its reader closes when the last reference goes.
            _kept_sources.popitem(last=False)
    return kept


def run_on_dask(job, positions, runner, progress):
    """Runs of consecutive pairs as Dask tasks on the runner, each writing its pairs; progress
    as they finish. Returns the failed pairs."""
    parts = runner.parts(positions)
    client = runner.client
    # The bar moves per pair from the workers' events; a task's pairs whose
    # events have not come when it ends are counted then (events arriving
    # later are dropped), so the bar ends exactly at the task count.
    told = collections.defaultdict(lambda: [0, 0])     # task: [pairs, vectors]
    ended = set()
    lock = threading.Lock()

    def on_event(event):
        task, vectors = event[1]
        with lock:
            if task in ended:
                return
            told[task][0] += 1
            told[task][1] += vectors
            progress(1, vectors)

    # Clients without topics (distributed before events reached them) count per task.
    per_pair = hasattr(client, "subscribe_topic")
    if per_pair:
        client.subscribe_topic(PAIR_TOPIC, on_event)
    failures = []
    try:
        for task, (vectors, failed) in runner.as_completed(dask_task, parts, job, runner.threads, per_pair):
            failures.extend(failed)
            with lock:
                ended.add(task)
                pairs, seen = told.pop(task, (0, 0))
                if pairs < len(parts[task]):
                    progress(len(parts[task]) - pairs, vectors - seen)
    finally:
        if per_pair:
            try:
                client.unsubscribe_topic(PAIR_TOPIC)
            except Exception:       # the cluster may be gone
                pass
    return failures


def local_cluster(workers, threads):
    """A Dask cluster of `workers` processes on the loopback interface, no dashboard."""
    import dask
    distributed = require("distributed", "dask", "a local Dask cluster")
    Client, LocalCluster = distributed.Client, distributed.LocalCluster

    # Set before each worker process starts: the allocator, and a share of the cores for BLAS.
    environ = dict(MALLOC_ENV)
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        environ[name] = str(threads)
    # No statistical profiler in the workers: it takes the interpreter lock 100 times
    # a second to walk the stacks, and a task hands the lock back and forth at every
    # NumPy call.
    settings = {"distributed.nanny.pre-spawn-environ": environ,
                "distributed.worker.profile.enabled": False,
                "distributed.worker.profile.interval": "1000 s"}
    # The scheduler's HTTP server (no dashboard) on a free loopback port.
    http = {"dashboard": False, "dashboard_address": "127.0.0.1:0"}
    cluster = None
    _quiet_resource_tracker()
    try:
        # The workers start with Ctrl-C ignored, and keep it so (an ignored signal
        # stays ignored across exec, and Python then sets no handler of its own; a
        # blocked one does not: the spawn clears the mask): a Ctrl-C at the terminal
        # reaches the whole process group, and this process, not each worker, ends the
        # run. One while they start is lost.
        previous = _ignore_sigint()
        try:
            with dask.config.set(settings):
                cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None, silence_logs=40,
                                       scheduler_kwargs=http)
                client = Client(cluster)
        finally:
            _restore_sigint(previous)
        return client, cluster
    except BaseException:
        if cluster is not None:
            cluster.close(timeout=10)
        raise


# The resource tracker (started with the first worker, with this interpreter's warning
# options) removes the semaphores of worker processes stopped by Ctrl-C (stop_workers) and
# would list each on standard error after the run's line.
TRACKER_QUIET = "ignore:resource_tracker:UserWarning"


def _quiet_resource_tracker():
    if TRACKER_QUIET not in sys.warnoptions:
        sys.warnoptions.append(TRACKER_QUIET)


def stop_workers(cluster):
    """Kills the worker processes of a local cluster (by their process ids, its own children)
    so that closing it does not wait for the tasks they are running."""
    for nanny in list(getattr(cluster, "workers", {}).values()):
        # First told not to start the worker again: a new one would be left to the resource
        # tracker (its queues' semaphores) as the command ends.
        mark_closing = getattr(nanny, "close_gracefully", None)
        if mark_closing is not None:
            mark_closing("pivkit interrupted")
        process = getattr(getattr(nanny, "process", None), "process", None)
        pid = getattr(process, "pid", None)
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def _ignore_sigint():
    """SIGINT ignored, from the main thread only; the previous handler (None elsewhere)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    return signal.signal(signal.SIGINT, signal.SIG_IGN)


def _restore_sigint(previous):
    if previous is not None:
        signal.signal(signal.SIGINT, previous)
