"""Ensemble correlation: the scores of every frame pair summed per window before the peak search.

Under low seeding (fewer than one particle image per window) most single-pair
score planes have no clear minimum; summed over many pairs, the particles of
all of them make one. Every pass is analyze's, on summed planes: the first
sums the scores over +-`search` px and fits the zero-mean SSD similarity
(raw for SAD), with the peak-ratio test and, where windows fall short, a
second sum over +-WIDENING x `search` px for those windows only (one more
pass over the pairs); every later one deforms every pair by the ensemble
field so far (low-passed 3x3, exactly as analyze deforms one pair), sums the
scores over +-LATER_SEARCH px both ways round (A against B, B against A) and
averages the two fits. The similarity of a placement d is

    s(d) = 1 - sum over pairs of score(d) / sum over pairs of (E_window + E_block(d)),

with the zero-mean score and energies of the first pass: the engine sums
each term of one pair's similarity (the scores, (S_window - S_block)^2, the
block and window energies and squared sums) and applies one pair's formula
to the sums, so the ensemble of one pair is analyze's field. Validation and
replacement run on the ensemble field as on a single pair's. The frame filters
(`preprocess`, `background`) apply to every frame; a window is `no_signal`
when frame A of no pair shows particles in it. No uncertainty is estimated:
u_uncertainty and v_uncertainty are NaN (the correlation-statistics estimate
is one pair's).

Exact sums: the SSD and SAD scores and energy terms of 8- and 16-bit frames
(deformed ones rounded back to their own type) are whole numbers while a
block sum of the largest window stays below 2^31. The engine
(pivkit._engine.ensemble_sums) sums them in two int64 limbs of 2^32 units,
carried before the low one could overflow, so every sum is exact and the
field is the same for any order of the pairs and any number of threads or
Dask workers. Other frames (float, and 16-bit SAD over a search too wide for
the 16-bit kernels) are summed in float64: in pair order within chunks of
CHUNK consecutive pairs, the chunks in order, so the field depends on the
order of the pairs (in the last bits) but not on how many workers share the
chunks. Each pass's fit, widening and validation run in the engine too
(pivkit._engine.ensemble_pass), the same steps as analyze's: the ensemble of
one 8- or 16-bit pair is its analysis, bit for bit.
"""

import collections
import itertools
import queue
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _engine
from . import preprocess as prep
from . import units
from ._analysis import LATER_SEARCH, WIDENING, Layout, _as_frame, _backgrounds, usable_cores
from ._settings import AnalysisSettings

CHUNK = 4                  # consecutive pairs summed together: the unit of threads and Dask tasks
LIMB = 1 << 32             # the high limb of an exact sum counts units of this

# One sum over the pairs: pass `number`, over +-`reach` px, for the windows `index`
# (all of them for None; the first pass's widened search takes some).
Stage = collections.namedtuple("Stage", "number reach index")


