// The B-spline prefilter and the reference sampling path (see resample.h).
#include "resample.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "registry.h"
#include "resample_avx2.h"
#include "resample_terms.h"
#include "zAssert.h"

namespace piv {

namespace {

// The weights for one float at a time (resample_weights.h).
using Lanes = float;
inline float where_zero(float f, float a, float b) { return f == 0.0f ? a : b; }

#include "resample_weights.h"

// The poles of the B-spline's inverse filter, each with the number of samples
// beyond which z^k is below 1e-10 (the causal start sums that far), and the
// gain, the product of (1 - z)(1 - 1/z) over the poles: cubic sqrt(3) - 2, 6;
// quintic two poles, 120.
struct Pole {
    double z;
    std::ptrdiff_t horizon;
};
constexpr Pole kCubicPoles[] = {{-0.2679491924311227, 18}};
constexpr Pole kQuinticPoles[] = {{-0.43057534709997825, 28}, {-0.04309628820326328, 8}};
constexpr std::ptrdiff_t kBlockRows = 32;  // rows turned into lanes together by the row step (independent chains)
constexpr std::ptrdiff_t kStripCols = 64;  // columns filtered together by the column step

float gain(int degree) { return degree == 5 ? 120.0f : 6.0f; }

// Lanes j < lanes of data[k * pitch + j], k < n, each a signal of n samples,
// through the causal and anti-causal filters of one pole in place (mirrored
// boundaries). n >= 2. The inner loops run across lanes: the compiler
// vectorises them, and every lane rounds as it would alone.
void filter_pole(float* data, std::ptrdiff_t n, std::ptrdiff_t pitch, std::ptrdiff_t lanes, float* start, Pole pole)
{
    const float z = static_cast<float>(pole.z);
    // Causal start: sum over k of z^k s(mirror k), over one whole period
    // (2n - 2 samples, divided by 1 - z^period) when it is short.
    const std::ptrdiff_t period = 2 * (n - 1);
    const bool whole = period <= pole.horizon;
    const std::ptrdiff_t terms = whole ? period : pole.horizon;
    std::fill(start, start + lanes, 0.0f);
    double power = 1.0;
    for (std::ptrdiff_t k = 0; k < terms; ++k) {
        const float* row = data + mirror_index(k, n) * pitch;
        const float weight = static_cast<float>(power);
        for (std::ptrdiff_t j = 0; j < lanes; ++j)
            start[j] = start[j] + weight * row[j];
        power *= pole.z;
    }
    if (whole) {
        const float scale = static_cast<float>(1.0 / (1.0 - std::pow(pole.z, static_cast<double>(period))));
        for (std::ptrdiff_t j = 0; j < lanes; ++j)
            start[j] = start[j] * scale;
    }
    std::memcpy(data, start, sizeof(float) * static_cast<std::size_t>(lanes));
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        float* row = data + k * pitch;
        const float* before = row - pitch;
        for (std::ptrdiff_t j = 0; j < lanes; ++j)
            row[j] = row[j] + z * before[j];
    }
    // Anti-causal: start from the last two causal values, then run back.
    const float end = static_cast<float>(pole.z / (pole.z * pole.z - 1.0));
    float* last = data + (n - 1) * pitch;
    const float* before_last = last - pitch;
    for (std::ptrdiff_t j = 0; j < lanes; ++j)
        last[j] = end * (last[j] + z * before_last[j]);
    for (std::ptrdiff_t k = n - 2; k >= 0; --k) {
        float* row = data + k * pitch;
        const float* after = row + pitch;
        for (std::ptrdiff_t j = 0; j < lanes; ++j)
            row[j] = z * (after[j] - row[j]);
    }
}

// The lanes, already multiplied by the gain, turned into B-spline coefficients.
void filter_lanes(float* data, int degree, std::ptrdiff_t n, std::ptrdiff_t pitch, std::ptrdiff_t lanes, float* start)
{
    if (degree == 5) {
        for (const Pole& pole : kQuinticPoles)
            filter_pole(data, n, pitch, lanes, start, pole);
    } else {
        for (const Pole& pole : kCubicPoles)
            filter_pole(data, n, pitch, lanes, start, pole);
    }
}

template <typename T>
void copy_scaled(const Plane& frame, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float scale, float* to)
{
    const char* row = static_cast<const char*>(frame.data) + r * frame.row_stride;
    if (frame.col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        // Contiguous: a loop the compiler vectorises (the same conversions and products).
        const T* values = reinterpret_cast<const T*>(row) + c0;
        if (reinterpret_cast<std::uintptr_t>(values) % alignof(T) == 0) {
            for (std::ptrdiff_t c = 0; c < c1 - c0; ++c)
                to[c] = static_cast<float>(values[c]) * scale;
            return;
        }
    }
    for (std::ptrdiff_t c = c0; c < c1; ++c) {
        T value;
        std::memcpy(&value, row + c * frame.col_stride, sizeof(T));
        to[c - c0] = static_cast<float>(value) * scale;
    }
}

void copy_row(const Plane& frame, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float scale, float* to)
{
    switch (frame.type) {
    case Sample::u8: copy_scaled<std::uint8_t>(frame, r, c0, c1, scale, to); break;
    case Sample::u16: copy_scaled<std::uint16_t>(frame, r, c0, c1, scale, to); break;
    case Sample::f32: copy_scaled<float>(frame, r, c0, c1, scale, to); break;
    case Sample::f64: copy_scaled<double>(frame, r, c0, c1, scale, to); break;
    }
}

// work(start, stop) over [0, count) cut into up to `threads` pieces whose
// starts are multiples of `grain`; the calling thread takes the first.
template <typename Work>
void in_pieces(std::ptrdiff_t count, std::ptrdiff_t grain, int threads, const Work& work)
{
    const std::ptrdiff_t grains = (count + grain - 1) / grain;
    const std::ptrdiff_t pieces = std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, grains));
    std::vector<std::thread> helpers;
    std::ptrdiff_t inline_from = pieces;
    auto bounds = [&](std::ptrdiff_t p) { return std::min(count, grain * (grains * p / pieces)); };
    for (std::ptrdiff_t p = 1; p < pieces; ++p) {
        try {
            helpers.emplace_back(work, bounds(p), bounds(p + 1));
        } catch (const std::system_error&) {
            inline_from = p;     // no more threads to be had: the rest here
            break;
        }
    }
    work(bounds(0), bounds(1));
    for (std::ptrdiff_t p = inline_from; p < pieces; ++p)
        work(bounds(p), bounds(p + 1));
    for (std::thread& helper : helpers)
        helper.join();
}

