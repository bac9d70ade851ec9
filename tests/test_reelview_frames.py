"""reelview frames as image analysis takes them: by number, in grey, 16-bit
grey and RGB, with their times; damaged movies; readers in pickles and
threads."""
import os
import pickle
import threading

import numpy as np
import pytest

import support
from reelview_movies import (HEIGHT, WIDTH, import_reelview_or_skip, random_frames, require_ffmpeg,
                             write_h264_with_gops, write_movie, write_samples, write_variable_rate, LOSSLESS)

reelview = import_reelview_or_skip()

NO_WINDOW = (-1, 0)
COUNT = 6


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(5)
    gray = rng.integers(0, 256, size=(COUNT, HEIGHT, WIDTH), dtype=np.uint8)
    gray16 = rng.integers(0, 65536, size=(COUNT, HEIGHT, WIDTH), dtype=np.uint16)
    gray16[0, 0, :3] = (57825, 65535, 0)  # the 8-bit path showed 57825 as 226
    rgb = rng.integers(0, 256, size=(COUNT, HEIGHT, WIDTH, 3), dtype=np.uint8)
    return {"gray": gray, "gray16": gray16, "rgb": rgb}


@pytest.fixture(scope="module")
def lossless(tmp_path_factory, samples):
    """Movies of known samples: ffv1 grey and 16-bit grey, qtrle rgb24."""
    require_ffmpeg()
    directory = tmp_path_factory.mktemp("formats")
    return {
        "gray": write_samples(directory / "gray.mkv", samples["gray"], "gray", ["-c:v", "ffv1", "-pix_fmt", "gray"]),
        "gray16": write_samples(directory / "gray16.mkv", samples["gray16"], "gray16le",
                                ["-c:v", "ffv1", "-pix_fmt", "gray16le"]),
        "rgb": write_samples(directory / "rgb.mov", samples["rgb"], "rgb24", ["-c:v", "qtrle", "-pix_fmt", "rgb24"]),
    }


def bgra_of_grey(v):
    return np.stack([v, v, v, np.full_like(v, 255)], axis=-1)


def luma_601(rgb):
    r, g, b = (rgb[..., c].astype(np.float64) for c in range(3))
    return 0.299 * r + 0.587 * g + 0.114 * b


# (movie, pixel format) -> the exact frame expected from the movie's samples;
# None where the rule is a rounding bound, checked separately.
EXACT = {
    ("gray", "gray"): lambda s: s,
    ("gray", "gray16"): lambda s: s.astype(np.uint16) * 257,
    ("gray", "bgra"): bgra_of_grey,
    ("gray", "rgb"): lambda s: bgra_of_grey(s)[..., :3],
    ("gray16", "gray16"): lambda s: s,
    ("gray16", "gray"): lambda s: (s >> 8).astype(np.uint8),
    ("rgb", "rgb"): lambda s: s,
    ("rgb", "bgra"): lambda s: np.concatenate([s[..., ::-1], np.full(s.shape[:-1] + (1,), 255, np.uint8)], -1),
}
SHAPES = {"bgra": ((HEIGHT, WIDTH, 4), np.uint8), "rgb": ((HEIGHT, WIDTH, 3), np.uint8),
          "gray": ((HEIGHT, WIDTH), np.uint8), "gray16": ((HEIGHT, WIDTH), np.uint16)}


@pytest.mark.parametrize("movie, pixel_format", sorted(EXACT))
def test_pixel_formats_give_the_known_frames(lossless, samples, movie, pixel_format):
    with reelview.create_reader(NO_WINDOW, lossless[movie]) as reader:
        frames = list(reader.frames(pixel_format))
    assert len(frames) == COUNT
    for n, frame in enumerate(frames):
        shape, dtype = SHAPES[pixel_format]
        assert frame.shape == shape and frame.dtype == dtype and frame.flags["C_CONTIGUOUS"]
        np.testing.assert_array_equal(frame, EXACT[movie, pixel_format](samples[movie][n]), err_msg=f"frame {n}")


def test_colour_movies_give_full_range_luma_as_grey(lossless, samples):
    expected = luma_601(samples["rgb"][2])
    with reelview.create_reader(NO_WINDOW, lossless["rgb"]) as reader:
        gray = reader.read_frame(2, "gray")
        gray16 = reader.read_frame(2, pixel_format="gray16")
    assert np.abs(gray - expected).max() <= 0.51
    assert np.abs(gray16 / 257.0 - expected).max() <= 1.0


