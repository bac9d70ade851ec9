// sad_batch and ssd_batch: argument checks, frame preparation, the choice of
// kernel and the supervision of a batch run. Every check happens before any
// work, so a refused call leaves `out` untouched; the run itself happens
// without the interpreter lock on the threads of kernels/batch.h.
#include "zPythonArray.h"

#include "batch_entry.h"
#include "zGlue.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "batch.h"
#include "batch_choice.h"
#include "registry.h"
#include "kernels.h"

namespace {

// Rows, columns and displacements are formed in int: maxDX + 1 must not wrap.
const long long kLargestDimension = INT_MAX - 1;

// Enough to keep every core of a large machine busy; more threads only add
// start-up cost, and the result does not depend on the count.
const int kMaxThreads = 256;

// The dtype's own spelling ("float32", ">f8"), for messages.
class DtypeName {
public:
    // Keeps the string object in `text` and a pointer into that object's own buffer in `utf8`, so
    // the pointer is good only as long as this object lives. Callers keep the DtypeName in a local
    // variable across the PyErr_Format call that prints it.
    explicit DtypeName(PyArrayObject* array)
        : text(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))))
#if PY_MAJOR_VERSION >= 3
          ,
          utf8(text.Get() != NULL ? PyUnicode_AsUTF8(text.Get()) : NULL)
#else
          ,
          utf8(text.Get() != NULL ? PyString_AsString(text.Get()) : NULL)
#endif
    {
        // Either conversion may have failed with an exception set. It is cleared, since the caller
        // is about to raise its own error and a missing name should only shorten that message.
        if (utf8 == NULL) {
            PyErr_Clear();
            utf8 = "?";
        }
    }
    const char* Get() const { return utf8; }

private:
    ZReference text;
    const char* utf8;
};

// Compares type numbers only, and these say nothing of byte order. A big-endian ">f8" frame
// therefore passes as float64 here and is converted later by PrepareFrame.
bool IsSupportedType(int typeNumber)
{
    return typeNumber == ArrayType<unsigned char>() || typeNumber == ArrayType<unsigned short>() ||
           typeNumber == ArrayType<int>() || typeNumber == ArrayType<double>();
}

// A 2-D array of one of the four element types, as a new reference.
PyArrayObject* FrameArgument(PyObject* object, const char* name)
{
    ZReference array(PyArray_FromAny(object, NULL, 0, 0, 0, NULL));
    if (array.Get() == NULL)
        return NULL;
    if (!IsSupportedType(PyArray_TYPE(array.Array()))) {
        DtypeName dtype(array.Array());
        PyErr_Format(PyExc_TypeError, "%s has element type %s: the frames must be uint8, uint16, int32 or float64",
                     name, dtype.Get());
        return NULL;
    }
    if (PyArray_NDIM(array.Array()) != 2) {
        PyErr_Format(PyExc_ValueError, "%s must be a 2-D array (got %d dimensions)", name,
                     PyArray_NDIM(array.Array()));
        return NULL;
    }
    for (int i = 0; i < 2; i++) {
        if (PyArray_DIMS(array.Array())[i] > kLargestDimension) {
            PyErr_Format(PyExc_ValueError, "%s has %zd %s: rows and columns must be at most %lld", name,
                         Py_ssize_t(PyArray_DIMS(array.Array())[i]), i == 0 ? "rows" : "columns",
                         kLargestDimension);
            return NULL;
        }
    }
    return reinterpret_cast<PyArrayObject*>(array.Release());
}

// (rows, columns), each a whole number from 0 to kLargestDimension.
bool ShapeArgument(PyObject* object, const char* name, long long shape[2])
{
    ZReference sequence(PySequence_Check(object) ? PySequence_Fast(object, "") : NULL);
    if (sequence.Get() == NULL || PySequence_Fast_GET_SIZE(sequence.Get()) != 2) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a pair (rows, columns) of integers", name);
        return false;
    }
    for (int i = 0; i < 2; i++) {
        PyObject* item = PySequence_Fast_GET_ITEM(sequence.Get(), i);
        ZReference index(PyNumber_Index(item));
        if (index.Get() == NULL) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a pair (rows, columns) of integers", name);
            return false;
        }
        Py_ssize_t value = PyNumber_AsSsize_t(index.Get(), NULL);  // clamps instead of raising
        if (value < 0 || value > kLargestDimension) {
            PyErr_Format(PyExc_ValueError, "%s[%d] is %zd: rows and columns must be from 0 to %lld", name, i,
                         value, kLargestDimension);
            return false;
        }
        shape[i] = value;
    }
    return true;
}

