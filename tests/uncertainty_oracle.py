"""The per-vector uncertainty in NumPy, kept as the oracle the engine's (piv/uncertainty.cpp)
is compared with: the algorithm of pivkit.uncertainty (see its description) over all
windows at once. Patches are sampled in float32 like the engine's, with Lanczos-4 and
cubic weights from their formulas in float64 (the engine takes the resampler's float32
weights), the rest in float64."""

import numpy as np
from scipy.ndimage import uniform_filter

RADIUS = 5
FLOOR = 0.25
SAMPLE_WINDOWS = 32
FRACTIONS = np.linspace(-0.5, 0.5, 17)
STEPS = np.arange(16) / 16.0
_LAGS = {"x": ((0, 1), (1, 1), (-1, 1)), "y": ((1, 0), (1, 1), (1, -1))}


def _window(patch, dr, dc):
    """The window of a (n, size + 2, size + 2) patch stack moved by (dr, dc) px."""
    side = patch.shape[1] - 2
    return patch[:, 1 + dr:1 + dr + side, 1 + dc:1 + dc + side]


def _lag_parts(a, b, lag, score, energies):
    """For lag d and its opposite: the mean similarity of the two, their mean energy E and the
    per-pixel parts, over the patch grid (n, size + 2, size + 2), of -E (s(d) - s(-d)).
    `energies` are the pixels' energies of a and b.

    Inside the window the pixels of lag -d are paired as (i + d, i), which cancel those of
    lag d at every pixel of identical windows. Lag -d of the window itself pairs (j, j - d)
    for j in the window: the pairs this leaves out or adds on its edges (particles cut by
    the window's edge, a real part of the error) are parts of the edge pixels.
    """
    back = (-lag[0], -lag[1])
    a0, b0, ad, bd, b_back = (_window(a, 0, 0), _window(b, 0, 0), _window(a, *lag), _window(b, *lag),
                              _window(b, *back))
    (ea, eb) = energies
    ea0, eb0, ead, ebd, eb_back = (_window(ea, 0, 0), _window(eb, 0, 0), _window(ea, *lag),
                                   _window(eb, *lag), _window(eb, *back))
    score_plus, score_minus, score_back = score(a0 - bd), score(ad - b0), score(a0 - b_back)
    total_a = ea0.sum(axis=(1, 2))
    total_plus, total_back = total_a + ebd.sum(axis=(1, 2)), total_a + eb_back.sum(axis=(1, 2))
    with np.errstate(divide="ignore", invalid="ignore"):
        similarity = 0.5 * ((1.0 - score_plus.sum(axis=(1, 2)) / total_plus)
                            + (1.0 - score_back.sum(axis=(1, 2)) / total_back))
    mismatch = (1.0 - similarity)[:, None, None]
    parts = np.zeros(a.shape)
    inner = _window(parts, 0, 0)
    np.subtract(score_plus, score_minus, out=inner)
    inner -= mismatch * ((ea0 + ebd) - (ead + eb0))
    # On the window's own lag -d: + the pairs (j, j - d) of window pixels j outside the window
    # moved by d, - the pairs (i + d, i) whose i + d lies outside the window.
    inside = np.zeros((1,) + a.shape[1:], bool)
    _window(inside, 0, 0)[...] = True
    left_out, added = ~_window(inside, *back)[0], ~_window(inside, *lag)[0]
    mismatch = mismatch[:, :, 0]
    inner[:, left_out] -= score_back[:, left_out] - mismatch * (ea0[:, left_out] + eb_back[:, left_out])
    _window(parts, *lag)[:, added] += score_minus[:, added] - mismatch * (ead[:, added] + eb0[:, added])
    return similarity, 0.5 * (total_plus + total_back), parts


def _scored(score, first, second):
    """score(first - second), in the one new array."""
    difference = np.subtract(first, second)
    return score(difference, out=difference)


def _moved_sums(total, values, lag):
    """Sums over the window moved by lag d and by -d, d one px along an axis, from `total`,
    the sum over the window itself, less the line it leaves and plus the one it enters."""
    side = values.shape[1] - 2
    axis = 1 if lag[0] else 2
    line = [slice(None), slice(1, side + 1), slice(1, side + 1)]

    def at(index):
        line[axis] = index
        return values[tuple(line)].sum(axis=1)

    first, last, before, after = at(1), at(side), at(0), at(side + 1)
    return total - first + after, total - last + before


