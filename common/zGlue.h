// What the modules' glue shares around a long native call: an owned
// reference, the bytes an array occupies and whether two arrays share any,
// the thread count for the cores this process may run on, and the Ctrl-C
// watch while the work runs without the interpreter lock.
#ifndef ZGLUE_H
#define ZGLUE_H

#include "zNumpy.h"

#include <chrono>
#include <cstdint>

// Owns one reference (or none): argument checks return early a lot.
class ZReference {
public:
    explicit ZReference(PyObject* object = NULL) : object(object) {}
    ~ZReference() { Py_XDECREF(object); }
    ZReference(const ZReference&) = delete;
    ZReference& operator=(const ZReference&) = delete;

    void Reset(PyObject* replacement)
    {
        Py_XDECREF(object);
        object = replacement;
    }
    PyObject* Get() const { return object; }
    PyArrayObject* Array() const { return reinterpret_cast<PyArrayObject*>(object); }
    PyObject* Release()
    {
        PyObject* released = object;
        object = NULL;
        return released;
    }

private:
    PyObject* object;
};

// Byte addresses [first, end) that an array's elements occupy; first == end
// when it has none.
struct ZByteSpan {
    std::uintptr_t first;
    std::uintptr_t end;

    bool Empty() const { return first == end; }
};

ZByteSpan ArrayByteSpan(PyArrayObject* array);

// True when some byte lies in the spans of both: arrays that alias, overlap
// in part, or interleave (one's elements between the other's) all count.
bool ArraysShareBytes(PyArrayObject* a, PyArrayObject* b);

// The cores this process may run on (its affinity mask), at least 1.
int AvailableCores();

// The `threads` argument of a long call, as a count of threads to start:
// None (or NULL, not given) is AvailableCores(); an integer must be at least
// 1, and counts above maxThreads start maxThreads (the result never depends
// on the count). False with TypeError or ValueError set, naming `threads`.
bool ThreadsArgument(PyObject* object, int maxThreads, int* threads);

// How often a pending Ctrl-C is looked for while native work runs: the one
// interval of every long call. A wait's slice ends at once when the work
// does, so a short call pays nothing for it; a shorter slice takes the lock
// more often for nothing.
const std::chrono::milliseconds kSignalPollInterval(20);

// The interpreter lock released for the scope's life (the calling thread
// holds it when the scope begins). Only the thread that handles signals
// (Python's main thread) watches for them.
class ZReleasedLock {
public:
    ZReleasedLock();
    ~ZReleasedLock();
    ZReleasedLock(const ZReleasedLock&) = delete;
    ZReleasedLock& operator=(const ZReleasedLock&) = delete;

    bool Watches() const { return watches; }
    // Takes the lock for PyErr_CheckSignals and releases it again: true when
    // a handler raised (KeyboardInterrupt for Ctrl-C), its exception pending.
    bool SignalRaised();

private:
    PyThreadState* state;
    bool watches;
};

// Waits until finished(slice) is true; finished waits at most `slice` for
// the work and says whether it has ended. Between slices a watching scope
// looks for signals; when a handler raises, stop() is called once and the
// wait goes on until the work has ended, so nothing runs on after the call
// returns. True when a handler raised (its exception pending).
template <typename Finished, typename Stop>
bool WaitWatchingSignals(ZReleasedLock& released, Finished&& finished, Stop&& stop)
{
    // A thread that does not watch still waits in slices: the work's end wakes it.
    const std::chrono::milliseconds unwatched(1000);
    bool raised = false;
    while (!finished(released.Watches() && !raised ? kSignalPollInterval : unwatched)) {
        if (raised || !released.Watches())
            continue;
        if (released.SignalRaised()) {
            raised = true;
            stop();
        }
    }
    return raised;
}

#endif
