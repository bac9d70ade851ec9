// Frame resampling by a cubic or quintic B-spline: the frame is turned into
// B-spline coefficients once (a separable recursive prefilter, mirrored at the
// borders), then sampled anywhere with the 4x4 (cubic) or 6x6 (quintic)
// B-spline weights. The interpolant passes through every pixel and reproduces
// constants and linear ramps (and polynomials up to its degree).
//
// Plain C++: pointers and strides, no Python objects. Every result is the same
// for any split into bands or threads, and the vector path gives the same bits
// as the reference one (the same float operations in the same order, no fused
// multiply-add, the weights of resample_weights.h). Both are entries of the
// kernel registry's resample table (kernels/registry.h), which picks the one
// that runs a job and tests/kernel_check.cpp pins bit for bit.
#ifndef PIV_RESAMPLE_H
#define PIV_RESAMPLE_H

#include <cstddef>
#include <cstdint>

namespace piv {

enum class Sample { u8, u16, f32, f64 };

inline std::ptrdiff_t sample_bytes(Sample type)
{
    return type == Sample::u8 ? 1 : type == Sample::u16 ? 2 : type == Sample::f32 ? 4 : 8;
}

// A 2-D plane of samples; strides in bytes, any sign.
struct Plane {
    const void* data;
    Sample type;
    std::ptrdiff_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;
};

// coefficients: rows x cols floats, rows one after the other (pitch cols).
// Columns [col_start, col_stop) of the first step, then rows [row_start,
// row_stop) of the second; the second reads what the first wrote, so every
// column is done before any row starts.
// degree: 3 or 5.
void prefilter_columns(const Plane& frame, int degree, float* coefficients, std::ptrdiff_t col_start,
                       std::ptrdiff_t col_stop);
void prefilter_rows(float* coefficients, int degree, std::ptrdiff_t rows, std::ptrdiff_t cols,
                    std::ptrdiff_t row_start, std::ptrdiff_t row_stop);
// Both steps, split over up to `threads` threads.
void prefilter(const Plane& frame, int degree, float* coefficients, int threads);

// Positions beyond +-2^21 px are refused: below it a float still resolves
// 1/4 px, and every cell index fits the vector path's 32-bit offsets.
constexpr float kPositionLimit = 2097152.0f;   // 2^21

// What a job samples.
enum class Kernel {
    bspline,    // the B-spline of `degree` from `coefficients`
    cubic,      // `frame` itself by cubic convolution (a = -0.75), 4 x 4 pixels
    lanczos4,   // `frame` itself by Lanczos-4, 8 x 8 pixels, the weights of each axis scaled to sum 1
};

// out[r][c] = the interpolant at row top + r + scale * shift_rows[r][c],
//                                column left + c + scale * shift_cols[r][c]
// (beyond the frame the interpolant of the frame mirrored about its edge
// pixels), the positions taken as they are: no rounding to a table's steps.
struct SampleJob {
    int degree;                                // 3 or 5, as the coefficients were made
    const float* coefficients;
    std::ptrdiff_t rows, cols;                 // of the coefficients, pitch cols
    const float* shift_cols;
    const float* shift_rows;
    std::ptrdiff_t shift_cols_pitch, shift_rows_pitch;   // in floats
    float scale;
    std::ptrdiff_t top, left;
    std::ptrdiff_t out_rows, out_cols;
    void* out;
    std::ptrdiff_t out_pitch;                  // in bytes; columns contiguous
    Sample out_type;                           // u8, u16: rounded to nearest (ties to even), saturated
    bool clip;                                 // f32, f64: held within [low, high]
    float low, high;
    Kernel kernel = Kernel::bspline;
    Plane frame = {};                          // cubic, lanczos4: the frame (degree, coefficients, rows, cols unused)
};

// True when every position of rows [row_start, row_stop) is finite and within
// +-kPositionLimit.
bool positions_within(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop);
// Rows [row_start, row_stop) of out by the kernel registry's resample entry
// for the job (kernels/registry.h); without `vector`, by its reference entry.
// InitKernels() must have run.
void sample_rows(const SampleJob& job, std::ptrdiff_t row_start, std::ptrdiff_t row_stop, bool vector = true);
// positions_within over all rows, then (if true) every row, split over up to `threads` threads.
bool sample(const SampleJob& job, int threads, bool vector = true);

// Whether the registry found AVX2, which its vector resample entry needs.
bool have_avx2();

}  // namespace piv

#endif
