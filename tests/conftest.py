"""Fixtures shared by the patchscan tests; the helpers themselves live in support.py."""

import os

import pytest

import support

KINDS = ("sad", "ssd")
DTYPES = ("uint8", "uint16", "int32", "float64")


@pytest.fixture(params=support.LAYOUTS)
def layout(request):
    return request.param


@pytest.fixture(params=[(kind, dtype) for kind in KINDS for dtype in DTYPES], ids="-".join)
def combination(request):
    """Each of the eight (kind, dtype name) pairs."""
    return request.param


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
