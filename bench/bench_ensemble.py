"""Ensemble correlation against the mean of the instantaneous fields on sparse synthetic pairs.

    python bench/bench_ensemble.py [--quick] [--size 512] [--threads T]

Independent pairs of 512x512 frames (pivkit._synthetic: 3 px particles, noise
2 grey levels) under a steady Lamb-Oseen vortex on a uniform shift (up to
about 3 px), seeded with 0.25, 0.5 and 1 particle image per 32x32 window.
For 10, 50 and 200 pairs: the RMS error against the truth (at the window
centres, midway between the frames) and the share of valid vectors of
analyze_ensemble, and of the mean of analyze's fields over the same pairs (a
pair's windows without particle signal, u = v = NaN, left out of their
window's mean; windows with no mean at all out of the RMS error); windows 32,
step 16, three passes, the defaults otherwise. Then the time per
pair of both, and whether the ensemble of the pairs in reverse order, summed
side by side in threads, is the same field bit for bit.
"""

import argparse
import time

import numpy as np

import pivkit
from pivkit._synthetic import Vortex, particle_frames

PER_WINDOW = (0.25, 0.5, 1.0)     # particle images per 32 x 32 window
COUNTS = (10, 50, 200)


def pairs_of(size, count, per_window, flow, first_seed=0):
    density = per_window / (32.0 * 32.0)
    return [tuple(particle_frames((size, size), 2, flow, seed=first_seed + k, density=density))
            for k in range(count)]


def rms(u, v, truth):
    return float(np.sqrt(np.nanmean((u - truth[0]) ** 2 + (v - truth[1]) ** 2)))


def mean_over_pairs(values):
    """The mean per window over the pairs that measured it (NaN where none did)."""
    stack = np.array(values)
    counts = np.isfinite(stack).sum(axis=0)
    total = np.where(np.isfinite(stack), stack, 0.0).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(counts > 0, total / counts, np.nan)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 and 50 pairs only")
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--threads", type=int, default=None, help="cores per batch call")
    args = parser.parse_args()
    counts = COUNTS[:2] if args.quick else COUNTS
    flow = Vortex.for_size(args.size)
    settings = dict(window=32, step=16, search=8, threads=args.threads)

    print("%-10s %6s  %22s  %22s" % ("per window", "pairs", "ensemble RMS px, valid",
                                     "mean of pairs RMS px, valid"))
    timing = {}
    for per_window in PER_WINDOW:
        pairs = pairs_of(args.size, max(counts), per_window, flow)
        started = time.perf_counter()
        singles = [pivkit.analyze(a, b, **settings) for a, b in pairs]
        timing.setdefault("analyze", []).append((time.perf_counter() - started) / len(pairs))
        truth = flow.centred(singles[0].x, singles[0].y)
        for count in counts:
            started = time.perf_counter()
            field = pivkit.analyze_ensemble(pairs[:count], **settings)
            timing.setdefault("ensemble", []).append((time.perf_counter() - started) / count)
            mean_u = mean_over_pairs([f.u for f in singles[:count]])
            mean_v = mean_over_pairs([f.v for f in singles[:count]])
            valid = np.mean([f.valid.mean() for f in singles[:count]])
            print("%-10s %6d  %14.4f  %5.1f %%  %14.4f  %5.1f %%"
                  % (per_window, count, rms(field.u, field.v, truth), 100 * field.valid.mean(),
                     rms(mean_u, mean_v, truth), 100 * valid))

    print("time per pair: analyze %.4f s, analyze_ensemble %.4f s (median over the runs above)"
          % (np.median(timing["analyze"]), np.median(timing["ensemble"])))
    pairs = pairs_of(args.size, 24, 0.5, flow)
    forward = pivkit.analyze_ensemble(pairs, **settings)
    backward = pivkit.analyze_ensemble(pairs[::-1], pairs_at_once=4, **settings)
    same = all(np.array_equal(getattr(forward, n), getattr(backward, n))
               for n in ("u", "v", "valid", "peak_ratio"))
    print("24 pairs in reverse order, 4 chunks side by side: the same field bit for bit: %s"
          % ("yes" if same else "NO"))


if __name__ == "__main__":
    main()
