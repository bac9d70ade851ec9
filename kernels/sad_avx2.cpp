// AVX2 twins of the integer SAD kernels, bit-identical to the reference.
//
// Both arrays are first copied into aligned buffers of 16-byte chunks: the
// window's rows zero-padded to whole chunks, the region's rows padded far
// enough that a 32-byte load at the last displacement stays inside the
// buffer. int32 input holds 16-bit samples (the caller has checked the
// range), so it is narrowed to uint16 and shares the 16-bit path. The copies
// also take care of strides of any sign, transposed and broadcast views.
//
// Each 32-byte region load serves two displacements: with a window chunk
// broadcast to both 128-bit halves, the low half scores displacement dx and
// the high half dx + P, where P is the number of pixels in 16 bytes. A tile
// keeps K neighbouring displacements of J = 2 neighbouring result rows in
// 2 * K accumulators, and one region row serves window row y for result row
// dy and window row y - 1 for result row dy + 1, so each region load feeds two
// accumulators and each window load K. The last chunk of a row, when the
// window width is not a whole number of chunks, masks the region bytes beyond
// the window.
//
// Lanes: 8-bit samples sum in 64-bit lanes (psadbw), which cannot wrap.
// 16-bit samples sum |a - b| ^ 0x8000 in pairs (pmaddwd with ones) into
// 32-bit lanes; each pair carries a bias of -65536 that the fold adds back.
// Rows and chunks are taken in spans of at most 32768 chunk steps per lane
// (32768 * 2 * 65535 < 2^32), and spans are added in 64 bits, so no total
// ever wraps.
#include <immintrin.h>

#include <climits>
#include <cstdint>

#include "reference.h"
#include "sad_common.h"

namespace {

// The copies one kernel call works on. Offsets and strides are in bytes.
struct Planes {
    const unsigned char* window;
    std::ptrdiff_t windowStride;
    const unsigned char* region;
    std::ptrdiff_t regionStride;
    int rows;           // window rows
    int chunks;         // 16-byte chunks per window row, the last maybe partial
    int maskedChunk;    // the partial chunk, or -1
    bool oneSpan;       // every lane total fits its lanes without widening
    alignas(16) unsigned char tailMask[16];
};

template <typename Pixel, typename Source>
void CopyRows(ZPythonArray2D<Source>& view, unsigned char* target, std::ptrdiff_t targetStride)
{
    std::ptrdiff_t step = view.ColumnStride();
    for (int y = 0; y < view.Rows(); y++) {
        const Source* row = view.Data() + std::ptrdiff_t(y) * view.RowStride();
        Pixel* out = reinterpret_cast<Pixel*>(target + std::ptrdiff_t(y) * targetStride);
        if (step == 1 && sizeof(Pixel) == sizeof(Source)) {
            memcpy(out, row, std::size_t(view.Columns()) * sizeof(Pixel));
        } else if (step == 1) {
            for (int x = 0; x < view.Columns(); x++)
                out[x] = Pixel(row[x]);
        } else {
            for (int x = 0; x < view.Columns(); x++)
                out[x] = Pixel(row[std::ptrdiff_t(x) * step]);
        }
    }
}

// Window rows of `chunks` 16-byte chunks; region rows wide enough for a
// 32-byte load at chunk offset c of displacement maxDX.
template <typename Pixel>
struct PlaneLayout {
    std::ptrdiff_t windowStride;
    std::ptrdiff_t regionStride;
    std::size_t windowBytes;
    std::size_t regionBytes;

