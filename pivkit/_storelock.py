"""One run at a time per store: an flock on OUT/vectors.zarr.lock; one writer (or any number
of readers) at a time per output of a store: an flock on OUT/NAME.lock (OutputLock); and
the exchange of two paths in one step that writers swap their results in with.

The lock file is made beside the store before anything else in OUT is made,
and never deleted (deleting it would let a third run lock a new file while the
second still holds the old one). It holds the owning run's token, so that Dask
tasks can tell whether the run they write for still owns the store: the lock
is gone with its process, whatever ends it, and tasks of a run that is gone
stop before their next pair.
"""

import errno
import fcntl
import os
import uuid

from ._errors import InputError


class StoreInUse(InputError):
    """Another run owns the store."""


class StoreLock:
    """The exclusive lock of one run on one store; release() (or process end) lets go."""

    def __init__(self, path):
        self.path = path
        self.token = uuid.uuid4().hex
        self._fd = None

    def acquire(self):
        """Takes the lock without waiting; StoreInUse naming the store if another run holds it."""
        fd = _locked(self.path, fcntl.LOCK_EX, lambda fd: StoreInUse(
            "%s is in use by another pivkit run (%s): wait for it to end, or use another -o"
            % (self.path[:-len(".lock")], _owner(fd))))
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, ("%s %d\n" % (self.token, os.getpid())).encode(), 0)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def release(self):
        """Lets go of the lock (the file stays)."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


class OutputInUse(InputError):
    """Another pivkit command writes (or reads) the output."""


class OutputLock:
    """The lock of one command on one output of a store, OUTPUT.lock beside it: exclusive for the
    command that writes the output, shared among those that only read it. Taken without
    waiting (OutputInUse naming the output and the command asked); a writer waiting behind a
    stopped one would wait for ever. The file is never deleted, as the store's lock is not."""

    def __init__(self, output, shared=False):
        self.output = output
        self.path = output + ".lock"
        self.shared = shared
        self._fd = None

    def acquire(self, command):
        """Takes the lock for `command` (its name in the refusal)."""
        self._fd = _locked(self.path, fcntl.LOCK_SH if self.shared else fcntl.LOCK_EX,
                           lambda fd: OutputInUse(
                               "%s is in use by another pivkit command (stats, report, export "
                               "or run --ensemble): wait for it to end, then run pivkit %s again"
                               % (self.output, command)))
        return self

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _locked(path, kind, in_use):
    """The descriptor of the regular file `path` (made if missing, never through a link), locked
    with flock `kind` without waiting; the exception in_use(fd) gives if another holds it."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK,
                     0o666)
    except OSError as error:         # a link (ELOOP), a folder, no right to write there
        raise InputError("%s: cannot be opened as a lock file (%s)"
                         % (path, error.strerror or error))
    try:
        if not _is_regular(fd):
            raise InputError("%s: not a regular file" % path)
        try:
            fcntl.flock(fd, kind | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EACCES):
                raise
            raise in_use(fd)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _is_regular(fd):
    import stat
    return stat.S_ISREG(os.fstat(fd).st_mode)


def _owner(fd):
    try:
        words = os.pread(fd, 100, 0).split()
        return "process %d" % int(words[1])
    except (OSError, IndexError, ValueError):
        return "process unknown"


def still_owned(path, token):
    """True while the run with this token holds the lock at `path` (from any process but its own)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        words = os.pread(fd, 100, 0).split()
        if not words or words[0].decode("ascii", "replace") != token:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            return True           # held exclusively: by the run whose token is written
        return False              # free: that run is gone
    finally:
        os.close(fd)


def exchange(a, b):
    """Swaps the entries at paths a and b in one step (Linux's renameat2 RENAME_EXCHANGE);
    False where the C library or the file system has no such call."""
    import ctypes

    try:
        call = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    here, exchange = -100, 2            # AT_FDCWD, RENAME_EXCHANGE
    if call(here, os.fsencode(a), here, os.fsencode(b), exchange) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), b)
