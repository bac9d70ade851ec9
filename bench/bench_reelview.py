"""Frames decoded and delivered as (height, width, 4) uint8 arrays per second:
reelview against PyAV and imageio on the same files. Then the cost of reading
a damaged movie to its end, as a multiple of reading it intact: H.264 with
B-frames cut at several points, in MP4 (index first) and Matroska; each frame
that cannot be decoded raises once and is stepped past with skip_frame().

Needs the ffmpeg tool to make the movies, and PyAV and imageio (with its
pyav plugin; imageio-ffmpeg too for its subprocess reader) to compare with:
    pip install av imageio imageio-ffmpeg
Run with the built module on the path, e.g.
    PYTHONPATH=build python bench/bench_reelview.py [--frames 300] [--size 640x480]
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

import reelview
from timing import best_of_repeats

CODECS = {
    "h264": ("mp4", ["-c:v", "libx264", "-preset", "fast", "-bf", "3", "-pix_fmt", "yuv420p"]),
    "ffv1": ("mkv", ["-c:v", "ffv1", "-pix_fmt", "bgra"]),
    "qtrle": ("mov", ["-c:v", "qtrle", "-pix_fmt", "argb"]),
    "png": ("mov", ["-c:v", "png", "-pix_fmt", "rgba"]),
}


def make_frames(count, width, height):
    """Moving smooth patterns with some noise: content codecs meet in practice."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    rng = np.random.default_rng(0)
    frames = np.empty((count, height, width, 4), np.uint8)
    for n in range(count):
        base = 128 + 60 * np.sin((x + 3 * n) / 17.0) * np.cos((y - 2 * n) / 23.0)
        noise = rng.normal(0, 6, size=(height, width))
        for c in range(3):
            frames[n, :, :, c] = np.clip(base + 25 * c + noise, 0, 255)
        frames[n, :, :, 3] = 255
    return frames


def make_movie(directory, codec, frames):
    extension, args = CODECS[codec]
    path = os.path.join(directory, f"{codec}.{extension}")
    count, height, width, _ = frames.shape
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
                    "-s", f"{width}x{height}", "-r", "25", "-i", "-", *args, path],
                   input=frames.tobytes(), check=True)
    return path


def read_reelview(path):
    count = 0
    with reelview.create_reader((-1, 0), path) as reader:
        for frame in reader:
            count += 1
    return count


def read_reelview_gray(path):
    with reelview.create_reader((-1, 0), path) as reader:
        return sum(1 for _ in reader.frames("gray"))


def read_to_the_end(path):
    """Frames read and frames that failed, reading in order to the end."""
    read = failed = 0
    with reelview.create_reader((-1, 0), path) as reader:
        while True:
            try:
                frame = reader.read("gray")
            except ValueError:
                failed += 1
                reader.skip_frame()
                continue
            if frame is None:
                return read, failed
            read += 1


def best_time(function, path, repeats):
    return best_of_repeats(lambda: function(path), repeats, warm_up=False)


DAMAGED_CUTS = (0.5, 0.9, 0.97)


def damaged_movie_ratios(directory, frames, repeats):
    """Rows of (container, kept fraction, frames read, frames failed, time
    ratio to the intact movie)."""
    count, height, width, _ = frames.shape
    source = os.path.join(directory, "long.mkv")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
                    "-s", f"{width}x{height}", "-r", "25", "-i", "-", "-c:v", "libx264", "-preset", "fast",
                    "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p", source], input=frames.tobytes(), check=True)
    intact = {"mkv": source, "mp4": os.path.join(directory, "long.mp4")}
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-c", "copy", "-movflags",
                    "+faststart", intact["mp4"]], check=True)
    rows = []
    for container, path in intact.items():
        whole, _ = best_time(read_to_the_end, path, repeats)
        data = open(path, "rb").read()
        for keep in DAMAGED_CUTS:
            cut = os.path.join(directory, f"cut.{container}")
            with open(cut, "wb") as out:
                out.write(data[: int(len(data) * keep)])
            elapsed, (read, failed) = best_time(read_to_the_end, cut, repeats)
            rows.append((container, keep, read, failed, elapsed / whole))
    return rows


