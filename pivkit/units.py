"""Physical units: metres per pixel and the time between the frames of a pair.

A calibration file names two marked points of the image (px, the image
coordinates of pivkit: x along columns, y along rows) and their distance in
metres; blank lines and text after ``#`` are ignored::

    # two marks on the ruler, 200 mm apart
    point 102.5 340.0
    point 918.0 352.5
    distance 0.200

The scale is then the distance over the points' distance in px, in m per px.

Attributes follow the CF conventions: units "m", "m s-1", "s-1", a
long_name on every variable, and a standard_name where CF has one
(projection_x_coordinate, projection_y_coordinate, time). CF has no standard
name for a velocity in a laboratory frame, so u and v carry long_name and
units only.
"""

import math
import os

import numpy as np

PX = "px"
PX_PER_PAIR = "px per pair"
METRE = "m"
METRE_PER_S = "m s-1"


def checked_scale(scale, dt):
    """(scale, dt) as floats, or (None, None); ValueError unless both are given, finite and positive."""
    if scale is None and dt is None:
        return None, None
    if scale is None or dt is None:
        raise ValueError("scale (m per px) and dt (s between the frames) go together: got scale=%r, dt=%r"
                         % (scale, dt))
    values = []
    for name, value in (("scale", scale), ("dt", dt)):
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise ValueError("%s must be a number, got %r" % (name, value))
        if not (math.isfinite(value) and value > 0):
            raise ValueError("%s must be finite and above 0, got %r" % (name, value))
        values.append(value)
    return tuple(values)


CALIBRATION_MOST = 1 << 20      # bytes: a calibration file is a few lines


