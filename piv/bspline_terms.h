// The cubic B-spline's per-sample terms, shared by the baseline and the vector
// paths so that both round the same way: weights, mirrored indices and the
// conversions of a sampled value to the output type.
#ifndef PIV_BSPLINE_TERMS_H
#define PIV_BSPLINE_TERMS_H

#include <cmath>
#include <cstddef>

namespace piv {

constexpr float kSixth = 1.0f / 6.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;

// Weights of the coefficients at cell - 1 .. cell + 2 for a position cell + f.
// w2 is what the others leave of 1, so that a constant comes back as itself.
inline void bspline_weights(float f, float w[4])
{
    const float u = 1.0f - f;
    const float f2 = f * f;
    const float f3 = f2 * f;
    w[0] = ((u * u) * u) * kSixth;
    w[3] = f3 * kSixth;
    w[1] = (0.5f * f3 - f2) + kTwoThirds;
    w[2] = 1.0f - ((w[0] + w[1]) + w[3]);
}

// Weights of the coefficients at cell - 2 .. cell + 3 for a position cell + f
// (the quintic B-spline); w3 is what the others leave of 1.
inline void bspline5_weights(float f, float w[6])
{
    const float scale = 1.0f / 120.0f;
    const float u = 1.0f - f;
    const float f2 = f * f, u2 = u * u;
    w[0] = ((u2 * u2) * u) * scale;
    w[5] = ((f2 * f2) * f) * scale;
    w[1] = (26.0f + f * (-50.0f + f * (20.0f + f * (20.0f + f * (-20.0f + 5.0f * f))))) * scale;
    w[2] = (66.0f + f2 * (-60.0f + f2 * (30.0f - 10.0f * f))) * scale;
    w[4] = (1.0f + f * (5.0f + f * (10.0f + f * (10.0f + f * (5.0f - 5.0f * f))))) * scale;
    w[3] = 1.0f - ((((w[0] + w[1]) + w[2]) + w[4]) + w[5]);
}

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