// block[k * kBlockRows + j] = rows[j * cols + k] * scale for j < lanes, k < cols:
// 4 x 4 tiles turned in registers, the rest one at a time (the same products).
void turn_in(const float* rows, std::ptrdiff_t cols, std::ptrdiff_t lanes, float scale, float* block)
{
    const __m128 factor = _mm_set1_ps(scale);
    const std::ptrdiff_t tiled_lanes = lanes & ~std::ptrdiff_t(3), tiled_cols = cols & ~std::ptrdiff_t(3);
    for (std::ptrdiff_t j = 0; j < tiled_lanes; j += 4) {
        const float* r0 = rows + j * cols;
        for (std::ptrdiff_t k = 0; k < tiled_cols; k += 4) {
            __m128 a = _mm_mul_ps(_mm_loadu_ps(r0 + k), factor);
            __m128 b = _mm_mul_ps(_mm_loadu_ps(r0 + cols + k), factor);
            __m128 c = _mm_mul_ps(_mm_loadu_ps(r0 + 2 * cols + k), factor);
            __m128 d = _mm_mul_ps(_mm_loadu_ps(r0 + 3 * cols + k), factor);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(block + k * kBlockRows + j, a);
            _mm_storeu_ps(block + (k + 1) * kBlockRows + j, b);
            _mm_storeu_ps(block + (k + 2) * kBlockRows + j, c);
            _mm_storeu_ps(block + (k + 3) * kBlockRows + j, d);
        }
        for (std::ptrdiff_t i = 0; i < 4; ++i)
            for (std::ptrdiff_t k = tiled_cols; k < cols; ++k)
                block[k * kBlockRows + j + i] = rows[(j + i) * cols + k] * scale;
    }
    for (std::ptrdiff_t j = tiled_lanes; j < lanes; ++j)
        for (std::ptrdiff_t k = 0; k < cols; ++k)
            block[k * kBlockRows + j] = rows[j * cols + k] * scale;
}

