"""The support library in common/, seen through the test-only extension
tests/probe/zsupport_probe.cpp: array views, type codes, the assertion
handler, diagnostic printing and the object checks."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
COMMON = ROOT / "common"
FATAL_LINE = re.compile(r"Fatal error - An assertion was failed and the program has crashed: "
                        r"Assertion failed on line (\d+), function (.+), file (.+)\n")


@pytest.fixture(scope="session")
def probe_path(tmp_path_factory):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler (g++) on this machine: the support library probe cannot be built")
    out = tmp_path_factory.mktemp("probe") / ("zsupport_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [compiler, "-std=c++17", "-O1", "-fPIC", "-shared", "-Wall", "-Wextra",
               "-ffp-contract=off", "-I" + sysconfig.get_paths()["include"], "-I" + np.get_include(),
               "-Icommon", "-DZNUMPY_API_SYMBOL=z_probe_pyarray",
               "tests/probe/zsupport_probe.cpp", "common/zAssert.cpp", "common/DebugPrintf_Unix.cpp",
               "common/zPythonArray.cpp", "common/zPythonCommon.cpp", "-o", str(out)]
    built = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    assert built.returncode == 0, "the probe did not build:\n" + built.stderr
    return out


@pytest.fixture(scope="session")
def probe(probe_path):
    probe_spec = importlib.util.spec_from_file_location("zsupport_probe", probe_path)
    module = importlib.util.module_from_spec(probe_spec)
    probe_spec.loader.exec_module(module)
    return module


def run_probe(probe_path, body):
    """Runs `body` in a fresh interpreter with the probe imported as `probe`."""
    script = textwrap.dedent("""\
        import importlib.util, sys
        import numpy as np
        probe_spec = importlib.util.spec_from_file_location("zsupport_probe", sys.argv[1])
        probe = importlib.util.module_from_spec(probe_spec)
        probe_spec.loader.exec_module(probe)
        """) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, str(probe_path)], cwd=ROOT, capture_output=True,
                          text=True, timeout=60)


def assert_fatal_assertion(finished, function_pattern):
    """One fatal line on standard error, pointing at a ZAssert, and an abnormal end."""
    assert finished.returncode < 0, "the process ended normally with %d" % finished.returncode
    match = FATAL_LINE.fullmatch(finished.stderr)
    assert match, "stderr was %r" % finished.stderr
    line, function, path = int(match.group(1)), match.group(2), match.group(3)
    assert re.fullmatch(function_pattern, function), function
    source = (ROOT / path).read_text().splitlines()
    assert "ZAssert" in source[line - 1], "line %d of %s: %r" % (line, path, source[line - 1])


def address(array):
    return array.__array_interface__["data"][0]


def module_error(message):
    return ("TypeError", "exceptions", message)


def dims_error(count):
    return module_error("Array had the wrong number of dimensions (got %d, expected 2)\n" % count)


def strided(dtype, shape, byte_strides, offset=0):
    return np.ndarray(shape, dtype, np.zeros(256, np.uint8), offset, byte_strides)


c_order = np.zeros((3, 5))
uint16_reversed = np.zeros((4, 6), np.uint16)[::-1]
float64_stride_10 = strided(np.float64, (3, 2), (10, 8))
float64_stride_minus_10 = strided(np.float64, (3, 2), (-10, 8), offset=100)


@pytest.mark.parametrize("array, type_name, num_dims, dims, strides, error", [
    (c_order, "float64", 2, (3, 5), (5, 1), None),
    (c_order.T, "float64", 2, (5, 3), (1, 5), None),
    (uint16_reversed, "uint16", 2, (4, 6), (-6, 1), None),
    (np.zeros((4, 7), np.uint8)[:, ::-2], "uint8", 2, (4, 4), (7, -2), None),
    (np.broadcast_to(np.int32(1), (3, 4)), "int32", 2, (3, 4), (0, 0), None),
    # Byte strides that are no multiple of the element size truncate toward zero.
    (float64_stride_10, "float64", 2, (3, 2), (1, 1), None),
    (float64_stride_minus_10, "float64", 2, (3, 2), (-1, 1), None),
    (np.zeros(4), "float64", 1, (4,), (1,), dims_error(1)),
    (np.zeros((), np.float64), "float64", 0, (), (), dims_error(0)),
    (np.zeros((2, 3), np.int64), "int32", 2, (2, 3), (6, 2),
     module_error("Array type %d didn't match expected type 5" % np.dtype(np.int64).num)),
    # Both tests fail: the dimension error, raised second, is the one left.
    (np.zeros((2, 3, 4), np.float32), "float64", 3, (2, 3, 4), (6, 2, 0), dims_error(3)),
    # More dimensions than the view's three slots: three are recorded, no assertion.
    (np.zeros((2, 3, 4, 5), np.float64), "float64", 3, (2, 3, 4), (60, 20, 5), dims_error(4)),
], ids=["c-order", "transposed", "uint16-rows-reversed", "uint8-columns-reversed", "broadcast",
        "stride-10", "stride-minus-10", "1-D", "0-D", "int64-as-int32", "float32-3-D-as-float64", "4-D"])
def test_view_of_an_array(probe, array, type_name, num_dims, dims, strides, error):
    got = probe.view_info(array, type_name)
    assert got == (num_dims, dims, strides, address(array), error)


def test_row_views(probe):
    array = np.zeros((4, 6), np.uint16)[::-1]
    assert probe.row_view(array, "uint16", 0) == (6, 1, address(array))
    assert probe.row_view(array, "uint16", 1) == (6, 1, address(array) - 12)
    # One past the last row is made without complaint; nothing is read.
    assert probe.row_view(array, "uint16", 4) == (6, 1, address(array) - 48)

    columns = np.arange(12.0).reshape(3, 4)[:, ::2]
    assert probe.row_view(columns, "float64", 2) == (2, 2, address(columns) + 64)


def test_element_access(probe):
    array = np.arange(15.0).reshape(3, 5)[::-1, 1::2]
    for row in range(3):
        for column in range(2):
            assert probe.element(array, row, column) == array[row, column]


def test_element_access_past_the_row_end_is_fatal(probe_path):
    finished = run_probe(probe_path, """\
        array = np.arange(6.0).reshape(2, 3)
        assert probe.element(array, 1, 2) == 5.0
        print("before", flush=True)
        probe.element(array, 1, 3)
        print("after", flush=True)
        """)
    assert finished.stdout == "before\n"
    assert_fatal_assertion(finished, r".*ZPythonArray1D<Type>::operator\[\]\(int\).*\[with Type = double\]")


def test_check_condition(probe, capfd):
    assert probe.check_condition(True, 12, "f", "g") is True
    assert capfd.readouterr() == ("", "")
    assert probe.check_condition(False, 12, "f", "g") is False
    assert capfd.readouterr() == ("", "Check failed on line 12, function f, file g\n")


def test_debug_printing_adds_nothing_and_does_not_stop(probe, capfd):
    probe.debug_printf("plain text")
    probe.debug_printf_fatal("intro", "details")
    assert capfd.readouterr() == ("", "plain textFatal error - intro: details")


class Number(int):
    pass


@pytest.mark.parametrize("value, expected_type", [
    (True, int),
    (Number(3), int),
    (7, int),
    (np.zeros(2).view(np.matrix), np.ndarray),
    (None, type(None)),
], ids=["bool-as-int", "int-subclass", "int", "matrix-as-ndarray", "None"])
def test_require_object_type_accepts_instances_of_subtypes(probe, capfd, value, expected_type):
    assert probe.require_object_type(value, expected_type) is None
    assert capfd.readouterr() == ("", "")


def test_require_object_type_failure_reports_and_is_fatal(probe_path):
    finished = run_probe(probe_path, """\
        value = "text"
        sys.stderr.write("ids %x %x %x %x\\n" % (id(value), id(None), id(str), id(type(None))))
        sys.stderr.flush()
        probe.require_object_type(value, int)
        """)
    ids_line, _, fatal = finished.stderr.partition("\n")
    ids = [int(token, 16) for token in ids_line.split()[1:]]
    first, second = finished.stdout.splitlines()
    assert first == "ERROR - got object type str, expected int"
    pointers = second.split(" ")
    assert [int(p, 16) for p in pointers[:4]] == ids and pointers[4] == "str"
    assert finished.stdout.endswith("\n")
    finished.stderr = fatal
    assert_fatal_assertion(finished, re.escape("void RequireObjectType(PyObject*, PyTypeObject&)"))


@pytest.mark.parametrize("value, expected", [(None, True), (False, False), (0, False), ((), False)])
def test_object_is_none(probe, value, expected):
    assert probe.object_is_none(value) is expected


def test_type_codes(probe):
    assert probe.array_types() == {"uint8": 2, "uint16": 4, "int32": 5, "float32": 11, "float64": 12}