def _mirrored_parts(a, b, lag, score, energies, gain):
    """The per-pixel parts (as _lag_parts) of the error of the mean of the fit of (a, b) and
    the negated fit of (b, a) along lag d, each direction's parts of -E (s(d) - s(-d)) times
    gain(similarity, energy) of that direction (per window, as _fit_gain).

    phi and psi being even, the inner parts of (b, a) are those of (a, b) negated but for
    the mismatch 1 - s of its own similarity; its edge pairs are a's beyond the window
    where those of (a, b) are b's. So one set of differences serves both directions.
    """
    back = (-lag[0], -lag[1])
    a0, b0, ad, bd = _window(a, 0, 0), _window(b, 0, 0), _window(a, *lag), _window(b, *lag)
    b_back, a_back = _window(b, *back), _window(a, *back)
    (ea, eb) = energies
    ea0, eb0, ead, ebd = _window(ea, 0, 0), _window(eb, 0, 0), _window(ea, *lag), _window(eb, *lag)
    eb_back, ea_back = _window(eb, *back), _window(ea, *back)
    score_plus, score_minus, back_ab, back_ba = (_scored(score, first, second) for first, second in
                                                 ((a0, bd), (ad, b0), (a0, b_back), (b0, a_back)))
    total_a, total_b = ea0.sum(axis=(1, 2)), eb0.sum(axis=(1, 2))
    moved_a, moved_b = (_moved_sums(total, energy, lag) for total, energy in ((total_a, ea), (total_b, eb)))
    totals = [(total_a + moved_b[0], total_a + moved_b[1]), (total_b + moved_a[0], total_b + moved_a[1])]
    sums = [(score_plus.sum(axis=(1, 2)), back_ab.sum(axis=(1, 2))),
            (score_minus.sum(axis=(1, 2)), back_ba.sum(axis=(1, 2)))]
    weights, mismatches = [], []
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for (plus, minus), (total_plus, total_back) in zip(sums, totals):
            similarity = 0.5 * ((1.0 - plus / total_plus) + (1.0 - minus / total_back))
            weights.append(0.5 * gain(similarity, 0.5 * (total_plus + total_back)))
            mismatches.append(1.0 - similarity)
        (w_ab, w_ba), (m_ab, m_ba) = weights, mismatches
        parts = np.zeros(a.shape)
        inner = _window(parts, 0, 0)
        np.subtract(score_plus, score_minus, out=inner)
        inner *= (w_ab + w_ba)[:, None, None]
        energy_change = np.add(ea0, ebd)
        energy_change -= ead
        energy_change -= eb0
        energy_change *= (w_ab * m_ab + w_ba * m_ba)[:, None, None]
        inner -= energy_change
        # The lines of the window that its move by -d leaves out, and by d adds (d on one axis).
        axis, sign = (1, lag[0]) if lag[0] else (2, lag[1])
        side = a.shape[1] - 2
        left_out, added = [slice(None)] * 3, [slice(None)] * 3
        left_out[axis], added[axis] = (0, side - 1) if sign > 0 else (side - 1, 0)
        left_out, added = tuple(left_out), tuple(added)
        w_ab, w_ba, m_ab, m_ba = (value[:, None] for value in (w_ab, w_ba, m_ab, m_ba))
        inner[left_out] -= w_ab * (back_ab[left_out] - m_ab * (ea0[left_out] + eb_back[left_out]))
        inner[left_out] += w_ba * (back_ba[left_out] - m_ba * (eb0[left_out] + ea_back[left_out]))
        moved = _window(parts, *lag)
        moved[added] += w_ab * (score_minus[added] - m_ab * (ead[added] + eb0[added]))
        moved[added] -= w_ba * (score_plus[added] - m_ba * (ebd[added] + ea0[added]))
    return parts


