"""A PIV job over many frame pairs, written pair by pair into one zarr store.

The store OUT/vectors.zarr holds u, v, valid, replaced, peak_ratio, no_signal,
u_uncertainty and v_uncertainty over (pair, y, x) (with units, u_px and v_px
too), one chunk per pair, and over pair: `digest` (of the pair's
chunks as written), `failed` (a frame could not be read or analysed: NaN
fields) and `done`, each set only after the pair's vectors are written: an
interrupted job keeps every finished pair, and a resumed one skips those whose
chunks still match their digest, redoing the rest. One run at a time owns a
store (OUT/vectors.zarr.lock). Tasks (in-process or on Dask workers) receive
only the settings, the source's paths and pair numbers; each reads through its
own process's reader (a Dask worker keeps it open from task to task) and
writes its own chunks.
"""

import collections
import hashlib
import inspect
import json
import os
import queue
import shutil
import signal
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import numpy as np

from . import __version__, units
from . import preprocess as prep
from ._extras import require
from .analysis import analyze, grid_axis, usable_cores
from .field import UNCERTAINTY_ATTRIBUTES
from .sources import InputError, Source, pair_indices, read_image, select
from .storelock import StoreLock, still_owned

STORE = "vectors.zarr"
BACKGROUND = "background.npy"
VARIABLES = ("u", "v", "valid", "replaced", "peak_ratio", "no_signal", "u_uncertainty",
             "v_uncertainty")
FLAGS = ("valid", "replaced", "no_signal")
PER_PAIR = ("digest", "failed", "done")
# The stored attributes a resumed job must match, compared first and in this order;
# any other setting either has (pre-processing, units, ...) is compared after them.
IDENTITY = ("window", "step", "search", "passes", "method", "subpixel", "validate",
            "interpolation", "pairing", "source", "mask")
# Attributes that describe the store, not the job.
NOT_IDENTITY = ("pivkit_version", "pivkit_store")
# The layout of the store's attributes: 2 holds them as native values; stores
# without the number hold each as a JSON string (read_attributes decodes them).
STORE_FORMAT = 2


def read_attributes(attrs, where):
    """A store's attributes as native values, decoding those of the JSON-string layout.

    InputError naming `where` for a layout newer than this pivkit's.
    """
    attrs = dict(attrs)
    layout = attrs.get("pivkit_store")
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
    elif layout != STORE_FORMAT:
        raise InputError("%s: store layout %r is newer than this pivkit %s reads"
                         % (where, layout, __version__))
    return attrs




class StoreLost(Exception):
    """The run a task writes for no longer owns the store."""


