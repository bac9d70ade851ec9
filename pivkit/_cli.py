"""The `pivkit` command line.

    pivkit run INPUT... -o OUT [--window 32] [--step 16] [--search 8] [--passes 3]
               [--method ssd] [--pairing auto] [--frames START:STOP] [--mask FILE]
               [--background min|mean] [--highpass PX] [--normalize minmax|clahe] [--preprocess]
               [--scale M_PER_PX | --calibration FILE] [--dt SECONDS]
               [--uncertainty] [--csv] [--plot] [--report] [--workers N | --scheduler ADDRESS] [--resume] [--verbose]
               [--ensemble]
    pivkit stats OUT [--include-replaced] [--netcdf] [--plot] [--profile WHERE] [--spectrum X,Y]
                     [--workers N | --scheduler ADDRESS]
    pivkit report OUT [--max-pairs 100]
    pivkit export OUT --format netcdf|vtk|hdf5|tecplot|mat|csv [--output PATH] [--overwrite]
    pivkit demo --movie FILE [--frames 40] [--size 512]

Bad input ends with exit status 1 and one line on standard error; pairs whose
frames cannot be read or analysed are recorded as failed and end the run with
status 3; Ctrl-C keeps every finished pair in OUT/vectors.zarr (status 130) and
--resume skips them.
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import warnings

from ._cores import address_space_limit
from ._extras import MissingExtra, require
from ._errors import InputError

EPILOG = """Exit status: 0, every pair done; 1, bad input (one line on standard error,
any store left as it was), or out of memory, threads or disk space (one line naming
it); 3, some or all pairs failed: a frame that cannot be read or
decoded, or a float frame holding a NaN or an infinity (refused, not analysed).
Their fields are NaN with `failed` set in the store, they are listed at the
end, the other pairs are done, and --resume tries them again; 130, interrupted
by Ctrl-C, every finished pair kept.

One run at a time owns OUT/vectors.zarr (a lock on OUT/vectors.zarr.lock); a
second one ends with status 1. --resume continues a store made with the same
settings, source (resolved paths) and mask (its content), and does again any
finished pair whose chunks no longer match the digest stored with them.
Where the work runs: by default in this process, the pairs side by side (one
pair per two cores on a long job, the cores shared among the pairs at once;
--threads T: cores / T pairs of T threads). --workers N: a local Dask cluster
of N worker processes, four tasks per worker, each a run of consecutive pairs
(with --ensemble, of whole chunks) on cores / N threads (--threads T: T). N is
cut to the cores this process may use and T so that N x T fit them, each cut
said in a note ("--workers 3 cut to 1"), alike for run, run --ensemble and
stats. --scheduler ADDRESS: a running scheduler's workers, nothing cut. Ctrl-C
cancels the tasks not yet done.

On a cluster: start a scheduler and workers (dask scheduler / dask worker, or
dask-jobqueue on a batch system), put the inputs and OUT on storage every worker
sees under the same path, and pass --scheduler tcp://HOST:8786. Each worker keeps
one reader open from task to task; each task writes its own pairs of
OUT/vectors.zarr."""


def _windows(text):
    """--window N or N,N,...: the sizes; AnalysisSettings makes them one per pass."""
    from ._settings import SMALLEST_WINDOW

    try:
        sizes = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("expected N or N,N,... (one size per pass), got %r" % text)
    if not sizes or min(sizes) < SMALLEST_WINDOW:
        raise argparse.ArgumentTypeError("window sizes must be at least 2 px")
    return sizes


def _frames(text):
    start, sep, stop = text.partition(":")
    try:
        if not sep:
            raise ValueError
        return slice(int(start) if start else None, int(stop) if stop else None)
    except ValueError:
        raise argparse.ArgumentTypeError("expected START:STOP (pair numbers), got %r" % text)


# Options whose value is a number: a negative one ('--scale -5e-5') is joined to its option,
# so that argparse hands it to the option's type, which says what is wrong with it.
NUMBER_OPTIONS = ("--scale", "--dt", "--highpass", "--normalize-size", "--step", "--search",
                  "--passes", "--window", "--threads", "--workers", "--background-frames",
                  "--max-pairs", "--size")


def _looks_negative(word):
    try:
        float(word.split(",")[0])
    except ValueError:
        return False
    return word.startswith("-")


def _frames_joined(argv):
    """--frames -2: as --frames=-2: (argparse takes a value starting with '-' for an option),
    and a negative number after a NUMBER_OPTIONS option joined to it alike."""
    joined = []
    for word in argv:
        if joined and joined[-1] == "--frames" and word.startswith("-") and ":" in word:
            joined[-1] = "--frames=" + word
        elif joined and joined[-1] in NUMBER_OPTIONS and _looks_negative(word):
            joined[-1] = joined[-1] + "=" + word
        else:
            joined.append(word)
    return joined


def _sigma(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number of px, got %r" % text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be above 0, got %s" % text)
    return value


def preprocess_settings(args):
    """The frame filters the pivkit run arguments ask for (a dict for analyze), or None."""
    from .preprocess import RECOMMENDED

    chosen = dict(RECOMMENDED) if args.preprocess else {}
    if args.highpass is not None:
        chosen["highpass"] = args.highpass
    if args.normalize is not None:
        chosen["normalize"] = args.normalize
    if chosen.get("normalize"):
        chosen["normalize_size"] = args.normalize_size
    return chosen or None


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, got %r" % text)
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError("must be finite and above 0, got %s" % text)
    return value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, got %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, got %d" % value)
    return value


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line and status 1, like every other bad input: the command named
    once (pivkit run: ...), and an unknown option followed by the known one nearest to it."""

    def error(self, message):
        command = self.prog.split(" ", 1)[1:]
        sys.exit(fail("%s%s%s" % (command[0] + ": " if command else "", message,
                                  _suggestion(self, message))))


