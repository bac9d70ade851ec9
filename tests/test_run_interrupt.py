"""pivkit run stopped at random moments and two runs on one store: the store a resumed run
ends with, compared bit for bit with that of a run left alone."""

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from pivkit import _cli as cli
from pivkit._synthetic import particle_frames, write_movie
from pivkit_helpers import read_store, uniform
from reelview_movies import require_ffmpeg


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """A movie of 40 pairs (about a second's work) and the store of a run left alone."""
    require_ffmpeg()
    folder = tmp_path_factory.mktemp("job")
    movie = write_movie(folder / "particles.mkv",
                        particle_frames((256, 256), 41, uniform(1.5, -0.75), seed=4))
    assert cli.main(["run", movie, "-o", str(folder / "alone"), "--quiet"]) == 0
    return movie, read_store(folder / "alone")


def start(movie, out, *options):
    """pivkit run as a process group of its own, as a terminal's foreground job is."""
    return subprocess.Popen([sys.executable, "-m", "pivkit", "run", movie, "-o", str(out), "--quiet",
                             *options], stderr=subprocess.PIPE, text=True, start_new_session=True)


def assert_same_store(out, reference):
    stored = read_store(out)
    for name, values in reference.items():
        np.testing.assert_array_equal(stored[name], values, err_msg=name)


@pytest.mark.parametrize("sig, options", [(signal.SIGINT, ()), (signal.SIGKILL, ()),
                                          (signal.SIGINT, ("--workers", "2")),
                                          (signal.SIGKILL, ("--workers", "2"))],
                         ids=["ctrl-c", "kill", "ctrl-c-workers", "kill-workers"])
def test_stopped_at_a_random_moment_and_resumed_gives_the_store_of_a_run_left_alone(
        job, tmp_path, sig, options):
    movie, reference = job
    # From the imports to the last pair: a local cluster takes about two seconds to start.
    moment = random.uniform(0.1, 4.0 if options else 2.5)
    process = start(movie, tmp_path / "out", *options)
    time.sleep(moment)
    os.killpg(process.pid, sig)       # the whole group, workers too, as Ctrl-C at a terminal
    _, error = process.communicate(timeout=60)
    context = "stopped after %.2f s: status %s, %r" % (moment, process.returncode, error)
    if sig == signal.SIGINT:
        assert process.returncode in (0, 130), context
        said = [line for line in error.splitlines() if " cut to " not in line]   # cores' notes aside
        assert len(said) == (process.returncode == 130), context
        assert process.returncode == 0 or "interrupted" in error, context
    else:
        assert process.returncode in (0, -signal.SIGKILL), context
    assert cli.main(["run", movie, "-o", str(tmp_path / "out"), "--resume", "--quiet"]) == 0, context
    assert_same_store(tmp_path / "out", reference)


@pytest.mark.parametrize("options", [(), ("--resume",)], ids=["new", "resume"])
def test_of_two_runs_on_one_store_one_runs_and_the_other_is_refused(job, tmp_path, options):
    movie, reference = job
    out = tmp_path / "out"
    runs = [start(movie, out, *options) for _ in range(2)]
    results = sorted((run.communicate(timeout=60)[1], run.returncode) for run in runs)
    statuses = sorted(status for _, status in results)
    assert statuses == [0, 1], results
    refused = next(error for error, status in results if status == 1).splitlines()
    assert len(refused) == 1, refused
    assert "in use by another pivkit run" in refused[0] or "exists" in refused[0], refused
    assert_same_store(out, reference)
