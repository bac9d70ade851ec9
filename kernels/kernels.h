// The correlation kernels: every variant fills a correlation matrix through
// the same signature and never touches a Python object.
//
// Contract, shared by every variant: for 0 <= dy <= maxDY and 0 <= dx <= maxDX,
// result[dy][dx] = sum over window rows y and columns x of
// term(window1[y][x], window2[dy + y][dx + x]), term = |a - b| (SAD) or
// (a - b)^2 (SSD). window2 has at least w1Height + maxDY rows and
// w1Width + maxDX columns; result has maxDY + 1 rows and maxDX + 1 columns and
// arrives uninitialised. Every cell is written; nothing else is.
// The scores equal the reference kernel's bit for bit.
#ifndef KERNELS_H
#define KERNELS_H

#include "zPythonArray.h"

template <typename TYPE>
using CorrelationKernel = void (*)(ZPythonArray2D<TYPE>& window1, ZPythonArray2D<TYPE>& window2,
                                   ZPythonArray2D<double>& result, int maxDX, int maxDY);

// True when some element lies outside 0..65535 (some bit of 0xFFFF0000 set).
using RangeScan = bool (*)(ZPythonArray2D<int>& array);

// The generic kernel: SSD on every element type and SAD on float64.
template <bool sad, typename TYPE>
void correlation3(ZPythonArray2D<TYPE>& window1, ZPythonArray2D<TYPE>& window2, ZPythonArray2D<double>& result,
                  int maxDX, int maxDY);

// SAD on integer input: SSE2 (8-bit) and SSSE3 (16-bit, 32-bit) kernels.
template <>
void correlation3<true, unsigned char>(ZPythonArray2D<unsigned char>& window1,
                                       ZPythonArray2D<unsigned char>& window2, ZPythonArray2D<double>& result,
                                       int maxDX, int maxDY);
template <>
void correlation3<true, unsigned short>(ZPythonArray2D<unsigned short>& window1,
                                        ZPythonArray2D<unsigned short>& window2, ZPythonArray2D<double>& result,
                                        int maxDX, int maxDY);
template <>
void correlation3<true, int>(ZPythonArray2D<int>& window1, ZPythonArray2D<int>& window2,
                             ZPythonArray2D<double>& result, int maxDX, int maxDY);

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

// Variants beyond the baseline, one family per file:
//   sad_sse.cpp   the baseline integer SAD kernels above and ScanOutside16BitsSse2
//   sad_avx2.cpp  their AVX2 twins
//   ssd_sse2.cpp  SSD on every type and SAD on float64, SSE2
//   ssd_avx2.cpp  their AVX2 twins
// dispatch.cpp lists them and chooses one per combination at import.
#define DECLARE_KERNEL(name, TYPE)                                                                     \
    void name(ZPythonArray2D<TYPE>& window1, ZPythonArray2D<TYPE>& window2, ZPythonArray2D<double>& result, \
              int maxDX, int maxDY)

DECLARE_KERNEL(SadU8Avx2, unsigned char);
DECLARE_KERNEL(SadU16Avx2, unsigned short);
DECLARE_KERNEL(SadI32Avx2, int);

DECLARE_KERNEL(SsdU8Sse2, unsigned char);
DECLARE_KERNEL(SsdU16Sse2, unsigned short);
DECLARE_KERNEL(SsdI32Sse2, int);
DECLARE_KERNEL(SsdF64Sse2, double);
DECLARE_KERNEL(SadF64Sse2, double);

DECLARE_KERNEL(SsdU8Avx2, unsigned char);
DECLARE_KERNEL(SsdU16Avx2, unsigned short);
DECLARE_KERNEL(SsdI32Avx2, int);
DECLARE_KERNEL(SsdF64Avx2, double);
DECLARE_KERNEL(SadF64Avx2, double);

#undef DECLARE_KERNEL

bool ScanOutside16BitsReference(ZPythonArray2D<int>& array);
bool ScanOutside16BitsSse2(ZPythonArray2D<int>& array);
bool ScanOutside16BitsAvx2(ZPythonArray2D<int>& array);

#endif
