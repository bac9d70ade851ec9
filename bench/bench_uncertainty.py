"""Coverage of pivkit's per-vector uncertainty: predicted against actual RMS error.

    python bench/bench_uncertainty.py [--seeds N] [--size PX] [--resamplers bspline,...] [--cost-only]
    taskset -c 0 python bench/bench_uncertainty.py --cost-only     (the one-core ratio)
    taskset -c 0 python bench/bench_uncertainty.py --terms         (where its time goes)

Synthetic pairs from pivkit._synthetic's renderer (Gaussian particle images
integrated over the pixels) with a known field; around it this script adds
camera noise, a background, out-of-plane loss (a share of frame A's particles
gone from frame B, as many new ones in their place), a shear, a jet, a vortex
and large displacements (6 to 15 px, searched over +-18 px). A second recipe
of its own, "camera", checks that the estimate is not tuned to the first: a
12-bit camera's frames (uint16, 0 .. 4095) of particle images 1.5 to 4.5 px
across sampled at the pixel centres (not integrated), their brightness set by
their depth in a Gaussian light sheet and by a sheet falling to half across
the frame, with shot noise (Poisson photo-electrons), read noise and a dark
offset. Each case is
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
CASES += [("density %g per px" % value, dict(density=value)) for value in (0.01, 0.1)]
CASES += [("jet, 4 px peak, 20 px wide", dict(jet=True))]
CASES += [("large displacement %g px" % value, dict(large=value)) for value in (6.0, 10.0, 15.0)]
CAMERA_CASES = [("camera: 0.02 per px", {})]
CAMERA_CASES += [("camera: density %g per px" % value, dict(density=value)) for value in (0.005, 0.01, 0.05, 0.1)]
CAMERA_CASES += [("camera: dim (300 electrons at full scale)", dict(full_well=300.0)),
                 ("camera: out-of-plane loss 30 %", dict(loss=0.3)), ("camera: shear 0.05 px/px", dict(shear=0.05)),
                 ("camera: vortex, 2 px swirl", dict(vortex=True)), ("camera: jet", dict(jet=True)),
                 ("camera: large displacement 10 px", dict(large=10.0))]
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


def point_render(shape, x, y, peak, sigma):
    """Gaussian particle images of peak value `peak` and width `sigma` (px, one each),
    sampled at the pixel centres (no integration over the pixel area)."""
    half = int(math.ceil(3.5 * sigma.max()))
    span = np.arange(-half, half + 1)
    rr = np.rint(y).astype(np.int64)[:, None, None] + span[None, :, None]
    cc = np.rint(x).astype(np.int64)[:, None, None] + span[None, None, :]
    dy, dx = rr - y[:, None, None], cc - x[:, None, None]
    weight = peak[:, None, None] * np.exp(-(dx * dx + dy * dy) / (2.0 * sigma[:, None, None] ** 2))
    rr, cc, weight = np.broadcast_arrays(rr, cc, weight)
    inside = (rr >= 0) & (rr < shape[0]) & (cc >= 0) & (cc < shape[1])
    flat = np.bincount(rr[inside] * shape[1] + cc[inside], weights=weight[inside], minlength=shape[0] * shape[1])
    return flat.reshape(shape)


def camera_pair(shape, field, seed, density=0.02, loss=0.0, full_well=2400.0, read_noise=4.0, offset=60.0):
    """The second recipe: a 12-bit camera's pair (uint16, 0 .. 4095), particles at
    p -+ d(p)/2, 1.5 .. 4.5 px across (4 sigma), sampled at the pixel centres, as bright as
    their depth in a Gaussian sheet and a sheet falling to half across the columns allow;
    Poisson photo-electrons (`full_well` at full scale) on a dark level of 20, read noise
    and an offset. `loss`: that share of the particles moved out of the sheet in B."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    pad = 24.0
    n = int(round(density * (rows + 2 * pad) * (cols + 2 * pad)))
    x, y = rng.uniform(-pad, cols + pad, n), rng.uniform(-pad, rows + pad, n)
    sigma = rng.uniform(1.5, 4.5, n) / 4.0
    depth = rng.uniform(-1.0, 1.0, n)
    u, v = field(x, y)
    lost = rng.random(n) < loss
    frames = []
    for k, (px, py) in enumerate(((x - 0.5 * u, y - 0.5 * v), (x + 0.5 * u, y + 0.5 * v))):
        z = np.where(lost, rng.uniform(-1.0, 1.0, n), depth) if k == 1 else depth
        sheet = np.exp(-4.0 * z * z) * (1.0 - 0.5 * np.clip(px / cols, 0.0, 1.0))
        image = point_render(shape, px, py, 0.9 * full_well * sheet, sigma)
        electrons = rng.poisson(np.maximum(image, 0.0) + 20.0) + rng.normal(0.0, read_noise, shape)
        frames.append(np.clip(np.rint(electrons * (4095.0 / (1.1 * full_well)) + offset), 0, 4095).astype(np.uint16))
    return frames


