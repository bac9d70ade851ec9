"""Python threads around single-window calls: the work N threads get done against one thread.

    python bench/bench_threads.py [--threads 1 2 4 8] [--seconds 1.0]

Each thread calls sad_correlation (or ssd_correlation) on its own window and region in a loop for
the same wall-clock time; the figure is the calls all threads finished, over the calls one thread
finishes alone. Small calls keep the interpreter lock (handing it over costs more than they take),
so N threads should never be slower than one (ratio >= 1.0 within the noise); large calls release
it and scale with the cores. The batch call remains the way to use many cores on many windows."""

import argparse
import threading
import time

import numpy as np

import patchscan

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}
# (dtype, window side, region side): from a few microseconds to milliseconds a call.
CASES = (("uint8", 8, 16), ("uint8", 16, 32), ("uint8", 32, 64), ("float64", 16, 32), ("uint8", 32, 76),
         ("float64", 16, 48), ("uint8", 32, 96), ("uint16", 32, 64), ("float64", 32, 64), ("uint8", 32, 128),
         ("uint16", 32, 96), ("float64", 32, 96), ("uint8", 64, 128), ("float64", 64, 128))


def inputs(dtype, window_side, region_side, seed):
    rng = np.random.default_rng(seed)
    if dtype == "float64":
        region = rng.standard_normal((region_side, region_side))
    else:
        region = rng.integers(0, 256 if dtype == "uint8" else 4096, (region_side, region_side)).astype(dtype)
    return region[3:3 + window_side, 5:5 + window_side].copy(), region


def calls_done(function, arguments, threads, seconds):
    """Calls finished by `threads` threads, each looping over its own arguments for `seconds`."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(n):
        window, region = arguments[n]
        start.wait()
        done = 0
        while not stop.is_set():
            function(window, region)
            done += 1
        counts[n] = done

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    return sum(counts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--kind", choices=sorted(FUNCTIONS), default="sad")
    options = parser.parse_args()
    function = FUNCTIONS[options.kind]
    counts = sorted(set([1] + options.threads))
    print("| %s | us per call, 1 thread | %s |" % (options.kind, " | ".join("%d threads / 1" % n for n in counts[1:])))
    print("|---|---:|%s" % ("---:|" * (len(counts) - 1)))
    for dtype, window_side, region_side in CASES:
        arguments = [inputs(dtype, window_side, region_side, seed) for seed in range(max(counts))]
        alone = calls_done(function, arguments, 1, options.seconds)
        ratios = [calls_done(function, arguments, n, options.seconds) / alone for n in counts[1:]]
        print("| %s %dx%d in %dx%d | %.1f | %s |" % (dtype, window_side, window_side, region_side, region_side,
                                                   1e6 * options.seconds / alone,
                                                   " | ".join("%.2f" % r for r in ratios)))


if __name__ == "__main__":
    main()
