"""Vectors next to a masked wall: a boundary layer over a solid of fixed bright texture.

    python bench/bench_wall.py [--seeds N] [--rows] [-- analyze options as JSON]

u = U tanh((y_wall - y) / delta) px, v = 0 (U = 5 px; delta 24, 36 and 48 px with the
wall at rows 200.3, 207.8 and 193.5 of 256x256 frames), 0.03 particles per px, particle
images 2.5 px across, noise 2 grey levels. Below the wall the frames hold a fixed bright
texture, the same in both (a wall's reflections: scored with the fluid, it pulls windows
towards no displacement), and the mask covers it. Printed: the RMS of the vector error of
the fluid windows whose centres lie within 32 px of the wall, its share above 0.5 px, and
the RMS deeper in; --rows adds each row of windows near the wall of the first seed.
"""

import argparse
import json
import math

import numpy as np

import pivkit
from pivkit import _synthetic as synthetic

WALLS = ((200.3, 24.0), (207.8, 36.0), (193.5, 48.0))   # (row of the wall, delta px)
SPEED = 5.0


def wall_pair(shape, seed, wall, delta, speed=SPEED, density=0.03, diameter=2.5, noise=2.0):
    """(frame_a, frame_b, mask, truth(y)): particles in the fluid above row `wall`, each at
    p -+ d(p)/2, the solid below it a texture of its own."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    sigma = diameter / 4.0
    n = int(density * (rows + 40) * (cols + 40))
    x, y = rng.uniform(-20, cols + 20, n), rng.uniform(-20, wall, n)
    u = speed * np.tanh((wall - y) / delta)
    light = rng.uniform(0.5, 1.0, n) * 200.0 * 2.0 * math.pi * sigma ** 2
    first_solid = int(math.ceil(wall - 0.5))
    texture = synthetic.render((rows - first_solid, cols), rng.uniform(0, cols, 400),
                               rng.uniform(0, rows - first_solid, 400), np.full(400, 300.0), 1.0) + 30.0
    frames = []
    for px in (x - u / 2, x + u / 2):
        image = synthetic.render(shape, px, y, light, sigma) + 8.0 + rng.normal(0.0, noise, shape)
        image[first_solid:] = texture + rng.normal(0.0, noise, texture.shape)
        frames.append(np.clip(np.rint(image), 0, 255).astype(np.uint8))
    mask = np.zeros(shape, bool)
    mask[first_solid:] = True
    return frames[0], frames[1], mask, (lambda yy: speed * np.tanh(np.maximum(wall - yy, 0.0) / delta))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seeds", type=int, default=4)
    parser.add_argument("--rows", action="store_true", help="the rows of windows near the wall, first seed")
    parser.add_argument("options", nargs="?", default="{}", help="analyze() keyword arguments as JSON")
    args = parser.parse_args()
    options = dict(dict(threads=1), **json.loads(args.options))
    near, deep = [], []
    for seed in range(args.seeds):
        for wall, delta in WALLS:
            a, b, mask, truth = wall_pair((256, 256), seed, wall, delta)
            field = pivkit.analyze(a, b, mask=mask, **options)
            fluid = ~field.masked & (field.y < wall)
            error = np.hypot(field.u - truth(field.y), field.v)
            near.append(error[fluid & (field.y >= wall - 32)])
            deep.append(error[fluid & (field.y < wall - 32)])
            if args.rows and seed == 0:
                for row in range(field.u.shape[0]):
                    y = field.y[row, 0]
                    if wall - 48 < y < wall and not field.masked[row].all():
                        print("  wall %.1f, delta %.0f: row at %.1f px from it, truth %.3f, mean u %.3f,"
                              " replaced %3.0f %%, RMS %.3f" % (wall, delta, wall - y, truth(y),
                                                                 np.nanmean(field.u[row]),
                                                                 100 * field.replaced[row].mean(),
                                                                 math.sqrt(np.nanmean(error[row] ** 2))))
    near, deep = np.concatenate(near), np.concatenate(deep)
    print("%s: within 32 px of the wall RMS %.4f px (%d vectors, %.1f %% > 0.5 px); deeper RMS %.4f px"
          % (args.options, math.sqrt(np.nanmean(near ** 2)), near.size, 100 * np.mean(~(near <= 0.5)),
             math.sqrt(np.nanmean(deep ** 2))))


if __name__ == "__main__":
    main()
