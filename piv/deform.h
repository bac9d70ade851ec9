// The deformation stage: a pair's frames padded (edge pixels repeated) and,
// for the later passes, resampled over the box by a predictor on the window
// grid: A(x - d/2) and B(x + d/2), d the grid field carried to every pixel.
//
// Plain C++: pointers and strides, no Python objects. Bands of rows are
// shared out over the batch pool; every result is the same bits for any
// thread count.
#ifndef PIV_DEFORM_H
#define PIV_DEFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "grid.h"
#include "resample.h"
#include "scorer.h"
#include "workspace.h"

namespace piv {

template <typename T>
Sample sample_of()
{
    if (std::is_same<T, std::uint8_t>::value)
        return Sample::u8;
    if (std::is_same<T, std::uint16_t>::value)
        return Sample::u16;
    return Sample::f64;
}

// Top-left corners, in padded pixels, of the windows of side `size`, centred
// on the last pass's: ny x nx, C order.
inline void window_corners(const PairSettings& settings, const PairGrid& grid, int size,
                           std::vector<std::ptrdiff_t>& rows, std::vector<std::ptrdiff_t>& cols)
{
    const std::ptrdiff_t shift = floor_div(settings.windows.back() - size, 2);
    const int ny = grid.ny(), nx = grid.nx();
    rows.resize(std::size_t(ny) * std::size_t(nx));
    cols.resize(rows.size());
    for (int i = 0; i < ny; ++i)
        for (int j = 0; j < nx; ++j) {
            rows[std::size_t(i) * nx + j] = grid.row0[i] + shift + grid.pad;
            cols[std::size_t(i) * nx + j] = grid.col0[j] + shift + grid.pad;
        }
}

// The frames of one pair as type T (their own, or float64 for 16-bit frames
// scored as float64). The moved frames go to `moved_a` and `moved_b` where
// given (box-sized, C order), else to the workspace.
template <typename T>
class PairFrames {
public:
    PairFrames(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
               const std::atomic<bool>& stop, Clock& clock, void* moved_a = nullptr, void* moved_b = nullptr);

    Frame<T> padded_a() const { return Frame<T>{padded_a_, padded_rows, padded_cols, padded_cols}; }
    Frame<T> padded_b() const { return Frame<T>{padded_b_, padded_rows, padded_cols, padded_cols}; }

    // Both frames resampled over the box by the grid field (base_u, base_v), ny x nx.
    void deform(const double* base_u, const double* base_v);

    Frame<T> moved_a() const { return Frame<T>{moved_a_, box_rows, box_cols, box_cols}; }
    Frame<T> moved_b() const { return Frame<T>{moved_b_, box_rows, box_cols, box_cols}; }
    double resampler_phase_gain() const { return phase_gain; }

private:
    void pad_frames(const Plane& frame_a, const Plane& frame_b);
    void measure_phase();
    void pad_rows(const Plane& frame, T* out, std::ptrdiff_t r0, std::ptrdiff_t r1) const;
    void prefilter_frames();
    void set_up();

    const PairSettings& settings;
    const PairGrid& grid;
    const std::atomic<bool>& stop;
    Clock& clock;
    Sample source;  // the frames' own type
    std::ptrdiff_t padded_rows = 0, padded_cols = 0;
    WorkspaceLease workspace;
    T* padded_a_ = nullptr;
    T* padded_b_ = nullptr;

    std::unique_ptr<FieldCarrier> carrier;
    Kernel kernel = Kernel::bspline;
    int degree = 5;
    float* coefficients_a = nullptr;
    float* coefficients_b = nullptr;
    std::ptrdiff_t box_rows = 0, box_cols = 0;
    // A B-spline moves the content of a frame sampled at a fraction t of a pixel by
    // t - gain sin(2 pi t) rather than t (its phase is exact at whole and half pixels
    // only); both frames of the symmetric deformation fall short alike, and the residual
    // the later passes fit cannot see it: uniform flows came out biased by up to 2 gain.
    // The gain is measured once per pair on frame A as the fit sees it (the spline's
    // quarter-pixel shift applied twice against its half-pixel one, where the phase is
    // exact), and the deformation asks for t + gain sin(2 pi t) instead. Zero for
    // cubic convolution and Lanczos.
    double phase_gain = 0.0;
    void* given_a;
    void* given_b;
    T* moved_a_ = nullptr;
    T* moved_b_ = nullptr;
};

extern template class PairFrames<std::uint8_t>;
extern template class PairFrames<std::uint16_t>;
extern template class PairFrames<double>;

}  // namespace piv

#endif
