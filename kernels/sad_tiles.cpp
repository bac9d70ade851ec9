// Integer SAD in tiles of displacements, AVX2, bit-identical to the reference.
//
// Both arrays are first copied into aligned buffers of 16-byte chunks: the
// window's rows zero-padded to whole chunks, the region's rows padded far
// enough that a 32-byte load at the last displacement stays inside the
// buffer. int32 input holds 16-bit samples (the caller has checked the
// range), so it is narrowed to uint16 and shares the 16-bit path. The copies
// also take care of strides of any sign and transposed views; inputs that
// repeat a row or column are not copied (see RunOnRepeatedInput).
//
// Each 32-byte region load serves two displacements: with a window chunk
// broadcast to both 128-bit halves, the low half scores displacement dx and
// the high half dx + P, where P is the number of pixels in 16 bytes. A tile
// keeps K = 4 neighbouring displacements of J = 2 neighbouring result rows in
// 2 * K accumulators and walks one chunk at a time down the rows: region row
// dy + y meets window row y for result row dy and window row y - 1 for result
// row dy + 1, so each region load feeds two accumulators and each window load
// 2 * K. Row tiles cover the whole blocks of 2P displacements; the few
// displacements left over go column by column, eight result rows at a time.
// The last chunk of a row, when the window width is not a whole number of
// chunks, masks the region bytes beyond the window.
//
// Lanes: 8-bit samples sum in 64-bit lanes (psadbw), which cannot wrap.
// 16-bit samples sum |a - b| ^ 0x8000 in pairs (pmaddwd with ones) into
// 32-bit lanes; each pair carries a bias of -65536 that the fold adds back.
// Rows and chunks are taken in spans of at most 32768 chunk steps per lane
// (32768 * 2 * 65535 < 2^32), and spans are added in 64 bits, so no total
// ever wraps.
#include "entries.h"
#include "scratch.h"
#include "target.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The copies one kernel call works on. Offsets and strides are in bytes.
struct TileCopies {
    const unsigned char* window;
    std::ptrdiff_t windowStride;
    const unsigned char* region;
    std::ptrdiff_t regionStride;
    int rows;           // window rows
    int chunks;         // 16-byte chunks per window row, the last maybe partial
    int maskedChunk;    // the partial chunk, or -1
    bool oneSpan;       // every lane total fits its lanes without widening
    // Adjacent cells and totals below 2^52, where four cells convert and
    // store at once.
    bool vectorStores;
    alignas(16) unsigned char tailMask[16];
};

// Window rows of `chunks` 16-byte chunks; region rows wide enough for a
// 32-byte load at chunk offset c of displacement maxDX.
template <typename Pixel>
struct TileLayout {
    std::ptrdiff_t windowStride;
    std::ptrdiff_t regionStride;
    std::size_t windowBytes;
    std::size_t regionBytes;

    TileLayout(int rows, int columns, int regionRows, int regionColumns, int maxDX)
    {
        const std::ptrdiff_t pixels = 16 / sizeof(Pixel);
        std::ptrdiff_t chunks = (columns + pixels - 1) / pixels;
        windowStride = chunks * 16;
        std::ptrdiff_t lastRead = std::ptrdiff_t(maxDX) * sizeof(Pixel) + chunks * 16 + 16;
        std::ptrdiff_t regionRow = std::ptrdiff_t(regionColumns) * sizeof(Pixel);
        regionStride = (std::max(regionRow, lastRead) + 31) / 32 * 32;
        windowBytes = std::size_t(rows) * windowStride;
        regionBytes = std::size_t(regionRows) * regionStride;
    }
};

template <typename Pixel>
void FillMask(TileCopies& planes, int columns)
{
    const int pixels = 16 / sizeof(Pixel);
    planes.chunks = (columns + pixels - 1) / pixels;
    int tail = columns % pixels;
    planes.maskedChunk = tail == 0 ? -1 : planes.chunks - 1;
    for (int i = 0; i < 16; i++)
        planes.tailMask[i] = i < tail * int(sizeof(Pixel)) ? 0xFF : 0x00;
}

// From here to KERNEL_TARGET_END: AVX2 code, registered only where the
// processor has AVX2.
KERNEL_TARGET_BEGIN("avx2")

