"""The pairs of a job analysed in this process, side by side, their frames read ahead.

The work of `pivkit run`: run_positions reads, analyses and writes a run of
pairs, in this process or as one Dask task (pivkit._run_dask); how many pairs
run at once and with how many threads each is the runner's to say
(pivkit._runner.pairs_side_by_side).
"""

import contextlib
import copy
import queue
import threading

from ._store import StoreLost, _one_line, _open_group, _write, _write_failed
from ._analysis import _opencv_single_threaded
from ._cores import runs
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
    run = _PairRun(job, list(positions), threads, on_pair, pairs_at_once, source, owner,
                   readers or readers_for(pairs_at_once))
    return run.run()


class _PairRun:
    """One call of run_positions: its readers, its analysing threads and its writes."""

    def __init__(self, job, positions, threads, on_pair, pairs_at_once, source, owner, readers):
        self.job, self.threads, self.on_pair, self.owner = job, threads, on_pair, owner
        self.pairs_at_once = pairs_at_once
        self.keep_open = source is not None
        self.source = job.source if source is None else source
        self.group = _open_group(job.store)
        self.mask = job.load_mask()
        self.background = job.load_background()
        self.parts = runs(positions, readers) or [[]]
        # Copies open their own reader.
        self.sources = [self.source] + [copy.copy(self.source) for _ in self.parts[1:]]
        self.frames = queue.Queue(maxsize=pairs_at_once + len(self.parts))
        self.stop = threading.Event()
        self.writes = _Writes()
        self.failures = []
        self.pending = len(self.parts)      # readers not finished
        self.taking = threading.Lock()
        self.done = queue.Queue()
        self.analysing = []                 # threads of analyse_side_by_side

    def run(self):
        readers = [threading.Thread(target=self.read, args=(part, where), daemon=True,
                                    name="pivkit-read-%d" % k)
                   for k, (part, where) in enumerate(zip(self.parts, self.sources))]
        for thread in readers:
            thread.start()
        # Pairs side by side are the parallel work: OpenCV's pool (the no-signal test),
        # taken by several pairs at once, ran their calls one after another and spun.
        single = _opencv_single_threaded if self.pairs_at_once > 1 else contextlib.nullcontext()
        with single:
            try:
                if self.pairs_at_once <= 1:
                    self.analyse_here()
                else:
                    self.analyse_side_by_side()
            except KeyboardInterrupt:
                self.end(readers)
                raise
            except BaseException:
                # An error (a full disk, no memory): the pairs under way are waited for, so
                # that none is still in the engine's threads as the interpreter ends (which
                # would end them inside native code, and the process by abort).
                self.end(readers, wait=True)
                raise
            self.end(readers)
        return self.failures

    # Reading ----------------------------------------------------------------
    def read(self, part, source):
        """Reader thread: the frames of `part` (and each pair's sliding background) into the
        queue, an InputError in place of a frame that cannot be read, None at the end."""
        cache = {}
        sliding = self.job.sliding_background()
        try:
            for position in part:
                if self.stop.is_set():
                    return
                _, (a, b) = self.job.pairs[position]
                cache = {k: cache[k] for k in (a, b) if k in cache}
                try:
                    for k in (a, b):
                        if k not in cache:
                            cache[k] = source.frame(k)
                    around = None if sliding is None else sliding.around(
                        a, b, lambda k: cache[k] if k in cache else source.frame(k))
                except InputError as error:
                    self.frames.put((position, error, None, None))
                else:
                    self.frames.put((position, cache[a], cache[b], around))
        except BaseException as error:      # handed to the analysing threads
            self.frames.put(error)
        finally:
            self.frames.put(None)

    def next_item(self):
        """The next pair read, or None once every reader has finished (then for every caller)."""
        while True:
            item = self.frames.get()
            if isinstance(item, BaseException):
                raise item
            if item is not None:
                return item
            with self.taking:
                self.pending -= 1
                if self.pending > 0:
                    continue
            self.frames.put(None)            # for the other analysing threads
            return None

    # Analysing and writing --------------------------------------------------
    def analysed(self, item):
        """(position, VectorField or Failure) of a pair read."""
        position, frame_a, frame_b, around = item
        if isinstance(frame_a, InputError):
            return position, Failure(position, self.describe(position, frame_a))
        try:
            field = self.job.analyze(frame_a, frame_b, mask=self.mask, threads=self.threads,
                                     background=self.background if around is None else around)
        except (ValueError, TypeError) as error:
            return position, Failure(position, self.describe(position, self.named_frame(position, error)))
        return position, field

    def describe(self, position, error):
        number, (a, b) = self.job.pairs[position]
        return "pair %d (frames %d and %d): %s" % (number, a, b, _one_line(error))

    def named_frame(self, position, error):
        """The error with frame_a or frame_b at its start named by its file (or movie and number)."""
        source, text = self.job.source, str(error)
        for role, k in zip(("frame_a", "frame_b"), self.job.pairs[position][1]):
            if text.startswith(role + " "):
                where = source.paths[k] if not source.movie else "%s frame %d" % (source.name, k)
                return "%s: %s" % (where, text[len(role) + 1:])
        return "%s: %s" % (source.name, text)

    def written(self, position, outcome):
        """Writes the pair, unless the run has ended; its vectors, None if not written."""
        with self.writes.entered(self.stop) as allowed:
            if not allowed:
                return None
            if self.owner is not None and not still_owned(self.job.lock_path, self.owner):
                raise StoreLost("%s: the run this task wrote for has ended" % self.job.store)
            if isinstance(outcome, Failure):
                _write_failed(self.group, position)
                return 0
            _write(self.group, position, outcome)
            return outcome.u.size

    def told(self, vectors, outcome):
        if isinstance(outcome, Failure):
            self.failures.append(outcome)
        if self.on_pair is not None:
            self.on_pair(vectors)

    def analyse_here(self):
        """Each pair analysed and written in this thread, one after another."""
        for item in iter(self.next_item, None):
            position, outcome = self.analysed(item)
            vectors = self.written(position, outcome)
            if vectors is not None:
                self.told(vectors, outcome)

    def analyse_side_by_side(self):
        """pairs_at_once threads analysing and writing; this one tells of each pair written."""
        for k in range(self.pairs_at_once):
            thread = threading.Thread(target=self.analysing_thread, daemon=True, name="pivkit-pair-%d" % k)
            thread.start()
            self.analysing.append(thread)
        running = self.pairs_at_once
        while running:
            try:
                # In slices, so that Ctrl-C reaches this thread at once.
                item = self.done.get(timeout=0.05)
            except queue.Empty:
                continue
            if item is None:
                running -= 1
            elif isinstance(item, BaseException):
                raise item
            else:
                self.told(*item)

    def analysing_thread(self):
        try:
            for item in iter(self.next_item, None):
                if self.stop.is_set():
                    break
                position, outcome = self.analysed(item)
                vectors = self.written(position, outcome)
                if vectors is not None:
                    self.done.put((vectors, outcome))
        except BaseException as error:      # handed to the calling thread
            self.stop.set()
            self.done.put(error)
        finally:
            self.done.put(None)

    def end(self, readers, wait=False):
        """Stops the run: waits out the writes under way, then the readers, and with `wait`
        the analysing threads (each ends after the pair it analyses); closes the sources."""
        self.stop.set()
        self.writes.wait_out()
        while any(thread.is_alive() for thread in readers):
            try:                        # unblock readers waiting on a full queue
                self.frames.get(timeout=0.05)
            except queue.Empty:
                pass
        while wait and any(thread.is_alive() for thread in self.analysing):
            try:                        # the end of the frames, for threads waiting on them
                self.frames.put_nowait(None)
            except queue.Full:
                pass
            for thread in self.analysing:
                thread.join(0.05)
        for other in self.sources[1:]:
            other.close()
        if not self.keep_open:
            self.source.close()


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
