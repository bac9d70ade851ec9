// SSE2 kernels, the x86-64 baseline: SSD on every element type and SAD on
// float64, bit-identical to the reference kernel. Same scheme as the AVX2
// twins in ssd_avx2.cpp, with two float64 or eight int16 lanes per vector.
//
// float64: the lanes run across neighbouring displacements. Each lane owns
// one cell and adds that cell's terms in the reference's order (window
// row-major, one running sum from +0.0, each term rounded, term + sum as the
// reference's compiled addition orders its operands), so every cell is the
// reference's running sum to the bit, NaN and infinities included. Blocks of
// 16 cells keep eight independent sums in flight; narrower remainders run
// several result rows at once.
//
// Integer SSD: the cross sums of int16 values by pmaddwd, exact in 32-bit
// lanes and widened to 64 bits before a lane can overflow, combined with the
// sums of squares; see ssd_common.h for the form and when that path applies.
#include "ssd_common.h"

#include <emmintrin.h>

namespace {

using ssd::Cells;
using ssd::Plane;

template <bool sad>
inline __m128d Term2(__m128d window, __m128d region)
{
    __m128d diff = _mm_sub_pd(window, region);
    if (sad)
        return _mm_andnot_pd(_mm_set1_pd(-0.0), diff);
    return _mm_mul_pd(diff, diff);
}

// term + sum, the term first (see AddTermFirst).
inline __m128d AddTermFirst2(__m128d term, __m128d sum)
{
    asm("addpd %1, %0" : "+x"(term) : "x"(sum));
    return term;
}

// Eight vectors of cells, each a running sum per lane: vector k covers the
// region elements from origin[k] on, laid over the window. Named sums, not an
// array, so that they stay in registers.
template <bool sad>
void DoubleBlock8(const Plane<double>& window, std::ptrdiff_t regionStride, const double* const origin[8],
                  double* lanes)
{
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    __m128d s4 = _mm_setzero_pd(), s5 = _mm_setzero_pd(), s6 = _mm_setzero_pd(), s7 = _mm_setzero_pd();
    const double *r0 = origin[0], *r1 = origin[1], *r2 = origin[2], *r3 = origin[3];
    const double *r4 = origin[4], *r5 = origin[5], *r6 = origin[6], *r7 = origin[7];
    for (int y = 0; y < window.rows; y++) {
        const double* windowRow = window.Row(y);
        for (int x = 0; x < window.columns; x++) {
            __m128d a = _mm_set1_pd(windowRow[x]);
            s0 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r0 + x)), s0);
            s1 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r1 + x)), s1);
            s2 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r2 + x)), s2);
            s3 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r3 + x)), s3);
            s4 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r4 + x)), s4);
            s5 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r5 + x)), s5);
            s6 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r6 + x)), s6);
            s7 = AddTermFirst2(Term2<sad>(a, _mm_loadu_pd(r7 + x)), s7);
        }
        r0 += regionStride;
        r1 += regionStride;
        r2 += regionStride;
        r3 += regionStride;
        r4 += regionStride;
        r5 += regionStride;
        r6 += regionStride;
        r7 += regionStride;
    }
    _mm_storeu_pd(lanes, s0);
    _mm_storeu_pd(lanes + 2, s1);
    _mm_storeu_pd(lanes + 4, s2);
    _mm_storeu_pd(lanes + 6, s3);
    _mm_storeu_pd(lanes + 8, s4);
    _mm_storeu_pd(lanes + 10, s5);
    _mm_storeu_pd(lanes + 12, s6);
    _mm_storeu_pd(lanes + 14, s7);
}

// Cells [dy, dy + GY) x [dx, dx + 2 GX) with GX * GY = 8. Rows past the last
// result row (fewer rows than GY) repeat the last one.
template <bool sad, int GX, int GY>
void DoubleBlock(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int dy, int dx)
{
    static_assert(GX * GY == 8, "eight vectors per block");
    const double* origin[8];
    int rows[GY];
    for (int j = 0; j < GY; j++) {
        rows[j] = dy + j < cells.rows ? dy + j : cells.rows - 1;
        for (int g = 0; g < GX; g++)
            origin[j * GX + g] = region.Row(rows[j]) + dx + 2 * g;
    }
    double lanes[16];
    DoubleBlock8<sad>(window, region.rowStride, origin, lanes);
    for (int j = 0; j < GY; j++)
        for (int i = 0; i < 2 * GX; i++)
            cells.At(rows[j], dx + i) = lanes[j * 2 * GX + i];
}

// All cells of columns [x0, x1) in blocks of 2 GX columns by GY rows; a block
// that would pass x1 (or the last row) is moved back and recomputes cells
// with the same values. Requires x1 >= 2 GX.
template <bool sad, int GX, int GY>
void DoubleSweep(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int x0, int x1)
{
    const int width = 2 * GX;
    for (int by = 0; by < ssd::BlockCount(GY, cells.rows); by++) {
        int dy = cells.rows < GY ? 0 : ssd::BlockStart(by, GY, cells.rows);
        for (int start = x0; start < x1; start += width) {
            int dx = start + width <= x1 ? start : x1 - width;
            DoubleBlock<sad, GX, GY>(window, region, cells, dy, dx);
        }
    }
}

