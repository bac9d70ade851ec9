"""Vortex criteria, profiles and spectra (pivkit.stats, pivkit.sampling, pivkit stats --profile
--spectrum) against NumPy."""

import csv

import numpy as np
import pytest
import xarray as xr

from pivkit import _cli as cli, sampling, stats
from pivkit._sources import InputError
from results_helpers import make_store


def numpy_vortex_criteria(u, v, x, y):
    """Swirling strength from NumPy's eigenvalues of the gradient tensor at each point, and Q."""
    a, b = np.gradient(u, x, axis=-1), np.gradient(u, y, axis=-2)
    c, d = np.gradient(v, x, axis=-1), np.gradient(v, y, axis=-2)
    tensors = np.stack([np.stack([a, b], -1), np.stack([c, d], -1)], -2)
    finite = np.isfinite(tensors).all(axis=(-1, -2))
    swirl = np.full(a.shape, np.nan)
    swirl[finite] = np.abs(np.linalg.eigvals(tensors[finite]).imag).max(-1)
    q = 0.5 * (np.einsum("...ij,...ji->...", tensors, tensors) * -1)
    return swirl, q


@pytest.mark.parametrize("flow, swirl, q", [
    ("rotation", 0.3, 0.09), ("shear", 0.0, 0.0), ("strain", 0.0, -0.09)])
def test_vortex_criteria_of_elementary_flows(flow, swirl, q):
    x, y = np.arange(6) * 0.5, np.arange(5) * 0.5
    X, Y = np.meshgrid(x, y)
    u, v = {"rotation": (-0.3 * Y, 0.3 * X), "shear": (0.3 * Y, 0 * X),
            "strain": (0.3 * X, -0.3 * Y)}[flow]
    found_swirl, found_q = stats.vortex_criteria(u, v, x, y)
    np.testing.assert_allclose(found_swirl, swirl, atol=1e-12)
    np.testing.assert_allclose(found_q, q, atol=1e-12)


def test_statistics_carry_vortex_criteria_nan_beside_a_hole(tmp_path):
    dataset = make_store(tmp_path)
    result = stats.statistics(stats.open_vectors(tmp_path))
    done = dataset["done"].values
    used = dataset["valid"].values[done]
    u = np.where(used, dataset["u"].values[done], np.nan)
    v = np.where(used, dataset["v"].values[done], np.nan)
    x, y = dataset["x"].values, dataset["y"].values
    swirl, q = numpy_vortex_criteria(u, v, x, y)
    np.testing.assert_allclose(result["swirling_strength"].values, swirl, rtol=1e-12, atol=1e-15,
                               equal_nan=True)
    np.testing.assert_allclose(result["q_criterion"].values, q, rtol=1e-12, atol=1e-15, equal_nan=True)
    mean_swirl, _ = numpy_vortex_criteria(result["mean_u"].values, result["mean_v"].values, x, y)
    np.testing.assert_allclose(result["mean_swirling_strength"].values, mean_swirl, rtol=1e-12,
                               equal_nan=True)
    assert np.isnan(result["mean_q_criterion"].values[:, -2:]).all()    # the masked column and beside it
    assert result["q_criterion"].attrs["units"] == "pair-2"


def statistics_fixture():
    x, y = 15.5 + 16.0 * np.arange(5), 15.5 + 16.0 * np.arange(4)
    mean_u = np.add.outer(10.0 * np.arange(4), np.arange(5.0))     # bilinear exactly
    mean_u[3, 4] = np.nan
    coords = {"x": ("x", x, {"units": "px"}), "y": ("y", y, {"units": "px"})}
    fields = {name: (("y", "x"), mean_u * k, {"units": "px per pair"})
              for k, name in enumerate(sampling.PROFILED, 1)}
    return xr.Dataset(fields, coords=coords), mean_u


@pytest.mark.parametrize("where, expected", [
    ("x=48", lambda m: m[:, 2]),                         # nearest column (47.5)
    ("y=15.5", lambda m: m[0, :]),
    ("15.5,31.5:79.5,31.5", lambda m: m[1, :]),           # along a grid row: the row itself
    ("23.5,15.5:23.5,63.5", lambda m: np.array([0.5, 10.5, 20.5, 30.5])),   # half a cell in
    ("71.5,31.5:71.5,63.5", lambda m: np.array([13.5, 23.5, np.nan])),    # beside the hole
])
def test_profiles_sample_the_grid(where, expected):
    statistics, mean_u = statistics_fixture()
    sampled = sampling.profile(statistics, where)
    np.testing.assert_allclose(sampled["mean_u"], expected(mean_u), equal_nan=True)
    np.testing.assert_allclose(sampled["mean_v"], 2 * expected(mean_u), equal_nan=True)
    assert sampled["s"][0] == 0 and np.all(np.diff(sampled["s"]) > 0)


@pytest.mark.parametrize("where, message", [
    ("x", "expected x=VALUE"), ("z=3", "expected x=VALUE"), ("x=1e999", "not a finite number"),
    ("x=1e9", "outside the grid (x from 15.5 to 79.5)"), ("1,1:1,1", "two ends are the same point")])
