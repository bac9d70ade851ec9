// analyze_pair: the whole multi-pass analysis of one pair, and the split of its time.
#include "glue.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "uncertainty.h"

namespace glue {
namespace {

// The split of the calling thread's last analyze_pair (see piv::analyze_pair).
thread_local double last_profile_seconds[piv::kProfileEntries] = {};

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
bool uncertainty_grids(npy_intp ny, npy_intp nx, ZReference* sigma_u, ZReference* sigma_v)
{
    sigma_u->Reset(new_grid(ny, nx, NPY_FLOAT64));
    sigma_v->Reset(new_grid(ny, nx, NPY_FLOAT64));
    return sigma_u->Get() && sigma_v->Get();
}

double* data_of_grid(const ZReference& grid)
{
    return static_cast<double*>(PyArray_DATA(grid.Array()));
}

}  // namespace

const char kAnalyzeDoc[] =
    "analyze_pair(frame_a, frame_b, windows, search, method, subpixel, validate, interpolation, threads,\n"
    "             row0, col0, pad, box, masked, inactive, matched=False, profile=False,\n"
    "             uncertainty=False, solid=None, validation=None)\n--\n\n"
    "The passes of pivkit.analyze on one pair of prepared frames (2-D, one shape, uint8, uint16 or\n"
    "float64, any strides), with the interpreter lock released; Ctrl-C stops it within about 0.1 s.\n"
    "method, subpixel and interpolation are codes: indices into METHODS, SUBPIXEL and INTERPOLATIONS.\n"
    "The grid: top-left corners row0, col0 of the last pass's windows in frame pixels, the frames\n"
    "padded by `pad` px, `box` = (top, bottom, left, right) of the padded pixels the later passes\n"
    "resample (at exact positions: no offset correction applies), masked and inactive flag grids;\n"
    "`solid`, a flag array of the frames' shape: windows its pixels cut are scored on the others alone.\n"
    "Returns a dict: u, v, peak_ratio, valid, replaced (grid); with matched=True also the last pass's\n"
    "residuals dy, dx (per window), the grid field it deformed by (base_u, base_v) and the deformed\n"
    "frames (moved_a, moved_b; None after one pass); with profile=True a dict of thread-seconds in\n"
    "the kernels, in the rest of the window work and in the resampling, and wall seconds of the\n"
    "prefilter, the grid steps, the padding and the whole; with uncertainty=True the per-vector\n"
    "uncertainty of u and v (u_uncertainty, v_uncertainty; grid, NaN where not valid), computed\n"
    "on the last pass's matched windows (pivkit.uncertainty) before the call returns. validation:\n"
    "None for the defaults, or the tuple of AnalysisSettings.engine_arguments.";

PyObject* analyze_pair(PyObject*, PyObject* args, PyObject* keywords)
{
    static const char* names[] = {"frame_a", "frame_b", "windows", "search", "method", "subpixel", "validate",
                                  "interpolation", "threads", "row0", "col0", "pad", "box", "masked", "inactive",
                                  "matched", "profile", "uncertainty", "solid", "validation", nullptr};
    PyObject *a_object, *b_object, *windows_object, *threads_object, *row0_object, *col0_object, *box_object;
    PyObject *masked_object, *inactive_object, *solid_object = Py_None, *validation_object = nullptr;
    int search, method, subpixel, validate, interpolation, matched = 0, want_profile = 0, want_uncertainty = 0;
    Py_ssize_t pad;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOOiiipiOOOnOOO|pppOO:analyze_pair", const_cast<char**>(names),
                                     &a_object, &b_object, &windows_object, &search, &method, &subpixel, &validate,
                                     &interpolation, &threads_object, &row0_object, &col0_object, &pad, &box_object,
                                     &masked_object, &inactive_object, &matched, &want_profile,
                                     &want_uncertainty, &solid_object, &validation_object))
        return nullptr;
    piv::Plane frame_a, frame_b;
    if (!frame_plane(a_object, "frame_a", &frame_a) || !frame_plane(b_object, "frame_b", &frame_b))
        return nullptr;
    if (frame_a.type != frame_b.type || frame_a.rows != frame_b.rows || frame_a.cols != frame_b.cols) {
        PyErr_SetString(PyExc_ValueError, "frame_a and frame_b must have one shape and one type");
        return nullptr;
    }
    PairPlan plan;
    const PairChoices choices{windows_object, search, method, subpixel, validate, interpolation, threads_object,
                              row0_object, col0_object, pad, box_object, masked_object, inactive_object,
                              validation_object};
    if (!pair_plan(choices, frame_a.rows, frame_a.cols, "windows must give 1 to 64 passes", &plan))
        return nullptr;
    // Solid pixels: scored windows they cut are measured on the rest.
    ZReference solid;
    if (solid_object != Py_None) {
        if (!flag_grid(solid_object, "solid", frame_a.rows, frame_a.cols, &solid))
            return nullptr;
        plan.grid.solid = static_cast<const std::uint8_t*>(PyArray_DATA(solid.Array()));
        plan.grid.solid_rows = frame_a.rows;
        plan.grid.solid_cols = frame_a.cols;
    }
    const piv::PairSettings& settings = plan.settings;
    const piv::PairGrid& grid = plan.grid;
    const npy_intp ny = grid.ny(), nx = grid.nx();

    ZReference u(new_grid(ny, nx, NPY_FLOAT64)), v(new_grid(ny, nx, NPY_FLOAT64)), ratio(new_grid(ny, nx, NPY_FLOAT64));
    ZReference valid(new_grid(ny, nx, NPY_BOOL)), replaced(new_grid(ny, nx, NPY_BOOL));
    if (!u.Get() || !v.Get() || !ratio.Get() || !valid.Get() || !replaced.Get())
        return nullptr;
    piv::PairResult result;
    result.u = static_cast<double*>(PyArray_DATA(u.Array()));
    result.v = static_cast<double*>(PyArray_DATA(v.Array()));
    result.peak_ratio = static_cast<double*>(PyArray_DATA(ratio.Array()));
    result.valid = static_cast<std::uint8_t*>(PyArray_DATA(valid.Array()));
    result.replaced = static_cast<std::uint8_t*>(PyArray_DATA(replaced.Array()));
    ZReference dy, dx, base_u, base_v, moved_a, moved_b, sigma_u, sigma_v;
    if (want_uncertainty && !matched) {
        if (!kept_matched_buffers(settings, grid, frame_a.type, &result))
            return PyErr_NoMemory();
    } else if (matched) {
        npy_intp count = ny * nx;
        dy.Reset(PyArray_SimpleNew(1, &count, NPY_FLOAT64));
        dx.Reset(PyArray_SimpleNew(1, &count, NPY_FLOAT64));
        base_u.Reset(new_grid(ny, nx, NPY_FLOAT64));
        base_v.Reset(new_grid(ny, nx, NPY_FLOAT64));
        if (!dy.Get() || !dx.Get() || !base_u.Get() || !base_v.Get())
            return nullptr;
        result.last_dy = static_cast<double*>(PyArray_DATA(dy.Array()));
        result.last_dx = static_cast<double*>(PyArray_DATA(dx.Array()));
        result.base_u = static_cast<double*>(PyArray_DATA(base_u.Array()));
        result.base_v = static_cast<double*>(PyArray_DATA(base_v.Array()));
        if (settings.windows.size() > 1) {
            const piv::Sample scored = piv::scored_sample(settings, frame_a.type);
            const int type = scored == piv::Sample::u8    ? NPY_UINT8
                             : scored == piv::Sample::u16 ? NPY_UINT16
                                                          : NPY_FLOAT64;
            moved_a.Reset(new_grid(grid.box_bottom - grid.box_top, grid.box_right - grid.box_left, type));
            moved_b.Reset(new_grid(grid.box_bottom - grid.box_top, grid.box_right - grid.box_left, type));
            if (!moved_a.Get() || !moved_b.Get())
                return nullptr;
            result.moved_a = PyArray_DATA(moved_a.Array());
            result.moved_b = PyArray_DATA(moved_b.Array());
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
        }, &status, "analyze_pair"))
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
    ZReference out(PyDict_New());
    if (!out.Get())
        return nullptr;
    const std::pair<const char*, ZReference*> items[] = {{"u", &u}, {"v", &v}, {"peak_ratio", &ratio}, {"valid", &valid},
                                                   {"replaced", &replaced}};
    for (const auto& item : items)
        if (PyDict_SetItemString(out.Get(), item.first, item.second->Get()) < 0)
            return nullptr;
    if (matched) {
        const std::pair<const char*, ZReference*> more[] = {{"dy", &dy},         {"dx", &dx},
                                                      {"base_u", &base_u}, {"base_v", &base_v},
                                                      {"moved_a", &moved_a}, {"moved_b", &moved_b}};
        for (const auto& item : more)
            if (PyDict_SetItemString(out.Get(), item.first, item.second->Get() ? item.second->Get() : Py_None) < 0)
                return nullptr;
    }
    if (want_uncertainty && (PyDict_SetItemString(out.Get(), "u_uncertainty", sigma_u.Get()) < 0 ||
                             PyDict_SetItemString(out.Get(), "v_uncertainty", sigma_v.Get()) < 0))
        return nullptr;
    if (want_profile) {
        ZReference times(profile_dict(profile));
        if (!times.Get() || PyDict_SetItemString(out.Get(), "profile", times.Get()) < 0)
            return nullptr;
    }
    return out.Release();
}


const char kLastProfileDoc[] =
    "last_profile()\n--\n\nThe split of this thread's last analyze_pair, in seconds: thread-seconds in the\n"
    "kernels ('kernels'), in the rest of the window work ('windows') and in the resampling\n"
    "('resampling'); wall seconds of the prefilter, the grid steps, the padding and the whole\n"
    "('prefilter', 'grid', 'padding', 'wall'). Zeros before the first.";

PyObject* last_profile(PyObject*, PyObject*)
{
    return profile_dict(last_profile_seconds);
}

}  // namespace glue
