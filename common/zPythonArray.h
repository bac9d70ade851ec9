// Non-owning strided views over NumPy arrays, and NumPy type numbers of
// native element types.
#ifndef ZPYTHONARRAY_H
#define ZPYTHONARRAY_H

#include "zNumpy.h"

template <typename Type> int ArrayType();
template <> int ArrayType<double>();
template <> int ArrayType<float>();
template <> int ArrayType<int>();
#ifndef ZCOMMON_MOVIE_VARIANT
template <> int ArrayType<unsigned char>();
template <> int ArrayType<unsigned short>();
#endif

#ifndef ZCOMMON_MOVIE_VARIANT

#include "zAssert.h"
#include "zPythonCommon.h"

// Element (i0, i1, i2) lies at data + i0*strides[0] + i1*strides[1] + i2*strides[2];
// strides count elements of Type, not bytes, and may be negative or zero.
template <typename Type>
class ZPythonArray {
public:
    static const int kMaxDims = 3;

    ZPythonArray(PyArrayObject* obj, int expectedDims) { Construct(obj, expectedDims); }

    // inStrides are already in elements.
    ZPythonArray(Type* inData, int inNum, const npy_intp* inDims, const npy_intp* inStrides)
    {
        AllocDims(inNum, inDims, inStrides, 1);
        data = inData;
    }

    virtual ~ZPythonArray() {}

    // Fills the view from obj whatever the outcome of the type and dimension
    // tests; a failed test leaves a Python error pending for the caller to find.
    void Construct(PyArrayObject* obj, int expectedDims)
    {
        CheckArrayType(obj, expectedDims);
        int dimCount = PyArray_NDIM(obj);
        AllocDims(dimCount < kMaxDims ? dimCount : kMaxDims, PyArray_DIMS(obj), PyArray_STRIDES(obj),
                  int(sizeof(Type)));
        data = static_cast<Type*>(PyArray_DATA(obj));
    }

    int NDims() const { return numDims; }
    const npy_intp* Dims() const { return dims; }
    const npy_intp* Strides() const { return strides; }
    Type* Data() const { return data; }

    static int ArrayType() { return ::ArrayType<Type>(); }

protected:
    static void CheckArrayType(PyArrayObject* obj, int expectedDims)
    {
        if (PyArray_TYPE(obj) != ArrayType())
            RaiseModuleError("Array type %d didn't match expected type %d", PyArray_TYPE(obj), ArrayType());
        int dimCount = PyArray_NDIM(obj);
        if (dimCount != expectedDims)
            RaiseModuleError("Array had the wrong number of dimensions (got %d, expected %d)\n", dimCount,
                             expectedDims);
    }

    // A byte stride that is not a whole multiple of divideFactor truncates
    // toward zero, as C's signed division does.
    void AllocDims(int inNum, const npy_intp* inDims, const npy_intp* inStrides, int divideFactor)
    {
        ZAssert(inNum <= kMaxDims);
        numDims = inNum;
        for (int i = 0; i < numDims; i++) {
            dims[i] = inDims[i];
            strides[i] = inStrides[i] / divideFactor;
        }
    }

    npy_intp dims[kMaxDims];
    npy_intp strides[kMaxDims];
    int numDims;
    Type* data;
    PyArrayObject* mutableObj = nullptr;
};

template <typename Type>
class ZPythonArray1D : public ZPythonArray<Type> {
public:
    ZPythonArray1D(Type* inData, const npy_intp* inDims, const npy_intp* inStrides)
        : ZPythonArray<Type>(inData, 1, inDims, inStrides)
    {
    }

    // Only the upper bound is asserted: indexes in this system are never negative.
    Type& operator[](int i) const
    {
        ZAssert(npy_intp(i) < this->dims[0]);
        return this->data[npy_intp(i) * this->strides[0]];
    }
};

template <typename Type>
class ZPythonArray2D : public ZPythonArray<Type> {
public:
    explicit ZPythonArray2D(PyArrayObject* init) : ZPythonArray<Type>(init, 2) {}

    // A view over raw memory; inStrides are in elements.
    ZPythonArray2D(Type* inData, const npy_intp* inDims, const npy_intp* inStrides)
        : ZPythonArray<Type>(inData, 2, inDims, inStrides)
    {
    }

    // The row index is not checked: nothing is read until an element is.
    ZPythonArray1D<Type> operator[](int i) const
    {
        return ZPythonArray1D<Type>(this->data + npy_intp(i) * this->strides[0], &this->dims[1],
                                    &this->strides[1]);
    }

    int Rows() const { return int(this->dims[0]); }
    int Columns() const { return int(this->dims[1]); }
    npy_intp RowStride() const { return this->strides[0]; }
    npy_intp ColumnStride() const { return this->strides[1]; }
};

#endif  // ZCOMMON_MOVIE_VARIANT

#endif
