"""Every kernel variant the processor runs, against the reference variant, bit for bit.

patchscan._kernel_variants() lists the variants of each (kind, dtype) slot;
each case chooses one through patchscan._select_kernel, runs the same
arguments through every variant of its slot and compares the matrices with
the reference's. Shapes, layouts and values come from a seed shown in the
test id, so a failure can be replayed alone."""

import zlib

import numpy as np
import pytest

import patchscan
from support import LAYOUTS, arrange, describe_mismatch, same_bits

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}
VARIANTS = patchscan._kernel_variants()
COMBINATIONS = sorted(key for key in VARIANTS if key[0] in FUNCTIONS)

# Every width up to 70 covers the 4-, 8-, 16- and 32-byte steps and their
# remainders twice over; a few wider ones take several chunks per row.
WIDTHS = list(range(0, 71)) + [95, 96, 97, 127, 128, 129]

PATTERNS = ("uniform", "extremes", "window_max", "alternating", "constant", "specials")


def seed_of(*labels):
    return zlib.crc32(repr(labels).encode())


def limits(kind, dtype):
    """The smallest and largest value each combination accepts."""
    if dtype == "int32":
        return (0, 65535) if kind == "sad" else (-2 ** 31, 2 ** 31 - 1)
    if dtype == "float64":
        return (-1e300, 1e300)
    info = np.iinfo(dtype)
    return int(info.min), int(info.max)


def make_values(rng, kind, dtype, shape, pattern, role):
    low, high = limits(kind, dtype)
    if dtype == "float64":
        return float_values(rng, shape, pattern, role)
    if pattern == "uniform":
        values = rng.integers(low, high, shape, endpoint=True)
    elif pattern == "extremes":
        values = np.where(rng.random(shape) < 0.5, low, high)
    elif pattern == "window_max":
        # Full-scale window over an empty region: every lane gets the most it can.
        values = np.full(shape, high if role == "window" else low)
    elif pattern == "alternating":
        rows, columns = np.indices(shape)
        phase = 0 if role == "window" else 1
        values = np.where((rows + columns + phase) % 2 == 0, low, high)
    elif pattern == "constant":
        values = np.full(shape, rng.integers(low, high, endpoint=True))
    else:  # "specials" has no meaning for integers: values near both ends
        values = np.where(rng.random(shape) < 0.5, rng.integers(low, low + 3, shape), rng.integers(high - 2, high, shape, endpoint=True))
    return values.astype(dtype)


def float_values(rng, shape, pattern, role):
    if pattern == "extremes":
        return rng.choice([0.0, -0.0, 1e300, -1e300, 5e-324, 2.0 ** 53, 1.0], shape)
    if pattern == "window_max":
        return np.full(shape, 1e300 if role == "window" else -1e300)
    if pattern == "alternating":
        rows, columns = np.indices(shape)
        return np.where((rows + columns) % 2 == 0, 1.0 + 2.0 ** -52, -(2.0 ** 30))
    if pattern == "constant":
        return np.full(shape, -0.0 if role == "window" else 0.0)
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-8, 9, shape)
    if pattern == "specials":
        specials = rng.choice([np.nan, np.inf, -np.inf, -0.0, 0.0], shape)
        values = np.where(rng.random(shape) < 0.05, specials, values)
    return values


def place(values, layout):
    """The values laid out as `layout` says; an empty array cannot be misaligned, so it stays plain."""
    if values.size == 0 and layout == "unaligned":
        layout = "c_order"
    return arrange(values, layout)


CASES = [(kind, dtype, width, seed_of(kind, dtype, width)) for kind, dtype in COMBINATIONS for width in WIDTHS]


@pytest.mark.parametrize("kind, dtype, width, seed", CASES,
                         ids=["%s-%s-w%d-seed%d" % case for case in CASES])
