"""The PIV peers as the benchmarks compare with them, fields in image coordinates (v down)
at window centres in pixel-centre coordinates (where OpenPIV 0.27's vectors sit, measured
with bench_families.py --check-positions).

OpenPIV's multi-pass (windef): windows 32, 32, 32, overlap 16, symmetric deformation,
Gaussian peak fit. OpenPIV's one pass (extended_search_area_piv): windows 32 over search
areas 64 (+-16 px), step 16. openpiv-rust's one pass: windows 32, overlap 16, circular
FFT correlation, run in its own venv (bench/.venv-openpiv-rust) by
bench/openpiv_rust_peer.py.
"""

import json
import os
import subprocess
import tempfile
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RUST_VENV = HERE / ".venv-openpiv-rust"
# Thread pools the peers may start behind their calls: one each, for one-core figures.
ONE_THREAD = {name: "1" for name in ("RAYON_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                                     "MKL_NUM_THREADS")}


def windef_passes(sizes):
    """OpenPIV's multi-pass with one window side per pass, every pass at overlap 16 (step 16),
    symmetric deformation, Gaussian fit, its default validation and replacement; the solid
    handed over as its static mask."""
    def run(a, b, mask=None):
        from openpiv import windef
        settings = windef.PIVSettings()
        settings.windowsizes = tuple(sizes)
        settings.overlap = tuple(size - 16 for size in sizes)
        settings.num_iterations = len(sizes)
        settings.deformation_method = "symmetric"
        settings.subpixel_method = "gaussian"
        settings.show_plot = False
        settings.save_plot = False
        if mask is not None:
            settings.static_mask = np.asarray(mask, bool)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            x, y, u, v, _ = windef.simple_multipass(a.astype(np.float64), b.astype(np.float64), settings)
        u, v = (np.ma.filled(np.ma.asarray(t, np.float64), np.nan) for t in (u, v))
        # OpenPIV 0.27's windef positions are pixel-centre ones already: measured on linear
        # fields u = 2 +- 0.03 (y - 256) (the sign flip parts a position offset from a bias),
        # x - 0.5 and y - 0.5 would sit 0.5 px off.
        return x, y[::-1], u, -v
    return run


def openpiv_windef(a, b):
    """OpenPIV's multi-pass of windows 32, 32, 32 (windef_passes), no mask."""
    return windef_passes((32, 32, 32))(a, b)


def openpiv_one_pass(a, b):
    from openpiv import pyprocess
    u, v, _ = pyprocess.extended_search_area_piv(a.astype(np.int32), b.astype(np.int32),
                                                 window_size=32, overlap=48, search_area_size=64,
                                                 sig2noise_method="peak2peak")
    x, y = pyprocess.get_coordinates(a.shape, search_area_size=64, overlap=48)
    # extended_search_area_piv alone keeps image coordinates: rows down, v positive down. Its
    # vectors sit at get_coordinates' x + 0.5, y (pixel-centre coordinates), measured on
    # linear fields u = 2 +- 0.03 (y - 256), v = 1 +- 0.03 (x - 256).
    return x + 0.5, y, u, v


def one_pass_peer(a, b, mask=None):
    """extended_search_area_piv as a peer of the flow families (no mask: the function takes none)."""
    return openpiv_one_pass(a, b)


def version():
    from importlib.metadata import version as installed
    return "openpiv " + installed("openpiv")


# The configurations bench/peer_runner.py runs by name.
CONFIGS = {
    "windef 32,32,32": windef_passes((32, 32, 32)),
    "windef 64,32,32": windef_passes((64, 32, 32)),
    "extended_search_area_piv": one_pass_peer,
}


def openpiv_rust_python():
    """The openpiv-rust venv's interpreter, made by scripts/peer_venvs.sh if missing; None
    (with the reason printed) where it cannot be had."""
    python = RUST_VENV / "bin" / "python"
    if not python.exists():
        made = subprocess.run(["bash", str(HERE.parent / "scripts" / "peer_venvs.sh"), "openpiv-rust"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if made.returncode != 0:
            print("(openpiv-rust: scripts/peer_venvs.sh openpiv-rust failed: %s)"
                  % made.stdout.strip().splitlines()[-1:])
            return None
    return python


def openpiv_rust_one_pass(a, b, repeats, cores=None):
    """(best seconds, (x, y, u, v)) of openpiv-rust's one pass on a and b, in a subprocess
    of its venv on `cores` (a set; by default this process's), its thread pools at one
    thread. Raises RuntimeError where the venv or the run fails."""
    python = openpiv_rust_python()
    if python is None:
        raise RuntimeError("no openpiv-rust venv (bash scripts/peer_venvs.sh openpiv-rust)")
    with tempfile.TemporaryDirectory(prefix="bench_openpiv_rust_") as folder:
        paths = [os.path.join(folder, name) for name in ("a.npy", "b.npy", "out.npz")]
        np.save(paths[0], a)
        np.save(paths[1], b)
        command = [str(python), str(HERE / "openpiv_rust_peer.py"), *paths, "--repeats", str(repeats)]
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, **ONE_THREAD),
                             preexec_fn=None if cores is None else (lambda: os.sched_setaffinity(0, cores)))
        if run.returncode != 0:
            raise RuntimeError("openpiv_rust_peer failed: %s" % run.stderr.strip()[-500:])
        report = json.loads(run.stdout.strip().splitlines()[-1])
        with np.load(paths[2]) as out:
            field = tuple(out[name] for name in ("x", "y", "u", "v"))
    return report["seconds"], field
