// The resampler's per-sample terms besides the weights (resample_weights.h),
// shared by the reference and the vector paths so that both round the same
// way: mirrored indices and the conversions of a sampled value to the output
// type.
#ifndef PIV_RESAMPLE_TERMS_H
#define PIV_RESAMPLE_TERMS_H

#include <cmath>
#include <cstddef>

namespace piv {

// Index i of a signal of n samples mirrored about its first and last sample
// (... 2 1 | 0 1 2 ... n-1 | n-2 ...), for any i.
inline std::ptrdiff_t mirror_index(std::ptrdiff_t i, std::ptrdiff_t n)
{
    if (n == 1)
        return 0;
    const std::ptrdiff_t period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

// Written so that NaN goes to the lower bound, as the vector max does.
inline float clamp_low_high(float v, float low, float high)
{
    v = v > low ? v : low;
    return v < high ? v : high;
}

inline unsigned char to_u8(float v)
{
    return static_cast<unsigned char>(std::nearbyint(clamp_low_high(v, 0.0f, 255.0f)));
}

inline unsigned short to_u16(float v)
{
    return static_cast<unsigned short>(std::nearbyint(clamp_low_high(v, 0.0f, 65535.0f)));
}

}  // namespace piv

#endif
