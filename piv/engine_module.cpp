// pivkit._engine: the NumPy glue of the native PIV engine. Parses and checks
// the arguments, allocates, and runs the engine's code with the interpreter
// lock released.
#define ZNUMPY_OWNS_API
#include "zNumpy.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine.h"
#include "ensemble.h"
#include "grid.h"
#include "registry.h"
#include "resample.h"
#include "uncertainty.h"
#include "uncertainty_window.h"

namespace {

// Maps a NumPy type number to the engine's sample type. On false, *type is left unset, so callers
// must return before reading it. Byte order isn't part of the type number, so callers test that
// separately.
bool sample_type(int numpy_type, piv::Sample* type)
{
    switch (numpy_type) {
    case NPY_UINT8: *type = piv::Sample::u8; return true;
    case NPY_UINT16: *type = piv::Sample::u16; return true;
    case NPY_FLOAT32: *type = piv::Sample::f32; return true;
    case NPY_FLOAT64: *type = piv::Sample::f64; return true;
    default: return false;
    }
}

// The two spline degrees the engine is asked for, cubic and quintic; anything else raises
// ValueError here, before memory is allocated.
bool valid_degree(int degree)
{
    if (degree != 3 && degree != 5) {
        PyErr_Format(PyExc_ValueError, "degree must be 3 or 5, got %d", degree);
        return false;
    }
    return true;
}

// Turns a Python integer into a thread count of 1 to 4096. *threads is written on success alone,
// so a caller's default of 1 survives a refused value.
bool thread_count(PyObject* value, int* threads)
{
    const long count = PyLong_AsLong(value);
    // -1 is both the error mark of PyLong_AsLong and a possible argument. With an exception
    // pending the conversion failed and that exception is passed on; a real -1 drops to the range
    // test and gets the ValueError below.
    if (count == -1 && PyErr_Occurred())
        return false;
    if (count < 1 || count > 4096) {
        PyErr_Format(PyExc_ValueError, "threads must be 1 .. 4096, got %ld", count);
        return false;
    }
    *threads = static_cast<int>(count);
    return true;
}

// Byte ranges [first, last) spanned by an array's elements.
void byte_span(PyArrayObject* array, const char** first, const char** last)
{
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const char* low = data;
    const char* high = data + PyArray_ITEMSIZE(array);
    // A negative stride puts later elements below the data pointer, so it moves the low end
    // instead of the high one. A 3x4 float32 array with strides (-16, 4) spans data - 32 to data +
    // 16: 48 bytes, its 12 elements. An empty axis would give a meaningless extent, so overlap()
    // sorts out empty arrays first.
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        const npy_intp extent = (PyArray_DIMS(array)[d] - 1) * PyArray_STRIDES(array)[d];
        if (extent < 0)
            low += extent;
        else
            high += extent;
    }
    *first = low;
    *last = high;
}

// Compares the whole byte ranges, not single elements. Interleaved views such as a[:, ::2] and
// a[:, 1::2] therefore count as overlapping though they share no element: the test may refuse too
// much, but it doesn't miss shared memory.
bool overlap(PyArrayObject* a, PyArrayObject* b)
{
    if (PyArray_SIZE(a) == 0 || PyArray_SIZE(b) == 0)
        return false;
    const char *a0, *a1, *b0, *b1;
    byte_span(a, &a0, &a1);
    byte_span(b, &b0, &b1);
    // The ranges are half open, so two arrays that merely touch, one ending where the other
    // starts, don't overlap.
    return a0 < b1 && b0 < a1;
}

// The first line up to the "--" mark is the signature, which Python cuts off and shows as the
// function's text signature; the mark and the blank line after it have to stay for help() and
// inspect to work.
const char kCoefficientsDoc[] =
    "bspline_coefficients(frame, degree=3, threads=1)\n--\n\n"
    "The B-spline coefficients (degree 3, cubic, or 5, quintic) of `frame` (2-D uint8, uint16, float32 or\n"
    "float64, any strides) as a new float32 array of its shape: the recursive\n"
    "prefilter along both axes, the frame mirrored about its edge pixels. The\n"
    "spline sampled by bspline_sample passes through every pixel.";

// Checks the frame, allocates the float32 result and has piv::prefilter write into it with the
// interpreter lock released. The frame is read in place through its strides, without a copy; the
// caller's arguments keep it alive meanwhile.
PyObject* bspline_coefficients(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame", "degree", "threads", nullptr};
    PyObject* frame_object = nullptr;
    PyObject* threads_object = nullptr;
    int degree = 3;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|iO:bspline_coefficients", const_cast<char**>(names),
                                     &frame_object, &degree, &threads_object))
        return nullptr;
    if (!valid_degree(degree))
        return nullptr;
    int threads = 1;
    // threads is parsed as an object so that thread_count can word the range error; a null pointer
    // means the argument was left out, and 1 stays.
    if (threads_object && !thread_count(threads_object, &threads))
        return nullptr;
    if (!PyArray_Check(frame_object)) {
        PyErr_SetString(PyExc_TypeError, "frame must be a NumPy array");
        return nullptr;
    }
    auto* frame = reinterpret_cast<PyArrayObject*>(frame_object);
    piv::Sample type;
    // A big-endian and a little-endian float32 array carry the same type number, so the byte order
    // is tested as well; swapped samples would otherwise be read as wrong numbers.
    if (!sample_type(PyArray_TYPE(frame), &type) || !PyArray_ISNBO(PyArray_DESCR(frame)->byteorder)) {
        PyErr_Format(PyExc_TypeError, "frame must be uint8, uint16, float32 or float64 in native byte order, got %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(frame)));
        return nullptr;
    }
    if (PyArray_NDIM(frame) != 2 || PyArray_DIM(frame, 0) < 1 || PyArray_DIM(frame, 1) < 1) {
        PyErr_SetString(PyExc_ValueError, "frame must be a non-empty 2-D array");
        return nullptr;
    }
    // Any stride will do, but samples are read through typed pointers, which have to be aligned.
    if (!PyArray_ISALIGNED(frame)) {
        PyErr_SetString(PyExc_ValueError, "frame must be aligned");
        return nullptr;
    }
    npy_intp shape[2] = {PyArray_DIM(frame, 0), PyArray_DIM(frame, 1)};
    PyObject* result = PyArray_SimpleNew(2, shape, NPY_FLOAT32);
    if (!result)
        return nullptr;
    // NumPy strides are in bytes and may be negative, and they go into the plane unchanged.
    const piv::Plane plane = {PyArray_DATA(frame), type, shape[0], shape[1], PyArray_STRIDE(frame, 0),
                              PyArray_STRIDE(frame, 1)};
    float* coefficients = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    // Between the two macros no Python object may be touched. The plane, the output pointer and
    // the two integers were taken out beforehand, and the result's reference is held here.
    Py_BEGIN_ALLOW_THREADS
    piv::prefilter(plane, degree, coefficients, threads);
    Py_END_ALLOW_THREADS
    return result;
}

const char kSampleDoc[] =
    "bspline_sample(coefficients, shift_cols, shift_rows, out, origin=(0, 0), scale=1.0, clip=None, degree=3,\n"
    "               threads=1, vector=True)\n"
    "--\n\n"
    "Samples the spline of `coefficients` (from bspline_coefficients, of the same\n"
    "degree) into `out`:\n"
    "out[r, c] is its value at row top + r + scale * shift_rows[r, c] and column\n"
    "left + c + scale * shift_cols[r, c], (top, left) = origin; beyond the frame\n"
    "the frame is mirrored about its edge pixels. shift_cols and shift_rows are\n"
    "float32 of out's shape with contiguous rows; out is uint8 or uint16\n"
    "(rounded to nearest, saturated), float32 or float64 (held within\n"
    "clip = (low, high) when given), with contiguous rows, sharing no memory with\n"
    "the inputs. Positions must be finite and within +-2**20 px of the frame's\n"
    "corner; a refused call leaves out as it was. Bands of rows go to up to\n"
    "`threads` threads; the result is the same for any count, and the same with\n"
    "vector=False (the baseline path, not the AVX2 one).";

// Checks the type and byte order alone, not the layout of the rows: callers follow it with
// rows_contiguous or a contiguity test of their own. *array is a borrowed view of the argument, so
// it isn't to be released.
bool float32_rows(PyObject* object, const char* name, PyArrayObject** array)
{
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array", name);
        return false;
    }
    *array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_TYPE(*array) != NPY_FLOAT32 || !PyArray_ISNBO(PyArray_DESCR(*array)->byteorder)) {
        PyErr_Format(PyExc_TypeError, "%s must be float32, got %S", name,
                     reinterpret_cast<PyObject*>(PyArray_DESCR(*array)));
        return false;
    }
    return true;
}

// Requires samples side by side within a row, while rows may lie any whole number of samples
// apart, backwards included. This lets sampling_target state the distance between rows of the
// shift planes in elements rather than bytes.
bool rows_contiguous(PyArrayObject* array, const char* name)
{
    // With one column no step along the row is ever taken, and NumPy may report any stride for it,
    // so that stride is not tested. A float32 row stride of 48 bytes passes, as 48 % 4 is 0; one
    // of 50 is refused.
    if (PyArray_NDIM(array) != 2 || !PyArray_ISALIGNED(array) ||
        (PyArray_DIM(array, 1) > 1 && PyArray_STRIDE(array, 1) != PyArray_ITEMSIZE(array)) ||
        PyArray_STRIDE(array, 0) % PyArray_ITEMSIZE(array) != 0) {
        PyErr_Format(PyExc_ValueError, "%s must be an aligned 2-D array with contiguous rows", name);
        return false;
    }
    return true;
}

// What both samplers check and fill alike: the shift planes, out, scale and
// clip, into `job` (the caller sets what is sampled: `source`, named in the
// overlap message as `source_name`).
bool sampling_target(PyObject* cols_object, PyObject* rows_object, PyObject* out_object, PyArrayObject* source,
                     const char* source_name, double scale, PyObject* clip_object, Py_ssize_t top, Py_ssize_t left,
                     piv::SampleJob& job)
{
    PyArrayObject *shift_cols, *shift_rows;
    // The order of the checks matters: types first, then layout, then shapes, since the shape loop
    // reads two dimensions that rows_contiguous has shown to exist. Each check raises its own
    // exception and ends the call before the job is filled.
    if (!float32_rows(cols_object, "shift_cols", &shift_cols) || !float32_rows(rows_object, "shift_rows", &shift_rows))
        return false;
    if (!PyArray_Check(out_object)) {
        PyErr_SetString(PyExc_TypeError, "out must be a NumPy array");
        return false;
    }
    auto* out = reinterpret_cast<PyArrayObject*>(out_object);
    piv::Sample out_type;
    if (!sample_type(PyArray_TYPE(out), &out_type) || !PyArray_ISNBO(PyArray_DESCR(out)->byteorder)) {
        PyErr_Format(PyExc_TypeError, "out must be uint8, uint16, float32 or float64, got %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(out)));
        return false;
    }
    // A read-only array could still be written through its raw pointer, so the flag has to be
    // honoured here.
    if (!PyArray_ISWRITEABLE(out)) {
        PyErr_SetString(PyExc_ValueError, "out must be writeable");
        return false;
    }
    if (!rows_contiguous(shift_cols, "shift_cols") || !rows_contiguous(shift_rows, "shift_rows") ||
        !rows_contiguous(out, "out"))
        return false;
    for (PyArrayObject* shift : {shift_cols, shift_rows}) {
        if (PyArray_DIM(shift, 0) != PyArray_DIM(out, 0) || PyArray_DIM(shift, 1) != PyArray_DIM(out, 1)) {
            PyErr_Format(PyExc_ValueError, "shift_cols and shift_rows must have out's shape (%zd, %zd)",
                         static_cast<Py_ssize_t>(PyArray_DIM(out, 0)), static_cast<Py_ssize_t>(PyArray_DIM(out, 1)));
            return false;
        }
    }
    // Bands of out are written by several threads while the source and the shifts are still being
    // read; shared memory would make the result depend on timing. The two shift planes are read
    // alone, so they may share memory with each other.
    if (overlap(out, source) || overlap(out, shift_cols) || overlap(out, shift_rows)) {
        PyErr_Format(PyExc_ValueError, "out must not share memory with %s, shift_cols or shift_rows", source_name);
        return false;
    }
    if (!std::isfinite(scale)) {
        PyErr_SetString(PyExc_ValueError, "scale must be finite");
        return false;
    }
    bool clip = false;
    double low = 0.0, high = 0.0;
    if (clip_object != Py_None) {
        // The text after the semicolon in the format replaces Python's standard message when the
        // tuple doesn't hold two numbers.
        if (!PyArg_ParseTuple(clip_object, "dd;clip must be None or (low, high)", &low, &high))
            return false;
        // Integer output is already held to the range of its type by saturation, so a clip is
        // refused there rather than ignored.
        if (out_type != piv::Sample::f32 && out_type != piv::Sample::f64) {
            PyErr_SetString(PyExc_ValueError, "clip applies to float32 and float64 out only");
            return false;
        }
        // Written as a negated comparison so that NaN fails too, since any comparison with NaN is
        // false. Equal bounds pass: (0.5, 0.5) is a valid clip.
        if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high)) {
            PyErr_Format(PyExc_ValueError, "clip must be finite with low <= high, got (%R, %R)",
                         PyTuple_GET_ITEM(clip_object, 0), PyTuple_GET_ITEM(clip_object, 1));
            return false;
        }
        clip = true;
    }
    job.shift_cols = static_cast<const float*>(PyArray_DATA(shift_cols));
    job.shift_rows = static_cast<const float*>(PyArray_DATA(shift_rows));
    // Pitches of the shift planes are in floats, 4 bytes each: a stride of 48 bytes gives 12. The
    // division is exact because rows_contiguous refused other strides. out_pitch below stays in
    // bytes, as the sample size of out varies.
    job.shift_cols_pitch = PyArray_STRIDE(shift_cols, 0) / 4;
    job.shift_rows_pitch = PyArray_STRIDE(shift_rows, 0) / 4;
    job.scale = static_cast<float>(scale);
    job.top = top;
    job.left = left;
    job.out_rows = PyArray_DIM(out, 0);
    job.out_cols = PyArray_DIM(out, 1);
    job.out = PyArray_DATA(out);
    job.out_pitch = PyArray_STRIDE(out, 0);
    job.out_type = out_type;
    job.clip = clip;
    job.low = static_cast<float>(low);
    job.high = static_cast<float>(high);
    return true;
}

