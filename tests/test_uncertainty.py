"""Per-vector uncertainty (correlation statistics) on synthetic pairs with known fields, and
the engine's estimate against the NumPy oracle."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from pivkit_helpers import uniform
import pivkit
from pivkit._synthetic import particle_frames


def test_predicted_uncertainty_covers_the_actual_error():
    errors, sigmas = [], []
    for seed, (du, dv) in enumerate([(0.3, -1.2), (-1.6, 0.45), (0.85, 1.7)]):
        a, b = particle_frames((192, 192), 2, uniform(du, dv), seed=seed)
        field = pivkit.analyze(a, b, threads=1, uncertainty=True)
        assert field.valid.all()
        errors += [field.u - du, field.v - dv]
        sigmas += [field.u_uncertainty, field.v_uncertainty]
    actual = np.sqrt(np.mean(np.square(errors)))
    predicted = np.sqrt(np.mean(np.square(sigmas)))
    assert 0.8 < predicted / actual < 1.25, (predicted, actual)
    # as many errors within one sigma as a Gaussian has, give or take (0.55 before the
    # deformed passes' statistics were scaled)
    within = np.mean(np.abs(np.concatenate(errors)) <= np.concatenate(sigmas))
    assert 0.6 < within < 0.76, within


@pytest.mark.parametrize("passes", [1, 3])
def test_uncertainty_is_nan_exactly_where_there_is_no_measurement(passes):
    a, b = particle_frames((160, 160), 2, uniform(0.6, -0.4), seed=2, noise=4.0)
    b[:, 100:] = np.random.default_rng(0).integers(0, 256, (160, 60))   # no match on the right
    mask = np.zeros(a.shape, bool)
    mask[:40, :40] = True
    field = pivkit.analyze(a, b, mask=mask, passes=passes, threads=1, uncertainty=True)
    assert field.masked.any() and field.replaced.any() and field.valid.any()
    for sigma in (field.u_uncertainty, field.v_uncertainty):
        assert np.isnan(sigma[~field.valid]).all()
        good = sigma[field.valid & (field.x < 80)]
        assert np.isfinite(good).all() and (good > 0).all() and good.max() < 0.2
    dataset = field.to_xarray()
    assert dataset.u_uncertainty.attrs["units"] == "px per pair"
    np.testing.assert_array_equal(dataset.v_uncertainty.values, field.v_uncertainty)


@pytest.mark.parametrize("window, passes", [(2, 1), (4, 1), (2, 3), (4, 3)])
def test_tiny_windows_give_a_finite_uncertainty_within_the_search(window, passes):
    # Windows of 2 or 4 px hold one or two particle images: many peaks have next to no
    # curvature, and their statistics alone would claim tens of px or nothing at all.
    from pivkit import _engine
    a, b = particle_frames((96, 96), 2, uniform(0.4, -0.3), seed=3)
    field = pivkit.analyze(a, b, window=window, step=window, search=1, passes=passes, threads=1,
                           uncertainty=True)
    reach = _engine.LATER_SEARCH if passes > 1 else _engine.WIDENING * 1
    for sigma in (field.u_uncertainty, field.v_uncertainty):
        assert np.isfinite(sigma[field.valid]).all()
        assert sigma[field.valid].max() <= reach / np.sqrt(3.0)


def test_a_field_made_without_uncertainties_holds_nan():
    ones = np.ones((2, 3))
    field = pivkit.VectorField(x=ones, y=ones, u=ones, v=ones, peak_ratio=ones, valid=ones > 0,
                               replaced=ones < 0, masked=ones < 0)
    assert field.u_uncertainty.shape == (2, 3) and np.isnan(field.v_uncertainty).all()


def test_the_store_of_a_run_holds_the_uncertainties_of_each_pair(tmp_path):
    import imageio.v3 as iio
    import xarray as xr
    from pivkit import _cli as cli

    images = particle_frames((96, 128), 3, uniform(1.5, -0.75), seed=2)
    (tmp_path / "images").mkdir()
    for k, image in enumerate(images):
        iio.imwrite(tmp_path / "images" / ("frame_%d.png" % k), image)
    assert cli.main(["run", str(tmp_path / "images"), "-o", str(tmp_path / "out"), "--quiet",
                     "--uncertainty"]) == 0
    with xr.open_zarr(tmp_path / "out" / "vectors.zarr") as dataset:
        dataset = dataset.load()
    field = pivkit.analyze(images[1], images[2], threads=1, uncertainty=True)
    np.testing.assert_allclose(dataset["u_uncertainty"][1], field.u_uncertainty, rtol=1e-12)
    np.testing.assert_allclose(dataset["v_uncertainty"][1], field.v_uncertainty, rtol=1e-12)
    assert dataset["v_uncertainty"].attrs["units"] == "px per pair"


@pytest.mark.parametrize("subpixel", ["gauss", "parabolic", "centroid"])
def test_the_mean_of_both_directions_is_as_uncertain_either_way_round(subpixel):
    # The mean of the (A, B) fit and the negated (B, A) fit is the same estimate with the
    # frames swapped, so its uncertainty is too; one direction's alone is not.
    from pivkit.uncertainty import correlation_statistics

    a, b = particle_frames((128, 128), 2, uniform(0.3, -0.2), seed=4, noise=3.0)
    a, b = a.astype(np.float64), b.astype(np.float64)
    rows, cols = (corner.ravel() for corner in np.meshgrid(np.arange(8, 90, 16), np.arange(8, 90, 16)))
    dy, dx = np.full(rows.shape, -0.2), np.full(rows.shape, 0.3)
    for symmetric in (True, False):
        forward = correlation_statistics(a, b, rows, cols, dy, dx, 32, subpixel=subpixel, symmetric=symmetric)
        backward = correlation_statistics(b, a, rows, cols, -dy, -dx, 32, subpixel=subpixel,
                                          symmetric=symmetric)
        assert np.isfinite(forward).all()
        same = np.allclose(forward, backward, rtol=1e-9, atol=0)
        assert same == symmetric, (symmetric, np.max(np.abs(np.subtract(forward, backward))))


# ---- The engine's estimate against the NumPy oracle (tests/uncertainty_oracle.py) ----
#
# Both sample the matched windows in float32 in the same order, but the engine takes the
# resampler's float32 Lanczos-4 and cubic weights (a series) where the oracle evaluates sinc
# in float64: the patches differ by about one float32 ulp (6e-8), and the parts, differences
# of nearly equal squares, carry that to about 3e-6 of the statistics (measured: 2.5e-6) and
# 1e-7 px of the error curves. The rest is float64 in another summation order.
STATISTICS_RTOL = 2e-5
CURVES_ATOL = 1e-6


@pytest.fixture(scope="module")
def matched():
    """A pair, windows over all of it and past its edges (read as edge pixels repeated), and
    displacements round a uniform shift, one of them not finite."""
    a, b = particle_frames((112, 120), 2, uniform(0.3, -0.2), seed=4, noise=3.0)
    rows, cols = (corner.ravel() for corner in np.meshgrid(np.arange(-6, 100, 13), np.arange(-4, 112, 15)))
    rng = np.random.default_rng(1)
    dy = -0.2 + rng.uniform(-0.7, 0.7, rows.shape)
    dx = 0.3 + rng.uniform(-0.7, 0.7, rows.shape)
    dy[3] = np.nan
    return a, b, rows, cols, dy, dx


@pytest.mark.parametrize("method", ["ssd", "sad"])
@pytest.mark.parametrize("subpixel", ["gauss", "parabolic", "centroid"])
@pytest.mark.parametrize("symmetric", [False, True])
def test_correlation_statistics_match_the_oracle(matched, method, subpixel, symmetric):
    from pivkit.uncertainty import correlation_statistics
    import uncertainty_oracle as oracle

    a, b, rows, cols, dy, dx = matched
    options = dict(method=method, subpixel=subpixel, symmetric=symmetric)
    engine = correlation_statistics(a, b, rows, cols, dy, dx, 24, threads=2, **options)
    expected = oracle.correlation_statistics(a, b, rows, cols, dy, dx, 24, **options)
    for found, wanted in zip(engine, expected):
        assert np.isnan(found[3]) and np.isfinite(found).sum() >= len(found) - 2
        np.testing.assert_allclose(found, wanted, rtol=STATISTICS_RTOL, atol=0)


@pytest.mark.parametrize("symmetric", [False, True])
def test_every_copy_of_the_window_code_gives_the_same_bits(matched, symmetric):
    # The baseline, AVX2 and AVX-512 copies are one text; the analysis takes the widest the
    # processor runs. Window sides off the vectors' widths leave columns to the scalar path.
    from pivkit import _engine

    a, b, rows, cols, dy, dx = matched
    copies = [None, "sse2", "avx2", "avx512"]
    found = {}
    for copy in copies:
        try:
            # ssd with the gauss and the centroid fit, sad with gauss (codes of METHODS, SUBPIXEL)
            found[copy] = [_engine._correlation_statistics(a, b, rows, cols, dy, dx, 21, 0, subpixel, 5,
                                                           symmetric, 1, copy=copy)
                           for subpixel in (0, 2)]
            found[copy].append(_engine._fit_error(a, rows, cols, dy, dx, 21, 1, 0, 1, copy=copy))
        except ValueError as error:
            assert "does not run" in str(error)
    assert len(found) >= 2
    for copy in found:
        for mine, reference in zip(found[copy], found["sse2"]):
            np.testing.assert_array_equal(mine, reference, err_msg=str(copy))


@pytest.mark.parametrize("method, subpixel", [("ssd", "gauss"), ("sad", "centroid")])
def test_the_error_curves_match_the_oracle(matched, method, subpixel):
    from pivkit import uncertainty
    import uncertainty_oracle as oracle

    a, b, rows, cols, dy, dx = matched
    options = dict(method=method, subpixel=subpixel)
    fit = uncertainty.fit_error(a, rows, cols, dy, dx, 24, **options)
    assert fit[0][3] == 0 and fit[1][3] == 0
    for interpolation in ("cubic", "lanczos", "bspline"):
        resampled = uncertainty.resampling_error(a, b, rows, cols, 24, dx / 2, dy / 2,
                                                 interpolation=interpolation, **options)
        expected = oracle.resampling_error(a, b, rows, cols, 24, dx / 2, dy / 2,
                                           interpolation=interpolation, **options)
        np.testing.assert_allclose(resampled, expected, rtol=0, atol=CURVES_ATOL)
    np.testing.assert_allclose(fit, oracle.fit_error(a, rows, cols, dy, dx, 24, **options), rtol=0,
                               atol=CURVES_ATOL)
    assert np.abs(fit).max() > 0.01 and np.abs(resampled).max() == 0   # the curves are not flat


@pytest.mark.parametrize("options", [dict(passes=1), dict(window=(48, 32, 32), interpolation="cubic"),
                                     dict(window=(32, 16), method="sad", subpixel="centroid", bits=16)])
def test_analyze_reports_the_oracle_estimate_on_its_own_matched_windows(options):
    # The engine's uncertainty, made inside analyze_pair, against the oracle's on the frames,
    # corners and fields the same call hands back: it shows the glue takes the right frames
    # (padded or deformed), corners, residuals and half fields.
    import uncertainty_oracle as oracle
    from pivkit import _analysis as analysis, _engine

    options = dict(options)
    a, b = particle_frames((150, 170), 2, uniform(1.4, -0.6), seed=5, noise=3.0)
    if options.pop("bits", 8) == 16:
        a, b = (frame.astype(np.uint16) * 200 for frame in (a, b))
    field = pivkit.analyze(a, b, threads=2, uncertainty=True, **options)
    chosen = analysis.AnalysisSettings(options.get("window", 32), 16, 8, options.get("passes"),
                                       options.get("method", "ssd"), options.get("subpixel", "gauss"),
                                       True, options.get("interpolation", "bspline"))
    windows = chosen.window
    grid = analysis.Layout(a.shape, windows, 16, 8)
    (top, bottom), (left, right) = grid.box
    inactive = grid.no_signal(a)
    out = _engine.analyze_pair(a, b, threads=2, row0=grid.grid_rows[:, 0].tolist(),
                               col0=grid.grid_cols[0].tolist(), pad=grid.pad, box=(top, bottom, left, right),
                               masked=grid.masked, inactive=inactive, matched=True, uncertainty=True,
                               **chosen.engine_arguments())
    padded_a, padded_b = (np.pad(frame, grid.pad, mode="edge") for frame in (a, b))
    rows, cols = grid.corners(windows[-1])
    method, subpixel = chosen.method, chosen.subpixel
    if len(windows) == 1:
        expected = oracle.per_vector(padded_a, padded_b, rows, cols, out["dy"], out["dx"], windows[-1],
                                     method=method, subpixel=subpixel, reach=_engine.WIDENING * 8)
    else:
        expected = oracle.per_vector(out["moved_a"], out["moved_b"], rows - top, cols - left, out["dy"],
                                     out["dx"], windows[-1], method=method, subpixel=subpixel,
                                     deformed=(padded_a, padded_b, rows, cols, out["base_u"] / 2,
                                               out["base_v"] / 2),
                                     interpolation=chosen.interpolation, symmetric=True,
                                     reach=analysis.LATER_SEARCH)
    valid = out["valid"]
    assert valid.mean() > 0.9
    for name, wanted in zip(("u_uncertainty", "v_uncertainty"), expected):
        found = out[name]
        np.testing.assert_array_equal(found, getattr(field, name))
        assert np.isnan(found[~valid]).all()
        np.testing.assert_allclose(found[valid], wanted.reshape(found.shape)[valid], rtol=STATISTICS_RTOL)


@pytest.mark.parametrize("change, error, message", [
    (dict(frame_a=np.zeros((4, 4, 2))), ValueError, "frame_a must be 2-D"),
    (dict(cols=np.arange(3)), ValueError, "cols must hold one value per window"),
    (dict(dy=np.zeros(2)), ValueError, "dy must hold one value per window"),
    (dict(rows=np.array([0, 2 ** 31, 0, 0])), ValueError, "within \\+-2\\*\\*30"),
    (dict(rows=np.zeros(4)), TypeError, "rows must be integers"),
    (dict(size=1), ValueError, "size must be 2 .. 16384"),
    (dict(method="ncc"), ValueError, "method must be one of"),
    (dict(subpixel="spline"), ValueError, "subpixel must be one of"),
    (dict(radius=65), ValueError, "radius must be 0 .. 64"),
])
def test_hostile_arguments_get_a_one_line_error(change, error, message):
    from pivkit.uncertainty import correlation_statistics

    frame = np.zeros((40, 40), np.uint8)
    arguments = dict(frame_a=frame, frame_b=frame, rows=np.arange(4), cols=np.arange(4), dy=np.zeros(4),
                     dx=np.zeros(4), size=8)
    arguments.update(change)
    options = {key: arguments.pop(key) for key in ("method", "subpixel", "radius") if key in arguments}
    with pytest.raises(error, match=message):
        correlation_statistics(*arguments.values(), **options)


def test_no_windows_and_flat_frames_give_nan_not_a_fault():
    from pivkit import uncertainty

    flat = np.full((40, 40), 7, np.uint8)
    empty = np.zeros(0, np.int64)
    assert [len(term) for term in uncertainty.per_vector(flat, flat, empty, empty, empty, empty, 8)] == [0, 0]
    # No texture: no peak curvature, so no claim of any precision.
    sigma = uncertainty.per_vector(flat, flat, [4, 10], [4, 10], [0.2, 0.0], [0.0, -0.3], 8)
    assert np.isnan(sigma).all()


INTERRUPTED = textwrap.dedent("""
    import time
    import numpy as np
    from pivkit.uncertainty import correlation_statistics
    from pivkit._synthetic import Vortex, particle_frames
    a, b = particle_frames((1024, 1024), 2, Vortex.for_size(1024))
    rows, cols = (corner.ravel() for corner in np.meshgrid(np.arange(990), np.arange(990)))
    shifts = np.full(rows.shape, 0.3)
    correlation_statistics(a, b, rows[:100], cols[:100], shifts[:100], shifts[:100], 32, threads=2)
    print("ready", flush=True)
    try:
        correlation_statistics(a, b, rows, cols, shifts, shifts, 32, threads=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted %.6f" % time.time(), flush=True)
""")


def test_ctrl_c_stops_the_estimate():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    # 980 000 windows take seconds on two threads; the interrupt lands well within them.
    assert out.startswith("interrupted"), out
    assert float(out.split()[1]) - sent < 0.5, out
