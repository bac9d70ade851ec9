"""Fixtures shared by the patchscan tests; the helpers themselves live in support.py."""

import os

import numpy as np
import pytest

import support
from support import LAYOUTS  # noqa: F401  (the layouts, for the tests that import them from here)

KINDS = ("sad", "ssd")
DTYPES = ("uint8", "uint16", "int32", "float64")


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


@pytest.fixture(params=support.LAYOUTS)
def layout(request):
    return request.param


@pytest.fixture(params=[(kind, dtype) for kind in KINDS for dtype in DTYPES], ids="-".join)
def combination(request):
    """Each of the eight (kind, dtype name) pairs."""
    return request.param


@pytest.fixture
def arrange():
    return support.arrange


@pytest.fixture
def brute_force():
    return support.brute_force


@pytest.fixture
def assert_same_bits():
    return support.assert_same_bits


@pytest.fixture
def random_values():
    return _random_values


@pytest.fixture
def select():
    """Chooses variants (kind, dtype, name); every table's first choice comes back afterwards."""
    selector = support.Selector()
    yield selector
    selector.restore()


@pytest.fixture(autouse=True, scope="session")
def _away_from_the_checkout(tmp_path_factory):
    """Every test, and every interpreter it starts, runs from a scratch folder: a
    ``python -c`` there puts that folder on sys.path, not the checkout, so pivkit
    comes from the installed package with its compiled engine."""
    before = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("cwd"))
    yield
    os.chdir(before)
