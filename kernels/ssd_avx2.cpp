// AVX2 kernels: SSD on every element type and SAD on float64, bit-identical
// to the reference kernel. Every vector function carries target("avx2") (no
// FMA: a fused multiply-add would skip the rounding of each square).
//
// float64: the lanes run across neighbouring displacements. Each lane owns
// one cell and adds that cell's terms in the reference's order (window
// row-major, one running sum from +0.0, each term rounded, term + sum as the
// reference's compiled addition orders its operands), so every cell is the
// reference's running sum to the bit, NaN and infinities included. Blocks of
// 16 cells keep four independent sums in flight; narrower remainders run
// several result rows at once.
//
// Integer SSD: the cross sums of int16 values by vpmaddwd, exact in 32-bit
// lanes and widened to 64 bits before a lane can overflow, combined with the
// sums of squares; see ssd_common.h for the form and when that path applies.
#include "ssd_common.h"

#include <immintrin.h>

namespace {

using ssd::Cells;
using ssd::Plane;

#define AVX2_TARGET __attribute__((target("avx2")))

template <bool sad>
AVX2_TARGET inline __m256d Term4(__m256d window, __m256d region)
{
    __m256d diff = _mm256_sub_pd(window, region);
    if (sad)
        return _mm256_andnot_pd(_mm256_set1_pd(-0.0), diff);
    return _mm256_mul_pd(diff, diff);
}

// term + sum, the term first (see AddTermFirst).
AVX2_TARGET inline __m256d AddTermFirst4(__m256d term, __m256d sum)
{
    asm("vaddpd %1, %0, %0" : "+x"(term) : "x"(sum));
    return term;
}

// Four vectors of cells, each a running sum per lane: vector k covers the
// region elements from origin[k] on, laid over the window. Named sums, not an
// array, so that they stay in registers.
template <bool sad>
AVX2_TARGET void DoubleBlock4(const Plane<double>& window, std::ptrdiff_t regionStride,
                              const double* const origin[4], double* lanes)
{
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    const double *r0 = origin[0], *r1 = origin[1], *r2 = origin[2], *r3 = origin[3];
    for (int y = 0; y < window.rows; y++) {
        const double* windowRow = window.Row(y);
        for (int x = 0; x < window.columns; x++) {
            __m256d a = _mm256_broadcast_sd(windowRow + x);
            s0 = AddTermFirst4(Term4<sad>(a, _mm256_loadu_pd(r0 + x)), s0);
            s1 = AddTermFirst4(Term4<sad>(a, _mm256_loadu_pd(r1 + x)), s1);
            s2 = AddTermFirst4(Term4<sad>(a, _mm256_loadu_pd(r2 + x)), s2);
            s3 = AddTermFirst4(Term4<sad>(a, _mm256_loadu_pd(r3 + x)), s3);
        }
        r0 += regionStride;
        r1 += regionStride;
        r2 += regionStride;
        r3 += regionStride;
    }
    _mm256_storeu_pd(lanes, s0);
    _mm256_storeu_pd(lanes + 4, s1);
    _mm256_storeu_pd(lanes + 8, s2);
    _mm256_storeu_pd(lanes + 12, s3);
}

// Cells [dy, dy + GY) x [dx, dx + 4 GX) with GX * GY = 4. Rows past the last
// result row (fewer rows than GY) repeat the last one.
template <bool sad, int GX, int GY>
AVX2_TARGET void DoubleBlock(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int dy,
                             int dx)
{
    static_assert(GX * GY == 4, "four vectors per block");
    const double* origin[4];
    int rows[GY];
    for (int j = 0; j < GY; j++) {
        rows[j] = dy + j < cells.rows ? dy + j : cells.rows - 1;
        for (int g = 0; g < GX; g++)
            origin[j * GX + g] = region.Row(rows[j]) + dx + 4 * g;
    }
    double lanes[16];
    DoubleBlock4<sad>(window, region.rowStride, origin, lanes);
    for (int j = 0; j < GY; j++)
        for (int i = 0; i < 4 * GX; i++)
            cells.At(rows[j], dx + i) = lanes[j * 4 * GX + i];
}

// All cells of columns [x0, x1) in blocks of 4 GX columns by GY rows; a block
// that would pass x1 (or the last row) is moved back and recomputes cells
// with the same values. Requires x1 >= 4 GX.
template <bool sad, int GX, int GY>
AVX2_TARGET void DoubleSweep(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int x0,
                             int x1)
{
    const int width = 4 * GX;
    for (int by = 0; by < ssd::BlockCount(GY, cells.rows); by++) {
        int dy = cells.rows < GY ? 0 : ssd::BlockStart(by, GY, cells.rows);
        for (int start = x0; start < x1; start += width) {
            int dx = start + width <= x1 ? start : x1 - width;
            DoubleBlock<sad, GX, GY>(window, region, cells, dy, dx);
        }
    }
}

struct Avx2 {
    static const int kInt16Lanes = 16;

