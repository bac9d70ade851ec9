"""Validation a user can tune: the default tests against the 3x3 one on structure lined up
with the grid, each choice acting in analyze and the command line, bad values refused."""

import numpy as np
import pytest
import xarray as xr

import imageio.v3 as iio

import pivkit
from pivkit import AnalysisSettings, _engine, _store, _cli as cli
from pivkit._synthetic import particle_frames
from pivkit_helpers import uniform


def jet_on_a_grid_row(rng, n=31):
    """A planar jet, a 10 px peak on grid row 15 (step 16 px), with 0.03 px of noise."""
    y = (np.arange(n)[:, None] - 15) * 16.0 + np.zeros((1, n))
    u = 10.0 / np.cosh(y / 40.0) ** 2 + rng.normal(0, 0.03, (n, n))
    return u, rng.normal(0, 0.03, (n, n))


def flagged(u, v, **choices):
    chosen = AnalysisSettings(**choices)
    return _engine._median_outliers(u, v, np.ones(u.shape, bool), chosen.median_threshold, chosen.median_epsilon,
                                    chosen.engine_validation()[0], chosen.fit_threshold)


def test_a_velocity_peak_on_a_grid_row_is_structure_and_outliers_in_it_are_found():
    rng = np.random.default_rng(4)
    u, v = jet_on_a_grid_row(rng)
    # The 3x3 test: 6 of 8 neighbours equal on the centreline, their spread 0.
    assert flagged(u, v, median_size=3, fit_threshold=0).sum(axis=1)[15] >= 25
    assert not flagged(u, v).any()
    bad = np.zeros(u.shape, bool)
    bad[15, 3::4] = bad[7, 5::6] = True
    bad[26:28, 20:22] = True
    u[bad] += 0.7
    assert np.array_equal(flagged(u, v), bad)


def pair_with_dark_stripe():
    a, b = particle_frames((128, 160), 2, uniform(1.5, -0.75), seed=3, density=0.03, diameter=2.5)
    a[:, :40] = b[:, :40] = 0
    return a, b


def test_limits_fail_vectors_and_filled_holes_are_flagged():
    a, b = pair_with_dark_stripe()
    plain = pivkit.analyze(a, b)
    dark = plain.no_signal
    assert dark.any() and np.isnan(plain.u[dark]).all() and plain.valid[~dark].all()
    for limits in (dict(u_limits=(-1.0, 1.0)), dict(v_limits=(0.0, 2.0)), dict(max_speed=1.5)):
        limited = pivkit.analyze(a, b, **limits)
        assert not limited.valid.any() and limited.replaced[~dark].all(), limits
    inside = pivkit.analyze(a, b, u_limits=(1.0, 2.0), v_limits=(-1.0, 0.0), max_speed=1.8)
    assert np.array_equal(inside.u, plain.u, equal_nan=True)
    filled = pivkit.analyze(a, b, fill_holes=True)
    assert np.isfinite(filled.u).all()
    assert plain.u[~dark].min() <= filled.u[dark].min() and filled.u[dark].max() <= plain.u[~dark].max()
    assert np.array_equal(filled.replaced, plain.replaced | dark) and filled.no_signal[dark].all()
    assert np.array_equal(filled.u[~dark], plain.u[~dark])
    smoothed = pivkit.analyze(a, b, smooth=True)
    assert np.isnan(smoothed.u[dark]).all() and not np.array_equal(smoothed.u[~dark], plain.u[~dark])
    assert np.std(smoothed.u[~dark]) < np.std(plain.u[~dark])
    assert smoothed.settings["smooth"] is True and filled.settings["fill_holes"] is True


@pytest.mark.parametrize("change, message", [
    (dict(median_size=4), "median_size must be 3, 5 or"),
    (dict(median_size=True), "median_size must be 3, 5 or"),
    (dict(median_threshold=0), "median_threshold must be finite and above 0"),
    (dict(median_epsilon=-0.1), "median_epsilon must be finite and at least 0"),
    (dict(fit_threshold=float("nan")), "fit_threshold must be finite"),
    (dict(peak_ratio="high"), "peak_ratio must be a number"),
    (dict(u_limits=(2.0, 1.0)), "u_limits must be .min, max. with min <= max"),
    (dict(v_limits=5.0), "v_limits must be .min, max. in px"),
    (dict(max_speed=0.0), "max_speed must be finite and above 0"),
])
def test_bad_validation_choices_are_refused_naming_them(change, message):
    with pytest.raises(ValueError, match=message):
        AnalysisSettings(**change)
    with pytest.raises(ValueError, match=message):
        pivkit.analyze(np.zeros((64, 64)), np.zeros((64, 64)), **change)


