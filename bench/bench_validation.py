"""Validation: detection of injected outliers and false alarms per flow family, then the
end-to-end error on synthetic pairs, for today's 3x3 test and the other choices.

    python bench/bench_validation.py [--trials N] [--seeds N] [--skip-pairs]

Part 1, on the vector grid (31 x 31, step 16 px): the true field of each flow family plus
Gaussian noise of 0.03 px per component; false alarms = vectors flagged on the field
without outliers; detection = injected outliers flagged (0.5-3 px in a random direction,
20 scattered ones or six 2x2 clusters per field). The tests are the engine's own
(pivkit._engine._median_outliers).

Part 2, end to end: pivkit.analyze (3 passes, windows 32, step 16) on pairs of
synthetic_pairs.py with each validation choice; RMS error over every vector (replaced
ones included) and the share of vectors off by more than 0.5 px.
"""

import argparse
import math

import numpy as np

import pivkit
from pivkit import _engine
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
    "3x3 (before)": dict(median_size=3, fit_threshold=0.0),
    "5x5, eps 0.2": dict(median_size=5, median_epsilon=0.2, fit_threshold=0.0),
    "5x5, eps 0.1": dict(median_size=5, fit_threshold=0.0),
    "5x5 + fit 3": dict(median_size=5, fit_threshold=3.0),
    "3x3 and 5x5 + fit 3 (default)": dict(),
}


def engine_test(choice):
    chosen = pivkit.AnalysisSettings(**choice)
    size = chosen.engine_validation()[0]
    return lambda u, v: _engine._median_outliers(u, v, np.ones(u.shape, bool), chosen.median_threshold,
                                                 chosen.median_epsilon, size, chosen.fit_threshold)


def grid_rates(test, flow, trials, rng):
    y, x = np.mgrid[0:N, 0:N] * STEP + 15.5
    u0, v0 = flow(x, y)
    alarms = total = 0
    found = {"scattered": [0, 0], "2x2": [0, 0]}
    for _ in range(trials):
        u, v = u0 + rng.normal(0, NOISE, u0.shape), v0 + rng.normal(0, NOISE, u0.shape)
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


def part_grid(trials):
    print("Part 1: grid %dx%d, noise %.2f px, %d fields per family: false alarms %% | detected %% "
          "scattered / 2x2 clusters" % (N, N, NOISE, trials))
    print("%-28s" % "family" + "".join("%28s" % name for name in CHOICES))
    summary = {name: [] for name in CHOICES}
    for family, flow in FAMILIES.items():
        cells = []
        for name, choice in CHOICES.items():
            alarms, (scattered, clusters) = grid_rates(engine_test(choice), flow, trials,
                                                       np.random.default_rng(7))
            summary[name].append((alarms, scattered, clusters))
            cells.append("%7.2f | %5.1f / %5.1f" % (alarms, scattered, clusters))
        print("%-28s" % family + "".join("%28s" % cell for cell in cells))
    print("%-28s" % "max / mean / mean" + "".join(
        "%28s" % ("%7.2f | %5.1f / %5.1f" % (max(r[0] for r in rows), np.mean([r[1] for r in rows]),
                                             np.mean([r[2] for r in rows]))) for rows in summary.values()))


def part_pairs(seeds):
    print("\nPart 2: 512x512 pairs, 3 passes, windows 32, step 16: RMS error px (outliers > 0.5 px %%), "
          "every vector; %d seeds" % len(seeds))
    print("%-28s" % "flow" + "".join("%28s" % name for name in CHOICES))
    for family, flow in FAMILIES.items():
        cells = []
        for choice in CHOICES.values():
            errors = []
            for seed in seeds:
                a, b, _ = make_pair(case(flow), seed)
                field = pivkit.analyze(a, b, window=32, step=16, **choice)
                tu, tv = flow(field.x, field.y)
                errors.append(np.hypot(field.u - tu, field.v - tv).ravel())
            error = np.concatenate(errors)
            cells.append("%.4f (%.2f %%)" % (np.sqrt(np.mean(error ** 2)), 100.0 * np.mean(error > 0.5)))
        print("%-28s" % family + "".join("%28s" % cell for cell in cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--skip-pairs", action="store_true")
    args = parser.parse_args()
    part_grid(args.trials)
    if not args.skip_pairs:
        part_pairs(range(1, args.seeds + 1))


if __name__ == "__main__":
    main()
