"""Frames per second read by number from camera files through pivkit's frame source, against the
plainest read of the same frames: tifffile's own imread of one page (it opens the file at each
call, the source keeps it open), and NumPy's fromfile of one
.mraw frame (16 bits; 12-bit frames are unpacked as well, so their ratio shows that cost).

Needs tifffile; run with the installed package:
    python bench/bench_camera.py [--frames 200] [--size 512x512]
"""
import argparse
import os
import tempfile

import numpy as np
import tifffile

from pivkit._sources import Source
from timing import best_of_repeats


def write_photron(folder, frames, bits):
    count, height, width = frames.shape
    with open(os.path.join(folder, "rec%d.cih" % bits), "w") as cih:
        cih.write("Total Frame : %d\nImage Width : %d\nImage Height : %d\nColor Bit : %d\n"
                  "Color Type : Mono\nFile Format : MRaw\n" % (count, width, height, bits))
    if bits == 16:
        data = frames.astype("<u2").tobytes()
    else:
        pairs = frames.reshape(-1, 2).astype(np.uint16)
        data = np.stack([pairs[:, 0] >> 4, ((pairs[:, 0] & 0xF) << 4) | (pairs[:, 1] >> 8),
                         pairs[:, 1] & 0xFF], axis=1).astype(np.uint8).tobytes()
    with open(os.path.join(folder, "rec%d.mraw" % bits), "wb") as mraw:
        mraw.write(data)
    return os.path.join(folder, "rec%d.cih" % bits)


def every_frame(read, count):
    return lambda: [read(k) for k in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--size", default="512x512")
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    frames = np.random.default_rng(0).integers(0, 4096, (args.frames, height, width)).astype(np.uint16)
    with tempfile.TemporaryDirectory() as folder:
        stack = os.path.join(folder, "stack.tif")
        tifffile.imwrite(stack, frames)
        mraw16 = os.path.join(folder, "rec16.mraw")
        frame_bytes = width * height * 2
        cases = [
            ("TIFF stack", Source(stack), lambda k: tifffile.imread(stack, key=k)),
            ("mraw 16-bit", Source(write_photron(folder, frames, 16)),
             lambda k: np.fromfile(mraw16, "<u2", width * height, offset=k * frame_bytes)),
            ("mraw 12-bit", Source(write_photron(folder, frames, 12)),
             lambda k: np.fromfile(mraw16, "<u2", width * height, offset=k * frame_bytes)),
        ]
        print("%d frames of %dx%d px, read by number" % (args.frames, width, height))
        for name, source, plain in cases:
            ours, _ = best_of_repeats(every_frame(source.frame, args.frames), 5)
            theirs, _ = best_of_repeats(every_frame(plain, args.frames), 5)
            print("  %-12s pivkit %8.0f frames/s, plain read %8.0f frames/s: %.2fx the plain time"
                  % (name, args.frames / ours, args.frames / theirs, ours / theirs))
            source.close()


if __name__ == "__main__":
    main()
