"""16-bit frames against 8-bit ones of the same content, on one core.

    python bench/bench_bits.py [--rounds 5] [--sizes 512 1024] [--budget 0.2]

Rows, ratios within this one run:
  kernel    SSD of one 32 x 32 window over +-8 (the first pass), +-2 (later passes) and +-16
            (windows searched again), and of one 64 x 64 window over +-8, each registered vector
            variant (a variant that does not apply hands the call down), on uint8, full-range
            uint16 (0..65535) and 12-bit (0..4095) values: pixel pairs per ns (window pixels
            times displacements)
  analyze   pivkit.analyze of a vortex pair, one and three passes: 8-bit frames, the same
            frames times 257 (full range) and times 16 (12-bit), ms and the ratio to 8-bit
  split     the engine's seconds (batch kernels, the rest of the window work, resampling,
            prefilter, grid, padding, the rest) of those three kinds, three passes
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse

import numpy as np

from pivkit import _engine as engine
import patchscan
import pivkit
from pivkit._synthetic import Vortex, particle_frames
from timing import best_of_repeats, best_time, pin_to_one_core, selected

KINDS = (("8-bit", np.uint8, 1), ("full range", np.uint16, 257), ("12-bit", np.uint16, 16))


def frames(size):
    """(label, frame_a, frame_b) of one 8-bit vortex pair and its two 16-bit scalings."""
    a, b = particle_frames((size, size), 2, Vortex.for_size(size), bits=8)
    return [(label, (a.astype(dtype) * scale).astype(dtype), (b.astype(dtype) * scale).astype(dtype))
            for label, dtype, scale in KINDS]


def kernel(budget):
    print("kernel: SSD of one window, pixel pairs per ns, each registered variant (the last that applies runs)")
    rng = np.random.default_rng(7)
    for size, search in ((32, 8), (32, 2), (32, 16), (64, 8)):
        pairs = size * size * (2 * search + 1) ** 2
        line = "  %dx%d +-%-2d" % (size, size, search)
        for label, dtype, top in (("uint8", np.uint8, 255), ("full range", np.uint16, 65535),
                                  ("12-bit", np.uint16, 4095)):
            window = rng.integers(0, top + 1, (size, size)).astype(dtype)
            region = rng.integers(0, top + 1, (size + 2 * search,) * 2).astype(dtype)
            rates = []
            for name in patchscan._kernel_variants()["ssd", np.dtype(dtype).name]:
                if name in ("reference", "sse2", "sse2_split", "avx2_cross"):
                    continue
                with selected(patchscan, "ssd", np.dtype(dtype).name, name):
                    seconds = best_time(lambda: patchscan.ssd_correlation(window, region), budget)
                rates.append("%s %.1f" % (name, pairs / seconds / 1e9))
            line += "   %s: %s" % (label, ", ".join(rates))
        print(line)


def analyze(sizes, rounds):
    print("analyze: ms, and the ratio to 8-bit frames")
    for size in sizes:
        kinds = frames(size)
        for passes in (1, 3):
            times = [best_of_repeats(lambda: pivkit.analyze(a, b, passes=passes, threads=1), rounds)[0]
                     for _, a, b in kinds]
            print("  %4d^2 %d pass%s: " % (size, passes, "es" if passes > 1 else "  ")
                  + "  ".join("%s %6.1f (%.2fx)" % (label, 1e3 * t, t / times[0])
                              for (label, _, _), t in zip(kinds, times)))


def split(sizes, rounds):
    print("split of the engine's time, three passes, ms")
    for size in sizes:
        for label, a, b in frames(size):
            best = None
            for _ in range(rounds):
                pivkit.analyze(a, b, threads=1)
                times = engine.last_profile()
                if best is None or times["wall"] < best["wall"]:
                    best = times
            wall = best.pop("wall")
            best["other"] = wall - sum(best.values())
            print("  %4d^2 %-10s wall %6.1f  " % (size, label, 1e3 * wall)
                  + "  ".join("%s %5.1f" % (name, 1e3 * seconds) for name, seconds in best.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 1024])
    parser.add_argument("--budget", type=float, default=0.2, help="seconds of timing per kernel variant")
    parser.add_argument("--core", type=int, default=None)
    args = parser.parse_args()
    pin_to_one_core(args.core)
    kernel(args.budget)
    analyze(args.sizes, args.rounds)
    split(args.sizes, args.rounds)


if __name__ == "__main__":
    main()
