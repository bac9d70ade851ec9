"""Profiles of the statistics along a row, a column or a line, and temporal power spectra at
points of the grid, for `pivkit stats --profile/--spectrum` and for scripts.

A profile samples the grid statistics (statistics.zarr, or what
pivkit.stats.statistics returns) at points spaced one grid step apart:

- ``x=VALUE``: the grid column nearest x = VALUE, its points as they are;
- ``y=VALUE``: the grid row nearest y = VALUE;
- ``X0,Y0:X1,Y1``: the line from (X0, Y0) to (X1, Y1), sampled bilinearly
  between the four grid points around each sample; NaN wherever one of them
  is NaN (nothing is made up beside a mask or a hole), and outside the grid.

Coordinates are in the store's units (m when calibrated, else px).

A spectrum is the one-sided power spectral density of u and of v at the grid
point nearest (X, Y) over the pairs (Welch's method, scipy.signal.welch, Hann
windows of at most 256 pairs overlapping by half, the mean removed). It needs
pairs evenly spaced in time (a time-resolved recording analysed with
consecutive pairing): the frequencies are in Hz where the store has the
frames' times (movies, camera files) and in cycles per pair otherwise. Pairs
where the vector is not used (masked, no signal, failed, or replaced unless
include_replaced) are gaps: up to MOST_GAPS of them are filled by linear
interpolation in time and counted (``gaps``), more give NaN for that point.
"""

import re

import numpy as np

from ._sources import InputError

PROFILED = ("mean_u", "mean_v", "u_rms", "v_rms", "reynolds_stress", "tke",
            "mean_vorticity", "count")
MOST_GAPS = 0.10        # a spectrum's share of pairs that may be filled in
SEGMENT = 256           # pairs a Welch segment holds at most
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_LINE = re.compile(r"^\s*(%s)\s*,\s*(%s)\s*:\s*(%s)\s*,\s*(%s)\s*$" % ((_NUMBER,) * 4))
_AXIS = re.compile(r"^\s*([xy])\s*=\s*(%s)\s*$" % _NUMBER)
_POINT = re.compile(r"^\s*(%s)\s*,\s*(%s)\s*$" % (_NUMBER, _NUMBER))


def parse_profile(text):
    """('x', value), ('y', value) or ('line', (x0, y0, x1, y1)) from a --profile argument."""
    axis = _AXIS.match(text)
    if axis:
        return axis.group(1), _finite(float(axis.group(2)), text)
    line = _LINE.match(text)
    if line:
        ends = tuple(_finite(float(value), text) for value in line.groups())
        if ends[:2] == ends[2:]:
            raise InputError("--profile %s: the line's two ends are the same point" % text)
        return "line", ends
    raise InputError("--profile %s: expected x=VALUE (a column), y=VALUE (a row) or "
                     "X0,Y0:X1,Y1 (a line)" % text)


def parse_point(text):
    """(x, y) from a --spectrum argument X,Y."""
    point = _POINT.match(text)
    if not point:
        raise InputError("--spectrum %s: expected X,Y (a point, in the store's units)" % text)
    return tuple(_finite(float(value), text) for value in point.groups())


def check_requests(dataset, profiles=(), points=()):
    """InputError for the first --profile or --spectrum that cannot be taken from `dataset`
    (a store's or statistics' grid): a bad text, or a row, column or point off the grid."""
    x, y = _axis(dataset, "x"), _axis(dataset, "y")
    for text in profiles:
        kind, where = parse_profile(text)
        if kind != "line":
            _nearest(x if kind == "x" else y, where, kind, text)
    for text in points:
        point = parse_point(text)
        _nearest(x, point[0], "x", text, "--spectrum")
        _nearest(y, point[1], "y", text, "--spectrum")


def _finite(value, text):
    if not np.isfinite(value):
        raise InputError("%s: not a finite number" % text)
    return value