def _suggestion(parser, message):
    """' (did you mean --scale?)' for an unrecognised --sacle, from every command's options."""
    import difflib

    if not message.startswith("unrecognized arguments"):
        return ""
    known = set()
    for action in parser._actions:
        known.update(action.option_strings)
        for command in (getattr(action, "choices", None) or {}).values():
            if isinstance(command, argparse.ArgumentParser):
                for inner in command._actions:
                    known.update(inner.option_strings)
    known = sorted(option for option in known if option.startswith("--"))
    for word in message.split(":", 1)[-1].split():
        close = difflib.get_close_matches(word.split("=")[0], known, n=1, cutoff=0.6)
        if word.startswith("--") and close:
            return " (did you mean %s?)" % close[0]
    return ""


def parser():
    """The argument parser of the pivkit command."""
    # NumPy before the compiled module: a Ctrl-C while NumPy loads is then a
    # KeyboardInterrupt here, not an import error of the module.
    import numpy  # noqa: F401

    from . import __version__
    from ._settings import INTERPOLATIONS, METHODS, SUBPIXEL
    from .preprocess import BACKGROUNDS, DEFAULTS, NORMALIZATIONS, RECOMMENDED
    from ._sources import AUTO, PAIRING_CHOICES

    top = _Parser(prog="pivkit", description="PIV vector fields from image pairs and movies.")
    top.add_argument("--version", action="version", version="pivkit " + __version__)
    commands = top.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="analyse frame pairs into OUT/vectors.zarr", epilog=EPILOG,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("inputs", nargs="+", metavar="INPUT",
                     help="a movie, a camera file (multi-page TIFF, Photron .cih/.mraw, Phantom .cine), "
                          "image files, a folder of images or a quoted glob pattern")
    run.add_argument("-o", "--out", required=True, metavar="OUT", help="output folder")
    run.add_argument("--window", type=_windows, default=[32],
                     help="window side in px, or one per pass: 64,32,32 (default 32)")
    run.add_argument("--step", type=_positive, default=16, help="grid spacing in px (default 16)")
    run.add_argument("--search", type=_positive, default=8,
                     help="+- px searched by the first pass (default 8)")
    run.add_argument("--passes", type=_positive, default=None,
                     help="passes with window deformation (default 3, or one per --window size)")
    run.add_argument("--method", choices=METHODS, default="ssd")
    run.add_argument("--subpixel", choices=SUBPIXEL, default="gauss")
    run.add_argument("--interpolation", choices=INTERPOLATIONS, default="bspline",
                     help="frame resampling of the deformed passes, by the engine at the exact "
                          "positions: bspline (default, a prefiltered quintic B-spline), bspline3 "
                          "(cubic B-spline), cubic (cubic convolution, a = -0.75) or lanczos (Lanczos-4)")
    run.add_argument("--no-validate", dest="validate", action="store_false",
                     help="skip the peak-ratio and median tests")
    _validation_options(run)
    frames = run.add_argument_group("pre-processing (each frame, before the passes)")
    frames.add_argument("--background", choices=BACKGROUNDS, default=None,
                        help="subtract the minimum or the mean over the run's frames, computed "
                             "once before the pairs (on the cluster with --workers/--scheduler)")
    frames.add_argument("--background-frames", type=_positive, default=None, metavar="N",
                        help="take --background over the N frames round each pair instead "
                             "(a sliding set, computed by each pair's task)")
    frames.add_argument("--highpass", type=_sigma, default=None, metavar="PX",
                        help="subtract a Gaussian blur of PX px (default off; %g with --preprocess)"
                             % RECOMMENDED.get("highpass", 0))
    frames.add_argument("--normalize", choices=NORMALIZATIONS, default=None,
                        help="local min-max stretch or CLAHE (default off; %s with --preprocess)"
                             % RECOMMENDED.get("normalize"))
    frames.add_argument("--normalize-size", type=_positive, default=DEFAULTS["normalize_size"],
                        metavar="PX", help="neighbourhood of --normalize in px (default %d)"
                        % DEFAULTS["normalize_size"])
    frames.add_argument("--preprocess", action="store_true",
                        help="the recommended filters: %s" % ", ".join(
                            "%s %s" % (k, v) for k, v in RECOMMENDED.items()))
    run.add_argument("--pairing", choices=PAIRING_CHOICES, default=AUTO,
                     help="consecutive: (0,1), (1,2), ...; double: (0,1), (2,3), ...; auto (default): "
                          "double for A/B names (_a/_b, A/B, _1/_2), else consecutive")
    run.add_argument("--frames", type=_frames, default=None, metavar="START:STOP",
                     help="only pairs START to STOP-1")
    run.add_argument("--mask", metavar="FILE", help="image, non-zero where there is no flow")
    run.add_argument("--mixed-depths", action="store_true",
                     help="analyse 8- and 16-bit images together, the 8-bit ones read as 16 bits "
                          "(x 257); without it, images of two depths are refused")
    length = run.add_mutually_exclusive_group()
    length.add_argument("--scale", type=_positive_float, metavar="M_PER_PX",
                        help="metres per pixel: velocities in m/s, x and y in m (px kept as u_px, ...)")
    length.add_argument("--calibration", metavar="FILE",
                        help="the scale from two marked points: lines 'point X Y' (twice) and "
                             "'distance METRES'")
    run.add_argument("--dt", type=_positive_float, metavar="SECONDS",
                     help="time between the frames of a pair (default for movies: from the frame times)")
    run.add_argument("--uncertainty", action="store_true",
                     help="also estimate u_uncertainty and v_uncertainty per vector (about 1.5 "
                          "times the analysis time)")
    run.add_argument("--csv", action="store_true", help="also write OUT/vectors.csv (long format)")
    run.add_argument("--plot", action="store_true",
                     help="also write PNGs of the mean field and of the first pair")
    run.add_argument("--report", action="store_true", help="also write OUT/report.html")
    _dask_options(run)
    run.add_argument("--threads", type=_positive, default=None,
                     help="cores per pair (default: the cores shared among the pairs analysed "
                          "at once, one pair per two cores on a long job; cores/N "
                          "with --workers N); cut to fit the cores this process may use")
    run.add_argument("--resume", action="store_true", help="continue OUT, skipping finished pairs")
    run.add_argument("--ensemble", action="store_true",
                     help="one field from the scores of every pair summed (ensemble correlation), "
                          "into OUT/ensemble.zarr (--csv: OUT/ensemble.csv, --plot: OUT/ensemble.png)")
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.add_argument("--verbose", action="store_true",
                     help="first print the versions, the cores and the kernel variant of each "
                          "(kind, dtype) with the reason it runs")

    stats = commands.add_parser("stats", help="statistics and derived fields into OUT/statistics.zarr")
    stats.add_argument("out", metavar="OUT", help="the output folder of pivkit run")
    stats.add_argument("--include-replaced", action="store_true",
                       help="count replaced vectors too (default: valid ones only)")
    stats.add_argument("--netcdf", action="store_true", help="also write OUT/statistics.nc")
    stats.add_argument("--plot", action="store_true", help="also write OUT/statistics.png")
    stats.add_argument("--profile", action="append", default=[], metavar="WHERE",
                       help="also write OUT/profiles.csv: the statistics along a column x=VALUE, "
                            "a row y=VALUE or a line X0,Y0:X1,Y1 (the store's units; repeat for more)")
    stats.add_argument("--spectrum", action="append", default=[], metavar="X,Y",
                       help="also write OUT/spectra.csv: power spectra of u and v over the pairs at "
                            "the grid point nearest X,Y (time-resolved runs; repeat for more)")
    stats.add_argument("--quiet", action="store_true", help="no progress")
    _dask_options(stats)

    report = commands.add_parser("report", help="OUT/report.html, a page that needs no network")
    report.add_argument("out", metavar="OUT", help="the output folder of pivkit run")
    report.add_argument("--max-pairs", type=_positive, default=100,
                        help="pairs shown, evenly spread over the run (default 100)")
    report.add_argument("--quiet", action="store_true", help="no progress")

    _export_parser(commands)

    demo = commands.add_parser("demo", help="write a synthetic particle movie with a known vortex")
    demo.add_argument("--movie", required=True, metavar="FILE", help="the movie to write (.mkv, FFV1)")
    demo.add_argument("--frames", type=_positive, default=40, help="frames (default 40)")
    demo.add_argument("--size", type=_positive, default=512, help="side in px (default 512)")
    return top


