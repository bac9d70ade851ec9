"""pivkit run against hostile input, damaged stores and movies, and frames that cannot be analysed."""

import fcntl
import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

import imageio.v3 as iio

from pivkit import analyze, _cli as cli
from pivkit._synthetic import particle_frames
from pivkit_helpers import read_csv, read_store, uniform
from reelview_movies import require_ffmpeg


def frames(count, shape=(96, 128), seed=2):
    return particle_frames(shape, count, uniform(1.5, -0.75), seed=seed)


def write_images(folder, images, suffix=".png"):
    folder.mkdir(exist_ok=True)
    for k, image in enumerate(images):
        iio.imwrite(folder / ("frame_%03d%s" % (k, suffix)), image)
    return folder


def snapshot(out):
    """Every file of the store OUT/vectors.zarr with the digest of its content."""
    folder = out / "vectors.zarr"
    return {os.path.relpath(os.path.join(top, name), folder):
            hashlib.sha1(open(os.path.join(top, name), "rb").read()).hexdigest()
            for top, _, names in os.walk(folder) for name in names}


def run(capsys, *args):
    """cli.main on these arguments: (status, lines on standard error)."""
    status = cli.main(["run", *map(str, args), "--quiet"])
    return status, capsys.readouterr().err.strip().splitlines()


@pytest.fixture
def made(tmp_path, capsys):
    """Four frames, a mask, and a finished store of the three pairs with that mask."""
    images = write_images(tmp_path / "images", frames(4))
    mask = np.zeros((96, 128), np.uint8)
    mask[:, :20] = 255
    iio.imwrite(tmp_path / "mask.png", mask)
    out = tmp_path / "out"
    assert run(capsys, images, "-o", out, "--mask", tmp_path / "mask.png") == (0, [])
    return images, tmp_path / "mask.png", out


def test_hostile_input_ends_with_one_line_and_leaves_the_store_alone(made, tmp_path, capsys,
                                                                   monkeypatch):
    images, mask, out = made
    (tmp_path / "notimage.png").write_text("not an image\nat all\n")
    other_mask = tmp_path / "other" / "mask.png"
    other_mask.parent.mkdir()
    changed = np.array(iio.imread(mask))
    changed[0, 30] = 255
    iio.imwrite(other_mask, changed)
    fresh = tmp_path / "fresh"
    cases = {
        "search wider than the frames": ([images, "-o", fresh, "--search", "1000"], "--search 1000"),
        "mask that is no image": ([images, "-o", fresh, "--mask", tmp_path / "notimage.png"],
                                  "notimage.png"),
        "existing store": ([images, "-o", out, "--mask", mask], "--resume"),
        "other settings": ([images, "-o", out, "--mask", mask, "--resume", "--step", "8"],
                           "another step (16, not 8)"),
        "no mask now": ([images, "-o", out, "--resume"], "another mask"),
        "another mask, same settings": ([images, "-o", out, "--mask", other_mask, "--resume"],
                                        "another mask"),
        "other pairs": ([images, "-o", out, "--mask", mask, "--resume", "--frames", "0:2"],
                        "other pairs"),
        "other images": ([sorted(images.glob("*.png"))[1], *sorted(images.glob("*.png"))[:1],
                          "-o", out, "--mask", mask, "--resume"], "another source"),
        "unreachable scheduler": ([images, "-o", fresh, "--scheduler", "tcp://127.0.0.1:9"],
                                  "cannot reach"),
    }
    before = snapshot(out)
    for case, (args, named) in cases.items():
        status, lines = run(capsys, *args)
        assert status == 1 and len(lines) == 1, (case, lines)
        assert lines[0].startswith("pivkit: error: ") and named in lines[0], (case, lines)
        assert snapshot(out) == before, case
        assert not fresh.exists(), case

    # The same source spelled another way continues the store.
    monkeypatch.chdir(tmp_path)
    assert run(capsys, "./images/../images", "-o", out, "--mask", "mask.png", "--resume") == (0, [])
    assert snapshot(out) == before
    # Pair numbers from the end.
    assert run(capsys, images, "-o", "last", "--frames", "-2:") == (0, [])
    assert read_store(tmp_path / "last")["done"].tolist() == [True, True]


