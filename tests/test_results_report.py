"""pivkit report: the page in a real headless Chromium (loads, the slider redraws, every view is drawn,
the probe reads what the store holds, nothing is offered or shown that was not measured)."""

import os
import re
import shutil
import subprocess

import cv2
import numpy as np
import pytest
import xarray as xr

from pivkit import _cli as cli, report, stats
from results_helpers import make_store

CHROMIUM = shutil.which("chromium")
BROWSER = [CHROMIUM or "chromium", "--headless", "--no-sandbox", "--disable-gpu",
           "--virtual-time-budget=5000"]
DARK = ((1, 2), (3, 0))         # windows of the fixture with no signal


def browse(page, query, *options, window="1100,900"):
    assert CHROMIUM, "chromium is missing: bash scripts/setup.sh installs it"
    # The browser runs without the sanitizer runtimes the suite may be preloaded with.
    environ = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    result = subprocess.run(BROWSER + ["--window-size=" + window] + list(options) + [page.as_uri() + query],
                            capture_output=True, text=True, timeout=90, env=environ)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def drawn(page, query, window="1100,900"):
    """The body's data- attributes after the page drew `query`."""
    body = re.search(r"<body([^>]*)>", browse(page, query, "--dump-dom", window=window)).group(1)
    return {name: value.replace("&amp;", "&") for name, value in re.findall(r'data-(\w+)="([^"]*)"', body)}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A store with uncertainty, a masked column, windows with no signal; its page."""
    out = tmp_path_factory.mktemp("report")
    written = make_store(out, uncertainty=True, dark=DARK)
    assert cli.main(["report", str(out), "--quiet"]) == 0
    return out / "report.html", written


@pytest.fixture(scope="module")
def movie_run(tmp_path_factory):
    """The page of pivkit run on a movie with a scale (m, s), without --uncertainty."""
    out = tmp_path_factory.mktemp("movie")
    movie = out / "demo.mkv"
    assert cli.main(["demo", "--movie", str(movie), "--frames", "4", "--size", "64"]) == 0
    assert cli.main(["run", str(movie), "-o", str(out / "run"), "--scale", "5e-5", "--report",
                     "--quiet"]) == 0
    return out / "run" / "report.html"


def test_the_page_needs_no_network(store):
    text = store[0].read_text()
    assert "default-src 'none'" in text
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:|//)""", text)
    assert "Statistics" in text and "u_uncertainty_rms" in text


def test_the_slider_and_every_view_redraw(store):
    page = store[0]
    first, later = drawn(page, "?pair=0"), drawn(page, "?pair=4")
    # Six finished pairs of seven: position 4 is pair 5 (pair 4 is not done).
    assert (first["pair"], later["pair"]) == ("0", "5")
    assert first["checksum"] != later["checksum"]
    assert drawn(page, "?pair=4")["checksum"] == later["checksum"]         # the same drawing again
    assert later["views"] == "speed vorticity uncertainty flags"
    shown = {name: drawn(page, "?pair=4&show=" + name) for name in ("vorticity", "uncertainty", "flags")}
    assert {name: entry["show"] for name, entry in shown.items()} == {n: n for n in shown}
    assert len({entry["checksum"] for entry in shown.values()} | {later["checksum"]}) == 4
    assert later["axes"].startswith("x (px): 0 10 20") and "; y (px): 0 10" in later["axes"]
    assert later["bar"].endswith(" px per pair") and later["arrow"].endswith(" px per pair")


def test_the_probe_reads_the_store(store):
    """u, v and the vorticity of pivkit stats at a valid window; masked and no-signal windows
    say that nothing was measured there."""
    page, written = store
    finished = written.isel(pair=[0, 1, 2, 3, 5, 6])
    vorticity = stats.statistics(stats.open_vectors(page.parent))["vorticity"].values
    k, seen = 2, set()
    for row in range(written.sizes["y"]):
        for column in range(written.sizes["x"]):
            probe = drawn(page, "?pair=%d&probe=%d,%d" % (k, row, column))["probe"]
            one = finished.isel(pair=k, y=row, x=column)
            if bool(one["masked"]):
                assert "masked: no vector here" in probe and "u =" not in probe
                seen.add("masked")
            elif bool(one["no_signal"]):
                assert "no signal: " in probe and "u =" not in probe and "NaN" not in probe
                seen.add("no signal")
            else:
                for name in ("u", "v"):      # to 4 digits, in the store's units
                    shown = re.search(r"\b%s = (\S+) px per pair" % name, probe).group(1)
                    assert float(shown) == pytest.approx(float(one[name]), rel=5e-4)
                w = vorticity[k, row, column]
                if np.isfinite(w):
                    shown = float(re.search(r"vorticity = (\S+)", probe).group(1))
                    assert shown == pytest.approx(w, rel=1e-3, abs=1e-6)
                    seen.add("vorticity")
                else:
                    assert "vorticity: none (a neighbour is not valid)" in probe
                    seen.add("no vorticity")
                assert ("valid" if bool(one["valid"]) else "replaced") in probe.split(" | ")[-1]
    assert seen == {"masked", "no signal", "vorticity", "no vorticity"}


