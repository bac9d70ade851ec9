// uint8 SSD by minimal filtering, AVX2: the form of ssd_paths.h (window
// squares + block squares - 2 cross sums) with the cross sums of each 2 x 2
// cells from nine correlations of half-size planes, all in exact 32-bit
// integers. Windows of up to 128 x 128 (or so) where it saves products
// (SsdMinimalU8Applies); the registry gives the rest to the entry below,
// SsdCrossU8Avx2. SsdNestedU8Avx2 computes each of the nine
// half-size correlations the same way again where that saves products too
// (namespace nested).
#include "entries.h"
#include "scratch.h"
#include "target.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

// Everything from here on is AVX2 code: the registry lists it only where the
// processor has AVX2.
KERNEL_TARGET_BEGIN("avx2")

#include "minimal_planes.h"

namespace {


// uint8 SSD by minimal filtering. The cross sums C(dy, dx) = sum w(y, x)
// r(dy + y, dx + x) of two adjacent displacements share work: with window
// taps (w0, w1) = (w(2i), w(2i + 1)) and region values a, b, c at 2i + 2k,
// +1, +2,
//   C(2k)     = (a - b) w0 + b (w0 + w1)
//   C(2k + 1) = b (w0 + w1) + (c - b) w1,
// three products for four. Applied along rows and along columns, the cross
// sums of four cells come from nine correlations of half-size planes
// (window-side T_ab, region-side U_ab, a for rows, b for columns), 9/16 of
// the direct products. All integers, exact: the identity holds for any
// values, so the zero padding that makes the window and the cell grid even
// (and any region value read only by a discarded cell) changes nothing.
namespace minimal {

// The 1D transforms. Window side, taps (t0, t1): component 0 is t0, 1 is
// t0 + t1, 2 is t1. Region side, values (p0, p1, p2): component 0 is p0 - p1,
// 1 is p1, 2 is p2 - p1. Output 2k adds components {0, 1}, output 2k + 1
// adds {1, 2}.

// Window values 0..255: a T value is a sum of at most four, at most 1020.
// Region values 0..255: a U value is at most 2 * 255 = 510 in magnitude
// (a difference of two differences). A product is at most 1020 * 510 =
// 520200, a vpmaddwd pair at most 1040400, both in int32.
const long long kMaxProduct = 1020ll * 510ll;

// Correlations run in 32-bit lanes and 32-bit sums: every partial sum of a
// cell is a sum of some of that cell's h * wq products (padding adds zeros),
// so h * wq <= 4096 keeps it at most 4096 * 520200 = 2130739200 < 2^31:
// cannot overflow. Larger windows take the 16-bit path.
const long long kMaxSubPixels = 4096;
static_assert(kMaxSubPixels * kMaxProduct < (1ll << 31), "32-bit sums of a sub-correlation");

// Block sums of squares in int32: at most 4 * 4096 pixels of 65025, below 2^31.
static_assert(4 * kMaxSubPixels * 65025ll < (1ll << 31), "32-bit block sums of squares");

// The path applies while its 32-bit sums cannot overflow, and pays while
// its products, 9/16 of the direct ones on the even grid of cells, stay
// below 0.8 of the direct count once odd cell counts are rounded up (one
// row of cells, or three by three, gains nothing).
inline bool Applies(int windowRows, int windowColumns, int cellRows, int cellColumns)
{
    long long h = (windowRows + 1) / 2;
    long long wq = (windowColumns + 1) / 2;
    long long ky = (cellRows + 1) / 2;
    long long kx = (cellColumns + 1) / 2;
    // Plane sizes and offsets are formed in int: keep them far from its range.
    const long long kMaxExtent = 1ll << 28;
    if ((long long)windowRows + cellRows > kMaxExtent || (long long)windowColumns + cellColumns > kMaxExtent)
        return false;
    return h * wq <= kMaxSubPixels && 45 * ky * kx <= 16 * (long long)cellRows * cellColumns;
}

// T_ab from the padded window copy (2h rows of 2 tStride bytes, zero from
// 2wq on): the column transform of each row into three planes of tStride
// columns, 16 outputs per step from the 16-bit lanes (w[2j], w[2j + 1]) of
// 32 bytes, then the row transform of each into three planes of h x tStride.
// Columns from wq on come out zero. Values at most 4 * 255 = 1020.
inline void WindowPlanes(const Geometry& g, const uint8_t* window, int16_t* pass, int16_t* planes)
{
    int rows = 2 * g.h;
    std::size_t passSize = std::size_t(rows) * g.tStride;
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    for (int y = 0; y < rows; y++) {
        const uint8_t* p = window + std::size_t(y) * 2 * g.tStride;
        int16_t* out = pass + std::size_t(y) * g.tStride;
        for (int j = 0; j < g.tStride; j += 16) {
            __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j));
            __m256i even = _mm256_and_si256(pairs, lowBytes);
            __m256i odd = _mm256_srli_epi16(pairs, 8);
            Store16(out + j, even);
            Store16(out + passSize + j, _mm256_add_epi16(even, odd));
            Store16(out + 2 * passSize + j, odd);
        }
    }
    WindowRowPass(g, pass, planes);
}

