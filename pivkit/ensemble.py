"""Ensemble correlation: the scores of every frame pair summed per window before the peak search.

Under low seeding (fewer than one particle image per window) most single-pair
score planes have no clear minimum; summed over many pairs, the particles of
all of them make one. Each pass works on the ensemble field: the first sums the
scores over +-`search` px, every later one deforms every pair by the ensemble
field so far (low-passed 3x3, exactly as analyze deforms one pair) and sums the
scores over +-LATER_SEARCH px. The sub-pixel fit takes the similarity

    s(d) = 1 - sum over pairs of score(d) / sum over pairs of (E_window + E_block(d)),

and validation runs on the ensemble field as on a single pair's.

Exact sums: the SSD and SAD scores and energies of 8- and 16-bit frames are
whole numbers, held exactly in float64 while a window's largest possible score
stays below 2^53 (deformed frames are rounded back to their own type for this).
They are summed in int64 and carried into a second limb of 2^32 units before
the first could overflow, so every sum is exact and the field is the same for
any order of the pairs and any number of threads or Dask workers. Float frames
are summed in float64: in pair order within chunks of CHUNK consecutive pairs,
the chunks in order, so the field depends on the order of the pairs (in the
last bits) but not on how many workers share the chunks.
"""

import collections
import itertools
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import validation
from .analysis import (LATER_SEARCH, Layout, _as_frame, _Deformer, _Pass, _windows_per_pass,
                       check_options, fit_minima, settings, usable_cores, validated)

CHUNK = 4                  # consecutive pairs summed together: the unit of threads and Dask tasks
EXACT_LIMIT = 2.0 ** 53    # float64 holds every whole number below this
LIMB = 1 << 32             # the high limb of an exact sum counts units of this
INT64_MAX = np.iinfo(np.int64).max
TOP = {np.dtype(np.uint8): 255, np.dtype(np.uint16): 65535}


class ExactSum:
    """Whole-number planes summed exactly: value = high * 2^32 + low, both int64.

    Each addend holds whole numbers of magnitude at most `bound`; low is carried
    into high before another addend could overflow it.
    """

    def __init__(self, shape, bound):
        self.low = np.zeros(shape, np.int64)
        self.high = np.zeros(shape, np.int64)
        self.bound = max(1, int(bound))
        self.room = INT64_MAX // self.bound

    def add(self, values):
        if self.room == 0:
            self._carry()
        self.low += values.astype(np.int64)       # exact: whole numbers below 2^53
        self.room -= 1

    def _carry(self):
        self.high += self.low >> 32
        self.low &= LIMB - 1
        self.room = (INT64_MAX - LIMB) // self.bound

    def merge(self, other):
        """Adds another sum of the same shape into this one."""
        self._carry()
        other._carry()
        self.low += other.low
        self.high += other.high
        self._carry()

    def value(self):
        """The sums as float64: the exact whole numbers, rounded once (to nearest)."""
        self._carry()
        return np.ldexp(self.high.astype(np.float64), 32) + self.low


class FloatSum:
    """Float planes summed in float64, in the order they are added."""

    def __init__(self, shape, bound=None):
        self.total = np.zeros(shape)

    def add(self, values):
        self.total += values

    def merge(self, other):
        self.total += other.total

    def value(self):
        return self.total.copy()


class Plan:
    """Settings, frame type and window grid of an ensemble analysis; small and picklable."""

    def __init__(self, shape, dtype, *, window=32, step=16, search=8, passes=None, method="ssd",
                 mask=None, subpixel="gauss", validate=True, interpolation="cubic", threads=None):
        check_options(method, subpixel, interpolation)
        self.windows = _windows_per_pass(window, passes)
        self.step, self.search = int(step), int(search)
        self.layout = Layout(tuple(shape), self.windows, self.step, self.search, mask)
        self.shape, self.dtype = tuple(shape), np.dtype(dtype)
        self.method, self.subpixel, self.interpolation = method, subpixel, interpolation
        self.validate = bool(validate)
        self.threads = usable_cores() if threads is None else max(1, int(threads))
        self.exact = self.dtype in TOP and self.largest_score() < EXACT_LIMIT
        self.sum_type = ExactSum if self.exact else FloatSum

    def largest_score(self):
        """The largest score or energy sum one window of the largest side can reach."""
        top = float(TOP.get(self.dtype, 0))
        per_pixel = top if self.method == "sad" else top * top
        return 2.0 * per_pixel * max(self.windows) ** 2

    def reach(self, number):
        return self.search if number == 0 else LATER_SEARCH

    def frames(self, pair, position):
        """The two frames of pair `position`, checked against the ensemble's shape and type."""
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
        return frame_a, frame_b

    def settings(self, pairs):
        """The settings the ensemble field records."""
        return dict(settings(self.windows, self.step, self.search, self.method, self.subpixel,
                             self.validate, self.interpolation), ensemble=True, pairs=int(pairs))


