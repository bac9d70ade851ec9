// The per-ISA kernels, one text for every instruction set: float64 lanes,
// integer SSD cross sums and the range scan. isa_sse2.cpp and isa_avx2.cpp
// each define
//   ISA_TARGET     the target string, e.g. "avx2"
//   ISA_NAMESPACE  the namespace that keeps this copy's inline functions apart
//   ISA_NAME(f)    f with the instruction set's suffix, e.g. fAvx2
//   ISA_VECTORS    the header of the Vec types
// before they include this one. Every function defined in the target
// region (target.h) carries the target; the entry points
// after it are plain calls into that namespace.
#include "entries.h"
#include "ssd_paths.h"
#include "target.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

KERNEL_TARGET_BEGIN(ISA_TARGET)
namespace ISA_NAMESPACE {
using kern::Cells;
using kern::Plane;
using kern::ScratchScope;
using ssd::BlockCount;
using ssd::BlockStart;
using ssd::ScalarCell;

#include ISA_VECTORS
#include "float64_lanes.h"
#include "int16_cross.h"
#include "range_scan.h"

// The Isa of ssd::IntegerSsd and ssd::DoubleCorrelation.
struct Isa {
    static const int kInt16Lanes = Vec::kInt16Lanes;

    template <bool sad>
    static void CellLanes(const Plane<double>& window, const Plane<double>& region, const Cells& cells)
    {
        ISA_NAMESPACE::CellLanes<sad>(window, region, cells);
    }

    template <bool signedLanes>
    static void Int16Cross(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                           int cellRows, int rowsPerFlush, ScratchScope& scratch)
    {
        Int16CrossSums<signedLanes>(window, region, cross, cellRows, rowsPerFlush, scratch);
    }
};

template <bool sad>
void LanesF64(const View2D<const double>& window1, const View2D<const double>& window2, const View2D<double>& result,
              int maxDX, int maxDY)
{
    if (!kern::RunOnRepeatedInput<sad, double>(&LanesF64<sad>, window1, window2, result, maxDX, maxDY))
        ssd::DoubleCorrelation<Isa, sad>(window1, window2, result, maxDX, maxDY);
}

// uint8 spans at most 255 by its type; the wider types are scanned. With
// `split`, 16-bit values spanning more than int16 take the split path
// (ssd_paths.h) instead of float64 where it applies.
template <typename T, bool split = false>
void CrossSsd(const View2D<const T>& window1, const View2D<const T>& window2, const View2D<double>& result, int maxDX,
              int maxDY)
{
    if (kern::RunOnRepeatedInput<false, T>(&CrossSsd<T, split>, window1, window2, result, maxDX, maxDY))
        return;
    if (sizeof(T) == 1)
        ssd::IntegerSsd<Isa>(window1, window2, result, maxDX, maxDY, true, 255);
    else
        ssd::IntegerSsd<Isa>(window1, window2, result, maxDX, maxDY, false, 0, split);
}

inline bool ScanOutside16Bits(const View2D<const int>& array) { return ScanRows(array); }

}  // namespace ISA_NAMESPACE
KERNEL_TARGET_END

void ISA_NAME(SadLanesF64)(const View2D<const double>& window1, const View2D<const double>& window2,
                           const View2D<double>& result, int maxDX, int maxDY)
{
    ISA_NAMESPACE::LanesF64<true>(window1, window2, result, maxDX, maxDY);
}

void ISA_NAME(SsdLanesF64)(const View2D<const double>& window1, const View2D<const double>& window2,
                           const View2D<double>& result, int maxDX, int maxDY)
{
    ISA_NAMESPACE::LanesF64<false>(window1, window2, result, maxDX, maxDY);
}

void ISA_NAME(SsdCrossU8)(const View2D<const unsigned char>& window1, const View2D<const unsigned char>& window2,
                          const View2D<double>& result, int maxDX, int maxDY)
{
    ISA_NAMESPACE::CrossSsd(window1, window2, result, maxDX, maxDY);
}

void ISA_NAME(SsdCrossU16)(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                           const View2D<double>& result, int maxDX, int maxDY)
{
    ISA_NAMESPACE::CrossSsd(window1, window2, result, maxDX, maxDY);
}

void ISA_NAME(SsdCrossI32)(const View2D<const int>& window1, const View2D<const int>& window2,
                           const View2D<double>& result, int maxDX, int maxDY)
{
    ISA_NAMESPACE::CrossSsd(window1, window2, result, maxDX, maxDY);
}

void ISA_NAME(SsdSplitU16)(const View2D<const unsigned short>& window1, const View2D<const unsigned short>& window2,
                           const View2D<double>& result, int maxDX, int maxDY)
{
    ISA_NAMESPACE::CrossSsd<unsigned short, true>(window1, window2, result, maxDX, maxDY);
}

// Where the split path serves every value range: see ssd::SplitPathApplies.
bool ISA_NAME(SsdSplitU16Applies)(const View2D<const unsigned short>& window1, const View2D<const unsigned short>&,
              int, int)
{
    return ssd::SplitPathApplies(window1.Rows(), window1.Columns(), 65535, ISA_NAMESPACE::Isa::kInt16Lanes);
}

bool ISA_NAME(ScanOutside16Bits)(const View2D<const int>& array) { return ISA_NAMESPACE::ScanOutside16Bits(array); }
