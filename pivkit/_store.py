"""The zarr store of a PIV job: made, checked, continued and written pair by pair.

OUT/vectors.zarr holds u, v, u_px, v_px, valid, replaced, masked, no_signal,
peak_ratio, u_uncertainty, v_uncertainty, u_uncertainty_px and
v_uncertainty_px over (pair, y, x), one chunk per pair, on the coordinates x,
y, x_px, y_px (the same names with or without units: u, v, x, y are the px
ones when there is no scale), and over pair: `digest` (of the pair's chunks as
written, two int32 words), `failed` (a frame could not be read or analysed:
NaN fields) and `done`, each set only after the pair's vectors are written: an
interrupted job keeps every finished pair, and a resumed one skips those whose
chunks still match their digest, redoing the rest. Nothing measured is NaN
(masked, no-signal and failed vectors). Flags are int8 0/1 with the CF
flag_values and flag_meanings (and xarray's dtype: bool, so that xarray reads
them as bool), every variable has a long_name and units, and the attributes
are of NetCDF's types (pivkit._field.encoded_attributes): xarray writes the
store to NetCDF with any of its engines as it is.

One run at a time owns a store (OUT/vectors.zarr.lock). Its attributes are the
job's identity (the settings, pairing, resolved sources, the mask's digest and
the background), compared both ways on resume, the store's layout
(pivkit_store) and the version. Stores of another layout are refused, with one
line, by --resume and by every reader.
"""

import contextlib
import hashlib
import inspect
import json
import os
import shutil
import stat
from concurrent.futures import ThreadPoolExecutor

import numcodecs
import numpy as np

from . import __version__, units
from ._field import FLAGS, JSON_ATTRIBUTES, decoded_attributes, describe_uncertainty, encoded_attributes
from ._sources import InputError
from ._storelock import StoreLock

STORE = "vectors.zarr"
VARIABLES = ("u", "v", "valid", "replaced", "masked", "peak_ratio", "no_signal", "u_uncertainty",
             "v_uncertainty")
PER_PAIR = ("digest", "failed", "done")
# Every per-pair field a store holds, with or without a scale.
FIELDS = tuple(units.physical_variables(dict.fromkeys(VARIABLES), None, None))
PAIR_FLAGS = ("failed", "done")
FLAG_TYPE = np.int8         # NetCDF's byte: every engine writes it (NetCDF 3 has no unsigned types)
DIGEST_WORDS = "digest_word"   # the dimension of the digest's two int32 words
# The stored attributes a resumed job must match, compared first and in this order;
# any other setting either has (pre-processing, units, ...) is compared after them.
IDENTITY = ("window", "step", "search", "passes", "method", "subpixel", "validate",
            "interpolation", "pairing", "source", "mask")
# Attributes that describe the store, not the job.
NOT_IDENTITY = ("pivkit_version", "pivkit_store")
# The layout of a store: 3 holds the variables and attributes described above; 2 held
# bool flags, 0 for masked vectors, u_px only with units, and attributes as native
# values (the ensemble store still does); stores without the number held each
# attribute as a JSON string (read_attributes decodes them all).
STORE_FORMAT = 3


def read_attributes(attrs, where):
    """A store's attributes as native values, decoding those of the JSON-string layout and
    the JSON texts of the current one.

    InputError naming `where` for a layout newer than this pivkit's.
    """
    attrs = dict(attrs)
    layout = attrs.get("pivkit_store")
    if layout is None and JSON_ATTRIBUTES in attrs:
        # Only stores of the current layout list their JSON texts: its number was removed.
        raise InputError("%s has lost its pivkit_store attribute (its .zattrs edited?): make it "
                         "again with pivkit run (another -o)" % where)
    if layout is None:
        for key, value in attrs.items():
            if key != "pivkit_version" and isinstance(value, str):
                try:
                    attrs[key] = json.loads(value)
                except ValueError:
                    pass
        settings = attrs.pop("settings", None)
        if isinstance(settings, dict) and "pairing" in settings:
            attrs.setdefault("pairing", settings["pairing"])
    elif not isinstance(layout, (int, np.integer)) or layout > STORE_FORMAT:
        raise InputError("%s: store layout %r is newer than this pivkit %s reads"
                         % (where, layout, __version__))
    try:
        return decoded_attributes(attrs, where)
    except ValueError as error:
        raise InputError(str(error))


