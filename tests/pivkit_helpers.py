"""Small synthetic inputs shared by the pivkit tests."""

import numpy as np


def uniform(du, dv):
    return lambda x, y: (np.full_like(np.asarray(x, float), du), np.full_like(np.asarray(y, float), dv))


def read_store(out):
    """Every per-pair array of OUT/vectors.zarr by name, read with zarr alone."""
    import zarr

    group = zarr.open_group(str(out / "vectors.zarr"), mode="r")
    # Older xarray releases store bool variables as int8 marked dtype: bool.
    return {name: group[name][:].astype(bool) if group[name].attrs.get("dtype") == "bool"
            else group[name][:]
            for name in ("u", "v", "valid", "replaced", "peak_ratio", "digest", "failed", "done")}
