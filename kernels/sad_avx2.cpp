// Interim: the reference serves until the vectorised kernels land.
#include "reference.h"

void SadU8Avx2(ZPythonArray2D<unsigned char>& w1, ZPythonArray2D<unsigned char>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<true>(w1, w2, r, mx, my); }
void SadU16Avx2(ZPythonArray2D<unsigned short>& w1, ZPythonArray2D<unsigned short>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<true>(w1, w2, r, mx, my); }
void SadI32Avx2(ZPythonArray2D<int>& w1, ZPythonArray2D<int>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<true>(w1, w2, r, mx, my); }
bool ScanOutside16BitsAvx2(ZPythonArray2D<int>& array) { return ScanOutside16BitsReference(array); }
