// The sampling path for AVX2: eight pixels of a row at a time where their whole
// 4x4 footprints lie inside the frame (four 4-float loads per pixel: gathers
// took about twice the time); the others, and a row's last columns, go through
// the baseline's per-pixel code.
// The same float operations in the same order as there, so the same bits.
// Cubic convolution and Lanczos-4 read the frame itself the same way (rows
// loaded whole and converted to float), with their weights made per lane.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "bspline_terms.h"
#include "resample_avx2.h"
#include "target.h"

// Fills output rows for a job: sample_rows_avx2 picks the kernel, then each row is walked in
// blocks of eight columns, where a sample8 function either writes the whole block or declines it
// to sample_span. The samplers share one course: positions, integer cells, the inside test,
// weights, sums down the footprint rows, a transpose, and sums across the taps. A row's floats
// gather in the caller's values buffer, indexed by output column, before store_row_avx2 converts
// them, so calls running at once need a buffer each. One row can mix vector and per-pixel results,
// so a change to the order or grouping of float operations has to be made in both.
KERNEL_TARGET_BEGIN("avx2")

namespace piv {

namespace {

// Cubic B-spline weights for eight fractions f, for the pixels at cell - 1 .. cell + 2. For f =
// 0.5 they are about 0.0208, 0.4792, 0.4792, 0.0208; for f = 0 they are 1/6, 2/3, 1/6, 0.
inline void weights8(__m256 f, __m256 w[4])
{
    const __m256 one = _mm256_set1_ps(1.0f), sixth = _mm256_set1_ps(kSixth);
    const __m256 u = _mm256_sub_ps(one, f);
    const __m256 f2 = _mm256_mul_ps(f, f);
    const __m256 f3 = _mm256_mul_ps(f2, f);
    w[0] = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(u, u), u), sixth);
    w[3] = _mm256_mul_ps(f3, sixth);
    w[1] = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), f3), f2), _mm256_set1_ps(kTwoThirds));
    // Taken as the remainder, so the four weights sum to 1 up to rounding and a constant plane
    // stays constant. It needs the other three first, and the grouping of the additions is part of
    // the bit-for-bit match.
    w[2] = _mm256_sub_ps(one, _mm256_add_ps(_mm256_add_ps(w[0], w[1]), w[3]));
}

inline __m256 c(float value) { return _mm256_set1_ps(value); }
inline __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
inline __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }

// Quintic B-spline weights for the pixels at cell - 2 .. cell + 3, each a polynomial in f over
// 120, nested so that every power comes from one more multiplication. For f = 0 they are 1, 26,
// 66, 26, 1 and 0, each over 120.
inline void weights8_quintic(__m256 f, __m256 w[6])
{
    const __m256 scale = _mm256_set1_ps(1.0f / 120.0f);
    const __m256 u = _mm256_sub_ps(_mm256_set1_ps(1.0f), f);
    const __m256 f2 = _mm256_mul_ps(f, f), u2 = _mm256_mul_ps(u, u);
    w[0] = mul(mul(mul(u2, u2), u), scale);
    w[5] = mul(mul(mul(f2, f2), f), scale);
    w[1] = mul(add(c(26.0f), mul(f, add(c(-50.0f), mul(f, add(c(20.0f), mul(f, add(c(20.0f),
               mul(f, add(c(-20.0f), mul(c(5.0f), f)))))))))), scale);
    // This polynomial has no f or f^3 term, so it nests in f2: 66 - 60 f^2 + 30 f^4 - 10 f^5.
    w[2] = mul(add(c(66.0f), mul(f2, add(c(-60.0f), mul(f2, _mm256_sub_ps(c(30.0f), mul(c(10.0f), f)))))), scale);
    w[4] = mul(add(c(1.0f), mul(f, add(c(5.0f), mul(f, add(c(10.0f), mul(f, add(c(10.0f),
               mul(f, _mm256_sub_ps(c(5.0f), mul(c(5.0f), f)))))))))), scale);
    // The remainder again, so w[3] must come last; for f = 0 it is (120 - 1 - 26 - 66 - 1 - 0) /
    // 120 = 26/120.
    w[3] = _mm256_sub_ps(c(1.0f), add(add(add(add(w[0], w[1]), w[2]), w[4]), w[5]));
}

