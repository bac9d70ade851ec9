// A test-only extension that exposes the support library's behaviour to
// Python: views built from arrays, element access, the assertion handler's
// checks, diagnostic printing and the object checks.
#define ZNUMPY_OWNS_API
#include "zPythonArray.h"

#include <cstring>

#include "DebugPrintf.h"
#include "zAssert.h"
#include "zPythonCommon.h"

namespace {

// Builds a tuple of Python ints from the first count values and returns a new reference, or NULL
// with the error set. A count of 0 gives an empty tuple and never reads values.
PyObject* IntTuple(int count, const npy_intp* values)
{
    PyObject* tuple = PyTuple_New(count);
    // The tuple test sits in the loop condition so that a failed PyTuple_New skips the loop and
    // the NULL falls through to the return.
    for (int i = 0; tuple != NULL && i < count; i++) {
        PyObject* item = PyLong_FromSsize_t(values[i]);
        if (item == NULL) {
            // Unfilled slots of a new tuple are NULL, so releasing a partly filled one frees just
            // the items stored so far.
            Py_DECREF(tuple);
            return NULL;
        }
        // PyTuple_SET_ITEM takes over the reference to item, so there is no matching decref here.
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

// The pending error as (class name, class module, message), cleared; None
// when nothing is pending.
PyObject* TakePendingError()
{
    if (!PyErr_Occurred())
        Py_RETURN_NONE;
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    // Fetching clears the error indicator and hands over three references, which the XDECREFs
    // below release. The traceback may be NULL.
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value can still be a bare string or NULL. Normalizing turns it into an instance of
    // type, so that PyObject_Str yields the exception's own message.
    PyErr_NormalizeException(&type, &value, &traceback);
    // Each N code passes a new reference into the tuple without adding another, so the attribute
    // and string results need no release here.
    PyObject* description = Py_BuildValue("(NNN)", PyObject_GetAttrString(type, "__name__"),
                                          PyObject_GetAttrString(type, "__module__"), PyObject_Str(value));
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return description;
}

// (numDims, dims, element strides, data address, pending error) of a 2-D view.
template <typename Type> struct ViewInfo {
    static PyObject* Run(PyArrayObject* array, int)
    {
        ZPythonArray2D<Type> view(array);
        // Taken before any result object is built, because the Python calls below must not run
        // with an error pending. A failed view therefore comes back as data in the last field, not
        // as a raised exception.
        PyObject* error = TakePendingError();
        return Py_BuildValue("(iNNNN)", view.NDims(), IntTuple(view.NDims(), view.Dims()),
                             IntTuple(view.NDims(), view.Strides()), PyLong_FromVoidPtr(view.Data()), error);
    }
};

// (length, element stride, data address) of row `row` of a 2-D view; the row
// index is not checked and nothing is read.
template <typename Type> struct RowView {
    // Unlike ViewInfo, this lets a constructor error propagate to Python as an exception.
    static PyObject* Run(PyArrayObject* array, int row)
    {
        ZPythonArray2D<Type> view(array);
        if (PyErr_Occurred())
            return NULL;
        // Row selection happens on the view itself, so the reported address shows where the row
        // would start, even for a row outside the array.
        ZPythonArray1D<Type> rowView = view[row];
        return Py_BuildValue("(nnN)", Py_ssize_t(rowView.Dims()[0]), Py_ssize_t(rowView.Strides()[0]),
                             PyLong_FromVoidPtr(rowView.Data()));
    }
};

// Maps a runtime type name to a compile-time element type and runs Probe with it. Probe is any
// class template with a static Run(array, int). For example, "uint16" with RowView calls
// RowView<unsigned short>::Run, while "float32" matches no branch and raises ValueError.
template <template <typename> class Probe>
PyObject* ForType(const char* typeName, PyArrayObject* array, int extra)
{
    if (strcmp(typeName, "uint8") == 0)
        return Probe<unsigned char>::Run(array, extra);
    if (strcmp(typeName, "uint16") == 0)
        return Probe<unsigned short>::Run(array, extra);
    if (strcmp(typeName, "int32") == 0)
        return Probe<int>::Run(array, extra);
    if (strcmp(typeName, "float64") == 0)
        return Probe<double>::Run(array, extra);
    PyErr_Format(PyExc_ValueError, "no view for %s", typeName);
    return NULL;
}

// view_info(array, type name)
PyObject* view_info(PyObject*, PyObject* args)
{
    PyArrayObject* array;
    const char* typeName;
    // O! rejects anything that is not an ndarray with TypeError before a view is built. The array
    // reference is borrowed from args, so it is not released.
    if (!PyArg_ParseTuple(args, "O!s", &PyArray_Type, &array, &typeName))
        return NULL;
    // ViewInfo ignores its int parameter; the 0 just satisfies the signature shared with RowView.
    return ForType<ViewInfo>(typeName, array, 0);
}

// row_view(array, type name, row)
PyObject* row_view(PyObject*, PyObject* args)
{
    PyArrayObject* array;
    const char* typeName;
    int row;
    if (!PyArg_ParseTuple(args, "O!si", &PyArray_Type, &array, &typeName, &row))
        return NULL;
    return ForType<RowView>(typeName, array, row);
}

// element(float64 array, row, column): view[row][column], bounds-asserted.
PyObject* element(PyObject*, PyObject* args)
{
    PyArrayObject* array;
    int row;
    int column;
    if (!PyArg_ParseTuple(args, "O!ii", &PyArray_Type, &array, &row, &column))
        return NULL;
    ZPythonArray2D<double> view(array);
    if (PyErr_Occurred())
        return NULL;
    return PyFloat_FromDouble(view[row][column]);
}

// check_condition(condition, line, function, file)
PyObject* check_condition(PyObject*, PyObject* args)
{
    int condition;
    int line;
    const char* function;
    const char* file;
    // The p code accepts any Python object and stores its truth value as 0 or 1. Line, function
    // and file come from the caller, so a test can choose the location the handler is given.
    if (!PyArg_ParseTuple(args, "piss", &condition, &line, &function, &file))
        return NULL;
    return PyBool_FromLong(assertionHandler->CheckCondition(condition != 0, line, function, file));
}

// require_object_type(object, type)
PyObject* require_object_type(PyObject*, PyObject* args)
{
    PyObject* object;
    PyTypeObject* type;
    if (!PyArg_ParseTuple(args, "OO!", &object, &PyType_Type, &type))
        return NULL;
    RequireObjectType(object, *type);
    Py_RETURN_NONE;
}

// Registered as METH_O, so the second parameter is the argument itself and not a tuple to parse.
PyObject* object_is_none(PyObject*, PyObject* object)
{
    return PyBool_FromLong(ObjectIsNone(object));
}

// debug_printf(text) and debug_printf_fatal(intro, text)
PyObject* debug_printf(PyObject*, PyObject* args)
{
    const char* text;
    if (!PyArg_ParseTuple(args, "s", &text))
        return NULL;
    // The text goes through a fixed "%s" format, so a percent sign in it is printed and not read
    // as a conversion.
    DebugPrintf("%s", text);
    Py_RETURN_NONE;
}

PyObject* debug_printf_fatal(PyObject*, PyObject* args)
{
    const char* intro;
    const char* text;
    if (!PyArg_ParseTuple(args, "ss", &intro, &text))
        return NULL;
    DebugPrintfFatal(intro, "%s", text);
    Py_RETURN_NONE;
}

// {type name: ArrayType<Type>()} for the five element types.
PyObject* array_types(PyObject*, PyObject*)
{
    // Each s and i pair becomes one dictionary entry. This table includes float32, which ForType
    // does not accept.
    return Py_BuildValue("{sisisisisi}", "uint8", ArrayType<unsigned char>(), "uint16", ArrayType<unsigned short>(),
                         "int32", ArrayType<int>(), "float32", ArrayType<float>(), "float64", ArrayType<double>());
}

// The all-NULL last entry ends the table; Python scans until it finds it, so new methods go above
// it.
PyMethodDef probeMethods[] = {
    {"view_info", view_info, METH_VARARGS, NULL},
    {"row_view", row_view, METH_VARARGS, NULL},
    {"element", element, METH_VARARGS, NULL},
    {"check_condition", check_condition, METH_VARARGS, NULL},
    {"require_object_type", require_object_type, METH_VARARGS, NULL},
    {"object_is_none", object_is_none, METH_O, NULL},
    {"debug_printf", debug_printf, METH_VARARGS, NULL},
    {"debug_printf_fatal", debug_printf_fatal, METH_VARARGS, NULL},
    {"array_types", array_types, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

// A size of -1 says the module keeps no per-module state and cannot be initialized again for
// sub-interpreters.
PyModuleDef probeModule = {PyModuleDef_HEAD_INIT, "zsupport_probe", NULL, -1, probeMethods,
                           NULL, NULL, NULL, NULL};

}  // namespace

PyMODINIT_FUNC PyInit_zsupport_probe(void)
{
    // Loads NumPy's C function table, which PyArray_Type and the array calls depend on, so it must
    // come before any probe can run. On failure the macro itself returns NULL from this function
    // with an import error set.
    import_array();
    return PyModule_Create(&probeModule);
}
