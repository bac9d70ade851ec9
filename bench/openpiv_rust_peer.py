"""openpiv-rust's one pass on a pair of frames saved as .npy, timed in its own venv.

    bench/.venv-openpiv-rust/bin/python bench/openpiv_rust_peer.py A.npy B.npy OUT.npz
                                        [--repeats 3] [--window 32] [--overlap 16]

Run by bench/bench_pivkit.py in a subprocess of the venv scripts/peer_venvs.sh makes
(openpiv-rust installed beside OpenPIV breaks OpenPIV's default backend), pinned to the
caller's core. Imports NumPy and openpiv_rust only.

The pass is OpenPIV's standard one: windows cut from both frames, circular FFT
cross-correlation (normalised, the library's default), Gaussian three-point peak fit,
peak-to-peak signal-to-noise ratio; the frames taken as float64, as the library takes
them. Prints one JSON line {"seconds": best of the repeats, "version": ...}; writes x, y
(window centres, pixel-centre coordinates), u, v (px, image coordinates: v down) and s2n
to OUT.npz.
"""

import argparse
import json
import time

import numpy as np
import openpiv_rust


def one_pass(a, b, window, overlap):
    """(u, v, s2n) on the (rows, cols) grid of windows `window` px apart by `window - overlap`."""
    size, shift = (window, window), (overlap, overlap)
    windows_a = openpiv_rust.sliding_window_array(a, window_size=size, overlap=shift)
    windows_b = openpiv_rust.sliding_window_array(b, window_size=size, overlap=shift)
    correlation = openpiv_rust.fft_correlate_circular(windows_a, windows_b)
    rows, cols = grid_shape(a.shape, window, overlap)
    u, v = openpiv_rust.batch_correlation_to_displacement(correlation, rows, cols, "gaussian")
    s2n = openpiv_rust.sig2noise_ratio(correlation, "peak2peak", 2).reshape(rows, cols)
    return u, v, s2n


def grid_shape(shape, window, overlap):
    return tuple((n - window) // (window - overlap) + 1 for n in shape)


def families_pass(a, b, mask=None):
    """The one pass (windows 32, step 16) as a peer of bench/bench_families.py (no mask)."""
    u, v, _ = one_pass(a.astype(np.float64), b.astype(np.float64), 32, 16)
    rows, cols = u.shape
    x, y = np.meshgrid(np.arange(cols) * 16 + 15.5, np.arange(rows) * 16 + 15.5)
    return x, y, u, v


def version():
    from importlib.metadata import version as installed
    return "openpiv-rust " + installed("openpiv_rust")


CONFIGS = {"one pass 32": families_pass}     # the name bench/peer_runner.py runs it by


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("frame_a")
    p.add_argument("frame_b")
    p.add_argument("out")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--window", type=int, default=32)
    p.add_argument("--overlap", type=int, default=16)
    args = p.parse_args()
    raw_a, raw_b = np.load(args.frame_a), np.load(args.frame_b)
    if raw_a.ndim != 2 or raw_a.shape != raw_b.shape:
        raise SystemExit("openpiv_rust_peer: frames must be 2-D and of one shape, got %s and %s"
                         % (raw_a.shape, raw_b.shape))

    def call():
        # The float64 copies are timed with the pass: the library takes nothing else.
        return one_pass(raw_a.astype(np.float64), raw_b.astype(np.float64), args.window, args.overlap)

    result = call()         # warm-up: first-call set-up left out
    best = float("inf")
    for _ in range(max(1, args.repeats)):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    u, v, s2n = result
    rows, cols = u.shape
    step = args.window - args.overlap
    centre = (args.window - 1) / 2.0
    x, y = np.meshgrid(np.arange(cols) * step + centre, np.arange(rows) * step + centre)
    np.savez(args.out, x=x, y=y, u=u, v=v, s2n=s2n)
    version = getattr(openpiv_rust, "__version__", None)
    if version is None:
        from importlib.metadata import version as installed
        version = installed("openpiv_rust")
    print(json.dumps({"seconds": best, "version": version, "vectors": int(u.size)}))


if __name__ == "__main__":
    main()