class Job:
    """What to analyse and how: everything a task needs, all of it small and picklable."""

    def __init__(self, inputs, out, *, window=(32,), step=16, search=8, passes=None, method="ssd",
                 subpixel="gauss", validate=True, interpolation="bspline", pairing="consecutive",
                 frames=None, mask=None, preprocess=None, background=None,
                 background_frames=None, scale=None, dt=None, uncertainty=False):
        self.source = Source(inputs)
        self.out = os.path.abspath(out)
        self.store = os.path.join(self.out, STORE)
        self.lock_path = self.store + ".lock"
        self.owner = None           # the owning run's lock token, for tasks on other processes
        windows = list(window)
        if len(windows) == 1 and passes is not None:
            windows = windows * int(passes)
        elif len(windows) == 1:
            windows = windows * 3
        elif passes is not None and int(passes) != len(windows):
            raise InputError("--passes %s does not match the %d window sizes given"
                             % (passes, len(windows)))
        self.analysis = dict(window=windows, step=int(step), search=int(search),
                             passes=len(windows), method=method, subpixel=subpixel,
                             validate=bool(validate), interpolation=interpolation)
        if uncertainty:     # only then a setting, so that stores made without it still resume
            self.analysis["uncertainty"] = True
        # Frame filters go to analyze as they are; the background (a reduction over the
        # run's frames) is computed once per run into OUT/background.npy.
        try:
            filters = prep.described(prep.settings(preprocess))
            if background not in (None,) + prep.BACKGROUNDS:
                raise ValueError("background must be one of %s, got %r" % (prep.BACKGROUNDS, background))
        except ValueError as error:
            raise InputError(str(error))
        if filters:
            self.analysis["preprocess"] = filters
        if background_frames is not None and background is None:
            raise InputError("a sliding background (--background-frames) needs --background min or mean")
        if background_frames is not None and int(background_frames) < 1:
            raise InputError("--background-frames must be at least 1, got %s" % background_frames)
        self.background_kind = background
        self.background_window = None if background_frames is None else int(background_frames)
        self.background_path = os.path.join(self.out, BACKGROUND)
        self.pairing = pairing
        self.mask_path = None if mask is None else os.path.abspath(mask)
        self.mask_digest = None
        self.pairs = select(pair_indices(self.source.count, pairing), frames)
        if not self.pairs:
            raise InputError("%s: no frame pairs to analyse (%d frames, %s pairing)"
                             % (self.source.name, self.source.count, pairing))
        self.shape = self._check_frames()
        self._check_search()
        if scale is not None and dt is None:
            dt = units.frame_interval(self.source.times, self.pairs) if self.source.movie else None
            if dt is None:
                raise InputError("%s: no frame times to take the time between frames from: give --dt SECONDS"
                                 % self.source.name)
        elif scale is None and dt is not None:
            raise InputError("--dt needs --scale M_PER_PX or --calibration FILE")
        try:
            self.scale, self.dt = units.checked_scale(scale, dt)
        except ValueError as error:
            raise InputError(str(error))
        self.variables = tuple(units.physical_variables({k: None for k in VARIABLES}, self.scale, self.dt))

    def _check_frames(self):
        first = self.source.frame(self.pairs[0][1][0])
        shape = first.shape
        if not self.source.movie:
            iio = require("imageio.v3", "images", "reading image files")
            for path in self.source.paths:
                try:
                    other = iio.improps(path).shape[:2]
                except Exception as error:
                    raise InputError("%s: cannot read this image (%s)" % (path, error))
                if tuple(other) != shape:
                    raise InputError("frames of different shapes: %s is %dx%d, %s is %dx%d"
                                     % (self.source.paths[0], shape[1], shape[0], path,
                                        other[1], other[0]))
        biggest = max(self.analysis["window"])
        if biggest > min(shape):
            raise InputError("window of %d px is larger than the %dx%d frames of %s"
                             % (biggest, shape[1], shape[0], self.source.name))
        mask = self.load_mask()
        if mask is not None and mask.shape != shape:
            raise InputError("%s: mask of %dx%d px for frames of %dx%d px"
                             % (self.mask_path, mask.shape[1], mask.shape[0], shape[1], shape[0]))
        if mask is not None:
            self.mask_digest = _mask_digest(mask)
        return shape

    def _check_search(self):
        """Refuses a search wider than the frames, or one whose scores do not fit in memory."""
        rows, cols = self.shape
        search = self.analysis["search"]
        if 2 * search + 1 > min(rows, cols):
            raise InputError("--search %d spans %d px, more than the %dx%d frames of %s"
                             % (search, 2 * search + 1, cols, rows, self.source.name))
        need, available = _pair_memory(self), _available_memory()
        if available is not None and need > available:
            raise InputError("--search %d needs %.1f GiB a pair, more than the %.1f GiB available"
                             % (search, need / 2.0 ** 30, available / 2.0 ** 30))

    def load_mask(self):
        """The mask image as bool (non-zero: no flow), or None without --mask."""
        if self.mask_path is None:
            return None
        if not os.path.isfile(self.mask_path):
            raise InputError("%s: no such file" % self.mask_path)
        mask = read_image(self.mask_path) > 0
        if self.mask_digest is not None and _mask_digest(mask) != self.mask_digest:
            raise InputError("%s changed while the job ran" % self.mask_path)
        return mask

    def background_frames(self):
        """The frame numbers the run's background is taken over: every frame of its pairs."""
        return sorted({k for _, pair in self.pairs for k in pair})

    def background_pending(self):
        """True when the run's background is still to be computed (see make_background)."""
        return self.background_kind is not None and self.background_window is None \
            and not os.path.exists(self.background_path)

    def make_background(self, client=None):
        """Computes the run's background once (on the Dask client if given) into
        OUT/background.npy, unless it is there from an earlier start of this run."""
        if not self.background_pending():
            return
        numbers = self.background_frames()
        if client is None:
            image = prep.background_of_source(self.source, numbers, self.background_kind)
        else:
            image = prep.background_on_dask(client, self.source, numbers, self.background_kind)
        os.makedirs(self.out, exist_ok=True)
        partial = self.background_path + ".partial.npy"
        np.save(partial, image)
        os.replace(partial, self.background_path)

    def sliding_background(self):
        """The per-pair background over a sliding set of frames, or None without one."""
        if self.background_kind is None or self.background_window is None:
            return None
        numbers = self.background_frames()
        return prep.SlidingBackground(self.background_kind, self.background_window,
                                      numbers[0], numbers[-1])

    def load_background(self):
        """The run's background (see make_background), or None without one or with a
        sliding one."""
        if self.background_kind is None or self.background_window is not None:
            return None
        try:
            image = np.load(self.background_path, allow_pickle=False)
        except (OSError, ValueError) as error:
            raise InputError("%s: cannot read the run's background (%s)" % (self.background_path, error))
        if image.dtype.kind not in "uif" or image.shape != tuple(self.shape):
            raise InputError("%s: not a background (%s %s) for frames of %s px"
                             % (self.background_path, image.dtype, image.shape, self.shape))
        return image

    # -- the store ---------------------------------------------------------
    # -- the store ---------------------------------------------------------
    def identity(self):
        """What a store must have been made with to be continued by this job."""
        sources = [os.path.realpath(path) for path in self.source.paths]
        identity = dict(self.analysis, pairing=self.pairing,
                        source=sources if not self.source.movie else sources[0],
                        mask=self.mask_digest)
        if self.background_kind is not None:
            identity["background"] = self.background_kind
        if self.background_window is not None:
            identity["background_frames"] = self.background_window
        if self.scale is not None:
            identity.update(scale=self.scale, dt=self.dt)
        return identity

    def attributes(self):
        """The store attributes, as native values: the identity, the layout and the version."""
        return dict(self.identity(), pivkit_store=STORE_FORMAT, pivkit_version=__version__)

    def grid(self):
        """(x, y): the window centres of the last pass along columns and along rows, in px."""
        last = self.analysis["window"][-1]
        step = self.analysis["step"]
        return (grid_axis(self.shape[1], last, step) + (last - 1) / 2.0,
                grid_axis(self.shape[0], last, step) + (last - 1) / 2.0)

    def lock(self):
        """Makes OUT and takes its store's lock (StoreInUse if another run holds it)."""
        os.makedirs(self.out, exist_ok=True)
        lock = StoreLock(self.lock_path).acquire()
        self.owner = lock.token
        return lock

    def create_store(self):
        """Makes the zarr store with every variable sized for all pairs and no pair done."""
        import dask.array as da
        import xarray as xr

        x, y = self.grid()
        n = len(self.pairs)
        chunks = (1, len(y), len(x))
        lazy = {name: (("pair", "y", "x"), da.zeros((n, len(y), len(x)), chunks=chunks,
                                               dtype=bool if name in FLAGS else np.float64))
                for name in self.variables}
        physical = self.scale is not None
        length = self.scale if physical else 1.0
        coords = {"pair": ("pair", np.array([i for i, _ in self.pairs])),
                  "x": ("x", x * length, units.coordinate_attrs("x", physical)),
                  "y": ("y", y * length, units.coordinate_attrs("y", physical)),
                  "frame_a": ("pair", np.array([a for _, (a, _b) in self.pairs])),
                  "frame_b": ("pair", np.array([b for _, (_a, b) in self.pairs]))}
        if self.source.movie and self.source.times is not None and len(self.source.times):
            times = self.source.times
            coords["time"] = ("pair", times[np.minimum(coords["frame_a"][1], len(times) - 1)],
                              {"units": "s", "long_name": "time of frame A", "standard_name": "time"})
        if physical:
            coords.update(x_px=("x", x, {"units": units.PX}), y_px=("y", y, {"units": units.PX}))
        dataset = xr.Dataset(lazy, coords=coords, attrs=self.attributes())
        dataset["digest"] = ("pair", np.zeros(n, np.uint64))
        dataset["failed"] = ("pair", np.zeros(n, bool))
        dataset["done"] = ("pair", np.zeros(n, bool))
        units.describe_variables(dataset)
        for name in ("u_uncertainty", "v_uncertainty"):
            dataset[name].attrs["method"] = UNCERTAINTY_ATTRIBUTES["method"]
        encoding = {name: {"chunks": chunks} for name in self.variables}
        encoding.update({name: {"chunks": (1,)} for name in PER_PAIR})
        # Zarr format 2 with zarr 3 too; xarray before 2024.10 writes only that and takes no zarr_format.
        if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters:
            encoding_format = {"zarr_format": 2}
        else:
            encoding_format = {}
        # Made under another name and renamed when complete, so that an interrupted
        # creation never leaves a store that --resume would take for a real one.
        # Only the lock's owner comes here, so the partial store is its own.
        partial = self.store + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        dataset.to_zarr(partial, mode="w-", compute=False, encoding=encoding, **encoding_format)
        os.rename(partial, self.store)

    def check_store(self, resume):
        """Before anything is made: refuses an existing store without --resume, or one of another job."""
        if not os.path.lexists(self.store):
            return
        if not resume:
            raise InputError("%s exists: add --resume to continue it, or remove it" % self.store)
        self._check_identity()

    def open_store(self, resume, notes=None):
        """Creates the store, or on resume checks it; returns the positions still to do.

        On resume a pair counts as done only if its chunks match its digest;
        notes(line) hears how many pairs are redone because they did not."""
        if not os.path.lexists(self.store):
            if os.path.exists(self.background_path):       # another run's: made anew
                os.remove(self.background_path)
            self.create_store()
            return list(range(len(self.pairs)))
        self.check_store(resume)
        done, damaged = verified_pairs(self.store, len(self.pairs))
        if damaged and notes is not None:
            notes("%d finished pairs of %s are damaged and are done again (pairs %s)"
                  % (len(damaged), self.store, _listed(self.pair_numbers(damaged))))
        return [k for k in range(len(self.pairs)) if not done[k]]

    def pair_numbers(self, positions):
        return [self.pairs[k][0] for k in positions]

    def _check_identity(self):
        import zarr
        try:
            group = zarr.open_group(self.store, mode="r")
            stored = read_attributes(group.attrs, self.store)
            numbers = group["pair"][:]
        except Exception as error:
            raise InputError("%s: not a pivkit store (%s)" % (self.store, _one_line(error)))
        if "digest" not in group or "mask" not in stored:
            raise InputError("%s was made by pivkit %s, whose stores this one does not continue "
                             "(no per-pair digests): use another -o"
                             % (self.store, stored.get("pivkit_version", "of another version")))
        asked = self.identity()
        others = sorted((set(stored) | set(asked)) - set(IDENTITY) - set(NOT_IDENTITY))
        for key in IDENTITY + tuple(others):
            if not _same(stored.get(key), asked.get(key)):
                raise InputError("%s was made with another %s (%s, not %s): use another -o"
                                 % (self.store, key, _shown(stored.get(key)), _shown(asked.get(key))))
        if list(numbers) != [i for i, _ in self.pairs]:
            raise InputError("%s was made for other pairs (%d pairs, %s to %s; not %d, %s to %s): "
                             "use another -o" % ((self.store, len(numbers))
                                                 + _ends(list(numbers))
                                                 + (len(self.pairs),)
                                                 + _ends(self.pair_numbers(range(len(self.pairs))))))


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
    counts as one of its own kind)."""
    digest = hashlib.blake2b(digest_size=8)
    for path in paths:
        try:
            with open(path, "rb") as chunk:
                data = chunk.read()
            digest.update(b"%d:" % len(data) + data)
        except FileNotFoundError:
            digest.update(b"missing:")
    return int.from_bytes(digest.digest(), "little")


def _read_flags(array):
    """A per-pair array and the positions whose chunks cannot be read (there: 0)."""
    try:
        return np.asarray(array[:]), []
    except Exception:
        values, damaged = np.zeros(array.shape[0], array.dtype), []
        for k in range(array.shape[0]):
            try:
                values[k] = array[k]
            except Exception:
                damaged.append(k)
        return values, damaged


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
    if len(marked) != count or len(digests) != count:
        raise InputError("%s: not a pivkit store (%d pairs stored, %d expected)"
                         % (store, len(marked), count))
    marked = marked.astype(bool)
    lost_digest = [k for k in unreadable if marked[k]]
    marked[unreadable] = False
    chunk_file = _chunk_files(store)
    names = _field_names(chunk_file)
    candidates = np.flatnonzero(marked).tolist()
    with ThreadPoolExecutor(min(8, max(1, len(candidates)))) as pool:
        found = list(pool.map(lambda k: pair_digest([chunk_file(name, k) for name in names]),
                              candidates))
    done = np.zeros(count, bool)
    done[[k for k, digest in zip(candidates, found) if digest == int(digests[k])]] = True
    damaged = sorted(set(unreadable_done) | set(lost_digest)
                     | {k for k in candidates if not done[k]})
    return done, damaged


def _chunk_files(store):
    """chunk_file(name, k): the file of pair k's chunk of variable name in the store as
    create_store makes it (zarr format 2 on a local file system, one chunk per pair)."""
    separators, extra = {}, {}
    for name in sorted(os.listdir(store)) if os.path.isdir(store) else ():
        try:
            with open(os.path.join(store, name, ".zarray")) as meta:
                layout = json.load(meta)
            separators[name] = layout.get("dimension_separator") or "."
            extra[name] = len(layout["shape"]) - 1
        except (OSError, ValueError, AttributeError, KeyError, TypeError):
            continue

    def chunk_file(name, k):
        return os.path.join(store, name, separators.get(name, ".").join(
            ["%d" % k] + ["0"] * extra.get(name, 2)))
    chunk_file.fields = tuple(name for name in sorted(extra) if extra[name] == 2)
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


def _write(group, position, field):
    arrays = units.physical_variables({name: getattr(field, name) for name in VARIABLES},
                                      field.scale, field.dt)
    for name, values in arrays.items():
        _put(group[name], position, np.asarray(values))
    # Read back from disk: what --resume will find if nothing touches it.
    _put(group["digest"], position,
         pair_digest([group.chunk_file(name, position) for name in sorted(arrays)]))
    _put(group["failed"], position, False)
    _put(group["done"], position, True)


def _write_failed(group, position):
    """NaN fields (flags all unset), failed set and done cleared."""
    for name in _field_names(group.chunk_file):
        array = group[name]
        # Flags are bool, or int8 where older xarray releases encode bool so.
        _put(array, position, np.full(array.shape[1:], np.nan if array.dtype.kind == "f" else 0,
                                      array.dtype))
    _put(group["done"], position, False)
    _put(group["failed"], position, True)


def _open_group(store):
    """The store's per-pair arrays by name, open for writing. Every chunk written makes its
    file, also one that holds only the fill value, so that a pair's files are all there."""
    import contextlib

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
    """The store's arrays by name, and chunk_file(name, k): where pair k's chunk of one is."""

    def __init__(self, arrays, chunk_file):
        super().__init__(arrays)
        self.chunk_file = chunk_file


