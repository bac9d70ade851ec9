"""No variant reads outside its arrays: each array sits flush against an unreadable page.

A child process maps memory with a PROT_NONE page on each side of the data pages and places
the window and the region so that the array's last byte is the last readable byte (or its
first byte the first readable one). A read past either end faults, which ends the child with
SIGSEGV and fails the test instead of killing pytest. The child also checks every variant's
matrix against the reference variant's on the same guarded arrays."""

import os
import subprocess
import sys

import pytest

import patchscan

COMBINATIONS = sorted(key for key in patchscan._kernel_variants() if key[0] in ("sad", "ssd"))

CHILD = r'''
import ctypes, mmap, sys
import numpy as np
import patchscan

kind, dtype = sys.argv[1], sys.argv[2]
function = patchscan.sad_correlation if kind == "sad" else patchscan.ssd_correlation
variants = patchscan._kernel_variants()
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
PAGE = mmap.PAGESIZE
PROT_NONE = 0
keep = []  # the mappings stay alive, and guarded, until the child exits


def guarded(values, layout, flush_end):
    """values in fresh memory between two PROT_NONE pages, laid out as asked, touching one of them."""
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
    keep.append(memory)
    raw = np.frombuffer(memory, np.uint8)
    base = raw.ctypes.data
    for page in (0, pages + 1):
        if libc.mprotect(base + page * PAGE, PAGE, PROT_NONE) != 0:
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
    backing[...] = values
    return backing


def values_for(rng, shape):
    if dtype == "float64":
        return rng.standard_normal(shape)
    high = 65536 if (dtype == "int32" or dtype == "uint16") else 256
    return rng.integers(0, high, shape).astype(dtype)


def run(window, region):
    names = variants[(kind, dtype)]
    scans = variants[("range16", "int32")] if (kind, dtype) == ("sad", "int32") else ("",)
    patchscan._select_kernel(kind, dtype, "reference")
    expected = function(window, region)
    for name in names:
        patchscan._select_kernel(kind, dtype, name)
        for scan in scans:
            if scan:
                patchscan._select_kernel("range16", "int32", scan)
            actual = function(window, region)
            same = (actual.view(np.uint64) == expected.view(np.uint64)) | (np.isnan(actual) & np.isnan(expected))
            if not same.all():
                sys.exit("%s/%s differs from the reference: window %s region %s" % (name, scan, window.shape, region.shape))


rng = np.random.default_rng(7)
widths = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65]
shifts = [0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33]
count = 0
for index, width in enumerate(widths):
    for layout in ("c_order", "row_slice", "rows_reversed", "fortran"):
        for flush_end in (True, False):
            rows = int(rng.integers(1, 4))
            max_dx = shifts[(index + count) % len(shifts)]
            max_dy = int(rng.integers(0, 3))
            window = guarded(values_for(rng, (rows, width)), layout, flush_end)
            region = guarded(values_for(rng, (rows + max_dy, width + max_dx)), layout, flush_end)
            run(window, region)
            count += 1
print("ok", count)
'''


@pytest.mark.parametrize("kind, dtype", COMBINATIONS, ids="-".join)
def test_no_variant_reads_past_its_arrays(kind, dtype):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD, kind, dtype], env=environment,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, "child ended with %d (-11 is a fault)\n%s%s" % (
        child.returncode, child.stdout, child.stderr)
    assert child.stdout.startswith("ok ")
