"""OUT/report.html: one self-contained page that shows a run, with nothing loaded from a network.

The page holds, for up to `max_pairs` finished pairs evenly spread over the
run, u, v, the vorticity, the uncertainty (when the run measured it) and the
flags as float32/uint8 arrays in base64, and frame A as a JPEG (at most
MAX_FRAME_SIDE px, when the run's input can still be read). A slider steps
through them (with the time of frame A in s for movies); a choice draws
speed, vorticity, uncertainty or flags under the arrows, on axes in px or m,
with an arrow scale and a colour bar whose ends are marked where the drawn
pair goes beyond them; only views with data are offered. The value under the
cursor is shown beside (a masked or no-signal window says so: nothing was
measured there). Tables give the run's settings (with units, sources as
their folder and a count), the validation shares and the statistics. The
canvas is sized to the window. It is written a pair at a time, under a
hidden name swapped in whole when complete; one pivkit report at a time
writes it (OUT/report.html.lock; another is refused at once). A
Content-Security-Policy allows inline scripts, styles and data: images only;
every string in the page's data is escaped for a <script> element.

NaN is never drawn as a value: masked, no-signal and failed vectors are NaN
in the store, and the vorticity of each pair is that of pivkit stats (from
the valid vectors only, NaN wherever the stencil touches a vector that is
not), computed by the same function.

Statistics computed for the page read the store once where the fields they
need fit in HELD_BYTES, straight from their chunk files (pivkit._chunks).

Only pairs whose chunks match their digest are shown and counted (damaged
ones are named in a warning). The statistics table comes from
OUT/statistics.zarr when it is whole and was made from exactly the pairs the
store now holds finished; otherwise (none, damaged, stale: made before a
--resume went on, or from pairs since redone) it is computed for the page and
the page says why: the page then shows the run as it is, and the folder's
statistics are left to pivkit stats.

For scripted checks the page reads ``?pair=K&show=NAME&probe=ROW,COLUMN`` and
moves its own controls (and the probe) there; after each drawing it sets on
the body ``data-pair``, ``data-show``, ``data-views`` (those offered),
``data-checksum`` (the sum of the canvas's pixel bytes), ``data-canvas`` (its
size), ``data-axes`` and ``data-bar`` (the ticks), ``data-clipped``,
``data-arrow`` (the arrow scale) and ``data-probe`` (the probe's lines).
"""

import base64
import html
import json
import os
import sys

import numpy as np

from . import units
from ._outputs import progress_bar
from ._sources import InputError, Source
from . import stats as _stats
from ._storelock import OutputInUse, OutputLock
from .stats import STATISTICS, derived, derived_units, open_vectors, statistics, store_path

REPORT = "report.html"
MAX_FRAME_SIDE = 640
HELD_BYTES = 1 << 30        # the fields read for the counts and statistics are held up to this
FLAG_VALID, FLAG_REPLACED, FLAG_MASKED, FLAG_NO_SIGNAL = 1, 2, 4, 8     # 0: not measured


def _base64(array, dtype):
    return base64.b64encode(np.ascontiguousarray(array, dtype=dtype).tobytes()).decode("ascii")


# In a <script> element the text may close the element (</script>) or open a comment or
# another script (<!--, <script) that changes where it ends; in JSON strings <, > and &
# are escaped, and ensure_ascii escapes U+2028/2029 (line ends in older JavaScript).
_SCRIPT_ESCAPES = {ord("<"): "\\u003c", ord(">"): "\\u003e", ord("&"): "\\u0026"}


def _script_json(value):
    """JSON safe inside a <script> element, whatever its strings hold."""
    return json.dumps(value, allow_nan=False, default=str, ensure_ascii=True).translate(_SCRIPT_ESCAPES)


def _finite(value):
    value = float(value)
    return value if np.isfinite(value) else None


def chosen_pairs(count, most):
    """Up to `most` positions evenly spread over range(count), first and last included."""
    if count <= most:
        return np.arange(count)
    return np.unique(np.round(np.linspace(0, count - 1, most)).astype(int))


def _frame_reader(dataset):
    """A function from frame number to a JPEG data URL (or None), and the downsampling factor."""
    import cv2

    source = dataset.attrs.get("source")
    try:
        reader = Source(source)
        first = reader.frame(0)
    except (InputError, OSError, ValueError, TypeError, IndexError):
        return None, 1.0, None
    factor = min(1.0, MAX_FRAME_SIDE / max(first.shape))

    def frame(k):
        try:
            image = np.asarray(reader.frame(int(k)), np.float64)
        except (InputError, OSError, ValueError, IndexError):
            return None
        if factor < 1:
            image = cv2.resize(image, None, fx=factor, fy=factor, interpolation=cv2.INTER_AREA)
        low, high = np.percentile(image, (0.5, 99.5))
        grey = np.clip((image - low) * (255.0 / max(high - low, 1e-12)), 0, 255).astype(np.uint8)
        ok, data = cv2.imencode(".jpg", grey, [cv2.IMWRITE_JPEG_QUALITY, 80])
        return "data:image/jpeg;base64," + base64.b64encode(data.tobytes()).decode("ascii") if ok else None

    return frame, factor, (reader, first.shape)


