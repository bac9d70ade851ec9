// Python object checks and the module's way of raising errors.
#ifndef ZPYTHONCOMMON_H
#define ZPYTHONCOMMON_H

#include <Python.h>

// Asserts (fatally) unless obj is an instance of type or of a subtype, after
// printing both type names on standard output.
void RequireObjectType(PyObject* obj, PyTypeObject& type);

bool ObjectIsNone(PyObject* obj);

// Sets the pending error on a class made afresh for this raise, named
// TypeError in module "exceptions" with Exception as its only base (so it is
// not the built-in TypeError). Replaces any error already pending.
void RaiseModuleError(const char* format, ...);

#endif
