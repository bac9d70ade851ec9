"""Synthetic particle images under a known field: a uniform shift plus a Lamb-Oseen vortex.

Particles are Gaussian spots integrated over each pixel (no image
interpolation); each frame shows the particles of the one before moved by the
field at their positions there.
"""

import math
import shutil
import subprocess

import numpy as np
from scipy.special import erf


class Vortex:
    """A uniform shift (u0, v0) plus a Lamb-Oseen vortex centred on (cx, cy), px per frame.

    The swirl is peak_swirl * f(r / core) / f(1.1209), f(s) = (1 - exp(-s^2)) / s,
    largest (peak_swirl px) at r = 1.1209 core.
    """

    _PEAK_S = 1.1209

    def __init__(self, u0=0.85, v0=-0.45, cx=256.0, cy=240.0, core=96.0, peak_swirl=2.0):
        self.u0, self.v0, self.cx, self.cy, self.core = u0, v0, cx, cy, core
        self.scale = peak_swirl / self._profile(self._PEAK_S)

    @classmethod
    def for_size(cls, size, **options):
        return cls(cx=0.52 * size, cy=0.47 * size, core=96.0 * size / 512.0, **options)

    @staticmethod
    def _profile(s):
        s = np.maximum(s, 1e-12)
        return -np.expm1(-s * s) / s

    def __call__(self, x, y):
        dx = np.asarray(x, np.float64) - self.cx
        dy = np.asarray(y, np.float64) - self.cy
        r = np.maximum(np.hypot(dx, dy), 1e-12)
        swirl = self.scale * self._profile(r / self.core)
        return self.u0 - swirl * dy / r, self.v0 + swirl * dx / r

    def centred(self, x, y, sweeps=4):
        """Displacement of the particles whose midway position between the frames is (x, y)."""
        u, v = self(x, y)
        for _ in range(sweeps):
            u, v = self(x - 0.5 * u, y - 0.5 * v)
        return u, v


def render(shape, x, y, light, sigma):
    """Image of Gaussian particles at (x, y) (px, pixel centres at integers), each of total light `light`."""
    rows, cols = shape
    half = int(math.ceil(4.0 * sigma))
    span = np.arange(2 * half + 1)

    def fractions(centres):
        first = np.floor(centres + 0.5).astype(np.int64) - half
        edges = first[:, None] + np.arange(2 * half + 2) - 0.5
        return first, 0.5 * np.diff(erf((edges - centres[:, None]) / (math.sqrt(2.0) * sigma)), axis=1)

    col0, fx = fractions(x)
    row0, fy = fractions(y)
    rr, cc = np.broadcast_arrays((row0[:, None] + span)[:, :, None], (col0[:, None] + span)[:, None, :])
    weights = light[:, None, None] * fy[:, :, None] * fx[:, None, :]
    inside = (rr >= 0) & (rr < rows) & (cc >= 0) & (cc < cols)
    image = np.bincount(rr[inside] * cols + cc[inside], weights=weights[inside], minlength=rows * cols)
    return image.reshape(rows, cols)


def particle_frames(shape, count, field, *, seed=1, density=0.02, diameter=3.0, peak=220.0,
                    noise=2.0, background=8.0, bits=8):
    """count frames (uint8, or uint16 for bits=16) of particles carried by field(x, y) -> (u, v)."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    sigma = diameter / 4.0
    pad = 8.0 + 4.0 * sigma + 4.0
    n = int(round(density * (rows + 2 * pad) * (cols + 2 * pad)))
    x = rng.uniform(-pad, cols + pad, n)
    y = rng.uniform(-pad, rows + pad, n)
    gain = 257.0 if bits == 16 else 1.0
    light = rng.uniform(0.35, 1.0, n) * peak * gain * 2.0 * math.pi * sigma * sigma
    top, dtype = (65535, np.uint16) if bits == 16 else (255, np.uint8)
    frames = []
    for _ in range(count):
        image = render(shape, x, y, light, sigma) + background * gain
        if noise > 0:
            image += rng.normal(0.0, noise * gain, shape)
        frames.append(np.clip(np.rint(image), 0, top).astype(dtype))
        u, v = field(x, y)
        # Particles that leave the padded box come back on its other side, out of view
        # (the pad is wider than a particle's spot and a frame's displacement): a long
        # movie keeps its seeding instead of draining on the side the stream leaves.
        x = _wrapped(x + u, -pad, cols + pad)
        y = _wrapped(y + v, -pad, rows + pad)
    return frames


def _wrapped(values, low, high):
    """values folded into [low, high): those inside are left exactly as they are."""
    outside = (values < low) | (values >= high)
    values[outside] = low + np.mod(values[outside] - low, high - low)
    return values


def write_movie(path, frames, rate=10):
    """Grey frames (uint8 or uint16) losslessly into an FFV1 Matroska movie with the ffmpeg tool."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise RuntimeError("the ffmpeg command-line tool is needed to write a movie")
    rows, cols = frames[0].shape
    pix = "gray16le" if frames[0].dtype == np.uint16 else "gray"
    command = [ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", pix,
               "-s", "%dx%d" % (cols, rows), "-r", str(rate), "-i", "-", "-c:v", "ffv1",
               "-pix_fmt", pix, str(path)]
    data = b"".join(np.ascontiguousarray(f, dtype="<u2" if pix == "gray16le" else np.uint8).tobytes()
                    for f in frames)
    subprocess.run(command, input=data, check=True)
    return str(path)
