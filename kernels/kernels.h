// The correlation kernels: every variant fills a correlation matrix through
// the same signature and never touches a Python object.
//
// Contract, shared by every variant: for 0 <= dy <= maxDY and 0 <= dx <= maxDX,
// result[dy][dx] = sum over window rows y and columns x of
// term(window1[y][x], window2[dy + y][dx + x]), term = |a - b| (SAD) or
// (a - b)^2 (SSD). window2 has at least w1Height + maxDY rows and
// w1Width + maxDX columns; result has maxDY + 1 rows and maxDX + 1 columns and
// arrives uninitialised. Every cell is written; nothing else is.
// The scores equal the reference kernel's bit for bit. A kernel that finds no
// scratch memory throws std::bad_alloc and has written nothing it promises.
//
// Every caller goes through correlation3<sad, TYPE> (registry.h), which runs
// the registry's variant for the call. Where each variant lives (registry.cpp
// lists them, with the calls each applies to):
//   reference.h        ReferenceCorrelation, the readable truth
//   sad_rows.cpp       integer SAD one displacement at a time, 16-byte steps
//   sad_tiles.cpp      integer SAD in tiles of displacements, AVX2
//   sad_small_u8.cpp   uint8 SAD of 8- and 16-wide windows by mpsadbw, SSE4.1
//                      and AVX2 (one text, sad_small_u8_body.h)
//   float64_lanes.h    float64 SSD and SAD, one cell per lane      (per ISA)
//   int16_cross.h      integer SSD by cross sums of int16 values  (per ISA)
//   range_scan.h       the 0..65535 check of int32 SAD input       (per ISA)
//   ssd_minimal_u8.cpp uint8 SSD by minimal filtering, AVX2
//   ssd_minimal_u16.cpp uint16 SSD of values up to 8191 the same way, sums
//                      widened into int64; both over minimal_planes.h
//   small_search.cpp   uint8 and uint16 SAD and SSD over few cells, straight
//                      from the views, AVX2
// The files marked per ISA are written once against the vector types of
// vector_sse2.h and vector_avx2.h; isa_body.h compiles them, with their
// entry points, inside one target region and namespace per instruction set,
// once for isa_sse2.cpp and once for isa_avx2.cpp. view.h holds the views
// every kernel reads and writes through, scratch.h what they share besides
// (planes, scratch memory, the row copier), target.h the one spelling of a
// target region.
#ifndef KERNELS_H
#define KERNELS_H

#include "view.h"

template <typename TYPE>
using CorrelationKernel = void (*)(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2,
                                   const View2D<double>& result, int maxDX, int maxDY);

// Whether a kernel variant serves a call of these arguments (registry.h).
template <typename TYPE>
using CorrelationApplies = bool (*)(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2,
                                    int maxDX, int maxDY);

// True when some element lies outside 0..65535 (some bit of 0xFFFF0000 set).
using RangeScan = bool (*)(const View2D<const int>& array);
using RangeScanApplies = bool (*)(const View2D<const int>& array);

// The resampler's rows (piv/resample.h): rows [rowStart, rowStop) of the
// job's output, `values` holding out_cols + 8 floats of scratch. Every
// variant writes the reference's bits.
namespace piv {
struct SampleJob;
}
using ResampleRows = void (*)(const piv::SampleJob& job, std::ptrdiff_t rowStart, std::ptrdiff_t rowStop,
                              float* values);
using ResampleApplies = bool (*)(const piv::SampleJob& job);

// Folds of a 16-byte vector at i, used by the integer SAD kernels.
long long ExtractLongLongPairSum(void* i);  // lane 0 + lane 1, as signed 64-bit
int SumOver32BitInts(void* i);              // four 32-bit lanes added with wrap-around
int OrOver32BitInts(void* i);               // four 32-bit lanes ORed

// The size limit of the integer SAD kernels on 16-bit samples:
// maxDX * maxDY, formed in 64 bits, at most 32767.
inline bool SadSizeLimitExceeded(int maxDX, int maxDY)
{
    return (long long)maxDX * (long long)maxDY > 32767;
}

#endif