// 8-bit samples: psadbw per half, two 64-bit lanes each.
struct U8Lanes {
    using Pixel = unsigned char;
    static const long long kChunkStepsPerSpan = LLONG_MAX;
    static const int kLargestPixel = 255;

    static __m256i Add(__m256i acc, __m256i window, __m256i region)
    {
        return _mm256_add_epi64(acc, _mm256_sad_epu8(window, region));
    }
    // Two 64-bit lanes per half; their sum is the half's total.
    static __m256i ToQwords(__m256i acc, long long) { return acc; }
};

// 16-bit samples: |a - b| with max - min, biased to signed by ^ 0x8000 and
// paired into 32-bit lanes by pmaddwd; each lane's pair adds d0 + d1 - 65536.
struct U16Lanes {
    using Pixel = unsigned short;
    static const long long kChunkStepsPerSpan = 32768;
    static const int kLargestPixel = 65535;

    static __m256i Add(__m256i acc, __m256i window, __m256i region)
    {
        __m256i difference = _mm256_sub_epi16(_mm256_max_epu16(window, region), _mm256_min_epu16(window, region));
        __m256i biased = _mm256_xor_si256(difference, _mm256_set1_epi16(-32768));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(biased, _mm256_set1_epi16(1)));
    }
    // Removes the bias of `steps` pairs from each 32-bit lane (exact modulo
    // 2^32, and the true lane total is below 2^32), then adds neighbouring
    // lanes into 64 bits.
    static __m256i ToQwords(__m256i acc, long long steps)
    {
        __m256i lanes = _mm256_add_epi32(acc, _mm256_set1_epi32(int(uint32_t(steps) << 16)));
        __m256i low = _mm256_and_si256(lanes, _mm256_set1_epi64x(0xFFFFFFFFll));
        __m256i high = _mm256_srli_epi64(lanes, 32);
        return _mm256_add_epi64(low, high);
    }
};

struct Span {
    int firstRow, endRow, firstChunk, endChunk;
};

// One chunk of one region row against the window chunk w0 (into acc0) and
// w1 (into acc1), each when asked for.
template <class Lanes, int K, bool row0, bool row1, bool masked>
inline void ChunkStep(const unsigned char* region, __m256i w0, __m256i w1,
                      const TileCopies& planes, __m256i (&acc0)[K], __m256i (&acc1)[K])
{
    const int pixelBytes = sizeof(typename Lanes::Pixel);
    __m256i r[K];
    for (int k = 0; k < K; k++) {
        r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(region + k * pixelBytes));
        // Held in a register: the compiler would otherwise fold the load into
        // both rows' psadbw and load every region vector twice. Measured
        // (bench_variants-style A/B in one run, one core): without it uint8
        // SAD takes 1.19x the time at 32x32 in 64x64 and 1.29x at 64x64 in
        // 128x128; uint16 is unaffected.
        asm("" : "+x"(r[k]));
    }
    if constexpr (masked) {
        const __m256i mask =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(planes.tailMask)));
        for (int k = 0; k < K; k++)
            r[k] = _mm256_and_si256(r[k], mask);
    }
    if constexpr (row0)
        for (int k = 0; k < K; k++)
            acc0[k] = Lanes::Add(acc0[k], w0, r[k]);
    if constexpr (row1)
        for (int k = 0; k < K; k++)
            acc1[k] = Lanes::Add(acc1[k], w1, r[k]);
}

inline __m256i BroadcastChunk(const unsigned char* chunk)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(chunk)));
}

// The chunks of one span, split into those read plainly and the window's
// partial last chunk, whose region bytes beyond the window are masked.
struct ChunkRange {
    int first;
    int plainEnd;
    bool maskLast;

    ChunkRange(const Span& span, const TileCopies& planes)
        : first(span.firstChunk),
          plainEnd(planes.maskedChunk >= span.firstChunk && planes.maskedChunk == span.endChunk - 1
                       ? span.endChunk - 1
                       : span.endChunk),
          maskLast(plainEnd != span.endChunk)
    {
    }
};

