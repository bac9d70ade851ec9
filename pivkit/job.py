"""A PIV job over many frame pairs, written pair by pair into one zarr store.

The store OUT/vectors.zarr holds u, v, valid, replaced and peak_ratio over
(pair, y, x), one chunk per pair, and `done` over pair, set only after a pair's
vectors are written: an interrupted job keeps every finished pair, and a
resumed one skips them. Tasks (in-process or on Dask workers) receive only the
settings, the source's paths and pair numbers; each reads through its own
process's reader (a Dask worker keeps it open from task to task) and writes its
own chunks.
"""

import collections
import inspect
import json
import os
import queue
import shutil
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import numpy as np

from . import __version__
from ._extras import require
from .analysis import analyze, grid_axis, usable_cores
from .sources import InputError, Source, pair_indices, read_image, select

STORE = "vectors.zarr"
VARIABLES = ("u", "v", "valid", "replaced", "peak_ratio")


class Job:
    """What to analyse and how: everything a task needs, all of it small and picklable."""

    def __init__(self, inputs, out, *, window=(32,), step=16, search=8, passes=None, method="ssd",
                 subpixel="gauss", validate=True, interpolation="bspline", pairing="consecutive",
                 frames=None, mask=None, threads=None):
        self.source = Source(inputs)
        self.out = os.path.abspath(out)
        self.store = os.path.join(self.out, STORE)
        windows = list(window)
        if len(windows) == 1 and passes is not None:
            windows = windows * int(passes)
        elif len(windows) == 1:
            windows = windows * 3
        elif passes is not None and int(passes) != len(windows):
            raise InputError("--passes %s does not match the %d window sizes given"
                             % (passes, len(windows)))
        self.analysis = dict(window=windows, step=int(step), search=int(search),
                             passes=len(windows), method=method, subpixel=subpixel,
                             validate=bool(validate), interpolation=interpolation)
        self.pairing = pairing
        self.mask_path = None if mask is None else os.path.abspath(mask)
        self.threads = threads
        self.pairs = select(pair_indices(self.source.count, pairing), frames)
        if not self.pairs:
            raise InputError("%s: no frame pairs to analyse (%d frames, %s pairing)"
                             % (self.source.name, self.source.count, pairing))
        self.shape = self._check_frames()

    def _check_frames(self):
        first = self.source.frame(self.pairs[0][1][0])
        shape = first.shape
        if not self.source.movie:
            iio = require("imageio.v3", "movie", "reading image files")
            for path in self.source.paths:
                try:
                    other = iio.improps(path).shape[:2]
                except Exception as error:
                    raise InputError("%s: cannot read this image (%s)" % (path, error))
                if tuple(other) != shape:
                    raise InputError("frames of different shapes: %s is %dx%d, %s is %dx%d"
                                     % (self.source.paths[0], shape[1], shape[0], path,
                                        other[1], other[0]))
        biggest = max(self.analysis["window"])
        if biggest > min(shape):
            raise InputError("window of %d px is larger than the %dx%d frames of %s"
                             % (biggest, shape[1], shape[0], self.source.name))
        mask = self.load_mask()
        if mask is not None and mask.shape != shape:
            raise InputError("%s: mask of %dx%d px for frames of %dx%d px"
                             % (self.mask_path, mask.shape[1], mask.shape[0], shape[1], shape[0]))
        return shape

    def load_mask(self):
        """The mask image as bool (non-zero: no flow), or None without --mask."""
        if self.mask_path is None:
            return None
        if not os.path.isfile(self.mask_path):
            raise InputError("%s: no such file" % self.mask_path)
        return read_image(self.mask_path) > 0

    # -- the store ---------------------------------------------------------
    def attributes(self):
        """The store attributes that identify the job: settings, source and version, JSON-encoded."""
        return dict(settings=json.dumps(dict(self.analysis, pairing=self.pairing)),
                    source=json.dumps(self.source.paths if not self.source.movie else self.source.paths[0]),
                    pivkit_version=__version__, **{k: json.dumps(v) for k, v in self.analysis.items()})

    def grid(self):
        """(x, y): the window centres of the last pass along columns and along rows, in px."""
        last = self.analysis["window"][-1]
        step = self.analysis["step"]
        return (grid_axis(self.shape[1], last, step) + (last - 1) / 2.0,
                grid_axis(self.shape[0], last, step) + (last - 1) / 2.0)

    def create_store(self):
        """Makes the zarr store with every variable sized for all pairs and no pair done."""
        import dask.array as da
        import xarray as xr

        x, y = self.grid()
        n = len(self.pairs)
        chunks = (1, len(y), len(x))
        lazy = {name: (("pair", "y", "x"), da.zeros((n, len(y), len(x)), chunks=chunks,
                                               dtype=bool if name in ("valid", "replaced") else np.float64))
                for name in VARIABLES}
        coords = {"pair": ("pair", np.array([i for i, _ in self.pairs])),
                  "x": ("x", x, {"units": "px"}), "y": ("y", y, {"units": "px"}),
                  "frame_a": ("pair", np.array([a for _, (a, _b) in self.pairs])),
                  "frame_b": ("pair", np.array([b for _, (_a, b) in self.pairs]))}
        if self.source.movie and self.source.times is not None and len(self.source.times):
            times = self.source.times
            coords["time"] = ("pair", times[np.minimum(coords["frame_a"][1], len(times) - 1)],
                              {"units": "s", "long_name": "time of frame A"})
        dataset = xr.Dataset(lazy, coords=coords, attrs=self.attributes())
        dataset["done"] = ("pair", np.zeros(n, bool))
        for name in ("u", "v"):
            dataset[name].attrs["units"] = "px per pair"
        encoding = {name: {"chunks": chunks} for name in VARIABLES}
        encoding["done"] = {"chunks": (1,)}
        os.makedirs(self.out, exist_ok=True)
        # Zarr format 2 with zarr 3 too; xarray before 2024.10 writes only that and takes no zarr_format.
        if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters:
            encoding_format = {"zarr_format": 2}
        else:
            encoding_format = {}
        # Made under another name and renamed when complete, so that an interrupted
        # creation never leaves a store that --resume would take for a real one.
        partial = self.store + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        dataset.to_zarr(partial, mode="w-", compute=False, encoding=encoding, **encoding_format)
        os.rename(partial, self.store)

    def open_store(self, resume):
        """Creates the store, or on resume checks it matches; returns the positions still to do."""
        if os.path.exists(self.store):
            if not resume:
                raise InputError("%s exists: add --resume to continue it, or remove it" % self.store)
            done = self.read_done()
            return [k for k in range(len(self.pairs)) if not done[k]]
        self.create_store()
        return list(range(len(self.pairs)))

    def read_done(self):
        """The "done" flag of every pair; InputError if the store is not this job's."""
        import xarray as xr
        try:
            with xr.open_zarr(self.store) as stored:
                same = all(stored.attrs.get(k) == v for k, v in self.attributes().items()
                           if k != "pivkit_version")
                same &= stored.sizes.get("pair") == len(self.pairs) and \
                    list(stored["pair"].values) == [i for i, _ in self.pairs]
                done = stored["done"].values.copy()
        except (OSError, KeyError, ValueError) as error:
            raise InputError("%s: not a pivkit store (%s)" % (self.store, error))
        if not same:
            raise InputError("%s was made with other settings or pairs: use another -o" % self.store)
        return done