// U_ab from the padded region copy: the column transform of each region row
// into three planes (paddedRows x uStride), then the row transform of each
// into three (uRows x uStride). 16 outputs per step: the 16-bit lanes of 32
// bytes at 2j hold (p[2j], p[2j + 1]), those at 2j + 2 hold p[2j + 2]; the
// last reads end at 2 uStride + 1 < regionStride. Values at most 510 in
// magnitude (at most 255 after the first pass).
inline void RegionPlanes(const Geometry& g, const uint8_t* region, int16_t* pass, int16_t* planes)
{
    std::size_t passSize = std::size_t(g.paddedRows) * g.uStride;
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    for (int y = 0; y < g.paddedRows; y++) {
        const uint8_t* p = region + std::size_t(y) * g.regionStride;
        int16_t* out = pass + std::size_t(y) * g.uStride;
        for (int j = 0; j < g.uStride; j += 16) {
            __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j));
            __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j + 2));
            __m256i even = _mm256_and_si256(pairs, lowBytes);
            __m256i odd = _mm256_srli_epi16(pairs, 8);
            __m256i following = _mm256_and_si256(next, lowBytes);
            Store16(out + j, _mm256_sub_epi16(even, odd));
            Store16(out + passSize + j, odd);
            Store16(out + 2 * passSize + j, _mm256_sub_epi16(following, odd));
        }
    }
    RegionRowPass(g, pass, planes);
}

// Lane sums of four vectors: [sum a, sum b, sum c, sum d]. Each is a partial
// sum of one cell (see kMaxSubPixels): no overflow.
inline __m128i LaneSums4(__m256i a, __m256i b, __m256i c, __m256i d)
{
    __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
    return _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
}

template <int N>
inline void StoreLaneSums(const __m256i (&sums)[N], int32_t* out)
{
    alignas(16) int32_t lanes[(N + 3) / 4 * 4];
    const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int k = 0; k < N; k += 4) {
        __m128i s = LaneSums4(sums[k], k + 1 < N ? sums[k + 1] : zero, k + 2 < N ? sums[k + 2] : zero,
                              k + 3 < N ? sums[k + 3] : zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes + k), s);
    }
    for (int k = 0; k < N; k++)
        out[k] = lanes[k];
}

// The lane sums of two rows of 4 to 6 cells straight into their rows: four
// cells of each row, then the rest of both rows in one reduction.
template <int C>
inline void StoreRowPair(const __m256i (&row0)[C], const __m256i (&row1)[C], int32_t* out0,
                         int32_t* out1)
{
    static_assert(C >= 4 && C <= 6, "four to six cells a row");
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0), LaneSums4(row0[0], row0[1], row0[2], row0[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out1), LaneSums4(row1[0], row1[1], row1[2], row1[3]));
    if constexpr (C == 6) {
        __m128i rest = LaneSums4(row0[4], row0[5], row1[4], row1[5]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out0 + 4), rest);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out1 + 4), _mm_unpackhi_epi64(rest, rest));
    } else if constexpr (C == 5) {
        const __m256i zero = _mm256_setzero_si256();
        __m128i rest = LaneSums4(row0[4], row1[4], zero, zero);
        out0[4] = _mm_cvtsi128_si32(rest);
        out1[4] = _mm_extract_epi32(rest, 1);
    }
}

