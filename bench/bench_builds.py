"""One analysis under two installs of pivkit, interleaved round by round on one core: the
before/after figures of a kernel change in one run.

    python bench/bench_builds.py OTHER_PYTHON [--rounds 5] [--sizes 1024]

OTHER_PYTHON is the interpreter of the other install (for example a virtual environment made
from an earlier commit); this interpreter's install is the second column. Cases: 8-bit frames
of a vortex pair, the same frames times 16 (12-bit) and times 257 (full range), three passes
of windows 32,32,32 and 64,32,32. Each round runs every case once per install, in a fresh
process per install and round; the best round counts. Rows: ms, the ratio to 8-bit frames of
the same install and windows, and the ratio of 64,32,32 to 32,32,32.
"""

import argparse
import json
import os
import subprocess
import sys

KINDS = (("8-bit", "uint8", 1), ("12-bit", "uint16", 16), ("full range", "uint16", 257))
WINDOWS = ((32, 32, 32), (64, 32, 32))


def worker(sizes, core):
    """Times each case once (after one warm-up call) in this process; prints them as JSON."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    import numpy as np
    import pivkit
    from pivkit._synthetic import Vortex, particle_frames
    from timing import best_of_repeats, pin_to_one_core

    pin_to_one_core(core)
    times = {}
    for size in sizes:
        a, b = particle_frames((size, size), 2, Vortex.for_size(size), bits=8)
        for label, dtype, scale in KINDS:
            fa = (a.astype(dtype) * scale).astype(dtype)
            fb = (b.astype(dtype) * scale).astype(dtype)
            for windows in WINDOWS:
                seconds = best_of_repeats(lambda: pivkit.analyze(fa, fb, window=windows, threads=1), 1)[0]
                times["%d %s %s" % (size, label, ",".join(map(str, windows)))] = seconds
    print(json.dumps(times))


def run_round(python, sizes, core):
    command = [python, os.path.abspath(__file__), "--worker", "--sizes"] + [str(s) for s in sizes]
    if core is not None:
        command += ["--core", str(core)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("other", nargs="?", help="the interpreter of the other install")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024])
    parser.add_argument("--core", type=int, default=None)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.sizes, args.core)
        return
    if args.other is None:
        parser.error("the other install's interpreter is needed")
    installs = (("other", args.other), ("this", sys.executable))
    best = {name: {} for name, _ in installs}
    for _ in range(args.rounds):
        for name, python in installs:
            for case, seconds in run_round(python, args.sizes, args.core).items():
                best[name][case] = min(seconds, best[name].get(case, seconds))
    print("three passes, one core, best of %d rounds: ms (ratio to 8-bit frames)" % args.rounds)
    for size in args.sizes:
        for windows in WINDOWS:
            text = ",".join(map(str, windows))
            for name, _ in installs:
                base = best[name]["%d 8-bit %s" % (size, text)]
                cells = ["%s %6.1f (%.2fx)" % (label, 1e3 * best[name]["%d %s %s" % (size, label, text)],
                                              best[name]["%d %s %s" % (size, label, text)] / base)
                         for label, _, _ in KINDS]
                print("  %4d^2 windows %-9s %-5s  %s" % (size, text, name, "  ".join(cells)))
        for name, _ in installs:
            ratios = ["%s %.2fx" % (label, best[name]["%d %s 64,32,32" % (size, label)]
                                    / best[name]["%d %s 32,32,32" % (size, label)]) for label, _, _ in KINDS]
            print("  %4d^2 64,32,32 against 32,32,32 %-5s  %s" % (size, name, "  ".join(ratios)))


if __name__ == "__main__":
    main()
