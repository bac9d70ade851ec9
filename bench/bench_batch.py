"""A PIV pass in one batch call against the per-window loop, thread counts and peers.

    python bench/bench_batch.py [--quick] [--sizes 1024,2048]

One pass over a synthetic image pair: windows on a grid of step `step`, each
searched over +-search px. Prints vectors per second (best of several runs)
for the Python per-window loop, the batch on 1, 2, 4, 8 and all cores, OpenCV's
matchTemplate in a Python loop (one thread) and OpenPIV's
extended_search_area_piv (when installed), then the ratios the batch call is
held to: 1 thread >= 1.1x the loop; N threads >= 0.7 N x 1 thread.
"""

import os

# BLAS threads that spin after NumPy's import steal cores from the thread runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse

import numpy as np

import patchscan
from timing import best_of_repeats, print_kernel_info

PASSES = [(32, 16, 16), (16, 8, 8)]  # (window, search, step)


def best_time(call, repeats):
    return best_of_repeats(call, repeats)[0]


def piv_pair(size, seed=0):
    """Random particles (Gaussian spots) and the same image shifted by (2.3, -1.6) px."""
    rng = np.random.default_rng(seed)
    count = size * size // 40
    ys, xs = rng.uniform(0, size, count), rng.uniform(0, size, count)
    image = np.zeros((2, size, size))
    grid = np.arange(size)
    for frame, (dy, dx) in enumerate([(0.0, 0.0), (2.3, -1.6)]):
        for chunk in np.array_split(np.arange(count), max(1, count // 2000)):
            gy = np.exp(-((grid[None, :] - ys[chunk, None] - dy) ** 2) / 2.0)
            gx = np.exp(-((grid[None, :] - xs[chunk, None] - dx) ** 2) / 2.0)
            image[frame] += gy.T @ gx
    return [np.clip(im * 200, 0, 255).astype(np.uint8) for im in image]


def grid(size, window, search, step):
    centres = np.arange(search, size - window - search + 1, step)
    rows, columns = np.meshgrid(centres, centres, indexing="ij")
    window_corners = np.stack([rows.ravel(), columns.ravel()], axis=1)
    return window_corners, window_corners - search


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, 1024 only")
    parser.add_argument("--sizes", default="1024,2048")
    args = parser.parse_args()
    sizes = [1024] if args.quick else [int(s) for s in args.sizes.split(",")]
    repeats = 3 if args.quick else 7
    cores = len(os.sched_getaffinity(0))
    thread_counts = sorted({n for n in (2, 4, 8) if n < cores} | {cores})
    try:
        import cv2
        cv2.setNumThreads(1)
    except ImportError:
        cv2 = None
    try:
        from openpiv import pyprocess
    except ImportError:
        pyprocess = None
    print("cores: %d, load average before: %.2f" % (cores, os.getloadavg()[0]))
    print_kernel_info()
    print()
    print("| pass | method | loop | batch 1 | " + " | ".join("batch %d" % n for n in thread_counts)
          + " | cv2 loop, 1 thread | OpenPIV |")
    print("|---|---|" + "---:|" * (4 + len(thread_counts)))
    failures = []
    for size in sizes:
        frame_a, frame_b = piv_pair(size)
        for window, search, step in PASSES:
            window_corners, region_corners = grid(size, window, search, step)
            count = len(window_corners)
            region = window + 2 * search
            plane = 2 * search + 1
            out = np.empty((count, plane, plane))
            pairs = list(zip(window_corners.tolist(), region_corners.tolist()))
            peers = {}
            if cv2 is not None:
                peers["cv2"] = best_time(lambda: [
                    cv2.matchTemplate(frame_b[s:s + region, t:t + region], frame_a[r:r + window, c:c + window],
                                      cv2.TM_SQDIFF) for (r, c), (s, t) in pairs], max(1, repeats // 2))
            if pyprocess is not None and window == 32:
                peers["openpiv"] = best_time(lambda: pyprocess.extended_search_area_piv(
                    frame_a.astype(np.int32), frame_b.astype(np.int32), window_size=window,
                    overlap=window - step, search_area_size=region), 1)
            for kind in ("ssd", "sad"):
                batch = getattr(patchscan, kind + "_batch")
                single = getattr(patchscan, kind + "_correlation")

                def loop():
                    return [single(frame_a[r:r + window, c:c + window], frame_b[s:s + region, t:t + region])
                            for (r, c), (s, t) in pairs]

                def run(threads):
                    return lambda: batch(frame_a, frame_b, window_corners, region_corners, (window, window),
                                         (region, region), threads=threads, out=out)

                times = {"loop": best_time(loop, repeats), 1: best_time(run(1), repeats)}
                for n in thread_counts:
                    times[n] = best_time(run(n), repeats)
                rate = {key: count / value for key, value in times.items()}
                cells = ["%.0f" % rate["loop"], "%.0f" % rate[1]] + ["%.0f (%.2fx)" % (rate[n], rate[n] / rate[1])
                                                                      for n in thread_counts]
                peer_cells = ["%.0f" % (count / peers[p]) if p in peers and kind == "ssd" else ""
                              for p in ("cv2", "openpiv")]
                print("| %d^2, %dx%d +-%d step %d (%d windows) | %s uint8 | %s |" % (
                    size, window, window, search, step, count, kind.upper(), " | ".join(cells + peer_cells)))
                if rate[1] < 1.1 * rate["loop"]:
                    failures.append("%s %d %d: batch 1 thread %.2fx the loop" % (kind, size, window,
                                                                                rate[1] / rate["loop"]))
                for n in thread_counts:
                    if rate[n] < 0.7 * n * rate[1]:
                        failures.append("%s %d %d: %d threads %.2fx one (target %.1fx)" % (
                            kind, size, window, n, rate[n] / rate[1], 0.7 * n))
    print()
    print("vectors per second; in brackets the speed-up over the batch on one thread")
    print("load average after: %.2f" % os.getloadavg()[0])
    print("targets missed:" if failures else "every target met", *failures, sep="\n  ")


if __name__ == "__main__":
    main()