// One chunk column of a tile: the chunk at `region` (region row dy0 + y) and
// `window` (window row y) walked down the span's rows. Region row dy0 + y
// meets window row y for result row dy0 and window row y - 1 for dy0 + 1.
template <class Lanes, int J, int K, bool masked>
inline void ChunkRows(const TileCopies& planes, const unsigned char* region,
                      const unsigned char* window, int rows, __m256i (&acc)[J][K])
{
    const std::ptrdiff_t regionStride = planes.regionStride;
    const std::ptrdiff_t windowStride = planes.windowStride;
    if constexpr (J == 1) {
        for (int i = 0; i < rows; i++, region += regionStride, window += windowStride)
            ChunkStep<Lanes, K, true, false, masked>(region, BroadcastChunk(window), __m256i(), planes, acc[0],
                                                     acc[0]);
    } else {
        // Each window chunk is loaded once and serves two region rows.
        __m256i previous = BroadcastChunk(window);
        ChunkStep<Lanes, K, true, false, masked>(region, previous, previous, planes, acc[0], acc[1]);
        for (int i = 1; i < rows; i++) {
            region += regionStride;
            window += windowStride;
            __m256i current = BroadcastChunk(window);
            ChunkStep<Lanes, K, true, true, masked>(region, current, previous, planes, acc[0], acc[1]);
            previous = current;
        }
        region += regionStride;
        ChunkStep<Lanes, K, false, true, masked>(region, previous, previous, planes, acc[0], acc[1]);
    }
}

// The accumulators of one tile over one span, as 64-bit lanes: lanes 0 + 1
// hold the total of displacement base + k, lanes 2 + 3 that of base + k + P.
// Chunk by chunk, each walked down all rows, so the row loop carries no
// chunk bookkeeping.
template <class Lanes, int J, int K>
inline void TileSpan(const TileCopies& planes, int dy0, int base, const Span& span,
                                                        __m256i (&out)[J][K])
{
    const std::ptrdiff_t pixelBytes = sizeof(typename Lanes::Pixel);
    __m256i acc[J][K];
    for (int j = 0; j < J; j++)
        for (int k = 0; k < K; k++)
            acc[j][k] = _mm256_setzero_si256();
    int rows = span.endRow - span.firstRow;
    if (rows > 0) {
        const unsigned char* region = planes.region + std::ptrdiff_t(base) * pixelBytes +
                                      std::ptrdiff_t(dy0 + span.firstRow) * planes.regionStride;
        const unsigned char* window = planes.window + std::ptrdiff_t(span.firstRow) * planes.windowStride;
        const ChunkRange chunks(span, planes);
        for (int c = chunks.first; c < chunks.plainEnd; c++)
            ChunkRows<Lanes, J, K, false>(planes, region + std::ptrdiff_t(c) * 16, window + std::ptrdiff_t(c) * 16,
                                          rows, acc);
        if (chunks.maskLast)
            ChunkRows<Lanes, J, K, true>(planes, region + std::ptrdiff_t(chunks.plainEnd) * 16,
                                         window + std::ptrdiff_t(chunks.plainEnd) * 16, rows, acc);
    }
    long long steps = (long long)rows * (span.endChunk - span.firstChunk);
    for (int j = 0; j < J; j++)
        for (int k = 0; k < K; k++)
            out[j][k] = Lanes::ToQwords(acc[j][k], steps);
}

using kern::Cells;

// The cell (dy, dx) when it is one of the result's.
inline void StoreTotal(const Cells& cells, int dy, int dx, unsigned long long total)
{
    if (dx < cells.columns)
        cells.At(dy, dx) = double(total);
}

// Rows and chunks in spans that keep every 32-bit lane below 2^32.
template <class Lanes>
Span FirstSpan(const TileCopies& planes, int& rowsPerSpan, int& chunksPerSpan)
{
    long long limit = Lanes::kChunkStepsPerSpan;
    if (planes.chunks == 0 || planes.chunks <= limit) {
        chunksPerSpan = planes.chunks;
        long long rows = planes.chunks == 0 ? planes.rows : limit / planes.chunks;
        rowsPerSpan = int(rows < planes.rows ? rows : planes.rows);
    } else {
        chunksPerSpan = int(limit);
        rowsPerSpan = 1;
    }
    if (rowsPerSpan < 1)
        rowsPerSpan = 1;
    return Span{0, rowsPerSpan < planes.rows ? rowsPerSpan : planes.rows, 0, chunksPerSpan};
}

// Exact for 0 <= v < 2^52: the integer becomes the mantissa of 2^52 + v.
inline __m256d SmallQwordsToDouble(__m256i v)
{
    const __m256d twoTo52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_castpd_si256(twoTo52))), twoTo52);
}

