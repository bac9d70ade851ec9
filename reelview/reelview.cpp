// The reelview module: create_reader opens a movie and gives Python a reader
// object that owns a ZMovieReader.
#define ZNUMPY_OWNS_API
#include "zNumpy.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZMovieReader.h"
#include "zPythonCommon.h"

#if PY_MAJOR_VERSION >= 3
#define PyIntFromLong PyLong_FromLong
#else
#define PyIntFromLong PyInt_FromLong
#endif

static const char kCapsuleName[] = "reelview.ZMovieReader";

// The Python face of a ZMovieReader, which close() or the object's end disposes of.
struct ReaderObject {
    PyObject_HEAD
    ZMovieReader* reader;
    PyObject* path;
};

static void ReleaseReader(ReaderObject* self)
{
    delete self->reader;
    self->reader = nullptr;
}

static void Reader_dealloc(ReaderObject* self)
{
    ReleaseReader(self);
    Py_XDECREF(self->path);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

static bool RequireOpen(ReaderObject* self)
{
    if (self->reader != nullptr)
        return true;
    PyErr_SetString(PyExc_ValueError, "operation on a closed movie reader");
    return false;
}

static const char* PathText(ReaderObject* self)
{
#if PY_MAJOR_VERSION >= 3
    const char* text = PyUnicode_AsUTF8(self->path);
#else
    const char* text = PyString_AsString(self->path);
#endif
    return text ? text : "?";
}

static bool AtEnd(ZMovieReader* reader)
{
    return reader->CurrentTime() >= GetMovieDuration(reader->GetMovie());
}

// Draws the frame at the current time straight into a new (height, width, 4)
// array, through a world over the array's memory; null with an error set
// when the frame cannot be drawn.
static PyObject* DrawFrameIntoNewArray(ReaderObject* self)
{
    ZMovieReader* reader = self->reader;
    Rect box;
    GetMovieBox(reader->GetMovie(), &box);
    npy_intp dims[3] = {box.bottom - box.top, box.right - box.left, 4};
    PyObject* array = PyArray_SimpleNew(3, dims, NPY_UINT8);
    if (array == nullptr)
        return nullptr;
    void* pixels = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    GWorldPtr world = nullptr;
    if (NewGWorldFromPtr(&world, 32, &box, nullptr, nullptr, 0, pixels, int32_t(dims[1] * 4)) != kStatusOK) {
        Py_DECREF(array);
        return PyErr_NoMemory();
    }
    TimeValue frameTime = reader->CurrentTime();
    reader->DrawNextFrameIntoGWorld(world);
    OSErr status = GetMoviesError();
    DisposeGWorld(world);
    if (status != kStatusOK) {
        reader->SetCurrentTime(frameTime);
        Py_DECREF(array);
        PyErr_Format(PyExc_ValueError, "movie '%s': %s", PathText(self), GetMoviesErrorText());
        return nullptr;
    }
    return array;
}

static PyObject* Reader_read_bgra(ReaderObject* self, PyObject*)
{
    if (!RequireOpen(self))
        return nullptr;
    if (AtEnd(self->reader))
        Py_RETURN_NONE;
    return DrawFrameIntoNewArray(self);
}

static PyObject* Reader_iternext(ReaderObject* self)
{
    if (!RequireOpen(self))
        return nullptr;
    PyObject* frame = Reader_read_bgra(self, nullptr);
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
    return PyIntFromLong(self->reader->SkipFrame());
}

static PyObject* Reader_seek(ReaderObject* self, PyObject* args)
{
    long time;
    if (!PyArg_ParseTuple(args, "l:seek", &time) || !RequireOpen(self))
        return nullptr;
    TimeValue duration = GetMovieDuration(self->reader->GetMovie());
    if (time < 0 || time > duration) {
        PyErr_Format(PyExc_ValueError, "seek time %ld is outside the movie (0 to %ld)", time, long(duration));
        return nullptr;
    }
    self->reader->SetCurrentTime(TimeValue(time));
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
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(self);
}

static PyObject* Reader_exit(ReaderObject* self, PyObject*)
{
    ReleaseReader(self);
    Py_RETURN_FALSE;
}

static PyObject* Reader_iter(ReaderObject* self)
{
    if (!RequireOpen(self))
        return nullptr;
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(self);
}

static PyMethodDef readerMethods[] = {
    {"read_bgra", reinterpret_cast<PyCFunction>(Reader_read_bgra), METH_NOARGS,
     "read_bgra() -> ndarray or None\n\n"
     "Draws the frame at the current time and returns it as a new C-contiguous\n"
     "(height, width, 4) uint8 array with channels B, G, R, A, then moves to the\n"
     "next frame. Returns None once the current time has reached the duration."},
    {"skip_frame", reinterpret_cast<PyCFunction>(Reader_skip_frame), METH_NOARGS,
     "skip_frame() -> int\n\n"
     "Moves past the frame that would be read next, without drawing it. Returns\n"
     "the time of the frame after the new current one (the duration at the end)."},
    {"seek", reinterpret_cast<PyCFunction>(Reader_seek), METH_VARARGS,
     "seek(time)\n\nMakes the frame shown at movie time `time` (0 to duration) the next one read."},
    {"close", reinterpret_cast<PyCFunction>(Reader_close), METH_NOARGS,
     "close()\n\nCloses the movie and the window. Calling it again does nothing."},
    {"__enter__", reinterpret_cast<PyCFunction>(Reader_enter), METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(Reader_exit), METH_VARARGS, nullptr},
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

static Rect MovieBoxOf(ZMovieReader* reader)
{
    Rect box;
    GetMovieBox(reader->GetMovie(), &box);
    return box;
}

READER_GETTER(width, PyIntFromLong(MovieBoxOf(reader).right))
READER_GETTER(height, PyIntFromLong(MovieBoxOf(reader).bottom))
READER_GETTER(size, Py_BuildValue("(ii)", int(MovieBoxOf(reader).right), int(MovieBoxOf(reader).bottom)))
READER_GETTER(duration, PyIntFromLong(GetMovieDuration(reader->GetMovie())))
READER_GETTER(time_scale, PyIntFromLong(GetMovieTimeScale(reader->GetMovie())))
READER_GETTER(current_time, PyIntFromLong(reader->CurrentTime()))
READER_GETTER(estimated_frame_count, PyIntFromLong(reader->EstimatedFrameCount()))
READER_GETTER(frame_count, PyIntFromLong(GetMovieFrameCount(reader->GetMovie())))
READER_GETTER(window_id, reader->GetWindow() ? PyLong_FromUnsignedLong(GetWindowXID(reader->GetWindow()))
                                             : (Py_INCREF(Py_None), Py_None))

static PyObject* Reader_get_closed(ReaderObject* self, void*)
{
    return PyBool_FromLong(self->reader == nullptr);
}

static PyObject* Reader_get_path(ReaderObject* self, void*)
{
    Py_INCREF(self->path);
    return self->path;
}

#if PY_VERSION_HEX >= 0x02070000
static void ReleaseCapsuleOwner(PyObject* capsule)
{
    Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(capsule)));
}

