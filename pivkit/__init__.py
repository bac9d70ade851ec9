"""pivkit: particle image velocimetry on exact SSD/SAD block matching.

analyze() turns one frame pair into a VectorField (multi-pass with window
deformation, sub-pixel fits, validation, masks), analyze_ensemble() many pairs
into one by summing their scores (ensemble correlation); frame_pairs() yields pairs
from movies, image files and folders; the `pivkit` command runs whole jobs
into a zarr store, in-process or on a Dask cluster.
"""

# The names below are imported on first use, so that the pivkit command is
# listening for Ctrl-C (and answering --help) before NumPy, SciPy and OpenCV
# are loaded.
import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from patchscan import __version__

    from .analysis import analyze
    from .ensemble import analyze_ensemble
    from .field import VectorField
    from .settings import AnalysisSettings
    from .sources import frame_pairs

__all__ = ["analyze", "analyze_ensemble", "AnalysisSettings", "VectorField", "frame_pairs",
           "__version__"]

# One version for the project, from the build files, through the compiled module.
_HOMES = {"analyze": "pivkit.analysis", "analyze_ensemble": "pivkit.ensemble",
          "AnalysisSettings": "pivkit.settings", "VectorField": "pivkit.field",
          "frame_pairs": "pivkit.sources", "__version__": "patchscan"}


def __getattr__(name):
    if name not in _HOMES:
        raise AttributeError("module 'pivkit' has no attribute %r" % name)
    value = getattr(importlib.import_module(_HOMES[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
