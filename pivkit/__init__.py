"""pivkit: particle image velocimetry on exact SSD/SAD block matching.

analyze() turns one frame pair into a VectorField (multi-pass with window
deformation, sub-pixel fits, validation, masks); frame_pairs() yields pairs
from movies, image files and folders; the `pivkit` command runs whole jobs
into a zarr store, in-process or on a Dask cluster.
"""

__version__ = "0.1.0"

from .analysis import analyze
from .field import VectorField
from .sources import frame_pairs

__all__ = ["analyze", "VectorField", "frame_pairs", "__version__"]
