// uint8 SAD and SSD of windows 17 or more pixels wide over few displacements,
// AVX2: each cell's sum straight from the rows of both views, 32 pixel
// pairs a step, no copies, no scratch. The kernels of larger searches share
// work between cells (tiles of 8 displacements, nine half-size correlations
// per 2 x 2 cells) at a fixed cost per call of padded copies, transforms and
// lane reductions, and round the cells up to their blocks; with a few dozen
// cells that fixed cost and the rounding outweigh the work itself. Other
// shapes go to the kernel the instruction set had before (SsdNestedU8Avx2,
// SadSmallU8Avx2).
//
// A window row is read in 32-byte chunks, then one 16-byte chunk if 16 or
// more pixels are left, then, for the last 1..15, the 16 bytes that end at
// the row's end with the pixels already counted masked to zero in both
// operands (|0 - 0| adds nothing). Nothing is read outside either view.
// Cells are done in groups of up to four adjacent ones of a row, each
// window chunk loaded once for the group.
//
// Exact: SAD adds vpsadbw's 64-bit lane sums; SSD squares |a - b| (0..255)
// as 16-bit values by vpmaddwd into 32-bit lanes, a cell's total at most
// rows * columns * 65025, which kMaxSsdPixels keeps below 2^31. Both totals
// are integers below 2^53, so as double they equal the reference's running
// sums.
#include "entries.h"  // Python.h comes first
#include "scratch.h"

#include <immintrin.h>

#include <cstdint>

namespace {

#define AVX2_TARGET __attribute__((target("avx2")))

const long long kMaxSsdPixels = 33025;  // 33025 * 65025 = 2147450625 < 2^31
static_assert(kMaxSsdPixels * 65025ll < (1ll << 31), "32-bit SSD sums");
const long long kMaxSadPixels = 1ll << 40;  // 2^40 * 255 < 2^53

// The most cells this path takes, from where it stops paying against the
// kernel below (bench/bench_small_search.py, one core, windows n x n over
// (2s + 1)^2 cells). SSD: 24 and 32 wide, up to s = 2 (s = 3 is even at 32,
// worse at 24); 64 wide, up to s = 8 (s = 12 is even). SAD: 32 and 64 wide,
// up to s = 12 (s = 16 loses at 32, where the tiles round up little);
// 24 wide, up to s = 8.
inline long long MaxCells(bool sad, int columns)
{
    if (sad)
        return columns >= 32 ? 640 : 300;
    return columns >= 48 ? 300 : 36;
}

struct Views {
    const uint8_t* window;
    const uint8_t* region;
    std::ptrdiff_t windowStride;
    std::ptrdiff_t regionStride;
    int rows;
    int columns;
};

AVX2_TARGET inline __m256i Load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2_TARGET inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AVX2_TARGET inline __m256i Widen(__m128i v) { return _mm256_inserti128_si256(_mm256_setzero_si256(), v, 0); }

// sum += the terms of 32 pixel pairs: SAD in four 64-bit lanes, SSD in
// eight 32-bit lanes (the squares of the even and the odd bytes of |a - b|).
template <bool sad>
AVX2_TARGET inline __m256i AddTerms(__m256i sum, __m256i a, __m256i b)
{
    if (sad)
        return _mm256_add_epi64(sum, _mm256_sad_epu8(a, b));
    __m256i d = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
    __m256i even = _mm256_and_si256(d, _mm256_set1_epi16(0x00FF));
    __m256i odd = _mm256_srli_epi16(d, 8);
    return _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_madd_epi16(even, even), _mm256_madd_epi16(odd, odd)));
}

template <bool sad>
AVX2_TARGET inline long long LaneTotal(__m256i sum)
{
    __m128i low = _mm256_castsi256_si128(sum), high = _mm256_extracti128_si256(sum, 1);
    if (sad) {
        __m128i half = _mm_add_epi64(low, high);
        return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
    }
    __m128i half = _mm_add_epi32(low, high);  // each lane a partial sum of the cell: below 2^31
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    return _mm_cvtsi128_si32(half);
}

