// The first pass's reach beyond +-search px at a fraction of a wide search's
// cost: both padded frames halved (the mean of each 2x2 block), the window of
// half the side searched there over half the wide reach, and the full window
// then searched over +-kCoarseRefine px round twice the halved frames' best
// and round twice their best apart from it. A 32 px window over +-16 px
// scores 33 x 33 placements of 1024 pixels; this scores 17 x 17 of 256 and
// twice 7 x 7 of 1024, a sixth of the work (half the time: small planes run
// at a third of the large ones' rate).
//
// Plain C++: pointers and strides, no Python objects; every result is the
// same bits for any thread count.
#ifndef PIV_COARSE_H
#define PIV_COARSE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "scorer.h"
#include "workspace.h"

namespace piv {

constexpr int kCoarseRefine = 3;   // px searched in full frames round twice the halved frames' best
constexpr int kCoarseCandidates = 2; // the halved frames' placements searched round in full frames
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

// A score plane's largest score and its least outside the +-kPeakExclusion
// square round (by, bx) (cells from its top-left; infinity for none): what a
// peak ratio is made of.
struct PlaneSpread {
    double top, second;
};

inline PlaneSpread plane_spread(const double* plane, int cells, int by, int bx)
{
    PlaneSpread spread{plane[0], kInf};
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x) {
            const double score = plane[std::size_t(y) * cells + x];
            spread.top = std::max(spread.top, score);
            if (std::abs(y - by) > kPeakExclusion || std::abs(x - bx) > kPeakExclusion)
                spread.second = std::min(spread.second, score);
        }
    return spread;
}

// Memory for a pair's halved frames, kept from pair to pair (a quarter of a
// workspace's padded frames; a whole workspace for them would keep every
// buffer of one more per pair side by side).
struct HalvedMemory {
    Buffer a, b;
};

class HalvedLease {
public:
    HalvedLease();
    ~HalvedLease();
    HalvedLease(const HalvedLease&) = delete;
    HalvedLease& operator=(const HalvedLease&) = delete;
    HalvedMemory& operator*() const { return *memory; }

private:
    std::unique_ptr<HalvedMemory> memory;
};

