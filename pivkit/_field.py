"""The vector field of one frame pair."""

import dataclasses
from typing import Optional

import numpy as np

from . import units

# A field's CSV (VectorField.to_csv; a run's CSV adds a pair column first).
CSV_VARIABLES = ("u", "v", "valid", "replaced", "peak_ratio", "no_signal")
CSV_COLUMNS = ("x", "y") + CSV_VARIABLES
CSV_FORMAT = ["%.9g", "%.9g", "%.9g", "%.9g", "%d", "%d", "%.6g", "%d"]    # of CSV_COLUMNS

UNCERTAINTY_ATTRIBUTES = {
    "units": "px per pair", "long_name": "one standard uncertainty",
    "method": "correlation statistics (Wieneke 2015) with the fit's and the resampler's errors"}


@dataclasses.dataclass(repr=False)
class VectorField:
    """The displacements of one frame pair on the window grid.

    Every array has the grid's shape (rows, columns).

    Attributes
    ----------
    x, y : ndarray of float64
        Window centres in px, image coordinates: x along columns, y along rows,
        origin at the centre of the top-left pixel.
    u, v : ndarray of float64
        Displacement from frame A to frame B in px per pair: u along columns,
        v along rows (positive down).
    peak_ratio : ndarray of float64
        The first pass's best score depth over the second-best one outside the
        best's neighbourhood (inf where there is no second peak).
    valid : ndarray of bool
        The vector passed every test.
    replaced : ndarray of bool
        The value comes from valid neighbours, not from a measurement.
    masked : ndarray of bool
        The window lies mostly in the mask: u = v = 0, neither valid nor replaced.
    no_signal : ndarray of bool
        The window holds no particle images (an unlit part of the frame, see
        :func:`pivkit.preprocess.no_signal_windows`): u = v = NaN, neither
        valid nor replaced, and no neighbour in the median test. All False
        when not given.
    u_uncertainty, v_uncertainty : ndarray of float64
        One standard uncertainty of u and v in px, from the correlation
        statistics of the last pass (Wieneke 2015) with the errors of the fit
        and of the resampler (see pivkit.uncertainty); NaN where the vector is
        not valid (replaced or masked), and throughout when not given.
    settings : dict
        The arguments of the analysis that made the field.
    scale, dt : float, optional
        Metres per px and seconds between frame A and frame B, given together:
        then `x_m`, `y_m`, `u_m_s`, `v_m_s` and `to_xarray` are in m and m/s.

    Examples
    --------
    >>> import numpy as np, pivkit
    >>> frame_a = np.random.default_rng(1).integers(0, 256, (96, 96), dtype=np.uint8)
    >>> field = pivkit.analyze(frame_a, np.roll(frame_a, 1, axis=1), window=32, step=32)
    >>> field.shape, bool(field.valid.all())
    ((3, 3), True)
    >>> field.to_xarray().u.dims
    ('y', 'x')
    """

    x: np.ndarray
    y: np.ndarray
    u: np.ndarray
    v: np.ndarray
    peak_ratio: np.ndarray
    valid: np.ndarray
    replaced: np.ndarray
    masked: np.ndarray
    no_signal: np.ndarray = None
    u_uncertainty: np.ndarray = None
    v_uncertainty: np.ndarray = None
    settings: dict = dataclasses.field(default_factory=dict)
    scale: Optional[float] = None
    dt: Optional[float] = None

    def __repr__(self):
        counts = "valid %d, replaced %d, masked %d" % (
            int(np.count_nonzero(self.valid)), int(np.count_nonzero(self.replaced)),
            int(np.count_nonzero(self.masked)))
        chosen = ", ".join("%s=%r" % (key, self.settings[key])
                           for key in ("window", "step", "search", "method") if key in self.settings)
        physical = "" if self.scale is None else ", scale=%g m/px, dt=%g s" % (self.scale, self.dt)
        return "VectorField(%d x %d vectors, %s%s%s)" % (
            self.shape + (counts, ", " + chosen if chosen else "", physical))

    def __post_init__(self):
        self.scale, self.dt = units.checked_scale(self.scale, self.dt)
        if self.no_signal is None:
            self.no_signal = np.zeros(np.shape(self.u), bool)
        for name in ("u_uncertainty", "v_uncertainty"):
            if getattr(self, name) is None:
                setattr(self, name, np.full(np.shape(self.u), np.nan))

    @property
    def shape(self):
        """(rows, columns) of the grid."""
        return self.u.shape

    def _factor(self, what):
        if self.scale is None:
            raise ValueError("%s needs the field's scale and dt (analyze(..., scale=, dt=))" % what)
        return self.scale

    @property
    def x_m(self):
        """Window centres along columns in m (needs `scale`)."""
        return self.x * self._factor("x_m")

    @property
    def y_m(self):
        """Window centres along rows in m (needs `scale`)."""
        return self.y * self._factor("y_m")

    @property
    def u_m_s(self):
        """Velocity along columns in m/s (needs `scale` and `dt`)."""
        return self.u * (self._factor("u_m_s") / self.dt)

    @property
    def v_m_s(self):
        """Velocity along rows (down) in m/s (needs `scale` and `dt`)."""
        return self.v * (self._factor("v_m_s") / self.dt)

    def to_csv(self, path):
        """Write the field as CSV, one line per vector.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; a header line names the columns x, y, u, v,
            valid, replaced, peak_ratio and no_signal (flags as 0 or 1; u and v
            nan where no_signal), in the number format of ``pivkit run --csv``
            (nine significant digits, peak ratios six).
        """
        table = np.stack([np.ravel(getattr(self, name)).astype(np.float64) for name in CSV_COLUMNS],
                         axis=1)
        np.savetxt(path, table, delimiter=",", header=",".join(CSV_COLUMNS), comments="",
                   fmt=CSV_FORMAT)

    def to_xarray(self):
        """The field as an xarray Dataset.

        Returns
        -------
        xarray.Dataset
            u, v, valid, replaced, masked, peak_ratio, no_signal,
            u_uncertainty and v_uncertainty over (y, x), with
            `settings` as attributes. u, v are in px per pair and x, y in px;
            with `scale` and `dt`, u, v are in m s-1 and x, y in m, and u_px,
            v_px (px per pair) and the coordinates x_px, y_px keep the pixels.
            Units and names follow the CF conventions (see pivkit.units).
        """
        import xarray as xr

        dims = ("y", "x")
        arrays = {name: getattr(self, name)
                  for name in ("u", "v", "valid", "replaced", "masked", "peak_ratio",
                                "no_signal")}
        for name in ("u_uncertainty", "v_uncertainty"):
            if getattr(self, name, None) is not None:
                arrays[name] = getattr(self, name)
        arrays = units.physical_variables(arrays, self.scale, self.dt)
        physical = self.scale is not None
        length = self.scale if physical else 1.0
        coords = {axis: (axis, values * length, units.coordinate_attrs(axis, physical))
                  for axis, values in (("x", self.x[0]), ("y", self.y[:, 0]))}
        if physical:
            coords.update(x_px=("x", self.x[0], {"units": units.PX}),
                          y_px=("y", self.y[:, 0], {"units": units.PX}))
        attrs = {key: (list(value) if isinstance(value, (list, tuple)) else value)
                 for key, value in self.settings.items()}
        if physical:
            attrs.update(scale=self.scale, dt=self.dt)
        dataset = xr.Dataset({name: (dims, value) for name, value in arrays.items()},
                             coords=coords, attrs=attrs)
        units.describe_variables(dataset)
        for name in ("u_uncertainty", "v_uncertainty"):
            dataset[name].attrs["method"] = UNCERTAINTY_ATTRIBUTES["method"]
        return dataset

    def plot(self, ax=None, frame=None, scale=None, title=None):
        """Draw the field as arrows over a frame or over a map of the speed.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw; by default a new figure (Agg backend unless one is
            chosen).
        frame : array_like, optional
            Image drawn under the arrows; by default the speed.
        scale : float, optional
            Arrow scale as matplotlib's quiver takes it; by default automatic.
        title : str, optional
            Title of the axes.

        Returns
        -------
        matplotlib.axes.Axes
            The axes drawn on. Replaced and masked vectors are red; no-signal
            windows have no arrow.

        Raises
        ------
        ImportError
            matplotlib is missing (the ``plot`` extra).
        """
        from ._plotting import quiver_plot

        return quiver_plot(self.x, self.y, self.u, self.v, self.replaced | self.masked,
                           ax=ax, frame=frame, scale=scale, title=title)