// rows[j * cols + k] = block[k * kBlockRows + j], the inverse of turn_in without the scale.
void turn_out(const float* block, std::ptrdiff_t cols, std::ptrdiff_t lanes, float* rows)
{
    const std::ptrdiff_t tiled_lanes = lanes & ~std::ptrdiff_t(3), tiled_cols = cols & ~std::ptrdiff_t(3);
    for (std::ptrdiff_t j = 0; j < tiled_lanes; j += 4) {
        float* r0 = rows + j * cols;
        for (std::ptrdiff_t k = 0; k < tiled_cols; k += 4) {
            __m128 a = _mm_loadu_ps(block + k * kBlockRows + j);
            __m128 b = _mm_loadu_ps(block + (k + 1) * kBlockRows + j);
            __m128 c = _mm_loadu_ps(block + (k + 2) * kBlockRows + j);
            __m128 d = _mm_loadu_ps(block + (k + 3) * kBlockRows + j);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(r0 + k, a);
            _mm_storeu_ps(r0 + cols + k, b);
            _mm_storeu_ps(r0 + 2 * cols + k, c);
            _mm_storeu_ps(r0 + 3 * cols + k, d);
        }
        for (std::ptrdiff_t i = 0; i < 4; ++i)
            for (std::ptrdiff_t k = tiled_cols; k < cols; ++k)
                rows[(j + i) * cols + k] = block[k * kBlockRows + j + i];
    }
    for (std::ptrdiff_t j = tiled_lanes; j < lanes; ++j)
        for (std::ptrdiff_t k = 0; k < cols; ++k)
            rows[j * cols + k] = block[k * kBlockRows + j];
}

}  // namespace

void prefilter_columns(const Plane& frame, int degree, float* coefficients, std::ptrdiff_t col_start,
                       std::ptrdiff_t col_stop)
{
    const std::ptrdiff_t rows = frame.rows, cols = frame.cols;
    const float scale = rows > 1 ? gain(degree) : 1.0f;
    // Strips of kStripCols columns, each copied into a scratch strip of its
    // own width, filtered there while it stays in the core's cache (1024
    // rows: 256 KiB) and copied out: the whole width at once took every pass
    // through memory, and passes down the coefficients themselves, whose rows
    // lie a page or more apart, a TLB miss a row (they scaled to 2.4x on
    // eight cores).
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(rows * kStripCols));
    float start[kStripCols];
    for (std::ptrdiff_t c0 = col_start; c0 < col_stop; c0 += kStripCols) {
        const std::ptrdiff_t c1 = std::min(col_stop, c0 + kStripCols);
        for (std::ptrdiff_t r = 0; r < rows; ++r)
            copy_row(frame, r, c0, c1, scale, scratch.data() + r * kStripCols);
        if (rows > 1)
            filter_lanes(scratch.data(), degree, rows, kStripCols, c1 - c0, start);
        for (std::ptrdiff_t r = 0; r < rows; ++r)
            std::memcpy(coefficients + r * cols + c0, scratch.data() + r * kStripCols,
                        sizeof(float) * static_cast<std::size_t>(c1 - c0));
    }
}

void prefilter_rows(float* coefficients, int degree, std::ptrdiff_t rows, std::ptrdiff_t cols,
                    std::ptrdiff_t row_start, std::ptrdiff_t row_stop)
{
    const float scale = gain(degree);
    assert(0 <= row_start && row_stop <= rows);
    if (cols <= 1 || row_stop <= row_start)
        return;
    // Up to kBlockRows rows at a time turned into lanes (column k of the block
    // at block[k * kBlockRows]), filtered, and turned back.
    // Kept by the thread: a fresh block a call (a call a block on the engine's
    // pool) came from fresh pages.
    thread_local std::vector<float> block;
    block.resize(static_cast<std::size_t>(cols * kBlockRows));
    float start[kBlockRows];
    for (std::ptrdiff_t r0 = row_start; r0 < row_stop; r0 += kBlockRows) {
        const std::ptrdiff_t lanes = std::min(kBlockRows, row_stop - r0);
        float* rows_at = coefficients + r0 * cols;
        turn_in(rows_at, cols, lanes, scale, block.data());
        filter_lanes(block.data(), degree, cols, kBlockRows, lanes, start);
        turn_out(block.data(), cols, lanes, rows_at);
    }
}

