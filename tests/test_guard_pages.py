"""No variant reads outside its arrays: each array sits flush against an unreadable page.

A child process places the window and the region so that the array's last byte is the last
readable byte (or its first byte the first readable one), between PROT_NONE pages. A read past
either end faults, which ends the child with SIGSEGV and fails the test instead of killing
pytest. The child also checks every variant's matrix against the reference variant's on the
same guarded arrays."""

import pytest

import patchscan
import support

COMBINATIONS = sorted(key for key in patchscan._kernel_variants() if key[0] in ("sad", "ssd"))

CHILD = r'''
import sys
import numpy as np
import support

kind, dtype = sys.argv[1], sys.argv[2]
scans = support.variants("range16", "int32") if (kind, dtype) == ("sad", "int32") else (None,)


def values_for(rng, shape):
    if dtype == "float64":
        return rng.standard_normal(shape)
    high = 65536 if dtype in ("int32", "uint16") else 256
    return rng.integers(0, high, shape).astype(dtype)


def run(window, region):
    expected = support.run(kind, dtype, "reference", window, region)
    for name in support.variants(kind, dtype):
        for scan in scans:
            if scan:
                support.patchscan._select_kernel("range16", "int32", scan)
            actual = support.run(kind, dtype, name, window, region)
            if not support.same_bits(actual, expected):
                sys.exit("%s/%s differs from the reference: window %s region %s: %s" % (
                    name, scan, window.shape, region.shape, support.describe_mismatch(actual, expected)))


rng = np.random.default_rng(7)
widths = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65]
shifts = [0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33]
count = 0
for index, width in enumerate(widths):
    for layout in ("c_order", "row_slice", "rows_reversed", "reversed", "fortran"):
        for flush_end in (True, False):
            rows = int(rng.integers(1, 4))
            max_dx = shifts[(index + count) % len(shifts)]
            max_dy = int(rng.integers(0, 3))
            window = support.guarded(values_for(rng, (rows, width)), layout, flush_end)
            region = support.guarded(values_for(rng, (rows + max_dy, width + max_dx)), layout, flush_end)
            run(window, region)
            count += 1
# Square windows whose kernels block several rows of displacements.
for size, reach in [(8, 8), (16, 8), (32, 16), (64, 32), (5, 33), (17, 4), (32, 1), (32, 2), (23, 3), (64, 8)]:
    for layout in ("c_order", "reversed"):
        for flush_end in (True, False):
            window = support.guarded(values_for(rng, (size, size)), layout, flush_end)
            region = support.guarded(values_for(rng, (size + 2 * reach, size + 2 * reach)), layout, flush_end)
            run(window, region)
            count += 1
print("ok", count)
'''


@pytest.mark.parametrize("kind, dtype", COMBINATIONS, ids=["%s-%s" % c for c in COMBINATIONS])
def test_no_variant_reads_past_its_arrays(kind, dtype):
    child = support.run_child(CHILD, kind, dtype)
    assert child.returncode == 0, "child ended with %d (-11 is a fault)\n%s%s" % (
        child.returncode, child.stdout, child.stderr)
    assert child.stdout.startswith("ok ")
