"""The finished pairs of a store written to the formats PIV users open: ``pivkit export``.

``export(out, format)`` reads OUT/vectors.zarr in blocks of pairs straight from its chunk
files, each pair checked against its digest (a damaged one ends the export with one line
naming every damaged pair: ``pivkit run --resume`` redoes them), and writes:

========  =================  ==========================================================
format    default output     what it is
========  =================  ==========================================================
netcdf    OUT/vectors.nc     through xarray (netCDF4, else h5netcdf, else SciPy's NetCDF
                             3): the store's variables and attributes as they are, flags
                             as int8 with CF flag_values / flag_meanings (bool in xarray)
vtk       OUT/vectors_vtk/   one VTK XML unstructured grid per pair (pair_NNNNNN.vtu,
                             through meshio: points at the window centres, z = 0, quads
                             between them) and vectors.pvd, the time series ParaView opens
hdf5      OUT/vectors.h5     through h5py: a dataset per variable over (pair, y, x),
                             one chunk per pair, the coordinates as dimension scales
tecplot   OUT/vectors.dat    Tecplot ASCII, point format: one zone per pair, I along x,
                             J along y, variables in TECPLOT_VARIABLES' order
mat       OUT/vectors.mat    MATLAB 5 through scipy.io.savemat: each field an array of
                             (y, x, pair), x, y and the per-pair numbers as vectors
csv       OUT/vectors.csv    the CSV of ``pivkit run --csv``: a line per vector
========  =================  ==========================================================

Every format holds u, v, x, y in the store's units (m s-1 and m when calibrated, else
px per pair and px, as their units say), u_px, v_px beside them (but the CSV), the
flags valid, replaced, masked and no_signal (0 or 1), peak_ratio and the
uncertainties; NaN wherever nothing was measured (masked, no-signal) or no
uncertainty was estimated. Only finished pairs are written; their numbers, frames
and (movies) times go with them.

One export at a time writes an output (a lock on the hidden file .NAME.lock beside it). The output
is written under a hidden name beside it and renamed into place when complete: an
export stopped at any moment leaves no output or the whole one, never part of one.
An existing output is refused unless `overwrite`.
"""

import os
import re
import shutil
import tempfile
import uuid

import numpy as np

from ._errors import InputError
from ._extras import require
from ._storelock import OutputInUse, OutputLock, exchange

FORMATS = ("netcdf", "vtk", "hdf5", "tecplot", "mat", "csv")
DEFAULT_NAMES = {"netcdf": "vectors.nc", "vtk": "vectors_vtk", "hdf5": "vectors.h5",
                 "tecplot": "vectors.dat", "mat": "vectors.mat", "csv": "vectors.csv"}
# The per-vector variables every format but the CSV holds, in this order.
FIELDS = ("u", "v", "u_px", "v_px", "valid", "replaced", "masked", "no_signal", "peak_ratio",
          "u_uncertainty", "v_uncertainty", "u_uncertainty_px", "v_uncertainty_px")
FLAGS = ("valid", "replaced", "masked", "no_signal")
TECPLOT_VARIABLES = ("x", "y") + FIELDS
NETCDF_ENGINES = ("netcdf4", "h5netcdf", "scipy")
MAT_MOST = (1 << 31) - 1    # bytes of one MATLAB 5 variable
_LEFTOVER = re.compile(r"^\.(?P<name>.+)\.[0-9a-f]{32}\.partial$")