// A checked job run with the lock released; `caller` names it in the error.
PyObject* run_sampling(const piv::SampleJob& job, int threads, int vector, const char* caller)
{
    // Declared ahead of the macro because Py_BEGIN_ALLOW_THREADS opens a block that
    // Py_END_ALLOW_THREADS closes; a variable declared between them could not be read afterwards.
    bool within;
    Py_BEGIN_ALLOW_THREADS
    within = piv::sample(job, threads, vector != 0);
    Py_END_ALLOW_THREADS
    if (!within) {
        // piv::sample reports refused positions through its return value, and the exception can be
        // raised only here, once the interpreter lock is held again.
        PyErr_Format(PyExc_ValueError,
                     "%s: origin and scaled shifts must be finite and within +-2**20 px "
                     "(shift_cols or shift_rows holds NaN, infinity or a larger shift)", caller);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Checks degree, threads and coefficients here, leaves the rest to sampling_target, then adds what
// is sampled to the job and runs it. The degree isn't stored with the coefficients, so it can't be
// checked against the one they were made with; the caller has to pass the same.
PyObject* bspline_sample(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"coefficients", "shift_cols", "shift_rows", "out", "origin", "scale", "clip",
                                  "degree", "threads", "vector", nullptr};
    PyObject *coefficients_object, *cols_object, *rows_object, *out_object;
    Py_ssize_t top = 0, left = 0;
    double scale = 1.0;
    PyObject* clip_object = Py_None;
    PyObject* threads_object = nullptr;
    int vector = 1;
    int degree = 3;
    // "(nn)" unpacks the origin pair straight into top and left; "p" stores a truth value as an
    // int. The optional variables keep the values set above when their arguments are missing.
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOO|(nn)dOiOp:bspline_sample", const_cast<char**>(names),
                                     &coefficients_object, &cols_object, &rows_object, &out_object, &top, &left,
                                     &scale, &clip_object, &degree, &threads_object, &vector))
        return nullptr;
    if (!valid_degree(degree))
        return nullptr;
    int threads = 1;
    if (threads_object && !thread_count(threads_object, &threads))
        return nullptr;
    PyArrayObject* coefficients;
    if (!float32_rows(coefficients_object, "coefficients", &coefficients))
        return nullptr;
    // The job is given a row and column count for the coefficients but no pitch, so they must lie
    // without gaps. bspline_coefficients returns arrays of this kind; a slice of one may have to
    // be copied first.
    if (PyArray_NDIM(coefficients) != 2 || !PyArray_IS_C_CONTIGUOUS(coefficients) || !PyArray_ISALIGNED(coefficients) ||
        PyArray_DIM(coefficients, 0) < 1 || PyArray_DIM(coefficients, 1) < 1) {
        PyErr_SetString(PyExc_ValueError, "coefficients must be a non-empty C-contiguous 2-D array");
        return nullptr;
    }
    piv::SampleJob job;
    if (!sampling_target(cols_object, rows_object, out_object, coefficients, "coefficients", scale, clip_object, top,
                         left, job))
        return nullptr;
    job.degree = degree;
    job.coefficients = static_cast<const float*>(PyArray_DATA(coefficients));
    job.rows = PyArray_DIM(coefficients, 0);
    job.cols = PyArray_DIM(coefficients, 1);
    return run_sampling(job, threads, vector, "bspline_sample");
}

PyObject* has_avx2(PyObject*, PyObject*)
{
    return PyBool_FromLong(piv::have_avx2());
}


// ---- analyze_pair: the whole multi-pass analysis of one pair ----

// Owns one reference.
class Owned {
public:
    // Takes over the reference it is given without adding one, so it suits the new references that
    // allocating calls return, not borrowed arguments. Null is allowed and means empty. Copying is
    // disabled because two owners would drop the same reference twice.
    explicit Owned(PyObject* object = nullptr) : object_(object) {}
    ~Owned() { Py_XDECREF(object_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    PyObject* get() const { return object_; }
    PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(object_); }
    // Hands the reference to the caller and empties the holder, so that the destructor has nothing
    // left to drop. This is how analyze_pair returns its dict.
    PyObject* release()
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    // Drops what was held and takes over the new reference; a null from a failed allocation is
    // stored as it is, which is why callers test get() afterwards.
    void reset(PyObject* object)
    {
        Py_XDECREF(object_);
        object_ = object;
    }

private:
    PyObject* object_;
};

// A pending Ctrl-C is looked for this often while the engine runs.
constexpr std::chrono::milliseconds kSignalPoll(20);

// Reads a list, tuple or other sequence into 64-bit integers. Whatever goes wrong, a non-sequence,
// a non-integer or a number too large, ends in the same TypeError naming the argument. After a
// failure *values may hold the entries read so far, so callers return at once.
bool int_list(PyObject* object, const char* name, std::vector<long long>* values)
{
    // PySequence_Fast gives a new reference, which the holder drops on every way out; the items
    // read from it below are borrowed.
    Owned sequence(PySequence_Fast(object, ""));
    if (!sequence.get()) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", name);
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    values->clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
        const long long value = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(sequence.get(), i));
        // -1 is a legal entry as well as the error mark, so it counts as a failure only with an
        // exception pending.
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", name);
            return false;
        }
        values->push_back(value);
    }
    return true;
}

// The names of the engine's choices, in the order of their codes (piv::Fit and
// piv::Interpolation count the same way): exported as METHODS, SUBPIXEL and
// INTERPOLATIONS, and analyze_pair takes the codes.
const char* const kMethodNames[] = {"ssd", "sad"};
const char* const kFitNames[] = {"gauss", "parabolic", "centroid"};
const char* const kInterpolationNames[] = {"bspline", "bspline3", "cubic", "lanczos"};
const piv::Interpolation kInterpolations[] = {piv::Interpolation::bspline5, piv::Interpolation::bspline3,
                                              piv::Interpolation::cubic, piv::Interpolation::lanczos};
static_assert(std::size(kInterpolations) == std::size(kInterpolationNames), "one name per interpolation");

template <std::size_t N>
bool valid_code(int code, const char* const (&)[N], const char* what)
{
    if (code < 0 || std::size_t(code) >= N) {
        PyErr_Format(PyExc_ValueError, "%s code must be 0 .. %d, got %d", what, int(N) - 1, code);
        return false;
    }
    return true;
}

// A frame: 2-D, uint8, uint16 or float64 in machine byte order.
bool frame_plane(PyObject* object, const char* name, piv::Plane* plane)
{
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array", name);
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int type = PyArray_TYPE(array);
    // Narrower than sample_type: float32 can be sampled by the functions above, but the pair
    // analysis refuses it.
    if ((type != NPY_UINT8 && type != NPY_UINT16 && type != NPY_FLOAT64) ||
        !PyArray_ISNBO(PyArray_DESCR(array)->byteorder)) {
        PyErr_Format(PyExc_TypeError, "%s must be uint8, uint16 or float64 in machine byte order, got %S", name,
                     reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        return false;
    }
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) < 1 || PyArray_DIM(array, 1) < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty 2-D array", name);
        return false;
    }
    // The result needs no test, because the three types let through above are all known to
    // sample_type.
    sample_type(type, &plane->type);
    plane->data = PyArray_DATA(array);
    plane->rows = PyArray_DIM(array, 0);
    plane->cols = PyArray_DIM(array, 1);
    plane->row_stride = PyArray_STRIDE(array, 0);
    plane->col_stride = PyArray_STRIDE(array, 1);
    return true;
}

// A C-contiguous bool copy of a flag grid of the given shape.
bool flag_grid(PyObject* object, const char* name, npy_intp ny, npy_intp nx, Owned* holder)
{
    // The copy is forced so that Python code changing the caller's flags while the lock is
    // released can't reach the engine. A NumPy bool takes one byte, which is why the engine can
    // read the copy as uint8 flags. PyArray_FromAny takes over the descriptor's reference, so it
    // isn't dropped here.
    holder->reset(PyArray_FromAny(object, PyArray_DescrFromType(NPY_BOOL), 2, 2,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY, nullptr));
    if (!holder->get())
        return false;
    if (PyArray_DIM(holder->array(), 0) != ny || PyArray_DIM(holder->array(), 1) != nx) {
        PyErr_Format(PyExc_ValueError, "%s must have the grid's shape (%zd, %zd)", name, Py_ssize_t(ny),
                     Py_ssize_t(nx));
        return false;
    }
    return true;
}

// Every window and search region of every pass inside the padded frames, and
// the later passes' inside the box, which lies inside the padded frames.
bool geometry_fits(const piv::PairSettings& settings, const piv::PairGrid& grid, std::ptrdiff_t rows,
                   std::ptrdiff_t cols)
{
    const std::ptrdiff_t padded_rows = rows + 2 * grid.pad, padded_cols = cols + 2 * grid.pad;
    // The box need not hold any pixels for a single pass, as nothing is resampled then; with more
    // passes an empty one is refused. This also keeps the sizes of the deformed frames, allocated
    // from the box later, positive.
    if (grid.box_top < 0 || grid.box_left < 0 || grid.box_bottom > padded_rows || grid.box_right > padded_cols ||
        (settings.windows.size() > 1 && (grid.box_bottom <= grid.box_top || grid.box_right <= grid.box_left))) {
        PyErr_SetString(PyExc_ValueError, "box must lie inside the padded frames");
        return false;
    }
    const long long last = settings.windows.back();
    for (std::size_t number = 0; number < settings.windows.size(); ++number) {
        const long long size = settings.windows[number];
        // Half the size difference, rounded down, centres a window of another side on the last
        // pass's window. With last 32 and size 64 the shift is -16. With last 31 and size 64 it is
        // -((33 + 1) / 2) = -17, where plain integer division of -33 by 2 would round towards zero
        // and give -16.
        const long long shift = (last - size) >= 0 ? (last - size) / 2 : -((size - last + 1) / 2);
        // The first pass is checked for its widened search, twice the search asked for, because
        // windows that fall short are searched again that far. With search 8 the reach is 16 px;
        // in later passes it is 2 px.
        const long long reach = number == 0 ? piv::kWidening * settings.search : piv::kLaterSearch;
        // The first pass matches the padded frames themselves, later ones the resampled box, so
        // the limits change with the pass number.
        const long long low_r = number == 0 ? 0 : grid.box_top, high_r = number == 0 ? padded_rows : grid.box_bottom;
        const long long low_c = number == 0 ? 0 : grid.box_left, high_c = number == 0 ? padded_cols : grid.box_right;
        for (int axis = 0; axis < 2; ++axis) {
            const std::vector<std::int64_t>& starts = axis == 0 ? grid.row0 : grid.col0;
            const long long low = axis == 0 ? low_r : low_c, high = axis == 0 ? high_r : high_c;
            for (std::int64_t start : starts) {
                // Grid corners are in frame pixels; adding pad moves them into the padded frame.
                // Start 0, size 64, last 32 and pad 32 give 0 - 16 + 32 = 16, and with a reach of
                // 16 the search starts at 0, which just fits. A pad of 31 would start it at -1 and
                // be refused.
                const long long corner = start + shift + grid.pad;
                // The backward search, round a mirrored best inside the forward
                // one's edge, reaches no farther.
                if (corner - reach < low || corner + size + reach > high) {
                    PyErr_Format(PyExc_ValueError,
                                 "pass %zu's windows and searches reach outside the padded frames or the box",
                                 number + 1);
                    return false;
                }
            }
        }
    }
    return true;
}

