"""pivkit.analyze in NumPy and OpenCV, the oracle the native engine is compared with: the same
steps written plainly, one array operation at a time (batch calls for the scores, summed-area
tables for the energies, scipy's interpolating spline for the predictor, the engine's B-spline
sampler or OpenCV's remap for the frames), with none of the engine's speed.

Pass 1 lays each window of frame A into a search region of frame B reaching `search` px
beyond it and scores every whole-pixel placement; windows whose best lies on the edge, or
that fail validation, are searched again over +-WIDENING x search px. Each later pass
deforms both frames by half of the 3x3 low-passed field so far, scores over
+-LATER_SEARCH px both ways round (A against B, B against A round the mirrored best) and
averages the two fits. The sub-pixel fit is made on the similarity
    s(d) = 1 - score(d) / (E_window + E_block(d))
round the minimum (zero-mean in pass 1 for SSD).
"""

import functools

import cv2
import numpy as np
from scipy import ndimage
from scipy.interpolate import make_interp_spline

import patchscan
import pivkit_validation as validation
from pivkit import _engine
from pivkit import preprocess as prep
from pivkit import units
from pivkit._analysis import (LATER_SEARCH, PEAK_EXCLUSION, PEAK_RATIO_THRESHOLD, WIDENING, Layout,
                              _as_frame, _backgrounds, usable_cores)
from pivkit._settings import AnalysisSettings
from pivkit.uncertainty import per_vector as per_vector_uncertainty

COARSE_REFINE, COARSE_WINDOW = _engine.COARSE_REFINE, _engine.COARSE_WINDOW
BSPLINE_DEGREES = {"bspline": 5, "bspline3": 3}
REMAP_INTERPOLATIONS = {"cubic": cv2.INTER_CUBIC, "lanczos": cv2.INTER_LANCZOS4}
# OpenCV's remap may sample at positions rounded to the nearest 1/32 px (OpenCV 5 does so
# for Lanczos, OpenCV 4 for both): asked of remap itself, once per (interpolation, type).
REMAP_GRID = np.float32(32)
_AROUND = [a.ravel() for a in np.mgrid[-PEAK_EXCLUSION:PEAK_EXCLUSION + 1, -PEAK_EXCLUSION:PEAK_EXCLUSION + 1]]


@functools.lru_cache(maxsize=None)
def remap_rounds_positions(interpolation, dtype):
    """True where cv2.remap of `dtype` frames samples at positions rounded to 1/REMAP_GRID px."""
    rng = np.random.default_rng(2)
    frame = rng.uniform(0, 255, (40, 40)).astype(dtype)
    cols, rows = (rng.uniform(4, 36, (40, 40)).astype(np.float32) for _ in range(2))

    def sample(c, r):
        return cv2.remap(frame, c, r, REMAP_INTERPOLATIONS[interpolation], borderMode=cv2.BORDER_REFLECT_101)

    return bool(np.array_equal(sample(cols, rows),
                               sample(np.rint(cols * REMAP_GRID) / REMAP_GRID, np.rint(rows * REMAP_GRID) / REMAP_GRID)))


def _table(values):
    """Summed-area table of values, one more row and column, the first of each zero."""
    table = np.zeros((values.shape[0] + 1, values.shape[1] + 1))
    np.cumsum(np.cumsum(values, axis=0, dtype=np.float64), axis=1, out=table[1:, 1:])
    return table


def _box(table, rows, cols, size):
    return (table[rows + size, cols + size] - table[rows, cols + size]
            - table[rows + size, cols] + table[rows, cols])


def _vertex(lo, mid, hi):
    curvature = lo - 2.0 * mid + hi
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(curvature < 0, (lo - hi) / (2.0 * curvature), np.nan)


