// The SAD kernels on integer input that take one displacement at a time: 16 pixels per step with psadbw
// (SSE2) for 8-bit samples, 8 and 4 pixels per step in 32-bit lanes with the
// SSSE3 absolute value for 16-bit samples and for int32 holding 16-bit
// samples. The limits of the 16- and 32-bit paths (value range, size of the
// displacement range) are checked by the caller before any kernel runs.
//
// Two cases go beyond the plain loops:
//   - a view whose columns are not adjacent is first copied to plain rows,
//     so a 16-byte load always covers real elements of one row (inputs that
//     repeat a row or column are not copied: see RunOnRepeatedInput);
//   - a window whose vector steps could add up to more than 2^31 - 1 (more
//     than 32768 pixels of full-scale 16-bit samples) widens its 32-bit lanes
//     to 64-bit totals before they can wrap, so no score is ever wrapped.
#include "entries.h"
#include "scratch.h"
#include "target.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <climits>
#include <cstring>

long long ExtractLongLongPairSum(void* i)
{
    long long lanes[2];
    memcpy(lanes, i, sizeof(lanes));
    return lanes[0] + lanes[1];
}

int SumOver32BitInts(void* i)
{
    unsigned lanes[4];
    memcpy(lanes, i, sizeof(lanes));
    return int(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

int OrOver32BitInts(void* i)
{
    unsigned lanes[4];
    memcpy(lanes, i, sizeof(lanes));
    return int(lanes[0] | lanes[1] | lanes[2] | lanes[3]);
}

namespace {

inline double AbsDifference(int a, int b) { return double(a > b ? a - b : b - a); }

using kern::Plane;

// The loops' bounds keep every load inside its row: x + width of a step <=
// w1Width in the window, and x + dx + width <= w1Width + maxDX = region
// columns in the region.
void Sad8Bit(const Plane<unsigned char>& window1, const Plane<unsigned char>& window2,
             const View2D<double>& result, int maxDX, int maxDY)
{
    int w1Width = window1.Columns();
    int w1Height = window1.Rows();
    for (int dy = 0; dy <= maxDY; dy++) {
        for (int dx = 0; dx <= maxDX; dx++) {
            double sum = 0.0;
            __m128i sumVec = _mm_setzero_si128();
            for (int y = 0; y < w1Height; y++) {
                const unsigned char* windowRow = window1.Row(y);
                const unsigned char* regionRow = window2.Row(y + dy);
                int x = 0;
                for (; x <= w1Width - 16; x += 16) {
                    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(regionRow + x + dx));
                    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(windowRow + x));
                    sumVec = _mm_add_epi64(sumVec, _mm_sad_epu8(b, a));
                }
                for (; x < w1Width; x++)
                    sum += AbsDifference(windowRow[x], regionRow[x + dx]);
            }
            sum += double(ExtractLongLongPairSum(&sumVec));
            result[dy][dx] = sum;
        }
    }
}

// From here to KERNEL_TARGET_END: SSSE3 code (pabsd), registered only where
// the processor has SSSE3.
KERNEL_TARGET_BEGIN("ssse3")

// One vector step of each 32-bit-lane kernel: |a - b| added to the lanes.
// 16-bit samples: lane k takes columns k and k + 4 of the 8-pixel block, at
// most 2 * 65535 per step. int32: lane k takes column k, at most 65535.
template <typename TYPE> struct LaneStep;

template <> struct LaneStep<unsigned short> {
    static const int kPixels = 8;
    // 32768 steps of at most 131070 each stay below 2^32.
    static const int kStepsPer64BitFlush = 32768;

    static __m128i Add(__m128i sumVec, const unsigned short* window,
                                                          const unsigned short* region)
    {
        const __m128i zeros = _mm_setzero_si128();
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(region));
        __m128i oddA = _mm_unpacklo_epi16(a, zeros);
        __m128i oddB = _mm_unpacklo_epi16(b, zeros);
        sumVec = _mm_add_epi32(sumVec, _mm_abs_epi32(_mm_sub_epi32(oddA, oddB)));
        __m128i evenA = _mm_unpackhi_epi16(a, zeros);
        __m128i evenB = _mm_unpackhi_epi16(b, zeros);
        return _mm_add_epi32(sumVec, _mm_abs_epi32(_mm_sub_epi32(evenA, evenB)));
    }
};

template <> struct LaneStep<int> {
    static const int kPixels = 4;
    // 65536 steps of at most 65535 each stay below 2^32.
    static const int kStepsPer64BitFlush = 65536;

    static __m128i Add(__m128i sumVec, const int* window, const int* region)
    {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(region));
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
        return _mm_add_epi32(sumVec, _mm_abs_epi32(_mm_sub_epi32(a, b)));
    }
};