template <int J, int K>
void StoreScalar(const Cells& cells, int dy0, int base, int pairOffset,
                 __m256i (&sums)[J][K])
{
    for (int j = 0; j < J; j++) {
        for (int k = 0; k < K; k++) {
            alignas(32) unsigned long long lanes[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[j][k]);
            StoreTotal(cells, dy0 + j, base + k, lanes[0] + lanes[1]);
            StoreTotal(cells, dy0 + j, base + k + pairOffset, lanes[2] + lanes[3]);
        }
    }
}

// Four tiles' worth of lanes folded at once: cells base .. base + 3 from the
// low halves, base + P .. base + P + 3 from the high halves.
template <int J>
void StoreFour(const Cells& cells, int dy0, int base, int pairOffset,
               __m256i (&sums)[J][4])
{
    for (int j = 0; j < J; j++) {
        __m256i t01 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[j][0], sums[j][1]),
                                       _mm256_unpackhi_epi64(sums[j][0], sums[j][1]));
        __m256i t23 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[j][2], sums[j][3]),
                                       _mm256_unpackhi_epi64(sums[j][2], sums[j][3]));
        __m256d low = SmallQwordsToDouble(_mm256_permute2x128_si256(t01, t23, 0x20));
        __m256d high = SmallQwordsToDouble(_mm256_permute2x128_si256(t01, t23, 0x31));
        double* row = cells.Row(dy0 + j);
        _mm256_storeu_pd(row + base, low);
        if (base + pairOffset + 3 <= (cells.columns - 1)) {
            _mm256_storeu_pd(row + base + pairOffset, high);
        } else {
            alignas(32) double values[4];
            _mm256_store_pd(values, high);
            for (int k = 0; k < 4 && base + pairOffset + k <= (cells.columns - 1); k++)
                row[base + pairOffset + k] = values[k];
        }
    }
}

// Moves span on to the next rows or chunks; false after the last.
inline bool NextSpan(const TileCopies& planes, int rowsPerSpan, int chunksPerSpan, Span& span)
{
    if (span.endChunk >= planes.chunks && span.endRow >= planes.rows)
        return false;
    span.firstChunk = span.endChunk;
    if (span.firstChunk >= planes.chunks) {
        span.firstChunk = 0;
        span.firstRow = span.endRow;
        int rowsLeft = planes.rows - span.firstRow;
        span.endRow = span.firstRow + (rowsLeft < rowsPerSpan ? rowsLeft : rowsPerSpan);
    }
    int chunksLeft = planes.chunks - span.firstChunk;
    span.endChunk = span.firstChunk + (chunksLeft < chunksPerSpan ? chunksLeft : chunksPerSpan);
    return true;
}

template <class Lanes, int J, int K>
void SpanBySpan(const TileCopies& planes, int dy0, int base, __m256i (&sums)[J][K])
{
    int rowsPerSpan, chunksPerSpan;
    Span span = FirstSpan<Lanes>(planes, rowsPerSpan, chunksPerSpan);
    TileSpan<Lanes, J, K>(planes, dy0, base, span, sums);
    while (NextSpan(planes, rowsPerSpan, chunksPerSpan, span)) {
        __m256i part[J][K];
        TileSpan<Lanes, J, K>(planes, dy0, base, span, part);
        for (int j = 0; j < J; j++)
            for (int k = 0; k < K; k++)
                sums[j][k] = _mm256_add_epi64(sums[j][k], part[j][k]);
    }
}

// The cells (dy0 + j, base + k) and (dy0 + j, base + k + P) of one tile.
template <class Lanes, int J, int K>
void Tile(const TileCopies& planes, const Cells& cells, int dy0, int base)
{
    const int pairOffset = 16 / sizeof(typename Lanes::Pixel);
    __m256i sums[J][K];
    if (planes.oneSpan)
        TileSpan<Lanes, J, K>(planes, dy0, base, Span{0, planes.rows, 0, planes.chunks}, sums);
    else
        SpanBySpan<Lanes, J, K>(planes, dy0, base, sums);
    if constexpr (K == 4) {
        if (planes.vectorStores) {
            StoreFour<J>(cells, dy0, base, pairOffset, sums);
            return;
        }
    }
    StoreScalar<J, K>(cells, dy0, base, pairOffset, sums);
}

