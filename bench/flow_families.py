"""Flow families for the accuracy benchmark: each a range of parameters, the truth known everywhere.

Particle images as in synthetic_pairs.py (Gaussian spots integrated over each pixel's area,
no image interpolation), each particle at p - d(p)/2 in frame A and p + d(p)/2 in frame B,
so the truth at a point is the field there. On top of that recipe:

- walls: a solid region (no particles, a dull constant grey) whose pixel mask is given with
  the pair; each wall case comes twice, analysed with the mask and without it;
- a 12-bit camera: photo-electrons with shot (Poisson) and read noise, a light sheet
  brighter in the middle than at the edges, a dark offset, uint16 frames 0..4095;
- out-of-plane loss: a share of the particles of frame A is gone in B and as many new
  ones appear (the seeding density stays the same);
- a second recipe (particle="disc"): evenly lit discs with sharp edges, supersampled,
  in place of the Gaussian spots.

    FAMILIES: family -> list of case names; CASES: name -> FlowCase
    make_pair(case, seed) -> Pair(a, b, mask, flow, fluid)
        flow(x, y) -> (u, v) in px (image coordinates: v down, pixel centres at whole numbers);
        fluid(x, y) -> bool, False inside the solid (no truth there).

Everything is drawn from numpy's default_rng(seed): the same seed gives the same pair.
"""

import math
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

from synthetic_pairs import render

GRID_STEP = 16          # the benchmark's grid step: jets lie on and between its rows
FIRST_ROW = 15.5        # centre of the first 32 px window (pixel-centre coordinates)
SEEDS = (1, 2, 3)


@dataclass(frozen=True)
class Wall:
    """A solid below row `row` (image coordinates: y > row is solid)."""
    row: float

    def fluid(self, x, y):
        return np.asarray(y, np.float64) < self.row

    def distance(self, y):
        return self.row - np.asarray(y, np.float64)


@dataclass(frozen=True)
class Camera:
    """A 12-bit camera: `electrons` per grey level of the clean image's peak, read noise in
    electrons, a light sheet whose intensity falls to `sheet_edge` at the frame's top and
    bottom (Gaussian across rows), a dark offset in counts."""
    full_well: float = 8000.0
    read_noise: float = 6.0
    sheet_edge: float = 0.35
    dark: float = 80.0
    bits: int = 12


@dataclass(frozen=True)
class FlowCase:
    family: str
    flow: Callable
    shape: tuple = (512, 512)
    density: float = 0.03           # particles per px
    diameter: float = 2.5           # particle image, 4 sigma, px
    loss: float = 0.0               # share of A's particles gone in B (replaced by new ones)
    camera: Optional[Camera] = None
    wall: Optional[Wall] = None
    use_mask: bool = False          # the mask handed to the tools
    particle: str = "gauss"         # or "disc": the second recipe (see render_discs)


@dataclass
class Pair:
    a: np.ndarray
    b: np.ndarray
    mask: Optional[np.ndarray]      # True in the solid; None where the case gives no mask
    flow: Callable
    fluid: Callable


# -- flows: (x, y) -> (u, v) in px ------------------------------------------------------

def uniform(du, dv):
    def flow(x, y):
        x = np.asarray(x, np.float64)
        return np.full_like(x, du), np.full_like(x, dv)
    return flow


def boundary_layer(wall_row, thickness, speed, profile):
    """u(d) at distance d above the wall: 'tanh' U tanh(d / delta), or 'power' U (d / delta)^(1/7)
    up to delta and U beyond; v = 0; 0 in the solid."""
    def flow(x, y):
        d = np.maximum(wall_row - np.asarray(y, np.float64), 0.0)
        if profile == "tanh":
            u = speed * np.tanh(d / thickness)
        else:
            u = speed * np.minimum(d / thickness, 1.0) ** (1.0 / 7.0)
        return u, np.zeros_like(u)
    return flow


def planar_jet(centre, peak, half_width, base=0.0):
    """u = base + peak sech^2((y - centre) / half_width), v = 0."""
    def flow(x, y):
        s = (np.asarray(y, np.float64) - centre) / half_width
        u = base + peak / np.cosh(s) ** 2
        return u, np.zeros_like(u)
    return flow


def shear_layer(centre, low, high, thickness):
    """u from `low` to `high` across a tanh layer at row `centre`, v = 0."""
    def flow(x, y):
        s = (np.asarray(y, np.float64) - centre) / thickness
        u = low + 0.5 * (high - low) * (1.0 + np.tanh(s))
        return u, np.zeros_like(u)
    return flow


def lamb_oseen_sum(vortices, core):
    """Lamb-Oseen vortices [(x, y, peak swirl px), ...] of one core radius, summed; a negative
    peak turns the other way."""
    peak_at = 1.1209

    def profile(s):
        s = np.maximum(s, 1e-12)
        return -np.expm1(-s * s) / s

    norm = profile(peak_at)

    def flow(x, y):
        x = np.asarray(x, np.float64)
        y = np.asarray(y, np.float64)
        u = np.zeros_like(x + y)
        v = np.zeros_like(u)
        for cx, cy, peak in vortices:
            dx, dy = x - cx, y - cy
            r = np.maximum(np.hypot(dx, dy), 1e-12)
            swirl = peak / norm * profile(r / core)
            u -= swirl * dy / r
            v += swirl * dx / r
        return u, v
    return flow


