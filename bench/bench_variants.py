"""Speed of every kernel variant through Python, on one core, as a markdown table.

    python bench/bench_variants.py

For each (kind, dtype) table that patchscan._kernel_variants() lists, square windows of 8, 16, 32
(and for uint8 64) pixels with displacements of +-8, +-16 and +-32: time per call of each variant,
pixel pairs per nanosecond (window pixels times displacements) and the ratio to the table's
baseline, its first vector variant (SSE2, or SSSE3 for SAD on 16-bit samples). With
opencv-python-headless importable, uint8 SAD and SSD are also set against cv2.matchTemplate with
TM_SQDIFF on the same data, one thread (OpenCV has no SAD mode). --sizes picks a few."""

import argparse

import numpy as np

import patchscan
from timing import best_time, pin_to_one_core, print_kernel_info, selected

SIZES = ((8, 24), (16, 32), (16, 48), (32, 64), (64, 128))
FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}


def nominal_mhz():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1])
    except OSError:
        pass
    return None


def test_data(kind, dtype, window_size, region_size, rng):
    if dtype == "float64":
        return rng.standard_normal((window_size,) * 2), rng.standard_normal((region_size,) * 2)
    high = 256 if dtype == "uint8" else 65536
    window = rng.integers(0, high, (window_size,) * 2).astype(dtype)
    region = rng.integers(0, high, (region_size,) * 2).astype(dtype)
    return window, region


def load_cv2():
    try:
        import cv2
    except ImportError:
        return None
    cv2.setNumThreads(1)
    return cv2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=0.1, help="seconds of timing per variant (default 0.1)")
    parser.add_argument("--sizes", default="", help="comma-separated window sizes to time, e.g. 8,32 (default all)")
    parser.add_argument("--kinds", default="sad,ssd", help="comma-separated kinds to time (default sad,ssd)")
    parser.add_argument("--cpu", type=int, help="the core to run on (default the lowest this process may use)")
    arguments = parser.parse_args()

    core = pin_to_one_core(arguments.cpu)
    cv2 = load_cv2()
    variants = patchscan._kernel_variants()
    rng = np.random.default_rng(2024)
    mhz = nominal_mhz()
    print("patchscan variants through Python, one core (%s), nominal clock %s MHz, cv2 %s\n" % (
        "cpu %d" % core if core is not None else "unpinned", "%.0f" % mhz if mhz else "unknown",
        cv2.__version__ if cv2 else "not installed"))
    print_kernel_info()
    print("| kind | dtype | window in region | variant | µs per call | pixel pairs per ns | vs baseline | vs cv2 TM_SQDIFF |")
    print("|---|---|---|---|---:|---:|---:|---:|")
    notes = []
    for kind, dtype in sorted(key for key in variants if key[0] in arguments.kinds.split(",")):
        names = variants[(kind, dtype)]
        baseline = names[1] if len(names) > 1 else names[0]
        for window_size, region_size in SIZES:
            if arguments.sizes and str(window_size) not in arguments.sizes.split(","):
                continue
            if window_size == 64 and dtype != "uint8":
                continue
            window, region = test_data(kind, dtype, window_size, region_size, rng)
            pairs = (region_size - window_size + 1) ** 2 * window_size ** 2
            function = FUNCTIONS[kind]
            timings = {}
            for name in names:
                if name == "reference" and window_size > 16:
                    continue  # minutes of work that say nothing new
                with selected(patchscan, kind, dtype, name):
                    timings[name] = best_time(lambda: function(window, region), arguments.budget)
            peer = None
            if cv2 is not None and dtype == "uint8":
                peer = best_time(lambda: cv2.matchTemplate(region, window, cv2.TM_SQDIFF), arguments.budget)
            for name in timings:
                seconds = timings[name]
                versus_peer = "%.1f×" % (peer / seconds) if peer else ""
                print("| %s | %s | %dx%d in %dx%d | %s | %.1f | %.1f | %.2f× | %s |" % (
                    kind, dtype, window_size, window_size, region_size, region_size, name, seconds * 1e6,
                    pairs / seconds / 1e9, timings[baseline] / seconds, versus_peer))
            if peer:
                print("| %s | %s | %dx%d in %dx%d | cv2.matchTemplate TM_SQDIFF | %.1f | %.1f | %.2f× | 1.0× |" % (
                    kind, dtype, window_size, window_size, region_size, region_size, peer * 1e6,
                    pairs / peer / 1e9, timings[baseline] / peer))
            if mhz and (kind, dtype) == ("sad", "uint8"):
                best = min(timings.values())
                notes.append("uint8 SAD %dx%d in %dx%d: %.1f pixel pairs per cycle at the nominal clock" % (
                    window_size, window_size, region_size, region_size, pairs / best / (mhz * 1e6)))
    for note in notes:
        print("\n" + note)


if __name__ == "__main__":
    main()
