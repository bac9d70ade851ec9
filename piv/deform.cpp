// The deformation stage (see deform.h).
#include "deform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace piv {

namespace {

template <typename S>
S read_raw(const Plane& plane, std::ptrdiff_t r, std::ptrdiff_t c)
{
    S value;
    std::memcpy(&value, static_cast<const char*>(plane.data) + r * plane.row_stride + c * plane.col_stride, sizeof(S));
    return value;
}

// Pixel (r, c) of the plane as a T (the plane's own type, or float64).
template <typename T>
T read_sample(const Plane& plane, std::ptrdiff_t r, std::ptrdiff_t c)
{
    switch (plane.type) {
    case Sample::u8: return T(read_raw<std::uint8_t>(plane, r, c));
    case Sample::u16: return T(read_raw<std::uint16_t>(plane, r, c));
    case Sample::f32: return T(read_raw<float>(plane, r, c));
    case Sample::f64: break;
    }
    return T(read_raw<double>(plane, r, c));
}

}  // namespace

template <typename T>
PairFrames<T>::PairFrames(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings,
                          const PairGrid& grid, const std::atomic<bool>& stop, Clock& clock, void* moved_a,
                          void* moved_b)
    : settings(settings), grid(grid), stop(stop), clock(clock), source(frame_a.type), given_a(moved_a),
      given_b(moved_b)
{
    padded_rows = frame_a.rows + 2 * grid.pad;
    padded_cols = frame_a.cols + 2 * grid.pad;
    const auto t0 = std::chrono::steady_clock::now();
    pad_frames(frame_a, frame_b);
    clock.pad_ns += since(t0);
}

// Both frames padded, in one run on the pool: bands of rows of either.
template <typename T>
void PairFrames<T>::pad_frames(const Plane& frame_a, const Plane& frame_b)
{
    const std::size_t size = std::size_t(padded_rows) * std::size_t(padded_cols);
    padded_a_ = (*workspace).padded_a.get<T>(size);
    padded_b_ = (*workspace).padded_b.get<T>(size);
    const int bands = int((padded_rows + kBandRows - 1) / kBandRows);
    run_parallel(2 * bands, settings.threads, [&](int k) {
        const int band = k % bands;
        pad_rows(k < bands ? frame_a : frame_b, k < bands ? padded_a_ : padded_b_, band * kBandRows,
                 std::min(padded_rows, (band + 1) * kBandRows));
    }, stop);
}

// Rows [r0, r1) of the padded frame `out`: the frame's rows, edge pixels repeated.
template <typename T>
void PairFrames<T>::pad_rows(const Plane& frame, T* out, std::ptrdiff_t r0, std::ptrdiff_t r1) const
{
    const std::ptrdiff_t pad = grid.pad;
    for (std::ptrdiff_t r = r0; r < r1; ++r) {
        const std::ptrdiff_t from = std::min(std::max(r - pad, std::ptrdiff_t(0)), frame.rows - 1);
        T* row = out + r * padded_cols;
        if (frame.type == sample_of<T>() && frame.col_stride == std::ptrdiff_t(sizeof(T))) {
            std::memcpy(row + pad, static_cast<const char*>(frame.data) + from * frame.row_stride,
                        sizeof(T) * std::size_t(frame.cols));
        } else {
            for (std::ptrdiff_t c = 0; c < frame.cols; ++c)
                row[pad + c] = read_sample<T>(frame, from, c);
        }
        std::fill(row, row + pad, row[pad]);
        std::fill(row + pad + frame.cols, row + padded_cols, row[pad + frame.cols - 1]);
    }
}

