"""The engine's grid operations, carried predictor and frame samplers against the NumPy / OpenCV code they replace.

    python bench/bench_grid.py [--size 2048] [--rounds 5] [--core N]

One core (pinned), rounds interleaved, best of each; the window grid of a
size^2 frame at 32 px windows and 16 px steps (127 x 127 at 2048). Rows:
  median test   the normalised median test of u and v (the engine's, against the tests' NumPy oracle)
  fill          the replacement of 10 % rejected vectors, ring by ring
  smooth 3x3    the low-pass of one component
  carry         the half field carried to every pixel of the box, both
                components: the engine's FieldCarrier (made, set and filled
                on every call) against _Deformer's NumPy products (its
                splines cached; its frame sampling left out)
  cubic, lanczos4  one frame sampled at the carried positions: the engine at
                the exact positions against cv2.remap (float32, 1/32 px table)
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse
import sys
from unittest import mock

import cv2
import numpy as np

from pivkit import _engine as engine
# The NumPy forms live beside the tests now (the oracle the engine is compared with).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pivkit_oracle as analysis  # noqa: E402
import pivkit_validation as validation  # noqa: E402
from timing import best_of_repeats, pin_to_one_core


def grid_of(size):
    centres = np.arange(16, size - 16 + 1, 16, dtype=float)
    return centres, centres.copy(), ((8, size - 8), (8, size - 8))


def numpy_carry(frame, row_centres, col_centres, box, grid_u, grid_v):
    """_Deformer's call with its frame sampling stubbed out: the field carried to every pixel."""
    deformer = analysis._Deformer(frame, frame, row_centres, col_centres, box, 1, "bspline3")

    def run():
        with mock.patch.object(analysis._engine, "bspline_sample", lambda *a, **k: None):
            deformer(grid_u, grid_v)
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=None)
    args = parser.parse_args()
    core = pin_to_one_core(args.core)
    cv2.setNumThreads(1)
    size = args.size
    rng = np.random.default_rng(7)
    row_centres, col_centres, box = grid_of(size)
    shape = (len(row_centres), len(col_centres))
    y, x = np.mgrid[:shape[0], :shape[1]]
    u = 0.02 * x + rng.normal(0, 0.1, shape)
    v = -0.01 * y + rng.normal(0, 0.1, shape)
    wild = rng.random(shape) < 0.03
    u[wild] += 5.0
    known = rng.random(shape) > 0.1
    usable = np.ones(shape, bool)
    frame = rng.uniform(0, 255, (size, size)).astype(np.float32)
    half_u, half_v = engine._carry(row_centres, col_centres, box, u * 40, v * 40, 0.5)
    rows, cols = half_u.shape
    map_cols = (box[1][0] + np.arange(cols, dtype=np.float32)[None, :] + half_u).astype(np.float32)
    map_rows = (box[0][0] + np.arange(rows, dtype=np.float32)[:, None] + half_v).astype(np.float32)
    sampled = np.empty((rows, cols), np.float32)

    cases = {
        ("median test", "engine"): lambda: engine._median_outliers(u, v, usable),
        ("median test", "numpy"): lambda: validation.median_outliers(u, v, usable),
        ("fill", "engine"): lambda: engine._fill(u, known),
        ("fill", "numpy"): lambda: validation.fill_from_neighbours(u, known),
        ("smooth 3x3", "engine"): lambda: engine._smooth3x3(u),
        ("smooth 3x3", "numpy"): lambda: validation.smooth3x3(u),
        ("carry", "engine"): lambda: engine._carry(row_centres, col_centres, box, u, v, 0.5),
        ("carry", "numpy"): numpy_carry(frame.astype(np.uint8), row_centres, col_centres, box, u, v),
    }
    for kernel, flag in (("cubic", cv2.INTER_CUBIC), ("lanczos4", cv2.INTER_LANCZOS4)):
        cases[(kernel, "engine")] = lambda kernel=kernel: engine._frame_sample(
            frame, half_u, half_v, sampled, kernel=kernel, origin=(box[0][0], box[1][0]))
        cases[(kernel, "numpy")] = lambda flag=flag: cv2.remap(frame, map_cols, map_rows, flag, dst=sampled,
                                                               borderMode=cv2.BORDER_REFLECT_101)

    best = {key: float("inf") for key in cases}
    for _ in range(args.rounds):                 # interleaved: every case once a round
        for key, call in cases.items():
            best[key] = min(best[key], best_of_repeats(call, 2)[0])

    print("%d x %d frame, grid %d x %d, one core (%s), best of %d interleaved rounds; ms"
          % (size, size, shape[0], shape[1], "core %s" % core if core is not None else "not pinned", args.rounds))
    print("| what | engine | NumPy / OpenCV | speed-up |")
    print("|---|---|---|---|")
    for what in dict.fromkeys(key[0] for key in cases):
        mine, theirs = best[(what, "engine")], best[(what, "numpy")]
        print("| %s | %.3f | %.3f | %.1f |" % (what, mine * 1e3, theirs * 1e3, theirs / mine))


if __name__ == "__main__":
    main()
