// uint8 and uint16 SAD and SSD over few displacements (uint8 windows 17 or
// more pixels wide, uint16 ones 8 or more), AVX2: each cell's sum straight
// from the rows of both views, 32 bytes a step, no copies, no scratch. The kernels of larger searches share
// work between cells (tiles of 8 displacements, nine half-size correlations
// per 2 x 2 cells) at a fixed cost per call of padded copies, transforms and
// lane reductions, and round the cells up to their blocks; with a few dozen
// cells that fixed cost and the rounding outweigh the work itself. Other
// shapes go, through the registry, to the entry below these in their table
// (avx2_nested, avx2_mpsadbw, avx2 and avx2). uint16 SSD has a second such
// entry for values spanning at most 32767, whose differences stay in int16
// (avx2_small_narrow, up to +-8), above the first.
//
// A window row is read in 32-byte chunks, then one 16-byte chunk if 16 bytes
// or more are left, then, for the last few pixels, the 16 bytes that end at
// the row's end with the pixels already counted masked to zero in both
// operands (|0 - 0| adds nothing). Nothing is read outside either view.
// Cells are done in groups of up to four adjacent ones of a row, each
// window chunk loaded once for the group.
//
// Exact: every lane sum is an integer kept from overflow by the pixel
// limits below (see Terms), and every total is below 2^53, so as double it
// equals the reference's running sum.
#include "entries.h"
#include "scratch.h"
#include "target.h"

#include <immintrin.h>

#include <cstdint>