class Plan:
    """Settings, frame type, window grid and frame filters of an ensemble analysis; picklable
    (the background, if any, is its largest part)."""

    def __init__(self, shape, dtype, *, settings=None, window=None, step=None, search=None, passes=None,
                 method=None, mask=None, subpixel=None, validate=None, interpolation=None, threads=None,
                 preprocess=None, background=None, no_signal=None, scale=None, dt=None, **validation):
        self.scale, self.dt = units.checked_scale(scale, dt)
        self.chosen = chosen = AnalysisSettings.chosen(
            settings, window=window, step=step, search=search, passes=passes, method=method,
            subpixel=subpixel, validate=validate, interpolation=interpolation, no_signal=no_signal,
            **validation)
        self.shape, self.dtype = tuple(shape), np.dtype(dtype)
        chosen.check_frames(self.shape)
        self.windows, self.step, self.search = chosen.window, chosen.step, chosen.search
        self.layout = Layout(self.shape, self.windows, self.step, self.search, mask)
        self.method, self.subpixel, self.interpolation = chosen.method, chosen.subpixel, chosen.interpolation
        self.validate, self.no_signal = chosen.validate, chosen.no_signal
        self.threads = usable_cores() if threads is None else max(1, int(threads))
        self.config = prep.settings(preprocess)
        self.backgrounds = _backgrounds(background, self.shape)

    @property
    def exact_sums(self):
        """True where the engine sums this plan's terms exactly (see the module's notes), so that
        their order does not matter."""
        return self.dtype.name in ("uint8", "uint16") and _engine.ensemble_exact(self.native(), self.dtype.name)

    def native(self, inactive=None):
        """The settings and grid as the engine's ensemble entries take them; `inactive` (grid
        shape, the masked windows by default) marks windows left out of validation."""
        layout = self.layout
        (top, bottom), (left, right) = layout.box
        masked = layout.masked
        codes = self.chosen.engine_arguments()
        return (*self.shape, codes["windows"], codes["search"], codes["method"], codes["subpixel"],
                bool(codes["validate"]), codes["interpolation"], self.threads,
                layout.grid_rows[:, 0].tolist(), layout.grid_cols[0].tolist(), layout.pad,
                (top, bottom, left, right), masked, masked if inactive is None else inactive, layout.solid,
                codes["validation"])

    def frames(self, pair, position):
        """(frame A as given, frame A, frame B prepared) of pair `position`, checked against
        the ensemble's shape and type."""
        try:
            frame_a, frame_b = pair
        except (TypeError, ValueError):
            raise ValueError("pair %d is not a (frame_a, frame_b) pair" % position)
        frame_a = _as_frame(frame_a, "frame_a of pair %d" % position)
        frame_b = _as_frame(frame_b, "frame_b of pair %d" % position)
        for frame in (frame_a, frame_b):
            if frame.shape != self.shape:
                raise ValueError("pair %d: frames of shapes %s and %s, the first pair's are %s"
                                 % (position, frame_a.shape, frame_b.shape, self.shape))
            if frame.dtype != self.dtype:
                raise ValueError("pair %d: frames of types %s and %s, the first pair's are %s"
                                 % (position, frame_a.dtype, frame_b.dtype, self.dtype))
        raw_a = frame_a
        if self.backgrounds is not None or prep.active(self.config):
            frame_a = prep.prepare(frame_a, self.config, self.backgrounds and self.backgrounds[0])
            frame_b = prep.prepare(frame_b, self.config, self.backgrounds and self.backgrounds[1])
        return raw_a, frame_a, frame_b

    def settings(self, pairs):
        """The settings the ensemble field records."""
        return dict(self.chosen.as_dict(), ensemble=True, pairs=int(pairs),
                    **prep.described(self.config, given_background=self.backgrounds is not None))


class Sums:
    """The terms of one stage summed over some pairs, by name (pivkit._engine.ensemble_sums):
    exact ones as int64 limbs (low, high), float ones as float64. `dtype`: the type of the
    frames the engine scored; `dark`: the windows without signal in every pair."""

    def __init__(self, planes, exact, dtype, pairs, dark=None):
        self.planes, self.exact, self.dtype = planes, exact, dtype
        self.pairs, self.dark = pairs, dark

    def merge(self, other):
        """Adds the sums of later pairs into these."""
        for name, total in other.planes.items():
            mine = self.planes.get(name)
            if mine is None:
                self.planes[name] = total
            elif self.exact:
                mine += total
                mine[1] += mine[0] >> 32            # limbs below 2^33 after one add: no overflow
                mine[0] &= LIMB - 1
            else:
                mine += total
        self.exact = self.exact and other.exact
        self.dtype = self.dtype or other.dtype
        self.pairs += other.pairs
        if other.dark is not None:
            self.dark = other.dark if self.dark is None else self.dark & other.dark
        return self


class DarkSoFar:
    """The windows without signal in every pair looked at so far, shared by the chunks of
    one stage: once none is left, no later pair can add one, and the search for them
    (about a millisecond a pair, mostly under the interpreter lock, which chunks side by
    side wait for) is skipped. An update lost to a race leaves more windows dark, never
    fewer: the skip stays exact."""

    def __init__(self):
        self.dark = None

    def needed(self):
        return self.dark is None or bool(self.dark.any())

    def add(self, found):
        self.dark = found if self.dark is None else self.dark & found