def _fit_gain(subpixel, centre):
    """gain(similarity, energy): per window the derivative of the fit 'gauss' or 'parabolic'
    with respect to -E (s(d) - s(-d)) at the symmetric peak; NaN without curvature."""
    def gain(similarity, energy_sum):
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            if subpixel == "gauss":
                # d = (L- - L+) / (2 (L- - 2 L0 + L+)), L = ln s: dd/d(s+ - s-) = -1 / (2 D s).
                curvature = 2.0 * (np.log(similarity) - np.log(centre))
                found = 1.0 / (2.0 * curvature * similarity * energy_sum)
            else:
                curvature = 2.0 * (similarity - centre)
                found = 1.0 / (2.0 * curvature * energy_sum)
            return np.where(curvature < 0, found, np.nan)
    return gain


def _spread(parts, radius):
    """Per window the sum of parts_i parts_j over pixel pairs at most `radius` px apart on each
    axis: the variance of the parts' sum when only such pairs are correlated; at least
    FLOOR times the sum of the squares alone."""
    side = 2 * radius + 1
    near = uniform_filter(parts, size=(1, side, side), mode="constant") * (side * side)
    own = np.einsum("nij,nij->n", parts, parts)
    return np.maximum(np.einsum("nij,nij->n", parts, near), FLOOR * own)


def _displacement_parts(a, b, axis, score, energies, subpixel, centre):
    """Per-pixel parts (n, size + 2, size + 2) of the error of the displacement of b's
    content from a's along `axis` ('x' or 'y'), as the sub-pixel fit `subpixel` finds it
    from the similarities round the symmetric peak: the parts of the asymmetry times the
    fit's derivative. NaN (whole windows) where the peak has no curvature."""
    lags = _LAGS[axis] if subpixel == "centroid" else _LAGS[axis][:1]
    found = [_lag_parts(a, b, lag, score, energies) for lag in lags]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if subpixel == "centroid":
            # d = sum of (s(d) - s(-d)) over the three lag pairs / sum of (s - min s) over 3x3,
            # the minimum among the symmetric pairs (the other axis's side pair included).
            side_pair = _lag_parts(a, b, _LAGS["y" if axis == "x" else "x"][0], score, energies)[0]
            pairs = np.stack([s for s, _, _ in found] + [side_pair])
            lowest = np.minimum(pairs.min(axis=0), centre)
            total = centre - lowest + 2.0 * (pairs - lowest).sum(axis=0)
            return sum(p / (e * total)[:, None, None] for _, e, p in found)
        similarity, energy_sum, parts = found[0]
        return parts * _fit_gain(subpixel, centre)(similarity, energy_sum)[:, None, None]


def _axis_uncertainty(a, b, axis, score, energies, subpixel, centre, radius, symmetric):
    """One standard uncertainty of the fitted displacement along `axis` ('x' or 'y'); with
    `symmetric`, of the mean of the fit of (a, b) and the negated fit of (b, a)."""
    # The mean's error is the mean of the two fits' errors, pixel by pixel. Inside the window
    # the parts of (b, a) are nearly those of (a, b) negated (phi and psi are even), so they
    # stay; on the window's edges each direction leaves out or adds other pixels (a's beyond
    # the window in one, b's in the other), which the mean halves and pairs.
    if symmetric and subpixel != "centroid":
        parts = _mirrored_parts(a, b, _LAGS[axis][0], score, energies, _fit_gain(subpixel, centre))
    elif symmetric:
        with np.errstate(invalid="ignore"):
            parts = 0.5 * (_displacement_parts(a, b, axis, score, energies, subpixel, centre)
                           - _displacement_parts(b, a, axis, score, energies[::-1], subpixel, centre))
    else:
        parts = _displacement_parts(a, b, axis, score, energies, subpixel, centre)
    finite = np.isfinite(parts).all(axis=(1, 2))
    return np.sqrt(_spread(np.nan_to_num(parts, nan=0.0, posinf=0.0, neginf=0.0), radius)
                   ) * np.where(finite, 1.0, np.nan)