// True when the vector steps of one displacement add up to at most 2^31 - 1
// for any samples of 0..65535: then the wrapped 32-bit fold is the exact total.
template <typename TYPE>
bool LaneTotalFitsInt(int w1Width, int w1Height)
{
    const int pixels = LaneStep<TYPE>::kPixels;
    long long vectorPixels = (long long)w1Height * (w1Width / pixels) * pixels;
    return vectorPixels * 65535 <= INT_MAX;
}

unsigned long long WidenedLaneSum(__m128i sumVec)
{
    unsigned lanes[4];
    memcpy(lanes, &sumVec, sizeof(lanes));
    return (unsigned long long)lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// One displacement at a time, the vector steps' total in 32-bit lanes.
// Without `wide` the lanes are folded by SumOver32BitInts once per cell, exact
// when LaneTotalFitsInt holds. With `wide`, for windows of any size, they are
// added into a 64-bit total every kStepsPer64BitFlush steps, before any lane
// can wrap. Loops aligned to 32 bytes: left to the default the int32 kernel
// took 1.3x the time of this (A/B in one run, one core).
template <typename TYPE, bool wide>
__attribute__((optimize("align-loops=32"))) void Sad32BitLanes(
    const Plane<TYPE>& window1, const Plane<TYPE>& window2, const View2D<double>& result, int maxDX, int maxDY)
{
    const int pixels = LaneStep<TYPE>::kPixels;
    int w1Width = window1.Columns();
    int w1Height = window1.Rows();
    for (int dy = 0; dy <= maxDY; dy++) {
        for (int dx = 0; dx <= maxDX; dx++) {
            double sum = 0.0;
            unsigned long long total = 0;
            int pendingSteps = 0;
            __m128i sumVec = _mm_setzero_si128();
            for (int y = 0; y < w1Height; y++) {
                const TYPE* windowRow = window1.Row(y);
                const TYPE* regionRow = window2.Row(y + dy);
                int x = 0;
                for (; x <= w1Width - pixels; x += pixels) {
                    sumVec = LaneStep<TYPE>::Add(sumVec, windowRow + x, regionRow + x + dx);
                    if (wide && ++pendingSteps == LaneStep<TYPE>::kStepsPer64BitFlush) {
                        total += WidenedLaneSum(sumVec);
                        sumVec = _mm_setzero_si128();
                        pendingSteps = 0;
                    }
                }
                for (; x < w1Width; x++)
                    sum += AbsDifference(windowRow[x], regionRow[x + dx]);
            }
            if (wide)
                sum += double(total + WidenedLaneSum(sumVec));
            else
                sum += double(SumOver32BitInts(&sumVec));
            result[dy][dx] = sum;
        }
    }
}

KERNEL_TARGET_END

template <typename TYPE>
void SadOn16BitSamples(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2,
                       const View2D<double>& result, int maxDX, int maxDY)
{
    kern::ScratchScope scratch;
    Plane<TYPE> window = kern::UnitColumnPlane(window1, scratch);
    Plane<TYPE> region = kern::UnitColumnPlane(window2, scratch);
    if (LaneTotalFitsInt<TYPE>(window1.Columns(), window1.Rows()))
        Sad32BitLanes<TYPE, false>(window, region, result, maxDX, maxDY);
    else
        Sad32BitLanes<TYPE, true>(window, region, result, maxDX, maxDY);
}

}  // namespace

void SadRowsU8Sse2(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                   const View2D<double>& result, int maxDX, int maxDY)
{
    if (kern::RunOnRepeatedInput<true, unsigned char>(&SadRowsU8Sse2, window1, window2, result, maxDX, maxDY))
        return;
    kern::ScratchScope scratch;
    Sad8Bit(kern::UnitColumnPlane(window1, scratch), kern::UnitColumnPlane(window2, scratch), result, maxDX, maxDY);
}

void SadRowsU16Ssse3(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                     const View2D<double>& result, int maxDX, int maxDY)
{
    if (!kern::RunOnRepeatedInput<true, unsigned short>(&SadRowsU16Ssse3, window1, window2, result, maxDX, maxDY))
        SadOn16BitSamples<unsigned short>(window1, window2, result, maxDX, maxDY);
}

void SadRowsI32Ssse3(const View2D<const int>& window1, const View2D<const int>& window2, const View2D<double>& result,
                     int maxDX, int maxDY)
{
    if (!kern::RunOnRepeatedInput<true, int>(&SadRowsI32Ssse3, window1, window2, result, maxDX, maxDY))
        SadOn16BitSamples<int>(window1, window2, result, maxDX, maxDY);
}
