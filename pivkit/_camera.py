"""Frames from the files high-speed cameras write, one file holding a whole recording.

Multi-page TIFF stacks are read through tifffile, a page per frame; Photron
.cih/.mraw pairs from the raw layout the .cih text header describes; Phantom
.cine through reelview (FFmpeg's demuxer), with the camera's bit depth read
from the file's own header. Each reader gives frames by number like a reelview
movie (len, read_frame, frame_times, close), uint8 or uint16 as recorded;
recorded_format is the reelview pixel format that keeps their depth (None
where the format is not asked for).

Every path is a file: opened without blocking and refused unless it is a
regular file (a FIFO or a device never reaches a reader), and a header that
disagrees with the file's size is refused before any frame is read.
"""

import contextlib
import logging
import os
import stat
import struct
import threading

import numpy as np

from ._errors import InputError
from ._extras import require

STACK_SUFFIXES = (".tif", ".tiff")
PHOTRON_SUFFIXES = (".cih", ".mraw")
CINE_SUFFIXES = (".cine",)
CIH_LIMIT = 1 << 20         # bytes of .cih header read at most (a real one has a few kB)
PHOTRON_BITS = (8, 12, 16)  # the bit depths of .mraw frames read here


def camera_kind(path):
    """'stack', 'photron', 'cine' or None for other files, by the path's suffix."""
    suffix = os.path.splitext(path)[1].lower()
    for kind, suffixes in (("stack", STACK_SUFFIXES), ("photron", PHOTRON_SUFFIXES),
                           ("cine", CINE_SUFFIXES)):
        if suffix in suffixes:
            return kind
    return None


def open_regular(path):
    """The file at `path` open for reading in binary; InputError unless it is a regular file.

    Opened with O_NONBLOCK, so that a FIFO put in the file's place is refused
    rather than waited on.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise InputError("%s: cannot open (%s)" % (path, error.strerror or error))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise InputError("%s: not a regular file" % path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


@contextlib.contextmanager
def _logged(name):
    """The warnings and errors that logger `name` records meanwhile, as a list of messages."""
    messages = []

    class Kept(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    logger, handler = logging.getLogger(name), Kept(logging.WARNING)
    logger.addHandler(handler)
    try:
        yield messages
    finally:
        logger.removeHandler(handler)


def as_grey(image, where):
    """A grey 2-D image (uint8, uint16 or float64) from an image file's array; colour is averaged."""
    image = np.asarray(image)
    if image.ndim == 3:
        # Colour: the mean of the colour channels, alpha left out.
        channels = image[..., :3].astype(np.float64)
        grey = channels.mean(axis=2)
        image = np.rint(grey).astype(image.dtype) if image.dtype.kind in "ui" else grey
    if image.ndim != 2:
        raise InputError("%s: not a 2-D image (shape %s)" % (where, image.shape))
    if image.dtype == np.bool_:
        image = image.astype(np.uint8) * 255
    elif image.dtype.kind in "ui" and image.dtype not in (np.uint8, np.uint16):
        image = image.astype(np.float64)
    elif image.dtype.kind == "f":
        image = image.astype(np.float64)
    return image


def open_camera(path):
    """The frame reader of a camera file (see camera_kind), None for other files."""
    kind = camera_kind(path)
    if kind == "stack":
        return TiffStack(path)
    if kind == "photron":
        return PhotronRaw(path)
    if kind == "cine":
        return CineMovie(path)
    return None


class TiffStack:
    """A multi-page TIFF, a frame per page (all pages of one shape)."""

    frame_times = None
    recorded_format = None

    def __init__(self, path):
        tifffile = require("tifffile", "images", "reading TIFF stacks")
        self.path = path
        self._lock = threading.Lock()   # one file position, shared by the pages
        handle = open_regular(path)
        try:
            self._tiff, self._count, self._shape = _pages(tifffile, handle, path)
        except BaseException:
            handle.close()
            raise
        self._handle = handle

    def __len__(self):
        return self._count

    def read_frame(self, k, pixel_format=None):
        """Page k as a grey 2-D array (pixel_format is ignored: pages keep their bit depth)."""
        if not 0 <= k < self._count:
            raise IndexError("frame %d of a stack of %d pages" % (k, self._count))
        with self._lock:
            try:
                page = self._tiff.pages[k]
                if page.shape != self._shape:
                    raise InputError("%s: page %d is %s, page 0 %s: not a stack of frames"
                                     % (self.path, k, page.shape, self._shape))
                image = page.asarray()
            except InputError:
                raise
            except Exception as error:
                raise InputError("%s: cannot read page %d (%s)" % (self.path, k, _one_line(error)))
        return as_grey(image, "%s page %d" % (self.path, k))

    def close(self):
        self._tiff.close()
        self._handle.close()


