"""pivkit's speed: core scaling, peers, 16-bit frames, where one core's time goes, peak memory.

    python bench/bench_pivkit.py [--quick] [--only STEP ...] [--skip STEP ...] [--core N]

Steps (all by default; ratios are taken within one run):
  peers    One core (the least busy one at the start, or --core N; the peers' NumPy,
           SciPy, BLAS and Rust thread pools at one thread), 1024x1024 synthetic vortices
           and OpenPIV's test pairs (read from the installed openpiv package), windows 32,
           step 16: one pass +-16 px against OpenPIV's extended_search_area_piv (search
           area 64); three passes (+-8, the default, and +-16) against OpenPIV windef
           (windows 32, 32, 32, overlap 16, symmetric deformation, Gaussian fit); one pass
           at pivkit's default search (+-8) against openpiv-rust's one pass (circular FFT,
           windows 32, overlap 16), run in a subprocess of its own venv
           (bench/.venv-openpiv-rust, made by scripts/peer_venvs.sh if missing) on the
           same frames saved as .npy. Time per pair and RMS error against the truth.
  scaling  `pivkit run` in-process (no --workers) on a movie of 2048x2048 8-bit
           frames, three passes: pairs/s (as the run reports them, start-up left out) on
           1 core, on 8 (the least busy ones at the start, the one core among them) and on
           all cores (affinity set for the whole process), as pairs/s over N x one core's.
  analyze  One analyze() call on a 2048x2048 pair, three passes and one pass: threads=1
           on one core against threads=8 on 8 cores (and all threads on all cores).
  bits     16-bit frames against 8-bit ones of the same content (x 257), one core, three
           passes, 512x512 and 1024x1024.
  share    One core, a 1024x1024 pair, one and three passes: the share of the batch calls
           (patchscan.ssd_batch / sad_batch timed by wrapping them) in the time of
           analyze(), and the rest split by the phases Python can see (the functions of
           the module behind analyze() and of the engine module wrapped, each phase's own
           time, nested calls taken out). Where analyze() no longer calls the batch from Python, the
           share is "n/a" unless the engine module offers a timing breakdown (a callable
           whose name holds "timing", "breakdown" or "profile"), which is printed.
  memory   Peak memory of `pivkit run` on the 2048x2048 movie on all cores: the largest
           sum of the resident sets of the process tree, sampled every 10 ms, and the
           kernel's own peak of the process (ru_maxrss).
  workers  `pivkit run --workers 1, 2, 4` on a 100-pair movie of 1024x1024 frames.
--quick: smaller frames (512x512 for peers, bits and share), fewer pairs and repeats: a
smoke run. The scaling steps need a quiet machine: run them alone with --only.

The truth is evaluated at each method's window centres in pixel-centre coordinates
(OpenPIV's x, y less 0.5 px) and, for deformed passes, midway between the frames.

Measured on this machine before the pass moved to C++ (NumPy between the batch calls), two
full runs (load average 3.6-5.0 and 7.2-8.8: other builds and tests; one-core times moved by
up to 1.6x between runs, so only ratios within a run mean anything); run 1 / run 2:
  peers, 1 core, speed-up (vortex to 3 px, to 8 px at 1024x1024; OpenPIV test2):
    one pass +-16 / extended_search_area_piv  11.5 12.3 10.2 / 7.7 11.5 11.8
    three passes +-8 / windef                  9.4  8.6  8.7 / 8.2 12.2 16.3
    three passes +-16 / windef                 6.4  6.1  7.4 / 5.7  9.1  8.4
    one pass +-8 / openpiv-rust 0.26.1         3.3  1.7  1.2 / 2.2  2.2  1.3
    RMS px on the vortices: one pass pivkit 0.031 0.048, extended_search_area_piv 0.056
    0.067, openpiv-rust 0.083 0.118; three passes pivkit 0.0074 0.0119, windef 0.040 0.061
  `pivkit run`, 60 pairs of 2048x2048: 1 core 1.41 / 1.78 pairs/s; 8 cores 5.05 / 5.25
    (0.45 N / 0.37 N); 15 cores 4.00 / 4.22 (0.19 N / 0.16 N): fewer pairs/s than on 8
  one analyze() call 2048x2048, three passes: 0.656 / 0.432 s on 1 core, 8 cores 0.28 N /
    0.20 N, 15 cores 0.12 N / 0.10 N; one pass: 8 cores 0.22 N / 0.19 N
  16-bit over 8-bit, three passes: 512x512 3.56x / 2.51x, 1024x1024 3.73x / 3.94x
  batch calls' share, 1024x1024, 1 core: one pass 48 % / 44 %, three passes 31 % / 27 %;
    the rest of three passes (run 2): B-spline sampling 24 %, energies 9 %, field carried
    to every pixel 8 %, no-signal test 7 %, minimum and fit 7 %, B-spline prefilter 7 %,
    similarity 4 %, validation 3 %, each other phase 2 % or less
  peak memory, `pivkit run` 2048x2048 on 15 cores: 1.87 / 1.93 GiB (one process)
  --workers 1, 2, 4 on 100 pairs of 1024x1024: 6.29, 13.20, 18.47 / 6.46, 11.75, 20.55 pairs/s
"""