def test_a_pair_beyond_the_colour_scale_is_marked(store):
    """The vorticity scale ends at the 99th percentile of |vorticity| over the pairs: a pair that
    goes beyond it says by how many vectors, and the probe there says so too."""
    page, _ = store
    vorticity = stats.statistics(stats.open_vectors(page.parent))["vorticity"].values
    top = max(np.percentile(np.abs(w[np.isfinite(w)]), 99) for w in vorticity)
    k = int(np.argmax([np.nanmax(np.abs(w)) for w in vorticity]))
    above = int(np.sum(vorticity[k] > top)) if np.nanmax(vorticity[k]) > top else 0
    below = int(np.sum(vorticity[k] < -top))
    page_says = drawn(page, "?pair=%d&show=vorticity" % k)["clipped"]
    assert page_says and str(max(above, below)) in page_says
    row, column = np.unravel_index(np.nanargmax(np.abs(vorticity[k])), vorticity[k].shape)
    assert "(beyond the colour scale)" in drawn(page, "?pair=%d&probe=%d,%d" % (k, row, column))["probe"]


def test_a_run_in_metres_without_uncertainty(movie_run):
    """Axes and arrows in m and m/s, time in s, and no uncertainty view or rows offered."""
    text = re.sub(r"<script>.*?</script>", "", movie_run.read_text(), flags=re.S)     # what is read
    assert "u_uncertainty_rms" not in text and "4.9999999999999996e-05" not in text
    assert re.search(r"<td>scale</td><td>5e-05</td><td>m px-1</td>", text)
    page = drawn(movie_run, "?pair=1&show=uncertainty")
    assert page["views"] == "speed vorticity flags" and page["show"] == "speed"
    assert page["axes"].startswith("x (m): 0 0.0005 0.001") and page["bar"].endswith(" m s-1")
    dt = float(xr.open_zarr(movie_run.parent / "vectors.zarr")["time"][1])
    assert "t = %s s" % ("%.4g" % dt).rstrip("0").rstrip(".") in browse(movie_run, "?pair=1", "--dump-dom")


def test_no_view_without_data(tmp_path):
    """A grid of one row has no vorticity (the stencil needs two rows): the view is not offered."""
    make_store(tmp_path, shape=(1, 6))
    assert cli.main(["report", str(tmp_path), "--quiet"]) == 0
    page = drawn(tmp_path / "report.html", "?show=vorticity")
    assert page["views"] == "speed flags" and page["show"] == "speed"


@pytest.mark.parametrize("window", ["700,700", "1600,1000"])
def test_the_canvas_fits_the_window(store, window, tmp_path):
    width, height = map(int, window.split(","))
    across, down = map(int, drawn(store[0], "?pair=1", window=window)["canvas"].split("x"))
    assert across <= width - 40 and down <= height
    shot = tmp_path / "shot.png"
    browse(store[0], "?pair=2", "--screenshot=%s" % shot, window=window)
    image = cv2.imread(str(shot))
    assert image is not None and image.shape[:2] == (height, width)
    field = image[150:min(height, 150 + down) - 80, 80:across - 20]     # where the field is drawn
    assert field.std() > 20 and len(np.unique(field.reshape(-1, 3), axis=0)) > 10


@pytest.mark.parametrize("name, value, shown", [
    ("scale", 4.9999999999999996e-05, ("5e-05", "m px-1")),
    ("dt", 0.0010000000000000009, ("0.001", "s")),
    ("window", [64, 32, 32], ("64, 32, 32", "px")),
    ("validate", True, ("yes", "")),
    ("mask", None, ("none", "")),
    ("source", ["/data/run 1/img_%04d.tif" % k for k in range(80)], ("80 files in /data/run 1/", "")),
    ("source", ["/a/x.tif", "/b/y.tif"], ("2 files in /a/, /b/", "")),
    ("source", "/data/m.mkv", ("/data/m.mkv", "")),
])
def test_settings_are_rounded_with_units_and_sources_counted(name, value, shown):
    assert dict((row[0], row[1:]) for row in report.settings_rows({name: value}))[name] == shown

