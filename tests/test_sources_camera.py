"""Camera files as frame sources: TIFF stacks, Photron .cih/.mraw and Phantom .cine, bits kept,
and what each refuses in one line naming the file."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")

from pivkit import _cli as cli, frame_pairs
from pivkit._errors import InputError
from pivkit._sources import Source
from pivkit._synthetic import particle_frames
from pivkit_helpers import uniform

SHIFT = (1.5, -0.75)


def recorded(count=5, shape=(24, 32), bits=12, seed=3):
    """Frames of `bits` bits (uint8 for 8) that use every bit: 12-bit values above 4000 among them."""
    values = np.random.default_rng(seed).integers(0, 1 << bits, (count,) + shape)
    return values.astype(np.uint8 if bits == 8 else np.uint16)


# Photron: the .cih header text and the .mraw layout it describes --------------------------------

def mraw_bytes(frames, bits):
    if bits == 8:
        return frames.astype(np.uint8).tobytes()
    if bits == 16:
        return frames.astype("<u2").tobytes()
    pairs = frames.reshape(-1, 2).astype(np.uint16)      # 12 bits: two values in three bytes
    packed = np.stack([pairs[:, 0] >> 4, ((pairs[:, 0] & 0xF) << 4) | (pairs[:, 1] >> 8),
                       pairs[:, 1] & 0xFF], axis=1)
    return packed.astype(np.uint8).tobytes()


def write_photron(folder, frames, bits, rate=5000, **header):
    """rec.cih and rec.mraw holding `frames`; `header` overrides or (None) drops .cih lines."""
    count, height, width = frames.shape
    lines = {"Record Rate(fps)": rate, "Total Frame": count, "Image Width": width,
             "Image Height": height, "Color Type": "Mono", "Color Bit": bits,
             "File Format": "MRaw", "EffectiveBit Depth": bits}
    lines.update(header)
    text = "#Camera Information Header\nDate : 2026/12/01\n" + "".join(
        "%s : %s\n" % item for item in lines.items() if item[1] is not None) + "END\n"
    (folder / "rec.cih").write_text(text, encoding="latin-1")
    (folder / "rec.mraw").write_bytes(mraw_bytes(frames, bits))
    return folder / "rec.cih"


# Phantom .cine: a file header, a bitmap header, a setup block, the image offsets, then
# each image behind an 8-byte annotation, rows bottom-up. FFmpeg reads .cine but does not
# write it, so the tests write it from the layout.

CINE_SETUP = 0x163C + 1200


def write_cine(path, frames, real_bits, rate=2000):
    count, height, width = frames.shape
    sample = 1 if frames.dtype == np.uint8 else 2
    size = height * width * sample
    at_bitmap, at_setup = 44, 84
    at_offsets = at_setup + CINE_SETUP
    first = at_offsets + 8 * count
    header = struct.pack("<2sHHHiIiIIIIQ", b"CI", 44, 0, 1, 0, count, 0, count, at_bitmap, at_setup,
                         at_offsets, 0)
    bitmap = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8 * sample, 0, size, 0, 0, 0, 0)
    setup = bytearray(CINE_SETUP)
    struct.pack_into("<HH", setup, 140, 0x5453, CINE_SETUP)
    struct.pack_into("<I", setup, 768, rate)
    struct.pack_into("<I", setup, 896, real_bits)
    offsets = struct.pack("<%dQ" % count, *[first + k * (8 + size) for k in range(count)])
    images = b"".join(struct.pack("<II", 8, size) + frame[::-1].astype("<u%d" % sample).tobytes()
                      for frame in frames)
    path.write_bytes(header + bitmap + bytes(setup) + offsets + images)
    return path


def require_cine():
    from reelview_movies import require_ffmpeg
    require_ffmpeg()


def write_stack(path, frames):
    tifffile.imwrite(path, frames)
    return path


@pytest.mark.parametrize("kind, bits", [("stack", 8), ("stack", 16), ("photron", 8),
                                        ("photron", 12), ("photron", 16), ("cine", 8),
                                        ("cine", 12), ("cine", 16)])
def test_camera_files_read_as_frames_by_number_with_their_bits(tmp_path, kind, bits):
    # Odd sides where the layout allows them (12-bit .mraw values come in twos).
    frames = recorded(bits=bits, shape=(24, 32) if bits == 12 else (23, 31))
    if kind == "stack":
        path = write_stack(tmp_path / "run.tif", frames)
    elif kind == "photron":
        path = write_photron(tmp_path, frames, bits)
    else:
        require_cine()
        path = write_cine(tmp_path / "run.cine", frames, bits)
    source = Source(path)
    assert source.movie and source.count == len(frames)
    for k in (3, 0, 4):                 # out of order: by number, not by reading on
        got = source.frame(k)
        assert got.dtype == frames.dtype
        np.testing.assert_array_equal(got, frames[k], err_msg="frame %d" % k)
    if kind == "photron":
        np.testing.assert_allclose(source.times, np.arange(5) / 5000.0)
    source.close()


def test_photron_by_either_file_and_pickled(tmp_path):
    import pickle

    frames = recorded(bits=12)
    write_photron(tmp_path, frames, 12)
    source = Source(tmp_path / "rec.mraw")
    again = pickle.loads(pickle.dumps(source))
    np.testing.assert_array_equal(again.frame(2), frames[2])
    assert [k for k, _, _ in frame_pairs(tmp_path / "rec.cih")] == [0, 1, 2, 3]


def test_a_tiff_stack_runs_like_a_movie(tmp_path):
    images = particle_frames((96, 128), 11, uniform(*SHIFT), seed=2, bits=16)
    stack = write_stack(tmp_path / "stack.tif", np.stack(images))
    out = tmp_path / "out"
    assert cli.main(["run", str(stack), "-o", str(out), "--quiet"]) == 0
    import xarray as xr
    with xr.open_zarr(out / "vectors.zarr") as dataset:
        assert dataset.sizes["pair"] == 10 and bool(dataset["done"].all())
        np.testing.assert_allclose(np.median(dataset["u"].values), SHIFT[0], atol=0.05)

    # One page is one frame: the error names the file, not its folder.
    single = write_stack(tmp_path / "single.tif", images[0])
    with pytest.raises(InputError, match="single.tif: no frame pairs to analyse \\(1 frames"):
        from pivkit._job import Job
        Job([str(single)], tmp_path / "one")


def test_a_stack_among_images_is_named(tmp_path):
    frames = recorded(bits=8, shape=(16, 16))
    write_stack(tmp_path / "a.tif", frames)
    write_stack(tmp_path / "b.tif", frames[0])
    with pytest.raises(InputError, match="a.tif: a stack of 5 pages: give it alone"):
        list(frame_pairs([tmp_path / "a.tif", tmp_path / "b.tif"]))


def photron_case(tmp_path, case):
    frames = recorded(count=4, bits=12)
    if case == "truncated mraw":
        cih = write_photron(tmp_path, frames, 12)
        data = (tmp_path / "rec.mraw").read_bytes()
        (tmp_path / "rec.mraw").write_bytes(data[:-100])
        return cih
    if case == "frames beyond the file":
        return write_photron(tmp_path, frames, 12, **{"Total Frame": 5})
    if case == "huge width":
        return write_photron(tmp_path, frames, 12, **{"Image Width": 1 << 40})
    if case == "no height":
        return write_photron(tmp_path, frames, 12, **{"Image Height": None})
    if case == "width not a number":
        return write_photron(tmp_path, frames, 12, **{"Image Width": "wide"})
    if case == "odd 12-bit pixels":
        return write_photron(tmp_path, frames, 12, **{"Image Width": 31, "Image Height": 3})
    if case == "10 bits":
        return write_photron(tmp_path, frames, 12, **{"Color Bit": 10})
    if case == "colour":
        return write_photron(tmp_path, frames, 12, **{"Color Type": "Color"})
    if case == "binary cih":
        cih = write_photron(tmp_path, frames, 12)
        cih.write_bytes(os.urandom(64) + b"\0")
        return cih
    if case == "mraw alone":
        write_photron(tmp_path, frames, 12)
        os.remove(tmp_path / "rec.cih")
        return tmp_path / "rec.mraw"
    if case == "mraw is a fifo":
        cih = write_photron(tmp_path, frames, 12)
        os.remove(tmp_path / "rec.mraw")
        os.mkfifo(tmp_path / "rec.mraw")
        return cih
    raise AssertionError(case)


@pytest.mark.parametrize("case, message", [
    ("truncated mraw", r"rec.mraw: rec.cih gives 4 frames of 32x24 px at 12 bits \(4608 bytes\), "
                       r"the file holds 4508 bytes"),
    ("frames beyond the file", r"rec.mraw: rec.cih gives 5 frames"),
    ("huge width", r"rec.mraw: rec.cih gives 4 frames of 1099511627776x24"),
    ("no height", r"rec.cih: no 'Image Height' line"),
    ("width not a number", r"rec.cih: 'Image Width : wide' is not a whole number"),
    ("odd 12-bit pixels", r"rec.cih: an odd number of 12-bit pixels"),
    ("10 bits", r"rec.cih: 10-bit frames; 8, 12, 16-bit ones are read"),
    ("colour", r"rec.cih: a colour recording"),
    ("binary cih", r"rec.cih: not a Photron .cih header"),
    ("mraw alone", r"rec.mraw: no .cih beside it"),
    ("mraw is a fifo", r"rec.mraw: not a regular file"),
])
def test_photron_files_that_lie_are_refused_in_one_line(tmp_path, case, message):
    path = photron_case(tmp_path, case)
    with pytest.raises(InputError, match=message) as caught:
        Source(path)
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("case", ["not a tiff", "cut short", "pages of two shapes"])
def test_broken_tiff_stacks_are_refused_naming_the_file(tmp_path, case):
    path = tmp_path / "stack.tif"
    frames = recorded(count=6, shape=(64, 64), bits=16)
    if case == "not a tiff":
        path.write_bytes(b"II*\0" + os.urandom(200))
    elif case == "cut short":
        write_stack(path, frames)
        path.write_bytes(path.read_bytes()[:frames[0].nbytes * 3])
    else:
        with tifffile.TiffWriter(path) as tif:
            tif.write(frames[0])
            tif.write(frames[1][:32])
    with pytest.raises(InputError, match="stack.tif") as caught:
        source = Source(path)
        for k in range(source.count):
            source.frame(k)
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("case, message", [
    ("not a cine", "run.cine: not a Phantom .cine"),
    ("cut short", "run.cine: cut short"),
    ("offsets past the end", "run.cine: the header puts its image offsets past the end"),
])
def test_broken_cine_files_are_refused_naming_the_file(tmp_path, case, message):
    path = tmp_path / "run.cine"
    if case == "not a cine":
        path.write_bytes(b"RIFF" + bytes(100))
    elif case == "cut short":
        path.write_bytes(b"CI")
    else:
        write_cine(path, recorded(count=3, bits=12), 12)
        data = bytearray(path.read_bytes())
        struct.pack_into("<I", data, 20, 1 << 28)       # ImageCount far beyond the file
        path.write_bytes(bytes(data))
    with pytest.raises(InputError, match=message):
        Source(path)


def test_a_fifo_named_as_a_camera_file_is_refused_without_waiting(tmp_path):
    # A reader that opened the FIFO would wait for a writer for ever: the child would time out.
    for name in ("stack.tif", "run.cine", "rec.cih"):
        os.mkfifo(tmp_path / name)
    (tmp_path / "rec.mraw").write_bytes(bytes(64))
    script = ("import sys\nfrom pivkit._camera import open_camera\n"
              "for name in sys.argv[1:]:\n"
              "    try:\n        open_camera(name)\n    except Exception as error:\n"
              "        print(error)\n")
    child = subprocess.run([sys.executable, "-c", script, "stack.tif", "run.cine", "rec.cih"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert child.stdout.splitlines() == ["stack.tif: not a regular file", "run.cine: not a regular file",
                                         "rec.cih: not a regular file"], child.stderr
