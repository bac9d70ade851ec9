"""Multi-pass PIV of one frame pair: correlation, sub-pixel fits, deformation, validation.

analyze() checks its arguments, prepares the frames and finds the masked and
no-signal windows here; the passes run in the native engine (pivkit._engine,
piv/engine.cpp) with the interpreter lock released for the whole pair.

Pass 1 lays each window of frame A into a search region of frame B reaching
`search` px beyond it on every side and scores every whole-pixel placement
with the exact batch kernels (SSD or SAD). Each later pass deforms both frames
symmetrically by half of the field so far, low-passed 3x3 first (Scarano 2002;
Schrijer & Scarano 2008), scores again over +-LATER_SEARCH px and adds the
correction, scored both ways round (A against B, and B against A round the
mirrored best) and averaged, which cancels the direct correlation's lopsided
fit. The field is carried to every pixel by an interpolating cubic
spline through the window centres (constant beyond the outermost ones); the frames are
resampled, mirrored at the borders and at the exact positions, by a prefiltered
quintic B-spline by default (a cubic one, cubic convolution or Lanczos-4 on
request). Deformed 8- and 16-bit frames are rounded back to whole grey levels.

The NumPy and OpenCV pieces below (_Pass, first_pass, symmetric, validated,
_Deformer, ...) are the same steps in Python: the ensemble correlation
(pivkit._ensemble) runs on them, and the tests compare the engine with them.

Sub-pixel fit on a minimum of SSD or SAD: the raw score plane gives the
whole-pixel minimum; around it the scores become a similarity
    s(d) = 1 - score(d) / (E_window + E_block(d)),
where E is the window's and the displaced block's energy (sum of squares for
SSD, sum of absolute values for SAD), so s is 1 for a perfect match and lies in
[0, 1] for non-negative images. The first pass's SSD takes the zero-mean form
(the means of window and block taken out, from their block sums), which a
constant background leaves unchanged. The fit is made on s along each axis through
the 3x3 neighbourhood: 'gauss' fits a parabola to ln s (a Gaussian peak),
'parabolic' a parabola to s, 'centroid' takes the centre of mass of s minus its
3x3 minimum. Normalising keeps particles cut by the window edge from pulling
the fit.
"""

import functools
import threading
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
from scipy.interpolate import BSpline, make_interp_spline

from . import _engine
import patchscan

from . import preprocess as prep
from . import units, _validation as validation
from ._field import VectorField
from ._runner import usable_cores
from ._settings import INTERPOLATIONS, WIDENING, AnalysisSettings
from .uncertainty import per_vector as per_vector_uncertainty

# The engine's constants (piv/engine.h), read from it.
LATER_SEARCH = _engine.LATER_SEARCH                   # px searched round the predictor after pass 1
PEAK_RATIO_THRESHOLD = _engine.PEAK_RATIO_THRESHOLD   # pass-1 peak ratios below this: invalid
PEAK_EXCLUSION = _engine.PEAK_EXCLUSION               # the second peak lies outside this +-px square
MASK_FRACTION = 0.5       # windows with more than this share of masked pixels are masked
_AROUND = [a.ravel() for a in np.mgrid[-PEAK_EXCLUSION:PEAK_EXCLUSION + 1,
                                         -PEAK_EXCLUSION:PEAK_EXCLUSION + 1]]
# Frame resampling: prefiltered B-splines of the native engine, which reproduce linear
# intensity ramps: quintic (6x6 coefficients) or cubic (4x4; biased by up to +0.016 px
# on 2.5 px particle images, the quintic +0.004); or OpenCV's remap: cubic convolution
# (a = -0.75, 4x4 pixels, off by up to 0.045 px on a ramp) or Lanczos (8x8, about 4
# times the cost of cubic convolution).
BSPLINE_DEGREES = {"bspline": 5, "bspline3": 3}
REMAP_INTERPOLATIONS = {"cubic": cv2.INTER_CUBIC, "lanczos": cv2.INTER_LANCZOS4}
assert set(INTERPOLATIONS) == set(BSPLINE_DEGREES) | set(REMAP_INTERPOLATIONS)
# OpenCV's remap may sample at positions rounded to the nearest 1/32 px (ties to even):
# OpenCV 5 does so for Lanczos but takes float32 cubic positions as given; OpenCV 4
# rounds both. Which one runs is asked of remap itself, once per (interpolation, type).
REMAP_GRID = np.float32(32)


@functools.lru_cache(maxsize=None)
def remap_rounds_positions(interpolation, dtype):
    """True where cv2.remap of `dtype` frames with `interpolation` ('cubic',
    'lanczos') samples at positions rounded to 1/REMAP_GRID px."""
    rng = np.random.default_rng(2)
    frame = rng.uniform(0, 255, (40, 40)).astype(dtype)
    cols, rows = (rng.uniform(4, 36, (40, 40)).astype(np.float32) for _ in range(2))

    def sample(c, r):
        return cv2.remap(frame, c, r, REMAP_INTERPOLATIONS[interpolation], borderMode=cv2.BORDER_REFLECT_101)

    return bool(np.array_equal(sample(cols, rows),
                               sample(np.rint(cols * REMAP_GRID) / REMAP_GRID, np.rint(rows * REMAP_GRID) / REMAP_GRID)))


def _as_frame(frame, name):
    frame = np.asarray(frame)
    if frame.ndim != 2:
        raise ValueError("%s must be a 2-D image, got shape %s" % (name, frame.shape))
    if frame.dtype in (np.uint8, np.uint16):
        return frame
    if frame.dtype.kind != "f":
        raise TypeError("%s must be uint8, uint16 or float, got %s" % (name, frame.dtype))
    frame = frame.astype(np.float64, copy=False)
    # A NaN or infinity would spread through the summed-area tables to every
    # window below and to the right of it: refused, not analysed.
    finite = np.isfinite(frame)
    if not finite.all():
        row, col = np.argwhere(~finite)[0]
        raise ValueError("%s has a non-finite pixel (%s at row %d, column %d; %d in all): "
                         "non-finite pixels are refused"
                         % (name, frame[row, col], row, col, finite.size - np.count_nonzero(finite)))
    return frame


def grid_axis(length, window, step):
    """Top-left corners along one axis of windows that fit, the grid centred in the frame."""
    count = (length - window) // step + 1
    first = (length - window - (count - 1) * step) // 2
    return first + step * np.arange(count)


BAND_UNIT = 64     # rows: band edges fall on multiples of it, whatever the thread count