// Cells (dy, dx .. dx + G - 1): window row y against region row dy + y from
// column dx + g.
template <bool sad, int G>
AVX2_TARGET void CellGroup(const Views& v, const kern::Cells& cells, int dy, int dx)
{
    __m256i sums[G];
    for (int g = 0; g < G; g++)
        sums[g] = _mm256_setzero_si256();
    const int whole = v.columns / 32 * 32;
    const bool half = v.columns - whole >= 16;
    const int rest = (v.columns - whole) % 16;  // the last 1..15 pixels, from the 16 bytes ending at the row's end
    alignas(16) uint8_t maskBytes[16];
    for (int i = 0; i < 16; i++)
        maskBytes[i] = i < 16 - rest ? 0 : 0xFF;
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(maskBytes));
    for (int y = 0; y < v.rows; y++) {
        const uint8_t* w = v.window + std::ptrdiff_t(y) * v.windowStride;
        const uint8_t* r = v.region + std::ptrdiff_t(dy + y) * v.regionStride + dx;
        for (int c = 0; c < whole; c += 32) {
            __m256i a = Load32(w + c);
#pragma GCC unroll 4
            for (int g = 0; g < G; g++)
                sums[g] = AddTerms<sad>(sums[g], a, Load32(r + g + c));
        }
        if (half) {
            __m256i a = Widen(Load16(w + whole));
#pragma GCC unroll 4
            for (int g = 0; g < G; g++)
                sums[g] = AddTerms<sad>(sums[g], a, Widen(Load16(r + g + whole)));
        }
        if (rest) {
            int at = v.columns - 16;
            __m256i a = Widen(_mm_and_si128(Load16(w + at), mask));
#pragma GCC unroll 4
            for (int g = 0; g < G; g++)
                sums[g] = AddTerms<sad>(sums[g], a, Widen(_mm_and_si128(Load16(r + g + at), mask)));
        }
    }
    for (int g = 0; g < G; g++)
        cells.At(dy, dx + g) = double(LaneTotal<sad>(sums[g]));
}

template <bool sad>
AVX2_TARGET void AllCells(const Views& v, const kern::Cells& cells)
{
    for (int dy = 0; dy < cells.rows; dy++) {
        int dx = 0;
        for (; dx + 4 <= cells.columns; dx += 4)
            CellGroup<sad, 4>(v, cells, dy, dx);
        switch (cells.columns - dx) {
        case 3: CellGroup<sad, 3>(v, cells, dy, dx); break;
        case 2: CellGroup<sad, 2>(v, cells, dy, dx); break;
        case 1: CellGroup<sad, 1>(v, cells, dy, dx); break;
        default: break;
        }
    }
}

// Windows wider than 16 (8 and 16 wide ones have mpsadbw), with adjacent
// columns in both views, over at most MaxCells cells.
bool Applies(bool sad, ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2, int maxDX,
             int maxDY)
{
    long long pixels = (long long)window1.Rows() * window1.Columns();
    long long cells = (long long)(maxDX + 1) * (maxDY + 1);
    return window1.Rows() > 0 && window1.Columns() > 16 && window1.ColumnStride() == 1 &&
           window2.ColumnStride() == 1 && cells <= MaxCells(sad, window1.Columns()) &&
           pixels <= (sad ? kMaxSadPixels : kMaxSsdPixels);
}

template <bool sad>
void Run(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
         ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    Views v{window1.Data(), window2.Data(), window1.RowStride(), window2.RowStride(), window1.Rows(),
            window1.Columns()};
    AllCells<sad>(v, kern::CellsOf(result, maxDX, maxDY));
}

}  // namespace

void SsdSmallSearchU8Avx2(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
                          ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    if (Applies(false, window1, window2, maxDX, maxDY))
        Run<false>(window1, window2, result, maxDX, maxDY);
    else
        SsdNestedU8Avx2(window1, window2, result, maxDX, maxDY);
}

void SadSmallSearchU8Avx2(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
                          ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    if (Applies(true, window1, window2, maxDX, maxDY))
        Run<true>(window1, window2, result, maxDX, maxDY);
    else
        SadSmallU8Avx2(window1, window2, result, maxDX, maxDY);
}