import os

# One-core figures: no BLAS or OpenMP thread pools behind NumPy and SciPy.
for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse
import contextlib
import functools
import importlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import pivkit
from openpiv_peers import openpiv_one_pass, openpiv_rust_one_pass, openpiv_windef
from timing import best_of_repeats, print_kernel_info
from pivkit._synthetic import Vortex, particle_frames, write_movie

STEPS = ("peers", "scaling", "analyze", "bits", "share", "memory", "workers")
MOVIE_SIZE = 2048
EIGHT = 8


# Figures against the goals the pass is built for: (figure, measured, goal, met).
SUMMARY = []


def record(figure, measured, goal, met):
    SUMMARY.append((figure, measured, goal, "yes" if met else "no"))


def print_summary():
    if not SUMMARY:
        return
    print("| figure | measured | goal | met |")
    print("|---|---:|---:|---|")
    for row in SUMMARY:
        print("| %s | %s | %s | %s |" % row)


def rms(u, v, tu, tv):
    good = np.isfinite(u) & np.isfinite(v)
    return float(np.sqrt(np.mean((u[good] - tu[good]) ** 2 + (v[good] - tv[good]) ** 2)))


def all_threads():
    """The thread ids of this process."""
    try:
        return [int(tid) for tid in os.listdir("/proc/self/task")]
    except OSError:
        return [0]


@contextlib.contextmanager
def pinned(cores):
    """Every thread of this process (pools kept from earlier calls too, and the threads
    started meanwhile) on `cores`, the affinity before it again after."""
    before = os.sched_getaffinity(0)
    for tid in all_threads():
        with contextlib.suppress(OSError):
            os.sched_setaffinity(tid, cores)
    try:
        yield
    finally:
        for tid in all_threads():
            with contextlib.suppress(OSError):
                os.sched_setaffinity(tid, before)


def busy_shares(cores, seconds=1.0):
    """{core: share of the last `seconds` it was busy}, from /proc/stat; None where unknown."""
    def snapshot():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *values = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    values = [int(value) for value in values]
                    times[int(name[3:])] = (sum(values), values[3] + values[4])     # idle, iowait
        return times

    try:
        before = snapshot()
        time.sleep(seconds)
        after = snapshot()
    except (OSError, ValueError):
        return None
    return {core: 1.0 - (after[core][1] - before[core][1]) / max(1, after[core][0] - before[core][0])
            for core in cores if core in before and core in after}


