# Type stubs for the compiled patchscan module.
from typing import Union

import numpy as np
import numpy.typing as npt

__version__: str

# The four element types the kernels take; both arrays must share one.
_Samples = Union[
    npt.NDArray[np.uint8],
    npt.NDArray[np.uint16],
    npt.NDArray[np.int32],
    npt.NDArray[np.float64],
]

def sad_correlation(window: _Samples, region: _Samples, /) -> npt.NDArray[np.float64]: ...
def ssd_correlation(window: _Samples, region: _Samples, /) -> npt.NDArray[np.float64]: ...
