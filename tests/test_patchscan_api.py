"""The calling convention of sad_correlation and ssd_correlation: arguments,
errors and their texts, the exception classes, result shapes and types."""

import inspect
import sys
import weakref

import numpy as np
import pytest

import patchscan

FUNCTIONS = [patchscan.sad_correlation, patchscan.ssd_correlation]
u8 = np.zeros((2, 3), np.uint8)
f64 = np.zeros((2, 3), np.float64)
f32 = np.zeros((3, 5), np.float32)

NOT_BIGGER = "Expected second array to be bigger than or equal to first array"


def wrong_dims(count):
    return "Array had the wrong number of dimensions (got %d, expected 2)\n" % count


def type_mismatch(found, expected):
    return "Array type %d didn't match expected type %d" % (found, expected)


def unsuitable(array):
    return "Unsuitable array type %d passed in" % array.dtype.num


def strides_line(first, second):
    return "Strides: %d %d\n" % (first, second)


# (arguments, message, what the call prints on the C-level standard output)
ERROR_CASES = {
    "no arguments": ((), "Unable to parse array!", ""),
    "one argument": ((u8,), "Unable to parse array!", ""),
    "three arguments": ((u8, u8, u8), "Unable to parse array!", ""),
    "list first": (([[1, 2]], u8), "Unable to parse array!", ""),
    "list second": ((u8, [[1, 2]]), "Unable to parse array!", ""),
    "scalar": ((np.uint8(1), u8), "Unable to parse array!", ""),
    "None": ((u8, None), "Unable to parse array!", ""),
    # The first array's type picks the kernel; the stride line comes first.
    "float32": ((f32, f32), unsuitable(f32), strides_line(20, 4)),
    "int64": ((np.zeros((2, 3), np.int64), u8), "Unsuitable array type %d passed in" % np.dtype(np.int64).num,
              strides_line(24, 8)),
    "int16 reversed": ((np.zeros((4, 3), np.int16)[::-1], u8), "Unsuitable array type 3 passed in",
                       strides_line(-6, 2)),
    "bool": ((np.zeros((2, 2), bool), u8), "Unsuitable array type 0 passed in", strides_line(2, 1)),
    "float32 1-D": ((np.zeros(4, np.float32), f32), "Unsuitable array type 11 passed in", strides_line(4, 0)),
    "float32 0-D": ((np.zeros((), np.float32), f32), "Unsuitable array type 11 passed in", strides_line(0, 0)),
    "uint8 then float64": ((u8, f64), type_mismatch(12, 2), ""),
    "float64 then uint8": ((f64, u8), type_mismatch(2, 12), ""),
    "int32 then uint16": ((np.zeros((1, 1), np.int32), np.zeros((1, 1), np.uint16)), type_mismatch(4, 5), ""),
    "window 1-D": ((np.zeros(3), f64), wrong_dims(1), ""),
    "window 0-D": ((np.zeros(()), f64), wrong_dims(0), ""),
    "window 3-D": ((np.zeros((1, 2, 3)), f64), wrong_dims(3), ""),
    "window 4-D": ((np.zeros((1, 1, 2, 3)), f64), wrong_dims(4), ""),
    "region 1-D": ((f64, np.zeros(3)), wrong_dims(1), ""),
    "region 3-D": ((f64, np.zeros((2, 3, 1))), wrong_dims(3), ""),
    "region 4-D": ((u8, np.zeros((2, 3, 1, 1), np.uint8)), wrong_dims(4), ""),
    # Every view test runs and the last error raised wins.
    "window 3-D, region of another type": ((np.zeros((2, 3, 4)), u8), type_mismatch(2, 12), ""),
    "region of another type and 3-D": ((f64, np.zeros((2, 3, 4), np.uint8)), wrong_dims(3), ""),
    "window 1-D, region 4-D": ((np.zeros(3), np.zeros((1, 1, 1, 1))), wrong_dims(4), ""),
    "region has fewer rows": ((np.zeros((3, 2)), np.zeros((2, 5))), NOT_BIGGER, ""),
    "region has fewer columns": ((np.zeros((2, 3)), np.zeros((5, 2))), NOT_BIGGER, ""),
    "region smaller in both": ((np.zeros((3, 3), np.uint8), np.zeros((2, 2), np.uint8)), NOT_BIGGER, ""),
    "empty window, region fewer rows": ((np.zeros((3, 0), np.int32), np.zeros((2, 4), np.int32)), NOT_BIGGER, ""),
}