def _subpixel(similarity, kind):
    """(dy, dx) of the peak of each 3x3 similarity block (N, 3, 3); NaN where no fit exists."""
    if kind == "centroid":
        weight = similarity - similarity.min(axis=(1, 2), keepdims=True)
        total = weight.sum(axis=(1, 2))
        rows, cols = weight.sum(axis=2), weight.sum(axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            return (rows[:, 2] - rows[:, 0]) / total, (cols[:, 2] - cols[:, 0]) / total
    values = np.log(np.maximum(similarity, np.finfo(np.float64).tiny)) if kind == "gauss" else similarity
    return (_vertex(values[:, 0, 1], values[:, 1, 1], values[:, 2, 1]),
            _vertex(values[:, 1, 0], values[:, 1, 1], values[:, 1, 2]))


def similarity_of(scores, energies):
    """1 - scores / energies, 1 where that is not finite."""
    with np.errstate(divide="ignore", invalid="ignore"):
        similarity = 1.0 - scores / energies
    return np.where(np.isfinite(similarity), similarity, 1.0)


def _fitted(fy, fx):
    return np.isfinite(fy) & np.isfinite(fx) & (np.abs(fy) <= 1) & (np.abs(fx) <= 1)


def fit_minima(scores, reach, subpixel, similarity_at, peak_ratio=False):
    """(dy, dx, fit, ratio, best) of the minima of score planes (N, cells, cells);
    similarity_at(ny, nx) gives the similarity (N, 3, 3) at cells ny (N, 3, 1), nx (N, 1, 3)."""
    n, cells = len(scores), 2 * reach + 1
    flat = scores.reshape(n, -1).copy()
    best = np.argmin(flat, axis=1)
    by, bx = np.divmod(best, cells)
    inner = (by > 0) & (by < cells - 1) & (bx > 0) & (bx < cells - 1)
    cy, cx = np.clip(by, 1, cells - 2), np.clip(bx, 1, cells - 2)
    span = np.arange(-1, 2)
    fy, fx = _subpixel(similarity_at((cy[:, None] + span)[:, :, None], (cx[:, None] + span)[:, None, :]), subpixel)
    fit = inner & _fitted(fy, fx)
    dy = np.where(fit, cy + np.nan_to_num(fy) - reach, by - reach).astype(np.float64)
    dx = np.where(fit, cx + np.nan_to_num(fx) - reach, bx - reach).astype(np.float64)
    ratio = None
    if peak_ratio:
        k = np.arange(n)
        top, lowest = flat.max(axis=1), flat[k, best]
        near_y = np.clip(by[:, None] + _AROUND[0], 0, cells - 1)
        near_x = np.clip(bx[:, None] + _AROUND[1], 0, cells - 1)
        flat[k[:, None], near_y * cells + near_x] = np.inf
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = (top - lowest) / (top - np.minimum(flat.min(axis=1), top))
        ratio[np.isnan(ratio)] = 1.0
    return dy, dx, fit, ratio, (by - reach, bx - reach)


def fit_middle(scores, similarity, at_y, at_x, subpixel):
    """(dy, dx, fit) of 3x3 score blocks round (at_y, at_x) px: a fit where the middle one is the best."""
    middle = np.argmin(scores.reshape(len(scores), 9), axis=1) == 4
    fy, fx = _subpixel(similarity, subpixel)
    return at_y + np.nan_to_num(fy), at_x + np.nan_to_num(fx), middle & _fitted(fy, fx)


SOLID_MARGIN = 2   # px kept clear of the solid round the pixels a cut window is scored on


def scored_pixels(solid):
    """The pixels a window scores on, from `solid`: the solid flags of the window grown by
    SOLID_MARGIN px on every side. None where nothing there is solid; else the pixels
    clear of the solid by SOLID_MARGIN px whose mirror image through the window's centre
    is clear too, or all the clear ones where that leaves fewer than an eighth of the
    window."""
    if solid is None or not solid.any():
        return None
    m = SOLID_MARGIN
    near = ndimage.binary_dilation(solid, np.ones((2 * m + 1, 2 * m + 1), bool))[m:-m, m:-m]
    clear = ~near
    centred = clear & clear[::-1, ::-1]
    return centred if 8 * centred.sum() >= clear.size else clear


class _Pass:
    """Scores of one pass's windows and their fits; windows that the solid pixels cut are
    scored on the pixels scored_pixels chooses."""

    def __init__(self, method, threads, solid=None):
        self.batch = patchscan.ssd_batch if method == "ssd" else patchscan.sad_batch
        self.sad, self.threads = method == "sad", threads
        self.solid = solid

    def with_solid(self, solid):
        other = _Pass.__new__(_Pass)
        other.batch, other.sad, other.threads, other.solid = self.batch, self.sad, self.threads, solid
        return other

    def _cut(self, rows, cols, window):
        """Per window the boolean map of the pixels it is scored on, None where nothing cuts it."""
        if self.solid is None:
            return [None] * len(rows)
        m = SOLID_MARGIN
        return [scored_pixels(self.solid[r - m:r + window + m, c - m:c + window + m]) for r, c in zip(rows, cols)]

    def _masked_scores(self, frame_a, frame_b, r, c, block_r, block_c, window, cells, used):
        a = frame_a[r:r + window, c:c + window].astype(np.float64)
        out = np.empty((cells, cells))
        for i in range(cells):
            for j in range(cells):
                d = a - frame_b[block_r + i:block_r + i + window, block_c + j:block_c + j + window]
                out[i, j] = (np.abs(d) if self.sad else d * d)[used].sum()
        return out

    def _masked_similarity(self, score, frame_a, frame_b, r, c, br, bc, window, used, zero_mean):
        a = frame_a[r:r + window, c:c + window].astype(np.float64)[used]
        b = frame_b[br:br + window, bc:bc + window].astype(np.float64)[used]
        energy = (lambda x: np.abs(x).sum()) if self.sad else (lambda x: (x * x).sum())
        ea, eb = energy(a), energy(b)
        with np.errstate(invalid="ignore", divide="ignore"):   # a wholly solid (masked) window: 0 / 0
            if zero_mean and not self.sad:
                count = np.float64(used.sum())
                score = score - (a.sum() - b.sum()) ** 2 / count
                ea, eb = ea - a.sum() ** 2 / count, eb - b.sum() ** 2 / count
            return similarity_of(np.float64(score), np.float64(ea + eb))

    def _energies(self, frame, window, plain=False):
        """The energies (|x| for SAD, x^2 for SSD; x itself if `plain`) of the window x window
        blocks of frame, as a function of their top-left corners."""
        values = frame.astype(np.float64)
        if not plain:
            values = np.abs(values) if self.sad else values * values
        table = _table(values)
        return lambda rows, cols: _box(table, rows, cols, window)

    def _similarity(self, scores, frame_a, frame_b, rows, cols, block_rows, block_cols, window, zero_mean):
        energy_a = self._energies(frame_a, window)(rows, cols)
        energy_b = self._energies(frame_b, window)(block_rows, block_cols)
        if zero_mean and not self.sad:
            count = float(window * window)
            sum_a = self._energies(frame_a, window, plain=True)(rows, cols)
            sum_b = self._energies(frame_b, window, plain=True)(block_rows, block_cols)
            scores = scores - (sum_a - sum_b) ** 2 / count
            energy_a = energy_a - sum_a * sum_a / count
            energy_b = energy_b - sum_b * sum_b / count
        return similarity_of(scores, energy_a + energy_b)

    def planes(self, frame_a, frame_b, rows, cols, window, reach, at_y=0, at_x=0):
        """Score planes (N, cells, cells) of windows at (rows, cols) in frame_a over +-reach px
        round (at_y, at_x) px of frame_b."""
        corners = np.stack([rows, cols], axis=1).astype(np.intp)
        offsets = np.stack(np.broadcast_arrays(at_y, at_x), axis=-1).reshape(-1, 2).astype(np.intp)
        side = window + 2 * reach
        return self.batch(frame_a, frame_b, corners, corners + offsets - reach, (window, window), (side, side),
                          threads=self.threads)

    def run(self, frame_a, frame_b, rows, cols, window, reach, subpixel, peak_ratio=False, zero_mean=False,
            at_y=0, at_x=0):
        """(dy, dx, fit, ratio, best) of windows at (rows, cols) in frame_a over +-reach px of
        frame_b round (at_y, at_x) px, from the windows' corners."""
        scores = self.planes(frame_a, frame_b, rows, cols, window, reach, at_y, at_x)
        top, left = rows + at_y - reach, cols + at_x - reach

        cut = self._cut(rows, cols, window)
        for k, used in enumerate(cut):
            if used is not None:
                scores[k] = self._masked_scores(frame_a, frame_b, rows[k], cols[k], top[k], left[k], window,
                                                2 * reach + 1, used)

        def similarity_at(ny, nx):
            local = scores[np.arange(len(rows))[:, None, None], ny, nx]
            similarity = self._similarity(local, frame_a, frame_b, rows[:, None, None], cols[:, None, None],
                                          top[:, None, None] + ny, left[:, None, None] + nx, window, zero_mean)
            ny, nx = (np.broadcast_to(m, local.shape) for m in (ny, nx))
            for k, used in enumerate(cut):
                if used is not None:
                    for index in np.ndindex(similarity.shape[1:]):
                        similarity[(k,) + index] = self._masked_similarity(
                            local[(k,) + index], frame_a, frame_b, rows[k], cols[k],
                            top[k] + ny[(k,) + index], left[k] + nx[(k,) + index], window, used, zero_mean)
            return similarity

        dy, dx, fit, ratio, (by, bx) = fit_minima(scores, reach, subpixel, similarity_at, peak_ratio)
        return dy + at_y, dx + at_x, fit, ratio, (by + at_y, bx + at_x)

    def run_at(self, frame_a, frame_b, rows, cols, window, at_y, at_x, subpixel):
        """(dy, dx, fit) of windows at (rows, cols) in frame_a over the 3x3 placements round
        (at_y, at_x) px in frame_b."""
        corners = np.stack([rows, cols], axis=1).astype(np.intp)
        offsets = np.stack([at_y, at_x], axis=1).astype(np.intp)
        scores = self.batch(frame_a, frame_b, corners, corners + offsets - 1, (window, window),
                            (window + 2, window + 2), threads=self.threads)
        span = np.arange(-1, 2)
        similarity = self._similarity(scores, frame_a, frame_b, rows[:, None, None], cols[:, None, None],
                                      (rows + at_y)[:, None, None] + span[:, None],
                                      (cols + at_x)[:, None, None] + span[None, :], window, False)
        for k, used in enumerate(self._cut(rows, cols, window)):
            if used is not None:
                scores[k] = self._masked_scores(frame_a, frame_b, rows[k], cols[k], rows[k] + at_y[k] - 1,
                                                cols[k] + at_x[k] - 1, window, 3, used)
                for i in range(3):
                    for j in range(3):
                        similarity[k, i, j] = self._masked_similarity(
                            scores[k, i, j], frame_a, frame_b, rows[k], cols[k], rows[k] + at_y[k] - 1 + i,
                            cols[k] + at_x[k] - 1 + j, window, used, False)
        return fit_middle(scores, similarity, at_y, at_x, subpixel)


def _spline_weights(centres, start, stop):
    """Matrix (stop - start, len(centres)) carrying values at the grid centres to pixels
    start .. stop - 1 by an interpolating cubic spline (not-a-knot), constant beyond the
    outermost centres."""
    centres = np.asarray(centres, np.float64)
    degree = min(3, len(centres) - 1)
    if degree == 0:
        return np.ones((stop - start, 1))
    spline = make_interp_spline(centres, np.eye(len(centres)), k=degree)
    return spline(np.clip(np.arange(start, stop, dtype=np.float64), centres[0], centres[-1]))


def half_field(row_centres, col_centres, box, grid_u, grid_v):
    """Half the grid field carried to every pixel of box ((top, bottom), (left, right)):
    (columns, rows) shifts, float32."""
    (top, bottom), (left, right) = box
    to_rows = _spline_weights(row_centres, top, bottom)
    to_cols = _spline_weights(col_centres, left, right)
    return tuple((to_rows @ (0.5 * np.asarray(grid)) @ to_cols.T).astype(np.float32) for grid in (grid_u, grid_v))


def remap(frame, cols, rows, interpolation, out):
    """frame (float32) at the positions into out: uint8 rounded and saturated, float64 as sampled."""
    sampled = cv2.remap(frame, cols, rows, REMAP_INTERPOLATIONS[interpolation], borderMode=cv2.BORDER_REFLECT_101)
    if out.dtype == np.uint8:
        cv2.add(sampled, 0.0, dst=out, dtype=cv2.CV_8U)
    else:
        out[...] = sampled
    return out


PHASE_SIDE, PHASE_WINDOW, PHASE_MARGIN, PHASE_LIMIT = 192, 32, 8, 0.02


def phase_gain(coefficients, degree):
    """The B-spline's phase gain on a padded frame's coefficients: sampled at a fraction t of
    a pixel, its content moves by t - gain sin(2 pi t). Measured as the fit sees it on the
    central PHASE_SIDE square: the spline sampled a quarter pixel on twice (its own spline
    again the second time) against it sampled half a pixel on (where its phase is exact),
    the three-point Gaussian fit of the SSD similarity of PHASE_WINDOW windows at lags
    -1, 0, 1 along each axis, half the mean shift (0 beyond PHASE_LIMIT)."""
    rows, cols = coefficients.shape
    side = min(PHASE_SIDE, rows, cols)
    if side < PHASE_WINDOW + 2 * PHASE_MARGIN:
        return 0.0
    top, left = (rows - side) // 2, (cols - side) // 2

    def shifted(coeffs, origin, shift, axis):
        along, still = np.full((side, side), shift, np.float32), np.zeros((side, side), np.float32)
        out = np.empty((side, side))
        _engine.bspline_sample(coeffs, *((along, still) if axis == 1 else (still, along)), out, origin=origin,
                               degree=degree)
        return out

    def fitted(first, second, axis):
        found = []
        starts = range(PHASE_MARGIN, side - PHASE_WINDOW - PHASE_MARGIN + 1, PHASE_WINDOW)
        for r in starts:
            for c in starts:
                a = first[r:r + PHASE_WINDOW, c:c + PHASE_WINDOW]
                logs = []
                for lag in (-1, 0, 1):
                    dr, dc = (lag, 0) if axis == 0 else (0, lag)
                    b = second[r + dr:r + dr + PHASE_WINDOW, c + dc:c + dc + PHASE_WINDOW]
                    logs.append(np.log(max(1.0 - ((a - b) ** 2).sum() / ((a * a).sum() + (b * b).sum()), 1e-300)))
                curvature = logs[0] - 2.0 * logs[1] + logs[2]
                shift = (logs[0] - logs[2]) / (2.0 * curvature) if curvature < 0 else np.nan
                if np.isfinite(shift):
                    found.append(shift)
        return float(np.mean(found)) if found else 0.0

    total = 0.0
    for axis in (0, 1):
        once = shifted(coefficients, (top, left), 0.5, axis)
        quarter = shifted(coefficients, (top, left), 0.25, axis)
        twice = shifted(_engine.bspline_coefficients(quarter, degree=degree), (0, 0), 0.25, axis)
        total += fitted(once, twice, axis)
    gain = 0.25 * total
    return gain if np.isfinite(gain) and abs(gain) <= PHASE_LIMIT else 0.0


class _Deformer:
    """The box ((top, bottom), (left, right)) of frames A(x - d/2) and B(x + d/2), d the grid field
    carried to every pixel: by the engine's prefiltered B-splines ('bspline', 'bspline3') or
    OpenCV's remap ('cubic', 'lanczos'), mirrored about the frames' edge pixels; 8-bit
    frames come back as uint8, others as float64 (16-bit ones held within their range)."""

    def __init__(self, frame_a, frame_b, row_centres, col_centres, box, threads, interpolation):
        (top, bottom), (left, right) = self.box = box
        self.centres = (row_centres, col_centres)
        self.interpolation = interpolation
        self.degree = BSPLINE_DEGREES.get(interpolation)
        self.clip = (0.0, 65535.0) if frame_a.dtype == np.uint16 else None
        self.out_type = np.uint8 if frame_a.dtype == np.uint8 else np.float64
        self.gain = 0.0
        if self.degree is not None:
            self.frames = [_engine.bspline_coefficients(f, degree=self.degree) for f in (frame_a, frame_b)]
            self.gain = phase_gain(self.frames[0], self.degree)
        else:
            self.frames = [f.astype(np.float32) for f in (frame_a, frame_b)]
        self.quantised = self.degree is None and remap_rounds_positions(interpolation, np.float32)
        self.shape = (bottom - top, right - left)
        self.half = None

    def applied_offsets(self, rows, cols, size):
        """Window means (du, dv) of the displacement remap applied less the one asked for (windows
        of side `size` at (rows, cols) in the box); None where the positions are taken as given."""
        if not self.quantised:
            return None
        scale = 1.0 / (size * size * float(REMAP_GRID / 2))
        return [_box(_table(np.rint(h * REMAP_GRID) - h * REMAP_GRID), rows, cols, size) * scale
                for h in self.half]

    def __call__(self, grid_u, grid_v):
        if self.gain:   # each half asked for as t + gain sin(2 pi t): see phase_gain
            halves = [0.5 * np.asarray(g, np.float64) for g in (grid_u, grid_v)]
            grid_u, grid_v = (2.0 * (h + self.gain * np.sin(2.0 * np.pi * (h - np.rint(h)))) for h in halves)
        half_u, half_v = self.half = half_field(*self.centres, self.box, grid_u, grid_v)
        (top, _), (left, _) = self.box
        moved = []
        for frame, sign in zip(self.frames, (-1.0, 1.0)):
            out = np.empty(self.shape, self.out_type)
            if self.degree is not None:
                _engine.bspline_sample(frame, half_u, half_v, out, origin=(top, left), scale=sign, clip=self.clip,
                                       degree=self.degree)
            else:
                cols = np.arange(left, left + self.shape[1], dtype=np.float32) + np.float32(sign) * half_u
                rows = np.arange(top, top + self.shape[0], dtype=np.float32)[:, None] + np.float32(sign) * half_v
                remap(frame, cols, rows, self.interpolation, out)
                if self.clip is not None:
                    np.clip(out, *self.clip, out=out)
            moved.append(out)
        return moved


def symmetric(score_back, dy, dx, fit, best):
    """The residual of (A, B) averaged with the negated one of (B, A) round the mirrored best,
    where both fit; score_back(index, at_y, at_x) gives (dy, dx, fit) of (B, A)."""
    index = np.flatnonzero(fit)
    best_y, best_x = best
    back_dy, back_dx, back_fit = score_back(index, -best_y[index], -best_x[index])
    index, dy, dx = index[back_fit], dy.copy(), dx.copy()
    dy[index] = 0.5 * (dy[index] - back_dy[back_fit])
    dx[index] = 0.5 * (dx[index] - back_dx[back_fit])
    return dy, dx


def _median_test(u, v, good, chosen, inactive):
    """The engine's median test: inactive points beside usable ones extrapolated from them."""
    size = chosen.engine_validation()[0]          # 3, 5 or 35 (both)
    u, v, usable = validation.extended_into_inactive(u, v, good, inactive)
    return validation.median_outliers(u, v, usable, chosen.median_threshold, chosen.median_epsilon, size,
                                      chosen.fit_threshold) & ~inactive


def _within_limits(u, v, chosen):
    """Vectors inside the velocity limits (all where there are none)."""
    inside = np.ones(np.shape(u), bool)
    for values, limits in ((u, chosen.u_limits), (v, chosen.v_limits)):
        if limits is not None:
            inside &= (values >= limits[0]) & (values <= limits[1])
    if chosen.max_speed is not None:
        inside &= u * u + v * v <= chosen.max_speed * chosen.max_speed
    return inside


def halved(frame):
    """The rounded mean of each 2x2 block (ties up; float64 quarters)."""
    rows, cols = frame.shape[0] // 2 * 2, frame.shape[1] // 2 * 2
    parts = [frame[i:rows:2, j:cols:2].astype(np.int64 if frame.dtype.kind in "ui" else np.float64)
             for i in (0, 1) for j in (0, 1)]
    total = ((parts[0] + parts[1]) + parts[2]) + parts[3]
    if frame.dtype.kind in "ui":
        return ((total + 2) >> 2).astype(frame.dtype)
    return total * 0.25


def _spread(planes, by, bx):
    """(top, least score outside the +-PEAK_EXCLUSION square round (by, bx), its first cell (y, x))
    of planes (N, c, c)."""
    n, cells = len(planes), planes.shape[1]
    y, x = np.mgrid[:cells, :cells]
    far = (np.abs(y[None] - by[:, None, None]) > PEAK_EXCLUSION) | (np.abs(x[None] - bx[:, None, None]) > PEAK_EXCLUSION)
    outside = np.where(far, planes, np.inf).reshape(n, -1)
    return planes.reshape(n, -1).max(axis=1), outside.min(axis=1), np.divmod(np.argmin(outside, axis=1), cells)


def _at(planes, y, x):
    return planes[np.arange(len(planes)), y, x]


def coarse_wide(scorer, frame_a, frame_b, rows, cols, size, reach, subpixel, first):
    """(dy, dx, fit, ratio, best) of windows at (rows, cols) over +-reach px through the halved
    frames, as the engine's coarse reach: the halved window's best and its best outside the
    +-PEAK_EXCLUSION square round that, doubled (clipped to +-(reach - COARSE_REFINE)), each
    searched over +-COARSE_REFINE px in full frames; the lowest kept unless the first search's
    best (`first`: its results and planes over +-search px) scores below it. The peak ratio over
    the placements of all of them, the full score where the halved frames score worst among the
    tops."""
    half_a, half_b = halved(frame_a), halved(frame_b)
    hr, hc, side = rows // 2, cols // 2, size // 2
    half = np.minimum.reduce([np.full(len(rows), (reach + 1) // 2), hr, hc, half_a.shape[0] - hr - side,
                              half_a.shape[1] - hc - side]).clip(0)
    assert (half == half[0]).all(), "windows of one reach"
    half = int(half[0])
    coarse = scorer.planes(half_a, half_b, hr, hc, side, half)
    cells = 2 * half + 1
    flat = coarse.reshape(len(rows), -1)
    by, bx = np.divmod(np.argmin(flat, axis=1), cells)
    _, second, (sy, sx) = _spread(coarse, by, bx)
    has_second = np.isfinite(second)
    wy, wx = np.divmod(np.argmax(flat, axis=1), cells)
    limit, R = reach - COARSE_REFINE, COARSE_REFINE
    candidates = []
    for cy, cx in ((by, bx), (sy, sx)):
        py, px = np.clip(2 * (cy - half), -limit, limit), np.clip(2 * (cx - half), -limit, limit)
        result = scorer.run(frame_a, frame_b, rows, cols, size, R, subpixel, peak_ratio=True, zero_mean=True,
                            at_y=py, at_x=px)
        planes = scorer.planes(frame_a, frame_b, rows, cols, size, R, py, px)
        ly, lx = result[4][0] - py + R, result[4][1] - px + R
        candidates.append((result, _at(planes, ly, lx), *_spread(planes, ly, lx)[:2], (py, px)))
    (one, found_one, top_one, second_one, at_one), (two, found_two, top_two, second_two, at_two) = candidates
    used_two = has_second & ~((at_two[0] == at_one[0]) & (at_two[1] == at_one[1]))
    pick_two = used_two & (found_two < found_one)
    pick = lambda p, q: np.where(pick_two, q, p)
    dy, dx, fit = (pick(p, q) for p, q in zip(one[:3], two[:3]))
    best = (pick(one[4][0], two[4][0]), pick(one[4][1], two[4][1]))
    found = pick(found_one, found_two)

    first_dy, first_dx, first_fit, first_ratio, first_best, first_planes = first
    search = first_planes.shape[1] // 2
    first_top, first_second, _ = _spread(first_planes, first_best[0] + search, first_best[1] + search)
    before = _at(first_planes, first_best[0] + search, first_best[1] + search)
    worst = scorer.planes(frame_a, frame_b, rows, cols, size, 0, np.clip(2 * (wy - half), -reach, reach),
                          np.clip(2 * (wx - half), -reach, reach)).reshape(-1)

    def apart(b1, b2):
        return (np.abs(b1[0] - b2[0]) > PEAK_EXCLUSION) | (np.abs(b1[1] - b2[1]) > PEAK_EXCLUSION)

    other_top, other_second, other_found = pick(top_two, top_one), pick(second_two, second_one), \
        pick(found_two, found_one)
    other_best = (pick(two[4][0], one[4][0]), pick(two[4][1], one[4][1]))
    own_top, own_second = pick(top_one, top_two), pick(second_one, second_two)
    top = np.maximum.reduce([own_top, first_top, worst, np.where(used_two, other_top, -np.inf)])
    second = np.minimum.reduce([own_second, first_second, np.where(apart(first_best, best), before, np.inf),
                                np.where(used_two, other_second, np.inf),
                                np.where(used_two & apart(other_best, best), other_found, np.inf)])
    second = np.minimum(second, top)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = (top - found) / (top - second)
    ratio[np.isnan(ratio)] = 1.0
    keep = before < found
    return (np.where(keep, first_dy, dy), np.where(keep, first_dx, dx), np.where(keep, first_fit, fit),
            np.where(keep, first_ratio, ratio),
            (np.where(keep, first_best[0], best[0]), np.where(keep, first_best[1], best[1])))


def first_pass(run, search, validate, inactive, chosen, wide_run=None):
    """(dy, dx, fit, peak ratio, median outliers) of pass 1, widened where it fell short: failed
    fits and (validating) low peak ratios and median outliers searched again over +-WIDENING x
    search px, the wider result taken where its best lies beyond +-search px or it fits where the
    first did not. The outliers are None where widening changed a vector or validate is False."""
    dy, dx, fit, ratio, _ = run(None, search)
    again, outliers = ~fit, None
    if validate:
        shape = inactive.shape
        good = ((fit & (ratio >= chosen.peak_ratio)).reshape(shape) & ~inactive
                & _within_limits(dx.reshape(shape), dy.reshape(shape), chosen))
        outliers = _median_test(dx.reshape(shape), dy.reshape(shape), good, chosen, inactive)
        again = again | ~good.ravel() | outliers.ravel()
    index = np.flatnonzero(again & ~inactive.ravel())
    if len(index):
        wide = (wide_run or run)(index, WIDENING * search)
        reach = np.maximum(np.abs(wide[4][0]), np.abs(wide[4][1]))
        take = (reach > search) | (~fit[index] & wide[2])
        for mine, theirs in zip((dy, dx, fit, ratio), wide):
            mine[index[take]] = theirs[take]
        if take.any():
            outliers = None
    return dy, dx, fit, ratio, outliers


def validated(u, v, fit, masked, inactive, validate, chosen, ratio=None, outliers=None):
    """(u, v, valid, replaced) after a pass: failed fits and, validating, low peak ratios (where
    given) and median outliers (those given, else found here) replaced from valid neighbours;
    inactive windows left out, masked ones 0."""
    good = fit & ~inactive
    if validate:
        if ratio is not None:
            good &= ratio >= chosen.peak_ratio
        good &= _within_limits(u, v, chosen)
        good &= ~(outliers if outliers is not None else _median_test(u, v, good, chosen, inactive))
    replaced = ~good & ~inactive
    u, v = validation.fill_from_neighbours(u, good), validation.fill_from_neighbours(v, good)
    if chosen.replacement == "fit":
        u, v = validation.fit_replaced(u, good, replaced), validation.fit_replaced(v, good, replaced)
    u, v = np.where(masked, 0.0, u), np.where(masked, 0.0, v)
    return u, v, good, replaced


def analyze(frame_a, frame_b, *, window=32, step=16, search=8, passes=None, method="ssd",
            mask=None, subpixel="gauss", validate=True, interpolation="bspline", threads=None,
            preprocess=None, background=None, no_signal=None, uncertainty=False,
            scale=None, dt=None, **choices):
    scale, dt = units.checked_scale(scale, dt)
    frame_a = _as_frame(frame_a, "frame_a")
    frame_b = _as_frame(frame_b, "frame_b")
    if frame_a.dtype != frame_b.dtype:
        frame_a, frame_b = frame_a.astype(np.float64), frame_b.astype(np.float64)
    if no_signal is not None:
        choices["no_signal"] = no_signal
    chosen = AnalysisSettings(window, step, search, passes, method, subpixel, validate, interpolation, **choices)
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

    shape, masked, pad, box = grid.shape, grid.masked, grid.pad, grid.box
    dark = grid.no_signal(raw_a) if chosen.no_signal else np.zeros(shape, bool)
    inactive = masked | dark
    padded_a = np.pad(frame_a, pad, mode="edge")
    padded_b = np.pad(frame_b, pad, mode="edge")
    solid = None if grid.solid is None else np.pad(grid.solid, pad, mode="edge")
    scorer = _Pass(method, threads, solid)
    deform = None
    u, v = np.zeros(shape), np.zeros(shape)
    for number, size in enumerate(windows):
        rows, cols = grid.corners(size)
        first_outliers = None
        if number == 0:
            def run(index, reach):
                at = slice(None) if index is None else index
                return scorer.run(padded_a, padded_b, rows[at], cols[at], size, reach, subpixel,
                                  peak_ratio=True, zero_mean=True)

            def wide_run(index, reach):
                """Through the halved frames (windows a solid cuts: the whole reach, on their fluid pixels)."""
                if not (size >= COARSE_WINDOW and reach > 2 * COARSE_REFINE):
                    return run(index, reach)
                whole = np.array([used is not None for used in scorer._cut(rows[index], cols[index], size)], bool)
                out = [np.empty(len(index)), np.empty(len(index)), np.empty(len(index), bool), np.empty(len(index)),
                       (np.empty(len(index), np.intp), np.empty(len(index), np.intp))]
                for part, halved in ((whole, False), (~whole, True)):
                    if not part.any():
                        continue
                    at = index[part]
                    if halved:
                        first = scorer.run(padded_a, padded_b, rows[at], cols[at], size, search, subpixel,
                                           peak_ratio=True, zero_mean=True)
                        planes = scorer.planes(padded_a, padded_b, rows[at], cols[at], size, search)
                        got = coarse_wide(scorer, padded_a, padded_b, rows[at], cols[at], size, reach, subpixel,
                                          (*first, planes))
                    else:
                        got = run(at, reach)
                    for mine, theirs in zip(out[:4], got[:4]):
                        mine[part] = theirs
                    for mine, theirs in zip(out[4], got[4]):
                        mine[part] = theirs
                return out

            dy, dx, fit, ratio, first_outliers = first_pass(run, search, validate, inactive, chosen,
                                                            wide_run)
            matched = (padded_a, padded_b, rows, cols, dy, dx)
            ratio = ratio.reshape(shape)
            base_u = base_v = 0.0
        else:
            base_u, base_v = validation.smooth3x3(u), validation.smooth3x3(v)
            if deform is None:
                deform = _Deformer(padded_a, padded_b, grid.yc + pad, grid.xc + pad, box, threads, interpolation)
            moved_a, moved_b = deform(base_u, base_v)
            in_rows, in_cols = rows - box[0][0], cols - box[1][0]
            boxed = scorer.with_solid(None if solid is None else solid[box[0][0]:box[0][1], box[1][0]:box[1][1]])
            dy, dx, fit, _, best = boxed.run(moved_a, moved_b, in_rows, in_cols, size, LATER_SEARCH, subpixel)
            dy, dx = symmetric(lambda index, at_y, at_x: boxed.run_at(
                moved_b, moved_a, in_rows[index], in_cols[index], size, at_y, at_x, subpixel), dy, dx, fit, best)
            matched = (moved_a, moved_b, in_rows, in_cols, dy.copy(), dx.copy())
            # The residual is measured against what remap applied, not what was asked for.
            offsets = deform.applied_offsets(in_rows, in_cols, size)
            if offsets is not None:
                dx += offsets[0]
                dy += offsets[1]
        u, v, valid, replaced = validated(base_u + dx.reshape(shape), base_v + dy.reshape(shape),
                                          fit.reshape(shape), masked, inactive, validate, chosen,
                                          ratio if number == 0 else None, first_outliers)
    if chosen.smooth:
        u, v = validation.smooth_active(u, inactive), validation.smooth_active(v, inactive)
    if chosen.fill_holes:
        replaced = replaced | dark
    else:
        u[dark] = np.nan
        v[dark] = np.nan

    u_uncertainty, v_uncertainty = np.full(shape, np.nan), np.full(shape, np.nan)
    if uncertainty:
        deformed = None if deform is None else (padded_a, padded_b, rows, cols, base_u / 2, base_v / 2)
        sigmas = per_vector_uncertainty(*matched, size, method=method, subpixel=subpixel, deformed=deformed,
                                        interpolation=interpolation, symmetric=deform is not None,
                                        reach=LATER_SEARCH if deform is not None else WIDENING * search)
        u_uncertainty, v_uncertainty = (np.where(valid, sigma.reshape(shape), np.nan) for sigma in sigmas)
    recorded = dict(chosen.as_dict(), **prep.described(config, given_background=backgrounds is not None))
    return grid.field(u, v, ratio, valid, replaced, dark, recorded, scale, dt,
                      u_uncertainty=u_uncertainty, v_uncertainty=v_uncertainty)
