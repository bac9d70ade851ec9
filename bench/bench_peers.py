"""patchscan against the tools people use instead, in one run on this machine.

    python bench/bench_peers.py [--out DIR] [--quick]

Needs patchscan importable and the peers of bench/requirements.txt; FFmpeg's
row needs gcc, pkg-config and libavutil-dev (skipped with a note without).
Prints a markdown table and writes DIR/bench_peers.png (default bench/out).

Throughput is window-region pixel pairs per nanosecond: window pixels times
displacements, divided by the best time of one call. "exact" is the share of
cells equal to the exact score.
"""

import os

# BLAS threads that spin after NumPy's import steal cores from the thread runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import patchscan
from timing import best_time, print_kernel_info, selected

SIZES = [(16, 48), (32, 64), (64, 128)]
COMBINATIONS = [(kind, dtype) for kind in ("sad", "ssd") for dtype in ("uint8", "uint16", "int32", "float64")]
FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}
HERE = Path(__file__).resolve().parent


def pairs(window_size, region_size):
    cells = region_size - window_size + 1
    return window_size * window_size * cells * cells


def sample(dtype, size, rng):
    """Camera-like data: 8-bit, 12-bit for the 16- and 32-bit integer types
    (the 16-bit SAD kernels take at most 65535), float64 from 12-bit values."""
    if dtype == "uint8":
        return rng.integers(0, 256, (size, size)).astype(np.uint8)
    values = rng.integers(0, 4096, (size, size))
    return values.astype(dtype)


def inputs(dtype, window_size, region_size, seed=1):
    rng = np.random.default_rng(seed)
    region = sample(dtype, region_size, rng)
    offset = (region_size - window_size) // 2
    window = region[offset:offset + window_size, offset:offset + window_size].copy()
    window = (window.astype(np.int64) + rng.integers(-3, 4, window.shape)).clip(0, 255 if dtype == "uint8" else 4095)
    return window.astype(dtype), region


def exact_score(kind, window, region):
    """Exact integer scores through NumPy (int64): the brute force peer and the oracle."""
    view = np.lib.stride_tricks.sliding_window_view(region.astype(np.int64), window.shape)
    difference = view - window.astype(np.int64)
    if kind == "sad":
        return np.abs(difference).sum(axis=(2, 3))
    return np.einsum("ijkl,ijkl->ij", difference, difference)


def with_variant(kind, dtype, name, call):
    with selected(patchscan, kind, dtype, name):
        return call()


class Table:
    def __init__(self):
        self.rows = []

    def add(self, combination, size, method, rate, exact="", note=""):
        self.rows.append(dict(combination=combination, size=size, method=method, rate=rate, exact=exact, note=note))

    def markdown(self):
        lines = ["| combination | size | method | pairs/ns | exact | note |", "|---|---|---|---:|---:|---|"]
        for row in self.rows:
            rate = "%.2f" % row["rate"] if row["rate"] is not None else "-"
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                row["combination"], row["size"], row["method"], rate, row["exact"], row["note"]))
        return "\n".join(lines)


def share_exact(actual, exact):
    return "%.0f %%" % (100.0 * np.mean(np.asarray(actual, np.float64) == exact))


