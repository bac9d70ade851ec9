// uint16 SSD by minimal filtering, AVX2, for values up to 8191 (12- and
// 13-bit data): the scheme of ssd_minimal_u8.cpp (window squares + block
// squares - 2 cross sums, the cross sums of each 2 x 2 cells from nine
// correlations of half-size planes) with the transformed values still in
// int16 and the sums widened to int64, so the scores stay exact integers
// whatever the window size. Where it does not apply (SsdMinimalU16Applies)
// the registry hands the call to the entry below. SsdMinimalBytesU16Avx2
// takes any 16-bit values through three correlations of bytes (see
// ByteCrossSums), where that pays against the split direct path.
//
// The bounds, for values 0..V (V <= 8191):
//   window side T_ab: a sum of at most four values, at most 4V <= 32764, int16;
//   region side U_ab: at most 2V <= 16382 in magnitude, int16;
//   a product: at most 4V * V (T_11 = four values against U_11 = one value;
//     the others pair 2V with V, or V with 2V), so a vpmaddwd pair is at
//     most 8V^2 in magnitude;
//   each 32-bit lane adds at most StepsPerWidening(V) = (2^31 - 1) / (8V^2)
//     pairs before it is widened into int64: 16 for 12-bit data, 4 for 13-bit.
// Every lane sum is then exact, every cross sum an exact int64, and the
// score, at most H W V^2 < 2^53 (SsdMinimalU16Applies), exact as a double.
// The column sums of squares of the region live in 32-bit lanes: the path
// takes windows of H rows only where H V^2 < 2^31 (128 rows of 12-bit data).
// Measured (bench/bench_bits.py, one run, one core): a 32 x 32 window over
// +-8 scores 76.7 pixel pairs per ns on 12-bit data against 58.7 for
// avx2_small_narrow (uint8: 99.5), over +-16 104.6 against 60.0, and 64 x 64
// over +-8 115.2 against 64.0.
#include "entries.h"
#include "scratch.h"
#include "target.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

const long long kMaxValue = 8191;  // 4 * kMaxValue fits int16
const long long kMaxWindowPixels = 1ll << 26;  // H W V^2 < 2^53 with V = kMaxValue
const long long kMaxSubPixels = 1ll << 14;     // sub-window h * wq: windows up to 256 x 256
static_assert(4 * kMaxValue <= 32767, "window sums in int16");
static_assert(kMaxWindowPixels * kMaxValue * kMaxValue < (1ll << 53), "scores exact in float64");

// Pairs of products a 32-bit lane may add before widening (see above).
inline int StepsPerWidening(long long top)
{
    if (top < 1)
        top = 1;
    long long steps = 2147483647ll / (8 * top * top);
    return steps > (1 << 20) ? (1 << 20) : int(steps);
}

}  // namespace

// Everything from here on is AVX2 code: the registry lists it only where the
// processor has AVX2.
KERNEL_TARGET_BEGIN("avx2")

#include "minimal_planes.h"

namespace {

namespace minimal16 {

// The geometry, transforms and product steps of minimal_planes.h (strides
// and extents count int16 values here).
using namespace minimal;

// T_ab from the padded window copy (2h rows of 2 tStride values, zero from
// 2wq on), U_ab from the padded region copy: columns first, then rows.
inline void WindowPlanes(const Geometry& g, const int16_t* window, int16_t* pass, int16_t* planes)
{
    WindowColumnPass16(g, window, pass);
    WindowRowPass(g, pass, planes);
}

inline void RegionPlanes(const Geometry& g, const int16_t* region, int16_t* pass, int16_t* planes)
{
    RegionColumnPass16(g, region, pass);
    RegionRowPass(g, pass, planes);
}

// The eight 32-bit lanes of `sum`, sign-extended, added in pairs into four int64 lanes.
inline __m256i Widened(__m256i sum)
{
    __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(sum));
    __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(sum, 1));
    return _mm256_add_epi64(low, high);
}

