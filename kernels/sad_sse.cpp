// Interim: the reference serves until the vectorised kernels land.
#include "reference.h"

// Explicit specialisations that hand each call on unchanged to the scalar reference, with the
// first template argument true selecting SAD. No state is kept between calls, and nothing here
// uses vector instructions despite the SSE names.
template <>
void correlation3<true, unsigned char>(ZPythonArray2D<unsigned char>& window1,
                                       ZPythonArray2D<unsigned char>& window2, ZPythonArray2D<double>& result,
                                       int maxDX, int maxDY)
{
    ReferenceCorrelation<true, unsigned char>(window1, window2, result, maxDX, maxDY);
}

template <>
void correlation3<true, unsigned short>(ZPythonArray2D<unsigned short>& window1,
                                        ZPythonArray2D<unsigned short>& window2, ZPythonArray2D<double>& result,
                                        int maxDX, int maxDY)
{
    ReferenceCorrelation<true, unsigned short>(window1, window2, result, maxDX, maxDY);
}

template <>
void correlation3<true, int>(ZPythonArray2D<int>& window1, ZPythonArray2D<int>& window2,
                             ZPythonArray2D<double>& result, int maxDX, int maxDY)
{
    // The samples go on as int, without the narrowing to 16 bits that SadTilesI32Avx2 does, and no
    // range scan runs first.
    ReferenceCorrelation<true, int>(window1, window2, result, maxDX, maxDY);
}

bool ScanOutside16BitsSse2(ZPythonArray2D<int>& array) { return ScanOutside16BitsReference(array); }