def correlation_statistics(frame_a, frame_b, rows, cols, dy, dx, size, *, method="ssd",
                           subpixel="gauss", radius=RADIUS, symmetric=False):
    """(sigma_dx, sigma_dy) of each window, as pivkit.uncertainty.correlation_statistics."""
    rows, cols = np.asarray(rows, np.intp).ravel(), np.asarray(cols, np.intp).ravel()
    dy, dx = np.asarray(dy, np.float64).ravel(), np.asarray(dx, np.float64).ravel()
    finite = np.isfinite(dy) & np.isfinite(dx)
    whole_y = np.rint(np.where(finite, dy, 0.0)).astype(np.intp)
    whole_x = np.rint(np.where(finite, dx, 0.0)).astype(np.intp)
    half_y = 0.5 * np.where(finite, dy - whole_y, 0.0)
    half_x = 0.5 * np.where(finite, dx - whole_x, 0.0)
    score = energy = np.square if method == "ssd" else np.abs
    if not len(rows):
        return np.zeros(0), np.zeros(0)
    # A at i - r/2 and B at i + r/2 (B's window at its whole-pixel match): their match at lag 0.
    a = _sampled(frame_a, rows - 1, cols - 1, size + 2, -half_y, -half_x, kind="lanczos")
    b = _sampled(frame_b, rows + whole_y - 1, cols + whole_x - 1, size + 2, half_y, half_x, kind="lanczos")
    a0, b0 = _window(a, 0, 0), _window(b, 0, 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        centre = 1.0 - score(a0 - b0).sum(axis=(1, 2)) / (energy(a0) + energy(b0)).sum(axis=(1, 2))
    energies = (energy(a), energy(b))
    sigmas = [_axis_uncertainty(a, b, axis, score, energies, subpixel, centre, radius, symmetric)
              for axis in ("x", "y")]
    for sigma in sigmas:
        sigma[~finite] = np.nan
    return tuple(sigmas)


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


def _sample_windows(count):
    """Indices of up to SAMPLE_WINDOWS windows spread evenly among `count` windows."""
    return np.unique(np.linspace(0, count - 1, min(count, SAMPLE_WINDOWS)).astype(int))


def fit_error(frame_a, rows, cols, dy, dx, size, *, method="ssd", subpixel="gauss"):
    """The sub-pixel fit's own error (dx, dy) at each window's measured fraction (peak
    locking). Its curve over fractions in -1/2 .. 1/2 (steps of 1/16, linear between)
    is measured on this frame: windows spread over it against themselves moved by each
    fraction on both axes (Lanczos-4), fitted as the analysis fits, the mean fit less
    the fraction; each window takes the curve at its own fraction. Zero where the
    displacement is not finite."""
    rows = np.asarray(rows, np.intp).ravel()
    cols = np.asarray(cols, np.intp).ravel()
    dy = np.asarray(dy, np.float64).ravel()
    dx = np.asarray(dx, np.float64).ravel()
    if not len(rows):
        return np.zeros(0), np.zeros(0)
    finite = np.isfinite(dy) & np.isfinite(dx)
    fraction_y = np.where(finite, dy - np.rint(np.where(finite, dy, 0.0)), 0.0)
    fraction_x = np.where(finite, dx - np.rint(np.where(finite, dx, 0.0)), 0.0)
    chosen = _sample_windows(len(rows))
    top, left = np.repeat(rows[chosen] - 1, len(FRACTIONS)), np.repeat(cols[chosen] - 1, len(FRACTIONS))
    fractions = np.tile(FRACTIONS, len(chosen))
    span = np.arange(size + 2)
    at_rows = np.clip(top[:, None] + span, 0, frame_a.shape[0] - 1)
    at_cols = np.clip(left[:, None] + span, 0, frame_a.shape[1] - 1)
    still = frame_a[at_rows[:, :, None], at_cols[:, None, :]].astype(np.float64)
    # Sampled at i - fraction: its content lies `fraction` further on.
    moved = _sampled(frame_a, top, left, size + 2, -fractions, -fractions, kind="lanczos")
    with np.errstate(invalid="ignore"):
        curves = [np.nan_to_num(_mean_per_step(fitted - fractions, len(chosen)))
                  for fitted in _fit(still, moved, method, subpixel)]
    return (np.where(finite, np.interp(fraction_x, FRACTIONS, curves[1]), 0.0),
            np.where(finite, np.interp(fraction_y, FRACTIONS, curves[0]), 0.0))


def _mean_per_step(values, windows):
    """Mean over windows of values laid out window by window, step by step; NaN ignored."""
    values = values.reshape(windows, -1)
    found = np.isfinite(values)
    return np.where(found, values, 0.0).sum(axis=0) / np.maximum(found.sum(axis=0), 1)


def resampling_error(frame_a, frame_b, rows, cols, size, half_u, half_v, *, interpolation="cubic",
                     method="ssd", subpixel="gauss"):
    """The error (dx, dy) of a symmetric deformation by +-(half_u, half_v) px with the given
    resampler, per window, as the fit sees it: B's content offset less A's, A sampled at
    x - half and B at x + half. Each frame's offset over sampling fractions t (steps of
    1/16, linear between, periodic) is measured on windows spread over it: sampled at
    x + t on both axes with the resampler, fitted against a Lanczos-4 sampling, the mean
    over the windows. Zero for 'lanczos' itself and for the B-splines, which
    reproduce intensity ramps: their offsets are a few thousandths of a px,
    below the other terms; cubic convolution's, measured so, are not.

    rows, cols are the windows' top-left corners in the frames before deformation, the
    half displacements those at the window centres."""
    rows = np.asarray(rows, np.intp).ravel()
    cols = np.asarray(cols, np.intp).ravel()
    half_u = np.broadcast_to(np.asarray(half_u, np.float64).ravel(), rows.shape)
    half_v = np.broadcast_to(np.asarray(half_v, np.float64).ravel(), rows.shape)
    count = len(rows)
    if interpolation not in _KERNELS or interpolation == "lanczos" or not count:
        return np.zeros(count), np.zeros(count)
    chosen = _sample_windows(count)
    top, left = np.repeat(rows[chosen] - 1, len(STEPS)), np.repeat(cols[chosen] - 1, len(STEPS))
    steps = np.tile(STEPS, len(chosen))
    offsets = []
    for frame, sign in ((frame_a, -1.0), (frame_b, 1.0)):
        used = _sampled(frame, top, left, size + 2, steps, steps, kind=interpolation)
        exact = _sampled(frame, top, left, size + 2, steps, steps, kind="lanczos")
        curves = [np.nan_to_num(_mean_per_step(found, len(chosen)))
                  for found in _fit(exact, used, method, subpixel)]
        offsets.append([np.interp(sign * half, STEPS, curve, period=1.0)
                        for half, curve in zip((half_v, half_u), curves)])
    (ay, ax), (by, bx) = offsets
    return bx - ax, by - ay


def per_vector(frame_a, frame_b, rows, cols, dy, dx, size, *, method="ssd", subpixel="gauss",
               deformed=None, interpolation="cubic", symmetric=False, reach=None):
    """One standard uncertainty (sigma_dx, sigma_dy) in px of each window's displacement: the
    correlation statistics of the matched pair, the fit's own error at the measured
    fraction and, after a deformation, its resampler's error, added in quadrature.

    The first seven arguments are those of correlation_statistics (the frames the last
    pass matched). `deformed`, for a deformed pass, is (frame_a, frame_b, rows, cols,
    half_u, half_v) of resampling_error: the frames before deformation, the windows'
    corners in them and the half displacements applied at the window centres.
    `symmetric`: the displacements are the mean of the fit of (A, B) and the negated fit
    of (B, A), as the deformed passes report them (see correlation_statistics).
    `reach`: the last pass searched +-reach px; no uncertainty exceeds reach / sqrt(3) (an
    error spread evenly over that span), and a statistics term that is not finite (no
    curvature) or beyond it counts as that bound.
    """
    statistics = correlation_statistics(frame_a, frame_b, rows, cols, dy, dx, size, method=method,
                                        subpixel=subpixel, symmetric=symmetric)
    bound = np.inf if reach is None else reach / np.sqrt(3.0)
    if reach is not None:
        statistics = tuple(np.where(np.isfinite(s) & (np.abs(s) < bound), s, bound) for s in statistics)
    if deformed is not None:   # the deformed passes' scale and floor (piv/uncertainty.h)
        statistics = tuple(np.sqrt(np.square(s) * 1.2 ** 2 + 0.0025 ** 2) for s in statistics)
    terms = [statistics,
             fit_error(frame_a, rows, cols, dy, dx, size, method=method, subpixel=subpixel)]
    if deformed is not None:
        terms.append(resampling_error(*deformed[:4], size, *deformed[4:], interpolation=interpolation,
                                      method=method, subpixel=subpixel))
    return tuple(np.sqrt(np.minimum(sum(np.square(term[axis]) for term in terms), bound ** 2)) for axis in (0, 1))