def _bands(rows, threads, least=BAND_UNIT):
    """Row ranges splitting `rows` rows among up to 2 x threads bands of at least `least` rows,
    every edge but the last on a multiple of `least`: work done in blocks of `least`
    rows from row 0 then meets the same blocks for any thread count."""
    count = max(1, min(2 * threads, rows // least))
    units = -(-rows // least)
    edges = [least * (units * k // count) for k in range(count)] + [rows]
    return list(zip(edges[:-1], edges[1:]))


# Pools kept per calling thread: analyses run side by side in several threads
# each get their own, so none queues behind another's bands. A pool goes with
# its thread.
_kept = threading.local()


def _pool(threads):
    """This thread's kept pool of `threads` threads."""
    pools = _kept.__dict__.setdefault("pools", {})
    if threads not in pools:
        pools[threads] = ThreadPoolExecutor(threads, thread_name_prefix="pivkit")
    return pools[threads]


def _in_bands(work, rows, threads):
    """work(start, stop) over bands of rows, on a kept pool of `threads` threads (one band
    on one thread: every call in it gives up the interpreter lock and takes it back)."""
    bands = _bands(rows, threads)
    if threads == 1 or len(bands) == 1:
        work(0, rows)
        return
    pool = _pool(threads)
    for future in [pool.submit(work, *band) for band in bands]:
        future.result()


def _energy_integral(image, sad, out):
    """Summed-area table of image's energy (|x| for SAD, x^2 for SSD) written into out,
    float64 of one more row and column than image, the first of each zero.

    8-bit frames are exact: squares fit 16 bits and the float64 sums stay whole
    numbers (below 2^53 up to 2^37 pixels).
    """
    if image.dtype == np.uint8:
        cv2.integral(image if sad else np.square(image, dtype=np.uint16), out, sdepth=cv2.CV_64F)
    elif sad:
        cv2.integral(np.abs(image) if image.dtype.kind == "f" else image, out, sdepth=cv2.CV_64F)
    else:
        out[...] = cv2.integral2(image, sdepth=cv2.CV_64F, sqdepth=cv2.CV_64F)[1]
    return out


def _integral(image, sad, threads, table=None):
    """Energy summed-area table of image (see _energy_integral), into table if given.

    Bands of rows are summed in parallel, then each band adds the totals of the bands above it.
    """
    rows, cols = image.shape
    if table is None:
        table = np.empty((rows + 1, cols + 1))
    bands = _bands(rows, threads)
    if threads == 1 or len(bands) == 1:
        return _energy_integral(image, sad, table)
    table[0] = 0.0

    def part(start, stop):
        band = _energy_integral(image[start:stop], sad, np.empty((stop - start + 1, cols + 1)))
        table[start + 1:stop + 1] = band[1:]

    _in_bands(part, rows, threads)
    offsets = np.cumsum([table[stop] for _, stop in bands[:-1]], axis=0)

    def shift(start, stop):
        index = [b[0] for b in bands].index(start)
        if index:
            table[start + 1:stop + 1] += offsets[index - 1]

    _in_bands(shift, rows, threads)
    return table


# 8-bit windows up to this side have their energies summed in int32: 181^2 squares
# of 255 stay below 2^31.
BLOCK_SUM_LIMIT = 181


class _OpenCVSingleThreaded:
    """OpenCV's own threads off meanwhile, where our bands are the parallel work.

    OpenCV's thread count is one setting for the process: the first analysis to
    enter saves it and the last to leave restores it, so analyses running side
    by side in several threads never leave it changed.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._inside = 0
        self._saved = None

    def __enter__(self):
        with self._lock:
            if self._inside == 0:
                self._saved = cv2.getNumThreads()
                cv2.setNumThreads(1)
            self._inside += 1

    def __exit__(self, *exc):
        with self._lock:
            self._inside -= 1
            if self._inside == 0:
                cv2.setNumThreads(self._saved)


_opencv_single_threaded = _OpenCVSingleThreaded()


def _block_sums(image, window, out, threads):
    """out[r, c] = sum of the window x window block of image with top-left corner (r, c), int32,
    for every block inside the image (entries of blocks reaching past it mean nothing).

    Exact while a block's sum stays below 2^31. Bands of rows are summed in
    parallel, each reading window - 1 rows beyond its end.
    """
    rows = image.shape[0]

    def sums(source, dst=None):
        return cv2.boxFilter(source, cv2.CV_32S, (window, window), dst, anchor=(0, 0),
                             normalize=False, borderType=cv2.BORDER_CONSTANT)

    def part(start, stop):
        out[start:stop] = sums(image[start:min(rows, stop + window - 1)])[:stop - start]

    with _opencv_single_threaded:
        if threads == 1:
            sums(image, out)
        else:
            _in_bands(part, rows, threads)
    return out


def _box(table, rows, cols, height, width):
    return (table[rows + height, cols + width] - table[rows, cols + width]
            - table[rows + height, cols] + table[rows, cols])


def _vertex(lo, mid, hi):
    """Offset of the vertex of the parabola through (-1, lo), (0, mid), (1, hi); NaN if not a maximum."""
    curvature = lo - 2.0 * mid + hi
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(curvature < 0, (lo - hi) / (2.0 * curvature), np.nan)


def _subpixel(similarity, kind):
    """(dy, dx) of the peak of each 3x3 similarity block (N, 3, 3); NaN where no fit exists."""
    if kind == "centroid":
        weight = similarity - similarity.min(axis=(1, 2), keepdims=True)
        total = weight.sum(axis=(1, 2))
        rows, cols = weight.sum(axis=2), weight.sum(axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):       # moments about the middle
            dy = (rows[:, 2] - rows[:, 0]) / total
            dx = (cols[:, 2] - cols[:, 0]) / total
        return dy, dx
    values = similarity
    if kind == "gauss":
        values = np.log(np.maximum(similarity, np.finfo(np.float64).tiny))
    dy = _vertex(values[:, 0, 1], values[:, 1, 1], values[:, 2, 1])
    dx = _vertex(values[:, 1, 0], values[:, 1, 1], values[:, 1, 2])
    return dy, dx


class _Pass:
    """Scores of one pass and what is needed to turn them into displacements."""

    def __init__(self, method, threads):
        self.batch = patchscan.ssd_batch if method == "ssd" else patchscan.sad_batch
        self.sad = method == "sad"
        self.threads = threads
        self._buffers = {}
        self._tables = {}

    def _buffer(self, which, shape, dtype):
        """A buffer of `shape` for frame `which` ('a' or 'b'), kept from pass to pass: the
        leading part of one flat array per (which, dtype), so the smaller frames of later
        passes reuse the first pass's memory (fresh pages cost about 0.3 ms a frame)."""
        key = (which, np.dtype(dtype))
        size = int(np.prod(shape))
        if key not in self._buffers or self._buffers[key].size < size:
            self._buffers[key] = np.empty(size, dtype)
        return self._buffers[key][:size].reshape(shape)

    def new_frames(self):
        """Forget the block sums of the frames so far: the next runs score new frames (the
        deformed ones come in the same buffers)."""
        self._tables = {}

    def _energies(self, frame, window, which, plain=False):
        """A function of (rows, cols) giving the energies (sum of |x| for SAD, of x^2 for SSD;
        of x itself if `plain`) of the window x window blocks of frame with those top-left
        corners, exact for 8-bit frames: block sums for 8-bit frames, else a summed-area table.
        Kept until new_frames() for a frame scored again (the frame held, so its id stays its)."""
        key = (id(frame), window, plain)
        if key not in self._tables:
            self._tables[key] = (frame, self._new_energies(frame, window, which + "+" * plain, plain))
        return self._tables[key][1]

    def _new_energies(self, frame, window, which, plain):
        if frame.dtype == np.uint8 and window <= BLOCK_SUM_LIMIT:
            sums = _block_sums(frame if self.sad or plain else np.square(frame, dtype=np.uint16),
                               window, self._buffer(which, frame.shape, np.int32), self.threads)
            return lambda rows, cols: sums[rows, cols].astype(np.float64)
        shape = (frame.shape[0] + 1, frame.shape[1] + 1)
        buffer = self._buffer(which, shape, np.float64)
        if plain:
            with _opencv_single_threaded:
                table = cv2.integral(frame, buffer, sdepth=cv2.CV_64F)
        else:
            table = _integral(frame, self.sad, self.threads, buffer)
        return lambda rows, cols: _box(table, rows, cols, window, window)

    def _similarity(self, scores, frame_a, frame_b, rows, cols, block_rows, block_cols, window,
                    zero_mean):
        """The similarity of the scores of windows at (rows, cols) (N, 1, 1) in frame_a and
        blocks at (block_rows, block_cols) (N, 3, 3) in frame_b; 1 for a perfect match.

        Raw: 1 - score / (E_window + E_block). `zero_mean` (SSD only; the first
        pass): 1 - SSD0 / (E0_window + E0_block), SSD0 = SSD - (S_window - S_block)^2 / n
        and E0 = E - S^2 / n from the block sums S (n pixels). A constant background
        keeps the raw form near 1 and turns the Gaussian fit into a parabola on SSD
        (peak locking: one pass biased by -0.01, -0.033, -0.048 px at 0, 20, 100 grey
        levels of background); the zero-mean form drops it. On the deformed frames of
        later passes the raw form is kept: there the block means of the 3x3
        placements differ by the particles at the block edges, which cost the
        zero-mean form 3 to 15 % in RMS error.
        """
        energy_a = self._energies(frame_a, window, "a")(rows, cols)
        energy_b = self._energies(frame_b, window, "b")(block_rows, block_cols)
        if zero_mean and not self.sad:
            count = float(window * window)
            sum_a = self._energies(frame_a, window, "a", plain=True)(rows, cols)
            sum_b = self._energies(frame_b, window, "b", plain=True)(block_rows, block_cols)
            scores = scores - (sum_a - sum_b) ** 2 / count
            energy_a = energy_a - sum_a * sum_a / count
            energy_b = energy_b - sum_b * sum_b / count
        return similarity_of(scores, energy_a + energy_b)

    def scores(self, frame_a, frame_b, rows, cols, window, reach):
        """The batch scores (N, 2 reach + 1, 2 reach + 1) of the windows with top-left corners
        (rows[k], cols[k]) in frame_a, each over a region of frame_b starting `reach` px up
        and left of it."""
        corners = np.stack([rows, cols], axis=1).astype(np.intp)
        side = window + 2 * reach
        return self.batch(frame_a, frame_b, corners, corners - reach, (window, window),
                          (side, side), threads=self.threads)

    def run(self, frame_a, frame_b, rows, cols, window, reach, subpixel, peak_ratio=False,
            zero_mean=False):
        """Displacements (dy, dx) of every window from its own corner, a fit flag, peak ratios
        (None unless asked for) and the whole-pixel best (dy, dx) of each.

        Window k has its top-left corner at (rows[k], cols[k]) in frame_a; its
        region in frame_b starts `reach` px up and left of it.
        """
        scores = self.scores(frame_a, frame_b, rows, cols, window, reach)

        def similarity_at(ny, nx):
            # The scores at plane cells (ny, nx), normalised by the energies involved.
            block_rows = (rows - reach)[:, None, None] + ny
            block_cols = (cols - reach)[:, None, None] + nx
            local = scores[np.arange(len(rows))[:, None, None], ny, nx]
            return self._similarity(local, frame_a, frame_b, rows[:, None, None],
                                    cols[:, None, None], block_rows, block_cols, window, zero_mean)

        return fit_minima(scores, reach, subpixel, similarity_at, peak_ratio)

    def run_at(self, frame_a, frame_b, rows, cols, window, at_y, at_x, subpixel):
        """(dy, dx, fit) of windows at (rows, cols) in frame_a scored over the 3x3 placements
        round (at_y, at_x) px in frame_b only: a fit where the middle one is the best (as
        run() would find it had its search reached that far round it)."""
        corners = np.stack([rows, cols], axis=1).astype(np.intp)
        offsets = np.stack([at_y, at_x], axis=1).astype(np.intp)
        scores = self.batch(frame_a, frame_b, corners, corners + offsets - 1, (window, window),
                            (window + 2, window + 2), threads=self.threads)
        span = np.arange(-1, 2)
        block_rows = (rows + at_y)[:, None, None] + span[:, None]
        block_cols = (cols + at_x)[:, None, None] + span[None, :]
        similarity = self._similarity(scores, frame_a, frame_b, rows[:, None, None],
                                      cols[:, None, None], block_rows, block_cols, window, False)
        return fit_middle(scores, similarity, at_y, at_x, subpixel)


def similarity_of(scores, energies):
    """1 - scores / energies, 1 where that is not finite (no energy: nothing to match)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        similarity = 1.0 - scores / energies
    return np.where(np.isfinite(similarity), similarity, 1.0)


def fit_minima(scores, reach, subpixel, similarity_at, peak_ratio=False):
    """(dy, dx, fit, ratio, best) of the minima of score planes (N, 2 reach + 1, 2 reach + 1):
    the displacements from the planes' centres, a fit flag, the peak ratios (None unless
    `peak_ratio`; the scores are then overwritten) and the whole-pixel best (dy, dx).

    similarity_at(ny, nx) gives the similarity (N, 3, 3) at plane cells ny (N, 3, 1),
    nx (N, 1, 3) round each minimum.
    """
    n, cells = len(scores), 2 * reach + 1
    flat = scores.reshape(n, -1)
    best = np.argmin(flat, axis=1)
    by, bx = np.divmod(best, cells)
    inner = (by > 0) & (by < cells - 1) & (bx > 0) & (bx < cells - 1)
    cy, cx = np.clip(by, 1, cells - 2), np.clip(bx, 1, cells - 2)

    # The 3x3 cells round the minimum.
    k = np.arange(n)
    span = np.arange(-1, 2)
    similarity = similarity_at((cy[:, None] + span)[:, :, None], (cx[:, None] + span)[:, None, :])
    fy, fx = _subpixel(similarity, subpixel)
    fit = inner & np.isfinite(fy) & np.isfinite(fx) & (np.abs(fy) <= 1) & (np.abs(fx) <= 1)
    dy = np.where(fit, cy + np.nan_to_num(fy) - reach, by - reach).astype(np.float64)
    dx = np.where(fit, cx + np.nan_to_num(fx) - reach, bx - reach).astype(np.float64)

    ratio = None
    if peak_ratio:
        top = flat.max(axis=1)
        lowest = flat[k, best]
        # Blank the best's neighbourhood in place (the scores are not needed after
        # this); clipped offsets land inside the neighbourhood too.
        reach_y = np.clip(by[:, None] + _AROUND[0], 0, cells - 1)
        reach_x = np.clip(bx[:, None] + _AROUND[1], 0, cells - 1)
        flat[k[:, None], reach_y * cells + reach_x] = np.inf
        second = np.minimum(flat.min(axis=1), top)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = (top - lowest) / (top - second)
        ratio[np.isnan(ratio)] = 1.0     # a flat plane has no peak
    return dy, dx, fit, ratio, (by - reach, bx - reach)


def fit_middle(scores, similarity, at_y, at_x, subpixel):
    """(dy, dx, fit) of 3x3 score blocks (N, 3, 3) of the placements round (at_y, at_x) px, and
    their similarity: a fit where the middle one is the best."""
    middle = np.argmin(scores.reshape(len(scores), 9), axis=1) == 4
    fy, fx = _subpixel(similarity, subpixel)
    fit = middle & np.isfinite(fy) & np.isfinite(fx) & (np.abs(fy) <= 1) & (np.abs(fx) <= 1)
    return at_y + np.nan_to_num(fy), at_x + np.nan_to_num(fx), fit


@functools.lru_cache(maxsize=16)
def _spline_weights(centres, start, stop):
    """Matrix (stop - start, len(centres)), float32, read-only, carrying values at the grid
    `centres` (a tuple) to pixels start .. stop - 1 by an interpolating cubic spline,
    constant beyond the outermost centres. Kept for the next pair of the same geometry."""
    degree = min(3, len(centres) - 1)
    if degree == 0:
        weights = np.ones((stop - start, 1), np.float32)
    else:
        spline = make_interp_spline(np.asarray(centres), np.eye(len(centres)), k=degree)
        at = np.clip(np.arange(start, stop, dtype=np.float64), centres[0], centres[-1])
        weights = spline(at).astype(np.float32)
    weights.flags.writeable = False
    return weights


@functools.lru_cache(maxsize=16)
def _local_spline(centres, start, stop):
    """The interpolating spline of _spline_weights in B-spline form, for pixels start .. stop - 1:
    (coefficients, basis, groups), float32 and read-only, kept like the weights.

    coefficients (n, n) turns values at the n centres into B-spline coefficients;
    basis (stop - start, degree + 1) holds each pixel's nonzero basis values, those
    of the coefficients first, first + 1, ... of its group, so a pixel costs
    degree + 1 products instead of n. A group is a knot interval's pixels; groups
    lists runs of groups of one length whose first coefficients step by one (the
    centres are evenly spaced, so all but the outermost intervals form one run)
    as (first pixel, group length, groups, first coefficient).
    """
    count = len(centres)
    degree = min(3, count - 1)
    length = stop - start
    if degree == 0:
        coefficients, basis, first = np.ones((1, 1)), np.ones((length, 1)), np.zeros(length, int)
    else:
        spline = make_interp_spline(np.asarray(centres), np.eye(count), k=degree)
        at = np.clip(np.arange(start, stop, dtype=np.float64), centres[0], centres[-1])
        design = BSpline.design_matrix(at, spline.t, degree).toarray()
        interval = np.searchsorted(spline.t, at, side="right") - 1
        first = np.clip(interval, degree, len(spline.t) - degree - 2) - degree
        basis = np.take_along_axis(design, first[:, None] + np.arange(degree + 1), axis=1)
        assert np.allclose(basis.sum(axis=1), design.sum(axis=1))   # the support is all in
        coefficients = spline.c
    edges = np.flatnonzero(np.diff(first)) + 1
    starts, stops = np.r_[0, edges], np.r_[edges, length]
    groups = _runs_of_groups(zip(starts.tolist(), stops.tolist(), first[starts].tolist()))
    coefficients, basis = coefficients.astype(np.float32), basis.astype(np.float32)
    coefficients.flags.writeable = basis.flags.writeable = False
    return coefficients, basis, groups


def _runs_of_groups(groups):
    """(first pixel, stop pixel, first coefficient) of consecutive groups merged into runs
    (first pixel, group length, groups, first coefficient) of equal lengths and
    coefficients stepping by one."""
    runs = []
    for first, stop, coefficient in groups:
        length = stop - first
        if runs:
            head, size, count, start = runs[-1]
            if size == length and first == head + size * count and coefficient == start + count:
                runs[-1] = (head, size, count + 1, start)
                continue
        runs.append((first, length, 1, coefficient))
    return tuple(runs)


def _rounding_excess(half, out):
    """out = rint(32 half) - 32 half: frames sampled at whole pixels -+ half on remap's 1/32 px
    grid are moved apart by out / 16 px more than 2 half (positions near a tie, within
    float32 rounding of the whole pixel, may round the other way)."""
    np.multiply(half, REMAP_GRID, out=out)
    np.subtract(np.rint(out), out, out=out)
    return out


class _Deformer:
    """Resamples the two frames along a displacement field given on the window grid.

    The field is carried from the window centres to every pixel by an
    interpolating cubic spline (constant beyond the outermost centres), the
    frames by the engine's prefiltered B-splines ('bspline' quintic,
    'bspline3' cubic: the coefficients of both frames made once for all
    passes, and sampled at the exact positions) or by OpenCV's remap
    ('cubic', 'lanczos'); both
    mirror the frames about their edge pixels. 8-bit frames come back as uint8, rounded to
    whole grey levels (the 8-bit kernels are the fastest; the rounding, 0.29
    grey level RMS, is below camera noise and left the errors on synthetic
    vortices unchanged against eighths of a level); other frames as float64.
    Only `box`, ((top, bottom), (left, right)) in frame pixels, is resampled:
    the part the windows and their search regions cover. Bands of rows are
    resampled in parallel; the maps and the results are buffers kept from
    call to call, so each call overwrites the frames the last one returned.
    """

    def __init__(self, frame_a, frame_b, row_centres, col_centres, box, threads, interpolation):
        self.threads = max(1, threads)
        (top, bottom), (left, right) = box
        self.origin = (top, left)
        self.degree = BSPLINE_DEGREES.get(interpolation)
        self.native = self.degree is not None
        self.interpolation = None if self.native else REMAP_INTERPOLATIONS[interpolation]
        # 16-bit frames resampled are held within their range like 8-bit ones: the cubic's
        # undershoot next to particles on a dark background, kept, cost 16-bit frames 13 %
        # in RMS error against the same frames in 8 bits.
        self.saturate = 65535.0 if frame_a.dtype == np.uint16 else None
        # Resampled from float32 copies, except 8-bit frames under Lanczos: OpenCV's cubic
        # remap of float32 takes about half the time of its 8-bit one, and its result
        # rounded and saturated gave the same grey levels on every one of millions of
        # pixels at random positions; its Lanczos ones differ in about 1 pixel of 300.
        self.via_float = frame_a.dtype != np.uint8 or interpolation == "cubic"
        if self.native:
            self.frame_a, self.frame_b = (_engine.bspline_coefficients(frame, degree=self.degree, threads=self.threads)
                                          for frame in (frame_a, frame_b))
        elif self.via_float:
            self.frame_a = frame_a.astype(np.float32)
            self.frame_b = frame_b.astype(np.float32)
        else:
            self.frame_a, self.frame_b = frame_a, frame_b
        self.row_spline = _local_spline(tuple(row_centres.tolist()), top, bottom)
        self.to_cols = _spline_weights(tuple(col_centres.tolist()), left, right)
        self.col_index = np.arange(left, right, dtype=np.float32)
        self.row_index = np.arange(top, bottom, dtype=np.float32)[:, None]
        shape = (bottom - top, right - left)
        out_type = np.uint8 if frame_a.dtype == np.uint8 else np.float64
        self.moved = (np.empty(shape, out_type), np.empty(shape, out_type))
        self.sampled = None if self.native else (np.empty(shape, np.float32), np.empty(shape, np.float32))
        # Sample positions: columns and rows in frame A, then in frame B (the engine
        # takes the half field, held where frame B's go, and the sign).
        self.maps = [None if self.native and i < 2 else np.empty(shape, np.float32) for i in range(4)]
        self.half = [np.empty((len(row_centres), shape[1]), np.float32) for _ in range(2)]
        # Where remap rounds the positions: the displacement it applies less the one asked
        # for, per pixel, columns then rows, in 1/16 px (at most 1/32 px).
        self.quantised = not self.native and remap_rounds_positions(interpolation, self.frame_a.dtype.type)
        self.rounding = [np.empty(shape, np.float32) for _ in range(2)] if self.quantised else None

    def applied_offsets(self, rows, cols, size):
        """Window means (du, dv) of the displacement remap applied less the one asked for, for
        windows of side `size` with top-left corners (rows, cols) in the box; None where the
        positions are taken as given (always for 'bspline')."""
        if not self.quantised:
            return None
        scale = 1.0 / (size * size * float(REMAP_GRID / 2))
        return [_box(cv2.integral(excess, sdepth=cv2.CV_64F), rows, cols, size, size) * scale
                for excess in self.rounding]

    def _sample(self, frame, map_cols, map_rows, sampled, out):
        """frame at the map positions into out, by way of the float32 buffer sampled."""
        if not self.via_float:
            cv2.remap(frame, map_cols, map_rows, self.interpolation, dst=out,
                      borderMode=cv2.BORDER_REFLECT_101)    # rounds and saturates itself
            return
        cv2.remap(frame, map_cols, map_rows, self.interpolation, dst=sampled,
                  borderMode=cv2.BORDER_REFLECT_101)
        if out.dtype == np.uint8:
            cv2.add(sampled, 0.0, dst=out, dtype=cv2.CV_8U)     # rounded to nearest, saturated
        elif self.saturate is not None:
            np.clip(sampled, 0.0, self.saturate, out=out)
        else:
            out[...] = sampled

    def __call__(self, grid_u, grid_v):
        """The box of frames A(x - d/2) and B(x + d/2), d = (u, v) the grid field carried to each pixel."""
        moved_a, moved_b = self.moved
        # Half the field turned into B-spline coefficients down the columns and carried
        # along every pixel row, (rows of the grid, pixel columns) ... The products are
        # einsum's own loops: BLAS (NumPy's, and the one OpenCV's gemm calls) splits
        # them by its thread count, and the fields then depended on OPENBLAS_NUM_THREADS.
        half_u, half_v = self.half
        coefficients, basis, groups = self.row_spline
        for grid, half in ((grid_u, half_u), (grid_v, half_v)):
            down_rows = np.einsum("rs,sn->rn", coefficients, 0.5 * grid.astype(np.float32),
                                  optimize=False)
            np.einsum("rn,wn->rw", down_rows, self.to_cols, out=half, optimize=False)

        terms = basis.shape[1]

        def down(half, start, stop, out):
            """Rows start .. stop - 1 of half the field into out: per knot interval its
            pixels' basis values (about 16 x 4) by its coefficients (4 x columns).

            The whole intervals of a run in one stacked product, the cut ones at
            the band's ends alone: one NumPy call gives up the interpreter lock and
            takes it back once, where analyses side by side queue for it. The
            products are einsum's own loops, not BLAS: a threaded BLAS splits them
            differently by its thread count (fields differed by up to 3e-4 px).
            """
            # Each (group count, 4, columns) coefficient block a view of consecutive rows of half.
            windows = np.lib.stride_tricks.sliding_window_view(half, terms, axis=0).transpose(0, 2, 1)

            def rows(lo, hi, coefficient):
                np.einsum("pt,tc->pc", basis[lo:hi], half[coefficient:coefficient + terms],
                          out=out[lo - start:hi - start], optimize=False)

            for first, length, count, coefficient in groups:
                lo, hi = max(first, start), min(first + length * count, stop)
                if lo >= hi:
                    continue
                whole_lo = -(-(lo - first) // length)       # the first group starting at or after lo
                whole_hi = (hi - first) // length           # one past the last group ending by hi
                if whole_lo > whole_hi:                     # lo and hi inside one group
                    rows(lo, hi, coefficient + whole_hi)
                    continue
                top, bottom = first + whole_lo * length, first + whole_hi * length
                if lo < top:
                    rows(lo, top, coefficient + whole_lo - 1)
                if whole_lo < whole_hi:
                    shape = (whole_hi - whole_lo, length, half.shape[1])
                    np.einsum("gpt,gtc->gpc", basis[top:bottom].reshape(shape[0], length, terms),
                              windows[coefficient + whole_lo:coefficient + whole_hi],
                              out=out[top - start:bottom - start].reshape(shape), optimize=False)
                if bottom < hi:
                    rows(bottom, hi, coefficient + whole_hi)

        def band(start, stop):
            cols_a, rows_a, cols_b, rows_b = (None if m is None else m[start:stop] for m in self.maps)
            # ... and down to every pixel of the band (du, dv first held in the B maps), in
            # blocks of BAND_UNIT rows counted from row 0: einsum's loops may round a row
            # differently by the shape of the product it is in, and the blocks, unlike
            # the bands, are the same for any thread count.
            for lo in range(start, stop, BAND_UNIT):
                hi = min(lo - lo % BAND_UNIT + BAND_UNIT, stop)
                down(half_u, lo, hi, cols_b[lo - start:hi - start])
                down(half_v, lo, hi, rows_b[lo - start:hi - start])
            if self.native:
                origin = (self.origin[0] + start, self.origin[1])
                clip = None if self.saturate is None else (0.0, self.saturate)
                for coefficients, sign, moved in ((self.frame_a, -1.0, moved_a), (self.frame_b, 1.0, moved_b)):
                    _engine.bspline_sample(coefficients, cols_b, rows_b, moved[start:stop], origin=origin,
                                           scale=sign, clip=clip, degree=self.degree)
                return
            if self.quantised:
                for half, excess in zip((cols_b, rows_b), self.rounding):
                    _rounding_excess(half, excess[start:stop])
            at_rows = self.row_index[start:stop]
            np.subtract(self.col_index, cols_b, out=cols_a)
            np.add(self.col_index, cols_b, out=cols_b)
            np.subtract(at_rows, rows_b, out=rows_a)
            np.add(at_rows, rows_b, out=rows_b)
            sampled_a, sampled_b = (m[start:stop] for m in self.sampled)
            self._sample(self.frame_a, cols_a, rows_a, sampled_a, moved_a[start:stop])
            self._sample(self.frame_b, cols_b, rows_b, sampled_b, moved_b[start:stop])

        with _opencv_single_threaded:
            _in_bands(band, moved_a.shape[0], self.threads)
        return moved_a, moved_b


def _later_span(starts, last, sizes):
    """(first, stop) along one axis of the pixels the later passes read: windows of the given
    sizes centred on the final windows starting at `starts` (of side `last`), and
    +-LATER_SEARCH px round them."""
    if not sizes:
        return 0, 0
    shifts = [(last - size) // 2 for size in sizes]
    return (starts[0] + min(shifts) - LATER_SEARCH,
            starts[-1] + max(shift + size for shift, size in zip(shifts, sizes)) + LATER_SEARCH)


def symmetric(score_back, dy, dx, fit, best):
    """The residual (dy, dx) of (A, B) averaged with the negated one of (B, A), where both fit.

    Direct correlation is not symmetric: the +-1 px placements of a window take in
    different pixels at the region's edges, so the sub-pixel fit of identical frames
    scatters by about 0.011 px per component (and so does every shift). Scored the
    other way round, on the same deformed frames, that part changes sign. Only the
    3x3 placements round the mirrored whole-pixel best are scored back:
    score_back(index, at_y, at_x) gives the (dy, dx, fit) of (B, A) for the windows
    `index` over the 3x3 placements round (at_y, at_x) px.
    """
    index = np.flatnonzero(fit)
    best_y, best_x = best
    back_dy, back_dx, back_fit = score_back(index, -best_y[index], -best_x[index])
    index, dy, dx = index[back_fit], dy.copy(), dx.copy()
    dy[index] = 0.5 * (dy[index] - back_dy[back_fit])
    dx[index] = 0.5 * (dx[index] - back_dx[back_fit])
    return dy, dx


def first_pass(run, search, validate, masked):
    """(dy, dx, fit, peak ratio, median outliers) of the first pass over +-search px, widened
    where it fell short; the outliers (of the median test on the vectors passing the
    peak-ratio test) are None where widening changed a vector or validate is False.

    Windows whose best lies on the search edge, or (when validating) that fail the
    peak-ratio or the median test, are searched again over +-WIDENING x search px;
    where that finds its best beyond +-search px (a lower score than any within),
    or can fit the sub-pixel peak of a best on the old edge, the wider result
    replaces theirs. The others keep theirs as they were. run(index, reach) gives the
    (dy, dx, fit, peak ratio, best) of _Pass.run with peak ratios and the zero-mean
    similarity over +-reach px for the windows `index` (all of them for None); the
    frames must reach WIDENING x search px beyond every window. `masked` (grid shape)
    marks windows left out.
    """
    dy, dx, fit, ratio, _ = run(None, search)
    again = ~fit
    if validate:
        shape = masked.shape
        good = (fit & (ratio >= PEAK_RATIO_THRESHOLD)).reshape(shape) & ~masked
        outliers = validation.median_outliers(dx.reshape(shape), dy.reshape(shape), good)
        again = again | (ratio < PEAK_RATIO_THRESHOLD) | outliers.ravel()
    else:
        outliers = None
    again &= ~masked.ravel()
    if again.any():
        index = np.flatnonzero(again)
        wide = run(index, WIDENING * search)
        # A best found beyond, or one on the old edge that the wider search can fit.
        reach = np.maximum(np.abs(wide[4][0]), np.abs(wide[4][1]))
        take = (reach > search) | (~fit[index] & wide[2])
        index = index[take]
        for mine, theirs in zip((dy, dx, fit, ratio), wide):
            mine[index] = theirs[take]
        if len(index):
            outliers = None
    return dy, dx, fit, ratio, outliers


def analyze(frame_a, frame_b, *, settings=None, window=None, step=None, search=None, passes=None,
            method=None, mask=None, subpixel=None, validate=None, interpolation=None, threads=None,
            preprocess=None, background=None, no_signal=True, uncertainty=False,
            scale=None, dt=None):
    """The displacement field from `frame_a` to `frame_b`.

    Parameters
    ----------
    frame_a, frame_b : array_like
        2-D images of one shape: uint8, uint16 or float (other float types are
        taken as float64; frames of different types are both taken as float64).
    settings : AnalysisSettings, optional
        The analysis settings as one object; without it, they are built from
        `window`, `step`, `search`, `passes`, `method`, `subpixel`, `validate`
        and `interpolation` (those left out take the defaults below), which
        cannot be given with it.
    window : int or sequence of int, optional
        Side of the square interrogation windows in px, for every pass, or one
        side per pass (for example ``(64, 32, 32)``); default 32.
    step : int, optional
        Grid spacing in px; default 16.
    search : int, optional
        The first pass searches +-`search` px around each window; its windows
        whose best lies on that edge, or that fail validation, are searched
        again over +-2 x `search` px and take a better match found beyond.
        Later passes search +-2 px around the field so far. Default 8.
    passes : int, optional
        Number of passes; by default 3, or one per window side given.
    method : {'ssd', 'sad'}, optional
        Score: sum of squared (the default) or of absolute differences, exact
        (the kernels of patchscan's batch calls).
    mask : array_like of bool, optional
        Of the frames' shape, True where there is no flow; windows more than
        half masked are marked `masked` and get u = v = 0.
    subpixel : {'gauss', 'parabolic', 'centroid'}, optional
        Fit of the peak on the normalised similarity around the best
        whole-pixel displacement; default 'gauss'.
    validate : bool, optional
        Apply the peak-ratio test to the first pass (the pass it is measured
        in; a later pass keeps a vector that was weak in pass 1 if it passes
        the median test then) and the normalised median test to every pass
        (on the grid's border with the neighbourhood completed by linear
        extrapolation, so a linear field is never flagged); vectors that fail
        are replaced from valid neighbours. Default True.
    interpolation : {'bspline', 'bspline3', 'cubic', 'lanczos'}, optional
        Resampling of the deformed frames in the later passes, every one at
        the exact positions (no rounding to a table's steps, so no offset
        correction applies). 'bspline' (the default): a quintic B-spline
        through the pixels (recursive prefilter, 6x6 coefficients per sample),
        which reproduces linear intensity ramps and so deforms large particle
        images by the right amount. 'bspline3': the cubic B-spline (4x4),
        faster, but biased by up to +0.016 px on particle images of 2.5 px.
        'cubic': cubic convolution (a = -0.75, 4x4, as OpenCV's), which does
        not reproduce ramps (particle images of 4 px: 0.057 px RMS error).
        'lanczos': Lanczos-4 (8x8, as OpenCV's but at exact positions, where
        OpenCV's remap rounds them to 1/32 px).
    threads : int, optional
        Cores for the passes (windows and bands of rows of the pair); by
        default all the cores this process may use. The result does not
        depend on it.
    preprocess : bool or dict, optional
        Frame filters applied to both frames before the passes
        (:mod:`pivkit.preprocess`): None (default) for none, True for the
        recommended ones (``pivkit.preprocess.RECOMMENDED``), or a dict with
        some of ``highpass`` (Gaussian high-pass, px), ``normalize``
        ('minmax' or 'clahe'), ``normalize_size`` (px), ``clahe_clip``.
    background : array_like or (array_like, array_like), optional
        Subtracted from the frames (from A and from B if two are given) before
        the filters, the result clipped at 0: for example
        ``pivkit.preprocess.background(frames, 'min')`` over a run's frames.
    no_signal : bool, optional
        Mark windows whose frame-A image shows no particles (an unlit part of
        the frame; :func:`pivkit.preprocess.no_signal_windows`, tested on the
        frame as given) as `no_signal`: u = v = NaN, neither valid nor
        replaced, and left out of the median test and of the replacement,
        like masked windows.
    uncertainty : bool, optional
        Estimate ``u_uncertainty`` and ``v_uncertainty`` (see
        :mod:`pivkit.uncertainty`); False (default) leaves them NaN. The estimate takes
        about three times as long as the rest of a three-pass analysis.
    scale, dt : float, optional
        Metres per px and seconds between the frames, given together: handed
        to the VectorField, whose x_m, y_m, u_m_s, v_m_s and to_xarray() are
        then in m and m/s (u, v stay in px).

    Returns
    -------
    VectorField
        On the grid of the last pass's windows; ``settings`` records the
        arguments.

    Raises
    ------
    TypeError
        `settings` together with any of the settings it holds, or not an
        AnalysisSettings.
    ValueError
        Frames that are not 2-D or differ in shape, windows larger than the
        frames or smaller than 2 px, `passes` that contradicts the window sides
        given, a `step` or `search` below 1, a mask or background of another
        shape, an unknown `method`, `subpixel` or `interpolation`, bad
        `preprocess` settings, only one of `scale` and `dt` or either not
        finite and positive.
    TypeError
        Frames of an integer type other than uint8 and uint16.

    Notes
    -----
    The passes run in the native engine with the interpreter lock released
    for the whole pair, so other Python threads run meanwhile; Ctrl-C stops
    it within about 0.1 s (KeyboardInterrupt). Later passes deform both
    frames symmetrically by half of the low-passed field so far (window
    deformation), and score each window both ways round (A against B, B
    against A), the two residuals averaged. Deformed 8- and 16-bit frames are
    rounded back to whole grey levels (saturated) and scored by the integer
    kernels. The result is deterministic: the same frames and arguments give
    the same field for any thread count, and for any BLAS thread count.

    Examples
    --------
    >>> import numpy as np, pivkit
    >>> rng = np.random.default_rng(0)
    >>> frame_a = rng.integers(0, 256, (128, 128), dtype=np.uint8)
    >>> frame_b = np.roll(frame_a, (2, -3), axis=(0, 1))
    >>> field = pivkit.analyze(frame_a, frame_b, window=32, step=16, search=8)
    >>> field.shape
    (7, 7)
    >>> round(float(np.median(field.u)), 1), round(float(np.median(field.v)), 1)
    (-3.0, 2.0)
    """
    scale, dt = units.checked_scale(scale, dt)
    frame_a = _as_frame(frame_a, "frame_a")
    frame_b = _as_frame(frame_b, "frame_b")
    if frame_a.shape != frame_b.shape:
        raise ValueError("frames of different shapes: %s and %s" % (frame_a.shape, frame_b.shape))
    if frame_a.dtype != frame_b.dtype:
        frame_a, frame_b = frame_a.astype(np.float64), frame_b.astype(np.float64)
    chosen = AnalysisSettings.chosen(settings, window=window, step=step, search=search, passes=passes,
                                     method=method, subpixel=subpixel, validate=validate,
                                     interpolation=interpolation)
    chosen.check_frames(frame_a.shape)
    windows, step, search = chosen.window, chosen.step, chosen.search
    grid = Layout(frame_a.shape, windows, step, search, mask)
    threads = usable_cores() if threads is None else max(1, int(threads))
    config = prep.settings(preprocess)
    backgrounds = _backgrounds(background, frame_a.shape)
    raw_a = frame_a
    if backgrounds is not None or prep.active(config):
        frame_a = prep.prepare(frame_a, config, backgrounds and backgrounds[0])
        frame_b = prep.prepare(frame_b, config, backgrounds and backgrounds[1])

    shape, masked = grid.shape, grid.masked
    dark = np.zeros(shape, bool)
    if no_signal:
        dark = grid.no_signal(raw_a)
    inactive = masked | dark

    u, v, ratio, valid, replaced, matched, deformed = _engine_passes(
        frame_a, frame_b, grid, chosen, threads, inactive, uncertainty)
    # No-signal windows kept a filled predictor for the deformation; they report none.
    u[dark] = np.nan
    v[dark] = np.nan

    u_uncertainty, v_uncertainty = np.full(shape, np.nan), np.full(shape, np.nan)
    if uncertainty:
        sigmas = per_vector_uncertainty(*matched, windows[-1], method=chosen.method,
                                        subpixel=chosen.subpixel, deformed=deformed,
                                        interpolation=chosen.interpolation,
                                        symmetric=deformed is not None)
        u_uncertainty, v_uncertainty = (np.where(valid, sigma.reshape(shape), np.nan) for sigma in sigmas)
    recorded = dict(chosen.as_dict(), **prep.described(config, given_background=backgrounds is not None))
    return grid.field(u, v, ratio, valid, replaced, dark, recorded, scale, dt,
                      u_uncertainty=u_uncertainty, v_uncertainty=v_uncertainty)


def _engine_passes(frame_a, frame_b, grid, chosen, threads, inactive, uncertainty):
    """The passes in the native engine, with the interpreter lock released: (u, v, peak ratio,
    valid, replaced) on the grid and, for the uncertainty, the last pass's match and (after
    a deformed pass) the frames, windows and half field it was deformed from."""
    (top, bottom), (left, right) = grid.box
    windows = chosen.window
    out = _engine.analyze_pair(
        frame_a, frame_b, threads=threads, row0=grid.grid_rows[:, 0].tolist(),
        col0=grid.grid_cols[0].tolist(), pad=grid.pad, box=(top, bottom, left, right),
        masked=grid.masked, inactive=inactive, matched=bool(uncertainty), **chosen.engine_arguments())
    matched = deformed = None
    if uncertainty:
        padded_a = np.pad(frame_a, grid.pad, mode="edge")
        padded_b = np.pad(frame_b, grid.pad, mode="edge")
        rows, cols = grid.corners(windows[-1])
        if len(windows) == 1:
            matched = (padded_a, padded_b, rows, cols, out["dy"], out["dx"])
        else:
            # Sampled at the exact positions: the residuals need no offset correction.
            matched = (out["moved_a"], out["moved_b"], rows - top, cols - left, out["dy"], out["dx"])
            deformed = (padded_a, padded_b, rows, cols, out["base_u"] / 2, out["base_v"] / 2)
    return out["u"], out["v"], out["peak_ratio"], out["valid"], out["replaced"], matched, deformed


class Layout:
    """The window grid of an analysis of frames of `shape`: corners, centres, masked windows,
    the frames' padding (for the widened first pass and the later searches) and the box
    the later passes resample, in padded pixels. The settings are checked already
    (AnalysisSettings, its check_frames for this shape)."""

    def __init__(self, shape, windows, step, search, mask=None):
        height, width = shape
        self.last = last = windows[-1]
        row0 = grid_axis(height, last, step)
        col0 = grid_axis(width, last, step)
        self.yc = row0 + (last - 1) / 2.0
        self.xc = col0 + (last - 1) / 2.0
        self.grid_rows, self.grid_cols = np.meshgrid(row0, col0, indexing="ij")
        self.shape = self.grid_rows.shape

        self.masked = np.zeros(self.shape, bool)
        if mask is not None:
            mask = np.asarray(mask, bool)
            if mask.shape != tuple(shape):
                raise ValueError("mask of shape %s for frames of shape %s" % (mask.shape, tuple(shape)))
            table = np.zeros((height + 1, width + 1), np.int64)
            np.cumsum(np.cumsum(mask, axis=0), axis=1, out=table[1:, 1:])
            inside = _box(table, self.grid_rows.ravel(), self.grid_cols.ravel(), last, last)
            self.masked = (inside > MASK_FRACTION * last * last).reshape(self.shape)

        self.pad = pad = max(0, (max(windows) - last + 1) // 2) + max(WIDENING * search, LATER_SEARCH) + 1
        self.box = (_later_span(row0 + pad, last, windows[1:]), _later_span(col0 + pad, last, windows[1:]))

    def corners(self, size):
        """(rows, cols) of the top-left corners, in padded frames, of windows of side `size`
        centred on the last pass's."""
        shift = (self.last - size) // 2
        return self.grid_rows.ravel() + shift + self.pad, self.grid_cols.ravel() + shift + self.pad

    def no_signal(self, frame_a):
        """The windows (grid shape) without particle signal in frame_a as given, masked ones not."""
        return prep.no_signal_windows(frame_a, self.grid_rows, self.grid_cols, self.last) & ~self.masked

    def field(self, u, v, ratio, valid, replaced, dark, settings, scale, dt, **more):
        """The VectorField of these grid values."""
        x, y = np.meshgrid(self.xc, self.yc)
        return VectorField(x=x, y=y, u=u, v=v, peak_ratio=ratio, valid=valid, replaced=replaced,
                           masked=self.masked, no_signal=dark, settings=settings, scale=scale,
                           dt=dt, **more)


def validated(u, v, fit, masked, inactive, validate, ratio=None, outliers=None):
    """(u, v, valid, replaced) after a pass: vectors that failed their fit or, with `validate`,
    the peak-ratio test (where `ratio` is given: the pass it was measured in) or the
    median test (the `outliers` found already on these vectors, if given) replaced from
    valid neighbours; inactive windows (masked, no signal) are left out, masked ones 0."""
    good = fit & ~inactive
    if validate:
        if ratio is not None:
            # The peak ratio judges the pass it was measured in: a later pass searches
            # +-LATER_SEARCH px of deformed frames, too little for a second peak, and a
            # vector weak in pass 1 but good after deformation is kept.
            good &= ratio >= PEAK_RATIO_THRESHOLD
        if outliers is not None:
            good &= ~outliers             # the same test on the same vectors
        else:
            good &= ~validation.median_outliers(u, v, good)
    replaced = ~good & ~inactive
    u = np.where(masked, 0.0, validation.fill_from_neighbours(u, good))
    v = np.where(masked, 0.0, validation.fill_from_neighbours(v, good))
    return u, v, good, replaced


def _backgrounds(background, shape):
    """(background of A, of B) as float32 arrays of the frames' shape, or None."""
    if background is None:
        return None
    if isinstance(background, (tuple, list)) and len(background) == 2 and np.ndim(background[0]) == 2:
        pair = [np.asarray(b) for b in background]
    else:
        pair = [np.asarray(background)] * 2
    for item in pair:
        if item.shape != shape:
            raise ValueError("background of shape %s for frames of shape %s" % (item.shape, shape))
        if item.dtype.kind not in "uif":
            raise TypeError("background must be numeric, got %s" % item.dtype)
        if item.dtype.kind == "f" and not np.isfinite(item).all():
            raise ValueError("background holds NaN or infinite values")
    return tuple(np.asarray(b, np.float32) for b in pair)