// The memory is not cleared: the caller must have every element written before the array reaches
// Python. Returns a new reference, or null with an exception set.
PyObject* new_grid(npy_intp ny, npy_intp nx, int type)
{
    npy_intp dims[2] = {ny, nx};
    return PyArray_SimpleNew(2, dims, type);
}

// Runs the engine on a thread of its own while this one looks for Ctrl-C.
// False with KeyboardInterrupt (or what the handler raised) pending.
// The main thread's identity, found at import; signals are only handled there.
unsigned long main_thread_ident = 0;
// As long as this is false, every calling thread is treated as one that may have to handle
// signals, which costs a few extra wake-ups but loses no Ctrl-C.
bool main_thread_known = false;

// Asks Python's threading module for the main thread's ident. Each step is skipped when the one
// before gave null, and the null-tolerant releases cover any stopping point. A failure is not an
// error of the import: the exception is cleared and the ident stays unknown.
void find_main_thread()
{
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    if (ident) {
        main_thread_ident = PyLong_AsUnsignedLong(ident);
        // PyLong_AsUnsignedLong signals failure by a value that could also be an ident, so the
        // pending exception decides.
        main_thread_known = !PyErr_Occurred();
    }
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    PyErr_Clear();  // not known: every calling thread looks for signals
}

// Runs work on a new thread and waits for it on a condition variable, with the interpreter lock
// released. Each time-out on the main thread takes the lock back for a moment to look for signals.
// An interrupt sets the stop flag, but the wait goes on until work has returned. On false an
// exception is pending and *status is not to be used; on true *status holds what work returned.
bool supervised(const std::function<piv::Status(const std::atomic<bool>&)>& work, piv::Status* status)
{
    // Only the main thread handles signals; elsewhere the wait need not wake.
    const bool watch = !main_thread_known || PyThread_get_thread_ident() == main_thread_ident;
    // A thread that can't handle signals still wakes once a second, finds nothing to do and waits
    // on; the end of the work wakes it at once through the condition variable.
    const std::chrono::milliseconds poll = watch ? kSignalPoll : std::chrono::milliseconds(1000);
    // The runner uses these locals by reference, and work uses the caller's. That is why this
    // function must not return before the runner has been joined, interrupted or not.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool interrupted = false;
    bool started = true;
    Py_BEGIN_ALLOW_THREADS
    std::thread runner;
    try {
        runner = std::thread([&] {
            const piv::Status result = work(stop);
            // The status and the done flag are written under the mutex, so a waiter that sees done
            // also sees the finished status.
            std::lock_guard<std::mutex> lock(mutex);
            *status = result;
            done = true;
            finished.notify_all();
        });
    } catch (const std::system_error&) {
        // Python's error can't be raised here, with the interpreter lock released; the flag
        // carries the failure past the end of the block. Waiting without a runner would never end.
        started = false;
    }
    if (started) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before the first wait as well, so a runner that finished before
        // this line isn't missed, and spurious wake-ups don't end the loop.
        while (!finished.wait_for(lock, poll, [&] { return done; })) {
            // After the first interrupt its exception is pending, so no more signal handlers are
            // run; all that is left is to wait for the engine to notice the stop flag.
            if (interrupted || !watch)
                continue;
            // The mutex is let go before the interpreter lock is asked for. Other Python threads
            // may hold that lock for a while, and the runner must be able to report its end in the
            // meantime.
            lock.unlock();
            Py_BLOCK_THREADS
            if (PyErr_CheckSignals() < 0) {
                interrupted = true;
                // This merely asks the engine to stop: it looks at the flag between steps and in
                // every batch run, so the loop keeps waiting until done is set.
                stop.store(true);
            }
            Py_UNBLOCK_THREADS
            lock.lock();
        }
        lock.unlock();
        runner.join();
    }
    Py_END_ALLOW_THREADS
    if (!started) {
        PyErr_SetString(PyExc_RuntimeError, "analyze_pair: no thread could be started");
        return false;
    }
    // An interrupt wins even if the engine finished normally just then: the exception is pending
    // and has to reach the caller.
    return !interrupted;
}

// The split of the calling thread's last analyze_pair (see piv::analyze_pair).
thread_local double last_profile_seconds[piv::kProfileEntries] = {};

// The keys follow the order in which piv::analyze_pair fills its profile array; a change there has
// to be repeated here. The first three are summed over threads and may exceed the wall time, the
// other four are wall seconds.
PyObject* profile_dict(const double* seconds)
{
    return Py_BuildValue("{sdsdsdsdsdsdsd}", "kernels", seconds[0], "windows", seconds[1], "resampling", seconds[2],
                         "prefilter", seconds[3], "grid", seconds[4], "padding", seconds[5], "wall", seconds[6]);
}

// What the uncertainty reads of the last pass's match, where the caller does not ask for it:
// memory kept by the calling thread from call to call (fresh pages cost about 0.3 ms a
// megabyte, a share of a pair's analysis). False where there is none.
bool kept_matched_buffers(const piv::PairSettings& settings, const piv::PairGrid& grid, piv::Sample frames,
                          piv::PairResult* result)
{
    struct Kept {
        std::vector<double> grids;
        std::vector<double> moved;  // float64 elements: aligned for every sample type
    };
    thread_local Kept kept;
    const std::size_t n = std::size_t(grid.ny()) * std::size_t(grid.nx());
    const piv::Sample scored = piv::scored_sample(settings, frames);
    const std::size_t bytes = scored == piv::Sample::u8 ? 1 : scored == piv::Sample::u16 ? 2 : 8;
    const std::size_t box = settings.windows.size() > 1
                                ? std::size_t(grid.box_bottom - grid.box_top) * std::size_t(grid.box_right - grid.box_left)
                                : 0;
    const std::size_t box_doubles = (box * bytes + 7) / 8;
    try {
        kept.grids.resize(4 * n);
        kept.moved.resize(2 * box_doubles);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    result->last_dy = kept.grids.data();
    result->last_dx = kept.grids.data() + n;
    result->base_u = kept.grids.data() + 2 * n;
    result->base_v = kept.grids.data() + 3 * n;
    if (box) {
        result->moved_a = kept.moved.data();
        result->moved_b = kept.moved.data() + box_doubles;
    }
    return true;
}

// The grids analyze_pair writes the uncertainties of u and v into.
bool uncertainty_grids(npy_intp ny, npy_intp nx, Owned* sigma_u, Owned* sigma_v)
{
    sigma_u->reset(new_grid(ny, nx, NPY_FLOAT64));
    sigma_v->reset(new_grid(ny, nx, NPY_FLOAT64));
    return sigma_u->get() && sigma_v->get();
}

double* data_of_grid(const Owned& grid)
{
    return static_cast<double*>(PyArray_DATA(grid.array()));
}

double* data_of_vector(const Owned& vector)
{
    return static_cast<double*>(PyArray_DATA(vector.array()));
}

const char kAnalyzeDoc[] =
    "analyze_pair(frame_a, frame_b, windows, search, method, subpixel, validate, interpolation, threads,\n"
    "             row0, col0, pad, box, masked, inactive, matched=False, profile=False,\n"
    "             uncertainty=False)\n--\n\n"
    "The passes of pivkit.analyze on one pair of prepared frames (2-D, one shape, uint8, uint16 or\n"
    "float64, any strides), with the interpreter lock released; Ctrl-C stops it within about 0.1 s.\n"
    "method, subpixel and interpolation are codes: indices into METHODS, SUBPIXEL and INTERPOLATIONS.\n"
    "The grid: top-left corners row0, col0 of the last pass's windows in frame pixels, the frames\n"
    "padded by `pad` px, `box` = (top, bottom, left, right) of the padded pixels the later passes\n"
    "resample (at exact positions: no offset correction applies), masked and inactive flag grids.\n"
    "Returns a dict: u, v, peak_ratio, valid, replaced (grid); with matched=True also the last pass's\n"
    "residuals dy, dx (per window), the grid field it deformed by (base_u, base_v) and the deformed\n"
    "frames (moved_a, moved_b; None after one pass); with profile=True a dict of thread-seconds in\n"
    "the kernels, in the rest of the window work and in the resampling, and wall seconds of the\n"
    "prefilter, the grid steps, the padding and the whole; with uncertainty=True the per-vector\n"
    "uncertainty of u and v (u_uncertainty, v_uncertainty; grid, NaN where not valid), computed\n"
    "on the last pass's matched windows (pivkit.uncertainty) before the call returns.";

PyObject* analyze_pair(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame_a", "frame_b", "windows", "search", "method", "subpixel", "validate",
                                  "interpolation", "threads", "row0", "col0", "pad", "box", "masked", "inactive",
                                  "matched", "profile", "uncertainty", nullptr};
    PyObject *a_object, *b_object, *windows_object, *threads_object, *row0_object, *col0_object, *box_object;
    PyObject *masked_object, *inactive_object;
    int search, method, subpixel, validate, interpolation, matched = 0, want_profile = 0, want_uncertainty = 0;
    Py_ssize_t pad;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOiiipiOOOnOOO|ppp:analyze_pair", const_cast<char**>(names),
                                     &a_object, &b_object, &windows_object, &search, &method, &subpixel, &validate,
                                     &interpolation, &threads_object, &row0_object, &col0_object, &pad, &box_object,
                                     &masked_object, &inactive_object, &matched, &want_profile,
                                     &want_uncertainty))
        return nullptr;
    piv::Plane frame_a, frame_b;
    if (!frame_plane(a_object, "frame_a", &frame_a) || !frame_plane(b_object, "frame_b", &frame_b))
        return nullptr;
    if (frame_a.type != frame_b.type || frame_a.rows != frame_b.rows || frame_a.cols != frame_b.cols) {
        PyErr_SetString(PyExc_ValueError, "frame_a and frame_b must have one shape and one type");
        return nullptr;
    }
    piv::PairSettings settings;
    std::vector<long long> values;
    if (!int_list(windows_object, "windows", &values))
        return nullptr;
    if (values.empty() || values.size() > 64) {
        PyErr_SetString(PyExc_ValueError, "windows must give 1 to 64 passes");
        return nullptr;
    }
    for (long long w : values) {
        if (w < 2 || w > std::min(frame_a.rows, frame_a.cols)) {
            PyErr_Format(PyExc_ValueError, "window of %lld px does not fit the frames", w);
            return nullptr;
        }
        settings.windows.push_back(int(w));
    }
    if (search < 1 || search > 4096) {
        PyErr_Format(PyExc_ValueError, "search must be 1 .. 4096, got %d", search);
        return nullptr;
    }
    settings.search = search;
    if (!valid_code(method, kMethodNames, "method") || !valid_code(subpixel, kFitNames, "subpixel") ||
        !valid_code(interpolation, kInterpolationNames, "interpolation"))
        return nullptr;
    settings.sad = method == 1;
    settings.fit = static_cast<piv::Fit>(subpixel);
    settings.interpolation = kInterpolations[interpolation];
    settings.validate = validate != 0;
    if (!thread_count(threads_object, &settings.threads))
        return nullptr;

    piv::PairGrid grid;
    std::vector<long long> row0, col0, box;
    if (!int_list(row0_object, "row0", &row0) || !int_list(col0_object, "col0", &col0) ||
        !int_list(box_object, "box", &box))
        return nullptr;
    if (row0.empty() || col0.empty() || box.size() != 4 || pad < 0 || pad > (1 << 20)) {
        PyErr_SetString(PyExc_ValueError, "row0 and col0 must be non-empty, box 4 integers, pad 0 .. 2**20");
        return nullptr;
    }
    for (const std::vector<long long>* starts : {&row0, &col0}) {
        for (std::size_t i = 1; i < starts->size(); ++i) {
            if ((*starts)[i] <= (*starts)[i - 1]) {
                PyErr_SetString(PyExc_ValueError, "row0 and col0 must be increasing");
                return nullptr;
            }
        }
    }
    grid.row0.assign(row0.begin(), row0.end());
    grid.col0.assign(col0.begin(), col0.end());
    grid.pad = pad;
    grid.box_top = box[0];
    grid.box_bottom = box[1];
    grid.box_left = box[2];
    grid.box_right = box[3];
    if (!geometry_fits(settings, grid, frame_a.rows, frame_a.cols))
        return nullptr;
    const npy_intp ny = npy_intp(row0.size()), nx = npy_intp(col0.size());
    Owned masked, inactive;
    if (!flag_grid(masked_object, "masked", ny, nx, &masked) ||
        !flag_grid(inactive_object, "inactive", ny, nx, &inactive))
        return nullptr;
    grid.masked = static_cast<const std::uint8_t*>(PyArray_DATA(masked.array()));
    grid.inactive = static_cast<const std::uint8_t*>(PyArray_DATA(inactive.array()));

    Owned u(new_grid(ny, nx, NPY_FLOAT64)), v(new_grid(ny, nx, NPY_FLOAT64)), ratio(new_grid(ny, nx, NPY_FLOAT64));
    Owned valid(new_grid(ny, nx, NPY_BOOL)), replaced(new_grid(ny, nx, NPY_BOOL));
    if (!u.get() || !v.get() || !ratio.get() || !valid.get() || !replaced.get())
        return nullptr;
    piv::PairResult result;
    result.u = static_cast<double*>(PyArray_DATA(u.array()));
    result.v = static_cast<double*>(PyArray_DATA(v.array()));
    result.peak_ratio = static_cast<double*>(PyArray_DATA(ratio.array()));
    result.valid = static_cast<std::uint8_t*>(PyArray_DATA(valid.array()));
    result.replaced = static_cast<std::uint8_t*>(PyArray_DATA(replaced.array()));
    Owned dy, dx, base_u, base_v, moved_a, moved_b, sigma_u, sigma_v;
    if (want_uncertainty && !matched) {
        if (!kept_matched_buffers(settings, grid, frame_a.type, &result))
            return PyErr_NoMemory();
    } else if (matched) {
        npy_intp count = ny * nx;
        dy.reset(PyArray_SimpleNew(1, &count, NPY_FLOAT64));
        dx.reset(PyArray_SimpleNew(1, &count, NPY_FLOAT64));
        base_u.reset(new_grid(ny, nx, NPY_FLOAT64));
        base_v.reset(new_grid(ny, nx, NPY_FLOAT64));
        if (!dy.get() || !dx.get() || !base_u.get() || !base_v.get())
            return nullptr;
        result.last_dy = static_cast<double*>(PyArray_DATA(dy.array()));
        result.last_dx = static_cast<double*>(PyArray_DATA(dx.array()));
        result.base_u = static_cast<double*>(PyArray_DATA(base_u.array()));
        result.base_v = static_cast<double*>(PyArray_DATA(base_v.array()));
        if (settings.windows.size() > 1) {
            const piv::Sample scored = piv::scored_sample(settings, frame_a.type);
            const int type = scored == piv::Sample::u8    ? NPY_UINT8
                             : scored == piv::Sample::u16 ? NPY_UINT16
                                                          : NPY_FLOAT64;
            moved_a.reset(new_grid(grid.box_bottom - grid.box_top, grid.box_right - grid.box_left, type));
            moved_b.reset(new_grid(grid.box_bottom - grid.box_top, grid.box_right - grid.box_left, type));
            if (!moved_a.get() || !moved_b.get())
                return nullptr;
            result.moved_a = PyArray_DATA(moved_a.array());
            result.moved_b = PyArray_DATA(moved_b.array());
        }
    }
    if (want_uncertainty && !uncertainty_grids(ny, nx, &sigma_u, &sigma_v))
        return nullptr;
    double* profile = last_profile_seconds;
    piv::Status status = piv::Status::done;
    // The frames are read in place: the arrays are held (borrowed from the
    // arguments) for the whole call.
    if (!supervised([&](const std::atomic<bool>& stop) {
            const piv::Status done = piv::analyze_pair(frame_a, frame_b, settings, grid, result, stop, profile);
            if (done != piv::Status::done || !want_uncertainty)
                return done;
            return piv::pair_uncertainty(frame_a, frame_b, settings, grid, result, data_of_grid(sigma_u),
                                         data_of_grid(sigma_v), stop);
        }, &status))
        return nullptr;
    switch (status) {
    case piv::Status::done: break;
    case piv::Status::stopped:
        PyErr_SetString(PyExc_RuntimeError, "analyze_pair stopped");
        return nullptr;
    case piv::Status::out_of_memory: return PyErr_NoMemory();
    case piv::Status::out_of_range:
        PyErr_SetString(PyExc_ValueError, "analyze_pair: the displacement field reaches too far to resample");
        return nullptr;
    case piv::Status::no_threads:
        PyErr_SetString(PyExc_RuntimeError, "analyze_pair: no worker thread could be started");
        return nullptr;
    }
    Owned out(PyDict_New());
    if (!out.get())
        return nullptr;
    const std::pair<const char*, Owned*> items[] = {{"u", &u}, {"v", &v}, {"peak_ratio", &ratio}, {"valid", &valid},
                                                   {"replaced", &replaced}};
    for (const auto& item : items)
        if (PyDict_SetItemString(out.get(), item.first, item.second->get()) < 0)
            return nullptr;
    if (matched) {
        const std::pair<const char*, Owned*> more[] = {{"dy", &dy},         {"dx", &dx},
                                                      {"base_u", &base_u}, {"base_v", &base_v},
                                                      {"moved_a", &moved_a}, {"moved_b", &moved_b}};
        for (const auto& item : more)
            if (PyDict_SetItemString(out.get(), item.first, item.second->get() ? item.second->get() : Py_None) < 0)
                return nullptr;
    }
    if (want_uncertainty && (PyDict_SetItemString(out.get(), "u_uncertainty", sigma_u.get()) < 0 ||
                             PyDict_SetItemString(out.get(), "v_uncertainty", sigma_v.get()) < 0))
        return nullptr;
    if (want_profile) {
        Owned times(profile_dict(profile));
        if (!times.get() || PyDict_SetItemString(out.get(), "profile", times.get()) < 0)
            return nullptr;
    }
    return out.release();
}

