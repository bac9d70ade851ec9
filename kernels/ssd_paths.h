// The scalar side of the SSD kernels (and the float64 SAD kernels): the
// copies of the inputs, the integer range scan, the exactness bound of the
// integer path, the sums of squares, and the driver that chooses a path.
// Nothing here carries a target attribute, so every copy the linker keeps
// runs on the baseline; the vector cores arrive as template parameters with
// internal linkage, one set per instruction set (isa_sse2.cpp, isa_avx2.cpp).
#ifndef SSD_PATHS_H
#define SSD_PATHS_H

#include "scratch.h"

#include <cstddef>
#include <cstdint>

namespace ssd {

using kern::Cells;
using kern::CellsOf;
using kern::FillZero;
using kern::Plane;
using kern::ScratchScope;

// Every element converted to float64, which is exact for all integer types
// served here; row-major copy.
template <typename T>
struct ToDouble {
    double operator()(T value) const { return double(value); }
};

template <typename T>
Plane<double> DoublePlane(const View2D<const T>& view, ScratchScope& scratch)
{
    double* copy = scratch.Take<double>(std::size_t(view.Rows()) * std::size_t(view.Columns()));
    kern::CopyRows(view, view.Rows(), view.Columns(), copy, view.Columns(), view.Rows(), ToDouble<T>());
    return kern::PlaneOf<double>(copy, view.Columns(), view.Rows(), view.Columns());
}

struct ValueRange {
    long long low;
    long long high;
};

template <typename T>
ValueRange ScanRange(const View2D<const T>& view, ValueRange range)
{
    for (int y = 0; y < view.Rows(); y++) {
        const T* row = view.Data() + std::ptrdiff_t(y) * view.RowStride();
        std::ptrdiff_t step = view.ColumnStride();
        T low = row[0];
        T high = row[0];
        for (int x = 0; x < view.Columns(); x++) {
            T value = row[std::ptrdiff_t(x) * step];
            low = value < low ? value : low;
            high = value > high ? value : high;
        }
        range.low = (long long)low < range.low ? (long long)low : range.low;
        range.high = (long long)high > range.high ? (long long)high : range.high;
    }
    return range;
}

// The smallest and largest element of both arrays (both non-empty).
template <typename T>
ValueRange ScanBothRanges(const View2D<const T>& window, const View2D<const T>& region)
{
    ValueRange start{(long long)window.Data()[0], (long long)window.Data()[0]};
    return ScanRange(region, ScanRange(window, start));
}

// The 16-bit path: every element stored as (value - offset), 0..spread with
// spread <= 32767, in int16 (the scores do not change under a common shift).
// Window rows are padded with zeros to a whole number of lanes, so padding
// adds nothing to a product; region rows carry `lanes` extra zero columns so
// that a chunk read at the last displacement stays inside the buffer.
struct Int16Planes {
    Plane<int16_t> window;
    Plane<int16_t> region;
    int chunks;  // lane-wide chunks per window row, the last one maybe partial
};

template <typename T>
struct Shifted {
    long long offset;
    int16_t operator()(T value) const { return int16_t((long long)value - offset); }
};

template <typename T>
Plane<int16_t> ShiftedPlane(const View2D<const T>& view, long long offset, int stride, ScratchScope& scratch)
{
    int16_t* copy = scratch.Take<int16_t>(std::size_t(view.Rows()) * std::size_t(stride));
    kern::CopyRows(view, view.Rows(), view.Columns(), copy, stride, view.Rows(), Shifted<T>{offset});
    return kern::PlaneOf<int16_t>(copy, stride, view.Rows(), view.Columns());
}

template <typename T>
Int16Planes MakeInt16Planes(const View2D<const T>& window, const View2D<const T>& region, long long offset, int lanes,
                            ScratchScope& scratch)
{
    const int chunks = (window.Columns() + lanes - 1) / lanes;
    return Int16Planes{ShiftedPlane(window, offset, chunks * lanes, scratch),
                       ShiftedPlane(region, offset, region.Columns() + lanes, scratch), chunks};
}

// How many window rows the 16-bit path may add into 32-bit lanes before it
// widens them to 64 bits: each chunk adds at most 2 * spread^2 (pmaddwd of two
// products) to a lane, and the lane, read as unsigned, holds 2^32 - 1.
// Zero when even one row would overflow.
inline int RowsPer32BitFlush(long long spread, int chunks, int windowRows)
{
    if (spread == 0 || chunks == 0)
        return windowRows;
    unsigned long long perChunk = 2ull * (unsigned long long)spread * (unsigned long long)spread;
    unsigned long long chunksPerFlush = 0xFFFFFFFFull / perChunk;
    unsigned long long rows = chunksPerFlush / (unsigned long long)chunks;
    return rows < (unsigned long long)windowRows ? int(rows) : windowRows;
}

// True when every cell's exact integer sum, and so every partial sum of the
// reference's running float64 sum, is at most 2^53: then the running sum is
// exact and equals the integer total, whatever the order of accumulation.
inline bool ExactIntegerSumFits(int windowRows, int windowColumns, long long spread)
{
    unsigned __int128 pairs = (unsigned __int128)(unsigned)windowRows * (unsigned)windowColumns;
    unsigned __int128 square = (unsigned __int128)(unsigned long long)spread * (unsigned long long)spread;
    return pairs * square <= ((unsigned __int128)1 << 53);
}

// The integer path applies when the exact sums stay below 2^53, every
// shifted value fits in int16 and at least one row fits between widenings.
// The bound covers each of the three sums below as well as the score.
inline bool Int16PathApplies(int windowRows, int windowColumns, long long spread, int lanes)
{
    if (spread > 32767 || !ExactIntegerSumFits(windowRows, windowColumns, spread))
        return false;
    int chunks = (windowColumns + lanes - 1) / lanes;
    return RowsPer32BitFlush(spread, chunks, windowRows) >= 1;
}

// The split path, for 16-bit values that span more than int16: every value
// shifted by 32768 into int16, s in [-32768, 32767]; the window's s split as
// s = 256 h + l, h = s >> 8 in [-128, 127] and l = s & 255 in [0, 255]; the
// cross sum of each cell is 256 sum(h r) + sum(l r), two int16 cross sums
// with signed 32-bit lanes. A pmaddwd pair of l r is at most
// 2 * 255 * 32768 in magnitude (of h r, 2 * 128 * 32768), so 128 chunks fit
// a signed lane between widenings.
const int kSplitChunksPerFlush = 128;
static_assert(kSplitChunksPerFlush * 2ll * 255 * 32768 <= 0x7FFFFFFFll, "signed 32-bit lanes of l r");
static_assert(kSplitChunksPerFlush * 2ll * 128 * 32768 <= 0x7FFFFFFFll, "signed 32-bit lanes of h r");
const long long kSplitOffset = 32768;

inline int SplitChunks(int windowColumns, int lanes) { return (windowColumns + lanes - 1) / lanes; }

// The split path applies when the exact sums stay below 2^53 (as for the
// int16 path) and one window row of chunks fits between widenings: windows
// at most 128 lanes wide (2048 columns at 16 lanes).
inline bool SplitPathApplies(int windowRows, int windowColumns, long long spread, int lanes)
{
    return spread <= 65535 && ExactIntegerSumFits(windowRows, windowColumns, spread) &&
           SplitChunks(windowColumns, lanes) <= kSplitChunksPerFlush;
}

// One cell the scalar way, for rows of fewer cells than a vector has lanes:
// the reference's running sum, term + sum.
template <bool sad>
double ScalarCell(const Plane<double>& window, const Plane<double>& region, int dy, int dx)
{
    double sum = 0.0;
    for (int y = 0; y < window.Rows(); y++) {
        const double* windowRow = window.Row(y);
        const double* regionRow = region.Row(dy + y) + dx;
        for (int x = 0; x < window.Columns(); x++) {
            double diff = windowRow[x] - regionRow[x];
            double term = sad ? __builtin_fabs(diff) : diff * diff;
            sum = AddTermFirst(term, sum);
        }
    }
    return sum;
}

// The first displacement of each block of `width` adjacent cells in a row of
// `count`: blocks step by width, and the last one is moved back to end at the
// row's end (recomputing a few cells with the same result) when count is not
// a multiple of width. Requires count >= width.
inline int BlockStart(int block, int width, int count)
{
    int start = block * width;
    return start + width <= count ? start : count - width;
}

inline int BlockCount(int width, int count) { return (count + width - 1) / width; }

// The cross sums of every cell, row-major, as the vector kernels fill them.
struct CrossSums {
    unsigned long long* sums;
    int columns;
    unsigned long long& At(int dy, int dx) { return sums[std::size_t(dy) * columns + dx]; }
};

// The integer path works with SSD = sum w^2 + sum r^2 - 2 sum w r over each
// block: the vector kernel computes only the cross sums (one pmaddwd and one
// add per chunk, no subtraction), the squares come from the window once and
// from sliding sums over the region. All three are exact integers, and
// modular 64-bit arithmetic gives the exact score, which is below 2^53.
inline unsigned long long Square(int16_t v) { return (unsigned long long)((long long)v * v); }

// Writes every cell's exact SSD: the window's sum of squares plus the region
// block's (sliding sums along each region row, then down the columns) minus
// twice the cell's cross sum. Modular 64-bit arithmetic; the score is exact.
inline void WriteScores(const Plane<int16_t>& window, const Plane<int16_t>& region, CrossSums& cross,
                        const Cells& cells, ScratchScope& scratch)
{
    unsigned long long windowSum = 0;
    for (int y = 0; y < window.Rows(); y++)
        for (int x = 0; x < window.Columns(); x++)
            windowSum += Square(window.Row(y)[x]);
    int width = window.Columns();
    int n = cells.columns;
    unsigned long long* rowSums = scratch.Take<unsigned long long>((std::size_t(region.Rows()) + 1) * n);
    unsigned long long* blockSums = rowSums + std::size_t(region.Rows()) * n;  // rowSums: region row R, cell column dx
    for (int r = 0; r < region.Rows(); r++) {
        const int16_t* row = region.Row(r);
        unsigned long long* sums = rowSums + std::size_t(r) * n;
        unsigned long long sum = 0;
        for (int x = 0; x < width; x++)
            sum += Square(row[x]);
        sums[0] = sum;
        for (int dx = 1; dx < n; dx++) {
            sum += Square(row[dx + width - 1]) - Square(row[dx - 1]);
            sums[dx] = sum;
        }
    }
    for (int dx = 0; dx < n; dx++)
        blockSums[dx] = 0;
    for (int y = 0; y < window.Rows(); y++)
        for (int dx = 0; dx < n; dx++)
            blockSums[dx] += rowSums[std::size_t(y) * n + dx];
    for (int dy = 0; dy < cells.rows; dy++) {
        if (dy > 0) {
            const unsigned long long* entering = rowSums + std::size_t(dy + window.Rows() - 1) * n;
            const unsigned long long* leaving = rowSums + std::size_t(dy - 1) * n;
            for (int dx = 0; dx < n; dx++)
                blockSums[dx] += entering[dx] - leaving[dx];
        }
        for (int dx = 0; dx < n; dx++)
            cells.At(dy, dx) = double((long long)(windowSum + blockSums[dx] - 2 * cross.At(dy, dx)));
    }
}

// Chooses the path of integer SSD. Isa supplies, with internal linkage:
//   kInt16Lanes                                    int16 lanes per vector
//   Int16Cross(window, region, cross, cellRows, rowsPerFlush, scratch)
//                                                  the cross sums of the integer path
//   CellLanes<sad>(window, region, cells)          the float64 running-sum path
// Cells by the split path (above); T is a 16-bit type.
template <typename Isa, typename T>
void SplitSsd(const View2D<const T>& window1, const View2D<const T>& window2, const Cells& cells, ScratchScope& scratch)
{
    const int lanes = Isa::kInt16Lanes;
    Int16Planes planes = MakeInt16Planes(window1, window2, kSplitOffset, lanes, scratch);
    std::size_t length = std::size_t(planes.window.Rows()) * std::size_t(planes.window.RowStride());
    int16_t* high = scratch.Take<int16_t>(2 * length);
    int16_t* low = high + length;
    for (std::size_t i = 0; i < length; i++) {
        int s = planes.window.Data()[i];
        high[i] = int16_t(s >> 8);  // arithmetic: floor(s / 256)
        low[i] = int16_t(s & 255);
    }
    Plane<int16_t> highPlane = kern::PlaneOf<int16_t>(high, planes.window.RowStride(), planes.window.Rows(),
                                                      planes.window.Columns());
    Plane<int16_t> lowPlane = kern::PlaneOf<int16_t>(low, planes.window.RowStride(), planes.window.Rows(),
                                                     planes.window.Columns());
    std::size_t count = std::size_t(cells.rows) * cells.columns;
    CrossSums cross{scratch.Take<unsigned long long>(count), cells.columns};
    CrossSums lowCross{scratch.Take<unsigned long long>(count), cells.columns};
    int rowsPerFlush = kSplitChunksPerFlush / planes.chunks;
    rowsPerFlush = rowsPerFlush < planes.window.Rows() ? rowsPerFlush : planes.window.Rows();
    Isa::template Int16Cross<true>(highPlane, planes.region, cross, cells.rows, rowsPerFlush, scratch);
    Isa::template Int16Cross<true>(lowPlane, planes.region, lowCross, cells.rows, rowsPerFlush, scratch);
    for (std::size_t i = 0; i < count; i++)
        cross.sums[i] = 256 * cross.sums[i] + lowCross.sums[i];  // modular: the signed total
    WriteScores(planes.window, planes.region, cross, cells, scratch);
}

template <typename Isa, typename T>
void IntegerSsd(const View2D<const T>& window1, const View2D<const T>& window2, const View2D<double>& result,
                int maxDX, int maxDY, bool boundByType, long long typeSpread, bool split = false)
{
    Cells cells = CellsOf(result, maxDX, maxDY);
    int rows = window1.Rows();
    int columns = window1.Columns();
    if (rows == 0 || columns == 0) {
        FillZero(cells);
        return;
    }
    ValueRange range = boundByType ? ValueRange{0, typeSpread} : ScanBothRanges(window1, window2);
    long long spread = range.high - range.low;
    ScratchScope scratch;
    if (Int16PathApplies(rows, columns, spread, Isa::kInt16Lanes)) {
        Int16Planes planes = MakeInt16Planes(window1, window2, range.low, Isa::kInt16Lanes, scratch);
        CrossSums cross{scratch.Take<unsigned long long>(std::size_t(cells.rows) * cells.columns), cells.columns};
        Isa::template Int16Cross<false>(planes.window, planes.region, cross, cells.rows,
                                        RowsPer32BitFlush(spread, planes.chunks, rows), scratch);
        WriteScores(planes.window, planes.region, cross, cells, scratch);
    } else if (split && SplitPathApplies(rows, columns, spread, Isa::kInt16Lanes)) {
        SplitSsd<Isa>(window1, window2, cells, scratch);
    } else {
        Plane<double> window = DoublePlane(window1, scratch);
        Plane<double> region = DoublePlane(window2, scratch);
        Isa::template CellLanes<false>(window, region, cells);
    }
}

template <typename Isa, bool sad>
void DoubleCorrelation(const View2D<const double>& window1, const View2D<const double>& window2,
                       const View2D<double>& result, int maxDX, int maxDY)
{
    Cells cells = CellsOf(result, maxDX, maxDY);
    if (window1.Rows() == 0 || window1.Columns() == 0) {
        FillZero(cells);
        return;
    }
    ScratchScope scratch;
    Plane<double> window = kern::UnitColumnPlane(window1, scratch);
    Plane<double> region = kern::UnitColumnPlane(window2, scratch);
    Isa::template CellLanes<sad>(window, region, cells);
}

}  // namespace ssd

#endif