// Displacements first .. first + count - 1 as the low halves of tiles.
template <class Lanes, int J>
void TileRun(const TileCopies& planes, const Cells& cells, int dy0, int first, int count)
{
    int base = first;
    int end = first + count;
    for (; base + 4 <= end; base += 4)
        Tile<Lanes, J, 4>(planes, cells, dy0, base);
    if (base + 2 <= end) {
        Tile<Lanes, J, 2>(planes, cells, dy0, base);
        base += 2;
    }
    if (base < end)
        Tile<Lanes, J, 1>(planes, cells, dy0, base);
}

// One or two result rows over the whole blocks of 2P displacements: P tiles
// of low halves paired with the next P as high halves.
template <class Lanes, int J>
void ResultRows(const TileCopies& planes, const Cells& cells, int dy0, int blockEnd)
{
    const int pairOffset = 16 / sizeof(typename Lanes::Pixel);
    for (int first = 0; first < blockEnd; first += 2 * pairOffset)
        TileRun<Lanes, J>(planes, cells, dy0, first, pairOffset);
}

// Cells (dy0 + j, base) and (dy0 + j, base + P) for j < J over one span: one
// window chunk serves J region rows. It takes the displacements left over
// after the whole blocks, where a row tile would run with few columns.
template <class Lanes, int J>
inline void ColumnSpan(const TileCopies& planes, int dy0, int base, const Span& span,
                       __m256i (&out)[J])
{
    const std::ptrdiff_t pixelBytes = sizeof(typename Lanes::Pixel);
    const std::ptrdiff_t stride = planes.regionStride;
    const __m256i mask = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(planes.tailMask)));
    __m256i acc[J];
    for (int j = 0; j < J; j++)
        acc[j] = _mm256_setzero_si256();
    const unsigned char* region = planes.region + std::ptrdiff_t(base) * pixelBytes + std::ptrdiff_t(dy0) * stride;
    for (int y = span.firstRow; y < span.endRow; y++) {
        const unsigned char* windowRow = planes.window + std::ptrdiff_t(y) * planes.windowStride;
        const unsigned char* regionRow = region + std::ptrdiff_t(y) * stride;
        for (int c = span.firstChunk; c < span.endChunk; c++) {
            const std::ptrdiff_t offset = std::ptrdiff_t(c) * 16;
            __m256i w = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(windowRow + offset)));
            bool masked = c == planes.maskedChunk;
            for (int j = 0; j < J; j++) {
                __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(regionRow + j * stride + offset));
                if (masked)
                    r = _mm256_and_si256(r, mask);
                acc[j] = Lanes::Add(acc[j], w, r);
            }
        }
    }
    long long steps = (long long)(span.endRow - span.firstRow) * (span.endChunk - span.firstChunk);
    for (int j = 0; j < J; j++)
        out[j] = Lanes::ToQwords(acc[j], steps);
}

template <class Lanes, int J>
void ColumnTile(const TileCopies& planes, const Cells& cells, int dy0, int base)
{
    const int pairOffset = 16 / sizeof(typename Lanes::Pixel);
    __m256i sums[J];
    int rowsPerSpan, chunksPerSpan;
    Span span = FirstSpan<Lanes>(planes, rowsPerSpan, chunksPerSpan);
    ColumnSpan<Lanes, J>(planes, dy0, base, span, sums);
    while (NextSpan(planes, rowsPerSpan, chunksPerSpan, span)) {
        __m256i part[J];
        ColumnSpan<Lanes, J>(planes, dy0, base, span, part);
        for (int j = 0; j < J; j++)
            sums[j] = _mm256_add_epi64(sums[j], part[j]);
    }
    for (int j = 0; j < J; j++) {
        alignas(32) unsigned long long lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[j]);
        StoreTotal(cells, dy0 + j, base, lanes[0] + lanes[1]);
        StoreTotal(cells, dy0 + j, base + pairOffset, lanes[2] + lanes[3]);
    }
}

// Every result row at displacement base (and base + P), eight rows at a time.
template <class Lanes>
void ResultColumn(const TileCopies& planes, const Cells& cells, int maxDY, int base)
{
    int dy0 = 0;
    for (; dy0 + 8 <= maxDY + 1; dy0 += 8)
        ColumnTile<Lanes, 8>(planes, cells, dy0, base);
    if (dy0 + 4 <= maxDY + 1) {
        ColumnTile<Lanes, 4>(planes, cells, dy0, base);
        dy0 += 4;
    }
    if (dy0 + 2 <= maxDY + 1) {
        ColumnTile<Lanes, 2>(planes, cells, dy0, base);
        dy0 += 2;
    }
    if (dy0 <= maxDY)
        ColumnTile<Lanes, 1>(planes, cells, dy0, base);
}