// ---- The per-vector uncertainty's terms (pivkit.uncertainty) ----

// Corner limits: far inside what a corner plus a window and its reach can add up to.
constexpr long long kCornerLimit = 1LL << 30;

// A C-contiguous 1-D copy of `object` as `type`, of `count` values (any count where
// count < 0, which it then takes).
bool vector_of(PyObject* object, int type, const char* name, npy_intp* count, Owned* holder)
{
    holder->reset(PyArray_FromAny(object, PyArray_DescrFromType(type), 1, 1,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    if (!holder->get())
        return false;
    const npy_intp found = PyArray_DIM(holder->array(), 0);
    if (*count >= 0 && found != *count) {
        PyErr_Format(PyExc_ValueError, "%s must hold one value per window (%zd), got %zd", name,
                     Py_ssize_t(*count), Py_ssize_t(found));
        return false;
    }
    if (found > npy_intp(1) << 30) {
        PyErr_Format(PyExc_ValueError, "%s: at most 2**30 windows", name);
        return false;
    }
    *count = found;
    return true;
}

// Corners (rows, cols) of the windows, within +-2**30 px.
bool corner_lists(PyObject* rows_object, PyObject* cols_object, npy_intp* count, Owned* rows, Owned* cols)
{
    *count = -1;
    if (!vector_of(rows_object, NPY_INT64, "rows", count, rows) || !vector_of(cols_object, NPY_INT64, "cols", count, cols))
        return false;
    for (const Owned* corners : {rows, cols}) {
        const auto* values = static_cast<const std::int64_t*>(PyArray_DATA(corners->array()));
        for (npy_intp k = 0; k < *count; ++k) {
            if (values[k] < -kCornerLimit || values[k] > kCornerLimit) {
                PyErr_SetString(PyExc_ValueError, "window corners must lie within +-2**30 px");
                return false;
            }
        }
    }
    return true;
}

bool uncertainty_options(int size, int method, int subpixel, PyObject* threads, piv::UncertaintySettings* options)
{
    if (size < 2 || size > 16384) {
        PyErr_Format(PyExc_ValueError, "size must be 2 .. 16384 px, got %d", size);
        return false;
    }
    options->size = size;
    if (!valid_code(method, kMethodNames, "method") || !valid_code(subpixel, kFitNames, "subpixel"))
        return false;
    options->sad = method == 1;
    options->fit = static_cast<piv::Fit>(subpixel);
    return thread_count(threads, &options->threads);
}

// copy: None for the widest copy of the per-window code this processor runs, or 'sse2',
// 'avx2', 'avx512' (one it runs: the tests compare them).
bool window_copy(const char* name, piv::UncertaintySettings* options)
{
    if (!name)
        return true;
    const char* const names[] = {"sse2", "avx2", "avx512"};
    int index = 0;
    while (index < 3 && std::strcmp(name, names[index]) != 0)
        ++index;
    if (index == 3) {
        PyErr_Format(PyExc_ValueError, "unknown copy %s", name);
        return false;
    }
    if (!piv::can_run(static_cast<piv::WindowCopy>(index))) {
        PyErr_Format(PyExc_ValueError, "this processor does not run the %s copy", name);
        return false;
    }
    options->copy = index;
    return true;
}

piv::WindowFrame window_frame(const piv::Plane& plane)
{
    piv::WindowFrame frame;
    frame.plane = plane;
    return frame;
}

PyObject* new_vector(npy_intp count)
{
    return PyArray_SimpleNew(1, &count, NPY_FLOAT64);
}

// Runs one term's work with the interpreter lock released; (x, y) or NULL with the error set.
PyObject* run_term(const std::function<piv::Status(const std::atomic<bool>&)>& work, Owned& x, Owned& y,
                   const char* caller)
{
    piv::Status status = piv::Status::done;
    if (!supervised(work, &status))
        return nullptr;
    switch (status) {
    case piv::Status::done: return PyTuple_Pack(2, x.get(), y.get());
    case piv::Status::out_of_memory: return PyErr_NoMemory();
    case piv::Status::no_threads:
        PyErr_Format(PyExc_RuntimeError, "%s: no worker thread could be started", caller);
        return nullptr;
    default:
        PyErr_Format(PyExc_RuntimeError, "%s stopped", caller);
        return nullptr;
    }
}

const char kStatisticsDoc[] =
    "_correlation_statistics(frame_a, frame_b, rows, cols, dy, dx, size, method, subpixel, radius, symmetric,\n"
    "                        threads, copy=None) -> (sigma_x, sigma_y)\n--\n\n"
    "pivkit.uncertainty.correlation_statistics in the engine: frames 2-D uint8, uint16 or float64 (edge\n"
    "pixels repeated beyond them), corners rows, cols (int64, within +-2**30), displacements dy, dx per\n"
    "window; method and subpixel as codes (indices into METHODS, SUBPIXEL); radius 0 .. 64 px. copy: None for the widest copy of the per-window code this processor\n"
    "runs, or 'sse2', 'avx2', 'avx512' (all give the same bits).";

PyObject* statistics_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame_a", "frame_b", "rows", "cols", "dy", "dx", "size", "method", "subpixel",
                                  "radius", "symmetric", "threads", "copy", nullptr};
    PyObject *a_object, *b_object, *rows_object, *cols_object, *dy_object, *dx_object, *threads_object;
    int size, method, subpixel, radius, symmetric;
    const char* copy = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOOOOiiiipO|z:_correlation_statistics",
                                     const_cast<char**>(names), &a_object, &b_object, &rows_object, &cols_object,
                                     &dy_object, &dx_object, &size, &method, &subpixel, &radius, &symmetric,
                                     &threads_object, &copy))
        return nullptr;
    piv::Plane plane_a, plane_b;
    piv::UncertaintySettings options;
    if (!frame_plane(a_object, "frame_a", &plane_a) || !frame_plane(b_object, "frame_b", &plane_b) ||
        !uncertainty_options(size, method, subpixel, threads_object, &options) || !window_copy(copy, &options))
        return nullptr;
    if (radius < 0 || radius > 64) {
        PyErr_Format(PyExc_ValueError, "radius must be 0 .. 64 px, got %d", radius);
        return nullptr;
    }
    options.radius = radius;
    options.symmetric = symmetric != 0;
    npy_intp count;
    Owned rows, cols, dy, dx;
    if (!corner_lists(rows_object, cols_object, &count, &rows, &cols) ||
        !vector_of(dy_object, NPY_FLOAT64, "dy", &count, &dy) || !vector_of(dx_object, NPY_FLOAT64, "dx", &count, &dx))
        return nullptr;
    Owned x(new_vector(count)), y(new_vector(count));
    if (!x.get() || !y.get())
        return nullptr;
    const piv::WindowList windows{std::size_t(count), static_cast<const std::int64_t*>(PyArray_DATA(rows.array())),
                                  static_cast<const std::int64_t*>(PyArray_DATA(cols.array()))};
    return run_term([&](const std::atomic<bool>& stop) {
        return piv::correlation_statistics(window_frame(plane_a), window_frame(plane_b), windows,
                                           static_cast<const double*>(PyArray_DATA(dy.array())),
                                           static_cast<const double*>(PyArray_DATA(dx.array())), options,
                                           data_of_vector(x), data_of_vector(y), stop);
    }, x, y, "_correlation_statistics");
}

