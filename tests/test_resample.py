"""The engine's B-spline resampler (pivkit._engine), cubic and quintic, against SciPy's splines of the same kind."""

import numpy as np
import pytest
from scipy import ndimage

from pivkit import _engine as engine


DEGREES = (3, 5)


def sample(frame, shift_cols, shift_rows, out_type=np.float64, degree=3, **options):
    out = np.empty(shift_cols.shape, out_type)
    engine.bspline_sample(engine.bspline_coefficients(frame, degree=degree), shift_cols, shift_rows, out,
                          degree=degree, **options)
    return out


def reference(frame, shift_cols, shift_rows, origin=(0, 0), scale=1.0, degree=3):
    """SciPy's interpolating B-spline of the mirrored frame at the same positions."""
    rows, cols = shift_cols.shape
    at_rows = origin[0] + np.arange(rows)[:, None] + scale * shift_rows.astype(np.float64)
    at_cols = origin[1] + np.arange(cols)[None, :] + scale * shift_cols.astype(np.float64)
    return ndimage.map_coordinates(frame.astype(np.float64), [at_rows, at_cols], order=degree, mode="mirror")


def random_shifts(rng, shape, reach):
    return [rng.uniform(-reach, reach, shape).astype(np.float32) for _ in range(2)]


@pytest.mark.parametrize("degree", DEGREES)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("shape, reach, origin, scale", [
    ((48, 61), 3.0, (0, 0), 1.0),          # inside and across the borders
    ((48, 61), 40.0, (5, -7), -1.0),       # far beyond them: mirrored again and again
    ((1, 9), 2.0, (0, 0), 1.0),            # a single row: constant down the columns
    ((2, 2), 1.5, (0, 0), 1.0),            # the shortest signals the recursion runs on
    ((3, 17), 0.5, (1, 2), -1.0),
])
def test_the_spline_is_scipys_mirrored_spline(dtype, shape, reach, origin, scale, degree):
    rng = np.random.default_rng(sum(shape))
    top = 60000 if dtype == np.uint16 else 250
    frame = rng.uniform(0, top, shape).astype(dtype)
    shift_cols, shift_rows = random_shifts(rng, (shape[0] + 3, shape[1] - 1), reach)
    got = sample(frame, shift_cols, shift_rows, degree=degree, origin=origin, scale=scale)
    assert np.abs(got - reference(frame, shift_cols, shift_rows, origin, scale, degree)).max() < 4e-6 * top


def test_frames_of_any_strides_give_the_contiguous_frames_spline():
    rng = np.random.default_rng(4)
    frame = rng.uniform(0, 255, (70, 90))
    shift_cols, shift_rows = random_shifts(rng, (30, 40), 2.0)
    views = [frame[5:35, 10:50], frame[::-2, ::3][:30, :28], frame.T[:40, :30]]
    for view in views:
        cols, rows = shift_cols[:view.shape[0], :view.shape[1]], shift_rows[:view.shape[0], :view.shape[1]]
        assert np.array_equal(sample(view, cols, rows), sample(np.ascontiguousarray(view), cols, rows))


@pytest.mark.parametrize("degree", DEGREES)
def test_linear_ramps_and_constants_come_back_exactly(degree):
    # Cubic convolution (a = -0.75) is off by 0.045 px x slope on a ramp at +0.15 px.
    rng = np.random.default_rng(5)
    rows, cols = np.mgrid[:64, :80].astype(np.float64)
    ramp = 20.0 + 1.7 * cols - 0.9 * rows
    shift_cols, shift_rows = random_shifts(rng, (40, 56), 3.0)
    got = sample(ramp, shift_cols, shift_rows, degree=degree, origin=(12, 12))   # clear of the mirrored borders
    at_rows = 12 + np.arange(40)[:, None] + shift_rows.astype(np.float64)
    at_cols = 12 + np.arange(56)[None, :] + shift_cols.astype(np.float64)
    assert np.abs(got - (20.0 + 1.7 * at_cols - 0.9 * at_rows)).max() < 2e-4
    flat = np.full((20, 30), 117.25)
    shift_cols, shift_rows = random_shifts(rng, (20, 30), 25.0)
    got = sample(flat, shift_cols, shift_rows, degree=degree)
    assert np.abs(got - 117.25).max() <= 8 * np.spacing(np.float32(117.25))


def test_whole_pixel_positions_give_the_pixels():
    rng = np.random.default_rng(6)
    frame = rng.integers(0, 256, (33, 47)).astype(np.uint8)
    zero = np.zeros(frame.shape, np.float32)
    for degree in DEGREES:
        assert np.array_equal(sample(frame, zero, zero, np.uint8, degree=degree), frame)


@pytest.mark.parametrize("out_type, top, clip", [(np.uint8, 255, None), (np.uint16, 65535, None),
                                                 (np.float64, 255, (0.0, 255.0)), (np.float32, 255, (10.0, 200.0))])
