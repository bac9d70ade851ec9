"""What an exact SSD of large windows through a float64 transform would cost, against the
direct path and OpenCV, on one core (ratios in one run).

    python bench/bench_transform.py [--budget 0.3]

Rows, for windows n x n in regions 2n x 2n (n = 48, 64, 96) of uint8 values:
  patchscan   ssd_correlation, the registry's entry (exact)
  cv2         matchTemplate TM_SQDIFF, one thread (float32 through a DFT, inexact)
  fft floor   SciPy's float64 rfft2 of the region, rfft2 of the window padded to the region,
              their product and one irfft2: the transforms alone that a float64 route to the
              cross sums needs, before any rounding, squares or scores
Times in us, and each against patchscan.
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse

import numpy as np
import scipy.fft

import patchscan
from timing import best_time, pin_to_one_core


def fft_floor(window, region):
    """The float64 transforms of one cross correlation of `window` over `region`."""
    shape = region.shape
    spectrum = scipy.fft.rfft2(region.astype(np.float64))
    kernel = scipy.fft.rfft2(window[::-1, ::-1].astype(np.float64), s=shape)
    return scipy.fft.irfft2(spectrum * kernel, s=shape)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--budget", type=float, default=0.3, help="seconds of timing per row")
    parser.add_argument("--core", type=int, default=None)
    args = parser.parse_args()
    pin_to_one_core(args.core)
    try:
        import cv2
        cv2.setNumThreads(1)
    except ImportError:
        cv2 = None
    rng = np.random.default_rng(5)
    print("exact uint8 SSD of n x n windows in 2n x 2n regions, one core: us (against patchscan)")
    for n in (48, 64, 96):
        window = rng.integers(0, 256, (n, n)).astype(np.uint8)
        region = rng.integers(0, 256, (2 * n, 2 * n)).astype(np.uint8)
        direct = best_time(lambda: patchscan.ssd_correlation(window, region), args.budget)
        line = "  %3d in %3d  patchscan %7.1f" % (n, 2 * n, 1e6 * direct)
        if cv2 is not None:
            seconds = best_time(lambda: cv2.matchTemplate(region, window, cv2.TM_SQDIFF), args.budget)
            line += "   cv2 %7.1f (%.2fx)" % (1e6 * seconds, seconds / direct)
        seconds = best_time(lambda: fft_floor(window, region), args.budget)
        line += "   fft floor %7.1f (%.2fx)" % (1e6 * seconds, seconds / direct)
        print(line)


if __name__ == "__main__":
    main()
