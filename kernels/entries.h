// Every kernel entry point, by instruction set, and the calls that those
// serving only some calls apply to; registry.cpp lists them. Each has the
// correlation contract of kernels.h (or, for the scans, of RangeScan) for the
// calls it applies to.
#ifndef ENTRIES_H
#define ENTRIES_H

#include "kernels.h"

#define DECLARE_KERNEL(name, TYPE)                                                                                \
    void name(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2, const View2D<double>& result, \
              int maxDX, int maxDY)

// sad_rows.cpp: one displacement at a time, 16-byte steps.
DECLARE_KERNEL(SadRowsU8Sse2, unsigned char);
DECLARE_KERNEL(SadRowsU16Ssse3, unsigned short);
DECLARE_KERNEL(SadRowsI32Ssse3, int);

// sad_tiles.cpp: tiles of displacements, each 32-byte load serving several.
DECLARE_KERNEL(SadTilesU8Avx2, unsigned char);
DECLARE_KERNEL(SadTilesU16Avx2, unsigned short);
DECLARE_KERNEL(SadTilesI32Avx2, int);

#define DECLARE_APPLIES(name, TYPE) \
    bool name(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2, int maxDX, int maxDY)

// sad_small_u8.cpp: windows 8 or 16 wide by mpsadbw.
DECLARE_KERNEL(SadSmallU8Avx2, unsigned char);
DECLARE_KERNEL(SadSmallU8Sse41, unsigned char);
DECLARE_APPLIES(SadSmallU8Applies, unsigned char);

// float64_lanes.h, compiled per instruction set: one cell per lane.
DECLARE_KERNEL(SadLanesF64Sse2, double);
DECLARE_KERNEL(SsdLanesF64Sse2, double);
DECLARE_KERNEL(SadLanesF64Avx2, double);
DECLARE_KERNEL(SsdLanesF64Avx2, double);

// int16_cross.h, compiled per instruction set: cross sums of int16 values.
DECLARE_KERNEL(SsdCrossU8Sse2, unsigned char);
DECLARE_KERNEL(SsdCrossU16Sse2, unsigned short);
DECLARE_KERNEL(SsdCrossI32Sse2, int);
DECLARE_KERNEL(SsdCrossU8Avx2, unsigned char);
DECLARE_KERNEL(SsdCrossU16Avx2, unsigned short);
DECLARE_KERNEL(SsdCrossI32Avx2, int);
// The same on uint16, where the values span more than int16: the window
// split into high and low bytes, two cross sums (ssd_paths.h).
DECLARE_KERNEL(SsdSplitU16Sse2, unsigned short);
DECLARE_KERNEL(SsdSplitU16Avx2, unsigned short);

// ssd_minimal_u8.cpp: minimal filtering where it pays; SsdNestedU8Avx2 also
// nests it once where that pays.
DECLARE_KERNEL(SsdMinimalU8Avx2, unsigned char);
DECLARE_KERNEL(SsdNestedU8Avx2, unsigned char);
DECLARE_APPLIES(SsdMinimalU8Applies, unsigned char);
// ssd_minimal_u16.cpp: the same for uint16 values up to 8191, sums in int64.
DECLARE_KERNEL(SsdMinimalU16Avx2, unsigned short);
DECLARE_APPLIES(SsdMinimalU16Applies, unsigned short);
// The same for any 16-bit values, through three correlations of bytes.
DECLARE_KERNEL(SsdMinimalBytesU16Avx2, unsigned short);
DECLARE_APPLIES(SsdMinimalBytesU16Applies, unsigned short);

// small_search.cpp: few cells, each straight from the views.
DECLARE_KERNEL(SsdSmallSearchU8Avx2, unsigned char);
DECLARE_KERNEL(SadSmallSearchU8Avx2, unsigned char);
DECLARE_KERNEL(SsdSmallSearchU16Avx2, unsigned short);
DECLARE_KERNEL(SadSmallSearchU16Avx2, unsigned short);
DECLARE_APPLIES(SsdSmallSearchU8Avx2Applies, unsigned char);
DECLARE_APPLIES(SadSmallSearchU8Avx2Applies, unsigned char);
DECLARE_APPLIES(SsdSmallSearchU16Avx2Applies, unsigned short);
DECLARE_APPLIES(SadSmallSearchU16Avx2Applies, unsigned short);
// uint16 SSD over few cells where no difference leaves int16.
DECLARE_KERNEL(SsdNarrowSearchU16Avx2, unsigned short);
DECLARE_APPLIES(SsdNarrowSearchU16Avx2Applies, unsigned short);
// The same for values spanning at most 4095, scanned once.
DECLARE_KERNEL(SsdNarrow12SearchU16Avx2, unsigned short);
DECLARE_APPLIES(SsdNarrow12SearchU16Avx2Applies, unsigned short);

DECLARE_APPLIES(SsdSplitU16AppliesSse2, unsigned short);
DECLARE_APPLIES(SsdSplitU16AppliesAvx2, unsigned short);

#undef DECLARE_APPLIES
#undef DECLARE_KERNEL

// range_scan.h, compiled per instruction set, and the element-wise scan.
bool ScanOutside16BitsReference(const View2D<const int>& array);
bool ScanOutside16BitsSse2(const View2D<const int>& array);
bool ScanOutside16BitsAvx2(const View2D<const int>& array);
bool ScanRowsApplies(const View2D<const int>& array);  // of the vector scans: adjacent columns

// piv/resample.cpp: the per-pixel path; piv/resample_avx2.cpp: eight pixels
// at a time, for the jobs whose cells and rows its loads can address.
namespace piv {
void sample_rows_reference(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values);
void sample_rows_avx2(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values);
bool sample_rows_avx2_applies(const SampleJob& job);
}  // namespace piv

#endif
