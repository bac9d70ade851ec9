// The scoring stage: the batch scores of a window over its search region,
// the energies (sum of x^2 for SSD, of |x| for SAD) and plain sums of blocks,
// and the fits shared by every pass, of one pair or of planes summed over
// many: the whole-pixel minimum, the normalised similarity round it, its
// sub-pixel peak and the peak ratio.
//
// Plain C++: pointers and strides, no Python objects.
#ifndef PIV_SCORER_H
#define PIV_SCORER_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "batch.h"
#include "batch_choice.h"
#include "engine.h"
#include "workspace.h"

namespace piv {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A frame as the scoring reads it: C order, `pitch` elements a row.
template <typename T>
struct Frame {
    const T* data;
    std::ptrdiff_t rows, cols, pitch;
    const T* At(std::ptrdiff_t r, std::ptrdiff_t c) const { return data + r * pitch + c; }
};

// Energies (sum of x^2 for SSD, of |x| for SAD) and plain sums of blocks:
// exact integers for integer frames, float64 running sums otherwise.
template <typename T>
using Accumulator = typename std::conditional<std::is_integral<T>::value, std::int64_t, double>::type;

// Per row: 8-bit squares summed in int32 (a row of up to 2^15 of them fits),
// 16-bit ones in int64.
template <typename T>
using RowAccumulator =
    typename std::conditional<std::is_same<T, std::uint8_t>::value, std::int32_t, Accumulator<T>>::type;

template <typename T>
RowAccumulator<T> energy_term(T x, bool sad)
{
    using A = RowAccumulator<T>;
    if (sad)
        return std::is_integral<T>::value ? A(x) : A(std::fabs(double(x)));
    return A(x) * A(x);
}

// Energy (and, with `sums`, plain sum) of row[0 .. width): loops without a
// branch inside, so that they vectorise.
template <typename T, bool sums>
void span(const T* row, int width, bool sad, RowAccumulator<T>* energy, RowAccumulator<T>* sum)
{
    using A = RowAccumulator<T>;
    A e = 0, s = 0;
    if (sad && std::is_integral<T>::value) {
        for (int x = 0; x < width; ++x)
            e += A(row[x]);
        s = e;
    } else if (sad) {
        for (int x = 0; x < width; ++x) {
            e += A(std::fabs(double(row[x])));
            if (sums)
                s += A(row[x]);
        }
    } else {
        for (int x = 0; x < width; ++x) {
            e += A(row[x]) * A(row[x]);
            if (sums)
                s += A(row[x]);
        }
    }
    *energy = e;
    *sum = s;
}

// The window x window block of `frame` at (r, c): its energy and (with `sums`) its plain sum.
template <typename T, bool sums>
void block_sums(const Frame<T>& frame, std::ptrdiff_t r, std::ptrdiff_t c, int window, bool sad, double* energy,
                double* sum)
{
    Accumulator<T> e = 0, s = 0;
    for (int y = 0; y < window; ++y) {
        RowAccumulator<T> le, ls;
        span<T, sums>(frame.At(r + y, c), window, sad, &le, &ls);
        e += le;
        s += ls;
    }
    *energy = double(e);
    *sum = double(s);
}

// The same for the 3x3 blocks with top-left corners (r + i, c + j), i, j < 3,
// row major: each row's three spans (the first summed, the others slid on
// from it), then each block's rows.
template <typename T, bool sums>
void block_sums_3x3(const Frame<T>& frame, std::ptrdiff_t r, std::ptrdiff_t c, int window, bool sad,
                    double energy[9], double sum[9])
{
    using A = Accumulator<T>;
    using R = RowAccumulator<T>;
    A e[9] = {}, s[9] = {};
    for (int y = 0; y < window + 2; ++y) {
        const T* row = frame.At(r + y, c);
        R span_e[3], span_s[3];
        span<T, sums>(row, window, sad, &span_e[0], &span_s[0]);
        for (int j = 1; j < 3; ++j) {
            span_e[j] = span_e[j - 1] - energy_term(row[j - 1], sad) + energy_term(row[window + j - 1], sad);
            span_s[j] = sums ? span_s[j - 1] - R(row[j - 1]) + R(row[window + j - 1]) : R(0);
        }
        const int first = std::max(0, y - window + 1), last = std::min(2, y);
        for (int i = first; i <= last; ++i) {
            for (int j = 0; j < 3; ++j) {
                e[3 * i + j] += span_e[j];
                s[3 * i + j] += span_s[j];
            }
        }
    }
    for (int k = 0; k < 9; ++k) {
        energy[k] = double(e[k]);
        sum[k] = double(s[k]);
    }
}


// The smallest and the largest of values[0 .. n), n >= 1, two lanes at a time:
// for scores (never NaN) they are exact in any order.
void min_max(const double* values, std::ptrdiff_t n, double* low, double* high);

inline double similarity_of(double score, double energy)
{
    const double s = 1.0 - score / energy;
    return std::isfinite(s) ? s : 1.0;
}

// The zero-mean similarity of a score from its window's and block's terms:
// d2 = (S_window - S_block)^2, e the energies and s2 the squared plain sums of
// `count` pixels each: 1 - SSD0 / (E0_window + E0_block), SSD0 = SSD - d2 / n,
// E0 = E - S^2 / n.
inline double zero_mean_similarity(double score, double d2, double e_window, double s2_window, double e_block,
                                   double s2_block, double count)
{
    const double zero_score = score - d2 / count;
    const double ew = e_window - s2_window / count;
    const double eb = e_block - s2_block / count;
    return similarity_of(zero_score, ew + eb);
}

inline bool fits(double fy, double fx)
{
    return std::isfinite(fy) && std::isfinite(fx) && std::fabs(fy) <= 1 && std::fabs(fx) <= 1;
}

// What one search of a window gives.
struct Match {
    double dy, dx;      // from the window's corner (the search's centre)
    bool fit;
    double ratio;       // peak ratio, where asked for
    int best_y, best_x; // the whole-pixel best, from the centre
};

// The whole-pixel minimum of a cells x cells score plane (the first of equal
// ones) and the 3x3 fitted round it: the best held one cell inside the plane.
struct PlaneMinimum {
    int by, bx, cy, cx;
    bool inner;   // the best not on the plane's edge
    double top;   // the plane's largest score
};

PlaneMinimum locate_minimum(const double* plane, int cells);

// The Match of a plane over +-reach px from its minimum `at` and the
// similarity of the 3x3 round (at.cy, at.cx), row major (nullptr for a plane
// of fewer than 3 x 3 cells); the peak ratio where asked for.
Match fit_minimum(const double* plane, int reach, const PlaneMinimum& at, const double* similarity, Fit fit,
                  bool peak_ratio);

// 3x3 scores of the placements round (at_y, at_x) px and their similarity: a
// fit (dy, dx) where the middle one is the best.
void fit_middle(const double scores[9], const double similarity[9], Fit fit, int at_y, int at_x, double* dy,
                double* dx, bool* fit_out);

// cells x cells scores of the window of side `window` at (wr, wc) of `from`
// over the region at (rr, rc) of `into`, through the exact batch kernels.
template <typename T>
void score_region(const Frame<T>& from, const Frame<T>& into, std::ptrdiff_t wr, std::ptrdiff_t wc, std::ptrdiff_t rr,
                  std::ptrdiff_t rc, int window, int cells, bool sad, double* out)
{
    View2D<T> windowView(const_cast<T*>(from.At(wr, wc)), window, window, from.pitch, 1);
    View2D<T> regionView(const_cast<T*>(into.At(rr, rc)), window + cells - 1, window + cells - 1, into.pitch, 1);
    View2D<double> planeView(out, cells, cells, cells, 1);
    if (sad)
        BatchKernel<true, T>()(windowView, regionView, planeView, cells - 1, cells - 1);
    else
        BatchKernel<false, T>()(windowView, regionView, planeView, cells - 1, cells - 1);
}

// The solid pixels of a pair (flagged 1: left out of every score and energy of a
// window they cut), rows x cols of the frames, C order, read at the scorer's
// coordinates less (row_offset, col_offset); beyond the frames the nearest
// edge pixel's, as the frames are padded. Without data no pixel is solid.
constexpr int kSolidMargin = 2;   // px kept clear of the solid round the pixels a cut window is scored on

struct PixelMask {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t row_offset = 0, col_offset = 0;
    // Counts of solid pixels (solid_counts): the frame's pixels extended by `extension`
    // on every side (edge pixels repeated), summed from the top-left corner.
    const std::int32_t* counts = nullptr;
    std::ptrdiff_t extension = 0;