// Sub-correlation cells [ky0, ky0 + R) x [kx0, kx0 + C), R = 1 or 2,
// region-row major, one 16-lane chunk of the window rows at a time: each
// region chunk is loaded once for the R cells whose window rows it meets.
// The first and last steps of two rows serve one row.
template <int R, int C>
__attribute__((noinline)) void SubBlock(const Geometry& g, const int16_t* t, const int16_t* u,
                                        int32_t* cross, int ky0, int kx0)
{
    __m256i row0[C], row1[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; c++) {
        row0[c] = _mm256_setzero_si256();
        row1[c] = _mm256_setzero_si256();
    }
    for (int k = 0; k < g.tStride; k += 16)
        AddRows<R, C>(g, t, u, ky0, kx0, k, 0, g.h, row0, row1);
    int32_t* out0 = cross + std::size_t(ky0) * g.kxStride + kx0;
    if constexpr (R == 2 && C >= 4 && C <= 6) {
        StoreRowPair(row0, row1, out0, out0 + g.kxStride);
    } else {
        StoreLaneSums(row0, out0);
        if (R == 2)
            StoreLaneSums(row1, out0 + g.kxStride);
    }
}

// Blocks of two rows by up to six cells: twelve sums, two window vectors,
// a region vector and a product fill the 16 registers.
const int kBlockWidth = 6;

using SubBlockFunction = void (*)(const Geometry& g, const int16_t* t, const int16_t* u, int32_t* cross, int ky0,
                                  int kx0);

// SubBlock<R, width> for widths 1 to 9.
template <int R, int... widths>
SubBlockFunction BlockOfWidthIn(int width, std::integer_sequence<int, widths...>)
{
    static const SubBlockFunction blocks[] = {&SubBlock<R, widths + 1>...};
    return blocks[width - 1];
}

template <int R> SubBlockFunction BlockOfWidth(int width)
{
    ZAssert(width >= 1 && width <= 9);
    return BlockOfWidthIn<R>(width, std::make_integer_sequence<int, 9>());
}

// A row of blocks: the first `columns` cells in as few blocks of at most
// kMaxWidth as there can be, their widths differing by at most one.
template <int R, int kMaxWidth>
void SubRow(const Geometry& g, const int16_t* t, const int16_t* u, int32_t* cross, int ky0, int columns)
{
    static_assert(kMaxWidth <= 9, "block widths up to 9");
    int blocks = (columns + kMaxWidth - 1) / kMaxWidth;
    int kx0 = 0;
    for (int b = 0; b < blocks; b++) {
        int width = (columns - kx0) / (blocks - b);
        BlockOfWidth<R>(width)(g, t, u, cross, ky0, kx0);
        kx0 += width;
    }
}

// M(ky, kx) = sum over i < h, j < tStride of t(i, j) u(i + ky, j + kx), for
// ky < rows and kx < columns.
void SubCorrelation(const Geometry& g, const int16_t* t, const int16_t* u, int32_t* cross, int rows,
                    int columns)
{
    int ky0 = 0;
    for (; ky0 + 2 <= rows; ky0 += 2)
        SubRow<2, kBlockWidth>(g, t, u, cross, ky0, columns);
    if (ky0 < rows)
        SubRow<1, kBlockWidth>(g, t, u, cross, ky0, columns);
}

