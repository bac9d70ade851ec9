"""Pre-processing of PIV frames, and the test for windows with no particle signal.

Three steps, applied in this order to each frame before the passes (each one
optional, all of them vectorised in OpenCV or NumPy):

- background subtraction: the minimum or the mean over the frames of a run
  (or over a sliding set of frames round each pair), clipped at zero;
- a high-pass filter: the frame less its Gaussian blur of `highpass` px,
  clipped at zero (uneven light and glare vary slowly; particle images do not);
- intensity normalisation: 'minmax' stretches each pixel between the minimum
  and the maximum of its `normalize_size` px neighbourhood (smoothed), 'clahe'
  is OpenCV's contrast-limited adaptive histogram equalisation on tiles of
  about `normalize_size` px.

Prepared frames keep their type (uint8 and uint16 rounded and saturated), so
the exact integer kernels still score them. The background is a reduction over
the run's frames: `background` here, `background_on_dask` on a Dask cluster
(partial reductions per run of frames on the workers, combined); both give the
same array bit for bit for integer frames.
"""

import math

import cv2
import numpy as np
from scipy.ndimage import minimum_filter1d

from ._extras import require

BACKGROUNDS = ("min", "mean")
NORMALIZATIONS = ("minmax", "clahe")

# What `preprocess=True` (and `pivkit run --preprocess`) selects, and the
# parameters each filter takes when switched on without them; chosen from the
# measurements of bench/bench_preprocess.py on dim, sparse and uneven pairs.
RECOMMENDED = dict(highpass=4.0, normalize="minmax")
DEFAULTS = dict(highpass=None, normalize=None, normalize_size=32, clahe_clip=2.0)

# Backgrounds are smoothed by a Gaussian of BACKGROUND_SMOOTH px: the per-pixel
# minimum or mean of a few frames keeps a pattern of noise, which subtracted from
# both frames of a pair is a pattern they share, scoring a false peak at zero
# displacement (9 dim frames: 17 % of the vectors off by more than 0.5 px
# unsmoothed, 0.7 % smoothed).
BACKGROUND_SMOOTH = 2.0
# A window has particle signal when at least SIGNAL_PIXELS of its pixels in
# frame A stand SIGNAL_SIGMAS noise deviations above their local background
# (the frame's 5 px median), or when its intensity deviation reaches SIGNAL_SHARE
# of the 90th percentile of all windows' (a dense texture). The noise is
# estimated over the whole frame from its Laplacian residual, never below
# NOISE_FLOOR grey levels for integer frames (quantisation and compression
# leave at least that much on camera frames).
SIGNAL_PIXELS = 3
SIGNAL_SIGMAS = 4.0
SIGNAL_SHARE = 0.25
NOISE_FLOOR = 1.0