def bench_ours(table, min_seconds):
    ratios = {}
    for kind, dtype in COMBINATIONS:
        active = patchscan._kernel_variants()[(kind, dtype)][-1]
        for window_size, region_size in SIZES:
            window, region = inputs(dtype, window_size, region_size)
            function = FUNCTIONS[kind]
            size = "%d in %d" % (window_size, region_size)
            n = pairs(window_size, region_size)
            fast = best_time(lambda: function(window, region), min_seconds)
            reference = with_variant(kind, dtype, "reference",
                                     lambda: best_time(lambda: function(window, region), min_seconds))
            same = with_variant(kind, dtype, "reference", lambda: function(window, region))
            identical = function(window, region).tobytes() == same.tobytes()
            ratios[(kind, dtype, size)] = reference / fast
            table.add("%s %s" % (kind, dtype), size, "patchscan (%s)" % active, n / fast / 1e9,
                      "100 %" if identical and dtype != "float64" else ("bit-identical" if identical else "DIFFERS"),
                      "%.1fx reference" % (reference / fast))
            table.add("%s %s" % (kind, dtype), size, "patchscan reference", n / reference / 1e9)
    # SSD on full 16-bit range data takes the float64 running-sum path.
    for dtype in ("uint16", "int32"):
        rng = np.random.default_rng(5)
        region = rng.integers(0, 65536, (64, 64)).astype(dtype)
        window = region[16:48, 16:48].copy()
        fast = best_time(lambda: patchscan.ssd_correlation(window, region), min_seconds)
        table.add("ssd %s" % dtype, "32 in 64", "patchscan, full 16-bit range", pairs(32, 64) / fast / 1e9, "",
                  "differences beyond int16: float64 running-sum path")
    return ratios


def bench_cv2(table, min_seconds):
    try:
        import cv2
    except ImportError:
        table.add("ssd uint8", "-", "cv2.matchTemplate", None, "", "skipped: opencv not installed")
        return {}
    rates = {}
    default_threads = cv2.getNumThreads()
    for window_size, region_size in SIZES:
        window, region = inputs("uint8", window_size, region_size)
        exact = exact_score("ssd", window, region)
        size = "%d in %d" % (window_size, region_size)
        for input_type in ("uint8", "float32"):
            w, r = window.astype(input_type), region.astype(input_type)
            result = cv2.matchTemplate(r, w, cv2.TM_SQDIFF)
            for threads, label in ((1, "1 thread"), (default_threads, "%d threads" % default_threads)):
                cv2.setNumThreads(threads)
                t = best_time(lambda: cv2.matchTemplate(r, w, cv2.TM_SQDIFF), min_seconds)
                rates[(input_type, threads, size)] = t
                table.add("ssd uint8", size, "cv2.matchTemplate TM_SQDIFF %s, %s" % (input_type, label),
                          pairs(window_size, region_size) / t / 1e9, share_exact(result, exact), "float32 result")
        cv2.setNumThreads(default_threads)
    return rates


def bench_scipy(table, min_seconds):
    try:
        from scipy.signal import fftconvolve
    except ImportError:
        table.add("ssd uint8", "-", "scipy fftconvolve", None, "", "skipped: scipy not installed")
        return

    def fft_ssd(window, region):
        w = window.astype(np.float64)
        cross = fftconvolve(region.astype(np.float64), w[::-1, ::-1], mode="valid")
        squares = region.astype(np.int64) ** 2
        table_ = np.zeros((region.shape[0] + 1, region.shape[1] + 1), np.int64)
        table_[1:, 1:] = squares.cumsum(0).cumsum(1)
        h, k = window.shape
        block = table_[h:, k:] - table_[:-h, k:] - table_[h:, :-k] + table_[:-h, :-k]
        return (window.astype(np.int64) ** 2).sum() + block - 2 * np.rint(cross).astype(np.int64)

    for dtype in ("uint8", "uint16"):
        for window_size, region_size in SIZES:
            window, region = inputs(dtype, window_size, region_size)
            t = best_time(lambda: fft_ssd(window, region), min_seconds)
            table.add("ssd %s" % dtype, "%d in %d" % (window_size, region_size),
                      "scipy fftconvolve + summed-area table", pairs(window_size, region_size) / t / 1e9,
                      share_exact(fft_ssd(window, region), exact_score("ssd", window, region)), "rounded")


def bench_skimage(table, min_seconds):
    try:
        from skimage.feature import match_template
    except ImportError:
        table.add("ssd float64", "-", "skimage match_template", None, "", "skipped: scikit-image not installed")
        return
    for window_size, region_size in SIZES:
        window, region = inputs("float64", window_size, region_size)
        t = best_time(lambda: match_template(region, window), min_seconds)
        table.add("ssd float64", "%d in %d" % (window_size, region_size), "skimage match_template",
                  pairs(window_size, region_size) / t / 1e9, "", "normalised cross-correlation, not SSD")