# -- profiles -------------------------------------------------------------------------
def profile(statistics, request, names=PROFILED):
    """The profile `request` (parse_profile's tuple, or its text) of the grid statistics, as a
    dict of 1-D arrays: s (distance from its start), x, y and each of `names` present."""
    kind, where = parse_profile(request) if isinstance(request, str) else request
    x, y = _axis(statistics, "x"), _axis(statistics, "y")
    names = [name for name in names if name in statistics]
    if kind == "x":
        column = _nearest(x, where, "x", request)
        points = dict(x=np.full(len(y), x[column]), y=y)
        values = {name: np.asarray(statistics[name].values, np.float64)[:, column] for name in names}
    elif kind == "y":
        row = _nearest(y, where, "y", request)
        points = dict(x=x, y=np.full(len(x), y[row]))
        values = {name: np.asarray(statistics[name].values, np.float64)[row, :] for name in names}
    else:
        points = _line_points(where, x, y)
        values = {name: bilinear(np.asarray(statistics[name].values, np.float64), x, y,
                                 points["x"], points["y"]) for name in names}
    s = np.hypot(points["x"] - points["x"][0], points["y"] - points["y"][0])
    return dict(s=s, x=points["x"], y=points["y"], **values)


def _axis(dataset, name):
    values = np.asarray(dataset[name].values, np.float64)
    if values.ndim != 1 or not len(values):
        raise InputError("the statistics have no %s axis to sample" % name)
    return values


def _nearest(axis, value, name, request, option="--profile"):
    step = abs(axis[1] - axis[0]) if len(axis) > 1 else 0.0
    if value < axis.min() - step / 2 or value > axis.max() + step / 2:
        raise InputError("%s %s: outside the grid (%s from %.6g to %.6g)"
                         % (option, _text(request), name, axis.min(), axis.max()))
    return int(np.argmin(np.abs(axis - value)))


def _text(request):
    if isinstance(request, str):
        return request
    kind, where = request
    if kind == "line":
        return "%.6g,%.6g:%.6g,%.6g" % where
    return "%s=%.6g" % (kind, where)


def _line_points(ends, x, y):
    """Points one grid step apart from one end of the line to the other (both included)."""
    x0, y0, x1, y1 = ends
    step = min(_step(x), _step(y))
    count = int(np.floor(np.hypot(x1 - x0, y1 - y0) / step + 1e-9)) + 1 if step > 0 else 2
    count = max(2, min(count, 1 << 20))
    t = np.linspace(0.0, 1.0, count)
    return dict(x=x0 + t * (x1 - x0), y=y0 + t * (y1 - y0))


def _step(axis):
    return float(np.min(np.abs(np.diff(axis)))) if len(axis) > 1 else np.inf


def bilinear(values, x, y, xs, ys):
    """values (y, x) on the grid axes x, y, interpolated bilinearly at the points (xs, ys);
    NaN where one of the grid points it is made from is NaN, or outside the grid."""
    column, fx = _cell(x, xs)
    row, fy = _cell(y, ys)
    out = np.full(len(xs), np.nan)
    inside = (column >= 0) & (row >= 0)
    c, r, fx, fy = column[inside], row[inside], fx[inside], fy[inside]
    c1 = np.minimum(c + 1, values.shape[1] - 1)
    r1 = np.minimum(r + 1, values.shape[0] - 1)
    # A corner counts where its weight is not zero: a sample on a grid point or line is
    # that point's or line's value, and a NaN corner beside it does not spill over.
    out[inside] = (_weighted((1 - fy) * (1 - fx), values[r, c]) + _weighted((1 - fy) * fx, values[r, c1])
                   + _weighted(fy * (1 - fx), values[r1, c]) + _weighted(fy * fx, values[r1, c1]))
    return out


def _weighted(weight, values):
    return np.where(weight > 0, weight * values, 0.0)


def _cell(axis, at):
    """(index of the cell's first grid point, fraction into it) for each of `at` on a monotonic
    axis; index -1 outside. A single-point axis holds just its own point."""
    at = np.asarray(at, np.float64)
    if len(axis) == 1:
        inside = np.isclose(at, axis[0])
        return np.where(inside, 0, -1), np.zeros(len(at))
    order = 1 if axis[-1] > axis[0] else -1
    ascending = axis[::order]
    index = np.searchsorted(ascending, at, side="right") - 1
    index = np.where(np.isclose(at, ascending[-1]), len(ascending) - 2, index)
    inside = (index >= 0) & (index <= len(ascending) - 2)
    index = np.clip(index, 0, len(ascending) - 2)
    fraction = (at - ascending[index]) / (ascending[index + 1] - ascending[index])
    if order < 0:
        index, fraction = len(axis) - 2 - index, 1.0 - fraction
    return np.where(inside, index, -1), np.where(inside, fraction, 0.0)


