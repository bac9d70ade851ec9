"""Coverage of pivkit's per-vector uncertainty: predicted against actual RMS error.

    python bench/bench_uncertainty.py [--seeds N] [--size PX] [--cost-only]
    taskset -c 0 python bench/bench_uncertainty.py --cost-only     (the one-core ratio)
    taskset -c 0 python bench/bench_uncertainty.py --terms         (where its time goes)

Synthetic pairs from pivkit._synthetic's renderer (Gaussian particle images
integrated over the pixels) with a known field; around it this script adds
camera noise, a background, out-of-plane loss (a share of frame A's particles
gone from frame B, as many new ones in their place) and a shear. Each case is
analysed with the default settings (windows 32, step 16, three passes) under
the default resampler of the deformation ('bspline') and under 'lanczos' and
'cubic', over several seeds with a random uniform shift each. Over the valid
vectors, u and v pooled, it prints the actual RMS error against the truth at
the window centres, the predicted one (the root mean square of u_uncertainty
and v_uncertainty) and their ratio; a ratio in 0.7 .. 1.3 is within the +-30 %
band; and the share of errors within one predicted uncertainty of their own
vector. Last, the time of an analysis with and without the uncertainty at 512 and
1024 px, on one thread and on all the cores this process may use, and their
ratio (the estimate runs in the engine, on the last pass's matched windows);
--cost-only prints that alone. --terms prints the CPU time of the engine's two
per-window terms on one thread, per instruction-set copy, at 512 and 1024 px:
the correlation statistics (symmetric, as after a deformed pass) of windows 32
at step 16, and the fit-error curve (a fixed cost per pair).
"""

import argparse
import math
import time

import numpy as np

import pivkit
from pivkit import _analysis as analysis, _synthetic as synthetic
from timing import best_time

BASE = dict(density=0.02, diameter=3.0, noise=2.0, loss=0.0, shear=0.0, background=8.0, peak=220.0)
CASES = [("base: 3 px particles, 0.02 per px, noise 2", {})]
CASES += [("noise %g grey" % value, dict(noise=value)) for value in (0.5, 5.0, 10.0)]
CASES += [("particle images %g px" % value, dict(diameter=value)) for value in (2.0, 4.0, 6.0)]
CASES += [("density %g per px" % value, dict(density=value)) for value in (0.005, 0.05)]
CASES += [("out-of-plane loss %d %%" % (100 * value), dict(loss=value)) for value in (0.1, 0.3)]
CASES += [("shear %g px/px" % value, dict(shear=value)) for value in (0.02, 0.05)]
CASES += [("vortex, 2 px swirl", dict(vortex=True))]
OTHER_SETTINGS = [("one pass", dict(passes=1)), ("sad", dict(method="sad")),
                  ("parabolic fit", dict(subpixel="parabolic")),
                  ("centroid fit", dict(subpixel="centroid")),
                  ("windows 64, 32, 32", dict(window=(64, 32, 32))),
                  ("windows 16, step 8", dict(window=16, step=8))]