STATISTICS_ROWS = ("mean_u", "mean_v", "u_rms", "v_rms", "reynolds_stress", "tke", "mean_vorticity",
                   "valid_share", "mean_u_uncertainty", "mean_v_uncertainty",
                   "u_uncertainty_rms", "v_uncertainty_rms")
# Of the per-vector uncertainty: shown only for a run that measured it.
MEASURED_UNCERTAINTY_ROWS = ("u_uncertainty_rms", "v_uncertainty_rms")
STATISTICS_READ = ("u", "v", "valid", "replaced", "u_uncertainty", "v_uncertainty")


def _statistics_table(folder, dataset, found, warn, uncertain):
    """Rows (name, value, unit, long name) of spatial means of the statistics, and where they
    came from; `found`: what _stored_statistics found."""
    covered = "%d pairs (%s)" % (dataset.sizes["pair"], _stats.ranges(dataset["pair"].values))
    stored, why_not = found
    if stored is not None:
        stats = stored
        origin = "statistics of %s from %s" % (covered, os.path.join(folder, STATISTICS))
        if stored.attrs.get("include_replaced"):
            origin += ", replaced vectors included"
    else:
        stats = statistics(dataset)
        origin = "statistics of %s computed for this report" % covered
        if why_not is not None:
            told = "%s %s: pivkit stats %s writes them again" % (
                os.path.join(folder, STATISTICS), why_not, folder)
            warn(told + "; the report's statistics are computed anew")
            origin += "; " + told
        else:
            origin += " (pivkit stats %s writes them)" % folder
    rows = []
    for name in STATISTICS_ROWS:
        if name in stats and (uncertain or name not in MEASURED_UNCERTAINTY_ROWS):
            values = np.asarray(stats[name].values, np.float64)
            value = "%.4g" % np.nanmean(values) if np.isfinite(values).any() else "no data"
            rows.append((name, value, stats[name].attrs.get("units", ""),
                         stats[name].attrs.get("long_name", "")))
    return rows, origin
def _stored_statistics(folder, key, now):
    """(statistics, None) from OUT/statistics.zarr if they are whole and of the pairs of `key`;
    else (None, why not, or None if there are none). Read under a shared lock: pivkit stats
    neither starts nor removes the version read meanwhile."""
    path = os.path.join(folder, STATISTICS)
    if not os.path.lexists(path):
        return None, None
    lock = OutputLock(path, shared=True)
    try:
        lock.acquire("report")
    except OutputInUse:
        return None, "is being written by another pivkit stats"
    try:
        if not os.path.isdir(path):
            return None, "is not a folder"
        return _stats.read_statistics(path, key, STATISTICS_ROWS, now)
    finally:
        lock.release()


def _table(rows, header):
    cells = "".join("<th>%s</th>" % html.escape(h) for h in header)
    body = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(str(c)) for c in row)
                   for row in rows)
    return "<table><tr>%s</tr>%s</table>" % (cells, body)


def write_report(out, max_pairs=100, quiet=False):
    """Writes OUT/report.html from OUT/vectors.zarr (see the module's notes); returns its path."""
    if max_pairs < 1:
        raise InputError("--max-pairs must be at least 1, got %d" % max_pairs)
    folder = os.path.dirname(store_path(out))
    path = os.path.join(folder, REPORT)
    lock = OutputLock(path).acquire("report")
    try:
        _stats.remove_leftovers(folder, "report")
        shown = _write_page(out, folder, path, max_pairs, quiet)
    finally:
        lock.release()
    if not quiet:
        sys.stderr.write("pivkit: report: wrote %s (%d pairs)\n" % (path, shown))
    return path


def measured_uncertainty(dataset):
    """Whether the run measured the per-vector uncertainty (the store always has its variables)."""
    return dataset.attrs.get("uncertainty") in (True, 1) and "u_uncertainty" in dataset \
        and "v_uncertainty" in dataset


def _held(dataset, names, out, positions):
    """The dataset with `names` in memory where they take at most HELD_BYTES, read once
    straight from their chunk files (pivkit._chunks; checked_pairs checked them just before):
    the statistics then read the store once."""
    import dask.array as da

    from ._chunks import StoreReader
    from ._field import FLAGS

    names = [name for name in dict.fromkeys(names) if name in dataset]
    if not names or sum(dataset[name].nbytes for name in names) > HELD_BYTES:
        return dataset
    fields = StoreReader(out, positions=positions).read_block(0, len(positions), names, checked=False)
    return dataset.assign({name: dataset[name].copy(data=da.from_array(
        fields[name] != 0 if name in FLAGS else fields[name], chunks=dataset[name].chunks))
        for name in names})


