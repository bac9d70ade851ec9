"""The vector field of one frame pair."""

import dataclasses
import json
from typing import Optional

import numpy as np

from . import units

# A field's CSV (VectorField.to_csv; a run's CSV adds a pair column first), in the field's
# or the store's units, named in the header: "u [m s-1]" (csv_header). Columns added
# later go last: the columns before them keep the places they had.
CSV_VARIABLES = ("u", "v", "valid", "replaced", "peak_ratio", "no_signal", "masked", "u_uncertainty",
                 "v_uncertainty")
CSV_COLUMNS = ("x", "y") + CSV_VARIABLES
# The number format of each of CSV_COLUMNS.
CSV_FORMAT = ["%.9g", "%.9g", "%.9g", "%.9g", "%d", "%d", "%.6g", "%d", "%d", "%.6g", "%.6g"]


def csv_units(length, velocity):
    """The unit of each CSV column that has one, for lengths and velocities in these units."""
    return {"x": length, "y": length, "u": velocity, "v": velocity, "u_uncertainty": velocity,
            "v_uncertainty": velocity}


def csv_header(columns, column_units):
    """The header line (no newline): each column's name, and its unit in brackets where it has one."""
    return ",".join("%s [%s]" % (name, column_units[name]) if column_units.get(name) else name
                    for name in columns)


def csv_text(table, formats, separator=","):
    """The rows of a 2-D float table as text, a column per format ('%d' only for columns of
    whole numbers): formatted in one go, not a Python call per row or value."""
    table = np.asarray(table, np.float64)
    if not table.size:
        return ""
    row = separator.join(formats) + "\n"
    return (row * table.shape[0]) % tuple(table.ravel().tolist())


# The yes/no arrays of a field (bool), in a store int8 (see pivkit._store).
FLAGS = ("valid", "replaced", "masked", "no_signal")

UNCERTAINTY_ATTRIBUTES = {
    "units": "px per pair", "long_name": "one standard uncertainty",
    "method": "correlation statistics (Wieneke 2015) with the fit's and the resampler's errors"}


# Dataset attributes NetCDF holds as they are: text, numbers and lists of two or more
# numbers. Any other value (bool, None, text lists, dicts, a list of one number, which
# NetCDF gives back as a number) is stored as its JSON text, its key named in
# JSON_ATTRIBUTES (space-separated), and decoded_attributes undoes that.
JSON_ATTRIBUTES = "pivkit_json_attributes"


def _netcdf_number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def _native(value):
    """json.dumps' fallback: NumPy values nested in lists and dicts as Python ones."""
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    raise TypeError("%r is not an attribute value" % (value,))


def _kept_as_it_is(value):
    if isinstance(value, str) or _netcdf_number(value):
        return True
    return isinstance(value, (list, tuple)) and len(value) > 1 and all(map(_netcdf_number, value))


def encoded_attributes(attrs):
    """`attrs` with the values NetCDF cannot hold as JSON text (see JSON_ATTRIBUTES)."""
    out, encoded = {}, []
    for key, value in attrs.items():
        if isinstance(value, (np.ndarray, np.generic)):
            value = value.tolist()
        if _kept_as_it_is(value):
            out[key] = list(value) if isinstance(value, tuple) else value
        else:
            out[key] = json.dumps(value, sort_keys=True, default=_native)
            encoded.append(key)
    if encoded:
        out[JSON_ATTRIBUTES] = " ".join(encoded)
    return out


def decoded_attributes(attrs, where):
    """The native values of attributes made by encoded_attributes; ValueError naming
    `where` for a JSON text that does not decode."""
    # NetCDF readers give numbers as NumPy scalars and arrays: native ones here.
    out = {key: value.tolist() if isinstance(value, (np.ndarray, np.generic)) else value
           for key, value in attrs.items()}
    for key in str(out.pop(JSON_ATTRIBUTES, "")).split():
        try:
            out[key] = json.loads(out[key])
        except (KeyError, TypeError, ValueError):
            raise ValueError("%s: attribute %r is not the JSON text %s says" % (where, key, JSON_ATTRIBUTES))
    return out