// An N x 2 C-contiguous int64 copy of the (row, column) pairs, as a new reference.
PyArrayObject* CornersArgument(PyObject* object, const char* name)
{
    ZReference array(PyArray_FromAny(object, NULL, 0, 0, 0, NULL));
    if (array.Get() == NULL)
        return NULL;
    PyArrayObject* given = array.Array();
    bool empty = PyArray_SIZE(given) == 0 && (PyArray_NDIM(given) == 1 ||
                                              (PyArray_NDIM(given) == 2 && PyArray_DIMS(given)[1] == 2));
    if (empty) {
        npy_intp dims[2] = {0, 2};
        return reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(2, dims, NPY_INT64));
    }
    if (!PyArray_ISINTEGER(given)) {
        DtypeName dtype(given);
        PyErr_Format(PyExc_TypeError, "%s must hold integers (got element type %s)", name, dtype.Get());
        return NULL;
    }
    if (PyArray_NDIM(given) != 2 || PyArray_DIMS(given)[1] != 2) {
        ZReference shape(PyObject_GetAttrString(array.Get(), "shape"));
        ZReference text(shape.Get() != NULL ? PyObject_Repr(shape.Get()) : NULL);
        PyErr_Clear();
#if PY_MAJOR_VERSION >= 3
        PyErr_Format(PyExc_ValueError, "%s must be an N x 2 array of (row, column) pairs (got shape %S)", name,
                     text.Get() != NULL ? text.Get() : Py_None);
#else
        PyErr_Format(PyExc_ValueError, "%s must be an N x 2 array of (row, column) pairs (got %d dimensions)",
                     name, PyArray_NDIM(given));
#endif
        return NULL;
    }
    if (PyArray_DIMS(given)[0] > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd corners: at most %d fit one call", name,
                     Py_ssize_t(PyArray_DIMS(given)[0]), INT_MAX);
        return NULL;
    }
    bool wideUnsigned = PyArray_ISUNSIGNED(given) && PyArray_ITEMSIZE(given) == 8;
    // Always a copy the call owns: the workers read the corners without the
    // interpreter lock, while `out` (which may share the caller's memory) is
    // written and other Python threads may change the caller's array.
    ZReference corners(PyArray_FromArray(given, PyArray_DescrFromType(NPY_INT64),
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST |
                                            NPY_ARRAY_ENSURECOPY));
    if (corners.Get() == NULL)
        return NULL;
    if (wideUnsigned) {
        // Values of 2^63 and more have wrapped to negative numbers in the cast.
        const std::int64_t* values = static_cast<const std::int64_t*>(PyArray_DATA(corners.Array()));
        for (npy_intp i = 0; i < PyArray_SIZE(corners.Array()); i++) {
            if (values[i] < 0) {
                PyErr_Format(PyExc_ValueError, "%s[%zd] holds a value of 2^63 or more", name, Py_ssize_t(i / 2));
                return NULL;
            }
        }
    }
    return reinterpret_cast<PyArrayObject*>(corners.Release());
}

// The smallest block of a frame that holds every window (or region) of a batch.
struct Extent {
    // First row and column are inclusive, the ends exclusive, all in coordinates of the whole
    // frame.
    long long firstRow;
    long long firstColumn;
    long long endRow;
    long long endColumn;

    // Zero or negative when the batch has no corners, because CornersInside starts with the ends
    // at 0 and the firsts at the frame's size.
    long long Rows() const { return endRow - firstRow; }
    long long Columns() const { return endColumn - firstColumn; }
};