    // Rows of 16 cells or more run in blocks of 16 adjacent cells; the rest
    // of a row, and narrower rows, in blocks of 8 cells by 2 rows or 4 by 4.
    template <bool sad>
    AVX2_TARGET static void CellLanes(const Plane<double>& window, const Plane<double>& region, const Cells& cells)
    {
        int n = cells.columns;
        if (n < 4) {
            for (int dy = 0; dy < cells.rows; dy++)
                for (int dx = 0; dx < n; dx++)
                    cells.At(dy, dx) = ssd::ScalarCell<sad>(window, region, dy, dx);
            return;
        }
        int main = n / 16 * 16;
        if (main > 0)
            DoubleSweep<sad, 4, 1>(window, region, cells, 0, main);
        int rest = n - main;
        if (rest == 0)
            return;
        if (rest > 8 && n >= 16)
            DoubleSweep<sad, 4, 1>(window, region, cells, main, n);
        else if (rest > 4 && n >= 8)
            DoubleSweep<sad, 2, 2>(window, region, cells, main, n);
        else
            DoubleSweep<sad, 1, 4>(window, region, cells, main, n);
    }

    static void Int16Cross(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                           int cellRows, int rowsPerFlush, std::vector<int16_t>& scratch);
};

AVX2_TARGET inline __m256i Widen32To64(__m256i sum64, __m256i sum32)
{
    __m256i even = _mm256_and_si256(sum32, _mm256_set1_epi64x(0xFFFFFFFFll));
    __m256i odd = _mm256_srli_epi64(sum32, 32);
    return _mm256_add_epi64(sum64, _mm256_add_epi64(even, odd));
}

AVX2_TARGET inline unsigned long long HorizontalSum64(__m256i v)
{
    __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (unsigned long long)(_mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1));
}

AVX2_TARGET inline __m256i Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

AVX2_TARGET inline __m256i AddProducts(__m256i sum, __m256i window, const int16_t* region)
{
    return _mm256_add_epi32(sum, _mm256_madd_epi16(window, Load(region)));
}