    PlaneLayout(int rows, int columns, int regionRows, int regionColumns, int maxDX)
    {
        const std::ptrdiff_t pixels = 16 / sizeof(Pixel);
        std::ptrdiff_t chunks = (columns + pixels - 1) / pixels;
        windowStride = chunks * 16;
        std::ptrdiff_t lastRead = std::ptrdiff_t(maxDX) * sizeof(Pixel) + chunks * 16 + 16;
        std::ptrdiff_t regionRow = std::ptrdiff_t(regionColumns) * sizeof(Pixel);
        regionStride = sad::RoundUp(regionRow > lastRead ? regionRow : lastRead, 32);
        windowBytes = std::size_t(rows) * windowStride;
        regionBytes = std::size_t(regionRows) * regionStride;
    }
};

template <typename Pixel>
void FillMask(Planes& planes, int columns)
{
    const int pixels = 16 / sizeof(Pixel);
    planes.chunks = (columns + pixels - 1) / pixels;
    int tail = columns % pixels;
    planes.maskedChunk = tail == 0 ? -1 : planes.chunks - 1;
    for (int i = 0; i < 16; i++)
        planes.tailMask[i] = i < tail * int(sizeof(Pixel)) ? 0xFF : 0x00;
}

// 8-bit samples: psadbw per half, two 64-bit lanes each.
struct U8Lanes {
    using Pixel = unsigned char;
    static const long long kChunkStepsPerSpan = LLONG_MAX;
    static const int kLargestPixel = 255;

    __attribute__((target("avx2"))) static __m256i Add(__m256i acc, __m256i window, __m256i region)
    {
        return _mm256_add_epi64(acc, _mm256_sad_epu8(window, region));
    }
    // Two 64-bit lanes per half; their sum is the half's total.
    __attribute__((target("avx2"))) static __m256i ToQwords(__m256i acc, long long) { return acc; }
};

// 16-bit samples: |a - b| with max - min, biased to signed by ^ 0x8000 and
// paired into 32-bit lanes by pmaddwd; each lane's pair adds d0 + d1 - 65536.
struct U16Lanes {
    using Pixel = unsigned short;
    static const long long kChunkStepsPerSpan = 32768;
    static const int kLargestPixel = 65535;

    __attribute__((target("avx2"))) static __m256i Add(__m256i acc, __m256i window, __m256i region)
    {
        __m256i difference = _mm256_sub_epi16(_mm256_max_epu16(window, region), _mm256_min_epu16(window, region));
        __m256i biased = _mm256_xor_si256(difference, _mm256_set1_epi16(-32768));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(biased, _mm256_set1_epi16(1)));
    }
    // Removes the bias of `steps` pairs from each 32-bit lane (exact modulo
    // 2^32, and the true lane total is below 2^32), then adds neighbouring
    // lanes into 64 bits.
    __attribute__((target("avx2"))) static __m256i ToQwords(__m256i acc, long long steps)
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

// One chunk of one region row against window row y (into acc0) and window
// row y - 1 (into acc1), each when asked for.
template <class Lanes, int K, bool row0, bool row1, bool masked>
__attribute__((target("avx2"))) inline void ChunkStep(const unsigned char* region, const unsigned char* window0,
                                                      const unsigned char* window1, int c, const Planes& planes,
                                                      __m256i (&acc0)[K], __m256i (&acc1)[K])
{
    const int pixelBytes = sizeof(typename Lanes::Pixel);
    const std::ptrdiff_t offset = std::ptrdiff_t(c) * 16;
    __m256i r[K];
    for (int k = 0; k < K; k++) {
        r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(region + offset + k * pixelBytes));
        // Held in a register: the compiler would otherwise fold the load into
        // both rows' psadbw and load every region vector twice.
        asm("" : "+x"(r[k]));
    }
    if constexpr (masked) {
        const __m256i mask =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(planes.tailMask)));
        for (int k = 0; k < K; k++)
            r[k] = _mm256_and_si256(r[k], mask);
    }
    if constexpr (row0) {
        __m256i w = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(window0 + offset)));
        for (int k = 0; k < K; k++)
            acc0[k] = Lanes::Add(acc0[k], w, r[k]);
    }
    if constexpr (row1) {
        __m256i w = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(window1 + offset)));
        for (int k = 0; k < K; k++)
            acc1[k] = Lanes::Add(acc1[k], w, r[k]);
    }
}