def _write(group, position, field):
    for name in VARIABLES:
        array = group[name]
        array[position] = np.asarray(getattr(field, name)).astype(array.dtype)
    group["done"][position] = True


def _open_group(store):
    import zarr
    return zarr.open_group(store, mode="r+")


def run_positions(job, positions, threads=None, on_pair=None, pairs_at_once=1, source=None):
    """Analyses the pairs at these positions of job.pairs, writing each as it is done.

    The frames are read in a second thread ahead of the analysis. With
    pairs_at_once above 1, that many pairs are analysed side by side in as many
    threads (each with `threads` threads of its own) and written by this one as
    they finish; else each pair is analysed here, where Ctrl-C reaches its batch
    calls at once (they see signals only in the main thread). on_pair(vectors)
    is called after each pair is on disk. Frames come from `source` if given
    (left open), else from job.source (closed at the end).
    """
    keep_open = source is not None
    source = job.source if source is None else source
    group = _open_group(job.store)
    mask = job.load_mask()
    frames = queue.Queue(maxsize=pairs_at_once + 1)
    stop = threading.Event()
    cache = {}

    def read():
        try:
            for position in positions:
                if stop.is_set():
                    return
                _, (a, b) = job.pairs[position]
                for k in list(cache):
                    if k not in (a, b):
                        del cache[k]
                for k in (a, b):
                    if k not in cache:
                        cache[k] = source.frame(k)
                frames.put((position, cache[a], cache[b]))
        except BaseException as error:      # handed to the analysing thread
            frames.put(error)
        finally:
            frames.put(None)

    def analysed(item):
        position, frame_a, frame_b = item
        try:
            field = analyze(frame_a, frame_b, mask=mask, threads=threads, **job.analysis)
        except (ValueError, TypeError) as error:
            raise InputError("pair %d (frames %d and %d) of %s: %s"
                             % ((job.pairs[position][0],) + job.pairs[position][1]
                                + (job.source.name, error)))
        return position, field

    def next_item(block=True):
        item = frames.get(block)
        if isinstance(item, BaseException):
            raise item
        return item

    def finish(position, field):
        _write(group, position, field)
        if on_pair is not None:
            on_pair(field.u.size)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    pool = ThreadPoolExecutor(pairs_at_once, thread_name_prefix="pivkit-pair") \
        if pairs_at_once > 1 else None
    running = set()
    try:
        if pool is None:
            for item in iter(next_item, None):
                finish(*analysed(item))
        else:
            reading = True
            while reading or running:
                # Frames that are ready fill the free places; with none ready, finished
                # pairs are written meanwhile rather than waiting for the next frame.
                while reading and len(running) < pairs_at_once:
                    try:
                        item = next_item(block=not running)
                    except queue.Empty:
                        break
                    if item is None:
                        reading = False
                    else:
                        running.add(pool.submit(analysed, item))
                if running:
                    room = reading and len(running) < pairs_at_once
                    finished, running = wait(running, timeout=0.05 if room else None,
                                             return_when=FIRST_COMPLETED)
                    for future in finished:
                        finish(*future.result())
    finally:
        stop.set()
        if pool is not None:
            # Pairs not started are dropped; those being analysed end in their threads
            # and are not written.
            for future in running:
                future.cancel()
            pool.shutdown(wait=False)
        while reader.is_alive():            # unblock a reader waiting on a full queue
            try:
                frames.get(timeout=0.05)
            except queue.Empty:
                pass
        if not keep_open:
            source.close()


