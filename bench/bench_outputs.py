"""Time and peak memory of what follows a run: the CSV, the closing counts, pivkit stats and pivkit report.

    python bench/bench_outputs.py [--pairs 2000] [--grid 63] [--run-frames 32]
    python bench/bench_outputs.py --run [--pairs 10000] [--size 32]

Makes a store of random vectors in the layout of pivkit run (no PIV), or with
--run-frames N the store of pivkit run itself on a synthetic movie of N x N
frames (windows 16, step 8), then runs each step in a fresh process and
prints its time and peak resident size (the imports alone are printed too, as
the floor), and the ratios of stats and report to reading every array of the
store once with zarr ("read once").

With --run: a movie of pairs + 1 frames of size x size px, then `pivkit run`
on it with and without --csv (each into a new OUT, in turns, the best of
--repeat), the ratio of the two times (what --csv adds to a whole run), and the
CSV alone written from the finished store in a fresh process.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

STEPS = {
    "imports": "import pivkit._outputs, pivkit.stats, pivkit.report",
    "read once": "import zarr; [array[...] for _, array in zarr.open_group(OUT + '/vectors.zarr', mode='r').arrays()]",
    "csv": "from pivkit import _outputs; _outputs.write_csv(OUT, OUT + '/vectors.csv', quiet=True)",
    "closing counts": "from pivkit import _outputs; _outputs.summary(OUT, 8)",
    "digest check": "from pivkit import stats; stats.checked_pairs(OUT, print)",
    "stats": "from pivkit import stats; stats.write_statistics(OUT, quiet=True)",
    "report": "from pivkit import report; report.write_report(OUT, quiet=True)",
}
MEASURE = """
import resource, time
OUT = %r
start = time.perf_counter()
%s
print("%%.2f %%.0f" %% (time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
"""


def make_store(out, pairs, grid):
    """OUT/vectors.zarr: random u, v, 5 % invalid, one chunk per pair, each pair's digest."""
    import dask.array as da
    import numpy as np
    import xarray as xr

    from pivkit import _store, stats, units

    axis = 15.5 + 16.0 * np.arange(grid)
    shape, chunks = (pairs, grid, grid), (1, grid, grid)
    dims = ("pair", "y", "x")
    data = {"u": (dims, da.random.normal(1, 0.4, shape, chunks=chunks)),
            "v": (dims, da.random.normal(0, 0.4, shape, chunks=chunks)),
            "valid": (dims, da.random.random(shape, chunks=chunks) > 0.05),
            "replaced": (dims, da.zeros(shape, chunks=chunks, dtype=bool)),
            "masked": (dims, da.zeros(shape, chunks=chunks, dtype=bool)),
            "no_signal": (dims, da.zeros(shape, chunks=chunks, dtype=bool)),
            "peak_ratio": (dims, da.random.uniform(1, 5, shape, chunks=chunks)),
            "u_uncertainty": (dims, da.full(shape, np.nan, chunks=chunks)),
            "v_uncertainty": (dims, da.full(shape, np.nan, chunks=chunks)),
            "done": (("pair",), np.ones(pairs, bool)),
            "failed": (("pair",), np.zeros(pairs, bool)),
            "digest": (("pair", "digest_word"), np.zeros((pairs, 2), np.int32))}
    # No scale: the px variables are u, v and their uncertainties themselves.
    data.update({name + "_px": data[name] for name in ("u", "v", "u_uncertainty", "v_uncertainty")})
    coords = {"pair": np.arange(pairs), "x": ("x", axis, units.coordinate_attrs("x", False)),
              "y": ("y", axis, units.coordinate_attrs("y", False)),
              "x_px": ("x", axis, units.pixel_coordinate_attrs("x")),
              "y_px": ("y", axis, units.pixel_coordinate_attrs("y")),
              "frame_a": ("pair", np.arange(pairs)), "frame_b": ("pair", np.arange(pairs) + 1)}
    attrs = dict(window=[32, 32, 32], step=16, search=8, passes=3, method="ssd", pairing="consecutive",
                 pivkit_store=_store.STORE_FORMAT, source=os.path.join(out, "none.mkv"), pivkit_version="0")
    dataset = units.describe_variables(xr.Dataset(data, coords=coords, attrs=attrs))
    store = os.path.join(out, "vectors.zarr")
    # A chunk per pair of every per-pair array, as pivkit run writes them.
    encoding = {"done": {"chunks": (1,)}, "failed": {"chunks": (1,)}, "digest": {"chunks": (1, 2)}}
    dataset.to_zarr(store, mode="w-", encoding=encoding, **stats._zarr_format())
    seal(store, pairs)


def seal(store, pairs):
    """Each pair's digest of its chunks on disk, as pivkit run writes it."""
    import numpy as np
    import zarr

    from pivkit import _store

    chunk_file = _store._chunk_files(store)
    digests = [_store.pair_digest([chunk_file(name, k) for name in chunk_file.fields]) for k in range(pairs)]
    zarr.open_group(store, mode="r+")["digest"][:] = np.array([_store.digest_words(d) for d in digests])


def run_with_and_without_csv(out, pairs, size, repeat):
    """Seconds of pivkit run on a movie of pairs + 1 frames, without and with --csv (best of repeat)."""
    import time

    from pivkit._synthetic import particle_frames, write_movie
    from pivkit_helpers import uniform

    movie = os.path.join(out, "frames.mkv")
    write_movie(movie, particle_frames((size, size), pairs + 1, uniform(1.25, -0.5), seed=3))
    best = {}
    for turn in range(repeat):
        for extra in ([], ["--csv"]):
            folder = os.path.join(out, "run%d%s" % (turn, "".join(extra)))
            started = time.perf_counter()
            subprocess.run([sys.executable, "-m", "pivkit", "run", movie, "-o", folder, "--quiet"] + extra,
                           check=True, cwd=out, stdout=subprocess.DEVNULL)
            seconds = time.perf_counter() - started
            best[bool(extra)] = min(best.get(bool(extra), seconds), seconds)
            if not extra:       # the CSV alone, from the finished store, in a fresh process
                result = subprocess.run([sys.executable, "-c", MEASURE % (folder, STEPS["csv"])],
                                        capture_output=True, text=True, check=True, cwd=out)
                seconds = float(result.stdout.split()[0])
                best["csv alone"] = min(best.get("csv alone", seconds), seconds)
            shutil.rmtree(folder)
    return best[False], best[True], best["csv alone"]


def make_run_store(out, pairs, side):
    """OUT/vectors.zarr by pivkit run on a synthetic movie of pairs + 1 frames of side x side px,
    particles swept back and forth (they stay in view)."""
    import math

    import numpy as np

    from pivkit import _synthetic

    step = [0]

    def sweep(x, y):
        step[0] += 1
        turn = 2 * math.pi * step[0] / 50
        return np.full_like(x, 2.0 * math.cos(turn)) + 0.02 * (y - side / 2), np.full_like(y, math.sin(turn))

    movie = os.path.join(out, "movie.mkv")
    _synthetic.write_movie(movie, _synthetic.particle_frames((side, side), pairs + 1, sweep, density=0.05),
                           rate=1000)
    subprocess.run([sys.executable, "-m", "pivkit", "run", movie, "-o", out, "--window", "16", "--step", "8",
                    "--scale", "5e-5", "--quiet"], check=True, cwd=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=None, help="default 2000 (10000 with --run)")
    parser.add_argument("--grid", type=int, default=63, help="vectors along each side")
    parser.add_argument("--run", action="store_true", help="time pivkit run with and without --csv")
    parser.add_argument("--size", type=int, default=32, help="frame side in px with --run")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each with --run")
    parser.add_argument("--run-frames", type=int, metavar="N",
                        help="the steps on the store of pivkit run on N x N frames, not random vectors")
    args = parser.parse_args()
    out = tempfile.mkdtemp(prefix="bench_outputs_")
    if args.run:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
        try:
            pairs = args.pairs or 10000
            plain, csv, alone = run_with_and_without_csv(out, pairs, args.size, args.repeat)
            print("pivkit run, %d pairs of %d x %d px: %.1f s, with --csv %.1f s (%.2fx); "
                  "the CSV alone from the store %.1f s" % (pairs, args.size, args.size, plain, csv,
                                                           csv / plain, alone))
        finally:
            shutil.rmtree(out, ignore_errors=True)
        return
    args.pairs = args.pairs or 2000
    times = {}
    try:
        if args.run_frames:
            make_run_store(out, args.pairs, args.run_frames)
            print("%d pairs of %d x %d frames (pivkit run)" % (args.pairs, args.run_frames, args.run_frames))
        else:
            make_store(out, args.pairs, args.grid)
            print("%d pairs of %d x %d vectors" % (args.pairs, args.grid, args.grid))
        for name, code in STEPS.items():
            # From the store's folder: `python -c` puts the current folder on sys.path, and
            # a checkout's sources lack the compiled engine.
            result = subprocess.run([sys.executable, "-c", MEASURE % (out, code)], capture_output=True,
                                    text=True, check=True, cwd=out)
            seconds, megabytes = result.stdout.split()
            times[name] = float(seconds)
            print("  %-15s %7s s  peak %6s MB" % (name, seconds, megabytes))
        for name in ("stats", "report"):
            print("  %-15s %7.2f x read once" % (name, times[name] / max(times["read once"], 1e-9)))
        print("  report.html     %.1f MB" % (os.path.getsize(os.path.join(out, "report.html")) / 1e6))
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
