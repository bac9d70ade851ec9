"""pivkit.analyze and VectorField on synthetic particle pairs with known fields."""

import csv

import cv2
import numpy as np
import pytest

import pivkit_oracle
import pivkit_validation as validation
from pivkit_helpers import read_csv, uniform
import pivkit
from pivkit import _analysis as analysis
from pivkit._synthetic import Vortex, particle_frames

# The deformer's remap shortcuts rest on OpenCV 5's remap: its cubic remap of float32
# frames takes positions as given and rounds like the 8-bit one. OpenCV 4.7 to 4.13
# (what NumPy 1.x and the floors get) rounds cubic positions to 1/32 px and 8-bit
# results differently by one grey level in a few pixels.
OPENCV_5_REMAP = pytest.mark.skipif(int(cv2.__version__.split(".")[0]) < 5,
                                    reason="OpenCV %s remaps unlike OpenCV 5" % cv2.__version__)


def pair(field, shape=(160, 160), seed=4, bits=8, **options):
    return particle_frames(shape, 2, field, seed=seed, bits=bits, **options)


@pytest.mark.parametrize("du, dv, method, subpixel, bits, passes", [
    (0.3, -1.7, "ssd", "gauss", 8, 3),
    (-2.6, 0.45, "ssd", "parabolic", 8, 1),
    (1.1, 2.8, "sad", "gauss", 8, 2),
    (-0.7, -0.2, "sad", "centroid", 8, 3),
    (3.4, -2.2, "ssd", "gauss", 16, 3),
    (-1.5, 1.25, "ssd", "gauss", "float", 2),
])
def test_uniform_subpixel_shift_with_signs(du, dv, method, subpixel, bits, passes):
    a, b = pair(uniform(du, dv), bits=16 if bits == 16 else 8)
    if bits == "float":
        a, b = a / 255.0, b / 255.0
    field = pivkit.analyze(a, b, method=method, subpixel=subpixel, passes=passes)
    assert field.valid.all() and not field.replaced.any()
    tolerance = 0.12 if subpixel == "centroid" else 0.06
    assert abs(np.median(field.u) - du) < tolerance
    assert abs(np.median(field.v) - dv) < tolerance
    assert np.sqrt(np.mean((field.u - du) ** 2 + (field.v - dv) ** 2)) < 2 * tolerance


@pytest.mark.parametrize("du, dv", [(0.7, -0.6), (0.4, -0.5), (1.3, -0.8), (0.6, 0.15), (-1.1, 1.9)])
def test_lanczos_passes_free_of_the_remap_grid_bias(du, dv):
    # Lanczos remap moves the frames by whole 1/32 px; the residuals are added to what it
    # applied, so fractions between grid steps come back (up to 0.017 px off otherwise).
    a, b = pair(uniform(du, dv), shape=(256, 256))
    field = pivkit.analyze(a, b, passes=3, interpolation="lanczos")
    assert abs(np.mean(field.u) - du) < 0.005
    assert abs(np.mean(field.v) - dv) < 0.005


@pytest.mark.parametrize("interpolation", sorted(pivkit_oracle.REMAP_INTERPOLATIONS))
@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_the_rounding_of_remap_positions_is_found_as_remap_does_it(interpolation, dtype):
    # The correction above rests on this: where remap rounds the positions, a frame
    # sampled at rounded positions is the frame sampled at the positions themselves.
    rng = np.random.default_rng(7)
    frame = rng.uniform(0, 255, (64, 64)).astype(dtype)
    cols, rows = (rng.uniform(4, 60, (64, 64)).astype(np.float32) for _ in range(2))
    grid = pivkit_oracle.REMAP_GRID

    def sample(c, r):
        return cv2.remap(frame, c, r, pivkit_oracle.REMAP_INTERPOLATIONS[interpolation], borderMode=cv2.BORDER_REFLECT_101)

    rounded = sample(np.rint(cols * grid) / grid, np.rint(rows * grid) / grid)
    assert np.array_equal(sample(cols, rows), rounded) == pivkit_oracle.remap_rounds_positions(interpolation, dtype)
    if dtype is np.float32 and interpolation == "cubic" and int(cv2.__version__.split(".")[0]) >= 5:
        assert not pivkit_oracle.remap_rounds_positions(interpolation, dtype)   # OpenCV 5 takes them as given


