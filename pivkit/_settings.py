"""The settings of a PIV analysis, normalised and checked once.

An AnalysisSettings holds what `analyze`, `analyze_ensemble`, the `pivkit run`
job and its store agree on: the window side of every pass, the grid step, the
first pass's search, the score, the sub-pixel fit, validation and the
resampling of the deformed passes. Its `as_dict()` is what a VectorField
records in ``settings`` and what a store keeps among its attributes.
"""

import dataclasses
from typing import Any, Dict, Tuple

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
        Apply the peak-ratio and median tests.

    Raises
    ------
    ValueError
        An unknown method, interpolation or sub-pixel fit, windows below 2 px,
        a `passes` that contradicts the window sides given (PassesMismatch),
        a step or search below 1.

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

    def __init__(self, window=32, step=16, search=8, passes=None, method="ssd", subpixel="gauss",
                 validate=True, interpolation="bspline"):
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
                    interpolation=INTERPOLATIONS.index(self.interpolation))

    def as_dict(self) -> Dict[str, Any]:
        """The settings as plain values (the window sides as a list): the keys a VectorField's
        ``settings`` and a store's attributes hold, window, step, search, passes, method,
        subpixel, validate and interpolation."""
        return dict(window=list(self.window), step=self.step, search=self.search, passes=self.passes,
                    method=self.method, subpixel=self.subpixel, validate=self.validate,
                    interpolation=self.interpolation)
