// The sampling path for AVX2: eight pixels of a row at a time where their whole
// 4x4 footprints lie inside the frame (four 4-float loads per pixel: gathers
// took about twice the time); the others, and a row's last columns, go through
// the reference's per-pixel code.
// The same float operations in the same order as there, so the same bits.
// Cubic convolution and Lanczos-4 read the frame itself the same way (rows
// loaded whole and converted to float), with their weights made per lane.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "resample_terms.h"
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

// Eight float lanes as the weights of resample_weights.h take them.
struct Lanes {
    __m256 v;
    Lanes() = default;
    explicit Lanes(float value) : v(_mm256_set1_ps(value)) {}
    Lanes(__m256 value) : v(value) {}
};
inline Lanes operator+(Lanes a, Lanes b) { return _mm256_add_ps(a.v, b.v); }
inline Lanes operator-(Lanes a, Lanes b) { return _mm256_sub_ps(a.v, b.v); }
inline Lanes operator*(Lanes a, Lanes b) { return _mm256_mul_ps(a.v, b.v); }
inline Lanes operator/(Lanes a, Lanes b) { return _mm256_div_ps(a.v, b.v); }
inline Lanes where_zero(Lanes f, Lanes a, Lanes b)
{
    return _mm256_blendv_ps(b.v, a.v, _mm256_cmp_ps(f.v, _mm256_setzero_ps(), _CMP_EQ_OQ));
}

#include "resample_weights.h"