// Eight values of row r from column c on; false (nothing written) where a
// footprint leaves the frame.
inline bool sample8(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c, float* values)
{
    const __m256 scale = _mm256_set1_ps(job.scale);
    const __m256 col_base = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(job.left + c)),
                                          _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 row_base = _mm256_set1_ps(static_cast<float>(job.top + r));
    // Reads columns c .. c + 7 of the shift row, so the caller must make sure that c + 8 <=
    // out_cols. The loads are unaligned because neither c nor the pitch promises an alignment.
    const __m256 dx = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_cols + r * job.shift_cols_pitch + c));
    const __m256 dy = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_rows + r * job.shift_rows_pitch + c));
    // Floor, not truncation, so that a negative position such as -0.25 belongs to cell -1 with
    // fraction 0.75 rather than to cell 0 with fraction -0.25.
    const __m256 cell_x = _mm256_floor_ps(_mm256_add_ps(col_base, dx));
    const __m256 cell_y = _mm256_floor_ps(_mm256_add_ps(row_base, dy));
    const __m256i one = _mm256_set1_epi32(1);
    // The first tap lies one pixel before the cell. A NaN or a value outside the int range
    // converts to the smallest int, and the subtraction wraps it to a large positive number, which
    // then fails the x_end test below.
    const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_x), one);
    const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_y), one);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    // x0 < cols - 3 is the same as x0 + 4 <= cols: with 10 columns the last accepted x0 is 6,
    // reading columns 6 .. 9. With fewer than 4 columns no x0 passes, and the rows work alike.
    const __m256i x_end = _mm256_set1_epi32(static_cast<int>(job.cols - 3));
    const __m256i y_end = _mm256_set1_epi32(static_cast<int>(job.rows - 3));
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(x_end, x0)),
        _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(y_end, y0)));
    // The mask has one bit per byte, so -1 means that all 32 bits are set and all eight lanes
    // passed. One pixel outside is enough to hand back the whole block.
    if (_mm256_movemask_epi8(inside) != -1)
        return false;
    __m256 wx[4], wy[4];
    // The fraction is (base - cell) + shift rather than position - cell, because the sum of base
    // and shift has already lost low bits. Near column 1000 a float steps by 1/16384, so a shift
    // of 0.3 is rounded in the position but kept in full here.
    weights8(_mm256_add_ps(_mm256_sub_ps(col_base, cell_x), dx), wx);
    weights8(_mm256_add_ps(_mm256_sub_ps(row_base, cell_y), dy), wy);
    // Per pixel, its four coefficient rows (x0 .. x0 + 3 each) combined down the
    // rows with its row weights; pixels q and q + 4 share a register.
    alignas(32) std::int32_t at[8];
    // Index of each pixel's first coefficient, y0 * cols + x0: with 10 columns, y0 = 2 and x0 = 3
    // give 23. The product is 32-bit, which is why sample_rows_avx2 comes here only when rows *
    // cols fits.
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(static_cast<int>(job.cols))), x0));
    const std::ptrdiff_t pitch = job.cols;
    __m256 down[4];
    for (int q = 0; q < 4; ++q) {
        const float* low = job.coefficients + at[q];
        const float* high = job.coefficients + at[q + 4];
        // Repeats the row weight of pixel q over the low four lanes and that of pixel q + 4 over
        // the high four, to match the taps loaded into each half.
        const __m256i spread = _mm256_setr_epi32(q, q, q, q, q + 4, q + 4, q + 4, q + 4);
        __m256 sum = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const __m256 taps = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low + k * pitch)),
                                                     _mm_loadu_ps(high + k * pitch), 1);
            const __m256 term = _mm256_mul_ps(taps, _mm256_permutevar8x32_ps(wy[k], spread));
            // Starts from the first term instead of adding it to zero, since 0 + -0 gives +0 and
            // would lose the sign of a negative zero.
            sum = k == 0 ? term : _mm256_add_ps(sum, term);
        }
        down[q] = sum;
    }
    // Transposed in each half: column tap j of the eight pixels, in pixel order.
    const __m256 t0 = _mm256_unpacklo_ps(down[0], down[1]), t1 = _mm256_unpacklo_ps(down[2], down[3]);
    const __m256 t2 = _mm256_unpackhi_ps(down[0], down[1]), t3 = _mm256_unpackhi_ps(down[2], down[3]);
    // Within each half, t0 holds tap 0 of the first two pixels and then tap 1 of the same two, and
    // t1 the same for the next two. Joining their low pairs gives tap 0 of four pixels, joining
    // their high pairs gives tap 1.
    const __m256 tap0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 tap1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 tap2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 tap3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    // Added strictly from tap 0 to tap 3; adding in pairs would save time but round differently.
    const __m256 value = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(tap0, wx[0]), _mm256_mul_ps(tap1, wx[1])), _mm256_mul_ps(tap2, wx[2])),
        _mm256_mul_ps(tap3, wx[3]));
    // values stands for the whole output row, so the block lands at its own column c, not at the
    // start of the buffer.
    _mm256_storeu_ps(values + c, value);
    return true;
}