namespace {


const long long kMaxSsdPixels = 33025;  // 33025 * 65025 = 2147450625 < 2^31
static_assert(kMaxSsdPixels * 65025ll < (1ll << 31), "32-bit SSD sums");
const long long kMaxSadPixels = 1ll << 40;  // 2^40 * 255 < 2^53
const long long kMaxSad16Pixels = 32768;   // 32768 * 65535 < 2^31
static_assert(kMaxSad16Pixels * 65535ll < (1ll << 31), "32-bit uint16 SAD sums");
const long long kMaxSsd16Pixels = 1ll << 21;  // 2^21 * 65535^2 < 2^53
static_assert(kMaxSsd16Pixels * 65535ll * 65535ll < (1ll << 53), "exact uint16 SSD totals");

// The most cells this path takes, from where it stops paying against the
// kernel below (bench/bench_small_search.py, one core, windows n x n over
// (2s + 1)^2 cells). uint8 SSD: 24 to 64 wide, up to s = 2 (s = 3 is even
// at 32, worse at 24; against minimal filtering at 48 and 64 wide, 0.8x at
// s = 3 and 0.38x at s = 8, one run of windows in a frame). uint8 SAD: 32
// and 64 wide, up to s = 12 (s = 16 loses at 32, where the tiles round up
// little); 24 wide, up to s = 8. uint16, 32 wide: SSD at s = 1 (1.5x faster;
// s = 2 is even), SAD up to s = 6 (s = 8 loses).
inline long long MaxCells(bool sad, bool wide, int columns)
{
    if (wide)
        return sad ? 169 : 9;
    if (sad)
        return columns >= 32 ? 640 : 300;
    return 36;
}

template <typename T>
struct Views {
    const T* window;
    const T* region;
    std::ptrdiff_t windowStride;
    std::ptrdiff_t regionStride;
    int rows;
    int columns;
};

// From here to KERNEL_TARGET_END: AVX2 code, registered only where the
// processor has AVX2.
KERNEL_TARGET_BEGIN("avx2")

template <typename T>
inline __m256i Load32(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
template <typename T>
inline __m128i Load16(const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i Widen(__m128i v) { return _mm256_inserti128_si256(_mm256_setzero_si256(), v, 0); }

// The terms of one 32-byte step, by element type and kind:
//   uint8  SAD  vpsadbw, four 64-bit lanes
//   uint8  SSD  the squares of the even and the odd bytes of |a - b| by
//               vpmaddwd, eight 32-bit lanes (kMaxSsdPixels)
//   uint16 SAD  |a - b| as the low and the high half of eight 32-bit lanes,
//               added there (kMaxSad16Pixels)
//   uint16 SSD  the squares of those halves by vpmuludq, four 64-bit lanes
template <typename T, bool sad> struct Terms;

template <> struct Terms<uint8_t, true> {
    static const bool k64BitLanes = true;
    static __m256i Add(__m256i sum, __m256i a, __m256i b) { return _mm256_add_epi64(sum, _mm256_sad_epu8(a, b)); }
};

template <> struct Terms<uint8_t, false> {
    static const bool k64BitLanes = false;
    static __m256i Add(__m256i sum, __m256i a, __m256i b)
    {
        __m256i d = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
        __m256i even = _mm256_and_si256(d, _mm256_set1_epi16(0x00FF));
        __m256i odd = _mm256_srli_epi16(d, 8);
        return _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_madd_epi16(even, even), _mm256_madd_epi16(odd, odd)));
    }
};

template <> struct Terms<uint16_t, true> {
    static const bool k64BitLanes = false;
    static __m256i Add(__m256i sum, __m256i a, __m256i b)
    {
        __m256i d = _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
        __m256i low = _mm256_and_si256(d, _mm256_set1_epi32(0xFFFF));
        return _mm256_add_epi32(sum, _mm256_add_epi32(low, _mm256_srli_epi32(d, 16)));
    }
};

template <> struct Terms<uint16_t, false> {
    static const bool k64BitLanes = true;
    static __m256i Add(__m256i sum, __m256i a, __m256i b)
    {
        __m256i d = _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
        __m256i low = _mm256_and_si256(d, _mm256_set1_epi32(0xFFFF));  // values of 32-bit lanes 0..7
        __m256i high = _mm256_srli_epi32(d, 16);
        // vpmuludq squares the even 32-bit lanes; the odd ones shifted down.
        __m256i squares = _mm256_add_epi64(_mm256_mul_epu32(low, low), _mm256_mul_epu32(high, high));
        __m256i lowOdd = _mm256_srli_epi64(low, 32), highOdd = _mm256_srli_epi64(high, 32);
        squares = _mm256_add_epi64(squares, _mm256_mul_epu32(lowOdd, lowOdd));
        return _mm256_add_epi64(sum, _mm256_add_epi64(squares, _mm256_mul_epu32(highOdd, highOdd)));
    }
};

// uint16 SSD where no difference leaves int16 (values spanning at most
// 32767): the difference by vpsubw, its square by vpmaddwd, eight 32-bit
// lanes, widened to 64 bits every few rows (NarrowSsd16 says how many).
struct NarrowSsd16Terms {
    static __m256i Add(__m256i sum, __m256i a, __m256i b)
    {
        __m256i d = _mm256_sub_epi16(a, b);
        return _mm256_add_epi32(sum, _mm256_madd_epi16(d, d));
    }
};

// sum64 + each pair of 32-bit lanes, read as unsigned, in 64 bits.
inline __m256i Widen32To64(__m256i sum64, __m256i sum32)
{
    __m256i even = _mm256_and_si256(sum32, _mm256_set1_epi64x(0xFFFFFFFFll));
    return _mm256_add_epi64(sum64, _mm256_add_epi64(even, _mm256_srli_epi64(sum32, 32)));
}

// The smallest and largest element of a view with adjacent columns (rows > 0,
// columns > 0), 16 at a time; rows of 16 or more end with the row's last 16
// (min and max take an element twice the same as once).
// With a nonzero `stopMask` (one less than a power of two, inverted) it stops
// after the first row where some lane has spanned a value of that mask: the
// spread of the lows and highs returned is then above ~stopMask already.
inline void ScanRange16(const uint16_t* data, std::ptrdiff_t stride, int rows, int columns, uint16_t* low,
                        uint16_t* high, uint16_t stopMask = 0)
{
    __m256i lo = _mm256_set1_epi16(-1), hi = _mm256_setzero_si256();
    const __m256i stop = _mm256_set1_epi16(int16_t(stopMask));
    uint16_t l = 65535, h = 0;
    for (int y = 0; y < rows; y++) {
        if (!_mm256_testz_si256(_mm256_subs_epu16(hi, lo), stop))
            break;
        const uint16_t* row = data + std::ptrdiff_t(y) * stride;
        int x = 0;
        for (; x + 16 <= columns; x += 16) {
            __m256i v = Load32(row + x);
            lo = _mm256_min_epu16(lo, v);
            hi = _mm256_max_epu16(hi, v);
        }
        if (x < columns && columns >= 16) {
            __m256i v = Load32(row + columns - 16);
            lo = _mm256_min_epu16(lo, v);
            hi = _mm256_max_epu16(hi, v);
            x = columns;
        }
        for (; x < columns; x++) {
            l = row[x] < l ? row[x] : l;
            h = row[x] > h ? row[x] : h;
        }
    }
    alignas(32) uint16_t lows[16], highs[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), hi);
    for (int i = 0; i < 16; i++) {
        l = lows[i] < l ? lows[i] : l;
        h = highs[i] > h ? highs[i] : h;
    }
    *low = l;
    *high = h;
}