def test_outputs_are_rounded_saturated_or_clipped_values_of_the_float_spline(out_type, top, clip):
    # Random pixels overshoot both ends between the samples.
    rng = np.random.default_rng(7)
    frame = rng.choice([0.0, float(top)], (40, 50))
    shift_cols, shift_rows = random_shifts(rng, (40, 50), 3.0)
    values = sample(frame, shift_cols, shift_rows, np.float32)
    assert values.min() < -0.1 * top and values.max() > 1.1 * top
    got = sample(frame, shift_cols, shift_rows, out_type, clip=clip)
    if clip is None:
        expected = np.clip(np.rint(values), 0, top)
    else:
        expected = np.clip(values, *clip)
    assert np.array_equal(got, expected.astype(out_type))


@pytest.mark.parametrize("degree", DEGREES)
def test_results_do_not_depend_on_threads_or_the_vector_path(degree):
    rng = np.random.default_rng(8)
    frame = rng.uniform(0, 255, (203, 157)).astype(np.float32)
    one = engine.bspline_coefficients(frame, degree=degree, threads=1)
    assert np.array_equal(one, engine.bspline_coefficients(frame, degree=degree, threads=7))
    shift_cols, shift_rows = random_shifts(rng, (203, 157), 4.0)
    for out_type in (np.float32, np.uint8):
        results = []
        for threads, vector in ((1, True), (5, True), (3, False)):
            out = np.empty(frame.shape, out_type)
            engine.bspline_sample(one, shift_cols, shift_rows, out, degree=degree, threads=threads, vector=vector)
            results.append(out)
        assert all(np.array_equal(result, results[0]) for result in results[1:])


def _call(**change):
    coefficients = np.zeros((10, 12), np.float32)
    shift = np.zeros((4, 5), np.float32)
    arguments = dict(coefficients=coefficients, shift_cols=shift, shift_rows=shift.copy(),
                     out=np.zeros((4, 5), np.float64))
    arguments.update(change)
    engine.bspline_sample(**arguments)


@pytest.mark.parametrize("call, error, words", [
    (lambda: engine.bspline_coefficients(np.zeros((4, 4), np.int32)), TypeError, "uint8, uint16"),
    (lambda: engine.bspline_coefficients(np.zeros((4, 4, 2))), ValueError, "2-D"),
    (lambda: engine.bspline_coefficients(np.zeros((0, 4))), ValueError, "non-empty"),
    (lambda: engine.bspline_coefficients([[1.0]]), TypeError, "NumPy array"),
    (lambda: engine.bspline_coefficients(np.zeros((4, 4)), threads=0), ValueError, "threads"),
    (lambda: engine.bspline_coefficients(np.zeros((4, 4)), degree=4), ValueError, "degree"),
    (lambda: _call(degree=1), ValueError, "degree"),
    (lambda: _call(coefficients=np.zeros((10, 12))), TypeError, "coefficients must be float32"),
    (lambda: _call(coefficients=np.zeros((12, 10), np.float32).T), ValueError, "C-contiguous"),
    (lambda: _call(shift_rows=np.zeros((4, 6), np.float32)), ValueError, "out's shape"),
    (lambda: _call(shift_cols=np.zeros((4, 10), np.float32)[:, ::2]), ValueError, "contiguous rows"),
    (lambda: _call(out=np.zeros((4, 5), np.int16)), TypeError, "out must be"),
    (lambda: _call(out=np.zeros((4, 10))[:, ::2]), ValueError, "contiguous rows"),
    (lambda: _call(out=np.broadcast_to(np.zeros(5), (4, 5))), ValueError, "writeable"),
    (lambda: _call(out=np.zeros((4, 5), np.uint8), clip=(0.0, 1.0)), ValueError, "clip"),
    (lambda: _call(clip=(2.0, 1.0)), ValueError, "low <= high"),
    (lambda: _call(scale=float("nan")), ValueError, "scale"),
    (lambda: _call(origin=(2 ** 21, 0)), ValueError, "within"),
    (lambda: _call(origin=(0, -2 ** 63)), ValueError, "within"),
], ids=lambda case: "" if callable(case) else str(case))
def test_bad_arguments_are_refused_by_name(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_aliased_outputs_are_refused():
    buffer = np.zeros((4, 5), np.float32)
    with pytest.raises(ValueError, match="share memory"):
        _call(shift_cols=buffer, out=buffer)
    coefficients = np.zeros((4, 5), np.float32)
    with pytest.raises(ValueError, match="share memory"):
        _call(coefficients=coefficients, out=coefficients)


@pytest.mark.parametrize("bad", [np.nan, np.inf, 3e6])
def test_positions_that_are_not_finite_or_too_far_leave_out_as_it_was(bad):
    shift = np.zeros((4, 5), np.float32)
    shift[3, 4] = bad
    out = np.full((4, 5), 9.0)
    with pytest.raises(ValueError, match="NaN, infinity"):
        _call(shift_rows=shift, out=out)
    assert (out == 9.0).all()