def call_expecting_module_error(function, args):
    try:
        function(*args)
    except TypeError:
        pytest.fail("the built-in TypeError was raised")
    except Exception as error:
        error.__traceback__ = None  # its frames would hold the arguments
        return error
    pytest.fail("no error was raised")


def assert_module_error_class(error):
    cls = type(error)
    assert cls.__name__ == "TypeError"
    assert cls.__module__ == "exceptions"
    assert cls.__bases__ == (Exception,)
    assert not issubclass(cls, TypeError)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", list(ERROR_CASES), ids=str)
def test_argument_errors(function, case, capfd):
    args, message, printed = ERROR_CASES[case]
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    counts = [sys.getrefcount(a) for a in arrays]

    error = call_expecting_module_error(function, args)

    assert_module_error_class(error)
    assert str(error) == message
    assert capfd.readouterr().out == printed
    assert [sys.getrefcount(a) for a in arrays] == counts


@pytest.mark.parametrize("function", FUNCTIONS)
def test_each_raise_makes_a_fresh_class(function):
    first = call_expecting_module_error(function, (u8, f64))
    second = call_expecting_module_error(function, (u8, f64))
    assert type(first) is not type(second)
    assert_module_error_class(first)
    assert_module_error_class(second)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("window_shape, region_shape", [
    ((1, 2 ** 31 - 1), (1, 2 ** 31 - 1)),
    ((1, 1), (1, 2 ** 31 - 1)),
    ((1, 1), (1, 2 ** 31)),
    ((1, 1), (2 ** 31, 1)),
    ((1, 2 ** 32 + 1), (1, 2 ** 32 + 1)),
])
def test_dimensions_beyond_int_are_refused(function, window_shape, region_shape):
    window = np.broadcast_to(np.uint8(0), window_shape)
    region = np.broadcast_to(np.uint8(0), region_shape)
    counts = [sys.getrefcount(window), sys.getrefcount(region)]
    error = call_expecting_module_error(function, (window, region))
    assert_module_error_class(error)
    assert "too large" in str(error)
    assert [sys.getrefcount(window), sys.getrefcount(region)] == counts


@pytest.mark.parametrize("function", FUNCTIONS)
def test_keyword_arguments_are_refused_by_the_interpreter(function):
    with pytest.raises(TypeError, match="keyword"):
        function(u8, region=u8)
    with pytest.raises(TypeError, match="keyword"):
        function(window=u8, region=u8)


@pytest.mark.parametrize("window_shape, region_shape", [
    ((2, 3), (2, 3)),
    ((1, 1), (4, 7)),
    ((3, 1), (3, 6)),
    ((1, 4), (5, 4)),
    ((0, 3), (4, 5)),
    ((2, 0), (4, 5)),
    ((0, 0), (0, 0)),
    ((0, 2), (0, 2)),
])
def test_result_shape_and_type(window_shape, region_shape, combination):
    kind, dtype = combination
    function = patchscan.sad_correlation if kind == "sad" else patchscan.ssd_correlation
    window = np.ones(window_shape, dtype)
    region = np.ones(region_shape, dtype)
    counts = [sys.getrefcount(window), sys.getrefcount(region)]
    result = function(window, region)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.shape == (region_shape[0] - window_shape[0] + 1, region_shape[1] - window_shape[1] + 1)
    assert [sys.getrefcount(window), sys.getrefcount(region)] == counts
    released = weakref.ref(result)
    del result
    assert released() is None, "the result holds a reference too many"


class Image(np.ndarray):
    pass


def test_subclass_in_base_array_out():
    window = np.ones((2, 2)).view(Image)
    region = np.arange(12.0).reshape(3, 4).view(Image)
    for function in FUNCTIONS:
        assert type(function(window, region)) is np.ndarray
    assert type(patchscan.ssd_correlation(np.ones((1, 1)).view(np.matrix), np.ones((1, 1)).view(np.matrix))) \
        is np.ndarray


def test_module_surface():
    assert patchscan.__name__ == "patchscan"
    for function in FUNCTIONS:
        assert str(inspect.signature(function)) == "(window, region, /)"