// Checks that every block of `shape` at `corners` lies inside `frame`, and
// finds their extent.
bool CornersInside(PyArrayObject* corners, const long long shape[2], PyArrayObject* frame, const char* cornersName,
                   const char* blockName, const char* frameName, Extent* extent)
{
    // Plain indexing is enough because CornersArgument returns a C-contiguous, aligned int64
    // array: pair k lies at elements 2 k and 2 k + 1.
    const std::int64_t* values = static_cast<const std::int64_t*>(PyArray_DATA(corners));
    npy_intp count = PyArray_DIMS(corners)[0];
    long long frameRows = PyArray_DIMS(frame)[0];
    long long frameColumns = PyArray_DIMS(frame)[1];
    *extent = Extent{frameRows, frameColumns, 0, 0};
    // Starting from {frameRows, frameColumns, 0, 0}, the first accepted corner sets all four
    // bounds and later ones only widen them. For a 4 x 2 window in an 8 x 8 frame the largest
    // legal corner is (4, 6); corners (2, 2) and (2, 4) give rows 2 to 6 and columns 2 to 6, ends
    // exclusive. A block larger than the frame makes a limit negative, so no corner passes.
    for (npy_intp k = 0; k < count; k++) {
        long long row = values[2 * k];
        long long column = values[2 * k + 1];
        // Compared without forming row + rows, which could overflow.
        if (row < 0 || column < 0 || row > frameRows - shape[0] || column > frameColumns - shape[1]) {
            PyErr_Format(PyExc_ValueError,
                         "%s[%zd] = (%lld, %lld): the %lld x %lld %s there reaches outside %s, of shape (%lld, %lld)",
                         cornersName, Py_ssize_t(k), row, column, shape[0], shape[1], blockName, frameName, frameRows,
                         frameColumns);
            // The extent covers only the corners before this one and must not be used after a
            // false return.
            return false;
        }
        extent->firstRow = std::min(extent->firstRow, row);
        extent->firstColumn = std::min(extent->firstColumn, column);
        extent->endRow = std::max(extent->endRow, row + shape[0]);
        extent->endColumn = std::max(extent->endColumn, column + shape[1]);
    }
    return true;
}

// `out` as given, after every check; NULL with an error set when it is unfit.
bool OutArgument(PyObject* out, const npy_intp dims[3], PyArrayObject* frameA, PyArrayObject* frameB)
{
    if (!PyArray_Check(out)) {
        PyErr_Format(PyExc_TypeError, "out must be a NumPy array (got %s)", Py_TYPE(out)->tp_name);
        return false;
    }
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(out);
    if (PyArray_TYPE(array) != NPY_DOUBLE) {
        DtypeName dtype(array);
        PyErr_Format(PyExc_TypeError, "out must have element type float64 (got %s)", dtype.Get());
        return false;
    }
    bool shapeMatches = PyArray_NDIM(array) == 3;
    for (int i = 0; shapeMatches && i < 3; i++)
        shapeMatches = PyArray_DIMS(array)[i] == dims[i];
    if (!shapeMatches) {
        PyErr_Format(PyExc_ValueError, "out must have the result's shape (%zd, %zd, %zd)", Py_ssize_t(dims[0]),
                     Py_ssize_t(dims[1]), Py_ssize_t(dims[2]));
        return false;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array) || !PyArray_ISNOTSWAPPED(array) ||
        !PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError,
                        "out must be a C-contiguous, aligned, writeable float64 array in machine byte order");
        return false;
    }
    if (ArraysShareBytes(array, frameA) || ArraysShareBytes(array, frameB)) {
        PyErr_Format(PyExc_ValueError, "out must not share memory with %s",
                     ArraysShareBytes(array, frameA) ? "frame_a" : "frame_b");
        return false;
    }
    return true;
}

