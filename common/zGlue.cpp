#include "zGlue.h"

#include <pythread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

ZByteSpan ArrayByteSpan(PyArrayObject* array)
{
    std::intptr_t low = 0;
    std::intptr_t high = 0;
    for (int i = 0; i < PyArray_NDIM(array); i++) {
        if (PyArray_DIMS(array)[i] == 0)
            return ZByteSpan{0, 0};
        std::intptr_t reach = std::intptr_t(PyArray_DIMS(array)[i] - 1) * std::intptr_t(PyArray_STRIDES(array)[i]);
        (reach < 0 ? low : high) += reach;
    }
    std::uintptr_t data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    return ZByteSpan{data + low, data + high + std::uintptr_t(PyArray_ITEMSIZE(array))};
}

bool ArraysShareBytes(PyArrayObject* a, PyArrayObject* b)
{
    ZByteSpan spanA = ArrayByteSpan(a);
    ZByteSpan spanB = ArrayByteSpan(b);
    return !spanA.Empty() && !spanB.Empty() && spanA.first < spanB.end && spanB.first < spanA.end;
}

int AvailableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) > 0)
        return CPU_COUNT(&cores);
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

bool ThreadsArgument(PyObject* object, int maxThreads, int* threads)
{
    if (object == NULL || object == Py_None) {
        *threads = std::min(AvailableCores(), maxThreads);
        return true;
    }
    ZReference index(PyNumber_Index(object));
    if (index.Get() == NULL) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "threads must be None or an integer (got %s)", Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t value = PyNumber_AsSsize_t(index.Get(), NULL);  // clamps instead of raising
    if (value < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1 (got %zd)", value);
        return false;
    }
    *threads = int(std::min<Py_ssize_t>(value, maxThreads));
    return true;
}

namespace {

// Whether the calling thread (holding the lock) is the one that runs signal
// handlers: Python's main thread, found once. Where it cannot be found
// (Python 2 has no threading.main_thread) every thread watches.
bool HandlesSignals()
{
    static bool known = false;
    static unsigned long mainIdent = 0;
    static bool asked = false;
    if (!asked) {
        asked = true;
        ZReference threading(PyImport_ImportModule("threading"));
        ZReference find(threading.Get() != NULL ? PyObject_GetAttrString(threading.Get(), "main_thread") : NULL);
        ZReference main(find.Get() != NULL ? PyObject_CallObject(find.Get(), NULL) : NULL);
        ZReference ident(main.Get() != NULL ? PyObject_GetAttrString(main.Get(), "ident") : NULL);
        if (ident.Get() != NULL) {
            mainIdent = PyLong_AsUnsignedLong(ident.Get());
            known = PyErr_Occurred() == NULL;
        }
        PyErr_Clear();
    }
    // Python 2 reports the identity as a long.
    return !known || static_cast<unsigned long>(PyThread_get_thread_ident()) == mainIdent;
}

}  // namespace

ZReleasedLock::ZReleasedLock() : watches(HandlesSignals())
{
    state = PyEval_SaveThread();
}

ZReleasedLock::~ZReleasedLock() { PyEval_RestoreThread(state); }

bool ZReleasedLock::SignalRaised()
{
    PyEval_RestoreThread(state);
    bool raised = PyErr_CheckSignals() < 0;
    state = PyEval_SaveThread();
    return raised;
}