void prefilter(const Plane& frame, int degree, float* coefficients, int threads)
{
    in_pieces(frame.cols, 64, threads, [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
        prefilter_columns(frame, degree, coefficients, c0, c1);
    });
    in_pieces(frame.rows, kBlockRows, threads, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        prefilter_rows(coefficients, degree, frame.rows, frame.cols, r0, r1);
    });
}

bool positions_within(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop)
{
    // Grid and shift each below half the limit, so their sum stays below it.
    const float half = kPositionLimit / 2;
    const std::ptrdiff_t grid = static_cast<std::ptrdiff_t>(half);
    if (job.top <= -grid || job.top >= grid || job.left <= -grid || job.left >= grid ||
        job.top + job.out_rows >= grid || job.left + job.out_cols >= grid)
        return false;
    for (std::ptrdiff_t r = row_start; r < row_stop; ++r) {
        const float* cols = job.shift_cols + r * job.shift_cols_pitch;
        const float* rows = job.shift_rows + r * job.shift_rows_pitch;
        int inside = 1;     // & rather than &&: the loop vectorises
        for (std::ptrdiff_t c = 0; c < job.out_cols; ++c)
            inside &= static_cast<int>(std::fabs(job.scale * cols[c]) < half) &
                      static_cast<int>(std::fabs(job.scale * rows[c]) < half);
        if (!inside)
            return false;
    }
    return true;
}

namespace {

// The per-pixel path for a B-spline of TAPS = degree + 1 taps per axis: down
// the rows with the row weights per column tap, then across (the vector paths
// add in the same order).
template <int TAPS, typename Weights>
void sample_span_taps(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float* values,
                      Weights weights)
{
    const float* shift_cols = job.shift_cols + r * job.shift_cols_pitch;
    const float* shift_rows = job.shift_rows + r * job.shift_rows_pitch;
    const float row_base = static_cast<float>(job.top + r);
    const std::ptrdiff_t pitch = job.cols;
    for (std::ptrdiff_t c = c0; c < c1; ++c) {
        const float col_base = static_cast<float>(job.left + c);
        const float dx = job.scale * shift_cols[c], dy = job.scale * shift_rows[c];
        const float cell_x = std::floor(col_base + dx), cell_y = std::floor(row_base + dy);
        float wx[TAPS], wy[TAPS];
        weights((col_base - cell_x) + dx, wx);
        weights((row_base - cell_y) + dy, wy);
        const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(cell_x) - (TAPS / 2 - 1);
        const std::ptrdiff_t y0 = static_cast<std::ptrdiff_t>(cell_y) - (TAPS / 2 - 1);
        const float* rows[TAPS];
        for (int k = 0; k < TAPS; ++k)
            rows[k] = job.coefficients + mirror_index(y0 + k, job.rows) * pitch;
        float value = 0.0f;
        for (int j = 0; j < TAPS; ++j) {
            const std::ptrdiff_t x = mirror_index(x0 + j, job.cols);
            float down = rows[0][x] * wy[0];
            for (int k = 1; k < TAPS; ++k)
                down = down + rows[k][x] * wy[k];
            value = j == 0 ? down * wx[0] : value + down * wx[j];
        }
        values[c] = value;
    }
}

}  // namespace

namespace {

template <typename T>
inline float frame_value(const char* row, std::ptrdiff_t offset)
{
    T value;
    std::memcpy(&value, row + offset, sizeof(T));
    return static_cast<float>(value);
}

// The per-pixel path for a kernel of TAPS taps per axis on the frame itself,
// in the order of the B-spline's: down the rows per column tap, then across.
template <int TAPS, typename T, typename Weights>
void sample_frame_span(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float* values,
                       Weights weights)
{
    const Plane& frame = job.frame;
    const float* shift_cols = job.shift_cols + r * job.shift_cols_pitch;
    const float* shift_rows = job.shift_rows + r * job.shift_rows_pitch;
    const float row_base = static_cast<float>(job.top + r);
    const char* base = static_cast<const char*>(frame.data);
    for (std::ptrdiff_t c = c0; c < c1; ++c) {
        const float col_base = static_cast<float>(job.left + c);
        const float dx = job.scale * shift_cols[c], dy = job.scale * shift_rows[c];
        const float cell_x = std::floor(col_base + dx), cell_y = std::floor(row_base + dy);
        float wx[TAPS], wy[TAPS];
        weights((col_base - cell_x) + dx, wx);
        weights((row_base - cell_y) + dy, wy);
        const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(cell_x) - (TAPS / 2 - 1);
        const std::ptrdiff_t y0 = static_cast<std::ptrdiff_t>(cell_y) - (TAPS / 2 - 1);
        const char* rows[TAPS];
        for (int k = 0; k < TAPS; ++k)
            rows[k] = base + mirror_index(y0 + k, frame.rows) * frame.row_stride;
        float value = 0.0f;
        for (int j = 0; j < TAPS; ++j) {
            const std::ptrdiff_t x = mirror_index(x0 + j, frame.cols) * frame.col_stride;
            float down = frame_value<T>(rows[0], x) * wy[0];
            for (int k = 1; k < TAPS; ++k)
                down = down + frame_value<T>(rows[k], x) * wy[k];
            value = j == 0 ? down * wx[0] : value + down * wx[j];
        }
        values[c] = value;
    }
}

template <typename T>
void sample_frame_span_of(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float* values)
{
    if (job.kernel == Kernel::lanczos4)
        sample_frame_span<8, T>(job, r, c0, c1, values, [](float f, float* w) { lanczos4_weights(f, w); });
    else
        sample_frame_span<4, T>(job, r, c0, c1, values, [](float f, float* w) { cubic_weights(f, w); });
}

}  // namespace