def test_every_variant_matches_the_reference(kind, dtype, width, seed, select):
    """One random shape and pair of layouts for each value pattern."""
    rng = np.random.default_rng(seed)
    for pattern in PATTERNS:
        rows = int(rng.integers(0, 21))
        max_dy, max_dx = (int(v) for v in rng.integers(0, 41, 2))
        if width > 70:
            max_dy, max_dx = max_dy // 4, max_dx // 2
        window_layout, region_layout = (LAYOUTS[int(i)] for i in rng.integers(len(LAYOUTS), size=2))
        window = place(make_values(rng, kind, dtype, (rows, width), pattern, "window"), window_layout)
        region = place(make_values(rng, kind, dtype, (rows + max_dy, width + max_dx), pattern, "region"),
                       region_layout)
        before = (window.copy(), region.copy())

        select(kind, dtype, "reference")
        expected = FUNCTIONS[kind](window, region)
        assert expected.shape == (max_dy + 1, max_dx + 1)
        for name in VARIANTS[(kind, dtype)]:
            select(kind, dtype, name)
            actual = FUNCTIONS[kind](window, region)
            assert same_bits(actual, expected), "%s (%s window, %s region, %s values, %d rows): %s" % (
                name, window_layout, region_layout, pattern, rows, describe_mismatch(actual, expected))
        np.testing.assert_array_equal(window, before[0])
        np.testing.assert_array_equal(region, before[1])


RANGE_VALUES = (65535, 65536, -1, 2 ** 31 - 1, -2 ** 31, 1 << 20)
RANGE_CASES = [(width, seed_of("range16", width)) for width in WIDTHS[:40]]


@pytest.mark.parametrize("width, seed", RANGE_CASES, ids=["w%d-seed%d" % case for case in RANGE_CASES])
def test_every_range_scan_agrees_with_the_reference(width, seed, select):
    """The 0..65535 scan of int32 SAD input: each variant refuses exactly what the reference refuses,
    wherever the one bad value sits (first, last or any element, in either array)."""
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(0, 9))
    max_dy, max_dx = (int(v) for v in rng.integers(0, 9, 2))
    for trial in range(6):
        window = rng.integers(0, 65536, (rows, width)).astype(np.int32)
        region = rng.integers(0, 65536, (rows + max_dy, width + max_dx)).astype(np.int32)
        target = window if trial % 2 == 0 or window.size == 0 else region
        if target.size and trial < 5:
            position = [0, target.size - 1, int(rng.integers(target.size))][trial % 3]
            target.flat[position] = RANGE_VALUES[int(rng.integers(len(RANGE_VALUES)))]
        layouts = [LAYOUTS[int(i)] for i in rng.integers(len(LAYOUTS), size=2)]
        window, region = place(window, layouts[0]), place(region, layouts[1])

        outcomes = {}
        for name in VARIANTS[("range16", "int32")]:
            select("range16", "int32", name)
            try:
                outcomes[name] = patchscan.sad_correlation(window, region)
            except Exception as error:
                outcomes[name] = str(error)
        expected = outcomes["reference"]
        for name, outcome in outcomes.items():
            if isinstance(expected, str):
                assert outcome == expected, (name, layouts)
            else:
                assert not isinstance(outcome, str) and same_bits(outcome, expected), (name, layouts, outcome)


# Kernels for narrow windows add a row's scores in 16-bit lanes and widen them every few
# rows: windows taller than one such span, up to the tallest such a kernel takes and one past.
TALL_CASES = [(width, rows, pattern) for width, rows in [(8, 33), (8, 65), (16, 17), (16, 40), (8, 4096), (16, 4097)]
              for pattern in ("window_max", "uniform")]


@pytest.mark.parametrize("width, rows, pattern", TALL_CASES, ids=["w%d-h%d-%s" % case for case in TALL_CASES])
def test_tall_narrow_windows_match_the_reference(width, rows, pattern, select):
    rng = np.random.default_rng(seed_of("tall", width, rows, pattern))
    max_dy, max_dx = (2, 16) if rows > 100 else (9, 21)
    window = make_values(rng, "sad", "uint8", (rows, width), pattern, "window")
    region = make_values(rng, "sad", "uint8", (rows + max_dy, width + max_dx), pattern, "region")
    select("sad", "uint8", "reference")
    expected = patchscan.sad_correlation(window, region)
    for name in VARIANTS[("sad", "uint8")]:
        select("sad", "uint8", name)
        actual = patchscan.sad_correlation(window, region)
        assert same_bits(actual, expected), "%s: %s" % (name, describe_mismatch(actual, expected))


