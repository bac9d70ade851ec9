"""Validation: detection of injected outliers and false alarms per flow family, then the
end-to-end error on synthetic pairs, for today's 3x3 test and the other choices.

    python bench/bench_validation.py [--trials N] [--seeds N] [--skip-grid] [--skip-pairs]
                                     [--skip-infill] [--skip-holes] [--skip-speed] [--choices "A;B"]

Grid: on the vector grid (31 x 31, step 16 px): the true field of each flow family plus
Gaussian noise of 0.03 px per component; false alarms = vectors flagged on the field
without outliers; detection = injected outliers flagged (0.5-3 px in a random direction,
20 scattered ones or six 2x2 clusters per field). The tests are the engine's own
(pivkit._engine._median_outliers); the replacement does not enter here.

Pairs: end to end, pivkit.analyze (3 passes, windows 32, step 16) on pairs of
synthetic_pairs.py with each validation choice, the families above and sparse seeding,
camera noise, a large shift, out-of-plane loss, 1024 px frames; RMS error over every
finite vector (replaced ones included) and the share off by more than 0.5 px.

Speed: one core, three passes: the default's time over the 3x3 test's (ratios in one run).
Holes: windows 16 on sparse seeding: the no-signal holes, and the error with them filled.
Infill: the rejected vectors of the grid fields filled by the 3x3 mean, the local fit and
biharmonic inpainting (scikit-image).
"""

import argparse
import math

import numpy as np

import pivkit
from pivkit import _engine
import synthetic_pairs
from synthetic_pairs import case, lamb_oseen, make_pair, uniform

N, STEP, NOISE = 31, 16.0, 0.03
CENTRE_ROW = 15.5 + 15 * STEP         # the centre of grid row 15 in 512 px frames (windows 32, step 16)


def jet(peak, centre, width=40.0):
    def flow(x, y):
        y = np.asarray(y, np.float64)
        return peak / np.cosh((y - centre) / width) ** 2, np.zeros_like(y)
    return flow


def vortex_pair(peak=6.0, core=40.0, centres=((200.0, 256.0), (312.0, 256.0))):
    def flow(x, y):
        x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
        u, v = np.zeros_like(x), np.zeros_like(x)
        for (cx, cy), sign in zip(centres, (1.0, -1.0)):
            du, dv = lamb_oseen(sign * peak, core, (cx, cy))(x, y)
            u, v = u + du, v + dv
        return u, v
    return flow


def sine(amplitude, wavelength):
    def flow(x, y):
        k = 2 * math.pi / wavelength
        x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
        return amplitude * np.sin(k * x) * np.cos(k * y), -amplitude * np.cos(k * x) * np.sin(k * y)
    return flow


def boundary_layer(top, thickness, power=None):
    def flow(x, y):
        y = np.asarray(y, np.float64)
        depth = np.clip(y / thickness, 0.0, 1.0)
        u = top * (depth ** power if power else np.tanh(y / thickness))
        return u, np.zeros_like(y)
    return flow


FAMILIES = {
    "uniform": uniform(3.3, -1.2),
    "vortex 3 px": lamb_oseen(3.0),
    "vortex 8 px": lamb_oseen(8.0),
    "vortex pair (jet between)": vortex_pair(),
    "jet, peak on a grid row": jet(10.0, CENTRE_ROW),
    "jet, peak between rows": jet(10.0, CENTRE_ROW + 8.0),
    "jet 4 px, narrow": jet(4.0, CENTRE_ROW, 24.0),
    "sine 2 px, 256 px": sine(2.0, 256.0),
    "sine 2 px, 512 px": sine(2.0, 512.0),
    "boundary layer tanh 60": boundary_layer(8.0, 60.0),
    "boundary layer 1/7, 200": boundary_layer(8.0, 200.0, 1 / 7.0),
}