def describe_uncertainty(dataset):
    """The uncertainties' method attribute, in place."""
    for name in ("u_uncertainty", "v_uncertainty", "u_uncertainty_px", "v_uncertainty_px"):
        if name in dataset:
            dataset[name].attrs["method"] = UNCERTAINTY_ATTRIBUTES["method"]
    return dataset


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
        v along rows (positive down); NaN where nothing was measured (masked
        and no-signal windows).
    peak_ratio : ndarray of float64
        The first pass's best score depth over the second-best one outside the
        best's neighbourhood (inf where there is no second peak, NaN where
        masked or no_signal).
    valid : ndarray of bool
        The vector passed every test.
    replaced : ndarray of bool
        The value comes from valid neighbours, not from a measurement.
    masked : ndarray of bool
        The window lies mostly in the mask: u = v = NaN, neither valid nor
        replaced.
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
            valid, replaced, peak_ratio, no_signal, masked, u_uncertainty
            and v_uncertainty with their units: x [m], u [m s-1] when the
            field has a scale, else x [px], u [px per pair]. Flags are 0 or 1;
            u and v are nan where nothing was measured (masked, no_signal),
            the uncertainties nan where not estimated. The number format is
            that of ``pivkit run --csv`` (nine significant digits, peak ratios
            and uncertainties six).
        """
        physical = self.scale is not None
        length = self.scale if physical else 1.0
        velocity = self.scale / self.dt if physical else 1.0
        factors = dict.fromkeys(("x", "y"), length)
        factors.update(dict.fromkeys(("u", "v", "u_uncertainty", "v_uncertainty"), velocity))
        table = np.stack([np.ravel(getattr(self, name)).astype(np.float64) * factors.get(name, 1.0)
                          for name in CSV_COLUMNS], axis=1)
        header = csv_header(CSV_COLUMNS, csv_units(*((units.METRE, units.METRE_PER_S) if physical
                                                      else (units.PX, units.PX_PER_PAIR))))
        with open(path, "w") as handle:
            handle.write(header + "\n")
            handle.write(csv_text(table, CSV_FORMAT))

    def to_xarray(self):
        """The field as an xarray Dataset.

        Returns
        -------
        xarray.Dataset
            u, v, u_px, v_px, valid, replaced, masked, peak_ratio, no_signal,
            u_uncertainty, v_uncertainty, u_uncertainty_px and
            v_uncertainty_px over (y, x), on the coordinates x, y, x_px, y_px,
            with `settings` as attributes. u, v are in px per pair and x, y in
            px, the same as the _px ones; with `scale` and `dt`, u, v are in
            m s-1 and x, y in m. The flags are bool with the CF flag_values
            and flag_meanings. Units and names follow the CF conventions (see
            pivkit.units).
        """
        import xarray as xr

        dims = ("y", "x")
        arrays = {name: getattr(self, name) for name in ("u", "v", "peak_ratio") + FLAGS}
        for name in ("u_uncertainty", "v_uncertainty"):
            if getattr(self, name, None) is not None:
                arrays[name] = getattr(self, name)
        arrays = units.physical_variables(arrays, self.scale, self.dt)
        physical = self.scale is not None
        length = self.scale if physical else 1.0
        coords = {}
        for axis, values in (("x", self.x[0]), ("y", self.y[:, 0])):
            coords[axis] = (axis, values * length, units.coordinate_attrs(axis, physical))
            coords[axis + "_px"] = (axis, values, units.pixel_coordinate_attrs(axis))
        attrs = dict(self.settings)
        if physical:
            attrs.update(scale=self.scale, dt=self.dt)
        dataset = xr.Dataset({name: (dims, value) for name, value in arrays.items()},
                             coords=coords, attrs=encoded_attributes(attrs))
        return describe_uncertainty(units.describe_variables(dataset))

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
            The axes drawn on, in m and m s-1 when the field has a scale (the
            frame drawn to that scale), else in px and px per pair. Replaced
            vectors are red; masked and no-signal windows have no arrow.

        Raises
        ------
        ImportError
            matplotlib is missing (the ``plot`` extra).
        """
        from ._plotting import quiver_plot

        if self.scale is None:
            return quiver_plot(self.x, self.y, self.u, self.v, self.replaced, ax=ax, frame=frame,
                               scale=scale, title=title)
        return quiver_plot(self.x_m, self.y_m, self.u_m_s, self.v_m_s, self.replaced, ax=ax,
                           frame=frame, scale=scale, title=title, length_unit=units.METRE,
                           velocity_unit=units.METRE_PER_S, frame_scale=self.scale)