def test_grey_of_limited_range_yuv_is_full_range(tmp_path):
    levels = np.array([0, 64, 128, 255], np.uint8)
    frames = np.repeat(levels, HEIGHT * WIDTH * 4).reshape(len(levels), HEIGHT, WIDTH, 4)
    path = write_movie(tmp_path / "levels.mkv", frames, ["-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"])
    with reelview.create_reader(NO_WINDOW, path) as reader:
        means = [reader.read_frame(k, "gray").mean() for k in range(len(levels))]
        deep = [reader.read_frame(k, "gray16").mean() / 257 for k in range(len(levels))]
    np.testing.assert_allclose(means, levels, atol=1.0)
    np.testing.assert_allclose(deep, levels, atol=1.0)


def test_sixteen_bit_movie_keeps_all_bits_where_read_bgra_keeps_eight(lossless, samples):
    with reelview.create_reader(NO_WINDOW, lossless["gray16"]) as reader:
        frame = reader.read("gray16")
        assert frame.max() == 65535 and frame[0, 0] == 57825
        reader.seek_frame(0)
        assert reader.read_bgra()[0, 0, 0] == 226


def test_read_bgra_and_read_agree_on_a_yuv_movie(tmp_path):
    path, _ = write_h264_with_gops(tmp_path / "gops.mp4", count=12)
    with reelview.create_reader(NO_WINDOW, path) as reader:
        drawn = reader.read_bgra()
        reader.seek_frame(0)
        np.testing.assert_array_equal(reader.read(), drawn)


@pytest.mark.parametrize("call", [
    lambda r: r.read("grey"), lambda r: r.read_frame(0, "BGRA"), lambda r: r.frames("rgba"),
])
def test_unknown_pixel_format(lossless, call):
    with reelview.create_reader(NO_WINDOW, lossless["gray"]) as reader:
        with pytest.raises(ValueError, match="pixel_format must be"):
            call(reader)


# Frames by number

@pytest.fixture(scope="module")
def gops(tmp_path_factory):
    require_ffmpeg()
    return write_h264_with_gops(tmp_path_factory.mktemp("gops") / "gops.mp4")[0]


def test_every_frame_by_number_equals_sequential_reading(gops):
    with reelview.create_reader(NO_WINDOW, gops) as reader:
        sequential = list(reader.frames("gray"))
        count = len(reader)
        assert count == reader.frame_count == len(sequential) == 40
        order = list(range(count))[::-1] + list(range(0, count, 5)) + list(range(count))
        for k in order:
            np.testing.assert_array_equal(reader.read_frame(k, "gray"), sequential[k], err_msg=f"frame {k}")
            reader.seek_frame(k)
            assert reader.position == k
            np.testing.assert_array_equal(reader.read("gray"), sequential[k], err_msg=f"seek to {k}")
            assert reader.position == k + 1


def test_indexing_counts_from_the_end_and_stops_there(gops):
    with reelview.create_reader(NO_WINDOW, gops) as reader:
        last = reader.read_frame(39)
        np.testing.assert_array_equal(reader[-1], last)
        np.testing.assert_array_equal(reader[39], last)
        assert reader[-40].shape == (HEIGHT, WIDTH, 4)
        reader.seek_frame(3)
        reader[20]
        assert reader.position == 3, "reading by number leaves the position alone"
        for bad in (40, -41, 10**12):
            with pytest.raises(IndexError):
                reader[bad]
            with pytest.raises(IndexError):
                reader.read_frame(bad, "gray")
        with pytest.raises(IndexError):
            reader.seek_frame(41)
        with pytest.raises(TypeError):
            reader[1.5]
        reader.seek_frame(40)
        assert reader.read() is None and reader.position == 40
        reader.seek_frame(-1)
        assert reader.position == 39


def test_frame_times_fps_and_duration(tmp_path):
    noise = random_frames(5)
    times_ms = [0, 100, 200, 350, 680]
    path = write_variable_rate(tmp_path / "vfr.mov", noise, times_ms, LOSSLESS["ffv1"][1])
    with reelview.create_reader(NO_WINDOW, path) as reader:
        times = reader.frame_times
        assert times.dtype == np.float64
        np.testing.assert_array_equal(times, np.array(times_ms) / 1000.0)
        assert reader.duration_seconds == 0.78
        assert reader.fps == 5 / 0.78
        np.testing.assert_array_equal(reader.read_frame(3), noise[3])


def test_pickled_reader_reopens_at_its_frame(lossless, samples):
    reader = reelview.create_reader(NO_WINDOW, lossless["gray"])
    reader.read()
    reader.read()
    copy = pickle.loads(pickle.dumps(reader))
    assert copy.path == reader.path and copy.position == 2 and copy.window_id is None
    np.testing.assert_array_equal(copy.read("gray"), samples["gray"][2])
    reader.seek_frame(COUNT)
    assert pickle.loads(pickle.dumps(reader)).read() is None
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        pickle.dumps(reader)


