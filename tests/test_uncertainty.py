"""Per-vector uncertainty (correlation statistics) on synthetic pairs with known fields."""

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
    assert 0.7 < predicted / actual < 1.3, (predicted, actual)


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
