// Interim: the reference serves until the vectorised kernels land.
#include "reference.h"

void SsdU8Avx2(ZPythonArray2D<unsigned char>& w1, ZPythonArray2D<unsigned char>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<false>(w1, w2, r, mx, my); }
void SsdU16Avx2(ZPythonArray2D<unsigned short>& w1, ZPythonArray2D<unsigned short>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<false>(w1, w2, r, mx, my); }
void SsdI32Avx2(ZPythonArray2D<int>& w1, ZPythonArray2D<int>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<false>(w1, w2, r, mx, my); }
void SsdF64Avx2(ZPythonArray2D<double>& w1, ZPythonArray2D<double>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<false>(w1, w2, r, mx, my); }
void SadF64Avx2(ZPythonArray2D<double>& w1, ZPythonArray2D<double>& w2, ZPythonArray2D<double>& r, int mx, int my) { ReferenceCorrelation<true>(w1, w2, r, mx, my); }
