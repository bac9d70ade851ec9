// Which kernels score a batch: the one decision that the patchscan glue and
// the PIV engine both follow, so that their scores agree bit for bit.
//
// The integer SAD kernels keep 16-bit sums: uint16 and int32 SAD with more than
// 2^15 displacements (SadSizeLimitExceeded), and int32 SAD with some value
// outside 0..65535, take the float64 kernels instead, on float64 copies of the
// frames. Every term |a - b| and every sum below 2^53 is exact there, so the
// scores are the exact ones. Everything else runs the element type's own
// kernels (correlation3<sad, TYPE>).
#ifndef BATCH_CHOICE_H
#define BATCH_CHOICE_H

#include "kernels.h"
#include "registry.h"

#include <type_traits>

enum class BatchPath { Native, Float64 };

// `outside16()` (asked for int32 SAD only, after the size test) tells whether
// some value of either frame lies outside 0..65535.
template <bool sad, typename TYPE, typename Outside16>
BatchPath ChooseBatchPath(int maxDX, int maxDY, Outside16&& outside16)
{
    constexpr bool narrow = std::is_same<TYPE, unsigned short>::value || std::is_same<TYPE, int>::value;
    if (sad && narrow) {
        if (SadSizeLimitExceeded(maxDX, maxDY))
            return BatchPath::Float64;
        if (std::is_same<TYPE, int>::value && outside16())
            return BatchPath::Float64;
    }
    return BatchPath::Native;
}

template <bool sad, typename TYPE>
BatchPath ChooseBatchPath(int maxDX, int maxDY)
{
    static_assert(!std::is_same<TYPE, int>::value, "int32 SAD needs the range test");
    return ChooseBatchPath<sad, TYPE>(maxDX, maxDY, [] { return false; });
}

// The kernel of a batch on the native path.
template <bool sad, typename TYPE>
CorrelationKernel<TYPE> BatchKernel()
{
    return &correlation3<sad, TYPE>;
}

#endif
