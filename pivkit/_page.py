"""The fields of a store's finished pairs read straight from their chunk files, for the report.

A store of pivkit run keeps one chunk file per pair and variable (zarr
format 2); zarr reads such small chunks at some 0.3 ms each, far more than
their bytes cost. Here each file is read once with plain reads in a pool of
threads and decoded with the codecs its .zarray names (numcodecs, as zarr
does). Layouts of another kind (chunks of several pairs, another zarr
format) are not read here: read_fields returns None and the caller reads
through zarr.
"""

import json
import math
import os
import stat
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _store
from ._sources import InputError

READERS = 8         # threads reading chunk files (they wait on the disk, not the interpreter)


def read_fields(store, positions, names, grid):
    """{name: array (len(positions), ny, nx)} of the pairs at `positions`, or None when a
    variable's layout is not one chunk per pair of a grid `grid` (ny, nx). Flags come back as
    they are stored (int8); InputError names a chunk file that cannot be read or decoded."""
    chunk_file = _store._chunk_files(store)
    layouts = {}
    for name in names:
        layout = chunk_file.layouts.get(name)
        encoder = _store._ChunkEncoder.of(layout) if layout is not None else None
        if encoder is None or encoder.shape[1:] != tuple(grid):
            return None
        layouts[name] = (encoder, _fill_value(layout, encoder.dtype))
    positions = np.asarray(positions, np.int64)
    fields = {name: np.empty((len(positions),) + tuple(grid), layouts[name][0].dtype) for name in names}

    def read_pair(index):
        k = int(positions[index])
        for name in names:
            encoder, fill = layouts[name]
            fields[name][index] = _decoded(chunk_file(name, k), encoder, fill)

    with ThreadPoolExecutor(READERS) as pool:
        list(pool.map(read_pair, range(len(positions))))
    return fields


def _fill_value(layout, dtype):
    """What zarr gives for a chunk that was never written."""
    value = layout.get("fill_value")
    if value is None:
        return np.zeros((), dtype)
    if isinstance(value, str) and dtype.kind == "f":
        value = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(value, value)
    try:
        return np.asarray(value, dtype)
    except (TypeError, ValueError):
        return np.zeros((), dtype)


def _read_all(handle, size):
    """The bytes of an open file of `size` bytes (or more, if it grew meanwhile)."""
    parts = [os.read(handle, size + 1)]
    while len(parts[-1]) > 0 and sum(map(len, parts)) > size:
        parts.append(os.read(handle, 1 << 16))
    return b"".join(parts)


def _decoded(path, encoder, fill):
    """One chunk file as an array of the chunk's shape (the fill value if there is none)."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return np.broadcast_to(fill, encoder.shape[1:])
    except OSError as error:
        raise InputError("%s: cannot be read (%s)" % (path, error.strerror or error))
    try:
        status = os.fstat(handle)
        if not stat.S_ISREG(status.st_mode):
            raise InputError("%s: not a regular file" % path)
        data = _read_all(handle, status.st_size)
    finally:
        os.close(handle)
    try:
        for codec in reversed(encoder.codecs):
            data = codec.decode(data)
        values = np.frombuffer(memoryview(data).cast("B"), encoder.dtype)
        return values.reshape(encoder.shape[1:], order=encoder.order)
    except Exception as error:          # a damaged chunk: whatever the codec raises
        raise InputError("%s: cannot be decoded (%s)" % (path, json.dumps(str(error))[1:-1][:120]))