def _export_parser(commands):
    """pivkit export's arguments (the formats: pivkit.export)."""
    from .export import DEFAULT_NAMES, FORMATS

    export = commands.add_parser("export", help="the finished pairs to NetCDF, VTK, HDF5, Tecplot, "
                                                "MATLAB or CSV files")
    export.add_argument("out", metavar="OUT", help="the output folder of pivkit run")
    export.add_argument("--format", required=True, choices=FORMATS)
    export.add_argument("--output", metavar="PATH", help="the file (vtk: folder) to write; default %s"
                        % ", ".join("OUT/%s" % name for name in DEFAULT_NAMES.values()))
    export.add_argument("--overwrite", action="store_true", help="replace an existing output")
    export.add_argument("--quiet", action="store_true", help="no progress")


def export_command(args):
    """pivkit export: OUT's finished pairs in another format; returns the exit status."""
    from .export import export

    print("pivkit: wrote %s" % export(args.out, args.format, args.output, overwrite=args.overwrite,
                                      quiet=args.quiet))
    return 0


def _limits(text):
    low, sep, high = text.partition(",")
    try:
        if not sep:
            raise ValueError
        return (float(low), float(high))
    except ValueError:
        raise argparse.ArgumentTypeError("expected MIN,MAX in px, got %r" % text)