// The nested level: each of the nine half-size correlations by the same
// scheme once more, from nine quarter-size ones, 81/256 of the direct
// products in all. Its inputs are the int16 planes above: the window side
// T (h x wq, zero from wq on; values 0..1020) becomes T' up to 4 * 1020 =
// 4080, the region side U (up to 510 in magnitude) becomes U' up to 2040:
// both in int16, and a vpmaddwd pair at most 2 * 4080 * 2040 < 2^31. Every
// sum after that is in 32-bit lanes that may wrap: the arithmetic is exact
// modulo 2^32, and the half-size sums it rebuilds are below 2^31 in
// magnitude (see kMaxSubPixels), so they come out exact.
namespace nested {

// Geometry of the correlation of an h x wq window plane over rows x
// columns cells: the same form one level down.
inline Geometry Inner(const Geometry& g, int rows, int columns) { return MakeGeometry(g.h, g.wq, rows, columns); }

// Worth it where the quarter-size products (whole 16-lane chunks, the grid
// rounded up to even) stay below 0.8 of the half-size ones, over at least
// 16 x 16 half-size cells, enough that the quarter-size planes pay for
// themselves. Measured (one run, windows in a frame, one core): 64 x 64
// over +-8 (9 x 9 half-size cells) the nested path takes 1.25x the time,
// over +-12 (13 x 13) 1.05x, over +-16 (17 x 17) 0.92x; 96 x 96 over +-32
// (33 x 33, products 0.8 of the half-size ones) 0.86x.
inline bool Pays(const Geometry& g, int rows, int columns)
{
    if (rows < 2 || columns < 2)
        return false;
    Geometry inner = Inner(g, rows, columns);
    long long quarter = 9ll * inner.ky * inner.kx * inner.h * inner.chunks;
    long long half = (long long)rows * columns * g.h * g.chunks;
    return 10 * quarter <= 8 * half && (long long)rows * columns >= 256;
}

// The scratch of the nested level, taken once for the largest of the nine
// correlations (rows and columns of cells at most ky x kx) and reused.
struct Buffers {
    int16_t* window;      // 2h' x 2 tStride'
    int16_t* windowPass;  // 3 x 2h' x tStride'
    int16_t* t;           // 9 x h' x tStride'
    int16_t* region;      // paddedRows' x regionStride'
    int16_t* regionPass;  // 3 x paddedRows' x uStride'
    int16_t* u;           // 9 x uRows' x uStride'
    int32_t* cross;       // 9 x ky' x kxStride'
    int32_t* row;         // 16: the last step of a rebuilt row of cells

