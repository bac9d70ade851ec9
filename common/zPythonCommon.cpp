/*
 * Checks Python object types and raises module errors by two routes: a wrong type ends in a fatal
 * assertion, while RaiseModuleError only sets the pending Python exception and returns, leaving
 * its caller to signal the failure.
 */
#include "zPythonCommon.h"

#include <cstdarg>
#include <cstdio>

#include "zAssert.h"

void RequireObjectType(PyObject* obj, PyTypeObject& type)
{
    bool ok = Py_TYPE(obj) == &type || PyType_IsSubtype(Py_TYPE(obj), &type);
    if (ok)
        return;
    printf("ERROR - got object type %s, expected %s\n", Py_TYPE(obj)->tp_name, type.tp_name);
    printf("%p %p %p %p %s\n", (void*)obj, (void*)Py_None, (void*)Py_TYPE(obj), (void*)Py_TYPE(Py_None),
           Py_TYPE(obj)->tp_name);
    ZAssert(ok);
}

bool ObjectIsNone(PyObject* obj)
{
    return obj == Py_None;
}

void RaiseModuleError(const char* format, ...)
{
    // A later raise replaces the pending one; making the class must not see it.
    PyErr_Clear();
    PyObject* errorClass = PyErr_NewException(const_cast<char*>("exceptions.TypeError"), NULL, NULL);
    if (errorClass == NULL)
        return;  // PyErr_NewException left its own error pending
    va_list args;
    va_start(args, format);
#if PY_MAJOR_VERSION >= 3
    PyObject* message = PyUnicode_FromFormatV(format, args);
#else
    PyObject* message = PyString_FromFormatV(format, args);
#endif
    va_end(args);
    // When formatting fails, its own error stays pending instead. PyErr_SetObject takes references
    // of its own, so both local ones are released.
    if (message != NULL) {
        PyErr_SetObject(errorClass, message);
        Py_DECREF(message);
    }
    Py_DECREF(errorClass);
}