def particle_pair(shape, field, seed, density, diameter, noise, loss, background, peak):
    """Frames A and B (uint8) of particles carried by field(x, y) -> (u, v), a share `loss` of
    them gone from B and as many new ones there."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    sigma = diameter / 4.0
    pad = 8.0 + 4.0 * sigma + 4.0
    count = int(round(density * (rows + 2 * pad) * (cols + 2 * pad)))

    def scatter(n):
        return (rng.uniform(-pad, cols + pad, n), rng.uniform(-pad, rows + pad, n),
                rng.uniform(0.35, 1.0, n) * peak * 2.0 * math.pi * sigma * sigma)

    x, y, light = scatter(count)
    u, v = field(x, y)
    kept = rng.random(count) >= loss
    new_x, new_y, new_light = scatter(int(count - kept.sum()))
    frames = []
    for px, py, pl in ((x, y, light), (np.r_[(x + u)[kept], new_x], np.r_[(y + v)[kept], new_y],
                                       np.r_[light[kept], new_light])):
        image = synthetic.render(shape, px, py, pl, sigma) + background + rng.normal(0.0, noise, shape)
        frames.append(np.clip(np.rint(image), 0, 255).astype(np.uint8))
    return frames


def case_field(shape, seed, shear=0.0, vortex=False):
    """The field of one seed and the truth at given points (midway between the frames)."""
    u0, v0 = np.random.default_rng(1000 + seed).uniform(-2.0, 2.0, 2)
    if vortex:
        field = synthetic.Vortex.for_size(shape[0], u0=u0, v0=v0)
        return field, field.centred

    def sheared(x, y):
        return u0 + shear * (np.asarray(y, float) - shape[0] / 2.0), np.full(np.shape(x), v0)

    return sheared, sheared


def coverage(shape, seeds, settings, **case):
    """(actual RMS, predicted RMS, vectors, share of errors within one predicted uncertainty)
    over seeds."""
    options = dict(BASE)
    flow = {key: case.pop(key) for key in ("shear", "vortex") if key in case}
    options.update(case)
    options.pop("shear")
    errors, sigmas = [], []
    for seed in range(seeds):
        field, truth = case_field(shape, seed, **flow)
        frame_a, frame_b = particle_pair(shape, field, seed, **options)
        result = pivkit.analyze(frame_a, frame_b, search=6, threads=1, uncertainty=True, **settings)
        true_u, true_v = truth(result.x, result.y)
        used = result.valid & np.isfinite(result.u_uncertainty) & np.isfinite(result.v_uncertainty)
        errors += [(result.u - true_u)[used], (result.v - true_v)[used]]
        sigmas += [result.u_uncertainty[used], result.v_uncertainty[used]]
    errors, sigmas = np.concatenate(errors), np.concatenate(sigmas)
    return (math.sqrt(np.mean(errors ** 2)), math.sqrt(np.mean(sigmas ** 2)), len(errors) // 2,
            np.mean(np.abs(errors) <= sigmas))


def row(label, figures):
    cells = "".join(" %7.4f %7.4f %5.2f%s %3.0f %% |"
                    % (actual, predicted, predicted / actual,
                       "*" if abs(predicted / actual - 1) > 0.3 else " ", 100 * within)
                    for actual, predicted, _, within in figures)
    print("| %-40s | %6d |%s" % (label, figures[0][2], cells))


def best_cpu_time(call, repeats):
    """The least CPU time (of every thread of the process) of one call over `repeats` calls:
    on a shared machine a core taken away for a while stretches the wall time, not this."""
    call()
    best = math.inf
    for _ in range(repeats):
        start = time.process_time()
        call()
        best = min(best, time.process_time() - start)
    return best


def estimator_cost(size, threads, rounds=5):
    """Seconds of analyze() without and with the uncertainty on `threads` threads, measured by
    turns, `rounds` times, the best of each kept (a burst of other work on the machine then
    lands on both alike): CPU seconds on one thread, wall seconds on more."""
    field = synthetic.Vortex.for_size(size)
    frame_a, frame_b = synthetic.particle_frames((size, size), 2, field, seed=3)
    best = [math.inf, math.inf]
    repeats = max(3, int(4e6 / size ** 2))
    for _ in range(rounds):
        for k, flag in enumerate((False, True)):
            def call():
                pivkit.analyze(frame_a, frame_b, threads=threads, uncertainty=flag)
            best[k] = min(best[k], best_cpu_time(call, repeats) if threads == 1 else best_time(call, 0.5))
    return best


def print_costs():
    for threads in sorted({1, analysis.usable_cores()}):
        for size in (512, 1024):
            without, with_it = estimator_cost(size, threads)
            print("%dx%d, three passes, %d threads (%s): analyze %.4f s without the uncertainty, %.4f s with"
                  " it: %.2fx" % (size, size, threads, "CPU time" if threads == 1 else "wall time", without,
                                  with_it, with_it / without))


def print_terms(repeats=15):
    from pivkit import _engine

    for size in (512, 1024):
        field = synthetic.Vortex.for_size(size)
        frame_a, frame_b = synthetic.particle_frames((size, size), 2, field, seed=3)
        corners = np.arange(0, size - 32 + 1, 16)
        rows, cols = (m.ravel().astype(np.int64) for m in np.meshgrid(corners, corners, indexing="ij"))
        rng = np.random.default_rng(1)
        dy, dx = rng.uniform(-0.7, 0.7, (2,) + rows.shape)
        # the analysis's defaults: ssd, gauss, radius 5, symmetric; one thread
        codes = _engine.METHODS.index("ssd"), _engine.SUBPIXEL.index("gauss")
        for copy in ("sse2", "avx2", "avx512"):
            try:
                statistics = best_cpu_time(lambda: _engine._correlation_statistics(
                    frame_a, frame_b, rows, cols, dy, dx, 32, *codes, 5, True, 1, copy=copy), repeats)
                fit = best_cpu_time(lambda: _engine._fit_error(frame_a, rows, cols, dy, dx, 32, *codes, 1,
                                                               copy=copy), repeats)
            except ValueError:
                continue  # a copy this processor does not run
            print("%dx%d, %d windows, %s copy: correlation statistics %.2f ms (%.2f us a window), fit error"
                  " %.2f ms" % (size, size, len(rows), copy, 1e3 * statistics, 1e6 * statistics / len(rows),
                               1e3 * fit))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seeds", type=int, default=6)
    parser.add_argument("--size", type=int, default=256, help="frame side in px")
    parser.add_argument("--cost-only", action="store_true", help="only the time with and without it")
    parser.add_argument("--terms", action="store_true", help="only the time of the engine's terms")
    args = parser.parse_args()
    if args.terms:
        print_terms()
        return
    if args.cost_only:
        print_costs()
        return
    shape = (args.size, args.size)
    resamplers = ("bspline", "lanczos", "cubic")
    print("%d seeds of %dx%d px; actual RMS, predicted RMS and their ratio (px; * outside +-30 %%), the"
          " share of errors within one predicted uncertainty (68 %% for a Gaussian)"
          % (args.seeds, args.size, args.size))
    print("| %-40s | %6s |%s" % ("case", "vectors", "".join(" %-28s |" % name for name in resamplers)))
    for label, case in CASES:
        row(label, [coverage(shape, args.seeds, dict(interpolation=name), **case) for name in resamplers])
    print("other settings, base case:")
    for label, settings in OTHER_SETTINGS:
        row(label, [coverage(shape, args.seeds, dict(settings, interpolation=name)) for name in resamplers])
    print_costs()


if __name__ == "__main__":
    main()