// The span's chunks of one region row; only the window's partial last chunk
// masks its region bytes.
template <class Lanes, int K, bool row0, bool row1>
__attribute__((target("avx2"))) inline void RegionRow(const unsigned char* region, const unsigned char* window0,
                                                      const unsigned char* window1, const Span& span,
                                                      const Planes& planes, __m256i (&acc0)[K], __m256i (&acc1)[K])
{
    bool maskLast = planes.maskedChunk >= span.firstChunk && planes.maskedChunk == span.endChunk - 1;
    int plainEnd = maskLast ? span.endChunk - 1 : span.endChunk;
    for (int c = span.firstChunk; c < plainEnd; c++)
        ChunkStep<Lanes, K, row0, row1, false>(region, window0, window1, c, planes, acc0, acc1);
    if (maskLast)
        ChunkStep<Lanes, K, row0, row1, true>(region, window0, window1, plainEnd, planes, acc0, acc1);
}

// The accumulators of one tile over one span, as 64-bit lanes: lanes 0 + 1
// hold the total of displacement base + k, lanes 2 + 3 that of base + k + P.
template <class Lanes, int J, int K>
__attribute__((target("avx2"))) inline void TileSpan(const Planes& planes, int dy0, int base, const Span& span,
                                                        __m256i (&out)[J][K])
{
    const std::ptrdiff_t pixelBytes = sizeof(typename Lanes::Pixel);
    __m256i acc[J][K];
    for (int j = 0; j < J; j++)
        for (int k = 0; k < K; k++)
            acc[j][k] = _mm256_setzero_si256();
    const unsigned char* region = planes.region + std::ptrdiff_t(base) * pixelBytes;
    auto regionRow = [&](int y) { return region + std::ptrdiff_t(dy0 + y) * planes.regionStride; };
    auto windowRow = [&](int y) { return planes.window + std::ptrdiff_t(y) * planes.windowStride; };
    if (span.firstRow < span.endRow) {
        if constexpr (J == 1) {
            for (int y = span.firstRow; y < span.endRow; y++)
                RegionRow<Lanes, K, true, false>(regionRow(y), windowRow(y), nullptr, span, planes, acc[0], acc[J - 1]);
        } else {
            // Region row dy0 + y meets window row y (result row dy0) and
            // window row y - 1 (result row dy0 + 1).
            int y = span.firstRow;
            RegionRow<Lanes, K, true, false>(regionRow(y), windowRow(y), nullptr, span, planes, acc[0], acc[J - 1]);
            for (y++; y < span.endRow; y++)
                RegionRow<Lanes, K, true, true>(regionRow(y), windowRow(y), windowRow(y - 1), span, planes, acc[0],
                                                acc[J - 1]);
            RegionRow<Lanes, K, false, true>(regionRow(y), nullptr, windowRow(y - 1), span, planes, acc[0], acc[J - 1]);
        }
    }
    long long steps = (long long)(span.endRow - span.firstRow) * (span.endChunk - span.firstChunk);
    for (int j = 0; j < J; j++)
        for (int k = 0; k < K; k++)
            out[j][k] = Lanes::ToQwords(acc[j][k], steps);
}

struct Cells {
    double* data;
    std::ptrdiff_t rowStride;
    std::ptrdiff_t columnStride;
    int maxDX;
    // Adjacent cells and totals below 2^52, where four cells convert and
    // store at once.
    bool vectorStores;

    double* Row(int dy) const { return data + std::ptrdiff_t(dy) * rowStride; }

    void Store(int dy, int dx, unsigned long long total) const
    {
        if (dx <= maxDX)
            data[std::ptrdiff_t(dy) * rowStride + std::ptrdiff_t(dx) * columnStride] = double(total);
    }
};

// Rows and chunks in spans that keep every 32-bit lane below 2^32.
template <class Lanes>
Span FirstSpan(const Planes& planes, int& rowsPerSpan, int& chunksPerSpan)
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
__attribute__((target("avx2"))) inline __m256d SmallQwordsToDouble(__m256i v)
{
    const __m256d twoTo52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_castpd_si256(twoTo52))), twoTo52);
}

template <int J, int K>
__attribute__((target("avx2"))) void StoreScalar(const Cells& cells, int dy0, int base, int pairOffset,
                                                 __m256i (&sums)[J][K])
{
    for (int j = 0; j < J; j++) {
        for (int k = 0; k < K; k++) {
            alignas(32) unsigned long long lanes[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[j][k]);
            cells.Store(dy0 + j, base + k, lanes[0] + lanes[1]);
            cells.Store(dy0 + j, base + k + pairOffset, lanes[2] + lanes[3]);
        }
    }
}