// Frame A's windows (or frame B's regions) as the kernels read them: the frame
// in place when it is in machine byte order, aligned, with adjacent columns
// and of the element type wanted; otherwise a C-order copy of the extent
// alone, made once for the whole batch. A broadcast frame is thus never
// expanded beyond the block its windows cover.
template <typename TYPE>
bool PrepareFrame(PyArrayObject* frame, const Extent& extent, ZReference* holder, BatchFrame<TYPE>* prepared)
{
    int wanted = ArrayType<TYPE>();
    bool adjacentColumns = PyArray_STRIDES(frame)[1] == npy_intp(sizeof(TYPE)) || extent.Columns() <= 1;
    if (PyArray_TYPE(frame) == wanted && PyArray_ISNOTSWAPPED(frame) && PyArray_ISALIGNED(frame) && adjacentColumns) {
        Py_INCREF(frame);
        holder->Reset(reinterpret_cast<PyObject*>(frame));
        *prepared = BatchFrame<TYPE>{static_cast<TYPE*>(PyArray_DATA(frame)),
                                     std::ptrdiff_t(PyArray_STRIDES(frame)[0] / npy_intp(sizeof(TYPE))),
                                     std::ptrdiff_t(PyArray_STRIDES(frame)[1] / npy_intp(sizeof(TYPE))), 0, 0};
        return true;
    }
    ZReference rows(PySlice_New(ZReference(PyLong_FromLongLong(extent.firstRow)).Get(),
                               ZReference(PyLong_FromLongLong(extent.endRow)).Get(), NULL));
    ZReference columns(PySlice_New(ZReference(PyLong_FromLongLong(extent.firstColumn)).Get(),
                                  ZReference(PyLong_FromLongLong(extent.endColumn)).Get(), NULL));
    if (rows.Get() == NULL || columns.Get() == NULL)
        return false;
    ZReference key(PyTuple_Pack(2, rows.Get(), columns.Get()));
    ZReference block(key.Get() != NULL ? PyObject_GetItem(reinterpret_cast<PyObject*>(frame), key.Get()) : NULL);
    if (block.Get() == NULL)
        return false;
    holder->Reset(PyArray_FromArray(block.Array(), PyArray_DescrFromType(wanted),
                                    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST |
                                        NPY_ARRAY_ENSURECOPY));
    if (holder->Get() == NULL)
        return false;
    *prepared = BatchFrame<TYPE>{static_cast<TYPE*>(PyArray_DATA(holder->Array())), std::ptrdiff_t(extent.Columns()),
                                 1, extent.firstRow, extent.firstColumn};
    return true;
}

// Everything a checked call needs.
struct BatchCall {
    bool sad;
    ZReference frameA;
    ZReference frameB;
    ZReference windowCorners;
    ZReference regionCorners;
    // Shapes are stored as {rows, columns}.
    long long windowShape[2];
    long long regionShape[2];
    // Filled by CornersInside: the windows' extent in frame A and the regions' extent in frame B.
    Extent windowExtent;
    Extent regionExtent;
    int threads;
    int count;
};