const char kFitErrorDoc[] =
    "_fit_error(frame_a, rows, cols, dy, dx, size, method, subpixel, threads, copy=None) -> (error_x, error_y)\n"
    "--\n\n"
    "pivkit.uncertainty.fit_error in the engine (arguments as _correlation_statistics's).";

PyObject* fit_error_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame_a", "rows", "cols", "dy", "dx", "size", "method", "subpixel", "threads",
                                  "copy", nullptr};
    PyObject *a_object, *rows_object, *cols_object, *dy_object, *dx_object, *threads_object;
    int size, method, subpixel;
    const char* copy = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOOOiiiO|z:_fit_error", const_cast<char**>(names), &a_object,
                                     &rows_object, &cols_object, &dy_object, &dx_object, &size, &method, &subpixel,
                                     &threads_object, &copy))
        return nullptr;
    piv::Plane plane_a;
    piv::UncertaintySettings options;
    if (!frame_plane(a_object, "frame_a", &plane_a) ||
        !uncertainty_options(size, method, subpixel, threads_object, &options) || !window_copy(copy, &options))
        return nullptr;
    npy_intp count;
    Owned rows, cols, dy, dx;
    if (!corner_lists(rows_object, cols_object, &count, &rows, &cols) ||
        !vector_of(dy_object, NPY_FLOAT64, "dy", &count, &dy) || !vector_of(dx_object, NPY_FLOAT64, "dx", &count, &dx))
        return nullptr;
    Owned x(new_vector(count)), y(new_vector(count));
    if (!x.get() || !y.get())
        return nullptr;
    const piv::WindowList windows{std::size_t(count), static_cast<const std::int64_t*>(PyArray_DATA(rows.array())),
                                  static_cast<const std::int64_t*>(PyArray_DATA(cols.array()))};
    return run_term([&](const std::atomic<bool>& stop) {
        return piv::fit_error(window_frame(plane_a), windows, static_cast<const double*>(PyArray_DATA(dy.array())),
                              static_cast<const double*>(PyArray_DATA(dx.array())), options, data_of_vector(x),
                              data_of_vector(y), stop);
    }, x, y, "_fit_error");
}

const char kResamplingErrorDoc[] =
    "_resampling_error(frame_a, frame_b, rows, cols, size, half_u, half_v, interpolation, method, subpixel,\n"
    "                  threads) -> (error_x, error_y)\n--\n\n"
    "pivkit.uncertainty.resampling_error in the engine: half_u, half_v per window; interpolation as a\n"
    "code (an index into INTERPOLATIONS; other arguments as _correlation_statistics's).";

PyObject* resampling_error_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame_a", "frame_b", "rows", "cols", "size", "half_u", "half_v",
                                  "interpolation", "method", "subpixel", "threads", nullptr};
    PyObject *a_object, *b_object, *rows_object, *cols_object, *u_object, *v_object, *threads_object;
    int size, interpolation, method, subpixel;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOOiOOiiiO:_resampling_error", const_cast<char**>(names),
                                     &a_object, &b_object, &rows_object, &cols_object, &size, &u_object, &v_object,
                                     &interpolation, &method, &subpixel, &threads_object))
        return nullptr;
    piv::Plane plane_a, plane_b;
    piv::UncertaintySettings options;
    if (!frame_plane(a_object, "frame_a", &plane_a) || !frame_plane(b_object, "frame_b", &plane_b) ||
        !uncertainty_options(size, method, subpixel, threads_object, &options) ||
        !valid_code(interpolation, kInterpolationNames, "interpolation"))
        return nullptr;
    options.interpolation = kInterpolations[interpolation];
    npy_intp count;
    Owned rows, cols, half_u, half_v;
    if (!corner_lists(rows_object, cols_object, &count, &rows, &cols) ||
        !vector_of(u_object, NPY_FLOAT64, "half_u", &count, &half_u) ||
        !vector_of(v_object, NPY_FLOAT64, "half_v", &count, &half_v))
        return nullptr;
    Owned x(new_vector(count)), y(new_vector(count));
    if (!x.get() || !y.get())
        return nullptr;
    const piv::WindowList windows{std::size_t(count), static_cast<const std::int64_t*>(PyArray_DATA(rows.array())),
                                  static_cast<const std::int64_t*>(PyArray_DATA(cols.array()))};
    return run_term([&](const std::atomic<bool>& stop) {
        return piv::resampling_error(window_frame(plane_a), window_frame(plane_b), windows,
                                     static_cast<const double*>(PyArray_DATA(half_u.array())),
                                     static_cast<const double*>(PyArray_DATA(half_v.array())), options,
                                     data_of_vector(x), data_of_vector(y), stop);
    }, x, y, "_resampling_error");
}

// Reads the calling thread's copy, so a call made on another Python thread doesn't show up here.
PyObject* last_profile(PyObject*, PyObject*)
{
    return profile_dict(last_profile_seconds);
}

// ---- Grid operations and the carried predictor, private entries for tests and benchmarks.

// A new C-contiguous copy (or the array itself) of `object` as `type`, 2-D and non-empty.
PyArrayObject* grid_array(PyObject* object, int type, const char* name)
{
    // The dimension limits 0, 0 switch NumPy's own check off, so the test below can name the
    // argument. An array that already fits is returned as it is, not copied; its data belongs to
    // the caller and must not be written.
    PyObject* array = PyArray_FROMANY(object, type, 0, 0, NPY_ARRAY_CARRAY);
    if (!array)
        return nullptr;
    auto* grid = reinterpret_cast<PyArrayObject*>(array);
    // The number of dimensions is tested first, as the sides can't be read otherwise. The limit of
    // 2**20 per side lets the entries below cast the sides to int without loss.
    if (PyArray_NDIM(grid) != 2 || PyArray_DIM(grid, 0) < 1 || PyArray_DIM(grid, 1) < 1 ||
        PyArray_DIM(grid, 0) > (1 << 20) || PyArray_DIM(grid, 1) > (1 << 20)) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty 2-D array of at most 2**20 per side", name);
        Py_DECREF(array);
        return nullptr;
    }
    return grid;
}

// Both arrays must already be known to be 2-D, as those from grid_array are; no dimension count is
// tested here.
bool same_shape(PyArrayObject* a, PyArrayObject* b, const char* names)
{
    if (PyArray_DIM(a, 0) == PyArray_DIM(b, 0) && PyArray_DIM(a, 1) == PyArray_DIM(b, 1))
        return true;
    PyErr_Format(PyExc_ValueError, "%s must have one shape", names);
    return false;
}

// Owns the references it is given.
struct Held {
    std::vector<PyObject*> objects;
    // Null is passed through without being stored, so a conversion can be wrapped directly and its
    // result tested by the caller.
    PyArrayObject* keep(PyArrayObject* array)
    {
        if (array)
            objects.push_back(reinterpret_cast<PyObject*>(array));
        return array;
    }
    // Runs at the end of each entry function, after the block without the interpreter lock, so the
    // references are dropped with the lock held.
    ~Held()
    {
        for (PyObject* object : objects)
            Py_DECREF(object);
    }
};

// A plain cast with no look at the array's type: T has to match the type the array was made or
// converted to, with uint8 standing for NumPy's bool.
template <typename T>
T* data_of(PyArrayObject* array)
{
    return static_cast<T*>(PyArray_DATA(array));
}

// An uncleared C-ordered array with the shape of a 2-D grid, whatever the grid's own type.
PyObject* new_like(PyArrayObject* grid, int type)
{
    npy_intp shape[2] = {PyArray_DIM(grid, 0), PyArray_DIM(grid, 1)};
    return PyArray_SimpleNew(2, shape, type);
}

// Drops a result the engine could not finish and raises MemoryError.
PyObject* out_of_memory(PyObject* result, const char* name)
{
    Py_DECREF(result);
    PyErr_Format(PyExc_MemoryError, "%s: out of memory", name);
    return nullptr;
}

// The entries for the grid steps share one pattern: convert the inputs, allocate the result, run
// the step with the lock released, and turn a failed allocation into MemoryError afterwards. This
// one keeps the engine's threshold and epsilon unless told otherwise.
PyObject* median_outliers_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"u", "v", "usable", "threshold", "epsilon", nullptr};
    PyObject *u_object, *v_object, *usable_object;
    double threshold = piv::kMedianThreshold, epsilon = piv::kMedianEpsilon;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOO|dd:_median_outliers", const_cast<char**>(names), &u_object,
                                     &v_object, &usable_object, &threshold, &epsilon))
        return nullptr;
    Held held;
    PyArrayObject* u = held.keep(grid_array(u_object, NPY_FLOAT64, "u"));
    // Each conversion runs only if the one before worked, so no Python call is made with an
    // exception pending, and testing the last pointer covers all three.
    PyArrayObject* v = u ? held.keep(grid_array(v_object, NPY_FLOAT64, "v")) : nullptr;
    PyArrayObject* usable = v ? held.keep(grid_array(usable_object, NPY_BOOL, "usable")) : nullptr;
    if (!usable || !same_shape(u, v, "u, v and usable") || !same_shape(u, usable, "u, v and usable"))
        return nullptr;
    PyObject* result = new_like(u, NPY_BOOL);
    if (!result)
        return nullptr;
    const int ny = static_cast<int>(PyArray_DIM(u, 0)), nx = static_cast<int>(PyArray_DIM(u, 1));
    bool done = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        piv::median_outliers(data_of<double>(u), data_of<double>(v), data_of<std::uint8_t>(usable), ny, nx,
                             threshold, epsilon, data_of<std::uint8_t>(reinterpret_cast<PyArrayObject*>(result)));
    } catch (const std::bad_alloc&) {
        // The exception has to be caught inside the block: leaving it would skip the macro that
        // takes the interpreter lock back, and a C++ exception must not travel into Python. A flag
        // carries the failure out.
        done = false;
    }
    Py_END_ALLOW_THREADS
    return done ? result : out_of_memory(result, "_median_outliers");
}

PyObject* fill_entry(PyObject*, PyObject* args)
{
    PyObject *values_object, *known_object;
    if (!PyArg_ParseTuple(args, "OO:_fill", &values_object, &known_object))
        return nullptr;
    Held held;
    PyArrayObject* values = held.keep(grid_array(values_object, NPY_FLOAT64, "values"));
    PyArrayObject* known = values ? held.keep(grid_array(known_object, NPY_BOOL, "known")) : nullptr;
    if (!known || !same_shape(values, known, "values and known"))
        return nullptr;
    // fill_from_neighbours works in place, and grid_array may have handed back the caller's own
    // array, so a copy is filled and the input stays unchanged.
    PyObject* result = PyArray_NewCopy(values, NPY_CORDER);
    if (!result)
        return nullptr;
    const int ny = static_cast<int>(PyArray_DIM(values, 0)), nx = static_cast<int>(PyArray_DIM(values, 1));
    bool done = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        piv::fill_from_neighbours(data_of<double>(reinterpret_cast<PyArrayObject*>(result)),
                                  data_of<std::uint8_t>(known), ny, nx);
    } catch (const std::bad_alloc&) {
        done = false;
    }
    Py_END_ALLOW_THREADS
    return done ? result : out_of_memory(result, "_fill");
}

