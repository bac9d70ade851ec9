// NumPy's C API for every source file of a module. Each module names its API
// table with -DZNUMPY_API_SYMBOL=<name>; the one file that runs the import step
// defines ZNUMPY_OWNS_API before including this header.
#ifndef ZNUMPY_H
#define ZNUMPY_H

#include <Python.h>

#ifndef ZNUMPY_API_SYMBOL
#error "define ZNUMPY_API_SYMBOL to the module's NumPy API table name"
#endif
#define PY_ARRAY_UNIQUE_SYMBOL ZNUMPY_API_SYMBOL
#ifndef ZNUMPY_OWNS_API
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#if NPY_ABI_VERSION < 0x02000000
// NumPy 1.x headers lack the descriptor accessor that 2.x requires.
static inline npy_intp PyDataType_ELSIZE(const PyArray_Descr* d) { return d->elsize; }
#endif

#endif
