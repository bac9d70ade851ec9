// One standard uncertainty per vector (px): the correlation statistics of the
// matched window pair (Wieneke, Meas. Sci. Technol. 26 (2015) 074002), the
// sub-pixel fit's own error at the measured fraction and, after a deformed
// pass, the deformation resampler's error, added in quadrature. The method is
// described in pivkit/uncertainty.py; these are its native steps.
//
// Plain C++: pointers and strides, no Python objects. Windows are shared out
// over the batch thread pool (kernels/batch.h), one window wholly on one
// thread, its sums in a fixed order: every result is the same bits for any
// thread count. A stop request is seen before each window starts.
#ifndef PIV_UNCERTAINTY_H
#define PIV_UNCERTAINTY_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "resample.h"

namespace piv {

constexpr int kCorrelationRadius = 5;   // px: pixel parts this far apart on each axis are taken as correlated
// The sum over neighbouring pairs scatters from window to window and comes out near or below
// zero (in about 5 % of windows) where products of opposite sign cancel; this share of the
// squares alone keeps such a window from claiming a perfect vector.
constexpr double kSpreadFloor = 0.25;
constexpr int kSampleWindows = 32;       // windows of a frame the fit's and the resampler's error curves are measured on
constexpr int kFitFractions = 17;        // the fit's error curve: fractions -1/2 .. 1/2 in steps of 1/16
constexpr int kResamplingSteps = 16;     // the resampler's offset curve: fractions 0 .. 15/16, periodic
// After a deformed pass the correlation statistics of the matched pair fall short of the actual
// scatter by about a fifth (measured over seeding 0.005 .. 0.1 per px, noise, particle size,
// loss, shear, a vortex, a jet and 6 .. 15 px displacements, on two generators:
// bench/bench_uncertainty.py), and the pair cannot show what both resampled frames share (what
// is left of the resampler's offset of particle images after its phase correction, deform.h:
// a thousandth or two of a px, the same in every window of a pair). The statistics are scaled
// by the first and the second is added in quadrature as a floor.
constexpr double kDeformedStatisticsScale = 1.2;
constexpr double kDeformedFloor = 0.0025;      // px
// Displacements and corners beyond this (px) are taken as no measurement: far below where a
// corner plus a displacement could overflow.
constexpr double kReachLimit = 1073741824.0;  // 2^30

// A frame the windows are read from: pixel (r, c) is the plane's (r - top, c - left), the
// nearest edge pixel of the plane beyond it (as a frame padded by edge repetition).
struct WindowFrame {
    Plane plane;
    std::ptrdiff_t top = 0, left = 0;
};

// count windows of side `size` with top-left corners (rows[k], cols[k]) in their frame.
struct WindowList {
    std::size_t count = 0;
    const std::int64_t* rows = nullptr;
    const std::int64_t* cols = nullptr;
};

struct UncertaintySettings {
    int size = 32;                 // side of the windows, at least 2
    bool sad = false;              // the score the displacements were fitted on: SAD, else SSD
    Fit fit = Fit::gauss;
    int radius = kCorrelationRadius;
    bool symmetric = false;        // the mean of the fit of (A, B) and the negated fit of (B, A)
    Interpolation interpolation = Interpolation::bspline5;   // of the deformation (resampling_error)
    int threads = 1;
    // The copy of the per-window code: an index into the kernel registry's `uncertainty` table
    // (uncertainty_window.h), -1 for the registry's choice. All give the same bits.
    int copy = -1;
};

// sigma_x, sigma_y[k]: the correlation statistics of window k of frame A against frame B
// displaced by (dy[k], dx[k]); NaN where the peak has no curvature or the displacement
// is not finite (or beyond kReachLimit).
Status correlation_statistics(const WindowFrame& frame_a, const WindowFrame& frame_b, const WindowList& windows,
                              const double* dy, const double* dx, const UncertaintySettings& settings,
                              double* sigma_x, double* sigma_y, const std::atomic<bool>& stop);

// error_x, error_y[k]: the sub-pixel fit's error at the fraction of (dy[k], dx[k]), from its
// curve measured on kSampleWindows windows of frame A against themselves moved by each
// fraction (Lanczos-4); zero where the displacement is not finite.
Status fit_error(const WindowFrame& frame_a, const WindowList& windows, const double* dy, const double* dx,
                 const UncertaintySettings& settings, double* error_x, double* error_y,
                 const std::atomic<bool>& stop);

// error_x, error_y[k]: the error of a deformation of frame A by -(half_u, half_v) and of B by
// +(half_u, half_v) with settings.interpolation, as the fit sees it, from each frame's offset
// curve (its resampler against Lanczos-4 on kSampleWindows windows); zero but for cubic
// convolution (the B-splines and Lanczos reproduce ramps).
Status resampling_error(const WindowFrame& frame_a, const WindowFrame& frame_b, const WindowList& windows,
                        const double* half_u, const double* half_v, const UncertaintySettings& settings,
                        double* error_x, double* error_y, const std::atomic<bool>& stop);

// The uncertainty of the vectors analyze_pair returned in `result` (its last_dy, last_dx,
// base_u, base_v and, after more than one pass, moved_a and moved_b set): the three terms
// in quadrature per window of the grid (ny x nx), NaN where result.valid is 0.
Status pair_uncertainty(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings,
                        const PairGrid& grid, const PairResult& result, double* sigma_x, double* sigma_y,
                        const std::atomic<bool>& stop);

}  // namespace piv

#endif
