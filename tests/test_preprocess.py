"""Frame pre-processing, windows with no particle signal, and the background of a run."""

import numpy as np
import pytest

from pivkit_helpers import uniform
import pivkit
from pivkit import preprocess
from pivkit._synthetic import particle_frames


def dim_uneven_pair(shape=(160, 160), shift=(1.6, -0.9), seed=1):
    """Particles of 30 grey levels at most, on a light sheet falling to 30 %, over a
    background ramp of 80 and a glare spot of 120 grey levels, noise 2."""
    bright = particle_frames(shape, 2, uniform(*shift), seed=seed, density=0.01, diameter=2.5,
                             noise=0.0, background=0.0, bits=16)
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    sheet = 0.3 + 0.7 * np.exp(-((rows - 0.3 * shape[0]) / (0.5 * shape[0])) ** 2)
    glare = 120.0 * np.exp(-((rows - 0.6 * shape[0]) ** 2 + (cols - 0.4 * shape[1]) ** 2)
                           / (2 * (0.15 * shape[0]) ** 2))
    back = 80.0 * cols / shape[1] + glare
    rng = np.random.default_rng(seed + 1)
    return [np.clip(np.rint(f / 257.0 * (30.0 / 220.0) * sheet + back + rng.normal(0, 2.0, shape)),
                    0, 255).astype(np.uint8) for f in bright]


@pytest.mark.parametrize("seed", [1, 3])
def test_preprocessing_recovers_a_dim_uneven_pair_that_fails_without_it(seed):
    a, b = dim_uneven_pair(seed=seed)

    def right_share(field):
        return float(((np.hypot(field.u - 1.6, field.v + 0.9) < 0.2) & field.valid).mean())

    assert right_share(pivkit.analyze(a, b)) < 0.5
    field = pivkit.analyze(a, b, preprocess=True)
    assert right_share(field) > 0.85 and field.replaced.mean() < 0.15
    assert field.settings["highpass"] == preprocess.RECOMMENDED["highpass"]
    assert field.settings["normalize"] == preprocess.RECOMMENDED["normalize"]


def half_lit_pair(dark_noise):
    """Particles under a uniform shift on the left half; the right half black (or camera
    noise only)."""
    a, b = particle_frames((128, 192), 2, uniform(1.3, 0.6), seed=5)
    noise = np.random.default_rng(8)
    for frame in (a, b):
        dark = noise.normal(0.0, dark_noise, (128, 96)) if dark_noise else np.zeros((128, 96))
        frame[:, 96:] = np.clip(np.rint(dark), 0, 255).astype(np.uint8)
    return a, b


@pytest.mark.parametrize("dark_noise", [0.0, 2.0])
def test_unlit_windows_are_marked_no_signal_not_filled(dark_noise):
    a, b = half_lit_pair(dark_noise)
    field = pivkit.analyze(a, b, window=32, step=16)
    x = field.x
    unlit, lit = x - 15.5 >= 96, x + 15.5 < 96      # wholly right or wholly left of the edge
    assert field.no_signal[unlit].all() and not field.no_signal[lit].any()
    assert np.isnan(field.u[field.no_signal]).all() and np.isnan(field.v[field.no_signal]).all()
    assert not (field.valid | field.replaced)[field.no_signal].any()
    # Left out of the median test: the lit vectors beside the dark half stay measured,
    # close to those of the same particles lit everywhere.
    assert field.valid[lit].all()
    whole = pivkit.analyze(*particle_frames((128, 192), 2, uniform(1.3, 0.6), seed=5))
    np.testing.assert_allclose(field.u[lit], whole.u[lit], atol=0.08)
    np.testing.assert_allclose(field.v[lit], whole.v[lit], atol=0.08)

    dataset = field.to_xarray()
    np.testing.assert_array_equal(dataset["no_signal"].values, field.no_signal)
    everywhere = pivkit.analyze(a, b, window=32, step=16, no_signal=False)
    assert not everywhere.no_signal.any() and np.isfinite(everywhere.u).all()


def test_a_dense_texture_has_signal_everywhere():
    frame = np.random.default_rng(1).integers(0, 256, (96, 128), dtype=np.uint8)
    field = pivkit.analyze(frame, np.roll(frame, 2, axis=1), window=32, step=16)
    assert not field.no_signal.any() and field.valid.all()


@pytest.mark.parametrize("band", [1, 7, 64, 1000])
def test_integral_rows_summed_in_bands_equal_the_whole_frame_tables(band):
    """Bands of any height (one row, ending between and on the corners' rows, taller than
    the frame) give the very rows of the whole frame's tables, the first and last too."""
    import cv2
    image = np.random.default_rng(2).integers(0, 256, (61, 45), dtype=np.uint8)
    needed = np.array([0, 1, 6, 7, 8, 30, 60, 61])
    whole = cv2.integral2(image, sdepth=cv2.CV_32S, sqdepth=cv2.CV_64F)
    banded = preprocess._table_rows(image, needed, lambda part: cv2.integral2(
        part, sdepth=cv2.CV_32S, sqdepth=cv2.CV_64F), band=band)
    for table, rows in zip(whole, banded):
        assert rows.dtype == table.dtype
        np.testing.assert_array_equal(rows, table[needed])


