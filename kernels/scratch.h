// What every kernel shares, and nothing carries a target attribute here, so
// whichever copy of an inline helper the linker keeps runs on the baseline:
//   Plane        a read-only view whose columns are adjacent
//   Cells        where scores are written
//   ScratchScope the thread's scratch memory for one call
//   CopyRows     the one routine that copies rows into scratch
//   RepeatedInput the shortcut for inputs that repeat rows or columns
#ifndef SCRATCH_H
#define SCRATCH_H

#include "reference.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace kern {

// A read-only view whose columns are adjacent: element [y][x] at
// Row(y)[x]; the row stride may be 0 (one row stands for all).
template <typename T>
using Plane = View2D<const T>;

template <typename T>
Plane<T> PlaneOf(const T* data, std::ptrdiff_t rowStride, int rows, int columns)
{
    return Plane<T>(data, rows, columns, rowStride, 1);
}

// Cell [dy][dx] at data[dy * rowStride + dx * columnStride].
struct Cells {
    double* data;
    std::ptrdiff_t rowStride;
    std::ptrdiff_t columnStride;
    int rows;
    int columns;

    double& At(int dy, int dx) const { return data[std::ptrdiff_t(dy) * rowStride + std::ptrdiff_t(dx) * columnStride]; }
    double* Row(int dy) const { return data + std::ptrdiff_t(dy) * rowStride; }
};

inline Cells CellsOf(const View2D<double>& result, int maxDX, int maxDY)
{
    return Cells{result.Data(), result.RowStride(), result.ColumnStride(), maxDY + 1, maxDX + 1};
}

inline void FillZero(const Cells& cells)
{
    for (int dy = 0; dy < cells.rows; dy++)
        for (int dx = 0; dx < cells.columns; dx++)
            cells.At(dy, dx) = 0.0;
}

template <typename T>
bool HasAdjacentColumns(const View2D<T>& view)
{
    return view.ColumnStride() == 1 || view.Columns() <= 1;
}

// The thread's scratch memory. Take() hands out uninitialised blocks aligned
// to 64 bytes that stay valid until the call ends. Out of memory, Take()
// throws std::bad_alloc, which the driver reports as MemoryError: that is the
// one policy of every kernel. The memory is kept from call to call (frees and
// allocations from many threads at once cost more than the copies), up to
// kKeptBytes; a call that needed more releases it at its end.
class ScratchArena {
public:
    static const std::size_t kKeptBytes = std::size_t(1) << 22;
    static const std::size_t kAlignment = 64;

    ~ScratchArena();
    void* Take(std::size_t bytes);
    void EndCall();

private:
    struct Block {
        unsigned char* memory;
        std::size_t size;
    };
    static const int kMaxBlocks = 48;  // each at least doubles the one before

    Block blocks[kMaxBlocks] = {};
    int blockCount = 0;
    std::size_t used = 0;   // in the last block
    std::size_t total = 0;  // of this call, over all blocks
    std::size_t wanted = 0; // what the last call needed, for the next one's first block
};

ScratchArena& ThreadScratch();

// One kernel call's use of the thread's arena: blocks come back at the end
// of the scope, also when a std::bad_alloc leaves it.
class ScratchScope {
public:
    ScratchScope() : arena(ThreadScratch()) {}
    ~ScratchScope() { arena.EndCall(); }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

    template <typename T> T* Take(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) - ScratchArena::kAlignment)
            throw std::bad_alloc();
        return static_cast<T*>(arena.Take(count * sizeof(T)));
    }

    template <typename T> T* TakeZeroed(std::size_t count)
    {
        T* memory = Take<T>(count);
        std::memset(static_cast<void*>(memory), 0, count * sizeof(T));
        return memory;
    }

private:
    ScratchArena& arena;
};

template <typename T> struct Same {
    T operator()(T value) const { return value; }
};

// Whether a conversion leaves elements as they are (rows are then moved by memcpy).
template <typename Convert> struct IsSame : std::false_type {};
template <typename T> struct IsSame<Same<T>> : std::true_type {};