// The capsule keeps the Python reader alive; the pointer stays valid until
// the reader is closed.
static PyObject* Reader_get_capsule(ReaderObject* self, void*)
{
    if (!RequireOpen(self))
        return nullptr;
    PyObject* capsule = PyCapsule_New(self->reader, kCapsuleName, ReleaseCapsuleOwner);
    if (capsule == nullptr)
        return nullptr;
    Py_INCREF(self);
    PyCapsule_SetContext(capsule, self);
    return capsule;
}
#endif

#define GETTER(name, doc) {const_cast<char*>(#name), reinterpret_cast<getter>(Reader_get_##name), nullptr, \
                           const_cast<char*>(doc), nullptr}

static PyGetSetDef readerGetters[] = {
    GETTER(width, "frame width in pixels"),
    GETTER(height, "frame height in pixels"),
    GETTER(size, "(width, height) in pixels"),
    GETTER(duration, "end of the last frame, in movie time units"),
    GETTER(time_scale, "movie time units per second"),
    GETTER(current_time, "movie time of the frame read next"),
    GETTER(estimated_frame_count, "duration // length of the first frame (0 if that length is 0)"),
    GETTER(frame_count, "number of frames in the movie's index"),
    GETTER(window_id, "X window id of the reader's window, or None"),
    GETTER(closed, "True once close() has been called"),
    GETTER(path, "the movie's path"),
#if PY_VERSION_HEX >= 0x02070000
    GETTER(capsule, "PyCapsule \"reelview.ZMovieReader\" holding the native ZMovieReader*, valid until close()"),
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type object's layout changes between Python versions: only the head
// is given here, the remaining slots start as zero and are set by name in
// PrepareReaderType.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject readerType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "reelview.MovieReader",  // tp_name
    sizeof(ReaderObject),    // tp_basicsize
};
#pragma GCC diagnostic pop

static bool PrepareReaderType()
{
    readerType.tp_dealloc = reinterpret_cast<destructor>(Reader_dealloc);
    readerType.tp_flags = Py_TPFLAGS_DEFAULT;
    readerType.tp_doc =
        "A movie opened by create_reader. Iterating gives the remaining frames as\n"
        "(height, width, 4) uint8 arrays in B, G, R, A order. Movie times are in\n"
        "the video stream's time base: time_scale units per second.";
    readerType.tp_iter = reinterpret_cast<getiterfunc>(Reader_iter);
    readerType.tp_iternext = reinterpret_cast<iternextfunc>(Reader_iternext);
    readerType.tp_methods = readerMethods;
    readerType.tp_getset = readerGetters;
    return PyType_Ready(&readerType) == 0;
}