class Cores:
    """The core sets of the benchmark: one core, eight, all this process may use. Unless a
    core is given, the one core and the eight are the least busy ones over a second at the
    start (the machine is shared; others' work moves between cores, so repeats still count)."""

    def __init__(self, core=None):
        self.all = sorted(os.sched_getaffinity(0))
        busy = busy_shares(self.all) if core is None else None
        if busy:
            order = sorted(self.all, key=lambda c: (busy.get(c, 1.0), -c))
        else:
            order = sorted(self.all, key=lambda c: (c != core, -c))
        self.busy = busy
        self.one = {order[0]}
        # The eight include the one core, so N x one core's rate compares like with like.
        self.eight = set(order[:EIGHT])
        self.sets = [(1, self.one)]
        if len(self.all) > EIGHT:
            self.sets.append((EIGHT, self.eight))
        self.sets.append((len(self.all), set(self.all)))

    def describe(self):
        shown = "one core: %d, eight: %s" % (min(self.one), ",".join(map(str, sorted(self.eight))))
        if self.busy:
            shown += "; busy at the start: %s" % " ".join(
                "%d:%.0f%%" % (c, 100 * self.busy[c]) for c in sorted(self.busy))
        return shown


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


def vortex_pair(size, seed=7, **options):
    a, b = particle_frames((size, size), 2, Vortex.for_size(size, **options), seed=seed, noise=2.0)
    return a, b


def synthetic_cases(size):
    """Vortex pairs with known fields: displacements up to about 3 px, and up to about 8 px."""
    cases = []
    for label, options, seed in (("vortex to 3 px", {}, 7),
                                 ("vortex to 8 px", dict(u0=3.5, v0=-2.5, peak_swirl=4.5), 11)):
        a, b = vortex_pair(size, seed, **options)
        cases.append(("synthetic %s (%dx%d)" % (label, size, size), a, b, Vortex.for_size(size, **options)))
    return cases


def rust_peer(cores):
    def run(fa, fb, repeats):
        return openpiv_rust_one_pass(fa, fb, repeats, cores)
    return run


def in_process(call):
    """A peer timed here: (best seconds, field) of call(fa, fb) over the repeats."""
    return lambda fa, fb, repeats: best_of_repeats(lambda: call(fa, fb), repeats)