CHOICES = {
    "3x3 (before)": dict(median_size=3, fit_threshold=0.0, replacement="mean"),
    "5x5, eps 0.2": dict(median_size=5, median_epsilon=0.2, fit_threshold=0.0, replacement="mean"),
    "5x5, eps 0.1": dict(median_size=5, fit_threshold=0.0, replacement="mean"),
    "5x5 + fit 2.5": dict(median_size=5, fit_threshold=2.5, replacement="mean"),
    "3x3 and 5x5 + fit 3": dict(fit_threshold=3.0, replacement="mean"),
    "3x3 and 5x5 + fit 2.5": dict(replacement="mean"),
    "and fit replacement (default)": dict(),
}


def engine_test(choice):
    chosen = pivkit.AnalysisSettings(**choice)
    size = chosen.engine_validation()[0]
    return lambda u, v: _engine._median_outliers(u, v, np.ones(u.shape, bool), chosen.median_threshold,
                                                 chosen.median_epsilon, size, chosen.fit_threshold)


def grid_rates(test, flow, trials, rng, noise=NOISE):
    y, x = np.mgrid[0:N, 0:N] * STEP + 15.5
    u0, v0 = flow(x, y)
    alarms = total = 0
    found = {"scattered": [0, 0], "2x2": [0, 0]}
    for _ in range(trials):
        u, v = u0 + rng.normal(0, noise, u0.shape), v0 + rng.normal(0, noise, u0.shape)
        alarms += int(test(u, v).sum())
        total += u.size
        for kind in found:
            bad = np.zeros(u.shape, bool)
            if kind == "scattered":
                bad.flat[rng.choice(u.size, 20, replace=False)] = True
            else:
                for _ in range(6):
                    i, j = rng.integers(0, N - 1, 2)
                    bad[i:i + 2, j:j + 2] = True
            size, angle = rng.uniform(0.5, 3.0, bad.sum()), rng.uniform(0, 2 * np.pi, bad.sum())
            uu, vv = u.copy(), v.copy()
            uu[bad] += size * np.cos(angle)
            vv[bad] += size * np.sin(angle)
            flagged = test(uu, vv)
            found[kind][0] += int((flagged & bad).sum())
            found[kind][1] += int(bad.sum())
    return 100.0 * alarms / total, [100.0 * hit / count for hit, count in found.values()]


def part_grid(trials, noise=NOISE):
    print("Grid: %dx%d, noise %.2f px, %d fields per family: false alarms %% | detected %% "
          "scattered / 2x2 clusters" % (N, N, noise, trials))
    grid_choices = {name: choice for name, choice in CHOICES.items() if "replacement" in choice}
    print("%-28s" % "family" + "".join("%28s" % name for name in grid_choices))
    summary = {name: [] for name in grid_choices}
    for family, flow in FAMILIES.items():
        cells = []
        for name, choice in grid_choices.items():
            alarms, (scattered, clusters) = grid_rates(engine_test(choice), flow, trials,
                                                       np.random.default_rng(7), noise)
            summary[name].append((alarms, scattered, clusters))
            cells.append("%7.2f | %5.1f / %5.1f" % (alarms, scattered, clusters))
        print("%-28s" % family + "".join("%28s" % cell for cell in cells))
    print("%-28s" % "max / mean / mean" + "".join(
        "%28s" % ("%7.2f | %5.1f / %5.1f" % (max(r[0] for r in rows), np.mean([r[1] for r in rows]),
                                             np.mean([r[2] for r in rows]))) for rows in summary.values()))


# The pairs' further cases: (flow, case options, frame side, seeding in particles per px).
MORE_PAIRS = {
    "uniform, sparse 0.008/px": (uniform(0.4, 0.25), {}, 512, 0.008),
    "uniform, camera noise 5 %": (uniform(0.4, 0.25), dict(noise=0.05), 512, None),
    "uniform 12.3 px": (uniform(12.3, 0.0), {}, 512, None),
    "uniform, 40 % out of plane": (uniform(0.4, 0.25), dict(lost=0.4), 512, None),
    "vortex pair, noise 5 %": (vortex_pair(), dict(noise=0.05), 512, None),
    "sine 2 px, 256 px, 1024 px frames": (sine(2.0, 256.0), {}, 1024, None),
}