def bench_numpy(table, min_seconds):
    for kind, dtype in (("ssd", "uint8"), ("sad", "uint8"), ("ssd", "float64")):
        for window_size, region_size in SIZES:
            window, region = inputs(dtype, window_size, region_size)
            if dtype == "float64":
                def call():
                    view = np.lib.stride_tricks.sliding_window_view(region, window.shape)
                    difference = view - window
                    return np.einsum("ijkl,ijkl->ij", difference, difference)
            else:
                def call():
                    return exact_score(kind, window, region)
            t = best_time(call, min_seconds)
            table.add("%s %s" % (kind, dtype), "%d in %d" % (window_size, region_size), "NumPy brute force",
                      pairs(window_size, region_size) / t / 1e9, "exact" if dtype != "float64" else "pairwise sums")


def build_harness(workdir):
    compiler = shutil.which("gcc")
    pkg_config = shutil.which("pkg-config")
    if compiler is None or pkg_config is None:
        return None, "skipped: gcc or pkg-config missing"
    flags = subprocess.run([pkg_config, "--cflags", "--libs", "libavutil"], capture_output=True, text=True)
    if flags.returncode != 0:
        return None, "skipped: libavutil-dev missing (apt-get install -y libavutil-dev pkg-config)"
    binary = Path(workdir) / "pixelutils_harness"
    built = subprocess.run([compiler, "-O2", "-std=c11", str(HERE / "pixelutils_harness.c"), "-o", str(binary)]
                           + flags.stdout.split(), capture_output=True, text=True)
    if built.returncode != 0:
        return None, "skipped: harness did not build: " + built.stderr.strip().splitlines()[-1]
    return binary, ""


def bench_ffmpeg(table, min_seconds):
    with tempfile.TemporaryDirectory() as workdir:
        binary, note = build_harness(workdir)
        if binary is None:
            table.add("sad uint8", "-", "FFmpeg av_pixelutils SAD", None, "", note)
            return
        for window_size, region_size in SIZES:
            window, region = inputs("uint8", window_size, region_size)
            paths = [Path(workdir) / name for name in ("window.raw", "region.raw", "out.raw")]
            paths[0].write_bytes(window.tobytes())
            paths[1].write_bytes(region.tobytes())
            run = subprocess.run([str(binary), str(paths[0]), str(window_size), str(paths[1]), str(region_size),
                                  str(region_size), str(paths[2]), str(min_seconds)],
                                 capture_output=True, text=True, check=True)
            seconds = float(run.stdout)
            cells = np.fromfile(paths[2], np.float64).reshape(region_size - window_size + 1, -1)
            note = "32x32 tiles per cell" if window_size > 32 else "one call per cell"
            table.add("sad uint8", "%d in %d" % (window_size, region_size), "FFmpeg av_pixelutils SAD (C loop)",
                      pairs(window_size, region_size) / seconds / 1e9,
                      share_exact(cells, exact_score("sad", window, region)), note)


def threaded_rate(function, window, region, threads, calls):
    """Calls per second of `threads` Python threads, each making `calls` calls."""
    start = threading.Barrier(threads + 1)

    def worker():
        start.wait()
        for _ in range(calls):
            function(window, region)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for worker_thread in workers:
        worker_thread.start()
    start.wait()
    t0 = time.perf_counter()
    for worker_thread in workers:
        worker_thread.join()
    return threads * calls / (time.perf_counter() - t0)