def chunk_sums(plan, pairs, stage, base_u, base_v, first=0, into=None, dark_so_far=None):
    """The Sums of `stage` over `pairs` ((frame_a, frame_b), the first numbered `first`),
    every pair deformed by the grid field (base_u, base_v) in later passes; added to the
    exact Sums `into` (of the same stage, earlier pairs) where given, and those returned.
    `dark_so_far`: the stage's DarkSoFar, where its chunks share one."""
    dark_so_far = DarkSoFar() if dark_so_far is None else dark_so_far
    frames_a, frames_b, dark = [], [], None
    for position, pair in enumerate(pairs, first):
        raw_a, frame_a, frame_b = plan.frames(pair, position)
        frames_a.append(frame_a)
        frames_b.append(frame_b)
        if stage.number == 0 and stage.index is None and plan.no_signal and dark_so_far.needed():
            found = plan.layout.no_signal(raw_a)
            dark = found if dark is None else dark & found
            dark_so_far.add(found)
    if not frames_a:
        return Sums({}, True, None, 0) if into is None else into
    shape = plan.layout.shape
    planes = _engine.ensemble_sums(plan.native(), frames_a, frames_b, stage.number, stage.reach,
                                   stage.index, np.broadcast_to(np.asarray(base_u, float), shape),
                                   np.broadcast_to(np.asarray(base_v, float), shape),
                                   None if into is None else dict(into.planes, exact=True))
    exact = planes.pop("exact")
    if into is None:
        return Sums(planes, exact, frames_a[0].dtype.name, len(frames_a), dark)
    return into.merge(Sums({}, True, into.dtype, len(frames_a), dark))


def reduce_chunks(sums):
    """Sums of consecutive chunks, in order, merged where the order does not matter
    (exact sums: into one) and left apart where it does (float sums)."""
    if sums and sums[0].exact:
        total = sums[0]
        for other in sums[1:]:
            total.merge(other)
        return [total]
    return list(sums)


def fold(sums):
    """Sums of consecutive chunks, in order, into one (None for none)."""
    total = None
    for other in sums:
        total = other if total is None else total.merge(other)
    return total


def run_passes(plan, sums_of):
    """The ensemble VectorField: sums_of(stage, base_u, base_v) gives the combined Sums of a
    Stage over every pair, deformed by the grid field (base_u, base_v) in later passes.

    Each pass's fits, widening, validation and replacement run in the engine on the sums."""
    layout = plan.layout
    shape, masked = layout.shape, layout.masked
    pairs = None

    def summed(stage, base_u, base_v):
        nonlocal pairs
        sums = sums_of(stage, base_u, base_v)
        count = 0 if sums is None else sums.pairs
        if pairs is None and count == 0:
            raise ValueError("no frame pairs to analyse")
        if pairs is not None and count != pairs:
            raise ValueError("the pairs changed between passes: %d, then %d" % (pairs, count))
        pairs = count
        return sums

    base_u = base_v = np.zeros(shape)
    whole = summed(Stage(0, plan.search, None), base_u, base_v)
    dark = np.zeros(shape, bool) if whole.dark is None else whole.dark
    native = plan.native(masked | dark)
    field = _engine.ensemble_pass(native, whole.dtype, 0, whole.planes)
    if "again" in field:
        index = field["again"]
        wide = summed(Stage(0, WIDENING * plan.search, index), base_u, base_v)
        field = _engine.ensemble_pass(native, whole.dtype, 0, whole.planes, wide.planes, index)
    ratio = field["peak_ratio"]
    for number in range(1, len(plan.windows)):
        base_u, base_v = _engine._smooth3x3(field["u"]), _engine._smooth3x3(field["v"])
        sums = summed(Stage(number, LATER_SEARCH, None), base_u, base_v)
        field = _engine.ensemble_pass(native, sums.dtype, number, sums.planes, base_u=base_u, base_v=base_v)
    u, v, replaced = field["u"], field["v"], field["replaced"]
    # The last pass's smoothing and the filling of no-signal holes, as analyze's engine does them.
    inactive = masked | dark
    if plan.chosen.smooth:
        for values in (u, v):
            values[~inactive] = _engine._smooth3x3(np.where(inactive, np.nan, values))[~inactive]
    if plan.chosen.fill_holes:
        replaced = replaced | dark
    else:
        u[dark] = np.nan
        v[dark] = np.nan
    return layout.field(u, v, ratio, field["valid"], replaced, dark, plan.settings(pairs),
                        plan.scale, plan.dt)


class _Replay:
    """An iterable of pairs that can be gone through once per stage, and its first pair:
    the pairs themselves if they can be iterated again, else the pairs a one-shot
    iterator gives, kept (the first pass may need a second go for its widened search)."""

    def __init__(self, pairs):
        if iter(pairs) is not pairs:            # a list or another re-iterable object
            self.pairs, self.first = pairs, next(iter(pairs), None)
        else:
            self.pairs = list(pairs)
            self.first = self.pairs[0] if self.pairs else None

    def __iter__(self):
        return iter(self.pairs)


