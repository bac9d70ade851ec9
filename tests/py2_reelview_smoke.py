"""Smoke test of a directly built reelview, for Python 2.7 with NumPy 1.16
(and any Python 3): lossless grey, 16-bit grey and RGB movies made with the
ffmpeg tool read back in every pixel format, frames by number against
reading in order, pickling, and the refusals of hostile paths. Run as a
script with the module and NumPy on the path; exits non-zero when a check
fails."""
from __future__ import print_function

import os
import pickle
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import reelview
from py2_checks import check, summary

WIDTH, HEIGHT, COUNT = 32, 24, 5


def write_movie(path, samples, raw_format, codec_args):
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", raw_format,
               "-s", "%dx%d" % (WIDTH, HEIGHT), "-r", "10", "-i", "-"] + codec_args + [path]
    process = subprocess.Popen(command, stdin=subprocess.PIPE)
    process.communicate(np.ascontiguousarray(samples).tobytes())
    if process.returncode != 0:
        raise RuntimeError("ffmpeg failed on " + path)
    return path


def raises(call, error_type, text):
    try:
        call()
    except error_type as error:
        return text in str(error)
    except Exception as error:  # the wrong kind of error
        print("  got %s: %s" % (type(error).__name__, error))
        return False
    return False


def check_formats(directory):
    rng = np.random.RandomState(3)
    gray = rng.randint(0, 256, size=(COUNT, HEIGHT, WIDTH)).astype(np.uint8)
    gray16 = rng.randint(0, 65536, size=(COUNT, HEIGHT, WIDTH)).astype(np.uint16)
    rgb = rng.randint(0, 256, size=(COUNT, HEIGHT, WIDTH, 3)).astype(np.uint8)
    movies = {
        "gray": write_movie(os.path.join(directory, "gray.mkv"), gray, "gray", ["-c:v", "ffv1", "-pix_fmt", "gray"]),
        "gray16": write_movie(os.path.join(directory, "gray16.mkv"), gray16, "gray16le",
                              ["-c:v", "ffv1", "-pix_fmt", "gray16le"]),
        "rgb": write_movie(os.path.join(directory, "rgb.mov"), rgb, "rgb24", ["-c:v", "qtrle", "-pix_fmt", "rgb24"]),
    }
    expected = {
        ("gray", "gray"): gray, ("gray", "gray16"): gray.astype(np.uint16) * 257,
        ("gray16", "gray16"): gray16, ("gray16", "gray"): (gray16 >> 8).astype(np.uint8),
        ("rgb", "rgb"): rgb, ("rgb", "bgra"): np.concatenate([rgb[..., ::-1], np.full(rgb.shape[:-1] + (1,), 255,
                                                                                        np.uint8)], -1),
    }
    for (movie, pixel_format), frames in sorted(expected.items()):
        reader = reelview.create_reader((-1, 0), movies[movie])
        read = list(reader.frames(pixel_format))
        check("%s as %s" % (movie, pixel_format),
              len(read) == COUNT and all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(read, frames)))
        reader.close()

    reader = reelview.create_reader((-1, 0), movies["gray16"])
    check("len and frame_count", len(reader) == reader.frame_count == COUNT)
    check("frames by number", all(np.array_equal(reader.read_frame(k, "gray16"), gray16[k]) for k in (4, 0, 2, -1)))
    check("reader[k] is bgra", reader[1].shape == (HEIGHT, WIDTH, 4))
    check("index past the end", raises(lambda: reader[COUNT], IndexError, "outside the movie"))
    reader.seek_frame(3)
    check("seek_frame", reader.position == 3 and np.array_equal(reader.read("gray16"), gray16[3]))
    check("times", np.allclose(reader.frame_times, np.arange(COUNT) / 10.0) and reader.fps == 10.0
          and reader.duration_seconds == 0.5)
    copy = pickle.loads(pickle.dumps(reader))
    check("pickle", copy.position == 4 and np.array_equal(copy.read("gray16"), gray16[4]) and copy.read() is None)
    reader.close()
    check("closed", raises(lambda: reader.read(), ValueError, "closed"))
    return movies["gray"]


def check_paths(directory, movie):
    here = os.getcwd()
    os.chdir(directory)
    try:
        shutil.copy(movie, "pipe:1")
        reader = reelview.create_reader((-1, 0), "pipe:1")
        check("a file named pipe:1", len(reader) == COUNT)
        reader.close()
        reader = reelview.create_reader((-1, 0), u"pipe:1")
        check("a unicode path", len(reader) == COUNT)
        reader.close()
        check("missing", raises(lambda: reelview.create_reader((-1, 0), "concat:gray.mkv|gray.mkv"), OSError,
                                "concat:gray.mkv|gray.mkv"))
        os.mkfifo("fifo")
        check("a FIFO", raises(lambda: reelview.create_reader((-1, 0), "fifo"), OSError,
                               "cannot read movie 'fifo': not a regular file (a FIFO)"))
        with open("list.ffconcat", "w") as out:
            out.write("ffconcat version 1.0\nfile gray.mkv\n")
        check("a list", raises(lambda: reelview.create_reader((-1, 0), "list.ffconcat"), ValueError,
                               "opens further files by name"))
        reader = reelview.create_reader((-1, 0), "list.ffconcat", allow_other_files=True)
        check("an allowed list", len(reader) == COUNT)
        reader.close()
    finally:
        os.chdir(here)
    check("parse errors", raises(lambda: reelview.create_reader((1, 2, 3), movie), Exception,
                                 "Unable to parse arguments to create_reader!"))


def main():
    print("reelview smoke test: Python %s, NumPy %s" % (sys.version.split()[0], np.__version__))
    directory = tempfile.mkdtemp()
    try:
        movie = check_formats(directory)
        check_paths(directory, movie)
    finally:
        shutil.rmtree(directory)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
