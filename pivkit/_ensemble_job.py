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
import re
import shutil
import sys
import time
import uuid

import numpy as np

from . import preprocess as prep
from . import units
from ._analysis import _as_frame
from ._ensemble import CHUNK, Plan, chunk_sums, fold, reduce_chunks, run_passes, sums_in_process
from ._run_dask import _kept_source
from ._runner import ClusterLost, Placement, Runner, pairs_side_by_side, usable_cores
from ._field import FLAGS, encoded_attributes
from ._store import FLAG_TYPE, _same, read_attributes
from ._outputs import Progress
from ._sources import InputError
from ._storelock import OutputLock

STORE = "ensemble.zarr"
_LEFTOVER = re.compile(r"^(\.ensemble\.[0-9a-f]{32}\.zarr|ensemble\.zarr\.partial)$")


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


def check_job(job):
    """InputError for what an ensemble run does not do."""
    if job.background_window is not None:
        raise InputError("--ensemble takes one background over the run: give --background "
                         "without --background-frames")
    if job.uncertainty:
        raise InputError("--ensemble estimates no uncertainty per vector: leave out --uncertainty")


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
    return Plan(job.shape, first.dtype, mask=job.load_mask(), threads=threads, background=background,
                scale=job.scale, dt=job.dt, preprocess=job.preprocess, settings=job.settings)


def ensemble_task(chunks, task, plan, job, stage, base_u, base_v):
    """One Dask task: the partial sums of `stage` over a run of whole chunks of positions,
    read through this worker's kept reader."""
    source = _kept_source(job.source)
    return reduce_chunks([chunk_sums(plan, JobPairs(job, chunk, source), stage, base_u, base_v,
                                     first=chunk[0]) for chunk in chunks])


def sums_on_dask(plan, job, runner, stage, base_u, base_v, on_pairs):
    """The Sums of one stage over every pair of the job, as Dask tasks of whole chunks."""
    positions = list(range(len(job.pairs)))
    chunks = [positions[k:k + CHUNK] for k in range(0, len(positions), CHUNK)]
    parts = runner.parts(chunks)
    results = [None] * len(parts)
    for task, sums in runner.as_completed(ensemble_task, parts, plan, job, stage, base_u, base_v):
        results[task] = sums
        on_pairs(sum(s.pairs for s in sums))
    return fold(sums for part in results for sums in part)


def write_store(job, field, path):
    """The ensemble field into the zarr store at `path`, made under another name and renamed.

    Encoded as the vectors' store is (pivkit._store): flags int8 with the CF flag
    attributes (xarray reads them as bool), the numbers int32, attributes of NetCDF's
    types: xarray writes it to NetCDF with any of its engines as it is."""
    import xarray as xr

    dataset = field.to_xarray()
    # Per-vector uncertainty is one pair's estimate: an ensemble store holds none.
    dataset = dataset.drop_vars([name for name in dataset.data_vars if "uncertainty" in name])
    numbers = {"frame_a": [a for _, (a, _b) in job.pairs], "frame_b": [b for _, (_a, b) in job.pairs],
               "pair": [index for index, _ in job.pairs]}
    dataset = units.describe_variables(dataset.assign_coords(
        {name: ("pair", np.array(values, np.int32)) for name, values in numbers.items()}))
    for name in FLAGS:
        dataset[name] = dataset[name].astype(FLAG_TYPE).assign_attrs(dataset[name].attrs, dtype="bool")
    dataset.attrs = encoded_attributes(attributes(job))
    options = {"zarr_format": 2} if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters \
        else {}
    partial = _hidden_path(path)
    try:
        dataset.to_zarr(partial, mode="w-", **options)
        os.rename(partial, path)        # under the output's lock: nothing is at `path` now
    finally:
        shutil.rmtree(partial, ignore_errors=True)


def _hidden_path(path):
    """A new hidden name beside `path` for the ensemble being written: .ensemble.ID.zarr."""
    return os.path.join(os.path.dirname(path), ".ensemble.%s.zarr" % uuid.uuid4().hex)


def _remove_leftovers(folder):
    """The hidden stores of ensembles killed before they were renamed in (and the fixed name
    older pivkits wrote under). Only under the output's lock: no other run writes them then."""
    for entry in os.listdir(folder):
        if _LEFTOVER.match(entry):
            shutil.rmtree(os.path.join(folder, entry), ignore_errors=True)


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