def test_threads_reading_one_reader_and_several_get_the_right_frames(lossless, samples):
    shared = reelview.create_reader(NO_WINDOW, lossless["gray16"])
    failures = []

    def work(seed):
        rng = np.random.default_rng(seed)
        own = reelview.create_reader(NO_WINDOW, lossless["gray"])
        for k in rng.integers(0, COUNT, size=30):
            if not np.array_equal(shared.read_frame(int(k), "gray16"), samples["gray16"][k]):
                failures.append(("shared", int(k)))
            if not np.array_equal(own[int(k)][..., 0], samples["gray"][k]):
                failures.append(("own", int(k)))
        own.close()

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    shared.close()
    assert failures == []


def test_other_python_threads_run_while_a_frame_decodes(tmp_path):
    # Large noise frames take milliseconds each to decode: were the lock held
    # meanwhile, the counting thread could not add a single tick.
    noise = np.random.default_rng(8).integers(0, 65536, size=(3, 1024, 1024), dtype=np.uint16)
    path = write_samples(tmp_path / "big.mkv", noise, "gray16le", ["-c:v", "ffv1", "-pix_fmt", "gray16le"])
    reader = reelview.create_reader(NO_WINDOW, path)
    try:
        for k in (2, 0, 1):
            frame, during = support.ticks_while(lambda: reader.read_frame(k, "gray16"))
            assert np.array_equal(frame, noise[k])
            assert during > 100, (k, during)
    finally:
        reader.close()


# Damaged movies

@pytest.fixture(scope="module", params=["mkv", "mp4"])
def intact(request, tmp_path_factory):
    """40 frames of H.264 with B-frames, in Matroska (which drops a packet
    cut short) and in MP4 with its index first (which hands it over), and
    the intact file's frames by their time."""
    extra = ["-movflags", "+faststart"] if request.param == "mp4" else []
    path, _ = write_h264_with_gops(tmp_path_factory.mktemp("intact") / f"gops.{request.param}", extra_args=extra)
    with reelview.create_reader(NO_WINDOW, path) as reader:
        return path, dict(zip(reader.frame_times, reader.frames("gray")))


def read_to_the_end(reader):
    """Every frame read in order, None for those that raise; each failing
    frame raises again when read again, and skip_frame steps past it."""
    frames = []
    while True:
        try:
            frame = reader.read("gray")
        except ValueError as error:
            with pytest.raises(ValueError) as again:
                reader.read("gray")
            assert str(again.value) == str(error)
            frames.append(None)
            reader.skip_frame()
            continue
        if frame is None:
            return frames
        frames.append(frame)


@pytest.mark.parametrize("keep", [0.6, 0.75, 0.85, 0.95])
def test_truncated_movie_reads_to_its_end_with_one_error_per_lost_frame(tmp_path, intact, keep):
    path, expected = intact
    data = open(path, "rb").read()
    cut = tmp_path / ("cut" + os.path.splitext(path)[1])
    cut.write_bytes(data[: int(len(data) * keep)])
    with reelview.create_reader(NO_WINDOW, str(cut)) as reader:
        count = len(reader)
        times = reader.frame_times
        assert 0 < count <= len(expected)
        frames = read_to_the_end(reader)
        assert len(frames) == count
        # Frames whose packets survived are the intact file's; the frames of a
        # packet cut short, or referring to one, fail, each with its number.
        good = [k for k, frame in enumerate(frames) if frame is not None]
        assert len(good) >= count - 4
        if path.endswith(".mp4"):
            assert len(good) < count, "MP4 hands over the packet cut short"
        for k in range(count):
            if frames[k] is not None:
                np.testing.assert_array_equal(frames[k], expected[times[k]], err_msg=f"frame {k}")
                np.testing.assert_array_equal(reader.read_frame(k, "gray"), expected[times[k]])
            else:
                with pytest.raises(ValueError, match=rf"movie '.*{cut.name}': frame {k} \(time \d+\) cannot be decoded"):
                    reader.read_frame(k, "gray")


def test_close_while_other_threads_read(lossless):
    for _ in range(10):
        reader = reelview.create_reader(NO_WINDOW, lossless["gray"])
        unexpected = []

        def work():
            try:
                for k in range(50):
                    reader.read_frame(k % COUNT, "gray")
                    reader.frame_count
            except ValueError as error:
                if "closed" not in str(error):
                    unexpected.append(error)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        reader.close()
        for thread in threads:
            thread.join()
        assert unexpected == []