def read_pyav(path, threads):
    import av
    count = 0
    with av.open(path) as container:
        stream = container.streams.video[0]
        if threads is not None:
            stream.codec_context.thread_count = threads
        for frame in container.decode(stream):
            frame.to_ndarray(format="bgra")
            count += 1
    return count


def read_imageio_pyav(path):
    import imageio.v3 as iio
    return sum(1 for _ in iio.imiter(path, plugin="pyav", format="bgra"))


def read_imageio_ffmpeg(path):
    import imageio.v2 as imageio
    count = 0
    with imageio.get_reader(path, "ffmpeg") as reader:  # rgb24 through a pipe from an ffmpeg process
        for _ in reader:
            count += 1
    return count


def decode_pyav(path):
    import av
    with av.open(path) as container:
        return sum(1 for _ in container.decode(video=0))


def decode_ffmpeg_tool(path):
    # The system's FFmpeg libraries, as reelview uses them; frames are counted
    # from the file, the tool's decoding is timed.
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"], check=True)
    return reelview.create_reader((-1, 0), path).frame_count


READERS = [
    ("reelview (read_bgra)", read_reelview),
    ("reelview frames('gray')", read_reelview_gray),
    ("PyAV to_ndarray bgra, 1 thread", lambda p: read_pyav(p, 1)),
    ("PyAV to_ndarray bgra, default threads", lambda p: read_pyav(p, None)),
    ("imageio v3, pyav plugin, bgra", read_imageio_pyav),
    ("imageio v2, ffmpeg plugin, rgb24", read_imageio_ffmpeg),
]
# Decoding alone, no arrays: how much of each figure the FFmpeg build sets.
REFERENCES = [
    ("PyAV decode only (its own FFmpeg)", decode_pyav),
    ("ffmpeg tool decode only (system FFmpeg)", decode_ffmpeg_tool),
]


def best_rate(reader, path, expected, repeats):
    best = 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        count = reader(path)
        elapsed = time.perf_counter() - start
        if count != expected:
            raise RuntimeError(f"read {count} frames, expected {expected}")
        best = max(best, count / elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--codecs", default=",".join(CODECS))
    parser.add_argument("--damaged-frames", type=int, default=600,
                        help="frames of the movie cut short (0 leaves the damaged-movie part out)")
    options = parser.parse_args()
    width, height = (int(v) for v in options.size.split("x"))
    frames = make_frames(options.frames, width, height)

    codecs = options.codecs.split(",")
    rates = {}
    with tempfile.TemporaryDirectory() as directory:
        for codec in codecs:
            path = make_movie(directory, codec, frames)
            for name, reader in READERS + REFERENCES:
                try:
                    rates[name, codec] = best_rate(reader, path, options.frames, options.repeats)
                except ImportError as error:
                    rates[name, codec] = f"n/a ({error.name})"

    print(f"frames per second, {options.frames} frames of {width}x{height}, best of {options.repeats}")
    header = f"{'reader':40s}" + "".join(f"{c:>12s}" for c in codecs)
    print(header)
    print("-" * len(header))
    for group in (READERS, REFERENCES):
        for name, _ in group:
            cells = (rates[name, c] for c in codecs)
            print(f"{name:40s}" + "".join(f"{v:12.0f}" if isinstance(v, float) else f"{v:>12s}" for v in cells))
        print("-" * len(header))

    if options.damaged_frames:
        with tempfile.TemporaryDirectory() as directory:
            rows = damaged_movie_ratios(directory, make_frames(options.damaged_frames, width, height),
                                        options.repeats)
        print(f"\nreading a damaged movie to its end / reading it intact, {options.damaged_frames} frames "
              f"of {width}x{height} H.264, best of {options.repeats}")
        print(f"{'container':10s}{'kept':>8s}{'read':>8s}{'failed':>8s}{'ratio':>8s}")
        for container, keep, read, failed, ratio in rows:
            print(f"{container:10s}{keep:8.0%}{read:8d}{failed:8d}{ratio:8.2f}")
    print_library_versions()


def print_library_versions():
    lines = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.splitlines()
    print("system FFmpeg:", lines[0] if lines else "?")
    try:
        import av
        print("PyAV", av.__version__, "with libavcodec", ".".join(map(str, av.library_versions["libavcodec"])))
    except ImportError:
        pass


if __name__ == "__main__":
    main()