def pairs_side_by_side(job, count, threads=None):
    """(pairs at once, threads per pair) for `count` pairs analysed in this process.

    Python threads give a pair's own work little speed beyond a few cores: the
    interpreter lock is given up and taken back at every NumPy call, and
    threads queue for it. Pairs side by side go further, up to about two for
    every three cores, past which the queue for the lock, not the cores, sets
    the pace (2048x2048 pairs on 15 cores: 0.41 s a pair on one, 0.08 s with
    8 or 10 at once, 0.12 s with 15). So a long job runs two pairs per three
    cores, or one per `threads` cores if asked; no more pairs than there are,
    nor than half the free memory holds.
    """
    cores = usable_cores()
    if threads is not None:
        at_once = max(1, cores // threads)
    else:
        at_once = max(1, min(2 * cores // 3, count))
        threads = max(1, cores // at_once)
    return max(1, min(at_once, count, _pairs_in_memory(job))), threads


def _pairs_in_memory(job):
    """How many pairs half the memory available now holds while they are analysed."""
    try:
        with open("/proc/meminfo") as info:
            fields = dict(line.split(":", 1) for line in info)
        available = int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return 1 << 30
    rows, cols = job.shape
    step, search = job.analysis["step"], job.analysis["search"]
    scores = (rows // step + 1) * (cols // step + 1) * (2 * search + 1) ** 2 * 8
    # About 60 bytes per pixel (frames, maps, resampled copies, energies), the scores twice.
    need = 64 * rows * cols + 2 * scores
    return max(1, available // 2 // need)


def dask_task(job, positions, threads):
    """One Dask task: a run of consecutive pairs; returns the number of vectors written."""
    counted = []
    run_positions(job, positions, threads=threads, on_pair=counted.append,
                  source=_kept_source(job.source))
    return sum(counted)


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
    key = (tuple(source.paths), source.pixel_format, stamp)
    with _kept_lock:
        kept = _kept_sources.pop(key, None) or source
        _kept_sources[key] = kept
        while len(_kept_sources) > _KEPT_SOURCES:
            # Not closed here: a task in another thread may still read from it;
            # its reader closes when the last reference goes.
            _kept_sources.popitem(last=False)
    return kept


def runs(positions, parts):
    """positions split into `parts` runs of consecutive entries (fewer if there are fewer
    entries), their lengths differing by at most one so that workers finish together."""
    if not positions:
        return []
    parts = max(1, min(parts, len(positions)))
    edges = [len(positions) * k // parts for k in range(parts + 1)]
    return [positions[lo:hi] for lo, hi in zip(edges[:-1], edges[1:])]


def _warm_up():
    """Imports what tasks need, so that the first task of each worker does not pay for it."""
    import cv2  # noqa: F401
    import zarr  # noqa: F401

    from . import analysis  # noqa: F401
    return True


def start_workers(client):
    """Imports what the tasks need on every worker before the clock starts."""
    client.run(_warm_up)


def run_on_dask(job, positions, client, threads, progress):
    """Runs of consecutive pairs as Dask tasks, each writing its pairs; progress as they finish."""
    as_completed = require("distributed", "dask", "running on Dask").as_completed

    workers = max(1, len(client.scheduler_info().get("workers", {})))
    parts = runs(positions, 4 * workers)
    futures = [client.submit(dask_task, job, part, threads, pure=False) for part in parts]
    sizes = {future.key: len(part) for future, part in zip(futures, parts)}
    try:
        for future in as_completed(futures):
            vectors = future.result()
            progress(sizes[future.key], vectors)
    finally:
        for future in futures:
            future.cancel()


# glibc's allocator: hand large arrays out of the heap and keep freed ones there.
# Each pair frees and reallocates the same few frame-sized arrays; fresh mmaps
# (what a low trim threshold makes of them) cost page faults on every pass,
# about a third of a worker's time. One arena for all threads: the heaps of the
# others are at most 64 MB, so frame-sized arrays of pairs analysed side by side
# came from fresh mmaps again (2048x2048 pairs, 10 at once: 4500 page faults a
# pair against 1700, 0.110 s a pair against 0.099; the arrays are few and large,
# so threads hardly meet on the arena's lock).
MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": str(1 << 26), "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
              "MALLOC_ARENA_MAX": "1"}


def keep_heap():
    """The allocator settings of MALLOC_ENV for this process, where glibc has them.

    Called before the process starts threads of its own."""
    try:
        import ctypes
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 1 << 26)     # M_MMAP_THRESHOLD
        libc.mallopt(-1, 1 << 30)     # M_TRIM_THRESHOLD
        libc.mallopt(-8, 1)           # M_ARENA_MAX
    except (OSError, AttributeError):
        pass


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
    with dask.config.set(settings):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, silence_logs=40)
    return Client(cluster), cluster


class Progress:
    """tqdm bar of pairs done with vectors per second."""

    def __init__(self, total, initial=0, disable=None):
        from tqdm import tqdm
        self.bar = tqdm(total=total, initial=initial, unit="pair", desc="pivkit", disable=disable,
                        dynamic_ncols=True)
        self.start = time.monotonic()
        self.vectors = 0

    def __call__(self, pairs, vectors):
        self.vectors += vectors
        elapsed = max(time.monotonic() - self.start, 1e-9)
        self.bar.set_postfix_str("%.0f vectors/s" % (self.vectors / elapsed), refresh=False)
        self.bar.update(pairs)

    def close(self):
        """Ends the progress bar."""
        self.bar.close()


def default_threads(workers):
    """Cores per worker when `workers` processes share this machine, at least 1."""
    return max(1, usable_cores() // workers)


def write_csv(job, path):
    """Every finished pair in long format: pair,x,y,u,v,valid,replaced,peak_ratio."""
    import xarray as xr

    with xr.open_zarr(job.store) as stored:
        stored = stored.isel(pair=np.flatnonzero(stored["done"].values)).load()
    x, y = np.meshgrid(stored["x"].values, stored["y"].values)
    count = stored.sizes["pair"]
    columns = [np.repeat(stored["pair"].values, x.size), np.tile(x.ravel(), count),
               np.tile(y.ravel(), count)]
    columns += [stored[name].values.reshape(count, -1).ravel().astype(np.float64)
                for name in VARIABLES]
    table = np.stack(columns, axis=1)
    np.savetxt(path, table, delimiter=",", comments="",
               header="pair,x,y,u,v,valid,replaced,peak_ratio",
               fmt=["%d", "%.1f", "%.1f", "%.6f", "%.6f", "%d", "%d", "%.6g"])
    return count


def write_plots(job, out):
    """PNGs of the mean field over the finished pairs and of the first finished pair."""
    matplotlib = require("matplotlib", "plot", "plots")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import xarray as xr

    from .field import quiver_plot

    with xr.open_zarr(job.store) as stored:
        done = np.flatnonzero(stored["done"].values)
        if not len(done):
            return []
        stored = stored.isel(pair=done).load()
    x, y = np.meshgrid(stored["x"].values, stored["y"].values)
    written = []
    mean_u = stored["u"].mean("pair").values
    mean_v = stored["v"].mean("pair").values
    share = stored["valid"].mean("pair").values
    ax = quiver_plot(x, y, mean_u, mean_v, share < 0.5,
                     title="mean of %d pairs (red: valid in under half)" % len(done))
    path = os.path.join(out, "mean_field.png")
    ax.figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(ax.figure)
    written.append(path)

    first = stored.isel(pair=0)
    index = int(first["pair"])
    frame = job.source.frame(int(first["frame_a"]))
    job.source.close()
    ax = quiver_plot(x, y, first["u"].values, first["v"].values, first["replaced"].values,
                     frame=frame, title="pair %d (red: replaced)" % index)
    path = os.path.join(out, "pair_%04d.png" % index)
    ax.figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(ax.figure)
    written.append(path)
    return written
