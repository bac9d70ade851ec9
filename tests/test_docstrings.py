"""The examples of the docstrings and of the README run as written, in a
folder holding a small test movie, `particles.mkv`."""

import doctest
import importlib
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

MODULES = ("patchscan", "reelview", "pivkit._analysis", "pivkit._ensemble", "pivkit._field", "pivkit._settings",
           "pivkit._sources")


@pytest.fixture
def movie_folder(tmp_path, monkeypatch):
    """A folder with particles.mkv: 12 lossless frames of 64 x 48 pixels at 10 per second."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("needs the ffmpeg command-line tool")
    frames = np.random.default_rng(1).integers(0, 256, (12, 48, 64, 4), dtype=np.uint8)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                    "-s", "64x48", "-r", "10", "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgra",
                    str(tmp_path / "particles.mkv")], input=frames.tobytes(), check=True)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("module_name", MODULES)
def test_examples_run(module_name, movie_folder):
    module = importlib.import_module(module_name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = finder.find(module, module_name, globs={"np": np})
    for test in tests:
        runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.failed == 0
    assert results.attempted > 0, "no examples found"


README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
README_TEXT = README.read_text()
# Each block padded with the lines before it, so that tracebacks give README line numbers.
README_BLOCKS = [
    "\n" * README_TEXT.count("\n", 0, match.start(1)) + match.group(1)
    for match in re.finditer(r"^```python\n(.*?)^```", README_TEXT, re.S | re.M)
]


@pytest.mark.parametrize("block", README_BLOCKS, ids=lambda b: b.strip().splitlines()[-1][:40])
def test_readme_examples_run(block, movie_folder, capsys):
    exec(compile(block, str(README), "exec"), {})