struct Sse2 {
    static const int kInt16Lanes = 8;

    // Rows of 16 cells or more run in blocks of 16 adjacent cells; the rest
    // of a row, and narrower rows, in blocks of 8 by 2, 4 by 4 or 2 by 8.
    template <bool sad>
    static void CellLanes(const Plane<double>& window, const Plane<double>& region, const Cells& cells)
    {
        int n = cells.columns;
        if (n < 2) {
            for (int dy = 0; dy < cells.rows; dy++)
                cells.At(dy, 0) = ssd::ScalarCell<sad>(window, region, dy, 0);
            return;
        }
        int main = n / 16 * 16;
        if (main > 0)
            DoubleSweep<sad, 8, 1>(window, region, cells, 0, main);
        int rest = n - main;
        if (rest == 0)
            return;
        if (rest > 8 && n >= 16)
            DoubleSweep<sad, 8, 1>(window, region, cells, main, n);
        else if (rest > 4 && n >= 8)
            DoubleSweep<sad, 4, 2>(window, region, cells, main, n);
        else if (rest > 2 && n >= 4)
            DoubleSweep<sad, 2, 4>(window, region, cells, main, n);
        else
            DoubleSweep<sad, 1, 8>(window, region, cells, main, n);
    }

    static void Int16Cross(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                           int cellRows, int rowsPerFlush, std::vector<int16_t>& scratch);
};

inline __m128i Widen32To64(__m128i sum64, __m128i sum32)
{
    __m128i even = _mm_and_si128(sum32, _mm_set1_epi64x(0xFFFFFFFFll));
    __m128i odd = _mm_srli_epi64(sum32, 32);
    return _mm_add_epi64(sum64, _mm_add_epi64(even, odd));
}

inline unsigned long long HorizontalSum64(__m128i v)
{
    return (unsigned long long)(_mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m128i AddProducts(__m128i sum, __m128i window, const int16_t* region)
{
    return _mm_add_epi32(sum, _mm_madd_epi16(window, Load(region)));
}

// Cross sums of cells [row0][dx, dx + 4) and [row1][dx, dx + 4): each window
// chunk is loaded once for eight cells. Named sums keep them in registers.
void CrossBlock8(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross, int row0,
                 int row1, int dx, int rowsPerFlush)
{
    int chunks = (window.columns + 7) / 8;
    __m128i total[8];
    for (int k = 0; k < 8; k++)
        total[k] = _mm_setzero_si128();
    for (int y0 = 0; y0 < window.rows; y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.rows ? y0 + rowsPerFlush : window.rows;
        __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
        __m128i a2 = _mm_setzero_si128(), a3 = _mm_setzero_si128();
        __m128i b0 = _mm_setzero_si128(), b1 = _mm_setzero_si128();
        __m128i b2 = _mm_setzero_si128(), b3 = _mm_setzero_si128();
        for (int y = y0; y < y1; y++) {
            const int16_t* windowRow = window.Row(y);
            const int16_t* p = region.Row(row0 + y) + dx;
            const int16_t* q = region.Row(row1 + y) + dx;
            for (int c = 0; c < 8 * chunks; c += 8) {
                __m128i w = Load(windowRow + c);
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
void CrossCell(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross, int dy, int dx,
               int rowsPerFlush)
{
    int chunks = (window.columns + 7) / 8;
    __m128i total = _mm_setzero_si128();
    for (int y0 = 0; y0 < window.rows; y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.rows ? y0 + rowsPerFlush : window.rows;
        __m128i sum = _mm_setzero_si128();
        for (int y = y0; y < y1; y++)
            for (int c = 0; c < 8 * chunks; c += 8)
                sum = AddProducts(sum, Load(window.Row(y) + c), region.Row(dy + y) + dx + c);
        total = Widen32To64(total, sum);
    }
    cross.At(dy, dx) = HorizontalSum64(total);
}

// Blocks of 4 adjacent cells by 2 rows; the last block of a row, or of the
// rows, moves back (or repeats the last row) and recomputes equal sums.
void Sse2::Int16Cross(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                      int cellRows, int rowsPerFlush, std::vector<int16_t>& /*scratch: unused, window-row major only*/)
{
    int cellColumns = cross.columns;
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

void SsdU8Sse2(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
               ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    ssd::IntegerSsd<Sse2>(window1, window2, result, maxDX, maxDY, true, 255);
}

void SsdU16Sse2(ZPythonArray2D<unsigned short>& window1, ZPythonArray2D<unsigned short>& window2,
                ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    ssd::IntegerSsd<Sse2>(window1, window2, result, maxDX, maxDY, false, 0);
}

void SsdI32Sse2(ZPythonArray2D<int>& window1, ZPythonArray2D<int>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    ssd::IntegerSsd<Sse2>(window1, window2, result, maxDX, maxDY, false, 0);
}

void SsdF64Sse2(ZPythonArray2D<double>& window1, ZPythonArray2D<double>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    ssd::DoubleCorrelation<Sse2, false>(window1, window2, result, maxDX, maxDY);
}

void SadF64Sse2(ZPythonArray2D<double>& window1, ZPythonArray2D<double>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    ssd::DoubleCorrelation<Sse2, true>(window1, window2, result, maxDX, maxDY);
}
