"""sad_batch and ssd_batch: every plane equals the single-window call bit for
bit, the exact paths beyond the single-window limits, the argument errors,
reads that stay inside the frames, Ctrl-C and other Python threads."""

import os
import subprocess
import sys
import textwrap
import threading
import zlib

import numpy as np
import pytest

import patchscan
import support
from support import arrange, assert_same_bits, random_values

BATCH = {"sad": patchscan.sad_batch, "ssd": patchscan.ssd_batch}
SINGLE = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}

# (window shape, region shape): one pixel, non-square, region equal to the
# window, a small PIV window.
SHAPES = [((1, 1), (1, 1)), ((3, 5), (7, 6)), ((4, 4), (4, 4)), ((8, 8), (24, 24))]


def random_corners(rng, count, block_shape, frame_shape):
    """count corners of blocks that fit in the frame, the far edges included."""
    rows = rng.integers(0, frame_shape[0] - block_shape[0] + 1, count)
    columns = rng.integers(0, frame_shape[1] - block_shape[1] + 1, count)
    rows[0], columns[0] = frame_shape[0] - block_shape[0], frame_shape[1] - block_shape[1]
    return np.stack([rows, columns], axis=1)


def run_children(script, *args):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(script)] + [str(a) for a in args],
                           env=environment, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, "child ended with %d (-11 is a fault)\n%s%s" % (
        child.returncode, child.stdout, child.stderr)
    return child.stdout


def test_every_plane_is_the_single_window_result(combination, layout):
    kind, dtype = combination
    rng = np.random.default_rng(zlib.crc32(("%s %s %s" % (kind, dtype, layout)).encode()))
    frame_a = arrange(random_values(rng, dtype, (29, 31), kind), layout)
    frame_b = arrange(random_values(rng, dtype, (33, 26), kind), layout)
    for (window_shape, region_shape), threads in zip(SHAPES, (1, 2, 5, None)):
        window_corners = random_corners(rng, 9, window_shape, frame_a.shape)
        region_corners = random_corners(rng, 9, region_shape, frame_b.shape)
        planes = BATCH[kind](frame_a, frame_b, window_corners.tolist(), region_corners, window_shape,
                             region_shape, threads=threads)
        assert planes.flags.c_contiguous
        for plane, (r, c), (s, t) in zip(planes, window_corners, region_corners):
            window = frame_a[r:r + window_shape[0], c:c + window_shape[1]]
            region = frame_b[s:s + region_shape[0], t:t + region_shape[1]]
            assert_same_bits(plane, SINGLE[kind](window, region))


def test_out_is_filled_and_returned_and_empty_batches_are_empty():
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 256, (40, 40)).astype(np.uint8)
    corners = random_corners(rng, 6, (16, 16), frame.shape)
    out = np.full((6, 1, 1), -1.0)
    assert patchscan.ssd_batch(frame, frame, corners, corners, (16, 16), (16, 16), out=out) is out
    assert (out == 0).all()
    for empty in ([], np.zeros((0, 2), np.int64)):
        result = patchscan.sad_batch(frame, frame, empty, empty, (16, 16), (20, 18))
        assert result.shape == (0, 5, 3) and result.dtype == np.float64


def int64_brute_force(kind, window, region):
    window = window.astype(np.int64)
    blocks = np.lib.stride_tricks.sliding_window_view(region.astype(np.int64), window.shape)
    difference = blocks - window
    terms = np.abs(difference) if kind == "sad" else difference * difference
    return terms.sum(axis=(2, 3)).astype(np.float64)