// Four tiles' worth of lanes folded at once: cells base .. base + 3 from the
// low halves, base + P .. base + P + 3 from the high halves.
template <int J>
__attribute__((target("avx2"))) void StoreFour(const Cells& cells, int dy0, int base, int pairOffset,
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
        if (base + pairOffset + 3 <= cells.maxDX) {
            _mm256_storeu_pd(row + base + pairOffset, high);
        } else {
            alignas(32) double values[4];
            _mm256_store_pd(values, high);
            for (int k = 0; k < 4 && base + pairOffset + k <= cells.maxDX; k++)
                row[base + pairOffset + k] = values[k];
        }
    }
}

template <class Lanes, int J, int K>
__attribute__((target("avx2"))) void SpanByspan(const Planes& planes, int dy0, int base, __m256i (&sums)[J][K])
{
    int rowsPerSpan, chunksPerSpan;
    Span span = FirstSpan<Lanes>(planes, rowsPerSpan, chunksPerSpan);
    TileSpan<Lanes, J, K>(planes, dy0, base, span, sums);
    bool more = span.endChunk < planes.chunks || span.endRow < planes.rows;
    while (more) {
        span.firstChunk = span.endChunk;
        if (span.firstChunk >= planes.chunks) {
            span.firstChunk = 0;
            span.firstRow = span.endRow;
            span.endRow = span.firstRow + (planes.rows - span.firstRow < rowsPerSpan ? planes.rows - span.firstRow
                                                                                      : rowsPerSpan);
        }
        span.endChunk = span.firstChunk + (planes.chunks - span.firstChunk < chunksPerSpan
                                               ? planes.chunks - span.firstChunk
                                               : chunksPerSpan);
        __m256i part[J][K];
        TileSpan<Lanes, J, K>(planes, dy0, base, span, part);
        for (int j = 0; j < J; j++)
            for (int k = 0; k < K; k++)
                sums[j][k] = _mm256_add_epi64(sums[j][k], part[j][k]);
        more = span.endChunk < planes.chunks || span.endRow < planes.rows;
    }
}

// The cells (dy0 + j, base + k) and (dy0 + j, base + k + P) of one tile.
template <class Lanes, int J, int K>
__attribute__((target("avx2"))) void Tile(const Planes& planes, const Cells& cells, int dy0, int base)
{
    const int pairOffset = 16 / sizeof(typename Lanes::Pixel);
    __m256i sums[J][K];
    if (planes.oneSpan)
        TileSpan<Lanes, J, K>(planes, dy0, base, Span{0, planes.rows, 0, planes.chunks}, sums);
    else
        SpanByspan<Lanes, J, K>(planes, dy0, base, sums);
    if constexpr (K == 4) {
        if (cells.vectorStores) {
            StoreFour<J>(cells, dy0, base, pairOffset, sums);
            return;
        }
    }
    StoreScalar<J, K>(cells, dy0, base, pairOffset, sums);
}

// Displacements first .. first + count - 1 as the low halves of tiles.
template <class Lanes, int J>
__attribute__((target("avx2"))) void TileRun(const Planes& planes, const Cells& cells, int dy0, int first, int count)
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

// One or two result rows: blocks of 2P displacements, P tiles of low halves
// paired with the next P as high halves; the rest as far as it goes.
template <class Lanes, int J>
__attribute__((target("avx2"))) void ResultRows(const Planes& planes, const Cells& cells, int dy0)
{
    const int pairOffset = 16 / sizeof(typename Lanes::Pixel);
    int count = cells.maxDX + 1;
    int first = 0;
    for (; first + 2 * pairOffset <= count; first += 2 * pairOffset)
        TileRun<Lanes, J>(planes, cells, dy0, first, pairOffset);
    int rest = count - first;
    if (rest > 0)
        TileRun<Lanes, J>(planes, cells, dy0, first, rest < pairOffset ? rest : pairOffset);
}

