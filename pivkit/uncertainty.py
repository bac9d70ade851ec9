"""One standard uncertainty per vector from correlation statistics (Wieneke 2015).

Wieneke, "PIV uncertainty quantification from correlation statistics", Meas.
Sci. Technol. 26 (2015) 074002. Once a window pair is matched (deformed and
shifted so that its residual displacement is zero), a perfect pair would give
a similarity peak symmetric about zero. Noise, particles lost out of plane,
unresolved gradients and resampling errors make the two images differ, and
every pixel then adds its own part to the peak's asymmetry. The sum of those
parts over the window is zero at the fitted displacement, but their scatter
shows how far the sum, and with it the fitted peak, could have strayed.

Applied here to the similarity the analysis fits::

    s(d) = 1 - Q(d) / E(d)

Q being the SSD or SAD of window and block at lag d, E their energies. Per window:

1. The two windows are shifted by -+ half the fitted residual (Lanczos-3,
   separable) so their match lies at lag 0. Residuals are taken modulo whole
   pixels, so each frame moves by at most 1/4 px.
2. For a lag d = (0, 1) (columns) or (1, 0) (rows) the part of pixel i in the
   difference s(d) - s(-d) is, with the pixels of lag -d paired as (i + d, i)
   so that identical windows give exactly zero at every pixel::

       q_i = phi(a_i - b_{i+d}) - phi(a_{i+d} - b_i)
             - (1 - s) (psi(a_i) + psi(b_{i+d}) - psi(a_{i+d}) - psi(b_i))

   phi being the square or the absolute value (SSD, SAD), psi the energy of a
   pixel; the pairs that the window's own lag -d adds or leaves out on its
   edges are parts of the edge pixels.
3. The variance of their sum is the sum of q_i q_j over all pixel pairs at
   most RADIUS px apart on each axis (the parts of neighbouring pixels are
   correlated: a pixel's grey level enters two products, and particle images
   and resampling spread one disturbance over several pixels), at least
   FLOOR times the sum of the q_i^2.
4. It is carried to the displacement through the derivative of the sub-pixel
   fit ('gauss', 'parabolic', 'centroid') at the symmetric peak.

Everything runs over all windows at once in NumPy, in blocks of windows to
bound the memory.
"""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.ndimage import uniform_filter

RADIUS = 5              # px: pixel parts up to this far apart on each axis are taken as correlated
# The sum over neighbouring pairs scatters from window to window and can come out near or
# below zero (in about 5 % of windows) where products of opposite sign cancel; this share of
# the squares alone keeps such a window from claiming a perfect vector.
FLOOR = 0.25
LANCZOS_TAPS = 3        # Lanczos-3: 7 taps for shifts within +-1/4 px
BLOCK_ELEMENTS = 1 << 20    # pixels of window stacks held at once (8 MB per float64 array)
_MARGIN = LANCZOS_TAPS + 1  # px beyond a window a patch reaches: resampling taps and lag 1
# Lag pairs per axis as (row, column) steps: the fits on the axes use the first; the
# centroid uses all three, its column (row) sums of the 3x3 similarities.
_LAGS = {"x": ((0, 1), (1, 1), (-1, 1)), "y": ((1, 0), (1, 1), (1, -1))}


def _lanczos_weights(shift):
    """(n, 7) weights sampling a row at offsets -3 .. 3 for values at i + shift, |shift| <= 1/2."""
    offsets = np.arange(-LANCZOS_TAPS, LANCZOS_TAPS + 1)
    x = shift[:, None] - offsets[None, :]
    weights = np.sinc(x) * np.sinc(x / LANCZOS_TAPS)
    return weights / weights.sum(axis=1, keepdims=True)


def _shifted_patches(frame, rows, cols, size, shift_rows, shift_cols):
    """Windows of side size + 2 (one pixel round each window of side `size` at (rows, cols))
    of frame sampled at (i + shift_rows, j + shift_cols), float64, shape (n, size + 2, size + 2).

    Positions beyond the frame take its edge pixels."""
    span = np.arange(-_MARGIN, size + _MARGIN)
    at_rows = np.clip(rows[:, None] + span, 0, frame.shape[0] - 1)
    at_cols = np.clip(cols[:, None] + span, 0, frame.shape[1] - 1)
    patch = frame[at_rows[:, :, None], at_cols[:, None, :]].astype(np.float32)
    inner = size + 2
    first = _MARGIN - 1 - LANCZOS_TAPS        # the tap at offset -3 of output pixel -1
    taps = 2 * LANCZOS_TAPS + 1
    weights = _lanczos_weights(shift_rows).astype(np.float32)
    along_rows = sum(weights[:, k, None, None] * patch[:, first + k:first + k + inner, :]
                     for k in range(taps))
    weights = _lanczos_weights(shift_cols).astype(np.float32)
    return sum(weights[:, k, None, None] * along_rows[:, :, first + k:first + k + inner]
               for k in range(taps)).astype(np.float64)