class Failure:
    """A pair that could not be read or analysed: its position and the reason, one line."""

    def __init__(self, position, message):
        self.position = position
        self.message = message


def run_positions(job, positions, threads=None, on_pair=None, pairs_at_once=1, source=None,
                  owner=None):
    """Analyses the pairs at these positions of job.pairs, writing each as it is done.

    The frames are read in a second thread ahead of the analysis. With
    pairs_at_once above 1, that many pairs are analysed side by side in as many
    threads (each with `threads` threads of its own) and written by this one as
    they finish; else each pair is analysed here, where Ctrl-C reaches its batch
    calls at once (they see signals only in the main thread). on_pair(vectors)
    is called after each pair is on disk (0 vectors for a failed one). Frames
    come from `source` if given (left open), else from job.source (closed at
    the end). A pair whose frame cannot be read or analysed is written as
    failed and the job goes on. With `owner` (a lock token), StoreLost ends
    the run before a pair is written once that run no longer owns the store.
    Returns the failures.
    """
    keep_open = source is not None
    source = job.source if source is None else source
    group = _open_group(job.store)
    mask = job.load_mask()
    background = job.load_background()
    sliding = job.sliding_background()
    frames = queue.Queue(maxsize=pairs_at_once + 1)
    stop = threading.Event()
    cache = {}
    failures = []

    def read():
        try:
            for position in positions:
                if stop.is_set():
                    return
                _, (a, b) = job.pairs[position]
                for k in list(cache):
                    if k not in (a, b):
                        del cache[k]
                try:
                    for k in (a, b):
                        if k not in cache:
                            cache[k] = source.frame(k)
                    around = None if sliding is None else sliding.around(
                        a, b, lambda k: cache[k] if k in cache else source.frame(k))
                except InputError as error:
                    frames.put((position, error, None, None))
                else:
                    frames.put((position, cache[a], cache[b], around))
        except BaseException as error:      # handed to the analysing thread
            frames.put(error)
        finally:
            frames.put(None)

    def describe(position, error):
        number, (a, b) = job.pairs[position]
        return "pair %d (frames %d and %d): %s" % (number, a, b, _one_line(error))

    def analysed(item):
        position, frame_a, frame_b, around = item
        if isinstance(frame_a, InputError):
            return position, Failure(position, describe(position, frame_a))
        try:
            field = analyze(frame_a, frame_b, mask=mask, threads=threads, scale=job.scale, dt=job.dt,
                            background=background if around is None else around, **job.analysis)
        except (ValueError, TypeError) as error:
            return position, Failure(position, describe(position, named_frame(position, error)))
        return position, field

    def named_frame(position, error):
        """The error with frame_a or frame_b at its start named by its file (or movie and number)."""
        text = str(error)
        for role, k in zip(("frame_a", "frame_b"), job.pairs[position][1]):
            if text.startswith(role + " "):
                where = job.source.paths[k] if not job.source.movie \
                    else "%s frame %d" % (job.source.name, k)
                return "%s: %s" % (where, text[len(role) + 1:])
        return "%s: %s" % (job.source.name, text)

    def next_item(block=True):
        item = frames.get(block)
        if isinstance(item, BaseException):
            raise item
        return item

    def finish(position, field):
        if owner is not None and not still_owned(job.lock_path, owner):
            raise StoreLost("%s: the run this task wrote for has ended" % job.store)
        if isinstance(field, Failure):
            _write_failed(group, position)
            failures.append(field)
            vectors = 0
        else:
            _write(group, position, field)
            vectors = field.u.size
        if on_pair is not None:
            on_pair(vectors)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    pool = ThreadPoolExecutor(pairs_at_once, thread_name_prefix="pivkit-pair") \
        if pairs_at_once > 1 else None
    running = set()
    try:
        if pool is None:
            for item in iter(next_item, None):
                finish(*analysed(item))
        else:
            reading = True
            while reading or running:
                # Frames that are ready fill the free places; with none ready, finished
                # pairs are written meanwhile rather than waiting for the next frame.
                while reading and len(running) < pairs_at_once:
                    try:
                        item = next_item(block=not running)
                    except queue.Empty:
                        break
                    if item is None:
                        reading = False
                    else:
                        running.add(pool.submit(analysed, item))
                if running:
                    room = reading and len(running) < pairs_at_once
                    finished, running = wait(running, timeout=0.05 if room else None,
                                             return_when=FIRST_COMPLETED)
                    for future in finished:
                        finish(*future.result())
    finally:
        stop.set()
        if pool is not None:
            # Pairs not started are dropped; those being analysed end in their threads
            # and are not written.
            for future in running:
                future.cancel()
            pool.shutdown(wait=False)
        while reader.is_alive():            # unblock a reader waiting on a full queue
            try:
                frames.get(timeout=0.05)
            except queue.Empty:
                pass
        if not keep_open:
            source.close()
    return failures


