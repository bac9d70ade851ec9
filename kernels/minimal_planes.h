// What the SSD paths by minimal filtering share (ssd_minimal_u8.cpp,
// ssd_minimal_u16.cpp): the geometry of the half-size planes, the 2 x 2
// transforms of int16 values and the product steps of the sub-correlations.
// AVX2 code: included inside a KERNEL_TARGET_BEGIN("avx2") region only, and
// all of it of internal linkage, so that no copy of it reaches baseline code.
//
// The 1D transforms: window taps (t0, t1) become t0, t0 + t1, t1; region
// values (p0, p1, p2) become p0 - p1, p1, p2 - p1. Output 2k of a
// correlation adds components {0, 1}, output 2k + 1 adds {1, 2}. Applied
// along columns and then along rows, nine planes on each side.
#ifndef MINIMAL_PLANES_H
#define MINIMAL_PLANES_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {
namespace minimal {

struct Geometry {
    int windowRows, windowColumns;  // H, W
    int cellRows, cellColumns;      // Ny, Nx
    int h, wq;                      // half window (rounded up): sub-window rows, columns
    int ky, kx;                     // half cell grid (rounded up): sub-correlation cells
    int chunks;                     // 16-lane chunks per sub-window row
    int tStride;                    // 16 * chunks
    int uRows, uColumns;            // region-side planes: h + ky - 1 rows, tStride + kx - 1 columns
    int uStride;                    // uColumns rounded up to 16
    int paddedRows, paddedColumns;  // the region reaches 2h + 2ky - 1 rows, 2wq + 2kx - 1 columns
    int regionStride;               // of the region copy: room for the column pass's last reads
    int kxStride;                   // of the sub-correlation sums: kx rounded up to 8
};

inline Geometry MakeGeometry(int windowRows, int windowColumns, int cellRows, int cellColumns)
{
    Geometry g;
    g.windowRows = windowRows;
    g.windowColumns = windowColumns;
    g.cellRows = cellRows;
    g.cellColumns = cellColumns;
    g.h = (windowRows + 1) / 2;
    g.wq = (windowColumns + 1) / 2;
    g.ky = (cellRows + 1) / 2;
    g.kx = (cellColumns + 1) / 2;
    g.chunks = (g.wq + 15) / 16;
    g.tStride = 16 * g.chunks;
    g.uRows = g.h + g.ky - 1;
    g.uColumns = g.tStride + g.kx - 1;
    g.uStride = (g.uColumns + 15) / 16 * 16;
    g.paddedRows = 2 * g.h + 2 * g.ky - 1;
    g.paddedColumns = 2 * g.wq + 2 * g.kx - 1;
    g.regionStride = (2 * g.uStride + 2 + 31) / 32 * 32;  // >= paddedColumns, since 2 uColumns >= paddedColumns - 1
    g.kxStride = (g.kx + 7) / 8 * 8;
    return g;
}

inline __m256i Load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store16(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The pairs (p[2j], p[2j + 1]) of 32 int16 values as 16 even and 16 odd
// values, in order.
inline void EvenOdd(const int16_t* p, __m256i& even, __m256i& odd)
{
    __m256i v0 = Load16(p), v1 = Load16(p + 16);
    __m256i even0 = _mm256_srai_epi32(_mm256_slli_epi32(v0, 16), 16);
    __m256i even1 = _mm256_srai_epi32(_mm256_slli_epi32(v1, 16), 16);
    // packs keeps every int16 value; it interleaves the 128-bit halves, the permute puts them back.
    even = _mm256_permute4x64_epi64(_mm256_packs_epi32(even0, even1), 0xD8);
    odd = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_srai_epi32(v0, 16), _mm256_srai_epi32(v1, 16)), 0xD8);
}

// The column transform of the padded window copy (2h rows of 2 tStride int16
// values) into three planes of 2h rows of tStride: 16 outputs per step.
inline void WindowColumnPass16(const Geometry& g, const int16_t* window, int16_t* pass)
{
    int rows = 2 * g.h;
    std::size_t passSize = std::size_t(rows) * g.tStride;
    for (int y = 0; y < rows; y++) {
        const int16_t* p = window + std::size_t(y) * 2 * g.tStride;
        int16_t* out = pass + std::size_t(y) * g.tStride;
        for (int j = 0; j < g.tStride; j += 16) {
            __m256i even, odd;
            EvenOdd(p + 2 * j, even, odd);
            Store16(out + j, even);
            Store16(out + passSize + j, _mm256_add_epi16(even, odd));
            Store16(out + 2 * passSize + j, odd);
        }
    }
}

// The column transform of the padded region copy (paddedRows rows of
// regionStride int16 values) into three planes of paddedRows x uStride; the
// reads of a row end at 2 uStride + 1 < regionStride.
inline void RegionColumnPass16(const Geometry& g, const int16_t* region, int16_t* pass)
{
    std::size_t passSize = std::size_t(g.paddedRows) * g.uStride;
    for (int y = 0; y < g.paddedRows; y++) {
        const int16_t* p = region + std::size_t(y) * g.regionStride;
        int16_t* out = pass + std::size_t(y) * g.uStride;
        for (int j = 0; j < g.uStride; j += 16) {
            __m256i even, odd, following, unused;
            EvenOdd(p + 2 * j, even, odd);
            EvenOdd(p + 2 * j + 2, following, unused);
            Store16(out + j, _mm256_sub_epi16(even, odd));
            Store16(out + passSize + j, odd);
            Store16(out + 2 * passSize + j, _mm256_sub_epi16(following, odd));
        }
    }
}