// The first `rows` rows and `columns` columns of `view`, each element passed
// through convert, into rows of `stride` elements at target; every element of
// the `targetRows` x `stride` block that is not copied is zeroed.
template <typename Target, typename Source, typename Convert>
void CopyRows(const View2D<Source>& view, int rows, int columns, Target* target, std::ptrdiff_t stride,
              int targetRows, Convert convert)
{
    const std::ptrdiff_t step = view.ColumnStride();
    for (int y = 0; y < targetRows; y++) {
        Target* out = target + std::ptrdiff_t(y) * stride;
        int copied = y < rows ? columns : 0;
        if (copied < stride)
            std::memset(static_cast<void*>(out + copied), 0, std::size_t(stride - copied) * sizeof(Target));
        const Source* row = view.Data() + std::ptrdiff_t(y) * view.RowStride();
        if (copied == 0)
            continue;
        if (step == 1 && IsSame<Convert>::value) {
            std::memcpy(static_cast<void*>(out), row, std::size_t(copied) * sizeof(Target));
        } else if (step == 1) {
            for (int x = 0; x < copied; x++)
                out[x] = convert(row[x]);
        } else {
            for (int x = 0; x < copied; x++)
                out[x] = convert(row[std::ptrdiff_t(x) * step]);
        }
    }
}

// The whole view as a plane: in place when its columns are adjacent,
// otherwise a row-major copy in scratch.
template <typename T>
Plane<T> UnitColumnPlane(const View2D<const T>& view, ScratchScope& scratch)
{
    if (HasAdjacentColumns(view))
        return PlaneOf<T>(view.Data(), view.RowStride(), view.Rows(), view.Columns());
    T* copy = scratch.Take<T>(std::size_t(view.Rows()) * std::size_t(view.Columns()));
    CopyRows(view, view.Rows(), view.Columns(), copy, view.Columns(), view.Rows(), Same<T>());
    return PlaneOf<T>(copy, view.Columns(), view.Rows(), view.Columns());
}

// Inputs that repeat a row or a column (stride 0 over more than one element,
// as np.broadcast_to makes them). Their scores repeat too: a region whose
// rows are all one gives each result row the same scores, one whose columns
// are all one each result column, since every cell meets the same terms in
// the same order. RunOnRepeatedInput runs `kernel` on the one row (column)
// of displacements that stands for the rest and copies its scores; what still
// repeats after that (and any repeating window) is read in place by the
// reference, never expanded into a copy. False when nothing repeats.
template <typename TYPE>
bool Repeats(const View2D<TYPE>& view)
{
    return (view.RowStride() == 0 && view.Rows() > 1) || (view.ColumnStride() == 0 && view.Columns() > 1);
}

template <bool sad, typename TYPE>
bool RunOnRepeatedInput(CorrelationKernel<TYPE> kernel, const View2D<const TYPE>& window1,
                        const View2D<const TYPE>& window2, const View2D<double>& result, int maxDX, int maxDY)
{
    bool sameRows = maxDY > 0 && window2.RowStride() == 0;
    bool sameColumns = maxDX > 0 && window2.ColumnStride() == 0;
    if (!sameRows && !sameColumns) {
        if (!Repeats(window1) && !Repeats(window2))
            return false;
        ReferenceCorrelation<sad, TYPE>(window1, window2, result, maxDX, maxDY);
        return true;
    }
    View2D<const TYPE> region(window2.Data(), sameRows ? window1.Rows() : window2.Rows(),
                              sameColumns ? window1.Columns() : window2.Columns(), window2.RowStride(),
                              window2.ColumnStride());
    int firstDX = sameColumns ? 0 : maxDX;
    int firstDY = sameRows ? 0 : maxDY;
    View2D<double> first(result.Data(), firstDY + 1, firstDX + 1, result.RowStride(), result.ColumnStride());
    if (!RunOnRepeatedInput<sad, TYPE>(kernel, window1, region, first, firstDX, firstDY))
        kernel(window1, region, first, firstDX, firstDY);
    Cells cells = CellsOf(result, maxDX, maxDY);
    for (int dy = 0; dy <= maxDY; dy++)
        for (int dx = 0; dx <= maxDX; dx++)
            if (dy > firstDY || dx > firstDX)
                cells.At(dy, dx) = cells.At(sameRows ? 0 : dy, sameColumns ? 0 : dx);
    return true;
}

}  // namespace kern

#endif