# What the readers (stats, report, the CSV, the plots, the closing counts) need of a store.
READ = ("u", "v", "u_px", "v_px", "valid", "replaced", "masked", "no_signal", "done")


def missing_variables(names, needed=FIELDS + PER_PAIR):
    """The `needed` variables of a store of this layout that are not among `names`."""
    return [name for name in needed if name not in names]


def check_layout(attrs, where):
    """InputError naming `where` unless `attrs` (read_attributes') are of a store of this
    layout: an older one is read by the pivkit that made it, or made again."""
    layout = attrs.get("pivkit_store")
    if layout is None and "pivkit_version" not in attrs:
        raise InputError("%s has lost its pivkit attributes (no pivkit_store nor pivkit_version; "
                         "its .zattrs edited or removed?): what made it cannot be told: make it "
                         "again with pivkit run (another -o)" % where)
    if layout != STORE_FORMAT:
        raise InputError("%s is a store of an older layout (%s, made by pivkit %s); this pivkit %s "
                         "reads layout %d: make it again with pivkit run (another -o)"
                         % (where, "none" if layout is None else layout,
                            attrs.get("pivkit_version", "unknown"), __version__, STORE_FORMAT))


class StoreLost(Exception):
    """The run a task writes for no longer owns the store."""


def identity(job):
    """What a store must have been made with to be continued by this job."""
    sources = [os.path.realpath(path) for path in job.source.paths]
    identity = dict(job.analysis, pairing=job.pairing,
                    source=sources if not job.source.movie else sources[0],
                    mask=job.mask_digest)
    if job.background_kind is not None:
        identity["background"] = job.background_kind
    if job.background_window is not None:
        identity["background_frames"] = job.background_window
    if job.scale is not None:
        identity.update(scale=job.scale, dt=job.dt)
    if job.source.widened:
        identity["mixed_depths"] = "8-bit frames read as 16 bits (x 257)"
    return identity


def attributes(job):
    """The store attributes, as native values: the identity, the layout and the version."""
    return dict(identity(job), pivkit_store=STORE_FORMAT, pivkit_version=__version__)


def lock(job):
    """Makes OUT and takes its store's lock (StoreInUse if another run holds it)."""
    try:
        os.makedirs(job.out, exist_ok=True)
    except OSError as error:
        raise InputError("%s: cannot make the output folder (%s)"
                         % (job.out, error.strerror or _one_line(error)))
    if not os.path.isdir(job.out):
        raise InputError("%s: not a folder" % job.out)
    lock = StoreLock(job.lock_path).acquire()
    job.owner = lock.token
    return lock