inline void Widen(__m256i& total, __m256i sum) { total = _mm256_add_epi64(total, Widened(sum)); }

inline int64_t LaneTotal(__m256i total)
{
    __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    return _mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1);
}

// Sub-correlation cells [ky0, ky0 + R) x [kx0, kx0 + C), R = 1 or 2, as in
// ssd_minimal_u8.cpp: per 16-lane chunk of the window rows, runs of at most
// `steps` window rows, each region row loaded once for the cells whose
// window rows it meets; after each run every lane is widened into int64.
// The first run sets the totals (zeroing them first, as an array of the
// stack, cost a string store each call; held in registers beside the sums
// they would not fit). The sums, below 2^53 in magnitude, go out as float64.
template <int R, int C>
__attribute__((noinline)) void SubBlock(const Geometry& g, const int16_t* t, const int16_t* u, double* cross,
                                        int ky0, int kx0, int steps)
{
    __m256i totals[2][C];
    bool fresh = true;
    int k = 0;
    do {  // every loop runs once at least: tStride >= 16, h >= 1
        int first = 0;
        do {
            __m256i row0[C], row1[C];
#pragma GCC unroll 9
            for (int c = 0; c < C; c++)
                row0[c] = row1[c] = _mm256_setzero_si256();
            AddRows<R, C>(g, t, u, ky0, kx0, k, first, first + steps < g.h ? steps : g.h - first, row0, row1);
            for (int c = 0; c < C; c++) {
                totals[0][c] = fresh ? Widened(row0[c]) : _mm256_add_epi64(totals[0][c], Widened(row0[c]));
                if (R == 2)
                    totals[1][c] = fresh ? Widened(row1[c]) : _mm256_add_epi64(totals[1][c], Widened(row1[c]));
            }
            fresh = false;
            first += steps;
        } while (first < g.h);
        k += 16;
    } while (k < g.tStride);
    double* out = cross + std::size_t(ky0) * g.kxStride + kx0;
    for (int c = 0; c < C; c++) {
        out[c] = double(LaneTotal(totals[0][c]));
        if (R == 2)
            out[g.kxStride + c] = double(LaneTotal(totals[1][c]));
    }
}

using SubBlockFunction = void (*)(const Geometry& g, const int16_t* t, const int16_t* u, double* cross, int ky0,
                                  int kx0, int steps);

template <int R, int... widths>
SubBlockFunction BlockOfWidthIn(int width, std::integer_sequence<int, widths...>)
{
    static const SubBlockFunction blocks[] = {&SubBlock<R, widths + 1>...};
    return blocks[width - 1];
}

// Blocks of two rows by up to six cells: twelve sums, two window vectors, a
// region vector and a product fill the 16 registers.
const int kBlockWidth = 6;

template <int R> SubBlockFunction BlockOfWidth(int width)
{
    ZAssert(width >= 1 && width <= kBlockWidth);
    return BlockOfWidthIn<R>(width, std::make_integer_sequence<int, kBlockWidth>());
}

// The first `columns` cells of a row pair (or row) in as few blocks as
// there can be, their widths differing by at most one.
template <int R>
void SubRow(const Geometry& g, const int16_t* t, const int16_t* u, double* cross, int ky0, int columns, int steps)
{
    int blocks = (columns + kBlockWidth - 1) / kBlockWidth;
    int kx0 = 0;
    for (int b = 0; b < blocks; b++) {
        int width = (columns - kx0) / (blocks - b);
        BlockOfWidth<R>(width)(g, t, u, cross, ky0, kx0, steps);
        kx0 += width;
    }
}