def test_grid_coordinates_follow_the_image():
    # A blob moved right and down: u > 0 along columns, v > 0 along rows.
    a, b = pair(uniform(2.0, 1.0), shape=(96, 128))
    field = pivkit.analyze(a, b, window=32, step=16)
    assert field.x.shape == field.y.shape == field.u.shape == (5, 7)
    np.testing.assert_array_equal(field.x[0], 15.5 + 16 * np.arange(7))
    np.testing.assert_array_equal(field.y[:, 0], 15.5 + 16 * np.arange(5))
    assert np.median(field.u) == pytest.approx(2.0, abs=0.05)
    assert np.median(field.v) == pytest.approx(1.0, abs=0.05)


def test_three_passes_beat_one_on_a_vortex():
    vortex = Vortex.for_size(256)
    a, b = pair(vortex, shape=(256, 256), seed=3)
    one = pivkit.analyze(a, b, passes=1)
    three = pivkit.analyze(a, b, passes=3)
    u1, v1 = vortex(one.x, one.y)
    u3, v3 = vortex.centred(three.x, three.y)
    rms1 = np.sqrt(np.mean((one.u - u1) ** 2 + (one.v - v1) ** 2))
    rms3 = np.sqrt(np.mean((three.u - u3) ** 2 + (three.v - v3) ** 2))
    assert rms3 < 0.5 * rms1
    assert rms3 < 0.05
    # Window sizes per pass: a coarse first pass refined by smaller windows.
    refined = pivkit.analyze(a, b, window=[48, 32, 32], search=6)
    assert refined.shape == three.shape and refined.settings["window"] == [48, 32, 32]
    ur, vr = vortex.centred(refined.x, refined.y)
    assert np.sqrt(np.mean((refined.u - ur) ** 2 + (refined.v - vr) ** 2)) < 0.05


def test_a_pair_after_pairs_of_other_geometry_gives_the_same_field():
    # Weights are kept from pair to pair and buffers from pass to pass: nothing of
    # one pair's frame size, grid or window sizes may leak into the next.
    a, b = pair(uniform(1.3, -0.6), shape=(200, 176), seed=6)
    first = pivkit.analyze(a, b, threads=1)
    small_a, small_b = pair(uniform(-0.4, 2.2), shape=(136, 150), seed=8)
    # A middle pass with windows larger than the last reads beyond the last pass's span.
    other = pivkit.analyze(small_a, small_b, window=[24, 40, 32], step=12, threads=1)
    assert np.median(other.u) == pytest.approx(-0.4, abs=0.06)
    assert np.median(other.v) == pytest.approx(2.2, abs=0.06)
    again = pivkit.analyze(a, b, threads=1)
    np.testing.assert_array_equal(again.u, first.u)
    np.testing.assert_array_equal(again.v, first.v)


@OPENCV_5_REMAP
def test_8bit_frames_resampled_through_float32_keep_the_8bit_grey_levels():
    # The oracle resamples 8-bit frames as float32, then rounds and saturates: that must be
    # the grey levels of OpenCV's own 8-bit cubic resampling.
    rng = np.random.default_rng(2)
    frame = rng.integers(0, 256, (120, 150), dtype=np.uint8)
    frame[40:60] = 255                        # saturating overshoot next to hard edges
    cols = np.arange(150, dtype=np.float32) + rng.uniform(-5, 5, (120, 150)).astype(np.float32)
    rows = np.arange(120, dtype=np.float32)[:, None] + rng.uniform(-5, 5, (120, 150)).astype(np.float32)
    out = pivkit_oracle.remap(frame.astype(np.float32), cols, rows, "cubic", np.empty((120, 150), np.uint8))
    expected = cv2.remap(frame, cols, rows, cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT_101)
    np.testing.assert_array_equal(out, expected)


def test_thread_count_does_not_change_the_field():
    vortex = Vortex.for_size(256)
    a, b = pair(vortex, shape=(300, 280), seed=5)        # several bands of rows
    fields = [pivkit.analyze(a, b, threads=threads) for threads in (1, 3, 8)]
    for other in fields[1:]:
        np.testing.assert_array_equal(other.u, fields[0].u)
        np.testing.assert_array_equal(other.v, fields[0].v)
        np.testing.assert_array_equal(other.valid, fields[0].valid)