// Truncates toward zero into a signed 16-bit coordinate; false for values
// (NaN included) whose truncation does not fit.
static bool ToCoordinate(double value, int16_t* coordinate)
{
    if (!(value > -32769.0 && value < 32768.0))
        return false;
    *coordinate = int16_t(std::trunc(value));
    return true;
}

static void RaiseOpenError(PyObject* pathObject, const char* path, OSErr status)
{
    int osErrno = GetMoviesErrorErrno();
    if (status == kMovieFileNotFound || (status == kMovieNotReadable && osErrno != 0)) {
        errno = osErrno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pathObject);
        return;
    }
    if (status == kStatusOutOfMemory) {
        PyErr_NoMemory();
        return;
    }
    PyErr_Format(PyExc_ValueError, "cannot read movie '%s': %s", path, GetMoviesErrorText());
}

static void RaiseWindowError(ZMovieReader* reader, Point where)
{
    OSStatus status = reader->WindowStatus();
    if (status == kWindowNoDisplay) {
        const char* display = getenv("DISPLAY");
        PyErr_Format(PyExc_OSError,
                     "cannot open X display %s for a window at (%d, %d); use a horizontal position of -1 "
                     "for no window",
                     display && *display ? display : "(DISPLAY is not set)", int(where.h), int(where.v));
    } else if (status == kStatusBadParameter) {
        // The far edges wrapped around in 16-bit arithmetic.
        Rect box;
        GetMovieBox(reader->GetMovie(), &box);
        RaiseModuleError("a window of %dx%d at (%d, %d) reaches outside the signed 16-bit screen coordinate range",
                         int(box.right), int(box.bottom), int(where.h), int(where.v));
    } else {
        PyErr_Format(PyExc_OSError, "the X server refused a window at (%d, %d) (status %d)", int(where.h),
                     int(where.v), int(status));
    }
}

static PyObject* create_reader(PyObject*, PyObject* args)
{
    double h, v;
    const char* path;
    if (!PyArg_ParseTuple(args, "(dd)s", &h, &v, &path)) {
        RaiseModuleError("Unable to parse arguments to create_reader!");
        return nullptr;
    }
    Point where;
    if (!ToCoordinate(h, &where.h) || !ToCoordinate(v, &where.v)) {
        char hText[32], vText[32];
        snprintf(hText, sizeof hText, "%g", h);
        snprintf(vText, sizeof vText, "%g", v);
        RaiseModuleError("create_reader position (%s, %s) is outside the signed 16-bit screen coordinate range",
                         hText, vText);
        return nullptr;
    }
    PyObject* pathObject = PyTuple_GET_ITEM(args, 1);

    ZMovieReader* reader = new (std::nothrow) ZMovieReader(where, path);
    if (reader == nullptr)
        return PyErr_NoMemory();
    if (reader->OpenStatus() != kStatusOK) {
        RaiseOpenError(pathObject, path, reader->OpenStatus());
        delete reader;
        return nullptr;
    }
    if (reader->WindowStatus() != kStatusOK) {
        RaiseWindowError(reader, where);
        delete reader;
        return nullptr;
    }

    ReaderObject* object = PyObject_New(ReaderObject, &readerType);
    if (object == nullptr) {
        delete reader;
        return nullptr;
    }
    object->reader = reader;
    Py_INCREF(pathObject);
    object->path = pathObject;
    return reinterpret_cast<PyObject*>(object);
}

static PyMethodDef reelview_methods[] = {
    {"create_reader", create_reader, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#if PY_MAJOR_VERSION >= 3

// Binds NumPy's API table into z_pyarray.
static int ImportNumpy()
{
    import_array1(-1);
    return 0;
}

static struct PyModuleDef reelviewModule = {
    PyModuleDef_HEAD_INIT, "reelview", nullptr, -1, reelview_methods, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_reelview(void)
{
    PyObject* module = PyModule_Create(&reelviewModule);
    if (module == nullptr)
        return nullptr;
    if (ImportNumpy() < 0 || !PrepareReaderType()
        || PyModule_AddStringConstant(module, "__version__", ZPROJECT_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(&readerType);
    if (PyModule_AddObject(module, "MovieReader", reinterpret_cast<PyObject*>(&readerType)) < 0) {
        Py_DECREF(&readerType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

#else

PyMODINIT_FUNC initreelview(void)
{
    PyObject* module = Py_InitModule4("reelview", reelview_methods, NULL, NULL, 1013);
    if (module == NULL)
        return;
    PyModule_AddStringConstant(module, "__version__", ZPROJECT_VERSION);
    import_array();
    if (!PrepareReaderType())
        return;
    Py_INCREF(&readerType);
    PyModule_AddObject(module, "MovieReader", reinterpret_cast<PyObject*>(&readerType));
}

#endif