// M(ky, kx) = sum over i < h, j < tStride of t(i, j) u(i + ky, j + kx), for
// ky < rows and kx < columns.
void SubCorrelation(const Geometry& g, const int16_t* t, const int16_t* u, double* cross, int rows, int columns,
                    int steps)
{
    if (columns <= 0)
        return;
    int ky0 = 0;
    for (; ky0 + 2 <= rows; ky0 += 2)
        SubRow<2>(g, t, u, cross, ky0, columns, steps);
    if (ky0 < rows)
        SubRow<1>(g, t, u, cross, ky0, columns, steps);
}

// The largest value of the first rows x columns of a view with adjacent
// columns, or, as soon as a row shows one, some value above kMaxValue (a
// bit of 0xE000 set): full-range data leaves the path after a row.
inline unsigned LargestValue(const View2D<const uint16_t>& view, int rows, int columns)
{
    static_assert(kMaxValue == 0x1FFF, "values above kMaxValue have a bit of 0xE000");
    const __m256i above = _mm256_set1_epi16(int16_t(0xE000));
    __m256i top = _mm256_setzero_si256();
    unsigned scalarTop = 0;
    for (int y = 0; y < rows; y++) {
        if (!_mm256_testz_si256(top, above) || scalarTop > kMaxValue)
            break;
        const uint16_t* row = view.Row(y);
        int x = 0;
        for (; x + 16 <= columns; x += 16)
            top = _mm256_max_epu16(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x)));
        if (x < columns && columns >= 16) {  // the row's last 16: max takes an element twice the same as once
            top = _mm256_max_epu16(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + columns - 16)));
            x = columns;
        }
        for (; x < columns; x++)
            scalarTop = row[x] > scalarTop ? row[x] : scalarTop;
    }
    __m128i half = _mm_max_epu16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    // The largest unsigned value is the smallest of its complements.
    __m128i least = _mm_minpos_epu16(_mm_xor_si128(half, _mm_set1_epi16(-1)));
    unsigned vectorTop = 0xFFFFu ^ unsigned(_mm_cvtsi128_si32(least) & 0xFFFF);
    return vectorTop > scalarTop ? vectorTop : scalarTop;
}

// The part of the region the scheme copies: as far as the view reaches,
// at most the padded extent.
inline int CopiedRows(const Geometry& g, const View2D<const uint16_t>& region)
{
    return region.Rows() < g.paddedRows ? region.Rows() : g.paddedRows;
}
inline int CopiedColumns(const Geometry& g, const View2D<const uint16_t>& region)
{
    return region.Columns() < g.paddedColumns ? region.Columns() : g.paddedColumns;
}

// The largest value the scheme reads.
inline unsigned LargestRead(const Geometry& g, const View2D<const uint16_t>& window1,
                            const View2D<const uint16_t>& window2)
{
    unsigned a = LargestValue(window1, window1.Rows(), window1.Columns());
    unsigned b = LargestValue(window2, CopiedRows(g, window2), CopiedColumns(g, window2));
    return a > b ? a : b;
}

// The largest of `size` values (a multiple of 16) of a scratch copy.
inline unsigned LargestCopied(const uint16_t* values, std::size_t size)
{
    __m256i top0 = _mm256_setzero_si256(), top1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        top0 = _mm256_max_epu16(top0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)));
        top1 = _mm256_max_epu16(top1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i + 16)));
    }
    if (i < size)
        top0 = _mm256_max_epu16(top0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)));
    __m256i top = _mm256_max_epu16(top0, top1);
    __m128i half = _mm_max_epu16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    __m128i least = _mm_minpos_epu16(_mm_xor_si128(half, _mm_set1_epi16(-1)));
    return 0xFFFFu ^ unsigned(_mm_cvtsi128_si32(least) & 0xFFFF);
}