// Reads from values and writes to a separate array: a mean over neighbours can't be taken in place
// without mixing in values already smoothed.
PyObject* smooth3x3_entry(PyObject*, PyObject* args)
{
    PyObject* values_object;
    if (!PyArg_ParseTuple(args, "O:_smooth3x3", &values_object))
        return nullptr;
    Held held;
    PyArrayObject* values = held.keep(grid_array(values_object, NPY_FLOAT64, "values"));
    if (!values)
        return nullptr;
    PyObject* result = new_like(values, NPY_FLOAT64);
    if (!result)
        return nullptr;
    const int ny = static_cast<int>(PyArray_DIM(values, 0)), nx = static_cast<int>(PyArray_DIM(values, 1));
    bool done = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        piv::smooth3x3(data_of<double>(values), ny, nx, data_of<double>(reinterpret_cast<PyArrayObject*>(result)));
    } catch (const std::bad_alloc&) {
        done = false;
    }
    Py_END_ALLOW_THREADS
    return done ? result : out_of_memory(result, "_smooth3x3");
}

// Window centres: 1-D float64, finite, strictly increasing.
PyArrayObject* centres_array(PyObject* object, const char* name)
{
    PyObject* array = PyArray_FROMANY(object, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY);
    if (!array)
        return nullptr;
    auto* centres = reinterpret_cast<PyArrayObject*>(array);
    // Anything but a 1-D array counts as length 0 here, so it fails the length test and the loop
    // below never reads its data.
    const npy_intp n = PyArray_NDIM(centres) == 1 ? PyArray_DIM(centres, 0) : 0;
    bool increasing = n >= 1 && n <= (1 << 20);
    const double* at = data_of<double>(centres);
    // Stops at the first failure. The first value has no predecessor and needs only to be finite;
    // each later one must also exceed the one before, so 8, 24, 24 fails at its third value.
    for (npy_intp i = 0; increasing && i < n; ++i)
        increasing = std::isfinite(at[i]) && (i == 0 || at[i - 1] < at[i]);
    if (!increasing) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty 1-D array of finite, strictly increasing values", name);
        Py_DECREF(array);
        return nullptr;
    }
    return centres;
}

// Spreads a grid field over the pixels of the box through piv::FieldCarrier and returns two
// float32 planes, shifts along columns first. The rows are cut into bands, one per thread.
PyObject* carry_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"row_centres", "col_centres", "box", "grid_u", "grid_v", "factor", "bands", nullptr};
    PyObject *rows_object, *cols_object, *u_object, *v_object;
    Py_ssize_t top, bottom, left, right;
    double factor = 0.5;
    int bands = 1;
    // The nested groups unpack the box as ((top, bottom), (left, right)), unlike the flat four
    // numbers that analyze_pair takes.
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OO((nn)(nn))OO|di:_carry", const_cast<char**>(names),
                                     &rows_object, &cols_object, &top, &bottom, &left, &right, &u_object, &v_object,
                                     &factor, &bands))
        return nullptr;
    if (bands < 1 || bands > 4096) {
        PyErr_Format(PyExc_ValueError, "bands must be 1 .. 4096, got %d", bands);
        return nullptr;
    }
    const Py_ssize_t limit = Py_ssize_t(1) << 30;
    // top == bottom or left == right passes and gives empty planes. The limit bounds each side of
    // the box at 2**31 px, so the subtractions for the shape can't overflow.
    if (!(top <= bottom && left <= right) || top < -limit || bottom > limit || left < -limit || right > limit) {
        PyErr_SetString(PyExc_ValueError, "box must be ((top, bottom), (left, right)) with top <= bottom, "
                                          "left <= right, within +-2**30");
        return nullptr;
    }
    Held held;
    PyArrayObject* row_centres = held.keep(centres_array(rows_object, "row_centres"));
    PyArrayObject* col_centres = row_centres ? held.keep(centres_array(cols_object, "col_centres")) : nullptr;
    PyArrayObject* grid_u = col_centres ? held.keep(grid_array(u_object, NPY_FLOAT64, "grid_u")) : nullptr;
    PyArrayObject* grid_v = grid_u ? held.keep(grid_array(v_object, NPY_FLOAT64, "grid_v")) : nullptr;
    if (!grid_v || !same_shape(grid_u, grid_v, "grid_u and grid_v"))
        return nullptr;
    const npy_intp ny = PyArray_DIM(row_centres, 0), nx = PyArray_DIM(col_centres, 0);
    // The grid needs one row per row centre and one column per column centre, since the carrier is
    // given no other size for the field arrays.
    if (PyArray_DIM(grid_u, 0) != ny || PyArray_DIM(grid_u, 1) != nx) {
        PyErr_Format(PyExc_ValueError, "grid_u and grid_v must be (len(row_centres), len(col_centres)) = (%zd, %zd)",
                     static_cast<Py_ssize_t>(ny), static_cast<Py_ssize_t>(nx));
        return nullptr;
    }
    npy_intp shape[2] = {bottom - top, right - left};
    PyObject* cols_result = PyArray_SimpleNew(2, shape, NPY_FLOAT32);
    PyObject* rows_result = cols_result ? PyArray_SimpleNew(2, shape, NPY_FLOAT32) : nullptr;
    if (!rows_result) {
        Py_XDECREF(cols_result);
        return nullptr;
    }
    float* shift_cols = data_of<float>(reinterpret_cast<PyArrayObject*>(cols_result));
    float* shift_rows = data_of<float>(reinterpret_cast<PyArrayObject*>(rows_result));
    bool started = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        piv::FieldCarrier carrier(data_of<double>(row_centres), static_cast<int>(ny), data_of<double>(col_centres),
                                  static_cast<int>(nx), top, bottom, left, right);
        carrier.set_field(data_of<double>(grid_u), data_of<double>(grid_v), factor);
        const std::ptrdiff_t rows = carrier.rows(), width = carrier.cols();
        // Integer division makes the end of one band the start of the next, so the rows are
        // covered once, without gaps. 10 rows in 4 bands are cut at 0, 2, 5, 7, 10; with more
        // bands than rows some are empty. The bands write separate rows and therefore need no
        // lock.
        auto band = [&](std::ptrdiff_t b) {
            const std::ptrdiff_t start = rows * b / bands, stop = rows * (b + 1) / bands;
            carrier.fill_rows(start, stop, shift_cols + start * width, shift_rows + start * width, width);
        };
        // A std::thread destroyed before it is joined ends the process. Hence the space is
        // reserved while no thread runs: an allocation that fails later would unwind through
        // running helpers.
        std::vector<std::thread> helpers;
        helpers.reserve(static_cast<std::size_t>(bands));    // no reallocation once threads run
        int inline_from = bands;
        // Starts at 1, because this thread takes band 0 itself once the helpers are on their way.
        // One band thus needs no extra thread at all.
        for (int b = 1; b < bands; ++b) {
            try {
                helpers.emplace_back(band, b);
            } catch (const std::system_error&) {
                // If 8 bands are asked for and the thread for band 5 can't be started, helpers do
                // 1 to 4 and this thread does 0, 5, 6 and 7. The planes come out complete, just
                // more slowly.
                inline_from = b;     // no more threads to be had: the rest here
                break;
            }
        }
        band(0);
        for (int b = inline_from; b < bands; ++b)
            band(b);
        // The helpers use the carrier and the band function's captures by reference, so they must
        // end before this block does.
        for (std::thread& helper : helpers)
            helper.join();
    } catch (const std::bad_alloc&) {
        started = false;
    }
    Py_END_ALLOW_THREADS
    if (!started) {
        Py_DECREF(cols_result);
        Py_DECREF(rows_result);
        PyErr_SetString(PyExc_MemoryError, "_carry: out of memory");
        return nullptr;
    }
    // "N" hands both references over to the tuple, so they are not dropped here.
    return Py_BuildValue("NN", cols_result, rows_result);
}

const char kFrameSampleDoc[] =
    "_frame_sample(frame, shift_cols, shift_rows, out, kernel='cubic', origin=(0, 0), scale=1.0, clip=None,\n"
    "              threads=1, vector=True)\n"
    "--\n\n"
    "bspline_sample's sampling with `frame` itself (2-D uint8, uint16, float32 or float64, any strides)\n"
    "interpolated by kernel 'cubic' (cubic convolution, a = -0.75) or 'lanczos4' at the exact positions,\n"
    "the frame mirrored about its edge pixels.";

// The counterpart of bspline_sample for the kernels that need no prefilter: the job carries the
// frame itself instead of coefficients. The checks of shifts, out, scale and clip are shared
// through sampling_target.
PyObject* frame_sample_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame", "shift_cols", "shift_rows", "out", "kernel", "origin", "scale", "clip",
                                  "threads", "vector", nullptr};
    PyObject *frame_object, *cols_object, *rows_object, *out_object;
    const char* kernel_name = "cubic";
    Py_ssize_t top = 0, left = 0;
    double scale = 1.0;
    PyObject* clip_object = Py_None;
    PyObject* threads_object = nullptr;
    int vector = 1;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOO|s(nn)dOOp:_frame_sample", const_cast<char**>(names),
                                     &frame_object, &cols_object, &rows_object, &out_object, &kernel_name, &top,
                                     &left, &scale, &clip_object, &threads_object, &vector))
        return nullptr;
    piv::Kernel kernel;
    if (std::strcmp(kernel_name, "cubic") == 0) {
        kernel = piv::Kernel::cubic;
    } else if (std::strcmp(kernel_name, "lanczos4") == 0) {
        kernel = piv::Kernel::lanczos4;
    } else {
        PyErr_Format(PyExc_ValueError, "kernel must be 'cubic' or 'lanczos4', got '%s'", kernel_name);
        return nullptr;
    }
    int threads = 1;
    if (threads_object && !thread_count(threads_object, &threads))
        return nullptr;
    if (!PyArray_Check(frame_object)) {
        PyErr_SetString(PyExc_TypeError, "frame must be a NumPy array");
        return nullptr;
    }
    auto* frame = reinterpret_cast<PyArrayObject*>(frame_object);
    piv::Sample frame_type;
    if (!sample_type(PyArray_TYPE(frame), &frame_type) || !PyArray_ISNBO(PyArray_DESCR(frame)->byteorder)) {
        PyErr_Format(PyExc_TypeError, "frame must be uint8, uint16, float32 or float64 in native byte order, got %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(frame)));
        return nullptr;
    }
    if (PyArray_NDIM(frame) != 2 || PyArray_DIM(frame, 0) < 1 || PyArray_DIM(frame, 1) < 1 ||
        !PyArray_ISALIGNED(frame)) {
        PyErr_SetString(PyExc_ValueError, "frame must be a non-empty, aligned 2-D array");
        return nullptr;
    }
    piv::SampleJob job;
    if (!sampling_target(cols_object, rows_object, out_object, frame, "frame", scale, clip_object, top, left, job))
        return nullptr;
    // Degree 0 and null coefficients leave the spline fields of the job empty; the size of what is
    // sampled travels in the frame's plane instead.
    job.degree = 0;
    job.coefficients = nullptr;
    job.rows = job.cols = 0;
    job.kernel = kernel;
    // Strides are passed in bytes as NumPy gives them, so the frame may be a slice or a flipped
    // view and is still read in place.
    job.frame = {PyArray_DATA(frame), frame_type, PyArray_DIM(frame, 0), PyArray_DIM(frame, 1),
                 PyArray_STRIDE(frame, 0), PyArray_STRIDE(frame, 1)};
    return run_sampling(job, threads, vector, "_frame_sample");
}

// ---- Ensemble correlation: the sums of a stage over some pairs, and a pass from its sums.

// The settings and grid of an ensemble, as one tuple (pivkit._ensemble.Plan.native):
// (rows, cols, windows, search, method, subpixel, validate, interpolation, threads,
//  row0, col0, pad, box, masked, inactive), the choices as analyze_pair's codes.
struct EnsemblePlan {
    piv::PairSettings settings;
    piv::PairGrid grid;
    Owned masked, inactive;
    std::ptrdiff_t rows = 0, cols = 0;
};

