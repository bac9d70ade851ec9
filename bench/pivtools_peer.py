"""PIVTOOLs (PyPI pivtools 0.7.0, Python >= 3.12) as a peer of bench/bench_families.py, run in
bench/.venv-pivtools by bench/peer_runner.py.

PIVTOOLs has no in-memory API of its own; its CLI pipeline builds a Config from a YAML file
and hands batches of pairs (N, 2, H, W float32) to InstantaneousCorrelatorCPU. That is what
runs here, with its defaults (Gaussian window weighting, six-parameter Gaussian peak fit,
5x5 normalised median test, biharmonic infilling after the last pass), 50 % overlap (step
16 at the 32 px last pass), one thread, and the warp it is given (cubic by default, or
Lanczos-3). The solid goes in as its per-pass vector masks (windows more than half solid).
Its window centres (win_ctrs_x/y) are 0-based pixel centres already.
"""

import functools
import logging
import os
import tempfile

import numpy as np

logging.disable(logging.WARNING)


@functools.lru_cache(maxsize=None)
def base_config_path():
    from pivtools_cli.cli import create_default_config
    folder = tempfile.mkdtemp(prefix="bench_pivtools_")
    path = os.path.join(folder, "config.yaml")
    create_default_config(path)
    return path


def make_config(shape, sizes, warp):
    from pivtools_core.config import Config
    config = Config(base_config_path())
    config._detected_image_shape = tuple(shape)
    piv = config.data["instantaneous_piv"]
    piv["window_size"] = [[s, s] for s in sizes]
    piv["overlap"] = [50] * len(sizes)
    piv["runs"] = [len(sizes)]
    piv["image_warp_interpolation"] = warp
    piv["peak_fit_impl"] = piv.get("peak_fit_impl", "batch")
    config.data["processing"]["omp_threads"] = 1
    return config


@functools.lru_cache(maxsize=8)
def correlator(shape, sizes, warp):
    from pivtools_cli.piv.piv_backend.cpu_instantaneous import InstantaneousCorrelatorCPU
    config = make_config(shape, sizes, warp)
    return config, InstantaneousCorrelatorCPU(config)


def pivtools(sizes, warp="cubic"):
    def run(a, b, mask=None):
        config, engine = correlator(a.shape, tuple(sizes), warp)
        images = np.stack([a, b]).astype(np.float32)[None]
        vector_masks = None
        if mask is not None:
            from pivtools_core.image_handling.load_images import compute_vector_mask
            vector_masks = compute_vector_mask(np.asarray(mask, bool), config, ensemble=False)
        result = engine.correlate_batch(images, config, vector_masks)
        last = result[0] if isinstance(result, (list, tuple)) else result
        last = last.passes[-1] if hasattr(last, "passes") else last
        u = np.array(last.ux_mat, np.float64)
        v = np.array(last.uy_mat, np.float64)
        nan_mask = getattr(last, "nan_mask", None)
        if nan_mask is not None:
            bad = np.asarray(nan_mask, bool)
            u[bad] = np.nan
            v[bad] = np.nan
        xs = np.asarray(last.win_ctrs_x, np.float64)
        ys = np.asarray(last.win_ctrs_y, np.float64)
        x, y = (xs, ys) if xs.ndim == 2 else np.meshgrid(xs, ys)
        return x, y, u, v
    return run


def version():
    from importlib.metadata import version as installed
    return "pivtools " + installed("pivtools")


CONFIGS = {
    "PIVTOOLs 32,32,32": pivtools((32, 32, 32)),
    "PIVTOOLs 64,32,32": pivtools((64, 32, 32)),
    "PIVTOOLs 64,32,32 Lanczos": pivtools((64, 32, 32), "lanczos"),
    "PIVTOOLs 128,64,32": pivtools((128, 64, 32)),
}