def test_analyses_side_by_side_in_threads_give_the_same_fields():
    from concurrent.futures import ThreadPoolExecutor

    vortex = Vortex.for_size(256)
    a, b = pair(vortex, shape=(300, 280), seed=5)        # several bands of rows
    alone = pivkit.analyze(a, b, threads=2)
    with ThreadPoolExecutor(6) as pool:
        fields = list(pool.map(lambda _: pivkit.analyze(a, b, threads=2), range(12)))
    for field in fields:
        np.testing.assert_array_equal(field.u, alone.u)
        np.testing.assert_array_equal(field.v, alone.v)


def test_opencv_stays_single_threaded_until_the_last_analysis_leaves():
    # Two analyses in other threads: A enters, B enters, A leaves while B still runs.
    section = analysis._opencv_single_threaded
    before = cv2.getNumThreads()
    cv2.setNumThreads(3)
    try:
        section.__enter__()
        section.__enter__()
        section.__exit__(None, None, None)
        assert cv2.getNumThreads() == 1
        section.__exit__(None, None, None)
        assert cv2.getNumThreads() == 3
    finally:
        cv2.setNumThreads(before)


def test_spoiled_patch_is_flagged_and_replaced():
    du, dv = 2.3, -1.4
    a, b = pair(uniform(du, dv), shape=(192, 192))
    other = particle_frames((192, 192), 1, uniform(0, 0), seed=9)[0]
    b[64:112, 64:112] = other[64:112, 64:112]       # unrelated particles: no match there
    for passes in (1, 3):
        field = pivkit.analyze(a, b, passes=passes)
        spoiled = np.zeros(field.shape, bool)
        spoiled[4:6, 4:6] = True                    # the windows wholly inside the patch
        clear = np.ones(field.shape, bool)
        clear[2:7, 2:7] = False                     # the windows that do not touch it
        assert not field.valid[spoiled].any() and field.replaced[spoiled].all()
        assert field.valid[clear].all() and not field.replaced[clear].any()
        np.testing.assert_array_equal(field.valid, ~field.replaced)
        assert np.all(np.isfinite(field.u)) and np.all(np.isfinite(field.v))
        # Filled from neighbours of which some lie half in the patch (up to 0.45 px off).
        assert np.abs(field.u[spoiled] - du).max() < 0.25
        assert np.abs(field.v[spoiled] - dv).max() < 0.25
        assert field.peak_ratio[spoiled].max() < field.peak_ratio[clear].min()
    unchecked = pivkit.analyze(a, b, passes=1, validate=False)
    assert not unchecked.replaced[spoiled].all()


def test_median_test_catches_a_lone_outlier():
    u = np.full((7, 7), 1.0) + np.random.default_rng(0).normal(0, 0.05, (7, 7))
    v = np.zeros((7, 7))
    u[3, 3] = 2.0
    u[0, 6] = 1.9        # a corner has three neighbours only
    outlier = validation.median_outliers(u, v, np.ones((7, 7), bool))
    assert np.argwhere(outlier).tolist() == [[0, 6], [3, 3]]
    filled = validation.fill_from_neighbours(u, ~outlier)
    assert abs(filled[3, 3] - 1.0) < 0.1
    everything_lost = validation.fill_from_neighbours(u, np.zeros((7, 7), bool))
    assert not everything_lost.any()


def test_mask_makes_windows_invalid_and_stays_out_of_the_median_test():
    du, dv = 1.6, 0.7
    a, b = pair(uniform(du, dv), shape=(192, 192))
    mask = np.zeros(a.shape, bool)
    mask[60:132, 60:132] = True                    # a body with no flow, painted black
    a[mask] = 0
    b[mask] = 0
    field = pivkit.analyze(a, b, mask=mask)
    # Windows (32 px at a 16 px step) more than half in the mask: those at
    # 64, 80 and 96 px lie wholly inside; those at 48 and 112 px hold 20 of
    # their 32 rows or columns in it.
    inside = np.zeros(field.shape, bool)
    inside[3:8, 4:7] = inside[4:7, 3:8] = True
    np.testing.assert_array_equal(field.masked, inside)
    assert not field.valid[inside].any() and not field.replaced[inside].any()
    assert np.isnan(field.u[inside]).all() and np.isnan(field.v[inside]).all()      # nothing measured
    assert np.isfinite(field.u[~inside]).all() and np.isfinite(field.v[~inside]).all()
    # Were the zeros of masked windows taken as neighbours, the median test would
    # throw out the windows round the body; they stay valid, apart from the odd
    # one that the black body's edge pulls.
    from scipy.ndimage import binary_dilation
    border = binary_dilation(inside, np.ones((3, 3), bool)) & ~inside
    assert field.valid[border].mean() >= 0.8
    assert field.valid[~inside & ~border].all()


