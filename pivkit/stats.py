"""Statistics and derived fields over the finished pairs of a store, lazily with xarray and Dask.

Per point of the grid, over the N pairs whose vector there is used (valid;
replaced ones too with include_replaced; masked ones never):

- mean_u, mean_v; u_rms, v_rms = sqrt(sum(u'^2) / N), u' = u - mean_u;
  reynolds_stress = sum(u'v') / N; tke = (u_rms^2 + v_rms^2) / 2, the
  in-plane part of the turbulent kinetic energy; count = N;
- valid_share: the share of the finished pairs in which the vector was valid;
- vorticity dv/dx - du/dy, divergence du/dx + dv/dy, strain (du/dy +
  dv/dx) / 2, swirling strength and the Q-criterion (vortex_criteria) of each
  pair (over pair, y, x) and of the mean field (mean_vorticity, ...). Image
  axes: y points down, so a positive vorticity turns clockwise on the screen;
- uncertainties after Sciacchitano & Wieneke 2016: mean_u_uncertainty =
  u_rms / sqrt(N), u_rms_uncertainty = u_rms / sqrt(2 (N - 1)),
  reynolds_stress_uncertainty = u_rms v_rms sqrt((1 + rho^2) / (N - 1)),
  rho = reynolds_stress / (u_rms v_rms); mean_vorticity_uncertainty from the
  mean's uncertainty through the stencil. When the store holds per-vector
  u_uncertainty / v_uncertainty: u_uncertainty_rms (their RMS over the used
  pairs) and vorticity_uncertainty of each pair through the stencil.

The stencil (`gradient`) is NumPy's: second-order central differences
(f[i+1] - f[i-1]) / (x[i+1] - x[i-1]) inside the grid, first-order one-sided
differences on its edges; NaN where a neighbour is missing and along an axis
of a single point. An uncertainty U goes through it as
sqrt(U[i+1]^2 + U[i-1]^2) / (x[i+1] - x[i-1]) (neighbours' errors taken as
independent, an upper bound for overlapping windows) and sums in quadrature
over the two terms.

The store is read in blocks of pairs, one task a block. The means are
computed first, then the fluctuations against them, then the per-pair fields
are written block by block; where the fields read take at most HELD_BYTES
they are held in memory between the steps (the store is read once), else no
step holds more than a block of pairs.

Only pairs whose chunks match their digest are read (damaged ones are left out
with a warning naming them); a vector counts in N only where u and v are
finite. OUT/statistics.zarr is a link to a hidden version folder,
.statistics.ID.zarr, written whole and then swapped in by replacing the link:
a run stopped at any moment leaves the old statistics or the new ones, and the
next run removes what it left. One pivkit stats at a time writes them
(OUT/statistics.zarr.lock; another is refused at once). Each version holds the
digests of its entries (DIGESTS) and, in its attributes, which pairs it covers
(pairs_covered) and a key of them and their digests (vectors_key): readers
check both (read_statistics).
"""

import hashlib
import json
import os
import re
import shutil
import sys
import uuid

import numpy as np

from . import _store, units
from ._field import FLAGS, decoded_attributes, encoded_attributes
from ._store import READ, STORE, check_layout, missing_variables, read_attributes
from ._sources import InputError
from ._storelock import OutputLock, exchange

STATISTICS = "statistics.zarr"
NETCDF = "statistics.nc"
PLOT = "statistics.png"
PROFILES = "profiles"       # OUT/profiles.csv (and .png)
SPECTRA = "spectra"         # OUT/spectra.csv (and .png)
BLOCK_VALUES = 1 << 22      # values of one variable in a block of pairs (32 MB of float64)
HELD_BYTES = 1 << 30        # the statistics hold the fields they read in memory up to this
CHUNK_VALUES = 1 << 20      # values of a per-pair field in one chunk of statistics.zarr (8 MB)
DIGESTS = ".pivkit-digests"     # in a statistics version: {entry: digest} of its other entries
DERIVED = ("vorticity", "divergence", "strain", "swirling_strength", "q_criterion")
PER_PAIR_FIELDS = DERIVED + ("vorticity_uncertainty",)
# The hidden names of outputs being written, or left by a run that was killed.
_HIDDEN = re.compile(r"^\.(statistics|report)\.[0-9a-f]{32}\.(zarr|nc|png|link|html|csv)$")


