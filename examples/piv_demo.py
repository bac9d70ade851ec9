#!/usr/bin/env python3
"""A small particle image velocimetry (PIV) run with patchscan.

Frame A is cut into interrogation windows; each window is matched against a
search region of frame B centred on it, with both sad_correlation and
ssd_correlation. The whole-pixel minimum of each score matrix is refined by a
three-point fit along each axis, and the resulting vector field is written as
a PNG (vectors over frame A) and a CSV file.

The frames are synthetic: Gaussian particles rendered at their positions
(no image interpolation), each frame showing the particles of the one before
moved by a known field, a uniform shift plus a Lamb-Oseen vortex. By default
the frames are written to a lossless (FFV1) movie with the ffmpeg tool and read
back through reelview, and every two consecutive frames form a pair;
--no-movie analyses one pair made in memory instead, and --movie PATH reads
the pairs from a recorded movie. With a known field the run prints the RMS
error of each method against it.

    python examples/piv_demo.py [--out DIR] [--seed N] [--size N] ...

Coordinates are in pixels: x is the column, y the row (downwards); u and v are
the displacements along x and y from frame A to frame B. Pixel (row i, column
j) covers [j - 0.5, j + 0.5] x [i - 0.5, i + 0.5].
"""

import argparse
import collections
import csv
import itertools
import math
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import patchscan


# ---------------------------------------------------------------------------
# Known displacement field

class ShiftAndVortex:
    """A uniform shift (u0, v0) plus a Lamb-Oseen vortex centred on (cx, cy).

    The swirl speed is peak_swirl * f(r / core) / f(1.1209), with
    f(s) = (1 - exp(-s^2)) / s, so the largest swirl, peak_swirl pixels, is
    reached at r = 1.1209 * core.
    """

    _PEAK_S = 1.1209  # where (1 - exp(-s^2)) / s is largest

    def __init__(self, u0, v0, cx, cy, core, peak_swirl):
        self.u0, self.v0 = u0, v0
        self.cx, self.cy = cx, cy
        self.core = core
        self.scale = peak_swirl / self._profile(self._PEAK_S)

    @staticmethod
    def _profile(s):
        s = np.maximum(s, 1e-12)
        return -np.expm1(-s * s) / s

    def __call__(self, x, y):
        dx = np.asarray(x, dtype=np.float64) - self.cx
        dy = np.asarray(y, dtype=np.float64) - self.cy
        r = np.hypot(dx, dy)
        swirl = self.scale * self._profile(r / self.core)
        safe_r = np.maximum(r, 1e-12)
        return self.u0 - swirl * dy / safe_r, self.v0 + swirl * dx / safe_r


# ---------------------------------------------------------------------------
# Image pairs

# One frame pair: frame_a and frame_b are 2-D arrays of one element type that
# patchscan takes (uint8, uint16, int32 or float64) and of one shape. truth is a
# callable (x, y) -> (u, v) giving the true displacement, or None when it is
# not known (recorded frames); label names the source in the printed summary.
FramePair = collections.namedtuple("FramePair", "frame_a frame_b truth label")

_erf = np.frompyfunc(math.erf, 1, 1)


def pixel_fractions(centres, sigma, half_width):
    """Share of a unit 1-D Gaussian falling into each of 2*half_width+1 pixels.

    Returns (first pixel index, fractions) with one row of fractions per
    centre; integrating over the pixel, not sampling it, keeps sub-pixel
    positions faithful for particles only a few pixels across.
    """
    first = np.floor(centres + 0.5).astype(np.int64) - half_width
    edges = first[:, None] + np.arange(2 * half_width + 2) - 0.5
    cdf = _erf((edges - centres[:, None]) / (math.sqrt(2.0) * sigma)).astype(np.float64)
    return first, 0.5 * np.diff(cdf, axis=1)