class Sums:
    """The summed scores and similarity denominators of one pass over some pairs."""

    def __init__(self, plan, number):
        cells = 2 * plan.reach(number) + 1
        shape = (plan.layout.shape[0] * plan.layout.shape[1], cells, cells)
        bound = plan.largest_score()
        self.scores = plan.sum_type(shape, bound)
        self.energies = plan.sum_type(shape, bound)
        self.pairs = 0
        self.offsets = None

    def add(self, scores, energies, offsets):
        self.scores.add(scores)
        self.energies.add(energies)
        self.pairs += 1
        if self.offsets is None:
            self.offsets = offsets

    def merge(self, other):
        """Adds the sums of later pairs into these."""
        self.scores.merge(other.scores)
        self.energies.merge(other.energies)
        self.pairs += other.pairs
        if self.offsets is None:
            self.offsets = other.offsets
        return self

    def fit(self, reach, subpixel, peak_ratio):
        """(dy, dx, fit, ratio) of the summed planes' minima, as fit_minima gives them."""
        scores, energies = self.scores.value(), self.energies.value()
        k = np.arange(len(scores))[:, None, None]

        def similarity_at(ny, nx):
            with np.errstate(divide="ignore", invalid="ignore"):
                return 1.0 - scores[k, ny, nx] / energies[k, ny, nx]

        return fit_minima(scores, reach, subpixel, similarity_at, peak_ratio)


def chunk_sums(plan, pairs, number, base_u, base_v, first=0):
    """The Sums of pass `number` over `pairs` ((frame_a, frame_b), the first numbered
    `first`), every pair deformed by the grid field (base_u, base_v) in later passes."""
    layout, size, reach = plan.layout, plan.windows[number], plan.reach(number)
    scorer = _Pass(plan.method, plan.threads)
    rows, cols = layout.corners(size)
    cells = np.arange(2 * reach + 1)
    sums = Sums(plan, number)
    for position, pair in enumerate(pairs, first):
        frame_a, frame_b = (np.pad(f, layout.pad, mode="edge") for f in plan.frames(pair, position))
        offsets = None
        at_rows, at_cols = rows, cols
        if number > 0:
            deform = _Deformer(frame_a, frame_b, layout.yc + layout.pad, layout.xc + layout.pad,
                               layout.box, plan.threads, plan.interpolation)
            frame_a, frame_b = (_own_type(f, plan.dtype) for f in deform(base_u, base_v))
            at_rows, at_cols = rows - layout.box[0][0], cols - layout.box[1][0]
            offsets = deform.applied_offsets(at_rows, at_cols, size)
        scores = scorer.scores(frame_a, frame_b, at_rows, at_cols, size, reach)
        energy_a = scorer._energies(frame_a, size, "a")(at_rows, at_cols)
        energy_b = scorer._energies(frame_b, size, "b")(
            (at_rows - reach)[:, None, None] + cells[None, :, None],
            (at_cols - reach)[:, None, None] + cells[None, None, :])
        sums.add(scores, energy_a[:, None, None] + energy_b, offsets)
    return sums


def _own_type(moved, dtype):
    """A deformed frame rounded back to a 16-bit frame's type (8-bit ones come back rounded),
    so its scores stay whole numbers; float frames as they are."""
    if dtype == np.uint16:
        return np.clip(np.rint(moved), 0, 65535).astype(np.uint16)
    return moved


def reduce_chunks(sums):
    """Sums of consecutive chunks, in order, merged where the order does not matter
    (exact sums: into one) and left apart where it does (float sums)."""
    if sums and isinstance(sums[0].scores, ExactSum):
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


def run_passes(plan, sums_of_pass):
    """The ensemble VectorField: sums_of_pass(number, base_u, base_v) gives the combined
    Sums of pass `number` over every pair, deformed by the grid field (base_u, base_v)."""
    layout = plan.layout
    shape, masked = layout.shape, layout.masked
    u, v = np.zeros(shape), np.zeros(shape)
    ratio = np.full(shape, np.inf)
    valid, replaced = ~masked, np.zeros(shape, bool)
    pairs = 0
    for number in range(len(plan.windows)):
        if number == 0:
            base_u = base_v = np.zeros(shape)
        else:
            base_u, base_v = validation.smooth3x3(u), validation.smooth3x3(v)
        sums = sums_of_pass(number, base_u, base_v)
        if sums is None or (number and sums.pairs != pairs):
            raise ValueError("the pairs changed between passes: %d, then %d"
                             % (pairs, 0 if sums is None else sums.pairs))
        pairs = sums.pairs
        dy, dx, fit, pr = sums.fit(plan.reach(number), plan.subpixel, peak_ratio=number == 0)
        if number == 0:
            ratio = pr.reshape(shape)
        elif sums.offsets is not None:
            # Measured against what remap applied, as in analyze.
            dx += sums.offsets[0]
            dy += sums.offsets[1]
        u = base_u + dx.reshape(shape)
        v = base_v + dy.reshape(shape)
        u, v, valid, replaced = validated(u, v, fit.reshape(shape), ratio, masked, plan.validate)
    return layout.field(u, v, ratio, valid, replaced, plan.settings(pairs))