// Cross sums of cells [row0][dx, dx + 4) and [row1][dx, dx + 4): each window
// chunk is loaded once for eight cells. Named sums keep them in registers.
AVX2_TARGET void CrossBlock8(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                             int row0, int row1, int dx, int rowsPerFlush)
{
    int chunks = (window.columns + 15) / 16;
    __m256i total[8];
    for (int k = 0; k < 8; k++)
        total[k] = _mm256_setzero_si256();
    for (int y0 = 0; y0 < window.rows; y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.rows ? y0 + rowsPerFlush : window.rows;
        __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
        __m256i a2 = _mm256_setzero_si256(), a3 = _mm256_setzero_si256();
        __m256i b0 = _mm256_setzero_si256(), b1 = _mm256_setzero_si256();
        __m256i b2 = _mm256_setzero_si256(), b3 = _mm256_setzero_si256();
        for (int y = y0; y < y1; y++) {
            const int16_t* windowRow = window.Row(y);
            const int16_t* p = region.Row(row0 + y) + dx;
            const int16_t* q = region.Row(row1 + y) + dx;
            for (int c = 0; c < 16 * chunks; c += 16) {
                __m256i w = Load(windowRow + c);
                a0 = AddProducts(a0, w, p + c);
                a1 = AddProducts(a1, w, p + c + 1);
                a2 = AddProducts(a2, w, p + c + 2);
                a3 = AddProducts(a3, w, p + c + 3);
                b0 = AddProducts(b0, w, q + c);
                b1 = AddProducts(b1, w, q + c + 1);
                b2 = AddProducts(b2, w, q + c + 2);
                b3 = AddProducts(b3, w, q + c + 3);
            }
        }
        total[0] = Widen32To64(total[0], a0);
        total[1] = Widen32To64(total[1], a1);
        total[2] = Widen32To64(total[2], a2);
        total[3] = Widen32To64(total[3], a3);
        total[4] = Widen32To64(total[4], b0);
        total[5] = Widen32To64(total[5], b1);
        total[6] = Widen32To64(total[6], b2);
        total[7] = Widen32To64(total[7], b3);
    }
    for (int k = 0; k < 4; k++) {
        cross.At(row0, dx + k) = HorizontalSum64(total[k]);
        cross.At(row1, dx + k) = HorizontalSum64(total[4 + k]);
    }
}

// The cross sum of one cell, for rows of fewer than four cells.
AVX2_TARGET void CrossCell(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                           int dy, int dx, int rowsPerFlush)
{
    int chunks = (window.columns + 15) / 16;
    __m256i total = _mm256_setzero_si256();
    for (int y0 = 0; y0 < window.rows; y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.rows ? y0 + rowsPerFlush : window.rows;
        __m256i sum = _mm256_setzero_si256();
        for (int y = y0; y < y1; y++)
            for (int c = 0; c < 16 * chunks; c += 16)
                sum = AddProducts(sum, Load(window.Row(y) + c), region.Row(dy + y) + dx + c);
        total = Widen32To64(total, sum);
    }
    cross.At(dy, dx) = HorizontalSum64(total);
}

// Cross sums of cells [dy0, dy0 + 4) x [dx, dx + 2), region-row major: the
// chunk of region row dy0 + t serves the four cells whose window row is
// t - j, so each region chunk is loaded once for four rows of cells and the
// loads (two unaligned, four aligned window rows) stay below the multiplies.
// The window carries three zero rows above and below, so every step runs all
// four rows (the zero rows add nothing).
AVX2_TARGET void CrossBlockRows(const Plane<int16_t>& paddedWindow, int windowRows, const Plane<int16_t>& region,
                                ssd::CrossSums& cross, int dy0, int dx, int stepsPerFlush)
{
    const int steps = windowRows + 3;
    int chunkEnd = paddedWindow.rowStride;  // whole chunks, zero padded
    __m256i total[8] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int t0 = 0; t0 < steps; t0 += stepsPerFlush) {
        int t1 = t0 + stepsPerFlush < steps ? t0 + stepsPerFlush : steps;
        __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
        __m256i b0 = _mm256_setzero_si256(), b1 = _mm256_setzero_si256();
        __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        __m256i d0 = _mm256_setzero_si256(), d1 = _mm256_setzero_si256();
        for (int t = t0; t < t1; t++) {
            const int16_t* p = region.Row(dy0 + t) + dx;
            const int16_t* w0 = paddedWindow.Row(t + 3);
            const int16_t* w1 = paddedWindow.Row(t + 2);
            const int16_t* w2 = paddedWindow.Row(t + 1);
            const int16_t* w3 = paddedWindow.Row(t);
            for (int c = 0; c < chunkEnd; c += 16) {
                __m256i r0 = Load(p + c);
                __m256i r1 = Load(p + c + 1);
                __m256i w = Load(w0 + c);
                a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(w, r0));
                a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(w, r1));
                w = Load(w1 + c);
                b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(w, r0));
                b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(w, r1));
                w = Load(w2 + c);
                c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(w, r0));
                c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(w, r1));
                w = Load(w3 + c);
                d0 = _mm256_add_epi32(d0, _mm256_madd_epi16(w, r0));
                d1 = _mm256_add_epi32(d1, _mm256_madd_epi16(w, r1));
            }
        }
        total[0] = Widen32To64(total[0], a0);
        total[1] = Widen32To64(total[1], a1);
        total[2] = Widen32To64(total[2], b0);
        total[3] = Widen32To64(total[3], b1);
        total[4] = Widen32To64(total[4], c0);
        total[5] = Widen32To64(total[5], c1);
        total[6] = Widen32To64(total[6], d0);
        total[7] = Widen32To64(total[7], d1);
    }
    for (int j = 0; j < 4; j++) {
        cross.At(dy0 + j, dx) = HorizontalSum64(total[2 * j]);
        cross.At(dy0 + j, dx + 1) = HorizontalSum64(total[2 * j + 1]);
    }
}

