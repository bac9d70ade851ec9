#!/usr/bin/env python3
"""pivkit on a synthetic vortex movie with a known field.

Makes OUT/vortex.mkv (lossless FFV1, grey): particles carried from frame to
frame by a uniform shift plus a Lamb-Oseen vortex, runs

    pivkit run OUT/vortex.mkv -o OUT/piv --csv --plot

on it, and prints the RMS error of the vectors against the true field, beside
that of a single pass on the first pair. Writes OUT/piv/vectors.zarr,
vectors.csv, mean_field.png, pair_0000.png and OUT/vortex_error.png.

    python examples/vortex_demo.py [--out DIR] [--size N] [--frames N] [-- pivkit options]
"""

import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

import pivkit
from pivkit._synthetic import Vortex, particle_frames, write_movie


def rms(u, v, tu, tv):
    return float(np.sqrt(np.mean((u - tu) ** 2 + (v - tv) ** 2)))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--out", default="out", help="output folder (default out)")
    p.add_argument("--size", type=int, default=512, help="frame side in px (default 512)")
    p.add_argument("--frames", type=int, default=11, help="frames in the movie (default 11)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--images", action="store_true",
                   help="write PNG frames instead of a movie (no ffmpeg needed)")
    p.add_argument("pivkit_options", nargs="*", help="passed on to pivkit run (after --)")
    args = p.parse_args(argv)

    field = Vortex.for_size(args.size)
    frames = particle_frames((args.size, args.size), args.frames, field, seed=args.seed)
    os.makedirs(args.out, exist_ok=True)
    if args.images or shutil.which("ffmpeg") is None:
        source = os.path.join(args.out, "vortex")
        shutil.rmtree(source, ignore_errors=True)
        os.makedirs(source)
        import imageio.v3 as iio
        for k, frame in enumerate(frames):
            iio.imwrite(os.path.join(source, "frame_%04d.png" % k), frame)
    else:
        source = write_movie(os.path.join(args.out, "vortex.mkv"), frames)
    result = os.path.join(args.out, "piv")
    shutil.rmtree(result, ignore_errors=True)
    # The installed command beside this interpreter: `python -m pivkit` would put the
    # current folder on sys.path, and run from a checkout it would find the sources,
    # which lack the compiled engine.
    command = [os.path.join(os.path.dirname(sys.executable), "pivkit"), "run", source, "-o", result,
               "--csv", "--plot", *args.pivkit_options]
    print("$ pivkit " + " ".join(command[1:]), flush=True)
    subprocess.run(command, check=True)

    import xarray as xr
    with xr.open_zarr(os.path.join(result, "vectors.zarr")) as stored:
        stored = stored.load()
    x, y = np.meshgrid(stored["x"].values, stored["y"].values)
    tu, tv = field.centred(x, y)
    errors = [rms(stored["u"].values[k], stored["v"].values[k], tu, tv)
              for k in range(stored.sizes["pair"])]
    single = pivkit.analyze(frames[0], frames[1], passes=1)
    su, sv = field(single.x, single.y)
    settings = {key: stored.attrs[key] for key in ("window", "step", "search", "method", "subpixel",
                                                   "interpolation", "pairing")}
    print("true field: shift (%.2f, %.2f) px plus a vortex of up to 2 px, %d pairs of %dx%d px"
          % (field.u0, field.v0, stored.sizes["pair"], args.size, args.size))
    print("pivkit %s" % settings)
    print("RMS error against the truth: %.4f px (pairs: %.4f to %.4f); one pass on pair 0: %.4f px"
          % (float(np.sqrt(np.mean(np.square(errors)))), min(errors), max(errors),
             rms(single.u, single.v, su, sv)))
    print("valid vectors: %.1f %%, replaced: %d" % (100 * float(stored["valid"].mean()),
                                                   int(stored["replaced"].sum())))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(1, 2, figsize=(13, 5.6))
    first = stored.isel(pair=0)
    pivkit.VectorField(x=x, y=y, u=first["u"].values, v=first["v"].values,
                       peak_ratio=first["peak_ratio"].values, valid=first["valid"].values,
                       replaced=first["replaced"].values, masked=np.zeros(x.shape, bool)
                       ).plot(ax=axes[0], title="pair 0, pivkit")
    error = np.hypot(first["u"].values - tu, first["v"].values - tv)
    image = axes[1].imshow(error, cmap="magma", extent=(x.min() - 8, x.max() + 8, y.max() + 8, y.min() - 8))
    figure.colorbar(image, ax=axes[1], label="error, px")
    axes[1].set_title("error against the true field, pair 0")
    path = os.path.join(args.out, "vortex_error.png")
    figure.savefig(path, dpi=100, bbox_inches="tight")
    print("wrote %s and the plots in %s" % (path, result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
