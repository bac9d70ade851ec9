"""reelview: movies read through the platform layer, compared with the
frames they were made from."""
import ctypes
import math
import os
import pickle
import random
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from reelview_movies import (HEIGHT, LOSSLESS, WIDTH, import_reelview_or_skip, random_frames, require_ffmpeg,
                             window_geometry, write_h264_with_gops, write_lossless, write_variable_rate)
from reelview_movies import xvfb  # noqa: F401 (a fixture)

reelview = import_reelview_or_skip()

NO_WINDOW = (-1, 0)


def read_all(reader):
    """Every remaining frame with the movie time it was drawn at."""
    frames = []
    while True:
        time = reader.current_time
        frame = reader.read_bgra()
        if frame is None:
            return frames
        frames.append((time, frame))


def read_at(reader, time):
    reader.seek(time)
    return reader.read_bgra()


@pytest.fixture(scope="module")
def noise():
    return random_frames(12)


@pytest.fixture(scope="module", params=sorted(LOSSLESS))
def lossless_movie(request, tmp_path_factory, noise):
    return write_lossless(str(tmp_path_factory.mktemp(request.param)), request.param, noise)


@pytest.fixture(scope="module")
def timed_movie(tmp_path_factory, noise):
    """10 frames of 100 units each in a time scale of 1000."""
    directory = str(tmp_path_factory.mktemp("timed"))
    return write_lossless(directory, "qtrle", noise[:10], timescale=1000)


@pytest.fixture(scope="module")
def h264_movie(tmp_path_factory):
    require_ffmpeg()
    return write_h264_with_gops(tmp_path_factory.mktemp("h264") / "bframes.mp4")[0]


# Reading lossless movies

def test_lossless_frames_round_trip_exactly(lossless_movie, noise):
    with reelview.create_reader(NO_WINDOW, lossless_movie) as reader:
        assert reader.size == (WIDTH, HEIGHT)
        assert (reader.width, reader.height) == (WIDTH, HEIGHT)
        assert reader.frame_count == len(noise)
        frames = [frame for _, frame in read_all(reader)]
    assert len(frames) == len(noise)
    for frame, expected in zip(frames, noise):
        assert frame.dtype == np.uint8 and frame.shape == (HEIGHT, WIDTH, 4)
        assert frame.flags["C_CONTIGUOUS"] and frame.flags["OWNDATA"]
        np.testing.assert_array_equal(frame, expected)


def test_iteration_gives_the_remaining_frames(lossless_movie, noise):
    reader = reelview.create_reader(NO_WINDOW, lossless_movie)
    reader.skip_frame()
    frames = list(reader)
    assert len(frames) == len(noise) - 1
    np.testing.assert_array_equal(frames[0], noise[1])
    np.testing.assert_array_equal(frames[-1], noise[-1])
    assert list(reader) == []
    reader.close()


