"""Fixtures shared by the patchscan tests: an independent brute-force oracle
and a factory that lays the same values out in memory in many ways."""

import numpy as np
import pytest

KINDS = ("sad", "ssd")
DTYPES = ("uint8", "uint16", "int32", "float64")

LAYOUTS = (
    "c_order",
    "fortran_order",
    "transposed",          # a padded, non-contiguous transpose
    "negative_strides",    # both axes reversed
    "row_slice",           # every other row of a wider array
    "column_step",         # every third column
    "broadcast_rows",      # row stride 0
    "broadcast_columns",   # column stride 0
    "unaligned",           # starts at byte offset 1 of a byte buffer
    "read_only",
    "subclass",
    "byte_swapped",        # non-native byte order
)


class SubArray(np.ndarray):
    """A plain ndarray subclass, to check that subclasses go in and base arrays come out."""


def _arrange(values, layout):
    """An array with the values of the 2-D array `values`, laid out as `layout` says.

    The broadcast layouts repeat the first row (or column) of `values`, so the
    caller must take the values to expect from the returned array itself."""
    values = np.asarray(values)
    rows, columns = values.shape
    dtype = values.dtype
    if layout == "c_order":
        return np.ascontiguousarray(values)
    if layout == "fortran_order":
        return np.asfortranarray(values)
    if layout == "transposed":
        backing = np.zeros((columns, rows + 3), dtype)
        backing[:, :rows] = values.T
        return backing[:, :rows].T
    if layout == "negative_strides":
        return np.ascontiguousarray(values[::-1, ::-1])[::-1, ::-1]
    if layout == "row_slice":
        backing = np.zeros((2 * rows + 1, columns + 5), dtype)
        view = backing[1::2, 2:2 + columns]
        view[...] = values
        return view
    if layout == "column_step":
        backing = np.zeros((rows, 3 * columns + 1), dtype)
        view = backing[:, 1::3]
        view[...] = values
        return view
    if layout == "broadcast_rows":
        return np.broadcast_to(values[:1], values.shape)
    if layout == "broadcast_columns":
        return np.broadcast_to(values[:, :1], values.shape)
    if layout == "unaligned":
        buffer = np.zeros(values.size * dtype.itemsize + 1, np.uint8)
        view = buffer[1:].view(dtype).reshape(values.shape)
        view[...] = values
        assert dtype.itemsize == 1 or not view.flags.aligned
        return view
    if layout == "read_only":
        view = values.copy()
        view.setflags(write=False)
        return view
    if layout == "subclass":
        return values.copy().view(SubArray)
    if layout == "byte_swapped":
        return values.astype(dtype.newbyteorder())
    raise ValueError("unknown layout " + layout)


def _brute_force(kind, window, region):
    """The correlation matrix computed the slow, obvious way.

    Integer input: exact Python integers (the sum must stay below 2**53 for
    the float64 cell to be exact). float64 input: one running Python float
    sum per cell, window row by row, each term rounded before it is added."""
    window = np.asarray(window)
    region = np.asarray(region)
    rows, columns = window.shape
    max_dy = region.shape[0] - rows
    max_dx = region.shape[1] - columns
    w = window.tolist()
    r = region.tolist()
    exact = window.dtype.kind in "ui"
    result = np.empty((max_dy + 1, max_dx + 1), np.float64)
    for dy in range(max_dy + 1):
        for dx in range(max_dx + 1):
            total = 0 if exact else 0.0
            for y in range(rows):
                for x in range(columns):
                    difference = w[y][x] - r[dy + y][dx + x]
                    total += abs(difference) if kind == "sad" else difference * difference
            if exact:
                assert total < 2 ** 53, "the oracle's integer sum is not exact in float64"
            result[dy, dx] = float(total)
    return result


def _assert_same_bits(actual, expected):
    """Equal shape and float64 values bit for bit (signed zeros included); NaNs match NaNs."""
    expected = np.asarray(expected, np.float64)
    assert type(actual) is np.ndarray
    assert actual.dtype == np.float64
    assert actual.shape == expected.shape
    actual_nan = np.isnan(actual)
    np.testing.assert_array_equal(actual_nan, np.isnan(expected))
    same = actual.view(np.uint64) == expected.view(np.uint64)
    mismatches = np.argwhere(~same & ~actual_nan)
    assert mismatches.size == 0, "cells %s differ: got %r, expected %r" % (
        mismatches[:5].tolist(),
        [actual[tuple(i)] for i in mismatches[:5]],
        [expected[tuple(i)] for i in mismatches[:5]],
    )


def _random_values(rng, dtype, shape, kind):
    """Random samples over a range where the exact oracle applies and the
    integer SAD kernels' limits hold (0..65535 for int32 SAD)."""
    if dtype == "uint8":
        return rng.integers(0, 256, shape).astype(np.uint8)
    if dtype == "uint16":
        return rng.integers(0, 65536, shape).astype(np.uint16)
    if dtype == "int32":
        if kind == "sad":
            return rng.integers(0, 65536, shape).astype(np.int32)
        return rng.integers(-2 ** 22, 2 ** 22, shape).astype(np.int32)
    # Magnitudes spread over several decades, so that the order of additions
    # changes the rounded sums.
    return rng.standard_normal(shape) * 10.0 ** rng.integers(-4, 5, shape)


@pytest.fixture(params=LAYOUTS)
def layout(request):
    return request.param


@pytest.fixture(params=[(kind, dtype) for kind in KINDS for dtype in DTYPES], ids="-".join)
def combination(request):
    """Each of the eight (kind, dtype name) pairs."""
    return request.param


@pytest.fixture
def arrange():
    return _arrange


@pytest.fixture
def brute_force():
    return _brute_force


@pytest.fixture
def assert_same_bits():
    return _assert_same_bits


@pytest.fixture
def random_values():
    return _random_values
