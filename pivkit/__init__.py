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

    from ._analysis import analyze
    from ._ensemble import analyze_ensemble
    from ._field import VectorField
    from ._settings import AnalysisSettings
    from ._sources import frame_pairs

__all__ = ["analyze", "analyze_ensemble", "AnalysisSettings", "VectorField", "frame_pairs",
           "__version__"]

# One version for the project, from the build files, through the compiled module.
_HOMES = {"analyze": "pivkit._analysis", "analyze_ensemble": "pivkit._ensemble",
          "AnalysisSettings": "pivkit._settings", "VectorField": "pivkit._field",
          "frame_pairs": "pivkit._sources", "__version__": "patchscan"}


# The documented submodules, importable as attributes (pivkit.stats) as well.
_SUBMODULES = ("export", "preprocess", "report", "sampling", "stats", "uncertainty", "units")


def __getattr__(name):
    if name in _SUBMODULES:
        value = importlib.import_module("pivkit." + name)
        globals()[name] = value
        return value
    if name not in _HOMES:
        raise AttributeError("module 'pivkit' has no attribute %r" % name)
    value = getattr(importlib.import_module(_HOMES[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__) | set(_SUBMODULES))