@pytest.mark.parametrize("dtype, values, window_shape, region_shape", [
    # more than 2**15 displacements: 187 * 187 > 32767
    ("uint16", (0, 65536), (4, 5), (191, 192)),
    ("int32", (0, 65536), (3, 3), (190, 190)),
    # samples beyond 16 bits, the whole int32 range
    ("int32", (-2 ** 31, 2 ** 31), (8, 8), (24, 24)),
    ("int32", (65536, 65540), (5, 7), (9, 9)),
], ids=["uint16-displacements", "int32-displacements", "int32-full-range", "int32-just-past-16-bits"])
def test_sad_beyond_the_single_window_limits_is_exact(dtype, values, window_shape, region_shape):
    rng = np.random.default_rng(11)
    frame_a = rng.integers(*values, (200, 200), dtype=np.int64).astype(dtype)
    frame_b = rng.integers(*values, (200, 200), dtype=np.int64).astype(dtype)
    window_corners = random_corners(rng, 4, window_shape, frame_a.shape)
    region_corners = random_corners(rng, 4, region_shape, frame_b.shape)
    window = frame_a[window_corners[0, 0]:, window_corners[0, 1]:][:window_shape[0], :window_shape[1]]
    region = frame_b[region_corners[0, 0]:, region_corners[0, 1]:][:region_shape[0], :region_shape[1]]
    with pytest.raises(Exception):
        patchscan.sad_correlation(window, region)
    planes = patchscan.sad_batch(frame_a, frame_b, window_corners, region_corners, window_shape, region_shape)
    for plane, (r, c), (s, t) in zip(planes, window_corners, region_corners):
        expected = int64_brute_force("sad", frame_a[r:r + window_shape[0], c:c + window_shape[1]],
                                     frame_b[s:s + region_shape[0], t:t + region_shape[1]])
        np.testing.assert_array_equal(plane, expected)


FRAME = np.zeros((20, 30), np.uint8)
OK = dict(frame_a=FRAME, frame_b=FRAME, window_corners=[(0, 0), (4, 4)], region_corners=[(0, 0), (2, 2)],
          window_shape=(8, 8), region_shape=(12, 12))
FLOATS = np.zeros((20, 30))

BAD_ARGUMENTS = [
    (dict(frame_a=FRAME.astype(np.float32), frame_b=FRAME.astype(np.float32)), TypeError,
     "frame_a has element type float32"),
    (dict(frame_b=FRAME.astype(np.uint16)), TypeError, "same element type (got uint8 and uint16)"),
    (dict(frame_a=np.zeros((2, 20, 30), np.uint8)), ValueError, "frame_a must be a 2-D array (got 3"),
    (dict(window_corners=[(0.0, 0.0), (4.0, 4.0)]), TypeError, "window_corners must hold integers"),
    (dict(region_corners=[(True, False), (False, False)]), TypeError, "region_corners must hold integers"),
    (dict(window_corners=[(0, 0, 0), (4, 4, 4)]), ValueError, "window_corners must be an N x 2 array"),
    (dict(region_corners=[1, 2]), ValueError, "region_corners must be an N x 2 array"),
    (dict(region_corners=[(0, 0)]), ValueError, "window_corners has 2 corners but region_corners has 1"),
    (dict(window_corners=[(0, 0), (13, 4)]), ValueError,
     "window_corners[1] = (13, 4): the 8 x 8 window there reaches outside frame_a, of shape (20, 30)"),
    (dict(window_corners=[(0, -1), (4, 4)]), ValueError, "window_corners[0] = (0, -1)"),
    (dict(region_corners=[(0, 0), (2, 19)]), ValueError, "region_corners[1] = (2, 19): the 12 x 12 region"),
    (dict(window_corners=np.array([(0, 0), (2 ** 63, 0)], np.uint64)), ValueError, "window_corners[1] holds a value"),
    (dict(region_shape=(12, 7)), ValueError, "region_shape (12, 7) must be at least window_shape (8, 8)"),
    (dict(window_shape=(8,)), TypeError, "window_shape must be a pair"),
    (dict(window_shape=(8, 8.5)), TypeError, "window_shape must be a pair"),
    (dict(region_shape=(12, -1)), ValueError, "region_shape[1] is -1"),
    (dict(threads=0), ValueError, "threads must be at least 1 (got 0)"),
    (dict(threads=-3), ValueError, "threads must be at least 1 (got -3)"),
    (dict(threads=2.0), TypeError, "threads must be None or an integer"),
    (dict(out=[[0.0]]), TypeError, "out must be a NumPy array"),
    (dict(out=np.zeros((2, 5, 5), np.float32)), TypeError, "out must have element type float64"),
    (dict(out=np.zeros((2, 5, 4))), ValueError, "out must have the result's shape (2, 5, 5)"),
    (dict(out=np.zeros((2, 5, 5), order="F")), ValueError, "out must be a C-contiguous"),
    (dict(out=np.zeros((2, 5, 5), ">f8")), ValueError, "machine byte order"),
    (dict(frame_a=FLOATS, frame_b=FLOATS, out=FLOATS.reshape(-1)[:50].reshape(2, 5, 5)), ValueError,
     "out must not share memory with frame_a"),
]


