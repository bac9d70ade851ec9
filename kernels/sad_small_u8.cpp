// uint8 SAD of windows 8 or 16 pixels wide by vmpsadbw, AVX2, for up to 32
// displacements across (two blocks of 16; with three the tiles of
// sad_tiles.cpp win: 5.2 against 4.2 us for 16x16 in 48x48). Other shapes go
// to SadTilesU8Avx2.
//
// vmpsadbw takes, in each 128-bit half, one group of four window pixels and
// the region bytes from offset 0 or 4 of that half, and gives the group's
// SADs at eight consecutive displacements as 16-bit sums. With region row
// bytes b .. b + 15 in the low half and b + 8 .. b + 23 in the high half, and
// the window row in both halves, group g of a row adds its share to
// displacements b .. b + 7 (low) and b + 8 .. b + 15 (high):
//   8 wide:  groups 0, 1 at offsets 0, 4               (immediates 0x00, 0x2D)
//   16 wide: groups 2, 3 from the halves 8 bytes on     (immediates 0x12, 0x3F)
// A group's SAD is at most 4 * 255; a row adds at most 2040 (8 wide) or 4080
// (16 wide) to a 16-bit lane, so 32 or 16 rows fit before the lanes are
// widened to 32 bits. Totals stay below 2^31 (see kMaxRows), exact as int32
// and as double.
//
// Both arrays are copied first: the window to rows of 16 bytes, the region
// to rows zero-padded far enough that the displacements of a block past the
// last one read padding, so every block runs whole and its extra cells are
// not stored.
#include "entries.h"  // Python.h comes first
#include "scratch.h"

#include <immintrin.h>

#include <cstdint>

namespace {

#define AVX2_TARGET __attribute__((target("avx2")))

// 4096 rows of 16 pixels of 255: 16711680 < 2^31.
const int kMaxRows = 4096;
const int kMaxCellColumns = 32;

struct SmallInput {
    const uint8_t* window;  // rows of 16 bytes
    const uint8_t* region;  // rows of regionStride bytes
    std::ptrdiff_t regionStride;
    int rows;               // window rows
};

template <int W>
AVX2_TARGET inline __m256i WindowRow(const uint8_t* row)
{
    if constexpr (W == 8) {
        long long bytes;
        __builtin_memcpy(&bytes, row, 8);
        return _mm256_set1_epi64x(bytes);
    } else {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    }
}

// Bytes p .. p + 15 in the low half, p + 8 .. p + 23 in the high half.
AVX2_TARGET inline __m256i RegionHalves(const uint8_t* p)
{
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 8), reinterpret_cast<const __m128i*>(p));
}

// The 16-bit SADs of one window row against region row `region` from byte
// b on, added to acc.
template <int W>
AVX2_TARGET inline __m256i AddRow(__m256i acc, __m256i window, const uint8_t* region)
{
    __m256i r0 = RegionHalves(region);
    acc = _mm256_add_epi16(acc, _mm256_mpsadbw_epu8(r0, window, 0x00));
    acc = _mm256_add_epi16(acc, _mm256_mpsadbw_epu8(r0, window, 0x2D));
    if constexpr (W == 16) {
        __m256i r1 = RegionHalves(region + 8);
        acc = _mm256_add_epi16(acc, _mm256_mpsadbw_epu8(r1, window, 0x12));
        acc = _mm256_add_epi16(acc, _mm256_mpsadbw_epu8(r1, window, 0x3F));
    }
    return acc;
}

