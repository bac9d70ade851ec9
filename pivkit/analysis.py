"""Multi-pass PIV of one frame pair: correlation, sub-pixel fits, deformation, validation.

Pass 1 lays each window of frame A into a search region of frame B reaching
`search` px beyond it on every side and scores every whole-pixel placement
with one batch call (exact SSD or SAD). Each later pass deforms both frames
symmetrically by half of the field so far, low-passed 3x3 first (Scarano 2002;
Schrijer & Scarano 2008), scores again over +-LATER_SEARCH px and adds the
correction. The field is carried to every pixel by an interpolating cubic
spline through the window centres (constant beyond the outermost ones); the frames are
resampled by OpenCV's remap, reflected at the borders: cubic convolution by
default, Lanczos on request.

Sub-pixel fit on a minimum of SSD or SAD: the raw score plane gives the
whole-pixel minimum; around it the scores become a similarity
    s(d) = 1 - score(d) / (E_window + E_block(d)),
where E is the window's and the displaced block's energy (sum of squares for
SSD, sum of absolute values for SAD), so s is 1 for a perfect match and lies in
[0, 1] for non-negative images. The fit is made on s along each axis through
the 3x3 neighbourhood: 'gauss' fits a parabola to ln s (a Gaussian peak),
'parabolic' a parabola to s, 'centroid' takes the centre of mass of s minus its
3x3 minimum. Normalising keeps particles cut by the window edge from pulling
the fit.
"""

import functools
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
from scipy.interpolate import BSpline, make_interp_spline

import patchscan

from . import validation
from .field import VectorField

LATER_SEARCH = 2          # px searched around the predictor by every pass after the first
PEAK_RATIO_THRESHOLD = 1.2   # pass-1 peak ratios below this mark a vector invalid
PEAK_EXCLUSION = 2        # the second peak lies outside the +-2 px square round the best
MASK_FRACTION = 0.5       # windows with more than this share of masked pixels are masked
_AROUND = [a.ravel() for a in np.mgrid[-PEAK_EXCLUSION:PEAK_EXCLUSION + 1,
                                         -PEAK_EXCLUSION:PEAK_EXCLUSION + 1]]
# Frame resampling: cubic convolution (a = -0.75, 4x4 pixels) or Lanczos (8x8,
# more faithful on small particle images, about 6 to 10 times the cost).
INTERPOLATIONS = {"cubic": cv2.INTER_CUBIC, "lanczos": cv2.INTER_LANCZOS4}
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
        return cv2.remap(frame, c, r, INTERPOLATIONS[interpolation], borderMode=cv2.BORDER_REFLECT_101)

    return bool(np.array_equal(sample(cols, rows),
                               sample(np.rint(cols * REMAP_GRID) / REMAP_GRID, np.rint(rows * REMAP_GRID) / REMAP_GRID)))
SUBPIXEL = ("gauss", "parabolic", "centroid")
METHODS = ("ssd", "sad")