void sample_span(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float* values)
{
    if (job.kernel != Kernel::bspline) {
        switch (job.frame.type) {
        case Sample::u8: sample_frame_span_of<std::uint8_t>(job, r, c0, c1, values); break;
        case Sample::u16: sample_frame_span_of<std::uint16_t>(job, r, c0, c1, values); break;
        case Sample::f32: sample_frame_span_of<float>(job, r, c0, c1, values); break;
        case Sample::f64: sample_frame_span_of<double>(job, r, c0, c1, values); break;
        }
        return;
    }
    if (job.degree == 5)
        sample_span_taps<6>(job, r, c0, c1, values, [](float f, float* w) { bspline5_weights(f, w); });
    else
        sample_span_taps<4>(job, r, c0, c1, values, [](float f, float* w) { bspline3_weights(f, w); });
}

void store_row(const SampleJob& job, std::ptrdiff_t r, const float* values)
{
    char* out = static_cast<char*>(job.out) + r * job.out_pitch;
    const std::ptrdiff_t n = job.out_cols;
    switch (job.out_type) {
    case Sample::u8: {
        auto* to = reinterpret_cast<std::uint8_t*>(out);
        for (std::ptrdiff_t c = 0; c < n; ++c)
            to[c] = to_u8(values[c]);
        break;
    }
    case Sample::u16: {
        auto* to = reinterpret_cast<std::uint16_t*>(out);
        for (std::ptrdiff_t c = 0; c < n; ++c)
            to[c] = to_u16(values[c]);
        break;
    }
    case Sample::f32: {
        auto* to = reinterpret_cast<float*>(out);
        for (std::ptrdiff_t c = 0; c < n; ++c)
            to[c] = job.clip ? clamp_low_high(values[c], job.low, job.high) : values[c];
        break;
    }
    case Sample::f64: {
        auto* to = reinterpret_cast<double*>(out);
        for (std::ptrdiff_t c = 0; c < n; ++c)
            to[c] = job.clip ? clamp_low_high(values[c], job.low, job.high) : values[c];
        break;
    }
    }
}

void sample_rows_reference(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, float* values)
{
    for (std::ptrdiff_t r = row_start; r < row_stop; ++r) {
        sample_span(job, r, 0, job.out_cols, values);
        store_row(job, r, values);
    }
}

bool have_avx2() { return Kernels().found.avx2; }

void sample_rows(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, bool vector)
{
    const ResampleTable& table = Kernels().resample;
    ZAssert(table.Count() > 0);
    std::vector<float> values(static_cast<std::size_t>(job.out_cols) + 8);
    const ResampleTable::Entry& entry = vector ? table.For(job) : table.entries[0];
    entry.run(job, row_start, row_stop, values.data());
}

bool sample(const SampleJob& job, int threads, bool vector)
{
    if (job.out_rows <= 0 || job.out_cols <= 0)
        return true;
    // Checked whole before any pixel is written: a refused call leaves out as it was.
    if (!positions_within(job, 0, job.out_rows))
        return false;
    in_pieces(job.out_rows, 1, threads, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        sample_rows(job, r0, r1, vector);
    });
    return true;
}

}  // namespace piv