def test_a_store_owned_by_another_run_is_refused(made, capsys):
    images, mask, out = made
    before = snapshot(out)
    with open(out / "vectors.zarr.lock", "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        status, lines = run(capsys, images, "-o", out, "--mask", mask, "--resume")
    assert status == 1 and len(lines) == 1 and "in use by another pivkit run" in lines[0], lines
    assert snapshot(out) == before
    assert run(capsys, images, "-o", out, "--mask", mask, "--resume") == (0, [])


def test_resume_redoes_pairs_whose_chunks_were_damaged(made, capsys):
    images, mask, out = made
    whole = read_store(out)
    store = out / "vectors.zarr"
    (store / "u" / "0.0.0").write_bytes(b"")           # emptied
    (store / "done" / "1").write_bytes(b"")            # the flag itself emptied
    (store / "valid" / "2.0.0").unlink()               # gone: reads as the fill value
    (store / "v" / "2.0.0").unlink()
    os.mkfifo(store / "v" / "2.0.0")                   # a FIFO: never read (it would block)
    status, lines = run(capsys, images, "-o", out, "--mask", mask, "--resume")
    assert status == 0 and len(lines) == 1, lines
    assert "3 finished pairs" in lines[0] and "pairs 0, 1, 2" in lines[0], lines
    again = read_store(out)
    for name, values in whole.items():
        np.testing.assert_array_equal(again[name], values, err_msg=name)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_analyze_refuses_non_finite_pixels_naming_frame_and_place(bad):
    frame_a, frame_b = (f.astype(np.float32) for f in frames(2))
    frame_b[40, 7] = bad
    frame_b[50, 3] = bad
    with pytest.raises(ValueError, match=r"frame_b has a non-finite pixel \(%s at row 40, "
                                         r"column 7; 2 in all\)" % bad):
        analyze(frame_a, frame_b)


def test_pairs_that_cannot_be_analysed_fail_and_the_job_goes_on(tmp_path, capsys):
    images = [f.astype(np.float32) for f in frames(5)]
    images[2][10, 20] = np.nan
    folder = write_images(tmp_path / "images", images, ".tiff")
    out = tmp_path / "out"
    status, lines = run(capsys, folder, "-o", out, "--csv")
    assert status == cli.PAIRS_FAILED, lines
    assert [line.split(":")[1].strip() for line in lines[:2]] == ["failed", "failed"]
    assert "pair 1 (frames 1 and 2)" in lines[0] and "pair 2 (frames 2 and 3)" in lines[1]
    assert "frame_002.tiff: has a non-finite pixel (nan at row 10, column 20" in lines[0]
    assert "2 of 4 pairs failed" in lines[2] and len(lines) == 3
    store = read_store(out)
    assert store["failed"].tolist() == [False, True, True, False]
    assert store["done"].tolist() == [True, False, False, True]
    assert np.isnan(store["u"][1:3]).all() and not store["valid"][1:3].any()
    assert np.isfinite(store["u"][[0, 3]]).all()
    assert len(read_csv(out / "vectors.csv")[0]["u"]) == 2 * store["u"][0].size

    # Once the frame is mended, --resume does the failed pairs and only them.
    images[2][10, 20] = 0.0
    iio.imwrite(folder / "frame_002.tiff", images[2])
    assert run(capsys, folder, "-o", out, "--resume") == (0, [])
    mended = read_store(out)
    assert mended["done"].all() and not mended["failed"].any()
    np.testing.assert_array_equal(mended["u"][[0, 3]], store["u"][[0, 3]])


def damaged_movie(path, count=25, key_every=6, damaged_key=2):
    """H.264 frames with a key frame every `key_every`, the `damaged_key`-th key frame's
    packet overwritten in the middle; returns the path."""
    images = frames(count)
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray",
               "-s", "128x96", "-r", "10", "-i", "-", "-c:v", "libx264", "-x264-params",
               "keyint=%d:min-keyint=%d:scenecut=0:bframes=0" % (key_every, key_every),
               "-pix_fmt", "yuv420p", str(path)]
    subprocess.run(command, input=b"".join(f.tobytes() for f in images), check=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "packet=pos,size,flags", "-of", "compact=p=0", str(path)],
                           capture_output=True, text=True, check=True).stdout.split()
    packets = [dict(field.split("=") for field in line.split("|")) for line in probe]
    key = [packet for packet in packets if packet["flags"].startswith("K")][damaged_key]
    size, position = int(key["size"]), int(key["pos"])
    data = bytearray(path.read_bytes())
    for k in range(position + size // 3, position + 2 * size // 3):
        data[k] ^= 0x5A
    path.write_bytes(bytes(data))
    return path


def test_a_damaged_movie_finishes_its_good_pairs(tmp_path, capsys):
    require_ffmpeg()
    import reelview

    movie = damaged_movie(tmp_path / "damaged.mkv")
    with reelview.create_reader((-1, 0), str(movie)) as reader:
        bad = set()
        for k in range(len(reader)):
            try:
                reader.read_frame(k, "gray")
            except ValueError:
                bad.add(k)
    with reelview.create_reader((-1, 0), str(movie)) as reader:
        in_order = set()
        for k in range(len(reader)):
            try:
                reader.read("gray")
            except ValueError:
                in_order.add(k)
                reader.skip_frame()
    assert bad and bad == in_order, (bad, in_order)

    out = tmp_path / "out"
    status, lines = run(capsys, movie, "-o", out)
    store = read_store(out)
    expected = [a in bad or a + 1 in bad for a in range(len(store["done"]))]
    assert status == cli.PAIRS_FAILED and store["failed"].tolist() == expected, lines
    assert (store["done"] == ~store["failed"]).all() and store["done"][-1]
    # The codec said first (lossy), then the first failure.
    assert "a lossy codec" in lines[0] and "cannot decode frame %d" % min(bad) in lines[1], lines


def test_tasks_stop_writing_once_their_run_no_longer_owns_the_store(made):
    from pivkit._run_local import run_positions
    from pivkit._store import StoreLost
    from pivkit._job import Job

    images, mask, out = made
    job = Job([images], out, mask=mask)
    lock = job.lock()
    try:
        assert run_positions(job, [0], owner=lock.token) == []
    finally:
        lock.release()
    before = snapshot(out)
    for token in (lock.token, "a run that never was"):
        for at_once in (1, 3):      # raised in a pair's own thread, it ends the run all the same
            with pytest.raises(StoreLost):
                run_positions(job, [1, 2], owner=token, pairs_at_once=at_once)
    assert snapshot(out) == before


def test_a_movie_cut_short_says_so_and_its_pairs_are_done(tmp_path, capsys):
    require_ffmpeg()
    from pivkit._synthetic import write_movie

    data = open(write_movie(tmp_path / "whole.mkv", frames(12)), "rb").read()
    cut = tmp_path / "cut.mkv"
    cut.write_bytes(data[:len(data) * 6 // 10])
    status, lines = run(capsys, cut, "-o", tmp_path / "out")
    assert status == 0 and len(lines) == 1, lines
    assert "movie '%s' is cut short: its " % cut in lines[0] and "the file says 1.200 s" in lines[0]
    done = read_store(tmp_path / "out")["done"]
    assert done.all() and 0 < len(done) < 11
