// The validation stage (see validate.h).
#include "validate.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "grid.h"

namespace piv {

namespace {

// Grid rows of a band of the median test.
constexpr int kGridBandRows = 8;

}  // namespace

std::vector<int> FieldSteps::widening(const PassResult& first, std::vector<std::uint8_t>& outliers,
                                      bool& have_outliers)
{
    std::vector<std::uint8_t> again(n);
    for (std::size_t i = 0; i < n; ++i)
        again[i] = !first.fit[i];
    have_outliers = false;
    if (settings.validate) {
        std::vector<std::uint8_t> good(n);
        for (std::size_t i = 0; i < n; ++i)
            good[i] = first.fit[i] && first.ratio[i] >= kPeakRatioThreshold && !grid.inactive[i];
        outliers.assign(n, 0);
        const auto t0 = std::chrono::steady_clock::now();
        median_test(first.dx.data(), first.dy.data(), good.data(), outliers.data());
        clock.grid_ns += since(t0);
        have_outliers = true;
        for (std::size_t i = 0; i < n; ++i)
            again[i] = again[i] || first.ratio[i] < kPeakRatioThreshold || outliers[i];
    }
    std::vector<int> index;
    for (std::size_t i = 0; i < n; ++i)
        if (again[i] && !grid.inactive[i])
            index.push_back(int(i));
    return index;
}

bool FieldSteps::take_wider(const std::vector<int>& index, const std::vector<Match>& wide, PassResult& first) const
{
    bool taken = false;
    for (std::size_t k = 0; k < index.size(); ++k) {
        const Match& m = wide[k];
        const std::size_t i = std::size_t(index[k]);
        const int reach = std::max(std::abs(m.best_y), std::abs(m.best_x));
        if (reach > settings.search || (!first.fit[i] && m.fit)) {
            first.set(i, m);
            taken = true;
        }
    }
    return taken;
}

// The median test in bands of grid rows on the pool: each band tested as a grid of
// its own with one row more on either side, whose results are dropped. A vector's
// test reads its 3x3 neighbours only, and the extrapolation at a band's cut edge
// reaches those dropped rows alone, so every band gives the whole grid's flags.
void FieldSteps::median_test(const double* u, const double* v, const std::uint8_t* usable, std::uint8_t* outlier)
{
    const int band = kGridBandRows;
    const int bands = (ny + band - 1) / band;
    run_parallel(bands, settings.threads, [&](int k) {
        const int r0 = k * band, r1 = std::min(ny, r0 + band);
        const int top = std::max(0, r0 - 1), bottom = std::min(ny, r1 + 1);
        const std::size_t offset = std::size_t(top) * std::size_t(nx);
        thread_local std::vector<std::uint8_t> found;
        found.resize(std::size_t(bottom - top) * std::size_t(nx));
        median_outliers(u + offset, v + offset, usable + offset, bottom - top, nx, kMedianThreshold,
                        kMedianEpsilon, found.data());
        std::copy(found.begin() + std::ptrdiff_t(r0 - top) * nx, found.begin() + std::ptrdiff_t(r1 - top) * nx,
                  outlier + std::size_t(r0) * std::size_t(nx));
    }, stop);
}

void FieldSteps::validated(std::vector<double>& u, std::vector<double>& v, const std::vector<std::uint8_t>& fit,
                           const double* ratio, const std::uint8_t* outliers, std::vector<std::uint8_t>& good,
                           std::vector<std::uint8_t>& replaced)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        good[i] = fit[i] && !grid.inactive[i];
        if (settings.validate && ratio)
            good[i] = good[i] && ratio[i] >= kPeakRatioThreshold;
        if (settings.validate && outliers)
            good[i] = good[i] && !outliers[i];
    }
    if (settings.validate && !outliers) {
        std::vector<std::uint8_t> found(n, 0);
        median_test(u.data(), v.data(), good.data(), found.data());
        for (std::size_t i = 0; i < n; ++i)
            good[i] = good[i] && !found[i];
    }
    for (std::size_t i = 0; i < n; ++i)
        replaced[i] = !good[i] && !grid.inactive[i];
    fill_from_neighbours(u.data(), good.data(), ny, nx);
    fill_from_neighbours(v.data(), good.data(), ny, nx);
    for (std::size_t i = 0; i < n; ++i) {
        if (grid.masked[i]) {
            u[i] = 0.0;
            v[i] = 0.0;
        }
    }
    clock.grid_ns += since(t0);
}

}  // namespace piv
