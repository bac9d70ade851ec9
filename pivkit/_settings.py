"""The settings of a PIV analysis, normalised and checked once.

An AnalysisSettings holds what `analyze`, `analyze_ensemble`, the `pivkit run`
job and its store agree on: the window side of every pass, the grid step, the
first pass's search, the score, the sub-pixel fit, validation and the
resampling of the deformed passes. Its `as_dict()` is what a VectorField
records in ``settings`` and what a store keeps among its attributes.
"""

import dataclasses
from typing import Any, Dict, Optional, Tuple

import numpy as np

from . import _engine

# The engine's tables: a choice goes to it as its index here.
METHODS = _engine.METHODS               # ("ssd", "sad")
SUBPIXEL = _engine.SUBPIXEL             # ("gauss", "parabolic", "centroid")
# The resamplers of the deformed passes: prefiltered B-splines (quintic, cubic), cubic
# convolution and Lanczos-4, all the native engine's at exact positions.
INTERPOLATIONS = _engine.INTERPOLATIONS   # ("bspline", "bspline3", "cubic", "lanczos")
# First-pass windows that fall short are searched again this many times as far.
WIDENING = _engine.WIDENING
DEFAULT_PASSES = 3
SMALLEST_WINDOW = 2
# The validation's defaults, the best measured (docs/accuracy.md, bench/bench_validation.py):
# a vector fails the normalised median test (threshold 2, epsilon 0.1 px) where the 3x3 and
# the 5x5 one agree, or where its residual against the 5x5 neighbours' local quadratic fit
# exceeds 2.5; pass-1 peak ratios below 1.2 fail.
MEDIAN_SIZES = (3, 5, (3, 5))
MEDIAN_CODES = (3, 5, 35)          # the engine's codes of MEDIAN_SIZES
VALIDATION_DEFAULTS = dict(median_size=(3, 5), median_threshold=2.0, median_epsilon=0.1, fit_threshold=2.5,
                           peak_ratio=_engine.PEAK_RATIO_THRESHOLD, u_limits=None, v_limits=None,
                           max_speed=None, smooth=False, fill_holes=False, replacement="fit", no_signal=True)
REPLACEMENTS = ("fit", "mean")


class PassesMismatch(ValueError):
    """`passes` contradicts the number of window sides given."""

    def __init__(self, passes, sizes):
        super().__init__("passes=%s but %d window sizes given" % (passes, sizes))
        self.passes = passes
        self.sizes = sizes


def _windows_per_pass(window, passes):
    """One window side per pass: `window` repeated `passes` times (default 3) if it is one
    number, else the sides given, which `passes` (if given) must count."""
    if np.ndim(window) == 0:
        windows = (int(window),) * (DEFAULT_PASSES if passes is None else int(passes))
    else:
        windows = tuple(int(w) for w in window)
        if passes is not None and int(passes) != len(windows):
            raise PassesMismatch(passes, len(windows))
    if not windows or min(windows) < SMALLEST_WINDOW:
        raise ValueError("at least one pass with windows of 2 px or more is needed")
    return windows


