// uint8 SAD of windows 8 or 16 pixels wide by mpsadbw, for up to 32
// displacements across (SadSmallU8Applies); the registry gives other shapes
// to the entry below (AVX2: the tiles of sad_tiles.cpp, which win from three
// blocks of 16 on: 5.2 against 4.2 us for 16x16 in 48x48; SSE4.1: the rows of
// sad_rows.cpp).
//
// mpsadbw takes, in each 128-bit half, one group of four window pixels and
// the region bytes from offset 0 or 4 of that half, and gives the group's
// SADs at eight consecutive displacements as 16-bit sums. A block is the
// displacements one vector of sums holds: with SSE4.1 (16 bytes) region row
// bytes b .. b + 15 give displacements b .. b + 7; with AVX2 the high half
// takes bytes b + 8 .. b + 23 for displacements b + 8 .. b + 15 as well. The
// window row sits in every half, and group g of a row adds its share:
//   8 wide:  groups 0, 1 at offsets 0, 4
//   16 wide: groups 2, 3 at offsets 0, 4 of the region bytes 8 on
// A group's SAD is at most 4 * 255; a row adds at most 2040 (8 wide) or 4080
// (16 wide) to a 16-bit lane, so 32 or 16 rows fit before the lanes are
// widened to 32 bits. Totals stay below 2^31 (see kMaxRows), exact as int32
// and as double.
//
// Both arrays are copied first: the window to rows of 16 bytes, the region
// to rows zero-padded far enough that the displacements of a block past the
// last one read padding, so every block runs whole and its extra cells are
// not stored. The kernel itself is one text, sad_small_u8_body.h, compiled
// once per instruction set below.
#include "entries.h"
#include "scratch.h"
#include "target.h"

#include <immintrin.h>

#include <cstdint>

namespace {

// 4096 rows of 16 pixels of 255: 16711680 < 2^31.
const int kMaxRows = 4096;
const int kMaxCellColumns = 32;

struct SmallInput {
    const uint8_t* window;  // rows of 16 bytes
    const uint8_t* region;  // rows of regionStride bytes
    std::ptrdiff_t regionStride;
    int rows;               // window rows
    int width;              // window columns, 8 or 16
};

// mpsadbw's immediate for one 128-bit half: window group, region offset 0 or 4.
template <int group, int offset> constexpr int HalfImmediate() { return group | (offset == 4 ? 4 : 0); }

}  // namespace

KERNEL_TARGET_BEGIN("avx2")
namespace small_avx2 {
struct Mpsadbw {
    using V = __m256i;
    static const int kBlock = 16;
    static const int kRegionBytes = 24;  // what Region reads from its address on

    static V Zero() { return _mm256_setzero_si256(); }
    static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
    template <int W> static V WindowRow(const uint8_t* row)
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
    static V Region(const uint8_t* p)
    {
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 8), reinterpret_cast<const __m128i*>(p));
    }
    template <int group, int offset> static V Sad4(V region, V window)
    {
        const int half = HalfImmediate<group, offset>();
        return _mm256_mpsadbw_epu8(region, window, half | half << 3);
    }
    // The 16 16-bit sums added to the 32-bit totals of displacements 0 .. 7
    // (total[0]) and 8 .. 15 (total[1]).
    static void Widen(V acc, V (&total)[2])
    {
        total[0] = _mm256_add_epi32(total[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(acc)));
        total[1] = _mm256_add_epi32(total[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(acc, 1)));
    }
    static void StoreBlock(double* out, const V* total)
    {
        for (int h = 0; h < 2; h++) {
            _mm256_storeu_pd(out + 8 * h, _mm256_cvtepi32_pd(_mm256_castsi256_si128(total[h])));
            _mm256_storeu_pd(out + 8 * h + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(total[h], 1)));
        }
    }
    static void StoreLanes(int32_t* lanes, const V* total)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), total[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 8), total[1]);
    }
};
}  // namespace small_avx2
KERNEL_TARGET_END

#define SMALL_TARGET "avx2"
#define SMALL_NAMESPACE small_avx2
#include "sad_small_u8_body.h"
#undef SMALL_TARGET
#undef SMALL_NAMESPACE

