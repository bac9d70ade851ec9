"""The engine's grid operations (median test, filling, 3x3 low-pass) against the NumPy forms
(tests/pivkit_validation.py), bit for bit; the predictor carried to every pixel against the oracle's spline; cubic convolution and
Lanczos-4 on the frame against cv2.remap and a float64 form of the same kernels."""

import itertools

import cv2
import numpy as np
import pytest
from scipy import ndimage

from pivkit import _engine as engine
import pivkit_oracle
import pivkit_validation as validation

SHAPES = [(1, 1), (1, 9), (8, 1), (2, 2), (7, 9), (127, 127)]


def _field(rng, shape, quantised=False):
    """A smooth gradient with noise and a few gross outliers; quantised to quarters it has ties and zero spreads."""
    y, x = np.mgrid[:shape[0], :shape[1]]
    field = 0.3 * x - 0.2 * y + rng.normal(0, 0.05, shape)
    wild = rng.random(shape) < 0.08
    field[wild] += rng.choice([-1, 1], wild.sum()) * rng.uniform(1, 5, wild.sum())
    return np.round(field * 4) / 4 if quantised else field


def _known(rng, shape, pattern):
    if pattern == "all":
        return np.ones(shape, bool)
    if pattern == "none":
        return np.zeros(shape, bool)
    if pattern == "one":
        known = np.zeros(shape, bool)
        known[shape[0] // 2, shape[1] - 1] = True
        return known
    if pattern == "hole":        # a block several rings deep, filled from its rim inwards
        known = np.ones(shape, bool)
        known[shape[0] // 5:shape[0] - shape[0] // 4, shape[1] // 6:] = False
        return known
    if pattern == "scattered":   # single holes amid known points: the 5x5 fit replaces them
        return rng.random(shape) > 0.04
    return rng.random(shape) > 0.3


def _nan_at_known(values, known):
    """NaN at a sparse lattice of known points."""
    y, x = np.indices(values.shape)
    values = values.copy()
    values[known & ((y * 3 + x) % 7 == 0)] = np.nan
    return values


def _every_hole_reached(values, known):
    """Whether every 8-connected group of unknown points touches a known finite value (else the NumPy form
    never ends)."""
    square = np.ones((3, 3), bool)
    labels, count = ndimage.label(~known, structure=square)
    reached = ndimage.binary_dilation(known & np.isfinite(values), structure=square)
    return np.isin(np.arange(1, count + 1), labels[reached & ~known]).all()


CASES = [(shape, pattern, quantised) for shape in SHAPES
         for pattern, quantised in [("random", False), ("random", True), ("all", True), ("one", False),
                                    ("hole", False), ("none", False), ("scattered", False)]]


# The median tests: 3x3, 5x5, each with the local quadratic fit, 3x3 and 5x5 agreeing with it.
NEIGHBOURHOODS = [(3, 0.0), (5, 0.0), (3, 3.0), (5, 3.0), (35, 3.0)]


@pytest.mark.parametrize("shape, pattern, quantised", CASES)
def test_grid_operations_give_numpys_bits(shape, pattern, quantised):
    rng = np.random.default_rng(sum(shape) * 7 + len(pattern))
    u, v = _field(rng, shape, quantised), _field(rng, shape[::-1], quantised).T.copy()
    known = _known(rng, shape, pattern)
    for size, fit in NEIGHBOURHOODS:
        assert np.array_equal(engine._median_outliers(u, v, known, size=size, fit_threshold=fit),
                              validation.median_outliers(u, v, known, size=size, fit_threshold=fit))
    for values in (u, _nan_at_known(u, known)):
        assert np.array_equal(engine._fit_replaced(values, known, ~known),
                              validation.fit_replaced(values, known, ~known), equal_nan=True)
        if pattern != "none" and not _every_hole_reached(values, known):
            continue
        assert np.array_equal(engine._fill(values, known), validation.fill_from_neighbours(values, known),
                              equal_nan=True)
    with_holes = np.where(known, u, np.nan)
    for values in (u, with_holes):
        assert np.array_equal(engine._smooth3x3(values), validation.smooth3x3(values), equal_nan=True)


def test_median_test_handles_nan_signed_zeros_and_its_parameters():
    rng = np.random.default_rng(3)
    u = _field(rng, (9, 11), quantised=True)
    v = np.where(rng.random(u.shape) < 0.3, -0.0, u.T[:9, :9].mean())  # signed zeros, a constant
    u[2, 3] = np.nan                              # usable yet NaN: not a neighbour, not flagged
    u[5, 5] = np.inf
    usable = rng.random(u.shape) > 0.2
    for (threshold, epsilon), (size, fit) in itertools.product([(2.0, 0.1), (0.5, 0.0), (1.0, 1e-3)],
                                                               NEIGHBOURHOODS):
        with np.errstate(divide="ignore", invalid="ignore"):
            want = validation.median_outliers(u, v, usable, threshold, epsilon, size, fit)
        assert np.array_equal(engine._median_outliers(u, v, usable, threshold, epsilon, size, fit), want)


def test_linear_field_is_never_flagged_and_a_spike_is():
    y, x = np.mgrid[:6, :40]
    u, v = 0.7 * x + 0.1 * y, -0.4 * y
    usable = np.ones(u.shape, bool)
    for size, fit in NEIGHBOURHOODS:
        assert not engine._median_outliers(u, v, usable, size=size, fit_threshold=fit).any()
    u[0, 17] += 3.0
    for size, fit in NEIGHBOURHOODS:
        flagged = engine._median_outliers(u, v, usable, size=size, fit_threshold=fit)
        assert np.argwhere(flagged).tolist() == [[0, 17]]


def test_known_points_that_are_all_nan_leave_zeros_without_hanging():
    values = np.full((4, 5), np.nan)
    known = np.zeros(values.shape, bool)
    known[0, 0] = True
    for filled in (engine._fill(values, known), validation.fill_from_neighbours(values, known)):
        assert np.isnan(filled[0, 0]) and not np.any(filled[known == 0])


@pytest.mark.parametrize("call, message", [
    (lambda: engine._smooth3x3(np.zeros(5)), "values must be a non-empty 2-D array"),
    (lambda: engine._smooth3x3(np.zeros((0, 4))), "values must be a non-empty 2-D array"),
    (lambda: engine._fill(np.zeros((3, 3)), np.ones((3, 4), bool)), "values and known must have one shape"),
    (lambda: engine._median_outliers(np.zeros((3, 3)), np.zeros((3, 3)), np.ones((2, 3), bool)),
     "u, v and usable must have one shape"),
])
def test_grid_entries_refuse_bad_grids(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_inputs_of_any_layout_and_type_are_taken_as_values():
    rng = np.random.default_rng(8)
    u = _field(rng, (12, 10))
    view = u[::-2, ::3].astype(np.float32)           # strided, reversed, another type
    known = (rng.random((view.shape[1], view.shape[0])) > 0.4).T       # a transposed view
    assert np.array_equal(engine._smooth3x3(view), validation.smooth3x3(view.astype(np.float64)))
    assert np.array_equal(engine._fill(view, known),
                          validation.fill_from_neighbours(view.astype(np.float64), known))


# The predictor carried to every pixel, against the oracle's spline (scipy's, float64).
_numpy_half_field = pivkit_oracle.half_field


def _centres(count, offset, step=16.0, jitter=0.0, rng=None):
    centres = offset + step * np.arange(count, dtype=np.float64)
    if jitter:
        centres[1:-1] += rng.uniform(-jitter, jitter, count - 2)
    return centres


CARRIED = [  # (grid shape, box ((top, bottom), (left, right)), uneven spacing)
    ((1, 1), ((0, 5), (0, 7)), False),               # constant
    ((1, 6), ((2, 6), (0, 100)), False),             # one row of centres: constant down the columns
    ((6, 1), ((0, 100), (3, 9)), False),
    ((2, 2), ((3, 40), (0, 41)), False),             # linear
    ((3, 5), ((0, 60), (5, 90)), False),             # quadratic down, not-a-knot cubic across
    ((4, 4), ((10, 64), (0, 70)), False),            # one cubic each way
    ((7, 9), ((0, 140), (1, 170)), True),            # uneven centres, the box past the outermost ones
    ((127, 127), ((0, 2048), (0, 2048)), False),     # a 2048^2 frame's grid
]


@pytest.mark.parametrize("shape, box, uneven", CARRIED)
def test_carried_field_is_the_numpy_spline_and_the_same_for_any_bands(shape, box, uneven):
    rng = np.random.default_rng(shape[0] * 31 + shape[1])
    row_centres = _centres(shape[0], 11.0, jitter=5.0 * uneven, rng=rng)
    col_centres = _centres(shape[1], 8.0, jitter=5.0 * uneven, rng=rng)
    grid_u, grid_v = rng.normal(0, 4, shape), rng.normal(0, 4, shape)
    shift_cols, shift_rows = engine._carry(row_centres, col_centres, box, grid_u, grid_v, 0.5)
    want_cols, want_rows = _numpy_half_field(row_centres, col_centres, box, grid_u, grid_v)
    assert shift_cols.dtype == np.float32 and shift_cols.shape == want_cols.shape
    assert np.abs(shift_cols - want_cols).max() < 1e-5
    assert np.abs(shift_rows - want_rows).max() < 1e-5
    for bands in (2, 7):
        cols, rows = engine._carry(row_centres, col_centres, box, grid_u, grid_v, 0.5, bands=bands)
        assert np.array_equal(cols, shift_cols) and np.array_equal(rows, shift_rows)


def test_carried_field_passes_through_the_centres_and_holds_beyond_them():
    rng = np.random.default_rng(5)
    row_centres, col_centres = _centres(6, 4.0, step=8.0), _centres(5, 2.0, step=8.0)
    grid_u, grid_v = rng.normal(0, 2, (6, 5)), rng.normal(0, 2, (6, 5))
    shift_cols, shift_rows = engine._carry(row_centres, col_centres, ((0, 60), (-3, 50)), grid_u, grid_v, 1.0)
    at_rows, at_cols = row_centres.astype(int), col_centres.astype(int) + 3
    np.testing.assert_allclose(shift_cols[np.ix_(at_rows, at_cols)], grid_u, atol=2e-6)
    np.testing.assert_allclose(shift_rows[np.ix_(at_rows, at_cols)], grid_v, atol=2e-6)
    assert (shift_cols[:5] == shift_cols[4]).all() and (shift_cols[44:] == shift_cols[44]).all()
    assert (shift_rows[:, :5] == shift_rows[:, 5:6]).all() and (shift_rows[:, 37:] == shift_rows[:, 37:38]).all()


@pytest.mark.parametrize("change, message", [
    (dict(row_centres=np.array([4.0, 4.0, 9.0])), "row_centres must be a non-empty 1-D array of finite, strictly"),
    (dict(col_centres=np.array([1.0, np.nan])), "col_centres must be"),
    (dict(grid_u=np.zeros((2, 3)), grid_v=np.zeros((2, 3))),
     "grid_u and grid_v must be \\(len\\(row_centres\\), len\\(col_centres\\)\\)"),
    (dict(box=((5, 4), (0, 3))), "box must be"),
    (dict(bands=0), "bands must be 1 .. 4096"),
])
def test_carry_refuses_bad_arguments(change, message):
    arguments = dict(row_centres=np.array([4.0, 8.0, 12.0]), col_centres=np.array([1.0, 5.0]),
                     box=((0, 16), (0, 8)), grid_u=np.zeros((3, 2)), grid_v=np.zeros((3, 2)))
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        engine._carry(**arguments)


# Cubic convolution and Lanczos-4 on the frame itself, at the exact positions.

KERNELS = {"cubic": cv2.INTER_CUBIC, "lanczos4": cv2.INTER_LANCZOS4}


def _frame_sample(frame, shift_cols, shift_rows, out_type=np.float32, **options):
    out = np.empty(shift_cols.shape, out_type)
    engine._frame_sample(frame, shift_cols, shift_rows, out, **options)
    return out


def _mirrored(index, n):
    period = max(2 * (n - 1), 1)
    index = np.mod(index, period)
    return np.where(index < n, index, period - index) if n > 1 else np.zeros_like(index)


def _weights(kernel, f):
    """Per-axis weights (..., taps), float64, at fractions f."""
    if kernel == "cubic":
        a = -0.75
        d = np.abs(f[..., None] - np.arange(-1, 3))
        return np.where(d < 1, ((a + 2) * d - (a + 3)) * d * d + 1, ((a * d - 5 * a) * d + 8 * a) * d - 4 * a)
    d = f[..., None] - np.arange(-3, 5)
    weights = np.sinc(d) * np.sinc(d / 4)
    return weights / weights.sum(axis=-1, keepdims=True)


def _reference(frame, shift_cols, shift_rows, kernel, origin=(0, 0), scale=1.0):
    """The kernel in float64 at the engine's float32 positions (cell and fraction), the frame mirrored."""
    rows, cols = shift_cols.shape
    scale = np.float32(scale)
    base_rows = np.float32(origin[0]) + np.arange(rows, dtype=np.float32)[:, None]
    base_cols = np.float32(origin[1]) + np.arange(cols, dtype=np.float32)[None, :]
    dy, dx = scale * shift_rows, scale * shift_cols
    cell_y, cell_x = np.floor(base_rows + dy), np.floor(base_cols + dx)
    wy = _weights(kernel, ((base_rows - cell_y) + dy).astype(np.float64))
    wx = _weights(kernel, ((base_cols - cell_x) + dx).astype(np.float64))
    taps = wy.shape[-1]
    first = taps // 2 - 1
    ys = _mirrored(cell_y.astype(np.int64)[..., None] - first + np.arange(taps), frame.shape[0])
    xs = _mirrored(cell_x.astype(np.int64)[..., None] - first + np.arange(taps), frame.shape[1])
    values = frame.astype(np.float64)[ys[..., :, None], xs[..., None, :]]
    return np.einsum("rcij,rci,rcj->rc", values, wy, wx)


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("shape, reach", [((1, 1), 2.0), ((1, 9), 3.0), ((9, 1), 3.0), ((2, 2), 1.5),
                                          ((37, 51), 4.0), ((40, 30), 70.0)])
def test_frame_kernels_are_remaps_on_its_grid_and_exact_between(kernel, shape, reach):
    rng = np.random.default_rng(shape[0] * 13 + shape[1])
    frame = rng.uniform(0, 255, shape).astype(np.float32)
    out_shape = (shape[0] + 3, shape[1] + 5)
    on_grid = [(rng.integers(-int(32 * reach), int(32 * reach), out_shape) / 32).astype(np.float32) for _ in range(2)]
    at_cols = (np.arange(out_shape[1])[None, :] + on_grid[0]).astype(np.float32)
    at_rows = (np.arange(out_shape[0])[:, None] + on_grid[1]).astype(np.float32)
    remapped = cv2.remap(frame, at_cols, at_rows, KERNELS[kernel], borderMode=cv2.BORDER_REFLECT_101)
    if reach < 10:      # more than a frame beyond its edges remap's pixels are no longer the mirrored frame's
        assert np.abs(_frame_sample(frame, *on_grid, kernel=kernel) - remapped).max() < 2e-6 * 255
    between = [rng.uniform(-reach, reach, out_shape).astype(np.float32) for _ in range(2)]
    for origin, scale in [((0, 0), 1.0), ((3, -5), -0.5)]:
        got = _frame_sample(frame, *between, np.float64, kernel=kernel, origin=origin, scale=scale)
        assert np.abs(got - _reference(frame, *between, kernel, origin, scale)).max() < 2e-6 * 255


@pytest.mark.parametrize("kernel", KERNELS)
def test_frame_kernels_pass_through_pixels_and_hold_any_layout_type_and_split(kernel):
    rng = np.random.default_rng(11)
    frame = rng.integers(0, 65536, (60, 80)).astype(np.uint16)
    zero = np.zeros((60, 80), np.float32)
    assert np.array_equal(_frame_sample(frame, zero, zero, np.uint16, kernel=kernel), frame)
    shifts = [rng.uniform(-3, 3, (40, 50)).astype(np.float32) for _ in range(2)]
    view = frame[::-1, 5:]                                  # reversed rows
    want = _frame_sample(np.ascontiguousarray(view).astype(np.float64), *shifts, kernel=kernel)
    for source in (view, view.astype(np.float32), view.T.copy().T):
        assert np.array_equal(_frame_sample(source, *shifts, kernel=kernel), want)
    assert np.array_equal(_frame_sample(view, *shifts, kernel=kernel, threads=3), want)
    assert np.array_equal(_frame_sample(view, *shifts, kernel=kernel, vector=False), want)
    # Integer outs rounded to nearest and saturated; float outs clipped when asked.
    assert np.array_equal(_frame_sample(view, *shifts, np.uint16, kernel=kernel),
                          np.rint(np.clip(want, 0, 65535)).astype(np.uint16))
    assert np.array_equal(_frame_sample(view // 256, *shifts, np.uint8, kernel=kernel),
                          np.rint(np.clip(_frame_sample(view // 256, *shifts, kernel=kernel), 0, 255)))
    assert np.array_equal(_frame_sample(view, *shifts, kernel=kernel, clip=(100.0, 30000.0)),
                          np.clip(want, 100.0, 30000.0))


@pytest.mark.parametrize("change, error, message", [
    (dict(kernel="linear"), ValueError, "kernel must be 'cubic' or 'lanczos4', got 'linear'"),
    (dict(frame=np.zeros((4, 5), np.int32)), TypeError, "frame must be uint8, uint16, float32 or float64"),
    (dict(frame=np.zeros((0, 5), np.uint8)), ValueError, "frame must be a non-empty, aligned 2-D array"),
    (dict(shift_cols=np.full((3, 4), np.nan, np.float32)), ValueError, "must be finite and within"),
    (dict(out=np.zeros((3, 5), np.float32)), ValueError, "shift_cols and shift_rows must have out's shape"),
])
def test_frame_sample_refuses_bad_arguments_and_leaves_out_alone(change, error, message):
    arguments = dict(frame=np.ones((4, 5), np.uint8), shift_cols=np.zeros((3, 4), np.float32),
                     shift_rows=np.zeros((3, 4), np.float32), out=np.full((3, 4), 7.0, np.float32))
    arguments.update(change)
    out = arguments["out"].copy()
    with pytest.raises(error, match=message):
        engine._frame_sample(**arguments)
    assert np.array_equal(arguments["out"], out)


def test_frame_sample_refuses_an_out_sharing_the_frame():
    frame = np.zeros((6, 6), np.float32)
    shifts = np.zeros((6, 6), np.float32)
    with pytest.raises(ValueError, match="out must not share memory with frame"):
        engine._frame_sample(frame, shifts, shifts, frame)


@pytest.mark.skipif(not engine.has_avx2(), reason="no AVX2 here")
@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_frame_kernels_vector_path_gives_the_baseline_bits(kernel, dtype):
    rng = np.random.default_rng(2)
    frame = (rng.uniform(0, 250, (45, 70)) * (257 if dtype == np.uint16 else 1)).astype(dtype)
    shifts = [rng.uniform(-6, 6, (50, 77)).astype(np.float32) for _ in range(2)]
    for shift in shifts:            # whole-pixel and tiny fractions: the weights' special lanes
        shift[::3, ::2] = np.round(shift[::3, ::2])
        shift[1::5, 1::3] = np.float32(1e-7)
    for out_type in (np.float32, np.uint8 if dtype == np.uint8 else np.uint16):
        got = _frame_sample(frame, *shifts, out_type, kernel=kernel, origin=(-2, 3), scale=0.75)
        assert np.array_equal(got, _frame_sample(frame, *shifts, out_type, kernel=kernel, origin=(-2, 3), scale=0.75,
                                                 vector=False))