    Buffers(const Geometry& g, kern::ScratchScope& scratch)
    {
        Geometry inner = Inner(g, g.ky, g.kx);
        window = scratch.Take<int16_t>(std::size_t(2 * inner.h) * 2 * inner.tStride);
        windowPass = scratch.Take<int16_t>(3 * std::size_t(2 * inner.h) * inner.tStride);
        t = scratch.Take<int16_t>(9 * std::size_t(inner.h) * inner.tStride);
        region = scratch.Take<int16_t>(std::size_t(inner.paddedRows) * inner.regionStride);
        regionPass = scratch.Take<int16_t>(3 * std::size_t(inner.paddedRows) * inner.uStride);
        u = scratch.Take<int16_t>(9 * std::size_t(inner.uRows) * inner.uStride);
        cross = scratch.Take<int32_t>(9 * std::size_t(inner.ky) * inner.kxStride);
        row = scratch.Take<int32_t>(16);
    }
};

// Rows [0, rows) and columns [0, columns) of `from` (stride fromStride), zero
// elsewhere in `to` (targetRows x stride, stride a multiple of 16). Rows of a
// few vectors: a library call per row would cost more than the copy.
inline void CopyPadded(const int16_t* from, std::ptrdiff_t fromStride, int rows, int columns,
                       int16_t* to, std::ptrdiff_t stride, int targetRows)
{
    ZAssert(stride % 16 == 0 && columns <= stride);
    const __m256i zero = _mm256_setzero_si256();
    for (int y = 0; y < targetRows; y++) {
        int16_t* out = to + y * stride;
        int x = 0;
        if (y < rows) {
            const int16_t* in = from + y * fromStride;
            for (; x + 16 <= columns; x += 16)
                Store16(out + x, Load16(in + x));
            if (x < columns) {  // a partial vector, then zeros to its end (within stride)
                for (int i = x; i < x + 16; i++)
                    out[i] = i < columns ? in[i] : 0;
                x += 16;
            }
        }
        for (; x < stride; x += 16)
            Store16(out + x, zero);
    }
}

// T'_ab of the window plane t (g.h rows of g.tStride, zero from g.wq on).
inline void WindowPlanes(const Geometry& g, const Geometry& inner, const int16_t* t, Buffers& b)
{
    CopyPadded(t, g.tStride, g.h, g.wq, b.window, 2 * inner.tStride, 2 * inner.h);
    WindowColumnPass16(inner, b.window, b.windowPass);
    WindowRowPass(inner, b.windowPass, b.t);
}

// U'_ab of the region plane u (g.uRows rows of g.uStride). The column pass
// reads up to 2 uStride' + 1 < regionStride' in each padded row.
inline void RegionPlanes(const Geometry& g, const Geometry& inner, const int16_t* u, Buffers& b)
{
    CopyPadded(u, g.uStride, g.uRows < inner.paddedRows ? g.uRows : inner.paddedRows,
               g.uStride < inner.regionStride ? g.uStride : inner.regionStride, b.region, inner.regionStride,
               inner.paddedRows);
    RegionColumnPass16(inner, b.region, b.regionPass);
    RegionRowPass(inner, b.regionPass, b.u);
}

// Cells [0, columns) of row ky of the half-size correlation from the nine
// quarter-size ones, as ScoreRow rebuilds cross sums (without the squares),
// 16 cells per step.
inline void RebuildRow(const Geometry& inner, int ky, int columns, Buffers& b, int32_t* out)
{
    std::size_t planeSize = std::size_t(inner.ky) * inner.kxStride;
    int py = ky & 1;
    const int32_t* upper = b.cross + 3 * py * planeSize + std::size_t(ky >> 1) * inner.kxStride;
    const int32_t* lower = upper + 3 * planeSize;
    for (int k = 0; k < inner.kxStride; k += 8) {
        __m256i sums[3];
        for (int c = 0; c < 3; c++)
            sums[c] = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + c * planeSize + k)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + c * planeSize + k)));
        __m256i even = _mm256_add_epi32(sums[0], sums[1]);
        __m256i odd = _mm256_add_epi32(sums[1], sums[2]);
        __m256i low = _mm256_unpacklo_epi32(even, odd);
        __m256i high = _mm256_unpackhi_epi32(even, odd);
        // Whole steps inside the row go straight to it, the last partial one through b.row.
        int32_t* to = 2 * k + 16 <= columns ? out + 2 * k : b.row;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), _mm256_permute2x128_si256(low, high, 0x31));
        if (to == b.row) {
            for (int x = 2 * k; x < columns; x++)
                out[x] = b.row[x - 2 * k];
            break;
        }
    }
}

// As SubCorrelation: M(ky, kx) for ky < rows, kx < columns into cross
// (stride g.kxStride), by the nested scheme. Requires Pays(g, rows, columns).
void SubCorrelation(const Geometry& g, const int16_t* t, const int16_t* u, int32_t* cross, int rows,
                    int columns, Buffers& b)
{
    Geometry inner = Inner(g, rows, columns);
    WindowPlanes(g, inner, t, b);
    RegionPlanes(g, inner, u, b);
    std::size_t tSize = std::size_t(inner.h) * inner.tStride;
    std::size_t uSize = std::size_t(inner.uRows) * inner.uStride;
    std::size_t kSize = std::size_t(inner.ky) * inner.kxStride;
    // Component 2 serves only odd cells, as one level up.
    for (int c = 0; c < 3; c++)
        for (int d = 0; d < 3; d++) {
            int innerRows = c == 2 && rows % 2 == 1 ? inner.ky - 1 : inner.ky;
            int innerColumns = d == 2 && columns % 2 == 1 ? inner.kx - 1 : inner.kx;
            int p = 3 * c + d;
            minimal::SubCorrelation(inner, b.t + p * tSize, b.u + p * uSize, b.cross + p * kSize, innerRows,
                                    innerColumns);
        }
    for (int ky = 0; ky < rows; ky++)
        RebuildRow(inner, ky, columns, b, cross + std::size_t(ky) * g.kxStride);
}

}  // namespace nested