// The row transform of the window side: the three column planes of the
// pass (2h rows of tStride each) into the nine planes T_ab (h x tStride).
inline void WindowRowPass(const Geometry& g, const int16_t* pass, int16_t* planes)
{
    std::size_t passSize = std::size_t(2 * g.h) * g.tStride;
    std::size_t planeSize = std::size_t(g.h) * g.tStride;
    for (int b = 0; b < 3; b++)
        for (int i = 0; i < g.h; i++) {
            const int16_t* t0 = pass + b * passSize + std::size_t(2 * i) * g.tStride;
            const int16_t* t1 = t0 + g.tStride;
            int16_t* out = planes + b * planeSize + std::size_t(i) * g.tStride;
            for (int j = 0; j < g.tStride; j += 16) {
                __m256i v0 = Load16(t0 + j), v1 = Load16(t1 + j);
                Store16(out + j, v0);
                Store16(out + 3 * planeSize + j, _mm256_add_epi16(v0, v1));
                Store16(out + 6 * planeSize + j, v1);
            }
        }
}

// The row transform of the region side: the three column planes of the
// pass (paddedRows rows of uStride each) into the nine planes U_ab (uRows x
// uStride).
inline void RegionRowPass(const Geometry& g, const int16_t* pass, int16_t* planes)
{
    std::size_t passSize = std::size_t(g.paddedRows) * g.uStride;
    std::size_t planeSize = std::size_t(g.uRows) * g.uStride;
    for (int b = 0; b < 3; b++)
        for (int i = 0; i < g.uRows; i++) {
            const int16_t* x0 = pass + b * passSize + std::size_t(2 * i) * g.uStride;
            const int16_t* x1 = x0 + g.uStride;
            const int16_t* x2 = x1 + g.uStride;
            int16_t* out = planes + b * planeSize + std::size_t(i) * g.uStride;
            for (int j = 0; j < g.uStride; j += 16) {
                __m256i v0 = Load16(x0 + j), v1 = Load16(x1 + j), v2 = Load16(x2 + j);
                Store16(out + j, _mm256_sub_epi16(v0, v1));
                Store16(out + 3 * planeSize + j, v1);
                Store16(out + 6 * planeSize + j, _mm256_sub_epi16(v2, v1));
            }
        }
}

// sum += pairs of products of window and the 16 values at region, the sum
// updated in its own register: left to itself the compiler adds into the
// product's register and copies it back, a move per product. Measured (A/B
// in one run, one core): with the intrinsics instead the path takes 1.08x the
// time at 32x32 in 64x64 and 1.30x at 64x64 in 128x128.
inline void AddProducts(__m256i& sum, __m256i window, const int16_t* region)
{
    __m256i product;
    asm("vpmaddwd %[region], %[window], %[product]\n\t"
        "vpaddd %[product], %[sum], %[sum]"
        : [sum] "+x"(sum), [product] "=&x"(product)
        : [window] "x"(window), [region] "m"(*reinterpret_cast<const __m256i*>(region)));
}

inline void AddProducts(__m256i& sum, __m256i window, __m256i region)
{
    __m256i product;
    asm("vpmaddwd %[region], %[window], %[product]\n\t"
        "vpaddd %[product], %[sum], %[sum]"
        : [sum] "+x"(sum), [product] "=&x"(product)
        : [window] "x"(window), [region] "x"(region));
}

// One step of a block of two cell rows by C cells: the region chunk at u
// serves cell row 0 with the window chunk at w0 and cell row 1 with the one
// at w1 (when used). For both rows each region vector is loaded once.
template <int C, bool use0, bool use1>
inline void Step(const int16_t* w0, const int16_t* w1, const int16_t* u, __m256i (&row0)[C],
                 __m256i (&row1)[C])
{
    __m256i a = use0 ? Load16(w0) : _mm256_setzero_si256();
    __m256i b = use1 ? Load16(w1) : _mm256_setzero_si256();
#pragma GCC unroll 9
    for (int c = 0; c < C; c++) {
        if (use0 && use1) {
            __m256i r = Load16(u + c);
            AddProducts(row0[c], a, r);
            AddProducts(row1[c], b, r);
        } else if (use0) {
            AddProducts(row0[c], a, u + c);
        } else {
            AddProducts(row1[c], b, u + c);
        }
    }
}

// Adds to the sums of a block of R = 1 or 2 cell rows by C cells (row0,
// row1) the products of window rows [first, first + count) of the 16-lane
// chunk at k: region row i serves cell row 0 with window row i and cell row 1
// with window row i - 1, each region vector loaded once for both; the first
// and last region rows serve one cell row.
template <int R, int C>
__attribute__((always_inline)) inline void AddRows(const Geometry& g, const int16_t* t, const int16_t* u, int ky0,
                                                   int kx0, int k, int first, int count, __m256i (&row0)[C],
                                                   __m256i (&row1)[C])
{
    const std::ptrdiff_t tStride = g.tStride;
    const std::ptrdiff_t uStride = g.uStride;
    const int16_t* w = t + k + first * tStride;
    const int16_t* r = u + std::ptrdiff_t(ky0 + first) * uStride + kx0 + k;
    const int16_t* last = r + std::ptrdiff_t(count - 1) * uStride;  // region row of the last window row
    if (R == 1) {
        for (; r != last; r += uStride, w += tStride)
            Step<C, true, false>(w, w, r, row0, row1);
        Step<C, true, false>(w, w, r, row0, row1);
    } else {
        Step<C, true, false>(w, w, r, row0, row1);
        for (r += uStride, w += tStride; r != last + uStride; r += uStride, w += tStride)
            Step<C, true, true>(w, w - tStride, r, row0, row1);
        Step<C, false, true>(w, w - tStride, r, row0, row1);
    }
}

}  // namespace minimal
}  // namespace

#endif