def run_ensemble(job, placement=Placement(), *, resume=False, quiet=False, csv=False, plot=False,
                 notes=None):
    """pivkit run --ensemble: the ensemble field of the job into OUT/ensemble.zarr (with `csv`
    OUT/ensemble.csv, with `plot` OUT/ensemble.png), its works run where `placement` says
    (cuts told to notes(line)); returns the exit status."""
    check_job(job)
    path = os.path.join(job.out, STORE)
    os.makedirs(job.out, exist_ok=True)
    lock = OutputLock(path).acquire("run --ensemble")
    try:
        return _run_locked(job, path, placement, resume, quiet, csv, plot, notes)
    finally:
        lock.release()


def _run_locked(job, path, placement, resume, quiet, csv, plot, notes):
    """run_ensemble under the lock of OUT/ensemble.zarr."""
    _remove_leftovers(job.out)
    if finished(job, path, resume):
        print("pivkit: %s already holds the ensemble of these %d pairs" % (path, len(job.pairs)))
        return 0
    try:
        with Runner.open(placement, notes) as runner:
            field, elapsed = ensemble_on(runner, job, quiet)
        write_store(job, field, path)
    except KeyboardInterrupt:
        sys.stderr.write("pivkit: interrupted: no ensemble written (it needs every pair)\n")
        return 130
    except ClusterLost as lost:
        raise InputError("the Dask run stopped (%s): no ensemble written (it needs every pair)" % lost)
    except (ValueError, TypeError) as error:
        raise InputError("%s: %s" % (job.source.name, error))
    finally:
        job.source.close()
    outputs = [path] + write_extras(field, job.out, csv, plot)
    total = len(job.pairs)
    active = max(1, int((~field.masked & ~field.no_signal).sum()))
    print("pivkit: ensemble of %d pairs, %d x %d vectors, %d replaced (%.1f %%), %d masked, "
          "%d without signal, in %.2f s; wrote %s"
          % (total, field.shape[0], field.shape[1], int(field.replaced.sum()),
             100.0 * field.replaced.sum() / active, int(field.masked.sum()),
             int(field.no_signal.sum()), elapsed, ", ".join(outputs)))
    return 0


def ensemble_on(runner, job, quiet=False):
    """ensemble_field, an error of the cluster (not of the pairs: InputError, ValueError,
    TypeError, MemoryError) raised as ClusterLost."""
    try:
        return ensemble_field(job, runner, quiet)
    except (InputError, ValueError, TypeError, MemoryError):
        raise
    except Exception as error:
        if not runner.on_dask:
            raise
        raise ClusterLost(error) from error


def chunks_side_by_side(job, chunks, threads=None):
    """(chunks at once, threads per chunk's call) in this process: `threads` asked as
    pairs_side_by_side shares them; without, a chunk per core (fewer chunks than cores
    share the cores), where the ensemble's rate per core is best (bench/bench_ensemble.py)."""
    if threads is not None:
        return pairs_side_by_side(job, chunks, threads)
    at_once, _ = pairs_side_by_side(job, chunks, 1)
    return at_once, max(1, usable_cores() // at_once)


def ensemble_field(job, runner, quiet=False):
    """(the ensemble VectorField of the job, seconds): every stage's sums on the runner, with
    progress per pair and pass."""
    total = len(job.pairs)
    if runner.on_dask:
        plan = job_plan(job, runner.threads, run_background(job, runner.client))

        def sums_of(stage, base_u, base_v):
            return sums_on_dask(plan, job, runner, stage, base_u, base_v, lambda count: on_pairs(count, stage))
    else:
        at_once, threads = chunks_side_by_side(job, max(1, total // CHUNK), runner.threads)
        plan = job_plan(job, threads, run_background(job))
        pairs = JobPairs(job, range(total), job.source)

        def sums_of(stage, base_u, base_v):
            return sums_in_process(plan, pairs, stage, base_u, base_v, at_once,
                                   on_pair=lambda count: on_pairs(count, stage))

    def on_pairs(count, stage):
        if stage.index is None:         # the widened search's extra go is not counted
            progress(count, 0)

    progress = Progress(total * len(plan.windows), disable=True if quiet else None)
    try:
        started = time.monotonic()
        field = run_passes(plan, sums_of)
        return field, time.monotonic() - started
    finally:
        progress.close()


def write_extras(field, out, csv=False, plot=False):
    """OUT/ensemble.csv with `csv`, OUT/ensemble.png with `plot`; the paths written."""
    written = []
    if csv:
        written.append(os.path.join(out, "ensemble.csv"))
        field.to_csv(written[-1])
    if plot:
        ax = field.plot(title="ensemble of %d pairs (red: replaced)" % field.settings["pairs"])
        written.append(os.path.join(out, "ensemble.png"))
        ax.figure.savefig(written[-1], dpi=110, bbox_inches="tight")
        import matplotlib.pyplot as plt
        plt.close(ax.figure)
    return written