// Waits for the workers, looking for Ctrl-C between waits. Planes of windows
// that never ran are set to NaN, so after an interrupt every plane holds
// either its complete scores or NaN throughout. False with an error set.
bool Supervise(BatchRunner& runner, const BatchLayout& layout)
{
    bool started;
    bool interrupted = false;
    {
        ZReleasedLock released;
        started = runner.Start();
        if (started)
            interrupted = WaitWatchingSignals(
                released, [&](std::chrono::milliseconds slice) { return runner.WaitFor(slice); },
                [&] { runner.RequestStop(); });
        runner.Join();
        if (started && (interrupted || runner.OutOfMemory())) {
            std::ptrdiff_t planeSize = layout.PlaneSize();
            for (const std::pair<int, int>& range : runner.Unfinished())
                std::fill(layout.planes + range.first * planeSize, layout.planes + range.second * planeSize,
                          std::numeric_limits<double>::quiet_NaN());
        }
    }
    if (interrupted)
        return false;  // KeyboardInterrupt (or what the signal handler raised) is pending
    if (!started) {
        PyErr_SetString(PyExc_RuntimeError, "no worker thread could be started");
        return false;
    }
    if (runner.OutOfMemory()) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The two frames as the kernels read them (see PrepareFrame), with what keeps them alive.
template <typename TYPE>
struct PreparedFrames {
    ZReference holderA;
    ZReference holderB;
    BatchFrame<TYPE> a;
    BatchFrame<TYPE> b;

    // Windows are cut from frame A and regions from frame B, so each frame is prepared for its own
    // extent. On false a Python error is pending and the views must not be used; if frame A fails,
    // frame B is not tried.
    bool Prepare(const BatchCall& call)
    {
        return PrepareFrame<TYPE>(call.frameA.Array(), call.windowExtent, &holderA, &a) &&
               PrepareFrame<TYPE>(call.frameB.Array(), call.regionExtent, &holderB, &b);
    }
};

// Runs frames that are already prepared. RunInt32 calls it directly so that frames prepared for
// its range test are not prepared again.
template <typename TYPE>
bool RunWith(const BatchLayout& layout, int threads, CorrelationKernel<TYPE> kernel,
             const PreparedFrames<TYPE>& frames)
{
    // One job over layout.count windows. The runner is local, which works because Supervise joins
    // the workers before it returns.
    BatchRunner runner(layout.count, threads, CorrelationJob<TYPE>(frames.a, frames.b, layout, kernel));
    return Supervise(runner, layout);
}

// Prepares the frames for TYPE, then runs them. TYPE need not be the frames' own element type:
// RunWith<double> on uint16 frames fails the type test in PrepareFrame and so gets float64 copies.
// `frames` stays in scope until the run is over.
template <typename TYPE>
bool RunWith(const BatchCall& call, const BatchLayout& layout, CorrelationKernel<TYPE> kernel)
{
    PreparedFrames<TYPE> frames;
    return frames.Prepare(call) && RunWith<TYPE>(layout, call.threads, kernel, frames);
}

// True when some element of the frame's extent lies outside 0..65535.
bool OutsideUnsigned16(const BatchFrame<int>& frame, const Extent& extent)
{
    if (extent.Rows() <= 0 || extent.Columns() <= 0)
        return false;
    View2D<const int> block(frame.At(extent.firstRow, extent.firstColumn), int(extent.Rows()),
                            int(extent.Columns()), frame.rowStride, frame.columnStride);
    bool outside;
    Py_BEGIN_ALLOW_THREADS
    outside = ScanOutside16Bits(block);
    Py_END_ALLOW_THREADS
    return outside;
}

// The batch through the kernels ChooseBatchPath picks (batch_choice.h): the
// element type's own, or the float64 ones on float64 copies of the frames.
template <bool sad, typename TYPE>
bool RunTyped(const BatchCall& call, const BatchLayout& layout)
{
    // The path depends on the displacement range and is chosen once, so all windows of a batch go
    // through the same kernel.
    if (ChooseBatchPath<sad, TYPE>(layout.MaxDX(), layout.MaxDY()) == BatchPath::Float64)
        return RunWith<double>(call, layout, BatchKernel<sad, double>());
    return RunWith<TYPE>(call, layout, BatchKernel<sad, TYPE>());
}

// int32: the frames are prepared once, for the range test and, where it
// passes, for the kernels.
template <bool sad>
bool RunInt32(const BatchCall& call, const BatchLayout& layout)
{
    PreparedFrames<int> frames;
    bool prepared = false;
    bool failed = false;
    // Handed to ChooseBatchPath as a test to call if it needs one. `prepared` records that it was
    // called and succeeded, `failed` that preparation raised an error. Frame B is scanned only
    // when frame A is within range.
    auto outside = [&] {
        prepared = frames.Prepare(call);
        failed = !prepared;
        return prepared && (OutsideUnsigned16(frames.a, call.windowExtent) ||
                            OutsideUnsigned16(frames.b, call.regionExtent));
    };
    BatchPath path = ChooseBatchPath<sad, int>(layout.MaxDX(), layout.MaxDY(), outside);
    // Has to be looked at before `path`: after a failed preparation the test returned false, which
    // reads like "in range", while a Python error is pending.
    if (failed)
        return false;
    // Prepares the frames again, now as float64. The int32 frames can't serve here, and their
    // holders stay alive until this function returns.
    if (path == BatchPath::Float64)
        return RunWith<double>(call, layout, BatchKernel<sad, double>());
    // Reached without prepared frames when the path was chosen without the range test.
    if (!prepared && !frames.Prepare(call))
        return false;
    return RunWith<int>(layout, call.threads, BatchKernel<sad, int>(), frames);
}

// Turns the runtime element type into a template argument. Looking at frame A is enough because
// Batch has refused pairs of different types, and the last line can only mean float64 because
// FrameArgument lets no fifth type through.
template <bool sad>
bool Run(const BatchCall& call, const BatchLayout& layout)
{
    int typeNumber = PyArray_TYPE(call.frameA.Array());
    if (typeNumber == ArrayType<unsigned char>())
        return RunTyped<sad, unsigned char>(call, layout);
    if (typeNumber == ArrayType<unsigned short>())
        return RunTyped<sad, unsigned short>(call, layout);
    if (typeNumber == ArrayType<int>())
        return RunInt32<sad>(call, layout);
    return RunTyped<sad, double>(call, layout);
}

// In the order of the format's units and of the pointers passed to the parser; the NULL ends the
// list. The three must be changed together.
const char* const kKeywords[] = {"frame_a", "frame_b", "window_corners", "region_corners", "window_shape",
                                 "region_shape", "threads", "out", NULL};

PyObject* Batch(PyObject* args, PyObject* keywords, bool sad)
{
    PyObject *frameA, *frameB, *windowCorners, *regionCorners, *windowShape, *regionShape;
    PyObject* threads = Py_None;
    PyObject* out = Py_None;
#if PY_MAJOR_VERSION >= 3
    const char* format = "OOOOOO|$OO";
#else
    const char* format = "OOOOOO|OO";
#endif
    if (!PyArg_ParseTupleAndKeywords(args, keywords, format, const_cast<char**>(kKeywords), &frameA, &frameB,
                                     &windowCorners, &regionCorners, &windowShape, &regionShape, &threads, &out))
        return NULL;

    BatchCall call;
    call.sad = sad;
    call.frameA.Reset(reinterpret_cast<PyObject*>(FrameArgument(frameA, "frame_a")));
    if (call.frameA.Get() == NULL)
        return NULL;
    call.frameB.Reset(reinterpret_cast<PyObject*>(FrameArgument(frameB, "frame_b")));
    if (call.frameB.Get() == NULL)
        return NULL;
    if (PyArray_TYPE(call.frameA.Array()) != PyArray_TYPE(call.frameB.Array())) {
        DtypeName typeA(call.frameA.Array());
        DtypeName typeB(call.frameB.Array());
        PyErr_Format(PyExc_TypeError, "frame_a and frame_b must have the same element type (got %s and %s)",
                     typeA.Get(), typeB.Get());
        return NULL;
    }
    if (!ShapeArgument(windowShape, "window_shape", call.windowShape) ||
        !ShapeArgument(regionShape, "region_shape", call.regionShape))
        return NULL;
    if (call.regionShape[0] < call.windowShape[0] || call.regionShape[1] < call.windowShape[1]) {
        PyErr_Format(PyExc_ValueError,
                     "region_shape (%lld, %lld) must be at least window_shape (%lld, %lld) in both directions",
                     call.regionShape[0], call.regionShape[1], call.windowShape[0], call.windowShape[1]);
        return NULL;
    }
    call.windowCorners.Reset(reinterpret_cast<PyObject*>(CornersArgument(windowCorners, "window_corners")));
    if (call.windowCorners.Get() == NULL)
        return NULL;
    call.regionCorners.Reset(reinterpret_cast<PyObject*>(CornersArgument(regionCorners, "region_corners")));
    if (call.regionCorners.Get() == NULL)
        return NULL;
    npy_intp count = PyArray_DIMS(call.windowCorners.Array())[0];
    if (PyArray_DIMS(call.regionCorners.Array())[0] != count) {
        PyErr_Format(PyExc_ValueError, "window_corners has %zd corners but region_corners has %zd", Py_ssize_t(count),
                     Py_ssize_t(PyArray_DIMS(call.regionCorners.Array())[0]));
        return NULL;
    }
    call.count = int(count);
    if (!CornersInside(call.windowCorners.Array(), call.windowShape, call.frameA.Array(), "window_corners", "window",
                       "frame_a", &call.windowExtent) ||
        !CornersInside(call.regionCorners.Array(), call.regionShape, call.frameB.Array(), "region_corners", "region",
                       "frame_b", &call.regionExtent))
        return NULL;

    npy_intp dims[3] = {count, npy_intp(call.regionShape[0] - call.windowShape[0] + 1),
                        npy_intp(call.regionShape[1] - call.windowShape[1] + 1)};
    if (out != Py_None && !OutArgument(out, dims, call.frameA.Array(), call.frameB.Array()))
        return NULL;
    if (!ThreadsArgument(threads, kMaxThreads, &call.threads))
        return NULL;

    ZReference result;
    if (out == Py_None) {
        result.Reset(PyArray_SimpleNew(3, dims, NPY_DOUBLE));
    } else {
        Py_INCREF(out);
        result.Reset(out);
    }
    if (result.Get() == NULL)
        return NULL;
    if (count == 0)
        return result.Release();

    BatchLayout layout{call.count,
                       int(call.windowShape[0]),
                       int(call.windowShape[1]),
                       int(call.regionShape[0]),
                       int(call.regionShape[1]),
                       static_cast<const std::int64_t*>(PyArray_DATA(call.windowCorners.Array())),
                       static_cast<const std::int64_t*>(PyArray_DATA(call.regionCorners.Array())),
                       static_cast<double*>(PyArray_DATA(result.Array()))};
    bool done = sad ? Run<true>(call, layout) : Run<false>(call, layout);
    return done ? result.Release() : NULL;
}

}  // namespace

