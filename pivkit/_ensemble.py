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

with the zero-mean score and energies of the first pass (scaled by the
window's pixel count n to stay whole numbers: n SSD - (S_window - S_block)^2
over n E_window - S_window^2 + n E_block - S_block^2). Validation and
replacement run on the ensemble field as on a single pair's. The frame filters
(`preprocess`, `background`) apply to every frame; a window is `no_signal`
when frame A of no pair shows particles in it. No uncertainty is estimated:
u_uncertainty and v_uncertainty are NaN (the correlation-statistics estimate
is one pair's).

Exact sums: the SSD and SAD scores and energies of 8- and 16-bit frames are
whole numbers, held exactly in float64 while a window's largest possible score
stays below 2^53 (deformed 16-bit frames are rounded back to their own type for this).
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

from . import preprocess as prep
from . import units, _validation as validation
from ._analysis import (LATER_SEARCH, Layout, _as_frame, _backgrounds, _Deformer,
                       _opencv_single_threaded, _Pass, first_pass, fit_middle, fit_minima,
                       similarity_of, symmetric, usable_cores, validated)
from ._settings import AnalysisSettings

CHUNK = 4                  # consecutive pairs summed together: the unit of threads and Dask tasks
EXACT_LIMIT = 2.0 ** 53    # float64 holds every whole number below this
LIMB = 1 << 32             # the high limb of an exact sum counts units of this
INT64_MAX = np.iinfo(np.int64).max
TOP = {np.dtype(np.uint8): 255, np.dtype(np.uint16): 65535}

# One sum over the pairs: pass `number`, over +-`reach` px, for the windows `index`
# (all of them for None; the first pass's widened search takes some).
Stage = collections.namedtuple("Stage", "number reach index")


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
    """Settings, frame type, window grid and frame filters of an ensemble analysis; picklable
    (the background, if any, is its largest part)."""

    def __init__(self, shape, dtype, *, window=32, step=16, search=8, passes=None, method="ssd",
                 mask=None, subpixel="gauss", validate=True, interpolation="bspline", threads=None,
                 preprocess=None, background=None, no_signal=True, scale=None, dt=None):
        self.scale, self.dt = units.checked_scale(scale, dt)
        self.chosen = chosen = AnalysisSettings(window, step, search, passes, method, subpixel,
                                                validate, interpolation)
        self.shape, self.dtype = tuple(shape), np.dtype(dtype)
        chosen.check_frames(self.shape)
        self.windows, self.step, self.search = chosen.window, chosen.step, chosen.search
        self.layout = Layout(self.shape, self.windows, self.step, self.search, mask)
        self.method, self.subpixel, self.interpolation = method, subpixel, interpolation
        self.validate, self.no_signal = chosen.validate, bool(no_signal)
        self.threads = usable_cores() if threads is None else max(1, int(threads))
        self.config = prep.settings(preprocess)
        self.backgrounds = _backgrounds(background, self.shape)
        self.exact = self.dtype in TOP and self._whole_numbers_fit()
        self.sum_type = ExactSum if self.exact else FloatSum

    def largest_score(self):
        """The largest score or energy sum one window of the largest side can reach."""
        top = float(TOP.get(self.dtype, 0))
        per_pixel = top if self.method == "sad" else top * top
        return 2.0 * per_pixel * max(self.windows) ** 2

    def bound(self):
        """The largest addend of any sum: a score or energy scaled by the window's pixel count
        (the first pass's zero-mean terms)."""
        return self.largest_score() * max(self.windows) ** 2

    def _whole_numbers_fit(self):
        """True when every score and energy is a whole number held exactly in float64 (for
        16-bit SSD frames also the summed-area table of squares over a padded frame) and
        every addend fits int64."""
        top = float(TOP[self.dtype])
        rows, cols = (side + 2 * self.layout.pad for side in self.shape)
        table = top * top * rows * cols if self.dtype == np.uint16 and self.method == "ssd" else 0.0
        return max(self.largest_score(), table) < EXACT_LIMIT and self.bound() < 2.0 ** 62

    def reach(self, number):
        return self.search if number == 0 else LATER_SEARCH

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
    """Planes of one stage summed over some pairs, by name: 'scores' (raw, where the minimum
    is found), 'numerator' (the first pass's zero-mean scores; the raw ones where absent)
    and 'denominator' of the similarity, and in later passes 'back' and
    'back_denominator' of B against A. `dark`: the windows without signal in every pair."""

    def __init__(self, plan):
        self.sum_type, self.bound = plan.sum_type, plan.bound()
        self.planes = {}
        self.pairs = 0
        self.offsets = None
        self.dark = None

    def add(self, planes, offsets=None, dark=None):
        for name, values in planes.items():
            if name not in self.planes:
                self.planes[name] = self.sum_type(values.shape, self.bound)
            self.planes[name].add(values)
        self._also(1, offsets, dark)

    def _also(self, pairs, offsets, dark):
        self.pairs += pairs
        if self.offsets is None:
            self.offsets = offsets          # the field's alone: the same for every pair
        if dark is not None:
            self.dark = dark if self.dark is None else self.dark & dark

    def merge(self, other):
        """Adds the sums of later pairs into these."""
        for name, total in other.planes.items():
            if name in self.planes:
                self.planes[name].merge(total)
            else:
                self.planes[name] = total
        self._also(other.pairs, other.offsets, other.dark)
        return self

    def fit(self, reach, subpixel, peak_ratio):
        """(dy, dx, fit, ratio, best) of the summed planes' minima, as fit_minima gives them."""
        scores = self.planes["scores"].value()
        numerator = self.planes["numerator"].value() if "numerator" in self.planes else scores
        denominator = self.planes["denominator"].value()
        k = np.arange(len(scores))[:, None, None]

        def similarity_at(ny, nx):
            return similarity_of(numerator[k, ny, nx], denominator[k, ny, nx])

        return fit_minima(scores, reach, subpixel, similarity_at, peak_ratio)

    def score_back(self, subpixel):
        """The score_back of analysis.symmetric on the summed planes of B against A (over
        +-LATER_SEARCH px, which holds the 3x3 round every mirrored best that fit)."""
        scores, denominator = self.planes["back"].value(), self.planes["back_denominator"].value()
        span = np.arange(-1, 2)

        def score_back(index, at_y, at_x):
            k = index[:, None, None]
            ny = (at_y + LATER_SEARCH)[:, None, None] + span[None, :, None]
            nx = (at_x + LATER_SEARCH)[:, None, None] + span[None, None, :]
            return fit_middle(scores[k, ny, nx], similarity_of(scores[k, ny, nx], denominator[k, ny, nx]),
                              at_y, at_x, subpixel)

        return score_back


def _planes(plan, scorer, frame_a, frame_b, rows, cols, size, reach, zero_mean=False, prefix=""):
    """The scores of windows at (rows, cols) in frame_a over +-reach px of frame_b and the
    similarity's terms (see Sums), whole numbers in int64 for exact sums."""
    cells = np.arange(2 * reach + 1)
    scores = scorer.scores(frame_a, frame_b, rows, cols, size, reach)
    block_rows = (rows - reach)[:, None, None] + cells[None, :, None]
    block_cols = (cols - reach)[:, None, None] + cells[None, None, :]
    # Buffer names of the frames' energies: B against A reads the tables of A against B.
    which_a, which_b = ("b", "a") if prefix else ("a", "b")
    energy_a = scorer._energies(frame_a, size, which_a)(rows, cols)[:, None, None]
    energy_b = scorer._energies(frame_b, size, which_b)(block_rows, block_cols)
    whole = (lambda x: x.astype(np.int64)) if plan.exact else (lambda x: x)
    name = prefix or "scores"
    planes = {name: whole(scores)}
    if zero_mean and plan.method == "ssd":
        n = size * size
        sum_a = whole(scorer._energies(frame_a, size, "a", plain=True)(rows, cols)[:, None, None])
        sum_b = whole(scorer._energies(frame_b, size, "b", plain=True)(block_rows, block_cols))
        planes["numerator"] = n * planes[name] - (sum_a - sum_b) ** 2
        planes["denominator"] = n * (whole(energy_a) + whole(energy_b)) - sum_a * sum_a - sum_b * sum_b
    else:
        planes[(prefix + "_" if prefix else "") + "denominator"] = whole(energy_a + energy_b)
    return planes


def chunk_sums(plan, pairs, stage, base_u, base_v, first=0):
    """The Sums of `stage` over `pairs` ((frame_a, frame_b), the first numbered `first`),
    every pair deformed by the grid field (base_u, base_v) in later passes."""
    layout, size = plan.layout, plan.windows[stage.number]
    scorer = _Pass(plan.method, plan.threads)
    rows, cols = layout.corners(size)
    if stage.index is not None:
        rows, cols = rows[stage.index], cols[stage.index]
    sums = Sums(plan)
    with _opencv_single_threaded:
        for position, pair in enumerate(pairs, first):
            raw_a, frame_a, frame_b = plan.frames(pair, position)
            frame_a, frame_b = (np.pad(f, layout.pad, mode="edge") for f in (frame_a, frame_b))
            scorer.new_frames()
            if stage.number == 0:
                dark = None
                if stage.index is None and plan.no_signal:
                    dark = layout.no_signal(raw_a)
                sums.add(_planes(plan, scorer, frame_a, frame_b, rows, cols, size, stage.reach,
                                 zero_mean=True), dark=dark)
                continue
            deform = _Deformer(frame_a, frame_b, layout.yc + layout.pad, layout.xc + layout.pad,
                               layout.box, plan.threads, plan.interpolation)
            moved_a, moved_b = (_own_type(f, plan.dtype) for f in deform(base_u, base_v))
            at_rows, at_cols = rows - layout.box[0][0], cols - layout.box[1][0]
            planes = _planes(plan, scorer, moved_a, moved_b, at_rows, at_cols, size, stage.reach)
            planes.update(_planes(plan, scorer, moved_b, moved_a, at_rows, at_cols, size,
                                  stage.reach, prefix="back"))
            sums.add(planes, offsets=deform.applied_offsets(at_rows, at_cols, size))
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
    if sums and sums[0].sum_type is ExactSum:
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

    The steps are analyze's (analysis.first_pass, symmetric, validated) on the sums."""
    layout = plan.layout
    shape, masked = layout.shape, layout.masked
    u, v = np.zeros(shape), np.zeros(shape)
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

    for number in range(len(plan.windows)):
        first_outliers = None
        if number == 0:
            base_u = base_v = np.zeros(shape)
            whole = summed(Stage(0, plan.search, None), base_u, base_v)
            dark = np.zeros(shape, bool) if whole.dark is None else whole.dark
            inactive = masked | dark

            def run(index, reach):
                sums = whole if index is None else summed(Stage(0, reach, index), base_u, base_v)
                return sums.fit(reach, plan.subpixel, peak_ratio=True)

            dy, dx, fit, ratio, first_outliers = first_pass(run, plan.search, plan.validate, inactive)
            ratio = ratio.reshape(shape)
        else:
            base_u, base_v = validation.smooth3x3(u), validation.smooth3x3(v)
            sums = summed(Stage(number, LATER_SEARCH, None), base_u, base_v)
            dy, dx, fit, _, best = sums.fit(LATER_SEARCH, plan.subpixel, peak_ratio=False)
            dy, dx = symmetric(sums.score_back(plan.subpixel), dy, dx, fit, best)
            if sums.offsets is not None:
                # Measured against what remap applied, as in analyze.
                dx += sums.offsets[0]
                dy += sums.offsets[1]
        u = base_u + dx.reshape(shape)
        v = base_v + dy.reshape(shape)
        u, v, valid, replaced = validated(u, v, fit.reshape(shape), masked, inactive, plan.validate,
                                          ratio if number == 0 else None, first_outliers)
    u[dark] = np.nan
    v[dark] = np.nan
    return layout.field(u, v, ratio, valid, replaced, dark, plan.settings(pairs), plan.scale, plan.dt)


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
    if pairs_at_once <= 1:
        return fold(_counted(chunk_sums(plan, chunk, stage, base_u, base_v, first), on_pair)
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
                pending.append(pool.submit(chunk_sums, plan, chunk, stage, base_u, base_v, first))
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
                     mask=None, subpixel="gauss", validate=True, interpolation="bspline",
                     threads=None, preprocess=None, background=None, no_signal=True,
                     uncertainty=False, scale=None, dt=None, pairs_at_once=1):
    """One displacement field from the summed scores of many frame pairs (ensemble correlation).

    Parameters
    ----------
    pairs : iterable of (frame_a, frame_b)
        The frame pairs, all of one shape and type (uint8, uint16 or float).
        Gone through once per pass (and once more where the first pass widens
        its search); an iterator (a generator, ``zip``) is kept in memory for
        that, so give a list or another re-iterable object for long runs.
    window, step, search, passes, method, mask, subpixel, validate, interpolation
        As for `analyze`, each pass on the summed scores.
    threads : int, optional
        Cores for each batch call and resampling; by default all the cores this
        process may use.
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
    plan = Plan(frame_a.shape, frame_a.dtype, window=window, step=step, search=search,
                passes=passes, method=method, mask=mask, subpixel=subpixel, validate=validate,
                interpolation=interpolation, threads=threads, preprocess=preprocess,
                background=background, no_signal=no_signal, scale=scale, dt=dt)
    at_once = max(1, int(pairs_at_once))
    return run_passes(plan, lambda stage, base_u, base_v: sums_in_process(
        plan, pairs, stage, base_u, base_v, at_once))
