"""Pre-processing on dim, sparse and uneven synthetic pairs, and on OpenPIV's test3 pair.

    python bench/bench_preprocess.py [--quick] [--openpiv-data DIR]

1. Synthetic pairs (pivkit._synthetic: Gaussian particles under a uniform shift
   plus a Lamb-Oseen vortex, 512x512), made hard in three ways: dim (particle
   peak 30 grey levels over noise of 2), sparse (0.006 particles per px, about
   6 per 32x32 window) and uneven (a light sheet falling to 15 % of its peak
   across the rows, a background ramp of 10 to 70 grey levels across the
   columns plus a glare spot of 60; 'glare': a sheet falling to 30 %, a ramp
   of 80 and a wider glare spot of 120). For every pre-processing setting: the share
   of replaced vectors, the share off by more than 0.5 px, and the RMS error of
   the rest against the known field (windows 32, step 16, three passes), over
   the pairs of a 9-frame run (backgrounds over its 9 frames).
2. OpenPIV's test3 pair (its right part unlit): windows marked no_signal, and
   among the others the share replaced, per setting. DIR holds test3/ (by
   default the data folder of an importable openpiv package); skipped without it.
3. Cost: milliseconds per 1024x1280 frame of each step and of the no-signal
   test, beside one analyze() call on that pair.
"""

import argparse
import os
import sys
import time

import numpy as np

import pivkit
from pivkit import preprocess as prep
from pivkit._analysis import PEAK_RATIO_THRESHOLD, grid_axis
from pivkit._synthetic import Vortex, particle_frames

SETTINGS = [
    ("none", None, None),
    ("background min", None, "min"),
    ("background mean", None, "mean"),
    ("highpass 2", dict(highpass=2.0), None),
    ("highpass 4", dict(highpass=4.0), None),
    ("highpass 8", dict(highpass=8.0), None),
    ("minmax 16", dict(normalize="minmax", normalize_size=16), None),
    ("minmax 32", dict(normalize="minmax", normalize_size=32), None),
    ("minmax 64", dict(normalize="minmax", normalize_size=64), None),
    ("clahe 32", dict(normalize="clahe", normalize_size=32), None),
    ("clahe 64", dict(normalize="clahe", normalize_size=64), None),
    ("highpass 4 + minmax 32", dict(highpass=4.0, normalize="minmax"), None),
    ("highpass 8 + minmax 32", dict(highpass=8.0, normalize="minmax"), None),
    ("highpass 4 + clahe 32", dict(highpass=4.0, normalize="clahe"), None),
    ("background min + minmax 32", dict(normalize="minmax"), "min"),
    ("background min + highpass 4 + minmax 32", dict(highpass=4.0, normalize="minmax"), "min"),
]


# (light sheet's floor, background ramp, glare spot, glare radius as a share of the side)
CASES = {"uneven": (0.15, 60.0, 60.0, 0.08), "glare": (0.3, 80.0, 120.0, 0.15)}


def hard_frames(count, shape=(512, 512), seed=3, case="uneven"):
    """`count` dim, sparse, unevenly lit uint8 frames and their field."""
    floor, slope, spot, radius = CASES[case]
    field = Vortex.for_size(shape[0])
    bright = particle_frames(shape, count, field, seed=seed, density=0.006, diameter=2.5,
                             peak=220.0, noise=0.0, background=0.0, bits=16)
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    sheet = floor + (1 - floor) * np.exp(-((rows - 0.3 * shape[0]) / (0.45 * shape[0])) ** 2)
    ramp = 10.0 + slope * cols / shape[1]
    glare = spot * np.exp(-((rows - 0.7 * shape[0]) ** 2 + (cols - 0.25 * shape[1]) ** 2)
                          / (2 * (radius * shape[0]) ** 2))
    rng = np.random.default_rng(seed + 1)
    frames = []
    for image in bright:
        dim = image / 257.0 * (30.0 / 220.0) * sheet + ramp + glare + rng.normal(0, 2.0, shape)
        frames.append(np.clip(np.rint(dim), 0, 255).astype(np.uint8))
    return frames, field


def errors(result, field):
    """(share replaced, share off by > 0.5 px among the measured, RMS px of the rest)."""
    true_u, true_v = field.centred(result.x, result.y)
    measured = ~result.masked & ~result.no_signal
    off = np.hypot(result.u - true_u, result.v - true_v)
    kept = measured & ~result.replaced
    wrong = kept & (off > 0.5)
    fine = kept & ~wrong
    rms = float(np.sqrt(np.mean(off[fine] ** 2))) if fine.any() else float("nan")
    return (result.replaced[measured].mean(), wrong[measured].mean(), rms)


def synthetic(quick, case):
    count = 5 if quick else 9
    frames, field = hard_frames(count, case=case)
    backgrounds = {kind: prep.background(frames, kind) for kind in prep.BACKGROUNDS}
    print("1. dim, sparse, %s 512x512 pairs %s (%d pairs), windows 32, step 16, 3 passes"
          % (case, CASES[case], count - 1))
    print("   %-42s %9s %9s %9s" % ("pre-processing", "replaced", "off>0.5", "RMS px"))
    table = {}
    for name, filters, kind in SETTINGS:
        figures = []
        for a, b in zip(frames[:-1], frames[1:]):
            result = pivkit.analyze(a, b, preprocess=filters,
                                    background=None if kind is None else backgrounds[kind])
            figures.append(errors(result, field))
        replaced, wrong, rms = np.nanmean(np.array(figures), axis=0)
        table[name] = (replaced, wrong, rms)
        print("   %-42s %8.1f%% %8.1f%% %9.3f" % (name, 100 * replaced, 100 * wrong, rms))
    return table


