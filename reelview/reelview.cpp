// The reelview module: create_reader opens a movie and gives Python a reader
// object that owns a ZMovieReader.
//
// Each reader has a mutex of its own; opening, decoding, seeking and window
// work run with the interpreter lock released and the reader's mutex held,
// so readers on several threads decode at once and each keeps its calls in
// order.
#define ZNUMPY_OWNS_API
#include "zNumpy.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ZMovieReader.h"
#include "reelview_docs.h"
#include "zPythonCommon.h"

#if PY_MAJOR_VERSION >= 3
// In Python 2 these results are plain int rather than long; Python 3 has one integer type.
#define PyIntFromLong PyLong_FromLong
#else
#define PyIntFromLong PyInt_FromLong
#endif

// A capsule stores the pointer to its name without copying it, so both names need static storage.
// Capsules start under the first name and get the second in InvalidateCapsules.
static const char kCapsuleName[] = "reelview.ZMovieReader";
static const char kClosedCapsuleName[] = "reelview.ZMovieReader (closed)";

// The Python face of a ZMovieReader, which close() or the object's end disposes of.
struct ReaderObject {
    // PyObject_New runs no constructors, so the C++ members are held by pointer: NewReaderObject
    // allocates and sets them, Reader_dealloc deletes them. A null reader means closed. where and
    // allowOtherFiles are kept for __reduce__.
    PyObject_HEAD
    ZMovieReader* reader;
    PyObject* path;           // as the caller gave it
    std::string* shownPath;   // for messages: UTF-8, undecodable bytes escaped
    std::mutex* mutex;        // orders the reader's native calls
    std::vector<PyObject*>* capsules;  // live capsules handed out, borrowed
    Point where;
    bool allowOtherFiles;
};

// Runs work(reader) with the interpreter lock released and the reader's
// mutex held; false, with nothing run, when the reader is closed.
template <class Work>
static bool WithReader(ReaderObject* self, Work work)
{
    bool open = false;
    // work must not touch Python objects or set exceptions, since the interpreter lock is not held
    // while it runs; it leaves its outcome in variables captured by reference.
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> lock(*self->mutex);
        if (self->reader != nullptr) {
            // The pointer is tested under the mutex even if the caller has been through
            // RequireOpen, because another thread may close the reader in between.
            open = true;
            work(self->reader);
        }
    }
    // The inner block has ended, so the mutex is already free when this waits for the interpreter
    // lock.
    Py_END_ALLOW_THREADS
    return open;
}

static void RaiseClosed()
{
    PyErr_SetString(PyExc_ValueError, "operation on a closed movie reader");
}

// The answer lasts only as long as the interpreter lock is kept, because ReleaseReader clears the
// pointer under that lock. Code that gives the lock up has to go through WithReader.
static bool RequireOpen(ReaderObject* self)
{
    if (self->reader != nullptr)
        return true;
    RaiseClosed();
    return false;
}

__attribute__((format(printf, 3, 4))) static void RaiseAbout(PyObject* type, const std::string& shownPath,
                                                             const char* format, ...)
{
    // The formatted part is cut at 1023 bytes. The path is joined on outside this buffer, so a
    // long path stays whole and percent signs in it are not read as a format.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = "movie '" + shownPath + "': " + text;
    PyErr_SetString(type, message.c_str());
}

// Capsules of a closed reader get another name, so that PyCapsule_GetPointer
// with "reelview.ZMovieReader" refuses them.
static void InvalidateCapsules(ReaderObject* self)
{
    for (PyObject* capsule : *self->capsules)
        PyCapsule_SetName(capsule, kClosedCapsuleName);
    // A capsule that is no longer listed still holds its reference to the reader object;
    // ReleaseCapsuleOwner drops that later and copes with not finding the capsule here.
    self->capsules->clear();
}

// The reader is taken out with both the interpreter lock and its mutex held,
// so that neither code holding the lock nor a native call in flight on
// another thread meets it half disposed of; it is disposed of with neither.
// No thread waits for a reader's mutex while it holds the interpreter lock.
static void ReleaseReader(ReaderObject* self)
{
    // Closing a closed reader does nothing, so close() inside a with block is fine.
    if (self->reader == nullptr)
        return;
    InvalidateCapsules(self);
    // Deferred so that the wait for a native call in flight happens with the interpreter lock
    // released. Waiting with it held would stop the other Python threads until that call is done.
    std::unique_lock<std::mutex> lock(*self->mutex, std::defer_lock);
    Py_BEGIN_ALLOW_THREADS
    lock.lock();
    Py_END_ALLOW_THREADS
    ZMovieReader* reader = self->reader;
    // From here on WithReader reports the reader as closed. If two threads close at once, the
    // second gets the mutex after this and takes out null, which delete accepts.
    self->reader = nullptr;
    lock.unlock();
    Py_BEGIN_ALLOW_THREADS
    delete reader;  // closes the movie and the window (never waiting on a lost server)
    Py_END_ALLOW_THREADS
}