def export(out, format, path=None, *, overwrite=False, quiet=True, engine=None):
    """Write the finished pairs of a store in another format (see the module's notes).

    Parameters
    ----------
    out : str or os.PathLike
        The output folder of ``pivkit run`` (or its vectors.zarr).
    format : str
        One of FORMATS: netcdf, vtk, hdf5, tecplot, mat, csv.
    path : str or os.PathLike, optional
        The file (for vtk: the folder) to write; by default DEFAULT_NAMES[format] in OUT.
    overwrite : bool, optional
        Replace an existing output (by default it is refused).
    quiet : bool, optional
        No progress bar.
    engine : str, optional
        NetCDF only: xarray's engine, one of NETCDF_ENGINES (by default the first installed).

    Returns
    -------
    str
        The path written.

    Raises
    ------
    pivkit._errors.InputError
        One line naming what is wrong: an unknown format, OUT not a pivkit store or
        without finished pairs, damaged pairs, an output that exists or cannot be
        written there, another export writing it.
    """
    from ._chunks import StoreReader

    if format not in FORMATS:
        raise InputError("unknown export format %r (one of %s)" % (format, ", ".join(FORMATS)))
    if engine is not None and (format != "netcdf" or engine not in NETCDF_ENGINES):
        raise InputError("engine %r: only for netcdf, one of %s" % (engine, ", ".join(NETCDF_ENGINES)))
    writer = _WRITERS[format]
    modules = {"vtk": ("meshio", "VTK"), "hdf5": ("h5py", "HDF5"), "mat": ("scipy.io", "MATLAB")}
    if format in modules:
        require(modules[format][0], "export", "pivkit export --format %s" % format)
    reader = StoreReader(out)
    target = os.path.abspath(os.fspath(path) if path is not None
                             else os.path.join(os.path.dirname(reader.path), DEFAULT_NAMES[format]))
    store = os.path.realpath(reader.path)
    if os.path.realpath(target) == store or os.path.realpath(target).startswith(store + os.sep):
        raise InputError("%s: inside the store %s: give an --output outside it" % (target, reader.path))
    folder = _checked_target(target, overwrite, format == "vtk")
    lock = _lock(target)
    try:
        _remove_leftovers(folder, os.path.basename(target))
        partial = os.path.join(folder, ".%s.%s.partial" % (os.path.basename(target), uuid.uuid4().hex))
        try:
            options = {"engine": engine} if format == "netcdf" else {}
            writer(reader, partial, quiet, **options)
            _swap_in(partial, target, overwrite, format == "vtk")
        except OSError as error:
            raise InputError("%s: cannot be written (%s)" % (target, error.strerror or error))
        finally:
            _remove(partial)
    finally:
        lock.release()
    return target


# -- the output and its swap ---------------------------------------------------------
def _checked_target(target, overwrite, folder_kind):
    """The folder the output goes in; InputError when it cannot be written there."""
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise InputError("%s: no such folder" % folder)
    if os.path.lexists(target):
        kind_ok = (os.path.isdir(target) if folder_kind else os.path.isfile(target)) \
            and not os.path.islink(target)
        if not overwrite:
            raise InputError("%s exists: add --overwrite to replace it, or give another --output" % target)
        if not kind_ok:
            raise InputError("%s exists and is not a %s: it is never replaced"
                             % (target, "folder" if folder_kind else "regular file"))
    try:        # a file made and removed: what cannot be written there is told before any work
        probe, name = tempfile.mkstemp(prefix=".%s." % os.path.basename(target), suffix=".probe", dir=folder)
        os.close(probe)
        os.remove(name)
    except OSError as error:
        raise InputError("%s: cannot be written (%s)" % (target, error.strerror or error))
    return folder


def _lock(target):
    """The output's lock: the hidden file .NAME.lock beside it (never deleted)."""
    folder, name = os.path.split(target)
    try:
        return OutputLock(os.path.join(folder, "." + name)).acquire("export")
    except OutputInUse:
        raise InputError("%s is being written by another pivkit export: wait for it to end" % target)


def _remove_leftovers(folder, name):
    """Hidden outputs of `name` left by exports that were killed (only under the output's lock)."""
    for entry in os.listdir(folder):
        match = _LEFTOVER.match(entry)
        if match and match.group("name") == name:
            _remove(os.path.join(folder, entry))


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def _swap_in(partial, target, overwrite, folder_kind):
    """Puts the finished output at `target` in one step (an existing one only with overwrite)."""
    if not folder_kind:
        if overwrite:
            os.replace(partial, target)
            return
        try:
            os.link(partial, target)        # never over a file that appeared meanwhile
        except FileExistsError:
            raise InputError("%s exists: add --overwrite to replace it, or give another --output" % target)
        os.remove(partial)
        return
    if not os.path.lexists(target):
        os.rename(partial, target)
        return
    if exchange(partial, target):          # partial now holds the old output, removed by the caller
        return
    aside = partial + ".old"
    os.rename(target, aside)
    os.rename(partial, target)
    shutil.rmtree(aside, ignore_errors=True)


# -- the pairs -------------------------------------------------------------------------
def _pair_blocks(reader, names, quiet, label):
    """(start, block) of reader.blocks with a progress bar of pairs; flags as bool."""
    from ._outputs import progress_bar

    with progress_bar(len(reader.positions), "export %s" % label, quiet) as bar:
        for start, block in reader.blocks(names):
            for name in FLAGS:
                if name in block:
                    block[name] = block[name] != 0
            yield start, block
            bar.update(len(block[names[0]]))


def _variable_attrs(reader, name):
    """The stored attributes of a variable, without zarr's and xarray's own."""
    return {key: value for key, value in reader.attributes.get(name, {}).items()
            if key not in ("_ARRAY_DIMENSIONS", "dtype", "coordinates", "_FillValue")}


def _pair_coords(reader):
    """The per-pair coordinates of the finished pairs: {name: (values, attributes)}."""
    return {name: (values, _variable_attrs(reader, name)) for name, values in reader.coords.items()}