// The quintic's eight values: each pixel's six coefficient rows loaded as eight
// floats (the last two unused, so the footprint must end two columns short of
// the frame's right edge), combined down the rows, then transposed. The row
// weights are spread from their registers: read back from a stored copy,
// one pass took 1.4 times as long.
inline bool sample8_quintic(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c, float* values)
{
    const __m256 scale = _mm256_set1_ps(job.scale);
    const __m256 col_base = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(job.left + c)),
                                          _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 row_base = _mm256_set1_ps(static_cast<float>(job.top + r));
    const __m256 dx = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_cols + r * job.shift_cols_pitch + c));
    const __m256 dy = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_rows + r * job.shift_rows_pitch + c));
    const __m256 cell_x = _mm256_floor_ps(_mm256_add_ps(col_base, dx));
    const __m256 cell_y = _mm256_floor_ps(_mm256_add_ps(row_base, dy));
    const __m256i two = _mm256_set1_epi32(2);
    // Six taps start two pixels before the cell: position 10.25 uses columns 8 .. 13.
    const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_x), two);
    const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_y), two);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    // With 20 columns the last accepted x0 is 12: the load covers columns 12 .. 19, though the six
    // taps end at 17. Easing this bound to the footprint alone would read into the next row, and
    // past the buffer on the last one.
    const __m256i x_end = _mm256_set1_epi32(static_cast<int>(job.cols - 7));    // x0 + 8 <= cols
    const __m256i y_end = _mm256_set1_epi32(static_cast<int>(job.rows - 5));    // y0 + 6 <= rows
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(x_end, x0)),
        _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(y_end, y0)));
    if (_mm256_movemask_epi8(inside) != -1)
        return false;
    __m256 wx[6], wy[6];
    weights8_quintic(_mm256_add_ps(_mm256_sub_ps(col_base, cell_x), dx), wx);
    weights8_quintic(_mm256_add_ps(_mm256_sub_ps(row_base, cell_y), dy), wy);
    alignas(32) std::int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(static_cast<int>(job.cols))), x0));
    const std::ptrdiff_t pitch = job.cols;
    __m256 down[8];
    for (int p = 0; p < 8; ++p) {
        const float* taps = job.coefficients + at[p];
        // Copies weight lane p to all eight lanes, as a register here holds the taps of a single
        // pixel instead of two.
        const __m256i lane = _mm256_set1_epi32(p);
        __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(taps), _mm256_permutevar8x32_ps(wy[0], lane));
        for (int k = 1; k < 6; ++k)
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(taps + k * pitch),
                                                   _mm256_permutevar8x32_ps(wy[k], lane)));
        down[p] = sum;
    }
    // 8 x 8 transpose (the first six columns): tap j of the eight pixels, in pixel order.
    const __m256 a0 = _mm256_unpacklo_ps(down[0], down[1]), a1 = _mm256_unpackhi_ps(down[0], down[1]);
    const __m256 a2 = _mm256_unpacklo_ps(down[2], down[3]), a3 = _mm256_unpackhi_ps(down[2], down[3]);
    const __m256 a4 = _mm256_unpacklo_ps(down[4], down[5]), a5 = _mm256_unpackhi_ps(down[4], down[5]);
    const __m256 a6 = _mm256_unpacklo_ps(down[6], down[7]), a7 = _mm256_unpackhi_ps(down[6], down[7]);
    // After this step the low half of b0 holds tap 0 of pixels 0 .. 3 and its high half tap 4 of
    // the same pixels, while b4 holds the same for pixels 4 .. 7. The other pairs, b1 with b5, b2
    // with b6 and b3 with b7, follow suit.
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 b1 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 b3 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 b5 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 b7 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the low halves of a pair, giving taps 0 .. 3, and 0x31 the high halves, giving
    // taps 4 and 5. Taps 6 and 7 are the two unused columns and are never assembled.
    const __m256 tap[6] = {
        _mm256_permute2f128_ps(b0, b4, 0x20), _mm256_permute2f128_ps(b1, b5, 0x20),
        _mm256_permute2f128_ps(b2, b6, 0x20), _mm256_permute2f128_ps(b3, b7, 0x20),
        _mm256_permute2f128_ps(b0, b4, 0x31), _mm256_permute2f128_ps(b1, b5, 0x31),
    };
    __m256 value = _mm256_mul_ps(tap[0], wx[0]);
    for (int j = 1; j < 6; ++j)
        value = _mm256_add_ps(value, _mm256_mul_ps(tap[j], wx[j]));
    _mm256_storeu_ps(values + c, value);
    return true;
}

