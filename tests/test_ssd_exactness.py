"""The vectorised SSD kernels (every type) and float64 SAD kernels on the values
where a fast exact path could go wrong: integer sums near and past 2**53, uint8
lanes widened in time, float64 cancellation, NaN and its payloads, infinities,
signed zeros, block remainders, layouts whose columns are not adjacent, and
inputs repeated by broadcasting. Every variant is compared with the "reference"
variant bit for bit, most cases with an oracle of their own too; the bounds of
the 32-bit lanes and of the uint8 SSD paths are fixed cases of the kernel
checker (tests/kernel_check.cpp)."""

import numpy as np
import pytest

import support
from support import assert_variants_match_reference, variants

FAST_COMBINATIONS = [("ssd", "uint8"), ("ssd", "uint16"), ("ssd", "int32"), ("ssd", "float64"), ("sad", "float64")]
LAYOUTS = ("c_order", "transposed", "column_step", "negative_strides", "broadcast_columns")


def lay_out(values, layout):
    return support.arrange(values, layout)


def running_sum(terms):
    """The reference's arithmetic in Python floats: one running sum, each term rounded."""
    total = 0.0
    for term in terms:
        total += term
    return total


def test_every_fast_combination_offers_a_vector_variant():
    for kind, dtype in FAST_COMBINATIONS:
        names = variants(kind, dtype)
        assert names[0] == "reference" and "sse2" in names


# Integer sums past 2**53: the running float64 sum rounds, an exact integer
# sum would not. The fast kernels must see that and run the rounding path.

@pytest.mark.parametrize("layout", LAYOUTS)
def test_int32_sums_past_two_to_the_53_round_like_the_running_sum(layout):
    big = 94906267  # big**2 is just above 2**53, so every later +1 is lost
    window = np.array([[big, 1, 1, 1], [1, 1, -big, 1]], np.int32)
    region = np.zeros((3, 25), np.int32)
    region[1, 7] = -2 ** 31
    window, region = lay_out(window, layout), lay_out(region, layout)
    expected = assert_variants_match_reference("ssd", "int32", window, region)
    w = np.asarray(window, np.int64)
    r = np.asarray(region, np.int64)
    terms = [float(a - b) * float(a - b) for a, b in zip(w.ravel(), r[:2, :4].ravel())]
    assert expected[0, 0] == running_sum(terms)
    assert expected[0, 0] != float(sum(int(a - b) ** 2 for a, b in zip(w.ravel(), r[:2, :4].ravel())))


def test_uint8_lanes_widen_before_they_overflow():
    """33100 rows of 255 against 255: a 32-bit lane of products collects more
    than 2**32 unless the kernel widens it in time."""
    rows = 33100
    window = np.full((rows, 16), 255, np.uint8)
    for region_rows in (rows + 1, rows + 4):
        region = np.full((region_rows, 18), 255, np.uint8)
        region[-1, 3] = 0
        expected = assert_variants_match_reference("ssd", "uint8", window, region)
        covers = np.zeros_like(expected, bool)
        covers[-1, :] = True  # every block of the last cell row holds the 0
        np.testing.assert_array_equal(expected, np.where(covers, 255.0 ** 2, 0.0))