def case_field(shape, seed, shear=0.0, vortex=False, jet=False, large=0.0):
    """The field of one seed and the truth at given points (midway between the frames)."""
    u0, v0 = np.random.default_rng(1000 + seed).uniform(-2.0, 2.0, 2)
    if large:
        angle = np.random.default_rng(2000 + seed).uniform(0.0, 2.0 * math.pi)
        u0, v0 = u0 + large * math.cos(angle), v0 + large * math.sin(angle)
    if jet:
        def jetted(x, y):
            y = np.asarray(y, float)
            return u0 / 4.0 + 4.0 * np.exp(-((y - shape[0] / 2.0 - 0.3) / 20.0) ** 2), np.zeros(np.shape(x))
        return jetted, jetted
    if vortex:
        field = synthetic.Vortex.for_size(shape[0], u0=u0, v0=v0)
        return field, field.centred

    def sheared(x, y):
        return u0 + shear * (np.asarray(y, float) - shape[0] / 2.0), np.full(np.shape(x), v0)

    def midway(x, y):
        # particle_pair moves a particle by the field at its place in frame A: the point
        # midway between the frames lies v0 / 2 further down
        return sheared(x, np.asarray(y, float) - v0 / 2.0)

    return sheared, midway


def coverage(shape, seeds, settings, camera=False, **case):
    """(actual RMS, predicted RMS, vectors, share of errors within one predicted uncertainty)
    over seeds; `camera`: the second recipe (camera_pair)."""
    options = {} if camera else dict(BASE)
    flow = {key: case.pop(key) for key in ("shear", "vortex", "jet", "large") if key in case}
    options.update(case)
    options.pop("shear", None)
    search = 18 if flow.get("large") else 6
    errors, sigmas = [], []
    for seed in range(seeds):
        field, truth = case_field(shape, seed, **flow)
        if camera:   # its particles lie at p -+ d(p)/2: the truth midway is the field itself
            truth = field
        frame_a, frame_b = (camera_pair if camera else particle_pair)(shape, field, seed, **options)
        result = pivkit.analyze(frame_a, frame_b, search=search, threads=1, uncertainty=True, **settings)
        true_u, true_v = truth(result.x, result.y)
        used = result.valid & np.isfinite(result.u_uncertainty) & np.isfinite(result.v_uncertainty)
        errors += [(result.u - true_u)[used], (result.v - true_v)[used]]
        sigmas += [result.u_uncertainty[used], result.v_uncertainty[used]]
    errors, sigmas = np.concatenate(errors), np.concatenate(sigmas)
    return (math.sqrt(np.mean(errors ** 2)), math.sqrt(np.mean(sigmas ** 2)), len(errors) // 2,
            np.mean(np.abs(errors) <= sigmas))


def row(label, figures):
    """One table row; * marks a ratio outside 0.8 .. 1.25 or a share within one sigma outside
    60 .. 76 %."""
    cells = "".join(" %7.4f %7.4f %5.2f%s %3.0f %%%s |"
                    % (actual, predicted, predicted / actual,
                       " " if 0.8 <= predicted / actual <= 1.25 else "*", 100 * within,
                       " " if 0.6 <= within <= 0.76 else "*")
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
    parser.add_argument("--resamplers", default="bspline,lanczos,cubic", help="comma-separated interpolations")
    parser.add_argument("--no-costs", action="store_true", help="leave out the time with and without it")
    args = parser.parse_args()
    if args.terms:
        print_terms()
        return
    if args.cost_only:
        print_costs()
        return
    shape = (args.size, args.size)
    resamplers = tuple(args.resamplers.split(","))
    print("%d seeds of %dx%d px; actual RMS, predicted RMS and their ratio (px; * outside 0.8 .. 1.25),"
          " the share of errors within one predicted uncertainty (68 %% for a Gaussian; * outside 60 .. 76 %%)"
          % (args.seeds, args.size, args.size))
    print("| %-40s | %6s |%s" % ("case", "vectors", "".join(" %-30s |" % name for name in resamplers)))
    for label, case in CASES:
        row(label, [coverage(shape, args.seeds, dict(interpolation=name), **dict(case)) for name in resamplers])
    print("the second recipe (camera_pair):")
    for label, case in CAMERA_CASES:
        row(label, [coverage(shape, args.seeds, dict(interpolation=name), camera=True, **dict(case))
                    for name in resamplers])
    print("other settings, base case:")
    for label, settings in OTHER_SETTINGS:
        row(label, [coverage(shape, args.seeds, dict(settings, interpolation=name)) for name in resamplers])
    if not args.no_costs:
        print_costs()


if __name__ == "__main__":
    main()
