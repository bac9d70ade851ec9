"""OUT/report.html: one self-contained page that shows a run, with nothing loaded from a network.

The page holds, for up to `max_pairs` finished pairs evenly spread over the
run, u, v, the vorticity, the uncertainty (when the store has it) and the
flags as float32/uint8 arrays in base64, and frame A as a JPEG (at most
MAX_FRAME_SIDE px, when the run's input can still be read). A slider steps
through them; a choice draws speed, vorticity, uncertainty or flags under the
arrows; the value under the cursor is shown beside; tables give the run's
settings, the validation shares and the statistics. It is written a pair at
a time, under a hidden name swapped in whole when complete; one pivkit report
at a time writes it (OUT/report.html.lock; another is refused at once). A
Content-Security-Policy allows inline scripts, styles and data: images only;
every string in the page's data is escaped for a <script> element.

Only pairs whose chunks match their digest are shown and counted (damaged
ones are named in a warning). The statistics table comes from
OUT/statistics.zarr when it is whole and was made from exactly the pairs the
store now holds finished; otherwise (none, damaged, stale: made before a
--resume went on, or from pairs since redone) it is computed for the page and
the page says why: the page then shows the run as it is, and the folder's
statistics are left to pivkit stats.

For scripted checks the page reads ``?pair=K&show=NAME`` and moves its own
controls there; after each drawing it sets ``data-pair`` and ``data-checksum``
(the sum of the canvas's pixel bytes) on the body.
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
FLAG_VALID, FLAG_REPLACED, FLAG_MASKED = 1, 2, 4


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


def _statistics_table(folder, dataset, key, warn):
    """Rows (name, value, unit, long name) of spatial means of the statistics, and where they came from."""
    covered = "%d pairs (%s)" % (dataset.sizes["pair"], _stats.ranges(dataset["pair"].values))
    stored, why_not = _stored_statistics(folder, key, dataset["pair"].values)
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
        if name in stats:
            values = np.asarray(stats[name].values, np.float64)
            value = float(np.nanmean(values)) if np.isfinite(values).any() else float("nan")
            rows.append((name, "%.4g" % value, stats[name].attrs.get("units", ""),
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


def _write_page(out, folder, path, max_pairs, quiet):
    """The page under a hidden name, then swapped in over OUT/report.html."""
    from ._outputs import story, summary

    warnings = []

    def warn(line):
        sys.stderr.write("pivkit: warning: %s\n" % line)
        warnings.append(line)

    positions, key = _stats.checked_pairs(out, warn)
    dataset = open_vectors(out, positions=positions)
    search = int(dataset.attrs.get("search", 8))
    counts = summary(out, search, positions)
    rows, origin = _statistics_table(folder, dataset, key, warn)
    shown = chosen_pairs(dataset.sizes["pair"], max_pairs)
    partial = _stats.hidden_path(folder, "report", ".html")
    ranges = {"speed": 0.0, "vorticity": 0.0, "uncertainty": 0.0}
    closing, told = story(counts, search)
    frame_url, factor, frame_info = _frame_reader(dataset)
    try:
        meta = _meta(dataset, frame_info[1] if frame_info else None, factor, len(shown))
        # Names and attributes may hold bytes that are not UTF-8 (kept as surrogates).
        with open(partial, "x", encoding="utf-8", errors="backslashreplace") as page:
            page.write(_header(folder, counts, (closing, list(told) + warnings), meta))
            by_pair = open_vectors(out, block=1, positions=positions)    # the chosen pairs only are read
            with progress_bar(len(shown), "report", quiet) as bar:
                for entry in _entries(by_pair, shown, meta, frame_url, ranges):
                    page.write("<script>PIV.pairs.push(%s);</script>\n" % _script_json(entry))
                    bar.update(1)
            page.write(_footer(dataset, counts, ranges, rows, origin))
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
        if frame_info:
            frame_info[0].close()
    return len(shown)


def _meta(dataset, frame_shape, factor, pairs):
    """What the page's script needs of the grid, the frame and the units."""
    length, velocity = units.dataset_units(dataset)
    x, y = dataset["x"].values, dataset["y"].values
    x_px = dataset["x_px"].values if "x_px" in dataset.coords else x
    y_px = dataset["y_px"].values if "y_px" in dataset.coords else y
    step = float(x_px[1] - x_px[0]) if len(x_px) > 1 else float(dataset.attrs.get("step", 16))
    if frame_shape is None:
        frame_shape = (int(y_px[-1] + step), int(x_px[-1] + step))
    return dict(nx=len(x), ny=len(y), x=x.tolist(), y=y.tolist(), x_px=x_px.tolist(), y_px=y_px.tolist(),
                step_px=step, frame=[int(frame_shape[0]), int(frame_shape[1])], frame_factor=factor,
                length=length, velocity=velocity, rate=derived_units(dataset),
                uncertain="u_uncertainty" in dataset and "v_uncertainty" in dataset, pairs=pairs)


