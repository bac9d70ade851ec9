"""Multi-pass PIV of one frame pair: correlation, sub-pixel fits, deformation, validation.

analyze() checks its arguments, prepares the frames and finds the masked and
no-signal windows here; the passes run in the native engine (pivkit._engine,
piv/passes.cpp, over the stages of piv/engine.h) with the interpreter lock
released for the whole pair.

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

import threading

import cv2
import numpy as np

from . import _engine
from . import preprocess as prep
from . import units
from ._field import VectorField
from ._cores import usable_cores
from ._settings import WIDENING, AnalysisSettings

# The engine's constants (piv/engine.h), read from it.
LATER_SEARCH = _engine.LATER_SEARCH                   # px searched round the predictor after pass 1
PEAK_RATIO_THRESHOLD = _engine.PEAK_RATIO_THRESHOLD   # pass-1 peak ratios below this: invalid
PEAK_EXCLUSION = _engine.PEAK_EXCLUSION               # the second peak lies outside this +-px square
MASK_FRACTION = 0.5       # windows with more than this share of masked pixels are masked
# Float frames beyond this are refused: the sums of squares over a window, in float32 where
# the no-signal test takes them, would overflow (3.4e38), every vector then replaced by 0.
LARGEST_GREY = 1e15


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
    largest = float(np.max(np.abs(frame))) if frame.size else 0.0
    if largest > LARGEST_GREY:
        raise ValueError("%s has grey levels up to %g, beyond the %g whose squares the scores "
                         "and the no-signal test (float32) sum without overflow: scale the frames"
                         % (name, largest, LARGEST_GREY))
    return frame


def grid_axis(length, window, step):
    """Top-left corners along one axis of windows that fit, the grid centred in the frame."""
    count = (length - window) // step + 1
    first = (length - window - (count - 1) * step) // 2
    return first + step * np.arange(count)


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


def _box(table, rows, cols, height, width):
    return (table[rows + height, cols + width] - table[rows, cols + width]
            - table[rows + height, cols] + table[rows, cols])


def _later_span(starts, last, sizes):
    """(first, stop) along one axis of the pixels the later passes read: windows of the given
    sizes centred on the final windows starting at `starts` (of side `last`), and
    +-LATER_SEARCH px round them."""
    if not sizes:
        return 0, 0
    shifts = [(last - size) // 2 for size in sizes]
    return (starts[0] + min(shifts) - LATER_SEARCH,
            starts[-1] + max(shift + size for shift, size in zip(shifts, sizes)) + LATER_SEARCH)


def analyze(frame_a, frame_b, *, settings=None, window=None, step=None, search=None, passes=None,
            method=None, mask=None, subpixel=None, validate=None, interpolation=None, threads=None,
            preprocess=None, background=None, no_signal=None, uncertainty=False,
            scale=None, dt=None, median_size=None, median_threshold=None, median_epsilon=None,
            fit_threshold=None, peak_ratio=None, u_limits=None, v_limits=None, max_speed=None,
            smooth=None, fill_holes=None, replacement=None):
    """The displacement field from `frame_a` to `frame_b`.

    Parameters
    ----------
    frame_a, frame_b : array_like
        2-D images of one shape: uint8, uint16 or float (other float types are
        taken as float64; frames of different types are both taken as float64).
    settings : AnalysisSettings, optional
        The analysis settings as one object; without it, they are built from
        `window`, `step`, `search`, `passes`, `method`, `subpixel`, `validate`,
        `interpolation` and the validation's choices (those left out take the
        defaults below), which cannot be given with it.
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
        half masked are marked `masked` and get u = v = NaN, the others it
        cuts are scored on their fluid pixels alone (those 2 px clear of it,
        centred on the window's centre where enough are).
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
    median_size, median_threshold, median_epsilon, fit_threshold, peak_ratio : optional
        The validation's tests: the median test's neighbourhood (3, 5, or the
        default (3, 5): an outlier of both), threshold (default 2) and epsilon
        (px, default 0.1); the residual test against the 5x5 neighbours' local
        quadratic fit (threshold, default 2.5; 0 for none); the first pass's
        peak-ratio threshold (default 1.2). See AnalysisSettings.
    u_limits, v_limits : (float, float), optional
        (min, max) of u and of v in px; vectors beyond fail validation.
    max_speed : float, optional
        Vectors longer than this (px) fail validation.
    smooth : bool, optional
        Low-pass the last pass's field 3x3 over the active windows (default off).
    fill_holes : bool, optional
        No-signal windows get the value filled from their neighbours (flagged
        replaced as well as no_signal) in place of NaN (default off).
    replacement : {'fit', 'mean'}, optional
        Rejected vectors whose valid 5x5 neighbours determine a quadratic
        round them take its centre value ('fit', the default), the others the
        mean of their valid 3x3 neighbours; 'mean' for the mean everywhere.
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
        like masked windows (default True; recorded in the settings).
    uncertainty : bool, optional
        Estimate ``u_uncertainty`` and ``v_uncertainty`` (see
        :mod:`pivkit.uncertainty`), in the native engine on the last pass's matched
        windows; False (default) leaves them NaN. A three-pass analysis of a 512 or
        1024 px square pair takes about 1.5 times as long with it as without it (one
        core).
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
        if frame_a.dtype.kind == frame_b.dtype.kind == "u":
            # 8 and 16 bits scored together: one frame's grey levels 257 times the other's.
            raise ValueError("frames of different bit depths (frame_a %s, frame_b %s): give both "
                             "at one depth, e.g. frame.astype(np.uint16) * 257 for the 8-bit one"
                             % (frame_a.dtype, frame_b.dtype))
        frame_a, frame_b = frame_a.astype(np.float64), frame_b.astype(np.float64)
    chosen = AnalysisSettings.chosen(settings, window=window, step=step, search=search, passes=passes,
                                     method=method, subpixel=subpixel, validate=validate,
                                     interpolation=interpolation, median_size=median_size,
                                     median_threshold=median_threshold, median_epsilon=median_epsilon,
                                     fit_threshold=fit_threshold, peak_ratio=peak_ratio, u_limits=u_limits,
                                     v_limits=v_limits, max_speed=max_speed, smooth=smooth,
                                     fill_holes=fill_holes, replacement=replacement, no_signal=no_signal)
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
    if chosen.no_signal:
        dark = grid.no_signal(raw_a)
    inactive = masked | dark

    u, v, ratio, valid, replaced, sigmas = _engine_passes(
        frame_a, frame_b, grid, chosen, threads, inactive, uncertainty)
    # No-signal windows kept a filled predictor for the deformation; they report none
    # (or, filling holes, that value: the engine flags them replaced).
    if not chosen.fill_holes:
        u[dark] = np.nan
        v[dark] = np.nan

    u_uncertainty, v_uncertainty = sigmas if uncertainty else (np.full(shape, np.nan),) * 2
    recorded = dict(chosen.as_dict(), **prep.described(config, given_background=backgrounds is not None))
    return grid.field(u, v, ratio, valid, replaced, dark, recorded, scale, dt,
                      u_uncertainty=u_uncertainty, v_uncertainty=v_uncertainty)


def _engine_passes(frame_a, frame_b, grid, chosen, threads, inactive, uncertainty):
    """The passes in the native engine, with the interpreter lock released: (u, v, peak ratio,
    valid, replaced) on the grid and, with `uncertainty`, (u_uncertainty, v_uncertainty) from
    the last pass's matched windows, NaN where not valid (else None)."""
    (top, bottom), (left, right) = grid.box
    out = _engine.analyze_pair(
        frame_a, frame_b, threads=threads, row0=grid.grid_rows[:, 0].tolist(),
        col0=grid.grid_cols[0].tolist(), pad=grid.pad, box=(top, bottom, left, right),
        masked=grid.masked, inactive=inactive, uncertainty=bool(uncertainty), solid=grid.solid,
        **chosen.engine_arguments())
    sigmas = (out["u_uncertainty"], out["v_uncertainty"]) if uncertainty else None
    return out["u"], out["v"], out["peak_ratio"], out["valid"], out["replaced"], sigmas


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
        self.solid = None          # the pixel mask, where it masks any pixel: the windows it cuts are scored on the rest
        if mask is not None:
            mask = np.asarray(mask, bool)
            if mask.shape != tuple(shape):
                raise ValueError("mask of shape %s for frames of shape %s" % (mask.shape, tuple(shape)))
            table = np.zeros((height + 1, width + 1), np.int64)
            np.cumsum(np.cumsum(mask, axis=0), axis=1, out=table[1:, 1:])
            inside = _box(table, self.grid_rows.ravel(), self.grid_cols.ravel(), last, last)
            self.masked = (inside > MASK_FRACTION * last * last).reshape(self.shape)
            if mask.any():
                self.solid = mask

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
        """The VectorField of these grid values; masked windows, which the passes hold at 0
        for the deformation, report NaN, and so does the peak ratio of masked and no-signal
        windows: nothing was measured there."""
        x, y = np.meshgrid(self.xc, self.yc)
        u, v = np.where(self.masked, np.nan, u), np.where(self.masked, np.nan, v)
        ratio = np.where(self.masked | dark, np.nan, ratio)
        return VectorField(x=x, y=y, u=u, v=v, peak_ratio=ratio, valid=valid, replaced=replaced,
                           masked=self.masked, no_signal=dark, settings=settings, scale=scale,
                           dt=dt, **more)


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