def _validation_options(run):
    """The validation's choices (AnalysisSettings checks their values)."""
    tests = run.add_argument_group("validation (see the guide; defaults are the best measured)")
    tests.add_argument("--median", choices=("3", "5", "3+5"), default="3+5",
                       help="median test over the 3x3, the 5x5, or both agreeing (default 3+5)")
    tests.add_argument("--median-threshold", type=float, default=2.0, metavar="X",
                       help="normalised median residual above which a vector fails (default 2)")
    tests.add_argument("--median-epsilon", type=float, default=0.1, metavar="PX",
                       help="the median test's expected noise in px (default 0.1)")
    tests.add_argument("--fit-threshold", type=float, default=2.5, metavar="X",
                       help="residual against the 5x5 neighbours' quadratic fit above which a vector "
                            "fails (default 2.5; 0 for none)")
    tests.add_argument("--peak-ratio", type=float, default=1.2, metavar="X",
                       help="first-pass peak ratios below this fail (default 1.2)")
    tests.add_argument("--u-limits", type=_limits, default=None, metavar="MIN,MAX",
                       help="u outside MIN..MAX px fails (negative: --u-limits=-2,5)")
    tests.add_argument("--v-limits", type=_limits, default=None, metavar="MIN,MAX",
                       help="v outside MIN..MAX px fails")
    tests.add_argument("--max-speed", type=float, default=None, metavar="PX",
                       help="vectors longer than PX fail")
    tests.add_argument("--smooth", action="store_true", help="low-pass the last pass's field 3x3")
    tests.add_argument("--fill-holes", action="store_true",
                       help="give no-signal windows the value filled from their neighbours (flagged "
                            "replaced) in place of NaN")
    tests.add_argument("--replacement", choices=("fit", "mean"), default="fit",
                       help="rejected vectors from their valid 5x5 neighbours' quadratic where those "
                            "determine one (fit, default) or from their 3x3 neighbours' mean (mean)")
    tests.add_argument("--no-dark-test", dest="no_signal", action="store_false",
                       help="analyse windows without particle signal like the others (default: "
                            "marked no_signal, NaN)")


def validation_settings(args):
    """The validation keywords of AnalysisSettings the pivkit run arguments ask for."""
    size = {"3": 3, "5": 5, "3+5": (3, 5)}[args.median]
    return dict(median_size=size, median_threshold=args.median_threshold, median_epsilon=args.median_epsilon,
                fit_threshold=args.fit_threshold, peak_ratio=args.peak_ratio, u_limits=args.u_limits,
                v_limits=args.v_limits, max_speed=args.max_speed, smooth=args.smooth,
                fill_holes=args.fill_holes, replacement=args.replacement)


def _dask_options(command):
    where = command.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive, metavar="N",
                       help="start a local Dask cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS", help="use a running Dask scheduler")