def _header(folder, counts, told, meta):
    closing, warnings = told
    return "".join([
        _HEAD % dict(title=html.escape("pivkit report: %s" % folder)),
        "<h1>%s</h1><p>%s</p>" % (html.escape(os.path.basename(folder) or folder),
                                  html.escape("%d pairs, %s" % (counts["pairs"], closing))),
        "".join("<p class=warn>%s</p>" % html.escape(w) for w in warnings),
        _CONTROLS,
        "<script>var PIV = {meta: %s, pairs: []};</script>\n" % _script_json(meta)])


def _entries(by_pair, positions, meta, frame_url, ranges):
    """One dict per pair shown, blocks of 32 pairs read at a time; widens `ranges` as it goes."""
    x, y = np.asarray(meta["x"]), np.asarray(meta["y"])
    for start in range(0, len(positions), 32):
        block = by_pair.isel(pair=positions[start:start + 32]).load()
        vorticity = derived(block["u"].values, block["v"].values, x, y)[0]
        for k in range(block.sizes["pair"]):
            one = block.isel(pair=k)
            u, v = one["u"].values, one["v"].values
            valid, replaced = one["valid"].values, one["replaced"].values
            flags = valid * FLAG_VALID + replaced * FLAG_REPLACED + (~valid & ~replaced) * FLAG_MASKED
            entry = dict(index=int(one["pair"]), frame_a=int(one["frame_a"]), u=_base64(u, "<f4"),
                         v=_base64(v, "<f4"), vorticity=_base64(vorticity[k], "<f4"),
                         flags=_base64(flags, "u1"))
            ranges["speed"] = max(ranges["speed"], float(np.nanmax(np.hypot(u, v), initial=0)))
            ranges["vorticity"] = max(ranges["vorticity"], _percentile(np.abs(vorticity[k])))
            if meta["uncertain"]:
                spread = np.hypot(one["u_uncertainty"].values, one["v_uncertainty"].values)
                entry["uncertainty"] = _base64(spread, "<f4")
                ranges["uncertainty"] = max(ranges["uncertainty"], _percentile(spread))
            if frame_url is not None:
                entry["image"] = frame_url(entry["frame_a"])
            yield entry


def _footer(dataset, counts, ranges, rows, origin):
    """The colour ranges, the tables of validation, statistics and settings, and the script."""
    vectors = max(counts["vectors"], 1)
    shares = [("valid", "%.1f %%" % (100.0 * counts["valid"] / vectors)),
              ("replaced", "%.1f %%" % (100.0 * counts["replaced"] / vectors)),
              ("masked", "%.1f %%" % (100.0 * counts["masked"] / vectors)),
              ("on the search edge", "%d vectors" % counts["on_edge"])]
    return "".join([
        "<script>PIV.ranges = %s;</script>\n" % _script_json(ranges),
        "<h2>Validation</h2>" + _table(shares, ("vectors", "share")),
        "<h2>Statistics</h2><p>Means over the grid of the %s.</p>" % html.escape(origin),
        _table(rows, ("statistic", "mean over the grid", "units", "meaning")),
        "<h2>Settings</h2>" + _table(sorted(dataset.attrs.items()), ("setting", "value")),
        _SCRIPT, "</body></html>\n"])


def _percentile(values):
    values = values[np.isfinite(values)]
    return float(np.percentile(values, 99)) if values.size else 0.0


_HEAD = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy"
 content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>%(title)s</title>
