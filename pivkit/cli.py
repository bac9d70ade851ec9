"""The `pivkit` command line.

    pivkit run INPUT... -o OUT [--window 32] [--step 16] [--search 8] [--passes 3]
               [--method ssd] [--pairing consecutive] [--frames START:STOP] [--mask FILE]
               [--csv] [--plot] [--workers N | --scheduler ADDRESS] [--resume] [--verbose]

Bad input ends with exit status 1 and one line on standard error; Ctrl-C keeps
every finished pair in OUT/vectors.zarr (status 130) and --resume skips them.
"""

import argparse
import os
import sys
import time

from . import __version__
from .analysis import INTERPOLATIONS, METHODS, SUBPIXEL
from ._extras import MissingExtra, require
from .sources import PAIRINGS, InputError

EPILOG = """On a cluster: start a scheduler and workers (dask-scheduler / dask-worker, or
dask-jobqueue on a batch system), put the inputs and OUT on storage every worker
sees under the same path, and pass --scheduler tcp://HOST:8786. Each task opens
its own reader and writes its own pairs of OUT/vectors.zarr."""


def _windows(text):
    try:
        sizes = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("expected N or N,N,... (one size per pass), got %r" % text)
    if not sizes or min(sizes) < 2:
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


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, got %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, got %d" % value)
    return value


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line and status 1, like every other bad input."""

    def error(self, message):
        sys.exit(fail("%s: %s" % (self.prog, message)))


def parser():
    """The argument parser of the pivkit command."""
    top = _Parser(prog="pivkit", description="PIV vector fields from image pairs and movies.")
    top.add_argument("--version", action="version", version="pivkit " + __version__)
    commands = top.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="analyse frame pairs into OUT/vectors.zarr", epilog=EPILOG,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("inputs", nargs="+", metavar="INPUT",
                     help="a movie, image files, a folder of images or a quoted glob pattern")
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
                     help="frame resampling of the deformed passes: bspline (default, a prefiltered "
                          "quintic B-spline), bspline3 (cubic), or OpenCV's cubic convolution or Lanczos")
    run.add_argument("--no-validate", dest="validate", action="store_false",
                     help="skip the peak-ratio and median tests")
    run.add_argument("--pairing", choices=PAIRINGS, default="consecutive",
                     help="consecutive: (0,1), (1,2), ...; double: (0,1), (2,3), ...")
    run.add_argument("--frames", type=_frames, default=None, metavar="START:STOP",
                     help="only pairs START to STOP-1")
    run.add_argument("--mask", metavar="FILE", help="image, non-zero where there is no flow")
    run.add_argument("--csv", action="store_true", help="also write OUT/vectors.csv (long format)")
    run.add_argument("--plot", action="store_true",
                     help="also write PNGs of the mean field and of the first pair")
    where = run.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive, metavar="N",
                       help="start a local Dask cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS", help="use a running Dask scheduler")
    run.add_argument("--threads", type=_positive, default=None,
                     help="cores per pair (default: the cores shared among the pairs analysed "
                          "at once, about two pairs per three cores on a long job; cores/N "
                          "with --workers)")
    run.add_argument("--resume", action="store_true", help="continue OUT, skipping finished pairs")
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.add_argument("--verbose", action="store_true",
                     help="first print the versions, the cores and the kernel variant of each "
                          "(kind, dtype) with the reason it runs")
    return top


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

    from .analysis import usable_cores

    lines = ["pivkit %s, numpy %s, %d usable cores, %s threads per pair asked"
             % (__version__, numpy.__version__, usable_cores(), job_threads or "no")]
    lines += describe_kernels(patchscan.kernel_info())
    sys.stderr.write("".join("pivkit: %s\n" % line for line in lines))


def fail(message):
    """Writes one error line to standard error; returns the exit status 1."""
    sys.stderr.write("pivkit: error: %s\n" % message)
    return 1


def run_command(args):
    """pivkit run: the job into OUT/vectors.zarr (and CSV, plots); returns the exit status."""
    from .job import (Job, Progress, default_threads, keep_heap, local_cluster,
                      pairs_side_by_side, run_on_dask, run_positions, start_workers)

    keep_heap()
    if args.verbose:
        print_setting(args.threads)

    job = Job(args.inputs, args.out, window=args.window, step=args.step, search=args.search,
              passes=args.passes, method=args.method, subpixel=args.subpixel,
              validate=args.validate, interpolation=args.interpolation, pairing=args.pairing,
              frames=args.frames, mask=args.mask)
    todo = job.open_store(args.resume)
    total = len(job.pairs)
    progress = Progress(total, initial=total - len(todo), disable=True if args.quiet else None)
    client = cluster = None
    try:
        if args.workers or args.scheduler:
            if args.workers:
                threads = args.threads or default_threads(args.workers)
                client, cluster = local_cluster(args.workers, threads)
            else:
                Client = require("distributed", "dask", "--scheduler").Client
                client = Client(args.scheduler, timeout="20s")
                threads = args.threads
            start_workers(client)
            started = time.monotonic()
            run_on_dask(job, todo, client, threads, progress)
        else:
            at_once, threads = pairs_side_by_side(job, len(todo), args.threads)
            if args.verbose:
                sys.stderr.write("pivkit: %d pairs at once, %d threads each\n" % (at_once, threads))
            started = time.monotonic()
            run_positions(job, todo, threads=threads, pairs_at_once=at_once,
                          on_pair=lambda vectors: progress(1, vectors))
        # The pairs' time only: starting and closing a cluster are left out.
        elapsed = time.monotonic() - started
    except KeyboardInterrupt:
        progress.close()
        done = int(job.read_done().sum())
        sys.stderr.write("pivkit: interrupted: %d of %d pairs are in %s; --resume continues\n"
                         % (done, total, job.store))
        return 130
    finally:
        progress.close()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    outputs = [job.store]
    if args.csv:
        from .job import write_csv
        path = os.path.join(job.out, "vectors.csv")
        write_csv(job, path)
        outputs.append(path)
    if args.plot:
        from .job import write_plots
        outputs.extend(write_plots(job, job.out))
    x, y = job.grid()
    print("pivkit: %d pairs of %d x %d vectors, %d analysed in %.2f s (%.2f pairs/s); wrote %s"
          % (total, len(y), len(x), len(todo), elapsed, len(todo) / max(elapsed, 1e-9),
             ", ".join(outputs)))
    return 0


def main(argv=None):
    """The pivkit command: parses `argv` (default sys.argv[1:]) and returns the exit status."""
    args = parser().parse_args(argv)
    try:
        if args.command == "run":
            return run_command(args)
    except (InputError, MissingExtra) as error:
        return fail(str(error))
    except (OSError, ValueError) as error:
        return fail(str(error))
    except KeyboardInterrupt:
        # Before the first pair (while opening the input or making the store).
        sys.stderr.write("pivkit: interrupted before any pair was analysed\n")
        return 130
    return 0