// Also runs for an object that NewReaderObject gave up half built, where some pointers are null:
// hence the test of capsules, while delete and Py_XDECREF accept null.
static void Reader_dealloc(ReaderObject* self)
{
    // No other thread holds a reference, so nobody waits on the mutex.
    if (self->capsules != nullptr)
        InvalidateCapsules(self);
    delete self->reader;
    delete self->mutex;
    delete self->shownPath;
    delete self->capsules;
    Py_XDECREF(self->path);
    // PrepareTypes does not set tp_free; PyType_Ready inherits it from object, and it matches the
    // allocation by PyObject_New.
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

// Outcomes of the native part of a call, turned into Python results after
// the interpreter lock is taken back.
enum CallOutcome { kCallDone, kCallAtEnd, kCallMovieError, kCallWindowLost };

// Carries the outcome out of work run by WithReader, where no Python exception may be set. Only
// the two failures have a text; reaching the end has none.
struct CallResult {
    CallOutcome outcome = kCallDone;
    std::string text;
};

// A reader with a window needs its X server; false (and the text) once it is gone.
static bool WindowAlive(ZMovieReader* reader, CallResult* result)
{
    // A reader without a window passes at once. Callers ask before any movie work, so when the
    // server is lost the call fails with the reader's time unchanged.
    WindowRef window = reader->GetWindow();
    if (window == nullptr || CheckWindowConnection(window) == kStatusOK)
        return true;
    result->outcome = kCallWindowLost;
    // The window error text belongs to the calling thread, so it is copied here, on the thread
    // that made the check, before another window call can replace it.
    result->text = GetWindowErrorText();
    return false;
}

// Has to run on the thread whose movie call failed, and before that thread makes another one,
// because the movie error state is kept per thread.
static void TakeMovieError(CallResult* result)
{
    result->outcome = kCallMovieError;
    result->text = GetMoviesErrorText();
}

// Sets the Python error for a failed call; true if there was one.
static bool RaiseForOutcome(ReaderObject* self, bool open, const CallResult& result)
{
    // Tested first: when the reader was closed nothing ran, and result still holds its initial
    // kCallDone, which would pass for success.
    if (!open) {
        RaiseClosed();
        return true;
    }
    if (result.outcome == kCallMovieError) {
        // The text is passed as an argument and not as the format, since it may contain percent
        // signs.
        RaiseAbout(PyExc_ValueError, *self->shownPath, "%s", result.text.c_str());
        return true;
    }
    if (result.outcome == kCallWindowLost) {
        RaiseAbout(PyExc_OSError, *self->shownPath, "%s; close() the reader", result.text.c_str());
        return true;
    }
    return false;
}

// What a frame-reading call hands back: the frame it filled, None past the
// last frame, or nullptr with the outcome's error set; array is released unless returned.
static PyObject* FrameOrNone(ReaderObject* self, bool open, const CallResult& result, PyArrayObject* array)
{
    // Both cases give up the array. What tells them apart is the pending exception: the end of the
    // movie sets none, so None is returned.
    if (RaiseForOutcome(self, open, result) || result.outcome == kCallAtEnd) {
        Py_DECREF(array);
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NONE;
    }
    return reinterpret_cast<PyObject*>(array);
}

// Pixel formats by name, with the array each gives.
struct PixelFormatInfo {
    // One entry fixes both the array's shape and type and the layout CopyMovieFrame is asked to
    // write, so the two have to agree: 'rgb' is height x width x 3 bytes, 'gray16' height x width
    // values of 16 bits.
    const char* name;
    MoviePixelFormat format;
    int channels;  // 0 for a 2-D array
    int typeNumber;
    int itemSize;
};

// Indexing and read_bgra take entry 0 directly, so bgra has to stay first. A new format also needs
// its name in the message of FindPixelFormat.
static const PixelFormatInfo kPixelFormats[] = {
    {"bgra", kPixelBGRA, 4, NPY_UINT8, 1},
    {"rgb", kPixelRGB, 3, NPY_UINT8, 1},
    {"gray", kPixelGray, 0, NPY_UINT8, 1},
    {"gray16", kPixelGray16, 0, NPY_UINT16, 2},
};

static const PixelFormatInfo* FindPixelFormat(const char* name)
{
    // Names must match exactly, case included. The pointer returned leads into a static table, so
    // it can be kept, as a FramesObject does.
    for (const PixelFormatInfo& info : kPixelFormats)
        if (strcmp(info.name, name) == 0)
            return &info;
    PyErr_Format(PyExc_ValueError, "pixel_format must be 'bgra', 'rgb', 'gray' or 'gray16', not '%s'", name);
    return nullptr;
}

static Rect MovieBoxOf(ZMovieReader* reader)
{
    Rect box;
    GetMovieBox(reader->GetMovie(), &box);
    return box;
}

// A new C-contiguous array for one frame of the reader's movie in info's layout.
static PyArrayObject* NewFrameArray(ReaderObject* self, const PixelFormatInfo& info)
{
    // Needs an open reader, which callers make sure of with RequireOpen. The new array's pixels
    // are uninitialised: a caller either fills them or releases the array.
    Rect box = MovieBoxOf(self->reader);
    // A movie of 640 by 480 gives {480, 640, 3} for 'rgb'. For 'gray' the third number is 0 and is
    // not looked at, since only two dimensions are passed.
    npy_intp dims[3] = {box.bottom - box.top, box.right - box.left, info.channels};
    return reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(info.channels ? 3 : 2, dims, info.typeNumber));
}

// Where a frame call reads: the frame at the current time, advancing it,
// or frame index, leaving the position alone.
struct FrameRequest {
    // When this is true index is ignored; callers then pass 0.
    bool sequential;
    long index;
};

// The common path of read, frames, read_frame and indexing. The array is made while the
// interpreter lock is held and filled while it is not; no other Python code has seen the array
// yet, so writing to it needs no lock.
static PyObject* ReadFrameAs(ReaderObject* self, const PixelFormatInfo& info, FrameRequest request)
{
    if (!RequireOpen(self))
        return nullptr;
    PyArrayObject* array = NewFrameArray(self, info);
    if (array == nullptr)
        return nullptr;
    void* pixels = PyArray_DATA(array);
    // The row step comes from the array itself, so the copied rows land where NumPy expects them:
    // 640 pixels are 2560 bytes in 'bgra' and 1280 in 'gray16'.
    ptrdiff_t rowBytes = ptrdiff_t(PyArray_STRIDE(array, 0));
    CallResult result;
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        if (!WindowAlive(reader, &result))
            return;
        Movie movie = reader->GetMovie();
        TimeValue time = request.sequential ? reader->CurrentTime() : GetMovieFrameTime(movie, request.index);
        // After the last frame the current time rests at the duration, so this means nothing is
        // left. An indexed read cannot meet the end, as ResolveFrameIndex has already refused such
        // an index.
        if (request.sequential && time >= GetMovieDuration(movie)) {
            result.outcome = kCallAtEnd;
            return;
        }
        if (CopyMovieFrame(movie, time, info.format, pixels, rowBytes) != kStatusOK) {
            TakeMovieError(&result);
            return;
        }
        // Reached only after a successful copy, so a failed read leaves the position on the same
        // frame. Reading the time and advancing it happen under one hold of the mutex; otherwise
        // two threads could be given the same frame.
        if (request.sequential)
            reader->SetCurrentTime(ZGetMovieNextInterestingTime(movie, time));
    });
    return FrameOrNone(self, open, result, array);
}

// format and index belong together: with an index the format has to start with "l", without one it
// names only the optional string. The parser writes through as many pointers as the format asks
// for, so a mismatch would corrupt memory.
static const PixelFormatInfo* ParsePixelFormat(PyObject* args, PyObject* kwargs, const char* format,
                                               long* index)
{
    static const char* plainNames[] = {"pixel_format", nullptr};
    static const char* indexNames[] = {"index", "pixel_format", nullptr};
    // Stays in place when the argument is left out, which makes 'bgra' the default of read, frames
    // and read_frame.
    const char* name = "bgra";
    bool ok = index != nullptr
                  ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(indexNames), index, &name)
                  : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(plainNames), &name);
    return ok ? FindPixelFormat(name) : nullptr;
}

