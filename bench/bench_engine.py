"""pivkit.analyze through the native engine against the NumPy passes it replaced
(tests/pivkit_oracle.py), and the engine's own split of the time.

    python bench/bench_engine.py [--rounds 5] [--sizes 512 1024] [--big 2048] [--threads 8]

Rows, ratios within this one run:
  one core    analyze of a vortex pair (pinned to one core), NumPy passes against the
              engine, one and three passes, 8- and 16-bit frames; no_signal=False
              beside the default shows the Python side's no-signal test
  split       the engine's thread-seconds in the batch kernels, in the rest of the
              window work (energies, fits), in the resampling, the wall time of the
              prefilter, the grid steps and the padding, and what is left, as
              shares of its wall time, three passes
  threads     one analyze of a --big pair at 1 and at --threads threads, one and three passes
  side by side  --threads Python threads each analysing pairs of --big frames on one core
              (threads=1), as `pivkit run` in-process does, against one such thread:
              pairs per second, three passes
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from pivkit import _engine as engine
import pivkit
from pivkit import _analysis as analysis
from pivkit._synthetic import Vortex, particle_frames
from timing import best_of_repeats, pin_to_one_core

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import pivkit_oracle  # noqa: E402


def pair(size, bits):
    return particle_frames((size, size), 2, Vortex.for_size(size), bits=bits)


def profile(a, b, passes, threads):
    """The engine's split of its time (a dict of seconds, see analyze_pair) for default settings
    (method, sub-pixel fit and interpolation codes 0: ssd, gauss, bspline)."""
    windows = [32] * passes
    grid = analysis.Layout(a.shape, windows, 16, 8)
    (top, bottom), (left, right) = grid.box
    out = engine.analyze_pair(a, b, windows, 8, 0, 0, True, 0, threads,
                              grid.grid_rows[:, 0].tolist(), grid.grid_cols[0].tolist(), grid.pad,
                              (top, bottom, left, right), grid.masked, grid.masked, profile=True)
    return out["profile"]


def one_core(sizes, rounds):
    print("one core: analyze, ms (NumPy passes / engine)")
    for size in sizes:
        for bits in (8, 16):
            a, b = pair(size, bits)
            for passes in (1, 3):
                times = {}
                for label, call in (("numpy", pivkit_oracle.analyze), ("engine", pivkit.analyze)):
                    for no_signal in (True, False):
                        times[label, no_signal] = best_of_repeats(
                            lambda: call(a, b, passes=passes, threads=1, no_signal=no_signal), rounds)[0]
                print("  %4d^2 %2d-bit %d pass%s: numpy %7.1f  engine %7.1f  (%.2fx)   no_signal=False: "
                      "numpy %7.1f  engine %7.1f  (%.2fx)"
                      % (size, bits, passes, "es" if passes > 1 else "  ",
                         1e3 * times["numpy", True], 1e3 * times["engine", True],
                         times["numpy", True] / times["engine", True],
                         1e3 * times["numpy", False], 1e3 * times["engine", False],
                         times["numpy", False] / times["engine", False]))


def split(sizes, rounds):
    print("split of the engine's one-core time, three passes (shares of its wall time)")
    for size in sizes:
        for bits in (8, 16):
            a, b = pair(size, bits)
            best = min((profile(a, b, 3, 1) for _ in range(rounds)), key=lambda times: times["wall"])
            wall = best.pop("wall")
            best["other"] = wall - sum(best.values())
            print("  %4d^2 %2d-bit: wall %6.1f ms  " % (size, bits, 1e3 * wall)
                  + "  ".join("%s %4.1f %%" % (name, 100 * seconds / wall) for name, seconds in best.items()))


def wall_split(times, threads):
    """The engine's wall time split: thread-seconds spread over `threads`, the steps done once, the rest."""
    times = dict(times)
    wall = times.pop("wall")
    shares = {name: seconds / (threads if name in ("kernels", "windows", "resampling") else 1)
              for name, seconds in times.items()}
    shares["rest"] = wall - sum(shares.values())
    return "engine %6.1f ms: " % (1e3 * wall) + " ".join("%s %.1f" % (name, 1e3 * seconds)
                                                        for name, seconds in shares.items())


def threads(size, many, rounds):
    print("threads: one analyze of a %d^2 pair, ms; the engine's wall at each count, split (thread-seconds "
          "of kernels, windows, resampling over the threads)" % size)
    a, b = pair(size, 8)
    for passes in (1, 3):
        one = best_of_repeats(lambda: pivkit.analyze(a, b, passes=passes, threads=1), rounds)[0]
        more = best_of_repeats(lambda: pivkit.analyze(a, b, passes=passes, threads=many), rounds)[0]
        print("  %d pass%s: 1 thread %7.1f  %d threads %7.1f  (%.2fx, %.2f N)"
              % (passes, "es" if passes > 1 else "  ", 1e3 * one, many, 1e3 * more, one / more, one / more / many))
        for count in (1, many):
            best = min((profile(a, b, passes, count) for _ in range(rounds)), key=lambda times: times["wall"])
            print("    %2d: %s" % (count, wall_split(best, count)))


def side_by_side(size, many, rounds, pairs_each=3):
    print("side by side: pairs of %d^2, three passes, one core each, pairs/s (best of %d rounds)" % (size, rounds))
    a, b = pair(size, 8)
    rates = {1: 0.0, many: 0.0}
    with ThreadPoolExecutor(many) as pool:
        list(pool.map(lambda _: pivkit.analyze(a, b, threads=1), range(many)))     # warm
        for _ in range(rounds):           # interleaved, the best of each
            for count in rates:
                start = time.perf_counter()
                list(pool.map(lambda _: pivkit.analyze(a, b, threads=1), range(count * pairs_each),
                              chunksize=pairs_each) if count > 1 else
                     [pivkit.analyze(a, b, threads=1) for _ in range(pairs_each)])
                rates[count] = max(rates[count], count * pairs_each / (time.perf_counter() - start))
    print("  1 thread %.2f  %d threads %.2f  (%.2fx, %.2f N)"
          % (rates[1], many, rates[many], rates[many] / rates[1], rates[many] / rates[1] / many))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 1024])
    parser.add_argument("--big", type=int, default=2048)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--core", type=int, default=None)
    args = parser.parse_args()
    cores = os.sched_getaffinity(0)
    threads(args.big, min(args.threads, len(cores)), args.rounds)
    side_by_side(args.big, min(args.threads, len(cores)), args.rounds)
    pin_to_one_core(args.core)
    one_core(args.sizes, args.rounds)
    split(args.sizes, args.rounds)
    os.sched_setaffinity(0, cores)


if __name__ == "__main__":
    main()
