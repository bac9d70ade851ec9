"""Small synthetic inputs shared by the pivkit tests."""

import numpy as np


def uniform(du, dv):
    return lambda x, y: (np.full_like(np.asarray(x, float), du), np.full_like(np.asarray(y, float), dv))
