"""pivkit against OpenPIV, thread and worker scaling.

    python bench/bench_pivkit.py [--quick] [--skip-openpiv] [--skip-threads] [--skip-workers]
                                 [--core N]

1. One pass, 32x32 windows, step 16, +-16 px search, one core each: pivkit
   (passes=1) against OpenPIV's extended_search_area_piv (search area 64);
   time per pair and RMS error against the truth on synthetic vortex pairs,
   time on OpenPIV's own test pairs (read from the installed openpiv package).
2. Three passes with deformation, one core each: pivkit (passes=3; first
   pass +-8 px, the default, and +-16 px) against OpenPIV windef (windows 32,
   32, 32, overlap 16, symmetric deformation, Gaussian peak fit; its first
   pass correlates 32x32 windows by FFT).
   Steps 1 and 2 run pinned to one core (the last of this process's cores,
   or --core N), as do the peers' NumPy, SciPy and BLAS.
3. All cores in-process against one core, 2048x2048 pairs: `pivkit run` on
   a movie (several pairs analysed side by side), and one analyze() call.
4. `pivkit run --workers 1, 2, 4` on a 100-pair movie of 1024x1024 frames: pairs per second.
Steps 3 and 4 measure scaling and need a quiet machine; --skip-openpiv runs
them alone.

Ratios are taken within one run. The truth is evaluated at each method's
window centres in pixel-centre coordinates (OpenPIV's x, y less 0.5 px) and,
for deformed passes, midway between the frames.
"""

import os

# One-core figures: no BLAS or OpenMP thread pools behind NumPy and SciPy.
for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse
import contextlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import pivkit
from pivkit.analysis import usable_cores
from openpiv_peers import openpiv_windef
from timing import best_of_repeats, print_kernel_info
from pivkit.synthetic import Vortex, particle_frames, write_movie


def rms(u, v, tu, tv):
    good = np.isfinite(u) & np.isfinite(v)
    return float(np.sqrt(np.mean((u[good] - tu[good]) ** 2 + (v[good] - tv[good]) ** 2)))


def openpiv_one_pass(a, b):
    from openpiv import pyprocess
    u, v, _ = pyprocess.extended_search_area_piv(a.astype(np.int32), b.astype(np.int32),
                                                 window_size=32, overlap=48, search_area_size=64,
                                                 sig2noise_method="peak2peak")
    x, y = pyprocess.get_coordinates(a.shape, search_area_size=64, overlap=48)
    # extended_search_area_piv alone keeps image coordinates: rows down, v positive down.
    return x - 0.5, y - 0.5, u, v


