// Non-owning strided views of 2-D arrays, as every kernel reads its input and
// writes its scores: element [y][x] at data[y * rowStride + x * columnStride],
// strides in elements, any sign, zero where a row or column repeats. No
// Python or NumPy type appears here; the glue builds views from its arrays.
// Inputs are views of const elements (View2D<const T>), which a view of
// writable ones converts to; a const view may still write its elements.
#ifndef KERNEL_VIEW_H
#define KERNEL_VIEW_H

#include "zAssert.h"

#include <cstddef>
#include <type_traits>

// One row (or any line of elements): element i at data[i * stride].
template <typename TYPE>
class View1D {
public:
    View1D(TYPE* data, int length, std::ptrdiff_t stride) : data(data), length(length), stride(stride) {}

    // Only the upper bound is asserted: indexes here are never negative.
    TYPE& operator[](int i) const
    {
        ZAssert(i < length);
        return data[std::ptrdiff_t(i) * stride];
    }
    int Length() const { return length; }

private:
    TYPE* data;
    int length;
    std::ptrdiff_t stride;
};

template <typename TYPE>
class View2D {
public:
    View2D(TYPE* data, int rows, int columns, std::ptrdiff_t rowStride, std::ptrdiff_t columnStride)
        : data(data), rows(rows), columns(columns), rowStride(rowStride), columnStride(columnStride)
    {
    }

    // The read-only view of a writable one.
    template <typename WRITABLE, typename = std::enable_if_t<std::is_same<const WRITABLE, TYPE>::value>>
    View2D(const View2D<WRITABLE>& view)
        : View2D(view.Data(), view.Rows(), view.Columns(), view.RowStride(), view.ColumnStride())
    {
    }

    // The row index is not checked: nothing is read until an element is.
    View1D<TYPE> operator[](int i) const { return View1D<TYPE>(data + std::ptrdiff_t(i) * rowStride, columns, columnStride); }

    int Rows() const { return rows; }
    int Columns() const { return columns; }
    std::ptrdiff_t RowStride() const { return rowStride; }
    std::ptrdiff_t ColumnStride() const { return columnStride; }
    TYPE* Data() const { return data; }
    // Row y's first element; with adjacent columns the row is Row(y)[0 .. Columns()).
    TYPE* Row(int y) const { return data + std::ptrdiff_t(y) * rowStride; }

private:
    TYPE* data;
    int rows;
    int columns;
    std::ptrdiff_t rowStride;
    std::ptrdiff_t columnStride;
};

#endif