// The window with three zero rows above and three below.
ssd::Plane<int16_t> PadRows(const Plane<int16_t>& window, std::vector<int16_t>& storage)
{
    std::size_t rowLength = std::size_t(window.rowStride);
    storage.assign((std::size_t(window.rows) + 6) * rowLength, 0);
    for (int y = 0; y < window.rows; y++)
        for (std::size_t x = 0; x < rowLength; x++)
            storage[(std::size_t(y) + 3) * rowLength + x] = window.Row(y)[x];
    return Plane<int16_t>{storage.data(), window.rowStride, window.rows + 6, window.columns};
}

// Four rows of cells or more: blocks of 2 adjacent cells by 4 rows, region-row
// major. Fewer rows: blocks of 4 cells by 2 rows, window-row major. The last
// block of a row, or of the rows, moves back (or repeats the last row) and
// recomputes equal sums.
void Avx2::Int16Cross(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                      int cellRows, int rowsPerFlush, std::vector<int16_t>& scratch)
{
    int cellColumns = cross.columns;
    if (cellRows >= 4 && cellColumns >= 2) {
        Plane<int16_t> paddedWindow = PadRows(window, scratch);
        for (int by = 0; by < ssd::BlockCount(4, cellRows); by++) {
            int dy0 = ssd::BlockStart(by, 4, cellRows);
            for (int bx = 0; bx < ssd::BlockCount(2, cellColumns); bx++)
                CrossBlockRows(paddedWindow, window.rows, region, cross, dy0, ssd::BlockStart(bx, 2, cellColumns),
                               rowsPerFlush);
        }
        return;
    }
    if (cellColumns < 4) {
        for (int dy = 0; dy < cellRows; dy++)
            for (int dx = 0; dx < cellColumns; dx++)
                CrossCell(window, region, cross, dy, dx, rowsPerFlush);
        return;
    }
    for (int dy = 0; dy < cellRows; dy += 2) {
        int row1 = dy + 1 < cellRows ? dy + 1 : dy;
        for (int b = 0; b < ssd::BlockCount(4, cellColumns); b++)
            CrossBlock8(window, region, cross, dy, row1, ssd::BlockStart(b, 4, cellColumns), rowsPerFlush);
    }
}

}  // namespace

void SsdU8Avx2(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
               ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    ssd::IntegerSsd<Avx2>(window1, window2, result, maxDX, maxDY, true, 255);
}

void SsdU16Avx2(ZPythonArray2D<unsigned short>& window1, ZPythonArray2D<unsigned short>& window2,
                ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    ssd::IntegerSsd<Avx2>(window1, window2, result, maxDX, maxDY, false, 0);
}

void SsdI32Avx2(ZPythonArray2D<int>& window1, ZPythonArray2D<int>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    ssd::IntegerSsd<Avx2>(window1, window2, result, maxDX, maxDY, false, 0);
}

void SsdF64Avx2(ZPythonArray2D<double>& window1, ZPythonArray2D<double>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    ssd::DoubleCorrelation<Avx2, false>(window1, window2, result, maxDX, maxDY);
}

void SadF64Avx2(ZPythonArray2D<double>& window1, ZPythonArray2D<double>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    ssd::DoubleCorrelation<Avx2, true>(window1, window2, result, maxDX, maxDY);
}