    bool solid(std::ptrdiff_t r, std::ptrdiff_t c) const
    {
        const std::ptrdiff_t y = std::min(std::max(r - row_offset, std::ptrdiff_t(0)), rows - 1);
        const std::ptrdiff_t x = std::min(std::max(c - col_offset, std::ptrdiff_t(0)), cols - 1);
        return data[y * cols + x] != 0;
    }
    // Whether a solid pixel lies in rows [r0, r1), columns [c0, c1) (scorer coordinates).
    bool any_solid(std::ptrdiff_t r0, std::ptrdiff_t c0, std::ptrdiff_t r1, std::ptrdiff_t c1) const
    {
        const std::ptrdiff_t pitch = cols + 2 * extension + 1, top = rows + 2 * extension;
        const auto at = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
            const std::ptrdiff_t y = std::min(std::max(r - row_offset + extension, std::ptrdiff_t(0)), top);
            const std::ptrdiff_t x = std::min(std::max(c - col_offset + extension, std::ptrdiff_t(0)), pitch - 1);
            return counts[y * pitch + x];
        };
        if (counts && r0 - row_offset >= -extension && c0 - col_offset >= -extension &&
            r1 - row_offset <= rows + extension && c1 - col_offset <= cols + extension)
            return at(r1, c1) - at(r0, c1) - at(r1, c0) + at(r0, c0) > 0;
        for (std::ptrdiff_t r = r0; r < r1; ++r)
            for (std::ptrdiff_t c = c0; c < c1; ++c)
                if (solid(r, c))
                    return true;
        return false;
    }
    // Within kSolidMargin px (on each axis) of a solid pixel: the lags of the
    // sub-pixel fit round the best (+-1) and the deformation's half shifts
    // would read that solid pixel in the other frame.
    bool near_solid(std::ptrdiff_t r, std::ptrdiff_t c) const
    {
        return any_solid(r - kSolidMargin, c - kSolidMargin, r + kSolidMargin + 1, c + kSolidMargin + 1);
    }
    // The pixels (y, x) of the window of side `window` at (r, c) it is scored
    // on, row major, into `fluid` as y * window + x; false (and `fluid`
    // untouched) where no solid pixel lies within the window or kSolidMargin
    // px of it. Those are the pixels clear of the solid whose mirror image
    // through the window's centre is clear too, so that what is measured is
    // centred on the window's own centre (the fluid half of a window at a wall
    // moves unlike the point the vector is for); all the clear pixels where
    // that leaves fewer than an eighth of the window's.
    bool cuts(std::ptrdiff_t r, std::ptrdiff_t c, int window, std::vector<int>& fluid) const
    {
        const int m = kSolidMargin, side = window + 2 * m;
        if (!data || !any_solid(r - m, c - m, r + window + m, c + window + m))
            return false;
        // The solid flags round the window, grown by m px along the rows, then down the columns.
        thread_local std::vector<std::uint8_t> flags, across;
        flags.resize(std::size_t(side) * std::size_t(side));
        across.resize(flags.size());
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                flags[std::size_t(y) * side + x] = solid(r - m + y, c - m + x);
        for (int y = 0; y < side; ++y)
            for (int x = m; x < side - m; ++x) {
                std::uint8_t near = 0;
                for (int d = -m; d <= m; ++d)
                    near |= flags[std::size_t(y) * side + x + d];
                across[std::size_t(y) * side + x] = near;
            }
        thread_local std::vector<std::uint8_t> clear;
        clear.resize(std::size_t(window) * std::size_t(window));
        for (int y = 0; y < window; ++y)
            for (int x = 0; x < window; ++x) {
                std::uint8_t near = 0;
                for (int d = -m; d <= m; ++d)
                    near |= across[std::size_t(y + m + d) * side + x + m];
                clear[std::size_t(y) * window + x] = !near;
            }
        const std::size_t last = clear.size() - 1;
        fluid.clear();
        for (std::size_t k = 0; k <= last; ++k)
            if (clear[k] && clear[last - k])
                fluid.push_back(int(k));
        if (8 * fluid.size() >= clear.size())
            return true;
        fluid.clear();
        for (std::size_t k = 0; k <= last; ++k)
            if (clear[k])
                fluid.push_back(int(k));
        return true;
    }
};

