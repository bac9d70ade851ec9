"""fluidimage (PyPI) as a peer of bench/bench_families.py, run in bench/.venv-fluidimage by
bench/peer_runner.py.

WorkPIV.calcul_from_arrays on the pair, its defaults otherwise (FFT correlation, 2-D
Gaussian sub-pixel fit, its fix of wrong vectors) but without the thin-plate-spline
smoothing of the last pass (2.5 s a pair at 512x512, 35x the rest): a 64 px first window, two passes (zoom 2: 64 then 32), overlap 0.5 (step 16
at the last pass). The final vectors (deltaxs_final, deltays_final at ixvecs_final,
iyvecs_final) are the ones scored, at those positions less 0.5 px: fluidimage counts
positions from the top-left pixel's corner. No mask: its masks are crops only.
"""

import numpy as np


def fluidimage(first_window, passes):
    def run(a, b, mask=None):
        from fluidimage.works.piv import WorkPIV
        params = WorkPIV.create_default_params()
        params.piv0.shape_crop_im0 = first_window
        params.piv0.grid.overlap = 0.5
        params.multipass.number = passes
        params.multipass.coeff_zoom = 2 if passes > 1 and first_window > 32 else 1
        params.multipass.use_tps = False     # its default (thin-plate splines, last pass) takes 2.5 s a pair
        work = WorkPIV(params=params)
        result = work.calcul_from_arrays(a.astype(np.float32), b.astype(np.float32))
        last = result.passes[-1]
        x = np.asarray(last.ixvecs_final, np.float64) - 0.5
        y = np.asarray(last.iyvecs_final, np.float64) - 0.5
        return x, y, np.asarray(last.deltaxs_final, np.float64), np.asarray(last.deltays_final, np.float64)
    return run


def version():
    from importlib.metadata import version as installed
    return "fluidimage " + installed("fluidimage")


CONFIGS = {"fluidimage 64,32": fluidimage(64, 2), "fluidimage 32,32,32": fluidimage(32, 3)}
