"""pivkit run --ensemble: one field from the summed scores of every pair, in OUT/ensemble.zarr.

Each stage (a pass, or the first pass's widened search) goes through every
pair once: in this process (chunks of ensemble.CHUNK pairs side by side in
threads) or as Dask tasks, each a run of whole chunks read through its
worker's own reader and returned as partial sums; only settings, paths, pair
numbers, the run's background and the grid field travel to the workers. The
sums are combined in chunk order, exactly, so the field is the same
in-process and on any number of workers. The store is written once, when the
last pass is done, under another name and renamed: an interrupted run leaves
no store.
"""

import inspect
import os
import shutil
import sys
import time

import numpy as np

from . import preprocess as prep
from ._extras import require
from ._analysis import _as_frame
from ._ensemble import CHUNK, Plan, chunk_sums, fold, reduce_chunks, run_passes, sums_in_process
from ._run_dask import _kept_source, default_threads, local_cluster, runs, start_workers
from ._run_local import pairs_side_by_side
from ._store import _same, read_attributes
from ._outputs import Progress
from ._sources import InputError

STORE = "ensemble.zarr"
# Per-vector uncertainty is one pair's estimate: an ensemble store holds none.
LEFT_OUT = ("u_uncertainty", "v_uncertainty")


class JobPairs:
    """The (frame_a, frame_b) of the job's pairs at `positions`, read from `source` each
    time they are gone through (a frame shared by consecutive pairs is read once)."""

    def __init__(self, job, positions, source):
        self.job, self.positions, self.source = job, positions, source

    def __iter__(self):
        cache = {}
        for position in self.positions:
            _, (a, b) = self.job.pairs[position]
            cache = {k: cache[k] for k in (a, b) if k in cache}
            for k in (a, b):
                if k not in cache:
                    cache[k] = self.source.frame(k)
            yield cache[a], cache[b]


def check_job(job, args):
    """InputError for what an ensemble run does not do."""
    if job.background_window is not None:
        raise InputError("--ensemble takes one background over the run: give --background "
                         "without --background-frames")
    if job.analysis.get("uncertainty"):
        raise InputError("--ensemble estimates no uncertainty per vector: leave out --uncertainty")
    if args.report:
        raise InputError("--report shows OUT/vectors.zarr, which --ensemble does not write")


def run_background(job, client=None):
    """The run's background (see Job.make_background), or None without --background; kept in
    memory (OUT/background.npy belongs to a run into OUT/vectors.zarr)."""
    if job.background_kind is None:
        return None
    numbers = job.background_frames()
    if client is None:
        return prep.background_of_source(job.source, numbers, job.background_kind)
    return prep.background_on_dask(client, job.source, numbers, job.background_kind)


def job_plan(job, threads, background=None):
    """The ensemble Plan of a job: its settings, mask, filters, units, frame shape and type."""
    first = _as_frame(job.source.frame(job.pairs[0][1][0]), job.source.name)
    analysis = {k: v for k, v in job.analysis.items() if k != "uncertainty"}
    return Plan(job.shape, first.dtype, mask=job.load_mask(), threads=threads,
                background=background, scale=job.scale, dt=job.dt, **analysis)


def ensemble_task(plan, job, chunks, stage, base_u, base_v):
    """One Dask task: the partial sums of `stage` over a run of whole chunks of positions,
    read through this worker's kept reader."""
    source = _kept_source(job.source)
    return reduce_chunks([chunk_sums(plan, JobPairs(job, chunk, source), stage, base_u, base_v,
                                     first=chunk[0]) for chunk in chunks])


def sums_on_dask(plan, job, client, stage, base_u, base_v, on_pairs):
    """The Sums of one stage over every pair of the job, as Dask tasks of whole chunks."""
    as_completed = require("distributed", "dask", "running on Dask").as_completed
    positions = list(range(len(job.pairs)))
    chunks = [positions[k:k + CHUNK] for k in range(0, len(positions), CHUNK)]
    workers = max(1, len(client.scheduler_info().get("workers", {})))
    parts = runs(chunks, 4 * workers)
    futures = [client.submit(ensemble_task, plan, job, part, stage, base_u, base_v, pure=False)
               for part in parts]
    order = {future.key: k for k, future in enumerate(futures)}
    results = [None] * len(futures)
    try:
        for future in as_completed(futures):
            results[order[future.key]] = future.result()
            on_pairs(sum(s.pairs for s in results[order[future.key]]))
    finally:
        for future in futures:
            future.cancel()
    return fold(sums for part in results for sums in part)