def pair_errors(flow, options, side, density, seeds, choice, **analysis):
    """The errors of every finite vector over the seeds' pairs, and (replaced, vectors)."""
    errors, replaced, count = [], 0, 0
    saved = synthetic_pairs.DENSITY
    try:
        synthetic_pairs.DENSITY = density or saved
        for seed in seeds:
            a, b, _ = make_pair(case(flow, **options), seed, shape=(side, side))
            field = pivkit.analyze(a, b, window=32, step=16, **choice, **analysis)
            tu, tv = flow(field.x, field.y)
            errors.append(np.hypot(field.u - tu, field.v - tv)[np.isfinite(field.u)])
            replaced, count = replaced + int(field.replaced.sum()), count + field.u.size
    finally:
        synthetic_pairs.DENSITY = saved
    return np.concatenate(errors), (replaced, count)


def part_pairs(seeds, choices):
    print("\nPairs: 512x512 (unless noted), 3 passes, windows 32, step 16: RMS error px "
          "(outliers > 0.5 px %%), every finite vector; %d seeds" % len(seeds))
    print("%-34s" % "flow" + "".join("%38s" % name for name in choices))
    cases = {family: (flow, {}, 512, None) for family, flow in FAMILIES.items()}
    totals = {}
    cases.update(MORE_PAIRS)
    for family, (flow, options, side, density) in cases.items():
        cells = []
        for choice in choices.values():
            error, replaced = pair_errors(flow, options, side, density, seeds, choice)
            totals[id(choice)] = [a + b for a, b in zip(totals.get(id(choice), (0, 0)), replaced)]
            cells.append("%.4f (%.2f %%)" % (np.sqrt(np.mean(error ** 2)), 100.0 * np.mean(error > 0.5)))
        print("%-34s" % family + "".join("%38s" % cell for cell in cells))
    print("%-34s" % "replaced, all flows" + "".join(
        "%38s" % ("%.3f %%" % (100.0 * totals[id(choice)][0] / totals[id(choice)][1])) for choice in choices.values()))


def part_speed(repeats=7):
    """One core, three passes: the default validation's time over the 3x3 test's, one run."""
    import os
    import time

    core = sorted(os.sched_getaffinity(0))[-1]
    os.sched_setaffinity(0, {core})
    print("\nSpeed: one core (%d), three passes, windows 32, step 16, best of %d: seconds per pair"
          % (core, repeats))
    before, default = CHOICES["3x3 (before)"], {}
    for side in (512, 1024):
        a, b, _ = make_pair(case(lamb_oseen(3.0)), 1, shape=(side, side))
        best = [float("inf"), float("inf")]
        for _ in range(repeats):
            for k, choice in enumerate((before, default)):
                start = time.perf_counter()
                pivkit.analyze(a, b, threads=1, **choice)
                best[k] = min(best[k], time.perf_counter() - start)
        print("%4d px: 3x3 (before) %.4f, default %.4f, ratio %.3f" % (side, best[0], best[1], best[1] / best[0]))


def part_holes(seeds):
    """Windows 16, step 8 on sparse seeding: no-signal holes left NaN, or filled."""
    print("\nHoles: windows 16, step 8, 512x512 uniform 0.4, 0.25 px, sparse seeding: no-signal "
          "windows and the error (RMS px, outliers > 0.5 px) over every vector, holes filled or not")
    flow = uniform(0.4, 0.25)
    saved = synthetic_pairs.DENSITY
    try:
        for density in (0.005, 0.01):
            synthetic_pairs.DENSITY = density
            dark = count = 0
            errors = []
            for seed in seeds:
                a, b, _ = make_pair(case(flow), seed)
                field = pivkit.analyze(a, b, window=16, step=8, fill_holes=True)
                dark += int(field.no_signal.sum())
                count += field.u.size
                errors.append(np.hypot(field.u - 0.4, field.v - 0.25).ravel())
            error = np.concatenate(errors)
            print("%.3f/px: %.2f %% no-signal (NaN without fill_holes); filled: RMS %.4f px, %.2f %% "
                  "over 0.5 px" % (density, 100.0 * dark / count, np.sqrt(np.mean(error ** 2)),
                                   100.0 * np.mean(error > 0.5)))
    finally:
        synthetic_pairs.DENSITY = saved


