"""32x32 windows in small searches through the batch call, one thread on one core, by variant.

    python bench/bench_small_search.py [--cpu N] [--budget 0.2] [--rounds 3] [--window 32]
                                       [--searches 1,2,3,4,8,16] [--variants avx2,avx2_small]

The later passes of PIV: a 63 x 63 grid of 32x32 windows (3969, --window for other sizes), each searched over the region of
the window plus s pixels on every side, s = 1, 2, 3, 4, 8, 16, uint8 and uint16 frames. One batch
call per entry (threads=1), best of --rounds rounds over the whole table; ms per call and ns per
(cell x pixel pair), the unit of the work itself, so costs that do not follow the work stand out."""

import argparse

import numpy as np

import patchscan
from timing import best_time, pin_to_one_core, print_kernel_info, selected

GRID = 63


def layout(window, s):
    """Window and region corners of a GRID x GRID grid, 16 pixels apart, 16 from the frame's edge."""
    centres = np.arange(GRID) * 16 + window // 2 + 16
    rows, columns = np.meshgrid(centres, centres, indexing="ij")
    window_corners = np.stack([rows.ravel() - window // 2, columns.ravel() - window // 2], axis=1).astype(np.int64)
    region_corners = window_corners - s
    return window_corners, region_corners


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=0.2, help="seconds of timing per entry (default 0.2)")
    parser.add_argument("--cpu", type=int, help="the core to run on (default the lowest this process may use)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over the table, best kept (default 3)")
    parser.add_argument("--searches", default="1,2,3,4,8,16", help="comma-separated s values (default 1,2,3,4,8,16)")
    parser.add_argument("--window", type=int, default=32, help="window side (default 32)")
    parser.add_argument("--variants", default="", help="comma-separated variant names to time (default all)")
    arguments = parser.parse_args()
    searches = [int(s) for s in arguments.searches.split(",")]
    window = arguments.window

    core = pin_to_one_core(arguments.cpu)
    variants = patchscan._kernel_variants()
    wanted = set(arguments.variants.split(",")) if arguments.variants else None
    rng = np.random.default_rng(3)
    side = GRID * 16 + window + 32
    frames = {"uint8": [rng.integers(0, 256, (side, side)).astype(np.uint8) for _ in range(2)],
              "uint16": [rng.integers(0, 4096, (side, side)).astype(np.uint16) for _ in range(2)]}
    print("%d windows of %dx%d, threads=1, %s\n" % (GRID * GRID, window, window,
                                                    "cpu %d" % core if core is not None else "unpinned"))
    entries = []
    for dtype in ("uint8", "uint16"):
        for kind in ("ssd", "sad"):
            for name in variants[(kind, dtype)]:
                if name == "reference" or (wanted and name not in wanted):
                    continue
                for s in searches:
                    entries.append((dtype, kind, name, s))
    best = {}
    for _ in range(arguments.rounds):
        for dtype, kind, name, s in entries:
            frame_a, frame_b = frames[dtype]
            window_corners, region_corners = layout(window, s)
            batch = getattr(patchscan, kind + "_batch")
            shape = (window, window), (window + 2 * s, window + 2 * s)
            with selected(patchscan, kind, dtype, name):
                seconds = best_time(lambda: batch(frame_a, frame_b, window_corners, region_corners, *shape,
                                                  threads=1), arguments.budget)
            key = (dtype, kind, name, s)
            best[key] = min(best.get(key, 1e9), seconds)
    print_kernel_info()
    print("| type | kind | variant | " + " | ".join("s=%d" % s for s in searches) + " |")
    print("|---|---|---|" + "---:|" * len(searches))
    done = set()
    for dtype, kind, name, _ in entries:
        if (dtype, kind, name) in done:
            continue
        done.add((dtype, kind, name))
        cells = []
        for s in searches:
            seconds = best[(dtype, kind, name, s)]
            work = GRID * GRID * (2 * s + 1) ** 2 * window * window
            cells.append("%.2f ms (%.3f)" % (seconds * 1e3, seconds * 1e9 / work))
        print("| %s | %s | %s | %s |" % (dtype, kind, name, " | ".join(cells)))
    print("\nms per batch call (ns per cell x pixel pair)")


if __name__ == "__main__":
    main()