def render_particles(shape, x, y, light, sigma):
    """Image of Gaussian particles at (x, y), each of total light `light`."""
    rows, cols = shape
    half = int(math.ceil(4.0 * sigma))
    col0, fx = pixel_fractions(x, sigma, half)
    row0, fy = pixel_fractions(y, sigma, half)
    span = np.arange(2 * half + 1)
    rr = (row0[:, None] + span)[:, :, None]
    cc = (col0[:, None] + span)[:, None, :]
    weights = light[:, None, None] * fy[:, :, None] * fx[:, None, :]
    rr, cc = np.broadcast_arrays(rr, cc)
    inside = (rr >= 0) & (rr < rows) & (cc >= 0) & (cc < cols)
    flat = rr[inside] * cols + cc[inside]
    image = np.bincount(flat, weights=weights[inside], minlength=rows * cols)
    return image.reshape(rows, cols)


def to_uint8(image, rng, background, noise):
    image = image + background
    if noise > 0:
        image = image + rng.normal(0.0, noise, image.shape)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def synthetic_field(size):
    return ShiftAndVortex(u0=0.85, v0=-0.45, cx=0.52 * size, cy=0.47 * size,
                          core=96.0, peak_swirl=2.0)


def synthetic_frames(size, seed, density, diameter, peak, noise, count):
    """Yield count synthetic frames of size x size uint8 pixels.

    Each frame shows the particles of the frame before moved by
    synthetic_field(size) at their positions there. density is particles per
    pixel, diameter the e^-2 particle image diameter (4 sigma) and peak the top
    of the brightest particle's intensity profile in grey levels (its brightest
    pixel is a little darker: pixels integrate).
    """
    rng = np.random.default_rng(seed)
    field = synthetic_field(size)
    sigma = diameter / 4.0
    # Particles start outside the frame too, so that some move into it.
    pad = 8.0 + 4.0 * sigma
    particles = int(round(density * (size + 2 * pad) ** 2))
    x = rng.uniform(-pad, size + pad, particles)
    y = rng.uniform(-pad, size + pad, particles)
    peaks = rng.uniform(0.35, 1.0, particles) * peak
    light = peaks * 2.0 * math.pi * sigma * sigma
    for _ in range(count):
        yield to_uint8(render_particles((size, size), x, y, light, sigma), rng, 8.0, noise)
        u, v = field(x, y)
        x, y = x + u, y + v


def synthetic_frame_pairs(size, seed, density, diameter, peak, noise):
    """Yield one synthetic frame pair, made in memory."""
    frame_a, frame_b = synthetic_frames(size, seed, density, diameter, peak, noise, 2)
    yield FramePair(frame_a, frame_b, synthetic_field(size), "synthetic")


