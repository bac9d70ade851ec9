"""pivkit: particle image velocimetry on exact SSD/SAD block matching.

analyze() turns one frame pair into a VectorField (multi-pass with window
deformation, sub-pixel fits, validation, masks), analyze_ensemble() many pairs
into one by summing their scores (ensemble correlation); frame_pairs() yields pairs
from movies, image files and folders; the `pivkit` command runs whole jobs
into a zarr store, in-process or on a Dask cluster.
"""

# One version for the project, from the build files, through the compiled module.
from patchscan import __version__

from .analysis import analyze
from .ensemble import analyze_ensemble
from .field import VectorField
from .sources import frame_pairs

__all__ = ["analyze", "analyze_ensemble", "VectorField", "frame_pairs", "__version__"]