# -- spectra --------------------------------------------------------------------------
def pair_spacing(dataset):
    """(spacing between pairs, its unit): seconds where the store has frame times, else 'pair'.
    InputError where the pairs are not evenly spaced."""
    if dataset.sizes["pair"] < 4:
        raise InputError("a spectrum needs 4 pairs or more (%d finished)" % dataset.sizes["pair"])
    if "time" in dataset.coords:
        times = np.asarray(dataset["time"].values, np.float64)
        steps, unit = np.diff(times), "s"
    else:
        times = np.asarray(dataset["frame_a"].values, np.float64)
        steps, unit = np.diff(times), "pair"
    step = float(np.median(steps))
    if not step > 0 or not np.allclose(steps, step, rtol=1e-3, atol=0):
        raise InputError("a spectrum needs pairs evenly spaced in time (a time-resolved recording "
                         "with consecutive pairing, every pair finished); these are not")
    return step, unit


def spectrum(dataset, point, include_replaced=False):
    """The power spectra of u and v at the grid point nearest `point` (x, y) over the pairs of
    a store's dataset (pivkit.stats.open_vectors): a dict of frequency, psd_u, psd_v, the
    point's x, y, the number of gaps filled in, and the frequency unit ('Hz' or 'pair-1')."""
    from scipy.signal import welch

    step, unit = pair_spacing(dataset)
    x, y = _axis(dataset, "x"), _axis(dataset, "y")
    where = "%.6g,%.6g" % tuple(point)
    column = _nearest(x, point[0], "x", where, "--spectrum")
    row = _nearest(y, point[1], "y", where, "--spectrum")
    one = dataset.isel(x=column, y=row)
    used = np.asarray(one["valid"].values, bool)
    if include_replaced:
        used |= np.asarray(one["replaced"].values, bool)
    series = [np.where(used, np.asarray(one[name].values, np.float64), np.nan) for name in "uv"]
    gaps = int(np.count_nonzero(~(np.isfinite(series[0]) & np.isfinite(series[1]))))
    length = len(series[0])
    segment = min(SEGMENT, length)
    frequency = np.fft.rfftfreq(segment, step)
    if gaps > MOST_GAPS * length:
        psd = [np.full(len(frequency), np.nan)] * 2
    else:
        psd = [welch(_filled(values), fs=1.0 / step, window="hann", nperseg=segment,
                     detrend="constant", scaling="density")[1] for values in series]
    return dict(x=float(x[column]), y=float(y[row]), frequency=frequency, psd_u=psd[0],
                psd_v=psd[1], gaps=gaps, unit="Hz" if unit == "s" else "pair-1")


def _filled(values):
    """The series with its gaps filled by linear interpolation in time (ends held)."""
    finite = np.isfinite(values)
    if finite.all():
        return values
    at = np.arange(len(values))
    return np.interp(at, at[finite], values[finite])


# -- tables and pictures ------------------------------------------------------------------
def profiles_table(statistics, requests):
    """(header, rows) of the profiles `requests` (texts) of the grid statistics: one row a point,
    the profile's text first; units in the header (name [unit])."""
    names = [name for name in PROFILED if name in statistics]
    length = statistics["x"].attrs.get("units", "px")
    header = ["profile", "s [%s]" % length, "x [%s]" % length, "y [%s]" % length]
    header += ["%s [%s]" % (name, statistics[name].attrs.get("units", "1")) for name in names]
    rows = []
    for request in requests:
        sampled = profile(statistics, request, names)
        columns = [sampled[name] for name in ["s", "x", "y"] + names]
        rows.extend([request.strip()] + [float(value[k]) for value in columns]
                    for k in range(len(sampled["s"])))
    return header, rows


