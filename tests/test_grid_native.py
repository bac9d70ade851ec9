"""The engine's grid operations (median test, filling, 3x3 low-pass) against pivkit.validation's NumPy forms,
bit for bit."""

import numpy as np
import pytest
from scipy import ndimage

import _pivkit_engine as engine
from pivkit import validation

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
                                    ("hole", False), ("none", False)]]


@pytest.mark.parametrize("shape, pattern, quantised", CASES)
def test_grid_operations_give_numpys_bits(shape, pattern, quantised):
    rng = np.random.default_rng(sum(shape) * 7 + len(pattern))
    u, v = _field(rng, shape, quantised), _field(rng, shape[::-1], quantised).T.copy()
    known = _known(rng, shape, pattern)
    assert np.array_equal(engine._median_outliers(u, v, known), validation.median_outliers(u, v, known))
    for values in (u, _nan_at_known(u, known)):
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
    for threshold, epsilon in [(2.0, 0.1), (0.5, 0.0), (1.0, 1e-3)]:
        with np.errstate(divide="ignore"):
            want = validation.median_outliers(u, v, usable, threshold=threshold, epsilon=epsilon)
        assert np.array_equal(engine._median_outliers(u, v, usable, threshold, epsilon), want)


def test_linear_field_is_never_flagged_and_a_spike_is():
    y, x = np.mgrid[:6, :40]
    u, v = 0.7 * x + 0.1 * y, -0.4 * y
    usable = np.ones(u.shape, bool)
    assert not engine._median_outliers(u, v, usable).any()
    u[0, 17] += 3.0
    assert np.argwhere(engine._median_outliers(u, v, usable)).tolist() == [[0, 17]]


def test_known_points_that_are_all_nan_leave_zeros_without_hanging():
    values = np.full((4, 5), np.nan)
    known = np.zeros(values.shape, bool)
    known[0, 0] = True
    filled = engine._fill(values, known)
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
