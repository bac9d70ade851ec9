"""pivkit run stopped at random moments and two runs on one store: the store a resumed run
ends with, compared bit for bit with that of a run left alone.

The moments come from a seed (PIVKIT_INTERRUPT_SEED, default below) and the case's name;
a failure names both, so that the same moment can be tried again."""

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from pivkit import _cli as cli
from pivkit._runner import usable_cores
from pivkit._synthetic import particle_frames, write_movie
from pivkit_helpers import read_store, uniform
from reelview_movies import require_ffmpeg


SEED = int(os.environ.get("PIVKIT_INTERRUPT_SEED", "20270104"))


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """A movie of 40 pairs (about a second's work) and the store of a run left alone."""
    require_ffmpeg()
    folder = tmp_path_factory.mktemp("job")
    movie = write_movie(folder / "particles.mkv",
                        particle_frames((256, 256), 41, uniform(1.5, -0.75), seed=4))
    assert cli.main(["run", movie, "-o", str(folder / "alone"), "--quiet"]) == 0
    return movie, read_store(folder / "alone")


def notes_before(options):
    """The lines a run with these options writes to standard error before any pair: --workers
    beyond the cores this process (and so the run it starts) may use is cut, with a note."""
    if "--workers" not in options:
        return []
    asked, cores = int(options[options.index("--workers") + 1]), usable_cores()
    return [] if asked <= cores else [
        "pivkit: --workers %d cut to %d, the cores this process may use" % (asked, cores)]


def start(movie, out, *options):
    """pivkit run as a process group of its own, as a terminal's foreground job is."""
    return subprocess.Popen([sys.executable, "-m", "pivkit", "run", movie, "-o", str(out), "--quiet",
                             *options], stderr=subprocess.PIPE, text=True, start_new_session=True)


def assert_same_store(out, reference):
    stored = read_store(out)
    for name, values in reference.items():
        np.testing.assert_array_equal(stored[name], values, err_msg=name)


CASES = {"ctrl-c": (signal.SIGINT, ()), "kill": (signal.SIGKILL, ()),
         "ctrl-c-workers": (signal.SIGINT, ("--workers", "2")),
         "kill-workers": (signal.SIGKILL, ("--workers", "2"))}


@pytest.mark.parametrize("case", CASES)
def test_stopped_at_a_random_moment_and_resumed_gives_the_store_of_a_run_left_alone(job, tmp_path, case):
    movie, reference = job
    sig, options = CASES[case]
    # From the imports to the last pair: a local cluster takes about two seconds to start.
    moment = random.Random("%d %s" % (SEED, case)).uniform(0.1, 4.0 if options else 2.5)
    process = start(movie, tmp_path / "out", *options)
    time.sleep(moment)
    os.killpg(process.pid, sig)       # the whole group, workers too, as Ctrl-C at a terminal
    _, error = process.communicate(timeout=60)
    context = "PIVKIT_INTERRUPT_SEED=%d, stopped after %.2f s: status %s, %r" % (
        SEED, moment, process.returncode, error)
    notes = notes_before(options)
    lines = error.splitlines()
    if sig == signal.SIGINT:
        assert process.returncode in (0, 130), context
        # The notes, then one line if interrupted: none if it ended first.
        assert lines[:len(notes)] == notes and len(lines) == len(notes) + (process.returncode == 130), context
        assert process.returncode == 0 or "interrupted" in lines[-1], context
    else:
        assert process.returncode in (0, -signal.SIGKILL), context
        assert process.returncode != 0 or lines == notes, context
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


def test_ctrl_c_while_the_cluster_closes_lets_it_close():
    """A close cut short leaves the workers' semaphores to the resource tracker, which lists
    them on standard error after the run's one line: the runner closes with Ctrl-C ignored."""
    from pivkit._runner import Runner

    closed = []

    class Closing:
        def __init__(self, name):
            self.name = name

        def close(self, timeout):
            signal.raise_signal(signal.SIGINT)     # Ctrl-C at the terminal, in the middle
            closed.append(self.name)

    try:
        Runner(Closing("client"), Closing("cluster")).close()
    except KeyboardInterrupt:
        pytest.fail("Ctrl-C cut the close short after closing %s" % (closed or "nothing"))
    assert closed == ["client", "cluster"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