template <bool k64BitLanes>
inline long long LaneTotal(__m256i sum)
{
    __m128i low = _mm256_castsi256_si128(sum), high = _mm256_extracti128_si256(sum, 1);
    if (k64BitLanes) {
        __m128i half = _mm_add_epi64(low, high);
        return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
    }
    __m128i half = _mm_add_epi32(low, high);  // each lane a partial sum of the cell: below 2^31
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    return _mm_cvtsi128_si32(half);
}

// One window row w against the region row r from column g, for g < G, added
// to the cells' lanes: whole 32-byte loads, then a 16-byte one, then the last
// `rest` elements from the 16 bytes ending at the row's end (mask keeps them).
template <class Step, int G, typename T>
inline void AddRow(__m256i (&sums)[G], const T* w, const T* r, int whole, bool half, int rest, int columns,
                   __m128i mask)
{
    const int kWide = 32 / sizeof(T), kNarrow = 16 / sizeof(T);
    for (int c = 0; c < whole; c += kWide) {
        __m256i a = Load32(w + c);
#pragma GCC unroll 4
        for (int g = 0; g < G; g++)
            sums[g] = Step::Add(sums[g], a, Load32(r + g + c));
    }
    if (half) {
        __m256i a = Widen(Load16(w + whole));
#pragma GCC unroll 4
        for (int g = 0; g < G; g++)
            sums[g] = Step::Add(sums[g], a, Widen(Load16(r + g + whole)));
    }
    if (rest) {
        int at = columns - kNarrow;
        __m256i a = Widen(_mm_and_si128(Load16(w + at), mask));
#pragma GCC unroll 4
        for (int g = 0; g < G; g++)
            sums[g] = Step::Add(sums[g], a, Widen(_mm_and_si128(Load16(r + g + at), mask)));
    }
}

// Cells (dy, dx .. dx + G - 1): window row y against region row dy + y from
// column dx + g.
template <typename T, bool sad, int G>
void CellGroup(const Views<T>& v, const kern::Cells& cells, int dy, int dx)
{
    using Step = Terms<T, sad>;
    const int kWide = 32 / sizeof(T), kNarrow = 16 / sizeof(T);  // elements per 32- and 16-byte load
    __m256i sums[G];
    for (int g = 0; g < G; g++)
        sums[g] = _mm256_setzero_si256();
    const int whole = v.columns / kWide * kWide;
    const bool half = v.columns - whole >= kNarrow;
    const int rest = (v.columns - whole) % kNarrow;  // the last few, from the 16 bytes ending at the row's end
    alignas(16) uint8_t maskBytes[16];
    for (int i = 0; i < 16; i++)
        maskBytes[i] = i < 16 - rest * int(sizeof(T)) ? 0 : 0xFF;
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(maskBytes));
    for (int y = 0; y < v.rows; y++) {
        AddRow<Step, G>(sums, v.window + std::ptrdiff_t(y) * v.windowStride,
                        v.region + std::ptrdiff_t(dy + y) * v.regionStride + dx, whole, half, rest, v.columns, mask);
    }
    for (int g = 0; g < G; g++)
        cells.At(dy, dx + g) = double(LaneTotal<Step::k64BitLanes>(sums[g]));
}

// CellGroup of NarrowSsd16Terms: the 32-bit lanes widened every
// rowsPerFlush window rows.
template <int G>
void NarrowSsd16Group(const Views<uint16_t>& v, const kern::Cells& cells, int dy, int dx, int rowsPerFlush)
{
    using Step = NarrowSsd16Terms;
    const int kWide = 16, kNarrow = 8;
    __m256i sums[G], totals[G];
    for (int g = 0; g < G; g++)
        sums[g] = totals[g] = _mm256_setzero_si256();
    const int whole = v.columns / kWide * kWide;
    const bool half = v.columns - whole >= kNarrow;
    const int rest = (v.columns - whole) % kNarrow;
    alignas(16) uint8_t maskBytes[16];
    for (int i = 0; i < 16; i++)
        maskBytes[i] = i < 16 - rest * 2 ? 0 : 0xFF;
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(maskBytes));
    for (int y0 = 0; y0 < v.rows; y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < v.rows ? y0 + rowsPerFlush : v.rows;
        for (int y = y0; y < y1; y++) {
            AddRow<Step, G>(sums, v.window + std::ptrdiff_t(y) * v.windowStride,
                            v.region + std::ptrdiff_t(dy + y) * v.regionStride + dx, whole, half, rest, v.columns,
                            mask);
        }
        for (int g = 0; g < G; g++) {
            totals[g] = Widen32To64(totals[g], sums[g]);
            sums[g] = _mm256_setzero_si256();
        }
    }
    for (int g = 0; g < G; g++)
        cells.At(dy, dx + g) = double(LaneTotal<true>(totals[g]));
}

