"""dpivsoft (PyPI) as a peer of bench/bench_families.py, run in bench/.venv-dpivsoft by
bench/peer_runner.py.

Its CPU pipeline (dpivsoft.DPIV.processing): a first FFT pass of 64 px boxes, then 32 px
boxes iterated with window deformation, its normalised median test; the boxes spread over
the frame at about 16 px steps (dpivsoft places a given number of boxes, not a step). Its
mask is 1 in the flow, and it wants every flow pixel above 0 (its own loader adds 1).
Positions: its x_2, y_2 as they are (pixel-centre coordinates), measured on linear fields
u = 2 +- 0.03 (y - 256), v = 1 +- 0.03 (x - 256).
"""

import numpy as np


def boxes(extent, first, second, step=16):
    margin = 1.5 * max(first, second)
    return (int(round((extent - first - 2) / step)) + 1,
            int(round((extent - margin - 6) / step)) + 1)


def dpivsoft(first=64, second=32):
    def run(a, b, mask=None):
        from dpivsoft import DPIV
        from dpivsoft.Classes import Parameters
        rows, cols = a.shape
        nx1, nx2 = boxes(cols, first, second)
        ny1, ny2 = boxes(rows, first, second)
        settings = dict(Parameters.defaults())
        settings.update(box_size_1_x=first, box_size_1_y=first, no_boxes_1_x=nx1, no_boxes_1_y=ny1,
                        window_1_x=first, window_1_y=first, box_size_2_x=second, box_size_2_y=second,
                        no_boxes_2_x=nx2, no_boxes_2_y=ny2, window_2_x=second, window_2_y=second,
                        mask=False)
        Parameters.setParameters(settings)
        # Its settings take a mask only as a file path; the array goes in directly.
        Parameters.Data.mask = None if mask is None else (~np.asarray(mask, bool)).astype(np.float32)
        Parameters.mask = mask is not None
        img_a = a.astype(np.float32) + 1.0
        img_b = b.astype(np.float32) + 1.0
        x, y, u, v, _ = DPIV.processing(img_a, img_b)
        return np.asarray(x, np.float64), np.asarray(y, np.float64), u, v
    return run


def version():
    from importlib.metadata import version as installed
    return "dpivsoft " + installed("dpivsoft")


CONFIGS = {"dpivsoft 64,32": dpivsoft()}
