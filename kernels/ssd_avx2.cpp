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
// Integer SSD: differences of int16 values squared and paired by vpmaddwd,
// summed exactly in 32-bit lanes and widened to 64 bits before a lane can
// overflow; see ssd_common.h for when that path applies.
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

    static void Int16Ssd(const Plane<int16_t>& window, const Plane<int16_t>& region, const Cells& cells,
                         int rowsPerFlush);
};

AVX2_TARGET inline __m256i Widen32To64(__m256i sum64, __m256i sum32)
{
    __m256i even = _mm256_and_si256(sum32, _mm256_set1_epi64x(0xFFFFFFFFll));
    __m256i odd = _mm256_srli_epi64(sum32, 32);
    return _mm256_add_epi64(sum64, _mm256_add_epi64(even, odd));
}

AVX2_TARGET inline long long HorizontalSum64(__m256i v)
{
    __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return _mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1);
}

AVX2_TARGET inline __m256i SquarePairs(__m256i window, const int16_t* region, __m256i sum)
{
    __m256i diff = _mm256_sub_epi16(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(region)));
    return _mm256_add_epi32(sum, _mm256_madd_epi16(diff, diff));
}

AVX2_TARGET inline __m256i MaskedSquarePairs(__m256i window, const int16_t* region, __m256i mask, __m256i sum)
{
    __m256i diff = _mm256_sub_epi16(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(region)));
    diff = _mm256_and_si256(diff, mask);
    return _mm256_add_epi32(sum, _mm256_madd_epi16(diff, diff));
}

// The lanes of the last chunk that hold window columns.
AVX2_TARGET inline __m256i TailMask(int columns)
{
    int used = columns % 16 == 0 ? 16 : columns % 16;
    __m256i index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_cmpgt_epi16(_mm256_set1_epi16(short(used)), index);
}

// Cells [dy][dx, dx + GX), exact integer sums.
template <int GX>
AVX2_TARGET void Int16Block(const Plane<int16_t>& window, const Plane<int16_t>& region, const Cells& cells, int dy,
                            int dx, int rowsPerFlush)
{
    int chunks = (window.columns + 15) / 16;
    __m256i mask = TailMask(window.columns);
    __m256i sums64[GX];
    for (int k = 0; k < GX; k++)
        sums64[k] = _mm256_setzero_si256();
    for (int y0 = 0; y0 < window.rows; y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.rows ? y0 + rowsPerFlush : window.rows;
        __m256i sums32[GX];
        for (int k = 0; k < GX; k++)
            sums32[k] = _mm256_setzero_si256();
        for (int y = y0; y < y1; y++) {
            const int16_t* windowRow = window.Row(y);
            const int16_t* regionRow = region.Row(dy + y) + dx;
            int c = 0;
            for (; c < chunks - 1; c++) {
                __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windowRow + 16 * c));
                for (int k = 0; k < GX; k++)
                    sums32[k] = SquarePairs(a, regionRow + k + 16 * c, sums32[k]);
            }
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windowRow + 16 * c));
            for (int k = 0; k < GX; k++)
                sums32[k] = MaskedSquarePairs(a, regionRow + k + 16 * c, mask, sums32[k]);
        }
        for (int k = 0; k < GX; k++)
            sums64[k] = Widen32To64(sums64[k], sums32[k]);
    }
    for (int k = 0; k < GX; k++)
        cells.At(dy, dx + k) = double(HorizontalSum64(sums64[k]));
}

void Avx2::Int16Ssd(const Plane<int16_t>& window, const Plane<int16_t>& region, const Cells& cells, int rowsPerFlush)
{
    const int width = 4;
    for (int dy = 0; dy < cells.rows; dy++) {
        if (cells.columns < width) {
            for (int dx = 0; dx < cells.columns; dx++)
                Int16Block<1>(window, region, cells, dy, dx, rowsPerFlush);
            continue;
        }
        for (int b = 0; b < ssd::BlockCount(width, cells.columns); b++)
            Int16Block<width>(window, region, cells, dy, ssd::BlockStart(b, width, cells.columns), rowsPerFlush);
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