// Frames A(x - d/2) and B(x + d/2) over the box, d the grid field carried to every pixel.
// Every resampler here samples at the positions exactly as asked (no table of 1/32 px
// steps), so the displacement applied is the one asked for and the residuals need no
// applied-offset correction.
template <typename T>
void PairFrames<T>::deform(const double* base_u, const double* base_v)
{
    if (!carrier) {
        const auto t1 = std::chrono::steady_clock::now();
        set_up();
        clock.prefilter_ns += since(t1);
    }
    carrier->set_field(base_u, base_v, 0.5);
    const int bands = int((box_rows + kBandRows - 1) / kBandRows);
    std::atomic<bool> outside{false};
    run_parallel(bands, settings.threads, [&](int band) {
        const auto t1 = std::chrono::steady_clock::now();
        const std::ptrdiff_t r0 = band * kBandRows, r1 = std::min(box_rows, r0 + kBandRows);
        thread_local std::vector<float> shifts;
        shifts.resize(std::size_t(2 * kBandRows * box_cols));
        float* shift_cols = shifts.data();
        float* shift_rows = shifts.data() + kBandRows * box_cols;
        carrier->fill_rows(r0, r1, shift_cols, shift_rows, box_cols);
        for (int which = 0; which < 2; ++which) {
            SampleJob job;
            job.kernel = kernel;
            job.degree = degree;
            job.coefficients = which == 0 ? coefficients_a : coefficients_b;
            job.rows = padded_rows;
            job.cols = padded_cols;
            job.frame = Plane{which == 0 ? padded_a_ : padded_b_, sample_of<T>(), padded_rows, padded_cols,
                              padded_cols * std::ptrdiff_t(sizeof(T)), std::ptrdiff_t(sizeof(T))};
            job.shift_cols = shift_cols;
            job.shift_rows = shift_rows;
            job.shift_cols_pitch = job.shift_rows_pitch = box_cols;
            job.scale = which == 0 ? -1.0f : 1.0f;
            job.top = grid.box_top + r0;
            job.left = grid.box_left;
            job.out_rows = r1 - r0;
            job.out_cols = box_cols;
            job.out = (which == 0 ? moved_a_ : moved_b_) + r0 * box_cols;
            job.out_pitch = box_cols * std::ptrdiff_t(sizeof(T));
            job.out_type = sample_of<T>();
            // 16-bit frames scored as float64 (a search too wide for the
            // 16-bit kernels) are held within their range all the same.
            job.clip = std::is_floating_point<T>::value && source == Sample::u16;
            job.low = 0.0f;
            job.high = 65535.0f;
            if (!positions_within(job, 0, job.out_rows)) {
                outside.store(true);
                return;
            }
            sample_rows(job, 0, job.out_rows, true);
        }
        clock.resample_ns.add(since(t1));
    }, stop);
    if (outside.load())
        throw Failure{Status::out_of_range};
}

// Both frames' B-spline coefficients: the column step of both, then the row step of both.
template <typename T>
void PairFrames<T>::prefilter_frames()
{
    const std::size_t size = std::size_t(padded_rows) * std::size_t(padded_cols);
    coefficients_a = (*workspace).coefficients_a.get<float>(size);
    coefficients_b = (*workspace).coefficients_b.get<float>(size);
    const Plane planes[2] = {
        {padded_a_, sample_of<T>(), padded_rows, padded_cols, padded_cols * std::ptrdiff_t(sizeof(T)),
         std::ptrdiff_t(sizeof(T))},
        {padded_b_, sample_of<T>(), padded_rows, padded_cols, padded_cols * std::ptrdiff_t(sizeof(T)),
         std::ptrdiff_t(sizeof(T))}};
    float* coefficients[2] = {coefficients_a, coefficients_b};
    const std::ptrdiff_t strip = 64, block = 32;
    const int strips = int((padded_cols + strip - 1) / strip), blocks = int((padded_rows + block - 1) / block);
    run_parallel(2 * strips, settings.threads, [&](int k) {
        const int which = k / strips, c0 = (k % strips) * int(strip);
        prefilter_columns(planes[which], degree, coefficients[which], c0, std::min(padded_cols, c0 + strip));
    }, stop);
    run_parallel(2 * blocks, settings.threads, [&](int k) {
        const int which = k / blocks, r0 = (k % blocks) * int(block);
        prefilter_rows(coefficients[which], degree, padded_rows, padded_cols, r0,
                       std::min(padded_rows, r0 + block));
    }, stop);
}

// The field carrier, the resampler's input and the deformed frames' memory.
template <typename T>
void PairFrames<T>::set_up()
{
    box_rows = grid.box_bottom - grid.box_top;
    box_cols = grid.box_right - grid.box_left;
    const double half_last = (settings.windows.back() - 1) / 2.0;
    const int ny = grid.ny(), nx = grid.nx();
    std::vector<double> row_centres(ny), col_centres(nx);
    for (int i = 0; i < ny; ++i)
        row_centres[i] = double(grid.row0[i]) + half_last + double(grid.pad);
    for (int j = 0; j < nx; ++j)
        col_centres[j] = double(grid.col0[j]) + half_last + double(grid.pad);
    carrier.reset(new FieldCarrier(row_centres.data(), ny, col_centres.data(), nx, grid.box_top, grid.box_bottom,
                                   grid.box_left, grid.box_right));
    // Cubic convolution and Lanczos sample the frames themselves; the
    // B-splines their coefficients, made once for all passes.
    switch (settings.interpolation) {
    case Interpolation::cubic: kernel = Kernel::cubic; break;
    case Interpolation::lanczos: kernel = Kernel::lanczos4; break;
    case Interpolation::bspline3: degree = 3; break;
    case Interpolation::bspline5: degree = 5; break;
    }
    if (kernel == Kernel::bspline)
        prefilter_frames();
    const std::size_t box = std::size_t(box_rows) * std::size_t(box_cols);
    if (given_a && given_b) {
        moved_a_ = static_cast<T*>(given_a);
        moved_b_ = static_cast<T*>(given_b);
    } else {
        moved_a_ = (*workspace).moved_a.get<T>(box);
        moved_b_ = (*workspace).moved_b.get<T>(box);
    }
}

template class PairFrames<std::uint8_t>;
template class PairFrames<std::uint16_t>;
template class PairFrames<double>;

}  // namespace piv