@pytest.mark.parametrize("kind", ("sad", "ssd"))
@pytest.mark.parametrize("changes, error, message", BAD_ARGUMENTS, ids=[m for _, _, m in BAD_ARGUMENTS])
def test_bad_arguments_raise_before_any_work(kind, changes, error, message):
    arguments = dict(OK, out=np.full((2, 5, 5), 7.0))
    arguments.update(changes)
    out = arguments["out"]
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(error) as raised:
        BATCH[kind](**arguments)
    assert message in str(raised.value)
    if before is not None:
        np.testing.assert_array_equal(out, before)


def test_a_broadcast_frame_is_copied_only_where_windows_lie():
    # 40 GB if it were expanded: the child's address space allows 2 GB (but
    # AddressSanitizer reserves terabytes of shadow memory up front).
    script = """
        import os, resource, sys
        import numpy as np, patchscan
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (2 ** 31, 2 ** 31))
        huge = np.broadcast_to(np.array([[5]], np.uint8), (200000, 200000))
        columns = np.broadcast_to(np.arange(200000, dtype=np.uint8)[:, None], (200000, 200000))
        rows = np.broadcast_to(np.arange(200000, dtype=np.uint8)[None, :], (200000, 200000))
        for frame in (huge, columns, rows):
            for function in (patchscan.sad_batch, patchscan.ssd_batch):
                corners = [(150000, 150000), (150010, 150003)]
                scores = function(frame, frame, corners, corners, (16, 16), (16, 16))
                assert scores[0, 0, 0] == 0
        print("ok")
    """
    assert run_children(script).strip() == "ok"


GUARDED_CHILD = """
    import ctypes, mmap, sys
    import numpy as np, patchscan

    kind, dtype = sys.argv[1], sys.argv[2]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    PAGE = mmap.PAGESIZE
    keep = []

    def guarded(values, reverse_rows):
        # the frame's last byte is the last readable one, a PROT_NONE page on each side
        pages = -(-values.nbytes // PAGE)
        memory = mmap.mmap(-1, (pages + 2) * PAGE)
        keep.append(memory)
        raw = np.frombuffer(memory, np.uint8)
        for page in (0, pages + 1):
            assert libc.mprotect(raw.ctypes.data + page * PAGE, PAGE, 0) == 0
        start = (pages + 1) * PAGE - values.nbytes
        frame = raw[start:start + values.nbytes].view(values.dtype).reshape(values.shape)
        frame[...] = values[::-1] if reverse_rows else values
        return frame[::-1] if reverse_rows else frame

    rng = np.random.default_rng(5)
    high = {"uint8": 256, "uint16": 65536, "int32": 65536, "float64": 1000}[dtype]
    batch = {"sad": patchscan.sad_batch, "ssd": patchscan.ssd_batch}[kind]
    single = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}[kind]
    for width in (1, 3, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65):
        for reverse_rows in (False, True):
            shape = (int(rng.integers(1, 5)), width)
            region_shape = (shape[0] + int(rng.integers(0, 3)), width + int(rng.integers(0, 34)))
            frame_shape = (region_shape[0] + 2, region_shape[1] + 3)
            frame_a = guarded(rng.integers(0, high, frame_shape).astype(dtype), reverse_rows)
            frame_b = guarded(rng.integers(0, high, frame_shape).astype(dtype), reverse_rows)
            # windows and regions at all four corners of the frames
            far = (frame_shape[0] - shape[0], frame_shape[1] - shape[1])
            far_region = (frame_shape[0] - region_shape[0], frame_shape[1] - region_shape[1])
            windows = [(0, 0), (0, far[1]), (far[0], 0), far]
            regions = [(0, 0), (0, far_region[1]), (far_region[0], 0), far_region]
            planes = batch(frame_a, frame_b, windows, regions, shape, region_shape, threads=2)
            for plane, (r, c), (s, t) in zip(planes, windows, regions):
                expected = single(np.array(frame_a[r:r + shape[0], c:c + shape[1]]),
                                  np.array(frame_b[s:s + region_shape[0], t:t + region_shape[1]]))
                assert (plane.view(np.uint64) == expected.view(np.uint64)).all(), (width, reverse_rows)
    print("ok")
"""


@pytest.mark.parametrize("kind", ("sad", "ssd"))
@pytest.mark.parametrize("dtype", ("uint8", "uint16", "int32", "float64"))
def test_no_batch_reads_past_its_frames(kind, dtype):
    assert run_children(GUARDED_CHILD, kind, dtype).strip() == "ok"


