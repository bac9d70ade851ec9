// The argument checks more than one entry of pivkit._engine makes (glue.h).
#include "glue.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "grid.h"

namespace glue {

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

bool int_list(PyObject* object, const char* name, std::vector<long long>* values)
{
    ZReference sequence(PySequence_Fast(object, ""));
    if (!sequence.Get()) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", name);
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.Get());
    values->clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
        const long long value = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(sequence.Get(), i));
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", name);
            return false;
        }
        values->push_back(value);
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
    sample_type(type, &plane->type);
    plane->data = PyArray_DATA(array);
    plane->rows = PyArray_DIM(array, 0);
    plane->cols = PyArray_DIM(array, 1);
    plane->row_stride = PyArray_STRIDE(array, 0);
    plane->col_stride = PyArray_STRIDE(array, 1);
    return true;
}

// A C-contiguous bool copy of a flag grid of the given shape.
bool flag_grid(PyObject* object, const char* name, npy_intp ny, npy_intp nx, ZReference* holder)
{
    holder->Reset(PyArray_FromAny(object, PyArray_DescrFromType(NPY_BOOL), 2, 2,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY, nullptr));
    if (!holder->Get())
        return false;
    if (PyArray_DIM(holder->Array(), 0) != ny || PyArray_DIM(holder->Array(), 1) != nx) {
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
    if (grid.box_top < 0 || grid.box_left < 0 || grid.box_bottom > padded_rows || grid.box_right > padded_cols ||
        (settings.windows.size() > 1 && (grid.box_bottom <= grid.box_top || grid.box_right <= grid.box_left))) {
        PyErr_SetString(PyExc_ValueError, "box must lie inside the padded frames");
        return false;
    }
    const long long last = settings.windows.back();
    for (std::size_t number = 0; number < settings.windows.size(); ++number) {
        const long long size = settings.windows[number];
        const long long shift = (last - size) >= 0 ? (last - size) / 2 : -((size - last + 1) / 2);
        const long long reach = number == 0 ? piv::kWidening * settings.search : piv::kLaterSearch;
        const long long low_r = number == 0 ? 0 : grid.box_top, high_r = number == 0 ? padded_rows : grid.box_bottom;
        const long long low_c = number == 0 ? 0 : grid.box_left, high_c = number == 0 ? padded_cols : grid.box_right;
        for (int axis = 0; axis < 2; ++axis) {
            const std::vector<std::int64_t>& starts = axis == 0 ? grid.row0 : grid.col0;
            const long long low = axis == 0 ? low_r : low_c, high = axis == 0 ? high_r : high_c;
            for (std::int64_t start : starts) {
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

PyObject* new_grid(npy_intp ny, npy_intp nx, int type)
{
    npy_intp dims[2] = {ny, nx};
    return PyArray_SimpleNew(2, dims, type);
}

bool validation_choices(PyObject* object, piv::Validation* chosen)
{
    if (!object || object == Py_None)
        return true;
    int size, smooth, fill_holes, fit_replacement;
    double numbers[9];
    if (!PyTuple_Check(object) ||
        !PyArg_ParseTuple(object, "idddddddddppp:validation", &size, &numbers[0], &numbers[1], &numbers[2],
                          &numbers[3], &numbers[4], &numbers[5], &numbers[6], &numbers[7], &numbers[8], &smooth,
                          &fill_holes, &fit_replacement)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "validation must be a tuple");
        return false;
    }
    const auto [threshold, epsilon, fit_threshold, peak_ratio, u_min, u_max, v_min, v_max, max_speed] = numbers;
    const char* bad = nullptr;
    if (size != 3 && size != 5 && size != piv::kMedianBoth)
        bad = "validation: the median test's neighbourhood must be 3, 5 or 35 (both)";
    else if (!(threshold > 0.0 && std::isfinite(threshold)))
        bad = "validation: the median threshold must be finite and above 0";
    else if (!(epsilon >= 0.0 && std::isfinite(epsilon)))
        bad = "validation: epsilon must be finite and at least 0";
    else if (!(fit_threshold >= 0.0 && std::isfinite(fit_threshold)))
        bad = "validation: the fit threshold must be finite and at least 0";
    else if (!(peak_ratio >= 0.0 && std::isfinite(peak_ratio)))
        bad = "validation: the peak-ratio threshold must be finite and at least 0";
    else if (!(u_min <= u_max) || !(v_min <= v_max) || !(max_speed > 0.0))
        bad = "validation: limits must be min <= max and the speed limit above 0 (no NaN)";
    if (bad) {
        PyErr_SetString(PyExc_ValueError, bad);
        return false;
    }
    *chosen = piv::Validation{size, threshold, epsilon, fit_threshold, peak_ratio, u_min, u_max, v_min,
                              v_max, max_speed, smooth != 0, fill_holes != 0, fit_replacement != 0};
    return true;
}

bool pair_plan(const PairChoices& choices, std::ptrdiff_t rows, std::ptrdiff_t cols, const char* passes_error,
               PairPlan* plan)
{
    piv::PairSettings& settings = plan->settings;
    std::vector<long long> values;
    if (!int_list(choices.windows, "windows", &values))
        return false;
    if (rows < 1 || cols < 1 || values.empty() || values.size() > 64) {
        PyErr_SetString(PyExc_ValueError, passes_error);
        return false;
    }
    for (long long w : values) {
        if (w < 2 || w > std::min(rows, cols)) {
            PyErr_Format(PyExc_ValueError, "window of %lld px does not fit the frames", w);
            return false;
        }
        settings.windows.push_back(int(w));
    }
    if (choices.search < 1 || choices.search > 4096) {
        PyErr_Format(PyExc_ValueError, "search must be 1 .. 4096, got %d", choices.search);
        return false;
    }
    settings.search = choices.search;
    if (!valid_code(choices.method, kMethodNames, "method") || !valid_code(choices.subpixel, kFitNames, "subpixel") ||
        !valid_code(choices.interpolation, kInterpolationNames, "interpolation"))
        return false;
    settings.sad = choices.method == 1;
    settings.fit = static_cast<piv::Fit>(choices.subpixel);
    settings.interpolation = kInterpolations[choices.interpolation];
    settings.validate = choices.validate != 0;
    if (!validation_choices(choices.validation, &settings.validation))
        return false;
    if (!ThreadsArgument(choices.threads, kMaxThreads, &settings.threads))
        return false;

    piv::PairGrid& grid = plan->grid;
    std::vector<long long> row0, col0, box;
    if (!int_list(choices.row0, "row0", &row0) || !int_list(choices.col0, "col0", &col0) ||
        !int_list(choices.box, "box", &box))
        return false;
    if (row0.empty() || col0.empty() || box.size() != 4 || choices.pad < 0 || choices.pad > (1 << 20)) {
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
    grid.pad = choices.pad;
    grid.box_top = box[0];
    grid.box_bottom = box[1];
    grid.box_left = box[2];
    grid.box_right = box[3];
    if (!geometry_fits(settings, grid, rows, cols))
        return false;
    const npy_intp ny = npy_intp(row0.size()), nx = npy_intp(col0.size());
    if (!flag_grid(choices.masked, "masked", ny, nx, &plan->masked) ||
        !flag_grid(choices.inactive, "inactive", ny, nx, &plan->inactive))
        return false;
    grid.masked = static_cast<const std::uint8_t*>(PyArray_DATA(plan->masked.Array()));
    grid.inactive = static_cast<const std::uint8_t*>(PyArray_DATA(plan->inactive.Array()));
    return true;
}

}  // namespace glue
