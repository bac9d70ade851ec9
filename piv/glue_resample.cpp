// The resampler's entries: the B-spline coefficients of a frame and the sampling of their spline.
#include "glue.h"

#include <cmath>
#include <initializer_list>

namespace glue {

namespace {

bool valid_degree(int degree)
{
    if (degree != 3 && degree != 5) {
        PyErr_Format(PyExc_ValueError, "degree must be 3 or 5, got %d", degree);
        return false;
    }
    return true;
}

}  // namespace

const char kCoefficientsDoc[] =
    "bspline_coefficients(frame, degree=3, threads=1)\n--\n\n"
    "The B-spline coefficients (degree 3, cubic, or 5, quintic) of `frame` (2-D uint8, uint16, float32 or\n"
    "float64, any strides) as a new float32 array of its shape: the recursive\n"
    "prefilter along both axes, the frame mirrored about its edge pixels. The\n"
    "spline sampled by bspline_sample passes through every pixel.";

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
    if (threads_object && !ThreadsArgument(threads_object, kMaxThreads, &threads))
        return nullptr;
    if (!PyArray_Check(frame_object)) {
        PyErr_SetString(PyExc_TypeError, "frame must be a NumPy array");
        return nullptr;
    }
    auto* frame = reinterpret_cast<PyArrayObject*>(frame_object);
    piv::Sample type;
    if (!sample_type(PyArray_TYPE(frame), &type) || !PyArray_ISNBO(PyArray_DESCR(frame)->byteorder)) {
        PyErr_Format(PyExc_TypeError, "frame must be uint8, uint16, float32 or float64 in native byte order, got %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(frame)));
        return nullptr;
    }
    if (PyArray_NDIM(frame) != 2 || PyArray_DIM(frame, 0) < 1 || PyArray_DIM(frame, 1) < 1) {
        PyErr_SetString(PyExc_ValueError, "frame must be a non-empty 2-D array");
        return nullptr;
    }
    if (!PyArray_ISALIGNED(frame)) {
        PyErr_SetString(PyExc_ValueError, "frame must be aligned");
        return nullptr;
    }
    npy_intp shape[2] = {PyArray_DIM(frame, 0), PyArray_DIM(frame, 1)};
    PyObject* result = PyArray_SimpleNew(2, shape, NPY_FLOAT32);
    if (!result)
        return nullptr;
    const piv::Plane plane = {PyArray_DATA(frame), type, shape[0], shape[1], PyArray_STRIDE(frame, 0),
                              PyArray_STRIDE(frame, 1)};
    float* coefficients = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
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

namespace {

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

bool rows_contiguous(PyArrayObject* array, const char* name)
{
    if (PyArray_NDIM(array) != 2 || !PyArray_ISALIGNED(array) ||
        (PyArray_DIM(array, 1) > 1 && PyArray_STRIDE(array, 1) != PyArray_ITEMSIZE(array)) ||
        PyArray_STRIDE(array, 0) % PyArray_ITEMSIZE(array) != 0) {
        PyErr_Format(PyExc_ValueError, "%s must be an aligned 2-D array with contiguous rows", name);
        return false;
    }
    return true;
}

}  // namespace

// What every sampler checks and fills alike: the shift planes, out, scale and
// clip, into `job` (the caller sets what is sampled: `source`, named in the
// overlap message as `source_name`).
bool sampling_target(PyObject* cols_object, PyObject* rows_object, PyObject* out_object, PyArrayObject* source,
                     const char* source_name, double scale, PyObject* clip_object, Py_ssize_t top, Py_ssize_t left,
                     piv::SampleJob& job)
{
    PyArrayObject *shift_cols, *shift_rows;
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
    if (ArraysShareBytes(out, source) || ArraysShareBytes(out, shift_cols) || ArraysShareBytes(out, shift_rows)) {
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
        if (!PyArg_ParseTuple(clip_object, "dd;clip must be None or (low, high)", &low, &high))
            return false;
        if (out_type != piv::Sample::f32 && out_type != piv::Sample::f64) {
            PyErr_SetString(PyExc_ValueError, "clip applies to float32 and float64 out only");
            return false;
        }
        if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high)) {
            PyErr_Format(PyExc_ValueError, "clip must be finite with low <= high, got (%R, %R)",
                         PyTuple_GET_ITEM(clip_object, 0), PyTuple_GET_ITEM(clip_object, 1));
            return false;
        }
        clip = true;
    }
    job.shift_cols = static_cast<const float*>(PyArray_DATA(shift_cols));
    job.shift_rows = static_cast<const float*>(PyArray_DATA(shift_rows));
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
    bool within;
    Py_BEGIN_ALLOW_THREADS
    within = piv::sample(job, threads, vector != 0);
    Py_END_ALLOW_THREADS
    if (!within) {
        PyErr_Format(PyExc_ValueError,
                     "%s: origin and scaled shifts must be finite and within +-2**20 px "
                     "(shift_cols or shift_rows holds NaN, infinity or a larger shift)", caller);
        return nullptr;
    }
    Py_RETURN_NONE;
}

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
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOO|(nn)dOiOp:bspline_sample", const_cast<char**>(names),
                                     &coefficients_object, &cols_object, &rows_object, &out_object, &top, &left,
                                     &scale, &clip_object, &degree, &threads_object, &vector))
        return nullptr;
    if (!valid_degree(degree))
        return nullptr;
    int threads = 1;
    if (threads_object && !ThreadsArgument(threads_object, kMaxThreads, &threads))
        return nullptr;
    PyArrayObject* coefficients;
    if (!float32_rows(coefficients_object, "coefficients", &coefficients))
        return nullptr;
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


}  // namespace glue