def describe_kernels(info):
    """Lines naming the instruction sets found and, per (kind, dtype), the variant that runs and why."""
    lines = ["instruction sets: %s" % " ".join(info["instruction_sets"])]
    for (kind, dtype), entry in sorted(info["kernels"].items()):
        lines.append("  %-7s %-7s %-12s (%s): %s"
                     % (kind, dtype, entry["variant"], entry["computes"], entry["why"]))
    return lines


def print_setting(job_threads):
    """The --verbose preamble, on standard error."""
    import numpy
    import patchscan

    from . import __version__
    from ._runner import usable_cores

    lines = ["pivkit %s, numpy %s, %d usable cores, %s threads per pair asked"
             % (__version__, numpy.__version__, usable_cores(), job_threads or "no")]
    lines += describe_kernels(patchscan.kernel_info())
    sys.stderr.write("".join("pivkit: %s\n" % line for line in lines))


def fail(message):
    """Writes one error line to standard error; returns the exit status 1."""
    sys.stderr.write("pivkit: error: %s\n" % " ".join(str(message).split()))
    return 1


def note(message):
    """One line of information on standard error."""
    sys.stderr.write("pivkit: %s\n" % message)


# Exit status of a run that finished with pairs that could not be read or analysed.
PAIRS_FAILED = 3
# Failed pairs listed one per line at the end of a run; the rest are counted.
LISTED_FAILURES = 20


def connect(args):
    """The runner (pivkit._runner) of the command's --workers, --scheduler and --threads:
    a local Dask cluster, a running scheduler's client, or this process; cuts told as notes."""
    from ._runner import Placement, Runner

    return Runner.open(Placement.of(args), notes=note)


def reachable(address):
    """InputError unless a TCP scheduler address takes connections (checked before the store is made)."""
    import socket
    from urllib.parse import urlsplit

    parts = urlsplit(address if "://" in address else "tcp://" + address)
    if parts.scheme != "tcp":
        return
    try:
        port = parts.port or 8786
        socket.create_connection((parts.hostname, port), timeout=10).close()
    except (OSError, ValueError) as error:
        raise InputError("cannot reach the Dask scheduler at %s (%s)" % (address, error))


class _SigintIgnored:
    """Ctrl-C ignored (cleaning up after the first one); the previous handler back afterwards."""

    def __enter__(self):
        try:
            self.previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        except ValueError:          # not the main thread
            self.previous = None

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)


def interrupted(job, total):
    """The line and status of an interrupted run."""
    from ._store import count_done

    done = count_done(job.store)
    sys.stderr.write("pivkit: interrupted: %d of %d pairs are in %s; --resume continues\n"
                     % (done, total, job.store))
    return 130


def report_failures(job, failures):
    """Lists the failed pairs (the first LISTED_FAILURES) and returns PAIRS_FAILED."""
    failures = sorted(failures, key=lambda failure: failure.position)
    for failure in failures[:LISTED_FAILURES]:
        note("failed: %s" % failure.message)
    if len(failures) > LISTED_FAILURES:
        note("failed: %d more pairs" % (len(failures) - LISTED_FAILURES))
    note("%d of %d pairs failed (NaN in %s, failed set); --resume tries them again"
         % (len(failures), len(job.pairs), job.store))
    return PAIRS_FAILED


def run_command(args):
    """pivkit run: the job into OUT/vectors.zarr (and CSV, plots); returns the exit status."""
    from ._run_local import keep_heap
    from ._runner import ClusterLost
    from ._job import Job

    keep_heap()
    if args.verbose:
        print_setting(args.threads)

    from .units import read_calibration

    scale = read_calibration(args.calibration) if args.calibration else args.scale
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        job = Job(args.inputs, args.out, window=args.window, step=args.step, search=args.search,
                  passes=args.passes, method=args.method, subpixel=args.subpixel,
                  validate=args.validate, interpolation=args.interpolation, pairing=args.pairing,
                  frames=args.frames, mask=args.mask, preprocess=preprocess_settings(args),
                  background=args.background, background_frames=args.background_frames,
                  uncertainty=args.uncertainty, scale=scale, dt=args.dt,
                  validation=validation_settings(args), no_signal=args.no_signal,
                  mixed_depths=args.mixed_depths)
    for warning in caught:
        # A movie cut short says so at opening; the pairs it still holds are the job.
        if issubclass(warning.category, RuntimeWarning):
            note(str(warning.message))
        else:
            warnings.showwarning(warning.message, warning.category, warning.filename, warning.lineno)
    if args.ensemble:
        from ._ensemble_job import run_ensemble
        from ._runner import Placement

        if args.report:
            raise InputError("--report shows OUT/vectors.zarr, which --ensemble does not write")
        return run_ensemble(job, Placement.of(args), resume=args.resume, quiet=args.quiet, csv=args.csv,
                            plot=args.plot, notes=note)
    job.check_store(args.resume)
    if args.scheduler:
        require("distributed", "dask", "--scheduler")
        reachable(args.scheduler)
    lock = job.lock()
    try:
        return _run_owned(job, args)
    except ClusterLost as lost:
        # Counted once the lock is gone: tasks still running then stop before their next pair.
        from ._store import count_done
        lock.release()
        return fail("the Dask run stopped (%s): %d of %d pairs are in %s; --resume continues"
                    % (lost, count_done(job.store), len(job.pairs), job.store))
    finally:
        lock.release()