def test3_pair(folder):
    import imageio.v3 as iio
    paths = [os.path.join(folder, "test3", "pair_4_frame_%d.jpg" % k) for k in (0, 1)]
    if not all(os.path.isfile(p) for p in paths):
        return None
    a, b = (np.asarray(iio.imread(p)) for p in paths)
    if a.ndim == 3:
        a, b = a[..., :3].mean(axis=2).astype(np.uint8), b[..., :3].mean(axis=2).astype(np.uint8)
    return a, b


def lit_windows(frame, result, size=32, level=30, least=5):
    """Windows holding particle images by a plain rule: at least `least` pixels above `level`."""
    bright = (frame > level).astype(np.int64)
    table = np.zeros((frame.shape[0] + 1, frame.shape[1] + 1), np.int64)
    np.cumsum(np.cumsum(bright, axis=0), axis=1, out=table[1:, 1:])
    rows = np.rint(result.y - (size - 1) / 2).astype(int)
    cols = np.rint(result.x - (size - 1) / 2).astype(int)
    inside = (table[rows + size, cols + size] - table[rows, cols + size]
              - table[rows + size, cols] + table[rows, cols])
    return inside >= least


def openpiv_test3(folder):
    pair = test3_pair(folder) if folder else None
    if pair is None:
        print("2. OpenPIV test3: skipped (no test3/ folder; --openpiv-data DIR)")
        return
    a, b = pair
    print("2. OpenPIV test3 (%dx%d), windows 32, step 16, 3 passes" % (a.shape[1], a.shape[0]))
    before = pivkit.analyze(a, b, no_signal=False)
    lit = lit_windows(a, before)
    print("   windows with particle images (>= 5 px above 30 grey): %.1f%%" % (100 * lit.mean()))
    print("   %-42s %10s %14s %12s" % ("pre-processing", "no_signal", "replaced(lit)", "replaced"))
    print("   %-42s %9s %13.1f%% %11.1f%%" % ("none, no no-signal test (before)", "-",
                                               100 * before.replaced[lit].mean(),
                                               100 * before.replaced.mean()))
    for name, filters, kind in SETTINGS:
        if kind is not None:
            continue        # two frames make no background
        result = pivkit.analyze(a, b, preprocess=filters)
        measured = ~result.no_signal
        print("   %-42s %9.1f%% %13.1f%% %11.1f%%"
              % (name, 100 * result.no_signal.mean(), 100 * result.replaced[lit & measured].mean(),
                 100 * result.replaced[measured].mean()))
    for name, filters in (("none", None), ("--preprocess", True)):
        first = pivkit.analyze(a, b, passes=1, validate=False, preprocess=filters)
        print("   first-pass peak ratio below %.1f in windows with particle images, %s: %.1f%%"
              % (PEAK_RATIO_THRESHOLD, name, 100 * (first.peak_ratio[lit] < PEAK_RATIO_THRESHOLD).mean()))
    result = pivkit.analyze(a, b)
    print("   lit windows marked no_signal: %d of %d; unlit windows kept: %d of %d"
          % ((lit & result.no_signal).sum(), lit.sum(), (~lit & ~result.no_signal).sum(),
             (~lit).sum()))


def cost(quick):
    """One core: this process pinned to its last core, OpenCV on one thread."""
    import cv2
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    cv2.setNumThreads(1)
    frames, _ = hard_frames(2, shape=(1024, 1280))
    a, b = frames
    rounds = 3 if quick else 12

    def ms(call):
        best = np.inf
        for _ in range(rounds):
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
        return 1e3 * best

    background = prep.background(frames, "min")
    config = prep.settings(None)
    rows, cols = np.meshgrid(grid_axis(1024, 32, 16), grid_axis(1280, 32, 16), indexing="ij")
    print("3. cost on one core per 1024x1280 uint8 frame, ms (best of %d)" % rounds)
    steps = [("background subtraction", lambda: prep.prepare(a, config, background)),
             ("highpass 4", lambda: prep.prepare(a, prep.settings(dict(highpass=4.0)))),
             ("minmax 32", lambda: prep.prepare(a, prep.settings(dict(normalize="minmax")))),
             ("clahe 32", lambda: prep.prepare(a, prep.settings(dict(normalize="clahe")))),
             ("highpass 4 + minmax 32", lambda: prep.prepare(a, prep.settings(prep.RECOMMENDED))),
             ("no-signal test", lambda: prep.no_signal_windows(a, rows, cols, 32)),
             ("analyze() of the pair, no_signal=False", lambda: pivkit.analyze(a, b, threads=1,
                                                                              no_signal=False)),
             ("analyze() of the pair, default", lambda: pivkit.analyze(a, b, threads=1)),
             ("analyze() of the pair, preprocess=True", lambda: pivkit.analyze(a, b, threads=1,
                                                                              preprocess=True))]
    base = None
    for name, call in steps:
        took = ms(call)
        base = took if name.endswith("no_signal=False") else base
        ratio = "" if base is None else "  %.2fx" % (took / base)
        print("   %-42s %8.1f%s" % (name, took, ratio))


def default_data():
    """OpenPIV's data folder where the openpiv package is installed (found without importing it)."""
    import importlib.metadata
    try:
        folder = importlib.metadata.distribution("openpiv").locate_file("openpiv/data")
    except importlib.metadata.PackageNotFoundError:
        return None
    return str(folder) if os.path.isdir(str(folder)) else None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer pairs and repeats")
    parser.add_argument("--openpiv-data", metavar="DIR", default=None,
                        help="a folder holding OpenPIV's test3/ (default: openpiv's own, if installed)")
    args = parser.parse_args(argv)
    for case in CASES:
        synthetic(args.quick, case)
    openpiv_test3(args.openpiv_data or default_data())
    cost(args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