// Clamps eight values to [0, high] and converts them to integers. The clamp must precede the
// conversion, which would turn a float beyond the int range into the smallest int. A NaN becomes
// 0, because max returns its second operand when either is NaN.
inline __m256i rounded_within(const float* values, float high)
{
    const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(values), _mm256_setzero_ps()), _mm256_set1_ps(high));
    return _mm256_cvtps_epi32(v);    // to nearest, ties to even, as nearbyint
}

// Writes one finished row of values to out. Integer outputs are converted here in eights, with a
// per-value tail; float outputs go whole to store_row.
void store_row_avx2(const SampleJob& job, std::ptrdiff_t r, const float* values)
{
    char* out = static_cast<char*>(job.out) + r * job.out_pitch;
    const std::ptrdiff_t n = job.out_cols;
    std::ptrdiff_t c = 0;
    if (job.out_type == Sample::u8) {
        auto* to = reinterpret_cast<std::uint8_t*>(out);
        for (; c + 8 <= n; c += 8) {
            const __m256i v = rounded_within(values + c, 255.0f);
            // Packing the two 128-bit halves keeps the pixels in order; the 256-bit pack works
            // within each half and would interleave them. The values are already clamped, so
            // neither pack changes them.
            const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            // Stores exactly eight bytes, so nothing past column c + 7 is touched; the second copy
            // of words only fills the unused upper half.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + c), _mm_packus_epi16(words, words));
        }
        // The last out_cols mod 8 values: with 21 columns, 0 .. 15 go in vectors and 16 .. 20
        // through to_u8. Both have to round and saturate alike, or a pixel's result would depend
        // on its column.
        for (; c < n; ++c)
            to[c] = to_u8(values[c]);
        return;
    }
    if (job.out_type == Sample::u16) {
        auto* to = reinterpret_cast<std::uint16_t*>(out);
        for (; c + 8 <= n; c += 8) {
            const __m256i v = rounded_within(values + c, 65535.0f);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + c),
                             _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
        }
        for (; c < n; ++c)
            to[c] = to_u16(values[c]);
        return;
    }
    store_row(job, r, values);
}