# -- NetCDF ------------------------------------------------------------------------------
def _netcdf_engine(engine):
    if engine is not None:
        require({"netcdf4": "netCDF4", "h5netcdf": "h5netcdf", "scipy": "scipy.io"}[engine], "test",
                "the %s engine" % engine)
        return engine
    for name, module in (("netcdf4", "netCDF4"), ("h5netcdf", "h5netcdf")):
        try:
            __import__(module)
            return name
        except ImportError:
            pass
    return "scipy"


def lazy_dataset(reader):
    """The finished pairs as an xarray Dataset of Dask arrays: a task per block of pairs read
    through `reader` (checked as it is read), the store's variables and attributes."""
    import dask
    import dask.array as da
    import xarray as xr

    size = reader.block_size()
    count, shape = len(reader.positions), (len(reader.y), len(reader.x))
    blocks = [(start, min(size, count - start)) for start in range(0, count, size)]
    # One task reads a block; each variable's part of it is taken from that task's result.
    read = [dask.delayed(reader.read_block)(start, length, FIELDS) for start, length in blocks]
    variables = {}
    for name in FIELDS:
        dtype = bool if name in FLAGS else reader.decoders[name].dtype
        parts = [da.from_delayed(dask.delayed(_taken)(block, name), (length,) + shape, dtype)
                 for block, (_, length) in zip(read, blocks)]
        variables[name] = (("pair", "y", "x"), da.concatenate(parts), _variable_attrs(reader, name))
    coords = {name: (("x",) if name.startswith("x") else ("y",), getattr(reader, name),
                     _variable_attrs(reader, name)) for name in ("x", "y", "x_px", "y_px")}
    coords.update({name: ("pair", values, attrs) for name, (values, attrs) in _pair_coords(reader).items()})
    stored = {key: value for key, value in _raw_attrs(reader).items()}
    return xr.Dataset(variables, coords=coords, attrs=stored)


def _taken(block, name):
    values = block[name]
    return values != 0 if name in FLAGS else values


def _raw_attrs(reader):
    """The store's attributes as stored (of NetCDF's types: pivkit._field.encoded_attributes)."""
    from ._field import encoded_attributes
    return encoded_attributes(reader.attrs)


def _write_netcdf(reader, partial, quiet, engine=None):
    import dask

    from .stats import _progress

    dataset = lazy_dataset(reader)
    engine = _netcdf_engine(engine)
    # Two blocks at a time: each block's pairs are read by threads of their own.
    with dask.config.set(scheduler="threads", num_workers=2), _progress(quiet):
        dataset.to_netcdf(partial, engine=engine,
                          format="NETCDF3_64BIT" if engine == "scipy" else "NETCDF4")


# -- VTK ---------------------------------------------------------------------------------
def _grid_cells(ny, nx):
    """Quads between neighbouring window centres (points in row order), or vertices for a
    grid of one row or column."""
    index = np.arange(ny * nx).reshape(ny, nx)
    if ny < 2 or nx < 2:
        return [("vertex", index.reshape(-1, 1))]
    quads = np.stack([index[:-1, :-1], index[:-1, 1:], index[1:, 1:], index[1:, :-1]], axis=-1)
    return [("quad", quads.reshape(-1, 4))]


def _write_vtk(reader, partial, quiet):
    import meshio

    os.mkdir(partial)
    x, y = np.meshgrid(reader.x, reader.y)
    points = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1)
    cells = _grid_cells(len(reader.y), len(reader.x))
    numbers, times = reader.coords["pair"], reader.coords.get("time")
    entries = []
    for start, block in _pair_blocks(reader, FIELDS, quiet, "vtk"):
        for k in range(len(block["u"])):
            data = {name: (block[name][k].astype(np.int8) if name in FLAGS else block[name][k]).ravel()
                    for name in FIELDS}
            data["velocity"] = np.stack([data["u"], data["v"], np.zeros(x.size)], axis=1)
            name = "pair_%06d.vtu" % numbers[start + k]
            meshio.write_points_cells(os.path.join(partial, name), points, cells, point_data=data,
                                      file_format="vtu")
            entries.append((times[start + k] if times is not None else numbers[start + k], name))
    with open(os.path.join(partial, "vectors.pvd"), "w") as collection:
        collection.write('<?xml version="1.0"?>\n<VTKFile type="Collection" version="0.1">\n'
                         '  <Collection>\n')
        for step, name in entries:
            collection.write('    <DataSet timestep="%.17g" part="0" file="%s"/>\n' % (step, name))
        collection.write("  </Collection>\n</VTKFile>\n")