def sums_in_process(plan, pairs, stage, base_u, base_v, pairs_at_once=1, on_pair=None):
    """The Sums of one Stage over the iterable `pairs`, in chunks of CHUNK pairs; with
    pairs_at_once above 1 that many chunks are summed side by side in threads."""
    chunks = _chunks(pairs)
    dark_so_far = DarkSoFar()
    if pairs_at_once <= 1:
        total = None
        for first, chunk in chunks:
            # Exact sums go on in the first chunk's arrays (fresh pages cost about
            # 0.3 ms a megabyte); float ones are summed per chunk, then in order.
            into = total if total is not None and total.exact else None
            done = chunk_sums(plan, chunk, stage, base_u, base_v, first, into=into, dark_so_far=dark_so_far)
            if on_pair is not None:
                on_pair(len(chunk))
            total = done if total is None or into is not None else total.merge(done)
        return total
    if plan.exact_sums:
        return _exact_sums_in_threads(plan, chunks, stage, base_u, base_v, pairs_at_once, on_pair, dark_so_far)
    pending = collections.deque()
    total = None

    def take_oldest():
        nonlocal total
        done = _counted(pending.popleft().result(), on_pair)
        total = done if total is None else total.merge(done)

    with ThreadPoolExecutor(pairs_at_once, thread_name_prefix="pivkit-ensemble") as pool:
        try:
            for first, chunk in chunks:
                pending.append(pool.submit(chunk_sums, plan, chunk, stage, base_u, base_v, first,
                                           dark_so_far=dark_so_far))
                while len(pending) >= pairs_at_once or (pending and pending[0].done()):
                    take_oldest()
            while pending:
                take_oldest()
        finally:
            for future in pending:
                future.cancel()
    return total


def _exact_sums_in_threads(plan, chunks, stage, base_u, base_v, threads, on_pair, dark_so_far):
    """sums_in_process for exact sums: each thread goes on in sums of its own (their order
    does not matter), merged at the end; no fresh pages per chunk, which threads of one
    process fault in one at a time."""
    kept = queue.SimpleQueue()
    for _ in range(threads):
        kept.put(None)

    def run(first, chunk):
        into = kept.get()
        try:
            into = chunk_sums(plan, chunk, stage, base_u, base_v, first, into=into, dark_so_far=dark_so_far)
        finally:
            kept.put(into)
        return len(chunk)

    pending = collections.deque()
    with ThreadPoolExecutor(threads, thread_name_prefix="pivkit-ensemble") as pool:
        try:
            for first, chunk in chunks:
                pending.append(pool.submit(run, first, chunk))
                while len(pending) >= threads or (pending and pending[0].done()):
                    _counted_pairs(pending.popleft().result(), on_pair)
            while pending:
                _counted_pairs(pending.popleft().result(), on_pair)
        finally:
            for future in pending:
                future.cancel()
    return fold(sums for sums in (kept.get() for _ in range(threads)) if sums is not None)


def _counted_pairs(count, on_pair):
    if on_pair is not None:
        on_pair(count)


def _counted(sums, on_pair):
    if on_pair is not None:
        on_pair(sums.pairs)
    return sums


def _chunks(pairs):
    """(number of the first pair, list of up to CHUNK pairs) through `pairs`."""
    iterator = iter(pairs)
    for first in itertools.count(0, CHUNK):
        chunk = list(itertools.islice(iterator, CHUNK))
        if not chunk:
            return
        yield first, chunk