def spectra_table(dataset, points, include_replaced=False, warn=None):
    """(header, rows) of the spectra at `points` (texts X,Y) of a store's dataset: one row a
    frequency of a point; `warn(line)` hears of points with gaps filled or too many."""
    velocity = dataset["u"].attrs.get("units", "px")
    length = dataset["x"].attrs.get("units", "px")
    rows, unit = [], "Hz"
    for text in points:
        found = spectrum(dataset, parse_point(text), include_replaced)
        unit = found["unit"]
        if warn and found["gaps"]:
            share = found["gaps"] / float(dataset.sizes["pair"])
            warn("--spectrum %s: %d of %d pairs have no vector there (%s)"
                 % (text.strip(), found["gaps"], dataset.sizes["pair"],
                    "filled in linearly" if share <= MOST_GAPS else
                    "more than %d %%: its spectrum is NaN" % round(100 * MOST_GAPS)))
        rows.extend([text.strip(), found["x"], found["y"], float(f), float(pu), float(pv)]
                    for f, pu, pv in zip(found["frequency"], found["psd_u"], found["psd_v"]))
    density = "(%s)2 %s" % (velocity, "Hz-1" if unit == "Hz" else "pair")
    if velocity == "m s-1":
        density = "m2 s-2 Hz-1" if unit == "Hz" else "m2 s-2 pair"
    header = ["point", "x [%s]" % length, "y [%s]" % length, "frequency [%s]" % unit,
              "psd_u [%s]" % density, "psd_v [%s]" % density]
    return header, rows


def write_table(path, header, rows):
    """A CSV file of `rows` under `header`, numbers as repr-exact as %.9g keeps float32 data."""
    import csv

    with open(path, "x", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        for row in rows:
            writer.writerow([value if isinstance(value, str) else "%.9g" % value for value in row])


def plot_table(path, header, rows, kind):
    """A PNG of a profiles_table ('profiles': mean u and v with +-RMS bands against s) or a
    spectra_table ('spectra': PSD of u and v against frequency, log-log), one panel each."""
    from ._extras import require
    matplotlib = require("matplotlib", "plot", "plots")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    keys = list(dict.fromkeys(row[0] for row in rows))
    figure, axes = plt.subplots(len(keys), 1, figsize=(8, 3.2 * len(keys)), squeeze=False)
    for key, ax in zip(keys, axes[:, 0]):
        table = np.array([row[1:] for row in rows if row[0] == key], np.float64)
        if kind == "profiles":
            _plot_profile(ax, header, table, key)
        else:
            _plot_spectrum(ax, header, table, key)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return path


def _plot_profile(ax, header, table, key):
    columns = {name.split(" [")[0]: k for k, name in enumerate(header[1:])}
    s = table[:, columns["s"]]
    for mean, rms, colour in (("mean_u", "u_rms", "C0"), ("mean_v", "v_rms", "C1")):
        values = table[:, columns[mean]]
        ax.plot(s, values, colour, label=mean.replace("_", " "))
        if rms in columns:
            spread = table[:, columns[rms]]
            ax.fill_between(s, values - spread, values + spread, color=colour, alpha=0.2, lw=0)
    ax.set_xlabel(header[1].replace(" [", ", ").rstrip("]"))
    ax.set_ylabel(header[1 + columns["mean_u"]].split(" [")[1].rstrip("]"))
    ax.set_title("profile %s (bands: +-RMS)" % key)
    ax.legend(loc="best")


def _plot_spectrum(ax, header, table, key):
    frequency = table[:, 2]
    shown = frequency > 0
    for column, label in ((3, "u"), (4, "v")):
        values = table[shown, column]
        if np.isfinite(values).any():
            ax.loglog(frequency[shown], values, label="PSD of %s" % label)
    ax.set_xlabel(header[3].replace(" [", ", ").rstrip("]"))
    ax.set_ylabel(header[4].split(" [")[1].rstrip("]"))
    ax.set_title("spectrum at %s" % key if ax.lines else "spectrum at %s: too few vectors" % key)
    if ax.lines:
        ax.legend(loc="best")