def write_store(job, field, path):
    """The ensemble field into the zarr store at `path`, made under another name and renamed."""
    import xarray as xr

    dataset = field.to_xarray()
    dataset = dataset.drop_vars([name for name in LEFT_OUT if name in dataset])
    dataset = dataset.assign_coords(
        frame_a=("pair", np.array([a for _, (a, _b) in job.pairs])),
        frame_b=("pair", np.array([b for _, (_a, b) in job.pairs])),
        pair=("pair", np.array([index for index, _ in job.pairs])))
    dataset.attrs = attributes(job)
    options = {"zarr_format": 2} if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters \
        else {}
    partial = path + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    dataset.to_zarr(partial, mode="w-", **options)
    os.rename(partial, path)


def attributes(job):
    """The ensemble store's attributes: the job's own (native values) and the pair count."""
    return dict(job.attributes(), ensemble=True, pairs=len(job.pairs))


def finished(job, path, resume):
    """True when `path` holds this job's ensemble and --resume was given; InputError when it
    exists otherwise."""
    if not os.path.exists(path):
        return False
    if not resume:
        raise InputError("%s exists: add --resume to keep it, or remove it" % path)
    import xarray as xr
    try:
        with xr.open_zarr(path) as stored:
            attrs, mine = read_attributes(stored.attrs, path), attributes(job)
            same = all(_same(attrs.get(k), mine.get(k)) for k in set(attrs) | set(mine)
                       if k not in ("pivkit_version", "pivkit_store"))
            same &= list(stored["pair"].values) == [i for i, _ in job.pairs]
    except (OSError, KeyError, ValueError) as error:
        raise InputError("%s: not a pivkit ensemble store (%s)" % (path, error))
    if not same:
        raise InputError("%s was made with other settings or pairs: use another -o" % path)
    return True


def run_ensemble(job, args):
    """pivkit run --ensemble: the ensemble field into OUT/ensemble.zarr (and CSV, plot);
    returns the exit status."""
    check_job(job, args)
    path = os.path.join(job.out, STORE)
    if finished(job, path, args.resume):
        print("pivkit: %s already holds the ensemble of these %d pairs" % (path, len(job.pairs)))
        return 0
    os.makedirs(job.out, exist_ok=True)
    total = len(job.pairs)
    client = cluster = None
    progress = None

    def on_pairs(count, stage):
        if stage.index is None:         # the widened search's extra go is not counted
            progress(count, 0)

    try:
        if args.workers or args.scheduler:
            if args.workers:
                threads = args.threads or default_threads(args.workers)
                client, cluster = local_cluster(args.workers, threads)
            else:
                client = require("distributed", "dask", "--scheduler").Client(args.scheduler,
                                                                              timeout="20s")
                threads = args.threads
            start_workers(client)
            plan = job_plan(job, threads, run_background(job, client))

            def sums_of(stage, base_u, base_v):
                return sums_on_dask(plan, job, client, stage, base_u, base_v,
                                    lambda count: on_pairs(count, stage))
        else:
            at_once, threads = pairs_side_by_side(job, max(1, total // CHUNK), args.threads)
            plan = job_plan(job, threads, run_background(job))
            pairs = JobPairs(job, range(total), job.source)

            def sums_of(stage, base_u, base_v):
                return sums_in_process(plan, pairs, stage, base_u, base_v, at_once,
                                       on_pair=lambda count: on_pairs(count, stage))
        progress = Progress(total * len(plan.windows), disable=True if args.quiet else None)
        started = time.monotonic()
        field = run_passes(plan, sums_of)
        elapsed = time.monotonic() - started
        write_store(job, field, path)
    except KeyboardInterrupt:
        if progress is not None:
            progress.close()
        sys.stderr.write("pivkit: interrupted: no ensemble written (it needs every pair)\n")
        return 130
    except (ValueError, TypeError) as error:
        raise InputError("%s: %s" % (job.source.name, error))
    finally:
        if progress is not None:
            progress.close()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        job.source.close()
    outputs = [path] + write_extras(field, job.out, args)
    active = max(1, int((~field.masked & ~field.no_signal).sum()))
    print("pivkit: ensemble of %d pairs, %d x %d vectors, %d replaced (%.1f %%), %d masked, "
          "%d without signal, in %.2f s; wrote %s"
          % (total, field.shape[0], field.shape[1], int(field.replaced.sum()),
             100.0 * field.replaced.sum() / active, int(field.masked.sum()),
             int(field.no_signal.sum()), elapsed, ", ".join(outputs)))
    return 0


def write_extras(field, out, args):
    """OUT/ensemble.csv with --csv, OUT/ensemble.png with --plot; the paths written."""
    written = []
    if args.csv:
        written.append(os.path.join(out, "ensemble.csv"))
        field.to_csv(written[-1])
    if args.plot:
        ax = field.plot(title="ensemble of %d pairs (red: replaced)" % field.settings["pairs"])
        written.append(os.path.join(out, "ensemble.png"))
        ax.figure.savefig(written[-1], dpi=110, bbox_inches="tight")
        import matplotlib.pyplot as plt
        plt.close(ax.figure)
    return written
