"""Where the works of `pivkit run`, `run --ensemble` and `pivkit stats` run, and on how many cores.

A work is what to do with one unit of a command: analyse a run of pairs
(pivkit._run_local, pivkit._run_dask), sum a run of chunks for the ensemble
(pivkit._ensemble_job), or compute the blocks of the statistics' Dask graph
(pivkit.stats). A Runner schedules works in this process or as Dask tasks;
every command opens it the same way (Runner.open: a local cluster of
--workers N, a running scheduler, or this process), with the cores shared
out in one place (share_cores, pairs_side_by_side) and the same notes.
"""

import dataclasses
import logging

from ._cores import address_space_limit, runs, usable_cores  # noqa: F401  (the runner's names too)
from ._extras import require

# Tasks per worker: runs short enough that the workers finish together.
TASKS_PER_WORKER = 4


@dataclasses.dataclass(frozen=True)
class Placement:
    """Where a command runs: `workers` local Dask worker processes, the Dask scheduler at
    `scheduler`, or (neither) this process; `threads` asked per pair or task, or None."""

    workers: int = None
    scheduler: str = None
    threads: int = None

    @classmethod
    def of(cls, args):
        """The placement the command line's --workers, --scheduler and --threads ask for."""
        return cls(getattr(args, "workers", None), getattr(args, "scheduler", None),
                   getattr(args, "threads", None))

    @property
    def on_dask(self):
        return bool(self.workers or self.scheduler)


