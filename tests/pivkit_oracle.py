"""pivkit.analyze as it ran before the native engine, kept as the oracle the engine is
compared with: the passes in NumPy and OpenCV over the package's pieces (batch calls,
fits, validation, the deformer with OpenCV's remap for 'cubic' and 'lanczos')."""

import numpy as np

from pivkit import preprocess as prep
from pivkit import units, _validation as validation
from pivkit._analysis import (LATER_SEARCH, Layout, _as_frame, _backgrounds, _Deformer,
                             _opencv_single_threaded, _Pass, first_pass, symmetric, usable_cores,
                             validated)
from pivkit._settings import AnalysisSettings
from pivkit.uncertainty import per_vector as per_vector_uncertainty


def analyze(frame_a, frame_b, *, window=32, step=16, search=8, passes=None, method="ssd",
            mask=None, subpixel="gauss", validate=True, interpolation="bspline", threads=None,
            preprocess=None, background=None, no_signal=True, uncertainty=False,
            scale=None, dt=None):
    scale, dt = units.checked_scale(scale, dt)
    frame_a = _as_frame(frame_a, "frame_a")
    frame_b = _as_frame(frame_b, "frame_b")
    if frame_a.shape != frame_b.shape:
        raise ValueError("frames of different shapes: %s and %s" % (frame_a.shape, frame_b.shape))
    if frame_a.dtype != frame_b.dtype:
        frame_a, frame_b = frame_a.astype(np.float64), frame_b.astype(np.float64)
    chosen = AnalysisSettings(window, step, search, passes, method, subpixel, validate, interpolation)
    chosen.check_frames(frame_a.shape)
    windows, step, search = chosen.window, chosen.step, chosen.search
    grid = Layout(frame_a.shape, windows, step, search, mask)
    threads = usable_cores() if threads is None else max(1, int(threads))
    config = prep.settings(preprocess)
    backgrounds = _backgrounds(background, frame_a.shape)
    raw_a = frame_a
    if backgrounds is not None or prep.active(config):
        frame_a = prep.prepare(frame_a, config, backgrounds and backgrounds[0])
        frame_b = prep.prepare(frame_b, config, backgrounds and backgrounds[1])

    shape, masked, pad, box = grid.shape, grid.masked, grid.pad, grid.box
    dark = np.zeros(shape, bool)
    if no_signal:
        dark = grid.no_signal(raw_a)
    inactive = masked | dark

    padded_a = np.pad(frame_a, pad, mode="edge")
    padded_b = np.pad(frame_b, pad, mode="edge")
    scorer = _Pass(method, threads)
    deform = None

    u = np.zeros(shape)
    v = np.zeros(shape)
    ratio = np.full(shape, np.inf)
    replaced = np.zeros(shape, bool)
    valid = ~inactive
    # One single-threaded stretch for all passes: every change of OpenCV's thread count
    # costs about 0.3 ms (one per block-sum call otherwise).
    with _opencv_single_threaded:
        for number, size in enumerate(windows):
            scorer.new_frames()
            rows, cols = grid.corners(size)
            first_outliers = None
            if number == 0:
                def run(index, reach):
                    at = slice(None) if index is None else index
                    return scorer.run(padded_a, padded_b, rows[at], cols[at], size, reach, subpixel,
                                      peak_ratio=True, zero_mean=True)

                dy, dx, fit, ratio, first_outliers = first_pass(run, search, validate, inactive)
                matched = (padded_a, padded_b, rows, cols, dy, dx)
                ratio = ratio.reshape(shape)
                base_u = base_v = 0.0
            else:
                base_u = validation.smooth3x3(u)
                base_v = validation.smooth3x3(v)
                if deform is None:
                    deform = _Deformer(padded_a, padded_b, grid.yc + pad, grid.xc + pad, box, threads,
                                       interpolation)
                moved_a, moved_b = deform(base_u, base_v)
                in_rows, in_cols = rows - box[0][0], cols - box[1][0]
                dy, dx, fit, _, best = scorer.run(moved_a, moved_b, in_rows, in_cols, size,
                                                  LATER_SEARCH, subpixel)
                dy, dx = symmetric(lambda index, at_y, at_x: scorer.run_at(
                    moved_b, moved_a, in_rows[index], in_cols[index], size, at_y, at_x, subpixel),
                    dy, dx, fit, best)
                matched = (moved_a, moved_b, in_rows, in_cols, dy.copy(), dx.copy())
                # The residual is measured against what remap applied, not what was asked for.
                offsets = deform.applied_offsets(in_rows, in_cols, size)
                if offsets is not None:
                    dx += offsets[0]
                    dy += offsets[1]
            u = base_u + dx.reshape(shape)
            v = base_v + dy.reshape(shape)
            u, v, valid, replaced = validated(u, v, fit.reshape(shape), masked, inactive, validate,
                                              ratio if number == 0 else None, first_outliers)

    # No-signal windows kept a filled predictor for the deformation; they report none.
    u[dark] = np.nan
    v[dark] = np.nan

    # The last pass's match (its frames, windows and residuals before the remap offsets) and
    # for a deformed one the frames, windows and half field it was deformed from.
    u_uncertainty, v_uncertainty = np.full(shape, np.nan), np.full(shape, np.nan)
    if uncertainty:
        deformed = None if deform is None else (padded_a, padded_b, rows, cols, base_u / 2, base_v / 2)
        sigmas = per_vector_uncertainty(*matched, size, method=method, subpixel=subpixel,
                                        deformed=deformed, interpolation=interpolation,
                                        symmetric=deform is not None)
        u_uncertainty, v_uncertainty = (np.where(valid, sigma.reshape(shape), np.nan) for sigma in sigmas)
    recorded = dict(chosen.as_dict(), **prep.described(config, given_background=backgrounds is not None))
    return grid.field(u, v, ratio, valid, replaced, dark, recorded, scale, dt,
                      u_uncertainty=u_uncertainty, v_uncertainty=v_uncertainty)
