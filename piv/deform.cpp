// The deformation stage (see deform.h).
#include "deform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace piv {

namespace {

constexpr double kTwoPi = 6.283185307179586;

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

constexpr std::ptrdiff_t kPhaseSide = 192;   // px: the square of frame A the spline's phase gain is measured on
constexpr int kPhaseWindow = 32;            // px: the windows fitted there
constexpr int kPhaseMargin = 8;             // px of that square left out (its own mirrored edges)
constexpr double kPhaseLimit = 0.02;        // px: a gain beyond this is not the spline's (taken as 0)

// side x side samples of the spline of `coefficients` (rows x cols) from (top, left),
// each `shift` px further along the columns (axis 1) or the rows (axis 0), as float64.
void sample_shifted(const float* coefficients, int degree, std::ptrdiff_t rows, std::ptrdiff_t cols,
                    std::ptrdiff_t top, std::ptrdiff_t left, std::ptrdiff_t side, float shift, int axis,
                    std::vector<double>& out)
{
    const std::size_t count = std::size_t(side) * std::size_t(side);
    std::vector<float> along(count, shift), still(count, 0.0f);
    out.assign(count, 0.0);
    SampleJob job;
    job.kernel = Kernel::bspline;
    job.degree = degree;
    job.coefficients = coefficients;
    job.rows = rows;
    job.cols = cols;
    job.shift_cols = axis == 1 ? along.data() : still.data();
    job.shift_rows = axis == 1 ? still.data() : along.data();
    job.shift_cols_pitch = job.shift_rows_pitch = side;
    job.scale = 1.0f;
    job.top = top;
    job.left = left;
    job.out_rows = side;
    job.out_cols = side;
    job.out = out.data();
    job.out_pitch = side * std::ptrdiff_t(sizeof(double));
    job.out_type = Sample::f64;
    job.clip = false;
    sample_rows(job, 0, side, true);
}

// The mean over windows of `first` of the three-point Gaussian fit of the similarity
// 1 - SSD / (E_first + E_second) of `second` at lags -1, 0, 1 along `axis` (side x side
// squares, C order): the shift of second's content from first's as the fit sees it.
double fitted_shift(const std::vector<double>& first, const std::vector<double>& second, std::ptrdiff_t side,
                    int axis)
{
    double total = 0.0;
    int found = 0;
    for (std::ptrdiff_t r = kPhaseMargin; r + kPhaseWindow + kPhaseMargin <= side; r += kPhaseWindow) {
        for (std::ptrdiff_t c = kPhaseMargin; c + kPhaseWindow + kPhaseMargin <= side; c += kPhaseWindow) {
            double log_similarity[3];
            for (int lag = -1; lag <= 1; ++lag) {
                const std::ptrdiff_t dr = axis == 0 ? lag : 0, dc = axis == 1 ? lag : 0;
                double score = 0.0, energy = 0.0;
                for (int y = 0; y < kPhaseWindow; ++y) {
                    for (int x = 0; x < kPhaseWindow; ++x) {
                        const double a = first[std::size_t((r + y) * side + c + x)];
                        const double b = second[std::size_t((r + y + dr) * side + c + x + dc)];
                        score += (a - b) * (a - b);
                        energy += a * a + b * b;
                    }
                }
                log_similarity[lag + 1] = std::log(std::max(1.0 - score / energy, 1e-300));
            }
            const double curvature = log_similarity[0] - 2.0 * log_similarity[1] + log_similarity[2];
            const double shift = (log_similarity[0] - log_similarity[2]) / (2.0 * curvature);
            if (curvature < 0 && std::isfinite(shift)) {
                total += shift;
                ++found;
            }
        }
    }
    return found ? total / found : 0.0;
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
    if (phase_gain != 0.0) {
        // Half the field to each frame, each half asked for as t + gain sin(2 pi t).
        const std::size_t n = std::size_t(grid.ny()) * std::size_t(grid.nx());
        std::vector<double> half_u(n), half_v(n);
        for (std::size_t i = 0; i < n; ++i) {
            half_u[i] = 0.5 * base_u[i];
            half_v[i] = 0.5 * base_v[i];
            half_u[i] = half_u[i] + phase_gain * std::sin(kTwoPi * (half_u[i] - std::nearbyint(half_u[i])));
            half_v[i] = half_v[i] + phase_gain * std::sin(kTwoPi * (half_v[i] - std::nearbyint(half_v[i])));
        }
        carrier->set_field(half_u.data(), half_v.data(), 1.0);
    } else {
        carrier->set_field(base_u, base_v, 0.5);
    }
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

// The B-spline's phase gain on frame A (see deform.h): on the central square of the
// padded frame, the spline sampled a quarter pixel on, its own spline sampled a quarter
// pixel on again, fitted against the spline sampled half a pixel on, along each axis;
// half the mean shift found. One thread, a fixed order: the same for any thread count.
template <typename T>
void PairFrames<T>::measure_phase()
{
    phase_gain = 0.0;
    const std::ptrdiff_t side = std::min(kPhaseSide, std::min(padded_rows, padded_cols));
    if (side < kPhaseWindow + 2 * kPhaseMargin)
        return;
    const std::ptrdiff_t top = (padded_rows - side) / 2, left = (padded_cols - side) / 2;
    std::vector<double> once, quarter, twice;
    std::vector<float> again(std::size_t(side) * std::size_t(side));
    double sum = 0.0;
    for (int axis = 0; axis < 2; ++axis) {
        sample_shifted(coefficients_a, degree, padded_rows, padded_cols, top, left, side, 0.5f, axis, once);
        sample_shifted(coefficients_a, degree, padded_rows, padded_cols, top, left, side, 0.25f, axis, quarter);
        const Plane moved{quarter.data(), Sample::f64, side, side, side * std::ptrdiff_t(sizeof(double)),
                          std::ptrdiff_t(sizeof(double))};
        prefilter(moved, degree, again.data(), 1);
        sample_shifted(again.data(), degree, side, side, 0, 0, side, 0.25f, axis, twice);
        sum += fitted_shift(once, twice, side, axis);
    }
    const double gain = 0.25 * sum;   // half the shift found, on each of the two axes
    phase_gain = std::isfinite(gain) && std::fabs(gain) <= kPhaseLimit ? gain : 0.0;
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
    if (kernel == Kernel::bspline) {
        prefilter_frames();
        measure_phase();
    }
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