class _Replay:
    """An iterable of pairs that can be gone through once per pass, and its first pair:
    the pairs themselves if they can be iterated again, else the pairs a one-shot
    iterator gives, kept for the later passes."""

    def __init__(self, pairs, passes):
        if iter(pairs) is not pairs:            # a list or another re-iterable object
            self.pairs, self.first = pairs, next(iter(pairs), None)
        elif passes > 1:
            self.pairs = list(pairs)
            self.first = self.pairs[0] if self.pairs else None
        else:                                   # one pass over a one-shot iterator
            self.first = next(pairs, None)
            self.pairs = [] if self.first is None else itertools.chain([self.first], pairs)

    def __iter__(self):
        return iter(self.pairs)


def sums_in_process(plan, pairs, number, base_u, base_v, pairs_at_once=1, on_pair=None):
    """The Sums of one pass over the iterable `pairs`, in chunks of CHUNK pairs; with
    pairs_at_once above 1 that many chunks are summed side by side in threads."""
    chunks = _chunks(pairs)
    if pairs_at_once <= 1:
        return fold(_counted(chunk_sums(plan, chunk, number, base_u, base_v, first), on_pair)
                    for first, chunk in chunks)
    pending = collections.deque()
    total = None

    def take_oldest():
        nonlocal total
        done = _counted(pending.popleft().result(), on_pair)
        total = done if total is None else total.merge(done)

    with ThreadPoolExecutor(pairs_at_once, thread_name_prefix="pivkit-ensemble") as pool:
        try:
            for first, chunk in chunks:
                pending.append(pool.submit(chunk_sums, plan, chunk, number, base_u, base_v, first))
                while len(pending) >= pairs_at_once or (pending and pending[0].done()):
                    take_oldest()
            while pending:
                take_oldest()
        finally:
            for future in pending:
                future.cancel()
    return total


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


def analyze_ensemble(pairs, *, window=32, step=16, search=8, passes=None, method="ssd",
                     mask=None, subpixel="gauss", validate=True, interpolation="cubic",
                     threads=None, pairs_at_once=1):
    """One displacement field from the summed scores of many frame pairs (ensemble correlation).

    Parameters
    ----------
    pairs : iterable of (frame_a, frame_b)
        The frame pairs, all of one shape and type (uint8, uint16 or float).
        Gone through once per pass; an iterator (a generator, ``zip``) is kept
        in memory for the later passes, so give a list or another re-iterable
        object for long runs.
    window, step, search, passes, method, mask, subpixel, validate, interpolation
        As for `analyze`.
    threads : int, optional
        Cores for each batch call and resampling; by default all the cores this
        process may use.
    pairs_at_once : int, optional
        Chunks of CHUNK consecutive pairs summed side by side in as many
        threads (default 1); the field is the same for any number.

    Returns
    -------
    VectorField
        On the grid of the last pass's windows; ``settings`` records the
        arguments, ``ensemble=True`` and the number of pairs.

    Raises
    ------
    ValueError
        No pairs; a pair that is not two frames, or whose frames differ in
        shape or type from the first pair's; and every error of `analyze`.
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
    windows = _windows_per_pass(window, passes)
    pairs = _Replay(pairs, len(windows))
    first = pairs.first
    if first is None:
        raise ValueError("no frame pairs to analyse")
    try:
        frame_a, _ = first
    except (TypeError, ValueError):
        raise ValueError("pair 0 is not a (frame_a, frame_b) pair")
    frame_a = _as_frame(frame_a, "frame_a of pair 0")
    plan = Plan(frame_a.shape, frame_a.dtype, window=windows, step=step, search=search,
                method=method, mask=mask, subpixel=subpixel, validate=validate,
                interpolation=interpolation, threads=threads)
    at_once = max(1, int(pairs_at_once))
    return run_passes(plan, lambda number, base_u, base_v: sums_in_process(
        plan, pairs, number, base_u, base_v, at_once))