@contextlib.contextmanager
def one_core(core):
    """This process (and the threads it starts meanwhile) on one core."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(before) if core is None else core})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def pivkit_pair(a, b, passes, threads=1, search=16):
    field = pivkit.analyze(a, b, window=32, step=16, search=search, passes=passes, threads=threads)
    return field.x, field.y, field.u, field.v


def openpiv_pairs():
    try:
        from importlib.resources import files
        data = files("openpiv") / "data"
    except (ImportError, ModuleNotFoundError):
        return []
    import imageio.v3 as iio
    pairs = []
    for name, first, second in (("OpenPIV test1 (369x511)", "test1/exp1_001_a.bmp", "test1/exp1_001_b.bmp"),
                                ("OpenPIV test2 (1012x1008)", "test2/2image_00.tif", "test2/2image_01.tif")):
        a, b = (np.asarray(iio.imread(str(data / p))) for p in (first, second))
        if a.ndim == 3:
            a, b = a[..., 0], b[..., 0]
        pairs.append((name, a, b))
    return pairs


def synthetic_cases(size):
    """Vortex pairs with known fields: displacements up to about 3 px, and up to about 8 px."""
    cases = []
    for label, vortex, seed in (
            ("vortex to 3 px", Vortex.for_size(size), 7),
            ("vortex to 8 px", Vortex.for_size(size, u0=3.5, v0=-2.5, peak_swirl=4.5), 11)):
        a, b = particle_frames((size, size), 2, vortex, seed=seed, noise=2.0)
        cases.append(("synthetic %s (%dx%d)" % (label, size, size), a, b, vortex))
    return cases


def compare_with_openpiv(size, repeats, table):
    cases = synthetic_cases(size)
    cases += [(name, fa, fb, None) for name, fa, fb in openpiv_pairs()]
    contests = [
        ("one pass, +-16", lambda fa, fb: pivkit_pair(fa, fb, 1), openpiv_one_pass,
         "extended_search_area_piv"),
        ("three passes, +-8", lambda fa, fb: pivkit_pair(fa, fb, 3, search=8), openpiv_windef,
         "windef"),
        ("three passes, +-16", lambda fa, fb: pivkit_pair(fa, fb, 3), openpiv_windef, "windef"),
    ]
    their_times = {}
    ratios = {}
    for label, ours, theirs, peer in contests:
        for name, fa, fb, truth in cases:
            our_time, (x, y, u, v) = best_of_repeats(lambda: ours(fa, fb), repeats)
            # windef runs once per pair for both three-pass rows.
            key = (peer, name)
            if key not in their_times:
                their_times[key] = best_of_repeats(lambda: theirs(fa, fb), max(1, repeats // 3))
            their_time, (ox, oy, ou, ov) = their_times[key]
            row = dict(contest=label, pair=name, ours=our_time, theirs=their_time, peer=peer,
                       vectors=u.size, their_vectors=ou.size)
            if truth is not None:
                centred = label != "one pass, +-16"
                tu, tv = (truth.centred if centred else truth)(x, y)
                otu, otv = (truth.centred if centred else truth)(ox, oy)
                row["our_rms"], row["their_rms"] = rms(u, v, tu, tv), rms(ou, ov, otu, otv)
            table.append(row)
            ratios.setdefault(label, []).append((name, their_time / our_time))
            print_row(row)
    return ratios


def print_row(row):
    line = "| %s | %s | %.3f s | %.3f s (%s) | %.1fx |" % (
        row["contest"], row["pair"], row["ours"], row["theirs"], row["peer"], row["theirs"] / row["ours"])
    if "our_rms" in row:
        line += " %.4f | %.4f |" % (row["our_rms"], row["their_rms"])
    else:
        line += " - | - |"
    line += " %.0f | %.0f |" % (3600 / row["ours"], 3600 / row["theirs"])
    print(line, flush=True)


def vortex_movie(folder, size, pairs, seed):
    """A lossless movie of pairs + 1 vortex frames of size x size in folder, and its frames."""
    frames = particle_frames((size, size), pairs + 1, Vortex.for_size(size), seed=seed)
    return write_movie(os.path.join(folder, "vortex.mkv"), frames), frames


def run_rate(source, out, options=(), affinity=None):
    """(pairs per second as `pivkit run` reports them, start-up left out; wall-clock seconds
    of the whole command) for source into out."""
    command = [sys.executable, "-m", "pivkit", "run", source, "-o", out, "--quiet", *options]
    start = time.perf_counter()
    run = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                         preexec_fn=None if affinity is None else
                         (lambda: os.sched_setaffinity(0, affinity)))
    wall = time.perf_counter() - start
    return float(re.search(r"\(([0-9.]+) pairs/s\)", run.stdout).group(1)), wall


def thread_scaling(repeats, pairs):
    cores = usable_cores()
    folder = tempfile.mkdtemp(prefix="bench_pivkit_")
    try:
        source, frames = vortex_movie(folder, 2048, pairs, seed=5)
        one, _ = run_rate(source, os.path.join(folder, "one"), affinity={max(os.sched_getaffinity(0))})
        every, _ = run_rate(source, os.path.join(folder, "all"))
        print("| pivkit run, %d pairs of 2048x2048, 3 passes, +-8 | 1 core %.2f pairs/s | %d cores "
              "%.2f pairs/s | %.2fx = %.2f x cores |" % (pairs, one, cores, every, every / one,
                                                        every / one / cores), flush=True)
        a, b = frames[0], frames[1]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    single, _ = best_of_repeats(lambda: pivkit.analyze(a, b, threads=1), repeats)
    parallel, _ = best_of_repeats(lambda: pivkit.analyze(a, b, threads=cores), repeats)
    print("| one analyze() call, 2048x2048, 3 passes, +-8 | 1 core %.3f s | %d cores %.3f s | "
          "%.2fx = %.2f x cores |" % (single, cores, parallel, single / parallel,
                                      single / parallel / cores), flush=True)
    return every / one, cores


def worker_scaling(pairs, size, workers_list, threads_options):
    folder = tempfile.mkdtemp(prefix="bench_pivkit_")
    try:
        source, _ = vortex_movie(folder, size, pairs, seed=3)
        results = {}
        for threads in threads_options:
            for workers in workers_list:
                options = ["--workers", str(workers)] + (["--threads", str(threads)] if threads else [])
                # The run's own rate leaves out starting the interpreter and the cluster.
                rate, wall = run_rate(source, os.path.join(folder, "out_%s_%d" % (threads, workers)),
                                      options)
                results[(threads, workers)] = rate
                base = results[(threads, workers_list[0])]
                print("| --workers %d%s | %.2f pairs/s (%.2f with start-up) | %.2fx one worker = %.2f N |"
                      % (workers, "" if not threads else " --threads %d" % threads, rate,
                         pairs / wall, rate / base, rate / base / workers), flush=True)
        return results
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="smaller pairs, fewer repeats")
    p.add_argument("--skip-openpiv", action="store_true", help="only the scaling parts")
    p.add_argument("--skip-workers", action="store_true")
    p.add_argument("--skip-threads", action="store_true")
    p.add_argument("--core", type=int, default=None, help="the core of the one-core parts")
    p.add_argument("--out", default=None, help="unused; kept for a common benchmark command line")
    args = p.parse_args()
    repeats = 1 if args.quick else 3
    print("load average before: %.2f %.2f %.2f; %d cores" % (os.getloadavg() + (usable_cores(),)))
    print_kernel_info()
    ratios = {}
    if not args.skip_openpiv:
        print("| contest | pair | pivkit, 1 core | OpenPIV, 1 core | speed-up | pivkit RMS px"
              " | OpenPIV RMS px | pivkit pairs/h/core | OpenPIV pairs/h/core |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
        with one_core(args.core):
            ratios = compare_with_openpiv(512 if args.quick else 1024, repeats, [])
    if not args.skip_threads:
        thread_scaling(1 if args.quick else 2, 8 if args.quick else 60)
    if not args.skip_workers and shutil.which("ffmpeg"):
        worker_scaling(20 if args.quick else 100, 256 if args.quick else 1024, [1, 2, 4], [None, 1])
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    for label, values in ratios.items():
        print("%s: pivkit is %s x OpenPIV" % (label, ", ".join("%.1f (%s)" % (r, n) for n, r in values)))


if __name__ == "__main__":
    main()