def part_infill(trials):
    """Rejected vectors filled three ways, on the grid: injected outliers (as on the grid, scattered
    and 2x2 clusters) flagged by the default test, then replaced by the mean of the valid 3x3
    neighbours (rim inwards), by that and the 5x5 neighbours' quadratic where all are valid
    (the default), and by biharmonic inpainting (scikit-image, as PIVTOOLs fills)."""
    from skimage.restoration import inpaint_biharmonic

    print("\nInfill: grid %dx%d, noise %.2f px: RMS error px of the vectors the default "
          "test rejects, filled by" % (N, N, NOISE))
    print("%-28s%14s%14s%14s" % ("family", "3x3 mean", "fit (default)", "biharmonic"))
    test = engine_test({})
    for family, flow in FAMILIES.items():
        rng = np.random.default_rng(11)
        y, x = np.mgrid[0:N, 0:N] * STEP + 15.5
        u0, v0 = flow(x, y)
        squares = np.zeros(3)
        count = 0
        for _ in range(trials):
            u, v = u0 + rng.normal(0, NOISE, u0.shape), v0 + rng.normal(0, NOISE, u0.shape)
            bad = np.zeros(u.shape, bool)
            bad.flat[rng.choice(u.size, 20, replace=False)] = True
            for _ in range(3):
                i, j = rng.integers(0, N - 1, 2)
                bad[i:i + 2, j:j + 2] = True
            size, angle = rng.uniform(0.5, 3.0, bad.sum()), rng.uniform(0, 2 * np.pi, bad.sum())
            u[bad] += size * np.cos(angle)
            v[bad] += size * np.sin(angle)
            rejected = test(u, v)
            known = ~rejected
            for k, fill in enumerate((
                    lambda c: _engine._fill(c, known),
                    lambda c: _engine._fit_replaced(_engine._fill(c, known), known, rejected),
                    lambda c: inpaint_biharmonic(np.where(rejected, 0.0, c), rejected))):
                fu, fv = fill(u), fill(v)
                squares[k] += np.sum(((fu - u0) ** 2 + (fv - v0) ** 2)[rejected])
            count += int(rejected.sum())
        print("%-28s" % family + "".join("%14.4f" % np.sqrt(value / max(count, 1)) for value in squares))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--noise", type=float, default=NOISE, help="the grid fields' noise, px (default 0.03)")
    parser.add_argument("--skip-grid", action="store_true")
    parser.add_argument("--skip-pairs", action="store_true")
    parser.add_argument("--skip-speed", action="store_true")
    parser.add_argument("--skip-holes", action="store_true")
    parser.add_argument("--skip-infill", action="store_true")
    parser.add_argument("--choices", default=None,
                        help="the pairs' validation choices, names of CHOICES separated by ';' (default all)")
    args = parser.parse_args()
    if not args.skip_grid:
        part_grid(args.trials, args.noise)
    if not args.skip_pairs:
        names = args.choices.split(";") if args.choices else list(CHOICES)
        part_pairs(range(1, args.seeds + 1), {name: CHOICES[name] for name in names})
    if not args.skip_infill:
        part_infill(args.trials)
    if not args.skip_holes:
        part_holes(range(1, args.seeds + 1))
    if not args.skip_speed:
        part_speed()


if __name__ == "__main__":
    main()
