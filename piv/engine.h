// The multi-pass PIV analysis of one frame pair, from frame views to the
// vector grid: batch scores through the kernels, the minimum, the peak ratio,
// the similarity and its sub-pixel fit, the first pass widened where it fell
// short, the later passes on frames deformed by the field so far and scored
// both ways round, validation, replacement and the 3x3 low-pass.
//
// Plain C++: pointers and strides, no Python objects. The work of one pair is
// shared out over the batch thread pool (kernels/batch.h) in windows and bands
// of rows; every result is the same bits for any thread count. A stop flag is
// looked at between steps and by every batch run.
//
// The stages the passes are made of: workspace.h (thread pool runs, kept
// memory, clocks), deform.h (padding, resampling by a predictor), scorer.h
// (scores, energies, fits), validate.h (widening, median test, replacement);
// passes.cpp runs them for one pair, ensemble.h for planes summed over many.
#ifndef PIV_ENGINE_H
#define PIV_ENGINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "resample.h"

namespace piv {

enum class Fit { gauss, parabolic, centroid };

// Resampling of the deformed frames: prefiltered B-splines (quintic, cubic),
// cubic convolution (a = -0.75) or Lanczos-4, all at the exact positions asked
// for and mirrored about the frames' edge pixels.
enum class Interpolation { bspline5, bspline3, cubic, lanczos };

constexpr int kLaterSearch = 2;             // px searched round the predictor after the first pass
constexpr int kWidening = 2;                // first-pass windows falling short are searched again this much as far
constexpr double kPeakRatioThreshold = 1.2; // pass-1 peak ratios below this mark a vector invalid
constexpr int kPeakExclusion = 2;           // the second peak lies outside the +-2 px square round the best

// The validation's choices (pivkit.AnalysisSettings): the median test's
// neighbourhood (3, 5 or 35: both must agree; grid.h), threshold and
// epsilon (px), the local 5x5 fit's threshold (0: none; grid.h), the first
// pass's peak-ratio threshold, the limits of u and v and of u^2 + v^2 (px;
// a vector beyond them fails), the last pass's field low-passed 3x3 over the
// active windows, windows without signal reported with their filled value
// (flagged replaced), and rejected vectors replaced from their neighbours'
// local fit (grid.h, fit_replaced).
struct Validation {
    int size = 35;
    double threshold = 2.0, epsilon = 0.1, fit_threshold = 2.5, peak_ratio = kPeakRatioThreshold;
    static constexpr double kNone = std::numeric_limits<double>::infinity();
    double u_min = -kNone, u_max = kNone, v_min = -kNone, v_max = kNone, max_speed = kNone;
    bool smooth = false, fill_holes = false;
    bool fit_replacement = true;   // replaced from the valid 5x5 neighbours' quadratic (grid.h)
    bool within_limits(double u, double v) const
    {
        return u >= u_min && u <= u_max && v >= v_min && v <= v_max && u * u + v * v <= max_speed * max_speed;
    }
};

struct PairSettings {
    std::vector<int> windows;  // side of the windows of each pass
    int search = 8;            // first pass: +-search px
    bool sad = false;          // SAD, else SSD
    Fit fit = Fit::gauss;
    bool validate = true;
    Validation validation;
    Interpolation interpolation = Interpolation::bspline5;
    int threads = 1;
};

// The window grid: ny x nx windows of the last pass's side with top-left
// corners (row0[i], col0[j]) in frame pixels; windows of another side are
// centred on them. The frames are padded by `pad` px (edge pixels repeated);
// the later passes resample rows [box_top, box_bottom) and columns
// [box_left, box_right) of the padded frames. Flags are ny x nx bytes.
struct PairGrid {
    std::vector<std::int64_t> row0, col0;
    std::ptrdiff_t pad = 0;
    std::ptrdiff_t box_top = 0, box_bottom = 0, box_left = 0, box_right = 0;
    const std::uint8_t* masked = nullptr;    // u = v = 0, left out
    const std::uint8_t* inactive = nullptr;  // masked or without signal: left out of tests and filling
    const std::uint8_t* solid = nullptr;     // solid_rows x solid_cols (the frames'), 1 = solid pixel:
    std::ptrdiff_t solid_rows = 0, solid_cols = 0;   // windows it cuts are scored on the rest (scorer.h)
    int ny() const { return int(row0.size()); }
    int nx() const { return int(col0.size()); }
};

// Results on the grid (ny x nx) and, where the pointers are set, what the
// last pass matched: its residuals (dy, dx per window, from the window's
// corner, before any replacement), the grid field it deformed by (base_u,
// base_v; zero after one pass) and the deformed frames (box-sized, C order, of
// the frames' type).
struct PairResult {
    double* u = nullptr;
    double* v = nullptr;
    double* peak_ratio = nullptr;
    std::uint8_t* valid = nullptr;
    std::uint8_t* replaced = nullptr;
    double* last_dy = nullptr;
    double* last_dx = nullptr;
    double* base_u = nullptr;
    double* base_v = nullptr;
    void* moved_a = nullptr;
    void* moved_b = nullptr;
};

constexpr int kProfileEntries = 7;

enum class Status { done, stopped, out_of_memory, out_of_range, no_threads };

// The type the frames are scored (and deformed) as: their own, except uint16
// SAD over a search too wide for the 16-bit kernels (kernels/batch_choice.h),
// which goes as float64 (exact for 16-bit values).
Sample scored_sample(const PairSettings& settings, Sample frames);

// frame_a and frame_b: one shape, one type (u8, u16 or f64; f32 is refused),
// any strides. InitKernels() (kernels/registry.h) must have run. Returns done
// with every result written, or why not. The moved frames of `result`, where
// given, are of scored_sample's type. `profile`, where given, gets
// kProfileEntries values: thread-seconds in the kernels, in the rest of the
// window work (energies, fits, peak ratios), in the resampling (the field
// carried to the pixels and both frames sampled); wall seconds of the
// B-spline prefilter, of the grid steps (median tests, filling, low-pass), of
// the padding; the wall time of the whole.
Status analyze_pair(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
                    const PairResult& result, const std::atomic<bool>& stop, double* profile = nullptr);

// The sub-pixel offset (dy, dx) of the peak of a 3x3 similarity block (row
// major); NaN where no fit exists.
void subpixel_peak(const double similarity[9], Fit fit, double* dy, double* dx);

}  // namespace piv

#endif
