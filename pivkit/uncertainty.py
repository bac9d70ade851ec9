"""One standard uncertainty per vector: correlation statistics (Wieneke 2015) and the
errors of the fit and of the deformation's resampler.

Wieneke, "PIV uncertainty quantification from correlation statistics", Meas.
Sci. Technol. 26 (2015) 074002. Once a window pair is matched (deformed and
shifted so that its residual displacement is zero), a perfect pair would give
a similarity peak symmetric about zero. Noise, particles lost out of plane,
unresolved gradients and particles cut by the window's edge make the two
images differ, and every pixel then adds its own part to the peak's
asymmetry. The sum of those parts over the window is zero at the fitted
displacement, but their scatter shows how far the sum, and with it the fitted
peak, could have strayed.

Applied here to the similarity the analysis fits::

    s(d) = 1 - Q(d) / E(d)

Q being the SSD or SAD of window and block at lag d, E their energies. Per window:

1. The two windows are shifted by -+ half the fitted residual (Lanczos-4,
   separable, the deformation resampler's own weights) so their match lies at
   lag 0. Residuals are taken modulo whole pixels, so each frame moves by at
   most 1/4 px.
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

The deformed passes report the mean of the fit of (A, B) and the negated fit
of (B, A) on the same frames. Its error is the mean of the two fits' errors,
so each pixel's part (carried through its own direction's fit) is the mean of
its parts in the two, taken before the variance of step 3. Inside the window
the two agree (phi and psi are even: the parts of (B, A) are those of (A, B)
negated); on its edges one direction takes in A's pixels beyond the window
where the other takes in B's, and the mean halves and pairs them, as it
halves the edge error of the fit itself.

Two errors no statistic of the matched pair can show are added in quadrature,
each a curve over the sub-pixel fraction measured once per frame on
SAMPLE_WINDOWS windows spread over it and read at each window's own fraction:

- the fit's own error (peak locking): windows against themselves moved by a
  known fraction, fitted as the analysis fits (fit_error);
- the deformation resampler's error: cubic convolution moves image content by
  a few hundredths of a px depending on the fraction, the same way in both
  deformed frames, which then still match (resampling_error, against a
  Lanczos-4 sampling); zero for the B-splines and Lanczos, which reproduce
  ramps.

After a deformed pass the correlation statistics are scaled by
DEFORMED_STATISTICS_SCALE and DEFORMED_FLOOR px is added in quadrature: on
two generators and every flow family of bench/bench_uncertainty.py they fell
short of the actual scatter by about a fifth, and the matched pair cannot show
what both resampled frames share. No uncertainty exceeds reach / sqrt(3), the
last pass having found its residual within +-reach px (2 px after a deformed
pass, twice the search in one pass); a statistics term that is not finite (a
peak without curvature, as in windows of 2 to 4 px) counts as that bound.

All of it runs in the native engine (piv/uncertainty.cpp), window by window
over its thread pool with the interpreter lock released: the same bits for
any thread count, and Ctrl-C stops it (KeyboardInterrupt). pivkit.analyze
computes it there, inside the analysis, when asked for ``uncertainty=True``;
the functions here run its steps on frames and windows of one's own. Frames
are 2-D; uint8, uint16 and float64 are read as they are, other types as
float64. Beyond a frame its edge pixels are repeated.
"""

import numpy as np

from . import _engine
from ._cores import usable_cores

# The engine's constants (piv/uncertainty.h), for reference: changing them here changes nothing.
RADIUS = 5              # px: pixel parts up to this far apart on each axis are taken as correlated
# The fit's and the resampler's error curves: measured on this many windows of a frame,
# at these fractions of a pixel.
SAMPLE_WINDOWS = 32
DEFORMED_STATISTICS_SCALE = _engine.DEFORMED_STATISTICS_SCALE   # the deformed passes' statistics scaled by this
DEFORMED_FLOOR = _engine.DEFORMED_FLOOR                         # px, and this added in quadrature
FRACTIONS = np.linspace(-0.5, 0.5, 17)
STEPS = np.arange(16) / 16.0


