# Type stubs for the compiled patchscan module.
from typing import Dict, Optional, Tuple, TypedDict, Union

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

def sad_batch(
    frame_a: _Samples,
    frame_b: _Samples,
    window_corners: npt.ArrayLike,
    region_corners: npt.ArrayLike,
    window_shape: Tuple[int, int],
    region_shape: Tuple[int, int],
    *,
    threads: Optional[int] = None,
    out: Optional[npt.NDArray[np.float64]] = None,
) -> npt.NDArray[np.float64]: ...
def ssd_batch(
    frame_a: _Samples,
    frame_b: _Samples,
    window_corners: npt.ArrayLike,
    region_corners: npt.ArrayLike,
    window_shape: Tuple[int, int],
    region_shape: Tuple[int, int],
    *,
    threads: Optional[int] = None,
    out: Optional[npt.NDArray[np.float64]] = None,
) -> npt.NDArray[np.float64]: ...

class _KernelEntry(TypedDict):
    variant: str
    computes: str
    why: str
    variants: Tuple[str, ...]

class _KernelInfo(TypedDict):
    instruction_sets: Tuple[str, ...]
    kernels: Dict[Tuple[str, str], _KernelEntry]

def kernel_info() -> _KernelInfo: ...