// The sum of squares of the window copy (size a multiple of 16, values at
// most 8191): pairs of squares by vpmaddwd, each 32-bit lane at most 2 x
// 8191^2 a step, widened into int64 every 16 steps (16 x 2 x 8191^2 < 2^31).
inline int64_t SumOfSquares(const uint16_t* values, std::size_t size)
{
    __m256i total = _mm256_setzero_si256();
    for (std::size_t i = 0; i < size;) {
        __m256i sum = _mm256_setzero_si256();
        std::size_t end = i + 16 * 16 < size ? i + 16 * 16 : size;
        for (; i < end; i += 16) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, v));
        }
        Widen(total, sum);
    }
    return LaneTotal(total);
}

// Four lanes shifted up by one (two) lanes, zeros entering.
inline __m256d ShiftLanes1(__m256d v)
{
    return _mm256_blend_pd(_mm256_permute4x64_pd(v, 0x90), _mm256_setzero_pd(), 0x1);
}
inline __m256d ShiftLanes2(__m256d v) { return _mm256_permute2f128_pd(v, v, 0x08); }

// Sums of squares of the region's blocks of the window's size: column sums
// slid down the rows, in 32-bit lanes (at most H V^2 < 2^31, see
// SsdMinimalU16Applies) or, with `wide` (any 16-bit values), in float64
// lanes; prefix sums along them in float64, four lanes a step. Every sum is
// an integer below 2^53, so float64 holds it exactly. The prefix sums of
// every row of cells come first and their differences after: loads that
// straddle two recent stores would wait for both.
template <bool wide>
struct BlockSquares {
    using Sum = typename std::conditional<wide, double, int32_t>::type;
    Sum* columns;    // span values
    double* prefix;  // per row of cells `stride` values, from index 0 (zero) on, zeros past span
    double* blocks;  // of one row of cells, 2 kxStride + 8 values
    int span;        // cellColumns + windowColumns - 1, rounded up to 16 (<= regionStride)
    int stride;

    // The squares of 8 values at p: one per 32-bit lane (v^2 + 0^2 by
    // vpmaddwd, values below 2^15) or, wide, four per float64 vector.
    static __m256i Squares(const uint16_t* p)
    {
        __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_madd_epi16(v, v);
    }
    static void WideSquares(const uint16_t* p, __m256d& low, __m256d& high)
    {
        __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        low = _mm256_mul_pd(low, low);
        high = _mm256_mul_pd(high, high);
    }

    // columns[x .. x + 8) += sign x the squares of the 8 values at p.
    void Add8(int x, const uint16_t* p, bool subtract)
    {
        if constexpr (wide) {
            __m256d low, high;
            WideSquares(p, low, high);
            __m256d a = _mm256_loadu_pd(columns + x), b = _mm256_loadu_pd(columns + x + 4);
            _mm256_storeu_pd(columns + x, subtract ? _mm256_sub_pd(a, low) : _mm256_add_pd(a, low));
            _mm256_storeu_pd(columns + x + 4, subtract ? _mm256_sub_pd(b, high) : _mm256_add_pd(b, high));
        } else {
            __m256i* sums = reinterpret_cast<__m256i*>(columns + x);
            __m256i sum = _mm256_loadu_si256(sums), squares = Squares(p);
            _mm256_storeu_si256(sums, subtract ? _mm256_sub_epi32(sum, squares) : _mm256_add_epi32(sum, squares));
        }
    }