static PyObject* Reader_read(ReaderObject* self, PyObject* args, PyObject* kwargs)
{
    const PixelFormatInfo* info = ParsePixelFormat(args, kwargs, "|s:read", nullptr);
    return info ? ReadFrameAs(self, *info, FrameRequest{true, 0}) : nullptr;
}

// Frame index from an index that may count from the end; false with
// IndexError set outside the movie. allowEnd admits the frame count itself.
static bool ResolveFrameIndex(ReaderObject* self, long* index, bool allowEnd)
{
    long count = GetMovieFrameCount(self->reader->GetMovie());
    // With 10 frames, -1 becomes 9 and -10 becomes 0, while -11 becomes -1 and is refused. 10
    // itself passes only with allowEnd, as the position after the last frame.
    long resolved = *index < 0 ? *index + count : *index;
    if (resolved < 0 || resolved > count || (resolved == count && !allowEnd)) {
        // *index is not overwritten until the check has passed, so the message shows the number
        // the caller gave: -11, not -1.
        PyErr_Format(PyExc_IndexError, "frame %ld is outside the movie (%ld frames)", *index, count);
        return false;
    }
    *index = resolved;
    return true;
}

static PyObject* ReadFrameByIndex(ReaderObject* self, long index, const PixelFormatInfo& info)
{
    // The order matters: ResolveFrameIndex uses the native reader, which is null once closed.
    if (!RequireOpen(self) || !ResolveFrameIndex(self, &index, false))
        return nullptr;
    return ReadFrameAs(self, info, FrameRequest{false, index});
}

static PyObject* Reader_read_frame(ReaderObject* self, PyObject* args, PyObject* kwargs)
{
    long index;
    // If parsing fails index may be unset, but info is then null and index is not used.
    const PixelFormatInfo* info = ParsePixelFormat(args, kwargs, "l|s:read_frame", &index);
    return info ? ReadFrameByIndex(self, index, *info) : nullptr;
}

static PyObject* Reader_subscript(ReaderObject* self, PyObject* key)
{
    // Accepts integers and other objects with __index__, such as NumPy integers; slices and floats
    // are refused.
    if (!PyIndex_Check(key)) {
        PyErr_Format(PyExc_TypeError, "movie readers are indexed by frame number, not by %.100s",
                     Py_TYPE(key)->tp_name);
        return nullptr;
    }
    // A number too large for Py_ssize_t raises IndexError. -1 is a valid index, the last frame, as
    // well as the error value, so only a pending exception tells which it is.
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred())
        return nullptr;
    return ReadFrameByIndex(self, long(index), kPixelFormats[0]);
}

// len(reader) counts the frames of the whole movie, not those left to read. -1 is how a length
// slot reports that an exception is set.
static Py_ssize_t Reader_length(ReaderObject* self)
{
    if (!RequireOpen(self))
        return -1;
    return Py_ssize_t(GetMovieFrameCount(self->reader->GetMovie()));
}

// read_bgra draws through an off-screen world over the new array's memory,
// as a native caller of DrawNextFrameIntoGWorld does.
static PyObject* Reader_read_bgra(ReaderObject* self, PyObject*)
{
    if (!RequireOpen(self))
        return nullptr;
    PyArrayObject* array = NewFrameArray(self, kPixelFormats[0]);
    if (array == nullptr)
        return nullptr;
    void* pixels = PyArray_DATA(array);
    int32_t rowBytes = int32_t(PyArray_STRIDE(array, 0));
    CallResult result;
    // Kept apart from CallResult because MemoryError can only be raised once the interpreter lock
    // is back.
    bool noMemory = false;
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        if (!WindowAlive(reader, &result))
            return;
        Movie movie = reader->GetMovie();
        if (reader->CurrentTime() >= GetMovieDuration(movie)) {
            result.outcome = kCallAtEnd;
            return;
        }
        Rect box = MovieBoxOf(reader);
        GWorldPtr world = nullptr;
        // The world is given the array's own memory and row step, so what is drawn into it lands
        // in the result without another copy.
        if (NewGWorldFromPtr(&world, 32, &box, nullptr, nullptr, 0, pixels, rowBytes) != kStatusOK) {
            noMemory = true;
            return;
        }
        // Remembered so that a failed draw can put the time back below; a failed read then leaves
        // the position unchanged, as in ReadFrameAs.
        TimeValue frameTime = reader->CurrentTime();
        reader->DrawNextFrameIntoGWorld(world);
        // The draw reports no status itself, so it is asked for here, before the world is disposed
        // of, which happens whether or not the draw worked.
        OSErr status = GetMoviesError();
        DisposeGWorld(world);
        if (status != kStatusOK) {
            reader->SetCurrentTime(frameTime);
            result.outcome = kCallMovieError;
            result.text = GetMoviesErrorText();
        }
    });
    // Has to come before FrameOrNone: result still says kCallDone in this case, and the unfilled
    // array would be returned as a frame.
    if (noMemory) {
        Py_DECREF(array);
        return PyErr_NoMemory();
    }
    return FrameOrNone(self, open, result, array);
}

static PyObject* Reader_iternext(ReaderObject* self)
{
    PyObject* frame = Reader_read_bgra(self, nullptr);
    // None stands for the end, and its reference is dropped. A null frame from a failed read is
    // not None and is passed on with its exception set, so errors end a loop as errors.
    if (frame == Py_None) {
        Py_DECREF(frame);
        return nullptr;  // the end: StopIteration without an exception set
    }
    return frame;
}

static PyObject* Reader_skip_frame(ReaderObject* self, PyObject*)
{
    if (!RequireOpen(self))
        return nullptr;
    CallResult result;
    TimeValue next = 0;
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        if (WindowAlive(reader, &result))
            next = reader->SkipFrame();
    });
    // next keeps its initial 0 if the skip was not run, and in those cases this raises, so that 0
    // is not returned as a movie time.
    if (RaiseForOutcome(self, open, result))
        return nullptr;
    return PyIntFromLong(next);
}