def pairs_side_by_side(job, count, threads=None):
    """(pairs at once, threads per pair) for `count` pairs analysed in this process.

    Python threads give a pair's own work little speed beyond a few cores: the
    interpreter lock is given up and taken back at every NumPy call, and
    threads queue for it. Pairs side by side go further, up to about two for
    every three cores, past which the queue for the lock, not the cores, sets
    the pace (2048x2048 pairs on 15 cores: 0.41 s a pair on one, 0.08 s with
    8 or 10 at once, 0.12 s with 15). So a long job runs two pairs per three
    cores, or one per `threads` cores if asked; no more pairs than there are,
    nor than half the free memory holds.
    """
    cores = usable_cores()
    if threads is not None:
        at_once = max(1, cores // threads)
    else:
        at_once = max(1, min(2 * cores // 3, count))
        threads = max(1, cores // at_once)
    return max(1, min(at_once, count, _pairs_in_memory(job))), threads


def _pairs_in_memory(job):
    """How many pairs half the memory available now holds while they are analysed."""
    available = _available_memory()
    if available is None:
        return 1 << 30
    return max(1, available // 2 // _pair_memory(job))


def _available_memory():
    """Bytes of memory available now (MemAvailable), or None where that is not known."""
    try:
        with open("/proc/meminfo") as info:
            fields = dict(line.split(":", 1) for line in info)
        return int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return None


def _pair_memory(job):
    """Bytes one pair takes while it is analysed."""
    rows, cols = job.shape
    step, search = job.analysis["step"], job.analysis["search"]
    scores = (rows // step + 1) * (cols // step + 1) * (2 * search + 1) ** 2 * 8
    # About 60 bytes per pixel (frames, maps, resampled copies, energies), the scores twice.
    return 64 * rows * cols + 2 * scores


PAIR_TOPIC = "pivkit-pair"     # a worker's event for each pair written: [task, vectors]


def dask_task(job, positions, threads, task=None):
    """One Dask task: a run of consecutive pairs; returns (vectors written, failures).

    With a task number, each pair written is told to the client as an event."""
    counted = []
    worker = _this_worker() if task is not None else None

    def on_pair(vectors):
        counted.append(vectors)
        if worker is not None:
            worker.log_event(PAIR_TOPIC, [task, int(vectors)])

    failures = run_positions(job, positions, threads=threads, on_pair=on_pair,
                             source=_kept_source(job.source), owner=job.owner)
    return sum(counted), failures


def _this_worker():
    try:
        from distributed import get_worker
        return get_worker()
    except (ImportError, ValueError):
        return None


# A worker's open sources, kept from task to task: opening a movie counts its
# frames (about 70 ms for 100 frames of 512 x 512, as long as analysing a pair
# or two). Keyed by the files' identity and times, so a file written anew under
# the same name is opened anew.
_kept_sources = collections.OrderedDict()
_KEPT_SOURCES = 4
_kept_lock = threading.Lock()


def _kept_source(source):
    """The open copy of `source` kept in this process, made from it on first use."""
    try:
        stamp = tuple((s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns)
                      for s in map(os.stat, source.paths))
    except OSError:
        return source
    key = (tuple(source.paths), source.pixel_format, stamp)
    with _kept_lock:
        kept = _kept_sources.pop(key, None) or source
        _kept_sources[key] = kept
        while len(_kept_sources) > _KEPT_SOURCES:
            # Not closed here: a task in another thread may still read from it;
            # its reader closes when the last reference goes.
            _kept_sources.popitem(last=False)
    return kept


def runs(positions, parts):
    """positions split into `parts` runs of consecutive entries (fewer if there are fewer
    entries), their lengths differing by at most one so that workers finish together."""
    if not positions:
        return []
    parts = max(1, min(parts, len(positions)))
    edges = [len(positions) * k // parts for k in range(parts + 1)]
    return [positions[lo:hi] for lo, hi in zip(edges[:-1], edges[1:])]


def _warm_up():
    """Imports what tasks need, so that the first task of each worker does not pay for it."""
    import cv2  # noqa: F401
    import zarr  # noqa: F401

    from . import analysis  # noqa: F401
    return True


def start_workers(client):
    """Imports what the tasks need on every worker before the clock starts."""
    client.run(_warm_up)


def run_on_dask(job, positions, client, threads, progress):
    """Runs of consecutive pairs as Dask tasks, each writing its pairs; progress as they finish.

    Returns the failed pairs."""
    as_completed = require("distributed", "dask", "running on Dask").as_completed

    workers = max(1, len(client.scheduler_info().get("workers", {})))
    parts = runs(positions, 4 * workers)
    # The bar moves per pair from the workers' events; a task's pairs whose
    # events have not come when it ends are counted then (events arriving
    # later are dropped), so the bar ends exactly at the task count.
    told = collections.defaultdict(lambda: [0, 0])     # task: [pairs, vectors]
    ended = set()
    lock = threading.Lock()

    def on_event(event):
        task, vectors = event[1]
        with lock:
            if task in ended:
                return
            told[task][0] += 1
            told[task][1] += vectors
            progress(1, vectors)

    # Clients without topics (distributed before events reached them) count per task.
    per_pair = hasattr(client, "subscribe_topic")
    if per_pair:
        client.subscribe_topic(PAIR_TOPIC, on_event)
    futures = [client.submit(dask_task, job, part, threads, task if per_pair else None, pure=False)
               for task, part in enumerate(parts)]
    tasks = {future.key: task for task, future in enumerate(futures)}
    failures = []
    try:
        for future in as_completed(futures):
            vectors, failed = future.result()
            failures.extend(failed)
            task = tasks[future.key]
            with lock:
                ended.add(task)
                pairs, seen = told.pop(task, (0, 0))
                if pairs < len(parts[task]):
                    progress(len(parts[task]) - pairs, vectors - seen)
    finally:
        if per_pair:
            try:
                client.unsubscribe_topic(PAIR_TOPIC)
            except Exception:       # the cluster may be gone
                pass
        for future in futures:
            future.cancel()
    return failures


# glibc's allocator: hand large arrays out of the heap and keep freed ones there.
# Each pair frees and reallocates the same few frame-sized arrays; fresh mmaps
# (what a low trim threshold makes of them) cost page faults on every pass,
# about a third of a worker's time. One arena for all threads: the heaps of the
# others are at most 64 MB, so frame-sized arrays of pairs analysed side by side
# came from fresh mmaps again (2048x2048 pairs, 10 at once: 4500 page faults a
# pair against 1700, 0.110 s a pair against 0.099; the arrays are few and large,
# so threads hardly meet on the arena's lock).
MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": str(1 << 26), "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
              "MALLOC_ARENA_MAX": "1"}


def keep_heap():
    """The allocator settings of MALLOC_ENV for this process, where glibc has them.

    Called before the process starts threads of its own."""
    try:
        import ctypes
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 1 << 26)     # M_MMAP_THRESHOLD
        libc.mallopt(-1, 1 << 30)     # M_TRIM_THRESHOLD
        libc.mallopt(-8, 1)           # M_ARENA_MAX
    except (OSError, AttributeError):
        pass


def local_cluster(workers, threads):
    """A Dask cluster of `workers` processes on the loopback interface, no dashboard."""
    import dask
    distributed = require("distributed", "dask", "a local Dask cluster")
    Client, LocalCluster = distributed.Client, distributed.LocalCluster

    # Set before each worker process starts: the allocator, and a share of the cores for BLAS.
    environ = dict(MALLOC_ENV)
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        environ[name] = str(threads)
    # No statistical profiler in the workers: it takes the interpreter lock 100 times
    # a second to walk the stacks, and a task hands the lock back and forth at every
    # NumPy call.
    settings = {"distributed.nanny.pre-spawn-environ": environ,
                "distributed.worker.profile.enabled": False,
                "distributed.worker.profile.interval": "1000 s"}
    # The scheduler's HTTP server (no dashboard) on a free loopback port.
    http = {"dashboard": False, "dashboard_address": "127.0.0.1:0"}
    cluster = None
    try:
        # The workers start with Ctrl-C ignored, and keep it so (an ignored signal
        # stays ignored across exec, and Python then sets no handler of its own): a
        # Ctrl-C at the terminal reaches the whole process group, and this process,
        # not each worker, ends the run. One while they start is lost.
        previous = _ignore_sigint()
        try:
            with dask.config.set(settings):
                cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None, silence_logs=40,
                                       scheduler_kwargs=http)
                client = Client(cluster)
        finally:
            _restore_sigint(previous)
        return client, cluster
    except BaseException:
        if cluster is not None:
            cluster.close(timeout=10)
        raise


def _ignore_sigint():
    """SIGINT ignored, from the main thread only; the previous handler (None elsewhere)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    return signal.signal(signal.SIGINT, signal.SIG_IGN)


def _restore_sigint(previous):
    if previous is not None:
        signal.signal(signal.SIGINT, previous)


class Progress:
    """tqdm bar of pairs done with vectors per second."""

    def __init__(self, total, initial=0, disable=None):
        from tqdm import tqdm
        self.bar = tqdm(total=total, initial=initial, unit="pair", desc="pivkit", disable=disable,
                        dynamic_ncols=True)
        self.start = time.monotonic()
        self.vectors = 0

    def __call__(self, pairs, vectors):
        self.vectors += vectors
        elapsed = max(time.monotonic() - self.start, 1e-9)
        self.bar.set_postfix_str("%.0f vectors/s" % (self.vectors / elapsed), refresh=False)
        self.bar.update(pairs)

    def close(self):
        """Ends the progress bar."""
        self.bar.close()


def default_threads(workers):
    """Cores per worker when `workers` processes share this machine, at least 1."""
    return max(1, usable_cores() // workers)