    void Start(const Geometry& g, const uint16_t* region, kern::ScratchScope& scratch)
    {
        span = (g.cellColumns + g.windowColumns - 1 + 15) / 16 * 16;
        int reads = 2 * g.kxStride + g.windowColumns + 4;  // what Blocks reads of a row's prefix sums
        stride = ((reads > span + 1 ? reads : span + 1) + 3) / 4 * 4;
        columns = scratch.Take<Sum>(std::size_t(span));
        prefix = scratch.Take<double>(std::size_t(g.cellRows) * stride);
        blocks = scratch.Take<double>(std::size_t(2 * g.kxStride) + 8);
        if constexpr (wide) {
            std::memset(static_cast<void*>(columns), 0, sizeof(Sum) * std::size_t(span));
            for (int y = 0; y < g.windowRows; y++)
                for (int x = 0; x < span; x += 8)
                    Add8(x, region + std::size_t(y) * g.regionStride + x, false);
        } else {
            // Sixteen columns at a time: two independent chains of adds.
            for (int x = 0; x < span; x += 16) {
                __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
                for (int y = 0; y < g.windowRows; y++) {
                    const uint16_t* row = region + std::size_t(y) * g.regionStride + x;
                    sum0 = _mm256_add_epi32(sum0, Squares(row));
                    sum1 = _mm256_add_epi32(sum1, Squares(row + 8));
                }
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns + x), sum0);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns + x + 8), sum1);
            }
        }
        for (int dy = 0; dy < g.cellRows; dy++) {
            if (dy > 0)
                for (int x = 0; x < span; x += 8) {
                    Add8(x, region + std::size_t(dy + g.windowRows - 1) * g.regionStride + x, false);
                    Add8(x, region + std::size_t(dy - 1) * g.regionStride + x, true);
                }
            Prefix(prefix + std::size_t(dy) * stride);
        }
    }

    static __m256d Load4(const Sum* p)
    {
        if constexpr (wide)
            return _mm256_loadu_pd(p);
        else
            return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }

    // Each vector's own prefix sums, then the running total, whose chain is
    // one add per vector.
    void Prefix(double* out) const
    {
        out[0] = 0.0;
        __m256d carry = _mm256_setzero_pd();
        for (int x = 0; x < span; x += 4) {
            __m256d v = Load4(columns + x);
            v = _mm256_add_pd(v, ShiftLanes1(v));
            v = _mm256_add_pd(v, ShiftLanes2(v));
            _mm256_storeu_pd(out + x + 1, _mm256_add_pd(v, carry));
            carry = _mm256_add_pd(carry, _mm256_permute4x64_pd(v, 0xFF));
        }
        for (int x = span + 1; x < stride; x++)
            out[x] = 0.0;
    }

    // The blocks of row dy: differences W apart for 2 kxStride cells (those
    // past the last from stale sums).
    const double* Blocks(const Geometry& g, int dy)
    {
        const double* sums = prefix + std::size_t(dy) * stride;
        for (int dx = 0; dx < 2 * g.kxStride; dx += 4)
            _mm256_storeu_pd(blocks + dx, _mm256_sub_pd(_mm256_loadu_pd(sums + dx + g.windowColumns),
                                                        _mm256_loadu_pd(sums + dx)));
        return blocks;
    }
};

// The scores of cell row dy: C(2ky + py, 2kx + px) adds M_ab over a in
// {py, py + 1}, b in {px, px + 1}; score = window squares + block squares -
// 2 C, every term an integer below 2^53, so float64 adds them exactly.
// Writes 2 kxStride entries of `scores`.
inline void ScoreRow(const Geometry& g, const double* m, int dy, double windowSquares, const double* blocks,
                     double* scores)
{
    std::size_t planeSize = std::size_t(g.ky) * g.kxStride;
    int py = dy & 1;
    const double* upper = m + 3 * py * planeSize + std::size_t(dy >> 1) * g.kxStride;
    const double* lower = upper + 3 * planeSize;
    const __m256d base = _mm256_set1_pd(windowSquares);
    for (int k = 0; k < g.kxStride; k += 4) {
        __m256d s[3];
        for (int b = 0; b < 3; b++)
            s[b] = _mm256_add_pd(_mm256_loadu_pd(upper + b * planeSize + k), _mm256_loadu_pd(lower + b * planeSize + k));
        __m256d even = _mm256_add_pd(s[0], s[1]);
        __m256d odd = _mm256_add_pd(s[1], s[2]);
        __m256d low = _mm256_unpacklo_pd(even, odd);   // cells 0, 1 | 4, 5 of the 8
        __m256d high = _mm256_unpackhi_pd(even, odd);  // cells 2, 3 | 6, 7
        __m256d first = _mm256_permute2f128_pd(low, high, 0x20);
        __m256d second = _mm256_permute2f128_pd(low, high, 0x31);
        __m256d score0 = _mm256_sub_pd(_mm256_add_pd(base, _mm256_loadu_pd(blocks + 2 * k)), _mm256_add_pd(first, first));
        __m256d score1 =
            _mm256_sub_pd(_mm256_add_pd(base, _mm256_loadu_pd(blocks + 2 * k + 4)), _mm256_add_pd(second, second));
        _mm256_storeu_pd(scores + 2 * k, score0);
        _mm256_storeu_pd(scores + 2 * k + 4, score1);
    }
}