static PyObject* Reader_seek(ReaderObject* self, PyObject* args)
{
    long time;
    if (!PyArg_ParseTuple(args, "l:seek", &time) || !RequireOpen(self))
        return nullptr;
    // The duration itself is a valid target and means the end: the next read() then returns None.
    TimeValue duration = GetMovieDuration(self->reader->GetMovie());
    // The range is checked on the long, before it is narrowed to the 32-bit TimeValue. Where long
    // has 64 bits, 4294967296 would otherwise turn into 0 and seek to the start.
    if (time < 0 || time > duration) {
        PyErr_Format(PyExc_ValueError, "seek time %ld is outside the movie (0 to %ld)", time, long(duration));
        return nullptr;
    }
    CallResult result;
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        if (WindowAlive(reader, &result))
            reader->SetCurrentTime(TimeValue(time));
    });
    if (RaiseForOutcome(self, open, result))
        return nullptr;
    Py_RETURN_NONE;
}

// Serves seek_frame and __setstate__. The frame count is allowed as an index, because it is the
// position of a reader that has read everything and has to survive pickling.
static bool SeekToFrame(ReaderObject* self, long index)
{
    if (!RequireOpen(self) || !ResolveFrameIndex(self, &index, true))
        return false;
    CallResult result;
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        if (!WindowAlive(reader, &result))
            return;
        Movie movie = reader->GetMovie();
        // This index names no frame and so has no start time; the duration is the time a reader
        // rests at after its last frame.
        if (index == GetMovieFrameCount(movie)) {
            reader->SetCurrentTime(GetMovieDuration(movie));
            return;
        }
        reader->SetCurrentTime(GetMovieFrameTime(movie, index));
        // Decoded now so that the read costs nothing; a failure shows there.
        PrerollMovieFrame(movie, reader->CurrentTime());
    });
    return !RaiseForOutcome(self, open, result);
}

static PyObject* Reader_seek_frame(ReaderObject* self, PyObject* args)
{
    long index;
    if (!PyArg_ParseTuple(args, "l:seek_frame", &index) || !SeekToFrame(self, index))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject* Reader_close(ReaderObject* self, PyObject*)
{
    ReleaseReader(self);
    Py_RETURN_NONE;
}

static PyObject* Reader_enter(ReaderObject* self, PyObject*)
{
    if (!RequireOpen(self))
        return nullptr;
    // The with statement gets a reference of its own to the same object.
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(self);
}

static PyObject* Reader_exit(ReaderObject* self, PyObject*)
{
    // Takes the same path as close(), so a block that has already closed the reader ends quietly.
    ReleaseReader(self);
    Py_RETURN_FALSE;
}

// The reader is its own iterator and is not rewound: a loop starts at the current position, and a
// second loop after a complete one yields nothing.
static PyObject* Reader_iter(ReaderObject* self)
{
    if (!RequireOpen(self))
        return nullptr;
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(self);
}

// Called with the reader's mutex held, as ReadTime does, since another thread may be moving the
// current time.
static long FramePosition(ZMovieReader* reader)
{
    return GetMovieFrameIndex(reader->GetMovie(), reader->CurrentTime());
}

// The reader's time as reads and seeks on other threads leave it: they write
// it under the reader's mutex, so it is read under the mutex too. False with
// ValueError set when the reader is (or gets) closed.
static bool ReadTime(ReaderObject* self, long* time, long* position)
{
    if (!RequireOpen(self))
        return false;
    // Both values are taken under one hold of the mutex, so the time and the frame position belong
    // to the same moment.
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        *time = reader->CurrentTime();
        *position = FramePosition(reader);
    });
    if (!open)
        RaiseClosed();
    return open;
}

// Pickled as create_reader's arguments and the frame position.
static PyObject* Reader_reduce(ReaderObject* self, PyObject*)
{
    long time, position;
    if (!ReadTime(self, &time, &position))
        return nullptr;
    // create_reader is fetched as the module's attribute, since pickle stores a function by module
    // and name.
    PyObject* module = PyImport_ImportModule("reelview");
    PyObject* create = module ? PyObject_GetAttrString(module, "create_reader") : nullptr;
    Py_XDECREF(module);
    if (create == nullptr)
        return nullptr;
    // The result is (create_reader, ((h, v), path, allow_other_files), position); unpickling hands
    // the last item to __setstate__. N gives away the references to create and the bool, while O
    // adds one to path, which the reader keeps.
    return Py_BuildValue("N((ii)ON)l", create, int(self->where.h), int(self->where.v), self->path,
                         PyBool_FromLong(self->allowOtherFiles), position);
}

static PyObject* Reader_setstate(ReaderObject* self, PyObject* state)
{
    // -1 can be a value or an error, so the pending exception decides. A negative number would
    // count from the end, as in seek_frame.
    long index = PyLong_AsLong(state);
    if (index == -1 && PyErr_Occurred())
        return nullptr;
    if (!SeekToFrame(self, index))
        return nullptr;
    Py_RETURN_NONE;
}