def create_store(job):
    """Makes the zarr store with every variable sized for all pairs and no pair done."""
    import dask.array as da
    import xarray as xr

    x, y = job.grid()
    n = len(job.pairs)
    chunks = (1, len(y), len(x))
    lazy = {name: (("pair", "y", "x"), da.zeros((n, len(y), len(x)), chunks=chunks,
                                           dtype=FLAG_TYPE if name in FLAGS else np.float64))
            for name in job.variables}
    physical = job.scale is not None
    length = job.scale if physical else 1.0
    # Numbers as int32, NetCDF 3's widest integer: every engine gives the same type back.
    coords = {"pair": ("pair", np.array([i for i, _ in job.pairs], np.int32)),
              "x": ("x", x * length, units.coordinate_attrs("x", physical)),
              "y": ("y", y * length, units.coordinate_attrs("y", physical)),
              "x_px": ("x", x, units.pixel_coordinate_attrs("x")),
              "y_px": ("y", y, units.pixel_coordinate_attrs("y")),
              "frame_a": ("pair", np.array([a for _, (a, _b) in job.pairs], np.int32)),
              "frame_b": ("pair", np.array([b for _, (_a, b) in job.pairs], np.int32))}
    if job.source.movie and job.source.times is not None and len(job.source.times):
        times = job.source.times
        coords["time"] = ("pair", times[np.minimum(coords["frame_a"][1], len(times) - 1)],
                          {"units": "s", "long_name": "time of frame A", "standard_name": "time"})
    dataset = xr.Dataset(lazy, coords=coords, attrs=encoded_attributes(attributes(job)))
    dataset["digest"] = (("pair", DIGEST_WORDS), np.zeros((n, 2), np.int32))
    for name in PAIR_FLAGS:
        dataset[name] = ("pair", np.zeros(n, FLAG_TYPE))
    describe_uncertainty(units.describe_variables(dataset))
    for name in FLAGS + PAIR_FLAGS:
        dataset[name].attrs["dtype"] = "bool"       # xarray reads int8 marked so as bool
    encoding = {name: {"chunks": chunks} for name in job.variables}
    encoding.update({name: {"chunks": (1,)} for name in PAIR_FLAGS})
    encoding["digest"] = {"chunks": (1, 2)}
    # Zarr format 2 with zarr 3 too; xarray before 2024.10 writes only that and takes no zarr_format.
    if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters:
        encoding_format = {"zarr_format": 2}
    else:
        encoding_format = {}
    # Made under another name and renamed when complete, so that an interrupted
    # creation never leaves a store that --resume would take for a real one.
    # Only the lock's owner comes here, so the partial store is its own.
    partial = job.store + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    dataset.to_zarr(partial, mode="w-", compute=False, encoding=encoding, **encoding_format)
    os.rename(partial, job.store)


def check_store(job, resume):
    """Before anything is made: refuses an existing store without --resume, or one of another job."""
    if not os.path.lexists(job.store):
        return
    if not resume:
        raise InputError("%s exists: add --resume to continue it, or remove it" % job.store)
    _check_identity(job)


def open_store(job, resume, notes=None):
    """Creates the store, or on resume checks it; returns the positions still to do.

    On resume a pair counts as done only if its chunks match its digest;
    notes(line) hears how many pairs are redone because they did not."""
    if not os.path.lexists(job.store):
        if os.path.exists(job.background_path):       # another run's: made anew
            os.remove(job.background_path)
        create_store(job)
        return list(range(len(job.pairs)))
    check_store(job, resume)
    done, damaged = verified_pairs(job.store, len(job.pairs))
    if damaged and notes is not None:
        notes("%d finished pairs of %s are damaged and are done again (pairs %s)"
              % (len(damaged), job.store, _listed(job.pair_numbers(damaged))))
    return [k for k in range(len(job.pairs)) if not done[k]]


def _check_identity(job):
    """InputError unless the store was made by this job: its identity, both ways, and its pairs."""
    import zarr
    try:
        group = zarr.open_group(job.store, mode="r")
        stored = read_attributes(group.attrs, job.store)
        numbers = group["pair"][:]
    except InputError:
        raise
    except Exception as error:
        raise InputError("%s: not a pivkit store (%s)" % (job.store, _one_line(error)))
    check_layout(stored, job.store)
    chunk_file = _chunk_files(job.store)
    missing = missing_variables(chunk_file.layouts)
    if missing:
        raise InputError("%s: not a pivkit store (no %s)" % (job.store, ", ".join(missing)))
    asked = identity(job)
    lost = [key for key in IDENTITY if key not in stored]
    if lost:
        raise InputError("%s has lost the attributes %s (its .zattrs edited?): what made it "
                         "cannot be told, so it cannot be continued: use another -o"
                         % (job.store, ", ".join(lost)))
    others = sorted((set(stored) | set(asked)) - set(IDENTITY) - set(NOT_IDENTITY))
    for key in IDENTITY + tuple(others):
        if not _same(stored.get(key), asked.get(key)):
            raise InputError("%s was made with another %s (%s, not %s): use another -o"
                             % (job.store, key, _shown(stored.get(key)), _shown(asked.get(key))))
    if list(numbers) != [i for i, _ in job.pairs]:
        raise InputError("%s was made for other pairs (%d pairs, %s to %s; not %d, %s to %s): "
                         "use another -o" % ((job.store, len(numbers))
                                             + _ends(list(numbers))
                                             + (len(job.pairs),)
                                             + _ends(job.pair_numbers(range(len(job.pairs))))))
    _check_arrays(job, chunk_file, group)