void NarrowSsd16Cells(const Views<uint16_t>& v, const kern::Cells& cells, int rowsPerFlush)
{
    for (int dy = 0; dy < cells.rows; dy++) {
        int dx = 0;
        for (; dx + 4 <= cells.columns; dx += 4)
            NarrowSsd16Group<4>(v, cells, dy, dx, rowsPerFlush);
        switch (cells.columns - dx) {
        case 3: NarrowSsd16Group<3>(v, cells, dy, dx, rowsPerFlush); break;
        case 2: NarrowSsd16Group<2>(v, cells, dy, dx, rowsPerFlush); break;
        case 1: NarrowSsd16Group<1>(v, cells, dy, dx, rowsPerFlush); break;
        default: break;
        }
    }
}

template <typename T, bool sad>
void AllCells(const Views<T>& v, const kern::Cells& cells)
{
    for (int dy = 0; dy < cells.rows; dy++) {
        int dx = 0;
        for (; dx + 4 <= cells.columns; dx += 4)
            CellGroup<T, sad, 4>(v, cells, dy, dx);
        switch (cells.columns - dx) {
        case 3: CellGroup<T, sad, 3>(v, cells, dy, dx); break;
        case 2: CellGroup<T, sad, 2>(v, cells, dy, dx); break;
        case 1: CellGroup<T, sad, 1>(v, cells, dy, dx); break;
        default: break;
        }
    }
}

KERNEL_TARGET_END

// The most pixels a window may have for the lanes of Terms to hold its sums.
template <typename T> long long MaxPixels(bool sad);
template <> long long MaxPixels<uint8_t>(bool sad) { return sad ? kMaxSadPixels : kMaxSsdPixels; }
template <> long long MaxPixels<uint16_t>(bool sad) { return sad ? kMaxSad16Pixels : kMaxSsd16Pixels; }

// uint8 windows wider than 16 (8 and 16 wide ones have mpsadbw), uint16 ones
// 8 or more wide, with adjacent columns in both views, over at most
// MaxCells cells.
template <typename T>
bool Applies(bool sad, const View2D<const T>& window1, const View2D<const T>& window2, int maxDX, int maxDY)
{
    long long pixels = (long long)window1.Rows() * window1.Columns();
    long long cells = (long long)(maxDX + 1) * (maxDY + 1);
    int narrowest = sizeof(T) == 1 ? 17 : 8;
    return window1.Rows() > 0 && window1.Columns() >= narrowest && window1.ColumnStride() == 1 &&
           window2.ColumnStride() == 1 && cells <= MaxCells(sad, sizeof(T) == 2, window1.Columns()) && pixels <= MaxPixels<T>(sad);
}

// Each cell straight from the views.
template <typename T, bool sad>
void Run(const View2D<const T>& window1, const View2D<const T>& window2, const View2D<double>& result, int maxDX,
         int maxDY)
{
    Views<T> v{window1.Data(), window2.Data(), window1.RowStride(), window2.RowStride(), window1.Rows(),
               window1.Columns()};
    AllCells<T, sad>(v, kern::CellsOf(result, maxDX, maxDY));
}

// The narrow uint16 SSD path: the most cells it takes (against avx2_split on
// 12-bit values, windows 8 to 64 wide: 1.1-2.5x up to s = 8; at s = 16, 1.0-1.7x
// but 0.86x at 24 wide), and how many
// window rows its 32-bit lanes hold. A row adds at most columns / 16 + 2
// steps (whole chunks, one 16-byte chunk, the masked rest), each at most
// 2 * spread^2 to a lane, which holds 2^32 - 1 read as unsigned. Zero when
// the path does not apply: values spanning more than 32767, or not one row.
const long long kMaxNarrowSsd16Cells = 289;

int NarrowSsd16RowsPerFlush(long long spread, int columns, int rows)
{
    if (spread > 32767)
        return 0;
    unsigned long long perRow = (unsigned long long)(columns / 16 + 2) * 2ull * (unsigned long long)(spread * spread);
    unsigned long long fit = perRow == 0 ? (unsigned long long)rows : 0xFFFFFFFFull / perRow;
    return fit < (unsigned long long)rows ? int(fit) : rows;
}