// Iterator of frames(pixel_format): the reader's remaining frames in one format.
struct FramesObject {
    // Holds a reference to the reader but no position of its own: each step advances the reader,
    // so a read() between two steps takes a frame out of this iterator.
    PyObject_HEAD
    ReaderObject* reader;
    const PixelFormatInfo* info;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the head is given; PrepareTypes sets the slots. The type is not added to the module, as its
// objects come from frames().
static PyTypeObject framesType = {PyVarObject_HEAD_INIT(nullptr, 0) "reelview.Frames", sizeof(FramesObject)};
#pragma GCC diagnostic pop

static void Frames_dealloc(FramesObject* self)
{
    // This may be the last reference, in which case the reader is disposed of here too.
    Py_XDECREF(reinterpret_cast<PyObject*>(self->reader));
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

static PyObject* Frames_iternext(FramesObject* self)
{
    // If the reader has been closed since the last step, this raises ValueError instead of ending
    // the loop as though the movie were over.
    PyObject* frame = ReadFrameAs(self->reader, *self->info, FrameRequest{true, 0});
    if (frame == Py_None) {
        Py_DECREF(frame);
        return nullptr;
    }
    return frame;
}

static PyObject* Reader_frames(ReaderObject* self, PyObject* args, PyObject* kwargs)
{
    // The format name is checked at the call to frames(), so a wrong one fails there and not at
    // the first step of the loop.
    const PixelFormatInfo* info = ParsePixelFormat(args, kwargs, "|s:frames", nullptr);
    if (info == nullptr || !RequireOpen(self))
        return nullptr;
    FramesObject* frames = PyObject_New(FramesObject, &framesType);
    if (frames == nullptr)
        return nullptr;
    // Keeps the reader alive while the iterator exists, even if the caller drops it, as in a loop
    // over create_reader(...).frames(). Frames_dealloc gives the reference back.
    Py_INCREF(self);
    frames->reader = self;
    frames->info = info;
    return reinterpret_cast<PyObject*>(frames);
}

// Functions taking keywords go into method tables through a cast that
// Python undoes before calling them.
#define WITH_KEYWORDS(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// The flags have to match each function's parameters: METH_VARARGS passes a tuple, METH_O the
// argument itself and METH_NOARGS nothing useful. The casts hide a mismatch from the compiler.
static PyMethodDef readerMethods[] = {
    {"read", WITH_KEYWORDS(Reader_read), METH_VARARGS | METH_KEYWORDS, REELVIEW_READ_DOC},
    {"frames", WITH_KEYWORDS(Reader_frames), METH_VARARGS | METH_KEYWORDS, REELVIEW_FRAMES_DOC},
    {"read_frame", WITH_KEYWORDS(Reader_read_frame), METH_VARARGS | METH_KEYWORDS, REELVIEW_READ_FRAME_DOC},
    {"seek_frame", reinterpret_cast<PyCFunction>(Reader_seek_frame), METH_VARARGS, REELVIEW_SEEK_FRAME_DOC},
    {"read_bgra", reinterpret_cast<PyCFunction>(Reader_read_bgra), METH_NOARGS, REELVIEW_READ_BGRA_DOC},
    {"skip_frame", reinterpret_cast<PyCFunction>(Reader_skip_frame), METH_NOARGS, REELVIEW_SKIP_FRAME_DOC},
    {"seek", reinterpret_cast<PyCFunction>(Reader_seek), METH_VARARGS, REELVIEW_SEEK_DOC},
    {"close", reinterpret_cast<PyCFunction>(Reader_close), METH_NOARGS, REELVIEW_CLOSE_DOC},
    {"__enter__", reinterpret_cast<PyCFunction>(Reader_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nThe reader itself, which the with block closes at its end."},
    {"__exit__", reinterpret_cast<PyCFunction>(Reader_exit), METH_VARARGS,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nclose(); exceptions go on."},
    {"__reduce__", reinterpret_cast<PyCFunction>(Reader_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickles the reader as its path, window position, allow_other_files and frame\n"
     "position; unpickling opens the movie again at that frame. An open window is\n"
     "not carried over: a reader with a window opens a new one at the same place."},
    {"__setstate__", reinterpret_cast<PyCFunction>(Reader_setstate), METH_O,
     "__setstate__($self, position, /)\n--\n\nseek_frame(position)"},
    {nullptr, nullptr, 0, nullptr},
};

// Property getters: each needs an open reader.
#define READER_GETTER(name, expression)                          \
    static PyObject* Reader_get_##name(ReaderObject* self, void*) \
    {                                                             \
        if (!RequireOpen(self))                                   \
            return nullptr;                                       \
        ZMovieReader* reader = self->reader;                      \
        (void)reader;                                             \
        return expression;                                        \
    }

// Both numbers become double before the division, so the fraction is kept: 90090 units at 30000
// per second are 3.003 s.
static double DurationSeconds(ZMovieReader* reader)
{
    Movie movie = reader->GetMovie();
    return double(GetMovieDuration(movie)) / double(GetMovieTimeScale(movie));
}

static PyObject* FrameTimes(ZMovieReader* reader)
{
    Movie movie = reader->GetMovie();
    npy_intp count = npy_intp(GetMovieFrameCount(movie));
    PyObject* times = PyArray_SimpleNew(1, &count, NPY_FLOAT64);
    if (times == nullptr)
        return nullptr;
    // The data can be written through a plain pointer because a new array from PyArray_SimpleNew
    // is contiguous. A frame that starts at 1001 with a scale of 30000 gets about 0.0334.
    double* seconds = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(times)));
    double scale = double(GetMovieTimeScale(movie));
    for (npy_intp k = 0; k < count; k++)
        seconds[k] = double(GetMovieFrameTime(movie, long(k))) / scale;
    return times;
}

// The far edges are taken as the size, which relies on a movie box with its top left corner at (0,
// 0); NewFrameArray subtracts the near edges instead.
READER_GETTER(width, PyIntFromLong(MovieBoxOf(reader).right))
READER_GETTER(height, PyIntFromLong(MovieBoxOf(reader).bottom))
READER_GETTER(size, Py_BuildValue("(ii)", int(MovieBoxOf(reader).right), int(MovieBoxOf(reader).bottom)))
READER_GETTER(duration, PyIntFromLong(GetMovieDuration(reader->GetMovie())))
READER_GETTER(time_scale, PyIntFromLong(GetMovieTimeScale(reader->GetMovie())))
static PyObject* Reader_get_current_time(ReaderObject* self, void*)
{
    // Written out instead of using READER_GETTER, because the current time changes under the
    // reader's mutex and that macro does not take it. The position is not needed here.
    long time, position;
    return ReadTime(self, &time, &position) ? PyIntFromLong(time) : nullptr;
}

static PyObject* Reader_get_position(ReaderObject* self, void*)
{
    long time, position;
    return ReadTime(self, &time, &position) ? PyIntFromLong(position) : nullptr;
}

// fps is an average over the whole movie, so uneven frame lengths do not show in it: 90 frames in
// 3.003 s give about 29.97.
READER_GETTER(estimated_frame_count, PyIntFromLong(reader->EstimatedFrameCount()))
READER_GETTER(frame_count, PyIntFromLong(GetMovieFrameCount(reader->GetMovie())))
READER_GETTER(duration_seconds, PyFloat_FromDouble(DurationSeconds(reader)))
READER_GETTER(fps, PyFloat_FromDouble(double(GetMovieFrameCount(reader->GetMovie())) / DurationSeconds(reader)))
READER_GETTER(frame_times, FrameTimes(reader))

static PyObject* Reader_get_window_id(ReaderObject* self, void*)
{
    if (!RequireOpen(self))
        return nullptr;
    CallResult result;
    // 0 stands for no window, which is also what GetWindowXID gives for a null window; it becomes
    // None below.
    unsigned long id = 0;
    bool open = WithReader(self, [&](ZMovieReader* reader) {
        if (WindowAlive(reader, &result))
            id = GetWindowXID(reader->GetWindow());
    });
    if (RaiseForOutcome(self, open, result))
        return nullptr;
    if (id == 0)
        Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(id);
}

static PyObject* Reader_get_closed(ReaderObject* self, void*)
{
    // Has no RequireOpen, since it must answer for a closed reader too. The interpreter lock is
    // enough here, because the pointer is cleared only while that lock is held.
    return PyBool_FromLong(self->reader == nullptr);
}

static PyObject* Reader_get_path(ReaderObject* self, void*)
{
    // The path belongs to the Python object and not to the native reader, so it can still be asked
    // for after close().
    Py_INCREF(self->path);
    return self->path;
}

static void ReleaseCapsuleOwner(PyObject* capsule)
{
    // The context is set only once the capsule has taken its reference to the reader, so without
    // one there is nothing to give back.
    ReaderObject* owner = static_cast<ReaderObject*>(PyCapsule_GetContext(capsule));
    if (owner == nullptr)
        return;
    std::vector<PyObject*>& live = *owner->capsules;
    for (size_t i = 0; i < live.size(); i++)
        if (live[i] == capsule) {
            // Taken off the list because the list holds no references: InvalidateCapsules would
            // otherwise rename a capsule that no longer exists.
            live.erase(live.begin() + ptrdiff_t(i));
            break;
        }
    // Comes last: this may be the final reference, and the list that live refers to goes with the
    // reader object.
    Py_DECREF(reinterpret_cast<PyObject*>(owner));
}

// The capsule keeps the Python reader alive; close() renames it, so the
// pointer is only handed out while the native reader exists.
static PyObject* Reader_get_capsule(ReaderObject* self, void*)
{
    if (!RequireOpen(self))
        return nullptr;
    try {
        // Room is made before the capsule exists, so that push_back below cannot throw at a point
        // where the capsule already holds a reference.
        self->capsules->reserve(self->capsules->size() + 1);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(self->reader, kCapsuleName, ReleaseCapsuleOwner);
    if (capsule == nullptr)
        return nullptr;
    // This reference is the one ReleaseCapsuleOwner gives back. It is taken before the context is
    // set, so a capsule with a context always owns one.
    Py_INCREF(self);
    PyCapsule_SetContext(capsule, self);
    self->capsules->push_back(capsule);
    return capsule;
}

// The null setter makes the attribute read-only. The casts serve Python versions whose PyGetSetDef
// has plain char* fields.
#define GETTER(name, doc) {const_cast<char*>(#name), reinterpret_cast<getter>(Reader_get_##name), nullptr, \
                           const_cast<char*>(doc), nullptr}

// GETTER joins the name to Reader_get_, so an entry needs a function of that name, made by
// READER_GETTER or written out.
static PyGetSetDef readerGetters[] = {
    GETTER(width, "frame width in pixels"),
    GETTER(height, "frame height in pixels"),
    GETTER(size, "(width, height) in pixels"),
    GETTER(duration, "end of the last frame, in movie time units"),
    GETTER(time_scale, "movie time units per second"),
    GETTER(current_time, "movie time of the frame read next"),
    GETTER(position, "number of the frame read next (frame_count at the end)"),
    GETTER(estimated_frame_count, "duration // length of the first frame (0 if that length is 0)"),
    GETTER(frame_count, "number of frames, exact: the video packets of the file, counted once at opening"),
    GETTER(duration_seconds, "end of the last frame, in seconds"),
    GETTER(fps, "frames per second on average: frame_count / duration_seconds"),
    GETTER(frame_times, "start of each frame in seconds, a new float64 array of frame_count values"),
    GETTER(window_id, "X window id of the reader's window, or None; OSError once its X server is gone"),
    GETTER(closed, "True once close() has been called"),
    GETTER(path, "the movie's path, as given to create_reader"),
    GETTER(capsule, "PyCapsule \"reelview.ZMovieReader\" holding the native ZMovieReader*; it keeps the\n"
                    "reader object alive, and close() renames it so that the pointer can no longer be\n"
                    "taken out under that name"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static because the type keeps a pointer to it; PrepareTypes fills it in.
static PyMappingMethods readerMapping;

// The type object's layout changes between Python versions: only the head
// is given here, the remaining slots start as zero and are set by name in
// PrepareTypes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject readerType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "reelview.MovieReader",  // tp_name
    sizeof(ReaderObject),    // tp_basicsize
};
#pragma GCC diagnostic pop

// Has to run before any reader or frames object is made. No tp_new is set, and a static type
// derived from object does not inherit one, so Python code cannot construct a MovieReader by
// calling the type: create_reader is the way in.
static bool PrepareTypes()
{
    readerMapping.mp_length = reinterpret_cast<lenfunc>(Reader_length);
    readerMapping.mp_subscript = reinterpret_cast<binaryfunc>(Reader_subscript);
    readerType.tp_dealloc = reinterpret_cast<destructor>(Reader_dealloc);
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
    readerType.tp_flags = Py_TPFLAGS_DEFAULT;
    readerType.tp_doc = REELVIEW_READER_DOC;
    readerType.tp_iter = reinterpret_cast<getiterfunc>(Reader_iter);
    readerType.tp_iternext = reinterpret_cast<iternextfunc>(Reader_iternext);
    readerType.tp_methods = readerMethods;
    readerType.tp_getset = readerGetters;
    readerType.tp_as_mapping = &readerMapping;
    framesType.tp_dealloc = reinterpret_cast<destructor>(Frames_dealloc);
    framesType.tp_flags = Py_TPFLAGS_DEFAULT;
    framesType.tp_doc = "Iterator over a reader's remaining frames in one pixel format.";
    framesType.tp_iter = PyObject_SelfIter;
    framesType.tp_iternext = reinterpret_cast<iternextfunc>(Frames_iternext);
    // PyType_Ready fills in the slots left at zero, tp_free among them, which both dealloc
    // functions call.
    return PyType_Ready(&readerType) == 0 && PyType_Ready(&framesType) == 0;
}

// Truncates toward zero into a signed 16-bit coordinate; false for values
// (NaN included) whose truncation does not fit.
static bool ToCoordinate(double value, int16_t* coordinate)
{
    // The limits are one beyond the int16_t range because truncation comes afterwards: 32767.9
    // becomes 32767 and -32768.9 becomes -32768, while 32768.0 is refused. Written as a negated
    // test so that NaN, which fails both comparisons, is refused too.
    if (!(value > -32769.0 && value < 32768.0))
        return false;
    *coordinate = int16_t(std::trunc(value));
    return true;
}

// The path in the file system's bytes, as open() takes it; null with the
// parser's error set when it is not a path.
static PyObject* PathBytes(PyObject* path)
{
#if PY_MAJOR_VERSION >= 3
    PyObject* bytes = nullptr;
    // Takes str, bytes and path objects. A NUL in the path gives ValueError and a wrong type
    // TypeError; create_reader words the two differently.
    if (!PyUnicode_FSConverter(path, &bytes))
        return nullptr;
    return bytes;
#else
    if (PyUnicode_Check(path))
        return PyUnicode_AsEncodedString(path, Py_FileSystemDefaultEncoding, "strict");
    if (!PyString_Check(path)) {
        PyErr_SetString(PyExc_TypeError, "a path must be str or unicode");
        return nullptr;
    }
    // The path goes on as a C string, which would end at an embedded NUL: 'ab\0c' has length 4 but
    // strlen 2, and another file would be opened.
    if (strlen(PyString_AS_STRING(path)) != size_t(PyString_GET_SIZE(path))) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in path");
        return nullptr;
    }
    // The caller releases the result in every case, so the unchanged object needs a reference of
    // its own.
    Py_INCREF(path);
    return path;
#endif
}

// The path for messages: UTF-8, with bytes that are not UTF-8 escaped.
static std::string ShownPath(PyObject* bytes)
{
#if PY_MAJOR_VERSION >= 3
    // A byte such as 0xFF becomes the four characters \xff, so a message can be made for any path
    // the file system allows.
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "backslashreplace");
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    std::string shown = utf8 ? utf8 : "?";
    Py_XDECREF(text);
    // A failure here only costs the path in the message, shown as "?"; its exception must not stay
    // pending while the movie is opened.
    PyErr_Clear();
    return shown;
#else
    return std::string(PyString_AS_STRING(bytes), size_t(PyString_GET_SIZE(bytes)));
#endif
}

static void RaiseOpenError(PyObject* pathObject, const std::string& shown, OSErr status)
{
    // Fetched first, before other calls can disturb the thread's movie error state.
    int osErrno = GetMoviesErrorErrno();
    if (status == kMovieFileNotFound || (status == kMovieNotReadable && osErrno != 0)) {
        // PyErr_SetFromErrnoWithFilenameObject reads errno, so the saved value is put back. In
        // Python 3 it also picks the subclass: ENOENT gives FileNotFoundError. The caller's own
        // path object becomes the exception's filename.
        errno = osErrno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pathObject);
        return;
    }
    if (status == kStatusOutOfMemory) {
        PyErr_NoMemory();
        return;
    }
    std::string message = "cannot read movie '" + shown + "': " + GetMoviesErrorText();
    // What remains is mostly about the content of the file and is a ValueError; a path to a FIFO,
    // device or socket is an OSError.
    PyErr_SetString(status == kMovieNotRegularFile ? PyExc_OSError : PyExc_ValueError, message.c_str());
}

// Needs the reader still alive for its status and movie box, and must run on the thread that tried
// to make the window, since the window error text is kept per thread.
static void RaiseWindowError(ZMovieReader* reader, Point where, const std::string& shown)
{
    OSStatus status = reader->WindowStatus();
    if (status == kWindowNoDisplay) {
        PyErr_Format(PyExc_OSError, "%s for a window at (%d, %d); use a horizontal position of -1 for no window",
                     GetWindowErrorText(), int(where.h), int(where.v));
    } else if (status == kStatusBadParameter) {
        // The far edges wrapped around in 16-bit arithmetic.
        Rect box = MovieBoxOf(reader);
        // For example, a movie 640 wide at 32700 would end at 33340, which wraps to -32196 in 16
        // bits. The right edge then lies left of the left one, and CreateNewWindow refuses the
        // rectangle.
        RaiseModuleError("a window of %dx%d at (%d, %d) reaches outside the signed 16-bit screen coordinate range",
                         int(box.right), int(box.bottom), int(where.h), int(where.v));
    } else {
        RaiseAbout(PyExc_OSError, shown, "no window at (%d, %d): %s", int(where.h), int(where.v),
                   GetWindowErrorText());
    }
}

// Takes over the native reader only on success. When it returns null an exception is set and the
// caller still has to delete the reader.
static PyObject* NewReaderObject(ZMovieReader* reader, PyObject* pathObject, const std::string& shown, Point where,
                                 bool allowOtherFiles)
{
    ReaderObject* object = PyObject_New(ReaderObject, &readerType);
    if (object == nullptr)
        return nullptr;
    // PyObject_New leaves the fields uninitialised, so each gets a value before anything below can
    // lead to Reader_dealloc.
    object->reader = nullptr;
    object->path = nullptr;
    object->shownPath = new (std::nothrow) std::string;
    object->mutex = new (std::nothrow) std::mutex;
    object->capsules = new (std::nothrow) std::vector<PyObject*>;
    object->where = where;
    object->allowOtherFiles = allowOtherFiles;
    Py_INCREF(pathObject);
    object->path = pathObject;
    if (object->shownPath == nullptr || object->mutex == nullptr || object->capsules == nullptr) {
        // Reader_dealloc cleans up whatever was allocated. The reader field is still null here, so
        // the native reader is not deleted twice.
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    *object->shownPath = shown;
    // Stored last, once nothing more can fail.
    object->reader = reader;
    return reinterpret_cast<PyObject*>(object);
}

// A RuntimeWarning when the file states a duration more than two frames (or 1%)
// beyond its last frame: its end is missing. -1 if the warning was made an error.
static int WarnIfCutShort(ZMovieReader* reader, const std::string& shown)
{
    Movie movie = reader->GetMovie();
    double declared = GetMovieDeclaredSeconds(movie);
    double found = DurationSeconds(reader);
    long count = GetMovieFrameCount(movie);
    // A stated duration of zero or less gives nothing to compare with. For 100 frames ending at
    // 4.0 s the allowance is the larger of 0.08 s (two average frames) and 1% of the stated
    // duration: 4.05 s passes, while 10 s exceeds 4.1 s and warns.
    if (declared <= 0 || count <= 0 || declared <= found + std::max(2 * found / count, declared / 100))
        return 0;
    // Sized from the path, so that a long path does not push the numbers out of the message; 128
    // bytes are left for the rest.
    std::vector<char> message(shown.size() + 128);
    snprintf(message.data(), message.size(),
             "movie '%s' is cut short: its %ld frames end at %.3f s where the file says %.3f s", shown.c_str(), count,
             found, declared);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.data(), 1);
}

// Checks all arguments before the movie is opened, then opens it without the interpreter lock,
// turns failures into exceptions and finally hands the native reader to a Python object. Until
// that last step each failing path has to delete the reader itself.
static PyObject* create_reader(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* names[] = {"position", "path", "allow_other_files", nullptr};
    double h, v;
    PyObject* pathObject;
    PyObject* allowObject = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "(dd)O|O", const_cast<char**>(names), &h, &v, &pathObject,
                                     &allowObject)) {
        // Replaces the parser's own exception with the module's message.
        RaiseModuleError("Unable to parse arguments to create_reader!");
        return nullptr;
    }
    PyObject* pathBytes = PathBytes(pathObject);
    if (pathBytes == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            RaiseModuleError("Unable to parse arguments to create_reader!");
#if PY_MAJOR_VERSION >= 3
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "cannot read movie %R: the path holds a NUL byte", pathObject);
#endif
        }
        return nullptr;
    }
    // Takes any object by its truth value. A negative answer means that asking raised, and that
    // exception is passed on.
    int allowOtherFiles = PyObject_IsTrue(allowObject);
    if (allowOtherFiles < 0) {
        Py_DECREF(pathBytes);
        return nullptr;
    }
    // Fractions are dropped toward zero, so -0.5 becomes 0, not -1, the horizontal position that
    // asks for no window.
    Point where;
    if (!ToCoordinate(h, &where.h) || !ToCoordinate(v, &where.v)) {
        Py_DECREF(pathBytes);
        char hText[32], vText[32];
        // %g keeps six significant digits, so even the largest double fits in 32 bytes, which %f
        // would overrun.
        snprintf(hText, sizeof hText, "%g", h);
        snprintf(vText, sizeof vText, "%g", v);
        RaiseModuleError("create_reader position (%s, %s) is outside the signed 16-bit screen coordinate range",
                         hText, vText);
        return nullptr;
    }
    // Made before pathBytes is released; later messages and the Python reader use this copy.
    std::string shown = ShownPath(pathBytes);