def expected_layouts(pairs, rows, cols, fields=FIELDS):
    """{array: (dtype, shape, chunks)} of the per-pair arrays as create_store makes them for
    `pairs` pairs of `rows` x `cols` vectors."""
    expected = {name: (np.dtype(FLAG_TYPE if name in FLAGS else np.float64), (pairs, rows, cols),
                       (1, rows, cols)) for name in fields}
    expected["digest"] = (np.dtype(np.int32), (pairs, 2), (1, 2))
    expected.update({name: (np.dtype(FLAG_TYPE), (pairs,), (1,)) for name in PAIR_FLAGS})
    return expected


def _check_arrays(job, chunk_file, group):
    """InputError unless the per-pair arrays are as create_store makes them for the job."""
    x, y = job.grid()
    check_arrays(job.store, chunk_file, group, expected_layouts(len(job.pairs), len(y), len(x),
                                                                job.variables))


def check_arrays(store, chunk_file, group, expected, advice="use another -o"):
    """InputError unless each array of `expected` ({name: (dtype, shape, chunks)}) has that
    type, shape and chunks in the order and format create_store writes, and its chunks of the
    first intact finished pair (whose digest they match: as pivkit wrote them) decode by its
    filters and compressor to their size: a layout edited by hand would otherwise be
    trusted, its chunks read as what they are not. Damaged chunks are the digests' to find."""
    for name, (dtype, shape, chunks) in expected.items():
        layout = chunk_file.layouts.get(name)
        if layout is None:
            raise InputError("%s: not a pivkit store (no %s)" % (store, name))
        try:
            found = (np.dtype(layout["dtype"]), tuple(layout["shape"]), tuple(layout["chunks"]))
            order, fmt = layout.get("order", "C"), layout.get("zarr_format")
        except (KeyError, TypeError, ValueError) as error:
            raise InputError("%s: %s's .zarray is not one pivkit writes (%s): %s"
                             % (store, name, _one_line(error), advice))
        if found != (dtype, shape, chunks) or order != "C" or fmt != 2:
            raise InputError("%s: %s is %s %s in chunks of %s, not %s %s in chunks of %s as pivkit "
                             "writes it (edited?): %s"
                             % (store, name, found[0].str, list(found[1]), list(found[2]),
                                dtype.str, list(shape), list(chunks), advice))
    trusted = _first_intact(chunk_file, group)
    if trusted is None:
        return
    for name, (dtype, shape, chunks) in expected.items():
        _check_decodes(store, name, chunk_file.layouts[name], chunk_file(name, trusted),
                       int(np.prod(chunks)) * dtype.itemsize, advice)


def _first_intact(chunk_file, group, most=64):
    """The first finished pair (of the first `most`) whose chunks match their digest, so are
    as pivkit wrote them; None if there is none."""
    try:
        done, _ = _read_flags(group["done"])
        digests, _ = _read_flags(group["digest"])
    except Exception:
        return None
    names = _field_names(chunk_file)
    for k in np.flatnonzero(np.asarray(done) != 0)[:most].tolist():
        if pair_digest([chunk_file(name, k) for name in names]) == digest_value(digests[k]):
            return k
    return None