@pytest.mark.parametrize("change, message", [
    (dict(frame_b=np.zeros((64, 80), np.uint8)), "different shapes"),
    (dict(window=128), "larger than"),
    (dict(frame_a=np.zeros((64, 64), np.int32), frame_b=np.zeros((64, 64), np.int32)), "uint8"),
    (dict(method="ncc"), "method"),
    (dict(subpixel="spline"), "subpixel"),
    (dict(mask=np.zeros((10, 10), bool)), "mask"),
    (dict(window=[32, 16], passes=3), "window sizes"),
    (dict(step=0), "step"),
])
def test_bad_arguments_are_refused(change, message):
    arguments = dict(frame_a=np.zeros((64, 64), np.uint8), frame_b=np.zeros((64, 64), np.uint8))
    arguments.update(change)
    with pytest.raises((ValueError, TypeError), match=message):
        pivkit.analyze(arguments.pop("frame_a"), arguments.pop("frame_b"), **arguments)


def test_csv_and_xarray_read_back(tmp_path):
    a, b = pair(uniform(1.2, -0.8), shape=(96, 96))
    other = particle_frames((96, 96), 1, uniform(0, 0), seed=9)[0]
    b[32:80, 32:80] = other[32:80, 32:80]          # no match for four windows
    field = pivkit.analyze(a, b, uncertainty=True)
    path = tmp_path / "field.csv"
    field.to_csv(path)
    with open(path) as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == ["x [px]", "y [px]", "u [px per pair]", "v [px per pair]", "valid", "replaced",
                             "peak_ratio", "no_signal", "masked", "u_uncertainty [px per pair]",
                             "v_uncertainty [px per pair]"]
    assert len(rows) == field.u.size
    table, _ = read_csv(path)
    for key in ("x", "y", "u", "v", "peak_ratio", "u_uncertainty", "v_uncertainty"):
        np.testing.assert_allclose(table[key], getattr(field, key).ravel(), rtol=1e-5, atol=1e-6)
    for key in ("valid", "replaced", "no_signal", "masked"):
        assert table[key].tolist() == getattr(field, key).ravel().astype(int).tolist()
    assert field.replaced.any() and np.isfinite(table["u_uncertainty"]).any()

    # With a scale: m and m/s, the same numbers scaled.
    scaled = pivkit.VectorField(**dict(vars(field), scale=2e-5, dt=1e-3))
    scaled.to_csv(tmp_path / "scaled.csv")
    metric, units = read_csv(tmp_path / "scaled.csv")
    assert units == dict(x="m", y="m", u="m s-1", v="m s-1", valid="", replaced="", peak_ratio="",
                         no_signal="", masked="", u_uncertainty="m s-1", v_uncertainty="m s-1")
    np.testing.assert_allclose(metric["x"], table["x"] * 2e-5, rtol=1e-8)
    np.testing.assert_allclose(metric["u"], scaled.u_m_s.ravel(), rtol=1e-8)
    np.testing.assert_allclose(metric["v_uncertainty"], table["v_uncertainty"] * 2e-2, rtol=1e-5)

    dataset = field.to_xarray()
    assert dataset["u"].dims == ("y", "x")
    np.testing.assert_array_equal(dataset["v"].values, field.v)
    np.testing.assert_array_equal(dataset["x"].values, field.x[0])
    assert dataset.attrs["method"] == "ssd"


def test_plot_draws_a_quiver(tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    a, b = pair(uniform(1.0, 0.5), shape=(96, 96))
    field = pivkit.analyze(a, b)
    for frame in (None, a):
        ax = field.plot(frame=frame)
        assert ax.collections, "no arrows drawn"
        ax.figure.savefig(tmp_path / "field.png")
    assert (tmp_path / "field.png").stat().st_size > 0
