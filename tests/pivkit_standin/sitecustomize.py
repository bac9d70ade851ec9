"""Test-only stand-in for the frame-by-number movie reader, used only while
the installed reelview lacks it. Put on PYTHONPATH by the pivkit tests so that
worker processes and the command line see it too."""

import numpy as np

try:
    import reelview
except ImportError:
    reelview = None


class _FrameReader:
    """Frames by number over the sequential reader: the green channel of each frame."""

    def __init__(self, position, path):
        self.path = path
        with _real_create(position, path) as reader:
            self._frames = [frame[..., 1].copy() for frame in reader]
            self.fps = 10.0
        self.frame_times = np.arange(len(self._frames)) / self.fps
        self._next = 0

    def __len__(self):
        return len(self._frames)

    def read_frame(self, k, pixel_format="gray"):
        if not 0 <= k < len(self._frames):
            raise IndexError(k)
        self._next = k + 1
        frame = self._frames[k]
        return frame.astype(np.uint16) * 257 if pixel_format == "gray16" else frame.copy()

    def read(self, pixel_format="gray"):
        if self._next >= len(self._frames):
            return None
        return self.read_frame(self._next, pixel_format)

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce__(self):
        return (_FrameReader, ((-1, 0), self.path))


if reelview is not None and not hasattr(getattr(reelview, "MovieReader", object), "read_frame"):
    _real_create = reelview.create_reader
    reelview.create_reader = _FrameReader