def _pages(tifffile, handle, path):
    """(TiffFile, page count, shape of page 0) of an open TIFF; InputError if it is damaged."""
    try:
        tiff = tifffile.TiffFile(handle, name=os.path.basename(path))
        with _logged("tifffile") as damage:
            count = len(tiff.pages)
        shape = tiff.pages[0].shape if count else None
    except Exception as error:
        raise InputError("%s: not a readable TIFF (%s)" % (path, _one_line(error)))
    if damage:
        # tifffile stops at a page it cannot reach and only logs it: a stack cut short.
        raise InputError("%s: cut short or damaged after %d pages (%s)"
                         % (path, count, _one_line(damage[0])))
    return tiff, count, shape


class PhotronRaw:
    """A Photron recording: the .cih text header and the .mraw frames beside it.

    The .mraw holds the frames one after the other, row by row: 8-bit bytes,
    16-bit little-endian words, or 12-bit values packed two in three bytes,
    most significant bits first.
    """

    recorded_format = None

    def __init__(self, path):
        self.cih, self.mraw = photron_pair(path)
        header = read_cih(self.cih)
        self.width, self.height = header["Image Width"], header["Image Height"]
        self.bits = header["Color Bit"]
        self._count = header["Total Frame"]
        self.frame_bytes = self.width * self.height * self.bits // 8
        rate = header.get("Record Rate(fps)")
        self.frame_times = None if not rate else np.arange(self._count, dtype=np.float64) / rate
        self._lock = threading.Lock()
        self._handle = open_regular(self.mraw)
        try:
            size = os.fstat(self._handle.fileno()).st_size
            if self._count * self.frame_bytes > size:
                raise InputError("%s: %s gives %d frames of %dx%d px at %d bits (%d bytes), the file "
                                 "holds %d bytes" % (self.mraw, os.path.basename(self.cih), self._count,
                                                     self.width, self.height, self.bits,
                                                     self._count * self.frame_bytes, size))
        except BaseException:
            self._handle.close()
            raise

    def __len__(self):
        return self._count

    def read_frame(self, k, pixel_format=None):
        """Frame k as uint8 (8-bit recordings) or uint16 (12 and 16 bits) values as recorded."""
        if not 0 <= k < self._count:
            raise IndexError("frame %d of a recording of %d frames" % (k, self._count))
        with self._lock:
            self._handle.seek(k * self.frame_bytes)
            raw = self._handle.read(self.frame_bytes)
        if len(raw) != self.frame_bytes:
            raise InputError("%s: frame %d is cut short (the file shrank while read)" % (self.mraw, k))
        return unpack_mraw(raw, self.bits).reshape(self.height, self.width)

    def close(self):
        self._handle.close()


def unpack_mraw(raw, bits):
    """The values of a .mraw frame's bytes: uint8 for 8 bits, uint16 for 12 and 16."""
    if bits == 8:
        return np.frombuffer(raw, np.uint8).copy()
    if bits == 16:
        return np.frombuffer(raw, "<u2").astype(np.uint16)
    packed = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.uint16)
    values = np.empty((len(packed), 2), np.uint16)
    values[:, 0] = (packed[:, 0] << 4) | (packed[:, 1] >> 4)
    values[:, 1] = ((packed[:, 1] & 0x0F) << 8) | packed[:, 2]
    return values.ravel()


def photron_pair(path):
    """(.cih, .mraw) paths of the recording `path` names (either of the two)."""
    stem, suffix = os.path.splitext(path)
    partner_suffix = ".mraw" if suffix.lower() == ".cih" else ".cih"
    for candidate in (partner_suffix, partner_suffix.upper()):
        if os.path.lexists(stem + candidate):
            partner = stem + candidate
            break
    else:
        raise InputError("%s: no %s beside it (a Photron recording is a .cih and a .mraw of one name)"
                         % (path, partner_suffix))
    return (path, partner) if suffix.lower() == ".cih" else (partner, path)


CIH_NUMBERS = ("Image Width", "Image Height", "Color Bit", "Total Frame")