@dataclasses.dataclass(frozen=True, init=False)
class AnalysisSettings:
    """The settings of a multi-pass analysis, normalised and checked on construction.

    Parameters
    ----------
    window : int or sequence of int
        Window side in px for every pass, or one side per pass; held as a
        tuple of one side per pass.
    step, search : int
        Grid spacing and the first pass's search in px, each at least 1.
    passes : int, optional
        Number of passes; by default 3, or one per window side given. Held as
        the number of window sides.
    method, subpixel, interpolation : str
        One of METHODS, SUBPIXEL and INTERPOLATIONS.
    validate : bool
        Apply the peak-ratio, velocity-limit and median tests.
    median_size : {3, 5, (3, 5)}
        The median test's neighbourhood: 3x3, 5x5, or (3, 5) (the default): an
        outlier of both.
    median_threshold, median_epsilon : float
        The normalised median test's threshold (default 2) and epsilon in px
        (default 0.1): ``abs(u - median) / (spread + epsilon)`` above the threshold fails.
    fit_threshold : float or None
        A vector whose 24 5x5 neighbours are all valid also fails where its
        residual against their least-squares quadratic, normalised the same way,
        exceeds this (default 2.5); 0 for no such test.
    peak_ratio : float
        First-pass peak ratios below this fail (default 1.2; 1 or less for none).
    u_limits, v_limits : (float, float) or None
        (min, max) of u and of v in px per pair; vectors beyond fail. None: no limit.
    max_speed : float or None
        Vectors with sqrt(u^2 + v^2) above this (px) fail. None: no limit.
    smooth : bool
        Low-pass the last pass's field 3x3 over the active windows (default off).
    fill_holes : bool
        Report no-signal windows with the value filled from their neighbours,
        flagged replaced, in place of NaN (default off).
    replacement : {'fit', 'mean'}
        Rejected vectors take the mean of their valid 3x3 neighbours (holes
        filled from the rim inwards); with 'fit' (the default), those whose
        valid 5x5 neighbours (12 or more, one on each side) determine a
        quadratic take its centre value instead (nearer where the field curves).
    no_signal : bool
        Mark windows whose frame-A image shows no particles `no_signal` and
        leave them out (default on; see analyze).

    Raises
    ------
    ValueError
        An unknown method, interpolation or sub-pixel fit, windows below 2 px,
        a `passes` that contradicts the window sides given (PassesMismatch),
        a step or search below 1, a validation choice out of range (one line
        naming it).

    Examples
    --------
    >>> from pivkit import AnalysisSettings
    >>> chosen = AnalysisSettings(window=(64, 32), step=16)
    >>> chosen.window, chosen.passes, chosen.largest_window
    ((64, 32), 2, 64)
    >>> chosen.as_dict()["window"]
    [64, 32]
    """

    window: Tuple[int, ...] = (32,) * DEFAULT_PASSES
    step: int = 16
    search: int = 8
    passes: int = DEFAULT_PASSES
    method: str = "ssd"
    subpixel: str = "gauss"
    validate: bool = True
    interpolation: str = "bspline"
    median_size: int = VALIDATION_DEFAULTS["median_size"]
    median_threshold: float = VALIDATION_DEFAULTS["median_threshold"]
    median_epsilon: float = VALIDATION_DEFAULTS["median_epsilon"]
    fit_threshold: float = VALIDATION_DEFAULTS["fit_threshold"]
    peak_ratio: float = VALIDATION_DEFAULTS["peak_ratio"]
    u_limits: Optional[Tuple[float, float]] = None
    v_limits: Optional[Tuple[float, float]] = None
    max_speed: Optional[float] = None
    smooth: bool = False
    fill_holes: bool = False
    replacement: str = "fit"
    no_signal: bool = True

    def __init__(self, window=32, step=16, search=8, passes=None, method="ssd", subpixel="gauss",
                 validate=True, interpolation="bspline", **validation):
        if method not in METHODS:
            raise ValueError("method must be one of %s, got %r" % (METHODS, method))
        if interpolation not in INTERPOLATIONS:
            raise ValueError("interpolation must be one of %s, got %r" % (INTERPOLATIONS, interpolation))
        if subpixel not in SUBPIXEL:
            raise ValueError("subpixel must be one of %s, got %r" % (SUBPIXEL, subpixel))
        windows = _windows_per_pass(window, passes)
        step, search = int(step), int(search)
        if step < 1 or search < 1:
            raise ValueError("step and search must be at least 1 px")
        chosen = dict(window=windows, step=step, search=search, passes=len(windows), method=method,
                      subpixel=subpixel, validate=bool(validate), interpolation=interpolation)
        chosen.update(_validation_choices(validation))
        for name, value in chosen.items():
            object.__setattr__(self, name, value)

    @property
    def largest_window(self) -> int:
        """The largest window side of any pass, px."""
        return max(self.window)

    @property
    def last_window(self) -> int:
        """The last pass's window side, px: the grid's windows."""
        return self.window[-1]

    def check_frames(self, shape):
        """ValueError unless every pass's windows fit frames of `shape` (rows, columns)."""
        height, width = shape
        if self.largest_window > min(height, width):
            raise ValueError("window of %d px is larger than the %dx%d frame"
                             % (self.largest_window, height, width))

    @classmethod
    def chosen(cls, settings=None, **keywords):
        """`settings` (an AnalysisSettings) as it is, or one built from the keywords given
        (those that are not None); TypeError for both at once or for another type."""
        given = {name: value for name, value in keywords.items() if value is not None}
        if settings is None:
            return cls(**given)
        if not isinstance(settings, cls):
            raise TypeError("settings must be an AnalysisSettings, got %s" % type(settings).__name__)
        if given:
            raise TypeError("give settings or %s, not both" % ", ".join(sorted(given)))
        return settings

    def engine_arguments(self) -> Dict[str, Any]:
        """The settings as the engine's analyze_pair takes them: the window sides, the search,
        the codes of the method, the sub-pixel fit and the interpolation, the validation."""
        return dict(windows=list(self.window), search=self.search, method=METHODS.index(self.method),
                    subpixel=SUBPIXEL.index(self.subpixel), validate=self.validate,
                    interpolation=INTERPOLATIONS.index(self.interpolation),
                    validation=self.engine_validation())

    def engine_validation(self):
        """The validation's choices as the engine's tuple (piv/engine.h, Validation)."""
        infinite = float("inf")
        (u_min, u_max), (v_min, v_max) = (limits or (-infinite, infinite)
                                          for limits in (self.u_limits, self.v_limits))
        return (MEDIAN_CODES[MEDIAN_SIZES.index(self.median_size)], self.median_threshold, self.median_epsilon, self.fit_threshold,
                self.peak_ratio, u_min, u_max, v_min, v_max,
                infinite if self.max_speed is None else self.max_speed, self.smooth, self.fill_holes,
                self.replacement == "fit")

    def as_dict(self) -> Dict[str, Any]:
        """The settings as plain values (the window sides as a list): the keys a VectorField's
        ``settings`` and a store's attributes hold, window, step, search, passes, method,
        subpixel, validate and interpolation, and the validation's choices (the limits as
        lists)."""
        recorded = dict(window=list(self.window), step=self.step, search=self.search, passes=self.passes,
                        method=self.method, subpixel=self.subpixel, validate=self.validate,
                        interpolation=self.interpolation)
        for name in VALIDATION_DEFAULTS:
            value = getattr(self, name)
            recorded[name] = list(value) if isinstance(value, tuple) else value
        return recorded


