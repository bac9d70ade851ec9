"""Smoke test of a directly built patchscan, for Python 2.7 with NumPy 1.16
(and any Python 3): all eight score and element type combinations against a
brute force, and the argument errors' texts. Run as a script with the module
and NumPy on the path; exits non-zero when a check fails."""
from __future__ import print_function

import sys

import numpy as np

import patchscan
from py2_checks import check, summary

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}


def brute_force(kind, window, region):
    """Exact integers for integer input; for float64 one running sum per cell,
    window row by row."""
    rows, columns = window.shape
    max_dy = region.shape[0] - rows
    max_dx = region.shape[1] - columns
    w = window.tolist()
    r = region.tolist()
    exact = window.dtype.kind in "ui"
    result = np.empty((max_dy + 1, max_dx + 1))
    for dy in range(max_dy + 1):
        for dx in range(max_dx + 1):
            total = 0 if exact else 0.0
            for y in range(rows):
                for x in range(columns):
                    difference = w[y][x] - r[dy + y][dx + x]
                    total += abs(difference) if kind == "sad" else difference * difference
            result[dy, dx] = float(total)
    return result


def random_values(rng, dtype, shape, kind):
    if dtype == "float64":
        return rng.standard_normal(shape) * 10.0 ** rng.randint(-4, 5, shape)
    if dtype == "int32" and kind == "ssd":
        return rng.randint(-2 ** 22, 2 ** 22, shape).astype(dtype)
    # SAD on int32 input takes samples of 0..65535 only.
    return rng.randint(0, {"uint8": 256, "uint16": 65536, "int32": 65536}[dtype], shape).astype(dtype)


def check_scores():
    rng = np.random.RandomState(20260101)
    for kind in ("sad", "ssd"):
        for dtype in ("uint8", "uint16", "int32", "float64"):
            for window_shape, region_shape in (((1, 1), (3, 4)), ((3, 5), (8, 9)), ((4, 17), (6, 22))):
                window = random_values(rng, dtype, window_shape, kind)
                region = random_values(rng, dtype, region_shape, kind)
                for layout, w, r in (("C", window, region),
                                     ("transposed, reversed", np.asfortranarray(window), region[::-1, ::-1])):
                    expected = brute_force(kind, w, r)
                    result = FUNCTIONS[kind](w, r)
                    name = "%s %s %s in %s (%s)" % (kind, dtype, window_shape, region_shape, layout)
                    check(name, type(result) is np.ndarray and result.dtype == np.float64
                          and result.shape == expected.shape and (result == expected).all(),
                          "got %r, expected %r" % (result, expected))


def check_error(name, args, message):
    for function in (patchscan.sad_correlation, patchscan.ssd_correlation):
        try:
            function(*args)
        except TypeError as error:
            check(name, False, "caught by except TypeError: %r" % (error,))
        except Exception as error:
            cls = type(error)
            check(name, cls.__name__ == "TypeError" and cls.__module__ == "exceptions"
                  and cls.__bases__ == (Exception,) and str(error) == message,
                  "got %s.%s %r" % (cls.__module__, cls.__name__, str(error)))
        else:
            check(name, False, "no error raised")


def check_errors():
    u8 = np.zeros((2, 3), np.uint8)
    f64 = np.zeros((2, 3))
    dims = "Array had the wrong number of dimensions (got %d, expected 2)\n"
    not_bigger = "Expected second array to be bigger than or equal to first array"
    check_error("one argument", (u8,), "Unable to parse array!")
    check_error("a list", (u8, [[1, 2]]), "Unable to parse array!")
    check_error("None", (None, u8), "Unable to parse array!")
    sys.stdout.flush()  # the stride line below comes from the C library's stdout
    check_error("float32", (np.zeros((2, 2), np.float32), u8), "Unsuitable array type 11 passed in")
    check_error("uint8 then float64", (u8, f64), "Array type 12 didn't match expected type 2")
    check_error("float64 then uint8", (f64, u8), "Array type 2 didn't match expected type 12")
    check_error("window 3-D", (np.zeros((2, 3, 4)), f64), dims % 3)
    check_error("region 1-D", (f64, np.zeros(3)), dims % 1)
    check_error("window 3-D, region of another type", (np.zeros((2, 3, 4)), u8),
                "Array type 2 didn't match expected type 12")
    check_error("region of another type and 3-D", (f64, np.zeros((2, 3, 4), np.uint8)), dims % 3)
    check_error("region has fewer rows", (np.zeros((3, 2)), np.zeros((2, 5))), not_bigger)
    check_error("region has fewer columns", (np.zeros((2, 3)), np.zeros((5, 2))), not_bigger)
    try:
        patchscan.sad_correlation(u8, region=u8)
        check("keyword arguments", False, "accepted")
    except TypeError:
        check("keyword arguments", True)


def main():
    print("patchscan smoke test: Python %s, NumPy %s" % (sys.version.split()[0], np.__version__))
    check_scores()
    check_errors()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
