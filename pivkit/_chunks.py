"""A store's finished pairs read in blocks straight from their chunk files, each pair checked
against its digest as it is read: for the writers that go through every pair (the CSV,
pivkit export).

Zarr and Dask take about a millisecond of the interpreter's lock for each chunk they
read, however small: 13 chunks a pair made the CSV of 10,000 small pairs take longer
than their analysis. Here each chunk file is read once (never a FIFO, never through a
link: pivkit._store._chunk_bytes), the pair's bytes hashed as pivkit._store.pair_digest
hashes them and compared with the stored digest, and the chunks decoded with the
store's own codecs (numcodecs), a block of pairs in a thread of its own while the
caller writes the block before.
"""

import hashlib
from concurrent.futures import ThreadPoolExecutor

import numcodecs
import numpy as np

from . import _store
from ._errors import InputError

BLOCK_VALUES = 1 << 18      # vectors of a block of pairs
MOST_PAIRS = 256            # pairs of a block
# The per-pair coordinates a reader gives with each block, where the store has them.
PAIR_COORDS = ("pair", "frame_a", "frame_b", "time")


class Damaged(InputError):
    """Finished pairs of the store do not match their digest."""


class _Decoder(_store.PairChunks):
    """Decodes one pair's chunk of an array of zarr format 2: the compressor, then the
    filters in reverse, the type, the order."""

    def __init__(self, layout):
        super().__init__(layout)
        # A chunk file never written holds the fill value (null: zeros).
        fill = layout.get("fill_value")
        fill = {"NaN": np.nan, "Infinity": np.inf, "-Infinity": -np.inf}.get(fill, fill)
        self.missing = np.full(self.pair_shape, 0 if fill is None else fill, self.dtype)

    def decode(self, data):
        """The values of a chunk from its file's bytes (None: there is no file)."""
        if data is None:
            return self.missing
        for codec in reversed(self.codecs):
            data = codec.decode(data)
        values = np.frombuffer(numcodecs.compat.ensure_contiguous_ndarray(data), self.dtype)
        return values.reshape(self.pair_shape, order=self.order)