def test_kernel_info_names_the_running_variant_of_every_table(select):
    info = patchscan.kernel_info()
    sets = info["instruction_sets"]
    assert sets == ("sse2", "ssse3", "sse4.1", "avx2")[:len(sets)], sets  # the climb stops at the first missing
    assert set(info["kernels"]) == set(VARIANTS)
    for key, entry in info["kernels"].items():
        assert entry["variants"] == VARIANTS[key] and entry["variant"] == VARIANTS[key][-1], key
        assert entry["computes"] and "climb" in entry["why"], key
    select("ssd", "float64", "reference")
    entry = patchscan.kernel_info()["kernels"][("ssd", "float64")]
    assert entry["variant"] == "reference" and "_select_kernel" in entry["why"]


# Windows over a few displacements, where some kernels read each cell straight from the rows:
# 32-byte steps, a 16-byte one, the masked last pixels, groups of 1..4 cells, and windows at the
# most pixels whose 32-bit sums cannot overflow (uint8 SSD 33025, uint16 SAD 32768) and one past.
SMALL_SHAPES = [(rows, width, max_dy, max_dx) for rows, width in [(32, 32), (5, 17), (3, 31), (4, 47), (2, 48),
                                                                  (7, 65), (3, 100), (6, 9)]
                for max_dy, max_dx in [(0, 0), (1, 1), (0, 3), (1, 2), (2, 5), (4, 7)]]
SMALL_SHAPES += [(12, 60, 20, 14), (8, 40, 24, 24)]
SMALL_SEARCH_CASES = [(dtype,) + shape for dtype in ("uint8", "uint16") for shape in SMALL_SHAPES]
SMALL_SEARCH_CASES += [("uint8", 1321, 25, 0, 1), ("uint8", 1322, 25, 1, 0), ("uint8", 1, 33025, 0, 2),
                       ("uint16", 1024, 32, 1, 1), ("uint16", 1025, 32, 1, 0)]


@pytest.mark.parametrize("dtype, rows, width, max_dy, max_dx", SMALL_SEARCH_CASES,
                         ids=["%s-h%d-w%d-dy%d-dx%d" % case for case in SMALL_SEARCH_CASES])
def test_small_searches_match_the_reference(dtype, rows, width, max_dy, max_dx, select):
    for kind in ("sad", "ssd"):
        rng = np.random.default_rng(seed_of("small", kind, dtype, rows, width, max_dy, max_dx))
        # Layouts with adjacent columns, which that path reads in place.
        for pattern, layouts in [("window_max", ("c_order", "row_slice")), ("uniform", ("row_slice", "unaligned")),
                                 ("alternating", ("broadcast_rows", "c_order"))]:
            window = arrange(make_values(rng, kind, dtype, (rows, width), pattern, "window"), layouts[0])
            region = arrange(make_values(rng, kind, dtype, (rows + max_dy, width + max_dx), pattern, "region"),
                             layouts[1])
            select(kind, dtype, "reference")
            expected = FUNCTIONS[kind](window, region)
            for name in VARIANTS[(kind, dtype)]:
                select(kind, dtype, name)
                actual = FUNCTIONS[kind](window, region)
                assert same_bits(actual, expected), "%s %s %s (%s): %s" % (kind, dtype, name, layouts,
                                                                            describe_mismatch(actual, expected))


