// pivkit._engine, the NumPy glue of the native PIV engine, split by job:
//   glue_module.cpp      the method table, the module's constants, PyInit__engine
//   glue_supervisor.cpp  the engine on a thread of its own while the caller watches for Ctrl-C
//   glue_pair.cpp        analyze_pair and last_profile
//   glue_ensemble.cpp    ensemble_sums, ensemble_pass, ensemble_exact
//   glue_uncertainty.cpp the per-vector uncertainty's terms
//   glue_resample.cpp    bspline_coefficients, bspline_sample
//   glue_hooks.cpp       private entries for tests and benchmarks (grid steps, the carried
//                        predictor, _frame_sample)
//   glue_arguments.cpp   the argument checks more than one of them makes
// Each parses and checks its arguments, allocates, and runs the engine's code with the
// interpreter lock released (common/zGlue.h holds what it shares with patchscan's glue).
#ifndef PIV_GLUE_H
#define PIV_GLUE_H

#include "zNumpy.h"
#include "zGlue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

#include "engine.h"
#include "resample.h"

namespace glue {

// Threads any call may start: more than any machine here has cores, few enough that every
// count fits an int.
constexpr int kMaxThreads = 4096;

// The names of the engine's choices, in the order of their codes (piv::Fit and
// piv::Interpolation count the same way): exported as METHODS, SUBPIXEL and
// INTERPOLATIONS, and the entries take the codes.
inline const char* const kMethodNames[] = {"ssd", "sad"};
inline const char* const kFitNames[] = {"gauss", "parabolic", "centroid"};
inline const char* const kInterpolationNames[] = {"bspline", "bspline3", "cubic", "lanczos"};
inline const piv::Interpolation kInterpolations[] = {piv::Interpolation::bspline5, piv::Interpolation::bspline3,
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

// ---- Argument checks (glue_arguments.cpp) ----

// The engine's sample type of a NumPy type; false where it has none.
bool sample_type(int numpy_type, piv::Sample* type);
bool int_list(PyObject* object, const char* name, std::vector<long long>* values);
// A frame: 2-D, uint8, uint16 or float64 in machine byte order.
bool frame_plane(PyObject* object, const char* name, piv::Plane* plane);
// A C-contiguous bool copy of a flag grid of the given shape.
bool flag_grid(PyObject* object, const char* name, npy_intp ny, npy_intp nx, ZReference* holder);
// Every window and search region of every pass inside the padded frames, and
// the later passes' inside the box, which lies inside the padded frames.
bool geometry_fits(const piv::PairSettings& settings, const piv::PairGrid& grid, std::ptrdiff_t rows,
                   std::ptrdiff_t cols);
PyObject* new_grid(npy_intp ny, npy_intp nx, int type);

// The settings and grid of a pair's analysis as analyze_pair and an ensemble's plan give
// them, the choices as codes (indices into METHODS, SUBPIXEL, INTERPOLATIONS).
struct PairChoices {
    PyObject* windows = nullptr;
    int search = 0, method = 0, subpixel = 0, validate = 0, interpolation = 0;
    PyObject* threads = nullptr;
    PyObject *row0 = nullptr, *col0 = nullptr;
    Py_ssize_t pad = 0;
    PyObject *box = nullptr, *masked = nullptr, *inactive = nullptr;
    PyObject* validation = nullptr;   // None or absent: the defaults; see validation_choices
};

// The validation's choices from a tuple (size, threshold, epsilon, fit_threshold,
// peak_ratio, u_min, u_max, v_min, v_max, max_speed, smooth, fill_holes,
// fit_replacement); None or
// nullptr leaves the defaults. ValueError naming the one out of range.
bool validation_choices(PyObject* object, piv::Validation* chosen);

// What the engine takes of them; the grid reads the flag grids held here.
struct PairPlan {
    piv::PairSettings settings;
    piv::PairGrid grid;
    ZReference masked, inactive;
};

// The choices checked for frames of rows x cols px (`passes_error` where the frames are
// empty or the windows give no pass or more than 64) into `plan`.
bool pair_plan(const PairChoices& choices, std::ptrdiff_t rows, std::ptrdiff_t cols, const char* passes_error,
               PairPlan* plan);

// Owns the references it is given.
struct Held {
    std::vector<PyObject*> objects;
    PyArrayObject* keep(PyArrayObject* array)
    {
        if (array)
            objects.push_back(reinterpret_cast<PyObject*>(array));
        return array;
    }
    ~Held()
    {
        for (PyObject* object : objects)
            Py_DECREF(object);
    }
};

template <typename T>
T* data_of(PyArrayObject* array)
{
    return static_cast<T*>(PyArray_DATA(array));
}

// ---- The supervisor (glue_supervisor.cpp) ----

using EngineWork = std::function<piv::Status(const std::atomic<bool>& stop)>;

// Runs `work` on a thread of its own, the interpreter lock released, while the calling
// thread looks for Ctrl-C (and asks the work to stop). False with KeyboardInterrupt (or
// what the handler raised) pending, or with RuntimeError naming `caller` where no thread
// could be started; else *status is what the work returned.
bool supervised(const EngineWork& work, piv::Status* status, const char* caller);

// ---- The resampler's sampling, shared with _frame_sample (glue_resample.cpp) ----

// What every sampler checks and fills alike: the shift planes, out, scale and
// clip, into `job` (the caller sets what is sampled: `source`, named in the
// overlap message as `source_name`).
bool sampling_target(PyObject* cols_object, PyObject* rows_object, PyObject* out_object, PyArrayObject* source,
                     const char* source_name, double scale, PyObject* clip_object, Py_ssize_t top, Py_ssize_t left,
                     piv::SampleJob& job);
// A checked job run with the lock released; `caller` names it in the error.
PyObject* run_sampling(const piv::SampleJob& job, int threads, int vector, const char* caller);

// ---- The entries and their docs (the method table in glue_module.cpp) ----

PyObject* bspline_coefficients(PyObject*, PyObject* args, PyObject* keywords);
PyObject* bspline_sample(PyObject*, PyObject* args, PyObject* keywords);
extern const char kCoefficientsDoc[];
extern const char kSampleDoc[];

PyObject* analyze_pair(PyObject*, PyObject* args, PyObject* keywords);
PyObject* last_profile(PyObject*, PyObject*);
extern const char kAnalyzeDoc[];
extern const char kLastProfileDoc[];

PyObject* statistics_entry(PyObject*, PyObject* args, PyObject* keywords);
PyObject* fit_error_entry(PyObject*, PyObject* args, PyObject* keywords);
PyObject* resampling_error_entry(PyObject*, PyObject* args, PyObject* keywords);
extern const char kStatisticsDoc[];
extern const char kFitErrorDoc[];
extern const char kResamplingErrorDoc[];

PyObject* median_outliers_entry(PyObject*, PyObject* args, PyObject* keywords);
PyObject* fill_entry(PyObject*, PyObject* args);
PyObject* fit_replaced_entry(PyObject*, PyObject* args);
PyObject* smooth3x3_entry(PyObject*, PyObject* args);
PyObject* carry_entry(PyObject*, PyObject* args, PyObject* keywords);
PyObject* frame_sample_entry(PyObject*, PyObject* args, PyObject* keywords);
extern const char kFrameSampleDoc[];

PyObject* ensemble_sums_entry(PyObject*, PyObject* args, PyObject* keywords);
PyObject* ensemble_pass_entry(PyObject*, PyObject* args, PyObject* keywords);
PyObject* ensemble_exact_entry(PyObject*, PyObject* args);
extern const char kEnsembleSumsDoc[];
extern const char kEnsemblePassDoc[];
extern const char kEnsembleExactDoc[];

}  // namespace glue

#endif
