// Internal to the resampler: the pieces its baseline and AVX2 paths share.
#ifndef PIV_RESAMPLE_AVX2_H
#define PIV_RESAMPLE_AVX2_H

#include "resample.h"

namespace piv {

// Weights of the pixels at cell - 1 .. cell + 2 for a position cell + f, 0 <= f < 1:
// cubic convolution with a = -0.75. At f = 0 they are exactly 0, 1, 0, 0.
inline void cubic_weights(float f, float w[4])
{
    constexpr float a = -0.75f;
    const float g = f + 1.0f, h = 1.0f - f;
    w[0] = ((a * g - 5.0f * a) * g + 8.0f * a) * g - 4.0f * a;
    w[1] = (((a + 2.0f) * f - (a + 3.0f)) * f) * f + 1.0f;
    w[2] = (((a + 2.0f) * h - (a + 3.0f)) * h) * h + 1.0f;
    w[3] = 1.0f - ((w[0] + w[1]) + w[2]);
}

// Weights of the pixels at cell - 3 .. cell + 4 for a position cell + f,
// 0 <= f < 1: Lanczos-4, sinc(d) sinc(d / 4) at the distances d = f + 3 - i,
// scaled to sum 1. sin(pi d) is +-sin(pi f) for every tap and cancels in the
// scaling, which leaves +-sin(pi d / 4) / d^2: one sine and cosine of
// t = pi f / 4 (series, t < pi / 4, below 2e-9) turned by multiples of pi / 4.
inline void lanczos4_weights(float f, float w[8])
{
    if (f == 0.0f) {
        for (int i = 0; i < 8; ++i)
            w[i] = i == 3 ? 1.0f : 0.0f;
        return;
    }
    constexpr double quarter_pi = 0.78539816339744830962, s45 = 0.70710678118654752440;
    // cos and sin of k pi / 4 for k = 3 - i, and the sign (-1)^k of sin(pi d) / sin(pi f).
    constexpr double turn_cos[8] = {-s45, 0.0, s45, 1.0, s45, 0.0, -s45, -1.0};
    constexpr double turn_sin[8] = {s45, 1.0, s45, 0.0, -s45, -1.0, -s45, 0.0};
    constexpr double sign[8] = {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0};
    const double x = f;
    const double t = x * quarter_pi, t2 = t * t;
    const double s = t * (1.0 + t2 * (-1.0 / 6 + t2 * (1.0 / 120 + t2 * (-1.0 / 5040 + t2 * (1.0 / 362880)))));
    const double c = 1.0 + t2 * (-1.0 / 2 + t2 * (1.0 / 24 + t2 * (-1.0 / 720 + t2 * (1.0 / 40320 + t2 * (-1.0 / 3628800)))));
    double v[8], sum = 0.0;
    for (int i = 0; i < 8; ++i) {
        const double d = x + (3 - i);
        v[i] = sign[i] * (s * turn_cos[i] + c * turn_sin[i]) / (d * d);
        sum = sum + v[i];
    }
    const double scale = 1.0 / sum;
    for (int i = 0; i < 8; ++i)
        w[i] = static_cast<float>(v[i] * scale);
}

// values[c] for columns [c0, c1) of out row r, one pixel at a time (any position).
void sample_span(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float* values);
// values[0 .. out_cols) converted into out row r.
void store_row(const SampleJob& job, std::ptrdiff_t r, const float* values);
// Rows [row_start, row_stop); values holds out_cols + 8 floats. Only where have_avx2().
void sample_rows_avx2(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values);

}  // namespace piv

#endif
