/*
 * Maps each supported C++ element type to the NumPy type number that array type checks compare
 * against.
 */
#include "zPythonArray.h"

template <> int ArrayType<double>() { return NPY_DOUBLE; }
template <> int ArrayType<float>() { return NPY_FLOAT; }
template <> int ArrayType<int>() { return NPY_INT; }
#ifndef ZCOMMON_MOVIE_VARIANT
template <> int ArrayType<unsigned char>() { return NPY_UBYTE; }
template <> int ArrayType<unsigned short>() { return NPY_USHORT; }
#endif
