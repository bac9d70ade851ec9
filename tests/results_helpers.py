"""A small store in the layout of pivkit run, with known random contents, for the results tests."""

import numpy as np
import xarray as xr

from pivkit import _store, stats, units


def make_store(out, pairs=7, shape=(5, 6), uncertainty=False, seed=3, unfinished=(4,), sealed=True,
               dark=(), rate=None, attrs=None):
    """OUT/vectors.zarr of random vectors: some replaced, a masked column, pairs `unfinished` not done;
    with each pair's digest as pivkit run writes it (none if not `sealed`, as older pivkits wrote).
    `dark`: (row, column) of windows with no signal in every pair; `rate`: frames per second of
    a movie (a time coordinate); `attrs`: more store attributes.

    Returns the Dataset written (the unfinished pairs hold huge values that
    must never reach a result).
    """
    rng = np.random.default_rng(seed)
    ny, nx = shape
    x = 15.5 + 16.0 * np.arange(nx)
    y = 15.5 + 16.0 * np.arange(ny)
    u = rng.normal(1.0, 0.4, (pairs, ny, nx))
    v = rng.normal(-0.5, 0.3, (pairs, ny, nx)) + 0.02 * x        # a gradient along x
    replaced = rng.random((pairs, ny, nx)) < 0.15
    masked = np.zeros((pairs, ny, nx), bool)
    masked[:, :, -1] = True
    no_signal = np.zeros((pairs, ny, nx), bool)
    for row, column in dark:
        no_signal[:, row, column] = True
    valid = ~replaced & ~masked & ~no_signal
    replaced &= ~masked & ~no_signal
    u[masked | no_signal] = v[masked | no_signal] = np.nan
    done = np.ones(pairs, bool)
    done[list(unfinished)] = False
    u[~done] = v[~done] = 1e6
    data = {"u": (("pair", "y", "x"), u), "v": (("pair", "y", "x"), v),
            "valid": (("pair", "y", "x"), valid), "replaced": (("pair", "y", "x"), replaced),
            "masked": (("pair", "y", "x"), masked), "no_signal": (("pair", "y", "x"), no_signal),
            "peak_ratio": (("pair", "y", "x"), rng.uniform(1, 5, u.shape)),
            "done": (("pair",), done)}
    if uncertainty:
        data["u_uncertainty"] = (("pair", "y", "x"), rng.uniform(0.02, 0.1, u.shape))
        data["v_uncertainty"] = (("pair", "y", "x"), rng.uniform(0.02, 0.1, u.shape))
    for name in [name for name in data if name in ("u", "v", "u_uncertainty", "v_uncertainty")]:
        data[name + "_px"] = data[name]         # no scale: the px variables are u, v themselves
    coords = {"pair": np.arange(pairs), "x": ("x", x, units.coordinate_attrs("x", False)),
              "y": ("y", y, units.coordinate_attrs("y", False)),
              "x_px": ("x", x, units.pixel_coordinate_attrs("x")),
              "y_px": ("y", y, units.pixel_coordinate_attrs("y")),
              "frame_a": ("pair", np.arange(pairs)), "frame_b": ("pair", np.arange(pairs) + 1)}
    if rate:
        coords["time"] = ("pair", np.arange(pairs) / rate, {"units": "s", "long_name": "time of frame A"})
    attrs = dict(window=[32, 32, 32], step=16, search=8, passes=3, method="ssd", subpixel="gauss",
                 validate=True, interpolation="cubic", pairing="consecutive",
                 pivkit_store=_store.STORE_FORMAT, source=str(out / "missing.mkv"), pivkit_version="0",
                 **(attrs or {}))
    if uncertainty:
        attrs["uncertainty"] = True         # as pivkit run --uncertainty records it
    if sealed:
        data["digest"] = (("pair", "digest_word"), np.zeros((pairs, 2), np.int32))
    dataset = units.describe_variables(xr.Dataset(data, coords=coords, attrs=attrs))
    out.mkdir(parents=True, exist_ok=True)
    fields = [name for name in dataset.data_vars if dataset[name].ndim == 3]
    encoding = {name: {"chunks": (1,) + dataset[name].shape[1:]}     # a chunk per pair, as run
                for name in fields + [name for name in ("digest", "done") if name in data]}
    dataset.to_zarr(out / "vectors.zarr", mode="w-", encoding=encoding, **stats._zarr_format())
    if sealed:
        seal(out / "vectors.zarr")
    return dataset.drop_vars("digest", errors="ignore")


def seal(store):
    """Writes each pair's digest of its chunks as they are on disk, as pivkit run does."""
    import zarr

    chunk_file = _store._chunk_files(str(store))
    group = zarr.open_group(str(store), mode="r+")
    count = group["done"].shape[0]
    group["digest"][:] = np.array([_store.digest_words(_store.pair_digest(
        [chunk_file(name, k) for name in chunk_file.fields])) for k in range(count)])
