"""Synthetic PIV pairs with the truth known everywhere, for the accuracy benchmark.

The standard recipe: Gaussian particle images integrated over each pixel's
area (no image interpolation), each particle at p - d(p)/2 in frame A and at
p + d(p)/2 in frame B, so the truth at a point is the field there. Frames are
512 x 512, 0.03 particles per px, particle images 2.5 px across (4 sigma),
peak intensities 0.5 to 1 of 200 grey levels before integration.

    CASES: name -> Case(flow, options), flows as functions (x, y) -> (u, v) in px.
    make_pair(case, seed) -> (frame_a, frame_b, truth)
"""

import math
from collections import namedtuple

import numpy as np
from scipy.special import erf

SHAPE = (512, 512)
DENSITY = 0.03
DIAMETER = 2.5
PEAK = 200.0
SEEDS = (1, 2, 3)

Case = namedtuple("Case", "flow diameter noise background lost bits")


def case(flow, diameter=DIAMETER, noise=0.0, background=0.0, lost=0.0, bits=8):
    """noise and background as shares of the grey range, lost the share of particles gone in B."""
    return Case(flow, diameter, noise, background, lost, bits)


def uniform(du, dv):
    def flow(x, y):
        x = np.asarray(x, np.float64)
        return np.full_like(x, du), np.full_like(x, dv)
    return flow


def lamb_oseen(peak, core=48.0, centre=(256.0, 256.0)):
    """A Lamb-Oseen vortex whose swirl peaks at `peak` px at r = 1.1209 core."""
    def profile(s):
        s = np.maximum(s, 1e-12)
        return -np.expm1(-s * s) / s

    scale = peak / profile(1.1209)

    def flow(x, y):
        dx = np.asarray(x, np.float64) - centre[0]
        dy = np.asarray(y, np.float64) - centre[1]
        r = np.maximum(np.hypot(dx, dy), 1e-12)
        swirl = scale * profile(r / core)
        return -swirl * dy / r, swirl * dx / r
    return flow


def shear(k, centre=255.5):
    """u = k (y - centre), v = 0."""
    def flow(x, y):
        y = np.asarray(y, np.float64)
        return k * (y - centre), np.zeros_like(y)
    return flow


def render(shape, x, y, light, sigma):
    """Gaussian particles of total light `light` at (x, y), pixel centres at whole numbers,
    each integrated over the pixel areas."""
    rows, cols = shape
    half = int(math.ceil(4.0 * sigma)) + 1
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


def make_pair(case, seed, shape=SHAPE):
    """(frame_a, frame_b, flow) of a Case; uint8 frames, or uint16 ones for bits=16."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    sigma = case.diameter / 4.0
    margin = 20.0
    count = int(round(DENSITY * (rows + 2 * margin) * (cols + 2 * margin)))
    x = rng.uniform(-margin, cols + margin, count)
    y = rng.uniform(-margin, rows + margin, count)
    light = rng.uniform(0.5, 1.0, count) * PEAK * 2.0 * math.pi * sigma * sigma
    u, v = case.flow(x, y)
    top = 65535.0 if case.bits == 16 else 255.0
    gain = top / 255.0
    kept = rng.uniform(size=count) >= case.lost
    frames = []
    for sign, keep in ((-0.5, slice(None)), (0.5, kept)):
        image = render(shape, x[keep] + sign * u[keep], y[keep] + sign * v[keep], light[keep], sigma)
        image = image * gain + case.background * top
        if case.noise:
            image += rng.normal(0.0, case.noise * top, shape)
        frames.append(np.clip(np.rint(image), 0, top).astype(np.uint16 if case.bits == 16 else np.uint8))
    return frames[0], frames[1], case.flow


CASES = {
    "zero shift": case(uniform(0.0, 0.0)),
    **{"uniform %.1f" % s: case(uniform(s, 0.5 * s)) for s in np.round(np.arange(0.1, 1.01, 0.1), 1)},
    "vortex 3 px": case(lamb_oseen(3.0)),
    "vortex 8 px": case(lamb_oseen(8.0)),
    "shear 0.01": case(shear(0.01)),
    "shear 0.03": case(shear(0.03)),
    "shear 0.05": case(shear(0.05)),
    "particles 2 px": case(uniform(0.4, 0.25), diameter=2.0),
    "particles 4 px": case(uniform(0.4, 0.25), diameter=4.0),
    "noise 2 %": case(uniform(0.4, 0.25), noise=0.02),
    "noise 5 %": case(uniform(0.4, 0.25), noise=0.05),
    "background 20 %": case(uniform(0.4, 0.25), noise=0.05, background=0.2),
    "lost 20 %": case(uniform(0.4, 0.25), lost=0.2),
    "16-bit": case(uniform(0.4, 0.25), bits=16),
    "8-bit (16-bit's twin)": case(uniform(0.4, 0.25)),
}