// in[q] holds tap j of pixel q in lane j and of pixel q + 4 in lane j + 4;
// out[j] gets tap j of pixels 0 .. 3 in its lower half, of pixels 4 .. 7 in
// its upper half: a 4 x 4 transpose in each half.
inline void transpose_in_halves(const __m256 in[4], __m256 out[4])
{
    const __m256 t0 = _mm256_unpacklo_ps(in[0], in[1]), t1 = _mm256_unpacklo_ps(in[2], in[3]);
    const __m256 t2 = _mm256_unpackhi_ps(in[0], in[1]), t3 = _mm256_unpackhi_ps(in[2], in[3]);
    out[0] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// in[p] holds tap j of pixel p in lane j; out[j] gets tap j of the eight
// pixels, in pixel order. Taps a caller never reads cost nothing once inlined.
inline void transpose8x8(const __m256 in[8], __m256 out[8])
{
    __m256 low[4], high[4];
    transpose_in_halves(in, low);
    transpose_in_halves(in + 4, high);
    for (int j = 0; j < 4; ++j) {
        out[j] = _mm256_permute2f128_ps(low[j], high[j], 0x20);
        out[j + 4] = _mm256_permute2f128_ps(low[j], high[j], 0x31);
    }
}

// The eight pixels' values from their column taps: tap 0 weighted, then each
// further tap's product added, left to right, as the per-pixel path adds.
template <int TAPS>
inline __m256 across(const __m256 tap[], const Lanes wx[TAPS])
{
    __m256 value = _mm256_mul_ps(tap[0], wx[0].v);
    for (int j = 1; j < TAPS; ++j)
        value = _mm256_add_ps(value, _mm256_mul_ps(tap[j], wx[j].v));
    return value;
}

// Eight values of row r from column c on; false (nothing written) where a
// footprint leaves the frame.
inline bool sample8(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c, float* values)
{
    const __m256 scale = _mm256_set1_ps(job.scale);
    const __m256 col_base = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(job.left + c)),
                                          _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 row_base = _mm256_set1_ps(static_cast<float>(job.top + r));
    const __m256 dx = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_cols + r * job.shift_cols_pitch + c));
    const __m256 dy = _mm256_mul_ps(scale, _mm256_loadu_ps(job.shift_rows + r * job.shift_rows_pitch + c));
    const __m256 cell_x = _mm256_floor_ps(_mm256_add_ps(col_base, dx));
    const __m256 cell_y = _mm256_floor_ps(_mm256_add_ps(row_base, dy));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_x), one);
    const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_y), one);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i x_end = _mm256_set1_epi32(static_cast<int>(job.cols - 3));
    const __m256i y_end = _mm256_set1_epi32(static_cast<int>(job.rows - 3));
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(x_end, x0)),
        _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(y_end, y0)));
    if (_mm256_movemask_epi8(inside) != -1)
        return false;
    Lanes wx[4], wy[4];
    bspline3_weights(_mm256_add_ps(_mm256_sub_ps(col_base, cell_x), dx), wx);
    bspline3_weights(_mm256_add_ps(_mm256_sub_ps(row_base, cell_y), dy), wy);
    // Per pixel, its four coefficient rows (x0 .. x0 + 3 each) combined down the
    // rows with its row weights; pixels q and q + 4 share a register.
    alignas(32) std::int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(static_cast<int>(job.cols))), x0));
    const std::ptrdiff_t pitch = job.cols;
    __m256 down[4];
    for (int q = 0; q < 4; ++q) {
        const float* low = job.coefficients + at[q];
        const float* high = job.coefficients + at[q + 4];
        const __m256i spread = _mm256_setr_epi32(q, q, q, q, q + 4, q + 4, q + 4, q + 4);
        __m256 sum = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const __m256 taps = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low + k * pitch)),
                                                     _mm_loadu_ps(high + k * pitch), 1);
            const __m256 term = _mm256_mul_ps(taps, _mm256_permutevar8x32_ps(wy[k].v, spread));
            sum = k == 0 ? term : _mm256_add_ps(sum, term);
        }
        down[q] = sum;
    }
    __m256 tap[4];
    transpose_in_halves(down, tap);
    _mm256_storeu_ps(values + c, across<4>(tap, wx));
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
    const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_x), two);
    const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_y), two);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i x_end = _mm256_set1_epi32(static_cast<int>(job.cols - 7));    // x0 + 8 <= cols
    const __m256i y_end = _mm256_set1_epi32(static_cast<int>(job.rows - 5));    // y0 + 6 <= rows
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(x_end, x0)),
        _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(y_end, y0)));
    if (_mm256_movemask_epi8(inside) != -1)
        return false;
    Lanes wx[6], wy[6];
    bspline5_weights(_mm256_add_ps(_mm256_sub_ps(col_base, cell_x), dx), wx);
    bspline5_weights(_mm256_add_ps(_mm256_sub_ps(row_base, cell_y), dy), wy);
    alignas(32) std::int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(static_cast<int>(job.cols))), x0));
    const std::ptrdiff_t pitch = job.cols;
    __m256 down[8];
    for (int p = 0; p < 8; ++p) {
        const float* taps = job.coefficients + at[p];
        const __m256i lane = _mm256_set1_epi32(p);
        __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(taps), _mm256_permutevar8x32_ps(wy[0].v, lane));
        for (int k = 1; k < 6; ++k)
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(taps + k * pitch),
                                                   _mm256_permutevar8x32_ps(wy[k].v, lane)));
        down[p] = sum;
    }
    // Tap j of the eight pixels, in pixel order (the first six taps).
    __m256 tap[8];
    transpose8x8(down, tap);
    _mm256_storeu_ps(values + c, across<6>(tap, wx));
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