// Block sums of squares of the region (unpadded window size) for the cells
// of each row: sliding sums down the columns (squares by vpmaddwd of 32-bit
// lanes holding one value each), then differences of prefix sums along the
// row. int32, see above; the prefix sums wrap, their differences are exact.
struct SquareSums {
    int32_t* columns;
    uint32_t* prefix;
    int span;  // cellColumns + windowColumns - 1, rounded up to 8

    void Start(const Geometry& g, const uint8_t* region, kern::ScratchScope& scratch)
    {
        span = (g.cellColumns + g.windowColumns - 1 + 7) / 8 * 8;  // <= regionStride, a multiple of 32
        columns = scratch.TakeZeroed<int32_t>(std::size_t(span));
        prefix = scratch.Take<uint32_t>(std::size_t(g.cellRows) * PrefixStride());
        for (int y = 0; y < g.windowRows; y++)
            Add(region + std::size_t(y) * g.regionStride);
    }

    void Add(const uint8_t* entering)
    {
        int32_t* sums = columns;
        for (int x = 0; x < span; x += 8) {
            __m256i in = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(entering + x)));
            __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), _mm256_add_epi32(sum, _mm256_madd_epi16(in, in)));
        }
    }

    void Slide(const uint8_t* entering, const uint8_t* leaving)
    {
        int32_t* sums = columns;
        for (int x = 0; x < span; x += 8) {
            __m256i in = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(entering + x)));
            __m256i out = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaving + x)));
            __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
            sum = _mm256_add_epi32(sum, _mm256_sub_epi32(_mm256_madd_epi16(in, in), _mm256_madd_epi16(out, out)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), sum);
        }
    }

    int PrefixStride() const { return span + 16; }  // the differences read up to 7 past span

    // Prefix sums of the current column sums into row dy of prefix, eight
    // per vector: in-lane shifts, the low lane's total into the high lane,
    // then the running total, whose chain is one add per vector.
    void Prefix(int dy)
    {
        const int32_t* column = columns;
        uint32_t* sums = prefix + std::size_t(dy) * PrefixStride();
        sums[0] = 0;
        __m256i carry = _mm256_setzero_si256();
        const __m256i last = _mm256_set1_epi32(7);
        for (int x = 0; x < span; x += 8) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + x));
            v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
            v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
            __m256i lowTotal = _mm256_shuffle_epi32(v, 0xFF);
            v = _mm256_add_epi32(v, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
            __m256i total = _mm256_permutevar8x32_epi32(v, last);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + 1), _mm256_add_epi32(v, carry));
            carry = _mm256_add_epi32(carry, total);
        }
    }

    // Block sums of the cells of row dy, differences of prefix sums W apart,
    // 8 at a time (entries up to the next multiple of 8 come from stale
    // sums). Read well after Prefix wrote them: loads that straddle two
    // recent stores would wait for both.
    void Blocks(const Geometry& g, int dy, uint32_t* out) const
    {
        const uint32_t* sums = prefix + std::size_t(dy) * PrefixStride();
        for (int dx = 0; dx < g.cellColumns; dx += 8) {
            __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + dx + g.windowColumns));
            __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + dx));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + dx), _mm256_sub_epi32(high, low));
        }
    }
};

// Cells [dx, dx + 16) of a contiguous result row from their int32 scores,
// as far as whole fours of cells reach (the last few go through memory).
inline void WriteFours(double* out, int dx, int columns, __m256i first, __m256i second)
{
    const __m128i quarters[4] = {_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1),
                                 _mm256_castsi256_si128(second), _mm256_extracti128_si256(second, 1)};
    for (int q = 0; q < 4 && dx + 4 * q + 4 <= columns; q++)
        _mm256_storeu_pd(out + dx + 4 * q, _mm256_cvtepi32_pd(quarters[q]));
}