def read_calibration(path):
    """The scale in m per px from a calibration file of two points and their distance (see above).

    The whole file is read: one of more than CALIBRATION_MOST bytes, not UTF-8
    text (or holding NULs), a third point or a second distance is refused.
    Raises ValueError naming the file (and the line) for anything else; the
    file's bytes are never repeated but for a short piece of a line that is not
    understood.
    """
    points, distance = [], None
    text = _calibration_text(path)
    for number, line in enumerate(text.split("\n"), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        try:
            values = [float(word) for word in words[1:]]
        except ValueError:
            values = []
        if words[0] == "point" and len(values) == 2 and all(map(math.isfinite, values)):
            if len(points) == 2:
                raise ValueError("%s, line %d: a third 'point' line (a calibration has two)"
                                 % (path, number))
            points.append(values)
        elif words[0] == "distance" and len(values) == 1 and math.isfinite(values[0]) and values[0] > 0:
            if distance is not None:
                raise ValueError("%s, line %d: a second 'distance' line (the first is line %d)"
                                 % (path, number, distance[1]))
            distance = (values[0], number)
        else:
            shown = line.strip()
            raise ValueError("%s, line %d: expected 'point X Y' or 'distance METRES', got %r"
                             % (path, number, shown if len(shown) <= 60 else shown[:57] + "..."))
    if len(points) != 2 or distance is None:
        raise ValueError("%s: a calibration needs two 'point X Y' lines and one 'distance METRES' line"
                         % path)
    span = math.hypot(points[1][0] - points[0][0], points[1][1] - points[0][1])
    if span < 1:
        raise ValueError("%s: the two points are %.3g px apart; they must be at least 1 px apart"
                         % (path, span))
    return distance[0] / span


def _calibration_text(path):
    """The text of a calibration file, read whole (a leading byte-order mark dropped)."""
    import stat

    try:
        # Without waiting: opening a FIFO for reading would wait for a writer.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise ValueError("%s: no such file" % path)
    except OSError as error:
        raise ValueError("%s: cannot be read (%s)" % (path, error.strerror or error))
    if not stat.S_ISREG(os.fstat(fd).st_mode):        # a FIFO or a device would never end
        os.close(fd)
        raise ValueError("%s: not a regular file" % path)
    with os.fdopen(fd, "rb") as handle:
        try:
            data = handle.read(CALIBRATION_MOST + 1)
        except OSError as error:
            raise ValueError("%s: cannot be read (%s)" % (path, error.strerror or error))
    if len(data) > CALIBRATION_MOST:
        raise ValueError("%s: not a calibration file (larger than %d KiB; one is a few lines)"
                         % (path, CALIBRATION_MOST >> 10))
    try:
        if b"\0" in data:
            raise UnicodeError("NUL")
        return data.decode("utf-8-sig").replace("\r\n", "\n")
    except UnicodeError:
        raise ValueError("%s: not a calibration file (not text)" % path)


def frame_interval(times, pairs):
    """The median time in s between the frames of `pairs` ((index, (a, b)), ...), from frame times.

    None if the times are missing or give no positive, finite interval.
    """
    if times is None or not len(times):
        return None
    a = np.array([a for _, (a, _b) in pairs])
    b = np.array([b for _, (_a, b) in pairs])
    inside = (a < len(times)) & (b < len(times))
    if not inside.any():
        return None
    gaps = np.asarray(times, np.float64)[b[inside]] - np.asarray(times, np.float64)[a[inside]]
    gap = float(np.median(gaps))
    return gap if math.isfinite(gap) and gap > 0 else None


def coordinate_attrs(axis, physical):
    """CF attributes of the x or y coordinate, in m (physical) or px."""
    attrs = {"long_name": "window centre, %s (along %s)" % (axis, _along(axis)), "axis": axis.upper()}
    if physical:
        attrs.update(units="m", standard_name="projection_%s_coordinate" % axis)
    else:
        attrs["units"] = PX
    return attrs


def pixel_coordinate_attrs(axis):
    """Attributes of x_px / y_px, the window centres in px whatever the units of x and y."""
    return {"long_name": "window centre in px, %s (along %s)" % (axis, _along(axis)), "units": PX}


def _along(axis):
    return "columns" if axis == "x" else "rows, down"


def velocity_attrs(component, physical):
    """CF attributes of u or v, in m s-1 (physical) or px per pair."""
    direction = "x (along columns)" if component == "u" else "y (along rows, down)"
    if physical:
        return {"units": "m s-1", "long_name": "velocity, %s" % direction}
    return {"units": PX_PER_PAIR, "long_name": "displacement from frame A to frame B, %s" % direction}


def pixel_attrs(component):
    """Attributes of u_px / v_px, the displacement in px per pair whatever the units of u and v."""
    return velocity_attrs(component, physical=False)


def physical_variables(arrays, scale, dt):
    """The stored variables of one field: u, v and their uncertainties, and the same in px
    as u_px, v_px, u_uncertainty_px, v_uncertainty_px: one set of names with or without a
    scale. u, v are in m s-1 with a scale; without one they are the px arrays themselves.

    `arrays` maps names to px arrays.
    """
    factor = None if scale is None else scale / dt
    out = dict(arrays)
    for name in ("u", "v", "u_uncertainty", "v_uncertainty"):
        if name in arrays:
            if factor is not None:
                out[name] = np.asarray(arrays[name], np.float64) * factor
            out[name + "_px"] = arrays[name]
    return out


def dataset_units(dataset):
    """(length unit, velocity unit) of a pivkit dataset: ('m', 'm s-1') or ('px', 'px per pair')."""
    velocity = dataset["u"].attrs.get("units", PX_PER_PAIR)
    length = dataset["x"].attrs.get("units", PX)
    return length, velocity


# The yes/no variables: their long names (CF flag_meanings: "not_NAME NAME" for 0 and 1).
FLAG_NAMES = {"valid": "the vector passed every test",
              "replaced": "the value comes from valid neighbours",
              "masked": "the window lies mostly in the mask",
              "no_signal": "the window holds no particle images",
              "failed": "a frame of the pair could not be read or analysed",
              "done": "the pair's vectors are written"}
FLAG_VALUES = np.array([0, 1], np.int8)
# Long names of the counters and indices, dimensionless (units "1").
INDEX_NAMES = {"pair": "pair number", "frame_a": "frame A of the pair (first frame 0)",
               "frame_b": "frame B of the pair (first frame 0)",
               "digest": "BLAKE2b-64 digest of the pair's chunks as written, as two 32-bit words, "
                         "low word first"}


def flag_attrs(name):
    """CF attributes of the flag `name`: long_name, flag_values 0 and 1, flag_meanings."""
    return {"long_name": FLAG_NAMES[name], "units": "1", "flag_values": FLAG_VALUES,
            "flag_meanings": "not_%s %s" % (name, name)}


def describe_variables(dataset):
    """Sets units and long_name of the pivkit variables and coordinates present in
    `dataset`, in place, and the CF flag attributes of its flags.

    u and v are in m s-1 when x is in m, else in px per pair.
    """
    physical = dataset["x"].attrs.get("units") == "m" if "x" in dataset.coords else False
    variables = dataset.variables      # attributes set here stay with coordinates too

    def describe(name, attrs):
        if name in variables:
            variables[name].attrs.update(attrs)

    for component in ("u", "v"):
        describe(component, velocity_attrs(component, physical))
        describe(component + "_px", pixel_attrs(component))
        for suffix, unit in (("_uncertainty", velocity_attrs(component, physical)["units"]),
                             ("_uncertainty_px", PX_PER_PAIR)):
            describe(component + suffix, dict(units=unit, long_name="standard uncertainty of %s" % component))
    for axis in ("x", "y"):
        describe(axis + "_px", pixel_coordinate_attrs(axis))
    for name in FLAG_NAMES:
        describe(name, flag_attrs(name))
    for name, meaning in INDEX_NAMES.items():
        describe(name, {"units": "1", "long_name": meaning})
    describe("peak_ratio", dict(units="1", long_name="first pass's peak ratio"))
    return dataset