def _number(name, value, low, above=False):
    """`value` as a finite float at least (or, `above`, over) `low`; ValueError naming it."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, got %r" % (name, value))
    if not np.isfinite(number) or number < low or (above and number == low):
        raise ValueError("%s must be finite and %s %g, got %r" % (name, "above" if above else "at least",
                                                                   low, value))
    return number


def _limits(name, value):
    """(min, max) as floats, min <= max, each finite or infinite but not NaN; or None."""
    if value is None:
        return None
    try:
        low, high = (float(item) for item in value)
    except (TypeError, ValueError):
        raise ValueError("%s must be (min, max) in px, got %r" % (name, value))
    if np.isnan(low) or np.isnan(high) or low > high:
        raise ValueError("%s must be (min, max) with min <= max, got %r" % (name, value))
    return (low, high)


def _validation_choices(given):
    """The validation's choices, the defaults filled in, normalised and checked."""
    unknown = sorted(set(given) - set(VALIDATION_DEFAULTS))
    if unknown:
        raise TypeError("unknown setting %s" % ", ".join(unknown))
    chosen = dict(VALIDATION_DEFAULTS, **given)
    size = chosen["median_size"]
    size = tuple(size) if isinstance(size, (list, tuple, np.ndarray)) else size
    if isinstance(size, bool) or size not in MEDIAN_SIZES:
        raise ValueError("median_size must be 3, 5 or (3, 5) (the neighbourhood 3x3, 5x5 or both "
                         "agreeing), got %r" % (size,))
    fit = chosen["fit_threshold"]
    speed = chosen["max_speed"]
    return dict(median_size=size if isinstance(size, tuple) else int(size),
                median_threshold=_number("median_threshold", chosen["median_threshold"], 0.0, above=True),
                median_epsilon=_number("median_epsilon", chosen["median_epsilon"], 0.0),
                fit_threshold=0.0 if fit is None or fit == 0 else _number("fit_threshold", fit, 0.0, above=True),
                peak_ratio=_number("peak_ratio", chosen["peak_ratio"], 0.0),
                u_limits=_limits("u_limits", chosen["u_limits"]),
                v_limits=_limits("v_limits", chosen["v_limits"]),
                max_speed=None if speed is None else _number("max_speed", speed, 0.0, above=True),
                smooth=bool(chosen["smooth"]), fill_holes=bool(chosen["fill_holes"]),
                replacement=_replacement(chosen["replacement"]), no_signal=bool(chosen["no_signal"]))


def _replacement(value):
    if value not in REPLACEMENTS:
        raise ValueError("replacement must be one of %s, got %r" % (REPLACEMENTS, value))
    return value
