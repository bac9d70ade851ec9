"""The pairs of a job analysed in this process, side by side, their frames read ahead.

See pairs_side_by_side for how many pairs run at once and with how many
threads each, and run_positions for the reading, analysing and writing.
"""

import contextlib
import copy
import queue
import threading

from ._store import StoreLost, _one_line, _open_group, _write, _write_failed
from ._analysis import _opencv_single_threaded, analyze, usable_cores
from ._sources import InputError
from ._storelock import still_owned

class Failure:
    """A pair that could not be read or analysed: its position and the reason, one line."""

    def __init__(self, position, message):
        self.position = position
        self.message = message


def run_positions(job, positions, threads=None, on_pair=None, pairs_at_once=1, source=None,
                  owner=None, readers=None):
    """Analyses the pairs at these positions of job.pairs, writing each as it is done.

    The frames are read and decoded ahead of the analysis by `readers` threads
    (by default readers_for(pairs_at_once)), each over its own run of
    consecutive positions through its own decoder, so that no reader seeks
    and none waits on another. With pairs_at_once above 1, that many pairs are
    analysed side by side in as many threads (each with `threads` threads of
    its own), each writing its pair as it finishes; else each pair is analysed
    and written here, where Ctrl-C reaches its batch calls at once (they see
    signals only in the main thread). on_pair(vectors) is called here after
    each pair is on disk (0 vectors for a failed one). Frames come from
    `source` if given (left open; further readers read copies of it), else
    from job.source (closed at the end). A pair whose frame cannot be read or
    analysed is written as failed and the job goes on. With `owner` (a lock
    token), StoreLost ends the run before a pair is written once that run no
    longer owns the store. Once the run ends (Ctrl-C, an error), no pair is
    written any more: pairs still being analysed end in their threads, and
    pairs being written are waited for. Returns the failures.
    """
    keep_open = source is not None
    source = job.source if source is None else source
    group = _open_group(job.store)
    mask = job.load_mask()
    background = job.load_background()
    parts = runs(list(positions), readers or readers_for(pairs_at_once)) or [[]]
    sources = [source] + [copy.copy(source) for _ in parts[1:]]     # copies open their own reader
    frames = queue.Queue(maxsize=pairs_at_once + len(parts))
    stop = threading.Event()
    writes = _Writes()
    failures = []

    def read(part, source):
        cache = {}
        sliding = job.sliding_background()
        try:
            for position in part:
                if stop.is_set():
                    return
                _, (a, b) = job.pairs[position]
                cache = {k: cache[k] for k in (a, b) if k in cache}
                try:
                    for k in (a, b):
                        if k not in cache:
                            cache[k] = source.frame(k)
                    around = None if sliding is None else sliding.around(
                        a, b, lambda k: cache[k] if k in cache else source.frame(k))
                except InputError as error:
                    frames.put((position, error, None, None))
                else:
                    frames.put((position, cache[a], cache[b], around))
        except BaseException as error:      # handed to the analysing threads
            frames.put(error)
        finally:
            frames.put(None)

    def describe(position, error):
        number, (a, b) = job.pairs[position]
        return "pair %d (frames %d and %d): %s" % (number, a, b, _one_line(error))

    def analysed(item):
        position, frame_a, frame_b, around = item
        if isinstance(frame_a, InputError):
            return position, Failure(position, describe(position, frame_a))
        try:
            field = analyze(frame_a, frame_b, mask=mask, threads=threads, scale=job.scale, dt=job.dt,
                            background=background if around is None else around, **job.analysis)
        except (ValueError, TypeError) as error:
            return position, Failure(position, describe(position, named_frame(position, error)))
        return position, field

    def named_frame(position, error):
        """The error with frame_a or frame_b at its start named by its file (or movie and number)."""
        text = str(error)
        for role, k in zip(("frame_a", "frame_b"), job.pairs[position][1]):
            if text.startswith(role + " "):
                where = job.source.paths[k] if not job.source.movie \
                    else "%s frame %d" % (job.source.name, k)
                return "%s: %s" % (where, text[len(role) + 1:])
        return "%s: %s" % (job.source.name, text)

    pending = [len(parts)]              # readers not finished
    taking = threading.Lock()

    def next_item():
        """The next pair read, or None once every reader has finished (then for every caller)."""
        while True:
            item = frames.get()
            if isinstance(item, BaseException):
                raise item
            if item is not None:
                return item
            with taking:
                pending[0] -= 1
                if pending[0] > 0:
                    continue
            frames.put(None)            # for the other analysing threads
            return None

    def written(position, outcome):
        """Writes the pair, unless the run has ended; its vectors, None if not written."""
        with writes.entered(stop) as allowed:
            if not allowed:
                return None
            if owner is not None and not still_owned(job.lock_path, owner):
                raise StoreLost("%s: the run this task wrote for has ended" % job.store)
            if isinstance(outcome, Failure):
                _write_failed(group, position)
                return 0
            _write(group, position, outcome)
            return outcome.u.size

    def told(vectors, outcome):
        if isinstance(outcome, Failure):
            failures.append(outcome)
        if on_pair is not None:
            on_pair(vectors)

    done = queue.Queue()

    def analyse_side_by_side():
        try:
            for item in iter(next_item, None):
                if stop.is_set():
                    break
                position, outcome = analysed(item)
                vectors = written(position, outcome)
                if vectors is not None:
                    done.put((vectors, outcome))
        except BaseException as error:      # handed to the calling thread
            stop.set()
            done.put(error)
        finally:
            done.put(None)

    threads_started = [threading.Thread(target=read, args=(part, where), daemon=True,
                                        name="pivkit-read-%d" % k)
                       for k, (part, where) in enumerate(zip(parts, sources))]
    for thread in threads_started:
        thread.start()
    # Pairs side by side are the parallel work: OpenCV's pool (the no-signal test),
    # taken by several pairs at once, ran their calls one after another and spun.
    single = _opencv_single_threaded if pairs_at_once > 1 else contextlib.nullcontext()
    single.__enter__()
    try:
        if pairs_at_once <= 1:
            for item in iter(next_item, None):
                position, outcome = analysed(item)
                vectors = written(position, outcome)
                if vectors is not None:
                    told(vectors, outcome)
        else:
            for k in range(pairs_at_once):
                threading.Thread(target=analyse_side_by_side, daemon=True,
                                 name="pivkit-pair-%d" % k).start()
            running = pairs_at_once
            while running:
                try:
                    # In slices, so that Ctrl-C reaches this thread at once.
                    item = done.get(timeout=0.05)
                except queue.Empty:
                    continue
                if item is None:
                    running -= 1
                elif isinstance(item, BaseException):
                    raise item
                else:
                    told(*item)
    finally:
        stop.set()
        writes.wait_out()
        while any(thread.is_alive() for thread in threads_started):
            try:                        # unblock readers waiting on a full queue
                frames.get(timeout=0.05)
            except queue.Empty:
                pass
        single.__exit__(None, None, None)
        for other in sources[1:]:
            other.close()
        if not keep_open:
            source.close()
    return failures