def read_cih(path):
    """The .cih header's numbers (CIH_NUMBERS, and the record rate if given), checked."""
    with open_regular(path) as handle:
        text = handle.read(CIH_LIMIT + 1)
    if len(text) > CIH_LIMIT or b"\0" in text:
        raise InputError("%s: not a Photron .cih header (binary or over %d bytes)" % (path, CIH_LIMIT))
    fields = {}
    for line in text.decode("latin-1").splitlines():
        key, colon, value = line.partition(":")
        if colon:
            fields.setdefault(key.strip(), value.strip())
    header = {}
    for key in CIH_NUMBERS:
        try:
            header[key] = int(fields[key])
        except KeyError:
            raise InputError("%s: no '%s' line: not a Photron .cih header" % (path, key))
        except ValueError:
            raise InputError("%s: '%s : %s' is not a whole number" % (path, key, fields[key][:40]))
        if header[key] < (0 if key == "Total Frame" else 1):
            raise InputError("%s: '%s : %d' is out of range" % (path, key, header[key]))
    form = fields.get("File Format", "MRaw")
    if form.lower() != "mraw":
        raise InputError("%s: frames in '%s', not MRaw: export the recording as MRaw" % (path, form))
    if fields.get("Color Type", "Mono").lower() != "mono":
        raise InputError("%s: a colour recording (Color Type : %s); grey (Mono) ones are read"
                         % (path, fields["Color Type"]))
    if header["Color Bit"] not in PHOTRON_BITS:
        raise InputError("%s: %d-bit frames; %s-bit ones are read"
                         % (path, header["Color Bit"], ", ".join(map(str, PHOTRON_BITS))))
    if header["Color Bit"] == 12 and header["Image Width"] * header["Image Height"] % 2:
        raise InputError("%s: an odd number of 12-bit pixels, which .mraw frames never hold" % path)
    rate = _number(fields.get("Record Rate(fps)"))
    if rate is not None and rate > 0:
        header["Record Rate(fps)"] = rate
    return header


def _number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if np.isfinite(value) else None


CINE_HEADER = struct.Struct("<2sHHHiIiIIII")    # the CINEFILEHEADER up to OffImageOffsets
CINE_BITMAP = struct.Struct("<IiiHH")           # the BITMAPINFOHEADER up to biBitCount
CINE_REAL_BPP = 896     # bytes into the setup block: the bit depth the camera recorded


class CineMovie:
    """A Phantom .cine through reelview, its 9- to 15-bit frames given back as recorded.

    FFmpeg spreads frames of fewer than 16 bits over the 16-bit range
    (v << s | v >> (bits - s), s = 16 - bits); shifted back by s they are the
    recorded values exactly.
    """

    def __init__(self, path):
        self.path = path
        self.shift = 16 - cine_bit_depth(path)
        self.recorded_format = "gray" if self.shift >= 8 else "gray16"
        import reelview
        try:
            self._reader = reelview.create_reader((-1, 0), path)
        except (OSError, ValueError, RuntimeError) as error:
            raise InputError("%s: cannot read this movie (%s)" % (path, _one_line(error)))
        self.frame_times = getattr(self._reader, "frame_times", None)

    def __len__(self):
        return len(self._reader)

    def read_frame(self, k, pixel_format=None):
        frame = self._reader.read_frame(k, pixel_format=pixel_format)
        if pixel_format == "gray16" and 0 < self.shift < 8:
            frame = np.asarray(frame) >> self.shift
        return frame

    def close(self):
        self._reader.close()


def cine_bit_depth(path):
    """The bits per sample a .cine holds: 8 for 8-bit frames, else the camera's (9 to 16)."""
    with open_regular(path) as handle:
        size = os.fstat(handle.fileno()).st_size
        head = handle.read(CINE_HEADER.size)
        if len(head) < CINE_HEADER.size:
            raise InputError("%s: cut short: no .cine header" % path)
        kind, header_size, _, _, _, _, _, count, at_bitmap, at_setup, at_offsets = CINE_HEADER.unpack(head)
        if kind != b"CI" or header_size < CINE_HEADER.size:
            raise InputError("%s: not a Phantom .cine (no CI header)" % path)
        for name, offset, length in (("image header", at_bitmap, CINE_BITMAP.size),
                                     ("setup", at_setup, CINE_REAL_BPP + 4),
                                     ("image offsets", at_offsets, 8 * count)):
            if offset + length > size:
                raise InputError("%s: the header puts its %s past the end of the file (%d bytes)"
                                 % (path, name, size))
        handle.seek(at_bitmap)
        bitmap_bits = CINE_BITMAP.unpack(handle.read(CINE_BITMAP.size))[4]
        handle.seek(at_setup + CINE_REAL_BPP)
        real_bits = struct.unpack("<I", handle.read(4))[0]
    if bitmap_bits != 16:
        return 8
    return real_bits if 8 < real_bits < 16 else 16


def _one_line(error):
    text = " ".join(str(error).split())
    return text if len(text) <= 200 else text[:197] + "..."