#if PY_MAJOR_VERSION >= 3
    const char* path = PyBytes_AS_STRING(pathBytes);
#else
    const char* path = PyString_AS_STRING(pathBytes);
#endif
    uint32_t options = allowOtherFiles ? uint32_t(kMovieOpenAllowOtherFiles) : 0u;

    // Declared outside because Py_BEGIN_ALLOW_THREADS opens a block that ends at
    // Py_END_ALLOW_THREADS.
    ZMovieReader* reader = nullptr;
    // path points into pathBytes, which is therefore released only after the constructor is done.
    Py_BEGIN_ALLOW_THREADS
    reader = new (std::nothrow) ZMovieReader(where, path, options);
    Py_END_ALLOW_THREADS
    Py_DECREF(pathBytes);
    if (reader == nullptr)
        return PyErr_NoMemory();
    if (reader->OpenStatus() != kStatusOK) {
        // The movies error state is per thread, and this thread opened the movie.
        RaiseOpenError(pathObject, shown, reader->OpenStatus());
        // Only after RaiseOpenError, so that deleting the reader cannot disturb the error state
        // the exception is made from.
        delete reader;
        return nullptr;
    }
    // The movie opened but its window did not. A reader is not handed out without the window that
    // was asked for, so the whole call fails.
    if (reader->WindowStatus() != kStatusOK) {
        RaiseWindowError(reader, where, shown);
        Py_BEGIN_ALLOW_THREADS
        delete reader;
        Py_END_ALLOW_THREADS
        return nullptr;
    }
    // Negative when warnings are turned into errors; that exception is then what create_reader
    // raises. Otherwise the warning is only issued and the reader is returned.
    if (WarnIfCutShort(reader, shown) < 0) {
        Py_BEGIN_ALLOW_THREADS
        delete reader;
        Py_END_ALLOW_THREADS
        return nullptr;
    }
    PyObject* object = NewReaderObject(reader, pathObject, shown, where, allowOtherFiles != 0);
    if (object == nullptr) {
        // The pending exception belongs to this thread and stays set while the interpreter lock is
        // released.
        Py_BEGIN_ALLOW_THREADS
        delete reader;
        Py_END_ALLOW_THREADS
    }
    return object;
}