class _Resources:
    """What a run opens on the way (its runner, the progress bar), closed once."""

    def __init__(self):
        self.runner = self.progress = None

    def close(self, interrupted=False):
        """Closes them; `interrupted` (Ctrl-C): a local cluster's workers are stopped at
        once, not waited for (their pairs on disk are whole: each chunk is renamed in)."""
        if self.progress is not None:
            self.progress.close()
        if self.runner is not None:
            self.runner.close(fast=interrupted)
        self.runner = self.progress = None


def _run_owned(job, args):
    """The run once it owns the store: a Ctrl-C at any point, closing included, ends it with
    the count of finished pairs and 130."""
    opened = _Resources()
    try:
        try:
            status = _pairs_and_outputs(job, args, opened)
        except KeyboardInterrupt:
            raise               # closed at once below, the workers not waited for
        except BaseException:
            opened.close()
            raise
        opened.close()
        return status
    except KeyboardInterrupt:
        with _SigintIgnored():
            opened.close(interrupted=True)
            return interrupted(job, len(job.pairs))


def _pairs_and_outputs(job, args, opened):
    """Cluster, store, pairs, then CSV and plots; the exit status."""
    from ._runner import ClusterLost
    from ._store import StoreLost

    total = len(job.pairs)
    try:
        todo, failures, elapsed = _analyse(job, args, opened)
    except (InputError, MemoryError, StoreLost):
        raise
    except Exception as error:
        if opened.runner is None or not opened.runner.on_dask:
            raise
        # The cluster went away or a task broke: what is finished stays.
        raise ClusterLost(error) from error
    opened.close()
    if failures and _none_done(job):
        # Nothing to write outputs of, nor to count: the reasons are what the user needs.
        note("no pair of %d could be analysed" % total)
        return report_failures(job, failures)
    outputs = [job.store] + write_outputs(job, args)
    x, y = job.grid()
    closing, warnings_ = outputs_story(job)
    print("pivkit: %d pairs of %d x %d vectors, %d analysed in %.2f s (%.2f pairs/s); %s; wrote %s"
          % (total, len(y), len(x), len(todo), elapsed, len(todo) / max(elapsed, 1e-9), closing,
             ", ".join(outputs)))
    for warning in warnings_:
        sys.stderr.write("pivkit: warning: %s\n" % warning)
    return report_failures(job, failures) if failures else 0


def _none_done(job):
    from ._store import count_done
    return count_done(job.store) == 0


def _analyse(job, args, opened):
    """The pairs still to do, in-process or on Dask: (positions done now, failures, seconds)."""
    from ._outputs import Progress

    total = len(job.pairs)
    opened.runner = runner = connect(args)
    todo = job.open_store(args.resume, notes=note)
    if job.background_pending():
        if not args.quiet:
            note("the %s of %d frames as background, before the pairs"
                 % (job.background_kind, len(job.background_frames())))
        job.make_background(runner.client)
    opened.progress = progress = Progress(total, initial=total - len(todo),
                                          disable=True if args.quiet else None)
    started = time.monotonic()
    failures = _run_pairs(job, todo, runner, progress, args.verbose)
    # The pairs' time only: starting and closing a cluster are left out.
    return todo, failures, time.monotonic() - started


def _run_pairs(job, todo, runner, progress, verbose=False):
    """The pairs at positions `todo` on the runner, progress per pair; the failures."""
    from ._run_dask import run_on_dask
    from ._run_local import run_positions
    from ._runner import pairs_side_by_side

    if runner.on_dask:
        return run_on_dask(job, todo, runner, progress)
    at_once, threads = pairs_side_by_side(job, len(todo), runner.threads)
    if verbose:
        note("%d pairs at once, %d threads each" % (at_once, threads))
    return run_positions(job, todo, threads=threads, pairs_at_once=at_once,
                         on_pair=lambda vectors: progress(1, vectors))


