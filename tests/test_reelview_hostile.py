"""reelview against hostile input and a hostile environment: names that
look like protocols, files that open other files, special files, paths of
every type, capsules after close, X servers that go away."""
import ctypes
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from reelview_movies import import_reelview_or_skip, random_frames, write_lossless
from reelview_movies import xvfb  # noqa: F401 (a fixture)

reelview = import_reelview_or_skip()

NO_WINDOW = (-1, 0)
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def noise():
    return random_frames(4)


@pytest.fixture(scope="module")
def movie(tmp_path_factory, noise):
    return write_lossless(str(tmp_path_factory.mktemp("movie")), "ffv1", noise)


@pytest.fixture
def listener():
    """A loopback TCP port that notices any connection."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    yield server
    server.close()


def connected(server):
    return bool(select.select([server], [], [], 0.05)[0])


def read_all(path):
    with reelview.create_reader(NO_WINDOW, path) as reader:
        return np.stack(list(reader))


PROTOCOL_NAMES = ["pipe:0", "pipe:1", "tcp://127.0.0.1:{port}", "tcp:/127.0.0.1:{port}", "concat:m.mkv|m.mkv",
                  "data:,x", "subfile,,start,0,end,0,,:m.mkv", "file:m.mkv", "http://127.0.0.1:{port}/m.mkv"]


@pytest.mark.parametrize("name", PROTOCOL_NAMES)
@pytest.mark.parametrize("present", [True, False], ids=["saved-under-the-name", "no-such-file"])
def test_names_that_look_like_protocols_are_local_files(tmp_path, monkeypatch, movie, noise, listener, name,
                                                        present):
    monkeypatch.chdir(tmp_path)
    shutil.copy(movie, "m.mkv")
    name = name.format(port=listener.getsockname()[1])
    if present:
        os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
        shutil.copy(movie, name)
        np.testing.assert_array_equal(read_all(name), noise)
    else:
        with pytest.raises(FileNotFoundError) as caught:
            reelview.create_reader(NO_WINDOW, name)
        assert caught.value.filename == name
    assert not connected(listener)


def test_an_empty_file_named_pipe_0_does_not_read_standard_input(tmp_path, movie):
    (tmp_path / "pipe:0").write_bytes(b"")
    script = "import reelview; reelview.create_reader((-1, 0), 'pipe:0')"
    with open(movie, "rb") as stdin:
        result = subprocess.run([sys.executable, "-c", script], stdin=stdin, cwd=tmp_path, capture_output=True,
                                text=True, timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert "ValueError: cannot read movie 'pipe:0'" in result.stderr


@pytest.fixture
def lists(tmp_path, monkeypatch, movie, listener):
    """Files that name other files: concatenation lists and a playlist, of
    the movie twice and of the movie and a loopback address."""
    monkeypatch.chdir(tmp_path)
    shutil.copy(movie, "m.mkv")
    address = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
    pathlib.Path("twice.ffconcat").write_text("ffconcat version 1.0\nfile m.mkv\nfile m.mkv\n")
    pathlib.Path("address.ffconcat").write_text(f"ffconcat version 1.0\nfile m.mkv\nfile {address}\n")
    pathlib.Path("list.m3u8").write_text("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nm.mkv\n"
                                         f"#EXTINF:1,\n{address}\n#EXT-X-ENDLIST\n")
    return ["twice.ffconcat", "address.ffconcat", "list.m3u8"]


def test_files_that_open_other_files_are_refused(lists, listener):
    for name in lists:
        with pytest.raises(ValueError, match=rf"cannot read movie '{name}': a \w+ file opens further files by name; "
                                             r"allow_other_files=True reads it"):
            reelview.create_reader(NO_WINDOW, name)
    assert not connected(listener)


def test_allowed_lists_reach_local_files_only(lists, listener, noise):
    frames = read_all_allowed("twice.ffconcat")
    np.testing.assert_array_equal(frames, np.concatenate([noise, noise]))
    for name in lists[1:]:
        try:
            read_all_allowed(name)
        except ValueError:
            pass  # the address is refused; a playlist of Matroska segments is nothing FFmpeg reads
    assert not connected(listener)


def read_all_allowed(path):
    with reelview.create_reader(NO_WINDOW, path, allow_other_files=True) as reader:
        return np.stack(list(reader))


SPECIAL_FILES = {
    "fifo": ("a FIFO", lambda directory: os.mkfifo(directory / "movie.mkv") or directory / "movie.mkv"),
    "zero": ("a character device", lambda directory: "/dev/zero"),
    "socket": ("a socket", lambda directory: bind_unix_socket(directory / "movie.sock")),
}


def bind_unix_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return path


@pytest.mark.parametrize("kind", sorted(SPECIAL_FILES))
def test_special_files_are_refused_before_anything_blocks(tmp_path, kind):
    description, make = SPECIAL_FILES[kind]
    path = str(make(tmp_path))
    # In a child process, so that a hang fails by the timeout instead of
    # stopping the suite.
    script = textwrap.dedent(f"""
        import reelview
        try:
            reelview.create_reader((-1, 0), {path!r})
        except OSError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.stdout.strip() == f"cannot read movie '{path}': not a regular file ({description})", result.stderr


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


