// Ensemble correlation: the sums of a stage over some pairs, and a pass from its sums.
#include "glue.h"

#include <algorithm>
#include <cstring>

#include "ensemble.h"

namespace glue {

namespace {

// The settings and grid of an ensemble, as one tuple (pivkit._ensemble.Plan.native):
// (rows, cols, windows, search, method, subpixel, validate, interpolation, threads,
//  row0, col0, pad, box, masked, inactive[, solid[, validation]]), the choices as analyze_pair's codes.
struct EnsemblePlan : PairPlan {
    std::ptrdiff_t rows = 0, cols = 0;
    ZReference solid;   // the solid pixels (rows x cols), where the plan gives them
};

bool ensemble_plan(PyObject* object, EnsemblePlan* plan)
{
    Py_ssize_t rows, cols;
    PairChoices choices;
    PyObject* solid = Py_None;
    if (!PyTuple_Check(object) ||
        !PyArg_ParseTuple(object, "nnOiiipiOOOnOOO|OO:plan", &rows, &cols, &choices.windows, &choices.search,
                          &choices.method, &choices.subpixel, &choices.validate, &choices.interpolation,
                          &choices.threads, &choices.row0, &choices.col0, &choices.pad, &choices.box,
                          &choices.masked, &choices.inactive, &solid, &choices.validation)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "plan must be a tuple");
        return false;
    }
    if (!pair_plan(choices, rows, cols, "plan: frames of at least 1 x 1 px and 1 to 64 passes", plan))
        return false;
    plan->rows = rows;
    plan->cols = cols;
    if (solid != Py_None) {
        if (!flag_grid(solid, "solid", rows, cols, &plan->solid))
            return false;
        plan->grid.solid = static_cast<const std::uint8_t*>(PyArray_DATA(plan->solid.Array()));
        plan->grid.solid_rows = rows;
        plan->grid.solid_cols = cols;
    }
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
bool field_grid(PyObject* object, const char* name, const piv::PairGrid& grid, ZReference* holder)
{
    holder->Reset(PyArray_FROMANY(object, NPY_FLOAT64, 2, 2, NPY_ARRAY_CARRAY));
    if (!holder->Get())
        return false;
    if (PyArray_DIM(holder->Array(), 0) != grid.ny() || PyArray_DIM(holder->Array(), 1) != grid.nx()) {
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
bool new_stage_sums(const piv::StageLayout& layout, ZReference* out, piv::StageSums* sums)
{
    out->Reset(PyDict_New());
    if (!out->Get() || PyDict_SetItemString(out->Get(), "exact", layout.exact ? Py_True : Py_False) < 0)
        return false;
    for (int term = 0; term < piv::kTerms; ++term) {
        if (!layout.present[term])
            continue;
        npy_intp shape[4];
        const int dims = term_shape(layout, term, shape);
        ZReference array(PyArray_ZEROS(dims, shape, layout.exact ? NPY_INT64 : NPY_FLOAT64, 0));
        if (!array.Get() || PyDict_SetItemString(out->Get(), piv::kTermNames[term], array.Get()) < 0)
            return false;
        if (layout.exact) {
            sums->low[term] = static_cast<std::int64_t*>(PyArray_DATA(array.Array()));
            sums->high[term] = sums->low[term] + layout.length(term);
        } else {
            sums->value[term] = static_cast<double*>(PyArray_DATA(array.Array()));
        }
    }
    return true;
}

bool stage_sums(PyObject* object, const piv::StageLayout& layout, const char* name, Held* held,
                piv::StageSums* sums);

}  // namespace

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
    ZReference a_list(PySequence_Fast(a_object, "frames_a must be a sequence of frames"));
    ZReference b_list(PySequence_Fast(b_object, "frames_b must be a sequence of frames"));
    if (!a_list.Get() || !b_list.Get())
        return nullptr;
    const Py_ssize_t pairs = PySequence_Fast_GET_SIZE(a_list.Get());
    if (pairs < 1 || pairs != PySequence_Fast_GET_SIZE(b_list.Get())) {
        PyErr_SetString(PyExc_ValueError, "frames_a and frames_b must hold as many frames, at least one");
        return nullptr;
    }
    std::vector<piv::Plane> frames_a(pairs), frames_b(pairs);
    for (Py_ssize_t k = 0; k < pairs; ++k) {
        if (!frame_plane(PySequence_Fast_GET_ITEM(a_list.Get(), k), "frames_a[k]", &frames_a[k]) ||
            !frame_plane(PySequence_Fast_GET_ITEM(b_list.Get(), k), "frames_b[k]", &frames_b[k]))
            return nullptr;
        for (const piv::Plane* frame : {&frames_a[k], &frames_b[k]}) {
            if (frame->type != frames_a[0].type || frame->rows != plan.rows || frame->cols != plan.cols) {
                PyErr_Format(PyExc_ValueError, "pair %zd: frames of another shape than the plan's or another type "
                             "than pair 0's", k);
                return nullptr;
            }
        }
    }
    ZReference base_u, base_v;
    if (!field_grid(u_object, "base_u", plan.grid, &base_u) || !field_grid(v_object, "base_v", plan.grid, &base_v))
        return nullptr;
    const piv::StageLayout layout = piv::stage_layout(settings, plan.grid, frames_a[0].type, stage);
    piv::StageSums sums;
    Held held;
    ZReference out;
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
        out.Reset(into_object);
    } else if (!new_stage_sums(layout, &out, &sums)) {
        return nullptr;
    }
    piv::Status status = piv::Status::done;
    const double* u = static_cast<const double*>(PyArray_DATA(base_u.Array()));
    const double* v = static_cast<const double*>(PyArray_DATA(base_v.Array()));
    // The frames are read in place: the sequences hold them for the whole call.
    if (!supervised([&](const std::atomic<bool>& stop) {
            return piv::ensemble_sums(frames_a.data(), frames_b.data(), int(pairs), settings, plan.grid, stage, u, v,
                                      sums, stop);
        }, &status, "ensemble_sums"))
        return nullptr;
    if (!raise_status(status, "ensemble_sums"))
        return nullptr;
    return out.Release();
}

namespace {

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

}  // namespace

const char kEnsembleExactDoc[] =
    "ensemble_exact(plan, dtype)\n--\n\nTrue where ensemble_sums sums the plan's terms of frames of type `dtype`\n"
    "exactly (int64 limbs), so that their order does not matter.";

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
    ZReference base_u, base_v;
    if (number > 0 &&
        (!field_grid(u_object, "base_u", grid, &base_u) || !field_grid(v_object, "base_v", grid, &base_v)))
        return nullptr;
    const npy_intp ny = grid.ny(), nx = grid.nx();
    ZReference u(new_grid(ny, nx, NPY_FLOAT64)), v(new_grid(ny, nx, NPY_FLOAT64)), ratio(new_grid(ny, nx, NPY_FLOAT64));
    ZReference valid(new_grid(ny, nx, NPY_BOOL)), replaced(new_grid(ny, nx, NPY_BOOL));
    if (!u.Get() || !v.Get() || !ratio.Get() || !valid.Get() || !replaced.Get())
        return nullptr;
    piv::EnsembleField field;
    field.u = static_cast<double*>(PyArray_DATA(u.Array()));
    field.v = static_cast<double*>(PyArray_DATA(v.Array()));
    field.peak_ratio = static_cast<double*>(PyArray_DATA(ratio.Array()));
    field.valid = static_cast<std::uint8_t*>(PyArray_DATA(valid.Array()));
    field.replaced = static_cast<std::uint8_t*>(PyArray_DATA(replaced.Array()));
    const double* bu = number > 0 ? static_cast<const double*>(PyArray_DATA(base_u.Array())) : nullptr;
    const double* bv = number > 0 ? static_cast<const double*>(PyArray_DATA(base_v.Array())) : nullptr;
    std::vector<int> again;
    piv::Status status = piv::Status::done;
    if (!supervised([&](const std::atomic<bool>& stop) {
            return piv::ensemble_pass(number, settings, grid, type, whole, have_wide ? &wide : nullptr,
                                      widened.index, bu, bv, again, field, stop);
        }, &status, "ensemble_pass"))
        return nullptr;
    if (!raise_status(status, "ensemble_pass"))
        return nullptr;
    if (!again.empty()) {
        npy_intp count = npy_intp(again.size());
        ZReference windows(PyArray_SimpleNew(1, &count, NPY_INTP));
        if (!windows.Get())
            return nullptr;
        std::copy(again.begin(), again.end(), static_cast<npy_intp*>(PyArray_DATA(windows.Array())));
        return Py_BuildValue("{sO}", "again", windows.Get());
    }
    if (number > 0) {
        Py_INCREF(Py_None);
        ratio.Reset(Py_None);
    }
    return Py_BuildValue("{sOsOsOsOsO}", "u", u.Get(), "v", v.Get(), "valid", valid.Get(), "replaced",
                         replaced.Get(), "peak_ratio", ratio.Get());
}


}  // namespace glue