// The scratch of the nine half-size correlations, reused by each run of them.
struct Planes {
    std::size_t tSize, uSize, kSize;
    int16_t* t;
    int16_t* windowPass;
    int16_t* regionPass;
    int16_t* u;

    Planes(const Geometry& g, kern::ScratchScope& scratch)
        : tSize(std::size_t(g.h) * g.tStride), uSize(std::size_t(g.uRows) * g.uStride),
          kSize(std::size_t(g.ky) * g.kxStride)
    {
        t = scratch.Take<int16_t>(9 * tSize);
        windowPass = scratch.Take<int16_t>(3 * std::size_t(2 * g.h) * g.tStride);
        regionPass = scratch.Take<int16_t>(3 * std::size_t(g.paddedRows) * g.uStride);
        u = scratch.Take<int16_t>(9 * uSize);
    }
};

// The nine half-size correlations of the padded int16 copies into cross
// (9 kSize). Component 2 serves only odd cells: with an odd count of cell
// rows (or columns) the last row (column) of the half grid needs none of it,
// and its sums there (left as they were) reach only scores past the last cell.
void CrossSums(const Geometry& g, const int16_t* window, const int16_t* region, int steps, Planes& planes,
               double* cross)
{
    WindowPlanes(g, window, planes.windowPass, planes.t);
    RegionPlanes(g, region, planes.regionPass, planes.u);
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
            int rows = a == 2 && g.cellRows % 2 == 1 ? g.ky - 1 : g.ky;
            int columns = b == 2 && g.cellColumns % 2 == 1 ? g.kx - 1 : g.kx;
            int p = 3 * a + b;
            SubCorrelation(g, planes.t + p * planes.tSize, planes.u + p * planes.uSize, cross + p * planes.kSize,
                           rows, columns, steps);
        }
}

// The high bytes, the low bytes and their sums (at most 510) of `size`
// values (a multiple of 16), as int16.
inline void SplitBytes(const uint16_t* values, std::size_t size, int16_t* high, int16_t* low, int16_t* sum)
{
    const __m256i lowByte = _mm256_set1_epi16(0x00FF);
    for (std::size_t i = 0; i < size; i += 16) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        __m256i h = _mm256_srli_epi16(v, 8), l = _mm256_and_si256(v, lowByte);
        Store16(high + i, h);
        Store16(low + i, l);
        Store16(sum + i, _mm256_add_epi16(h, l));
    }
}

