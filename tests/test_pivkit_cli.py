"""The pivkit command line: image files, movies, Dask workers, interruption and bad input."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import imageio.v3 as iio
import xarray as xr

from pivkit import _run_dask, _run_local, _runner, _store, analyze, _cli as cli, _job as pivjob
from pivkit._synthetic import particle_frames, write_movie
from pivkit_helpers import read_csv, uniform
from reelview_movies import require_ffmpeg

SHIFT = (1.5, -0.75)


def frames(count, shape=(96, 128), bits=8, seed=2):
    return particle_frames(shape, count, uniform(*SHIFT), seed=seed, bits=bits)


def write_images(folder, images, suffix=".png"):
    folder.mkdir(exist_ok=True)
    for k, image in enumerate(images):
        iio.imwrite(folder / ("frame_%03d%s" % (k, suffix)), image)
    return folder


def pivkit_command(*args, **options):
    """The installed command (python -m pivkit), its status and its output."""
    return subprocess.run([sys.executable, "-m", "pivkit", *map(str, args)], capture_output=True,
                          text=True, timeout=120, **options)


def stored(out):
    with xr.open_zarr(out / "vectors.zarr") as dataset:
        return dataset.load()


@pytest.mark.parametrize("bits, suffix", [(8, ".png"), (16, ".png"), (16, ".tif")])
def test_image_files_to_zarr_and_csv(tmp_path, bits, suffix):
    folder = write_images(tmp_path / "images", frames(4, bits=bits), suffix)
    out = tmp_path / "out"
    assert cli.main(["run", str(folder), "-o", str(out), "--csv", "--plot", "--quiet"]) == 0
    dataset = stored(out)
    assert dataset["u"].dims == ("pair", "y", "x") and dataset.sizes["pair"] == 3
    assert dataset["done"].all() and dataset["valid"].all()
    np.testing.assert_allclose(dataset["u"].median(), SHIFT[0], atol=0.05)
    np.testing.assert_allclose(dataset["v"].median(), SHIFT[1], atol=0.05)
    assert dataset["x"].values[0] == 15.5 and "time" not in dataset.coords
    assert dataset.attrs["method"] == "ssd" and dataset.attrs["window"] == [32, 32, 32]
    assert dataset.attrs["pivkit_version"] and dataset["u"].attrs["units"] == "px per pair"

    table, units = read_csv(out / "vectors.csv")
    assert tuple(table) == ("pair", "x", "y", "u", "v", "valid", "replaced", "peak_ratio",
                            "no_signal", "masked", "u_uncertainty", "v_uncertainty")
    assert units["x"] == "px" and units["u"] == units["v_uncertainty"] == "px per pair"
    assert len(table["u"]) == dataset["u"].size and np.isnan(table["u_uncertainty"]).all()
    np.testing.assert_allclose(table["u"], dataset["u"].values.ravel(), atol=1e-6)
    np.testing.assert_array_equal(table["pair"], np.repeat([0, 1, 2], dataset["u"][0].size))
    assert (out / "mean_field.png").stat().st_size and (out / "pair_0000.png").stat().st_size

    # A glob pattern and a frame range give the same pairs as the folder.
    again = tmp_path / "again"
    pattern = str(folder / ("frame_*" + suffix))
    assert cli.main(["run", pattern, "-o", str(again), "--frames", "1:3", "--quiet"]) == 0
    np.testing.assert_array_equal(stored(again)["u"].values, dataset["u"].values[1:3])


def test_pairings(tmp_path):
    from pivkit import frame_pairs

    images = frames(5)
    folder = write_images(tmp_path / "images", images)
    consecutive = [(i, a, b) for i, a, b in frame_pairs(folder)]
    assert len(consecutive) == 4
    np.testing.assert_array_equal(consecutive[3][1], images[3])
    np.testing.assert_array_equal(consecutive[3][2], images[4])
    double = list(frame_pairs(sorted(folder.glob("*.png")), pairing="double"))
    assert [i for i, _, _ in double] == [0, 1]
    np.testing.assert_array_equal(double[1][1], images[2])
    assert [i for i, _, _ in frame_pairs(folder, frames=(1, 3))] == [1, 2]


def test_movie_with_two_dask_workers_matches_in_process(tmp_path):
    require_ffmpeg()
    movie = write_movie(tmp_path / "particles.mkv", frames(7))
    alone, spread = tmp_path / "alone", tmp_path / "spread"
    assert cli.main(["run", movie, "-o", str(alone), "--quiet"]) == 0
    assert cli.main(["run", movie, "-o", str(spread), "--workers", "2", "--quiet"]) == 0
    one, two = stored(alone), stored(spread)
    assert two["done"].all()
    # The same numbers bit for bit, whatever the threads per pair (BLAS's too).
    for name in _store.VARIABLES + _store.PER_PAIR:
        np.testing.assert_array_equal(two[name].values, one[name].values, err_msg=name)
    np.testing.assert_allclose(one["time"].values, np.arange(6) / 10.0)
    np.testing.assert_allclose(one["u"].median(), SHIFT[0], atol=0.05)


@pytest.mark.parametrize("kind", ["images", "movie"])
def test_pairs_side_by_side_store_what_one_at_a_time_stores(tmp_path, kind):
    if kind == "movie":
        require_ffmpeg()
        inputs = write_movie(tmp_path / "particles.mkv", frames(8, seed=5))
    else:
        inputs = str(write_images(tmp_path / "images", frames(8)))
    stores = {}
    # Several readers each decode their own run of consecutive pairs through their own
    # reader; a frame handed to the wrong pair would show in the fields.
    for at_once, readers in ((1, 1), (4, 3), (2, 7)):
        out = tmp_path / ("out%d_%d" % (at_once, readers))
        job = pivjob.Job([inputs], out)
        todo = job.open_store(resume=False)
        written = []
        _run_local.run_positions(job, todo, threads=1, pairs_at_once=at_once, readers=readers,
                                 on_pair=written.append)
        assert len(written) == len(todo) == 7
        stores[at_once, readers] = stored(out)
        assert stores[at_once, readers]["done"].all()
        for name in _store.VARIABLES:
            np.testing.assert_array_equal(stores[at_once, readers][name].values,
                                          stores[1, 1][name].values, err_msg=name)
    # The chunks, encoded and written by the store itself, read back through xarray as analysed.
    pair = pivjob.Job([inputs], tmp_path / "unused").source
    field = analyze(pair.frame(3), pair.frame(4), threads=1)
    for name in _store.VARIABLES:
        np.testing.assert_array_equal(stores[1, 1][name].values[3], getattr(field, name), err_msg=name)


@pytest.mark.parametrize("cores, count, asked, in_memory, chosen", [
    (15, 100, None, 1 << 30, (7, 2)),      # a long job: one pair per two cores
    (15, 3, None, 1 << 30, (3, 5)),        # a few pairs share the cores
    (15, 100, None, 2, (2, 7)),            # as many as memory holds, with the cores between them
    (15, 100, 4, 1 << 30, (3, 4)),         # --threads 4
    (15, 100, 32, 1 << 30, (1, 32)),
    (1, 100, None, 1 << 30, (1, 1)),
])
def test_pairs_side_by_side_share_cores_and_memory(monkeypatch, cores, count, asked, in_memory,
                                                    chosen):
    monkeypatch.setattr(_runner, "usable_cores", lambda: cores)
    monkeypatch.setattr(_runner, "_pairs_in_memory", lambda job: in_memory)
    assert _runner.pairs_side_by_side(None, count, asked) == chosen


@pytest.mark.parametrize("count, parts", [(100, 16), (10, 3), (3, 8), (7, 7), (1, 4), (0, 4)])
def test_runs_split_pairs_evenly_and_in_order(count, parts):
    pieces = _run_local.runs(list(range(count)), parts)
    assert sum(pieces, []) == list(range(count))
    assert len(pieces) == min(parts, count)
    assert not pieces or max(map(len, pieces)) - min(map(len, pieces)) <= 1


def test_a_worker_keeps_a_movie_open_until_the_file_changes(tmp_path):
    require_ffmpeg()
    from pivkit._sources import Source

    path = write_movie(tmp_path / "particles.mkv", frames(3))
    kept = _run_dask._kept_source(Source(path))
    assert _run_dask._kept_source(Source(path)) is kept
    write_movie(tmp_path / "particles.mkv", frames(4, seed=9))
    renewed = _run_dask._kept_source(Source(path))
    assert renewed is not kept and renewed.count == 4
    np.testing.assert_array_equal(renewed.frame(3), frames(4, seed=9)[3])


def test_sixteen_bit_movie_keeps_its_bits(tmp_path):
    require_ffmpeg()
    from pivkit._sources import Source

    images = frames(3, bits=16)
    source = Source(write_movie(tmp_path / "deep.mkv", images))
    if source.pixel_format != "gray16":
        pytest.skip("this reader hands out 8-bit frames only")
    np.testing.assert_array_equal(source.frame(2), images[2])


def test_interrupted_run_keeps_finished_pairs_and_resumes(tmp_path, monkeypatch):
    folder = write_images(tmp_path / "images", frames(7))
    out = tmp_path / "out"
    real_write = _run_local._write
    calls = []

    def write_then_interrupt(group, position, field):
        if len(calls) == 3:
            raise KeyboardInterrupt
        calls.append(position)
        real_write(group, position, field)

    monkeypatch.setattr(_run_local, "_write", write_then_interrupt)
    assert cli.main(["run", str(folder), "-o", str(out), "--quiet"]) == 130
    # Pairs analysed side by side finish in any order: done marks the ones written.
    assert np.flatnonzero(stored(out)["done"].values).tolist() == sorted(calls)
    assert len(calls) == 3
    monkeypatch.setattr(_run_local, "_write", real_write)
    assert cli.main(["run", str(folder), "-o", str(out), "--quiet"]) == 1    # no --resume
    assert cli.main(["run", str(folder), "-o", str(out), "--resume", "--quiet"]) == 0
    whole = tmp_path / "whole"
    assert cli.main(["run", str(folder), "-o", str(whole), "--quiet"]) == 0
    np.testing.assert_array_equal(stored(out)["u"].values, stored(whole)["u"].values)
    # Other settings on resume are refused rather than mixed into the store.
    assert cli.main(["run", str(folder), "-o", str(out), "--resume", "--step", "8"]) == 1


def pairs_done(store):
    """Pairs marked done in a store another process is writing (0 before it exists)."""
    import zarr
    try:
        return int(np.count_nonzero(zarr.open_group(str(store), mode="r")["done"][:]))
    except (OSError, KeyError, ValueError):
        return 0


def test_ctrl_c_on_the_command(tmp_path):
    folder = write_images(tmp_path / "images", frames(60, shape=(160, 160)))
    out = tmp_path / "out"
    process = subprocess.Popen([sys.executable, "-m", "pivkit", "run", str(folder), "-o", str(out),
                                "--quiet"], stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < deadline:
        # Some zarr releases write every chunk of "done" when the store is made:
        # count the pairs marked done, not the files.
        if pairs_done(out / "vectors.zarr") >= 2:
            break
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    _, error = process.communicate(timeout=60)
    if process.returncode == 0:
        pytest.skip("the run ended before the interrupt arrived")
    assert process.returncode == 130, error
    assert "Traceback" not in error and "--resume" in error
    finished = stored(out)["done"].values
    assert 0 < finished.sum() < len(finished)
    result = pivkit_command("run", folder, "-o", out, "--resume", "--quiet")
    assert result.returncode == 0, result.stderr
    assert stored(out)["done"].all()


@pytest.fixture
def inputs(tmp_path):
    """Folders and files, good and bad, for the bad-input table: name -> path."""
    images = write_images(tmp_path / "images", frames(2))
    odd = write_images(tmp_path / "odd", [frames(1)[0], frames(1, shape=(80, 128))[0]])
    (tmp_path / "broken.mkv").write_bytes(b"not a movie at all" * 100)
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    os.mkfifo(tmp_path / "fifo.mkv")
    paths = {name: tmp_path / name for name in ("nothing.mkv", "broken.mkv", "broken.png", "fifo.mkv",
                                                 "mask.png")}
    return dict(paths, images=images, odd=odd, first=images / "frame_000.png")


BAD_INPUTS = {                       # inputs, options, what the one line names
    "fifo": (["fifo.mkv"], [], "fifo.mkv"),       # a reader that opened it would wait for ever
    "missing file": (["nothing.mkv"], [], "nothing.mkv"),
    "unreadable movie": (["broken.mkv"], [], "broken.mkv"),
    "unreadable image": (["first", "broken.png"], [], "broken.png"),
    "different shapes": (["odd"], [], "different shapes"),
    "window larger than frame": (["images"], ["--window", "128"], "larger than"),
    "one frame only": (["first"], [], "no frame pairs"),
    "missing mask": (["images"], ["--mask", "mask.png"], "mask.png"),
    "bad window list": (["images"], ["--window", "32,x"], "window"),
}


def bad_command(inputs, case):
    """The pivkit run arguments of one BAD_INPUTS case, and the text its line must name."""
    names, options, named = BAD_INPUTS[case]
    out = inputs["images"].parent / "out"
    options = [str(inputs.get(option, option)) for option in options]
    return ["run", *(str(inputs[name]) for name in names), "-o", str(out), *options], out, named


def status_of(argv):
    """cli.main's exit status; argparse's errors end it by SystemExit."""
    try:
        return cli.main(argv)
    except SystemExit as stop:
        return stop.code


@pytest.mark.parametrize("case", [case for case in BAD_INPUTS if case != "fifo"])
def test_bad_input_ends_with_status_1_and_one_line(inputs, case, capsys):
    argv, out, named = bad_command(inputs, case)
    status = status_of(argv)
    lines = capsys.readouterr().err.splitlines()
    assert status == 1 and len(lines) == 1, lines
    assert lines[0].startswith("pivkit") and named in lines[0], lines
    assert not (out / "vectors.zarr").exists()


@pytest.mark.parametrize("case", ["missing file", "bad window list", "fifo"])
def test_bad_input_to_the_installed_command_ends_it_with_status_1(inputs, case):
    """The exit status of the process, and a fifo in a process that a timeout ends if it waits."""
    argv, out, named = bad_command(inputs, case)
    result = pivkit_command(*argv)
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and len(lines) == 1 and named in lines[0], result.stderr
    assert not (out / "vectors.zarr").exists()


def test_version_verbose_setting_and_missing_extras(tmp_path, capsys, monkeypatch):
    import patchscan

    with pytest.raises(SystemExit) as stop:
        cli.main(["--version"])
    assert stop.value.code == 0 and capsys.readouterr().out == "pivkit %s\n" % patchscan.__version__

    folder = write_images(tmp_path / "images", frames(2))
    assert cli.main(["run", str(folder), "-o", str(tmp_path / "out"), "--quiet", "--verbose"]) == 0
    setting = capsys.readouterr().err
    assert "instruction sets: %s\n" % " ".join(patchscan.kernel_info()["instruction_sets"]) in setting
    for (kind, dtype), entry in patchscan.kernel_info()["kernels"].items():
        assert any(line.split()[1:4] == [kind, dtype, entry["variant"]] and line.endswith(entry["why"])
                   for line in setting.splitlines()), (kind, dtype)

    # A feature whose extra is missing ends with one line naming the extra.
    monkeypatch.setitem(sys.modules, "distributed", None)
    command = ["run", str(folder), "-o", str(tmp_path / "again"), "--quiet", "--scheduler", "tcp://127.0.0.1:9"]
    assert cli.main(command) == 1
    message = capsys.readouterr().err
    assert message.count("\n") == 1 and "pip install 'patchscan[dask]'" in message