def store_path(out):
    """OUT/vectors.zarr for an output folder, or the store itself; InputError if there is none."""
    out = os.fspath(out)
    if os.path.isdir(os.path.join(out, STORE)):
        return os.path.join(out, STORE)
    if os.path.basename(os.path.normpath(out)).endswith(".zarr") and os.path.isdir(out):
        return out
    raise InputError("%s: no %s here (pivkit run -o %s makes it)" % (out, STORE, out))


def open_vectors(out, block=None, positions=None):
    """The finished pairs of a store as a Dask-backed Dataset with native attributes.

    Blocks of pairs of about BLOCK_VALUES values per variable (or `block`
    pairs); `positions`: those of the pairs to take (checked_pairs gives
    them), by default all marked done. InputError when it is not a pivkit
    store or no pair is finished.
    """
    import xarray as xr

    path = store_path(out)
    try:
        # Opened without Dask, then chunked in blocks of pairs: one task reads a block's
        # chunks in one call (zarr reads them concurrently), not one task a pair's chunk.
        dataset = xr.open_zarr(path, chunks=None)
        dataset.attrs = read_attributes(dataset.attrs, path)
        check_layout(dataset.attrs, path)
        missing = missing_variables(dataset.variables, READ)
        if missing:
            raise InputError("%s: not a pivkit store (no %s)" % (path, ", ".join(missing)))
        # Given positions were chosen from `done` by the caller: its chunks are not read again.
        done = np.asarray(dataset["done"].values, bool) if positions is None else None
    except (OSError, KeyError, ValueError, TypeError, RuntimeError) as error:
        raise InputError("%s: not a pivkit store (%s)" % (path, _one_line(error)))
    positions = np.flatnonzero(done) if positions is None else np.asarray(positions, np.int64)
    if not len(positions):
        raise InputError("%s: no finished pairs" % path)
    if len(positions) != dataset.sizes["pair"]:
        dataset = dataset.isel(pair=positions)
    try:
        grid = max(1, dataset.sizes["y"] * dataset.sizes["x"])
        block = block or max(1, min(256, BLOCK_VALUES // grid))
        dataset = dataset.chunk({"pair": block, "y": -1, "x": -1})
    except (KeyError, ValueError) as error:
        raise InputError("%s: not a pivkit store (%s)" % (path, _one_line(error)))
    # Flags read as bool whatever their stored type (a store edited by hand may lose the
    # mark that makes xarray read its int8 as bool).
    return dataset.assign({name: dataset[name] != 0 for name in FLAGS
                           if name in dataset and dataset[name].dtype != bool})


def checked_pairs(out, warn):
    """(positions, key): the finished pairs of a store whose chunks match their digests, and a
    key of their numbers and digests (the vectors_key of statistics made from them).

    warn(line) hears of damaged pairs, which are left out, and of a store without digests
    (an older pivkit's), read unchecked; InputError if no finished pair is left."""
    path = store_path(out)
    open_vectors(path)      # the store's layout and variables first: they explain damage best
    done, damaged, digests = _store.finished_pairs(path)
    positions = np.flatnonzero(done)
    numbers = _pair_numbers(path, len(done))
    if damaged:
        told = ("%s of %s damaged (pairs %s): pivkit run --resume redoes them"
                % ("1 finished pair" if len(damaged) == 1 else "%d finished pairs" % len(damaged),
                   path, ranges(numbers[damaged])))
        told = told.replace(" damaged", " is damaged" if len(damaged) == 1 else " are damaged", 1)
        if not len(positions):
            raise InputError(told + "; no other pair is finished")
        warn(told + "; they are left out")
    if digests is None:
        warn("%s has no per-pair digests (made by an older pivkit): its pairs are read unchecked"
             % path)
        digests = np.zeros(len(done), np.uint64)
    return positions, pairs_key(numbers[positions], np.asarray(digests)[positions])


def _pair_numbers(path, count):
    """The store's pair numbers (as --frames counts them); the positions where they cannot be read."""
    import zarr
    try:
        numbers = np.asarray(zarr.open_group(path, mode="r")["pair"][:], np.int64)
        if numbers.shape == (count,):
            return numbers
    except Exception:
        pass
    return np.arange(count)


def pairs_key(numbers, digests):
    """A key of the pairs statistics are made from: their numbers and their chunks' digests."""
    digest = hashlib.blake2b(digest_size=16)
    digest.update(np.ascontiguousarray(numbers, "<i8").tobytes())
    digest.update(np.ascontiguousarray(digests, "<u8").tobytes())
    return digest.hexdigest()


def ranges(numbers, most=8):
    """Sorted pair numbers as ranges, '0-78, 80, 82-298', the first `most` ranges and a count of the rest."""
    numbers = np.unique(np.asarray(numbers, np.int64))
    if not len(numbers):
        return "none"
    breaks = np.flatnonzero(np.diff(numbers) != 1)
    starts = numbers[np.concatenate([[0], breaks + 1])]
    ends = numbers[np.concatenate([breaks, [len(numbers) - 1]])]
    shown = ["%d" % a if a == b else "%d-%d" % (a, b) for a, b in zip(starts, ends)]
    if most is not None and len(shown) > most:
        return ", ".join(shown[:most]) + " and %d more ranges" % (len(shown) - most)
    return ", ".join(shown)


def _one_line(error, most=200):
    return _short(_store._one_line(error), most)


# -- the stencil ----------------------------------------------------------------
def gradient(values, coords, axis):
    """d values / d coords along `axis` (see the module's notes); NaN along an axis of one point."""
    values = np.asarray(values, np.float64)
    if values.shape[axis] < 2:
        return np.full(values.shape, np.nan)
    return np.gradient(values, np.asarray(coords, np.float64), axis=axis)


def gradient_uncertainty(uncertainty, coords, axis):
    """The standard uncertainty of gradient(values) from that of each value, neighbours independent."""
    squared = np.moveaxis(np.asarray(uncertainty, np.float64) ** 2, axis, -1)
    coords = np.asarray(coords, np.float64)
    if squared.shape[-1] < 2:
        return np.full(np.shape(uncertainty), np.nan)
    out = np.empty(squared.shape)
    out[..., 1:-1] = np.sqrt(squared[..., 2:] + squared[..., :-2]) / (coords[2:] - coords[:-2])
    out[..., 0] = np.sqrt(squared[..., 1] + squared[..., 0]) / (coords[1] - coords[0])
    out[..., -1] = np.sqrt(squared[..., -1] + squared[..., -2]) / (coords[-1] - coords[-2])
    return np.moveaxis(out, -1, axis)


def velocity_gradients(u, v, x, y):
    """(du/dx, du/dy, dv/dx, dv/dy) of fields u, v over (..., y, x) on coordinates x, y."""
    return gradient(u, x, -1), gradient(u, y, -2), gradient(v, x, -1), gradient(v, y, -2)


def derived(u, v, x, y):
    """(vorticity, divergence, strain) of fields u, v over (..., y, x) on coordinates x, y."""
    return _rates(*velocity_gradients(u, v, x, y))


def _rates(du_dx, du_dy, dv_dx, dv_dy):
    return dv_dx - du_dy, du_dx + dv_dy, 0.5 * (du_dy + dv_dx)


def vortex_criteria(u, v, x, y):
    """(swirling_strength, q_criterion) of fields u, v over (..., y, x) on coordinates x, y.

    With the in-plane velocity gradient tensor J = [[du/dx, du/dy], [dv/dx, dv/dy]]:
    the swirling strength is the imaginary part of J's complex eigenvalues,
    sqrt(max(0, -((du/dx - dv/dy)^2 / 4 + du/dy dv/dx))), zero where the flow does not
    swirl; Q = -(du/dx^2 + dv/dy^2) / 2 - du/dy dv/dx, the second invariant of J
    (positive where rotation outweighs strain). NaN wherever the stencil touches a NaN."""
    return _criteria(*velocity_gradients(u, v, x, y))


def _criteria(du_dx, du_dy, dv_dx, dv_dy):
    discriminant = 0.25 * (du_dx - dv_dy) ** 2 + du_dy * dv_dx
    swirl = np.sqrt(np.maximum(-discriminant, 0.0))     # np.maximum keeps a NaN a NaN
    return swirl, -0.5 * (du_dx ** 2 + dv_dy ** 2) - du_dy * dv_dx


def derived_fields(u, v, x, y):
    """{name: field} of every name in DERIVED, from fields u, v over (..., y, x)."""
    gradients = velocity_gradients(u, v, x, y)
    return dict(zip(DERIVED, _rates(*gradients) + _criteria(*gradients)))


def vorticity_uncertainty(u_uncertainty, v_uncertainty, x, y):
    """The standard uncertainty of dv/dx - du/dy from those of u and v."""
    return np.hypot(gradient_uncertainty(v_uncertainty, x, -1),
                    gradient_uncertainty(u_uncertainty, y, -2))


def _per_pair(function, *arrays, x, y, outputs=1):
    """function(*numpy blocks, x, y) applied lazily to each block of pairs of DataArrays (pair, y, x);
    `outputs` > 1: a tuple of that many fields from each call."""
    import xarray as xr

    return xr.apply_ufunc(function, *arrays, kwargs=dict(x=x, y=y), dask="parallelized",
                          output_dtypes=[np.float64] * outputs, input_core_dims=[["y", "x"]] * len(arrays),
                          output_core_dims=[["y", "x"]] * outputs)


def _derived_all(u, v, x, y):
    """Every field of DERIVED from one block, the velocity gradients taken once."""
    return tuple(derived_fields(u, v, x, y)[name] for name in DERIVED)


# -- the statistics ---------------------------------------------------------------
def derived_units(dataset):
    """The unit of a velocity gradient: s-1 for m s-1 over m, pair-1 for px per pair over px."""
    return "s-1" if units.dataset_units(dataset)[0] == "m" else "pair-1"


def _compute(what, label, quiet):
    """Dask values of `what` (a tuple), with a progress bar on a local scheduler."""
    import dask

    if not quiet:
        sys.stderr.write("pivkit: statistics: %s\n" % label)
    with _progress(quiet):
        return dask.compute(*what)


def _progress(quiet):
    import contextlib

    if quiet or _on_distributed():
        return contextlib.nullcontext()
    from tqdm.dask import TqdmCallback
    return TqdmCallback(desc="pivkit", leave=False)


def _on_distributed():
    try:
        from distributed import default_client
        default_client()
        return True
    except (ImportError, ValueError):
        return False


def statistics(dataset, include_replaced=False, quiet=True):
    """The statistics and derived fields of a pivkit dataset (see the module's notes).

    Parameters
    ----------
    dataset : xarray.Dataset
        The finished pairs, as open_vectors gives them (u, v, valid, replaced
        over (pair, y, x), optionally u_uncertainty, v_uncertainty).
    include_replaced : bool, optional
        Count replaced vectors too; by default only valid ones.
    quiet : bool, optional
        No progress lines.

    Returns
    -------
    xarray.Dataset
        The grid statistics as NumPy arrays over (y, x); the per-pair fields
        vorticity, divergence, strain (and vorticity_uncertainty) lazy over
        (pair, y, x).
    """
    import xarray as xr

    dataset = _held_if_small(dataset, include_replaced)
    used = dataset["valid"] | dataset["replaced"] if include_replaced else dataset["valid"]
    # N counts what is summed: a vector flagged used but not finite (a chunk gone) is not.
    used = used & np.isfinite(dataset["u"]) & np.isfinite(dataset["v"])
    u, v = dataset["u"].where(used), dataset["v"].where(used)
    x, y = dataset["x"].values, dataset["y"].values
    uncertain = "u_uncertainty" in dataset and "v_uncertainty" in dataset
    sums = [used.sum("pair"), u.sum("pair"), v.sum("pair"), dataset["valid"].mean("pair")]
    if uncertain:
        sums += [(dataset["u_uncertainty"].where(used) ** 2).sum("pair"),
                 (dataset["v_uncertainty"].where(used) ** 2).sum("pair")]
        # Over the used vectors that have one: NaN, not 0, where none has (no --uncertainty).
        sums += [(used & np.isfinite(dataset[name])).sum("pair") for name in ("u_uncertainty", "v_uncertainty")]
    sums = _compute([s.data for s in sums], "means of %d pairs" % dataset.sizes["pair"], quiet)
    count = sums[0].astype(np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_u, mean_v = sums[1] / count, sums[2] / count
        mean_u[count == 0] = np.nan
        mean_v[count == 0] = np.nan
        du, dv = u - mean_u, v - mean_v
        moments = _compute([(du * du).sum("pair").data, (dv * dv).sum("pair").data,
                            (du * dv).sum("pair").data], "fluctuations", quiet)
        u_rms, v_rms = np.sqrt(moments[0] / count), np.sqrt(moments[1] / count)
        stress = moments[2] / count
        rho = stress / (u_rms * v_rms)
        mean_u_uncertainty, mean_v_uncertainty = u_rms / np.sqrt(count), v_rms / np.sqrt(count)
        fields = dict(
            count=count, mean_u=mean_u, mean_v=mean_v, u_rms=u_rms, v_rms=v_rms,
            reynolds_stress=stress, tke=0.5 * (u_rms ** 2 + v_rms ** 2),
            valid_share=np.asarray(sums[3], np.float64),
            mean_u_uncertainty=mean_u_uncertainty, mean_v_uncertainty=mean_v_uncertainty,
            u_rms_uncertainty=u_rms / np.sqrt(2.0 * (count - 1)),
            v_rms_uncertainty=v_rms / np.sqrt(2.0 * (count - 1)),
            reynolds_stress_uncertainty=u_rms * v_rms * np.sqrt((1 + rho ** 2) / (count - 1)))
        if uncertain:
            fields.update(u_uncertainty_rms=np.sqrt(sums[4] / sums[6]),
                          v_uncertainty_rms=np.sqrt(sums[5] / sums[7]))
        for name in ("u_rms_uncertainty", "v_rms_uncertainty", "reynolds_stress_uncertainty"):
            fields[name] = np.where(count > 1, fields[name], np.nan)
    for name, values in derived_fields(mean_u, mean_v, x, y).items():
        fields["mean_" + name] = values
    fields["mean_vorticity_uncertainty"] = vorticity_uncertainty(mean_u_uncertainty,
                                                                 mean_v_uncertainty, x, y)
    # Variables, not DataArrays: older xarray drops a DataArray coordinate's attributes.
    coords = {name: dataset[name].variable for name in ("x", "y", "x_px", "y_px") if name in dataset.coords}
    result = xr.Dataset({name: (("y", "x"), values) for name, values in fields.items()}, coords=coords)
    for name, field in zip(DERIVED, _per_pair(_derived_all, u, v, x=x, y=y, outputs=len(DERIVED))):
        result[name] = field
    if uncertain:
        result["vorticity_uncertainty"] = _per_pair(
            vorticity_uncertainty, dataset["u_uncertainty"].where(used),
            dataset["v_uncertainty"].where(used), x=x, y=y)
    pair_coords = [name for name in ("frame_a", "frame_b", "time") if name in dataset.coords]
    result = result.assign_coords({name: dataset[name] for name in pair_coords})
    for name in result.coords:      # older xarray loses them merging the per-pair fields
        if name in dataset.coords:
            result[name].attrs = dict(dataset[name].attrs)
    result.attrs = dict(dataset.attrs, include_replaced=bool(include_replaced),
                        pairs=int(dataset.sizes["pair"]))
    describe_statistics(result, dataset)
    return result


def _held_if_small(dataset, include_replaced):
    """The dataset with the variables the statistics read held in memory (Dask's persist)
    where they take at most HELD_BYTES: the means, the fluctuations and the per-pair
    fields then read the store once, not three times."""
    names = ["u", "v", "valid"] + (["replaced"] if include_replaced else [])
    names += [name for name in ("u_uncertainty", "v_uncertainty") if name in dataset]
    if sum(dataset[name].nbytes for name in names) > HELD_BYTES:
        return dataset
    held = dataset[names].persist()
    return dataset.assign({name: held[name] for name in names})


def describe_statistics(result, dataset):
    """CF units and long names of the statistics, in the units of the store's velocities."""
    velocity = units.dataset_units(dataset)[1]
    squared = "m2 s-2" if velocity == "m s-1" else "(%s)2" % velocity
    rate = derived_units(dataset)
    rate_squared = rate.replace("-1", "-2")
    described = {
        "count": ("1", "pairs in which the vector is used"),
        "valid_share": ("1", "share of the pairs in which the vector was valid"),
        "mean_u": (velocity, "mean of u"), "mean_v": (velocity, "mean of v"),
        "u_rms": (velocity, "RMS fluctuation of u"), "v_rms": (velocity, "RMS fluctuation of v"),
        "reynolds_stress": (squared, "mean of u'v' (kinematic Reynolds shear stress)"),
        "tke": (squared, "in-plane turbulent kinetic energy, (u_rms^2 + v_rms^2) / 2"),
        "mean_u_uncertainty": (velocity, "standard uncertainty of mean_u"),
        "mean_v_uncertainty": (velocity, "standard uncertainty of mean_v"),
        "u_rms_uncertainty": (velocity, "standard uncertainty of u_rms"),
        "v_rms_uncertainty": (velocity, "standard uncertainty of v_rms"),
        "reynolds_stress_uncertainty": (squared, "standard uncertainty of reynolds_stress"),
        "u_uncertainty_rms": (velocity, "RMS of the per-vector standard uncertainty of u"),
        "v_uncertainty_rms": (velocity, "RMS of the per-vector standard uncertainty of v"),
        "vorticity": (rate, "vorticity dv/dx - du/dy of each pair (y down)"),
        "divergence": (rate, "in-plane divergence du/dx + dv/dy of each pair"),
        "strain": (rate, "shear strain rate (du/dy + dv/dx) / 2 of each pair"),
        "swirling_strength": (rate, "swirling strength of each pair (imaginary part of the "
                              "velocity gradient's eigenvalues)"),
        "q_criterion": (rate_squared, "Q-criterion of each pair (second invariant of the "
                        "velocity gradient)"),
        "vorticity_uncertainty": (rate, "standard uncertainty of vorticity"),
        "mean_vorticity": (rate, "vorticity of the mean field (y down)"),
        "mean_divergence": (rate, "in-plane divergence of the mean field"),
        "mean_strain": (rate, "shear strain rate of the mean field"),
        "mean_swirling_strength": (rate, "swirling strength of the mean field"),
        "mean_q_criterion": (rate_squared, "Q-criterion of the mean field"),
        "mean_vorticity_uncertainty": (rate, "standard uncertainty of mean_vorticity"),
    }
    for name, (unit, long_name) in described.items():
        if name in result:
            result[name].attrs.update(units=unit, long_name=long_name)


# -- writing ------------------------------------------------------------------------
def netcdf_attrs(attrs):
    """Attributes NetCDF takes: bools as 0/1, lists of strings joined, None left out."""
    out = {}
    for key, value in attrs.items():
        if value is None:
            continue
        if isinstance(value, bool):
            value = int(value)
        elif isinstance(value, (list, tuple)):
            if all(isinstance(item, str) for item in value):
                value = "\n".join(value)
            else:
                value = np.asarray([int(item) if isinstance(item, bool) else item for item in value])
        out[key] = value
    return out


def write_statistics(out, include_replaced=False, netcdf=False, plot=False, quiet=False,
                     profiles=(), spectra=()):
    """OUT/statistics.zarr (and statistics.nc, statistics.png) from OUT/vectors.zarr; returns the paths.

    `profiles` (texts such as 'x=0.01', 'y=128' or '0,0:0.02,0.01') add
    OUT/profiles.csv, `spectra` (points 'X,Y') OUT/spectra.csv, with PNGs
    beside them when `plot` (pivkit.sampling). Each is written under a hidden
    name and swapped in whole (see the module's notes); one call at a time per
    OUT (OutputInUse for another)."""
    from . import sampling
    folder = os.path.dirname(store_path(out))
    target = os.path.join(folder, STATISTICS)
    lock = OutputLock(target).acquire("stats")
    try:
        remove_leftovers(folder, "statistics", keep=current_version(target))
        positions, key = checked_pairs(out, _warn)
        dataset = open_vectors(out, positions=positions)
        sampling.check_requests(dataset, profiles, spectra)
        if spectra:
            sampling.pair_spacing(dataset)
        result = statistics(dataset, include_replaced=include_replaced, quiet=quiet)
        result.attrs.update(vectors_key=key, pairs_covered=ranges(dataset["pair"].values, None))
        if not quiet:
            sys.stderr.write("pivkit: statistics: writing %s\n" % target)
        version = hidden_path(folder, "statistics", ".zarr")
        try:
            _write_version(result, dataset, version, quiet)
        except BaseException:
            shutil.rmtree(version, ignore_errors=True)
            raise
        swap_in(version, target)        # stopped in there, what it left is removed next time
        written = [target]
        if netcdf:
            written.append(_write_netcdf(folder, quiet))
        if plot:
            written.append(_write_plot(folder))
        if profiles:
            with open_statistics(target) as stored:
                table = sampling.profiles_table(stored, profiles)
            written += _write_table(folder, PROFILES, table, "profiles", plot)
        if spectra:
            table = sampling.spectra_table(dataset, spectra, include_replaced, _warn)
            written += _write_table(folder, SPECTRA, table, "spectra", plot)
        return written
    finally:
        lock.release()


def _warn(line):
    sys.stderr.write("pivkit: warning: %s\n" % line)


def _write_version(result, dataset, version, quiet):
    """The statistics as a zarr folder at `version`, with the digests of its entries."""
    # Per-pair fields in chunks of a block of pairs (up to CHUNK_VALUES values): one file a
    # pair would make ten thousand pairs of small grids mostly file system work.
    grid = max(1, dataset.sizes["y"] * dataset.sizes["x"])
    block = max(1, min(dataset.chunks["pair"][0], CHUNK_VALUES // grid))
    chunked = result.chunk({"pair": block})
    for variable in chunked.variables.values():
        variable.encoding = {}      # the store's own (compressors, zarr format) do not carry over
    chunked.attrs = encoded_attributes(chunked.attrs)     # NetCDF's types, as the vectors' store
    encoding = {name: {"chunks": (block,) + chunked[name].shape[1:]}
                for name in chunked.data_vars if chunked[name].dims[:1] == ("pair",)}
    with _progress(quiet):
        chunked.to_zarr(version, mode="w-", encoding=encoding, **_zarr_format())
    digests = {name: entry_digest(os.path.join(version, name)) for name in sorted(os.listdir(version))}
    with open(os.path.join(version, DIGESTS), "x") as manifest:
        json.dump(digests, manifest, indent=0, sort_keys=True)


def _write_netcdf(folder, quiet):
    """OUT/statistics.nc from the statistics just written, swapped in whole; its path."""
    import dask

    target = os.path.join(folder, NETCDF)
    partial = hidden_path(folder, "statistics", ".nc")
    if not quiet:
        sys.stderr.write("pivkit: statistics: writing %s\n" % target)
    try:
        # From the store just written, in this process (the NetCDF writers are not
        # made for Dask's distributed scheduler, and nothing is computed twice).
        with open_statistics(os.path.join(folder, STATISTICS)) as written_back, \
                dask.config.set(scheduler="threads"), _progress(quiet):
            for variable in written_back.variables.values():
                variable.encoding = {}
            written_back.attrs = netcdf_attrs(written_back.attrs)
            written_back.to_netcdf(partial, format=_netcdf_format(), engine=_netcdf_engine())
        os.replace(partial, target)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
    return target


def _write_table(folder, name, table, kind, plot):
    """OUT/NAME (a CSV of `table`) and, with `plot`, a PNG beside it, each swapped in whole;
    their paths."""
    from . import sampling

    written = []
    for suffix, write in ((".csv", sampling.write_table), (".png", sampling.plot_table)):
        if suffix == ".png" and not plot:
            continue
        target = os.path.join(folder, name + suffix)
        partial = hidden_path(folder, "statistics", suffix)
        try:
            if suffix == ".csv":
                write(partial, *table)
            else:
                write(partial, *table, kind)
            os.replace(partial, target)
        finally:
            if os.path.lexists(partial):
                os.remove(partial)
        written.append(target)
    return written


def _write_plot(folder):
    """OUT/statistics.png, swapped in whole; its path."""
    from ._plotting import plot_statistics

    target = os.path.join(folder, PLOT)
    partial = hidden_path(folder, "statistics", ".png")
    try:
        with open_statistics(os.path.join(folder, STATISTICS)) as stored:
            plot_statistics(stored, partial)
        os.replace(partial, target)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
    return target


# -- versions swapped in whole ------------------------------------------------------
def hidden_path(folder, name, suffix):
    """A new hidden name in `folder` for an output being written: .NAME.ID.SUFFIX."""
    return os.path.join(folder, ".%s.%s%s" % (name, uuid.uuid4().hex, suffix))


def current_version(target):
    """The name of the version folder the link `target` points at, or None (no link, or one
    pivkit did not make)."""
    try:
        name = os.readlink(target)
    except OSError:
        return None
    return name if _HIDDEN.match(name) else None


def remove_leftovers(folder, name, keep=None):
    """Removes the hidden outputs of `name` in `folder` (of runs killed before they swapped
    them in) but `keep`. Only under the output's lock: no other run writes them then."""
    for entry in os.listdir(folder):
        match = _HIDDEN.match(entry)
        if match and match.group(1) == name and entry != keep:
            path = os.path.join(folder, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.remove(path)


def swap_in(version, target):
    """Points the link `target` at the folder `version` (beside it) in one step, then removes
    the version it pointed at. A folder at `target` (an older pivkit's statistics) is
    exchanged with the new link in one step too where the system can."""
    folder = os.path.dirname(target)
    link = hidden_path(folder, "statistics", ".link")
    os.symlink(os.path.basename(version), link)
    try:
        if os.path.isdir(target) and not os.path.islink(target):
            if exchange(link, target):
                shutil.rmtree(link)
            else:
                os.rename(target, hidden_path(folder, "statistics", ".zarr"))
                os.replace(link, target)
        else:
            os.replace(link, target)
    finally:
        if os.path.lexists(link) and os.path.islink(link):
            os.remove(link)
    remove_leftovers(folder, "statistics", keep=os.path.basename(version))


def entry_digest(path):
    """Digest (hex) of a file or of a folder's files (their names and contents), or None if it
    holds anything else (a FIFO, a link) or cannot be read."""
    digest = hashlib.blake2b(digest_size=16)
    files = []
    if os.path.isdir(path) and not os.path.islink(path):
        for root, folders, names in os.walk(path):
            folders.sort()
            for name in folders:
                if os.path.islink(os.path.join(root, name)):
                    return None
            files.extend(os.path.join(root, name) for name in sorted(names))
    else:
        files = [path]
    for name in files:
        data = _regular_file_bytes(name)
        if data is None:
            return None
        digest.update(b"%s %d:" % (os.fsencode(os.path.relpath(name, path)), len(data)) + data)
    return digest.hexdigest()


def _regular_file_bytes(path, most=None):
    """The bytes of a regular file (at most `most` + 1 of them), never blocking on a FIFO and
    never through a link; None for anything else."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        import stat
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(fd, "rb", closefd=False) as handle:
            return handle.read() if most is None else handle.read(most + 1)
    except OSError:
        return None
    finally:
        os.close(fd)


def read_statistics(path, key, names, now=None):
    """(statistics, None) with `names` loaded from the statistics at `path` (a link to a
    version, as write_statistics leaves it) if they are whole and were made from the pairs
    of `key` (`now`: their numbers, for the words); else (None, why not, in a few words).
    Everything but the per-pair fields is checked against the version's digests."""
    import xarray as xr

    version = os.path.realpath(path)
    manifest = _regular_file_bytes(os.path.join(version, DIGESTS), 1 << 20)
    if manifest is None:
        return None, "has no digests to check (written by an older pivkit)"
    try:
        digests = json.loads(manifest.decode("utf-8"))
        if not isinstance(digests, dict):
            raise ValueError("not a mapping")
    except ValueError:
        return None, "is damaged (its digests cannot be read)"
    present = set(os.listdir(version)) - {DIGESTS}
    if present != set(digests):
        return None, "is damaged (%s)" % _listed_names(present ^ set(digests))
    for name in sorted(present - set(PER_PAIR_FIELDS)):
        found = entry_digest(os.path.join(version, name))
        if found is None or found != digests[name]:
            return None, "is damaged (%s does not match its digest)" % name
    try:
        stats = xr.open_zarr(version)
        chosen = stats[[name for name in names if name in stats]].load()
    except Exception as error:          # checked whole: only a zarr this one cannot read
        return None, "cannot be read (%s)" % _one_line(error, 100)
    try:
        chosen.attrs = decoded_attributes(chosen.attrs, path)
    except ValueError as error:
        return None, "cannot be read (%s)" % _one_line(error, 100)
    if chosen.attrs.get("vectors_key") != key:
        covered = str(chosen.attrs.get("pairs_covered", "unknown"))
        if now is not None and covered == ranges(now, None):
            return None, "was made from pairs since done again"
        shown = "not the %d pairs (%s) finished now" % (len(now), ranges(now)) if now is not None \
            else "not those finished now"
        return None, "covers %s pairs (%s), %s" % (
            _short(chosen.attrs.get("pairs", "other")), _short(covered), shown)
    return chosen, None


def _short(value, most=60):
    """`value` as one line of at most `most` characters."""
    text = " ".join(str(value).split())
    return text if len(text) <= most else text[:most - 3] + "..."


def _listed_names(names, most=3):
    names = sorted(names)
    return ", ".join(names[:most]) + (" and %d more" % (len(names) - most) if len(names) > most else "")


def open_statistics(path):
    """A written statistics store, opened lazily."""
    import xarray as xr
    return xr.open_zarr(path)


def _zarr_format():
    import inspect

    import xarray as xr
    if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters:
        return {"zarr_format": 2}
    return {}


def _netcdf_engine():
    try:
        import netCDF4  # noqa: F401
        return "netcdf4"
    except ImportError:
        return "scipy"


def _netcdf_format():
    return "NETCDF4" if _netcdf_engine() == "netcdf4" else "NETCDF3_64BIT"