template <class Lanes>
__attribute__((target("avx2"))) void SadTiles(const Planes& planes, const Cells& cells, int maxDY)
{
    int dy0 = 0;
    for (; dy0 + 1 <= maxDY; dy0 += 2)
        ResultRows<Lanes, 2>(planes, cells, dy0);
    if (dy0 <= maxDY)
        ResultRows<Lanes, 1>(planes, cells, dy0);
}

template <class Lanes, typename TYPE>
void SadAvx2(ZPythonArray2D<TYPE>& window1, ZPythonArray2D<TYPE>& window2, ZPythonArray2D<double>& result,
             int maxDX, int maxDY)
{
    using Pixel = typename Lanes::Pixel;
    PlaneLayout<Pixel> layout(window1.Rows(), window1.Columns(), window2.Rows(), window2.Columns(), maxDX);
    sad::AlignedBuffer windowCopy(layout.windowBytes);
    sad::AlignedBuffer regionCopy(layout.regionBytes);
    if (windowCopy.Data() == nullptr || regionCopy.Data() == nullptr) {
        ReferenceCorrelation<true, TYPE>(window1, window2, result, maxDX, maxDY);
        return;
    }
    CopyRows<Pixel>(window1, windowCopy.Data(), layout.windowStride);
    CopyRows<Pixel>(window2, regionCopy.Data(), layout.regionStride);
    Planes planes;
    planes.window = windowCopy.Data();
    planes.windowStride = layout.windowStride;
    planes.region = regionCopy.Data();
    planes.regionStride = layout.regionStride;
    planes.rows = window1.Rows();
    FillMask<Pixel>(planes, window1.Columns());
    planes.oneSpan = (long long)planes.rows * planes.chunks <= Lanes::kChunkStepsPerSpan;
    double largestTotal = double(planes.rows) * planes.chunks * (16 / sizeof(Pixel)) * Lanes::kLargestPixel;
    bool vectorStores = result.ColumnStride() == 1 && largestTotal < 4503599627370496.0;
    Cells cells{result.Data(), result.RowStride(), result.ColumnStride(), maxDX, vectorStores};
    SadTiles<Lanes>(planes, cells, maxDY);
}

}  // namespace

void SadU8Avx2(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
               ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    SadAvx2<U8Lanes>(window1, window2, result, maxDX, maxDY);
}

void SadU16Avx2(ZPythonArray2D<unsigned short>& window1, ZPythonArray2D<unsigned short>& window2,
                ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    SadAvx2<U16Lanes>(window1, window2, result, maxDX, maxDY);
}

void SadI32Avx2(ZPythonArray2D<int>& window1, ZPythonArray2D<int>& window2, ZPythonArray2D<double>& result,
                int maxDX, int maxDY)
{
    SadAvx2<U16Lanes>(window1, window2, result, maxDX, maxDY);
}

// The range scan: an OR over every element, tested once at the end. Views
// whose columns are not adjacent are scanned element by element.
__attribute__((target("avx2"))) static bool ScanRowsAvx2(ZPythonArray2D<int>& array)
{
    int columns = array.Columns();
    __m256i orVec = _mm256_setzero_si256();
    unsigned orRest = 0;
    for (int y = 0; y < array.Rows(); y++) {
        const int* row = array.Data() + std::ptrdiff_t(y) * array.RowStride();
        int x = 0;
        for (; x <= columns - 8; x += 8)
            orVec = _mm256_or_si256(orVec, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x)));
        for (; x < columns; x++)
            orRest |= unsigned(row[x]);
    }
    __m128i folded = _mm_or_si128(_mm256_castsi256_si128(orVec), _mm256_extracti128_si256(orVec, 1));
    unsigned bitsSet = unsigned(OrOver32BitInts(&folded)) | orRest;
    return (bitsSet & 0xFFFF0000u) != 0;
}

bool ScanOutside16BitsAvx2(ZPythonArray2D<int>& array)
{
    if (array.ColumnStride() != 1 && array.Columns() > 1)
        return ScanOutside16BitsReference(array);
    return ScanRowsAvx2(array);
}