static PyMethodDef reelview_methods[] = {
    {"create_reader", WITH_KEYWORDS(create_reader), METH_VARARGS | METH_KEYWORDS, REELVIEW_CREATE_READER_DOC},
    {nullptr, nullptr, 0, nullptr},
};

static const char kModuleDoc[] = REELVIEW_MODULE_DOC;

#if PY_MAJOR_VERSION >= 3

// Binds NumPy's API table into z_pyarray.
static int ImportNumpy()
{
    // A macro that returns -1 from the enclosing function when NumPy cannot be imported, which is
    // why it has a function to itself.
    import_array1(-1);
    return 0;
}

// The -1 says that the module keeps its state in global variables, here the two static types, and
// does not support several interpreters in one process.
static struct PyModuleDef reelviewModule = {
    PyModuleDef_HEAD_INIT, "reelview", kModuleDoc, -1, reelview_methods, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_reelview(void)
{
    PyObject* module = PyModule_Create(&reelviewModule);
    if (module == nullptr)
        return nullptr;
    // NumPy comes first: the array functions go through its table, so no reader may be reachable
    // before it is bound.
    if (ImportNumpy() < 0 || !PrepareTypes()
        || PyModule_AddStringConstant(module, "__version__", ZPROJECT_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // PyModule_AddObject takes over a reference, but only on success. One is added for it here,
    // and on failure it is dropped together with the module.
    Py_INCREF(&readerType);
    if (PyModule_AddObject(module, "MovieReader", reinterpret_cast<PyObject*>(&readerType)) < 0) {
        Py_DECREF(&readerType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

#else

// Python 2 init functions return nothing; a failure is reported by leaving the exception set on
// return.
PyMODINIT_FUNC initreelview(void)
{
    PyObject* module = Py_InitModule4("reelview", reelview_methods, const_cast<char*>(kModuleDoc), NULL, 1013);
    if (module == NULL)
        return;
    PyModule_AddStringConstant(module, "__version__", ZPROJECT_VERSION);
    // On failure this macro returns from the function with ImportError set, so the types are not
    // prepared.
    import_array();
    if (!PrepareTypes())
        return;
    // The module takes over this reference; the type is static and must not be freed with it.
    Py_INCREF(&readerType);
    PyModule_AddObject(module, "MovieReader", reinterpret_cast<PyObject*>(&readerType));
}

#endif