def _check_read_arrays(store, chunk_file, group, advice="make it again with pivkit run"):
    """For readers: the float fields a store holds are float64, and every field held one
    pair per chunk decodes, at the first intact pair, to its chunk's size (the fields'
    other layouts are left to the readers, which read them through zarr)."""
    expected = {}
    for name in FIELDS:
        layout = chunk_file.layouts.get(name)
        if layout is None or name in FLAGS:
            continue
        try:
            dtype, chunks = np.dtype(layout["dtype"]), tuple(layout["chunks"])
        except (KeyError, TypeError, ValueError) as error:
            raise InputError("%s: %s's .zarray is not one pivkit writes (%s): %s"
                             % (store, name, _one_line(error), advice))
        if dtype != np.float64:
            raise InputError("%s: %s is %s, not %s as pivkit writes it (edited?): %s"
                             % (store, name, dtype.str, np.dtype(np.float64).str, advice))
        if chunks[:1] == (1,):
            expected[name] = (dtype, chunks)
    trusted = _first_intact(chunk_file, group) if expected else None
    if trusted is None:
        return
    for name, (dtype, chunks) in expected.items():
        _check_decodes(store, name, chunk_file.layouts[name], chunk_file(name, trusted),
                       int(np.prod(chunks)) * dtype.itemsize, advice)


def _check_decodes(store, name, layout, path, size, advice):
    """InputError unless the chunk file at `path` decodes through the layout's filters and
    compressor to `size` bytes (a missing or irregular one is left to the digests)."""
    data = _chunk_bytes(path)
    if data.startswith((b"missing:", b"irregular:")):
        return
    data = data.split(b":", 1)[1]
    try:
        codecs = [numcodecs.get_codec(dict(codec)) for codec in layout.get("filters") or ()]
        if layout.get("compressor"):
            codecs.append(numcodecs.get_codec(dict(layout["compressor"])))
        for codec in reversed(codecs):
            data = codec.decode(data)
        decoded = len(memoryview(data).cast("B"))
    except Exception as error:
        raise InputError("%s: %s's chunks do not decode by its compressor %s (%s): edited? %s"
                         % (store, name, _shown(layout.get("compressor")), _one_line(error)[:120],
                            advice))
    if decoded != size:
        raise InputError("%s: %s's chunks decode by its compressor %s to %d bytes, not %d: "
                         "edited? %s" % (store, name, _shown(layout.get("compressor")), decoded,
                                         size, advice))


def _same(stored, value):
    """Attribute equality across the store's JSON round trip (tuples come back as lists)."""
    return json.loads(json.dumps(stored)) == json.loads(json.dumps(value))