// ---- Cubic convolution and Lanczos-4 on the frame itself: the baseline's
// float operations in the same order (the weights too), so the same bits.

inline void cubic_weights8(__m256 f, __m256 w[4])
{
    constexpr float a = -0.75f;
    // Distances from the sample to its taps: g to the one before the cell, f to the cell itself, h
    // to the next. The last tap, at 2 - f, gets the remainder instead of its own polynomial.
    const __m256 one = c(1.0f), g = add(f, one), h = _mm256_sub_ps(one, f);
    w[0] = _mm256_sub_ps(mul(add(mul(_mm256_sub_ps(mul(c(a), g), c(5.0f * a)), g), c(8.0f * a)), g), c(4.0f * a));
    w[1] = add(mul(mul(_mm256_sub_ps(mul(c(a + 2.0f), f), c(a + 3.0f)), f), f), one);
    w[2] = add(mul(mul(_mm256_sub_ps(mul(c(a + 2.0f), h), c(a + 3.0f)), h), h), one);
    // For f = 0.5 the weights are -0.09375, 0.59375, 0.59375, -0.09375; for f = 0 they are 0, 1,
    // 0, 0, so a whole-pixel position returns the pixel itself.
    w[3] = _mm256_sub_ps(one, add(add(w[0], w[1]), w[2]));
}

// Lanczos-4 weights for the pixels at cell - 3 .. cell + 4, tap i lying f + 3 - i from the sample.
// Factors common to all eight taps are dropped or added freely, because the division by their sum
// removes them.
inline void lanczos4_weights8(__m256 f, __m256 w[8])
{
    const __m256 t = mul(f, c(kQuarterPi)), t2 = mul(t, t);
    auto step = [&](float constant, __m256 inner) { return add(c(constant), mul(t2, inner)); };
    // Sine and cosine of t as short power series in t2, up to t^9 and t^8. They are written out
    // rather than taken from a math library so that the same float steps can be repeated in the
    // per-pixel code.
    const __m256 s = mul(t, step(1.0f, step(-1.0f / 6, step(1.0f / 120, step(-1.0f / 5040, c(1.0f / 362880))))));
    const __m256 cosine = step(1.0f, step(-1.0f / 2, step(1.0f / 24, step(-1.0f / 720, c(1.0f / 40320)))));
    __m256 v[8];
    __m256 sum = _mm256_setzero_ps();
    for (int i = 0; i < 8; ++i) {
        // Dividing f by the distance, instead of 1, keeps the nearest tap at f / f = 1 however
        // small f gets; the extra f^2 cancels in the scaling. For f = 0.5 the ratios of taps 3 and
        // 4 are 1 and -1, with equal squares.
        const __m256 ratio = _mm256_div_ps(f, add(f, c(static_cast<float>(3 - i))));
        // The sine for each tap by the angle-sum formula, so one sine and one cosine series serve
        // all eight taps.
        const __m256 turned = add(mul(s, c(kTurnCos[i])), mul(cosine, c(kTurnSin[i])));
        v[i] = mul(mul(c(kTurnSign[i]), turned), mul(ratio, ratio));
        sum = add(sum, v[i]);
    }
    const __m256 scale = _mm256_div_ps(c(1.0f), sum);
    // At f = 0 tap 3 computes 0 / 0, and the NaN spreads through sum and scale to every weight.
    // Those lanes are replaced below by the exact weights, 1 for tap 3 and 0 for the others.
    const __m256 whole = _mm256_cmp_ps(f, _mm256_setzero_ps(), _CMP_EQ_OQ);
    for (int i = 0; i < 8; ++i)
        w[i] = _mm256_blendv_ps(mul(v[i], scale), c(i == 3 ? 1.0f : 0.0f), whole);
}

