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


def read_csv(path):
    """(columns, units) of a CSV pivkit writes, read with the csv module: each column by its
    name as a float array, and the unit its header gives in brackets ('' for none)."""
    import csv

    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    names, units = [], {}
    for heading in rows[0]:
        name, _, unit = heading.partition(" [")
        names.append(name)
        units[name] = unit[:-1] if unit.endswith("]") else ""
    values = np.array([[float(value) for value in row] for row in rows[1:]]).reshape(-1, len(names))
    return {name: values[:, k] for k, name in enumerate(names)}, units