class StoreReader:
    """The finished pairs of OUT/vectors.zarr (or of a store given itself), read in blocks.

    Attributes: path, attrs (native values), x, y, x_px, y_px (NumPy), units(name)
    and the layout of each array; positions: those of the finished pairs (or those
    given, as pivkit.stats.checked_pairs gives them); coords: the per-pair
    coordinates over them. InputError, naming the store, when it is not a pivkit
    store of this layout or no pair is finished.
    """

    def __init__(self, out, positions=None):
        import zarr

        from .stats import store_path

        self.path = path = store_path(out)
        _store._refuse_irregular(path)
        try:
            group = zarr.open_group(path, mode="r")
            self.attrs = _store.read_attributes(group.attrs, path)
        except InputError:
            raise
        except Exception as error:
            raise InputError("%s: not a pivkit store (%s)" % (path, _store._one_line(error)[:200]))
        _store.check_layout(self.attrs, path)
        self.chunk_file = _store._chunk_files(path)
        missing = _store.missing_variables(self.chunk_file.layouts, _store.READ)
        if missing:
            raise InputError("%s: not a pivkit store (no %s)" % (path, ", ".join(missing)))
        self.fields = _store._field_names(self.chunk_file)
        self.decoders = {name: _Decoder.of(self.chunk_file.layouts[name]) for name in self.fields}
        odd = [name for name, decoder in self.decoders.items() if decoder is None]
        if odd:
            raise InputError("%s: not a pivkit store (%s not one chunk per pair)" % (path, ", ".join(odd)))
        try:
            self._read_index(group, positions)
        except InputError:
            raise
        except Exception as error:
            raise InputError("%s: not a pivkit store (%s)" % (path, _store._one_line(error)[:200]))

    def _read_index(self, group, positions):
        marked, unreadable = self._per_pair(group, "done")
        count = len(marked)
        self.digests, lost = self._per_pair(group, "digest") if "digest" in group else (None, [])
        if (self.digests is not None and self.digests.shape != (count, 2)) or group["u"].shape[0] != count:
            raise InputError("%s: not a pivkit store (%d digests, %d pairs of u for %d pairs)"
                             % (self.path, 0 if self.digests is None else len(self.digests),
                                group["u"].shape[0], count))
        marked = marked.astype(bool)
        marked[unreadable] = False
        self.lost_digests = [k for k in lost if marked[k]]
        self.positions = np.flatnonzero(marked) if positions is None else np.asarray(positions, np.int64)
        if not len(self.positions):
            raise InputError("%s: no finished pairs" % self.path)
        self.attributes = {name: dict(group[name].attrs) for name in group.array_keys()}
        for name in ("x", "y", "x_px", "y_px"):
            setattr(self, name, np.asarray(group[name][:], np.float64))
        self.coords = {name: np.asarray(group[name][:])[self.positions] for name in PAIR_COORDS
                       if name in group and group[name].shape == (count,)}
        self.coords.setdefault("pair", self.positions.copy())

    def _per_pair(self, group, name):
        """A per-pair array and the positions whose chunks cannot be read (there: 0), read
        from its chunk files where it has one per pair (else through zarr)."""
        decoder = _Decoder.of(self.chunk_file.layouts.get(name, {}))
        if decoder is None:
            return _store._read_flags(group[name])
        count = group[name].shape[0]
        values = np.zeros((count,) + decoder.pair_shape, decoder.dtype)
        unreadable = []
        for k in range(count):
            try:
                values[k] = decoder.decode(_data(_store._chunk_bytes(self.chunk_file(name, k))))
            except Exception:       # damaged, or not a regular file
                unreadable.append(k)
        return values, unreadable

    def units(self, name):
        """The units attribute of the variable `name` ('1' if it has none)."""
        return str(self.attributes.get(name, {}).get("units", "1"))

    def long_name(self, name):
        return str(self.attributes.get(name, {}).get("long_name", name))

    @property
    def physical(self):
        """True when x, y are in m and u, v in m s-1."""
        return self.units("x") == "m"

    def block_size(self, values=None):
        """Pairs in a block of about `values` (default BLOCK_VALUES) vectors, 1 to MOST_PAIRS."""
        values = BLOCK_VALUES if values is None else values
        return max(1, min(MOST_PAIRS, values // max(1, self.x.size * self.y.size)))

    def blocks(self, names, size=None, checked=True):
        """(start, {name: values over (pairs, y, x)}) for the finished pairs in blocks of `size`
        (start: the index into `positions` of the block's first pair), the next block read
        while the caller takes this one. Damaged (naming every damaged finished pair) as soon
        as a pair does not match its digest; not `checked`: only the chunks of `names` are
        read, as they are."""
        names = self._checked(names, checked)
        size = size or self.block_size()
        starts = list(range(0, len(self.positions), size))
        # One reader thread: more gain nothing, each chunk costs the interpreter's lock more
        # than the time it is let go (measured: 1, 2, 4, 8 threads 0.85, 1.0, 1.7, 1.5 s for
        # 3,000 small pairs).
        with ThreadPoolExecutor(1) as pool:
            pending = self._submit(pool, starts[0], size, names, checked) if starts else None
            for index, start in enumerate(starts):
                current = pending
                pending = self._submit(pool, starts[index + 1], size, names, checked) \
                    if index + 1 < len(starts) else None
                try:
                    yield start, self._gathered(current, names)
                except BaseException:
                    if pending is not None:
                        pending.cancel()
                    raise

    def read_block(self, start, size, names, checked=True):
        """{name: values over (pairs, y, x)} of the finished pairs from index `start` into
        `positions`, `size` of them; Damaged and `checked` as blocks() says."""
        names = self._checked(names, checked)
        pairs = self._pairs([int(k) for k in self.positions[start:start + size]], names, checked)
        return self._stacked(pairs, names)

    def _checked(self, names, checked=True):
        names = list(names)
        unknown = [name for name in names if name not in self.decoders]
        if unknown:
            raise InputError("%s: not a pivkit store (no %s)" % (self.path, ", ".join(unknown)))
        if checked and self.digests is None:
            raise InputError("%s has no per-pair digests (made by an older pivkit): its pairs cannot "
                             "be checked; pivkit run into another -o makes it anew" % self.path)
        if self.lost_digests and checked:
            self._refuse_damaged()
        return names

    def _submit(self, pool, start, size, names, checked=True):
        """The future of one block's pairs."""
        return pool.submit(self._pairs, [int(k) for k in self.positions[start:start + size]], names,
                           checked)

    def _pairs(self, positions, names, checked):
        return [self._pair(k, names) if checked else self._unchecked_pair(k, names) for k in positions]

    def _unchecked_pair(self, position, names):
        """{name: values} of the pair at `position` as its chunk files hold them (None if one
        cannot be decoded)."""
        try:
            return {name: self.decoders[name].decode(
                _data(_store._chunk_bytes(self.chunk_file(name, position)))) for name in names}
        except Exception:
            return None

    def _gathered(self, future, names):
        return self._stacked(future.result(), names)

    def _stacked(self, pairs, names):
        if any(pair is None for pair in pairs):
            self._refuse_damaged()
        return {name: np.stack([pair[name] for pair in pairs]) for name in names}

    def _pair(self, position, names):
        """{name: values} of the pair at `position`, or None if it does not match its digest."""
        raw = {name: _store._chunk_bytes(self.chunk_file(name, position)) for name in self.fields}
        digest = hashlib.blake2b(digest_size=8)
        for name in self.fields:
            digest.update(raw[name])
        if int.from_bytes(digest.digest(), "little") != _store.digest_value(self.digests[position]):
            return None
        try:
            return {name: self.decoders[name].decode(_data(raw[name])) for name in names}
        except Exception:       # the bytes are those written: the array's .zarray was changed
            return None

    def _refuse_damaged(self):
        """Damaged naming the finished pairs that do not match their digest (all checked)."""
        from .stats import _pair_numbers, ranges

        _, damaged, _ = _store.finished_pairs(self.path)
        numbers = _pair_numbers(self.path, len(self.digests))
        if not damaged:
            raise Damaged("%s: not a pivkit store (its chunks do not decode as its arrays say)"
                          % self.path)
        raise Damaged("%s: %s damaged (pairs %s): pivkit run --resume redoes them"
                      % (self.path, "1 finished pair is" if len(damaged) == 1
                         else "%d finished pairs are" % len(damaged), ranges(numbers[damaged])))


def _data(read):
    """The bytes of a chunk file from what pivkit._store._chunk_bytes gives (None: no file);
    ValueError for anything but a regular file."""
    if read == b"missing:":
        return None
    if read == b"irregular:":
        raise ValueError("not a regular file")
    return read.split(b":", 1)[1]