// The pixels each of a pass's windows is scored on where the solid cuts it (empty for the
// others): PixelMask::cuts of the windows of side `window` at (rows[k], cols[k]).
inline std::vector<std::vector<int>> cut_windows(const PixelMask& mask, const std::vector<std::ptrdiff_t>& rows,
                                                 const std::vector<std::ptrdiff_t>& cols, int window)
{
    std::vector<std::vector<int>> pixels(rows.size());
    if (!mask.data)
        return pixels;
    std::vector<int> fluid;
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (mask.cuts(rows[k], cols[k], window, fluid))
            pixels[k] = fluid;
    return pixels;
}

// PixelMask's counts of the rows x cols flags `solid` (C order) extended by `extension`
// px on every side, edge pixels repeated: (rows + 2 e + 1) x (cols + 2 e + 1), the
// first row and column zero.
inline std::vector<std::int32_t> solid_counts(const std::uint8_t* solid, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                              std::ptrdiff_t extension)
{
    const std::ptrdiff_t height = rows + 2 * extension, width = cols + 2 * extension, pitch = width + 1;
    std::vector<std::int32_t> counts(std::size_t((height + 1) * pitch), 0);
    for (std::ptrdiff_t y = 0; y < height; ++y) {
        const std::ptrdiff_t from = std::min(std::max(y - extension, std::ptrdiff_t(0)), rows - 1);
        std::int32_t run = 0;
        for (std::ptrdiff_t x = 0; x < width; ++x) {
            run += solid[from * cols + std::min(std::max(x - extension, std::ptrdiff_t(0)), cols - 1)] != 0;
            counts[std::size_t((y + 1) * pitch + x + 1)] = counts[std::size_t(y * pitch + x + 1)] + run;
        }
    }
    return counts;
}

