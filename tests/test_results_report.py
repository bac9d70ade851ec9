"""pivkit report: the page in a real headless Chromium (loads, the slider redraws, not blank)."""

import os
import re
import shutil
import subprocess

import cv2
import numpy as np
import pytest

from pivkit import _cli as cli
from results_helpers import make_store

CHROMIUM = shutil.which("chromium")
BROWSER = [CHROMIUM or "chromium", "--headless", "--no-sandbox", "--disable-gpu",
           "--virtual-time-budget=5000", "--window-size=1100,900"]


def browse(page, query, *options):
    assert CHROMIUM, "chromium is missing: bash scripts/setup.sh installs it"
    # The browser runs without the sanitizer runtimes the suite may be preloaded with.
    environ = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    result = subprocess.run(BROWSER + list(options) + [page.as_uri() + query], capture_output=True,
                            text=True, timeout=90, env=environ)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def drawn(page, query):
    """The body's data- attributes after the page drew `query`."""
    body = re.search(r"<body([^>]*)>", browse(page, query, "--dump-dom")).group(1)
    return dict(re.findall(r'data-(\w+)="([^"]*)"', body))


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    out = tmp_path_factory.mktemp("report")
    make_store(out, uncertainty=True)
    assert cli.main(["report", str(out), "--quiet"]) == 0
    return out / "report.html"


def test_the_page_needs_no_network(report):
    text = report.read_text()
    assert "default-src 'none'" in text
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:|//)""", text)
    assert "Statistics" in text and "u_uncertainty_rms" in text


def test_the_slider_changes_the_drawn_pair(report):
    first, later = drawn(report, "?pair=0"), drawn(report, "?pair=4")
    # Six finished pairs of seven: position 4 is pair 5 (pair 4 is not done).
    assert (first["pair"], later["pair"]) == ("0", "5")
    assert first["checksum"] != later["checksum"]
    assert drawn(report, "?pair=4")["checksum"] == later["checksum"]         # the same drawing again
    shown = {name: drawn(report, "?pair=4&show=" + name) for name in ("vorticity", "uncertainty", "flags")}
    assert {name: entry["show"] for name, entry in shown.items()} == {n: n for n in shown}
    assert len({entry["checksum"] for entry in shown.values()} | {later["checksum"]}) == 4


def test_a_screenshot_is_not_blank(report, tmp_path):
    shot = tmp_path / "shot.png"
    browse(report, "?pair=2", "--screenshot=%s" % shot)
    image = cv2.imread(str(shot))
    assert image is not None and image.shape[:2] == (900, 1100)
    canvas = image[150:500, 40:500]                # where the field is drawn
    assert canvas.std() > 20 and len(np.unique(canvas.reshape(-1, 3), axis=0)) > 10