def _window(patch, dr, dc):
    """The window of a (n, size + 2, size + 2) patch stack moved by (dr, dc) px."""
    side = patch.shape[1] - 2
    return patch[:, 1 + dr:1 + dr + side, 1 + dc:1 + dc + side]


def _lag_parts(a, b, lag, score, energy):
    """For lag d and its opposite: the mean similarity of the two, their mean energy E and the
    per-pixel parts, over the patch grid (n, size + 2, size + 2), of -E (s(d) - s(-d)).

    Inside the window the pixels of lag -d are paired as (i + d, i), which cancel those of
    lag d at every pixel of identical windows. Lag -d of the window itself pairs (j, j - d)
    for j in the window: the pairs this leaves out or adds on its edges (particles cut by
    the window's edge, a real part of the error) are parts of the edge pixels.
    """
    a0, b0 = _window(a, 0, 0), _window(b, 0, 0)
    ad, bd = _window(a, *lag), _window(b, *lag)
    back = (-lag[0], -lag[1])
    score_plus, score_minus, score_back = score(a0 - bd), score(ad - b0), score(a0 - _window(b, *back))
    energy_plus = energy(a0) + energy(bd)
    energy_minus = energy(ad) + energy(b0)
    energy_back = energy(a0) + energy(_window(b, *back))
    total_plus, total_back = energy_plus.sum(axis=(1, 2)), energy_back.sum(axis=(1, 2))
    with np.errstate(divide="ignore", invalid="ignore"):
        similarity = 0.5 * ((1.0 - score_plus.sum(axis=(1, 2)) / total_plus)
                            + (1.0 - score_back.sum(axis=(1, 2)) / total_back))
    mismatch = (1.0 - similarity)[:, None, None]
    parts = np.zeros(a.shape)
    _window(parts, 0, 0)[...] = (score_plus - score_minus) - mismatch * (energy_plus - energy_minus)
    # On the window's own lag -d: + the pairs (j, j - d) of window pixels j outside the window
    # moved by d, - the pairs (i + d, i) whose i + d lies outside the window.
    inside = np.zeros((1,) + a.shape[1:], bool)
    _window(inside, 0, 0)[...] = True
    from_inside, to_inside = _window(inside, *back)[0], _window(inside, *lag)[0]
    _window(parts, 0, 0)[...] -= np.where(from_inside, 0.0, score_back - mismatch * energy_back)
    _window(parts, *lag)[...] += np.where(to_inside, 0.0, score_minus - mismatch * energy_minus)
    return similarity, 0.5 * (total_plus + total_back), parts


def _spread(parts, radius):
    """Per window the sum of parts_i parts_j over pixel pairs at most `radius` px apart on each
    axis: the variance of the parts' sum when only such pairs are correlated; at least
    FLOOR times the sum of the squares alone."""
    side = 2 * radius + 1
    near = uniform_filter(parts, size=(1, side, side), mode="constant") * (side * side)
    own = np.einsum("nij,nij->n", parts, parts)
    return np.maximum(np.einsum("nij,nij->n", parts, near), FLOOR * own)


def _axis_uncertainty(a, b, axis, score, energy, subpixel, centre, radius):
    """One standard uncertainty of the fitted displacement along `axis` ('x' or 'y')."""
    lags = _LAGS[axis] if subpixel == "centroid" else _LAGS[axis][:1]
    found = [_lag_parts(a, b, lag, score, energy) for lag in lags]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if subpixel == "centroid":
            # d = sum of (s(d) - s(-d)) over the three lag pairs / sum of (s - min s) over 3x3,
            # the minimum among the symmetric pairs (the other axis's side pair included).
            side_pair = _lag_parts(a, b, _LAGS["y" if axis == "x" else "x"][0], score, energy)[0]
            pairs = np.stack([s for s, _, _ in found] + [side_pair])
            lowest = np.minimum(pairs.min(axis=0), centre)
            total = centre - lowest + 2.0 * (pairs - lowest).sum(axis=0)
            parts = sum(p / (e * total)[:, None, None] for _, e, p in found)
        else:
            similarity, energy_sum, parts = found[0]
            if subpixel == "gauss":
                # d = (L- - L+) / (2 (L- - 2 L0 + L+)), L = ln s: dd/d(s+ - s-) = -1 / (2 D s).
                curvature = 2.0 * (np.log(similarity) - np.log(centre))
                gain = 1.0 / (2.0 * curvature * similarity * energy_sum)
            else:
                curvature = 2.0 * (similarity - centre)
                gain = 1.0 / (2.0 * curvature * energy_sum)
            gain = np.where(curvature < 0, gain, np.nan)
            parts = parts * gain[:, None, None]
        return np.sqrt(_spread(np.nan_to_num(parts, nan=0.0, posinf=0.0, neginf=0.0), radius)
                       ) * np.where(np.isfinite(parts).all(axis=(1, 2)), 1.0, np.nan)