def _shown(value):
    if value is None:
        return "none"
    text = json.dumps(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _ends(numbers):
    return (numbers[0], numbers[-1]) if numbers else ("-", "-")


def _listed(numbers, most=10):
    shown = ", ".join(str(n) for n in numbers[:most])
    return shown + (" and %d more" % (len(numbers) - most) if len(numbers) > most else "")


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


def _mask_digest(mask):
    """SHA-256 of the mask's shape and bits: the same mask however its file is encoded."""
    bits = np.packbits(np.ascontiguousarray(mask, bool))
    return hashlib.sha256(("%dx%d:" % mask.shape).encode() + bits.tobytes()).hexdigest()


def pair_digest(paths):
    """64-bit digest of the files of a pair's chunks, as they are on disk (a missing file
    counts as one of its own kind, and so does anything but a regular file: a FIFO put
    there is never read, which would block, nor a link followed)."""
    digest = hashlib.blake2b(digest_size=8)
    for path in paths:
        digest.update(_chunk_bytes(path))
    return int.from_bytes(digest.digest(), "little")


def _chunk_bytes(path):
    """What pair_digest hashes of one chunk file."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except FileNotFoundError:
        return b"missing:"
    except OSError:             # a link (ELOOP), or what cannot be opened
        return b"irregular:"
    with os.fdopen(handle, "rb") as chunk:
        if not stat.S_ISREG(os.fstat(chunk.fileno()).st_mode):
            return b"irregular:"
        data = chunk.read()
    return b"%d:" % len(data) + data


def digest_words(digest):
    """A 64-bit digest as the two int32 words the store holds, low word first."""
    return np.array([digest & 0xFFFFFFFF, digest >> 32], np.uint32).view(np.int32)


def digest_value(words):
    """The 64-bit digest of the two int32 words of digest_words."""
    low, high = np.asarray(words, np.int32).view(np.uint32).tolist()
    return low | high << 32


def _read_flags(array):
    """A per-pair array and the positions whose chunks cannot be read (there: 0). A chunk
    never written (or removed) reads as 0."""
    try:
        values, damaged = np.array(array[:]), []
    except Exception:
        values, damaged = np.zeros(array.shape, array.dtype), []
        for k in range(array.shape[0]):
            try:
                values[k] = array[k]
            except Exception:
                damaged.append(k)
    values[_unwritten_chunks(array)] = 0
    return values, damaged


def _unwritten_chunks(array):
    """The positions of a per-pair array whose chunk file is missing, where zarr 2 reads them as
    whatever its buffer held (no fill value: xarray writes flags so); none where zarr gives
    them a fill value, or the store cannot be listed (zarr 3 reads them as 0)."""
    if getattr(array, "fill_value", 0) is not None:
        return []
    try:
        names = set(array.store.listdir(array.path))
    except Exception:
        return []
    separator = getattr(array, "_dimension_separator", None) or "."
    rest = [separator + "0"] * (len(array.shape) - 1)
    return [k for k in range(array.shape[0]) if str(k) + "".join(rest) not in names]


def verified_pairs(store, count):
    """(done, damaged): done[k] for pairs marked done whose chunks match their digest;
    damaged lists those marked done (or whose flag chunk is unreadable) that did not."""
    import zarr
    try:
        group = zarr.open_group(store, mode="r")
        digests, unreadable = _read_flags(group["digest"])
        marked, unreadable_done = _read_flags(group["done"])
    except Exception as error:
        raise InputError("%s: not a pivkit store (%s)" % (store, _one_line(error)))
    if len(marked) != count or digests.shape != (count, 2):
        raise InputError("%s: not a pivkit store (%d pairs stored, %d expected)"
                         % (store, len(marked), count))
    marked = marked.astype(bool)
    lost_digest = [k for k in unreadable if marked[k]]
    marked[unreadable] = False
    done = _matching(store, marked, digests)
    damaged = sorted(set(unreadable_done) | set(lost_digest)
                     | {k for k in np.flatnonzero(marked).tolist() if not done[k]})
    return done, damaged


def _matching(store, marked, digests):
    """done[k]: pair k is marked and its chunks on disk match digests[k]."""
    chunk_file = _chunk_files(store)
    names = _field_names(chunk_file)
    candidates = np.flatnonzero(marked).tolist()
    with ThreadPoolExecutor(min(8, max(1, len(candidates)))) as pool:
        found = list(pool.map(lambda k: pair_digest([chunk_file(name, k) for name in names]),
                              candidates))
    done = np.zeros(len(marked), bool)
    done[[k for k, digest in zip(candidates, found) if digest == digest_value(digests[k])]] = True
    return done


def finished_pairs(store):
    """For readers of a store (pivkit stats, report), also beside a run that writes it:
    (done, damaged, digests). done[k] for pairs marked done whose chunks match their digest;
    damaged lists those marked done (or whose flag chunk is unreadable) that do not; digests
    are the stored ones, or None for a store of an older pivkit without them, whose pairs
    marked done are then all taken as they are.

    The flags are read before the digests: a run writes a pair's digest before its flag, so
    a pair it finishes meanwhile is never taken for damaged. InputError for a store that
    holds anything but files and folders (a FIFO would block its reader for ever, a link
    lead out of the store) or is not a pivkit store."""
    import zarr
    _refuse_irregular(store)
    try:
        group = zarr.open_group(store, mode="r")
        marked, unreadable_done = _read_flags(group["done"])
        if "digest" not in group:
            return marked.astype(bool), [], None
        layout = group.attrs.get("pivkit_store")
    except Exception as error:
        raise InputError("%s: not a pivkit store (%s)" % (store, _one_line(error)[:200]))
    chunk_file = _chunk_files(store)
    if layout == STORE_FORMAT:
        _check_read_arrays(store, chunk_file, group)
    try:
        digests, unreadable = _read_flags(group["digest"])
    except Exception as error:
        raise InputError("%s: not a pivkit store (%s)" % (store, _one_line(error)[:200]))
    if len(digests) != len(marked) or marked.ndim != 1:
        raise InputError("%s: not a pivkit store (%d digests for %d pairs)"
                         % (store, len(digests), len(marked)))
    marked = marked.astype(bool)
    lost_digest = [k for k in unreadable if marked[k]]
    marked[unreadable] = False
    done = _matching(store, marked, digests)
    damaged = sorted(set(unreadable_done) | set(lost_digest)
                     | {k for k in np.flatnonzero(marked).tolist() if not done[k]})
    return done, damaged, digests


def _refuse_irregular(store):
    """InputError naming the first entry of the store that is neither a file nor a folder."""
    folders = [store]
    while folders:
        with os.scandir(folders.pop()) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    folders.append(entry.path)
                elif not entry.is_file(follow_symlinks=False):
                    raise InputError("%s: %s is not a regular file (a store holds only files and "
                                     "folders)" % (store, os.path.relpath(entry.path, store)))


def _chunk_files(store):
    """chunk_file(name, k): the file of pair k's chunk of variable name in the store as
    create_store makes it (zarr format 2 on a local file system, one chunk per pair)."""
    separators, extra, layouts = {}, {}, {}
    for name in sorted(os.listdir(store)) if os.path.isdir(store) else ():
        try:
            with open(os.path.join(store, name, ".zarray")) as meta:
                layout = json.load(meta)
            separators[name] = layout.get("dimension_separator") or "."
            extra[name] = len(layout["shape"]) - 1
        except (OSError, ValueError, AttributeError, KeyError, TypeError):
            continue
        layouts[name] = layout

    def chunk_file(name, k):
        return os.path.join(store, name, separators.get(name, ".").join(
            ["%d" % k] + ["0"] * extra.get(name, 2)))
    chunk_file.fields = tuple(name for name in sorted(extra) if extra[name] == 2)
    chunk_file.layouts = layouts
    return chunk_file


def _field_names(chunk_file):
    """The per-pair fields of a store (its arrays over pair, y, x), sorted: the files a
    pair's digest covers."""
    return chunk_file.fields


def count_done(store):
    """Pairs marked done in the store, read with zarr alone (no Dask); 0 if there is none.

    The import is inside the guard: a Ctrl-C that cut short the first import of
    xarray (creating the store) leaves asyncio half-imported, and importing zarr
    then fails; no pair can be done at that point."""
    try:
        import zarr
        return int(np.count_nonzero(_read_flags(zarr.open_group(store, mode="r")["done"])[0]))
    except Exception:
        return 0


def _put(array, position, value):
    """array[position] = value as a whole-chunk write: the chunk there is never read, so a
    damaged one is replaced rather than failing the write."""
    array[position:position + 1] = np.asarray(value, array.dtype)[np.newaxis]


class PairChunks:
    """The layout of an array of zarr format 2 stored one chunk per pair (its .zarray): the
    type, the order, a pair's shape and the codecs (the filters, then the compressor).
    of() gives None for any other layout (object types included)."""

    def __init__(self, layout):
        self.dtype = np.dtype(layout["dtype"])
        self.order = layout.get("order", "C")
        self.pair_shape = tuple(layout["shape"][1:])
        self.codecs = [numcodecs.get_codec(dict(codec)) for codec in layout.get("filters") or ()]
        if layout.get("compressor"):
            self.codecs.append(numcodecs.get_codec(dict(layout["compressor"])))

    @classmethod
    def of(cls, layout):
        try:
            shape, chunks = tuple(layout["shape"]), tuple(layout["chunks"])
            if layout.get("zarr_format") != 2 or chunks != (1,) + shape[1:] \
                    or np.dtype(layout["dtype"]).hasobject or layout.get("order", "C") not in "CF":
                return None
            return cls(layout)
        except (KeyError, TypeError, ValueError):
            return None


class _ChunkEncoder(PairChunks):
    """Encodes one pair's chunk of an array as zarr format 2 stores it: the type, the order,
    the filters, then the compressor."""

    def encode(self, value):
        data = np.asarray(value, self.dtype).reshape((1,) + self.pair_shape).tobytes(order=self.order)
        for codec in self.codecs:
            data = codec.encode(data)
        return data


def _write(group, position, field):
    arrays = units.physical_variables({name: getattr(field, name) for name in VARIABLES},
                                      field.scale, field.dt)
    for name, values in arrays.items():
        group.put(name, position, values)
    # Read back from disk: what --resume will find if nothing touches it.
    group.put("digest", position,
              digest_words(pair_digest([group.chunk_file(name, position) for name in sorted(arrays)])))
    group.put("failed", position, False)
    group.put("done", position, True)


def _write_failed(group, position):
    """NaN fields (flags all unset), failed set and done cleared."""
    for name in _field_names(group.chunk_file):
        array = group[name]
        group.put(name, position, np.full(array.shape[1:], np.nan if array.dtype.kind == "f" else 0,
                                          array.dtype))
    group.put("done", position, False)
    group.put("failed", position, True)


def _open_group(store):
    """The store's per-pair arrays by name, open for writing. Every chunk written makes its
    file, also one that holds only the fill value, so that a pair's files are all there."""

    import zarr
    if int(zarr.__version__.split(".")[0]) >= 3:
        # Zarr 3 takes the setting from its configuration when an array is opened.
        setting, keep = zarr.config.set({"array.write_empty_chunks": True}), {}
    else:
        setting, keep = contextlib.nullcontext(), {"write_empty_chunks": True}
    with setting:
        chunk_file = _chunk_files(store)
        return _Arrays({name: zarr.open_array(os.path.join(store, name), mode="r+", **keep)
                        for name in _field_names(chunk_file) + PER_PAIR}, chunk_file)


class _Arrays(dict):
    """The store's arrays by name, chunk_file(name, k): where pair k's chunk of one is, and
    put(name, k, value): pair k's chunk written whole.

    A chunk is encoded here and written to its file straight (under a hidden name,
    renamed when complete, so that a reader never meets half a chunk), not through
    zarr: zarr 3 takes about 1.7 ms of the interpreter's lock for every chunk however
    small, 20 ms a pair, which bounded pairs analysed side by side to about 45 a
    second; encoding and writing here take the lock for a fraction of that. Arrays
    of another layout are written through zarr."""

    def __init__(self, arrays, chunk_file):
        super().__init__(arrays)
        self.chunk_file = chunk_file
        self.encoders = {name: _ChunkEncoder.of(chunk_file.layouts.get(name, {})) for name in arrays}

    def put(self, name, position, value):
        encoder = self.encoders.get(name)
        if encoder is None:
            _put(self[name], position, value)
            return
        path = self.chunk_file(name, position)
        partial = os.path.join(os.path.dirname(path), ".%s.partial" % os.path.basename(path))
        try:
            with open(partial, "wb") as chunk:
                chunk.write(encoder.encode(value))
        except BaseException:
            # A full disk, say: no piece of a chunk left behind.
            with contextlib.suppress(OSError):
                os.remove(partial)
            raise
        os.replace(partial, path)
