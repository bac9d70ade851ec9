"""The kernel variants as Python reaches them: the checker in tests/kernel_check.cpp
(every variant against the reference, bit for bit, over random shapes, layouts and
full-scale patterns and at the bounds where lanes widen) built from these sources and
run; choosing a variant through patchscan._select_kernel, its errors, and what
kernel_info reports; every variant handed the calls of its own table."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import patchscan
from support import assert_same_bits, brute_force, random_values

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}
VARIANTS = patchscan._kernel_variants()
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tool(name):
    """A program beside this interpreter (a virtual environment's) or else on PATH, or None."""
    beside = os.path.join(os.path.dirname(sys.executable), name)
    return beside if os.access(beside, os.X_OK) else shutil.which(name)


def kernel_check(folder):
    """Builds the checker with meson into `folder`: its path and the environment to run it in.
    The project's other targets want NumPy, found through this interpreter's numpy-config
    (NumPy 2 has one)."""
    tools = {name: tool(name) for name in ("meson", "ninja", "c++", "numpy-config")}
    missing = [name for name, path in tools.items() if path is None]
    if missing:
        pytest.skip("the kernel checker is not built here: no %s" % ", ".join(missing))
    native = folder / "native.ini"
    native.write_text("[binaries]\npython = '%s'\nnumpy-config = '%s'\n" % (sys.executable, tools["numpy-config"]))
    # Built and run plainly even under a sanitizer run's preloaded runtimes.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    build = folder / "build"
    for command in ([tools["meson"], "setup", str(build), CHECKOUT, "--native-file", str(native),
                     "-Dreelview=disabled"],
                    [tools["ninja"], "-C", str(build), "kernel_check"]):
        done = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=600)
        assert done.returncode == 0, "%s\n%s%s" % (" ".join(command), done.stdout[-4000:], done.stderr[-4000:])
    return build / "kernel_check", environment


def test_the_kernel_checker_finds_every_variant_equal_to_the_reference(tmp_path):
    program, environment = kernel_check(tmp_path)
    done = subprocess.run([str(program)], capture_output=True, text=True, env=environment, timeout=600)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines[-1] == "kernel_check: every variant matches the reference", done.stdout
    # One line per table names each of its variants: the checker sees what this processor runs.
    for (kind, dtype), names in VARIANTS.items():
        line = next(line for line in lines if line.split()[0] == "%s/%s" % (kind, dtype))
        assert line.split()[1::2] == list(names), line


@pytest.mark.parametrize("kind, dtype", sorted(key for key in VARIANTS if key[0] in FUNCTIONS), ids="-".join)
def test_every_variant_chosen_from_python_runs_its_own_table(kind, dtype, select):
    """A call of each dtype reaches the variant chosen for that dtype's table: the matrix is
    the brute force's, and kernel_info names the variant."""
    rng = np.random.default_rng(len(kind + dtype))
    window, region = random_values(rng, dtype, (9, 17), kind), random_values(rng, dtype, (14, 40), kind)
    for name in VARIANTS[(kind, dtype)]:
        select(kind, dtype, name)
        assert patchscan.kernel_info()["kernels"][(kind, dtype)]["variant"] == name
        assert_same_bits(FUNCTIONS[kind](window, region), brute_force(kind, window, region), name)


def test_select_kernel_returns_the_previous_variant_and_refuses_unknown_names():
    names = VARIANTS[("ssd", "uint8")]
    previous = patchscan._select_kernel("ssd", "uint8", "reference")
    try:
        assert previous == names[-1]
        assert patchscan._select_kernel("ssd", "uint8", names[-1]) == "reference"
    finally:
        patchscan._select_kernel("ssd", "uint8", previous)
    for arguments, error, message in [(("ssd", "uint8", "avx9"), ValueError, "no variant avx9 for (ssd, uint8)"),
                                      (("ncc", "uint8", "reference"), KeyError, "no kernels for (ncc, uint8)"),
                                      (("sad", "int64", "reference"), KeyError, "no kernels for (sad, int64)"),
                                      (("ssd", "uint8"), TypeError, None), (("ssd", "uint8", 3), TypeError, None)]:
        with pytest.raises(error, match=re.escape(message) if message else None):
            patchscan._select_kernel(*arguments)
    assert patchscan.kernel_info()["kernels"][("ssd", "uint8")]["variant"] == names[-1]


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