// ---- Cubic convolution and Lanczos-4 on the frame itself: the reference's
// float operations in the same order (the weights too), so the same bits.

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
    const __m256i back = _mm256_set1_epi32(TAPS / 2 - 1);
    const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_x), back);
    const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(cell_y), back);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i x_end = _mm256_set1_epi32(static_cast<int>(frame.cols - TAPS + 1));   // x0 + TAPS <= cols
    const __m256i y_end = _mm256_set1_epi32(static_cast<int>(frame.rows - TAPS + 1));
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(x_end, x0)),
        _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(y_end, y0)));
    if (_mm256_movemask_epi8(inside) != -1)
        return false;
    Lanes wx[TAPS], wy[TAPS];
    const __m256 fx = _mm256_add_ps(_mm256_sub_ps(col_base, cell_x), dx);
    const __m256 fy = _mm256_add_ps(_mm256_sub_ps(row_base, cell_y), dy);
    if constexpr (TAPS == 8) {
        lanczos4_weights(fx, wx);
        lanczos4_weights(fy, wy);
    } else {
        cubic_weights(fx, wx);
        cubic_weights(fy, wy);
    }
    alignas(32) std::int32_t xs[8], ys[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y0);
    const char* base = static_cast<const char*>(frame.data);
    const std::ptrdiff_t stride = frame.row_stride;
    const char* at[8];
    for (int p = 0; p < 8; ++p)
        at[p] = base + ys[p] * stride + xs[p] * static_cast<std::ptrdiff_t>(sizeof(T));
    __m256 value;
    if constexpr (TAPS == 8) {
        __m256 down[8];
        for (int p = 0; p < 8; ++p) {
            const __m256i lane = _mm256_set1_epi32(p);
            __m256 sum = _mm256_mul_ps(load8<T>(at[p]), _mm256_permutevar8x32_ps(wy[0].v, lane));
            for (int k = 1; k < 8; ++k)
                sum = _mm256_add_ps(sum, _mm256_mul_ps(load8<T>(at[p] + k * stride),
                                                       _mm256_permutevar8x32_ps(wy[k].v, lane)));
            down[p] = sum;
        }
        __m256 tap[8];
        transpose8x8(down, tap);
        value = across<8>(tap, wx);
    } else {
        // Pixels q and q + 4 share a register, as in the B-spline's path.
        __m256 down[4];
        for (int q = 0; q < 4; ++q) {
            const __m256i spread = _mm256_setr_epi32(q, q, q, q, q + 4, q + 4, q + 4, q + 4);
            __m256 sum = _mm256_setzero_ps();
            for (int k = 0; k < 4; ++k) {
                const __m256 taps = _mm256_set_m128(load4<T>(at[q + 4] + k * stride), load4<T>(at[q] + k * stride));
                const __m256 term = _mm256_mul_ps(taps, _mm256_permutevar8x32_ps(wy[k].v, spread));
                sum = k == 0 ? term : _mm256_add_ps(sum, term);
            }
            down[q] = sum;
        }
        __m256 tap[4];
        transpose_in_halves(down, tap);
        value = across<4>(tap, wx);
    }
    _mm256_storeu_ps(values + c0, value);
    return true;
}

template <int TAPS, typename T>
void sample_frame_rows(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values)
{
    for (std::ptrdiff_t r = row_start; r < row_stop; ++r) {
        std::ptrdiff_t c = 0;
        for (; c + 8 <= job.out_cols; c += 8) {
            if (!sample8_frame<TAPS, T>(job, r, c, values))
                sample_span(job, r, c, c + 8, values);
        }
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

void sample_rows_avx2(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values)
{
    if (job.kernel != Kernel::bspline) {
        if (job.kernel == Kernel::lanczos4)
            sample_frame_rows_of<8>(job, row_start, row_stop, values);
        else
            sample_frame_rows_of<4>(job, row_start, row_stop, values);
        return;
    }
    for (std::ptrdiff_t r = row_start; r < row_stop; ++r) {
        std::ptrdiff_t c = 0;
        for (; c + 8 <= job.out_cols; c += 8) {
            if (!(job.degree == 5 ? sample8_quintic(job, r, c, values) : sample8(job, r, c, values)))
                sample_span(job, r, c, c + 8, values);
        }
        sample_span(job, r, c, job.out_cols, values);
        store_row_avx2(job, r, values);
    }
}

}  // namespace piv

// Pairs with KERNEL_TARGET_BEGIN above; the headers are included before the pair opens, so their
// code stays outside it.
KERNEL_TARGET_END

namespace piv {

// The vector loads address cells by 32-bit offsets, and the frame kernels
// load whole rows of adjacent samples; other jobs take the reference.
bool sample_rows_avx2_applies(const SampleJob& job)
{
    if (job.kernel == Kernel::bspline)
        return job.rows * job.cols < std::numeric_limits<int>::max() - 8;
    const std::ptrdiff_t limit = std::ptrdiff_t(1) << 30;
    return job.frame.col_stride == sample_bytes(job.frame.type) && job.frame.rows < limit && job.frame.cols < limit;
}

}  // namespace piv