bool ensemble_plan(PyObject* object, EnsemblePlan* plan)
{
    Py_ssize_t rows, cols, pad;
    PyObject *windows_object, *threads_object, *row0_object, *col0_object, *box_object;
    PyObject *masked_object, *inactive_object;
    int search, method, subpixel, validate, interpolation;
    if (!PyTuple_Check(object) ||
        !PyArg_ParseTuple(object, "nnOiiipiOOOnOOO:plan", &rows, &cols, &windows_object, &search, &method, &subpixel,
                          &validate, &interpolation, &threads_object, &row0_object, &col0_object, &pad, &box_object,
                          &masked_object, &inactive_object)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "plan must be a tuple");
        return false;
    }
    piv::PairSettings& settings = plan->settings;
    std::vector<long long> values;
    if (!int_list(windows_object, "windows", &values))
        return false;
    if (rows < 1 || cols < 1 || values.empty() || values.size() > 64) {
        PyErr_SetString(PyExc_ValueError, "plan: frames of at least 1 x 1 px and 1 to 64 passes");
        return false;
    }
    for (long long w : values) {
        if (w < 2 || w > std::min(rows, cols)) {
            PyErr_Format(PyExc_ValueError, "window of %lld px does not fit the frames", w);
            return false;
        }
        settings.windows.push_back(int(w));
    }
    if (search < 1 || search > 4096) {
        PyErr_Format(PyExc_ValueError, "search must be 1 .. 4096, got %d", search);
        return false;
    }
    settings.search = search;
    if (!valid_code(method, kMethodNames, "method") || !valid_code(subpixel, kFitNames, "subpixel") ||
        !valid_code(interpolation, kInterpolationNames, "interpolation"))
        return false;
    settings.sad = method == 1;
    settings.fit = static_cast<piv::Fit>(subpixel);
    settings.interpolation = kInterpolations[interpolation];
    settings.validate = validate != 0;
    if (!thread_count(threads_object, &settings.threads))
        return false;
    piv::PairGrid& grid = plan->grid;
    std::vector<long long> row0, col0, box;
    if (!int_list(row0_object, "row0", &row0) || !int_list(col0_object, "col0", &col0) ||
        !int_list(box_object, "box", &box))
        return false;
    if (row0.empty() || col0.empty() || box.size() != 4 || pad < 0 || pad > (1 << 20)) {
        PyErr_SetString(PyExc_ValueError, "row0 and col0 must be non-empty, box 4 integers, pad 0 .. 2**20");
        return false;
    }
    for (const std::vector<long long>* starts : {&row0, &col0}) {
        for (std::size_t i = 1; i < starts->size(); ++i) {
            if ((*starts)[i] <= (*starts)[i - 1]) {
                PyErr_SetString(PyExc_ValueError, "row0 and col0 must be increasing");
                return false;
            }
        }
    }
    grid.row0.assign(row0.begin(), row0.end());
    grid.col0.assign(col0.begin(), col0.end());
    grid.pad = pad;
    grid.box_top = box[0];
    grid.box_bottom = box[1];
    grid.box_left = box[2];
    grid.box_right = box[3];
    if (!geometry_fits(settings, grid, rows, cols))
        return false;
    plan->rows = rows;
    plan->cols = cols;
    const npy_intp ny = npy_intp(row0.size()), nx = npy_intp(col0.size());
    if (!flag_grid(masked_object, "masked", ny, nx, &plan->masked) ||
        !flag_grid(inactive_object, "inactive", ny, nx, &plan->inactive))
        return false;
    grid.masked = static_cast<const std::uint8_t*>(PyArray_DATA(plan->masked.array()));
    grid.inactive = static_cast<const std::uint8_t*>(PyArray_DATA(plan->inactive.array()));
    return true;
}

// Window numbers: None for all, else increasing grid indices.
bool window_index(PyObject* object, const piv::PairGrid& grid, std::vector<int>* index)
{
    index->clear();
    if (object == Py_None)
        return true;
    std::vector<long long> values;
    if (!int_list(object, "index", &values))
        return false;
    const long long n = (long long)grid.ny() * grid.nx();
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values[k] < 0 || values[k] >= n || (k && values[k] <= values[k - 1])) {
            PyErr_SetString(PyExc_ValueError, "index must hold increasing window numbers of the grid");
            return false;
        }
        index->push_back(int(values[k]));
    }
    if (index->empty()) {
        PyErr_SetString(PyExc_ValueError, "index must hold at least one window (None for all)");
        return false;
    }
    return true;
}

// A C-contiguous float64 copy (or the array itself) of a grid field of the plan's grid shape.
bool field_grid(PyObject* object, const char* name, const piv::PairGrid& grid, Owned* holder)
{
    holder->reset(PyArray_FROMANY(object, NPY_FLOAT64, 2, 2, NPY_ARRAY_CARRAY));
    if (!holder->get())
        return false;
    if (PyArray_DIM(holder->array(), 0) != grid.ny() || PyArray_DIM(holder->array(), 1) != grid.nx()) {
        PyErr_Format(PyExc_ValueError, "%s must have the grid's shape", name);
        return false;
    }
    return true;
}

bool raise_status(piv::Status status, const char* caller)
{
    switch (status) {
    case piv::Status::done: return true;
    case piv::Status::stopped: PyErr_Format(PyExc_RuntimeError, "%s stopped", caller); return false;
    case piv::Status::out_of_memory: PyErr_NoMemory(); return false;
    case piv::Status::out_of_range:
        PyErr_Format(PyExc_ValueError, "%s: the displacement field reaches too far to resample, or the widened "
                     "sums are not of the windows asked for", caller);
        return false;
    case piv::Status::no_threads:
        PyErr_Format(PyExc_RuntimeError, "%s: no worker thread could be started", caller);
        return false;
    }
    return false;
}

// The shape of one term's array: ([2,] windows[, cells, cells]), the limbs first for exact sums.
int term_shape(const piv::StageLayout& layout, int term, npy_intp* shape)
{
    int dims = 0;
    if (layout.exact)
        shape[dims++] = 2;
    shape[dims++] = layout.windows;
    if (layout.per_cell(term)) {
        shape[dims++] = layout.cells;
        shape[dims++] = layout.cells;
    }
    return dims;
}

// New zeroed arrays for a stage's sums, in a dict with 'exact'.
bool new_stage_sums(const piv::StageLayout& layout, Owned* out, piv::StageSums* sums)
{
    out->reset(PyDict_New());
    if (!out->get() || PyDict_SetItemString(out->get(), "exact", layout.exact ? Py_True : Py_False) < 0)
        return false;
    for (int term = 0; term < piv::kTerms; ++term) {
        if (!layout.present[term])
            continue;
        npy_intp shape[4];
        const int dims = term_shape(layout, term, shape);
        Owned array(PyArray_ZEROS(dims, shape, layout.exact ? NPY_INT64 : NPY_FLOAT64, 0));
        if (!array.get() || PyDict_SetItemString(out->get(), piv::kTermNames[term], array.get()) < 0)
            return false;
        if (layout.exact) {
            sums->low[term] = static_cast<std::int64_t*>(PyArray_DATA(array.array()));
            sums->high[term] = sums->low[term] + layout.length(term);
        } else {
            sums->value[term] = static_cast<double*>(PyArray_DATA(array.array()));
        }
    }
    return true;
}

bool stage_sums(PyObject* object, const piv::StageLayout& layout, const char* name, Held* held,
                piv::StageSums* sums);

const char kEnsembleSumsDoc[] =
    "ensemble_sums(plan, frames_a, frames_b, number, reach, index, base_u, base_v)\n--\n\n"
    "The sums of one stage of an ensemble over the pairs (frames_a[k], frames_b[k]) (prepared\n"
    "frames, one shape and type, uint8, uint16 or float64): pass `number` over +-reach px for the\n"
    "windows `index` (None for all), every pair deformed by the grid field (base_u, base_v) in\n"
    "later passes; with the interpreter lock released, Ctrl-C stops it. Returns a dict: 'exact'\n"
    "and one array per term (scores, block_energies, window_energy, ...): int64 (2, windows[,\n"
    "cells, cells]) of limbs low, high (value = high * 2**32 + low, low in [0, 2**32)) for exact\n"
    "sums, else float64 (windows[, cells, cells]). With `into` (such a dict of exact sums of the same\n"
    "stage) the pairs' terms are added to its arrays, which it returns.";

PyObject* ensemble_sums_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"plan", "frames_a", "frames_b", "number", "reach", "index", "base_u", "base_v",
                                  "into", nullptr};
    PyObject *plan_object, *a_object, *b_object, *index_object, *u_object, *v_object, *into_object = Py_None;
    int number, reach;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOiiOOO|O:ensemble_sums", const_cast<char**>(names),
                                     &plan_object, &a_object, &b_object, &number, &reach, &index_object, &u_object,
                                     &v_object, &into_object))
        return nullptr;
    EnsemblePlan plan;
    if (!ensemble_plan(plan_object, &plan))
        return nullptr;
    const piv::PairSettings& settings = plan.settings;
    const bool known = number >= 0 && std::size_t(number) < settings.windows.size();
    const bool reach_fits = number == 0 ? reach == settings.search || reach == piv::kWidening * settings.search
                                        : reach == piv::kLaterSearch;
    if (!known || !reach_fits) {
        PyErr_SetString(PyExc_ValueError, "number and reach must name a stage of the plan");
        return nullptr;
    }
    piv::EnsembleStage stage;
    stage.number = number;
    stage.reach = reach;
    if (!window_index(index_object, plan.grid, &stage.index))
        return nullptr;
    Owned a_list(PySequence_Fast(a_object, "frames_a must be a sequence of frames"));
    Owned b_list(PySequence_Fast(b_object, "frames_b must be a sequence of frames"));
    if (!a_list.get() || !b_list.get())
        return nullptr;
    const Py_ssize_t pairs = PySequence_Fast_GET_SIZE(a_list.get());
    if (pairs < 1 || pairs != PySequence_Fast_GET_SIZE(b_list.get())) {
        PyErr_SetString(PyExc_ValueError, "frames_a and frames_b must hold as many frames, at least one");
        return nullptr;
    }
    std::vector<piv::Plane> frames_a(pairs), frames_b(pairs);
    for (Py_ssize_t k = 0; k < pairs; ++k) {
        if (!frame_plane(PySequence_Fast_GET_ITEM(a_list.get(), k), "frames_a[k]", &frames_a[k]) ||
            !frame_plane(PySequence_Fast_GET_ITEM(b_list.get(), k), "frames_b[k]", &frames_b[k]))
            return nullptr;
        for (const piv::Plane* frame : {&frames_a[k], &frames_b[k]}) {
            if (frame->type != frames_a[0].type || frame->rows != plan.rows || frame->cols != plan.cols) {
                PyErr_Format(PyExc_ValueError, "pair %zd: frames of another shape than the plan's or another type "
                             "than pair 0's", k);
                return nullptr;
            }
        }
    }
    Owned base_u, base_v;
    if (!field_grid(u_object, "base_u", plan.grid, &base_u) || !field_grid(v_object, "base_v", plan.grid, &base_v))
        return nullptr;
    const piv::StageLayout layout = piv::stage_layout(settings, plan.grid, frames_a[0].type, stage);
    piv::StageSums sums;
    Held held;
    Owned out;
    if (into_object != Py_None) {
        // Added in place: exact sums only, whose order does not matter.
        if (!layout.exact || !PyDict_Check(into_object) ||
            PyDict_GetItemString(into_object, "exact") != Py_True) {
            PyErr_SetString(PyExc_ValueError, "into must be a dict of exact sums of this stage");
            return nullptr;
        }
        if (!stage_sums(into_object, layout, "into", &held, &sums))
            return nullptr;
        for (int term = 0; term < piv::kTerms; ++term) {
            if (!layout.present[term])
                continue;
            // The arrays themselves, not copies (stage_sums copies what is not C-contiguous and writeable).
            PyObject* given = PyDict_GetItemString(into_object, piv::kTermNames[term]);
            if (sums.low[term] != static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(given)))) {
                PyErr_Format(PyExc_ValueError, "into['%s'] must be a writeable C-contiguous int64 array",
                             piv::kTermNames[term]);
                return nullptr;
            }
        }
        Py_INCREF(into_object);
        out.reset(into_object);
    } else if (!new_stage_sums(layout, &out, &sums)) {
        return nullptr;
    }
    piv::Status status = piv::Status::done;
    const double* u = static_cast<const double*>(PyArray_DATA(base_u.array()));
    const double* v = static_cast<const double*>(PyArray_DATA(base_v.array()));
    // The frames are read in place: the sequences hold them for the whole call.
    if (!supervised([&](const std::atomic<bool>& stop) {
            return piv::ensemble_sums(frames_a.data(), frames_b.data(), int(pairs), settings, plan.grid, stage, u, v,
                                      sums, stop);
        }, &status))
        return nullptr;
    if (!raise_status(status, "ensemble_sums"))
        return nullptr;
    return out.release();
}