def cells(amplitude, wavelength):
    """Divergence-free cells: u = A sin(kx) cos(ky), v = -A cos(kx) sin(ky)."""
    k = 2.0 * math.pi / wavelength

    def flow(x, y):
        x = np.asarray(x, np.float64)
        y = np.asarray(y, np.float64)
        return amplitude * np.sin(k * x) * np.cos(k * y), -amplitude * np.cos(k * x) * np.sin(k * y)
    return flow


def everywhere(x, y):
    return np.ones(np.broadcast(np.asarray(x), np.asarray(y)).shape, bool)


# -- rendering ------------------------------------------------------------------------

PEAK = 200.0            # particle peak grey level (8-bit) before pixel integration
SOLID_GREY = 12.0       # the wall's grey level (8-bit scale)


def sheet(shape, edge):
    """The light sheet's intensity per row: 1 in the middle, `edge` at the top and bottom rows."""
    rows = shape[0]
    y = (np.arange(rows) - (rows - 1) / 2.0) / ((rows - 1) / 2.0)
    return np.exp(np.log(edge) * y * y)[:, None]


SUPERSAMPLE = 5        # disc particles: samples per pixel side


def render_discs(shape, x, y, light, diameter):
    """Evenly lit discs of `diameter` px and total light `light` at (x, y), each pixel the
    share of its SUPERSAMPLE x SUPERSAMPLE sample points inside the disc: a particle image
    with sharp edges and a flat top, unlike the Gaussian spots (a second recipe, so that
    what is tuned on one is checked on another)."""
    rows, cols = shape
    radius = diameter / 2.0
    half = int(math.ceil(radius)) + 1
    span = np.arange(-half, half + 1)
    sub = (np.arange(SUPERSAMPLE) + 0.5) / SUPERSAMPLE - 0.5
    image = np.zeros(rows * cols)
    for dr in span:
        for dc in span:
            r = np.floor(y + 0.5).astype(np.int64) + dr
            c = np.floor(x + 0.5).astype(np.int64) + dc
            sy = (r - y)[:, None, None] + sub[None, :, None]
            sx = (c - x)[:, None, None] + sub[None, None, :]
            share = np.mean(sx * sx + sy * sy <= radius * radius, axis=(1, 2))
            inside = (r >= 0) & (r < rows) & (c >= 0) & (c < cols) & (share > 0)
            np.add.at(image, r[inside] * cols + c[inside], light[inside] * share[inside])
    return image.reshape(rows, cols) / (math.pi * radius * radius)


def particles(case, rng):
    """Positions (x, y) and light of the particles of frame A at the pair's mid-time, and the
    replacement set for the share lost in B."""
    rows, cols = case.shape
    margin = 24.0
    count = int(round(case.density * (rows + 2 * margin) * (cols + 2 * margin)))
    sigma = case.diameter / 4.0

    def draw(n):
        x = rng.uniform(-margin, cols + margin, n)
        y = rng.uniform(-margin, rows + margin, n)
        light = rng.uniform(0.5, 1.0, n) * PEAK * 2.0 * math.pi * sigma * sigma
        return x, y, light

    x, y, light = draw(count)
    gone = rng.uniform(size=count) < case.loss
    return (x, y, light), gone, draw(int(gone.sum()))


def to_counts(image, solid, case, rng):
    """8-bit scale intensity -> the frame's integers: clean 8-bit, or the 12-bit camera."""
    if solid is not None:
        image = np.where(solid, SOLID_GREY, image)
    if case.camera is None:
        return np.clip(np.rint(image), 0, 255).astype(np.uint8)
    cam = case.camera
    top = 2 ** cam.bits - 1
    electrons = image * sheet(case.shape, cam.sheet_edge) * (cam.full_well / 255.0)
    electrons = rng.poisson(electrons).astype(np.float64) + rng.normal(0.0, cam.read_noise, case.shape)
    counts = cam.dark + electrons * ((top - cam.dark) / cam.full_well)
    return np.clip(np.rint(counts), 0, top).astype(np.uint16)


def solid_mask(case):
    if case.wall is None:
        return None
    rows, cols = case.shape
    yy = np.broadcast_to(np.arange(rows, dtype=np.float64)[:, None], case.shape)
    return ~case.wall.fluid(np.zeros(case.shape), yy)