class _Writes:
    """Pairs being written: none begins once the run has stopped, and the end of a run
    waits for those under way, so that nothing is written after it."""

    def __init__(self):
        self._count = 0
        self._changed = threading.Condition()

    @contextlib.contextmanager
    def entered(self, stop):
        with self._changed:
            allowed = not stop.is_set()
            if allowed:
                self._count += 1
        try:
            yield allowed
        finally:
            if allowed:
                with self._changed:
                    self._count -= 1
                    self._changed.notify_all()

    def wait_out(self):
        with self._changed:
            while self._count:
                self._changed.wait(0.05)


# Frames: a 2048x2048 8-bit movie frame takes reelview 35 ms to decode, with the
# interpreter lock released (a Python thread runs at 96 % of its rate meanwhile), two
# readers side by side 40 ms each; a frame out of order takes 200 ms (a seek to its key
# frame). A reader of consecutive pairs decodes one frame a pair: 28 pairs/s, which
# pairs that hold no lock on 15 cores outrun. So one reader per PAIRS_PER_READER pairs
# at once, each over its own run of consecutive pairs. Measured with pairs of 0.2 s of
# lock-free work on one core, 7 at once x 2 threads on 15 cores: 1 reader 28 pairs/s,
# 2 readers 38, 4 readers 34 (the work alone on the same cores: 34-36).
PAIRS_PER_READER = 4
MOST_READERS = 4


