"""Ensemble correlation against the mean of the instantaneous fields on sparse synthetic pairs, and its speed.

    python bench/bench_ensemble.py [--quick] [--size 512] [--threads T] [--rounds 3] [--timing-only]

Independent pairs of 512x512 frames (pivkit._synthetic: 3 px particles, noise
2 grey levels) under a steady Lamb-Oseen vortex on a uniform shift (up to
about 3 px), seeded with 0.25, 0.5 and 1 particle image per 32x32 window.
For 10, 50 and 200 pairs: the RMS error against the truth (at the window
centres, midway between the frames) and the share of valid vectors of
analyze_ensemble, and of the mean of analyze's fields over the same pairs (a
pair's windows without particle signal, u = v = NaN, left out of their
window's mean; windows with no mean at all out of the RMS error); windows 32,
step 16, three passes, the defaults otherwise. Then whether the ensemble of
the pairs in reverse order, summed side by side in threads, is the same field
bit for bit.

Speed, as ratios measured in this one run (rounds interleaved, best of each),
on 48 pairs at 0.5 particle images per window:
  one core   (pinned) the ensemble's time per pair over one analyze's, per
             interpolation: at most 1 is the aim
  N cores    for N = 1, 2, 4, 8 and all the cores this process may use (the
             first N of them): the ensemble's rate on N cores, by default
             (chunks side by side, a core each) and with the windows of each
             pair over N threads, over N times its rate on one core: at
             least 0.6 is the aim; a machine shared with other work shows
             less, so pin it (taskset) to cores others leave alone
"""

import argparse
import os
import time

import numpy as np

import pivkit
from pivkit._ensemble import CHUNK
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


def best_times(calls, rounds):
    """The best time of each call over `rounds` interleaved rounds (after one untimed round)."""
    best = {name: float("inf") for name in calls}
    for round_number in range(rounds + 1):
        for name, call in calls.items():
            started = time.perf_counter()
            call()
            if round_number:
                best[name] = min(best[name], time.perf_counter() - started)
    return best


def speed(size, rounds):
    flow = Vortex.for_size(size)
    pairs = pairs_of(size, 48, 0.5, flow, first_seed=1000)
    cores = sorted(os.sched_getaffinity(0))
    print("speed, %d pairs of %d^2 frames:" % (len(pairs), size))
    os.sched_setaffinity(0, {cores[0]})
    calls = {}
    for interpolation in ("bspline", "bspline3", "cubic", "lanczos"):
        settings = dict(window=32, step=16, search=8, threads=1, interpolation=interpolation)
        calls[("analyze", interpolation)] = lambda s=settings: [pivkit.analyze(a, b, **s) for a, b in pairs]
        calls[("ensemble", interpolation)] = lambda s=settings: pivkit.analyze_ensemble(pairs, **s)
    best = best_times(calls, rounds)
    for interpolation in ("bspline", "bspline3", "cubic", "lanczos"):
        analyze, ensemble = (best[(kind, interpolation)] / len(pairs) for kind in ("analyze", "ensemble"))
        print("  one core, %-8s  analyze %6.2f ms/pair  ensemble %6.2f ms/pair  ratio %.2f (aim <= 1)"
              % (interpolation, 1e3 * analyze, 1e3 * ensemble, ensemble / analyze))
    os.sched_setaffinity(0, set(cores))
    counts = sorted({n for n in (1, 2, 4, 8, len(cores)) if n <= len(cores)})
    if len(counts) < 2:
        return
    # Four chunks a core at least, so that the last round of chunks keeps most cores busy.
    most = 4 * CHUNK * counts[-1]
    pairs = (pairs * (1 + most // len(pairs)))[:max(len(pairs), most)]
    settings = dict(window=32, step=16, search=8)

    def on(n, **given):
        def call():
            os.sched_setaffinity(0, set(cores[:n]))
            try:
                pivkit.analyze_ensemble(pairs, **settings, **given)
            finally:
                os.sched_setaffinity(0, set(cores))
        return call

    calls = {(1, "default"): on(1)}
    for n in counts[1:]:
        calls[(n, "default")] = on(n)                         # chunks side by side, a core each
        calls[(n, "windows")] = on(n, threads=n, pairs_at_once=1)
    best = best_times(calls, rounds)
    one = best[(1, "default")]
    print("  (%d pairs; cores %s; rate on N cores over N x one core's, aim >= 0.6)"
          % (len(pairs), ",".join(map(str, cores))))
    for n in counts[1:]:
        print("  %2d cores  default (pairs_at_once=%d, threads=1) %6.2f ms/pair  %.2f   "
              "threads=%d, pairs_at_once=1 %6.2f ms/pair  %.2f"
              % (n, n, 1e3 * best[(n, "default")] / len(pairs), one / (n * best[(n, "default")]),
                 n, 1e3 * best[(n, "windows")] / len(pairs), one / (n * best[(n, "windows")])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 and 50 pairs only")
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--threads", type=int, default=None, help="cores per batch call")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds of the speed ratios")
    parser.add_argument("--timing-only", action="store_true", help="the speed ratios alone")
    args = parser.parse_args()
    if args.timing_only:
        speed(args.size, args.rounds)
        return
    counts = COUNTS[:2] if args.quick else COUNTS
    flow = Vortex.for_size(args.size)
    settings = dict(window=32, step=16, search=8, threads=args.threads)

    print("%-10s %6s  %22s  %22s" % ("per window", "pairs", "ensemble RMS px, valid",
                                     "mean of pairs RMS px, valid"))
    for per_window in PER_WINDOW:
        pairs = pairs_of(args.size, max(counts), per_window, flow)
        singles = [pivkit.analyze(a, b, **settings) for a, b in pairs]
        truth = flow.centred(singles[0].x, singles[0].y)
        for count in counts:
            field = pivkit.analyze_ensemble(pairs[:count], **settings)
            mean_u = mean_over_pairs([f.u for f in singles[:count]])
            mean_v = mean_over_pairs([f.v for f in singles[:count]])
            valid = np.mean([f.valid.mean() for f in singles[:count]])
            print("%-10s %6d  %14.4f  %5.1f %%  %14.4f  %5.1f %%"
                  % (per_window, count, rms(field.u, field.v, truth), 100 * field.valid.mean(),
                     rms(mean_u, mean_v, truth), 100 * valid))

    pairs = pairs_of(args.size, 24, 0.5, flow)
    forward = pivkit.analyze_ensemble(pairs, **settings)
    backward = pivkit.analyze_ensemble(pairs[::-1], pairs_at_once=4, **settings)
    same = all(np.array_equal(getattr(forward, n), getattr(backward, n))
               for n in ("u", "v", "valid", "peak_ratio"))
    print("24 pairs in reverse order, 4 chunks side by side: the same field bit for bit: %s"
          % ("yes" if same else "NO"))
    speed(args.size, args.rounds)


if __name__ == "__main__":
    main()
