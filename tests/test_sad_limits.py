"""Limits of SAD on 16-bit samples (uint16, and int32 holding 0..65535): the size limit on
maxDX * maxDY, the value range of int32 input, which message wins, and exact scores for
windows whose totals outgrow 32-bit lanes. Every case runs on every variant listed for its slot."""

import contextlib

import numpy as np
import pytest

import patchscan
import support
from support import LAYOUTS, arrange

VARIANTS = patchscan._kernel_variants()
SIZE_MESSAGE = ("WOAH - that's a seriously big correlation matrix! This integer-based SAD code only "
                "accepts IWs that lead to correlation matrices with up to 2^15 entries.")
RANGE_MESSAGE = "ERROR - you passed in values greater than 2^16 - 1 to the fast SAD code!"


@pytest.fixture(params=[(dtype, name) for dtype in ("uint16", "int32") for name in VARIANTS[("sad", dtype)]],
                ids="-".join)
def sad16(request):
    """(dtype, variant) with that SAD variant active, and for int32 the same-named range scan
    where there is one; the previous choices come back afterwards."""
    dtype, name = request.param
    with contextlib.ExitStack() as stack:
        stack.enter_context(support.selected("sad", dtype, name))
        if dtype == "int32" and name in VARIANTS[("range16", "int32")]:
            stack.enter_context(support.selected("range16", "int32", name))
        yield dtype


@pytest.fixture(params=VARIANTS[("range16", "int32")])
def range_scan(request):
    with support.selected("range16", "int32", request.param):
        yield request.param


def refusal(window, region):
    with pytest.raises(Exception) as caught:
        patchscan.sad_correlation(window, region)
    assert not isinstance(caught.value, TypeError), "the module's own class, not the built-in TypeError"
    return str(caught.value)


@pytest.mark.parametrize("max_dx, max_dy", [(32767, 1), (1, 32767), (181, 181), (0, 100000), (100000, 0)])
def test_size_limit_accepts_products_up_to_32767(sad16, max_dx, max_dy):
    window = np.arange(6, dtype=sad16).reshape(2, 3)
    region = np.zeros((2 + max_dy, 3 + max_dx), sad16)
    region[max_dy:, max_dx:] = window
    result = patchscan.sad_correlation(window, region)
    assert result.shape == (max_dy + 1, max_dx + 1)
    assert result[max_dy, max_dx] == 0.0
    assert result[0, 0] == window.sum()


@pytest.mark.parametrize("max_dx, max_dy", [(128, 256), (256, 128), (32768, 1), (1, 32768), (65537, 3)])
def test_size_limit_refuses_products_from_32768(sad16, max_dx, max_dy):
    window = np.zeros((1, 1), sad16)
    region = np.broadcast_to(np.zeros((1, 1), sad16), (1 + max_dy, 1 + max_dx))
    assert refusal(window, region) == SIZE_MESSAGE


def test_size_limit_is_for_sad_on_16_bit_samples_only():
    window = np.zeros((1, 1), np.uint8)
    region = np.zeros((257, 129), np.uint8)
    assert patchscan.sad_correlation(window, region).shape == (257, 129)
    for dtype in ("uint16", "int32"):
        assert patchscan.ssd_correlation(window.astype(dtype), region.astype(dtype)).shape == (257, 129)


@pytest.mark.parametrize("bad", [65536, -1, 2 ** 31 - 1, -2 ** 31, 0x10000 | 5])
@pytest.mark.parametrize("where", ["window first", "window last", "region first", "region last", "region middle"])
def test_range_check_refuses_values_outside_16_bits(range_scan, bad, where):
    window = np.full((3, 9), 65535, np.int32)
    region = np.zeros((7, 21), np.int32)
    target = window if where.startswith("window") else region
    position = {"first": 0, "last": target.size - 1, "middle": target.size // 2 + 1}[where.split()[1]]
    target.flat[position] = bad
    assert refusal(window, region) == RANGE_MESSAGE


def test_range_check_skips_what_lies_between_the_elements_of_a_view(range_scan):
    backing = np.zeros((8, 40), np.int32)
    backing[:, 1::2] = 70000
    view = backing[:, ::2]
    assert patchscan.sad_correlation(view[:, :3], view).shape == (1, 18)
    backing[7, 38] = 65536
    assert refusal(view[:, :3], view) == RANGE_MESSAGE


@pytest.mark.parametrize("layout", LAYOUTS)
def test_range_check_sees_bad_values_in_every_layout(range_scan, layout):
    for position in [(0, 0), (-1, -1), (3, 7)]:
        region = np.arange(8 * 20, dtype=np.int32).reshape(8, 20)
        region[position] = 65536
        laid_out = arrange(region, layout)
        window = np.zeros((2, 2), np.int32)
        if (np.asarray(laid_out) > 65535).any():
            assert refusal(window, laid_out) == RANGE_MESSAGE
        else:  # a broadcast layout that repeats a row or column without the bad value
            patchscan.sad_correlation(window, laid_out)


def test_range_values_at_the_ends_are_accepted(range_scan):
    window = np.array([[0, 65535, 0, 65535, 1]], np.int32)
    region = np.array([[65535, 0, 65535, 0, 65534, 0]], np.int32)
    np.testing.assert_array_equal(patchscan.sad_correlation(window, region), [[4 * 65535 + 65533, 2]])


def test_range_message_once_when_both_arrays_fail(range_scan):
    window = np.full((2, 4), -1, np.int32)
    region = np.full((3, 6), 65536, np.int32)
    assert refusal(window, region) == RANGE_MESSAGE


def test_size_message_wins_over_range_message(range_scan):
    window = np.full((1, 1), 65536, np.int32)
    region = np.full((257, 129), -5, np.int32)
    assert refusal(window, region) == SIZE_MESSAGE


def test_ssd_on_int32_has_no_range_check():
    window = np.array([[70000, -3]], np.int32)
    region = np.array([[0, 0, 2 ** 31 - 1]], np.int32)
    far = float(-3 - (2 ** 31 - 1))
    np.testing.assert_array_equal(patchscan.ssd_correlation(window, region),
                                  [[70000.0 ** 2 + 9.0, 70000.0 ** 2 + far * far]])


def test_32768_full_scale_pixels_give_the_largest_32_bit_total(sad16):
    window = np.full((128, 256), 65535, sad16)
    region = np.zeros((130, 259), sad16)
    result = patchscan.sad_correlation(window, region)
    assert result.shape == (3, 4)
    assert np.all(result == 2147450880.0)


@pytest.mark.parametrize("shape", [
    (129, 256),    # just past 2^31 - 1 in total
    (1, 32776),    # the same in one row
    (300, 512),    # past 2^32 in total
    (600, 512),    # more chunk steps than one pass of 32-bit lanes may hold
    (1, 300000),   # one row longer than that
    (3, 100003),   # remainders at the row's end
])
def test_totals_beyond_32_bits_are_exact(sad16, shape):
    # Near full scale, with small differences so that lanes and cells differ.
    rng = np.random.default_rng(shape[0] * 1000003 + shape[1])
    window = (65535 - rng.integers(0, 4, shape)).astype(sad16)
    region = rng.integers(0, 4, (shape[0] + 1, shape[1] + 2)).astype(sad16)
    region[1, -1] = 65535
    expected = support.brute_force("sad", window, region)
    assert expected.max() > 2 ** 31 - 1
    support.assert_same_bits(patchscan.sad_correlation(window, region), expected)