// A window's fluid pixels: offsets into `from` of the window's and into `into` of a block's.
template <typename T>
struct FluidPixels {
    const std::vector<int>& index;   // y * window + x
    int window;
    std::ptrdiff_t at(const Frame<T>& frame, int k) const
    {
        const int i = index[std::size_t(k)];
        return std::ptrdiff_t(i / window) * frame.pitch + i % window;
    }
};

// Runs of a window's pixels along its rows: row y, columns [begin, end).
struct PixelRun {
    int y, begin, end;
};

// The runs of the pixels `fluid` holds (y * window + x, row major) and of the others.
inline void pixel_runs(const std::vector<int>& fluid, int window, std::vector<PixelRun>& held,
                       std::vector<PixelRun>& others)
{
    thread_local std::vector<std::uint8_t> in;
    in.assign(std::size_t(window) * std::size_t(window), 0);
    for (int k : fluid)
        in[std::size_t(k)] = 1;
    held.clear();
    others.clear();
    for (int y = 0; y < window; ++y) {
        int x = 0;
        while (x < window) {
            const std::uint8_t kind = in[std::size_t(y) * window + x];
            int end = x + 1;
            while (end < window && in[std::size_t(y) * window + end] == kind)
                ++end;
            (kind ? held : others).push_back(PixelRun{y, x, end});
            x = end;
        }
    }
}

// Per row of the rows x cols pixels of `frame` from (r, c), the running sums of their
// energy terms (with `plain`, of the pixels themselves) from the row's start: row y's
// sum of its first x pixels at [y (cols + 1) + x].
template <typename T>
void row_running_sums(const Frame<T>& frame, std::ptrdiff_t r, std::ptrdiff_t c, int rows, int cols, bool sad,
                      bool plain, std::vector<Accumulator<T>>& out)
{
    using A = Accumulator<T>;
    out.resize(std::size_t(rows) * std::size_t(cols + 1));
    for (int y = 0; y < rows; ++y) {
        const T* row = frame.At(r + y, c);
        A* to = out.data() + std::ptrdiff_t(y) * (cols + 1);
        A sum = 0;
        to[0] = 0;
        for (int x = 0; x < cols; ++x) {
            sum += plain ? A(row[x]) : A(energy_term(row[x], sad));
            to[x + 1] = sum;
        }
    }
}

// The sum over `runs` of the running sums' spans, the runs moved by (i, j).
template <typename A>
A runs_sum(const std::vector<A>& sums, int pitch, const std::vector<PixelRun>& runs, int i, int j)
{
    A total = 0;
    for (const PixelRun& run : runs) {
        const A* row = sums.data() + std::ptrdiff_t(i + run.y) * pitch + j;
        total += row[run.end] - row[run.begin];
    }
    return total;
}