PATH_TYPES = {
    "str": lambda p: p,
    "bytes": os.fsencode,
    "pathlib": pathlib.Path,
    "pathlike-str": PathLike,
    "pathlike-bytes": lambda p: PathLike(os.fsencode(p)),
}


@pytest.mark.parametrize("kind", sorted(PATH_TYPES))
def test_paths_of_every_type_open_and_are_named_in_errors(tmp_path, movie, noise, kind):
    as_path = PATH_TYPES[kind]
    np.testing.assert_array_equal(read_all(as_path(movie)), noise)
    missing = as_path(str(tmp_path / "missing.mkv"))
    with pytest.raises(FileNotFoundError) as caught:
        reelview.create_reader(NO_WINDOW, missing)
    assert caught.value.filename is missing
    text = tmp_path / "notes.mkv"
    text.write_text("not a movie\n" * 50)
    with pytest.raises(ValueError, match=f"cannot read movie '{text}'"):
        reelview.create_reader(NO_WINDOW, as_path(str(text)))
    with reelview.create_reader(NO_WINDOW, as_path(movie)) as reader:
        assert reader.path == as_path(movie) if kind in ("str", "bytes", "pathlib") else reader.path is not None


def test_file_names_that_are_not_utf8(tmp_path, movie, noise):
    directory = os.fsencode(tmp_path) + b"/d\xe9j\xe0"
    os.mkdir(directory)
    name = directory + b"/film\xff.mkv"
    shutil.copy(movie, name)
    np.testing.assert_array_equal(read_all(name), noise)
    np.testing.assert_array_equal(read_all(os.fsdecode(name)), noise)
    bad = directory + b"/bad\xff.mkv"
    with open(bad, "wb") as out:
        out.write(b"\0" * 1000)
    with pytest.raises(ValueError, match=r"cannot read movie '.*/d\\xe9j\\xe0/bad\\xff\.mkv'"):
        reelview.create_reader(NO_WINDOW, bad)
    with pytest.raises(ValueError, match="NUL byte"):
        reelview.create_reader(NO_WINDOW, "film\0.mkv")


def test_capsule_is_invalid_after_close(movie):
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.restype = ctypes.c_int
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    reader = reelview.create_reader(NO_WINDOW, movie)
    capsules = [reader.capsule, reader.capsule]
    assert all(is_valid(c, b"reelview.ZMovieReader") for c in capsules)
    del capsules[1]
    reader.close()
    assert not is_valid(capsules[0], b"reelview.ZMovieReader")
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    with pytest.raises(ValueError):
        get_pointer(capsules[0], b"reelview.ZMovieReader")


# X servers

def test_hundreds_of_windows_share_one_connection(xvfb, movie, monkeypatch):
    monkeypatch.setenv("DISPLAY", xvfb)
    readers = [reelview.create_reader((n, 10), movie) for n in range(300)]
    assert len({reader.window_id for reader in readers}) == 300
    for reader in readers:
        reader.close()


def test_a_lost_x_server_raises_at_the_next_call_and_the_process_lives(movie):
    # The X server is the child's own, killed while two readers hold windows:
    # one is used and closed, the other only released.
    script = textwrap.dedent(f"""
        import gc, os, sys
        sys.path.insert(0, {TESTS!r})
        import reelview
        from reelview_movies import start_xvfb

        server, display = start_xvfb()
        os.environ["DISPLAY"] = display
        used = reelview.create_reader((10, 10), {movie!r})
        released = reelview.create_reader((100, 10), {movie!r})
        assert used.read("gray") is not None
        server.kill()
        server.wait()
        for call in (lambda: used.read(), lambda: used.window_id, lambda: used.skip_frame()):
            try:
                call()
                print("no error")
            except OSError as error:
                print(error)
        used.close()
        del released
        gc.collect()
        server, display = start_xvfb()
        os.environ["DISPLAY"] = display
        with reelview.create_reader((5, 5), {movie!r}) as again:
            print("new window", again.window_id is not None)
        server.kill()
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [f"movie '{movie}': the X server of the window has gone away; close() the reader"] * 3
    assert lines[3:] == ["new window True"]