def write_particle_movie(path, frames):
    """Encode grey uint8 frames losslessly: FFV1 in Matroska, B = G = R = grey."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise SystemExit("the ffmpeg tool is needed to make the particle movie (or use --no-movie)")
    frames = iter(frames)
    first = next(frames)
    rows, cols = first.shape
    command = [ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
               "-s", "%dx%d" % (cols, rows), "-r", "10", "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgra",
               path]
    with subprocess.Popen(command, stdin=subprocess.PIPE) as encoder:
        for frame in itertools.chain([first], frames):
            bgra = np.empty(frame.shape + (4,), np.uint8)
            bgra[..., :3] = frame[..., None]
            bgra[..., 3] = 255
            encoder.stdin.write(bgra.tobytes())
        encoder.stdin.close()
    if encoder.returncode != 0:
        raise SystemExit("ffmpeg could not write %s" % path)


def movie_frame_pairs(path, truth, label):
    """Yield every two consecutive frames of the movie at path, read through reelview.

    Frames become grey uint8 images, the mean of B, G and R (exact for grey
    frames).
    """
    try:
        import reelview
    except ImportError:
        raise SystemExit("reading a movie needs the reelview module (or use --no-movie)")
    try:
        reader = reelview.create_reader((-1, 0), path)
    except (OSError, ValueError) as error:
        raise SystemExit(str(error))
    with reader:
        previous = None
        for frame in reader:
            grey = ((frame[..., :3].sum(axis=2, dtype=np.uint16) + 1) // 3).astype(np.uint8)
            if previous is not None:
                yield FramePair(previous, grey, truth, label)
            previous = grey


def frame_pairs(args):
    """The frame pairs to analyse; the one place that knows where they come from."""
    if args.no_movie:
        return synthetic_frame_pairs(args.size, args.seed, args.density, args.diameter,
                                     args.peak, args.noise)
    if args.movie is not None:
        return movie_frame_pairs(args.movie, None, os.path.basename(args.movie))
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "particles.mkv")
    write_particle_movie(path, synthetic_frames(args.size, args.seed, args.density, args.diameter,
                                                args.peak, args.noise, args.frames))
    return movie_frame_pairs(path, synthetic_field(args.size), "synthetic movie")


# ---------------------------------------------------------------------------
# Progress display

class _TextProgress:
    """Minimal stand-in for tqdm: a one-line bar on stderr after `delay` s."""

    def __init__(self, total, desc, delay):
        self.total, self.desc, self.delay = total, desc, delay
        self.done = 0
        self.start = time.monotonic()
        self.last_draw = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def update(self, n=1):
        self.done += n
        now = time.monotonic()
        if now - self.start < self.delay:
            return
        if self.last_draw is None or now - self.last_draw >= 0.1 or self.done >= self.total:
            self.last_draw = now
            filled = int(30 * self.done / max(self.total, 1))
            sys.stderr.write("\r%s: [%s%s] %d/%d" % (self.desc, "#" * filled,
                                                      "." * (30 - filled), self.done, self.total))
            sys.stderr.flush()

    def close(self):
        if self.last_draw is not None:
            sys.stderr.write("\n")
            sys.stderr.flush()


def progress_bar(total, desc, delay=0.5):
    """A progress bar that appears only when the work lasts longer than `delay` s."""
    try:
        from tqdm import tqdm
    except ImportError:
        return _TextProgress(total, desc, delay)
    return tqdm(total=total, desc=desc, unit="win", delay=delay)


# ---------------------------------------------------------------------------
# Interrogation grid and correlation

def window_corners(shape, window, step, margin):
    """Top-left corners (rows, cols) of the windows whose search region fits.

    The grid is centred in the frame; the search region of each window reaches
    `margin` pixels beyond it on every side.
    """
    def axis(length):
        span = length - 2 * margin - window
        if span < 0:
            raise SystemExit("frame of %d pixels is too small for window %d and margin %d"
                             % (length, window, margin))
        n = span // step + 1
        first = margin + (span - (n - 1) * step) // 2
        return first + step * np.arange(n)

    rows, cols = np.meshgrid(axis(shape[0]), axis(shape[1]), indexing="ij")
    return rows.ravel(), cols.ravel()


def correlate_windows(pair, corners, window, margin, correlation, bar):
    """Score matrices of all windows, shape (windows, 2*margin+1, 2*margin+1).

    Cell [k, dy, dx] scores window k displaced by (dy - margin, dx - margin).
    """
    side = 2 * margin + 1
    scores = np.empty((len(corners[0]), side, side))
    for k, (r, c) in enumerate(zip(*corners)):
        win = pair.frame_a[r:r + window, c:c + window]
        region = pair.frame_b[r - margin:r + window + margin, c - margin:c + window + margin]
        scores[k] = correlation(win, region)
        bar.update(1)
    return scores


# ---------------------------------------------------------------------------
# Sub-pixel location of the minimum

def parabola_vertex(lo, mid, hi):
    """Offset of the vertex of the parabola through (-1, lo), (0, mid), (1, hi)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return (lo - hi) / (2.0 * (lo - 2.0 * mid + hi))


