"""Shared pieces of the pivkit tests: a stand-in while the installed reelview
lacks frames by number, and small synthetic inputs."""

import os
import sys

import numpy as np

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pivkit_standin")


def use_standins():
    """Loads the stand-ins here and hands them to child processes through PYTHONPATH."""
    if STANDIN not in sys.path:
        sys.path.insert(0, STANDIN)
        paths = [STANDIN] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join(paths)
    import sitecustomize  # noqa: F401  (the stand-ins, or whatever site file was there)
    if not hasattr(sitecustomize, "_FrameReader"):
        import importlib.util
        spec = importlib.util.spec_from_file_location("pivkit_standin",
                                                      os.path.join(STANDIN, "sitecustomize.py"))
        spec.loader.exec_module(importlib.util.module_from_spec(spec))


def uniform(du, dv):
    return lambda x, y: (np.full_like(np.asarray(x, float), du), np.full_like(np.asarray(y, float), dv))
