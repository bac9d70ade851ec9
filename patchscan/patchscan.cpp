// The patchscan module: Python entry points, argument checks and the
// correlation driver. The kernels live in kernels/ and never see a Python
// object; everything that can raise happens here, before the interpreter lock
// is released around the kernel.
#define ZNUMPY_OWNS_API
#include "zPythonArray.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "batch_entry.h"
#include "registry.h"
#include "kernels.h"
#include "module_docs.h"
#include "zPythonCommon.h"

extern "C" {
PyObject* sad_correlation(PyObject* self, PyObject* args);
PyObject* ssd_correlation(PyObject* self, PyObject* args);
PyObject* correlation(PyObject* self, PyObject* args, bool sad);
}

namespace {

// Displacements and their counts are formed in int: maxDX + 1 must not wrap.
const npy_intp kLargestDimension = INT_MAX - 1;

bool DimensionsFitInt(PyArrayObject* array)
{
    for (int i = 0; i < PyArray_NDIM(array); i++) {
        if (PyArray_DIMS(array)[i] > kLargestDimension) {
            RaiseModuleError("Array dimension %zd is too large: rows and columns must be at most %zd",
                             (Py_ssize_t)PyArray_DIMS(array)[i], (Py_ssize_t)kLargestDimension);
            return false;
        }
    }
    return true;
}

// The array itself when it is aligned and in machine byte order, otherwise a
// copy that is; a new reference either way, NULL with NumPy's error.
PyArrayObject* NativeAligned(PyArrayObject* array)
{
    if (PyArray_ISNOTSWAPPED(array) && PyArray_ISALIGNED(array)) {
        Py_INCREF(array);
        return array;
    }
    PyArray_Descr* native = PyArray_DescrFromType(PyArray_TYPE(array));
    return reinterpret_cast<PyArrayObject*>(
        PyArray_FromArray(array, native, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_ENSURECOPY));
}

// The kernels' view of a checked 2-D array.
template <typename TYPE> View2D<TYPE> KernelView(const ZPythonArray2D<TYPE>& array)
{
    return View2D<TYPE>(array.Data(), array.Rows(), array.Columns(), array.RowStride(), array.ColumnStride());
}

// The limits of the integer SAD kernels on 16-bit samples. Each failing check
// replaces the error of the one before, so the caller sees the last.
void Check16BitData(ZPythonArray2D<int>& window1)
{
    View2D<const int> view = KernelView(window1);
    if (ScanOutside16Bits(view))
        RaiseModuleError("ERROR - you passed in values greater than 2^16 - 1 to the fast SAD code!");
}

void CheckSizeLimit(int maxDX, int maxDY)
{
    if (SadSizeLimitExceeded(maxDX, maxDY))
        RaiseModuleError("WOAH - that's a seriously big correlation matrix! This integer-based SAD code only "
                         "accepts IWs that lead to correlation matrices with up to 2^15 entries.");
}

template <bool sad, typename TYPE>
void CheckKernelLimits(ZPythonArray2D<TYPE>&, ZPythonArray2D<TYPE>&, int, int)
{
}

template <>
void CheckKernelLimits<true, unsigned short>(ZPythonArray2D<unsigned short>&, ZPythonArray2D<unsigned short>&,
                                             int maxDX, int maxDY)
{
    CheckSizeLimit(maxDX, maxDY);
}

template <>
void CheckKernelLimits<true, int>(ZPythonArray2D<int>& window1, ZPythonArray2D<int>& window2, int maxDX, int maxDY)
{
    Check16BitData(window1);
    Check16BitData(window2);
    CheckSizeLimit(maxDX, maxDY);
}

// Pixel pairs (window pixels times cells) from which a call releases the
// interpreter lock: about 50 us of work, at the pace of the fastest kernels
// (per pair about 6 ps for uint8, 28 ps for uint16 and int32, 70 ps for
// float64, one core of this machine). Below it, handing the lock over and
// taking it back costs more than other Python threads gain: 8 threads of
// 7 us calls did 0.34 times the calls of one (bench/bench_threads.py).
template <typename TYPE> double ReleaseThreshold()
{
    return sizeof(TYPE) == 1 ? 8388608.0 : sizeof(TYPE) == 8 ? 1048576.0 : 2097152.0;
}

template <typename TYPE> bool WorthReleasing(const ZPythonArray2D<TYPE>& window1, int maxDX, int maxDY)
{
    double pairs = double(window1.Rows()) * double(window1.Columns()) * (double(maxDX) + 1) * (double(maxDY) + 1);
    return pairs >= ReleaseThreshold<TYPE>();
}

// Runs the kernel once every check has passed, without the
// interpreter lock when the call is large enough; with an error pending
// nothing is written.
template <bool sad, typename TYPE>
void RunKernel(ZPythonArray2D<TYPE>& window1, ZPythonArray2D<TYPE>& window2, ZPythonArray2D<double>& resultArray,
               int maxDX, int maxDY)
{
    CheckKernelLimits<sad, TYPE>(window1, window2, maxDX, maxDY);
    if (PyErr_Occurred())
        return;
    bool outOfMemory = false;
    // Kernels that copy awkward layouts into scratch memory may find none.
    View2D<const TYPE> window = KernelView(window1);
    View2D<const TYPE> region = KernelView(window2);
    View2D<double> scores = KernelView(resultArray);
    auto run = [&]() {
        try {
            correlation3<sad, TYPE>(window, region, scores, maxDX, maxDY);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    };
    if (WorthReleasing(window1, maxDX, maxDY)) {
        Py_BEGIN_ALLOW_THREADS
        run();
        Py_END_ALLOW_THREADS
    } else {
        run();
    }
    if (outOfMemory)
        PyErr_NoMemory();
}

template <typename TYPE>
PyObject* correlation2(PyArrayObject* a, PyArrayObject* b, bool sad)
{
    ZPythonArray2D<TYPE> window1(a);
    ZPythonArray2D<TYPE> window2(b);
    if (PyErr_Occurred())
        return NULL;
    if (!DimensionsFitInt(a) || !DimensionsFitInt(b))
        return NULL;

    int maxDX = window2.Columns() - window1.Columns();
    int maxDY = window2.Rows() - window1.Rows();
    if (maxDY < 0 || maxDX < 0) {
        RaiseModuleError("Expected second array to be bigger than or equal to first array");
        return NULL;
    }
    if (PyArray_ITEMSIZE(a) != sizeof(TYPE) || PyArray_ITEMSIZE(b) != sizeof(TYPE)) {
        RaiseModuleError("Something weird happened with item sizes %d and %d, relative to expected size %d",
                         int(PyArray_ITEMSIZE(a)), int(PyArray_ITEMSIZE(b)), int(sizeof(TYPE)));
        return NULL;
    }

    // Byte-swapped or unaligned input is read through a native copy of that
    // array alone; everything else is read in place.
    PyArrayObject* nativeA = NativeAligned(a);
    if (nativeA == NULL)
        return NULL;
    PyArrayObject* nativeB = NativeAligned(b);
    if (nativeB == NULL) {
        Py_DECREF(nativeA);
        return NULL;
    }
    window1.Construct(nativeA, 2);
    window2.Construct(nativeB, 2);

    npy_intp output_dims[2] = {npy_intp(maxDY) + 1, npy_intp(maxDX) + 1};
    PyObject* result = PyArray_New(&PyArray_Type, 2, output_dims, NPY_DOUBLE, NULL, NULL, 0, 0, NULL);
    if (result != NULL) {
        ZPythonArray2D<double> resultArray(reinterpret_cast<PyArrayObject*>(result));
        if (sad)
            RunKernel<true, TYPE>(window1, window2, resultArray, maxDX, maxDY);
        else
            RunKernel<false, TYPE>(window1, window2, resultArray, maxDX, maxDY);
    }
    Py_DECREF(nativeA);
    Py_DECREF(nativeB);
    if (result == NULL)
        return NULL;
    // With a kernel's error pending this releases the matrix and returns NULL.
    return PyArray_Return(reinterpret_cast<PyArrayObject*>(result));
}

// The stride line for an unsuitable first array; a missing stride prints 0.
void PrintStridesLine(PyArrayObject* a)
{
    int dimCount = PyArray_NDIM(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    printf("Strides: %d %d\n", dimCount > 0 ? int(strides[0]) : 0, dimCount > 1 ? int(strides[1]) : 0);
    fflush(stdout);
}

}  // namespace

PyObject* correlation(PyObject* /*self*/, PyObject* args, bool sad)
{
    PyArrayObject* a = NULL;
    PyArrayObject* b = NULL;
    if (!PyArg_ParseTuple(args, "O!O!", &PyArray_Type, &a, &PyArray_Type, &b)) {
        RaiseModuleError("Unable to parse array!");
        return NULL;
    }
    int typeNumber = PyArray_TYPE(a);
    if (typeNumber == ArrayType<double>())
        return correlation2<double>(a, b, sad);
    if (typeNumber == ArrayType<unsigned char>())
        return correlation2<unsigned char>(a, b, sad);
    if (typeNumber == ArrayType<unsigned short>())
        return correlation2<unsigned short>(a, b, sad);
    if (typeNumber == ArrayType<int>())
        return correlation2<int>(a, b, sad);
    PrintStridesLine(a);
    RaiseModuleError("Unsuitable array type %d passed in", typeNumber);
    return NULL;
}

PyObject* sad_correlation(PyObject* self, PyObject* args)
{
    return correlation(self, args, true);
}

PyObject* ssd_correlation(PyObject* self, PyObject* args)
{
    return correlation(self, args, false);
}

namespace {

// Sets key to value in dict and drops the caller's reference to value;
// false with Python's error when value is NULL or the insertion failed.
bool SetNew(PyObject* dict, PyObject* key, PyObject* value)
{
    bool ok = key != NULL && value != NULL && PyDict_SetItem(dict, key, value) == 0;
    Py_XDECREF(key);
    Py_XDECREF(value);
    return ok;
}

template <typename Table>
PyObject* TableKey(const Table& table)
{
    return Py_BuildValue("(ss)", table.kind, table.typeName);
}

template <typename Table>
PyObject* EntryNames(const Table& table)
{
    PyObject* names = PyTuple_New(table.Count());
    for (int i = 0; names != NULL && i < table.Count(); i++) {
        PyObject* name = Py_BuildValue("s", table.entries[i].name);
        if (name == NULL) {
            Py_CLEAR(names);
            break;
        }
        PyTuple_SET_ITEM(names, i, name);
    }
    return names;
}

// _kernel_variants() -> {(kind, dtype name): (variant names, climbing)}
PyObject* KernelVariants(PyObject*, PyObject*)
{
    PyObject* table = PyDict_New();
    bool ok = table != NULL;
    Kernels().ForEach([&](const auto& kernels) { ok = ok && SetNew(table, TableKey(kernels), EntryNames(kernels)); });
    if (!ok)
        Py_CLEAR(table);
    return table;
}

// Why the active entry of a table runs.
template <typename Table>
PyObject* Reason(const Table& table)
{
    if (table.active != table.Count() - 1)
        return Py_BuildValue("s", "chosen through _select_kernel in place of the climb's last");
    if (table.active == 0)
        return Py_BuildValue("s", "no vector variant runs on this processor");
    return Py_BuildValue("s", "the last variant the climb registered for the instruction sets found");
}

template <typename Table>
PyObject* ActiveInfo(const Table& table)
{
    const typename Table::Entry& entry = table.Active();
    return Py_BuildValue("{s:s,s:s,s:N,s:N}", "variant", entry.name, "computes", entry.description, "why",
                         Reason(table), "variants", EntryNames(table));
}

// kernel_info() -> {"instruction_sets": names found, climbing,
//                   "kernels": {(kind, dtype name): {"variant", "computes", "why", "variants"}}}
PyObject* KernelInfo(PyObject*, PyObject*)
{
    const InstructionSets& found = Kernels().found;
    // The climb stops at the first set missing, so the found sets are a prefix.
    int climbed = 1 + int(found.ssse3) + int(found.ssse3 && found.sse41) + int(found.sse41 && found.avx2);
    PyObject* sets = PyTuple_New(climbed);
    const char* names[] = {"sse2", "ssse3", "sse4.1", "avx2"};
    for (int i = 0; sets != NULL && i < climbed; i++) {
        PyObject* name = Py_BuildValue("s", names[i]);
        if (name == NULL)
            Py_CLEAR(sets);
        else
            PyTuple_SET_ITEM(sets, i, name);
    }
    PyObject* kernels = PyDict_New();
    bool ok = kernels != NULL;
    Kernels().ForEach([&](const auto& table) { ok = ok && SetNew(kernels, TableKey(table), ActiveInfo(table)); });
    PyObject* info = PyDict_New();
    ok = ok && info != NULL;
    ok = ok && SetNew(info, Py_BuildValue("s", "instruction_sets"), sets);
    sets = NULL;
    ok = ok && SetNew(info, Py_BuildValue("s", "kernels"), kernels);
    kernels = NULL;
    Py_XDECREF(sets);
    Py_XDECREF(kernels);
    if (!ok)
        Py_CLEAR(info);
    return info;
}

// _select_kernel(kind, dtype name, variant) -> the previously active variant
PyObject* SelectKernelVariant(PyObject*, PyObject* args)
{
    const char* kind;
    const char* typeName;
    const char* name;
    if (!PyArg_ParseTuple(args, "sss", &kind, &typeName, &name))
        return NULL;
    PyObject* previous = NULL;
    bool found = false;
    Kernels().ForEach([&](auto& table) {
        if (found || strcmp(table.kind, kind) != 0 || strcmp(table.typeName, typeName) != 0)
            return;
        found = true;
        const char* before = table.Active().name;
        if (table.Select(name))
            previous = Py_BuildValue("s", before);
        else
            PyErr_Format(PyExc_ValueError, "no variant %s for (%s, %s) on this processor", name, kind, typeName);
    });
    if (!found)
        PyErr_Format(PyExc_KeyError, "no kernels for (%s, %s)", kind, typeName);
    return previous;
}

PyMethodDef corr_methods[] = {
    {"sad_correlation", sad_correlation, METH_VARARGS, PATCHSCAN_SAD_CORRELATION_DOC},
    {"ssd_correlation", ssd_correlation, METH_VARARGS, PATCHSCAN_SSD_CORRELATION_DOC},
    {"sad_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(SadBatch)),
     METH_VARARGS | METH_KEYWORDS, kSadBatchDoc},
    {"ssd_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(SsdBatch)),
     METH_VARARGS | METH_KEYWORDS, kSsdBatchDoc},
    {"_kernel_variants", KernelVariants, METH_NOARGS, NULL},
    {"_select_kernel", SelectKernelVariant, METH_VARARGS, NULL},
    {"kernel_info", KernelInfo, METH_NOARGS, PATCHSCAN_KERNEL_INFO_DOC},
    {NULL, NULL, 0, NULL},
};

}  // namespace

#if PY_MAJOR_VERSION >= 3

namespace {

// NumPy's own import step, with the messages of the headers built against.
int BindNumpy()
{
    import_array1(-1);
    return 0;
}

PyModuleDef patchscanModule = {PyModuleDef_HEAD_INIT, "patchscan", PATCHSCAN_MODULE_DOC, -1, corr_methods,
                               NULL, NULL, NULL, NULL};

}  // namespace

PyMODINIT_FUNC PyInit_patchscan(void)
{
    if (BindNumpy() < 0)
        return NULL;
    InitKernels();
    PyObject* module = PyModule_Create(&patchscanModule);
    if (module != NULL && PyModule_AddStringConstant(module, "__version__", ZPROJECT_VERSION) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

#else

PyMODINIT_FUNC initpatchscan(void)
{
    PyObject* module = Py_InitModule4("patchscan", corr_methods, const_cast<char*>(PATCHSCAN_MODULE_DOC), NULL, 1013);
    if (module == NULL)
        return;
    PyModule_AddStringConstant(module, "__version__", ZPROJECT_VERSION);
    InitKernels();
    import_array();
}

#endif