def v_vertex(lo, mid, hi):
    """Offset of the vertex of a symmetric V through the three points."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return (lo - hi) / (2.0 * (np.maximum(lo, hi) - mid))


def plateau_log(scores):
    """-log(plateau - score), with the matrix median as the plateau.

    A score that falls from an uncorrelated plateau into a Gaussian-shaped dip
    becomes a parabola under this transform.
    """
    plateau = np.median(scores, axis=(1, 2), keepdims=True)
    depth = np.maximum(plateau - scores, np.finfo(np.float64).tiny)
    return -np.log(depth)


# name -> (transform of the score matrices, three-point vertex formula)
FITS = {
    "parabola": (lambda s: s, parabola_vertex),
    "gauss": (plateau_log, parabola_vertex),
    "v": (lambda s: s, v_vertex),
    "parabola-squared": (np.square, parabola_vertex),
}
BEST_FIT = {"sad": "v", "ssd": "gauss"}
FIT_HELP = """three-point fits, each along x and along y through the minimum and its neighbours:
  parabola          parabola through the scores
  gauss             parabola through -log(plateau - score), the plateau being the
                    median score: a Gaussian fitted to the dip (best for SSD)
  v                 symmetric V through the scores (best for SAD, which grows
                    linearly with small shifts)
  parabola-squared  parabola through the squared scores"""


def locate_minima(scores, margin, fit):
    """Displacements (u, v) of the score minima; NaN where no fit is possible.

    No fit is possible when the minimum lies on the edge of the matrix (the
    displacement may exceed the margin) or when the fit leaves the central cell.
    """
    transform, vertex = FITS[fit]
    values = transform(scores)
    n, rows, cols = scores.shape
    flat_min = np.argmin(scores.reshape(n, -1), axis=1)
    iy, ix = np.divmod(flat_min, cols)
    inner = (iy > 0) & (iy < rows - 1) & (ix > 0) & (ix < cols - 1)
    k = np.arange(n)
    cy, cx = np.clip(iy, 1, rows - 2), np.clip(ix, 1, cols - 2)
    mid = values[k, cy, cx]
    dy = vertex(values[k, cy - 1, cx], mid, values[k, cy + 1, cx])
    dx = vertex(values[k, cy, cx - 1], mid, values[k, cy, cx + 1])
    ok = inner & (np.abs(dx) <= 0.5) & (np.abs(dy) <= 0.5)
    u = np.where(ok, cx + dx - margin, np.nan)
    v = np.where(ok, cy + dy - margin, np.nan)
    return u, v


# ---------------------------------------------------------------------------
# Results

Method = collections.namedtuple("Method", "name function")
METHODS = (Method("sad", patchscan.sad_correlation), Method("ssd", patchscan.ssd_correlation))


def error_summary(u, v, u_true, v_true):
    """(rms of the error vector length, largest error, vectors lost)."""
    valid = np.isfinite(u) & np.isfinite(v)
    err2 = (u - u_true) ** 2 + (v - v_true) ** 2
    if not valid.any():
        return math.nan, math.nan, int(valid.size)
    return (math.sqrt(float(np.mean(err2[valid]))), math.sqrt(float(np.max(err2[valid]))),
            int(np.count_nonzero(~valid)))


def write_csv(path, x, y, fields, truth):
    names = ["x", "y"]
    columns = [x, y]
    for name in fields:
        names += ["u_" + name, "v_" + name]
        columns += list(fields[name])
    if truth is not None:
        names += ["u_true", "v_true"]
        columns += list(truth)
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(names)
        for row in zip(*columns):
            writer.writerow(["%.4f" % value if np.isfinite(value) else "" for value in row])


def write_png(path, image, x, y, fields, titles, gain):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(fields), figsize=(6.2 * len(fields), 6.6), squeeze=False)
    for ax, name in zip(axes[0], fields):
        u, v = fields[name]
        ax.imshow(image, cmap="gray", interpolation="nearest")
        # angles="xy" with the image's downward y axis draws v > 0 downwards.
        ax.quiver(x, y, u, v, color="#ffb000", angles="xy", scale_units="xy",
                  scale=1.0 / gain, width=0.0035)
        ax.set_title(titles[name], fontsize=10)
        ax.set_xlim(-0.5, image.shape[1] - 0.5)
        ax.set_ylim(image.shape[0] - 0.5, -0.5)
        ax.set_xlabel("x [px]")
        ax.set_ylabel("y [px]")
    fig.suptitle("Displacement vectors over frame A (drawn %g times their length)" % gain)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def analyse_pair(pair, args, fits):
    corners = window_corners(pair.frame_a.shape, args.window, args.step, args.margin)
    half = (args.window - 1) / 2.0
    y = corners[0] + half
    x = corners[1] + half
    scores = {}
    with progress_bar(len(METHODS) * len(x), "correlating") as bar:
        for method in METHODS:
            scores[method.name] = correlate_windows(pair, corners, args.window, args.margin,
                                                    method.function, bar)
    fields = collections.OrderedDict(
        (name, locate_minima(scores[name], args.margin, fits[name])) for name in scores)
    truth = pair.truth(x, y) if pair.truth is not None else None
    return x, y, scores, fields, truth


def compare_fits(scores, margin, truth):
    print("RMS error [px] of each three-point fit:")
    print("  %-18s" % "fit" + "".join("%10s" % name.upper() for name in scores))
    for fit in FITS:
        line = "  %-18s" % fit
        for name in scores:
            u, v = locate_minima(scores[name], margin, fit)
            line += "%10.4f" % error_summary(u, v, *truth)[0]
        print(line)


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter,
                     argparse.RawDescriptionHelpFormatter):
    """Shows defaults and keeps the epilog's line breaks."""


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=FIT_HELP,
                                formatter_class=_HelpFormatter)
    p.add_argument("--out", default="out", help="output directory")
    p.add_argument("--seed", type=int, default=1, help="random seed of the synthetic images")
    p.add_argument("--size", type=int, default=512, help="synthetic frame side in pixels")
    p.add_argument("--density", type=float, default=0.02, help="particles per pixel")
    p.add_argument("--diameter", type=float, default=3.0,
                   help="particle image diameter (4 sigma) in pixels")
    p.add_argument("--peak", type=float, default=220.0, help="brightest particle peak grey level")
    p.add_argument("--noise", type=float, default=0.0,
                   help="standard deviation of added Gaussian noise, grey levels")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--no-movie", action="store_true",
                        help="analyse one synthetic pair made in memory, without a movie")
    source.add_argument("--movie", metavar="PATH",
                        help="read the frame pairs from this movie (the field is then unknown)")
    p.add_argument("--frames", type=int, default=3,
                   help="frames of the synthetic movie, written to OUT/particles.mkv")
    p.add_argument("--window", type=int, default=32, help="interrogation window side")
    p.add_argument("--step", type=int, default=16, help="grid spacing (16 = 50%% overlap of 32)")
    p.add_argument("--margin", type=int, default=8,
                   help="search reach beyond the window on each side, pixels")
    p.add_argument("--fit-sad", choices=sorted(FITS), default=BEST_FIT["sad"],
                   help="three-point fit for SAD")
    p.add_argument("--fit-ssd", choices=sorted(FITS), default=BEST_FIT["ssd"],
                   help="three-point fit for SSD")
    p.add_argument("--gain", type=float, default=4.0, help="vector length factor in the plot")
    p.add_argument("--compare-fits", action="store_true",
                   help="also print the RMS error of every fit for both methods")
    args = p.parse_args(argv)
    for name in ("size", "window", "step"):
        if getattr(args, name) < 1:
            p.error("--%s must be positive" % name)
    if args.frames < 2:
        p.error("--frames must be at least 2 (one pair)")
    if args.margin < 1:
        p.error("--margin must be at least 1 (the fit needs a neighbour on each side)")
    return args


