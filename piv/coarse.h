// The first pass's reach beyond +-search px at a fraction of a wide search's
// cost: both padded frames halved (the mean of each 2x2 block), the window of
// half the side searched there over half the wide reach, and the full window
// then searched over +-kCoarseRefine px round twice the halved frames' best.
// A 32 px window over +-16 px scores 33 x 33 placements of 1024 pixels; this
// scores 17 x 17 of 256 and 9 x 9 of 1024, about a seventh of the work.
//
// Plain C++: pointers and strides, no Python objects; every result is the
// same bits for any thread count.
#ifndef PIV_COARSE_H
#define PIV_COARSE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scorer.h"
#include "workspace.h"

namespace piv {

constexpr int kCoarseRefine = 4;   // px searched in full frames round twice the halved frames' best
constexpr int kCoarseWindow = 24;  // the least window side halved (12 px of halved frames still find a peak)

// Whether windows of side `window` go through the halved frames for a search
// over +-reach px: wide enough that it saves work, large enough to hold a
// pattern when halved.
inline bool coarse_reach(int window, int reach) { return window >= kCoarseWindow && reach > 2 * kCoarseRefine; }

// Rows [r0, r1) of `halved` (frame.rows / 2 x frame.cols / 2, C order): the
// rounded mean of each 2x2 block of `frame` (ties up; exact for float64).
template <typename T>
void halve_rows(const Frame<T>& frame, T* halved, std::ptrdiff_t r0, std::ptrdiff_t r1);

extern template void halve_rows<std::uint8_t>(const Frame<std::uint8_t>&, std::uint8_t*, std::ptrdiff_t,
                                              std::ptrdiff_t);
extern template void halve_rows<std::uint16_t>(const Frame<std::uint16_t>&, std::uint16_t*, std::ptrdiff_t,
                                               std::ptrdiff_t);
extern template void halve_rows<double>(const Frame<double>&, double*, std::ptrdiff_t, std::ptrdiff_t);

// Both padded frames of a pair halved, in kept memory.
template <typename T>
class HalvedFrames {
public:
    HalvedFrames(const Frame<T>& a, const Frame<T>& b, int threads, const std::atomic<bool>& stop)
        : rows(a.rows / 2), cols(a.cols / 2)
    {
        T* to_a = (*workspace).padded_a.template get<T>(std::size_t(rows) * std::size_t(cols));
        T* to_b = (*workspace).padded_b.template get<T>(std::size_t(rows) * std::size_t(cols));
        const std::ptrdiff_t bands = (rows + kBandRows - 1) / kBandRows;
        run_parallel(int(2 * bands), threads, [&](int k) {
            const std::ptrdiff_t band = k / 2, r0 = band * kBandRows, r1 = std::min(rows, r0 + kBandRows);
            if (k % 2 == 0)
                halve_rows(a, to_a, r0, r1);
            else
                halve_rows(b, to_b, r0, r1);
        }, stop);
        halved_a = Frame<T>{to_a, rows, cols, cols};
        halved_b = Frame<T>{to_b, rows, cols, cols};
    }

    // Window of side `window` at (r, c) of the full frame A over +-reach px
    // of frame B (both full frames given, padded as the halved ones were):
    // the best of the halved frames, doubled, searched round in full frames.
    // The Match is from the window's corner, as a search of all +-reach px
    // gives it; its peak ratio is that of the full frames' placements searched.
    Match search(const Frame<T>& a, const Frame<T>& b, bool sad, Fit fit, Clock& clock, std::ptrdiff_t r,
                 std::ptrdiff_t c, int window, int reach, std::vector<double>& plane) const
    {
        int py, px;
        halved_best(r, c, window, reach, sad, clock, plane, &py, &px);
        const int limit = reach - kCoarseRefine;
        py = std::min(limit, std::max(-limit, 2 * py));
        px = std::min(limit, std::max(-limit, 2 * px));
        // B seen from the predicted placement: its search round (r, c) is the one round (r + py, c + px).
        const Frame<T> moved_b{b.At(py, px), b.rows, b.cols, b.pitch};
        const Scorer<T> scorer(a, moved_b, sad, fit, clock);
        Match m = scorer.search(r, c, window, kCoarseRefine, true, true, plane);
        m.dy += py;
        m.dx += px;
        m.best_y += py;
        m.best_x += px;
        return m;
    }

private:
    // The best placement (*py, *px) of the halved window over +-reach / 2 px (as
    // much of it as the halved frames hold) of the halved frames, from its corner.
    void halved_best(std::ptrdiff_t r, std::ptrdiff_t c, int window, int reach, bool sad, Clock& clock,
                     std::vector<double>& plane, int* py, int* px) const
    {
        const std::ptrdiff_t hr = r / 2, hc = c / 2;
        const int side = window / 2;
        const std::ptrdiff_t room = std::min({std::ptrdiff_t((reach + 1) / 2), hr, hc, rows - hr - side,
                                              cols - hc - side});
        const int half_reach = int(std::max<std::ptrdiff_t>(room, 0));
        const int cells = 2 * half_reach + 1;
        plane.resize(std::size_t(cells) * cells);
        const Instant t0 = std::chrono::steady_clock::now();
        score_region(halved_a, halved_b, hr, hc, hr - half_reach, hc - half_reach, side, cells, sad, plane.data());
        clock.kernel_ns.add(since(t0));
        const PlaneMinimum at = locate_minimum(plane.data(), cells);
        *py = at.by - half_reach;
        *px = at.bx - half_reach;
    }

    std::ptrdiff_t rows, cols;
    WorkspaceLease workspace;
    Frame<T> halved_a{}, halved_b{};
};

}  // namespace piv

#endif