// Displacements b .. b + 15 of result rows dy and dy + 1 (when `two`): the
// region row dy + y + 1 serves window row y + 1 of row dy and window row y of
// row dy + 1, so each region row is loaded once for both.
template <int W, bool two>
AVX2_TARGET inline void Block(const SmallInput& in, const kern::Cells& cells, int dy, int b)
{
    const int rowsPerSpan = W == 8 ? 32 : 16;
    __m256i total0[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i total1[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    const uint8_t* region = in.region + std::ptrdiff_t(dy) * in.regionStride + b;
    for (int y0 = 0; y0 < in.rows; y0 += rowsPerSpan) {
        int y1 = y0 + rowsPerSpan < in.rows ? y0 + rowsPerSpan : in.rows;
        __m256i acc0 = _mm256_setzero_si256();
        __m256i acc1 = _mm256_setzero_si256();
        for (int y = y0; y < y1; y++) {
            __m256i window = WindowRow<W>(in.window + std::ptrdiff_t(y) * 16);
            const uint8_t* row = region + std::ptrdiff_t(y) * in.regionStride;
            acc0 = AddRow<W>(acc0, window, row);
            if (two)
                acc1 = AddRow<W>(acc1, window, row + in.regionStride);
        }
        total0[0] = _mm256_add_epi32(total0[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(acc0)));
        total0[1] = _mm256_add_epi32(total0[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(acc0, 1)));
        if (two) {
            total1[0] = _mm256_add_epi32(total1[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(acc1)));
            total1[1] = _mm256_add_epi32(total1[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(acc1, 1)));
        }
    }
    for (int j = 0; j < (two ? 2 : 1); j++) {
        const __m256i* total = j == 0 ? total0 : total1;
        double* out = cells.Row(dy + j);
        if (cells.columnStride == 1 && b + 16 <= cells.columns) {
            for (int h = 0; h < 2; h++) {
                _mm256_storeu_pd(out + b + 8 * h, _mm256_cvtepi32_pd(_mm256_castsi256_si128(total[h])));
                _mm256_storeu_pd(out + b + 8 * h + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(total[h], 1)));
            }
        } else {
            alignas(32) int32_t lanes[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total[0]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), total[1]);
            for (int k = 0; k < 16 && b + k < cells.columns; k++)
                cells.At(dy + j, b + k) = double(lanes[k]);
        }
    }
}

template <int W>
AVX2_TARGET void SmallSad(const SmallInput& in, const kern::Cells& cells)
{
    int dy = 0;
    for (; dy + 2 <= cells.rows; dy += 2)
        for (int b = 0; b < cells.columns; b += 16)
            Block<W, true>(in, cells, dy, b);
    if (dy < cells.rows)
        for (int b = 0; b < cells.columns; b += 16)
            Block<W, false>(in, cells, dy, b);
}

// Region rows reach the last block's last read: byte (blocks * 16 - 16) +
// 8 + (W == 16 ? 8 : 0) + 15.
void CopiesAndRun(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
                  const kern::Cells& cells)
{
    const int width = window1.Columns();
    kern::ScratchScope scratch;
    uint8_t* window = scratch.Take<uint8_t>(std::size_t(window1.Rows()) * 16);
    kern::CopyRows(window1, window1.Rows(), width, window, 16, window1.Rows(), kern::Same<uint8_t>());
    std::ptrdiff_t blocks = (cells.columns + 15) / 16;
    std::ptrdiff_t reach = blocks * 16 + (width == 16 ? 16 : 8) + 8;
    std::ptrdiff_t stride = (reach > window2.Columns() ? reach : window2.Columns()) + 31;
    stride = stride / 32 * 32;
    uint8_t* region = scratch.Take<uint8_t>(std::size_t(window2.Rows()) * std::size_t(stride));
    kern::CopyRows(window2, window2.Rows(), window2.Columns(), region, stride, window2.Rows(), kern::Same<uint8_t>());
    SmallInput in{window, region, stride, window1.Rows()};
    if (width == 8)
        SmallSad<8>(in, cells);
    else
        SmallSad<16>(in, cells);
}

}  // namespace

void SadSmallU8Avx2(ZPythonArray2D<unsigned char>& window1, ZPythonArray2D<unsigned char>& window2,
                    ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    bool applies = (window1.Columns() == 8 || window1.Columns() == 16) && window1.Rows() >= 1 &&
                   window1.Rows() <= kMaxRows && maxDX < kMaxCellColumns && !kern::Repeats(window1) &&
                   !kern::Repeats(window2);
    if (applies)
        CopiesAndRun(window1, window2, kern::CellsOf(result, maxDX, maxDY));
    else
        SadTilesU8Avx2(window1, window2, result, maxDX, maxDY);
}