def test_filters_keep_type_and_shape_and_refuse_bad_settings():
    a, _ = dim_uneven_pair(shape=(64, 80))
    for options in (dict(highpass=3.0), dict(normalize="minmax", normalize_size=16),
                    dict(normalize="clahe"), dict(highpass=2.0, normalize="clahe")):
        config = preprocess.settings(options)
        for frame in (a, a.astype(np.uint16) * 257, a / 255.0):
            out = preprocess.prepare(frame, config)
            assert out.dtype == frame.dtype and out.shape == frame.shape
            assert np.isfinite(out).all() and out.min() >= 0
    for bad, message in ((dict(normalize="histogram"), "normalize"), (dict(highpass=-1.0), "highpass"),
                         (dict(highpass=float("nan")), "highpass"), (dict(blur=2), "unknown"),
                         ("yes", "preprocess")):
        with pytest.raises(ValueError, match=message):
            preprocess.settings(bad)
    with pytest.raises(ValueError, match="background"):
        pivkit.analyze(a, a, background=np.zeros((10, 10)))
    with pytest.raises(ValueError, match="NaN"):
        pivkit.analyze(a, a, background=np.full(a.shape, np.nan))


def test_background_subtraction_and_sliding_sets():
    rng = np.random.default_rng(3)
    stack = rng.integers(0, 200, (7, 24, 32)).astype(np.uint8)
    np.testing.assert_array_equal(preprocess.background(iter(stack), "min", smooth=0), stack.min(axis=0))
    np.testing.assert_allclose(preprocess.background(stack, "mean", smooth=0), stack.mean(axis=0))
    sliding = preprocess.sliding_background(stack, 3, "mean", smooth=0)
    np.testing.assert_allclose(sliding[0], stack[:2].mean(axis=0))
    np.testing.assert_allclose(sliding[3], stack[2:5].mean(axis=0))
    lowest = preprocess.sliding_background(stack, 5, "min", smooth=0)
    np.testing.assert_array_equal(lowest[6], stack[4:].min(axis=0))
    per_pair = preprocess.SlidingBackground("min", 3, 0, 6, smooth=0)
    np.testing.assert_array_equal(per_pair.around(2, 3, lambda k: stack[k]), stack[1:5].min(axis=0))
    with pytest.raises(ValueError, match="no frames"):
        preprocess.background([], "mean")
    with pytest.raises(ValueError, match="shapes"):
        preprocess.background([stack[0], stack[0, :10]], "min")


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    from pivkit._run_dask import local_cluster
    client, cluster = local_cluster(2, 1)
    yield client
    client.close()
    cluster.close()
    del distributed


@pytest.mark.parametrize("kind", ["min", "mean"])
def test_background_on_dask_equals_the_one_in_process(tmp_path, dask_client, kind):
    from pivkit._sources import Source
    import imageio.v3 as iio

    frames = particle_frames((48, 64), 9, uniform(1.0, 0.5), seed=2, bits=16)
    paths = []
    for k, frame in enumerate(frames):
        paths.append(str(tmp_path / ("f%02d.png" % k)))
        iio.imwrite(paths[-1], frame)
    source = Source(paths)
    numbers = list(range(1, 9))
    here = preprocess.background_of_source(source, numbers, kind)
    there = preprocess.background_on_dask(dask_client, source, numbers, kind, parts=5)
    np.testing.assert_array_equal(here, there)
    np.testing.assert_array_equal(here, preprocess.background(frames[1:], kind))


@pytest.mark.parametrize("extra", [["--background", "mean"], ["--background", "min", "--background-frames", "3"]])
def test_pivkit_run_preprocesses_and_records_it(tmp_path, extra):
    import imageio.v3 as iio
    import xarray as xr
    from pivkit import _cli as cli
    from pivkit._store import read_attributes

    folder = tmp_path / "images"
    folder.mkdir()
    for k, frame in enumerate(particle_frames((96, 128), 5, uniform(1.5, -0.75), seed=2)):
        frame[:, 96:] = 0                               # an unlit strip
        iio.imwrite(folder / ("frame_%03d.png" % k), frame)
    out = tmp_path / "out"
    args = ["run", str(folder), "-o", str(out), "--quiet", "--preprocess", "--csv"] + extra
    assert cli.main(args) == 0
    with xr.open_zarr(out / "vectors.zarr") as dataset:
        dataset = dataset.load()
    settings = read_attributes(dataset.attrs, "store")       # NetCDF holds no dicts: JSON text
    assert settings["background"] == extra[1] and settings["preprocess"] == dict(
        highpass=preprocess.RECOMMENDED["highpass"], normalize="minmax", normalize_size=32)
    assert (out / "background.npy").exists() == ("--background-frames" not in extra)
    dark = dataset["no_signal"].values
    assert dark[:, :, -1].all() and not dark[:, :, :3].any()
    assert np.isnan(dataset["u"].values[dark]).all() and not dataset["replaced"].values[dark].any()
    np.testing.assert_allclose(np.nanmedian(dataset["u"].values), 1.5, atol=0.05)
    # The same run resumed takes its settings as the same; other settings are refused.
    assert cli.main(args + ["--resume"]) == 0
    assert cli.main(["run", str(folder), "-o", str(out), "--quiet", "--resume"]) == 1