def share_cores(workers=None, threads=None, notes=None):
    """(workers, threads each) within the cores this process may use, for local workers or
    (workers None) this process; each cut is told to notes(line). Without `threads`, the
    workers share the cores evenly (threads None in this process: pairs_side_by_side
    decides)."""
    cores = usable_cores()
    tell = notes or (lambda line: None)
    if workers is not None and workers > cores:
        tell("--workers %d cut to %d, the cores this process may use" % (workers, cores))
        workers = cores
    if threads is None:
        return workers, None if workers is None else max(1, cores // workers)
    sharing = workers or 1
    if sharing * threads > cores:
        fitted = max(1, cores // sharing)
        if workers is None:
            tell("--threads %d cut to %d, the cores this process may use" % (threads, fitted))
        else:
            tell("--threads %d cut to %d: %d workers share %d cores" % (threads, fitted, workers, cores))
        threads = fitted
    return workers, threads


# Cores per pair when the pairs of a long job run side by side (see pairs_side_by_side).
CORES_PER_PAIR = 2


def pairs_side_by_side(job, count, threads=None):
    """(pairs at once, threads per pair) for `count` pairs (or chunks) analysed in this process.

    A pair's passes run in native code with the interpreter lock released, so
    pairs side by side scale like processes until memory, the frames' decoding
    and the store's writes (which hold the lock) bound them: a long job runs one
    pair per CORES_PER_PAIR cores, each with as many threads (its bands). That
    holds half the pairs in memory that one pair per core would, about 0.35 GB
    each at 2048x2048, and leaves the lock to the readers and writers a pair's
    threads do not need. Measured on 15 cores, 2048x2048 pairs: pairs of
    0.2 s of lock-free work on one core ran at 28-29 pairs/s as 7 x 2 threads
    against 18-24 as 15 x 1; the NumPy pass that held the lock at every step
    5.6 pairs/s as 7 x 2, 3.7 as 10 x 1, 2.4 as 15 x 1. The native engine,
    three passes, `pivkit run` of 150 pairs on a shared machine (others'
    work on about a third of the cores): 16.7-20.0 pairs/s as 7 x 2 at a
    peak of 0.81-0.84 GB, 16.5-16.7 as 15 x 1 at 1.45 GB; analyze() alone in
    threads on frames in memory 17.5 and 19.4. Fewer pairs than that
    get the cores between them; `threads` asked (cut by share_cores first) gives
    cores // threads pairs of that many threads. Never more pairs than there
    are, nor than half the free memory holds.
    """
    cores = usable_cores()
    asked = threads is not None
    at_once = max(1, cores // threads) if asked else max(1, cores // CORES_PER_PAIR)
    at_once = max(1, min(at_once, count, _pairs_in_memory(job)))
    return at_once, threads if asked else max(1, cores // at_once)


def _pairs_in_memory(job):
    """How many pairs half the memory available now holds while they are analysed."""
    available = available_memory()
    if available is None:
        return 1 << 30
    return max(1, available // 2 // pair_memory(job))


def available_memory():
    """Bytes of memory available now to this process: the system's MemAvailable, less where
    this process's address-space limit (ulimit -v) leaves less room above what it maps
    already; None where neither is known."""
    try:
        with open("/proc/meminfo") as info:
            fields = dict(line.split(":", 1) for line in info)
        available = int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        available = None
    room = _address_space_room()
    if room is not None:
        available = room if available is None else min(available, room)
    return available


def _address_space_room():
    """Bytes left under the address-space limit (RLIMIT_AS), or None without one."""
    limit = address_space_limit()
    if limit is None:
        return None
    try:
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        return max(0, limit - mapped)
    except (OSError, ValueError, StopIteration):
        return None


def pair_memory(job):
    """Bytes one pair takes while it is analysed."""
    rows, cols = job.shape
    step, search = job.settings.step, job.settings.search
    scores = (rows // step + 1) * (cols // step + 1) * (2 * search + 1) ** 2 * 8
    # About 60 bytes per pixel (frames, maps, resampled copies, energies), the scores twice.
    return 64 * rows * cols + 2 * scores


class Runner:
    """Where a command's works run: this process (client None) or a Dask client (and the
    local cluster it opened, if any); `threads` per pair or task (None: decided per work in
    this process, the cores of each worker on a cluster). Closed once, bounded in time."""

    def __init__(self, client=None, cluster=None, threads=None):
        self.client, self.cluster, self.threads = client, cluster, threads

    @classmethod
    def open(cls, placement, notes=None):
        """The runner of `placement`: a local cluster of its workers (cut to the cores, see
        share_cores), its scheduler (nothing cut: the cores are the cluster's), or this
        process. The workers have imported what the works need before it returns."""
        if not placement.on_dask:
            return cls(threads=share_cores(None, placement.threads, notes)[1])
        distributed = require("distributed", "dask", "--workers or --scheduler")
        _quiet_dask_logs()
        if placement.workers:
            from ._run_dask import local_cluster

            workers, threads = share_cores(placement.workers, placement.threads, notes)
            runner = cls(*local_cluster(workers, threads), threads=threads)
        else:
            runner = cls(distributed.Client(placement.scheduler, timeout="20s"), threads=placement.threads)
        try:
            runner.client.run(_warm_up)
        except BaseException:
            runner.close()
            raise
        return runner

    @property
    def on_dask(self):
        return self.client is not None

    def workers(self):
        """The Dask workers there are now, at least 1 (1 in this process)."""
        if self.client is None:
            return 1
        return max(1, len(self.client.scheduler_info().get("workers", {})))

    def parts(self, units):
        """`units` in runs of consecutive ones, TASKS_PER_WORKER per worker."""
        return runs(list(units), TASKS_PER_WORKER * self.workers())

    def as_completed(self, function, parts, *args):
        """function(part, task, *args) as one Dask task per part; yields (task, result) as they
        finish and cancels those left when the caller stops (an error, Ctrl-C)."""
        as_completed = require("distributed", "dask", "running on Dask").as_completed
        futures = [self.client.submit(function, part, task, *args, pure=False)
                   for task, part in enumerate(parts)]
        tasks = {future.key: task for task, future in enumerate(futures)}
        try:
            for future in as_completed(futures):
                yield tasks[future.key], future.result()
        finally:
            for future in futures:
                future.cancel()

    def as_current(self):
        """A context in which Dask collections compute on this runner: the client, or this
        process's threads (as many as `threads`, else the cores it may use)."""
        if self.client is not None:
            return self.client.as_current()
        import dask
        return dask.config.set(scheduler="threads", num_workers=self.threads or usable_cores())

    def close(self, fast=False):
        """Closes the client and the local cluster, bounded in time; again, nothing. Ctrl-C
        is ignored meanwhile: a close it cut short would leave the cluster's semaphores to
        the resource tracker, which lists them on standard error as the command ends.
        `fast` (after Ctrl-C): the local cluster's worker processes are killed first, so
        that the close does not wait for the tasks they run (a worker in a native pass
        answers no request until the pair is done)."""
        client, cluster, self.client, self.cluster = self.client, self.cluster, None, None
        if client is None and cluster is None:
            return
        from ._run_dask import _ignore_sigint, _restore_sigint, stop_workers

        previous = _ignore_sigint()
        try:
            if fast and cluster is not None:
                stop_workers(cluster)
            for closing, timeout in ((client, 5), (cluster, 10)):
                if closing is not None:
                    try:
                        closing.close(timeout=timeout)
                    except Exception:
                        pass
        finally:
            _restore_sigint(previous)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ClusterLost(Exception):
    """The Dask cluster went away, or a task broke, in the middle of a command: the error's
    type and message in one line of at most 160 characters."""

    def __init__(self, error):
        reason = "%s: %s" % (type(error).__name__, " ".join(str(error).split()))
        super().__init__(reason if len(reason) <= 160 else reason[:157] + "...")


def _quiet_dask_logs():
    """A cluster that goes away says so in one line, not in the logs of its comms
    (distributed gives some of its loggers levels of their own)."""
    for name in ["distributed"] + [name for name in logging.root.manager.loggerDict
                                   if name.startswith("distributed.")]:
        logging.getLogger(name).setLevel(logging.CRITICAL)


def _warm_up():
    """Imports what works need, so that the first task of each worker does not pay for it."""
    import cv2  # noqa: F401
    import zarr  # noqa: F401

    from . import _analysis  # noqa: F401
    return True