def _positive_number(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not math.isfinite(value) or value <= 0:
        raise ValueError("%s must be a number above 0, got %r" % (name, value))
    return value


def settings(preprocess):
    """The complete filter settings (a dict of plain values) from what analyze takes.

    `preprocess` is None or False (no filter), True (the RECOMMENDED ones), or a
    dict of some of DEFAULTS' keys: highpass (px, None or 0 for none), normalize
    (None, 'minmax' or 'clahe'), normalize_size (px, at least 2), clahe_clip.
    Raises ValueError naming a bad key or value.
    """
    if preprocess is None or preprocess is False:
        chosen = {}
    elif preprocess is True:
        chosen = dict(RECOMMENDED)
    elif isinstance(preprocess, dict):
        chosen = dict(preprocess)
    else:
        raise ValueError("preprocess must be None, True or a dict of %s, got %r"
                         % (", ".join(DEFAULTS), preprocess))
    unknown = sorted(set(chosen) - set(DEFAULTS))
    if unknown:
        raise ValueError("unknown pre-processing setting %s (known: %s)"
                         % (", ".join(map(repr, unknown)), ", ".join(DEFAULTS)))
    result = dict(DEFAULTS, **chosen)
    if result["normalize"] not in (None,) + NORMALIZATIONS:
        raise ValueError("normalize must be one of %s or None, got %r"
                         % (NORMALIZATIONS, result["normalize"]))
    if result["highpass"] is not None and not (
            isinstance(result["highpass"], (int, float)) and result["highpass"] == 0):
        result["highpass"] = float(_positive_number("highpass", result["highpass"]))
    else:
        result["highpass"] = None
    size = _positive_number("normalize_size", result["normalize_size"])
    if size < 2 or int(size) != size:
        raise ValueError("normalize_size must be a whole number of px, at least 2, got %r" % size)
    result["normalize_size"] = int(size)
    result["clahe_clip"] = float(_positive_number("clahe_clip", result["clahe_clip"]))
    return result


def check_sizes(config, shape, where="the frames"):
    """ValueError for filters of `config` (see settings) wider than frames of `shape`: a blur
    or a neighbourhood beyond the frame costs more the larger it is (a Gaussian of 10^6 px
    ran for minutes, a neighbourhood of 10^8 px asked for 10^16 bytes) and gives what one of
    the frame's own size gives."""
    side = int(min(shape))
    if config["highpass"] and config["highpass"] > side:
        raise ValueError("highpass of %g px is wider than %s (at most their side, %d px)"
                         % (config["highpass"], where, side))
    if config["normalize"] and config["normalize_size"] > side:
        raise ValueError("normalize_size of %d px is wider than %s (at most their side, %d px)"
                         % (config["normalize_size"], where, side))


def described(config, given_background=False):
    """The steps that change the frames, as flat settings of plain values (none when no
    step does): background ('given'), highpass, normalize and its parameters."""
    out = {"background": "given"} if given_background else {}
    if config["highpass"]:
        out["highpass"] = config["highpass"]
    if config["normalize"]:
        out["normalize"] = config["normalize"]
        out["normalize_size"] = config["normalize_size"]
        if config["normalize"] == "clahe":
            out["clahe_clip"] = config["clahe_clip"]
    return out


def active(config):
    """True when the filter settings change the frames at all."""
    return bool(config["highpass"] or config["normalize"])


def _top(dtype):
    return float(np.iinfo(dtype).max) if dtype.kind == "u" else None


def _back_to(image, dtype):
    """float32 image to `dtype`: integers rounded to nearest and saturated."""
    if dtype == np.uint8:
        return cv2.convertScaleAbs(np.maximum(image, 0.0))     # rounds, saturates at 255
    if dtype == np.uint16:
        return np.clip(np.rint(image), 0, 65535).astype(np.uint16)
    return image.astype(dtype)


def highpass(image, sigma):
    """image less its Gaussian blur of `sigma` px (float32, reflected borders), clipped at 0."""
    blurred = cv2.GaussianBlur(image, (0, 0), sigma, borderType=cv2.BORDER_REFLECT_101)
    return cv2.max(cv2.subtract(image, blurred), 0.0)


def minmax(image, size, top):
    """Each pixel stretched between its neighbourhood's minimum and maximum, to [0, top].

    The minimum and maximum over `size` x `size` px are box-smoothed over as much
    again, so the stretch varies smoothly; a range below 1/50 of the frame's
    largest one is taken as that (flat, empty regions are not blown up to full
    contrast).
    """
    kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (size, size))
    low = cv2.blur(cv2.erode(image, kernel, borderType=cv2.BORDER_REFLECT_101), (size, size))
    high = cv2.blur(cv2.dilate(image, kernel, borderType=cv2.BORDER_REFLECT_101), (size, size))
    spread = cv2.subtract(high, low)
    spread = cv2.max(spread, max(float(spread.max()) / 50.0, 1e-12))
    return cv2.divide(cv2.max(cv2.subtract(image, low), 0.0), spread, scale=top)