def write_outputs(job, args):
    """The CSV, plots and report asked for, each with its own progress; their paths."""
    from . import _outputs as outputs

    written = []
    if args.csv:
        path = os.path.join(job.out, "vectors.csv")
        outputs.write_csv(job.out, path, quiet=args.quiet)
        written.append(path)
    if args.plot:
        written.extend(outputs.write_plots(job.out, job.source, quiet=args.quiet))
    if args.report:
        from .report import write_report
        written.append(write_report(job.out, quiet=args.quiet))
    return written


def outputs_story(job):
    """The closing line's counts and the warnings, over the finished pairs of the job's store."""
    from ._outputs import story, summary

    search = job.settings.search
    return story(summary(job.out, search), search)


def stats_command(args):
    """pivkit stats: OUT/statistics.zarr (and .nc, .png); returns the exit status."""
    from .stats import write_statistics

    with connect(args) as runner, runner.as_current():
        written = write_statistics(args.out, include_replaced=args.include_replaced,
                                   netcdf=args.netcdf, plot=args.plot, quiet=args.quiet,
                                   profiles=args.profile, spectra=args.spectrum)
    print("pivkit: wrote %s" % ", ".join(written))
    return 0


def report_command(args):
    """pivkit report: OUT/report.html; returns the exit status."""
    from .report import write_report

    print("pivkit: wrote %s" % write_report(args.out, max_pairs=args.max_pairs, quiet=args.quiet))
    return 0


def demo_command(args):
    """pivkit demo: a synthetic movie of particles in a vortex (pivkit._synthetic); returns the status."""
    from ._synthetic import Vortex, particle_frames, write_movie

    path = os.path.abspath(args.movie)
    if os.path.exists(path):
        raise InputError("%s exists: the demo writes a new movie" % path)
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise InputError("%s: no such folder" % folder)
    if args.size < 64 or args.frames < 2:
        raise InputError("the demo needs --size 64 or more and --frames 2 or more")
    frames = particle_frames((args.size, args.size), args.frames, Vortex.for_size(args.size), seed=1)
    # Written under a hidden name with the same suffix (ffmpeg picks the container by it).
    partial = os.path.join(folder, ".partial-" + os.path.basename(path))
    try:
        write_movie(partial, frames)
        os.replace(partial, path)
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        raise InputError("%s: cannot write the movie (%s)" % (path, error))
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    print("pivkit: wrote %s, %d frames of %d x %d px at 10 frames/s: particles in a uniform stream "
          "and a vortex (pivkit._synthetic.Vortex)" % (path, args.frames, args.size, args.size))
    return 0


# -- running out of something: one line naming it and what to change ----------------
def os_error_line(error):
    """One line for an OSError: the file it names, the reason, and for a full disk or too
    many open files what to change."""
    import errno

    reason = error.strerror or _no_detail(error)
    where = error.filename if error.filename is not None else None
    advice = {errno.ENOSPC: "no space left: free some or write OUT elsewhere (-o)",
              errno.EDQUOT: "disk quota exceeded: free some space or write OUT elsewhere (-o)",
              errno.EMFILE: "too many open files: fewer --workers or --threads, or a higher "
                            "limit (ulimit -n)"}.get(error.errno)
    text = advice or reason
    return "%s: %s" % (where, text) if where is not None else text


_RAN_OUT = []     # set when the run ends for want of memory or threads


def out_of_memory_line(error):
    _RAN_OUT.append(True)
    return ("out of memory (%s): fewer pairs at once (--threads T runs cores / T pairs), fewer "
            "--workers, a smaller --search, or smaller frames (--window and --step leave the "
            "memory of a pair alike)" % _no_detail(error))


def cannot_load_line(error):
    _RAN_OUT.append(True)
    text = _no_detail(error)
    if "failed to map segment" in text or "cannot allocate memory" in text.lower():
        return ("out of memory loading a library (%s): the memory limit of this process "
                "(ulimit -v) is below what pivkit's libraries need; raise it" % text)
    return "cannot load a library pivkit needs (%s): reinstall pivkit" % text


# What Python and the compiled engine say when no thread can be started.
THREADS_RAN_OUT = ("can't start new thread", "cannot start new thread", "thread could be started")


def out_of_threads(error):
    return isinstance(error, RuntimeError) and any(text in str(error) for text in THREADS_RAN_OUT)


def out_of_threads_line(error):
    _RAN_OUT.append(True)
    return ("out of threads (%s): this process may start no more; fewer --workers or "
            "--threads, or a higher limit (ulimit -u, or the memory limit: each thread needs "
            "its stack)" % _no_detail(error))


def _no_detail(error, most=160):
    text = " ".join(str(error).split()) or type(error).__name__
    return text if len(text) <= most else text[:most - 3] + "..."