// The scores of cell row dy, as int32. C(2ky + py, 2kx + px) adds M_ab over
// a in {py, py + 1}, b in {px, px + 1}; score = window squares + block
// squares - 2 C. Modular 32-bit arithmetic: each cross sum is at most
// 2^31 - 1 (see kMaxSubPixels) and each score at most 4 * 4096 * 65025 <
// 2^31, so the wrapped results are exact. Writes 2 kxStride entries.
inline void ScoreRow(const Geometry& g, const int32_t* m, int dy, uint32_t windowSquares,
                     const uint32_t* blockSquares, int32_t* scores, double* out)
{
    std::size_t planeSize = std::size_t(g.ky) * g.kxStride;
    int py = dy & 1;
    const int32_t* upper = m + 3 * py * planeSize + std::size_t(dy >> 1) * g.kxStride;
    const int32_t* lower = upper + 3 * planeSize;
    const __m256i base = _mm256_set1_epi32(int32_t(windowSquares));
    for (int k = 0; k < g.kxStride; k += 8) {
        __m256i s[3];
        for (int b = 0; b < 3; b++) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + b * planeSize + k));
            __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + b * planeSize + k));
            s[b] = _mm256_add_epi32(x, y);
        }
        __m256i even = _mm256_add_epi32(s[0], s[1]);
        __m256i odd = _mm256_add_epi32(s[1], s[2]);
        __m256i low = _mm256_unpacklo_epi32(even, odd);   // cells 0..3 | 8..11 of the 16
        __m256i high = _mm256_unpackhi_epi32(even, odd);  // cells 4..7 | 12..15
        __m256i first = _mm256_permute2x128_si256(low, high, 0x20);
        __m256i second = _mm256_permute2x128_si256(low, high, 0x31);
        const __m256i* squares = reinterpret_cast<const __m256i*>(blockSquares + 2 * k);
        __m256i score0 = _mm256_sub_epi32(_mm256_add_epi32(base, _mm256_loadu_si256(squares)),
                                          _mm256_add_epi32(first, first));
        __m256i score1 = _mm256_sub_epi32(_mm256_add_epi32(base, _mm256_loadu_si256(squares + 1)),
                                          _mm256_add_epi32(second, second));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(scores + 2 * k), score0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(scores + 2 * k + 8), score1);
        if (out)
            WriteFours(out, 2 * k, g.cellColumns, score0, score1);
    }
}

// The cells of row dy that ScoreRow did not write.
inline void WriteRest(const kern::Cells& cells, int dy, const int32_t* scores)
{
    int dx = cells.columnStride == 1 ? cells.columns / 4 * 4 : 0;
    for (; dx < cells.columns; dx++)
        cells.At(dy, dx) = double(scores[dx]);
}

// The sum of squares of the padded window copy (its size a multiple of 32):
// pairs of squares by vpmaddwd on 16-bit values, in 32-bit lanes; the total
// is at most 4 * 4096 * 65025 < 2^32.
inline uint32_t WindowSquares(const uint8_t* window, std::size_t size)
{
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t x = 0; x < size; x += 16) {
        __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window + x)));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, v));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    uint32_t total = 0;
    for (uint32_t lane : lanes)
        total += lane;
    return total;
}