// A stage's sums from a dict of ensemble_sums' arrays, checked against its layout.
bool stage_sums(PyObject* object, const piv::StageLayout& layout, const char* name, Held* held,
                piv::StageSums* sums)
{
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict of ensemble_sums' arrays", name);
        return false;
    }
    for (int term = 0; term < piv::kTerms; ++term) {
        if (!layout.present[term])
            continue;
        PyObject* item = PyDict_GetItemString(object, piv::kTermNames[term]);
        npy_intp shape[4];
        const int dims = term_shape(layout, term, shape);
        PyArrayObject* array = item ? held->keep(reinterpret_cast<PyArrayObject*>(PyArray_FROMANY(
                                          item, layout.exact ? NPY_INT64 : NPY_FLOAT64, dims, dims, NPY_ARRAY_CARRAY)))
                                    : nullptr;
        bool fits = array != nullptr;
        for (int d = 0; fits && d < dims; ++d)
            fits = PyArray_DIM(array, d) == shape[d];
        if (!fits) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s['%s'] is missing or not of the stage's shape and type", name,
                         piv::kTermNames[term]);
            return false;
        }
        if (layout.exact) {
            sums->low[term] = static_cast<std::int64_t*>(PyArray_DATA(array));
            sums->high[term] = sums->low[term] + layout.length(term);
        } else {
            sums->value[term] = static_cast<double*>(PyArray_DATA(array));
        }
    }
    return true;
}

// The frames' type by its NumPy name.
bool frame_type(const char* dtype, piv::Sample* type)
{
    const char* const names[] = {"uint8", "uint16", "float64"};
    const piv::Sample types[] = {piv::Sample::u8, piv::Sample::u16, piv::Sample::f64};
    for (int k = 0; k < 3; ++k) {
        if (std::strcmp(dtype, names[k]) == 0) {
            *type = types[k];
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "dtype must be uint8, uint16 or float64, got %s", dtype);
    return false;
}

PyObject* ensemble_exact_entry(PyObject*, PyObject* args)
{
    PyObject* plan_object;
    const char* dtype;
    if (!PyArg_ParseTuple(args, "Os:ensemble_exact", &plan_object, &dtype))
        return nullptr;
    EnsemblePlan plan;
    piv::Sample type;
    if (!ensemble_plan(plan_object, &plan) || !frame_type(dtype, &type))
        return nullptr;
    return PyBool_FromLong(piv::stage_layout(plan.settings, plan.grid, type, piv::EnsembleStage()).exact);
}

const char kEnsemblePassDoc[] =
    "ensemble_pass(plan, dtype, number, whole, wide=None, wide_index=None, base_u=None, base_v=None)\n--\n\n"
    "Pass `number` of an ensemble from the sums of its stage (`whole`, from ensemble_sums over\n"
    "every pair; the frames of type `dtype`, 'uint8', 'uint16' or 'float64'): the fits of the\n"
    "summed planes, the first pass widened where it fell short, validation and replacement.\n"
    "The first pass returns {'again': index} where it wants the windows `index` searched again\n"
    "and no `wide` sums (over +-2 x search px, for exactly those windows) are given; every pass\n"
    "else returns u, v, valid, replaced (grid) and, the first, peak_ratio. Later passes take the\n"
    "field their frames were deformed by (base_u, base_v).";

PyObject* ensemble_pass_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"plan", "dtype", "number", "whole", "wide", "wide_index", "base_u", "base_v",
                                  nullptr};
    PyObject *plan_object, *whole_object, *wide_object = Py_None, *index_object = Py_None;
    PyObject *u_object = Py_None, *v_object = Py_None;
    const char* dtype;
    int number;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OsiO|OOOO:ensemble_pass", const_cast<char**>(names),
                                     &plan_object, &dtype, &number, &whole_object, &wide_object, &index_object,
                                     &u_object, &v_object))
        return nullptr;
    EnsemblePlan plan;
    if (!ensemble_plan(plan_object, &plan))
        return nullptr;
    const piv::PairSettings& settings = plan.settings;
    const piv::PairGrid& grid = plan.grid;
    piv::Sample type;
    if (!frame_type(dtype, &type))
        return nullptr;
    if (number < 0 || std::size_t(number) >= settings.windows.size()) {
        PyErr_SetString(PyExc_ValueError, "number must name a pass of the plan");
        return nullptr;
    }
    piv::EnsembleStage stage;
    stage.number = number;
    stage.reach = number == 0 ? settings.search : piv::kLaterSearch;
    Held held;
    piv::StageSums whole, wide;
    if (!stage_sums(whole_object, piv::stage_layout(settings, grid, type, stage), "whole", &held, &whole))
        return nullptr;
    piv::EnsembleStage widened;
    widened.reach = piv::kWidening * settings.search;
    const bool have_wide = number == 0 && wide_object != Py_None;
    if (have_wide && (!window_index(index_object, grid, &widened.index) ||
                      !stage_sums(wide_object, piv::stage_layout(settings, grid, type, widened), "wide", &held,
                                  &wide)))
        return nullptr;
    Owned base_u, base_v;
    if (number > 0 &&
        (!field_grid(u_object, "base_u", grid, &base_u) || !field_grid(v_object, "base_v", grid, &base_v)))
        return nullptr;
    const npy_intp ny = grid.ny(), nx = grid.nx();
    Owned u(new_grid(ny, nx, NPY_FLOAT64)), v(new_grid(ny, nx, NPY_FLOAT64)), ratio(new_grid(ny, nx, NPY_FLOAT64));
    Owned valid(new_grid(ny, nx, NPY_BOOL)), replaced(new_grid(ny, nx, NPY_BOOL));
    if (!u.get() || !v.get() || !ratio.get() || !valid.get() || !replaced.get())
        return nullptr;
    piv::EnsembleField field;
    field.u = static_cast<double*>(PyArray_DATA(u.array()));
    field.v = static_cast<double*>(PyArray_DATA(v.array()));
    field.peak_ratio = static_cast<double*>(PyArray_DATA(ratio.array()));
    field.valid = static_cast<std::uint8_t*>(PyArray_DATA(valid.array()));
    field.replaced = static_cast<std::uint8_t*>(PyArray_DATA(replaced.array()));
    const double* bu = number > 0 ? static_cast<const double*>(PyArray_DATA(base_u.array())) : nullptr;
    const double* bv = number > 0 ? static_cast<const double*>(PyArray_DATA(base_v.array())) : nullptr;
    std::vector<int> again;
    piv::Status status = piv::Status::done;
    if (!supervised([&](const std::atomic<bool>& stop) {
            return piv::ensemble_pass(number, settings, grid, type, whole, have_wide ? &wide : nullptr,
                                      widened.index, bu, bv, again, field, stop);
        }, &status))
        return nullptr;
    if (!raise_status(status, "ensemble_pass"))
        return nullptr;
    if (!again.empty()) {
        npy_intp count = npy_intp(again.size());
        Owned windows(PyArray_SimpleNew(1, &count, NPY_INTP));
        if (!windows.get())
            return nullptr;
        std::copy(again.begin(), again.end(), static_cast<npy_intp*>(PyArray_DATA(windows.array())));
        return Py_BuildValue("{sO}", "again", windows.get());
    }
    if (number > 0) {
        Py_INCREF(Py_None);
        ratio.reset(Py_None);
    }
    return Py_BuildValue("{sOsOsOsOsO}", "u", u.get(), "v", v.get(), "valid", valid.get(), "replaced",
                         replaced.get(), "peak_ratio", ratio.get());
}

PyMethodDef methods[] = {
    {"bspline_coefficients", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bspline_coefficients)),
     METH_VARARGS | METH_KEYWORDS, kCoefficientsDoc},
    {"bspline_sample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bspline_sample)),
     METH_VARARGS | METH_KEYWORDS, kSampleDoc},
    {"analyze_pair", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(analyze_pair)),
     METH_VARARGS | METH_KEYWORDS, kAnalyzeDoc},
    {"last_profile", last_profile, METH_NOARGS,
     "last_profile()\n--\n\nThe split of this thread's last analyze_pair, in seconds: thread-seconds in the\n"
     "kernels ('kernels'), in the rest of the window work ('windows') and in the resampling\n"
     "('resampling'); wall seconds of the prefilter, the grid steps, the padding and the whole\n"
     "('prefilter', 'grid', 'padding', 'wall'). Zeros before the first."},
    {"_correlation_statistics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(statistics_entry)),
     METH_VARARGS | METH_KEYWORDS, kStatisticsDoc},
    {"_fit_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fit_error_entry)),
     METH_VARARGS | METH_KEYWORDS, kFitErrorDoc},
    {"_resampling_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(resampling_error_entry)),
     METH_VARARGS | METH_KEYWORDS, kResamplingErrorDoc},
    {"has_avx2", has_avx2, METH_NOARGS, "has_avx2()\n--\n\nTrue where bspline_sample takes its AVX2 path."},
    // Grid operations and the carried predictor.
    {"_median_outliers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(median_outliers_entry)),
     METH_VARARGS | METH_KEYWORDS, "_median_outliers(u, v, usable, threshold=2.0, epsilon=0.1) -> bool grid"},
    {"_fill", fill_entry, METH_VARARGS, "_fill(values, known) -> values filled ring by ring from the known ones"},
    {"_smooth3x3", smooth3x3_entry, METH_VARARGS, "_smooth3x3(values) -> the 3x3 mean over the points that exist"},
    {"_carry", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(carry_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "_carry(row_centres, col_centres, box, grid_u, grid_v, factor=0.5, bands=1) -> (shift_cols, shift_rows)"},
    {"_frame_sample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(frame_sample_entry)),
     METH_VARARGS | METH_KEYWORDS, kFrameSampleDoc},
    // Ensemble correlation.
    {"ensemble_sums", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ensemble_sums_entry)),
     METH_VARARGS | METH_KEYWORDS, kEnsembleSumsDoc},
    {"ensemble_pass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ensemble_pass_entry)),
     METH_VARARGS | METH_KEYWORDS, kEnsemblePassDoc},
    {"ensemble_exact", ensemble_exact_entry, METH_VARARGS,
     "ensemble_exact(plan, dtype)\n--\n\nTrue where ensemble_sums sums the plan's terms of frames of type `dtype`\n"
     "exactly (int64 limbs), so that their order does not matter."},
    {nullptr, nullptr, 0, nullptr},
};

const char kModuleDoc[] =
    "pivkit's native engine: the passes of one pair, the grid steps and the frame resampling.";

PyModuleDef engine_module = {PyModuleDef_HEAD_INIT, "pivkit._engine", kModuleDoc, -1,
                             methods, nullptr, nullptr, nullptr, nullptr};

// A tuple of the names, or null with an exception set.
template <std::size_t N>
PyObject* name_tuple(const char* const (&names)[N])
{
    PyObject* tuple = PyTuple_New(Py_ssize_t(N));
    for (std::size_t k = 0; tuple && k < N; ++k) {
        PyObject* name = PyUnicode_FromString(names[k]);
        if (!name) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(k), name);
    }
    return tuple;
}

// The engine's constants and code tables as module attributes: the one home that
// pivkit's Python reads them from.
bool add_constants(PyObject* module)
{
    const std::pair<const char*, long> integers[] = {
        {"LATER_SEARCH", piv::kLaterSearch}, {"WIDENING", piv::kWidening}, {"PEAK_EXCLUSION", piv::kPeakExclusion}};
    for (const auto& item : integers)
        if (PyModule_AddIntConstant(module, item.first, item.second) < 0)
            return false;
    const std::pair<const char*, double> reals[] = {{"PEAK_RATIO_THRESHOLD", piv::kPeakRatioThreshold},
                                                   {"MEDIAN_THRESHOLD", piv::kMedianThreshold},
                                                   {"MEDIAN_EPSILON", piv::kMedianEpsilon}};
    for (const auto& item : reals) {
        PyObject* value = PyFloat_FromDouble(item.second);
        if (!value || PyModule_AddObject(module, item.first, value) < 0) {
            Py_XDECREF(value);
            return false;
        }
    }
    const std::pair<const char*, PyObject*> tables[] = {{"METHODS", name_tuple(kMethodNames)},
                                                        {"SUBPIXEL", name_tuple(kFitNames)},
                                                        {"INTERPOLATIONS", name_tuple(kInterpolationNames)}};
    bool added = true;
    for (const auto& item : tables) {
        if (added && item.second && PyModule_AddObject(module, item.first, item.second) == 0)
            continue;
        added = false;
        Py_XDECREF(item.second);
    }
    return added;
}

}  // namespace

PyMODINIT_FUNC PyInit__engine(void)
{
    import_array();
    InitKernels();  // this module's own copy of the kernel tables
    find_main_thread();
    PyObject* module = PyModule_Create(&engine_module);
    if (module && !add_constants(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