// The scores over the fluid pixels alone of the window at (wr, wc) of `from`
// over cells x cells placements from (rr, rc) in `into`: the masked
// similarity, as exact as the batch kernels' (integer sums for integer
// frames). The window with its other pixels set to 0 is scored by the batch
// kernels; what those pixels added there is phi(0 - x) = the energy term of
// x, summed over their runs from running sums along the region's rows.
template <typename T>
void masked_scores(const Frame<T>& from, const Frame<T>& into, const FluidPixels<T>& fluid, std::ptrdiff_t wr,
                   std::ptrdiff_t wc, std::ptrdiff_t rr, std::ptrdiff_t rc, int cells, bool sad, double* out)
{
    using A = Accumulator<T>;
    const int window = fluid.window, span = window + cells - 1;
    thread_local std::vector<T> zeroed;
    zeroed.assign(std::size_t(window) * std::size_t(window), T(0));
    const T* source = from.At(wr, wc);
    for (int k : fluid.index)
        zeroed[std::size_t(k)] = source[std::ptrdiff_t(k / window) * from.pitch + k % window];
    const Frame<T> kept{zeroed.data(), window, window, window};
    score_region(kept, into, 0, 0, rr, rc, window, cells, sad, out);
    thread_local std::vector<PixelRun> held, others;
    pixel_runs(fluid.index, window, held, others);
    thread_local std::vector<A> sums;
    row_running_sums(into, rr, rc, span, span, sad, false, sums);
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j)
            out[std::size_t(i) * cells + j] -= double(runs_sum(sums, span + 1, others, i, j));
}

// Energies and plain sums over the fluid pixels of the cells x cells blocks of `frame`
// with corners from (r, c), row major: running sums along the rows over the fluid runs.
template <typename T>
void masked_block_planes(const Frame<T>& frame, const FluidPixels<T>& fluid, std::ptrdiff_t r, std::ptrdiff_t c,
                         int cells, bool sad, double* energy, double* sum)
{
    using A = Accumulator<T>;
    const int window = fluid.window, span = window + cells - 1;
    thread_local std::vector<PixelRun> held, others;
    pixel_runs(fluid.index, window, held, others);
    thread_local std::vector<A> energies, plain;
    row_running_sums(frame, r, c, span, span, sad, false, energies);
    row_running_sums(frame, r, c, span, span, sad, true, plain);
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            energy[std::size_t(i) * cells + j] = double(runs_sum(energies, span + 1, held, i, j));
            sum[std::size_t(i) * cells + j] = double(runs_sum(plain, span + 1, held, i, j));
        }
    }
}

// Energy and plain sum of the fluid pixels of the block at (r, c) of `frame`.
template <typename T>
void masked_block_sums(const Frame<T>& frame, const FluidPixels<T>& fluid, std::ptrdiff_t r, std::ptrdiff_t c,
                       bool sad, double* energy, double* sum)
{
    using A = Accumulator<T>;
    const T* block = frame.At(r, c);
    A e = 0, s = 0;
    for (int k = 0; k < int(fluid.index.size()); ++k) {
        const T x = block[fluid.at(frame, k)];
        e += A(energy_term(x, sad));
        s += A(x);
    }
    *energy = double(e);
    *sum = double(s);
}

// Scores and fits of one pass's windows of one pair, frames of type T; a
// window that `mask` cuts is scored on its fluid pixels alone.
template <typename T>
class Scorer {
public:
    Scorer(Frame<T> a, Frame<T> b, bool sad, Fit fit, Clock& clock) : a(a), b(b), sad(sad), fit(fit), clock(clock) {}

