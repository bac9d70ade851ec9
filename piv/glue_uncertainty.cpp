// The per-vector uncertainty's terms (pivkit.uncertainty) as private entries.
#include "glue.h"

#include <cstring>
#include <initializer_list>

#include "registry.h"
#include "uncertainty.h"

namespace glue {
namespace {

// Corner limits: far inside what a corner plus a window and its reach can add up to.
constexpr long long kCornerLimit = 1LL << 30;

// A C-contiguous 1-D copy of `object` as `type`, of `count` values (any count where
// count < 0, which it then takes).
bool vector_of(PyObject* object, int type, const char* name, npy_intp* count, ZReference* holder)
{
    holder->Reset(PyArray_FromAny(object, PyArray_DescrFromType(type), 1, 1,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    if (!holder->Get())
        return false;
    const npy_intp found = PyArray_DIM(holder->Array(), 0);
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
bool corner_lists(PyObject* rows_object, PyObject* cols_object, npy_intp* count, ZReference* rows, ZReference* cols)
{
    *count = -1;
    if (!vector_of(rows_object, NPY_INT64, "rows", count, rows) || !vector_of(cols_object, NPY_INT64, "cols", count, cols))
        return false;
    for (const ZReference* corners : {rows, cols}) {
        const auto* values = static_cast<const std::int64_t*>(PyArray_DATA(corners->Array()));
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
    return ThreadsArgument(threads, kMaxThreads, &options->threads);
}

// copy: None for the registry's choice of the per-window code, or the name of one of its
// entries: 'sse2', 'avx2', 'avx512' where this processor runs it (the tests compare them).
bool window_copy(const char* name, piv::UncertaintySettings* options)
{
    if (!name)
        return true;
    const WindowTermsTable& table = Kernels().uncertainty;
    for (int index = 0; index < table.Count(); ++index) {
        if (std::strcmp(name, table.entries[std::size_t(index)].name) == 0) {
            options->copy = index;
            return true;
        }
    }
    // The copies built; the registry holds those the processor runs.
    for (const char* built : {"sse2", "avx2", "avx512"}) {
        if (std::strcmp(name, built) == 0) {
            PyErr_Format(PyExc_ValueError, "this processor does not run the %s copy", name);
            return false;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown copy %s", name);
    return false;
}

piv::WindowFrame window_frame(const piv::Plane& plane)
{
    piv::WindowFrame frame;
    frame.plane = plane;
    return frame;
}

double* data_of_vector(const ZReference& vector)
{
    return static_cast<double*>(PyArray_DATA(vector.Array()));
}

PyObject* new_vector(npy_intp count)
{
    return PyArray_SimpleNew(1, &count, NPY_FLOAT64);
}

// Runs one term's work with the interpreter lock released; (x, y) or NULL with the error set.
PyObject* run_term(const EngineWork& work, ZReference& x, ZReference& y,
                   const char* caller)
{
    piv::Status status = piv::Status::done;
    if (!supervised(work, &status, caller))
        return nullptr;
    switch (status) {
    case piv::Status::done: return PyTuple_Pack(2, x.Get(), y.Get());
    case piv::Status::out_of_memory: return PyErr_NoMemory();
    case piv::Status::no_threads:
        PyErr_Format(PyExc_RuntimeError, "%s: no worker thread could be started", caller);
        return nullptr;
    default:
        PyErr_Format(PyExc_RuntimeError, "%s stopped", caller);
        return nullptr;
    }
}

}  // namespace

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
    ZReference rows, cols, dy, dx;
    if (!corner_lists(rows_object, cols_object, &count, &rows, &cols) ||
        !vector_of(dy_object, NPY_FLOAT64, "dy", &count, &dy) || !vector_of(dx_object, NPY_FLOAT64, "dx", &count, &dx))
        return nullptr;
    ZReference x(new_vector(count)), y(new_vector(count));
    if (!x.Get() || !y.Get())
        return nullptr;
    const piv::WindowList windows{std::size_t(count), static_cast<const std::int64_t*>(PyArray_DATA(rows.Array())),
                                  static_cast<const std::int64_t*>(PyArray_DATA(cols.Array()))};
    return run_term([&](const std::atomic<bool>& stop) {
        return piv::correlation_statistics(window_frame(plane_a), window_frame(plane_b), windows,
                                           static_cast<const double*>(PyArray_DATA(dy.Array())),
                                           static_cast<const double*>(PyArray_DATA(dx.Array())), options,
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
    ZReference rows, cols, dy, dx;
    if (!corner_lists(rows_object, cols_object, &count, &rows, &cols) ||
        !vector_of(dy_object, NPY_FLOAT64, "dy", &count, &dy) || !vector_of(dx_object, NPY_FLOAT64, "dx", &count, &dx))
        return nullptr;
    ZReference x(new_vector(count)), y(new_vector(count));
    if (!x.Get() || !y.Get())
        return nullptr;
    const piv::WindowList windows{std::size_t(count), static_cast<const std::int64_t*>(PyArray_DATA(rows.Array())),
                                  static_cast<const std::int64_t*>(PyArray_DATA(cols.Array()))};
    return run_term([&](const std::atomic<bool>& stop) {
        return piv::fit_error(window_frame(plane_a), windows, static_cast<const double*>(PyArray_DATA(dy.Array())),
                              static_cast<const double*>(PyArray_DATA(dx.Array())), options, data_of_vector(x),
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
    ZReference rows, cols, half_u, half_v;
    if (!corner_lists(rows_object, cols_object, &count, &rows, &cols) ||
        !vector_of(u_object, NPY_FLOAT64, "half_u", &count, &half_u) ||
        !vector_of(v_object, NPY_FLOAT64, "half_v", &count, &half_v))
        return nullptr;
    ZReference x(new_vector(count)), y(new_vector(count));
    if (!x.Get() || !y.Get())
        return nullptr;
    const piv::WindowList windows{std::size_t(count), static_cast<const std::int64_t*>(PyArray_DATA(rows.Array())),
                                  static_cast<const std::int64_t*>(PyArray_DATA(cols.Array()))};
    return run_term([&](const std::atomic<bool>& stop) {
        return piv::resampling_error(window_frame(plane_a), window_frame(plane_b), windows,
                                     static_cast<const double*>(PyArray_DATA(half_u.Array())),
                                     static_cast<const double*>(PyArray_DATA(half_v.Array())), options,
                                     data_of_vector(x), data_of_vector(y), stop);
    }, x, y, "_resampling_error");
}


}  // namespace glue