def clahe(frame, size, clip):
    """OpenCV's CLAHE on tiles of about `size` px; uint8 and uint16 kept, float frames
    equalised as 16-bit after scaling to their range."""
    tiles = (max(1, frame.shape[1] // size), max(1, frame.shape[0] // size))
    equaliser = cv2.createCLAHE(clipLimit=clip, tileGridSize=tiles)
    if frame.dtype in (np.uint8, np.uint16):
        return equaliser.apply(np.ascontiguousarray(frame))
    low, high = float(np.min(frame)), float(np.max(frame))
    scaled = np.rint((frame - low) * (65535.0 / max(high - low, 1e-12))).astype(np.uint16)
    return equaliser.apply(scaled).astype(np.float64) / 65535.0 * (high - low) + low


def prepare(frame, config, background=None):
    """`frame` after the steps of `config` (see settings), of the same type and shape.

    `background`, when given, is subtracted first (the result clipped at 0).
    """
    dtype = frame.dtype
    if background is None and not config["highpass"] and not config["normalize"]:
        return frame
    check_sizes(config, frame.shape)
    image = frame.astype(np.float32)
    if background is not None:
        image = np.maximum(image - np.asarray(background, np.float32), 0.0, dtype=np.float32)
    if config["highpass"]:
        image = highpass(image, config["highpass"])
    if config["normalize"] == "minmax":
        top = _top(dtype) or float(np.max(frame)) or 1.0
        image = minmax(image, config["normalize_size"], top)
    elif config["normalize"] == "clahe":
        return clahe(_back_to(image, dtype), config["normalize_size"], config["clahe_clip"])
    return _back_to(image, dtype)


# -- windows with no particle signal -----------------------------------------
def noise_level(frame):
    """Robust estimate of the frame's noise deviation (grey levels) from its Laplacian
    residual (Immerkaer 1996 with a median in place of the mean, so particle edges
    hardly count), at least NOISE_FLOOR for integer frames."""
    kernel = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float32)
    if frame.dtype == np.uint8:     # |residual| <= 16 * 255 fits int16
        residual = cv2.filter2D(frame, cv2.CV_16S, kernel, borderType=cv2.BORDER_REFLECT_101)
    else:
        residual = cv2.filter2D(frame.astype(np.float32), cv2.CV_32F, kernel,
                                borderType=cv2.BORDER_REFLECT_101)
    # Every other row and column of the inside: plenty of samples for a median.
    sample = np.abs(residual[1:-1:2, 1:-1:2]).ravel()
    if not sample.size:
        return NOISE_FLOOR if frame.dtype.kind == "u" else 0.0
    if sample.dtype == np.int16:    # whole numbers up to 4080: the median from their counts
        counts = np.cumsum(np.bincount(sample))
        middle = (sample.size - 1) / 2.0
        median = 0.5 * (np.searchsorted(counts, np.floor(middle) + 1) +
                        np.searchsorted(counts, np.ceil(middle) + 1))
    else:
        median = float(np.median(sample))
    sigma = float(median) / (0.6745 * 6.0)
    return max(sigma, NOISE_FLOOR) if frame.dtype.kind == "u" else sigma


def particle_pixels(frame):
    """Bool image: pixels standing SIGNAL_SIGMAS noise deviations above the frame's
    5 px median (the local background)."""
    image = frame if frame.dtype in (np.uint8, np.uint16) else frame.astype(np.float32)
    image = np.ascontiguousarray(image)
    local = cv2.medianBlur(image, 5)     # 8, 16 and 32-bit float alike
    threshold = SIGNAL_SIGMAS * noise_level(frame)
    if image.dtype == np.uint8:
        # The excess saturated at 0 (the threshold is positive) and compared in 8 bits:
        # the same pixels as in float32, at a fifth of the time.
        return cv2.compare(cv2.subtract(image, local), threshold, cv2.CMP_GT) > 0
    excess = image.astype(np.float32) - local.astype(np.float32)
    return excess > threshold


def no_signal_windows(frame, rows, cols, size):
    """True for windows (top-left corners rows, cols; side `size`) with no particle signal
    in `frame`: fewer than SIGNAL_PIXELS particle pixels (see particle_pixels), and an
    intensity deviation of at most SIGNAL_SHARE of the 90th percentile of all the
    windows' deviations (a dense texture, whose noise estimate is the texture itself,
    keeps its windows; a blank frame has no signal anywhere)."""
    rows, cols = np.asarray(rows), np.asarray(cols)
    corners = _CornerRows(rows, size)
    bright = particle_pixels(frame).view(np.uint8)
    count = corners.window_sums(_table_rows(bright, corners.needed, _count_table)[0], cols)
    image = frame if frame.dtype in (np.uint8, np.uint16) else frame.astype(np.float64)
    # 8-bit sums summed in int32 while the frame's total fits (a sixteenth of the time
    # of float64 sums; the same whole numbers).
    whole = image.dtype == np.uint8 and image.size * 255 < 2 ** 31
    depths = dict(sdepth=cv2.CV_32S if whole else cv2.CV_64F, sqdepth=cv2.CV_64F)
    if image.dtype == np.uint8:
        # Whole numbers below 2^53 however summed: the tables of bands are exact.
        sums, squares = (corners.window_sums(table, cols) for table in
                         _table_rows(image, corners.needed, lambda band: cv2.integral2(band, **depths)))
    else:
        # 16-bit squares and float values are rounded in float64 sums: the frame's own order.
        sums, squares = (_window_sums(table, rows, cols, size) for table in cv2.integral2(image, **depths))
    n = float(size * size)
    mean = sums.astype(np.float64) / n
    deviation = np.sqrt(np.maximum(squares / n - mean * mean, 0.0))
    typical = float(np.percentile(deviation, 90)) if deviation.size else 0.0
    return (count < SIGNAL_PIXELS) & (deviation <= SIGNAL_SHARE * typical)


def _window_sums(table, rows, cols, size):
    return (table[rows + size, cols + size] - table[rows, cols + size]
            - table[rows + size, cols] + table[rows, cols])


def _count_table(band):
    return (cv2.integral(band, sdepth=cv2.CV_32S),)


# Integral tables are summed in bands of this many rows, keeping only the rows that the
# windows' corners use: a band's tables stay in the cache, where the whole frame's
# (50 MB at 2048 x 2048 8-bit) streamed through memory, whose bandwidth pairs analysed
# side by side share (there they took 9x the time of one quiet core).
TABLE_BAND = 256


class _CornerRows:
    """The rows of integral tables that windows of side `size` at top rows `rows` use."""

    def __init__(self, rows, size):
        self.needed = np.unique(np.concatenate([rows.ravel(), rows.ravel() + size]))
        self.top = np.searchsorted(self.needed, rows)
        self.bottom = np.searchsorted(self.needed, rows + size)
        self.size = size

    def window_sums(self, table_rows, cols):
        """The windows' sums from table_rows (the needed rows of an integral table)."""
        top, bottom, size = self.top, self.bottom, self.size
        return (table_rows[bottom, cols + size] - table_rows[top, cols + size]
                - table_rows[bottom, cols] + table_rows[top, cols])


def _table_rows(image, needed, integrate, band=TABLE_BAND):
    """Rows `needed` (sorted, from 0 to the height) of the integral tables integrate(image)
    returns, integrated band by band, each band's tables offset by the rows above it."""
    outs = carries = None
    for lo in range(0, image.shape[0], band):
        hi = min(image.shape[0], lo + band)
        tables = integrate(image[lo:hi])
        if outs is None:
            outs = [np.zeros((len(needed),) + table.shape[1:], table.dtype) for table in tables]
            carries = [np.zeros(table.shape[1:], table.dtype) for table in tables]
        first, last = np.searchsorted(needed, (lo + 1, hi + 1))     # rows in (lo, hi]
        for out, table, carry in zip(outs, tables, carries):
            np.add(table[needed[first:last] - lo], carry, out=out[first:last])
            carry += table[-1]
    return outs


# -- the background of a run -------------------------------------------------
class _Reduction:
    """Running minimum or sum of frames (the sum in float64: exact for integer frames
    of up to 2^37 frames of 16 bits)."""

    def __init__(self, kind):
        self.kind, self.value, self.count = kind, None, 0

    def add(self, frame):
        frame = np.asarray(frame)
        if self.value is None:
            self.value = frame.copy() if self.kind == "min" else frame.astype(np.float64)
        elif self.value.shape != frame.shape:
            raise ValueError("frames of different shapes: %s and %s" % (self.value.shape, frame.shape))
        elif self.kind == "min":
            np.minimum(self.value, frame, out=self.value)
        else:
            self.value += frame
        self.count += 1
        return self

    def merge(self, other):
        if other.value is None:
            return self
        if self.value is None:
            self.value, self.count = other.value, other.count
        elif self.kind == "min":
            np.minimum(self.value, other.value, out=self.value)
            self.count += other.count
        else:
            self.value += other.value
            self.count += other.count
        return self

    def result(self, smooth=BACKGROUND_SMOOTH):
        if self.value is None:
            raise ValueError("no frames to take a background from")
        image = self.value.astype(np.float64) if self.kind == "min" else self.value / self.count
        return smoothed(image, smooth)


def smoothed(image, smooth):
    """image (float64) blurred by a Gaussian of `smooth` px, reflected borders; as it is for 0."""
    if not smooth:
        return image
    return cv2.GaussianBlur(image, (0, 0), float(smooth), borderType=cv2.BORDER_REFLECT_101)


def _check_kind(kind):
    if kind not in BACKGROUNDS:
        raise ValueError("background must be one of %s, got %r" % (BACKGROUNDS, kind))


def background(frames, kind="min", smooth=BACKGROUND_SMOOTH):
    """The minimum ('min') or the mean ('mean') over `frames`, an iterable of 2-D arrays of
    one shape read one at a time, smoothed by a Gaussian of `smooth` px (float64)."""
    _check_kind(kind)
    reduction = _Reduction(kind)
    for frame in frames:
        reduction.add(frame)
    return reduction.result(smooth)


def sliding_background(frames, size, kind="min", smooth=BACKGROUND_SMOOTH):
    """Per frame k, the minimum or mean over frames k - size // 2 to k + size // 2 (those
    that exist), for a stack (frames, rows, cols), each smoothed as in background
    (float64)."""
    _check_kind(kind)
    stack = np.asarray(frames)
    if stack.ndim != 3:
        raise ValueError("a stack of frames (count, rows, cols) is needed, got shape %s"
                         % (stack.shape,))
    half = max(int(size), 1) // 2
    if kind == "min":
        # 'nearest' repeats the end frames, which leaves a minimum unchanged.
        result = minimum_filter1d(stack, 2 * half + 1, axis=0, mode="nearest").astype(np.float64)
    else:
        count = stack.shape[0]
        lo = np.maximum(np.arange(count) - half, 0)
        hi = np.minimum(np.arange(count) + half + 1, count)
        total = np.zeros((count + 1,) + stack.shape[1:])
        np.cumsum(stack, axis=0, dtype=np.float64, out=total[1:])
        result = (total[hi] - total[lo]) / (hi - lo)[:, None, None]
    for image in result:
        image[...] = smoothed(image, smooth)
    return result


class SlidingBackground:
    """The background of each pair of a run over a sliding set of frames: the minimum or
    mean over frames a - size // 2 to b + size // 2 of pair (a, b), within frames
    first to last. Frames are kept from pair to pair, so consecutive pairs read each
    frame once."""

    def __init__(self, kind, size, first, last, smooth=BACKGROUND_SMOOTH):
        _check_kind(kind)
        self.kind, self.half, self.first, self.last = kind, max(int(size), 1) // 2, first, last
        self.smooth = smooth
        self._kept = {}

    def around(self, a, b, read):
        """The background for pair (a, b); read(k) gives frame k."""
        lo, hi = max(self.first, min(a, b) - self.half), min(self.last, max(a, b) + self.half)
        self._kept = {k: f for k, f in self._kept.items() if lo <= k <= hi}
        reduction = _Reduction(self.kind)
        for k in range(lo, hi + 1):
            if k not in self._kept:
                self._kept[k] = read(k)
            reduction.add(self._kept[k])
        return reduction.result(self.smooth)


def _partial(source, numbers, kind):
    """A worker's reduction of the frames `numbers` of `source` (its own reader)."""
    reduction = _Reduction(kind)
    for k in numbers:
        reduction.add(source.frame(k))
    source.close()
    return reduction


def background_of_source(source, numbers, kind="min", smooth=BACKGROUND_SMOOTH):
    """The background over the frames `numbers` of a pivkit Source, read in order here."""
    _check_kind(kind)
    reduction = _Reduction(kind)
    try:
        for k in numbers:
            reduction.add(source.frame(k))
    finally:
        source.close()
    return reduction.result(smooth)


def background_on_dask(client, source, numbers, kind="min", parts=None, smooth=BACKGROUND_SMOOTH):
    """The same background as background_of_source, as a distributed reduction: runs of
    consecutive frames reduced on the workers (each through its own reader), the
    partial results combined there too."""
    _check_kind(kind)
    require("distributed", "dask", "a background on Dask")
    numbers = list(numbers)
    if not numbers:
        raise ValueError("no frames to take a background from")
    if parts is None:
        parts = 4 * max(1, len(client.scheduler_info().get("workers", {})))
    parts = max(1, min(int(parts), len(numbers)))
    edges = [len(numbers) * k // parts for k in range(parts + 1)]
    partials = [client.submit(_partial, source, numbers[lo:hi], kind, pure=False)
                for lo, hi in zip(edges[:-1], edges[1:])]
    while len(partials) > 1:
        partials = [client.submit(_merge, *partials[k:k + 4], pure=False) if len(partials[k:k + 4]) > 1
                    else partials[k] for k in range(0, len(partials), 4)]
    return partials[0].result().result(smooth)


def _merge(*reductions):
    first = reductions[0]
    for other in reductions[1:]:
        first.merge(other)
    return first