def _side_by_side(pairs, threads, pairs_at_once):
    """(chunks at once, threads per chunk's call) for analyze_ensemble's `threads` and
    `pairs_at_once`: as given where `pairs_at_once` is, else the cores (`threads`, or
    all this process may use) as chunks side by side, one core each, or for fewer
    chunks than cores the cores shared between them. One thread a chunk: the
    windows of a pair over many threads hand over to the pool a few times a pair,
    and chunks side by side keep the cores busier (bench/bench_ensemble.py)."""
    if pairs_at_once is not None:
        return max(1, int(pairs_at_once)), threads
    cores = usable_cores() if threads is None else max(1, int(threads))
    try:
        chunks = max(1, -(-len(pairs.pairs) // CHUNK))
    except TypeError:                           # a re-iterable object without a length
        chunks = cores
    at_once = min(cores, chunks)
    return at_once, max(1, cores // at_once)


def analyze_ensemble(pairs, *, settings=None, window=None, step=None, search=None, passes=None,
                     method=None, mask=None, subpixel=None, validate=None, interpolation=None,
                     threads=None, preprocess=None, background=None, no_signal=None,
                     uncertainty=False, scale=None, dt=None, pairs_at_once=None, **validation):
    """One displacement field from the summed scores of many frame pairs (ensemble correlation).

    Parameters
    ----------
    pairs : iterable of (frame_a, frame_b)
        The frame pairs, all of one shape and type (uint8, uint16 or float).
        Gone through once per pass (and once more where the first pass widens
        its search); an iterator (a generator, ``zip``) is kept in memory for
        that, so give a list or another re-iterable object for long runs.
    settings : AnalysisSettings, optional
        The analysis settings as one object, as for `analyze`; without it, they
        are built from the keywords below (checked once either way).
    window, step, search, passes, method, subpixel, validate, interpolation
        As for `analyze`, each pass on the summed scores; not together with
        `settings`.
    median_size, median_threshold, median_epsilon, fit_threshold, peak_ratio, u_limits, v_limits, max_speed, smooth, fill_holes, replacement
        The validation's choices, as for `analyze` (keywords; not together with `settings`).
    mask
        As for `analyze`.
    threads : int, optional
        Cores for the whole run; by default all the cores this process may
        use. With `pairs_at_once` given, the cores of each chunk's call instead.
    preprocess, background
        As for `analyze`, applied to every frame of every pair.
    no_signal : bool, optional
        Mark windows in which frame A of no pair shows particles as
        `no_signal` (u = v = NaN), as `analyze` does for one pair.
    uncertainty : bool, optional
        Only False: no uncertainty is estimated for an ensemble field
        (``u_uncertainty`` and ``v_uncertainty`` are NaN); True raises ValueError.
    scale, dt : float, optional
        As for `analyze`: metres per px and seconds between the frames of a pair.
    pairs_at_once : int, optional
        Chunks of CHUNK consecutive pairs summed side by side in as many
        threads, each chunk's call on `threads` cores. By default the cores
        are shared out as chunks side by side, one core each (fewer chunks
        than cores get the cores between them): on many cores that keeps
        them busiest. The field is the same for any number.

    Returns
    -------
    VectorField
        On the grid of the last pass's windows; ``settings`` records the
        arguments, ``ensemble=True`` and the number of pairs.

    Raises
    ------
    ValueError
        No pairs; a pair that is not two frames, or whose frames differ in
        shape or type from the first pair's; ``uncertainty=True``; and every
        error of `analyze`.
    TypeError
        Frames of an integer type other than uint8 and uint16.

    Notes
    -----
    Each pass sums the exact scores of every pair per window before the
    peak search (see the module's notes); later passes deform every pair by
    the ensemble field so far. For 8- and 16-bit frames the sums are exact
    integers: the field does not depend on the order of the pairs nor on
    `pairs_at_once`.

    Examples
    --------
    >>> import numpy as np, pivkit
    >>> rng = np.random.default_rng(0)
    >>> frames = [rng.integers(0, 256, (96, 96), dtype=np.uint8) for _ in range(4)]
    >>> pairs = [(f, np.roll(f, (1, -2), axis=(0, 1))) for f in frames]
    >>> field = pivkit.analyze_ensemble(pairs, window=32, step=16, search=4)
    >>> field.settings["pairs"], round(float(np.median(field.u)), 1), round(float(np.median(field.v)), 1)
    (4, -2.0, 1.0)
    """
    if uncertainty:
        raise ValueError("uncertainty is not estimated for an ensemble field (its scores are "
                         "sums over the pairs): leave uncertainty False")
    pairs = _Replay(pairs)
    first = pairs.first
    if first is None:
        raise ValueError("no frame pairs to analyse")
    try:
        frame_a, _ = first
    except (TypeError, ValueError):
        raise ValueError("pair 0 is not a (frame_a, frame_b) pair")
    frame_a = _as_frame(frame_a, "frame_a of pair 0")
    at_once, threads = _side_by_side(pairs, threads, pairs_at_once)
    plan = Plan(frame_a.shape, frame_a.dtype, settings=settings, window=window, step=step,
                search=search, passes=passes, method=method, mask=mask, subpixel=subpixel,
                validate=validate, interpolation=interpolation, threads=threads,
                preprocess=preprocess, background=background, no_signal=no_signal, scale=scale,
                dt=dt, **validation)
    return run_passes(plan, lambda stage, base_u, base_v: sums_in_process(
        plan, pairs, stage, base_u, base_v, at_once))