def _write_page(out, folder, path, max_pairs, quiet):
    """The page under a hidden name, then swapped in over OUT/report.html."""
    from ._outputs import story, summary

    warnings = []

    def warn(line):
        sys.stderr.write("pivkit: warning: %s\n" % line)
        warnings.append(line)

    positions, key = _stats.checked_pairs(out, warn)
    dataset = open_vectors(out, positions=positions)
    uncertain = measured_uncertainty(dataset)
    found = _stored_statistics(folder, key, dataset["pair"].values)
    if found[0] is None:
        dataset = _held(dataset, STATISTICS_READ, out, positions)
    search = int(dataset.attrs.get("search", 8))
    counts = summary(out, search, positions)
    rows, origin = _statistics_table(folder, dataset, found, warn, uncertain)
    shown = chosen_pairs(dataset.sizes["pair"], max_pairs)
    partial = _stats.hidden_path(folder, "report", ".html")
    ranges = {"speed": 0.0, "vorticity": 0.0, "uncertainty": 0.0}
    views = {"speed": False, "vorticity": False, "uncertainty": False, "flags": True}
    closing, told = story(counts, search)
    frame_url, factor, frame_info = _frame_reader(dataset)
    try:
        meta = _meta(dataset, frame_info[1] if frame_info else None, factor, len(shown), uncertain)
        # Names and attributes may hold bytes that are not UTF-8 (kept as surrogates).
        with open(partial, "x", encoding="utf-8", errors="backslashreplace") as page:
            page.write(_header(folder, counts, (closing, list(told) + warnings), meta))
            by_pair = open_vectors(out, positions=np.asarray(positions)[shown])     # the shown pairs only
            with progress_bar(len(shown), "report", quiet) as bar:
                for entry in _entries(by_pair, np.arange(len(shown)), meta, frame_url, (ranges, views)):
                    page.write("<script>PIV.pairs.push(%s);</script>\n" % _script_json(entry))
                    bar.update(1)
            page.write(_footer(dataset, counts, (ranges, views), rows, origin))
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
        if frame_info:
            frame_info[0].close()
    return len(shown)


def _meta(dataset, frame_shape, factor, pairs, uncertain):
    """What the page's script needs of the grid, the frame and the units."""
    length, velocity = units.dataset_units(dataset)
    x, y = dataset["x"].values, dataset["y"].values
    x_px = dataset["x_px"].values if "x_px" in dataset.coords else x
    y_px = dataset["y_px"].values if "y_px" in dataset.coords else y
    step = float(x_px[1] - x_px[0]) if len(x_px) > 1 else float(dataset.attrs.get("step", 16))
    if frame_shape is None:
        frame_shape = (int(y_px[-1] + step), int(x_px[-1] + step))
    x_axis, y_axis = _axis_map(x, x_px), _axis_map(y, y_px)
    return dict(nx=len(x), ny=len(y), x=x.tolist(), y=y.tolist(), x_px=x_px.tolist(), y_px=y_px.tolist(),
                step_px=step, frame=[int(frame_shape[0]), int(frame_shape[1])], frame_factor=factor,
                length=length, velocity=velocity, rate=derived_units(dataset), x_axis=x_axis, y_axis=y_axis,
                uncertain=uncertain, pairs=pairs)


