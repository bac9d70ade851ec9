"""uint8 SAD and SSD per window through the batch call, one thread on one core, by kernel variant.

    python bench/bench_windows.py [--budget 0.3] [--cpu N] [--windows 256]

One batch call of --windows windows (threads=1), best of --rounds rounds,, each searched over its own region of a random
frame pair, for every uint8 variant that patchscan._kernel_variants() lists; time per window, so
the per-call overhead is spread over the batch. OpenCV's matchTemplate with TM_SQDIFF (one thread,
cv2.setNumThreads(1)) on the same windows in a Python loop is the peer; the last column is its
time over ours. All in one process, so the ratios compare like with like."""

import argparse

import numpy as np

import patchscan
from timing import best_time, pin_to_one_core, print_kernel_info, selected

SIZES = ((8, 24), (16, 32), (32, 64), (64, 128))


def windows_and_regions(window_size, region_size, count, rng):
    frame_a = rng.integers(0, 256, (512, 512)).astype(np.uint8)
    frame_b = rng.integers(0, 256, (512, 512)).astype(np.uint8)
    high = 512 - region_size
    region_corners = rng.integers(0, high + 1, (count, 2))
    margin = (region_size - window_size) // 2
    window_corners = region_corners + margin
    return frame_a, frame_b, window_corners, region_corners


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=0.3, help="seconds of timing per entry (default 0.3)")
    parser.add_argument("--cpu", type=int, help="the core to run on (default the lowest this process may use)")
    parser.add_argument("--windows", type=int, default=256, help="windows per batch call (default 256)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over the table, best kept (default 3)")
    parser.add_argument("--sizes", default="", help="comma-separated window sizes, e.g. 8,32 (default all)")
    arguments = parser.parse_args()

    import cv2
    cv2.setNumThreads(1)
    core = pin_to_one_core(arguments.cpu)
    variants = patchscan._kernel_variants()
    rng = np.random.default_rng(7)
    print("uint8, batch of %d windows, threads=1, %s, cv2 %s\n" % (
        arguments.windows, "cpu %d" % core if core is not None else "unpinned", cv2.__version__))
    print_kernel_info()
    print("| kind | window in region | variant | µs per window | cv2 TM_SQDIFF µs | cv2 / ours |")
    print("|---|---|---|---:|---:|---:|")
    cases = []
    for window_size, region_size in SIZES:
        if arguments.sizes and str(window_size) not in arguments.sizes.split(","):
            continue
        frame_a, frame_b, window_corners, region_corners = windows_and_regions(
            window_size, region_size, arguments.windows, rng)
        # Contiguous copies, as OpenCV is fastest on them.
        windows = [np.ascontiguousarray(frame_a[r:r + window_size, c:c + window_size]) for r, c in window_corners]
        regions = [np.ascontiguousarray(frame_b[r:r + region_size, c:c + region_size]) for r, c in region_corners]
        cases.append((window_size, region_size, frame_a, frame_b, window_corners, region_corners, windows, regions))
    # The best of several rounds over the whole table: a neighbour's burst on a shared machine then
    # spoils one round of an entry, not the entry.
    best = {}
    for _ in range(arguments.rounds):
        for window_size, region_size, frame_a, frame_b, window_corners, region_corners, windows, regions in cases:
            def peer_loop():
                for window, region in zip(windows, regions):
                    cv2.matchTemplate(region, window, cv2.TM_SQDIFF)

            key = (window_size, "cv2")
            best[key] = min(best.get(key, 1e9), best_time(peer_loop, arguments.budget) / arguments.windows)
            shape = (window_size, window_size), (region_size, region_size)
            for kind in ("sad", "ssd"):
                batch = getattr(patchscan, kind + "_batch")
                for name in variants[(kind, "uint8")]:
                    if name == "reference":
                        continue
                    with selected(patchscan, kind, "uint8", name):
                        seconds = best_time(lambda: batch(frame_a, frame_b, window_corners, region_corners, *shape,
                                                          threads=1), arguments.budget) / arguments.windows
                    key = (window_size, kind, name)
                    best[key] = min(best.get(key, 1e9), seconds)
    for window_size, region_size, *_ in cases:
        peer = best[(window_size, "cv2")]
        for kind in ("sad", "ssd"):
            for name in variants[(kind, "uint8")]:
                if name == "reference":
                    continue
                seconds = best[(window_size, kind, name)]
                print("| %s | %dx%d in %dx%d | %s | %.2f | %.2f | %.2f× |" % (
                    kind, window_size, window_size, region_size, region_size, name, seconds * 1e6, peer * 1e6,
                    peer / seconds))


if __name__ == "__main__":
    main()
