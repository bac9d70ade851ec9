"""Movies and an X server for the reelview tests.

Movies are made with the ffmpeg command-line tool from frames written here,
so lossless ones can be compared pixel for pixel with what was written.
"""
import os
import select
import shutil
import subprocess

import numpy as np
import pytest

WIDTH, HEIGHT = 64, 48

# Lossless codecs and the pixel format each stores; frames are written as
# B, G, R, A bytes.
LOSSLESS = {
    "qtrle": ("mov", ["-c:v", "qtrle", "-pix_fmt", "argb"]),
    "ffv1": ("mkv", ["-c:v", "ffv1", "-pix_fmt", "bgra"]),
    "png": ("mov", ["-c:v", "png", "-pix_fmt", "rgba"]),
}


def require_ffmpeg():
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg command-line tool is not installed (apt-get install ffmpeg)")


def random_frames(count, width=WIDTH, height=HEIGHT, seed=0):
    """count frames of noise, B, G, R, A; each frame also carries its number
    in its first pixel so that a frame read out of place is easy to name."""
    rng = np.random.default_rng(seed)
    frames = rng.integers(0, 256, size=(count, height, width, 4), dtype=np.uint8)
    frames[:, 0, 0, 0] = np.arange(count) % 256
    return frames


def write_movie(path, frames, codec_args, rate=10, extra_args=(), timescale=None):
    """Encodes frames (count, height, width, 4 B,G,R,A uint8) with ffmpeg."""
    require_ffmpeg()
    count, height, width, _ = frames.shape
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{width}x{height}", "-r", str(rate),
               "-i", "-", *extra_args, *codec_args]
    if timescale is not None:
        command += ["-video_track_timescale", str(timescale)]
    command.append(str(path))
    subprocess.run(command, input=np.ascontiguousarray(frames).tobytes(), check=True)
    return str(path)


def write_lossless(directory, codec, frames, **options):
    extension, args = LOSSLESS[codec]
    return write_movie(os.path.join(directory, f"{codec}.{extension}"), frames, args, **options)


def write_variable_rate(path, frames, times_ms, codec_args):
    """Frames shown at times_ms (milliseconds, in a 1/1000 time base)."""
    cases = "".join(f"if(eq(N,{n}),{t}," for n, t in enumerate(times_ms))
    expression = cases + "0" + ")" * len(times_ms)
    extra = ["-vf", f"settb=1/1000,setpts='{expression}'", "-fps_mode", "passthrough",
             "-enc_time_base", "1/1000"]
    return write_movie(path, frames, codec_args, extra_args=extra, timescale=1000)


def start_xvfb():
    """Starts Xvfb on a free display; returns (process, display name)."""
    executable = shutil.which("Xvfb")
    if executable is None:
        pytest.skip("Xvfb is not installed (apt-get install xvfb): the window tests need an X server")
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        # -noreset: every reader window has its own connection, and a server
        # that resets when its last client leaves refuses the next one meanwhile.
        [executable, "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    try:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 20)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                break
            number += chunk
    finally:
        os.close(read_end)
    if not number.strip().isdigit():
        process.kill()
        process.wait()
        pytest.skip("Xvfb did not start")
    return process, ":" + number.decode().strip()


@pytest.fixture(scope="module")
def xvfb():
    """The display name of an Xvfb of the test module's own."""
    process, display = start_xvfb()
    yield display
    process.terminate()
    process.wait()


def window_geometry(window_id, display):
    """(x, y, width, height, map state) of an X window, from xwininfo."""
    if shutil.which("xwininfo") is None:
        pytest.skip("xwininfo is not installed (apt-get install x11-utils)")
    result = subprocess.run(["xwininfo", "-display", display, "-id", str(window_id)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None
    fields = {}
    for line in result.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]), fields["Map State"])


def write_samples(path, samples, pixel_format, codec_args, rate=10):
    """Encodes frames of single-channel or RGB samples (count, height,
    width[, 3]) given in ffmpeg's raw pixel_format ('gray', 'gray16le',
    'rgb24')."""
    require_ffmpeg()
    count, height, width = samples.shape[:3]
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", pixel_format, "-s", f"{width}x{height}", "-r", str(rate),
               "-i", "-", *codec_args, str(path)]
    subprocess.run(command, input=np.ascontiguousarray(samples).tobytes(), check=True)
    return str(path)


def import_reelview_or_skip():
    """The built module; a skip only where its FFmpeg and X11 packages are
    missing, since the build leaves it out only then."""
    try:
        import reelview
        reelview.create_reader  # not the source folder, seen as a namespace package
    except (ImportError, AttributeError) as error:
        packages = "libavformat libavcodec libswscale libavutil x11"
        if shutil.which("pkg-config") and subprocess.run(["pkg-config", "--exists", packages]).returncode == 0:
            raise ImportError("reelview is not built, although its FFmpeg and X11 packages are present") from error
        pytest.skip("reelview is not built: the FFmpeg and X11 development packages are missing",
                    allow_module_level=True)
    return reelview


def write_h264_with_gops(path, count=40, extra_args=()):
    """H.264 with B-frames and a key frame every 12: packets come in decoding
    order (I P B B B ...), so index order and reading order differ, and random
    access has several groups of pictures to choose from. The frames are
    returned with the path."""
    frames = random_frames(count, seed=3)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    for n in range(count):
        frames[n, :, :, :3] = ((x + 2 * n) % 64 * 4)[..., None].astype(np.uint8)
    x264 = "bframes=3:b-adapt=0:keyint=12:min-keyint=12:scenecut=0"
    write_movie(path, frames, ["-c:v", "libx264", "-x264-params", x264, "-pix_fmt", "yuv420p"],
                rate=25, extra_args=extra_args, timescale=2500)
    return str(path), frames