def _frame(frame, name):
    frame = np.asarray(frame)
    if frame.ndim != 2:
        raise ValueError("%s must be 2-D, got %d dimensions" % (name, frame.ndim))
    if frame.dtype not in (np.uint8, np.uint16, np.float64) or not frame.dtype.isnative:
        frame = frame.astype(np.float64)
    return frame


def _per_window(values):
    return np.ascontiguousarray(np.asarray(values, np.float64).ravel())


def _corners(rows, cols):
    rows = np.asarray(rows).ravel()
    cols = np.asarray(cols).ravel()
    for corner, name in ((rows, "rows"), (cols, "cols")):
        if corner.size and not np.issubdtype(corner.dtype, np.integer):
            raise TypeError("%s must be integers, got %s" % (name, corner.dtype))
    return rows.astype(np.int64), cols.astype(np.int64)


def _code(name, names, what):
    """The engine's code of a choice by name."""
    if name not in names:
        raise ValueError("%s must be one of %s, got %r" % (what, names, name))
    return names.index(name)


def _fit_codes(method, subpixel):
    return _code(method, _engine.METHODS, "method"), _code(subpixel, _engine.SUBPIXEL, "subpixel")


def _threads(threads):
    return usable_cores() if threads is None else max(1, int(threads))


def correlation_statistics(frame_a, frame_b, rows, cols, dy, dx, size, *, method="ssd",
                           subpixel="gauss", radius=RADIUS, symmetric=False, threads=None):
    """One standard uncertainty (px) of each window's fitted displacement (dy, dx).

    Parameters
    ----------
    frame_a, frame_b : ndarray
        The frames the displacements were measured on (for a multi-pass
        analysis, the last pass's deformed frames).
    rows, cols : ndarray of int
        Top-left corners of the windows in frame_a, within +-2**30 px.
    dy, dx : ndarray of float
        The fitted displacement of each window from frame_a to frame_b, in px.
    size : int
        Side of the windows in px (2 .. 16384).
    method : {'ssd', 'sad'}
        The score the displacements were fitted on.
    subpixel : {'gauss', 'parabolic', 'centroid'}
        The sub-pixel fit used.
    radius : int
        Pixel parts at most this far apart (px, on each axis, 0 .. 64) are
        taken as correlated.
    symmetric : bool
        The displacements are the mean of the fit of (A, B) and the negated
        fit of (B, A) on the same frames (the deformed passes): each pixel's
        part is the mean of its parts in the two fits.
    threads : int, optional
        Cores to use; by default all this process may use. The result does not
        depend on it.

    Returns
    -------
    (sigma_dx, sigma_dy) : tuple of ndarray of float64
        Along columns and along rows; NaN where the peak has no curvature or
        the displacement is not finite (or beyond +-2**30 px).
    """
    rows, cols = _corners(rows, cols)
    return _engine._correlation_statistics(
        _frame(frame_a, "frame_a"), _frame(frame_b, "frame_b"), rows, cols, _per_window(dy),
        _per_window(dx), int(size), *_fit_codes(method, subpixel), int(radius), bool(symmetric),
        _threads(threads))


def fit_error(frame_a, rows, cols, dy, dx, size, *, method="ssd", subpixel="gauss", threads=None):
    """The sub-pixel fit's own error (dx, dy) at each window's measured fraction (peak
    locking). Its curve over fractions in -1/2 .. 1/2 (steps of 1/16, linear between)
    is measured on this frame: SAMPLE_WINDOWS windows spread over it against themselves
    moved by each fraction on both axes (Lanczos-4), fitted as the analysis fits, the
    mean fit less the fraction; each window takes the curve at its own fraction. Zero
    where the displacement is not finite. Arguments as correlation_statistics's."""
    rows, cols = _corners(rows, cols)
    return _engine._fit_error(_frame(frame_a, "frame_a"), rows, cols, _per_window(dy),
                              _per_window(dx), int(size), *_fit_codes(method, subpixel), _threads(threads))


