// Private entries for tests and benchmarks: the grid steps, the carried predictor and the
// resampler on a frame itself.
#include "glue.h"

#include <cmath>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "grid.h"

namespace glue {

namespace {

// A new C-contiguous copy (or the array itself) of `object` as `type`, 2-D and non-empty.
PyArrayObject* grid_array(PyObject* object, int type, const char* name)
{
    PyObject* array = PyArray_FROMANY(object, type, 0, 0, NPY_ARRAY_CARRAY);
    if (!array)
        return nullptr;
    auto* grid = reinterpret_cast<PyArrayObject*>(array);
    if (PyArray_NDIM(grid) != 2 || PyArray_DIM(grid, 0) < 1 || PyArray_DIM(grid, 1) < 1 ||
        PyArray_DIM(grid, 0) > (1 << 20) || PyArray_DIM(grid, 1) > (1 << 20)) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty 2-D array of at most 2**20 per side", name);
        Py_DECREF(array);
        return nullptr;
    }
    return grid;
}

bool same_shape(PyArrayObject* a, PyArrayObject* b, const char* names)
{
    if (PyArray_DIM(a, 0) == PyArray_DIM(b, 0) && PyArray_DIM(a, 1) == PyArray_DIM(b, 1))
        return true;
    PyErr_Format(PyExc_ValueError, "%s must have one shape", names);
    return false;
}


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

}  // namespace

PyObject* median_outliers_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"u", "v", "usable", "threshold", "epsilon", "size", "fit_threshold", nullptr};
    PyObject *u_object, *v_object, *usable_object;
    double threshold = piv::kMedianThreshold, epsilon = piv::kMedianEpsilon, fit_threshold = 0.0;
    int size = 3;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOO|ddid:_median_outliers", const_cast<char**>(names),
                                     &u_object, &v_object, &usable_object, &threshold, &epsilon, &size,
                                     &fit_threshold))
        return nullptr;
    if (size != 3 && size != 5 && size != piv::kMedianBoth) {
        PyErr_SetString(PyExc_ValueError, "_median_outliers: size must be 3, 5 or 35 (both)");
        return nullptr;
    }
    Held held;
    PyArrayObject* u = held.keep(grid_array(u_object, NPY_FLOAT64, "u"));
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
                             threshold, epsilon, data_of<std::uint8_t>(reinterpret_cast<PyArrayObject*>(result)),
                             size, fit_threshold);
    } catch (const std::bad_alloc&) {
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

PyObject* fit_replaced_entry(PyObject*, PyObject* args)
{
    PyObject *values_object, *known_object, *replace_object;
    if (!PyArg_ParseTuple(args, "OOO:_fit_replaced", &values_object, &known_object, &replace_object))
        return nullptr;
    Held held;
    PyArrayObject* values = held.keep(grid_array(values_object, NPY_FLOAT64, "values"));
    PyArrayObject* known = values ? held.keep(grid_array(known_object, NPY_BOOL, "known")) : nullptr;
    PyArrayObject* replace = known ? held.keep(grid_array(replace_object, NPY_BOOL, "replace")) : nullptr;
    if (!replace || !same_shape(values, known, "values, known and replace") ||
        !same_shape(values, replace, "values, known and replace"))
        return nullptr;
    const int ny = static_cast<int>(PyArray_DIM(values, 0)), nx = static_cast<int>(PyArray_DIM(values, 1));
    const std::uint8_t* known_flags = data_of<std::uint8_t>(known);
    const std::uint8_t* replace_flags = data_of<std::uint8_t>(replace);
    for (npy_intp i = 0; i < npy_intp(ny) * nx; ++i) {
        if (known_flags[i] && replace_flags[i]) {
            PyErr_SetString(PyExc_ValueError, "_fit_replaced: a point both known and to replace");
            return nullptr;
        }
    }
    PyObject* result = PyArray_NewCopy(values, NPY_CORDER);
    if (!result)
        return nullptr;
    piv::fit_replaced(data_of<double>(reinterpret_cast<PyArrayObject*>(result)), known_flags, replace_flags, ny, nx);
    return result;
}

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

namespace {

// Window centres: 1-D float64, finite, strictly increasing.
PyArrayObject* centres_array(PyObject* object, const char* name)
{
    PyObject* array = PyArray_FROMANY(object, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY);
    if (!array)
        return nullptr;
    auto* centres = reinterpret_cast<PyArrayObject*>(array);
    const npy_intp n = PyArray_NDIM(centres) == 1 ? PyArray_DIM(centres, 0) : 0;
    bool increasing = n >= 1 && n <= (1 << 20);
    const double* at = data_of<double>(centres);
    for (npy_intp i = 0; increasing && i < n; ++i)
        increasing = std::isfinite(at[i]) && (i == 0 || at[i - 1] < at[i]);
    if (!increasing) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty 1-D array of finite, strictly increasing values", name);
        Py_DECREF(array);
        return nullptr;
    }
    return centres;
}

}  // namespace

PyObject* carry_entry(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"row_centres", "col_centres", "box", "grid_u", "grid_v", "factor", "bands", nullptr};
    PyObject *rows_object, *cols_object, *u_object, *v_object;
    Py_ssize_t top, bottom, left, right;
    double factor = 0.5;
    int bands = 1;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OO((nn)(nn))OO|di:_carry", const_cast<char**>(names),
                                     &rows_object, &cols_object, &top, &bottom, &left, &right, &u_object, &v_object,
                                     &factor, &bands))
        return nullptr;
    if (bands < 1 || bands > 4096) {
        PyErr_Format(PyExc_ValueError, "bands must be 1 .. 4096, got %d", bands);
        return nullptr;
    }
    const Py_ssize_t limit = Py_ssize_t(1) << 30;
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
        auto band = [&](std::ptrdiff_t b) {
            const std::ptrdiff_t start = rows * b / bands, stop = rows * (b + 1) / bands;
            carrier.fill_rows(start, stop, shift_cols + start * width, shift_rows + start * width, width);
        };
        std::vector<std::thread> helpers;
        helpers.reserve(static_cast<std::size_t>(bands));    // no reallocation once threads run
        int inline_from = bands;
        for (int b = 1; b < bands; ++b) {
            try {
                helpers.emplace_back(band, b);
            } catch (const std::system_error&) {
                inline_from = b;     // no more threads to be had: the rest here
                break;
            }
        }
        band(0);
        for (int b = inline_from; b < bands; ++b)
            band(b);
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
    return Py_BuildValue("NN", cols_result, rows_result);
}

const char kFrameSampleDoc[] =
    "_frame_sample(frame, shift_cols, shift_rows, out, kernel='cubic', origin=(0, 0), scale=1.0, clip=None,\n"
    "              threads=1, vector=True)\n"
    "--\n\n"
    "bspline_sample's sampling with `frame` itself (2-D uint8, uint16, float32 or float64, any strides)\n"
    "interpolated by kernel 'cubic' (cubic convolution, a = -0.75) or 'lanczos4' at the exact positions,\n"
    "the frame mirrored about its edge pixels.";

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
    if (threads_object && !ThreadsArgument(threads_object, kMaxThreads, &threads))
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
    job.degree = 0;
    job.coefficients = nullptr;
    job.rows = job.cols = 0;
    job.kernel = kernel;
    job.frame = {PyArray_DATA(frame), frame_type, PyArray_DIM(frame, 0), PyArray_DIM(frame, 1),
                 PyArray_STRIDE(frame, 0), PyArray_STRIDE(frame, 1)};
    return run_sampling(job, threads, vector, "_frame_sample");
}


}  // namespace glue