KERNEL_TARGET_BEGIN("sse4.1")
namespace small_sse41 {
struct Mpsadbw {
    using V = __m128i;
    static const int kBlock = 8;
    static const int kRegionBytes = 16;

    static V Zero() { return _mm_setzero_si128(); }
    static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
    template <int W> static V WindowRow(const uint8_t* row)
    {
        if constexpr (W == 8)
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        else
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    }
    static V Region(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    template <int group, int offset> static V Sad4(V region, V window)
    {
        return _mm_mpsadbw_epu8(region, window, HalfImmediate<group, offset>());
    }
    // The 8 16-bit sums added to the 32-bit totals of displacements 0 .. 3
    // (total[0]) and 4 .. 7 (total[1]).
    static void Widen(V acc, V (&total)[2])
    {
        total[0] = _mm_add_epi32(total[0], _mm_cvtepu16_epi32(acc));
        total[1] = _mm_add_epi32(total[1], _mm_cvtepu16_epi32(_mm_srli_si128(acc, 8)));
    }
    static void StoreBlock(double* out, const V* total)
    {
        for (int h = 0; h < 2; h++) {
            _mm_storeu_pd(out + 4 * h, _mm_cvtepi32_pd(total[h]));
            _mm_storeu_pd(out + 4 * h + 2, _mm_cvtepi32_pd(_mm_srli_si128(total[h], 8)));
        }
    }
    static void StoreLanes(int32_t* lanes, const V* total)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), total[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), total[1]);
    }
};
}  // namespace small_sse41
KERNEL_TARGET_END

#define SMALL_TARGET "sse4.1"
#define SMALL_NAMESPACE small_sse41
#include "sad_small_u8_body.h"
#undef SMALL_TARGET
#undef SMALL_NAMESPACE

bool SadSmallU8Applies(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                       int maxDX, int)
{
    return (window1.Columns() == 8 || window1.Columns() == 16) && window1.Rows() >= 1 &&
           window1.Rows() <= kMaxRows && maxDX < kMaxCellColumns && !kern::Repeats(window1) &&
           !kern::Repeats(window2);
}

namespace {

using SmallRun = void (*)(const SmallInput&, const kern::Cells&);

// The last block starts at byte (blocks - 1) * block of a region row and reads
// regionBytes from there, 8 bytes further on for 16-wide windows.
void CopiesAndRun(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                  const kern::Cells& cells, int block, int regionBytes, SmallRun run)
{
    const int width = window1.Columns();
    kern::ScratchScope scratch;
    uint8_t* window = scratch.Take<uint8_t>(std::size_t(window1.Rows()) * 16);
    kern::CopyRows(window1, window1.Rows(), width, window, 16, window1.Rows(), kern::Same<uint8_t>());
    std::ptrdiff_t blocks = (cells.columns + block - 1) / block;
    std::ptrdiff_t reach = (blocks - 1) * block + (width == 16 ? 8 : 0) + regionBytes;
    std::ptrdiff_t stride = (reach > window2.Columns() ? reach : window2.Columns()) + 31;
    stride = stride / 32 * 32;
    uint8_t* region = scratch.Take<uint8_t>(std::size_t(window2.Rows()) * std::size_t(stride));
    kern::CopyRows(window2, window2.Rows(), window2.Columns(), region, stride, window2.Rows(), kern::Same<uint8_t>());
    run(SmallInput{window, region, stride, window1.Rows(), width}, cells);
}

}  // namespace

void SadSmallU8Avx2(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                    const View2D<double>& result, int maxDX, int maxDY)
{
    using small_avx2::Mpsadbw;
    CopiesAndRun(window1, window2, kern::CellsOf(result, maxDX, maxDY), Mpsadbw::kBlock, Mpsadbw::kRegionBytes,
                 &small_avx2::Run);
}

void SadSmallU8Sse41(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                     const View2D<double>& result, int maxDX, int maxDY)
{
    using small_sse41::Mpsadbw;
    CopiesAndRun(window1, window2, kern::CellsOf(result, maxDX, maxDY), Mpsadbw::kBlock, Mpsadbw::kRegionBytes,
                 &small_sse41::Run);
}