def thread_scaling(min_seconds):
    """Work per second of N Python threads over that of one, each thread
    calling the module on 32x32 windows in 64x64 regions (and, for contrast,
    a longer call); best of three runs
    for each N, since other load on the machine only ever slows a run down."""
    cores = min(os.cpu_count() or 1, 8)
    counts = sorted({1, 2, 4, cores} & set(range(1, cores + 1)))
    results = {}
    series = [("ssd", "uint8", 32, 64), ("ssd", "float64", 32, 64), ("sad", "float64", 32, 64),
              ("sad", "uint8", 32, 64), ("ssd", "uint8", 64, 128)]
    for kind, dtype, window_size, region_size in series:
        window, region = inputs(dtype, window_size, region_size)
        function = FUNCTIONS[kind]
        per_call = best_time(lambda: function(window, region), min_seconds / 4)
        calls = max(20, int(min_seconds / per_call / 2))
        rates = {}
        for n in counts:
            rates[n] = max(threaded_rate(function, window, region, n, calls) for _ in range(3))
        results["%s %s, %d in %d" % (kind, dtype, window_size, region_size)] = {n: rates[n] / rates[1] for n in counts}
    return counts, results


def plot(table, counts, scaling, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(16, 8), gridspec_kw={"width_ratios": [3, 1]})
    rows = [row for row in table.rows if row["rate"] is not None and row["size"] == "32 in 64"]
    labels = ["%s: %s" % (row["combination"], row["method"]) for row in rows]
    colours = ["tab:gray" if row["method"] == "patchscan reference" else
               "tab:blue" if row["method"].startswith("patchscan") else "tab:orange" for row in rows]
    axes[0].barh(range(len(rows)), [row["rate"] for row in rows], color=colours)
    axes[0].set_yticks(range(len(rows)))
    axes[0].set_yticklabels(labels, fontsize=7)
    axes[0].invert_yaxis()
    axes[0].set_xscale("log")
    axes[0].set_xlabel("pixel pairs per ns (log scale), 32x32 window in 64x64 region")
    axes[0].set_title("patchscan (blue), its reference kernel (grey), peers (orange)")
    for name, ratios in scaling.items():
        axes[1].plot(counts, [ratios[n] for n in counts], marker="o", label=name)
    axes[1].plot(counts, counts, "k:", label="ideal")
    axes[1].plot(counts, [0.75 * n for n in counts], "k--", linewidth=0.8, label="0.75 N")
    axes[1].set_xlabel("Python threads")
    axes[1].set_ylabel("work over that of one thread")
    axes[1].set_title("thread scaling")
    axes[1].legend(fontsize=8)
    figure.tight_layout()
    out.mkdir(parents=True, exist_ok=True)
    figure.savefig(out / "bench_peers.png", dpi=110)
    return out / "bench_peers.png"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=HERE / "out", help="folder of the PNG plot")
    parser.add_argument("--quick", action="store_true", help="shorter timings (noisier)")
    args = parser.parse_args()
    min_seconds = 0.05 if args.quick else 0.3
    print_kernel_info()

    table = Table()
    ratios = bench_ours(table, min_seconds)
    cv2_times = bench_cv2(table, min_seconds)
    bench_scipy(table, min_seconds)
    bench_skimage(table, min_seconds)
    bench_numpy(table, min_seconds)
    bench_ffmpeg(table, min_seconds)
    counts, scaling = thread_scaling(min_seconds * 4)

    print(table.markdown())
    print()
    print("| threads | " + " | ".join(scaling) + " |")
    print("|---:|" + "---:|" * len(scaling))
    for n in counts:
        print("| %d | %s |" % (n, " | ".join("%.2f (%.0f %% of N)" % (r[n], 100 * r[n] / n) for r in scaling.values())))
    print()
    print("Ratios, 32 in 64:")
    for kind, dtype in (("ssd", "float64"), ("sad", "float64")):
        print("- %s %s: %.1fx our reference kernel" % (kind, dtype, ratios[(kind, dtype, "32 in 64")]))
    if cv2_times:
        window, region = inputs("uint8", 32, 64)
        ours = best_time(lambda: patchscan.ssd_correlation(window, region), min_seconds)
        print("- ssd uint8: %.2fx cv2.matchTemplate TM_SQDIFF (uint8, 1 thread)"
              % (cv2_times[("uint8", 1, "32 in 64")] / ours))
    print("- plot: %s" % plot(table, counts, scaling, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