def _quiet_libraries():
    """The libraries' own lines, where pivkit's line says what happened. The event loops of
    Dask and zarr, ended by an error, list their pending tasks ("Task was destroyed but it
    is pending!") through asyncio's logger."""
    import logging

    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    # Pillow's two lines on frames above 89 Mpx: large frames are what PIV cameras give, and
    # what does not fit in memory is refused up front (pivkit._job).
    warnings.filterwarnings("ignore", message=r"Image size \(\d+ pixels\) exceeds limit")
    # zarr's coroutines dropped unawaited when a Ctrl-C or exhausted memory stops its call
    # midway: the run's own line says what stopped it.
    warnings.filterwarnings("ignore", message=r"coroutine '.*' was never awaited")
    # tqdm's three lines when its monitor thread cannot start: the bar works without it.
    warnings.filterwarnings("ignore", message="tqdm:disabling monitor support")


def main(argv=None):
    """The pivkit command: parses `argv` (default sys.argv[1:]) and returns the exit status."""
    args = None
    _quiet_libraries()
    try:
        args = parser().parse_args(_frames_joined(sys.argv[1:] if argv is None else list(argv)))
        commands = {"run": run_command, "stats": stats_command, "report": report_command,
                    "demo": demo_command, "export": export_command}
        return commands[args.command](args)
    except (InputError, MissingExtra) as error:
        return fail(str(error))
    except ImportError as error:
        # A library that cannot be mapped into memory: a limit on the address space.
        return fail(cannot_load_line(error))
    except OSError as error:
        return fail(os_error_line(error))
    except ValueError as error:
        return fail(str(error))
    except MemoryError as error:
        return fail(out_of_memory_line(error))
    except Exception as error:
        # OpenCV's own out of memory (cv2.error), threads that cannot start (RuntimeError).
        if out_of_threads(error):
            return fail(out_of_threads_line(error))
        if "Insufficient memory" in str(error) or "Failed to allocate" in str(error):
            return fail(out_of_memory_line(error))
        if isinstance(error, SystemError) and address_space_limit() is not None:
            # An extension whose allocation failed as it loaded ("error return without
            # exception set"): under a limit of the address space, what ran out is memory.
            return fail(cannot_load_line(MemoryError("cannot allocate memory: %s" % error)))
        raise
    except KeyboardInterrupt:
        if args is None or args.command == "run":
            # Before the first pair (while opening the input or making the store).
            sys.stderr.write("pivkit: interrupted before any pair was analysed\n")
        else:
            sys.stderr.write("pivkit: %s interrupted; the outputs it had finished are kept\n"
                             % args.command)
        return 130
    return 0


def command():
    """The pivkit program: main() on the command line, its status kept through the exit.

    A Ctrl-C after main() has returned would find the interpreter finalising,
    with Python's handler gone, and end the process by the signal instead of
    the status: it is ignored from then on. An interrupted run ends at once
    with 130: Python would end it by SIGINT once a KeyboardInterrupt has
    passed through some of the code it runs, even though it was handled.

    A Ctrl-C that lands in code whose exceptions Python only reports (a garbage
    collector callback, a __del__) would be printed and lost, and the run go
    on: it is raised again, so that it reaches the run's own code."""
    sys.unraisablehook = _interrupt_again(sys.unraisablehook)
    _blas_within_memory_limit()
    _quiet_opencv()
    status = main()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if status == 130 or (status == 1 and _RAN_OUT):
        # Out of memory or threads: the libraries' exit handlers (zarr's joins a thread that
        # never started) would add their tracebacks to the one line.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    return status


def _blas_within_memory_limit():
    """One BLAS thread under a limit of the address space (ulimit -v, prlimit --as), set
    before NumPy and OpenCV load: each BLAS thread they start reserves its buffers then,
    and on 15 cores under 1.5 GB importing OpenCV ended by SIGSEGV. pivkit's work runs in
    its own engine; none of it needs BLAS threads."""
    if address_space_limit() is not None:
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ.setdefault(name, "1")


def _quiet_opencv():
    """OpenCV's log off, set before it loads: it writes a line of its own per thread its pool
    cannot start, and pivkit's line says what ran out (its errors are raised, not logged)."""
    os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")


def _interrupt_again(previous):
    """An unraisable-exception hook that sends a swallowed KeyboardInterrupt back as SIGINT
    and hands anything else to `previous`. The signal is raised from another thread a
    moment later: raised in the hook, Python's handler would run inside the hook itself,
    where its KeyboardInterrupt is swallowed again."""
    import threading

    def hook(unraisable):
        if unraisable.exc_type is not None and issubclass(unraisable.exc_type, KeyboardInterrupt):
            again = threading.Timer(0.05, signal.raise_signal, (signal.SIGINT,))
            again.daemon = True
            again.start()
            return
        previous(unraisable)
    return hook