def correlation_statistics(frame_a, frame_b, rows, cols, dy, dx, size, *, method="ssd",
                           subpixel="gauss", radius=RADIUS):
    """One standard uncertainty (px) of each window's fitted displacement (dy, dx).

    Parameters
    ----------
    frame_a, frame_b : ndarray
        The frames the displacements were measured on (for a multi-pass
        analysis, the last pass's deformed frames).
    rows, cols : ndarray of int
        Top-left corners of the windows in frame_a.
    dy, dx : ndarray of float
        The fitted displacement of each window from frame_a to frame_b, in px.
    size : int
        Side of the windows in px.
    method : {'ssd', 'sad'}
        The score the displacements were fitted on.
    subpixel : {'gauss', 'parabolic', 'centroid'}
        The sub-pixel fit used.
    radius : int
        Pixel parts at most this far apart (px, on each axis) are taken as
        correlated.

    Returns
    -------
    (sigma_dx, sigma_dy) : tuple of ndarray of float64
        Along columns and along rows; NaN where the peak has no curvature or
        the displacement is not finite.
    """
    rows = np.asarray(rows, np.intp).ravel()
    cols = np.asarray(cols, np.intp).ravel()
    dy = np.asarray(dy, np.float64).ravel()
    dx = np.asarray(dx, np.float64).ravel()
    finite = np.isfinite(dy) & np.isfinite(dx)
    whole_y = np.rint(np.where(finite, dy, 0.0)).astype(np.intp)
    whole_x = np.rint(np.where(finite, dx, 0.0)).astype(np.intp)
    half_y = 0.5 * np.where(finite, dy - whole_y, 0.0)
    half_x = 0.5 * np.where(finite, dx - whole_x, 0.0)
    if method == "ssd":
        score = energy = np.square
    else:
        score = energy = np.abs
    count = len(rows)
    sigma_x, sigma_y = np.full(count, np.nan), np.full(count, np.nan)
    block = max(1, BLOCK_ELEMENTS // (size + 2 * _MARGIN) ** 2)
    for start in range(0, count, block):
        part = slice(start, start + block)
        # A at i - r/2 and B at i + r/2 (B's window at its whole-pixel match): their match at lag 0.
        a = _shifted_patches(frame_a, rows[part], cols[part], size, -half_y[part], -half_x[part])
        b = _shifted_patches(frame_b, rows[part] + whole_y[part], cols[part] + whole_x[part], size,
                             half_y[part], half_x[part])
        a0, b0 = _window(a, 0, 0), _window(b, 0, 0)
        with np.errstate(divide="ignore", invalid="ignore"):
            centre = 1.0 - score(a0 - b0).sum(axis=(1, 2)) / (energy(a0) + energy(b0)).sum(axis=(1, 2))
        sigma_x[part] = _axis_uncertainty(a, b, "x", score, energy, subpixel, centre, radius)
        sigma_y[part] = _axis_uncertainty(a, b, "y", score, energy, subpixel, centre, radius)
    sigma_x[~finite] = np.nan
    sigma_y[~finite] = np.nan
    return sigma_x, sigma_y


def _keys_cubic(x):
    """Cubic convolution kernel, a = -0.75 (OpenCV's INTER_CUBIC)."""
    x = np.abs(x)
    a = -0.75
    near = ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0
    far = ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a
    return np.where(x <= 1.0, near, np.where(x < 2.0, far, 0.0))


def _lanczos4(x):
    return np.sinc(x) * np.sinc(x / 4.0)


# Resampling kernels of the deformation: (kernel, taps reach on each side of the sample).
_KERNELS = {"cubic": (_keys_cubic, 2), "lanczos": (_lanczos4, 4)}


def _sampled(frame, rows, cols, side, shift_rows, shift_cols, kind):
    """Windows (n, side, side) of frame at corners (rows, cols) sampled at (i + shift_rows,
    j + shift_cols) with the separable kernel `kind` ('cubic' or 'lanczos'), normalised
    weights, edge pixels beyond the frame."""
    kernel, reach = _KERNELS[kind]
    offsets = np.arange(1 - reach, reach + 1)

    def weights_and_first(shift):
        whole = np.floor(shift)
        weights = kernel((shift - whole)[:, None] - offsets[None, :])
        return (weights / weights.sum(axis=1, keepdims=True)).astype(np.float32), whole.astype(np.intp)

    weights_rows, whole_rows = weights_and_first(shift_rows)
    weights_cols, whole_cols = weights_and_first(shift_cols)
    span = np.arange(1 - reach, side + reach)
    at_rows = np.clip((rows + whole_rows)[:, None] + span, 0, frame.shape[0] - 1)
    at_cols = np.clip((cols + whole_cols)[:, None] + span, 0, frame.shape[1] - 1)
    patch = frame[at_rows[:, :, None], at_cols[:, None, :]].astype(np.float32)
    along_rows = sum(weights_rows[:, k, None, None] * patch[:, k:k + side, :]
                     for k in range(len(offsets)))
    return sum(weights_cols[:, k, None, None] * along_rows[:, :, k:k + side]
               for k in range(len(offsets))).astype(np.float64)


def _fit(first, second, method="ssd", subpixel="gauss"):
    """(dy, dx) of second's content from first's, by the analysis's own fit: the similarity
    1 - score / (energies) of first's window (inside a one-pixel rim of the
    (n, size + 2, size + 2) stacks) against second's at the 3x3 whole-pixel lags, then
    the sub-pixel fit `subpixel` round lag 0; NaN where it finds no peak."""
    score = np.square if method == "ssd" else np.abs
    inner = _window(first, 0, 0)
    energy = score(inner).sum(axis=(1, 2))

    def similarity(dr, dc):
        moved = _window(second, dr, dc)
        with np.errstate(divide="ignore", invalid="ignore"):
            return 1.0 - score(inner - moved).sum(axis=(1, 2)) / (energy + score(moved).sum(axis=(1, 2)))

    if subpixel == "centroid":
        plane = np.stack([np.stack([similarity(dr, dc) for dc in (-1, 0, 1)], axis=1)
                          for dr in (-1, 0, 1)], axis=1)
        weight = plane - plane.min(axis=(1, 2), keepdims=True)
        with np.errstate(divide="ignore", invalid="ignore"):
            total = weight.sum(axis=(1, 2))
            return [(weight[:, 2].sum(axis=1) - weight[:, 0].sum(axis=1)) / total,
                    (weight[:, :, 2].sum(axis=1) - weight[:, :, 0].sum(axis=1)) / total]
    centre = similarity(0, 0)
    axes = [(similarity(-1, 0), similarity(1, 0)), (similarity(0, -1), similarity(0, 1))]
    if subpixel == "gauss":
        def log(values):
            return np.log(np.maximum(values, np.finfo(np.float64).tiny))
        centre, axes = log(centre), [(log(lo), log(hi)) for lo, hi in axes]
    found = []
    for lo, hi in axes:
        curvature = lo - 2.0 * centre + hi
        with np.errstate(divide="ignore", invalid="ignore"):
            found.append(np.where(curvature < 0, (lo - hi) / (2.0 * curvature), np.nan))
    return found


def fit_error(frame_a, rows, cols, dy, dx, size, *, method="ssd", subpixel="gauss"):
    """The sub-pixel fit's own error (dx, dy) at each window's measured fraction (peak
    locking): frame A's window against itself moved by the fraction (Lanczos-4), fitted
    as the analysis fits, less the fraction. Zero where the displacement is not finite."""
    rows = np.asarray(rows, np.intp).ravel() - 1
    cols = np.asarray(cols, np.intp).ravel() - 1
    dy = np.asarray(dy, np.float64).ravel()
    dx = np.asarray(dx, np.float64).ravel()
    finite = np.isfinite(dy) & np.isfinite(dx)
    fraction_y = np.where(finite, dy - np.rint(np.where(finite, dy, 0.0)), 0.0)
    fraction_x = np.where(finite, dx - np.rint(np.where(finite, dx, 0.0)), 0.0)
    count = len(rows)
    error_x, error_y = np.zeros(count), np.zeros(count)
    block = max(1, BLOCK_ELEMENTS // (size + 2 * _MARGIN + 4) ** 2)
    for start in range(0, count, block):
        part = slice(start, start + block)
        span = np.arange(size + 2)
        at_rows = np.clip(rows[part, None] + span, 0, frame_a.shape[0] - 1)
        at_cols = np.clip(cols[part, None] + span, 0, frame_a.shape[1] - 1)
        still = frame_a[at_rows[:, :, None], at_cols[:, None, :]].astype(np.float64)
        # Sampled at i - fraction: its content lies `fraction` further on.
        moved = _sampled(frame_a, rows[part], cols[part], size + 2, -fraction_y[part], -fraction_x[part],
                         kind="lanczos")
        fitted_y, fitted_x = _fit(still, moved, method, subpixel)
        error_y[part] = np.nan_to_num(fitted_y - fraction_y[part])
        error_x[part] = np.nan_to_num(fitted_x - fraction_x[part])
    return error_x, error_y


def resampling_error(frame_a, frame_b, rows, cols, size, half_u, half_v, *, interpolation="cubic",
                     method="ssd", subpixel="gauss"):
    """The error (dx, dy) of a symmetric deformation by +-(half_u, half_v) px with the given
    resampler, per window, as the fit sees it: frame A's window sampled at x - half and
    frame B's at x + half, each against the same sampling with a Lanczos-4 reference; B's
    content offset less A's. Zero (to rounding) for 'lanczos' itself.

    rows, cols are the windows' top-left corners in the frames before deformation, the
    half displacements those at the window centres."""
    rows = np.asarray(rows, np.intp).ravel() - 1
    cols = np.asarray(cols, np.intp).ravel() - 1
    half_u = np.asarray(half_u, np.float64).ravel()
    half_v = np.asarray(half_v, np.float64).ravel()
    count = len(rows)
    error_x, error_y = np.zeros(count), np.zeros(count)
    if interpolation == "lanczos":
        return error_x, error_y
    block = max(1, BLOCK_ELEMENTS // (size + 2 * _MARGIN + 4) ** 2)
    for start in range(0, count, block):
        part = slice(start, start + block)
        offsets = []
        for frame, sign in ((frame_a, -1.0), (frame_b, 1.0)):
            shift = (sign * half_v[part], sign * half_u[part])
            used = _sampled(frame, rows[part], cols[part], size + 2, *shift, kind=interpolation)
            exact = _sampled(frame, rows[part], cols[part], size + 2, *shift, kind="lanczos")
            offsets.append(_fit(exact, used, method, subpixel))
        (ay, ax), (by, bx) = offsets
        error_y[part], error_x[part] = by - ay, bx - ax
    return error_x, error_y


def per_vector(frame_a, frame_b, rows, cols, dy, dx, size, *, method="ssd", subpixel="gauss",
               deformed=None, interpolation="cubic", threads=1):
    """One standard uncertainty (sigma_dx, sigma_dy) in px of each window's displacement: the
    correlation statistics of the matched pair, the fit's own error at the measured
    fraction and, after a deformation, its resampler's error, added in quadrature.

    The first seven arguments are those of correlation_statistics (the frames the last
    pass matched). `deformed`, for a deformed pass, is (frame_a, frame_b, rows, cols,
    half_u, half_v) of resampling_error: the frames before deformation, the windows'
    corners in them and the half displacements applied at the window centres. The
    windows are shared among `threads` threads; the result does not depend on their number.
    """
    count = len(np.ravel(rows))
    edges = np.linspace(0, count, max(1, min(int(threads), count)) + 1).astype(int)

    def part(start, stop):
        window = slice(start, stop)
        matched = [np.ravel(values)[window] for values in (rows, cols, dy, dx)]
        terms = [correlation_statistics(frame_a, frame_b, *matched, size, method=method, subpixel=subpixel),
                 fit_error(frame_a, *matched, size, method=method, subpixel=subpixel)]
        if deformed is not None:
            before_a, before_b, *where = deformed
            where = [np.ravel(values)[window] for values in where]
            terms.append(resampling_error(before_a, before_b, where[0], where[1], size, *where[2:],
                                          interpolation=interpolation, method=method,
                                          subpixel=subpixel))
        return [np.sqrt(sum(np.square(term[axis]) for term in terms)) for axis in (0, 1)]

    bounds = list(zip(edges[:-1], edges[1:]))
    if len(bounds) == 1:
        return tuple(part(0, count))
    with ThreadPoolExecutor(len(bounds), thread_name_prefix="pivkit-uncertainty") as pool:
        pieces = list(pool.map(lambda bound: part(*bound), bounds))
    return tuple(np.concatenate([piece[axis] for piece in pieces]) for axis in (0, 1))
