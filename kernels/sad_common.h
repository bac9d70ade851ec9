// Scalar helpers shared by the integer SAD kernels of sad_sse.cpp and
// sad_avx2.cpp: heap buffers that report failure instead of throwing, and
// copies of views whose columns are not adjacent. Nothing here carries a
// target attribute, so whichever copy of an inline helper the linker keeps
// runs on the baseline processor.
#ifndef SAD_COMMON_H
#define SAD_COMMON_H

#include "kernels.h"  // Python.h comes first

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace sad {

// Uninitialised memory aligned to 64 bytes, freed when the buffer goes out of
// scope. Data() is null when the allocation failed: the kernels then fall
// back to a path that needs no memory, since they may not raise.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t bytes)
    {
        if (bytes == 0)
            bytes = 64;
        if (posix_memalign(&memory, 64, bytes) != 0)
            memory = nullptr;
    }
    ~AlignedBuffer() { free(memory); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    unsigned char* Data() const { return static_cast<unsigned char*>(memory); }

private:
    void* memory = nullptr;
};

// The view itself when its columns are adjacent (or there is at most one),
// otherwise a row-major copy of its elements. Transposed, column-stepped,
// reversed and broadcast views thus reach the vector loops as plain rows,
// and no load reaches outside the array. Ok() is false when the copy could
// not be allocated.
template <typename T>
class UnitColumnView {
public:
    explicit UnitColumnView(ZPythonArray2D<T>& source)
        : buffer(NeedsCopy(source) ? std::size_t(source.Rows()) * std::size_t(source.Columns()) * sizeof(T) : 0),
          view(source)
    {
        if (!NeedsCopy(source) || buffer.Data() == nullptr)
            return;
        T* target = reinterpret_cast<T*>(buffer.Data());
        for (int y = 0; y < source.Rows(); y++) {
            const T* row = source.Data() + std::ptrdiff_t(y) * source.RowStride();
            for (int x = 0; x < source.Columns(); x++)
                target[std::ptrdiff_t(y) * source.Columns() + x] = row[std::ptrdiff_t(x) * source.ColumnStride()];
        }
        npy_intp dims[2] = {source.Rows(), source.Columns()};
        npy_intp strides[2] = {source.Columns(), 1};
        view = ZPythonArray2D<T>(target, dims, strides);
    }

    bool Ok() const { return !NeedsCopy(view) || buffer.Data() != nullptr; }
    ZPythonArray2D<T>& View() { return view; }

private:
    static bool NeedsCopy(const ZPythonArray2D<T>& v) { return v.ColumnStride() != 1 && v.Columns() > 1; }

    AlignedBuffer buffer;
    ZPythonArray2D<T> view;
};

inline std::ptrdiff_t RoundUp(std::ptrdiff_t value, std::ptrdiff_t step) { return (value + step - 1) / step * step; }

}  // namespace sad

#endif