// Four adjacent samples of type T as floats, from an address with no alignment promised. The
// specializations read exactly four samples, so a footprint ending at the last column reads
// nothing beyond it.
template <typename T>
inline __m128 load4(const char* at);
template <>
inline __m128 load4<std::uint8_t>(const char* at)
{
    std::int32_t bytes;
    // memcpy moves the four bytes without an aligned or type-punned read of an int.
    std::memcpy(&bytes, at, 4);
    return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
}
template <>
inline __m128 load4<std::uint16_t>(const char* at)
{
    return _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
}
template <>
inline __m128 load4<float>(const char* at)
{
    return _mm_loadu_ps(reinterpret_cast<const float*>(at));
}
template <>
inline __m128 load4<double>(const char* at)
{
    // Doubles are rounded to float here, before any weighting; the 8-bit and 16-bit integers
    // convert exactly.
    return _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(at)));
}

// Eight samples for the Lanczos rows. This general form joins two load4 calls and serves double;
// the other types have specializations with a single load.
template <typename T>
inline __m256 load8(const char* at)
{
    return _mm256_set_m128(load4<T>(at + 4 * sizeof(T)), load4<T>(at));
}
template <>
inline __m256 load8<std::uint8_t>(const char* at)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
}
template <>
inline __m256 load8<std::uint16_t>(const char* at)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
}
template <>
inline __m256 load8<float>(const char* at)
{
    return _mm256_loadu_ps(reinterpret_cast<const float*>(at));
}

