"""The frame resampling of pivkit's deformed passes: the engine's cubic B-spline against OpenCV's remap.

    python bench/bench_resample.py [--size 1024] [--rounds 5] [--core N]

One core (pinned), rounds interleaved, best of each. Rows:
  sampling   both frames of one pass at the same positions: bspline_sample into
             the output type, against cv2.remap (float32) and the conversion that
             pivkit applies after it (8-bit: rounded; 16-bit: clipped to float64)
  prefilter  the B-spline coefficients of both frames (once per pair)
  deformer   pivkit's _Deformer: made once per pair (copies, or coefficients), and
             one call per later pass (the field carried to every pixel and the
             frames resampled), so a pair of three passes pays made + 2 x call
  3 passes   pivkit.analyze, defaults otherwise
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse
import sys

import cv2
import numpy as np

from pivkit import _engine as engine
import pivkit
# The NumPy deformer lives beside the tests now (the oracle the engine is compared with).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pivkit_oracle as analysis  # noqa: E402
from pivkit._synthetic import Vortex, particle_frames
from timing import best_of_repeats, pin_to_one_core

INTERPOLATIONS = ("bspline", "bspline3", "cubic", "lanczos")


def sampling_calls(frames, half_u, half_v, interpolation):
    """One pass's sampling of both frames at x -+ d/2 (positions and buffers made beforehand)."""
    rows, cols = half_u.shape
    out_type = np.uint8 if frames[0].dtype == np.uint8 else np.float64
    clip = (0.0, 65535.0) if frames[0].dtype == np.uint16 else None
    outs = [np.empty((rows, cols), out_type) for _ in frames]
    if interpolation in analysis.BSPLINE_DEGREES:
        degree = analysis.BSPLINE_DEGREES[interpolation]
        coefficients = [engine.bspline_coefficients(frame, degree=degree) for frame in frames]

        def run():
            for coefficient, sign, out in zip(coefficients, (-1.0, 1.0), outs):
                engine.bspline_sample(coefficient, half_u, half_v, out, origin=(8, 8), scale=sign, clip=clip,
                                      degree=degree)
        return run
    flag = analysis.REMAP_INTERPOLATIONS[interpolation]
    floats = [frame.astype(np.float32) for frame in frames]
    grid_cols = 8 + np.arange(cols, dtype=np.float32)
    grid_rows = 8 + np.arange(rows, dtype=np.float32)[:, None]
    maps = [(grid_cols + sign * half_u, grid_rows + sign * half_v) for sign in (-1.0, 1.0)]
    sampled = np.empty((rows, cols), np.float32)

    def run():
        for frame, (map_cols, map_rows), out in zip(floats, maps, outs):
            cv2.remap(frame, map_cols, map_rows, flag, dst=sampled, borderMode=cv2.BORDER_REFLECT_101)
            if out.dtype == np.uint8:
                cv2.add(sampled, 0.0, dst=out, dtype=cv2.CV_8U)
            elif clip is not None:
                np.clip(sampled, *clip, out=out)
            else:
                out[...] = sampled
    return run


def deformer_parts(frames, interpolation):
    """(make, call) of pivkit's deformer on the frames' 32 / 16 px window grid."""
    rows, cols = frames[0].shape
    row_centres = np.arange(24, rows - 16, 16, dtype=float)
    col_centres = np.arange(24, cols - 16, 16, dtype=float)
    box = ((8, rows - 8), (8, cols - 8))
    rng = np.random.default_rng(1)
    grid_u, grid_v = (rng.uniform(-2, 2, (len(row_centres), len(col_centres))) for _ in range(2))

    def make():
        return analysis._Deformer(frames[0], frames[1], row_centres, col_centres, box, 1, interpolation)
    made = make()
    return make, lambda: made(grid_u, grid_v)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=None)
    args = parser.parse_args()
    core = pin_to_one_core(args.core)
    cv2.setNumThreads(1)
    size = args.size
    pair8 = particle_frames((size, size), 2, Vortex.for_size(size), seed=3, density=0.03)
    pair16 = tuple(frame.astype(np.uint16) * 257 for frame in pair8)
    rng = np.random.default_rng(2)
    half_u, half_v = (rng.uniform(-2, 2, (size - 16, size - 16)).astype(np.float32) for _ in range(2))

    cases = {}
    for bits, pair in ((8, pair8), (16, pair16)):
        for interpolation in INTERPOLATIONS:
            cases[("sampling", bits, interpolation)] = sampling_calls(pair, half_u, half_v, interpolation)
            make, call = deformer_parts(pair, interpolation)
            cases[("deformer made", bits, interpolation)] = make
            cases[("deformer call", bits, interpolation)] = call
        for interpolation, degree in analysis.BSPLINE_DEGREES.items():
            cases[("prefilter", bits, interpolation)] = \
                lambda pair=pair, degree=degree: [engine.bspline_coefficients(f, degree=degree) for f in pair]
    for interpolation in INTERPOLATIONS:
        cases[("3 passes", 8, interpolation)] = \
            lambda interpolation=interpolation: pivkit.analyze(*pair8, threads=1, interpolation=interpolation)

    best = {key: float("inf") for key in cases}
    for _ in range(args.rounds):                 # interleaved: every case once a round
        for key, call in cases.items():
            best[key] = min(best[key], best_of_repeats(call, 2)[0])

    print("%d x %d, one core (%s), best of %d interleaved rounds; ms, and the ratio to cubic"
          % (size, size, "core %s" % core if core is not None else "not pinned", args.rounds))
    print("| what | bits | " + " | ".join(INTERPOLATIONS) + " | bspline / cubic |")
    print("|---" * (len(INTERPOLATIONS) + 3) + "|")
    for what in ("sampling", "prefilter", "deformer made", "deformer call", "3 passes"):
        for bits in (8, 16):
            times = [best.get((what, bits, name)) for name in INTERPOLATIONS]
            if times[0] is None:
                continue
            cells = ["%.2f" % (t * 1e3) if t is not None else "" for t in times]
            cubic = times[INTERPOLATIONS.index("cubic")]
            ratio = "%.2f" % (times[0] / cubic) if cubic else ""
            print("| %s | %d | %s | %s |" % (what, bits, " | ".join(cells), ratio))
    pair_cost = {name: best[("deformer made", 8, name)] + 2 * best[("deformer call", 8, name)]
                 for name in INTERPOLATIONS}
    print("deformation of one 8-bit pair of three passes (made + 2 calls): " +
          ", ".join("%s %.2f ms" % (name, pair_cost[name] * 1e3) for name in INTERPOLATIONS) +
          "; bspline / cubic %.2f" % (pair_cost["bspline"] / pair_cost["cubic"]))


if __name__ == "__main__":
    main()