def compare_with_openpiv(size, repeats, cores):
    cases = synthetic_cases(size)
    cases += [(name, fa, fb, None) for name, fa, fb in openpiv_pairs()]
    contests = [
        ("one pass, +-16", lambda fa, fb: pivkit_pair(fa, fb, 1), in_process(openpiv_one_pass),
         "extended_search_area_piv", False),
        ("three passes, +-8", lambda fa, fb: pivkit_pair(fa, fb, 3, search=8), in_process(openpiv_windef),
         "windef", True),
        ("three passes, +-16", lambda fa, fb: pivkit_pair(fa, fb, 3), in_process(openpiv_windef),
         "windef", True),
        ("one pass, +-8 (default)", lambda fa, fb: pivkit_pair(fa, fb, 1, search=8), rust_peer(cores),
         "openpiv-rust", False),
    ]
    print("| contest | pair | pivkit, 1 core | peer, 1 core | speed-up | pivkit RMS px"
          " | peer RMS px | pivkit pairs/h/core | peer pairs/h/core |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    their_times = {}
    ratios = {}
    for label, ours, theirs, peer, centred in contests:
        for name, fa, fb, truth in cases:
            our_time, (x, y, u, v) = best_of_repeats(lambda: ours(fa, fb), repeats)
            # windef runs once per pair for both three-pass rows.
            key = (peer, name)
            if key not in their_times:
                try:
                    their_times[key] = theirs(fa, fb, max(1, repeats // 3) if peer == "windef" else repeats)
                except RuntimeError as error:
                    their_times[key] = error
            if isinstance(their_times[key], RuntimeError):
                print("| %s | %s | %.3f s | n/a (%s: %s) | | | | | |" % (label, name, our_time, peer,
                                                                     their_times[key]), flush=True)
                continue
            their_time, (ox, oy, ou, ov) = their_times[key]
            row = dict(contest=label, pair=name, ours=our_time, theirs=their_time, peer=peer)
            if truth is not None:
                at = truth.centred if centred else truth
                row["our_rms"] = rms(u, v, *at(x, y))
                row["their_rms"] = rms(ou, ov, *at(ox, oy))
            ratios.setdefault(label, []).append((name, their_time / our_time, peer))
            print_row(row)
    record_peer_goals(ratios)
    return ratios


# (contest, pairs, least speed-up): the synthetic vortices (flows within reach of +-8 px) and
# OpenPIV's test2 (flow beyond it).
PEER_GOALS = (("three passes, +-8", "synthetic", 20.0), ("three passes, +-8", "test2", 15.0),
              ("one pass, +-16", "synthetic", 35.0), ("one pass, +-8 (default)", "synthetic", 2.5),
              ("one pass, +-8 (default)", "test2", 2.5))


def record_peer_goals(ratios):
    for label, pairs, least in PEER_GOALS:
        values = [(r, peer) for name, r, peer in ratios.get(label, ()) if pairs in name]
        if values:
            low, high = min(r for r, _ in values), max(r for r, _ in values)
            record("%s, %s, 1 core, against %s" % (label, pairs, values[0][1]), "%.1f-%.1fx" % (low, high),
                   ">= %gx" % least, low >= least)


def print_row(row):
    line = "| %s | %s | %.3f s | %.3f s (%s) | %.1fx |" % (
        row["contest"], row["pair"], row["ours"], row["theirs"], row["peer"], row["theirs"] / row["ours"])
    if "our_rms" in row:
        line += " %.4f | %.4f |" % (row["our_rms"], row["their_rms"])
    else:
        line += " - | - |"
    line += " %.0f | %.0f |" % (3600 / row["ours"], 3600 / row["theirs"])
    print(line, flush=True)


class Movies:
    """Lossless vortex movies made once per run in a scratch folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="bench_pivkit_")
        self.made = {}

    def get(self, size, pairs, seed):
        key = (size, pairs, seed)
        if key not in self.made:
            frames = particle_frames((size, size), pairs + 1, Vortex.for_size(size), seed=seed)
            path = write_movie(os.path.join(self.folder, "vortex_%d_%d_%d.mkv" % key), frames)
            self.made[key] = (path, frames[0], frames[1])
        return self.made[key]

    def out(self, name):
        path = os.path.join(self.folder, "out_" + name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def tree_rss(process):
    """Resident bytes of a psutil process and all its descendants now."""
    import psutil
    total = 0
    for member in [process] + process.children(recursive=True):
        with contextlib.suppress(psutil.Error):
            total += member.memory_info().rss
    return total


def run_rate(source, out, options=(), cores=None):
    """`pivkit run` of source into out in a subprocess on `cores`: (pairs per second as the
    run reports them, start-up left out; wall-clock seconds of the command; the largest
    resident set of its process tree sampled every 10 ms, or None without psutil; the
    kernel's peak resident set of the process, bytes)."""
    # The installed command, not `python -m pivkit`, which from a checkout would import its
    # sources (no compiled engine there).
    command = [os.path.join(os.path.dirname(sys.executable), "pivkit"), "run", source, "-o", out,
               "--quiet", *options]
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                             preexec_fn=None if cores is None else (lambda: os.sched_setaffinity(0, cores)))
    peak = [None]
    over = threading.Event()

    def sample():
        try:
            import psutil
            process = psutil.Process(child.pid)
        except Exception:           # no psutil, or the run already over
            return
        peak[0] = 0
        while not over.is_set():
            with contextlib.suppress(Exception):
                peak[0] = max(peak[0], tree_rss(process))
            over.wait(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        output = child.stdout.read()
        child.stdout.close()
        # Reaped here, not by Popen: wait4 gives the child's own peak resident set.
        _, status, usage = os.wait4(child.pid, 0)
    finally:
        over.set()
        sampler.join()
    child.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
    wall = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError("%s ended with status %s" % (" ".join(command), child.returncode))
    rate = float(re.search(r"\(([0-9.]+) pairs/s\)", output).group(1))
    return rate, wall, peak[0], usage.ru_maxrss * 1024


def core_scaling(movies, cores, pairs, repeats):
    """`pivkit run` in-process on 1, 8 and all cores, best of `repeats` runs each
    (interleaved, so a burst of load elsewhere hits one run, not one core count)."""
    source, _, _ = movies.get(MOVIE_SIZE, pairs, seed=5)
    rates = {}
    for _ in range(repeats):
        for n, chosen in cores.sets:
            # One core runs a third of the pairs: its rate is steady long before the end.
            frames = ["--frames", "0:%d" % max(4, pairs // 3)] if n == 1 else []
            rate = run_rate(source, movies.out("scaling"), frames, chosen)[0]
            rates[n] = max(rates.get(n, 0.0), rate)
    one = rates[1]
    print("| `pivkit run` in-process, %d pairs of %dx%d, 3 passes, +-8 | cores | pairs/s | x one core "
          "| / N |" % (pairs, MOVIE_SIZE, MOVIE_SIZE))
    print("|---|---:|---:|---:|---:|")
    for n, _ in cores.sets:
        print("| | %d | %.2f | %.2fx | %.2f N |" % (n, rates[n], rates[n] / one, rates[n] / one / n),
              flush=True)
    for n, least in ((EIGHT, 0.8), (len(cores.all), 0.7)):
        if n in rates:
            record("`pivkit run` %dx%d on %d cores over N x one core's" % (MOVIE_SIZE, MOVIE_SIZE, n),
                   "%.2f N" % (rates[n] / one / n), ">= %.2f N" % least, rates[n] / one / n >= least)
    return rates


def analyze_scaling(movies, cores, pairs, repeats):
    """One analyze() call on a 2048x2048 pair: threads=N on N cores against one."""
    _, a, b = movies.get(MOVIE_SIZE, pairs, seed=5)
    print("| one analyze() call, %dx%d, +-8 | passes | threads = cores | seconds | x one core | / N |"
          % (MOVIE_SIZE, MOVIE_SIZE))
    print("|---|---:|---:|---:|---:|---:|")
    for passes in (3, 1):
        times = {}
        for n, chosen in cores.sets:
            with pinned(chosen):
                times[n], _ = best_of_repeats(lambda: pivkit.analyze(a, b, passes=passes, threads=n), repeats)
            print("| | %d | %d | %.3f | %.2fx | %.2f N |" % (passes, n, times[n], times[1] / times[n],
                                                          times[1] / times[n] / n), flush=True)
        if passes == 3 and EIGHT in times:
            scaled = times[1] / times[EIGHT] / EIGHT
            record("one analyze() call %dx%d, 3 passes, on %d cores" % (MOVIE_SIZE, MOVIE_SIZE, EIGHT),
                   "%.2f N" % scaled, ">= 0.6 N", scaled >= 0.6)


def bit_depths(sizes, repeats, cores):
    """Three passes on one core: 16-bit frames against the same frames in 8 bits."""
    print("| 16-bit against 8-bit frames, 1 core, 3 passes | size | 8-bit | 16-bit | 16-bit / 8-bit "
          "| max |u16 - u8| px |")
    print("|---|---|---:|---:|---:|---:|")
    ratios = []
    with pinned(cores.one):
        for size in sizes:
            a8, b8 = vortex_pair(size)
            a16, b16 = (frame.astype(np.uint16) * np.uint16(257) for frame in (a8, b8))
            t8, f8 = best_of_repeats(lambda: pivkit.analyze(a8, b8, threads=1), repeats)
            t16, f16 = best_of_repeats(lambda: pivkit.analyze(a16, b16, threads=1), repeats)
            both = np.isfinite(f8.u) & np.isfinite(f16.u)
            print("| | %dx%d | %.3f s | %.3f s | %.2fx | %.4f |" % (
                size, size, t8, t16, t16 / t8, float(np.max(np.abs(f16.u[both] - f8.u[both])))), flush=True)
            ratios.append(t16 / t8)
    record("16-bit frames' time over 8-bit ones', 1 core, 3 passes", "%.2f-%.2fx" % (min(ratios), max(ratios)),
           "<= 1.3x", max(ratios) <= 1.3)


# (phase, module, attribute path): the functions a pass spends its time in, as Python sees
# them; "@analyze" is the module that defines pivkit.analyze. Missing ones are left out (the
# code behind analyze() moves); every other function of the engine module is timed as
# "engine: NAME" where Python calls it through the module.
PHASES = (
    ("batch calls", "patchscan", "ssd_batch"),
    ("batch calls", "patchscan", "sad_batch"),
    ("first pass: re-search of edge and failed vectors", "@analyze", "first_pass"),
    ("minimum, peak ratio, sub-pixel fit", "@analyze", "fit_minima"),
    ("sub-pixel fit round a given best", "@analyze", "fit_middle"),
    ("energies (block sums, summed-area tables)", "@analyze", "_Pass._new_energies"),
    ("similarity (scores normalised by energies)", "@analyze", "_Pass._similarity"),
    ("symmetric estimate (B against A)", "@analyze", "symmetric"),
    ("validation and replacement", "@analyze", "validated"),
    ("3x3 smoothing of the predictor", "pivkit._validation", "smooth3x3"),
    ("resampling: set-up", "@analyze", "_Deformer.__init__"),
    ("resampling: field to every pixel, glue", "@analyze", "_Deformer.__call__"),
    ("applied-offset correction", "@analyze", "_Deformer.applied_offsets"),
    ("no-signal test", "@analyze", "Layout.no_signal"),
    ("vector field out", "@analyze", "Layout.field"),
    ("resampling: B-spline prefilter (engine)", "pivkit._engine", "bspline_coefficients"),
    ("resampling: B-spline sampling (engine)", "pivkit._engine", "bspline_sample"),
)
BATCH = "batch calls"
ENGINE = "pivkit._engine"


class PhaseTimer:
    """Wraps functions and methods to add up each phase's own time (the time of its nested
    timed calls taken out) and its calls, in the thread that called analyze()."""

    def __init__(self):
        self.own = {}
        self.calls = {}
        self.stack = []
        self.patched = []
        self.thread = threading.get_ident()

    def wrap(self, phase, function):
        timer = self

        @functools.wraps(function)
        def timed(*args, **kwargs):
            if threading.get_ident() != timer.thread:
                return function(*args, **kwargs)
            timer.stack.append(0.0)
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - start
                nested = timer.stack.pop()
                timer.own[phase] = timer.own.get(phase, 0.0) + elapsed - nested
                timer.calls[phase] = timer.calls.get(phase, 0) + 1
                if timer.stack:
                    timer.stack[-1] += elapsed
        return timed

    def install(self):
        targets = list(PHASES)
        known = {attribute for _, module, attribute in PHASES if module == ENGINE}
        with contextlib.suppress(ImportError):
            engine = importlib.import_module(ENGINE)
            targets += [("engine: " + name, ENGINE, name) for name in sorted(dir(engine))
                        if not name.startswith("_") and name not in known
                        and callable(getattr(engine, name)) and not isinstance(getattr(engine, name), type)]
        for phase, module_name, path in targets:
            try:
                owner = importlib.import_module(pivkit.analyze.__module__ if module_name == "@analyze"
                                                else module_name)
            except ImportError:
                continue
            *parents, name = path.split(".")
            for parent in parents:
                owner = getattr(owner, parent, None)
            if owner is None or name not in vars(owner):
                continue
            original = vars(owner)[name]
            self.patched.append((owner, name, original))
            setattr(owner, name, self.wrap(phase, original))

    def remove(self):
        for owner, name, original in reversed(self.patched):
            setattr(owner, name, original)
        self.patched = []

    def clear(self):
        self.own, self.calls = {}, {}


def engine_breakdown():
    """A timing breakdown the engine module offers, as a mapping, or None."""
    try:
        engine = importlib.import_module(ENGINE)
    except ImportError:
        return None
    for name in sorted(dir(engine)):
        if any(word in name.lower() for word in ("timing", "breakdown", "profile")):
            value = getattr(engine, name)
            with contextlib.suppress(Exception):
                value = value() if callable(value) else value
                if hasattr(value, "items"):
                    return name, dict(value)
    return None


def batch_share(size, repeats, cores):
    """Where one core's time goes in analyze() of a size x size pair, one and three passes."""
    a, b = vortex_pair(size)
    timer = PhaseTimer()
    with pinned(cores.one):
        for passes in (1, 3):
            def call():
                return pivkit.analyze(a, b, passes=passes, threads=1)

            plain, _ = best_of_repeats(call, repeats)
            timer.install()
            try:
                best = None
                for _ in range(repeats):
                    timer.clear()
                    start = time.perf_counter()
                    call()
                    total = time.perf_counter() - start
                    if best is None or total < best[0]:
                        best = (total, dict(timer.own), dict(timer.calls))
            finally:
                timer.remove()
            print_share(size, passes, plain, *best)
            batch = best[1].get(BATCH)
            if passes == 3:
                record("the batch calls' share of one core's time, %dx%d, 3 passes" % (size, size),
                       "n/a" if not batch else "%.0f %%" % (100 * batch / best[0]), ">= 50 %",
                       bool(batch) and batch / best[0] >= 0.5)
            found = engine_breakdown()
            if found is not None:
                print("engine timing breakdown (%s.%s): %s" % (ENGINE, found[0], ", ".join(
                    "%s %s" % (key, value) for key, value in found[1].items())))


def print_share(size, passes, plain, total, own, calls):
    print("| %dx%d, %d pass%s, 1 core: %.1f ms (%.1f ms unwrapped) | calls | ms | share |"
          % (size, size, passes, "" if passes == 1 else "es", 1e3 * total, 1e3 * plain))
    print("|---|---:|---:|---:|")
    batch = own.get(BATCH)
    print("| the batch calls | %s | %s | %s |" % (
        (calls[BATCH], "%.1f" % (1e3 * batch), "%.0f %%" % (100 * batch / total)) if batch else ("0", "n/a", "n/a")))
    for phase in sorted((p for p in own if p != BATCH), key=lambda p: -own[p]):
        print("| %s | %d | %.1f | %.0f %% |" % (phase, calls[phase], 1e3 * own[phase], 100 * own[phase] / total))
    rest = total - sum(own.values())
    print("| the rest in analyze() (argument checks, padding, grid, NumPy between the calls) | | %.1f | %.0f %% |"
          % (1e3 * rest, 100 * rest / total), flush=True)


def peak_memory(movies, cores, pairs):
    source, _, _ = movies.get(MOVIE_SIZE, pairs, seed=5)
    rate, _, tree, own = run_rate(source, movies.out("memory"), (), set(cores.all))
    print("| peak memory, `pivkit run` in-process, %d pairs of %dx%d, %d cores | process tree (sampled) "
          "| process (ru_maxrss) | pairs/s |" % (pairs, MOVIE_SIZE, MOVIE_SIZE, len(cores.all)))
    print("|---|---:|---:|---:|")
    print("| | %s | %.2f GiB | %.2f |" % ("n/a (no psutil)" if tree is None else "%.2f GiB" % (tree / 2 ** 30),
                                        own / 2 ** 30, rate), flush=True)
    peak = max(own, tree or 0)
    record("peak memory of `pivkit run` %dx%d on %d cores" % (MOVIE_SIZE, MOVIE_SIZE, len(cores.all)),
           "%.2f GiB" % (peak / 2 ** 30), "<= 2 GiB", peak <= 2 ** 31)


def worker_scaling(movies, pairs, size, workers_list, threads_options):
    source, _, _ = movies.get(size, pairs, seed=3)
    print("| `pivkit run`, %d pairs of %dx%d | pairs/s | x one worker |" % (pairs, size, size))
    print("|---|---:|---:|")
    results = {}
    for threads in threads_options:
        for workers in workers_list:
            options = ["--workers", str(workers)] + (["--threads", str(threads)] if threads else [])
            # The run's own rate leaves out starting the interpreter and the cluster.
            rate, wall, _, _ = run_rate(source, movies.out("workers"), options)
            results[(threads, workers)] = rate
            base = results[(threads, workers_list[0])]
            print("| --workers %d%s | %.2f pairs/s (%.2f with start-up) | %.2fx one worker = %.2f N |"
                  % (workers, "" if not threads else " --threads %d" % threads, rate,
                     pairs / wall, rate / base, rate / base / workers), flush=True)
    return results


def chosen_steps(args):
    steps = list(args.only or STEPS)
    skipped = set(args.skip or ())
    skipped |= {"peers"} if args.skip_openpiv else set()
    skipped |= {"scaling", "analyze"} if args.skip_threads else set()
    skipped |= {"workers"} if args.skip_workers else set()
    return [step for step in STEPS if step in steps and step not in skipped]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="smaller pairs, fewer repeats")
    p.add_argument("--only", nargs="+", choices=STEPS, metavar="STEP", help="these steps: %s" % ", ".join(STEPS))
    p.add_argument("--skip", nargs="+", choices=STEPS, metavar="STEP", help="all steps but these")
    p.add_argument("--skip-openpiv", action="store_true", help="as --skip peers")
    p.add_argument("--skip-threads", action="store_true", help="as --skip scaling analyze")
    p.add_argument("--skip-workers", action="store_true", help="as --skip workers")
    p.add_argument("--core", type=int, default=None, help="the core of the one-core parts (default: the least busy)")
    p.add_argument("--out", default=None, help="unused; kept for a common benchmark command line")
    args = p.parse_args()
    steps = chosen_steps(args)
    quick = args.quick
    repeats = 1 if quick else 3
    cores = Cores(args.core)
    print("load average before: %.2f %.2f %.2f; %d cores; %s" % (os.getloadavg() + (len(cores.all),
                                                                        cores.describe())))
    print_kernel_info()
    movies = Movies()
    ratios = {}
    pairs = 8 if quick else 60
    try:
        if "peers" in steps:
            with pinned(cores.one):
                ratios = compare_with_openpiv(512 if quick else 1024, repeats, cores.one)
            print()
        if "scaling" in steps:
            core_scaling(movies, cores, pairs, 1 if quick else 2)
            print()
        if "analyze" in steps:
            analyze_scaling(movies, cores, pairs, 1 if quick else 3)
            print()
        if "bits" in steps:
            bit_depths((256, 512) if quick else (512, 1024), 1 if quick else 5, cores)
            print()
        if "share" in steps:
            batch_share(512 if quick else 1024, 1 if quick else 5, cores)
            print()
        if "memory" in steps:
            peak_memory(movies, cores, pairs)
            print()
        if "workers" in steps and shutil.which("ffmpeg"):
            worker_scaling(movies, 20 if quick else 100, 256 if quick else 1024, [1, 2, 4], [None, 1])
            print()
    finally:
        movies.close()
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    for label, values in ratios.items():
        print("%s: pivkit is %s x the peer" % (label, ", ".join("%.1f (%s, %s)" % (r, peer, n)
                                                                 for n, r, peer in values)))
    print()
    print_summary()


if __name__ == "__main__":
    main()