// Both padded frames of a pair halved, in kept memory.
template <typename T>
class HalvedFrames {
public:
    HalvedFrames(const Frame<T>& a, const Frame<T>& b, int threads, const std::atomic<bool>& stop)
        : rows(a.rows / 2), cols(a.cols / 2)
    {
        T* to_a = (*memory).a.template get<T>(std::size_t(rows) * std::size_t(cols));
        T* to_b = (*memory).b.template get<T>(std::size_t(rows) * std::size_t(cols));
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
    // of frame B (both full frames given, padded as the halved ones were),
    // whose search over a part of that reach matched `first` (its plane's
    // spread round its best `first_spread`): the halved frames' best and best
    // apart from it, doubled, each searched round in full frames; the lowest
    // of these kept unless `first`'s best scores below it (then `first`), as
    // the best of all +-reach px would be. From the window's corner; the peak
    // ratio over the placements of all these searches.
    Match search(const Frame<T>& a, const Frame<T>& b, bool sad, Fit fit, Clock& clock, std::ptrdiff_t r,
                 std::ptrdiff_t c, int window, int reach, const Match& first, const PlaneSpread& first_spread,
                 std::vector<double>& plane) const
    {
        int ys[kCoarseCandidates], xs[kCoarseCandidates], worst_y, worst_x;
        const int count = halved_candidates(r, c, window, reach, sad, clock, plane, ys, xs, &worst_y, &worst_x);
        const int limit = reach - kCoarseRefine, cells = 2 * kCoarseRefine + 1;
        Refined refined[kCoarseCandidates];
        int chosen = -1;
        for (int k = 0; k < count; ++k) {
            Refined& here = refined[k];
            here.py = std::min(limit, std::max(-limit, 2 * ys[k]));
            here.px = std::min(limit, std::max(-limit, 2 * xs[k]));
            if (k > 0 && here.py == refined[0].py && here.px == refined[0].px)
                break;
            // B seen from the predicted placement: its search round (r, c) is the one round (r + py, c + px).
            const Frame<T> moved_b{b.At(here.py, here.px), b.rows, b.cols, b.pitch};
            const Scorer<T> scorer(a, moved_b, sad, fit, clock);
            // Its peak ratio is made below, over every search's placements.
            here.match = scorer.search(r, c, window, kCoarseRefine, false, true, plane);
            const int by = here.match.best_y + kCoarseRefine, bx = here.match.best_x + kCoarseRefine;
            here.found = plane[std::size_t(by) * cells + bx];
            here.spread = plane_spread(plane.data(), cells, by, bx);
            here.match.dy += here.py;
            here.match.dx += here.px;
            here.match.best_y += here.py;
            here.match.best_x += here.px;
            here.used = true;
            if (chosen < 0 || here.found < refined[chosen].found)
                chosen = k;
        }
        // The first's best, and the full frames' score where the halved ones score worst
        // (the top a search of the whole reach would see, or near it).
        double before, worst;
        const Instant t0 = std::chrono::steady_clock::now();
        score_region(a, b, r, c, r + first.best_y, c + first.best_x, window, 1, sad, &before);
        const int wy = std::min(reach, std::max(-reach, 2 * worst_y)), wx = std::min(reach, std::max(-reach, 2 * worst_x));
        score_region(a, b, r, c, r + wy, c + wx, window, 1, sad, &worst);
        clock.kernel_ns.add(since(t0));
        const Refined& best = refined[chosen];
        if (before < best.found)
            return first;
        // The peak ratio over all searches: their second peaks, and their bests
        // where these lie outside the exclusion round the best, compete.
        double top = std::max({best.spread.top, first_spread.top, worst});
        double second = std::min({best.spread.second, first_spread.second,
                                  apart(first, best.match) ? before : kInf});
        for (const Refined& other : refined) {
            if (!other.used || &other == &best)
                continue;
            top = std::max(top, other.spread.top);
            second = std::min({second, other.spread.second, apart(other.match, best.match) ? other.found : kInf});
        }
        second = std::min(second, top);
        Match m = best.match;
        const double ratio = (top - best.found) / (top - second);
        m.ratio = std::isnan(ratio) ? 1.0 : ratio;
        return m;
    }

private:
    struct Refined {
        Match match{};
        double found = kInf;  // its best score
        PlaneSpread spread{};
        int py = 0, px = 0;
        bool used = false;
    };

    static bool apart(const Match& one, const Match& other)
    {
        return std::abs(one.best_y - other.best_y) > kPeakExclusion || std::abs(one.best_x - other.best_x) > kPeakExclusion;
    }

    // The halved window's best placement over +-reach / 2 px (as much of it as
    // the halved frames hold) and its best outside the +-kPeakExclusion square
    // round that, px of the halved frames from its corner, into (ys, xs), and
    // its worst placement into (*worst_y, *worst_x): how many bests (1 or 2).
    int halved_candidates(std::ptrdiff_t r, std::ptrdiff_t c, int window, int reach, bool sad, Clock& clock,
                          std::vector<double>& plane, int* ys, int* xs, int* worst_y, int* worst_x) const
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
        ys[0] = at.by - half_reach;
        xs[0] = at.bx - half_reach;
        double second = kInf;
        int found = 1;
        bool worst_seen = false;
        for (int y = 0; y < cells; ++y)
            for (int x = 0; x < cells; ++x) {
                const double score = plane[std::size_t(y) * cells + x];
                if (score == at.top && !worst_seen) {
                    *worst_y = y - half_reach;
                    *worst_x = x - half_reach;
                    worst_seen = true;
                }
                if ((std::abs(y - at.by) > kPeakExclusion || std::abs(x - at.bx) > kPeakExclusion) && score < second) {
                    second = score;
                    ys[1] = y - half_reach;
                    xs[1] = x - half_reach;
                    found = 2;
                }
            }
        return found;
    }

    std::ptrdiff_t rows, cols;
    HalvedLease memory;
    Frame<T> halved_a{}, halved_b{};
};

}  // namespace piv

#endif