def _axis_map(coords, px):
    """[offset, per px] of coords = offset + per px * px (pivkit run's grid: offset 0, per px
    the scale), from the grid itself; [0, 1] where it cannot tell."""
    coords, px = np.asarray(coords, np.float64), np.asarray(px, np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        per_px = (coords[-1] - coords[0]) / (px[-1] - px[0]) if len(px) > 1 else coords[0] / px[0]
        offset = coords[0] - per_px * px[0]
    if not (np.isfinite(per_px) and per_px > 0 and np.isfinite(offset)):
        return [0.0, 1.0]
    if abs(offset) < 1e-6 * per_px:         # under a millionth of a px: rounding of the grid
        offset = 0.0
    return [float(offset), float(per_px)]


def _header(folder, counts, told, meta):
    closing, warnings = told
    return "".join([
        _HEAD % dict(title=html.escape("pivkit report: %s" % folder)),
        "<h1>%s</h1><p>%s</p>" % (html.escape(os.path.basename(folder) or folder),
                                  html.escape("%d pairs, %s" % (counts["pairs"], closing))),
        "".join("<p class=warn>%s</p>" % html.escape(w) for w in warnings),
        _CONTROLS,
        "<script>var PIV = {meta: %s, pairs: []};</script>\n" % _script_json(meta)])


def page_fields(u, v, valid, x, y):
    """The vorticity of each pair as pivkit stats gives it: from the valid vectors only."""
    used = np.asarray(valid, bool) & np.isfinite(u) & np.isfinite(v)
    return derived(np.where(used, u, np.nan), np.where(used, v, np.nan), x, y)[0]


def _entries(by_pair, positions, meta, frame_url, seen):
    """One dict per pair shown, blocks of 32 pairs read at a time; widens the colour ranges and
    marks the views with data in `seen` as it goes."""
    ranges, views = seen
    x, y = np.asarray(meta["x"]), np.asarray(meta["y"])
    times = "time" in by_pair.coords
    for start in range(0, len(positions), 32):
        block = by_pair.isel(pair=positions[start:start + 32]).load()
        vorticity = page_fields(block["u"].values, block["v"].values, block["valid"].values, x, y)
        for k in range(block.sizes["pair"]):
            one = block.isel(pair=k)
            u, v = one["u"].values, one["v"].values
            flags = (one["valid"].values * FLAG_VALID + one["replaced"].values * FLAG_REPLACED
                     + one["masked"].values * FLAG_MASKED + one["no_signal"].values * FLAG_NO_SIGNAL)
            entry = dict(index=int(one["pair"]), frame_a=int(one["frame_a"]), u=_base64(u, "<f4"),
                         v=_base64(v, "<f4"), vorticity=_base64(vorticity[k], "<f4"),
                         flags=_base64(flags, "u1"))
            if times:
                entry["time"] = _finite(one["time"])
            speed = np.hypot(u, v)
            views["speed"] |= bool(np.isfinite(speed).any())
            views["vorticity"] |= bool(np.isfinite(vorticity[k]).any())
            ranges["speed"] = max(ranges["speed"], float(np.nanmax(speed, initial=0)))
            ranges["vorticity"] = max(ranges["vorticity"], _percentile(np.abs(vorticity[k])))
            if meta["uncertain"]:
                spread = np.hypot(one["u_uncertainty"].values, one["v_uncertainty"].values)
                entry["uncertainty"] = _base64(spread, "<f4")
                views["uncertainty"] |= bool(np.isfinite(spread).any())
                ranges["uncertainty"] = max(ranges["uncertainty"], _percentile(spread))
            if frame_url is not None:
                entry["image"] = frame_url(entry["frame_a"])
            yield entry


def _footer(dataset, counts, seen, rows, origin):
    """The colour ranges, the views with data, the tables of validation, statistics and
    settings, and the script."""
    ranges, views = seen
    vectors = max(counts["vectors"], 1)
    shares = [("valid", "%.1f %%" % (100.0 * counts["valid"] / vectors)),
              ("replaced", "%.1f %%" % (100.0 * counts["replaced"] / vectors)),
              ("masked", "%.1f %%" % (100.0 * counts["masked"] / vectors)),
              ("no signal", "%.1f %%" % (100.0 * counts.get("no_signal", 0) / vectors)),
              ("on the search edge", "%d vectors" % counts["on_edge"])]
    return "".join([
        "<script>PIV.ranges = %s; PIV.views = %s;</script>\n" % (
            _script_json(ranges), _script_json([name for name, shown in views.items() if shown])),
        "<h2>Validation</h2>" + _table(shares, ("vectors", "share")),
        "<h2>Statistics</h2><p>Means over the grid of the %s.</p>" % html.escape(origin),
        _table(rows, ("statistic", "mean over the grid", "units", "meaning")),
        "<h2>Settings</h2>" + _table(settings_rows(dataset.attrs), ("setting", "value", "units")),
        _SCRIPT, "</body></html>\n"])


# The units of the settings pivkit run records; the rest are counts, names or choices.
SETTING_UNITS = {"window": "px", "step": "px", "search": "px", "scale": "m px-1", "dt": "s",
                 "highpass": "px", "normalize_size": "px", "background_frames": "frames"}
HIDDEN_SETTINGS = ("pivkit_json_attributes",)       # how the store encodes its attributes


def settings_rows(attrs):
    """(setting, value, unit) of a store's attributes: numbers to 6 significant digits,
    sources as their folder and a count."""
    rows = []
    for name, value in sorted(attrs.items()):
        if name in HIDDEN_SETTINGS:
            continue
        rows.append((name, _setting_text(name, value), SETTING_UNITS.get(name, "")))
    return rows


def _setting_text(name, value):
    if name == "source":
        return _sources_text(value)
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (int, np.integer)):
        return "%d" % value
    if isinstance(value, (float, np.floating)):
        return "%.6g" % value
    if isinstance(value, (list, tuple, np.ndarray)) and len(value) and \
            all(isinstance(item, (int, float, np.number)) and not isinstance(item, bool) for item in value):
        return ", ".join(_setting_text(name, item) for item in value)
    if value is None:
        return "none"
    return _shortened(str(value))


def _sources_text(value):
    """A movie's path as it is; image files as their folder(s) and a count."""
    paths = [value] if isinstance(value, str) else [str(item) for item in (value or ())]
    if len(paths) <= 1:
        return _shortened(paths[0] if paths else "none", 160)
    folders = sorted({os.path.dirname(item) or "." for item in paths})
    shown = ", ".join(_shortened(folder + os.sep, 120) for folder in folders[:3])
    if len(folders) > 3:
        shown += " and %d more folders" % (len(folders) - 3)
    return "%d files in %s" % (len(paths), shown)


def _shortened(text, most=200):
    return text if len(text) <= most else text[:most - 3] + "..."


def _percentile(values):
    values = values[np.isfinite(values)]
    return float(np.percentile(values, 99)) if values.size else 0.0


_HEAD = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy"
 content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>%(title)s</title>