def test_int32_window_whose_total_crosses_two_to_the_53():
    """Differences of only 32767, but so many of them that the total passes
    2**53: no single term is large, so only the window size tells."""
    term = 32767 ** 2
    count = 2 ** 53 // term + 4096  # a few thousand terms past the bound
    columns = 16  # narrow enough for the 32-bit lanes, so only the total decides
    rows = -(-count // columns)
    window = np.full((rows, columns), 32767, np.int32)
    region = np.zeros((rows, columns), np.int32)
    expected = assert_variants_match_reference("ssd", "int32", window, region)
    assert expected[0, 0] != float(rows * columns * term)  # the running sum rounded on the way


# float64: each lane must be the reference's running sum, nothing cleverer.

def test_cancellation_depends_on_the_order_of_additions():
    window = np.array([[1e16, 1.0, -1e16, 1.0, 3.0, -2.5e-8]])
    region = np.zeros((3, 30))
    region[1, 5:11] = [0.5, -1e16, 2.0, 1e16, 1e-300, 7.0]
    for kind in ("ssd", "sad"):
        expected = assert_variants_match_reference(kind, "float64", window, region)
        terms = [abs(a) if kind == "sad" else a * a for a in window[0]]
        assert expected[0, 0] == running_sum(terms)


@pytest.mark.parametrize("kind", ["ssd", "sad"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_special_values(kind, layout):
    rng = np.random.default_rng(11)
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -2.2e-308, 1e200, -1e200, 1.0, 3.5])
    window = rng.choice(specials, (5, 9))
    region = rng.choice(specials, (13, 31))
    window, region = lay_out(window, layout), lay_out(region, layout)
    assert_variants_match_reference(kind, "float64", window, region)


@pytest.mark.parametrize("kind", ["ssd", "sad"])
def test_nan_and_infinities_reach_exactly_their_cells(kind):
    window = np.ones((3, 4))
    region = np.ones((10, 40))
    region[2, 20] = np.nan
    region[6, 3] = np.inf
    region[6, 5] = -np.inf
    expected = assert_variants_match_reference(kind, "float64", window, region)
    assert np.isnan(expected[0:3, 17:21]).all() and np.isnan(expected).sum() == 12
    window[1, 1] = np.inf  # inf - inf in some cells, inf - 1 in others
    assert_variants_match_reference(kind, "float64", window, region)


def test_signed_zeros_and_overflow():
    window = np.array([[-0.0, 0.0, -0.0], [0.0, -0.0, 1e155]])
    region = np.zeros((4, 20))
    region[1::2] = -0.0
    for kind in ("ssd", "sad"):
        expected = assert_variants_match_reference(kind, "float64", window, region)
        assert not np.signbit(expected).any()
    region[2, 2] = -1e155  # (2e155)^2 overflows to +inf
    expected = assert_variants_match_reference("ssd", "float64", window, region)
    assert np.isinf(expected[1, 0])


@pytest.mark.parametrize("region_columns", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 31, 33, 35])
@pytest.mark.parametrize("region_rows", [1, 2, 3, 5, 9])
def test_every_block_remainder(region_columns, region_rows):
    """Cells per row and per column around the block widths, so that every
    tail (moved-back blocks, repeated rows, single cells) runs."""
    rng = np.random.default_rng(region_columns * 100 + region_rows)
    window = rng.standard_normal((1, 1)) * 1e3
    region = rng.standard_normal((region_rows, region_columns)) * 1e3
    for kind, dtype in FAST_COMBINATIONS:
        w = window if dtype == "float64" else np.abs(window).astype(dtype)
        r = region if dtype == "float64" else np.abs(region).astype(dtype)
        assert_variants_match_reference(kind, dtype, w, r)
        assert_variants_match_reference(kind, dtype, np.repeat(w, 2, axis=0), np.repeat(r, 2, axis=0))


def nan_with_payload(payload):
    return np.array([0x7FF8000000000000 | payload], np.uint64).view(np.float64)[0]


@pytest.mark.parametrize("kind", ["ssd", "sad"])
@pytest.mark.parametrize("cells", [1, 3, 40])
def test_nan_payloads_follow_the_reference(kind, cells):
    """When a NaN term meets a NaN sum, the result carries one operand's payload: every
    variant must keep the one the reference keeps (with the sum first, the later payloads
    would be lost). Region NaNs at some displacements mix in a third payload."""
    window = np.array([[nan_with_payload(1), 2.0, nan_with_payload(2), 1.0, 5.0]] * 2)
    region = np.zeros((3, window.shape[1] + cells - 1))
    region[1, ::3] = nan_with_payload(4)
    expected = support.run(kind, "float64", "reference", window, region)
    payloads = set(expected.view(np.uint64).ravel().tolist())
    assert len(payloads) >= (2 if cells > 3 else 1)
    for name in variants(kind, "float64"):
        actual = support.run(kind, "float64", name, window, region)
        assert actual.tobytes() == expected.tobytes(), "%s: %s vs %s" % (
            name, [hex(v) for v in actual.view(np.uint64)[0, :4]], [hex(v) for v in expected.view(np.uint64)[0, :4]])


# Inputs that repeat one value over a large shape (np.broadcast_to): a kernel
# that copied them in full would need hundreds of megabytes. The child runs
# under an address-space limit that such a copy cannot fit into.

REPEATED_CHILD = r'''
import resource, sys
import numpy as np
import support

def megabytes_mapped():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) // 1024

limit = (megabytes_mapped() + 100) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
n = 6000  # a full float64 copy of one such input takes 288 MB, an int16 one 72 MB
for kind, dtype in [(k, d) for k in ("sad", "ssd") for d in ("uint8", "uint16", "int32", "float64")]:
    for name in support.variants(kind, dtype):
        whole = support.run(kind, dtype, name, np.broadcast_to(np.array(3, dtype), (n, n)),
                            np.broadcast_to(np.array(5, dtype), (n, n)))
        assert whole.tolist() == [[float(n * n * (2 if kind == "sad" else 4))]], (kind, dtype, name, whole)
        window = (np.arange(64, dtype=dtype) % 3).reshape(8, 8)
        rows = np.broadcast_to(np.arange(60, dtype=dtype)[None, :] % 7, (600, 60))
        columns = np.broadcast_to(np.arange(40, dtype=dtype)[:, None] % 5, (40, 600))
        for region, same_axis in ((rows, 0), (columns, 1)):
            expected = support.run(kind, dtype, "reference", window, region)
            actual = support.run(kind, dtype, name, window, region)
            assert support.same_bits(actual, expected), (kind, dtype, name, support.describe_mismatch(actual, expected))
            assert (actual == actual.take([0], axis=same_axis)).all(), (kind, dtype, name)
print("ok")
'''


def test_repeated_inputs_are_not_expanded_into_copies():
    child = support.run_child(REPEATED_CHILD, timeout=600)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stdout + child.stderr