def usable_cores():
    """The number of cores this process may run on (affinity, cgroups), at least 1."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _as_frame(frame, name):
    frame = np.asarray(frame)
    if frame.ndim != 2:
        raise ValueError("%s must be a 2-D image, got shape %s" % (name, frame.shape))
    if frame.dtype in (np.uint8, np.uint16, np.float64):
        return frame
    if frame.dtype.kind == "f":
        return frame.astype(np.float64)
    raise TypeError("%s must be uint8, uint16 or float, got %s" % (name, frame.dtype))


def _windows_per_pass(window, passes):
    if np.ndim(window) == 0:
        windows = [int(window)] * (3 if passes is None else int(passes))
    else:
        windows = [int(w) for w in window]
        if passes is not None and int(passes) != len(windows):
            raise ValueError("passes=%s but %d window sizes given" % (passes, len(windows)))
    if not windows or min(windows) < 2:
        raise ValueError("at least one pass with windows of 2 px or more is needed")
    return windows


def grid_axis(length, window, step):
    """Top-left corners along one axis of windows that fit, the grid centred in the frame."""
    count = (length - window) // step + 1
    first = (length - window - (count - 1) * step) // 2
    return first + step * np.arange(count)


def _bands(rows, threads, least=64):
    """Row ranges splitting `rows` rows among up to 2 x threads bands of at least `least` rows."""
    count = max(1, min(2 * threads, rows // least))
    edges = np.linspace(0, rows, count + 1).astype(int)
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
        offsets = np.array([-1.0, 0.0, 1.0])
        with np.errstate(divide="ignore", invalid="ignore"):
            dy = (weight.sum(axis=2) @ offsets) / total
            dx = (weight.sum(axis=1) @ offsets) / total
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

    def _buffer(self, which, shape, dtype):
        """A buffer for frame `which` ('a' or 'b'), kept from pass to pass."""
        key = (which, shape, dtype)
        if key not in self._buffers:
            self._buffers[key] = np.empty(shape, dtype)
        return self._buffers[key]

    def _energies(self, frame, window, which):
        """A function of (rows, cols) giving the energies (sum of |x| for SAD, of x^2 for SSD)
        of the window x window blocks of frame with those top-left corners, exact for 8-bit
        frames: block sums for 8-bit frames, else a summed-area table."""
        if frame.dtype == np.uint8 and window <= BLOCK_SUM_LIMIT:
            sums = _block_sums(frame if self.sad else np.square(frame, dtype=np.uint16), window,
                               self._buffer(which, frame.shape, np.int32), self.threads)
            return lambda rows, cols: sums[rows, cols].astype(np.float64)
        shape = (frame.shape[0] + 1, frame.shape[1] + 1)
        table = _integral(frame, self.sad, self.threads, self._buffer(which, shape, np.float64))
        return lambda rows, cols: _box(table, rows, cols, window, window)

    def scores(self, frame_a, frame_b, rows, cols, window, reach):
        """The batch scores (N, 2 reach + 1, 2 reach + 1) of the windows with top-left corners
        (rows[k], cols[k]) in frame_a, each over a region of frame_b starting `reach` px up
        and left of it."""
        corners = np.stack([rows, cols], axis=1).astype(np.intp)
        side = window + 2 * reach
        return self.batch(frame_a, frame_b, corners, corners - reach, (window, window),
                          (side, side), threads=self.threads)

    def run(self, frame_a, frame_b, rows, cols, window, reach, subpixel, peak_ratio=False):
        """Displacements (dy, dx) of every window from its own corner, a fit flag, and peak ratios.

        Window k has its top-left corner at (rows[k], cols[k]) in frame_a; its
        region in frame_b starts `reach` px up and left of it.
        """
        scores = self.scores(frame_a, frame_b, rows, cols, window, reach)
        k = np.arange(len(rows))[:, None, None]

        def similarity_at(ny, nx):
            # Scores at plane cells (ny, nx), normalised by the energies involved.
            energy_a = self._energies(frame_a, window, "a")(rows, cols)[:, None, None]
            block_rows = (rows - reach)[:, None, None] + ny
            block_cols = (cols - reach)[:, None, None] + nx
            energy_b = self._energies(frame_b, window, "b")(block_rows, block_cols)
            with np.errstate(divide="ignore", invalid="ignore"):
                return 1.0 - scores[k, ny, nx] / (energy_a + energy_b)

        return fit_minima(scores, reach, subpixel, similarity_at, peak_ratio)


def fit_minima(scores, reach, subpixel, similarity_at, peak_ratio=False):
    """Displacements (dy, dx) of the minima of score planes (N, 2 reach + 1, 2 reach + 1)
    from their centres, a fit flag, and peak ratios (None unless `peak_ratio`).

    similarity_at(ny, nx) gives the similarity (N, 3, 3) at plane cells ny (N, 3, 1),
    nx (N, 1, 3) round each minimum; non-finite values count as 1. The scores are
    overwritten when peak ratios are asked for.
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
    ny = (cy[:, None] + span)[:, :, None]
    nx = (cx[:, None] + span)[:, None, :]
    similarity = similarity_at(ny, nx)
    similarity = np.where(np.isfinite(similarity), similarity, 1.0)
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
    return dy, dx, fit, ratio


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
    frames by OpenCV's remap. 8-bit frames come back as uint8, rounded to
    whole grey levels (the 8-bit kernels are the fastest; the rounding, 0.29
    grey level RMS, is below camera noise and left the errors on synthetic
    vortices unchanged against eighths of a level); other frames as float64.
    Only `box`, ((top, bottom), (left, right)) in frame pixels, is resampled:
    the part the windows and their search regions cover. Bands of rows are
    resampled in parallel; the maps and the results are buffers kept from
    call to call, so each call overwrites the frames the last one returned.
    """

    def __init__(self, frame_a, frame_b, row_centres, col_centres, box, threads, interpolation):
        self.interpolation = INTERPOLATIONS[interpolation]
        # Resampled from float32 copies, except 8-bit frames under Lanczos: OpenCV's cubic
        # remap of float32 takes about half the time of its 8-bit one, and its result
        # rounded and saturated gave the same grey levels on every one of millions of
        # pixels at random positions; its Lanczos ones differ in about 1 pixel of 300.
        self.via_float = frame_a.dtype != np.uint8 or interpolation == "cubic"
        if self.via_float:
            self.frame_a = frame_a.astype(np.float32)
            self.frame_b = frame_b.astype(np.float32)
        else:
            self.frame_a, self.frame_b = frame_a, frame_b
        self.threads = max(1, threads)
        (top, bottom), (left, right) = box
        self.row_spline = _local_spline(tuple(row_centres.tolist()), top, bottom)
        self.to_cols = _spline_weights(tuple(col_centres.tolist()), left, right)
        self.col_index = np.arange(left, right, dtype=np.float32)
        self.row_index = np.arange(top, bottom, dtype=np.float32)[:, None]
        shape = (bottom - top, right - left)
        out_type = np.uint8 if frame_a.dtype == np.uint8 else np.float64
        self.moved = (np.empty(shape, out_type), np.empty(shape, out_type))
        self.sampled = (np.empty(shape, np.float32), np.empty(shape, np.float32))
        # Sample positions: columns and rows in frame A, then in frame B.
        self.maps = [np.empty(shape, np.float32) for _ in range(4)]
        self.half = [np.empty((len(row_centres), shape[1]), np.float32) for _ in range(2)]
        # Where remap rounds the positions: the displacement it applies less the one asked
        # for, per pixel, columns then rows, in 1/16 px (at most 1/32 px).
        self.quantised = remap_rounds_positions(interpolation, self.frame_a.dtype.type)
        self.rounding = [np.empty(shape, np.float32) for _ in range(2)] if self.quantised else None

    def applied_offsets(self, rows, cols, size):
        """Window means (du, dv) of the displacement remap applied less the one asked for, for
        windows of side `size` with top-left corners (rows, cols) in the box; None where remap
        takes the positions as given."""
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
        else:
            out[...] = sampled

    def __call__(self, grid_u, grid_v):
        """The box of frames A(x - d/2) and B(x + d/2), d = (u, v) the grid field carried to each pixel."""
        moved_a, moved_b = self.moved
        # Half the field along every pixel row, (rows of the grid, pixel columns), by
        # OpenCV's gemm (which keeps to OpenCV's thread count), turned into
        # B-spline coefficients down the columns ...
        half_u, half_v = self.half
        coefficients, basis, groups = self.row_spline
        for grid, half in ((grid_u, half_u), (grid_v, half_v)):
            along = cv2.gemm(grid.astype(np.float32), self.to_cols, 0.5, None, 0, flags=cv2.GEMM_2_T)
            cv2.gemm(coefficients, along, 1.0, None, 0, half)

        terms = basis.shape[1]

        def down(half, start, stop, out):
            """Rows start .. stop - 1 of half the field into out: per knot interval its
            pixels' basis values (about 16 x 4) by its coefficients (4 x columns).

            The whole intervals of a run in one stacked product, the cut ones at
            the band's ends alone: one NumPy call gives up the interpreter lock and
            takes it back once, where analyses side by side queue for it.
            """
            # Each (group count, 4, columns) coefficient block a view of consecutive rows of half.
            windows = np.lib.stride_tricks.sliding_window_view(half, terms, axis=0).transpose(0, 2, 1)

            def rows(lo, hi, coefficient):
                np.matmul(basis[lo:hi], half[coefficient:coefficient + terms],
                          out=out[lo - start:hi - start])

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
                    np.matmul(basis[top:bottom].reshape(shape[0], length, terms),
                              windows[coefficient + whole_lo:coefficient + whole_hi],
                              out=out[top - start:bottom - start].reshape(shape))
                if bottom < hi:
                    rows(bottom, hi, coefficient + whole_hi)

        def band(start, stop):
            cols_a, rows_a, cols_b, rows_b = (m[start:stop] for m in self.maps)
            # ... and down to every pixel of the band (du, dv first held in the B maps).
            down(half_u, start, stop, cols_b)
            down(half_v, start, stop, rows_b)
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


def analyze(frame_a, frame_b, *, window=32, step=16, search=8, passes=None, method="ssd",
            mask=None, subpixel="gauss", validate=True, interpolation="cubic", threads=None):
    """The displacement field from `frame_a` to `frame_b`.

    Parameters
    ----------
    frame_a, frame_b : array_like
        2-D images of one shape: uint8, uint16 or float (other float types are
        taken as float64; frames of different types are both taken as float64).
    window : int or sequence of int, optional
        Side of the square interrogation windows in px, for every pass, or one
        side per pass (for example ``(64, 32, 32)``).
    step : int, optional
        Grid spacing in px.
    search : int, optional
        The first pass searches +-`search` px around each window; later passes
        search +-2 px around the field so far.
    passes : int, optional
        Number of passes; by default 3, or one per window side given.
    method : {'ssd', 'sad'}, optional
        Score: sum of squared or of absolute differences, exact (patchscan's
        batch calls).
    mask : array_like of bool, optional
        Of the frames' shape, True where there is no flow; windows more than
        half masked are marked `masked` and get u = v = 0.
    subpixel : {'gauss', 'parabolic', 'centroid'}, optional
        Fit of the peak on the normalised similarity around the best
        whole-pixel displacement.
    validate : bool, optional
        Apply the peak-ratio test (first pass) and the normalised median test;
        vectors that fail are replaced from valid neighbours.
    interpolation : {'cubic', 'lanczos'}, optional
        Resampling of the deformed frames in the later passes.
    threads : int, optional
        Cores for the batch calls and the resampling; by default all the cores
        this process may use.

    Returns
    -------
    VectorField
        On the grid of the last pass's windows; ``settings`` records the
        arguments.

    Raises
    ------
    ValueError
        Frames that are not 2-D or differ in shape, windows larger than the
        frames or smaller than 2 px, `passes` that contradicts the window sides
        given, a `step` or `search` below 1, a mask of another shape, an unknown
        `method`, `subpixel` or `interpolation`.
    TypeError
        Frames of an integer type other than uint8 and uint16.

    Notes
    -----
    Every pass scores all windows in one batch call with the interpreter lock
    released. Later passes deform both frames symmetrically by half of the
    low-passed field so far (window deformation). The result is deterministic:
    the same frames and arguments give the same field for any thread count.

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
    frame_a = _as_frame(frame_a, "frame_a")
    frame_b = _as_frame(frame_b, "frame_b")
    if frame_a.shape != frame_b.shape:
        raise ValueError("frames of different shapes: %s and %s" % (frame_a.shape, frame_b.shape))
    if frame_a.dtype != frame_b.dtype:
        frame_a, frame_b = frame_a.astype(np.float64), frame_b.astype(np.float64)
    check_options(method, subpixel, interpolation)
    windows = _windows_per_pass(window, passes)
    step, search = int(step), int(search)
    grid = Layout(frame_a.shape, windows, step, search, mask)
    threads = usable_cores() if threads is None else max(1, int(threads))
    shape, masked, pad, box = grid.shape, grid.masked, grid.pad, grid.box

    padded_a = np.pad(frame_a, pad, mode="edge")
    padded_b = np.pad(frame_b, pad, mode="edge")
    scorer = _Pass(method, threads)
    deform = None

    u = np.zeros(shape)
    v = np.zeros(shape)
    ratio = np.full(shape, np.inf)
    replaced = np.zeros(shape, bool)
    valid = ~masked
    for number, size in enumerate(windows):
        rows, cols = grid.corners(size)
        if number == 0:
            dy, dx, fit, pr = scorer.run(padded_a, padded_b, rows, cols, size, search, subpixel,
                                         peak_ratio=True)
            ratio = pr.reshape(shape)
            base_u = base_v = 0.0
        else:
            base_u = validation.smooth3x3(u)
            base_v = validation.smooth3x3(v)
            if deform is None:
                deform = _Deformer(padded_a, padded_b, grid.yc + pad, grid.xc + pad, box, threads,
                                   interpolation)
            moved_a, moved_b = deform(base_u, base_v)
            in_rows, in_cols = rows - box[0][0], cols - box[1][0]
            dy, dx, fit, _ = scorer.run(moved_a, moved_b, in_rows, in_cols, size,
                                        LATER_SEARCH, subpixel)
            # The residual is measured against what remap applied, not what was asked for.
            offsets = deform.applied_offsets(in_rows, in_cols, size)
            if offsets is not None:
                dx += offsets[0]
                dy += offsets[1]
        u = base_u + dx.reshape(shape)
        v = base_v + dy.reshape(shape)
        u, v, valid, replaced = validated(u, v, fit.reshape(shape), ratio, masked, validate)

    return grid.field(u, v, ratio, valid, replaced, settings(
        windows, step, search, method, subpixel, validate, interpolation))


