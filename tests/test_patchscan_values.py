"""Scores of sad_correlation and ssd_correlation, checked bit for bit."""

import math
import zlib

import numpy as np
import pytest

import patchscan
from support import arrange, assert_same_bits, brute_force, random_values

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}


def seeded(*labels):
    return np.random.default_rng(zlib.crc32(repr(labels).encode()))


def test_every_layout_matches_brute_force(combination, layout):
    kind, dtype = combination
    rng = seeded(kind, dtype, layout)
    for _ in range(3):
        rows, columns = rng.integers(1, 6, 2)
        window_shape = (int(rows), int(columns))
        region_shape = (int(rows + rng.integers(0, 6)), int(columns + rng.integers(0, 7)))
        window = arrange(random_values(rng, dtype, window_shape, kind), layout)
        region = arrange(random_values(rng, dtype, region_shape, kind), layout)
        before = (window.copy(), region.copy())

        result = FUNCTIONS[kind](window, region)

        assert_same_bits(result, brute_force(kind, window, region))
        assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
        np.testing.assert_array_equal(window, before[0])
        np.testing.assert_array_equal(region, before[1])


def test_window_widths_around_vector_lengths(combination):
    kind, dtype = combination
    rng = seeded(kind, dtype)
    for width in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40):
        for rows in (1, 5):
            window = random_values(rng, dtype, (rows, width), kind)
            region = random_values(rng, dtype, (rows + 3, width + 6), kind)
            # A column step of 1 on a wider backing array: rows do not follow each other.
            region = np.pad(region, ((0, 0), (0, 3)))[:, :width + 6]
            result = FUNCTIONS[kind](window, region)
            expected = brute_force(kind, window, region)
            try:
                assert_same_bits(result, expected)
            except AssertionError as failure:
                raise AssertionError("window %dx%d: %s" % (rows, width, failure))


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "int32", "float64"])
@pytest.mark.parametrize("kind, expected", [
    ("sad", [[0, 2], [6, 8]]),
    ("ssd", [[0, 2], [18, 32]]),
])
def test_orientation_rows_are_dy_and_columns_are_dx(dtype, kind, expected):
    window = np.array([[1, 2]], dtype)
    region = np.array([[1, 2, 3], [4, 5, 6]], dtype)
    assert_same_bits(FUNCTIONS[kind](window, region), expected)


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "int32", "float64"])
def test_one_element_window_scores_each_region_element_in_place(dtype):
    region = np.arange(12).reshape(3, 4)[:, ::-1] * 7 % 13
    window = np.array([[5]])
    difference = (region - 5).astype(np.float64)
    assert_same_bits(patchscan.sad_correlation(window.astype(dtype), region.astype(dtype)), np.abs(difference))
    assert_same_bits(patchscan.ssd_correlation(window.astype(dtype), region.astype(dtype)), difference ** 2)


def test_matching_block_scores_positive_zero(combination):
    kind, dtype = combination
    rng = seeded(kind, dtype, "match")
    region = random_values(rng, dtype, (9, 11), kind)
    window = region[3:7, 2:8].copy()
    if dtype == "float64":
        region[3, 2], window[0, 0] = 0.0, -0.0
        region[4, 4], window[1, 2] = -0.0, 0.0
    result = FUNCTIONS[kind](window, region)
    assert result[3, 2] == 0.0 and not math.copysign(1.0, result[3, 2]) < 0


@pytest.mark.parametrize("window_shape, region_shape", [
    ((0, 3), (4, 5)),
    ((2, 0), (4, 5)),
    ((0, 0), (3, 2)),
    ((0, 0), (0, 0)),
    ((0, 4), (0, 6)),
])
def test_window_without_elements_writes_positive_zero_everywhere(window_shape, region_shape, combination):
    kind, dtype = combination
    window = np.ones(window_shape, dtype)
    region = np.full(region_shape, 3, dtype)
    expected_shape = (region_shape[0] - window_shape[0] + 1, region_shape[1] - window_shape[1] + 1)
    assert_same_bits(FUNCTIONS[kind](window, region), np.zeros(expected_shape))


def test_additions_run_one_at_a_time_in_window_row_order():
    big = 2.0 ** 53
    cases = [
        # A running sum keeps both ones; adding the big term first loses them.
        (np.array([[1.0, 1.0, big]]), big + 2),
        (np.array([[1.0], [1.0], [big]]), big + 2),
        # Row by row, each 1 meets 2**53 alone and ties to even: 2**53.
        # Column by column the two ones would add first: 2**53 + 2.
        (np.array([[1.0, big], [1.0, 0.0]]), big),
    ]
    for window, expected in cases:
        assert_same_bits(patchscan.sad_correlation(window, np.zeros_like(window)), [[expected]])


def test_squares_are_rounded_before_they_are_added():
    window = np.array([[8192.0, 8192.0, 1.0 + 2.0 ** -27]])
    # A fused multiply-add in the last step would give 2**27 + 1 + 2**-25.
    assert_same_bits(patchscan.ssd_correlation(window, np.zeros_like(window)), [[2.0 ** 27 + 1]])


def test_uint16_squares_are_exact():
    result = patchscan.ssd_correlation(np.array([[0, 65535]], np.uint16), np.array([[65535, 0]], np.uint16))
    assert_same_bits(result, [[2.0 * 65535 ** 2]])


def test_int32_differences_are_formed_exactly_before_squaring():
    top, bottom = 2 ** 31 - 1, -2 ** 31
    square = float(2 ** 32 - 1) * float(2 ** 32 - 1)  # rounded, as float64 multiplies
    cases = [
        ([[top]], [[bottom]], square),
        ([[bottom]], [[top]], square),
        ([[top, bottom]], [[bottom, top]], square + square),
        ([[bottom, 0]], [[top, top]], square + float(top) * float(top)),
    ]
    for window, region, expected in cases:
        result = patchscan.ssd_correlation(np.array(window, np.int32), np.array(region, np.int32))
        assert_same_bits(result, [[expected]])


@pytest.mark.parametrize("kind", ["sad", "ssd"])
def test_nan_spreads_to_exactly_the_cells_that_see_it(kind):
    rng = seeded(kind, "nan")
    window = rng.standard_normal((3, 4))
    region = rng.standard_normal((7, 9))

    window_with_nan = window.copy()
    window_with_nan[1, 2] = np.nan
    assert np.isnan(FUNCTIONS[kind](window_with_nan, region)).all()

    region[4, 5] = np.nan
    result = FUNCTIONS[kind](window, region)
    dy, dx = np.indices(result.shape)
    covers = (dy <= 4) & (4 < dy + 3) & (dx <= 5) & (5 < dx + 4)
    np.testing.assert_array_equal(np.isnan(result), covers)
    assert_same_bits(result, brute_force(kind, window, region))


@pytest.mark.parametrize("kind, window, expected", [
    ("sad", np.inf, [np.inf, np.nan, np.inf]),
    ("sad", -np.inf, [np.inf, np.inf, np.nan]),
    ("ssd", np.inf, [np.inf, np.nan, np.inf]),
    ("ssd", -np.inf, [np.inf, np.inf, np.nan]),
])
def test_infinities(kind, window, expected):
    region = np.array([[1.0, np.inf, -np.inf]])
    assert_same_bits(FUNCTIONS[kind](np.array([[window]]), region), [expected])