// The unnamed first parameter is the module object that Python passes to module-level functions.
PyObject* SadBatch(PyObject*, PyObject* args, PyObject* keywords)
{
    return Batch(args, keywords, true);
}

PyObject* SsdBatch(PyObject*, PyObject* args, PyObject* keywords)
{
    return Batch(args, keywords, false);
}

// Joins adjacent string literals, so every argument has to be a literal itself. The first line,
// closed by "--" and a blank line, is the form from which CPython takes a built-in function's text
// signature; changing its layout would put the signature into the visible help text.
#define BATCH_DOC(name, single, score, limits)                                                                              \
    name "(frame_a, frame_b, window_corners, region_corners, window_shape, region_shape, *, threads=None, "        \
         "out=None)\n--\n\n"                                                                                        \
    "Correlation matrices of many windows at once (" score ").\n"                                                   \
    "\n"                                                                                                           \
    "Plane ``k`` of the result is, bit for bit, what ``" single "(window, region)``\n"                              \
    "returns for the window ``frame_a[r:r + wr, c:c + wc]`` at ``window_corners[k] = (r, c)``\n"                     \
    "and the region ``frame_b[s:s + rr, t:t + rc]`` at ``region_corners[k] = (s, t)``.\n"                          \
    "The windows are shared out between threads; the interpreter lock is released\n"                             \
    "for the whole computation.\n"                                                                                 \
    "\n"                                                                                                           \
    "Parameters\n"                                                                                                 \
    "----------\n"                                                                                                 \
    "frame_a, frame_b : ndarray\n"                                                                                 \
    "    2-D arrays of one element type: uint8, uint16, int32 or float64. Any layout\n"                             \
    "    (strided, reversed, Fortran order, broadcast, byte-swapped); the sizes may differ.\n"                      \
    "window_corners, region_corners : array_like of int, shape (N, 2)\n"                                           \
    "    Top-left (row, column) of window k in frame_a and of search region k in frame_b.\n"                       \
    "window_shape, region_shape : (int, int)\n"                                                                    \
    "    (rows, columns) of every window and of every region; the region is at least\n"                             \
    "    as large as the window in both directions.\n"                                                             \
    "threads : int, optional\n"                                                                                    \
    "    Worker threads (at most 256 are started). The default is the number of cores\n"                            \
    "    this process may run on. The result does not depend on it.\n"                                             \
    "out : ndarray, optional\n"                                                                                    \
    "    C-contiguous float64 array of the result's shape to fill and return; it must\n"                            \
    "    not share memory with the frames.\n"                                                                       \
    "\n"                                                                                                           \
    "Returns\n"                                                                                                    \
    "-------\n"                                                                                                    \
    "ndarray of float64, shape (N, rr - wr + 1, rc - wc + 1)\n"                                                    \
    "    Cell ``[k, dy, dx]`` is the raw score of window k laid with its top-left\n"                                \
    "    pixel on row ``dy``, column ``dx`` of region k.\n"                                                        \
    "\n"                                                                                                           \
    "Raises\n"                                                                                                     \
    "------\n"                                                                                                     \
    "TypeError\n"                                                                                                  \
    "    An unsupported or mismatched element type, corners that are not integers,\n"                              \
    "    shapes that are not pairs of integers, an ``out`` that is not a float64 array.\n"                          \
    "ValueError\n"                                                                                                 \
    "    A window or region reaching outside its frame, a region smaller than the\n"                                \
    "    window, corner arrays that are not N x 2 or differ in N, an ``out`` of the\n"                              \
    "    wrong shape or layout, a thread count below 1. Nothing is computed and\n"                                 \
    "    ``out`` is left untouched.\n"                                                                             \
    "KeyboardInterrupt\n"                                                                                          \
    "    Ctrl-C stops the batch within about 0.1 s. Each plane of ``out`` then holds\n"                             \
    "    either its complete scores or NaN throughout.\n"                                                          \
    "\n"                                                                                                           \
    "Notes\n"                                                                                                      \
    "-----\n"                                                                                                      \
    "The scores are exact: integer input gives the exact integer score (while it stays\n"                           \
    "below 2**53), float64 input the rounded running sum of the terms in window\n"                                 \
    "row-major order, as the single-window call does. Frames that are byte-swapped,\n"                              \
    "unaligned or whose columns are not adjacent are copied once per call, and then\n"                              \
    "only the block that the windows (or regions) cover. The corners are copied when\n"                          \
    "the call starts, so ``out`` may share their memory and changing them meanwhile\n"                            \
    "changes nothing; frames read in place and changed by another thread during the\n"                           \
    "call give the scores of whichever values were read.\n"                                                       \
    limits                                                                                                         \
    "\n"                                                                                                           \
    "Examples\n"                                                                                                   \
    "--------\n"                                                                                                   \
    ">>> import numpy as np, patchscan\n"                                                                          \
    ">>> a = np.arange(64, dtype=np.uint8).reshape(8, 8)\n"                                                        \
    ">>> b = np.roll(a, 1, axis=1)\n"                                                                              \
    ">>> scores = patchscan." name "(a, b, [(2, 2), (2, 4)], [(1, 1), (1, 3)], (4, 2), (6, 4))\n"                  \
    ">>> scores.shape\n"                                                                                           \
    "(2, 3, 3)\n"                                                                                                  \
    ">>> [np.unravel_index(np.argmin(plane), plane.shape) for plane in scores] == [(1, 2), (1, 2)]\n"              \
    "True\n"

// The last argument becomes the end of the Notes section. It closes with one newline, and the
// macro adds the blank line before Examples.
const char kSadBatchDoc[] = BATCH_DOC(
    "sad_batch", "sad_correlation", "sum of absolute differences",
    "Beyond the limits of the single-window call, which refuses uint16 and int32\n"
    "input with more than 2**15 displacements and int32 values outside 0..65535,\n"
    "this call computes the exact scores through the float64 kernels.\n");

const char kSsdBatchDoc[] = BATCH_DOC("ssd_batch", "ssd_correlation", "sum of squared differences",
                                      "uint8 and uint16 scores are exact integers; for int32 each squared\n"
                                      "difference is rounded to float64 before it is added, as in the\n"
                                      "single-window call.\n");