def main(argv=None):
    args = parse_args(argv)
    fits = {"sad": args.fit_sad, "ssd": args.fit_ssd}
    started = time.monotonic()
    for index, pair in enumerate(frame_pairs(args)):
        x, y, scores, fields, truth = analyse_pair(pair, args, fits)
        os.makedirs(args.out, exist_ok=True)
        stem = os.path.join(args.out, "piv_%04d" % index)
        titles = {}
        print("%s pair %d: %d vectors, window %d, step %d, margin %d"
              % (pair.label, index, len(x), args.window, args.step, args.margin))
        for name, (u, v) in fields.items():
            titles[name] = "%s, %s fit" % (name.upper(), fits[name])
            if truth is not None:
                rms, worst, lost = error_summary(u, v, *truth)
                titles[name] += ": RMS error %.3f px" % rms
                print("  %s (%s fit): RMS error %.4f px, largest %.3f px, %d lost"
                      % (name.upper(), fits[name], rms, worst, lost))
        if truth is not None and args.compare_fits:
            compare_fits(scores, args.margin, truth)
        write_csv(stem + ".csv", x, y, fields, truth)
        write_png(stem + ".png", pair.frame_a, x, y, fields, titles, args.gain)
        print("  wrote %s.csv and %s.png" % (stem, stem))
    print("done in %.2f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
