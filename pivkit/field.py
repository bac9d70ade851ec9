"""The vector field of one frame pair."""

import dataclasses

import numpy as np

from ._extras import require

CSV_COLUMNS = ("x", "y", "u", "v", "valid", "replaced", "peak_ratio", "no_signal")
UNCERTAINTY_ATTRIBUTES = {
    "units": "px per pair", "long_name": "one standard uncertainty",
    "method": "correlation statistics (Wieneke 2015) with the fit's and the resampler's errors"}


@dataclasses.dataclass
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

    def __post_init__(self):
        if self.no_signal is None:
            self.no_signal = np.zeros(np.shape(self.u), bool)
        for name in ("u_uncertainty", "v_uncertainty"):
            if getattr(self, name) is None:
                setattr(self, name, np.full(np.shape(self.u), np.nan))

    @property
    def shape(self):
        """(rows, columns) of the grid."""
        return self.u.shape

    def to_csv(self, path):
        """Write the field as CSV, one line per vector.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; a header line names the columns x, y, u, v,
            valid, replaced, peak_ratio and no_signal (flags as 0 or 1; u and v
            nan where no_signal).
        """
        columns = [self.x, self.y, self.u, self.v, self.valid.astype(int),
                   self.replaced.astype(int), self.peak_ratio, self.no_signal.astype(int)]
        table = np.stack([np.ravel(c).astype(np.float64) for c in columns], axis=1)
        np.savetxt(path, table, delimiter=",", header=",".join(CSV_COLUMNS), comments="",
                   fmt=["%.1f", "%.1f", "%.6f", "%.6f", "%d", "%d", "%.6g", "%d"])

    def to_xarray(self):
        """The field as an xarray Dataset.

        Returns
        -------
        xarray.Dataset
            u, v (px per pair), valid, replaced, peak_ratio, no_signal,
            u_uncertainty and v_uncertainty (px) over (y, x), with the
            coordinates in px and `settings` as attributes.
        """
        import xarray as xr

        dims = ("y", "x")
        data = {name: (dims, getattr(self, name))
                for name in ("u", "v", "valid", "replaced", "peak_ratio", "no_signal",
                             "u_uncertainty", "v_uncertainty")}
        coords = {"x": ("x", self.x[0], {"units": "px"}), "y": ("y", self.y[:, 0], {"units": "px"})}
        attrs = {key: (list(value) if isinstance(value, (list, tuple)) else value)
                 for key, value in self.settings.items()}
        dataset = xr.Dataset(data, coords=coords, attrs=attrs)
        for name in ("u", "v"):
            dataset[name].attrs["units"] = "px per pair"
            dataset[name + "_uncertainty"].attrs.update(UNCERTAINTY_ATTRIBUTES)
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
        return quiver_plot(self.x, self.y, self.u, self.v, self.replaced | self.masked,
                           ax=ax, frame=frame, scale=scale, title=title)


def quiver_plot(x, y, u, v, flagged, ax=None, frame=None, scale=None, title=None):
    """Arrows u, v at x, y over `frame` (or over the speed), the `flagged` ones red."""
    matplotlib = require("matplotlib", "plot", "plots")
    if ax is None:
        matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt
        _, ax = plt.subplots(figsize=(8, 8 * max(x.shape[0], 1) / max(x.shape[1], 1) + 0.5))
    step = float(x[0, 1] - x[0, 0]) if x.shape[1] > 1 else 16.0
    half = step / 2
    extent = (x.min() - half, x.max() + half, y.max() + half, y.min() - half)
    if frame is not None:
        ax.imshow(frame, cmap="gray", interpolation="nearest")
        extent = (-0.5, frame.shape[1] - 0.5, frame.shape[0] - 0.5, -0.5)
    else:
        speed = np.hypot(u, v)
        image = ax.imshow(speed, cmap="viridis", extent=extent, interpolation="nearest")
        ax.figure.colorbar(image, ax=ax, label="speed, px per pair", shrink=0.8)
    shown = np.isfinite(u) & np.isfinite(v)        # no arrow where there is no measurement
    longest = float(np.max(np.hypot(u, v)[shown])) if shown.any() else 1.0
    if scale is None:
        scale = max(longest, 1e-9) / (0.9 * step)    # the longest arrow spans 0.9 grid steps
    flagged = flagged & shown
    good = ~flagged & shown
    ax.quiver(x[good], y[good], u[good], v[good], color="gold" if frame is not None else "white",
              angles="xy", scale_units="xy", scale=scale, width=0.002)
    if flagged.any():
        ax.quiver(x[flagged], y[flagged], u[flagged], v[flagged], color="red", angles="xy",
                  scale_units="xy", scale=scale, width=0.002)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_xlabel("x, px")
    ax.set_ylabel("y, px")
    ax.set_aspect("equal")
    if title:
        ax.set_title(title)
    return ax