def resampling_error(frame_a, frame_b, rows, cols, size, half_u, half_v, *, interpolation="cubic",
                     method="ssd", subpixel="gauss", threads=None):
    """The error (dx, dy) of a symmetric deformation by +-(half_u, half_v) px with the given
    resampler, per window, as the fit sees it: B's content offset less A's, A sampled at
    x - half and B at x + half. Each frame's offset over sampling fractions t (steps of
    1/16, linear between, periodic) is measured on SAMPLE_WINDOWS windows spread over
    it: sampled at x + t on both axes with the resampler, fitted against a Lanczos-4
    sampling, the mean over the windows. Zero for 'lanczos' itself and for the
    B-splines ('bspline', 'bspline3'), which reproduce intensity ramps: their offsets
    are a few thousandths of a px, below the other terms; cubic convolution's,
    measured so, are not.

    rows, cols are the windows' top-left corners in the frames before deformation, the
    half displacements (one per window, or one for all) those at the window centres."""
    rows, cols = _corners(rows, cols)
    half_u = np.broadcast_to(np.asarray(half_u, np.float64).ravel(), rows.shape)
    half_v = np.broadcast_to(np.asarray(half_v, np.float64).ravel(), rows.shape)
    return _engine._resampling_error(_frame(frame_a, "frame_a"), _frame(frame_b, "frame_b"), rows, cols,
                                     int(size), _per_window(half_u), _per_window(half_v),
                                     _code(interpolation, _engine.INTERPOLATIONS, "interpolation"),
                                     *_fit_codes(method, subpixel), _threads(threads))


def per_vector(frame_a, frame_b, rows, cols, dy, dx, size, *, method="ssd", subpixel="gauss",
               deformed=None, interpolation="cubic", symmetric=False, reach=None, threads=None):
    """One standard uncertainty (sigma_dx, sigma_dy) in px of each window's displacement: the
    correlation statistics of the matched pair, the fit's own error at the measured
    fraction and, after a deformation, its resampler's error, added in quadrature (as
    pivkit.analyze(..., uncertainty=True) adds them).

    The first seven arguments are those of correlation_statistics (the frames the last
    pass matched). `deformed`, for a deformed pass, is (frame_a, frame_b, rows, cols,
    half_u, half_v) of resampling_error: the frames before deformation, the windows'
    corners in them and the half displacements applied at the window centres.
    `symmetric`: the displacements are the mean of the fit of (A, B) and the negated fit
    of (B, A), as the deformed passes report them (see correlation_statistics); after a
    deformed pass the statistics are scaled by DEFORMED_STATISTICS_SCALE and
    DEFORMED_FLOOR px is added in quadrature (what both resampled frames share, which
    their statistics cannot show). `reach`: the last pass searched +-reach px; no
    uncertainty exceeds reach / sqrt(3) (an error spread evenly over that span), and a
    statistics term that is not finite (a peak without curvature, in windows of a few px)
    or beyond it counts as that bound.
    """
    statistics = correlation_statistics(frame_a, frame_b, rows, cols, dy, dx, size, method=method,
                                        subpixel=subpixel, symmetric=symmetric, threads=threads)
    bound = np.inf if reach is None else reach / np.sqrt(3.0)
    if reach is not None:
        statistics = tuple(np.where(np.isfinite(s) & (np.abs(s) < bound), s, bound) for s in statistics)
    if deformed is not None:
        statistics = tuple(np.sqrt(np.square(s) * DEFORMED_STATISTICS_SCALE ** 2 + DEFORMED_FLOOR ** 2)
                           for s in statistics)
    terms = [statistics,
             fit_error(frame_a, rows, cols, dy, dx, size, method=method, subpixel=subpixel,
                       threads=threads)]
    if deformed is not None:
        terms.append(resampling_error(*deformed[:4], size, *deformed[4:], interpolation=interpolation,
                                      method=method, subpixel=subpixel, threads=threads))
    return tuple(np.sqrt(np.minimum(sum(np.square(term[axis]) for term in terms), bound ** 2)) for axis in (0, 1))
