// pivkit._engine's method table, its constants and code tables, and PyInit__engine; the
// entries live by job in the other glue_*.cpp files (glue.h).
#define ZNUMPY_OWNS_API
#include "glue.h"

#include <utility>

#include "engine.h"
#include "coarse.h"
#include "grid.h"
#include "registry.h"
#include "uncertainty.h"

namespace glue {
namespace {

// The resampler's table in the registry holds its AVX2 entry where the processor runs it.
PyObject* has_avx2(PyObject*, PyObject*)
{
    return PyBool_FromLong(Kernels().found.avx2);
}

PyMethodDef methods[] = {
    {"bspline_coefficients", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bspline_coefficients)),
     METH_VARARGS | METH_KEYWORDS, kCoefficientsDoc},
    {"bspline_sample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bspline_sample)),
     METH_VARARGS | METH_KEYWORDS, kSampleDoc},
    {"analyze_pair", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(analyze_pair)),
     METH_VARARGS | METH_KEYWORDS, kAnalyzeDoc},
    {"last_profile", last_profile, METH_NOARGS, kLastProfileDoc},
    {"_correlation_statistics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(statistics_entry)),
     METH_VARARGS | METH_KEYWORDS, kStatisticsDoc},
    {"_fit_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fit_error_entry)),
     METH_VARARGS | METH_KEYWORDS, kFitErrorDoc},
    {"_resampling_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(resampling_error_entry)),
     METH_VARARGS | METH_KEYWORDS, kResamplingErrorDoc},
    {"has_avx2", has_avx2, METH_NOARGS, "has_avx2()\n--\n\nTrue where bspline_sample takes its AVX2 path."},
    // Grid operations and the carried predictor.
    {"_median_outliers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(median_outliers_entry)),
     METH_VARARGS | METH_KEYWORDS, "_median_outliers(u, v, usable, threshold=2.0, epsilon=0.1, size=3, fit_threshold=0.0) -> bool grid"},
    {"_fill", fill_entry, METH_VARARGS, "_fill(values, known) -> values filled ring by ring from the known ones"},
    {"_fit_replaced", fit_replaced_entry, METH_VARARGS,
     "_fit_replaced(values, known, replace) -> values, those to replace from their 5x5 neighbours' quadratic"},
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
    {"ensemble_exact", ensemble_exact_entry, METH_VARARGS, kEnsembleExactDoc},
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
        {"LATER_SEARCH", piv::kLaterSearch}, {"WIDENING", piv::kWidening}, {"PEAK_EXCLUSION", piv::kPeakExclusion},
        {"COARSE_REFINE", piv::kCoarseRefine}, {"COARSE_WINDOW", piv::kCoarseWindow},
        {"COARSE_CANDIDATES", piv::kCoarseCandidates}};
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

// The uncertainty's constants (uncertainty.h), for pivkit.uncertainty's composition of its terms.
bool add_uncertainty_constants(PyObject* module)
{
    const std::pair<const char*, double> reals[] = {
        {"DEFORMED_STATISTICS_SCALE", piv::kDeformedStatisticsScale}, {"DEFORMED_FLOOR", piv::kDeformedFloor}};
    for (const auto& item : reals) {
        PyObject* value = PyFloat_FromDouble(item.second);
        if (!value || PyModule_AddObject(module, item.first, value) < 0) {
            Py_XDECREF(value);
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace glue

PyMODINIT_FUNC PyInit__engine(void)
{
    import_array();
    InitKernels();  // this module's own copy of the kernel tables
    PyObject* module = PyModule_Create(&glue::engine_module);
    if (module && !(glue::add_constants(module) && glue::add_uncertainty_constants(module))) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