def check_any_order_equals_sequential(path):
    with reelview.create_reader(NO_WINDOW, path) as reader:
        sequential = read_all(reader)
        order = list(range(len(sequential)))
        random.Random(7).shuffle(order)
        order += [len(sequential) - 1, 0, 0, len(sequential) // 2]
        for index in order:
            time, expected = sequential[index]
            frame = read_at(reader, time)
            assert frame.tobytes() == expected.tobytes(), f"frame {index} at time {time}"


def test_lossless_frames_in_any_order_equal_sequential_reading(lossless_movie):
    check_any_order_equals_sequential(lossless_movie)


def test_h264_frames_in_any_order_equal_sequential_reading(h264_movie):
    check_any_order_equals_sequential(h264_movie)


def test_h264_with_b_frames_has_exact_frame_times(h264_movie):
    with reelview.create_reader(NO_WINDOW, h264_movie) as reader:
        assert reader.time_scale == 2500
        times = [time for time, _ in read_all(reader)]
        assert times == [100 * n for n in range(40)]
        assert reader.duration == 4000
        assert reader.estimated_frame_count == 40
        assert reader.current_time == 4000


# Movie time

def test_ten_frames_of_100_units(timed_movie, noise):
    reader = reelview.create_reader(NO_WINDOW, timed_movie)
    assert reader.time_scale == 1000
    assert reader.duration == 1000
    assert reader.estimated_frame_count == 10
    assert reader.current_time == 0
    frame = reader.read_bgra()
    np.testing.assert_array_equal(frame, noise[0])
    assert reader.current_time == 100
    assert reader.skip_frame() == 300
    assert reader.current_time == 200
    np.testing.assert_array_equal(reader.read_bgra(), noise[2])
    reader.close()


def test_time_and_position_read_while_another_thread_reads_frames(timed_movie):
    # The reading thread moves the time under the reader's mutex; the getters
    # read it under the same mutex, so every value seen is one a frame left.
    import threading
    reader = reelview.create_reader(NO_WINDOW, timed_movie)
    seen = []
    done = threading.Event()

    def read_frames():
        for _ in range(20):
            reader.seek(0)
            while reader.read_bgra() is not None:
                pass
        done.set()

    worker = threading.Thread(target=read_frames)
    worker.start()
    while not done.is_set():
        seen.append((reader.current_time, reader.position))
    worker.join()
    reader.close()
    assert all(time in range(0, 1001, 100) and position in range(11) for time, position in seen)
    with pytest.raises(ValueError, match="closed"):
        reader.position


def test_after_the_last_frame_time_rests_at_the_duration(timed_movie):
    reader = reelview.create_reader(NO_WINDOW, timed_movie)
    reader.seek(900)
    assert reader.read_bgra() is not None
    assert reader.current_time == 1000
    assert reader.read_bgra() is None
    assert reader.skip_frame() == 1000
    assert reader.current_time == 1000
    reader.seek(0)
    assert reader.read_bgra() is not None


def test_variable_frame_rate_and_estimate_rounding_down(tmp_path, noise):
    times = [0, 100, 200, 350, 680]
    path = write_variable_rate(tmp_path / "vfr.mov", noise[:5], times, LOSSLESS["ffv1"][1])
    with reelview.create_reader(NO_WINDOW, path) as reader:
        read = read_all(reader)
        assert [time for time, _ in read] == times
        for (_, frame), expected in zip(read, noise):
            np.testing.assert_array_equal(frame, expected)
        # The last frame lasts 100: 780 / 100 rounds down to 7, not to 8.
        assert reader.duration == 780
        assert reader.estimated_frame_count == 7
        # A time inside a frame shows that frame.
        np.testing.assert_array_equal(read_at(reader, 500), noise[3])


@pytest.mark.parametrize("time", [-1, 10**6])
def test_seek_outside_the_movie_is_refused(timed_movie, time):
    with reelview.create_reader(NO_WINDOW, timed_movie) as reader:
        with pytest.raises(ValueError, match="outside the movie"):
            reader.seek(time)
        assert reader.current_time == 0


# The reader object

def test_close_is_idempotent_and_closed_reader_refuses_work(timed_movie):
    reader = reelview.create_reader(NO_WINDOW, timed_movie)
    assert not reader.closed
    reader.close()
    reader.close()
    assert reader.closed
    for operation in (reader.read_bgra, reader.skip_frame, lambda: reader.duration, lambda: iter(reader),
                      lambda: reader.capsule):
        with pytest.raises(ValueError, match="closed"):
            operation()
    with reelview.create_reader(NO_WINDOW, timed_movie) as reader:
        assert reader.path == timed_movie
    assert reader.closed


def test_capsule_gives_the_native_reader(timed_movie):
    reader = reelview.create_reader(NO_WINDOW, timed_movie)
    capsule = reader.capsule
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert get_pointer(capsule, b"reelview.ZMovieReader") == get_pointer(reader.capsule, b"reelview.ZMovieReader")
    assert get_pointer(capsule, b"reelview.ZMovieReader") != 0
    # The capsule keeps the reader object alive.
    before = sys.getrefcount(reader)
    del capsule
    assert sys.getrefcount(reader) == before - 1


# Arguments

@pytest.mark.parametrize("args", [
    ((100, 50, 7), "movie.mov"),
    (100, "movie.mov"),
    ((100, 50), None),
    (("a", 50), "movie.mov"),
    ((100, 50),),
    (),
])
def test_parse_errors(args):
    with pytest.raises(Exception) as caught:
        reelview.create_reader(*args)
    assert str(caught.value) == "Unable to parse arguments to create_reader!"
    error_class = type(caught.value)
    assert (error_class.__name__, error_class.__module__, error_class.__bases__) == (
        "TypeError", "exceptions", (Exception,))
    assert not isinstance(caught.value, TypeError)


@pytest.mark.parametrize("position", [(40000, 0), (0, -32769.0), (math.nan, 0), (0, math.inf), (32768, 0)])
def test_positions_outside_16_bits_are_refused(timed_movie, position):
    with pytest.raises(Exception, match="outside the signed 16-bit") as caught:
        reelview.create_reader(position, timed_movie)
    assert type(caught.value).__module__ == "exceptions"


@pytest.mark.parametrize("position", [(32767, 0), (0, 32740), (32704.5, 0)])
def test_windows_reaching_past_16_bits_are_refused(timed_movie, position, monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    with pytest.raises(Exception, match="window of 64x48 at .* outside the signed 16-bit") as caught:
        reelview.create_reader(position, timed_movie)
    assert type(caught.value).__module__ == "exceptions"


@pytest.mark.parametrize("position", [(-1, 0), (-1.9, 300), (-1, 32767.9), (-1, -32768.9), [-1.0, 5]])
def test_horizontal_minus_one_makes_no_window(timed_movie, position, monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    with reelview.create_reader(position, timed_movie) as reader:
        assert reader.window_id is None


# Files that are not movies

@pytest.fixture
def bad_files(tmp_path, timed_movie):
    text = tmp_path / "notes.mov"
    text.write_text("this is not a movie\n" * 100)
    empty = tmp_path / "empty.mp4"
    empty.write_bytes(b"")
    head = tmp_path / "head.mov"
    head.write_bytes(open(timed_movie, "rb").read()[:300])
    return {"text": str(text), "empty": str(empty), "head": str(head), "directory": str(tmp_path)}


def test_missing_file(tmp_path):
    path = str(tmp_path / "no such movie.mov")
    with pytest.raises(FileNotFoundError) as caught:
        reelview.create_reader(NO_WINDOW, path)
    assert caught.value.filename == path


def test_directory(bad_files):
    with pytest.raises(IsADirectoryError) as caught:
        reelview.create_reader(NO_WINDOW, bad_files["directory"])
    assert caught.value.filename == bad_files["directory"]


@pytest.mark.parametrize("kind", ["text", "empty", "head"])
def test_not_a_movie(bad_files, kind):
    with pytest.raises(ValueError, match="cannot read movie") as caught:
        reelview.create_reader(NO_WINDOW, bad_files[kind])
    assert bad_files[kind] in str(caught.value)


def test_no_video_stream(tmp_path):
    require_ffmpeg()
    path = str(tmp_path / "tone.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=0.2", path],
                   check=True)
    with pytest.raises(ValueError, match="no video stream") as caught:
        reelview.create_reader(NO_WINDOW, path)
    assert path in str(caught.value)


def test_unreadable_file(timed_movie, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "locked.mov"
    shutil.copy(timed_movie, path)
    path.chmod(0)
    with pytest.raises(PermissionError):
        reelview.create_reader(NO_WINDOW, str(path))


@pytest.mark.parametrize("keep", [0.3, 0.6, 0.9])
def test_truncated_movie_gives_its_intact_frames_then_an_error_or_the_end(tmp_path, noise, keep):
    data = open(write_lossless(str(tmp_path), "ffv1", noise), "rb").read()
    path = tmp_path / "cut.mkv"
    path.write_bytes(data[: int(len(data) * keep)])
    try:
        reader = reelview.create_reader(NO_WINDOW, str(path))
    except ValueError as error:
        assert str(path) in str(error)
        return
    frames = []
    with reader:
        try:
            frames.extend(reader)
        except ValueError as error:
            assert str(path) in str(error)
    assert 0 < len(frames) < len(noise)
    for frame, expected in zip(frames[:-1], noise):
        np.testing.assert_array_equal(frame, expected)


def test_corrupt_frame_data_does_not_crash(tmp_path, noise):
    data = bytearray(open(write_lossless(str(tmp_path), "png", noise), "rb").read())
    rng = np.random.default_rng(1)
    for offset in rng.integers(len(data) // 4, len(data) * 3 // 4, size=200):
        data[offset] ^= 0x5A
    path = tmp_path / "damaged.mov"
    path.write_bytes(bytes(data))
    try:
        with reelview.create_reader(NO_WINDOW, str(path)) as reader:
            for _ in range(len(noise) + 1):
                try:
                    if reader.read_bgra() is None:
                        break
                except ValueError as error:
                    assert str(path) in str(error)
                    reader.skip_frame()
    except ValueError as error:
        assert str(path) in str(error)


# Windows

@pytest.fixture
def display(xvfb, monkeypatch):
    monkeypatch.setenv("DISPLAY", xvfb)
    return xvfb


@pytest.mark.parametrize("position, corner", [((100, 50), (100, 50)), ((-0.5, 0), (0, 0)),
                                              ((10.9, -20.7), (10, -20))])
def test_window_content_area_has_the_movie_size_at_the_position(timed_movie, display, position, corner):
    reader = reelview.create_reader(position, timed_movie)
    window_id = reader.window_id
    assert window_id is not None
    assert window_geometry(window_id, display) == (*corner, WIDTH, HEIGHT, "IsViewable")
    assert reader.read_bgra() is not None
    reader.close()
    assert window_geometry(window_id, display) is None


def test_released_reader_destroys_its_window(timed_movie, display):
    reader = reelview.create_reader((5, 5), timed_movie)
    window_id = reader.window_id
    del reader
    assert window_geometry(window_id, display) is None


def test_a_pickled_reader_opens_a_window_of_its_own_at_the_same_place(timed_movie, display):
    reader = reelview.create_reader((30, 40), timed_movie)
    reader.read_bgra()
    copy = pickle.loads(pickle.dumps(reader))
    assert copy.window_id != reader.window_id and copy.position == 1
    assert window_geometry(copy.window_id, display) == (30, 40, WIDTH, HEIGHT, "IsViewable")
    copy.close()
    reader.close()


@pytest.mark.parametrize("value", [None, ":987"])
def test_no_display_is_a_clear_error(timed_movie, monkeypatch, value):
    if value is None:
        monkeypatch.delenv("DISPLAY", raising=False)
    else:
        monkeypatch.setenv("DISPLAY", value)
    with pytest.raises(OSError, match="cannot open X display"):
        reelview.create_reader((100, 50), timed_movie)


# The native interface

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def native_check(tmp_path_factory):
    """tests/reelview_native_check.cpp built with the reader and platform sources."""
    compiler = shutil.which("c++") or shutil.which("g++")
    sources = [os.path.join(ROOT, "tests", "reelview_native_check.cpp"),
               os.path.join(ROOT, "reelview", "ZMovieReader.cpp")]
    platform = os.path.join(ROOT, "reelview", "platform")
    if compiler is None or shutil.which("pkg-config") is None or not os.path.isdir(platform):
        pytest.skip("needs a C++ compiler, pkg-config and the reelview sources")
    sources += [os.path.join(platform, name) for name in sorted(os.listdir(platform)) if name.endswith(".cpp")]
    packages = ["libavformat", "libavcodec", "libswscale", "libavutil", "x11"]
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], capture_output=True, text=True,
                           check=True).stdout.split()
    program = str(tmp_path_factory.mktemp("native") / "reelview_native_check")
    subprocess.run([compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-O1", "-o", program,
                    "-I" + os.path.join(ROOT, "reelview"), *sources, *flags], check=True)
    return program


def run_native_check(program, movie, pixels, *position):
    result = subprocess.run([program, movie, str(pixels), *map(str, position)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return {line.split()[0]: [int(v) for v in line.split()[1:]] for line in result.stdout.splitlines()}


def test_native_reader_without_a_window(native_check, timed_movie, noise, tmp_path, monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    pixels = tmp_path / "frame.bgra"
    seen = run_native_check(native_check, timed_movie, pixels)
    assert seen["status"] == [0, 0]
    assert seen["window"] == [0]
    assert seen["estimate"] == [10]
    # No window, so no recorded box: the world takes the movie's own box.
    assert seen["world"] == [0, 0, HEIGHT, WIDTH, 32, WIDTH * 4]
    assert seen["draw"] == [100, 100, 0]
    assert seen["skip"] == [300, 200]
    np.testing.assert_array_equal(np.fromfile(pixels, np.uint8).reshape(HEIGHT, WIDTH, 4), noise[0])
    assert seen["nopath"][1] == 1 and seen["nopath"][0] < 0


def test_native_reader_with_a_window(native_check, timed_movie, noise, tmp_path, display):
    pixels = tmp_path / "frame.bgra"
    seen = run_native_check(native_check, timed_movie, pixels, 100, 50)
    assert seen["status"] == [0, 0]
    assert seen["window"] == [1]
    assert seen["world"] == [0, 0, HEIGHT, WIDTH, 32, WIDTH * 4]
    assert seen["draw"] == [100, 100, 0]
    np.testing.assert_array_equal(np.fromfile(pixels, np.uint8).reshape(HEIGHT, WIDTH, 4), noise[0])


# The movie utility functions

def test_utility_without_a_path_reports_no_movie():
    library = ctypes.CDLL(reelview.__file__)
    movie = ctypes.c_void_p(12345)
    open_info = ctypes.create_string_buffer(256)
    library.QTUSimpleGetMovie.restype = ctypes.c_int16  # OSErr: the upper bits of the register are not part of it
    status = library.QTUSimpleGetMovie(ctypes.byref(movie), open_info)
    assert status < 0
    assert movie.value is None


def test_host_definitions_of_the_utilities_win(tmp_path, timed_movie):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build a host library")
    source = tmp_path / "host.c"
    # A host whose frames all start at 0: the estimate's divisor is 0.
    source.write_text("int ZGetMovieNextInterestingTime(void* movie, int time) { return 0; }\n")
    library = tmp_path / "libhost.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    script = textwrap.dedent(f"""
        import reelview
        reader = reelview.create_reader((-1, 0), {timed_movie!r})
        print(reader.estimated_frame_count, reader.skip_frame(), reader.current_time)
    """)
    # Libraries already preloaded (a sanitizer runtime) stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    environment = dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "0", "0"]
