"""The native engine behind pivkit.analyze against the NumPy passes (tests/pivkit_oracle.py):
one table of geometries, types, methods, fits, masks and interpolations; thread counts;
Ctrl-C during a call; other Python threads running meanwhile; refused geometry."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from pivkit import _engine
import pivkit
import pivkit_oracle
from pivkit_helpers import uniform
from pivkit import _analysis as analysis
from pivkit._synthetic import Vortex, particle_frames

FLAGS = ("valid", "replaced", "masked", "no_signal")


def frames(shape=(160, 192), bits=8, seed=3, dtype=None):
    a, b = particle_frames(shape, 2, Vortex.for_size(min(shape)), seed=seed, density=0.02, bits=bits)
    if dtype is not None:
        a, b = (f.astype(dtype) / 7.0 for f in (a, b))
    return a, b


def stripe_and_mask(a, b):
    """A dark stripe (no-signal windows) and a masked corner."""
    a, b = a.copy(), b.copy()
    a[:, :40] = b[:, :40] = 0
    mask = np.zeros(a.shape, bool)
    mask[-40:, -48:] = True
    return a, b, mask


CASES = {
    "default": dict(),
    "one pass": dict(passes=1),
    "sad parabolic": dict(method="sad", subpixel="parabolic"),
    "centroid": dict(subpixel="centroid"),
    "windows 64 32 32, step 8": dict(window=(64, 32, 32), step=8),
    "search 2 (widened)": dict(search=2),
    "search 12, no validation": dict(search=12, validate=False),
    "bspline3": dict(interpolation="bspline3"),
    "cubic": dict(interpolation="cubic"),
    "cubic uint16 sad": dict(interpolation="cubic", bits=16, method="sad"),
    # OpenCV's Lanczos samples at positions rounded to 1/32 px, the engine's at the exact
    # ones (more accurate, see below): the fields differ by up to about 0.01 px, and a
    # vector near a test's threshold may fall the other way.
    "lanczos": dict(interpolation="lanczos", tolerance=0.03, flags=0.98),
    "lanczos float64 centroid": dict(interpolation="lanczos", dtype=np.float64, subpixel="centroid",
                                     tolerance=0.03, flags=0.98),
    "odd frames, odd windows": dict(shape=(203, 181), window=(33, 21), step=11),
    "uint16": dict(bits=16),
    "uint16 sad": dict(bits=16, method="sad", window=(48, 32)),
    # +-184 px when widened: beyond the 16-bit SAD kernels, scored as float64
    "uint16 sad, search 46": dict(shape=(64, 80), bits=16, method="sad", window=(16, 16), search=46),
    "float64": dict(dtype=np.float64),
    "float64 sad one pass": dict(dtype=np.float64, method="sad", passes=1),
    "mask and no signal": dict(stripe=True),
    "mask, sad, centroid, 2 passes": dict(stripe=True, method="sad", subpixel="centroid", passes=2),
    "preprocessed": dict(preprocess=True),
    "uncertainty": dict(uncertainty=True, window=(48, 32, 32)),
    "3x3 median, tight tests, velocity limits": dict(median_size=3, fit_threshold=0, median_threshold=1.5,
                                                     median_epsilon=0.05, peak_ratio=1.4, u_limits=(-0.5, 2.5),
                                                     v_limits=(-3, 3), max_speed=3.0),
    "5x5 median, smoothed, holes filled": dict(stripe=True, median_size=5, fit_threshold=2.0, smooth=True,
                                               fill_holes=True),
    "tight tests: many replaced from the local fit": dict(median_epsilon=0.005, median_threshold=1.0,
                                                          fit_threshold=1.0),
}


def agree(engine, oracle, tolerance=1e-3, flags=0.999):
    """Flags the same on a share `flags` of the vectors; u, v within `tolerance` px where
    the flags agree."""
    same = np.ones(engine.shape, bool)
    for name in FLAGS:
        matches = getattr(engine, name) == getattr(oracle, name)
        assert matches.mean() >= flags, (name, matches.mean())
        same &= matches
    for name in ("u", "v"):
        e, o = getattr(engine, name)[same], getattr(oracle, name)[same]
        assert np.array_equal(np.isnan(e), np.isnan(o)), name
        assert np.nanmax(np.abs(e - o), initial=0.0) <= tolerance, (name, np.nanmax(np.abs(e - o)))


@pytest.mark.parametrize("case", CASES)
def test_engine_agrees_with_the_numpy_passes(case):
    options = dict(CASES[case])
    tolerance, flags = options.pop("tolerance", 1e-3), options.pop("flags", 0.999)
    if options.get("interpolation") == "cubic" and pivkit_oracle.remap_rounds_positions("cubic", np.float32):
        # OpenCV 4's cubic remap rounds the positions to 1/32 px too (OpenCV 5 takes them as
        # given): the oracle then differs as it does for Lanczos.
        tolerance, flags = 0.03, 0.98
    shape = options.pop("shape", (160, 192))
    a, b = frames(shape, options.pop("bits", 8), dtype=options.pop("dtype", None))
    if options.pop("stripe", False):
        a, b, options["mask"] = stripe_and_mask(a, b)
    options.setdefault("threads", 2)
    engine = pivkit.analyze(a, b, **options)
    oracle = pivkit_oracle.analyze(a, b, **options)
    agree(engine, oracle, tolerance, flags)
    assert np.array_equal(engine.peak_ratio, oracle.peak_ratio, equal_nan=True)    # pass 1: same arithmetic
    assert engine.settings == oracle.settings
    if options.get("uncertainty"):
        both = engine.valid & oracle.valid
        for name in ("u_uncertainty", "v_uncertainty"):
            e, o = getattr(engine, name)[both], getattr(oracle, name)[both]
            assert np.allclose(e, o, rtol=0.05, atol=1e-3), name
    else:
        assert np.isnan(engine.u_uncertainty).all()


@pytest.mark.parametrize("options", [dict(), dict(method="sad", subpixel="parabolic", passes=1),
                                     dict(bits=16, passes=1), dict(dtype=np.float64, passes=1),
                                     dict(wall=True, passes=1)],
                         ids=["ssd", "sad", "uint16", "float64", "wall"])
def test_reach_beyond_the_search_through_halved_frames(options):
    """A shift of 11-12 px, beyond +-8: the first pass's widened windows go through the halved
    frames (the coarse reach), those a wall cuts over the whole reach on their fluid pixels, as
    the NumPy passes do it, and find the flow."""
    options = dict(options)
    field = Vortex.for_size(224, u0=-11.2, v0=9.6, peak_swirl=1.5)
    a, b = particle_frames((208, 240), 2, field, seed=5, density=0.03, bits=options.pop("bits", 8))
    dtype = options.pop("dtype", None)
    if dtype is not None:
        a, b = (f.astype(dtype) / 7.0 for f in (a, b))
    if options.pop("wall", False):
        options["mask"] = np.zeros(a.shape, bool)
        options["mask"][:, 213:] = True         # cuts the last column of windows
    engine = pivkit.analyze(a, b, threads=3, **options)
    oracle = pivkit_oracle.analyze(a, b, threads=3, **options)
    agree(engine, oracle)
    assert np.array_equal(engine.peak_ratio, oracle.peak_ratio, equal_nan=True)
    true_u, true_v = field(engine.x, engine.y) if options.get("passes") == 1 else field.centred(engine.x, engine.y)
    assert engine.valid[~engine.masked].mean() > 0.9
    error = np.hypot(engine.u - true_u, engine.v - true_v)[engine.valid]
    assert np.median(error) < 0.1


def test_lanczos_at_exact_positions_is_at_least_as_accurate():
    field = Vortex.for_size(384)
    a, b = particle_frames((384, 384), 2, field, diameter=4.0)
    engine = pivkit.analyze(a, b, interpolation="lanczos")
    oracle = pivkit_oracle.analyze(a, b, interpolation="lanczos")
    true_u, true_v = field.centred(engine.x, engine.y)

    def rms(f):
        return np.sqrt(np.mean(((f.u - true_u) ** 2 + (f.v - true_v) ** 2)[f.valid]))

    assert rms(engine) <= rms(oracle)


@pytest.mark.parametrize("options", [dict(), dict(bits=16, method="sad", window=(64, 32)),
                                     dict(dtype=np.float64, subpixel="centroid", interpolation="lanczos"),
                                     dict(interpolation="cubic", uncertainty=True),
                                     # tight tests, so that many vectors fail and are replaced
                                     dict(median_size=3, fit_threshold=0.5, median_epsilon=0.01, smooth=True),
                                     dict(median_size=5, median_epsilon=0.005, median_threshold=1.0),
                                     dict(median_epsilon=0.005, median_threshold=1.0, fit_threshold=1.0)])
def test_any_thread_count_gives_the_same_bits(options):
    options = dict(options)
    a, b = frames((300, 260), options.pop("bits", 8), dtype=options.pop("dtype", None))
    fields = [pivkit.analyze(a, b, threads=threads, step=8, **options) for threads in (1, 3, 8)]
    for other in fields[1:]:
        for name in ("u", "v", "peak_ratio", "u_uncertainty", "v_uncertainty") + FLAGS:
            assert np.array_equal(getattr(fields[0], name), getattr(other, name), equal_nan=True), name


def test_strided_frames_are_read_in_place():
    a, b = frames((200, 200))
    wide_a, wide_b = (np.repeat(f, 2, axis=1) for f in (a, b))
    reversed_a, reversed_b = (np.ascontiguousarray(f[::-1, ::-1])[::-1, ::-1] for f in (a, b))
    plain = pivkit.analyze(a, b)
    for pair in ((wide_a[:, ::2], wide_b[:, ::2]), (reversed_a, reversed_b), (a.T.copy().T, b.T.copy().T)):
        field = pivkit.analyze(*pair)
        assert np.array_equal(field.u, plain.u, equal_nan=True) and np.array_equal(field.v, plain.v, equal_nan=True)


def engine_arguments(a, b, **changes):
    grid = analysis.Layout(a.shape, [32, 32], 16, 8)
    (top, bottom), (left, right) = grid.box
    arguments = dict(frame_a=a, frame_b=b, windows=[32, 32], search=8, method=0, subpixel=0,
                     validate=True, interpolation=0, threads=1,
                     row0=grid.grid_rows[:, 0].tolist(), col0=grid.grid_cols[0].tolist(), pad=grid.pad,
                     box=(top, bottom, left, right), masked=grid.masked, inactive=grid.masked)
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize("changes, error", [
    (dict(pad=0), ValueError),                       # the search reaches outside the frames
    (dict(box=(0, 10, 0, 10)), ValueError),          # the later passes' windows outside the box
    (dict(row0=[-40, 0]), ValueError),
    (dict(col0=[16, 16, 32]), ValueError),          # not increasing
    (dict(windows=[1]), ValueError),
    (dict(search=0), ValueError),
    (dict(method=2), ValueError),                    # codes: indices into _engine.METHODS, ...
    (dict(subpixel=-1), ValueError),
    (dict(interpolation=4), ValueError),
    (dict(method="ssd"), TypeError),
    (dict(threads=0), ValueError),
    (dict(threads=2.0), TypeError),
    (dict(masked=np.zeros((2, 2), bool)), ValueError),
    (dict(frame_b=np.zeros((64, 64), np.uint8)), ValueError),
    (dict(frame_a=np.zeros((160, 192), np.int32)), TypeError),
    (dict(frame_a=np.zeros((160, 192), ">u2"), frame_b=np.zeros((160, 192), ">u2")), TypeError),
])
def test_analyze_pair_refuses_what_does_not_fit(changes, error):
    a, b = frames()
    with pytest.raises(error):
        _engine.analyze_pair(**engine_arguments(a, b, **changes))


def test_threads_none_takes_the_cores_and_larger_counts_are_clipped_not_refused():
    a, b = frames()
    one = _engine.analyze_pair(**engine_arguments(a, b))
    for threads in (None, 10**6):
        other = _engine.analyze_pair(**engine_arguments(a, b, threads=threads))
        for name in ("u", "v", "valid"):
            assert np.array_equal(one[name], other[name], equal_nan=True), (threads, name)


def test_other_python_threads_run_meanwhile():
    a, b = frames((1024, 1024))
    ticks = []
    running = threading.Event()

    def tick():
        while not running.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        pivkit.analyze(a, b, threads=1, step=8)
        stop = time.perf_counter()
    finally:
        running.set()
        ticker.join()
    during = [t for t in ticks if start < t < stop]
    # The ticker sleeps 1 ms at a time: with the lock held throughout it would not tick at all.
    assert len(during) >= 0.2 * (stop - start) / 0.001, (len(during), stop - start)


FORKED = textwrap.dedent("""
    import os, signal
    import numpy as np, pivkit
    from pivkit._synthetic import Vortex, particle_frames
    a, b = particle_frames((256, 256), 2, Vortex.for_size(256), density=0.02)
    expected = pivkit.analyze(a, b, threads=2)       # the parent's engine threads started
    child = os.fork()
    if child == 0:
        signal.alarm(60)                             # a hung child ends on its own
        again = pivkit.analyze(a, b, threads=2)
        os._exit(0 if np.array_equal(again.u, expected.u, equal_nan=True) else 3)
    print(os.waitpid(child, 0)[1])