def test_engine_refuses_a_bad_validation_tuple():
    a, b = pair_with_dark_stripe()
    arguments = dict(pivkit.AnalysisSettings().engine_arguments())
    for tuple_, message in [((4,) + arguments["validation"][1:], "neighbourhood must be 3, 5 or 35"),
                            (arguments["validation"][:5] + (2.0, 1.0) + arguments["validation"][7:],
                             "limits must be min <= max"),
                            ((3, 2.0), "validation")]:
        arguments["validation"] = tuple_
        with pytest.raises((ValueError, TypeError), match=message):
            _engine.analyze_pair(a, b, threads=1, row0=[0], col0=[0], pad=40, box=(0, 100, 0, 100),
                                 masked=np.zeros((1, 1), bool), inactive=np.zeros((1, 1), bool), **arguments)
        arguments = dict(pivkit.AnalysisSettings().engine_arguments())


def test_command_line_choices_reach_the_store(tmp_path, capsys):
    folder = tmp_path / "images"
    folder.mkdir()
    for k, frame in enumerate(pair_with_dark_stripe()):
        iio.imwrite(folder / ("f%d.png" % k), frame)
    out = tmp_path / "out"
    assert cli.main(["run", str(folder), "-o", str(out), "--quiet", "--median", "3", "--fit-threshold", "0",
                     "--peak-ratio", "1.1", "--u-limits=-5,5", "--max-speed", "9", "--smooth",
                     "--fill-holes"]) == 0
    with xr.open_zarr(out / "vectors.zarr") as dataset:
        attrs = _store.read_attributes(dataset.attrs, "store")
        assert np.isfinite(dataset.u.values).all()
    assert {k: attrs[k] for k in ("median_size", "fit_threshold", "peak_ratio", "u_limits", "v_limits",
                                  "max_speed", "smooth", "fill_holes")} == dict(
        median_size=3, fit_threshold=0.0, peak_ratio=1.1, u_limits=[-5.0, 5.0], v_limits=None, max_speed=9.0,
        smooth=True, fill_holes=True)
    lit = tmp_path / "lit"
    assert cli.main(["run", str(folder), "-o", str(lit), "--quiet", "--no-dark-test"]) == 0
    with xr.open_zarr(lit / "vectors.zarr") as dataset:
        assert _store.read_attributes(dataset.attrs, "store")["no_signal"] is False
        assert not dataset.no_signal.values.any()
    capsys.readouterr()
    assert cli.main(["run", str(folder), "-o", str(tmp_path / "bad"), "--quiet", "--median-epsilon", "-1"]) == 1
    with pytest.raises(SystemExit) as usage:
        cli.main(["run", str(folder), "-o", str(tmp_path / "bad"), "--quiet", "--u-limits", "3"])
    assert usage.value.code == 1
    errors = capsys.readouterr().err.strip().splitlines()
    assert len(errors) == 2 and "median_epsilon must be finite" in errors[0] and "MIN,MAX" in errors[1]


def test_vectors_along_a_mask_under_a_wall_gradient_are_kept_and_outliers_there_found():
    """A boundary layer u = 4 (1 - exp(-(wall - y) / 24)) px at a masked wall: the median tests see
    the mask's side by extrapolation from the fluid, as they see past the grid's border."""
    wall = 168.0

    def boundary_layer(x, y):
        x, y = np.asarray(x, float), np.asarray(y, float)
        return 4.0 * (1.0 - np.exp(-np.maximum(wall - y, 0.0) / 24.0)), np.zeros_like(y)

    a, b = particle_frames((224, 192), 2, boundary_layer, seed=6, density=0.03, diameter=2.5)
    mask = np.zeros(a.shape, bool)
    mask[int(wall):] = True
    field = pivkit.analyze(a, b, mask=mask)
    beside = field.masked[1:] & ~field.masked[:-1]         # the fluid row next to the mask
    row = np.flatnonzero(beside.any(axis=1))[0]
    assert not field.replaced[row].any(), field.replaced[row]
    # The same rule with an outlier put there: the test on the vectors themselves.
    u, v, usable = field.u.copy(), field.v.copy(), ~field.masked
    # Under a gradient of 1.3 px a step the neighbours' spread is large: 3 px off passes the
    # 5x5 test there, 5 px off fails both.
    u[row, 5] += 5.0
    inactive = field.masked.copy()
    u[inactive] = v[inactive] = 0.0
    from pivkit_validation import extended_into_inactive, median_outliers
    chosen = AnalysisSettings()
    found = median_outliers(*extended_into_inactive(u, v, usable, inactive), chosen.median_threshold,
                            chosen.median_epsilon, chosen.engine_validation()[0], chosen.fit_threshold)
    assert np.array_equal(found & ~inactive, np.arange(u.size).reshape(u.shape) == row * u.shape[1] + 5)