<style>
body { font: 14px sans-serif; margin: 1em 2em; color: #222; background: #fff; }
.warn { color: #a40; font-weight: bold; }
#view { display: flex; gap: 1.5em; align-items: flex-start; }
canvas { border: 1px solid #888; image-rendering: pixelated; background: #111; }
#probe { font-family: monospace; white-space: pre; min-width: 22em; }
table { border-collapse: collapse; margin-bottom: 1em; }
td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
#legend { display: flex; align-items: center; gap: .5em; margin-top: .5em; }
</style></head><body>
"""

_CONTROLS = """<div id=controls>
<label>pair <input id=slider type=range min=0 max=0 value=0 step=1></label> <span id=pairlabel></span>
<label>show <select id=show><option value=speed>speed</option><option value=vorticity>vorticity</option>
<option value=uncertainty>uncertainty</option><option value=flags>flags</option></select></label>
<label><input id=arrows type=checkbox checked> arrows</label>
</div>
<div id=view><div><canvas id=canvas width=800 height=600></canvas>
<div id=legend><canvas id=bar width=256 height=14></canvas><span id=range></span></div></div>
<div id=probe>move the pointer over the field</div></div>
"""

_SCRIPT = r"""<script>
(function () {
  "use strict";
  var meta = PIV.meta, pairs = PIV.pairs, ranges = PIV.ranges;
  var canvas = document.getElementById("canvas"), ctx = canvas.getContext("2d");
  var slider = document.getElementById("slider"), show = document.getElementById("show");
  var arrows = document.getElementById("arrows"), probe = document.getElementById("probe");
  var decoded = {}, images = {};
  var VIRIDIS = [[68,1,84],[72,40,120],[62,74,137],[49,104,142],[38,130,142],[31,158,137],
                 [53,183,121],[110,206,88],[181,222,43],[253,231,37]];
  var DIVERGING = [[33,102,172],[103,169,207],[209,229,240],[247,247,247],[253,219,199],
                   [239,138,98],[178,24,43]];
  var FLAGS = {1: [40,170,80], 2: [240,140,0], 4: [120,120,120]};
  function bytes(text) {
    var raw = atob(text), out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  function pair(k) {
    if (!decoded[k]) {
      var p = pairs[k], d = {index: p.index, frame_a: p.frame_a, flags: bytes(p.flags)};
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
  function colour(name, value) {
    if (!isFinite(value)) return null;
    if (name === "flags") return FLAGS[value] || [0, 0, 0];
    if (name === "vorticity") return ramp(DIVERGING, 0.5 + value / (2 * (ranges.vorticity || 1)));
    return ramp(VIRIDIS, value / (ranges[name] || 1));
  }
  var size = Math.max(1, Math.min(800 / meta.frame[1], 600 / meta.frame[0]));
  canvas.width = Math.round(meta.frame[1] * size);
  canvas.height = Math.round(meta.frame[0] * size);
  function toCanvas(px) { return (px + 0.5) * size; }
  function draw() {
    var k = Number(slider.value), d = pair(k), name = show.value;
    if (name === "uncertainty" && !d.uncertainty) name = "speed";
    ctx.fillStyle = "#111";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    var image = images[k];
    if (image && image.complete && image.naturalWidth) {
      ctx.drawImage(image, 0, 0, canvas.width, canvas.height);
    }
    var half = meta.step_px / 2, values = d[name === "flags" ? "flags" : name];
    ctx.globalAlpha = image ? 0.55 : 1.0;
    for (var r = 0; r < meta.ny; r++) {
      for (var c = 0; c < meta.nx; c++) {
        var rgb = colour(name, values[r * meta.nx + c]);
        if (!rgb) continue;
        ctx.fillStyle = "rgb(" + rgb.join(",") + ")";
        ctx.fillRect(toCanvas(meta.x_px[c] - half), toCanvas(meta.y_px[r] - half),
                     meta.step_px * size + 0.5, meta.step_px * size + 0.5);
      }
    }
    ctx.globalAlpha = 1.0;
    if (arrows.checked) {
      var every = Math.max(1, Math.ceil(meta.nx / 60));
      var longest = ranges.speed || 1, reach = 0.9 * meta.step_px * every * size / longest;
      ctx.strokeStyle = "#fff";
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (r = 0; r < meta.ny; r += every) {
        for (c = 0; c < meta.nx; c += every) {
          var i = r * meta.nx + c, x0 = toCanvas(meta.x_px[c]), y0 = toCanvas(meta.y_px[r]);
          if (!isFinite(d.u[i]) || d.flags[i] & 4) continue;
          var x1 = x0 + d.u[i] * reach, y1 = y0 + d.v[i] * reach, a = Math.atan2(y1 - y0, x1 - x0);
          ctx.moveTo(x0, y0); ctx.lineTo(x1, y1);
          ctx.lineTo(x1 - 4 * Math.cos(a - 0.4), y1 - 4 * Math.sin(a - 0.4));
          ctx.moveTo(x1, y1);
          ctx.lineTo(x1 - 4 * Math.cos(a + 0.4), y1 - 4 * Math.sin(a + 0.4));
        }
      }
      ctx.stroke();
    }
    document.getElementById("pairlabel").textContent =
      "pair " + d.index + " (frame A " + d.frame_a + "), " + (k + 1) + " of " + pairs.length;
    legend(name);
    var pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data, sum = 0;
    for (var p = 0; p < pixels.length; p += 7) sum = (sum + pixels[p] * (p % 251 + 1)) % 2147483647;
    document.body.setAttribute("data-pair", String(d.index));
    document.body.setAttribute("data-show", name);
    document.body.setAttribute("data-checksum", String(sum));
  }
  function unit(name) {
    return name === "vorticity" ? meta.rate : name === "flags" ? "" : meta.velocity;
  }
  function legend(name) {
    var bar = document.getElementById("bar"), g = bar.getContext("2d");
    for (var i = 0; i < bar.width; i++) {
      var t = i / (bar.width - 1), rgb;
      if (name === "flags") rgb = FLAGS[[1, 2, 4][Math.min(2, Math.floor(3 * t))]];
      else if (name === "vorticity") rgb = ramp(DIVERGING, t);
      else rgb = ramp(VIRIDIS, t);
      g.fillStyle = "rgb(" + rgb.join(",") + ")";
      g.fillRect(i, 0, 1, bar.height);
    }
    var text = name === "flags" ? "valid | replaced | masked"
      : name === "vorticity" ? "-" + ranges.vorticity.toPrecision(3) + " to " + ranges.vorticity.toPrecision(3)
      : "0 to " + (ranges[name] || 0).toPrecision(3);
    document.getElementById("range").textContent = name + ": " + text + " " + unit(name);
  }
  function nearest(list, value) {
    var best = 0;
    for (var i = 1; i < list.length; i++) if (Math.abs(list[i] - value) < Math.abs(list[best] - value)) best = i;
    return best;
  }
  canvas.addEventListener("mousemove", function (event) {
    var box = canvas.getBoundingClientRect();
    var px = (event.clientX - box.left) / size - 0.5, py = (event.clientY - box.top) / size - 0.5;
    var c = nearest(meta.x_px, px), r = nearest(meta.y_px, py), i = r * meta.nx + c;
    var d = pair(Number(slider.value)), flag = d.flags[i];
    var lines = ["x = " + meta.x[c].toPrecision(5) + " " + meta.length,
                 "y = " + meta.y[r].toPrecision(5) + " " + meta.length,
                 "u = " + d.u[i].toPrecision(4) + " " + meta.velocity,
                 "v = " + d.v[i].toPrecision(4) + " " + meta.velocity,
                 "speed = " + d.speed[i].toPrecision(4) + " " + meta.velocity,
                 "vorticity = " + d.vorticity[i].toPrecision(4) + " " + meta.rate];
    if (d.uncertainty) lines.push("uncertainty = " + d.uncertainty[i].toPrecision(3) + " " + meta.velocity);
    lines.push(flag & 1 ? "valid" : flag & 2 ? "replaced" : "masked");
    probe.textContent = lines.join("\n");
  });
  slider.max = String(Math.max(0, pairs.length - 1));
  if (!meta.uncertain) show.querySelector("option[value=uncertainty]").disabled = true;
  slider.addEventListener("input", draw);
  show.addEventListener("change", draw);
  arrows.addEventListener("change", draw);
  pairs.forEach(function (p, k) {
    if (!p.image) return;
    var image = new Image();
    image.onload = function () { if (Number(slider.value) === k) draw(); };
    image.src = p.image;
    images[k] = image;
  });
  var asked = new URLSearchParams(window.location.search);
  if (asked.has("show")) { show.value = asked.get("show"); }
  if (asked.has("pair")) {
    slider.value = asked.get("pair");
    slider.dispatchEvent(new Event("input"));
  } else {
    draw();
  }
})();
</script>
"""