# -- HDF5 --------------------------------------------------------------------------------
def _write_hdf5(reader, partial, quiet):
    import h5py

    count, ny, nx = len(reader.positions), len(reader.y), len(reader.x)
    with h5py.File(partial, "w-") as handle:
        for key, value in _raw_attrs(reader).items():
            handle.attrs[key] = value
        scales = {}
        for name in ("x", "y", "x_px", "y_px"):
            scales[name] = handle.create_dataset(name, data=getattr(reader, name))
        for name, (values, attrs) in _pair_coords(reader).items():
            scales[name] = handle.create_dataset(name, data=values)
        for name, dataset in scales.items():
            dataset.attrs.update(_variable_attrs(reader, name))
            if name in ("x", "y", "pair"):
                dataset.make_scale(name)
        arrays = {}
        for name in FIELDS:
            dtype = np.int8 if name in FLAGS else np.float64
            arrays[name] = handle.create_dataset(
                name, (count, ny, nx), dtype, chunks=(1, ny, nx), compression="gzip", compression_opts=1,
                shuffle=True, fillvalue=0 if name in FLAGS else np.nan)
            arrays[name].attrs.update(_variable_attrs(reader, name))
            for axis, scale in enumerate(("pair", "y", "x")):
                arrays[name].dims[axis].attach_scale(scales[scale])
        for start, block in _pair_blocks(reader, FIELDS, quiet, "hdf5"):
            stop = start + len(block["u"])
            for name in FIELDS:
                arrays[name][start:stop] = block[name]


# -- Tecplot -----------------------------------------------------------------------------
def tecplot_names(reader):
    """The Tecplot variable names: TECPLOT_VARIABLES with their units in brackets."""
    return ["%s [%s]" % (name, reader.units(name)) if reader.units(name) != "1" else name
            for name in TECPLOT_VARIABLES]


def _write_tecplot(reader, partial, quiet):
    from ._field import csv_text

    x, y = (axis.ravel() for axis in np.meshgrid(reader.x, reader.y))
    numbers, times = reader.coords["pair"], reader.coords.get("time")
    formats = ["%.9g"] * 4 + ["%.9g"] * 2 + ["%d"] * 4 + ["%.6g"] * 5
    with open(partial, "w") as handle:
        handle.write('TITLE = "pivkit vectors of %s"\n' % re.sub(r'[\x00-\x1f\x7f"]', "?", reader.path))
        handle.write("VARIABLES = %s\n" % ", ".join('"%s"' % name for name in tecplot_names(reader)))
        for start, block in _pair_blocks(reader, FIELDS, quiet, "tecplot"):
            for k in range(len(block["u"])):
                when = times[start + k] if times is not None else numbers[start + k]
                handle.write('ZONE T="pair %d", I=%d, J=%d, F=POINT, STRANDID=1, SOLUTIONTIME=%.9g\n'
                             % (numbers[start + k], len(reader.x), len(reader.y), when))
                table = np.stack([x, y] + [block[name][k].ravel().astype(np.float64) for name in FIELDS],
                                 axis=1)
                handle.write(csv_text(table, formats, separator=" "))


# -- MATLAB ------------------------------------------------------------------------------
def _write_mat(reader, partial, quiet):
    import scipy.io

    count, ny, nx = len(reader.positions), len(reader.y), len(reader.x)
    largest = count * ny * nx * 8
    if largest > MAT_MOST:
        raise InputError("%s: %d pairs of %d x %d vectors are %.1f GB a variable, more than a MATLAB 5 "
                         "file holds (2 GB): export --format hdf5 (MATLAB reads it with h5read)"
                         % (reader.path, count, ny, nx, largest / 1e9))
    arrays = {name: np.empty((ny, nx, count), np.uint8 if name in FLAGS else np.float64) for name in FIELDS}
    for start, block in _pair_blocks(reader, FIELDS, quiet, "mat"):
        stop = start + len(block["u"])
        for name in FIELDS:
            arrays[name][:, :, start:stop] = np.moveaxis(block[name], 0, -1)
    contents = dict(arrays, x=reader.x, y=reader.y, x_px=reader.x_px, y_px=reader.y_px)
    contents.update({name: np.asarray(values, np.float64) for name, values in reader.coords.items()})
    contents["units"] = {name: reader.units(name) for name in ("x", "y", "x_px", "y_px") + FIELDS}
    contents["attributes"] = {key: value for key, value in _raw_attrs(reader).items()
                              if re.match(r"^[A-Za-z][A-Za-z0-9_]*$", key)}
    with open(partial, "xb") as handle:
        scipy.io.savemat(handle, contents, do_compression=True, oned_as="row")


def _write_csv(reader, partial, quiet):
    from ._outputs import _write_csv_blocks
    _write_csv_blocks(reader, partial, quiet)


_WRITERS = {"netcdf": _write_netcdf, "vtk": _write_vtk, "hdf5": _write_hdf5, "tecplot": _write_tecplot,
            "mat": _write_mat, "csv": _write_csv}