def check_options(method, subpixel, interpolation):
    """ValueError for an unknown method, sub-pixel fit or interpolation."""
    if method not in METHODS:
        raise ValueError("method must be one of %s, got %r" % (METHODS, method))
    if interpolation not in INTERPOLATIONS:
        raise ValueError("interpolation must be one of %s, got %r" % (tuple(INTERPOLATIONS), interpolation))
    if subpixel not in SUBPIXEL:
        raise ValueError("subpixel must be one of %s, got %r" % (SUBPIXEL, subpixel))


def settings(windows, step, search, method, subpixel, validate, interpolation):
    """The settings a VectorField records."""
    return dict(window=windows, step=step, search=search, passes=len(windows), method=method,
                subpixel=subpixel, validate=bool(validate), interpolation=interpolation)


class Layout:
    """The window grid of an analysis of frames of `shape`: corners, centres, masked windows,
    the frames' padding and the box the later passes resample (in padded pixels)."""

    def __init__(self, shape, windows, step, search, mask=None):
        if step < 1 or search < 1:
            raise ValueError("step and search must be at least 1 px")
        height, width = shape
        if max(windows) > min(height, width):
            raise ValueError("window of %d px is larger than the %dx%d frame"
                             % (max(windows), height, width))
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

        self.pad = pad = max(0, (max(windows) - last + 1) // 2) + max(search, LATER_SEARCH) + 1
        self.box = (_later_span(row0 + pad, last, windows[1:]), _later_span(col0 + pad, last, windows[1:]))

    def corners(self, size):
        """(rows, cols) of the top-left corners, in padded frames, of windows of side `size`
        centred on the last pass's."""
        shift = (self.last - size) // 2
        return self.grid_rows.ravel() + shift + self.pad, self.grid_cols.ravel() + shift + self.pad

    def field(self, u, v, ratio, valid, replaced, settings):
        """The VectorField of these grid values."""
        x, y = np.meshgrid(self.xc, self.yc)
        return VectorField(x=x, y=y, u=u, v=v, peak_ratio=ratio, valid=valid, replaced=replaced,
                           masked=self.masked, settings=settings)


def validated(u, v, fit, ratio, masked, validate):
    """(u, v, valid, replaced) after a pass: vectors that failed their fit or, with `validate`,
    the peak-ratio or median test replaced from valid neighbours; masked ones 0."""
    good = fit & ~masked
    if validate:
        good &= ratio >= PEAK_RATIO_THRESHOLD
        good &= ~validation.median_outliers(u, v, good)
    replaced = ~good & ~masked
    u = np.where(masked, 0.0, validation.fill_from_neighbours(u, good))
    v = np.where(masked, 0.0, validation.fill_from_neighbours(v, good))
    return u, v, good, replaced