<style>
body { font: 14px sans-serif; margin: 1em 1.5em; color: #222; background: #fff; }
.warn { color: #a40; font-weight: bold; }
#view { display: flex; flex-wrap: wrap; gap: 1em; align-items: flex-start; }
#plot { max-width: 100%%; }
canvas { display: block; max-width: 100%%; }
#canvas { image-rendering: pixelated; }
#probe { font-family: monospace; white-space: pre-wrap; width: 300px; max-width: 100%%; }
table { border-collapse: collapse; margin-bottom: 1em; max-width: 100%%; }
td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; overflow-wrap: anywhere; }
#legend { display: flex; flex-wrap: wrap; align-items: center; gap: .3em 1em; margin-top: .3em; }
.key { display: inline-flex; align-items: center; gap: .3em; }
.key canvas { border: 1px solid #888; }
</style></head><body>
"""

_CONTROLS = """<div id=controls>
<label>pair <input id=slider type=range min=0 max=0 value=0 step=1></label> <span id=pairlabel></span>
<label>show <select id=show></select></label>
<label><input id=arrows type=checkbox checked> arrows</label>
</div>
<div id=view><div id=plot><canvas id=canvas width=400 height=300></canvas>
<div id=legend><canvas id=bar width=340 height=40></canvas><span id=range></span><span id=keys></span></div></div>
<div id=probe>move the pointer over the field</div></div>
"""

_SCRIPT = r"""<script>
(function () {
  "use strict";
  var meta = PIV.meta, pairs = PIV.pairs, ranges = PIV.ranges, views = PIV.views;
  var canvas = document.getElementById("canvas"), ctx = canvas.getContext("2d");
  var slider = document.getElementById("slider"), show = document.getElementById("show");
  var arrows = document.getElementById("arrows"), probe = document.getElementById("probe");
  var decoded = {}, images = {}, size = 1, probed = null;
  var M = {left: 80, right: 14, top: 10, bottom: 62};     // the axes' margins in the canvas
  var VALID = 1, REPLACED = 2, MASKED = 4, NO_SIGNAL = 8;
  var VIRIDIS = [[68,1,84],[72,40,120],[62,74,137],[49,104,142],[38,130,142],[31,158,137],
                 [53,183,121],[110,206,88],[181,222,43],[253,231,37]];
  var DIVERGING = [[33,102,172],[103,169,207],[209,229,240],[247,247,247],[253,219,199],
                   [239,138,98],[178,24,43]];
  var TITLES = {speed: "speed", vorticity: "vorticity", uncertainty: "uncertainty (of the speed)",
                flags: "flags"};
  var STATES = [[VALID, "valid", "rgb(40,170,80)"], [REPLACED, "replaced", "rgb(240,140,0)"],
                [MASKED, "masked", "rgb(96,96,96)"], [NO_SIGNAL, "no signal", null],
                [0, "not measured", "rgb(0,0,0)"]];
  // No signal: grey stripes, unlike any colour of the scales.
  var stripes = document.createElement("canvas");
  stripes.width = stripes.height = 8;
  (function (g) {
    g.fillStyle = "rgb(200,200,200)"; g.fillRect(0, 0, 8, 8);
    g.strokeStyle = "rgb(70,70,70)"; g.lineWidth = 2;
    g.beginPath(); g.moveTo(0, 8); g.lineTo(8, 0); g.moveTo(-2, 2); g.lineTo(2, -2);
    g.moveTo(6, 10); g.lineTo(10, 6); g.stroke();
  })(stripes.getContext("2d"));
  function fillOf(g, state) {
    if (state === NO_SIGNAL) return g.createPattern(stripes, "repeat");
    for (var i = 0; i < STATES.length; i++) if (STATES[i][0] === state) return STATES[i][2];
    return "rgb(0,0,0)";
  }
  function state(flag) {
    return flag & MASKED ? MASKED : flag & NO_SIGNAL ? NO_SIGNAL : flag & VALID ? VALID
      : flag & REPLACED ? REPLACED : 0;
  }
  function bytes(text) {
    var raw = atob(text), out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  function pair(k) {
    if (!decoded[k]) {
      var p = pairs[k], d = {index: p.index, frame_a: p.frame_a, time: p.time, flags: bytes(p.flags)};
      ["u", "v", "vorticity", "uncertainty"].forEach(function (name) {
        if (p[name]) d[name] = new Float32Array(bytes(p[name]).buffer);
      });
      d.speed = d.u.map(function (u, i) { return Math.hypot(u, d.v[i]); });
      decoded[k] = d;
    }
    return decoded[k];
  }
  function ramp(stops, t) {
    t = Math.min(1, Math.max(0, t)) * (stops.length - 1);
    var i = Math.min(stops.length - 2, Math.floor(t)), f = t - i;
    return stops[i].map(function (c, j) { return Math.round(c + f * (stops[i + 1][j] - c)); });
  }
  function scale(name) {          // [low, high] of the colour bar of a view
    var top = ranges[name] || 1;
    return name === "vorticity" ? [-top, top] : [0, top];
  }
  function colour(name, value) {
    var s = scale(name);
    return ramp(name === "vorticity" ? DIVERGING : VIRIDIS, (value - s[0]) / (s[1] - s[0]));
  }
  function nice(step) {
    var power = Math.pow(10, Math.floor(Math.log10(step))), f = step / power;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
  }
  function ticks(low, high, count) {
    if (!(high > low)) return [low];
    var step = nice((high - low) / count), out = [];
    for (var t = Math.ceil(low / step - 1e-9) * step; t <= high + step * 1e-9; t += step) {
      out.push(Math.abs(t) < step * 1e-9 ? 0 : t);
    }
    return out;
  }
  function label(value) { return String(Number(value.toPrecision(4))); }
  function fit() {
    // Beside the probe in a wide window, above it in a narrow one; the legend stays in view.
    var wide = window.innerWidth >= 900, room = document.documentElement.clientWidth - 48;
    var across = (wide ? room - 340 : room) - M.left - M.right;
    var top = canvas.getBoundingClientRect().top + window.scrollY;
    var down = Math.max(200, window.innerHeight - top - 70) - M.top - M.bottom;
    size = Math.max(0.02, Math.min(across / meta.frame[1], down / meta.frame[0]));
    canvas.width = Math.round(meta.frame[1] * size) + M.left + M.right;
    canvas.height = Math.round(meta.frame[0] * size) + M.top + M.bottom;
    // The legend wraps under the canvas rather than pushing the probe below it.
    document.getElementById("plot").style.width = Math.max(canvas.width, 360) + "px";
  }
  function toX(px) { return M.left + (px + 0.5) * size; }
  function toY(px) { return M.top + (px + 0.5) * size; }
  function axes() {
    var w = meta.frame[1] * size, h = meta.frame[0] * size, unit = meta.length;
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, canvas.width, M.top);
    ctx.fillRect(0, 0, M.left, canvas.height);
    ctx.fillRect(M.left + w, 0, canvas.width, canvas.height);
    ctx.fillRect(0, M.top + h, canvas.width, canvas.height);
    ctx.strokeStyle = "#222"; ctx.fillStyle = "#222"; ctx.lineWidth = 1;
    ctx.strokeRect(M.left - 0.5, M.top - 0.5, w + 1, h + 1);
    ctx.font = "11px sans-serif";
    ctx.textAlign = "center"; ctx.textBaseline = "top";
    ctx.beginPath();
    var ax = meta.x_axis, ay = meta.y_axis;     // coordinate = offset + per px * px
    var xs = ticks(ax[0] - 0.5 * ax[1], ax[0] + (meta.frame[1] - 0.5) * ax[1], Math.max(2, Math.floor(w / 70)));
    var ys = ticks(ay[0] - 0.5 * ay[1], ay[0] + (meta.frame[0] - 0.5) * ay[1], Math.max(2, Math.floor(h / 50)));
    xs.forEach(function (t) {
      var x = toX((t - ax[0]) / ax[1]);
      ctx.moveTo(x, M.top + h); ctx.lineTo(x, M.top + h + 5);
      ctx.fillText(label(t), x, M.top + h + 7);
    });
    ctx.textAlign = "right"; ctx.textBaseline = "middle";
    ys.forEach(function (t) {
      var y = toY((t - ay[0]) / ay[1]);
      ctx.moveTo(M.left - 5, y); ctx.lineTo(M.left, y);
      ctx.fillText(label(t), M.left - 7, y);
    });
    ctx.stroke();
    ctx.textAlign = "center"; ctx.textBaseline = "top";
    ctx.fillText("x (" + unit + ")", M.left + w / 2, M.top + h + 22);
    ctx.save();
    ctx.translate(4, M.top + h / 2); ctx.rotate(-Math.PI / 2);
    ctx.fillText("y (" + unit + "), down", 0, 0);
    ctx.restore();
    document.body.setAttribute("data-axes", "x (" + unit + "): " + xs.map(label).join(" ")
                               + "; y (" + unit + "): " + ys.map(label).join(" "));
  }
  function arrowAt(x0, y0, x1, y1) {
    var a = Math.atan2(y1 - y0, x1 - x0);
    ctx.moveTo(x0, y0); ctx.lineTo(x1, y1);
    ctx.lineTo(x1 - 4 * Math.cos(a - 0.4), y1 - 4 * Math.sin(a - 0.4));
    ctx.moveTo(x1, y1);
    ctx.lineTo(x1 - 4 * Math.cos(a + 0.4), y1 - 4 * Math.sin(a + 0.4));
  }
  function drawArrows(d) {
    // Displacements in px per pair drawn to `reach` canvas px per unit of velocity.
    var every = Math.max(1, Math.ceil(meta.nx / 60));
    var longest = ranges.speed || 1, reach = 0.9 * meta.step_px * every * size / longest;
    ctx.strokeStyle = "#fff"; ctx.lineWidth = 1;
    ctx.beginPath();
    for (var r = 0; r < meta.ny; r += every) {
      for (var c = 0; c < meta.nx; c += every) {
        var i = r * meta.nx + c;
        if (!isFinite(d.u[i]) || !isFinite(d.v[i])) continue;
        var x0 = toX(meta.x_px[c]), y0 = toY(meta.y_px[r]);
        arrowAt(x0, y0, x0 + d.u[i] * reach, y0 + d.v[i] * reach);
      }
    }
    ctx.stroke();
    // The arrow scale: a round velocity near half the longest arrow.
    var value = nice(longest / 2), length = value * reach, y = canvas.height - 10;
    var right = canvas.width - M.right;
    ctx.strokeStyle = "#222"; ctx.fillStyle = "#222";
    ctx.beginPath(); arrowAt(right - length, y, right, y); ctx.stroke();
    ctx.textAlign = "right"; ctx.textBaseline = "middle"; ctx.font = "11px sans-serif";
    ctx.fillText("arrow scale: " + label(value) + " " + meta.velocity, right - length - 6, y);
    document.body.setAttribute("data-arrow", label(value) + " " + meta.velocity);
  }
  function values(d, name) { return name === "flags" ? d.flags : d[name]; }
  function draw() {
    var k = Number(slider.value), d = pair(k), name = show.value;
    ctx.fillStyle = "#111";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    var image = images[k];
    if (image && image.complete && image.naturalWidth) {
      ctx.drawImage(image, M.left, M.top, meta.frame[1] * size, meta.frame[0] * size);
    }
    var half = meta.step_px / 2, field = values(d, name), beyond = [0, 0], s = scale(name);
    for (var r = 0; r < meta.ny; r++) {
      for (var c = 0; c < meta.nx; c++) {
        var i = r * meta.nx + c, value = field[i], now = state(d.flags[i]), fill = null;
        ctx.globalAlpha = image ? 0.55 : 1.0;
        if (name === "flags" || now === MASKED || now === NO_SIGNAL || now === 0) {
          fill = fillOf(ctx, now);
          ctx.globalAlpha = 1.0;
        } else if (isFinite(value)) {
          if (value < s[0]) beyond[0]++;
          if (value > s[1]) beyond[1]++;
          fill = "rgb(" + colour(name, value).join(",") + ")";
        }
        if (!fill) continue;
        ctx.fillStyle = fill;
        ctx.fillRect(toX(meta.x_px[c] - half), toY(meta.y_px[r] - half),
                     meta.step_px * size + 0.5, meta.step_px * size + 0.5);
      }
    }
    ctx.globalAlpha = 1.0;
    axes();
    if (arrows.checked) drawArrows(d);
    var when = isFinite(d.time) && d.time !== null ? ", t = " + label(d.time) + " s" : "";
    document.getElementById("pairlabel").textContent =
      "pair " + d.index + " (frame A " + d.frame_a + when + "), " + (k + 1) + " of " + pairs.length;
    legend(name, d, beyond);
    if (probed) probeAt(probed[0], probed[1]);
    var pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data, sum = 0;
    for (var p = 0; p < pixels.length; p += 7) sum = (sum + pixels[p] * (p % 251 + 1)) % 2147483647;
    document.body.setAttribute("data-pair", String(d.index));
    document.body.setAttribute("data-show", name);
    document.body.setAttribute("data-views", views.join(" "));
    document.body.setAttribute("data-canvas", canvas.width + "x" + canvas.height);
    document.body.setAttribute("data-checksum", String(sum));
  }
  function unit(name) {
    return name === "vorticity" ? meta.rate : name === "flags" ? "" : meta.velocity;
  }
  function key(fill, text) {
    var box = document.createElement("canvas"), span = document.createElement("span");
    box.width = 14; box.height = 14;
    var g = box.getContext("2d");
    g.fillStyle = fill === "stripes" ? g.createPattern(stripes, "repeat") : fill;
    g.fillRect(0, 0, 14, 14);
    span.className = "key"; span.appendChild(box);
    span.appendChild(document.createTextNode(text));
    return span;
  }
  function legend(name, d, beyond) {
    var bar = document.getElementById("bar"), g = bar.getContext("2d"), keys = document.getElementById("keys");
    var counts = {}, text = [];
    for (var i = 0; i < d.flags.length; i++) { var n = state(d.flags[i]); counts[n] = (counts[n] || 0) + 1; }
    keys.textContent = "";
    g.clearRect(0, 0, bar.width, bar.height);
    bar.style.display = name === "flags" ? "none" : "";
    STATES.forEach(function (entry) {
      if (name !== "flags" && (entry[0] === VALID || entry[0] === REPLACED)) return;
      if (entry[0] === 0 && !counts[0]) return;
      keys.appendChild(key(entry[2] || "stripes", entry[1] + " (" + (counts[entry[0]] || 0) + ")"));
    });
    if (name === "vorticity") keys.appendChild(key("#111", "blank: a neighbour is not valid"));
    if (name === "flags") {
      document.getElementById("range").textContent = "flags of pair " + d.index + ":";
      document.body.setAttribute("data-clipped", "");
      return;
    }
    var s = scale(name), left = 12, right = bar.width - 12, stops = name === "vorticity" ? DIVERGING : VIRIDIS;
    for (var x = left; x < right; x++) {
      g.fillStyle = "rgb(" + ramp(stops, (x - left) / (right - left - 1)).join(",") + ")";
      g.fillRect(x, 0, 1, 14);
    }
    g.strokeStyle = "#222"; g.fillStyle = "#222"; g.font = "10px sans-serif";
    g.textAlign = "center"; g.textBaseline = "top";
    g.beginPath();
    var marks = ticks(s[0], s[1], 4);
    document.body.setAttribute("data-bar", marks.map(label).join(" ") + " " + unit(name));
    marks.forEach(function (t) {
      var at = left + (t - s[0]) / (s[1] - s[0]) * (right - left);
      g.moveTo(at, 14); g.lineTo(at, 18);
      g.fillText(label(t), at, 20);
    });
    g.stroke();
    // A triangle at an end the drawn pair goes beyond: those vectors take the end's colour.
    [[0, left, -1], [1, right, 1]].forEach(function (end) {
      if (!beyond[end[0]]) return;
      g.fillStyle = "rgb(" + ramp(stops, end[0]).join(",") + ")";
      g.beginPath(); g.moveTo(end[1], 0); g.lineTo(end[1] + 10 * end[2], 7); g.lineTo(end[1], 14);
      g.closePath(); g.fill(); g.stroke();
      text.push(beyond[end[0]] + (end[0] ? " above " : " below ") + label(s[end[0]]));
    });
    var clipped = text.length ? " (clipped: " + text.join(", ") + ")" : "";
    document.getElementById("range").textContent = TITLES[name] + ", " + unit(name) + clipped;
    document.body.setAttribute("data-clipped", text.join(", "));
  }
  function nearest(list, value) {
    var best = 0;
    for (var i = 1; i < list.length; i++) if (Math.abs(list[i] - value) < Math.abs(list[best] - value)) best = i;
    return best;
  }
  function reading(value, digits, name) {
    if (!isFinite(value)) return null;
    var s = scale(name), text = value.toPrecision(digits) + " " + unit(name);
    return name !== "flags" && (value < s[0] || value > s[1]) ? text + " (beyond the colour scale)" : text;
  }
  function probeAt(r, c) {
    var i = r * meta.nx + c, d = pair(Number(slider.value)), now = state(d.flags[i]);
    var lines = ["x = " + meta.x[c].toPrecision(5) + " " + meta.length,
                 "y = " + meta.y[r].toPrecision(5) + " " + meta.length];
    if (now === MASKED) lines.push("masked: no vector here (the window lies in the mask)");
    else if (now === NO_SIGNAL) lines.push("no signal: no particle images in the window, nothing measured");
    else if (now === 0) lines.push("not measured (the pair could not be analysed)");
    else {
      lines.push("u = " + d.u[i].toPrecision(4) + " " + meta.velocity,
                 "v = " + d.v[i].toPrecision(4) + " " + meta.velocity,
                 "speed = " + reading(d.speed[i], 4, "speed"));
      var w = reading(d.vorticity[i], 4, "vorticity");
      lines.push(w ? "vorticity = " + w : "vorticity: none (a neighbour is not valid)");
      if (d.uncertainty && views.indexOf("uncertainty") >= 0) {
        var e = reading(d.uncertainty[i], 3, "uncertainty");
        lines.push(e ? "uncertainty = " + e : "uncertainty: none");
      }
      lines.push(now === VALID ? "valid" : "replaced (from valid neighbours)");
    }
    probe.textContent = lines.join("\n");
    probed = [r, c];
    document.body.setAttribute("data-probe", lines.join(" | "));
  }
  canvas.addEventListener("mousemove", function (event) {
    var box = canvas.getBoundingClientRect(), ratio = canvas.width / box.width;
    var px = ((event.clientX - box.left) * ratio - M.left) / size - 0.5;
    var py = ((event.clientY - box.top) * ratio - M.top) / size - 0.5;
    probeAt(nearest(meta.y_px, py), nearest(meta.x_px, px));
  });
  views.forEach(function (name) {
    var option = document.createElement("option");
    option.value = name; option.textContent = TITLES[name];
    show.appendChild(option);
  });
  slider.max = String(Math.max(0, pairs.length - 1));
  slider.addEventListener("input", draw);
  show.addEventListener("change", draw);
  arrows.addEventListener("change", draw);
  window.addEventListener("resize", function () { fit(); draw(); });
  pairs.forEach(function (p, k) {
    if (!p.image) return;
    var image = new Image();
    image.onload = function () { if (Number(slider.value) === k) draw(); };
    image.src = p.image;
    images[k] = image;
  });
  fit();
  var asked = new URLSearchParams(window.location.search);
  if (asked.has("show") && views.indexOf(asked.get("show")) >= 0) show.value = asked.get("show");
  if (asked.has("probe")) {
    var at = asked.get("probe").split(",").map(Number);
    if (at[0] >= 0 && at[0] < meta.ny && at[1] >= 0 && at[1] < meta.nx) probed = at;
  }
  if (asked.has("pair")) {
    slider.value = asked.get("pair");
    slider.dispatchEvent(new Event("input"));
  } else {
    draw();
  }
})();
</script>
"""