def make_pair(case, seed):
    """The Pair of a FlowCase for one seed (deterministic)."""
    rng = np.random.default_rng(seed)
    sigma = case.diameter / 4.0
    (x, y, light), gone, (nx, ny, nlight) = particles(case, rng)
    fluid = case.wall.fluid if case.wall is not None else everywhere
    u, v = case.flow(x, y)
    nu, nv = case.flow(nx, ny)
    keep_a = fluid(x, y)
    keep_b = keep_a & ~gone
    new = fluid(nx, ny)
    solid = solid_mask(case)
    if case.particle == "disc":
        def draw(px, py, pl):
            return render_discs(case.shape, px, py, pl, case.diameter)
    else:
        def draw(px, py, pl):
            return render(case.shape, px, py, pl, sigma)
    frame_a = draw(x[keep_a] - 0.5 * u[keep_a], y[keep_a] - 0.5 * v[keep_a], light[keep_a])
    frame_b = draw(np.concatenate([x[keep_b] + 0.5 * u[keep_b], nx[new] + 0.5 * nu[new]]),
                   np.concatenate([y[keep_b] + 0.5 * v[keep_b], ny[new] + 0.5 * nv[new]]),
                   np.concatenate([light[keep_b], nlight[new]]))
    a = to_counts(frame_a, solid, case, rng)
    b = to_counts(frame_b, solid, case, rng)
    return Pair(a, b, solid if case.use_mask else None, case.flow, fluid)


# -- the families ---------------------------------------------------------------------

ON_ROW = FIRST_ROW + 15 * GRID_STEP             # 255.5: a grid row of 32 px windows, step 16
BETWEEN_ROWS = ON_ROW + GRID_STEP / 2.0         # 263.5


def _families():
    cases = {}

    def add(name, family, flow, **kw):
        cases[name] = FlowCase(family, flow, **kw)

    wall = Wall(448.0)
    for profile in ("tanh", "power"):
        for delta in (24.0, 64.0, 160.0):
            for masked in (True, False):
                name = "BL %s d%d %s" % ("tanh" if profile == "tanh" else "1/7", delta,
                                         "masked" if masked else "unmasked")
                add(name, "boundary layer", boundary_layer(wall.row, delta, 6.0, profile),
                    wall=wall, use_mask=masked)
    for where, centre in (("on row", ON_ROW), ("between rows", BETWEEN_ROWS)):
        add("jet 10 px %s" % where, "jet", planar_jet(centre, 10.0, 24.0))
        add("jet 10 px wide %s" % where, "jet", planar_jet(centre, 10.0, 64.0))
        add("jet 4 px narrow %s" % where, "jet", planar_jet(centre, 4.0, 12.0))
        add("shear layer %s" % where, "shear layer", shear_layer(centre, 1.0, 7.0, 10.0))
    add("vortex pair", "vortices",
        lamb_oseen_sum([(196.0, 256.0, 5.0), (316.0, 256.0, -5.0)], core=36.0))
    add("vortex pair close", "vortices",
        lamb_oseen_sum([(216.0, 256.0, 6.0), (296.0, 256.0, -6.0)], core=28.0))
    add("vortex row", "vortices",
        lamb_oseen_sum([(64.0 + 96.0 * i, 256.0, 4.0) for i in range(5)], core=30.0))
    add("vortex row alternating", "vortices",
        lamb_oseen_sum([(64.0 + 96.0 * i, 256.0, 4.0 * (-1) ** i) for i in range(5)], core=30.0))
    for wavelength in (64, 128, 256):
        add("cells 1024 lambda %d" % wavelength, "sinusoidal", cells(2.0, float(wavelength)),
            shape=(1024, 1024))
    for du, dv in ((6.0, 0.0), (9.3, 3.1), (12.3, 0.0), (15.0, -4.0)):
        add("uniform %.1f,%.1f" % (du, dv), "large displacement", uniform(du, dv))
    for density in (0.005, 0.01, 0.02, 0.05, 0.1):
        add("seeding %g" % density, "seeding", uniform(2.3, 1.2), density=density)
    add("camera uniform", "camera noise", uniform(2.3, 1.2), camera=Camera())
    add("camera vortex pair", "camera noise", cases["vortex pair"].flow, camera=Camera())
    add("camera dim", "camera noise", uniform(2.3, 1.2),
        camera=Camera(full_well=2000.0, read_noise=10.0, sheet_edge=0.15))
    for loss in (0.1, 0.2, 0.4):
        add("loss %d %%" % round(100 * loss), "out-of-plane loss", uniform(2.3, 1.2), loss=loss)
    add("loss 40 % vortex pair", "out-of-plane loss", cases["vortex pair"].flow, loss=0.4)
    return cases


CASES = _families()
FAMILIES = {}
for _name, _case in CASES.items():
    FAMILIES.setdefault(_case.family, []).append(_name)

# One case a family and the hardest spots, for --quick.
QUICK = ("BL tanh d64 masked", "BL tanh d64 unmasked", "BL 1/7 d24 masked", "jet 10 px on row",
         "jet 10 px wide on row", "jet 10 px wide between rows", "shear layer on row", "vortex pair", "vortex row alternating",
         "cells 1024 lambda 128", "uniform 12.3,0.0", "seeding 0.005", "seeding 0.1",
         "camera uniform", "camera vortex pair", "loss 40 %")