// allowNested: the half-size correlations that gain by it go through the
// nested level.
void Ssd(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
         const kern::Cells& cells, bool allowNested)
{
    Geometry g = MakeGeometry(window1.Rows(), window1.Columns(), cells.rows, cells.columns);
    kern::ScratchScope scratch;
    // Padded copies: as far as each view reaches, zeros elsewhere.
    uint8_t* region = scratch.Take<uint8_t>(std::size_t(g.paddedRows) * g.regionStride);
    kern::CopyRows(window2, window2.Rows() < g.paddedRows ? window2.Rows() : g.paddedRows,
                   window2.Columns() < g.paddedColumns ? window2.Columns() : g.paddedColumns, region, g.regionStride,
                   g.paddedRows, kern::Same<uint8_t>());
    std::size_t windowSize = std::size_t(2 * g.h) * 2 * g.tStride;
    uint8_t* window = scratch.Take<uint8_t>(windowSize);
    kern::CopyRows(window1, window1.Rows(), window1.Columns(), window, 2 * g.tStride, 2 * g.h, kern::Same<uint8_t>());

    std::size_t tSize = std::size_t(g.h) * g.tStride;
    std::size_t uSize = std::size_t(g.uRows) * g.uStride;
    std::size_t kSize = std::size_t(g.ky) * g.kxStride;
    int16_t* t = scratch.Take<int16_t>(9 * tSize);
    int16_t* windowPass = scratch.Take<int16_t>(3 * std::size_t(2 * g.h) * g.tStride);
    int16_t* regionPass = scratch.Take<int16_t>(3 * std::size_t(g.paddedRows) * g.uStride);
    int16_t* u = scratch.Take<int16_t>(9 * uSize);
    int32_t* cross = scratch.Take<int32_t>(9 * kSize);
    WindowPlanes(g, window, windowPass, t);
    RegionPlanes(g, region, regionPass, u);
    std::optional<nested::Buffers> buffers;  // taken by the first correlation that nests
    // Component 2 serves only odd cells: with an odd count of cell rows (or
    // columns) the last row (column) of the half grid needs none of it. Its
    // sums stay unwritten there and reach only scores past the last cell.
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
            int rows = a == 2 && g.cellRows % 2 == 1 ? g.ky - 1 : g.ky;
            int columns = b == 2 && g.cellColumns % 2 == 1 ? g.kx - 1 : g.kx;
            int p = 3 * a + b;
            if (allowNested && nested::Pays(g, rows, columns)) {
                if (!buffers)
                    buffers.emplace(g, scratch);
                nested::SubCorrelation(g, t + p * tSize, u + p * uSize, cross + p * kSize, rows, columns, *buffers);
            } else {
                SubCorrelation(g, t + p * tSize, u + p * uSize, cross + p * kSize, rows, columns);
            }
        }

    uint32_t windowSquares = WindowSquares(window, windowSize);  // at most 4 * 4096 * 65025
    uint32_t* blockSquares = scratch.Take<uint32_t>(2 * std::size_t(g.kxStride));
    int32_t* scores = scratch.Take<int32_t>(2 * std::size_t(g.kxStride));
    SquareSums squares{nullptr, nullptr, 0};
    squares.Start(g, region, scratch);
    for (int dy = 0; dy < g.cellRows; dy++) {
        if (dy > 0)
            squares.Slide(region + std::size_t(dy + g.windowRows - 1) * g.regionStride,
                          region + std::size_t(dy - 1) * g.regionStride);
        squares.Prefix(dy);
    }
    for (int dy = 0; dy < g.cellRows; dy++) {
        squares.Blocks(g, dy, blockSquares);
        double* out = cells.columnStride == 1 ? &cells.At(dy, 0) : nullptr;
        ScoreRow(g, cross, dy, windowSquares, blockSquares, scores, out);
        WriteRest(cells, dy, scores);
    }
}

}  // namespace minimal

}  // namespace

bool SsdMinimalU8Applies(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                         int maxDX, int maxDY)
{
    return window1.Rows() > 0 && window1.Columns() > 0 && !kern::Repeats(window1) && !kern::Repeats(window2) &&
           minimal::Applies(window1.Rows(), window1.Columns(), maxDY + 1, maxDX + 1);
}

void SsdMinimalU8Avx2(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                      const View2D<double>& result, int maxDX, int maxDY)
{
    minimal::Ssd(window1, window2, kern::CellsOf(result, maxDX, maxDY), false);
}

void SsdNestedU8Avx2(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                     const View2D<double>& result, int maxDX, int maxDY)
{
    minimal::Ssd(window1, window2, kern::CellsOf(result, maxDX, maxDY), true);
}

KERNEL_TARGET_END
