"""Frame pairs from movies (through reelview) and from image files (through imageio)."""

import glob
import os

import numpy as np

from ._extras import require
from ._errors import InputError

IMAGE_SUFFIXES = (".png", ".tif", ".tiff", ".bmp", ".jpg", ".jpeg", ".pgm")
PAIRINGS = ("consecutive", "double")


def _expand(source):
    """The list of image files, or the one movie path, that `source` names."""
    if isinstance(source, (str, os.PathLike)):
        source = [source]
    paths = []
    for item in source:
        item = os.fspath(item)
        if os.path.isdir(item):
            found = sorted(p for p in glob.glob(os.path.join(glob.escape(item), "*"))
                           if p.lower().endswith(IMAGE_SUFFIXES) and os.path.isfile(p))
            if not found:
                raise InputError("%s: no image files in this folder" % item)
            paths.extend(found)
        elif os.path.exists(item):
            paths.append(item)
        elif glob.has_magic(item):
            found = sorted(glob.glob(item))
            if not found:
                raise InputError("%s: no file matches this pattern" % item)
            paths.extend(found)
        else:
            raise InputError("%s: no such file" % item)
    for path in paths:
        if not os.path.isfile(path):
            raise InputError("%s: not a regular file" % path)
    return paths


def is_movie(paths):
    """True for a single path that does not end in an image suffix."""
    return len(paths) == 1 and not paths[0].lower().endswith(IMAGE_SUFFIXES)


def pair_indices(count, pairing):
    """Frame numbers (a, b) of each pair among `count` frames."""
    if pairing not in PAIRINGS:
        raise ValueError("pairing must be one of %s, got %r" % (PAIRINGS, pairing))
    if pairing == "consecutive":
        return [(k, k + 1) for k in range(count - 1)]
    return [(k, k + 1) for k in range(0, count - 1, 2)]


def select(pairs, frames):
    """The pairs numbered START:STOP (a slice, a (start, stop) tuple or None for all)."""
    if frames is None:
        return list(enumerate(pairs))
    if not isinstance(frames, slice):
        frames = slice(*frames)
    numbered = list(enumerate(pairs))
    return numbered[frames]


class Source:
    """A movie or a list of images with frames by number, cheap to pickle (paths only).

    Opened lazily in each process that reads from it.
    """

    def __init__(self, source, pixel_format=None):
        self.paths = _expand(source)
        self.movie = is_movie(self.paths)
        self.pixel_format = pixel_format
        self._reader = None
        if self.movie:
            reader = self._open()
            self.count = len(reader)
            times = getattr(reader, "frame_times", None)
            self.times = None if times is None else np.asarray(times, np.float64)
            if self.pixel_format is None:
                self.pixel_format = self._guess_format(reader)
        else:
            self.count = len(self.paths)
            self.times = None

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_reader"] = None
        return state

    @property
    def name(self):
        """The movie, or the folder of the images, for messages."""
        return self.paths[0] if self.movie else os.path.dirname(self.paths[0]) or "."

    def _open(self):
        if self._reader is None:
            import reelview
            try:
                self._reader = reelview.create_reader((-1, 0), self.paths[0])
            except (OSError, ValueError, RuntimeError) as error:
                raise InputError("%s: cannot read this movie (%s)" % (self.paths[0], error))
        return self._reader

    def _guess_format(self, reader):
        """'gray16' when the first frame holds more than 8 bits, else 'gray'.

        An 8-bit movie read as 16 bits comes back with both bytes of each
        sample equal (v * 257).
        """
        try:
            first = reader.read_frame(0, pixel_format="gray16")
        except Exception as error:
            raise InputError("%s: cannot decode the first frame (%s)" % (self.paths[0], error))
        first = np.asarray(first)
        return "gray" if np.array_equal(first >> 8, first & 0xFF) else "gray16"

    def frame(self, k):
        """Frame k as a grey 2-D array; InputError naming the file if it cannot be read."""
        if self.movie:
            try:
                frame = self._open().read_frame(k, pixel_format=self.pixel_format)
            except (OSError, ValueError, RuntimeError, IndexError) as error:
                raise InputError("%s: cannot decode frame %d (%s)" % (self.paths[0], k, error))
            return np.asarray(frame)
        return read_image(self.paths[k])

    def close(self):
        """Closes the movie reader, if one is open; reading again reopens it."""
        if self._reader is not None:
            self._reader.close()
            self._reader = None


def read_image(path):
    """A grey 2-D image (uint8, uint16 or float64) from an image file."""
    iio = require("imageio.v3", "images", "reading image files")
    try:
        image = np.asarray(iio.imread(path))
    except Exception as error:
        raise InputError("%s: cannot read this image (%s)" % (path, error))
    if image.ndim == 3:
        # Colour: the mean of the colour channels, alpha left out.
        channels = image[..., :3].astype(np.float64)
        grey = channels.mean(axis=2)
        image = np.rint(grey).astype(image.dtype) if image.dtype.kind in "ui" else grey
    if image.ndim != 2:
        raise InputError("%s: not a 2-D image (shape %s)" % (path, image.shape))
    if image.dtype == np.bool_:
        image = image.astype(np.uint8) * 255
    elif image.dtype.kind in "ui" and image.dtype not in (np.uint8, np.uint16):
        image = image.astype(np.float64)
    elif image.dtype.kind == "f":
        image = image.astype(np.float64)
    return image


def frame_pairs(source, pairing="consecutive", frames=None, pixel_format=None):
    """The frame pairs of a movie or of image files, one at a time.

    Parameters
    ----------
    source : str, os.PathLike or sequence of them
        A movie file (read through reelview), a list of image files, a folder
        of images or a glob pattern (images through imageio, the ``movie``
        extra).
    pairing : {'consecutive', 'double'}, optional
        'consecutive' pairs frames (0, 1), (1, 2), ...; 'double' pairs (0, 1),
        (2, 3), ... as double-frame cameras write them.
    frames : slice or (int, int), optional
        Only pairs START to STOP - 1, counted in pairs.
    pixel_format : str, optional
        For movies: a reelview pixel format; by default 'gray16' for movies of
        more than 8 bits, else 'gray'.

    Yields
    ------
    index : int
        The pair's number.
    frame_a, frame_b : ndarray
        Its two grey frames. Each frame is read once, also when two pairs share
        it.

    Raises
    ------
    pivkit._sources.InputError
        A source that does not exist, holds no frames or cannot be read; the
        message names it.

    Examples
    --------
    >>> import pivkit
    >>> pairs = list(pivkit.frame_pairs("particles.mkv", pairing="double"))
    >>> [index for index, _, _ in pairs], pairs[0][1].dtype.name
    ([0, 1, 2, 3, 4, 5], 'uint8')
    """
    frames_source = source if isinstance(source, Source) else Source(source, pixel_format)
    chosen = select(pair_indices(frames_source.count, pairing), frames)
    cache = {}
    try:
        for index, (a, b) in chosen:
            cache = {k: f for k, f in cache.items() if k in (a, b)}
            for k in (a, b):
                if k not in cache:
                    cache[k] = frames_source.frame(k)
            yield index, cache[a], cache[b]
    finally:
        if not isinstance(source, Source):
            frames_source.close()