// The spread of the values of both views; with a nonzero stopMask, some
// spread above ~stopMask as soon as a row of one view shows one.
long long Spread16(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2,
                   uint16_t stopMask = 0)
{
    uint16_t low1, high1, low2, high2;
    ScanRange16(window1.Data(), window1.RowStride(), window1.Rows(), window1.Columns(), &low1, &high1, stopMask);
    ScanRange16(window2.Data(), window2.RowStride(), window2.Rows(), window2.Columns(), &low2, &high2, stopMask);
    return (long long)(high1 > high2 ? high1 : high2) - (long long)(low1 < low2 ? low1 : low2);
}

int NarrowSsd16Flush(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2,
                     uint16_t stopMask = 0)
{
    return NarrowSsd16RowsPerFlush(Spread16(window1, window2, stopMask), window1.Columns(), window1.Rows());
}

// 12-bit data: the widenings its spread needs at most, known without a scan.
const long long kSpread12 = 4095;

bool NarrowSsd16Shape(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2, int maxDX,
                      int maxDY);

bool NarrowSsd16Shape(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2, int maxDX,
                      int maxDY)
{
    long long pixels = (long long)window1.Rows() * window1.Columns();
    long long cells = (long long)(maxDX + 1) * (maxDY + 1);
    return window1.Rows() > 0 && window1.Columns() >= 8 && window1.ColumnStride() == 1 &&
           window2.ColumnStride() == 1 && cells <= kMaxNarrowSsd16Cells && pixels <= kMaxSsd16Pixels;
}

}  // namespace

// Shapes as the other uint16 entries here (kMaxSsd16Pixels keeps the totals
// below 2^53) over at most kMaxNarrowSsd16Cells cells, values spanning at
// most 32767 and at least one row between widenings.
bool SsdNarrowSearchU16Avx2Applies(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2,
                                   int maxDX, int maxDY)
{
    // Spreads above 32767 refused as soon as a row shows one.
    return NarrowSsd16Shape(window1, window2, maxDX, maxDY) && NarrowSsd16Flush(window1, window2, 0x8000) >= 1;
}

// As the narrow path, for values spanning at most 4095: widened as often as
// that spread needs, so that the views are scanned once, by this predicate.
bool SsdNarrow12SearchU16Avx2Applies(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2,
                                     int maxDX, int maxDY)
{
    return NarrowSsd16Shape(window1, window2, maxDX, maxDY) &&
           NarrowSsd16RowsPerFlush(kSpread12, window1.Columns(), window1.Rows()) >= 1 &&
           Spread16(window1, window2, uint16_t(~kSpread12)) <= kSpread12;
}

void SsdNarrow12SearchU16Avx2(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2,
                              const View2D<double>& result, int maxDX, int maxDY)
{
    Views<uint16_t> v{window1.Data(), window2.Data(), window1.RowStride(), window2.RowStride(), window1.Rows(),
                      window1.Columns()};
    NarrowSsd16Cells(v, kern::CellsOf(result, maxDX, maxDY),
                     NarrowSsd16RowsPerFlush(kSpread12, window1.Columns(), window1.Rows()));
}

void SsdNarrowSearchU16Avx2(const View2D<const uint16_t>& window1, const View2D<const uint16_t>& window2,
                            const View2D<double>& result, int maxDX, int maxDY)
{
    Views<uint16_t> v{window1.Data(), window2.Data(), window1.RowStride(), window2.RowStride(), window1.Rows(),
                      window1.Columns()};
    NarrowSsd16Cells(v, kern::CellsOf(result, maxDX, maxDY), NarrowSsd16Flush(window1, window2));
}

#define SMALL_SEARCH_ENTRY(name, T, sad)                                                                     \
    bool name##Applies(const View2D<const T>& window1, const View2D<const T>& window2, int maxDX, int maxDY) \
    {                                                                                                        \
        return Applies<T>(sad, window1, window2, maxDX, maxDY);                                              \
    }                                                                                                        \
    void name(const View2D<const T>& window1, const View2D<const T>& window2, const View2D<double>& result,  \
              int maxDX, int maxDY)                                                                          \
    {                                                                                                        \
        Run<T, sad>(window1, window2, result, maxDX, maxDY);                                                 \
    }

SMALL_SEARCH_ENTRY(SsdSmallSearchU8Avx2, uint8_t, false)
SMALL_SEARCH_ENTRY(SadSmallSearchU8Avx2, uint8_t, true)
SMALL_SEARCH_ENTRY(SsdSmallSearchU16Avx2, uint16_t, false)
SMALL_SEARCH_ENTRY(SadSmallSearchU16Avx2, uint16_t, true)

#undef SMALL_SEARCH_ENTRY
