"""The run tells its story: the closing line and its warnings, per-pair progress on Dask, the extras."""

import importlib.metadata
import os

import numpy as np
import pytest

from pivkit import _cli as cli, _outputs as outputs
from pivkit._synthetic import particle_frames
from pivkit_helpers import uniform
from test_pivkit_cli import stored, write_images


def noise(count):
    rng = np.random.default_rng(5)
    return [rng.integers(0, 256, (96, 128), dtype=np.uint8) for _ in range(count)]


@pytest.mark.parametrize("images, options, closing, warnings", [
    (lambda: particle_frames((96, 128), 3, uniform(1.5, -0.75), seed=2), [],
     "70 vectors, 0.0 % replaced, 0.0 % masked", []),
    (lambda: noise(3), [], "% replaced", ["of the vectors were replaced (more than 10 %)"]),
    (lambda: particle_frames((96, 128), 3, uniform(7.3, 0.0), seed=2), ["--search", "4"],
     "0.0 % masked", ["ended on the edge of the search (+-8 px): try a wider --search 8"]),
])
def test_closing_line_counts_and_warns(tmp_path, capsys, images, options, closing, warnings):
    folder = write_images(tmp_path / "images", images())
    assert cli.main(["run", str(folder), "-o", str(tmp_path / "out"), "--quiet", *options]) == 0
    captured = capsys.readouterr()
    assert closing in captured.out, captured.out
    lines = [line for line in captured.err.splitlines() if line.startswith("pivkit: warning: ")]
    assert len(lines) == len(warnings) and all(w in line for w, line in zip(warnings, lines)), captured.err


def test_masked_share_in_the_closing_line(tmp_path, capsys):
    import imageio.v3 as iio

    folder = write_images(tmp_path / "images", particle_frames((96, 128), 2, uniform(1, 0), seed=2))
    mask = np.zeros((96, 128), np.uint8)
    mask[:, :64] = 255
    iio.imwrite(tmp_path / "mask.png", mask)
    assert cli.main(["run", str(folder), "-o", str(tmp_path / "out"), "--mask", str(tmp_path / "mask.png"),
                     "--quiet"]) == 0
    dataset = stored(tmp_path / "out")
    share = 100 * float((~dataset["valid"] & ~dataset["replaced"]).mean())
    assert 30 < share < 60 and ("%.1f %% masked" % share) in capsys.readouterr().out


def test_workers_move_the_bar_per_pair(tmp_path, monkeypatch):
    pytest.importorskip("distributed")
    steps = []

    class Recorder(outputs.Progress):
        def __call__(self, pairs, vectors):
            steps.append((pairs, vectors))
            super().__call__(pairs, vectors)

    monkeypatch.setattr(outputs, "Progress", Recorder)
    folder = write_images(tmp_path / "images", particle_frames((96, 128), 25, uniform(1, 0), seed=2))
    assert cli.main(["run", str(folder), "-o", str(tmp_path / "out"), "--workers", "2", "--quiet"]) == 0
    # 24 pairs in 8 tasks of 3: the bar ends at 24 and 35 vectors a pair, and moves by single pairs.
    assert sum(p for p, _ in steps) == 24 and sum(v for _, v in steps) == 24 * 35
    assert steps.count((1, 35)) >= 8, steps


def test_the_image_extra_has_its_name_and_the_old_one():
    requires = importlib.metadata.requires("patchscan")
    for extra in ("images", "movie"):
        assert any(r.startswith("imageio") and 'extra == "%s"' % extra in r for r in requires), extra


def test_ctrl_c_in_stats_and_report_keeps_the_finished_outputs(tmp_path, monkeypatch, capsys):
    import xarray as xr

    from pivkit import report
    from results_helpers import make_store

    make_store(tmp_path)
    assert cli.main(["stats", str(tmp_path), "--quiet"]) == 0
    assert cli.main(["report", str(tmp_path), "--quiet"]) == 0
    before = (tmp_path / "report.html").read_text()

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    def half_written(self, path, *args, **kwargs):
        os.makedirs(path)
        raise KeyboardInterrupt

    monkeypatch.setattr(xr.Dataset, "to_zarr", half_written)
    monkeypatch.setattr(report, "_script_json", interrupted)
    for command in ("stats", "report"):
        assert cli.main([command, str(tmp_path), "--quiet"]) == 130, command
        assert "%s interrupted" % command in capsys.readouterr().err
    shown = sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith(".")
                   and not p.name.endswith(".lock"))
    assert shown == ["report.html", "statistics.zarr", "vectors.zarr"]
    hidden = [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    assert hidden == [os.readlink(tmp_path / "statistics.zarr")]      # the version in use, no other
    assert (tmp_path / "report.html").read_text() == before


def test_the_demo_runs_from_the_checkout(tmp_path):
    """The README's first command runs examples/vortex_demo.py from the checkout's own folder,
    where the sources of pivkit (without the compiled engine) lie beside it: the demo's run
    must still use the installed package."""
    import pathlib
    import subprocess
    import sys

    checkout = pathlib.Path(__file__).resolve().parents[1]
    done = subprocess.run([sys.executable, "examples/vortex_demo.py", "--out", str(tmp_path / "out"),
                           "--size", "128", "--frames", "3", "--images"],
                          cwd=checkout, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "RMS error against the truth" in done.stdout
    assert (tmp_path / "out" / "piv" / "vectors.zarr").is_dir()