// The cross sums of 16-bit values from three correlations of bytes:
// w r = 65536 wh rh + 256 (wh rl + wl rh) + wl rl, and the middle term is
// (wh + wl)(rh + rl) - wh rh - wl rl. Byte values keep every transformed
// value and lane far inside int16 and int32 (V = 510: a widening every 1032
// rows); each half-size sum is below 16384 x 2040 x 1020 < 2^35 in magnitude
// (h wq <= 2^14), 65536 times one below 2^50, every combination below
// 2^53, so float64 forms it exactly.
void ByteCrossSums(const Geometry& g, const uint16_t* window, std::size_t windowSize, const uint16_t* region,
                   std::size_t regionSize, Planes& planes, kern::ScratchScope& scratch, double* cross)
{
    int16_t* windowBytes = scratch.Take<int16_t>(3 * windowSize);
    int16_t* regionBytes = scratch.Take<int16_t>(3 * regionSize);
    SplitBytes(window, windowSize, windowBytes, windowBytes + windowSize, windowBytes + 2 * windowSize);
    SplitBytes(region, regionSize, regionBytes, regionBytes + regionSize, regionBytes + 2 * regionSize);
    std::size_t size = 9 * planes.kSize;
    double* high = scratch.TakeZeroed<double>(size);
    double* low = scratch.TakeZeroed<double>(size);
    int steps = StepsPerWidening(510);
    CrossSums(g, windowBytes, regionBytes, steps, planes, high);
    CrossSums(g, windowBytes + windowSize, regionBytes + regionSize, steps, planes, low);
    CrossSums(g, windowBytes + 2 * windowSize, regionBytes + 2 * regionSize, steps, planes, cross);
    for (std::size_t i = 0; i < size; i++)
        cross[i] = 65536.0 * high[i] + 256.0 * (cross[i] - high[i] - low[i]) + low[i];
}

// The sum of squares of any 16-bit values, in int64.
inline int64_t WideSumOfSquares(const uint16_t* values, std::size_t size)
{
    int64_t total = 0;
    for (std::size_t i = 0; i < size; i++)
        total += int64_t(values[i]) * values[i];
    return total;
}

template <bool wide>
void Scores(const Geometry& g, const uint16_t* region, const double* cross, double windowSquares,
            const kern::Cells& cells, kern::ScratchScope& scratch)
{
    double* scores = scratch.Take<double>(2 * std::size_t(g.kxStride));
    BlockSquares<wide> squares{nullptr, nullptr, nullptr, 0, 0};
    squares.Start(g, region, scratch);
    for (int dy = 0; dy < g.cellRows; dy++) {
        ScoreRow(g, cross, dy, windowSquares, squares.Blocks(g, dy), scores);
        for (int dx = 0; dx < g.cellColumns; dx++)
            cells.At(dy, dx) = scores[dx];
    }
}

// bytes: any 16-bit values, through three correlations of bytes; otherwise
// values up to kMaxValue, read as int16.
void Ssd(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2, const kern::Cells& cells,
         bool bytes)
{
    Geometry g = MakeGeometry(window1.Rows(), window1.Columns(), cells.rows, cells.columns);
    kern::ScratchScope scratch;
    // Padded copies: as far as each view reaches, zeros elsewhere.
    std::size_t regionSize = std::size_t(g.paddedRows) * g.regionStride;
    uint16_t* region = scratch.Take<uint16_t>(regionSize);
    kern::CopyRows(window2, CopiedRows(g, window2), CopiedColumns(g, window2), region, g.regionStride,
                   g.paddedRows, kern::Same<uint16_t>());
    std::size_t windowSize = std::size_t(2 * g.h) * 2 * g.tStride;
    uint16_t* window = scratch.Take<uint16_t>(windowSize);
    kern::CopyRows(window1, window1.Rows(), window1.Columns(), window, 2 * g.tStride, 2 * g.h,
                   kern::Same<uint16_t>());
    Planes planes(g, scratch);
    double* cross = scratch.TakeZeroed<double>(9 * planes.kSize);
    if (bytes) {
        ByteCrossSums(g, window, windowSize, region, regionSize, planes, scratch, cross);
        Scores<true>(g, region, cross, double(WideSumOfSquares(window, windowSize)), cells, scratch);
        return;
    }
    // Values below 2^15 read the same as int16.
    unsigned top = LargestCopied(region, regionSize);
    unsigned windowTop = LargestCopied(window, windowSize);
    CrossSums(g, reinterpret_cast<const int16_t*>(window), reinterpret_cast<const int16_t*>(region),
              StepsPerWidening(top > windowTop ? top : windowTop), planes, cross);
    Scores<false>(g, region, cross, double(SumOfSquares(window, windowSize)), cells, scratch);
}

}  // namespace minimal16

}  // namespace