// Eight values of row r from column c on by a kernel of TAPS taps on a frame
// of T with contiguous rows; false (nothing written) where a footprint leaves
// the frame.
template <int TAPS, typename T>
inline bool sample8_frame(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, float* values)
{
    const Plane& frame = job.frame;
    const __m256 scale = _mm256_set1_ps(job.scale);
    const __m256 col_base = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(job.left + c0)),
                                          _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 row_base = _mm256_set1_ps(static_cast<float>(job.top + r));
    const __m256 dx = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_cols + r * job.shift_cols_pitch + c0));
    const __m256 dy = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_rows + r * job.shift_rows_pitch + c0));
    const __m256 cell_x = _mm256_floor_ps(_mm256_add_ps(col_base, dx));
    const __m256 cell_y = _mm256_floor_ps(_mm256_add_ps(row_base, dy));
    // Taps before the cell: 1 for four taps, 3 for eight. Position 10.25 thus uses columns 9 .. 12
    // or 7 .. 14.
    const __m256i back = _mm256_set1_epi32(TAPS / 2 - 1);
    const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_x), back);
    const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_y), back);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    // A load spans exactly TAPS samples here, so the bound needs no spare columns as the quintic's
    // does. A frame smaller than TAPS in either direction passes no block.
    const __m256i x_end = _mm256_set1_epi32(static_cast<int>(frame.cols - TAPS + 1));   // x0 + TAPS <= cols
    const __m256i y_end = _mm256_set1_epi32(static_cast<int>(frame.rows - TAPS + 1));
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(x_end, x0)),
        _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(y_end, y0)));
    if (_mm256_movemask_epi8(inside) != -1)
        return false;
    __m256 wx[TAPS], wy[TAPS];
    const __m256 fx = _mm256_add_ps(_mm256_sub_ps(col_base, cell_x), dx);
    const __m256 fy = _mm256_add_ps(_mm256_sub_ps(row_base, cell_y), dy);
    if constexpr (TAPS == 8) {
        lanczos4_weights8(fx, wx);
        lanczos4_weights8(fy, wy);
    } else {
        cubic_weights8(fx, wx);
        cubic_weights8(fy, wy);
    }
    alignas(32) std::int32_t xs[8], ys[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y0);
    const char* base = static_cast<const char*>(frame.data);
    const std::ptrdiff_t stride = frame.row_stride;
    const char* at[8];
    // Byte addresses are formed in ptrdiff_t, so a large frame does not overflow and a negative
    // row stride walks upwards correctly. Only the cells themselves have to fit 32 bits.
    for (int p = 0; p < 8; ++p)
        at[p] = base + ys[p] * stride + xs[p] * static_cast<std::ptrdiff_t>(sizeof(T));
    __m256 value;
    if constexpr (TAPS == 8) {
        __m256 down[8];
        for (int p = 0; p < 8; ++p) {
            const __m256i lane = _mm256_set1_epi32(p);
            __m256 sum = mul(load8<T>(at[p]), _mm256_permutevar8x32_ps(wy[0], lane));
            for (int k = 1; k < 8; ++k)
                sum = add(sum, mul(load8<T>(at[p] + k * stride), _mm256_permutevar8x32_ps(wy[k], lane)));
            down[p] = sum;
        }
        const __m256 a0 = _mm256_unpacklo_ps(down[0], down[1]), a1 = _mm256_unpackhi_ps(down[0], down[1]);
        const __m256 a2 = _mm256_unpacklo_ps(down[2], down[3]), a3 = _mm256_unpackhi_ps(down[2], down[3]);
        const __m256 a4 = _mm256_unpacklo_ps(down[4], down[5]), a5 = _mm256_unpackhi_ps(down[4], down[5]);
        const __m256 a6 = _mm256_unpacklo_ps(down[6], down[7]), a7 = _mm256_unpackhi_ps(down[6], down[7]);
        const __m256 b0 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b1 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b2 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b3 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b4 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b5 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b6 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b7 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(3, 2, 3, 2));
        // The same transpose as the quintic's, but all eight taps are used, so the high halves of
        // b2, b3, b6 and b7 are joined as well.
        const __m256 tap[8] = {
            _mm256_permute2f128_ps(b0, b4, 0x20), _mm256_permute2f128_ps(b1, b5, 0x20),
            _mm256_permute2f128_ps(b2, b6, 0x20), _mm256_permute2f128_ps(b3, b7, 0x20),
            _mm256_permute2f128_ps(b0, b4, 0x31), _mm256_permute2f128_ps(b1, b5, 0x31),
            _mm256_permute2f128_ps(b2, b6, 0x31), _mm256_permute2f128_ps(b3, b7, 0x31),
        };
        value = mul(tap[0], wx[0]);
        for (int j = 1; j < 8; ++j)
            value = add(value, mul(tap[j], wx[j]));
    } else {
        // Pixels q and q + 4 share a register, as in the B-spline's path.
        __m256 down[4];
        for (int q = 0; q < 4; ++q) {
            const __m256i spread = _mm256_setr_epi32(q, q, q, q, q + 4, q + 4, q + 4, q + 4);
            __m256 sum = _mm256_setzero_ps();
            for (int k = 0; k < 4; ++k) {
                // The high half comes first in the argument list, so pixel q sits in the low
                // lanes, as spread expects.
                const __m256 taps = _mm256_set_m128(load4<T>(at[q + 4] + k * stride), load4<T>(at[q] + k * stride));
                const __m256 term = mul(taps, _mm256_permutevar8x32_ps(wy[k], spread));
                sum = k == 0 ? term : add(sum, term);
            }
            down[q] = sum;
        }
        const __m256 t0 = _mm256_unpacklo_ps(down[0], down[1]), t1 = _mm256_unpacklo_ps(down[2], down[3]);
        const __m256 t2 = _mm256_unpackhi_ps(down[0], down[1]), t3 = _mm256_unpackhi_ps(down[2], down[3]);
        const __m256 tap0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 tap1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 tap2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 tap3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
        value = add(add(add(mul(tap0, wx[0]), mul(tap1, wx[1])), mul(tap2, wx[2])), mul(tap3, wx[3]));
    }
    _mm256_storeu_ps(values + c0, value);
    return true;
}

