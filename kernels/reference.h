// The reference kernel: the readable truth that every faster variant is
// pinned to. One running float64 sum per cell, window row-major, each term
// rounded before it is added, no fused multiply-add (the build passes
// -ffp-contract=off), every element reached through the views' checked access.
#ifndef REFERENCE_H
#define REFERENCE_H

#include "kernels.h"

#include <cmath>

template <typename TYPE> TYPE absFunc(TYPE a);

// Sign bit cleared: -0.0 gives +0.0, a NaN stays a NaN.
template <> inline double absFunc<double>(double a) { return std::fabs(a); }

// Two's complement: the most negative value comes back unchanged.
template <> inline int absFunc<int>(int a)
{
    unsigned magnitude = a < 0 ? 0u - unsigned(a) : unsigned(a);
    return int(magnitude);
}

// Integer SAD never goes through absFunc on bytes; reaching it is a fault.
template <> inline unsigned char absFunc<unsigned char>(unsigned char a)
{
    ZAssert(false);
    return a;
}

// One element pair's term. Integer differences are formed exactly in 64 bits
// (at most 2^32 - 1 in magnitude, exact in float64); the square is rounded
// to float64 like any product.
template <bool sad, typename TYPE> inline double CorrelationTerm(TYPE a, TYPE b)
{
    long long difference = (long long)a - (long long)b;
    if (sad)
        return double(difference < 0 ? -difference : difference);
    double diff = double(difference);
    return diff * diff;
}

template <> inline double CorrelationTerm<true, double>(double a, double b) { return absFunc<double>(a - b); }

template <> inline double CorrelationTerm<false, double>(double a, double b)
{
    double diff = a - b;
    return diff * diff;
}

// term + sum with the term as the first operand: when both are NaN the
// result carries the term's payload, and every variant keeps the payload this
// gives. The compiler treats addition as commutative, so only asm pins the
// order.
inline double AddTermFirst(double term, double sum)
{
    asm("addsd %1, %0" : "+x"(term) : "x"(sum));
    return term;
}

template <bool sad, typename TYPE>
void ReferenceCorrelation(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2,
                          const View2D<double>& result, int maxDX, int maxDY)
{
    int w1Width = window1.Columns();
    int w1Height = window1.Rows();
    for (int dy = 0; dy <= maxDY; dy++) {
        for (int dx = 0; dx <= maxDX; dx++) {
            double sum = 0.0;
            for (int y = 0; y < w1Height; y++) {
                View1D<const TYPE> windowRow = window1[y];
                View1D<const TYPE> regionRow = window2[dy + y];
                for (int x = 0; x < w1Width; x++)
                    sum = AddTermFirst(CorrelationTerm<sad, TYPE>(windowRow[x], regionRow[dx + x]), sum);
            }
            result[dy][dx] = sum;
        }
    }
}

#endif
