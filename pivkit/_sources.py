"""Frame pairs from movies (through reelview), camera files (pivkit._camera) and image files
(through imageio), and how their frames pair."""

import glob
import os
import warnings

import numpy as np

from ._camera import STACK_SUFFIXES, as_grey, open_camera
from ._extras import require
from ._errors import InputError

IMAGE_SUFFIXES = (".png", ".tif", ".tiff", ".bmp", ".jpg", ".jpeg", ".pgm")
PAIRINGS = ("consecutive", "double")
AUTO = "auto"       # double for A/B names (see ab_suffixes), else consecutive
PAIRING_CHOICES = (AUTO,) + PAIRINGS
# The suffixes that mark the two frames of a pair on otherwise equal names, first match wins.
AB_SUFFIXES = (("_a", "_b"), ("_A", "_B"), ("A", "B"), ("_1", "_2"))


def _expand(source):
    """The list of image files, or the one movie path, that `source` names, each made
    absolute: a Source goes to Dask workers whose working folder is not this one's."""
    return [os.path.abspath(path) for path in _expanded(source)]


def _expanded(source):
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
    """True for a single file holding many frames: a movie, a camera file or a TIFF stack."""
    return len(paths) == 1 and (not paths[0].lower().endswith(IMAGE_SUFFIXES)
                                or paths[0].lower().endswith(STACK_SUFFIXES))


def pair_indices(frames, pairing):
    """Frame numbers (a, b) of each pair of `frames`, a Source or a frame count.

    'auto' pairs a Source of A/B-named images (see ab_suffixes) as 'double'
    and says so; anything else, a bare count too, as 'consecutive'. Double
    pairing of an odd count says which last frame it leaves out (a
    RuntimeWarning, which the command line prints as a note).
    """
    source = frames if isinstance(frames, Source) else None
    count = frames.count if source is not None else int(frames)
    if pairing == AUTO:
        pairing, reason = chosen_pairing(source.paths if source is not None and not source.movie else [])
        if reason:
            warnings.warn("pairing: %s (%s; --pairing consecutive pairs every frame with the next)"
                          % (pairing, reason), RuntimeWarning, stacklevel=2)
    if pairing not in PAIRINGS:
        raise ValueError("pairing must be one of %s, got %r" % ((AUTO,) + PAIRINGS, pairing))
    if pairing == "consecutive":
        return [(k, k + 1) for k in range(count - 1)]
    if count % 2 and count > 1:
        last = ("frame %d of %s" % (count - 1, source.name) if source is not None and source.movie
                else source.paths[-1] if source is not None else "frame %d" % (count - 1))
        warnings.warn("double pairing leaves out the last of %d frames, %s, which has no partner"
                      % (count, last), RuntimeWarning, stacklevel=2)
    return [(k, k + 1) for k in range(0, count - 1, 2)]


def ab_suffixes(paths):
    """The (A, B) suffixes of AB_SUFFIXES that mark each pair in `paths`, else None.

    Paths pair in order, (0, 1), (2, 3), ...: each pair's names are equal but
    for the suffix before the extension; an odd last path carries the A suffix.
    """
    if len(paths) < 2:
        return None
    names = [os.path.splitext(path) for path in paths]
    for a, b in AB_SUFFIXES:
        if all(_pair_named(names[k], names[k + 1], a, b) for k in range(0, len(names) - 1, 2)) \
                and (len(names) % 2 == 0 or names[-1][0].endswith(a)):
            return a, b
    return None


def _pair_named(first, second, a, b):
    (stem_a, suffix_a), (stem_b, suffix_b) = first, second
    return (suffix_a == suffix_b and stem_a.endswith(a) and stem_b.endswith(b)
            and stem_a[:-len(a)] == stem_b[:-len(b)])


def chosen_pairing(paths):
    """(pairing, reason) that 'auto' gives images `paths`: 'double' with the A/B names that
    chose it, else ('consecutive', None); a movie's frames have no names ([])."""
    marks = ab_suffixes(paths)
    if marks is None:
        return "consecutive", None
    return "double", "A/B names: %s with %s" % (os.path.basename(paths[0]), os.path.basename(paths[1]))


def other_pairing(paths, count, pairing):
    """The --pairing that the names or the frame count suggest instead of `pairing`, or None.

    A/B names or an even count of frames suggest 'double' over 'consecutive';
    names that are not A/B suggest 'consecutive' over 'double'.
    """
    named = ab_suffixes(paths) is not None
    if pairing == AUTO:
        pairing = chosen_pairing(paths)[0]
    if pairing == "consecutive" and (named or count % 2 == 0):
        return "double"
    if pairing == "double" and not named:
        return "consecutive"
    return None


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
        self.widened = False        # 8-bit images read as 16 bits (x 257), beside 16-bit ones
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
        """The movie or the one image, else the folder of the images, for messages."""
        return self.paths[0] if len(self.paths) == 1 else os.path.dirname(self.paths[0]) or "."

    def _open(self):
        if self._reader is None:
            self._reader = open_camera(self.paths[0]) or _open_movie(self.paths[0])
        return self._reader

    def _guess_format(self, reader):
        """'gray16' when the first frame holds more than 8 bits, else 'gray'.

        An 8-bit movie read as 16 bits comes back with both bytes of each
        sample equal (v * 257). Camera files know their depth (recorded_format).
        """
        if hasattr(reader, "recorded_format"):
            return reader.recorded_format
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
        image = read_image(self.paths[k])
        if self.widened and image.dtype == np.uint8:
            image = image.astype(np.uint16) * np.uint16(257)
        return image

    def close(self):
        """Closes the movie reader, if one is open; reading again reopens it."""
        if self._reader is not None:
            self._reader.close()
            self._reader = None


