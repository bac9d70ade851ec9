"""OpenPIV's multi-pass, set up as the benchmarks compare with it: windows 32, 32, 32,
overlap 16, symmetric deformation, Gaussian peak fit; fields in image coordinates."""

import warnings

import numpy as np


def openpiv_windef(a, b):
    from openpiv import windef
    settings = windef.PIVSettings()
    settings.windowsizes = (32, 32, 32)
    settings.overlap = (16, 16, 16)
    settings.num_iterations = 3
    settings.deformation_method = "symmetric"
    settings.subpixel_method = "gaussian"
    settings.show_plot = False
    settings.save_plot = False
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x, y, u, v, _ = windef.simple_multipass(a.astype(np.float64), b.astype(np.float64), settings)
    return x - 0.5, y[::-1] - 0.5, u, -v     # physical coordinates: y flipped, v upwards