namespace {

// The shapes both paths take: adjacent columns, nothing repeated, windows up
// to 256 x 256, where the scheme pays as for uint8 (9/16 of the products on
// the even grid of cells, below 0.8 of the direct count once odd counts are
// rounded up).
bool MinimalShape(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                  int maxDX, int maxDY)
{
    int rows = window1.Rows(), columns = window1.Columns();
    if (rows <= 0 || columns <= 0 || window1.ColumnStride() != 1 || window2.ColumnStride() != 1 ||
        kern::Repeats(window1) || kern::Repeats(window2))
        return false;
    long long cellRows = (long long)maxDY + 1, cellColumns = (long long)maxDX + 1;
    long long h = (rows + 1) / 2, wq = (columns + 1) / 2, ky = (cellRows + 1) / 2, kx = (cellColumns + 1) / 2;
    const long long kMaxExtent = 1ll << 20;  // plane sizes and offsets in int
    if (rows + cellRows > kMaxExtent || columns + cellColumns > kMaxExtent || h * wq > kMaxSubPixels ||
        (long long)rows * columns > kMaxWindowPixels)
        return false;
    return 45 * ky * kx <= 16 * cellRows * cellColumns;
}

}  // namespace

bool SsdMinimalU16Applies(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                          int maxDX, int maxDY)
{
    if (!MinimalShape(window1, window2, maxDX, maxDY))
        return false;
    minimal16::Geometry g = minimal16::MakeGeometry(window1.Rows(), window1.Columns(), maxDY + 1, maxDX + 1);
    // Column sums of squares in 32-bit lanes: H V^2 < 2^31 (12-bit data: windows up to 128 rows).
    long long top = minimal16::LargestRead(g, window1, window2);
    return top <= kMaxValue && window1.Rows() * top * top < (1ll << 31);
}

void SsdMinimalU16Avx2(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                       const View2D<double>& result, int maxDX, int maxDY)
{
    minimal16::Ssd(window1, window2, kern::CellsOf(result, maxDX, maxDY), false);
}

// Three byte correlations against the split direct path's two products a
// pixel pair: worth it where their products (whole 16-lane chunks, the grid
// rounded up to even), 27 ky kx h tStride, stay below 0.26 of 8 x the
// direct count. Measured (one run, one core, full-range values): 32 x 32 over
// +-3 (0.275) even, +-4 (0.26) 1.11x as fast, +-8 (0.24) 1.17x, +-16 1.18x;
// 64 x 64 over +-8 (0.24) 1.38x; 48 x 48 over +-4 and +-6 (0.35, 0.33) and
// 16 x 16 (half of each chunk empty, 0.49) slower.
bool SsdMinimalBytesU16Applies(const View2D<const unsigned short>& window1,
                               const View2D<const unsigned short>& window2, int maxDX, int maxDY)
{
    if (!MinimalShape(window1, window2, maxDX, maxDY))
        return false;
    long long rows = window1.Rows(), columns = window1.Columns();
    long long cellRows = (long long)maxDY + 1, cellColumns = (long long)maxDX + 1;
    long long h = (rows + 1) / 2, tStride = ((columns + 1) / 2 + 15) / 16 * 16;
    long long ky = (cellRows + 1) / 2, kx = (cellColumns + 1) / 2;
    return 100 * 27 * ky * kx * h * tStride <= 26 * 8 * cellRows * cellColumns * rows * columns;
}

void SsdMinimalBytesU16Avx2(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                            const View2D<double>& result, int maxDX, int maxDY)
{
    minimal16::Ssd(window1, window2, kern::CellsOf(result, maxDX, maxDY), true);
}

KERNEL_TARGET_END