""")


def test_a_forked_child_runs_the_engine_on_threads_of_its_own():
    # The parent's parked engine threads do not exist in the child: handing them work would hang.
    out = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "0", out.stderr


INTERRUPTED = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, pivkit
    from pivkit._synthetic import Vortex, particle_frames
    a, b = particle_frames((2048, 2048), 2, Vortex.for_size(2048), density=0.02)
    pivkit.analyze(a[:256, :256], b[:256, :256], threads=2)       # pools and tables started
    before = threading.active_count()
    reference = pivkit.analyze(a[:512, :512], b[:512, :512], threads=2)
    print("ready", flush=True)
    try:
        pivkit.analyze(a, b, window=16, step=4, threads=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted %.6f" % time.time(), flush=True)
    again = pivkit.analyze(a[:512, :512], b[:512, :512], threads=2)
    same = np.array_equal(again.u, reference.u, equal_nan=True)
    print("after", threading.active_count() - before, same, flush=True)
""")


def test_ctrl_c_stops_the_engine_at_once():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.4)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out
    # The whole analysis takes seconds; the interrupt lands well within them.
    assert float(lines[0].split()[1]) - sent < 0.5, out
    assert lines[1] == "after 0 True", out                 # no thread left behind; the engine runs on
    assert child.returncode == 0


@pytest.mark.parametrize("method, passes", [("ssd", 1), ("ssd", 3), ("sad", 3)])
def test_windows_a_mask_cuts_are_measured_on_their_fluid_pixels(method, passes):
    # A wall of fixed bright texture (the same in both frames) below row 100: scored whole,
    # the windows it cuts are pulled towards no displacement; on their fluid pixels they
    # see the flow.
    a, b = particle_frames((144, 160), 2, uniform(2.3, 0.4), seed=4)
    texture = particle_frames((44, 160), 1, uniform(0.0, 0.0), seed=9, peak=250.0)[0]
    a[100:], b[100:] = texture, texture
    mask = np.zeros(a.shape, bool)
    mask[100:] = True
    field = pivkit.analyze(a, b, mask=mask, method=method, passes=passes, validate=False, threads=2)
    cut = ~field.masked & (field.y + 16 > 100)
    assert cut.sum() >= 8
    measured = ~field.masked
    assert np.hypot(field.u[measured] - 2.3, field.v[measured] - 0.4).max() < 0.3