// Whole blocks of 2P displacements by row tiles, the rest column by column.
template <class Lanes>
void SadTiles(const TileCopies& planes, const Cells& cells, int maxDY)
{
    const int pairOffset = 16 / sizeof(typename Lanes::Pixel);
    int count = (cells.columns - 1) + 1;
    int blockEnd = count / (2 * pairOffset) * (2 * pairOffset);
    if (blockEnd > 0) {
        int dy0 = 0;
        for (; dy0 + 1 <= maxDY; dy0 += 2)
            ResultRows<Lanes, 2>(planes, cells, dy0, blockEnd);
        if (dy0 <= maxDY)
            ResultRows<Lanes, 1>(planes, cells, dy0, blockEnd);
    }
    int rest = count - blockEnd;
    for (int base = blockEnd; base < blockEnd + (rest < pairOffset ? rest : pairOffset); base++)
        ResultColumn<Lanes>(planes, cells, maxDY, base);
}

KERNEL_TARGET_END

template <typename Pixel> struct Narrow {
    template <typename Source> Pixel operator()(Source value) const { return Pixel(value); }
};

template <class Lanes, typename TYPE>
void TiledSad(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2, const View2D<double>& result,
              int maxDX, int maxDY)
{
    using Pixel = typename Lanes::Pixel;
    TileLayout<Pixel> layout(window1.Rows(), window1.Columns(), window2.Rows(), window2.Columns(), maxDX);
    kern::ScratchScope scratch;
    Pixel* windowCopy = scratch.Take<Pixel>(layout.windowBytes / sizeof(Pixel));
    Pixel* regionCopy = scratch.Take<Pixel>(layout.regionBytes / sizeof(Pixel));
    kern::CopyRows(window1, window1.Rows(), window1.Columns(), windowCopy, layout.windowStride / sizeof(Pixel),
                   window1.Rows(), Narrow<Pixel>());
    kern::CopyRows(window2, window2.Rows(), window2.Columns(), regionCopy, layout.regionStride / sizeof(Pixel),
                   window2.Rows(), Narrow<Pixel>());
    TileCopies planes;
    planes.window = reinterpret_cast<const unsigned char*>(windowCopy);
    planes.windowStride = layout.windowStride;
    planes.region = reinterpret_cast<const unsigned char*>(regionCopy);
    planes.regionStride = layout.regionStride;
    planes.rows = window1.Rows();
    FillMask<Pixel>(planes, window1.Columns());
    planes.oneSpan = (long long)planes.rows * planes.chunks <= Lanes::kChunkStepsPerSpan;
    double largestTotal = double(planes.rows) * planes.chunks * (16 / sizeof(Pixel)) * Lanes::kLargestPixel;
    planes.vectorStores = result.ColumnStride() == 1 && largestTotal < 4503599627370496.0;
    SadTiles<Lanes>(planes, kern::CellsOf(result, maxDX, maxDY), maxDY);
}

}  // namespace

void SadTilesU8Avx2(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                    const View2D<double>& result, int maxDX, int maxDY)
{
    if (!kern::RunOnRepeatedInput<true, unsigned char>(&SadTilesU8Avx2, window1, window2, result, maxDX, maxDY))
        TiledSad<U8Lanes>(window1, window2, result, maxDX, maxDY);
}

void SadTilesU16Avx2(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                     const View2D<double>& result, int maxDX, int maxDY)
{
    if (!kern::RunOnRepeatedInput<true, unsigned short>(&SadTilesU16Avx2, window1, window2, result, maxDX, maxDY))
        TiledSad<U16Lanes>(window1, window2, result, maxDX, maxDY);
}

void SadTilesI32Avx2(const View2D<const int>& window1, const View2D<const int>& window2, const View2D<double>& result,
                     int maxDX, int maxDY)
{
    if (!kern::RunOnRepeatedInput<true, int>(&SadTilesI32Avx2, window1, window2, result, maxDX, maxDY))
        TiledSad<U16Lanes>(window1, window2, result, maxDX, maxDY);
}
