"""A PIV job over many frame pairs: what to analyse and how, small and picklable.

A Job holds the analysis settings (an AnalysisSettings), the source's paths,
the pairs, the mask, the frame filters, the background and the units; its
store is OUT/vectors.zarr (pivkit._store), and its pairs are analysed in this
process (pivkit._run_local) or as Dask tasks (pivkit._run_dask). Tasks receive
only the job; each reads through its own process's reader and writes its own
chunks.
"""

import math
import os
import sys
import warnings

import numpy as np

from . import _store
from . import preprocess as prep
from . import units
from ._extras import require
from ._runner import available_memory, pair_memory
from ._store import STORE, VARIABLES, _mask_digest
from ._analysis import analyze, grid_axis
from ._settings import AnalysisSettings, PassesMismatch
from ._camera import STACK_SUFFIXES
from ._sources import (AUTO, InputError, Source, chosen_pairing, lossy_codec, pair_indices, read_mask,
                       select)

BACKGROUND = "background.npy"
# A mask over more than this share of the frame is said (non-zero marks where there is no flow).
MASK_MOST = 0.5
# The smallest displacement (px per pair) whose velocity must stay a normal float.
SMALLEST_SHIFT = 1e-6


class Job:
    """What to analyse and how: everything a task needs, all of it small and picklable."""

    def __init__(self, inputs, out, *, window=(32,), step=16, search=8, passes=None, method="ssd",
                 subpixel="gauss", validate=True, interpolation="bspline", pairing="consecutive",
                 frames=None, mask=None, preprocess=None, background=None,
                 background_frames=None, scale=None, dt=None, uncertainty=False, validation=None,
                 no_signal=True, mixed_depths=False):
        self.source = Source(inputs)
        self.mixed_depths = bool(mixed_depths)
        self.out = os.path.abspath(out)
        self.store = os.path.join(self.out, STORE)
        self.lock_path = self.store + ".lock"
        self.owner = None           # the owning run's lock token, for tasks on other processes
        # One size on the command line is the side of every pass.
        sizes = list(window) if np.ndim(window) else [window]
        try:
            self.settings = AnalysisSettings(sizes[0] if len(sizes) == 1 else sizes, step, search,
                                             passes, method, subpixel, validate, interpolation,
                                             no_signal=no_signal, **(validation or {}))
        except PassesMismatch as error:
            raise InputError("--passes %s does not match the %d window sizes given"
                             % (error.passes, error.sizes))
        except ValueError as error:
            raise InputError(str(error))
        self.uncertainty = bool(uncertainty)
        # Frame filters go to analyze as they are; the background (a reduction over the
        # run's frames) is computed once per run into OUT/background.npy.
        self.preprocess_asked = preprocess
        try:
            self.preprocess = prep.described(prep.settings(preprocess)) or None
            if background not in (None,) + prep.BACKGROUNDS:
                raise ValueError("background must be one of %s, got %r" % (prep.BACKGROUNDS, background))
        except ValueError as error:
            raise InputError(str(error))
        if background_frames is not None and background is None:
            raise InputError("a sliding background (--background-frames) needs --background min or mean")
        if background_frames is not None and int(background_frames) < 1:
            raise InputError("--background-frames must be at least 1, got %s" % background_frames)
        self.background_kind = background
        self.background_window = None if background_frames is None else int(background_frames)
        self.background_path = os.path.join(self.out, BACKGROUND)
        # 'auto' is recorded as what it chose, so that a store says how its pairs were made.
        self.pairing = pairing if pairing != AUTO else chosen_pairing(
            [] if self.source.movie else self.source.paths)[0]
        self.mask_path = None if mask is None else os.path.abspath(mask)
        self.mask_digest = None
        self.pairs = select(pair_indices(self.source, pairing), frames)
        if not self.pairs:
            raise InputError("%s: no frame pairs to analyse (%d frames, %s pairing)"
                             % (self.source.name, self.source.count, pairing))
        self.shape = self._check_frames()
        self._check_search()
        self._check_filters()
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
        self._check_units_range()
        if self.source.movie:
            lossy = lossy_codec(self.source.paths[0])
            if lossy:
                warnings.warn("%s is %s, a lossy codec: its artefacts move with the frame, not the "
                              "flow, and bias the vectors; a lossless one (FFV1, PNG, raw "
                              "frames) keeps the particles as the camera saw them"
                              % (self.source.name, lossy), RuntimeWarning)
        self.variables = tuple(units.physical_variables({k: None for k in VARIABLES}, self.scale, self.dt))

    @property
    def analysis(self):
        """The settings as recorded, plain values: the AnalysisSettings' as_dict(), with
        uncertainty and the frame filters where asked for (only then keys, so that stores
        made without them still resume); with the pairing, source, mask and background,
        the store's identity."""
        recorded = self.settings.as_dict()
        if self.uncertainty:
            recorded["uncertainty"] = True

        if self.preprocess:
            recorded["preprocess"] = self.preprocess
        return recorded

    def analyze(self, frame_a, frame_b, mask=None, background=None, threads=None):
        """The VectorField of one of the job's pairs (pivkit.analyze with the job's settings)."""
        return analyze(frame_a, frame_b, settings=self.settings, mask=mask, background=background,
                       threads=threads, preprocess=self.preprocess, uncertainty=self.uncertainty,

                       scale=self.scale, dt=self.dt)

    def _check_frames(self):
        first = self.source.frame(self.pairs[0][1][0])
        shape = first.shape
        if not self.source.movie:
            self._check_images(shape)
        biggest = self.settings.largest_window
        if biggest > min(shape):
            raise InputError("window of %d px is larger than the %dx%d frames of %s"
                             % (biggest, shape[1], shape[0], self.source.name))
        mask = self.load_mask()
        if mask is not None and mask.shape != shape:
            raise InputError("%s: mask of %dx%d px for frames of %dx%d px"
                             % (self.mask_path, mask.shape[1], mask.shape[0], shape[1], shape[0]))
        if mask is not None:
            self.mask_digest = _mask_digest(mask)
            share = float(np.count_nonzero(mask)) / mask.size
            if share > MASK_MOST:
                warnings.warn("%s masks %.1f %% of the frame (non-zero is where there is no "
                              "flow): if it marks the flow instead, invert it"
                              % (self.mask_path, 100 * share), RuntimeWarning)
        return shape

    def _check_images(self, shape):
        """Every image of the shape and type of the first (8 and 16 bits in one run would be
        scored on different scales); colour images said once (their channels are averaged)."""
        iio = require("imageio.v3", "images", "reading image files")
        first_path, first_type, colour = self.source.paths[0], None, None
        for path in self.source.paths:
            try:
                props = iio.improps(path)
            except Exception as error:
                raise InputError("%s: cannot read this image (%s)" % (path, error))
            other = props.shape[:2]
            if tuple(other) != shape:
                raise InputError("frames of different shapes: %s is %dx%d, %s is %dx%d"
                                 % (first_path, shape[1], shape[0], path, other[1], other[0]))
            first_type = first_type or props.dtype
            if props.dtype != first_type:
                if self.mixed_depths and {props.dtype, first_type} == {np.dtype(np.uint8),
                                                                       np.dtype(np.uint16)}:
                    self.source.widened = True
                    continue
                raise InputError("frames of different bit depths: %s is %s, %s is %s: convert "
                                 "them to one depth first%s"
                                 % (first_path, first_type, path, props.dtype,
                                    " (or --mixed-depths for 8 and 16 bits)"
                                    if not self.mixed_depths else ""))
            if colour is None and len(props.shape) == 3 and not path.lower().endswith(STACK_SUFFIXES):
                colour = path
        if colour is not None:
            warnings.warn("%s is a colour image: frames are analysed as the mean of their colour "
                          "channels" % colour, RuntimeWarning)

    def _check_filters(self):
        """Refuses frame filters wider than the frames: their cost grows with the size and
        their result is that of the frame's own size."""
        rows, cols = self.shape
        try:
            prep.check_sizes(prep.settings(self.preprocess_asked), self.shape,
                             "the %dx%d frames of %s" % (cols, rows, self.source.name))
        except ValueError as error:
            raise InputError(str(error))

    def _check_units_range(self):
        """Refuses a scale and dt whose velocities or lengths leave the floating-point range:
        every vector would be inf or 0 and the run look fine."""
        if self.scale is None:
            return
        extent = float(max(self.shape))
        speed = self.scale / self.dt
        values = (self.scale * extent, speed * extent, 1.0 / self.dt, speed * SMALLEST_SHIFT,
                  self.scale * SMALLEST_SHIFT)
        if not all(math.isfinite(value) and value >= sys.float_info.min for value in values):
            raise InputError("a scale of %g m/px with dt %g s gives velocities of %g m/s per px "
                             "and lengths of %g m across the frames, beyond the floating-point "
                             "range: check the units (scale in m per px, dt in s)"
                             % (self.scale, self.dt, speed, self.scale * extent))

    def _check_search(self):
        """Refuses a search wider than the frames, or one whose scores do not fit in memory."""
        rows, cols = self.shape
        search = self.settings.search
        if 2 * search + 1 > min(rows, cols):
            raise InputError("--search %d spans %d px, more than the %dx%d frames of %s"
                             % (search, 2 * search + 1, cols, rows, self.source.name))
        need, available = pair_memory(self), available_memory()
        if available is not None and need > available:
            raise InputError("a pair of %dx%d frames with --search %d needs %s, more than the "
                             "%s this process may use (free memory, ulimit -v): smaller "
                             "frames or a smaller --search"
                             % (cols, rows, search, _bytes(need), _bytes(max(available, 0))))

    def load_mask(self):
        """The mask image as bool (non-zero: no flow), or None without --mask."""
        if self.mask_path is None:
            return None
        if not os.path.isfile(self.mask_path):
            raise InputError("%s: no such file" % self.mask_path)
        mask = read_mask(self.mask_path)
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

    def grid(self):
        """(x, y): the window centres of the last pass along columns and along rows, in px."""
        last, step = self.settings.last_window, self.settings.step
        return (grid_axis(self.shape[1], last, step) + (last - 1) / 2.0,
                grid_axis(self.shape[0], last, step) + (last - 1) / 2.0)

    # The store (pivkit._store) ----------------------------------------------
    def identity(self):
        """What a store must have been made with to be continued by this job."""
        return _store.identity(self)

    def attributes(self):
        """The store attributes, as native values: the identity, the layout and the version."""
        return _store.attributes(self)

    def lock(self):
        """Makes OUT and takes its store's lock (StoreInUse if another run holds it)."""
        return _store.lock(self)

    def create_store(self):
        """Makes the zarr store with every variable sized for all pairs and no pair done."""
        _store.create_store(self)

    def check_store(self, resume):
        """Before anything is made: refuses an existing store without --resume, or one of
        another job."""
        _store.check_store(self, resume)

    def open_store(self, resume, notes=None):
        """Creates the store, or on resume checks it; returns the positions still to do
        (see pivkit._store.open_store)."""
        return _store.open_store(self, resume, notes)

    def pair_numbers(self, positions):
        """The pair numbers (as --frames counts them) of these positions of job.pairs."""
        return [self.pairs[k][0] for k in positions]


def _bytes(count):
    """A size in GiB, or in MiB below one GiB."""
    return "%.1f GiB" % (count / 2.0 ** 30) if count >= 2 ** 30 else "%.0f MiB" % (count / 2.0 ** 20)