# uint16 SSD of values spanning more than int16 splits the window into high and low bytes and
# adds their cross sums in signed 32-bit lanes, widened every 128 chunks of 16 (8) values: windows
# 2048 (1024) wide widen every row, one column more is refused; a window of 2^21 full-range pixels
# is the largest whose exact sums stay below 2^53. Constant fills drive every lane to its bound.
SPLIT_SHAPES = [(2, 2048, 1, 1), (1, 2049, 1, 0), (3, 1024, 2, 1), (2, 1025, 0, 2), (1024, 2048, 1, 0),
                (1025, 2048, 0, 1)]
SPLIT_FILLS = [(65535, 0), (0, 65535), (32767, 0), (32768, 65535), (255, 65535), None]


@pytest.mark.parametrize("rows, width, max_dy, max_dx", SPLIT_SHAPES, ids=["h%d-w%d-dy%d-dx%d" % s for s in SPLIT_SHAPES])
def test_full_range_uint16_ssd_at_the_split_bounds_matches_the_reference(rows, width, max_dy, max_dx, select):
    rng = np.random.default_rng(seed_of("split", rows, width))
    for fill in SPLIT_FILLS:
        if fill is None:  # both ends of the range and random values between
            window = rng.integers(0, 65535, (rows, width), endpoint=True).astype(np.uint16)
            region = rng.integers(0, 65535, (rows + max_dy, width + max_dx), endpoint=True).astype(np.uint16)
            window[:, ::3], region[:, 1::3] = 0, 65535
        else:
            window = np.full((rows, width), fill[0], np.uint16)
            region = np.full((rows + max_dy, width + max_dx), fill[1], np.uint16)
            region[-1, -1] = fill[0]  # one cell differs from the rest
        select("ssd", "uint16", "reference")
        expected = patchscan.ssd_correlation(window, region)
        for name in VARIANTS[("ssd", "uint16")]:
            select("ssd", "uint16", name)
            actual = patchscan.ssd_correlation(window, region)
            assert same_bits(actual, expected), "%s, fill %s: %s" % (name, fill, describe_mismatch(actual, expected))


# uint16 SSD over few cells where no difference leaves int16 squares each difference in 32-bit
# lanes and widens them every few rows: spreads of 12 bits, the widest that fits (32767, in
# windows under 16 wide only) and one more; windows tall enough that lanes left unwidened wrap.
NARROW_CASES = [(spread, rows, width, max_dy, max_dx) for spread in (4095, 32767, 32768)
                for rows, width, max_dy, max_dx in [(200, 32, 2, 2), (70, 8, 1, 3), (9, 15, 6, 6), (5, 16, 2, 1),
                                                    (3, 47, 3, 0)]]


@pytest.mark.parametrize("spread, rows, width, max_dy, max_dx", NARROW_CASES,
                         ids=["s%d-h%d-w%d-dy%d-dx%d" % case for case in NARROW_CASES])
def test_narrow_uint16_ssd_searches_match_the_reference(spread, rows, width, max_dy, max_dx, select):
    rng = np.random.default_rng(seed_of("narrow", spread, rows, width))
    low = int(rng.integers(0, 65536 - spread))
    window_shape, region_shape = (rows, width), (rows + max_dy, width + max_dx)
    spread_out = (rng.integers(low, low + spread, window_shape, endpoint=True),
                  rng.integers(low, low + spread, region_shape, endpoint=True))
    spread_out[0][0, 0], spread_out[1][-1, -1] = low, low + spread
    fills = [(np.full(window_shape, low + spread), np.full(region_shape, low)),  # every square at its largest
             (np.full(window_shape, low), np.full(region_shape, low + spread)), spread_out]
    for window, region in fills:
        window, region = arrange(window.astype(np.uint16), "c_order"), arrange(region.astype(np.uint16), "row_slice")
        select("ssd", "uint16", "reference")
        expected = patchscan.ssd_correlation(window, region)
        for name in VARIANTS[("ssd", "uint16")]:
            select("ssd", "uint16", name)
            actual = patchscan.ssd_correlation(window, region)
            assert same_bits(actual, expected), "%s: %s" % (name, describe_mismatch(actual, expected))