def test_ctrl_c_stops_a_long_batch_and_leaves_whole_planes_or_nan():
    script = """
        import os, signal, threading, time
        import numpy as np, patchscan
        rng = np.random.default_rng(1)
        frame = rng.standard_normal((200, 200))
        corners = np.zeros((10000, 2), np.int64)
        out = np.zeros((10000, 33, 33))
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.5, interrupt).start()
        try:
            patchscan.ssd_batch(frame, frame, corners, corners, (64, 64), (96, 96), threads=2, out=out)
        except KeyboardInterrupt:
            print("interrupted after %.3f s" % (time.monotonic() - sent[0]))
        else:
            raise SystemExit("the batch ran to its end")
        expected = patchscan.ssd_correlation(frame[:64, :64], frame[:96, :96])
        nan = np.isnan(out).all(axis=(1, 2))
        done = (out.view(np.uint64) == expected.view(np.uint64)).all(axis=(1, 2))
        assert (nan | done).all(), "a plane is half written"
        assert done.any() and nan.any()
        print("ok")
    """
    lines = run_children(script).split("\n")
    assert lines[1] == "ok"
    assert float(lines[0].split()[2]) < 2.0, lines[0]


def test_other_python_threads_run_while_a_batch_works():
    rng = np.random.default_rng(2)
    frame = rng.standard_normal((300, 300))
    corners = np.zeros((150, 2), np.int64)
    _, during = support.ticks_while(
        lambda: patchscan.ssd_batch(frame, frame, corners, corners, (64, 64), (128, 128), threads=1))
    assert during > 1000


def test_a_forked_child_runs_batches_on_threads_of_its_own():
    # The parent's pool threads do not exist in the child: reusing them would hang.
    script = """
        import os
        import numpy as np, patchscan
        frame = np.random.default_rng(0).integers(0, 256, (128, 128)).astype(np.uint8)
        corners = np.zeros((300, 2), np.int64)
        expected = patchscan.ssd_batch(frame, frame, corners, corners, (16, 16), (48, 48), threads=4)
        child = os.fork()
        if child == 0:
            again = patchscan.ssd_batch(frame, frame, corners, corners, (16, 16), (48, 48), threads=4)
            os._exit(0 if np.array_equal(again, expected) else 3)
        print(os.waitpid(child, 0)[1])
    """
    assert run_children(script).strip() == "0"


@pytest.mark.parametrize("threads", [1, 4])
def test_out_sharing_memory_with_the_corners_gets_the_scores_of_a_copy(threads):
    # The corners sit in the first bytes that out receives: planes written
    # early must not move the windows read later.
    rng = np.random.default_rng(5)
    frame = rng.integers(0, 256, (64, 64)).astype(np.uint8)
    buffer = np.empty(100 * 5 * 5)
    corners = buffer.view(np.int64)[:200].reshape(100, 2)
    corners[:] = rng.integers(0, 57, (100, 2))
    expected = patchscan.sad_batch(frame, frame, corners.copy(), corners.copy(), (4, 4), (8, 8), threads=threads)
    out = buffer.reshape(100, 5, 5)
    got = patchscan.sad_batch(frame, frame, corners, corners, (4, 4), (8, 8), threads=threads, out=out)
    assert got is out
    assert np.array_equal(got, expected)


def test_corners_changed_by_another_thread_during_a_batch_never_reach_outside_the_frames():
    rng = np.random.default_rng(6)
    frame = rng.standard_normal((200, 200))
    good = rng.integers(0, 100, (400, 2)).astype(np.int64)
    corners = good.copy()
    expected = patchscan.ssd_batch(frame, frame, good, good, (32, 32), (64, 64), threads=2)
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            corners[:] = 10 ** 12
            corners[:] = good

    scribbler = threading.Thread(target=scribble)
    outcomes = []
    scribbler.start()
    try:
        for _ in range(20):
            try:
                outcomes.append(patchscan.ssd_batch(frame, frame, corners, corners, (32, 32), (64, 64), threads=2))
            except ValueError as error:
                outcomes.append(str(error))
    finally:
        stop.set()
        scribbler.join()
    for outcome in outcomes:
        assert isinstance(outcome, str) and "reaches outside" in outcome or outcome.shape == expected.shape