def readers_for(pairs_at_once):
    """Reader threads for `pairs_at_once` pairs analysed side by side."""
    return max(1, min(MOST_READERS, -(-int(pairs_at_once) // PAIRS_PER_READER)))


def runs(positions, parts):
    """positions split into `parts` runs of consecutive entries (fewer if there are fewer
    entries), their lengths differing by at most one so that workers finish together."""
    if not positions:
        return []
    parts = max(1, min(parts, len(positions)))
    edges = [len(positions) * k // parts for k in range(parts + 1)]
    return [positions[lo:hi] for lo, hi in zip(edges[:-1], edges[1:])]


# Cores per pair when the pairs of a long job run side by side (see pairs_side_by_side).
CORES_PER_PAIR = 2


def pairs_side_by_side(job, count, threads=None):
    """(pairs at once, threads per pair) for `count` pairs analysed in this process.

    A pair's passes run in native code with the interpreter lock released, so
    pairs side by side scale like processes until memory, the frames' decoding
    and the store's writes (which hold the lock) bound them: a long job runs one
    pair per CORES_PER_PAIR cores, each with as many threads (its bands). That
    holds half the pairs in memory that one pair per core would, about 0.35 GB
    each at 2048x2048, and leaves the lock to the readers and writers a pair's
    threads do not need. Measured on 15 cores, 2048x2048 pairs: pairs of
    0.2 s of lock-free work on one core ran at 28-29 pairs/s as 7 x 2 threads
    against 18-24 as 15 x 1; the NumPy pass that held the lock at every step
    5.6 pairs/s as 7 x 2, 3.7 as 10 x 1, 2.4 as 15 x 1. The native engine,
    three passes, `pivkit run` of 150 pairs on a shared machine (others'
    work on about a third of the cores): 16.7-20.0 pairs/s as 7 x 2 at a
    peak of 0.81-0.84 GB, 16.5-16.7 as 15 x 1 at 1.45 GB; analyze() alone in
    threads on frames in memory 17.5 and 19.4. Fewer pairs than that
    get the cores between them; `threads` asked gives cores // threads pairs of
    that many threads. Never more pairs than there are, nor than half the
    free memory holds.
    """
    cores = usable_cores()
    asked = threads is not None
    at_once = max(1, cores // threads) if asked else max(1, cores // CORES_PER_PAIR)
    at_once = max(1, min(at_once, count, _pairs_in_memory(job)))
    return at_once, threads if asked else max(1, cores // at_once)


def _pairs_in_memory(job):
    """How many pairs half the memory available now holds while they are analysed."""
    available = _available_memory()
    if available is None:
        return 1 << 30
    return max(1, available // 2 // _pair_memory(job))


def _available_memory():
    """Bytes of memory available now (MemAvailable), or None where that is not known."""
    try:
        with open("/proc/meminfo") as info:
            fields = dict(line.split(":", 1) for line in info)
        return int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return None


def _pair_memory(job):
    """Bytes one pair takes while it is analysed."""
    rows, cols = job.shape
    step, search = job.settings.step, job.settings.search
    scores = (rows // step + 1) * (cols // step + 1) * (2 * search + 1) ** 2 * 8
    # About 60 bytes per pixel (frames, maps, resampled copies, energies), the scores twice.
    return 64 * rows * cols + 2 * scores


# glibc's allocator: hand large arrays out of the heap and keep freed ones there.
# Each pair frees and reallocates the same few frame-sized arrays; fresh mmaps
# (what a low trim threshold makes of them) cost page faults on every pass,
# about a third of a worker's time. One arena for all threads: the heaps of the
# others are at most 64 MB, so frame-sized arrays of pairs analysed side by side
# came from fresh mmaps again (2048x2048 pairs, 10 at once: 4500 page faults a
# pair against 1700, 0.110 s a pair against 0.099; the arrays are few and large,
# so threads hardly meet on the arena's lock).
MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": str(1 << 26), "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
              "MALLOC_ARENA_MAX": "1"}


def keep_heap():
    """The allocator settings of MALLOC_ENV for this process, where glibc has them.

    Called before the process starts threads of its own."""
    try:
        import ctypes
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 1 << 26)     # M_MMAP_THRESHOLD
        libc.mallopt(-1, 1 << 30)     # M_TRIM_THRESHOLD
        libc.mallopt(-8, 1)           # M_ARENA_MAX
    except (OSError, AttributeError):
        pass