// Samples and stores rows of a frame whose pixel type is fixed at compile time. values needs room
// for out_cols floats and is overwritten by each row.
template <int TAPS, typename T>
void sample_frame_rows(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values)
{
    // Contiguous rows and 32-bit cells; other frames take the per-pixel path throughout.
    const bool fits = job.frame.col_stride == static_cast<std::ptrdiff_t>(sizeof(T)) &&
                      job.frame.rows < (std::ptrdiff_t(1) << 30) && job.frame.cols < (std::ptrdiff_t(1) << 30);
    for (std::ptrdiff_t r = row_start; r < row_stop; ++r) {
        std::ptrdiff_t c = 0;
        // When fits is false the loop is skipped with c still 0, and the sample_span call after it
        // takes the entire row.
        for (; fits && c + 8 <= job.out_cols; c += 8) {
            if (!sample8_frame<TAPS, T>(job, r, c, values))
                sample_span(job, r, c, c + 8, values);
        }
        // Covers what is left after the last full block: with 21 columns, columns 16 .. 20; with a
        // multiple of 8 the span is empty.
        sample_span(job, r, c, job.out_cols, values);
        store_row_avx2(job, r, values);
    }
}

// Turns the frame's run-time sample type into a template argument once per call, so the inner
// loops carry no test of the type.
template <int TAPS>
void sample_frame_rows_of(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values)
{
    switch (job.frame.type) {
    case Sample::u8: sample_frame_rows<TAPS, std::uint8_t>(job, row_start, row_stop, values); break;
    case Sample::u16: sample_frame_rows<TAPS, std::uint16_t>(job, row_start, row_stop, values); break;
    case Sample::f32: sample_frame_rows<TAPS, float>(job, row_start, row_stop, values); break;
    case Sample::f64: sample_frame_rows<TAPS, double>(job, row_start, row_stop, values); break;
    }
}

}  // namespace

// Entry point for rows [row_start, row_stop), with values as scratch space for one row at a time.
// It does not test the positions against kPositionLimit; sample does that before any row is
// sampled.
void sample_rows_avx2(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values)
{
    // These kernels read job.frame and must leave before the code below, which relies on rows,
    // cols and coefficients that such a job need not set.
    if (job.kernel != Kernel::bspline) {
        if (job.kernel == Kernel::lanczos4)
            sample_frame_rows_of<8>(job, row_start, row_stop, values);
        else
            sample_frame_rows_of<4>(job, row_start, row_stop, values);
        return;
    }
    // 32-bit offsets: larger frames take the per-pixel path throughout.
    const bool offsets32 = job.rows * job.cols < std::numeric_limits<int>::max() - 8;
    for (std::ptrdiff_t r = row_start; r < row_stop; ++r) {
        std::ptrdiff_t c = 0;
        for (; offsets32 && c + 8 <= job.out_cols; c += 8) {
            // Any degree other than 5 is sampled as cubic. A declined block has written nothing,
            // so sample_span fills all eight of its columns.
            if (!(job.degree == 5 ? sample8_quintic(job, r, c, values) : sample8(job, r, c, values)))
                sample_span(job, r, c, c + 8, values);
        }
        sample_span(job, r, c, job.out_cols, values);
        // Runs only once every column of the row is in values, since the next row reuses the
        // buffer.
        store_row_avx2(job, r, values);
    }
}

}  // namespace piv

// Pairs with KERNEL_TARGET_BEGIN above; the headers are included before the pair opens, so their
// code stays outside it.
KERNEL_TARGET_END
