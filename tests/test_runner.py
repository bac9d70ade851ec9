"""The runner of every command: the cores shared out in one place, the same cuts and notes for
run, run --ensemble and stats."""

import pytest

import imageio.v3 as iio

from pivkit import _cli as cli, _run_dask, _runner
from pivkit._synthetic import particle_frames
from pivkit_helpers import uniform


@pytest.mark.parametrize("cores, asked, given, noted", [
    (2, (64, None), (2, 1), "--workers 64 cut to 2, the cores this process may use"),
    (15, (4, 8), (4, 3), "--threads 8 cut to 3: 4 workers share 15 cores"),
    (15, (4, None), (4, 3), None),
    (15, (2, 7), (2, 7), None),
    (1, (3, None), (1, 1), "--workers 3 cut to 1"),
    (1, (3, 2), (1, 1), "--workers 3 cut to 1"),         # and the threads of the one left
    (4, (None, 8), (None, 4), "--threads 8 cut to 4, the cores this process may use"),
    (4, (None, 4), (None, 4), None),
    (4, (None, None), (None, None), None),               # in this process: per work
])
def test_workers_and_threads_fit_the_cores(monkeypatch, cores, asked, given, noted):
    monkeypatch.setattr(_runner, "usable_cores", lambda: cores)
    notes = []
    assert _runner.share_cores(*asked, notes=notes.append) == given
    assert (notes[0].startswith(noted) if noted else notes == []), notes


class _NoCluster(Exception):
    pass


@pytest.fixture
def one_core(monkeypatch):
    """One usable core, and a local cluster that records what it was asked for and fails."""
    asked = []

    def local_cluster(workers, threads):
        asked.append((workers, threads))
        raise OSError("no cluster in this test")

    monkeypatch.setattr(_runner, "usable_cores", lambda: 1)
    monkeypatch.setattr(_run_dask, "local_cluster", local_cluster)
    return asked


@pytest.mark.parametrize("command", [["run"], ["run", "--ensemble"], ["stats"]])
def test_every_command_cuts_its_workers_alike(tmp_path, capsys, one_core, command):
    pytest.importorskip("distributed")
    folder = tmp_path / "frames"
    folder.mkdir()
    for k, image in enumerate(particle_frames((64, 64), 3, uniform(1.0, 0.5), seed=1)):
        iio.imwrite(folder / ("f%d.png" % k), image)
    out = tmp_path / "out"
    if command[0] == "run":
        argv = command[:1] + [str(folder), "-o", str(out)] + command[1:]
    else:
        argv = command + [str(out)]
    assert cli.main(argv + ["--workers", "3", "--quiet"]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "pivkit: --workers 3 cut to 1, the cores this process may use"
    assert lines[-1] == "pivkit: error: no cluster in this test"
    assert one_core == [(1, 1)]



class _GoneClient:
    """A Dask client whose cluster has gone."""

    def close(self, timeout=None):
        pass


@pytest.mark.parametrize("command, said", [
    (["run"], "; --resume continues"),
    (["run", "--ensemble"], ": no ensemble written (it needs every pair)"),
])
def test_a_cluster_lost_midway_is_one_line_for_every_command(tmp_path, capsys, monkeypatch, command, said):
    from pivkit import _ensemble_job

    def gone(*args, **kwargs):
        raise OSError("Timed out trying to connect to tcp://127.0.0.1:1")

    monkeypatch.setattr(_runner.Runner, "open", classmethod(lambda cls, placement, notes=None:
                                                            cls(_GoneClient())))
    monkeypatch.setattr(_run_dask, "run_on_dask", gone)
    monkeypatch.setattr(_ensemble_job, "sums_on_dask", gone)
    folder = tmp_path / "frames"
    folder.mkdir()
    for k, image in enumerate(particle_frames((64, 64), 3, uniform(1.0, 0.5), seed=1)):
        iio.imwrite(folder / ("f%d.png" % k), image)
    argv = command[:1] + [str(folder), "-o", str(tmp_path / "out")] + command[1:]
    assert cli.main(argv + ["--workers", "2", "--quiet"]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "pivkit: error: the Dask run stopped (OSError: Timed out trying to connect to tcp://127.0.0.1:1)")
    assert lines[0].endswith(said)
