"""Helpers shared by the patchscan tests (imported by them and by the child
processes they start): choosing kernel variants, bit-for-bit comparison, the
memory layouts, random values, guard pages, the exact brute force, and running
code in a child process."""

import contextlib
import ctypes
import mmap
import os
import subprocess
import sys
import threading

import numpy as np

import patchscan

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}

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


# Variant selection ---------------------------------------------------------

def variants(kind, dtype):
    """The variant names of one (kind, dtype) table, climbing; the reference first."""
    return patchscan._kernel_variants()[(kind, dtype)]


@contextlib.contextmanager
def selected(kind, dtype, name):
    """The named variant active inside the block, the previous one again after it."""
    previous = patchscan._select_kernel(kind, dtype, name)
    try:
        yield
    finally:
        patchscan._select_kernel(kind, dtype, previous)


class Selector:
    """Chooses variants one after another and restores every table's first
    choice on restore() (a fixture's teardown)."""

    def __init__(self):
        self.chosen = {}

    def __call__(self, kind, dtype, name):
        previous = patchscan._select_kernel(kind, dtype, name)
        self.chosen.setdefault((kind, dtype), previous)

    def restore(self):
        for (kind, dtype), name in self.chosen.items():
            patchscan._select_kernel(kind, dtype, name)
        self.chosen.clear()


def run(kind, dtype, name, window, region):
    with selected(kind, dtype, name):
        return FUNCTIONS[kind](window, region)


# Bit-for-bit comparison ----------------------------------------------------

def differing_cells(actual, expected):
    """Indices of cells whose bits differ, NaN matching any NaN."""
    nan = np.isnan(expected) & np.isnan(actual)
    return np.argwhere((actual.view(np.uint64) != expected.view(np.uint64)) & ~nan)


def same_bits(actual, expected):
    """Equal shape, float64, equal NaN masks, and exact bits (signed zeros included) everywhere else."""
    expected = np.asarray(expected, np.float64)
    if actual.shape != expected.shape or actual.dtype != np.float64:
        return False
    if not np.array_equal(np.isnan(actual), np.isnan(expected)):
        return False
    return differing_cells(actual, expected).size == 0


def describe_mismatch(actual, expected):
    expected = np.asarray(expected, np.float64)
    if actual.shape != expected.shape:
        return "shape %s, expected %s" % (actual.shape, expected.shape)
    cells = [tuple(int(i) for i in index) for index in differing_cells(actual, expected)[:4]]
    nan_cells = np.argwhere(np.isnan(actual) != np.isnan(expected))[:4].tolist()
    return "cells %s: got %r, expected %r; NaN differs at %s" % (
        cells, [actual[c] for c in cells], [expected[c] for c in cells], nan_cells)


def assert_same_bits(actual, expected, context=""):
    expected = np.asarray(expected, np.float64)
    assert type(actual) is np.ndarray and actual.dtype == np.float64, context
    assert same_bits(actual, expected), "%s%s" % (context + ": " if context else "", describe_mismatch(actual, expected))


def assert_variants_match_reference(kind, dtype, window, region):
    """Every variant gives the reference's cells bit for bit; returns the reference's matrix."""
    expected = run(kind, dtype, "reference", window, region)
    for name in variants(kind, dtype):
        assert_same_bits(run(kind, dtype, name, window, region), expected, name)
    return expected


# Layouts -------------------------------------------------------------------

class SubArray(np.ndarray):
    """A plain ndarray subclass, to check that subclasses go in and base arrays come out."""


def arrange(values, layout):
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


# Random values -------------------------------------------------------------

def random_values(rng, dtype, shape, kind):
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


# Guard pages (use them in a child process: a stray read ends it with SIGSEGV) -

_libc = None
PAGE = mmap.PAGESIZE
_keep = []  # the mappings stay alive, and guarded, until the process exits


def guarded(values, layout="c_order", flush_end=True):
    """values in fresh memory between two unreadable pages, laid out as asked
    (c_order, row_slice, rows_reversed, reversed, fortran), the array's last byte the
    last readable one (flush_end) or its first byte the first."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    values = np.asarray(values)
    rows, columns = values.shape
    if layout == "row_slice":
        backing_shape = (rows, columns + 5)
    elif layout == "fortran":
        backing_shape = (columns, rows)
    else:
        backing_shape = (rows, columns)
    nbytes = backing_shape[0] * backing_shape[1] * values.itemsize
    pages = max(1, -(-nbytes // PAGE))
    memory = mmap.mmap(-1, (pages + 2) * PAGE)
    _keep.append(memory)
    raw = np.frombuffer(memory, np.uint8)
    base = raw.ctypes.data
    for page in (0, pages + 1):
        if _libc.mprotect(base + page * PAGE, PAGE, 0) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")
    start = (pages + 1) * PAGE - nbytes if flush_end else PAGE
    backing = raw[start:start + nbytes].view(values.dtype).reshape(backing_shape)
    if layout == "row_slice":
        backing[:, 5:] = values
        return backing[:, 5:] if flush_end else backing[:, :columns]
    if layout == "fortran":
        backing[...] = values.T
        return backing.T
    if layout == "rows_reversed":
        backing[...] = values[::-1]
        return backing[::-1]
    if layout == "reversed":
        backing[...] = values[::-1, ::-1]
        return backing[::-1, ::-1]
    backing[...] = values
    return backing


# Child processes -----------------------------------------------------------

def run_child(code, *arguments, timeout=300):
    """Runs `code` in a fresh interpreter that can import patchscan and this
    module; returns the finished process (returncode -11 is a fault)."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join([here] + [p for p in sys.path if p])
    environment = dict(os.environ, PYTHONPATH=path)
    return subprocess.run([sys.executable, "-c", code] + [str(a) for a in arguments], env=environment,
                          capture_output=True, text=True, timeout=timeout)


# The interpreter lock -------------------------------------------------------

def ticks_while(call):
    """(call's result, how often another Python thread counted meanwhile): a
    call holding the interpreter lock throughout leaves it near zero."""
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = len(ticks)
        result = call()
        return result, len(ticks) - before
    finally:
        stop.set()
        counter.join()


# The exact brute force -----------------------------------------------------

def brute_force(kind, window, region):
    """The correlation matrix computed the obvious way, vectorised.

    Integer input: exact int64 sums (they must stay below 2**53 for the
    float64 cell to be exact). float64 input: one running sum per cell,
    window row by row, each term rounded before it is added (a cumulative
    sum is sequential, and no term is -0.0, so starting at the first term
    equals starting at +0.0)."""
    window = np.asarray(window)
    region = np.asarray(region)
    rows, columns = window.shape
    shape = (region.shape[0] - rows + 1, region.shape[1] - columns + 1)
    if window.size == 0:
        return np.zeros(shape)
    exact = window.dtype.kind in "ui"
    work = np.int64 if exact else np.float64
    blocks = np.lib.stride_tricks.sliding_window_view(region.astype(work), window.shape)
    difference = blocks - window.astype(work)
    if exact and kind == "ssd":
        assert np.abs(difference).max(initial=0) < 3037000499, "squares beyond int64"
    terms = np.abs(difference) if kind == "sad" else difference * difference
    terms = terms.reshape(shape + (-1,))
    if exact:
        total = terms.sum(axis=-1)
        assert total.max(initial=0) < 2 ** 53, "the integer sum is not exact in float64"
        return total.astype(np.float64)
    return np.cumsum(terms, axis=-1)[..., -1]