    // Window of side `window` at (r, c) of frame A over the placements up to
    // `reach` px from (r, c) in frame B. Peak ratio and the zero-mean
    // similarity (SSD only) where asked for.
    // `fluid`, where not empty: the pixels it is scored on (cut_windows).
    Match search(std::ptrdiff_t r, std::ptrdiff_t c, int window, int reach, bool peak_ratio, bool zero_mean,
                 std::vector<double>& plane, const std::vector<int>& fluid = {}) const
    {
        const int cells = 2 * reach + 1;
        plane.resize(std::size_t(cells) * cells);
        const Instant t0 = std::chrono::steady_clock::now();
        const bool cut = !fluid.empty();
        if (cut)
            masked_scores(a, b, FluidPixels<T>{fluid, window}, r, c, r - reach, c - reach, cells, sad, plane.data());
        else
            score_region(a, b, r, c, r - reach, c - reach, window, cells, sad, plane.data());
        const Instant t1 = std::chrono::steady_clock::now();
        clock.kernel_ns.add(between(t0, t1));

        const PlaneMinimum at = locate_minimum(plane.data(), cells);
        double similarity[9];
        if (cells >= 3) {
            double scores[9];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    scores[3 * i + j] = plane[std::size_t(at.cy - 1 + i) * cells + (at.cx - 1 + j)];
            similarities(b, a, r - reach + at.cy - 1, c - reach + at.cx - 1, r, c, window, scores, zero_mean && !sad,
                         cut ? &fluid : nullptr, similarity);
        }
        const Match m = fit_minimum(plane.data(), reach, at, cells >= 3 ? similarity : nullptr, fit, peak_ratio);
        clock.fit_ns.add(between(t1, std::chrono::steady_clock::now()));
        return m;
    }

    // Window at (r, c) of frame B (the frames swapped) over the 3x3 placements
    // round (at_y, at_x) px in frame A: a fit where the middle one is the best.
    void around(std::ptrdiff_t r, std::ptrdiff_t c, int window, int at_y, int at_x, double* dy, double* dx,
                bool* fit_out, const std::vector<int>& fluid = {}) const
    {
        double scores[9];
        const Instant t0 = std::chrono::steady_clock::now();
        const bool cut = !fluid.empty();
        if (cut)
            masked_scores(b, a, FluidPixels<T>{fluid, window}, r, c, r + at_y - 1, c + at_x - 1, 3, sad, scores);
        else
            score_region(b, a, r, c, r + at_y - 1, c + at_x - 1, window, 3, sad, scores);
        const Instant t1 = std::chrono::steady_clock::now();
        clock.kernel_ns.add(between(t0, t1));
        double similarity[9];
        similarities(a, b, r + at_y - 1, c + at_x - 1, r, c, window, scores, false, cut ? &fluid : nullptr,
                     similarity);
        fit_middle(scores, similarity, fit, at_y, at_x, dy, dx, fit_out);
        clock.fit_ns.add(between(t1, std::chrono::steady_clock::now()));
    }

private:
    // The similarity of 3x3 scores: blocks of `blocks` with corners (br + i, bc + j)
    // against the window of `window_frame` at (wr, wc).
    // With `fluid`, over the window's fluid pixels alone.
    void similarities(const Frame<T>& blocks, const Frame<T>& window_frame, std::ptrdiff_t br, std::ptrdiff_t bc,
                      std::ptrdiff_t wr, std::ptrdiff_t wc, int window, const double scores[9], bool zero_mean,
                      const std::vector<int>* fluid, double similarity[9]) const
    {
        double energy_w, sum_w, energy_b[9], sum_b[9];
        double count = double(window) * double(window);
        if (fluid) {
            const FluidPixels<T> pixels{*fluid, window};
            masked_block_sums(window_frame, pixels, wr, wc, sad, &energy_w, &sum_w);
            for (int k = 0; k < 9; ++k)
                masked_block_sums(blocks, pixels, br + k / 3, bc + k % 3, sad, &energy_b[k], &sum_b[k]);
            count = double(fluid->size());
        } else if (zero_mean) {
            block_sums<T, true>(window_frame, wr, wc, window, sad, &energy_w, &sum_w);
            block_sums_3x3<T, true>(blocks, br, bc, window, sad, energy_b, sum_b);
        } else {
            block_sums<T, false>(window_frame, wr, wc, window, sad, &energy_w, &sum_w);
            block_sums_3x3<T, false>(blocks, br, bc, window, sad, energy_b, sum_b);
        }
        for (int k = 0; k < 9; ++k) {
            if (zero_mean) {
                const double difference = sum_w - sum_b[k];
                similarity[k] = zero_mean_similarity(scores[k], difference * difference, energy_w, sum_w * sum_w,
                                                     energy_b[k], sum_b[k] * sum_b[k], count);
            } else {
                similarity[k] = similarity_of(scores[k], energy_w + energy_b[k]);
            }
        }
    }

    Frame<T> a, b;
    bool sad;
    Fit fit;
    Clock& clock;
};

}  // namespace piv

#endif
