// The interpolation weights of the resampler, written once for one float
// (the reference path) and for eight lanes (the AVX2 path), so that both
// round the same way: the same operations on the same operands in the same
// order, with no fused multiply-add (the build passes -ffp-contract=off).
//
// Each takes f, the position's distance past its cell (0 <= f < 1), and
// fills the weights of the taps around the cell, the first tap farthest to
// the left (above).
//
// No include guard: this is text for one lane type. The including file
// defines, in the namespace it includes this in,
//   Lanes                 float or the vector type, with + - * / and
//                         construction from one float (every lane that value)
//   where_zero(f, a, b)    per lane, a where f == 0, otherwise b
// resample.cpp includes it at namespace scope for float; resample_avx2.cpp
// inside its target region (target.h) for its vector type, so neither copy
// of an inline function here stands in for the other.

// The cubic B-spline's weights of the coefficients at cell - 1 .. cell + 2.
// w2 is what the others leave of 1, so that a constant comes back as itself.
inline void bspline3_weights(Lanes f, Lanes w[4])
{
    const Lanes u = Lanes(1.0f) - f;
    const Lanes f2 = f * f;
    const Lanes f3 = f2 * f;
    w[0] = ((u * u) * u) * Lanes(1.0f / 6.0f);
    w[3] = f3 * Lanes(1.0f / 6.0f);
    w[1] = (Lanes(0.5f) * f3 - f2) + Lanes(2.0f / 3.0f);
    w[2] = Lanes(1.0f) - ((w[0] + w[1]) + w[3]);
}

// The quintic B-spline's weights of the coefficients at cell - 2 .. cell + 3;
// w3 is what the others leave of 1.
inline void bspline5_weights(Lanes f, Lanes w[6])
{
    const Lanes scale = Lanes(1.0f / 120.0f);
    const Lanes u = Lanes(1.0f) - f;
    const Lanes f2 = f * f, u2 = u * u;
    w[0] = ((u2 * u2) * u) * scale;
    w[5] = ((f2 * f2) * f) * scale;
    w[1] = (Lanes(26.0f) +
            f * (Lanes(-50.0f) + f * (Lanes(20.0f) + f * (Lanes(20.0f) + f * (Lanes(-20.0f) + Lanes(5.0f) * f))))) *
           scale;
    w[2] = (Lanes(66.0f) + f2 * (Lanes(-60.0f) + f2 * (Lanes(30.0f) - Lanes(10.0f) * f))) * scale;
    w[4] = (Lanes(1.0f) +
            f * (Lanes(5.0f) + f * (Lanes(10.0f) + f * (Lanes(10.0f) + f * (Lanes(5.0f) - Lanes(5.0f) * f))))) *
           scale;
    w[3] = Lanes(1.0f) - ((((w[0] + w[1]) + w[2]) + w[4]) + w[5]);
}

// Cubic convolution with a = -0.75: the weights of the pixels at
// cell - 1 .. cell + 2. At f = 0 they are exactly 0, 1, 0, 0.
inline void cubic_weights(Lanes f, Lanes w[4])
{
    constexpr float a = -0.75f;
    const Lanes one = Lanes(1.0f), g = f + one, h = one - f;
    w[0] = ((Lanes(a) * g - Lanes(5.0f * a)) * g + Lanes(8.0f * a)) * g - Lanes(4.0f * a);
    w[1] = (((Lanes(a + 2.0f) * f - Lanes(a + 3.0f)) * f) * f) + one;
    w[2] = (((Lanes(a + 2.0f) * h - Lanes(a + 3.0f)) * h) * h) + one;
    w[3] = one - ((w[0] + w[1]) + w[2]);
}

// Lanczos-4: the weights of the pixels at cell - 3 .. cell + 4, sinc(d)
// sinc(d / 4) at the distances d = f + 3 - i, scaled to sum 1. sin(pi d) is
// +-sin(pi f) for every tap and cancels in the scaling, and so does a factor
// f^2, which leaves +-sin(pi d / 4) (f / d)^2: no overflow as f goes to 0, and
// one sine and cosine of t = pi f / 4 (series, t < pi / 4, within 3e-8)
// turned by multiples of pi / 4. At f = 0 the weights are exactly 0 but for
// tap 3, which is 1: chosen per lane after the rest, whose 0 / 0 they
// replace (a branch for lanes all at 0 cost the vector path 3.5%).
constexpr float kQuarterPi = 0.785398163397448f, kS45 = 0.707106781186548f;
// cos and sin of k pi / 4 for k = 3 - i, and the sign (-1)^k of sin(pi d) / sin(pi f).
constexpr float kTurnCos[8] = {-kS45, 0.0f, kS45, 1.0f, kS45, 0.0f, -kS45, -1.0f};
constexpr float kTurnSin[8] = {kS45, 1.0f, kS45, 0.0f, -kS45, -1.0f, -kS45, 0.0f};
constexpr float kTurnSign[8] = {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};

inline void lanczos4_weights(Lanes f, Lanes w[8])
{
    const Lanes t = f * Lanes(kQuarterPi), t2 = t * t;
    const Lanes s = t * (Lanes(1.0f) + t2 * (Lanes(-1.0f / 6) + t2 * (Lanes(1.0f / 120) +
                                             t2 * (Lanes(-1.0f / 5040) + t2 * Lanes(1.0f / 362880)))));
    const Lanes c = Lanes(1.0f) + t2 * (Lanes(-1.0f / 2) + t2 * (Lanes(1.0f / 24) +
                                        t2 * (Lanes(-1.0f / 720) + t2 * Lanes(1.0f / 40320))));
    Lanes v[8];
    Lanes sum = Lanes(0.0f);
    for (int i = 0; i < 8; ++i) {
        const Lanes ratio = f / (f + Lanes(static_cast<float>(3 - i)));
        v[i] = (Lanes(kTurnSign[i]) * (s * Lanes(kTurnCos[i]) + c * Lanes(kTurnSin[i]))) * (ratio * ratio);
        sum = sum + v[i];
    }
    const Lanes scale = Lanes(1.0f) / sum;
    for (int i = 0; i < 8; ++i)
        w[i] = where_zero(f, Lanes(i == 3 ? 1.0f : 0.0f), v[i] * scale);
}