def _open_movie(path):
    import reelview
    try:
        return reelview.create_reader((-1, 0), path)
    except (OSError, ValueError, RuntimeError) as error:
        raise InputError("%s: cannot read this movie (%s)" % (path, error))


def read_image(path):
    """A grey 2-D image (uint8, uint16 or float64) from an image file."""
    iio = require("imageio.v3", "images", "reading image files")
    try:
        image = np.asarray(iio.imread(path))
    except MemoryError:
        raise                   # the run's to end, not this file's
    except Exception as error:
        raise InputError("%s: cannot read this image (%s)" % (path, error))
    if image.ndim == 3 and path.lower().endswith(STACK_SUFFIXES) and image.shape[-1] > 4:
        raise InputError("%s: a stack of %d pages: give it alone to read its pages as frames"
                         % (path, image.shape[0]))
    return as_grey(image, path)


def read_mask(path):
    """A mask file as bool (non-zero: no flow). A mask with transparency is refused: whether
    its alpha or its colour marks the flow cannot be told."""
    iio = require("imageio.v3", "images", "reading image files")
    try:
        image = np.asarray(iio.imread(path))
    except Exception as error:
        raise InputError("%s: cannot read this image (%s)" % (path, error))
    if image.ndim == 3 and image.shape[-1] in (2, 4):
        alpha = image[..., -1]
        if alpha.min() != alpha.max():
            raise InputError("%s: a mask with transparency (an alpha channel): save it as one grey "
                             "channel, non-zero where there is no flow" % path)
        image = image[..., :1] if image.shape[-1] == 2 else image[..., :3]
    return as_grey(image, path) > 0


# Codec marks in a movie's container: Matroska's CodecID, the sample entry of an MP4 or
# QuickTime 'stsd' box, an AVI stream header's handler. Only lossy codecs are listed.
_MATROSKA_LOSSY = ((b"V_MPEG4/ISO/AVC", "H.264"), (b"V_MPEGH/ISO/HEVC", "H.265"),
                   (b"V_MPEG4/ISO/", "MPEG-4"), (b"V_VP8", "VP8"), (b"V_VP9", "VP9"),
                   (b"V_AV1", "AV1"), (b"V_MPEG1", "MPEG-1"), (b"V_MPEG2", "MPEG-2"),
                   (b"V_MJPEG", "Motion JPEG"), (b"V_THEORA", "Theora"))
_FOURCC_LOSSY = {b"avc1": "H.264", b"avc3": "H.264", b"h264": "H.264", b"H264": "H.264",
                 b"x264": "H.264", b"X264": "H.264", b"hvc1": "H.265", b"hev1": "H.265",
                 b"mp4v": "MPEG-4", b"XVID": "MPEG-4", b"xvid": "MPEG-4", b"DIVX": "MPEG-4",
                 b"FMP4": "MPEG-4", b"vp08": "VP8", b"vp09": "VP9", b"av01": "AV1",
                 b"jpeg": "Motion JPEG", b"mjpa": "Motion JPEG", b"MJPG": "Motion JPEG",
                 b"apcn": "ProRes", b"apch": "ProRes", b"apcs": "ProRes", b"apco": "ProRes",
                 b"ap4h": "ProRes"}
_HEAD = 1 << 22         # bytes read from each end of a movie (an MP4's index may be last)


def lossy_codec(path):
    """The name of the lossy video codec a movie's container names (H.264, ...), else None
    (lossless, a camera file, or not told)."""
    try:
        with open(path, "rb") as movie:
            size = os.fstat(movie.fileno()).st_size
            data = movie.read(_HEAD)
            if size > _HEAD:
                movie.seek(max(_HEAD, size - _HEAD))
                data += movie.read(_HEAD)
    except OSError:
        return None
    for mark, name in _MATROSKA_LOSSY:
        if mark in data:
            return name
    for box, skip in ((b"stsd", 16), (b"strh", 12)):
        start = data.find(box)
        while start >= 0:
            fourcc = data[start + skip:start + skip + 4]
            if box == b"strh" and data[start + 8:start + 12] != b"vids":
                fourcc = b""
            if fourcc in _FOURCC_LOSSY:
                return _FOURCC_LOSSY[fourcc]
            start = data.find(box, start + 4)
    return None


def frame_pairs(source, pairing=AUTO, frames=None, pixel_format=None):
    """The frame pairs of a movie or of image files, one at a time.

    Parameters
    ----------
    source : str, os.PathLike or sequence of them
        A movie file (read through reelview), a camera file (a multi-page
        TIFF, a Photron .cih or .mraw, a Phantom .cine), a list of image
        files, a folder of images or a glob pattern (images and TIFF through
        imageio and tifffile, the ``images`` extra).
    pairing : {'auto', 'consecutive', 'double'}, optional
        'consecutive' pairs frames (0, 1), (1, 2), ...; 'double' pairs (0, 1),
        (2, 3), ... as double-frame cameras write them; 'auto' (the default)
        is 'double' for images named as A/B pairs (``run_0001_a.tif`` with
        ``run_0001_b.tif``; also ``_A``/``_B``, ``A``/``B`` and ``_1``/``_2``),
        said in a RuntimeWarning, else 'consecutive'.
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
    chosen = select(pair_indices(frames_source, pairing), frames)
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
