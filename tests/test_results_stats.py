"""pivkit stats: statistics and derived fields against NumPy, in-process and on a LocalCluster."""

import warnings

import numpy as np
import pytest
import xarray as xr

from pivkit import _cli as cli, stats
from results_helpers import make_store


def numpy_statistics(dataset, include_replaced):
    """The module's statistics written out with NumPy over the finished pairs."""
    done = dataset["done"].values
    used = dataset["valid"].values[done]
    if include_replaced:
        used = used | dataset["replaced"].values[done]
    u = np.where(used, dataset["u"].values[done], np.nan)
    v = np.where(used, dataset["v"].values[done], np.nan)
    n = used.sum(0)
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)      # the masked column: empty slices
        mean_u, mean_v = np.nanmean(u, 0), np.nanmean(v, 0)
        u_rms, v_rms = np.sqrt(np.nanmean((u - mean_u) ** 2, 0)), np.sqrt(np.nanmean((v - mean_v) ** 2, 0))
        stress = np.nanmean((u - mean_u) * (v - mean_v), 0)
    x, y = dataset["x"].values, dataset["y"].values
    vorticity = np.gradient(v, x, axis=2) - np.gradient(u, y, axis=1)
    return dict(count=n, mean_u=mean_u, mean_v=mean_v, u_rms=u_rms, v_rms=v_rms,
                reynolds_stress=stress, tke=(u_rms ** 2 + v_rms ** 2) / 2,
                valid_share=dataset["valid"].values[done].mean(0),
                mean_vorticity=np.gradient(mean_v, x, axis=1) - np.gradient(mean_u, y, axis=0),
                mean_u_uncertainty=u_rms / np.sqrt(n), vorticity=vorticity)


def assert_matches(result, expected):
    for name, values in expected.items():
        np.testing.assert_allclose(np.asarray(result[name]), values, rtol=1e-12, atol=1e-12,
                                   equal_nan=True, err_msg=name)


@pytest.mark.parametrize("include_replaced", [False, True])
def test_statistics_match_numpy_over_finished_pairs(tmp_path, include_replaced):
    dataset = make_store(tmp_path)
    result = stats.statistics(stats.open_vectors(tmp_path, block=2), include_replaced=include_replaced)
    assert result.sizes["pair"] == 6 and result["vorticity"].chunks is not None     # lazy per pair
    assert_matches(result, numpy_statistics(dataset, include_replaced))
    assert np.isnan(result["mean_u"].values[:, -1]).all()          # the masked column
    assert result["mean_u"].attrs["units"] == "px per pair" and result["vorticity"].attrs["units"] == "pair-1"


def test_solid_body_rotation_has_vorticity_twice_its_rate():
    x, y = np.arange(6) * 0.5, np.arange(4) * 0.5
    omega = 0.3
    u = -omega * (y[:, None] - 1.0) + 0 * x
    v = omega * (x[None, :] - 1.0) + 0 * y[:, None]
    vorticity, divergence, strain = stats.derived(u, v, x, y)
    np.testing.assert_allclose(vorticity, 2 * omega)
    np.testing.assert_allclose(divergence, 0, atol=1e-15)
    np.testing.assert_allclose(strain, 0, atol=1e-15)
    assert np.isnan(stats.derived(u[:1], v[:1], x, y[:1])[0]).all()    # one row: no d/dy


def test_uncertainties_are_propagated(tmp_path):
    dataset = make_store(tmp_path, uncertainty=True)
    result = stats.statistics(stats.open_vectors(tmp_path), include_replaced=True)
    done = dataset["done"].values
    used = (dataset["valid"] | dataset["replaced"]).values[done]
    uu = np.where(used, dataset["u_uncertainty"].values[done], np.nan)
    vu = np.where(used, dataset["v_uncertainty"].values[done], np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        rms = np.sqrt(np.nanmean(uu ** 2, 0))
    np.testing.assert_allclose(result["u_uncertainty_rms"], rms, rtol=1e-12)
    # Interior point (2, 2): central differences of independent errors, in quadrature.
    dx = dy = 16.0
    k = 1
    expected = np.hypot(np.hypot(vu[k, 2, 3], vu[k, 2, 1]) / (2 * dx),
                        np.hypot(uu[k, 3, 2], uu[k, 1, 2]) / (2 * dy))
    np.testing.assert_allclose(result["vorticity_uncertainty"].values[k, 2, 2], expected, rtol=1e-12)
    n = result["count"].values
    u_rms, v_rms = result["u_rms"].values, result["v_rms"].values
    rho = result["reynolds_stress"].values / (u_rms * v_rms)
    np.testing.assert_allclose(result["reynolds_stress_uncertainty"].values[:, :-1],
                               (u_rms * v_rms * np.sqrt((1 + rho ** 2) / (n - 1)))[:, :-1], rtol=1e-12)
    assert result["u_uncertainty_rms"].attrs["units"] == "px per pair"


def test_stats_on_a_local_cluster_match_in_process(tmp_path):
    distributed = pytest.importorskip("distributed")
    dataset = make_store(tmp_path)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        result = stats.statistics(stats.open_vectors(tmp_path, block=2))
        assert_matches(result, numpy_statistics(dataset, False))
        stats.write_statistics(tmp_path, netcdf=True, quiet=True)
    with xr.open_dataset(tmp_path / "statistics.nc") as written:
        assert_matches(written, numpy_statistics(dataset, False))


def test_stats_command_writes_zarr_netcdf_and_plot(tmp_path, capsys):
    make_store(tmp_path, uncertainty=True)
    assert cli.main(["stats", str(tmp_path), "--netcdf", "--plot", "--quiet"]) == 0
    with xr.open_zarr(tmp_path / "statistics.zarr") as zarr_stats, \
            xr.open_dataset(tmp_path / "statistics.nc") as netcdf_stats:
        for name in ("mean_u", "tke", "vorticity", "vorticity_uncertainty", "u_uncertainty_rms"):
            np.testing.assert_array_equal(zarr_stats[name].values, netcdf_stats[name].values)
            assert zarr_stats[name].attrs["units"] == netcdf_stats[name].attrs["units"]
        assert zarr_stats.attrs["method"] == "ssd" and netcdf_stats.attrs["pairs"] == 6
    assert (tmp_path / "statistics.png").stat().st_size > 10000
    assert "wrote" in capsys.readouterr().out
    # Run again: the outputs are replaced, not refused.
    assert cli.main(["stats", str(tmp_path), "--quiet"]) == 0

    assert cli.main(["stats", str(tmp_path / "nothing")]) == 1
    assert "no vectors.zarr here" in capsys.readouterr().err