def test_profile_errors_are_one_line(where, message):
    statistics, _ = statistics_fixture()
    with pytest.raises(InputError, match=message.replace("(", r"\(").replace(")", r"\)")):
        sampling.profile(statistics, where)


def series_dataset(u, times=None, valid=None):
    """A one-point dataset holding the series u (and v = 2 u) over the pairs."""
    count = len(u)
    field = np.asarray(u, np.float64).reshape(count, 1, 1)
    valid = np.ones(count, bool) if valid is None else np.asarray(valid)
    coords = {"x": ("x", [15.5]), "y": ("y", [15.5]), "frame_a": ("pair", np.arange(count) * 2)}
    if times is not None:
        coords["time"] = ("pair", times)
    return xr.Dataset({"u": (("pair", "y", "x"), field), "v": (("pair", "y", "x"), 2 * field),
                       "valid": (("pair", "y", "x"), valid.reshape(count, 1, 1)),
                       "replaced": (("pair", "y", "x"), ~valid.reshape(count, 1, 1))}, coords=coords)


def numpy_periodogram(values, spacing):
    """One-sided PSD of one Hann-windowed segment (the mean removed), as density."""
    n = len(values)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)     # periodic Hann
    power = np.abs(np.fft.rfft(window * (values - values.mean()))) ** 2 * spacing / (window ** 2).sum()
    power[1:-1 if n % 2 == 0 else None] *= 2
    return power


def test_spectrum_matches_numpy_and_finds_the_tone():
    rng = np.random.default_rng(5)
    times = 0.01 * np.arange(128)                   # 100 Hz
    u = np.sin(2 * np.pi * 12.5 * times) + 0.1 * rng.normal(size=128)
    found = sampling.spectrum(series_dataset(u, times), (15.5, 15.5))
    assert found["unit"] == "Hz" and found["gaps"] == 0
    np.testing.assert_allclose(found["frequency"], np.fft.rfftfreq(128, 0.01))
    np.testing.assert_allclose(found["psd_u"], numpy_periodogram(u, 0.01), rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(found["psd_v"], 4 * found["psd_u"], rtol=1e-12)
    assert found["frequency"][np.argmax(found["psd_u"])] == pytest.approx(12.5)


def test_spectrum_fills_few_gaps_and_refuses_uneven_pairs():
    u = np.sin(np.arange(64) * 0.7)
    few, many = np.ones(64, bool), np.ones(64, bool)
    few[[10, 40]] = False
    many[::5] = False
    assert sampling.spectrum(series_dataset(u, valid=few), (15.5, 15.5))["gaps"] == 2
    assert sampling.spectrum(series_dataset(u, valid=few), (15.5, 15.5))["unit"] == "pair-1"
    assert np.isnan(sampling.spectrum(series_dataset(u, valid=many), (15.5, 15.5))["psd_u"]).all()
    assert np.isfinite(sampling.spectrum(series_dataset(u, valid=many), (15.5, 15.5),
                                         include_replaced=True)["psd_u"]).all()
    uneven = np.cumsum(np.r_[0, np.ones(30), 2, np.ones(32)]) * 0.01
    with pytest.raises(InputError, match="evenly spaced in time"):
        sampling.spectrum(series_dataset(u, uneven), (15.5, 15.5))


def read_table(path):
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return rows[0], rows[1:]


def test_stats_command_writes_profiles_and_spectra(tmp_path, capsys):
    make_store(tmp_path, pairs=12, unfinished=())
    assert cli.main(["stats", str(tmp_path), "--quiet", "--plot", "--include-replaced", "--profile", "x=47.5",
                     "--profile", "15.5,15.5:79.5,79.5", "--spectrum", "31.5,31.5"]) == 0
    header, rows = read_table(tmp_path / "profiles.csv")
    assert header[:5] == ["profile", "s [px]", "x [px]", "y [px]", "mean_u [px per pair]"]
    assert {row[0] for row in rows} == {"x=47.5", "15.5,15.5:79.5,79.5"}
    with stats.open_statistics(tmp_path / "statistics.zarr") as written:
        column = [float(row[4]) for row in rows if row[0] == "x=47.5"]
        np.testing.assert_allclose(column, written["mean_u"].values[:, 2], rtol=1e-8)
    header, rows = read_table(tmp_path / "spectra.csv")
    assert header[3:] == ["frequency [pair-1]", "psd_u [(px per pair)2 pair]", "psd_v [(px per pair)2 pair]"]
    assert len(rows) == 7 and all(np.isfinite(float(row[4])) for row in rows)
    assert (tmp_path / "profiles.png").stat().st_size > 0 and (tmp_path / "spectra.png").exists()


@pytest.mark.parametrize("options, message", [
    (["--profile", "y=-400"], "--profile y=-400: outside the grid"),
    (["--spectrum", "31.5"], "--spectrum 31.5: expected X,Y"),
    (["--spectrum", "31.5,31.5"], "evenly spaced in time"),          # pair 4 unfinished
])
def test_stats_command_refuses_bad_requests_before_writing(tmp_path, capsys, options, message):
    make_store(tmp_path)
    assert cli.main(["stats", str(tmp_path), "--quiet"] + options) == 1
    error = capsys.readouterr().err.strip()
    assert message in error and len(error.splitlines()) == 1
    assert not (tmp_path / "statistics.zarr").exists()
