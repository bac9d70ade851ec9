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

// The test's inputs with each inactive point (masked, no signal) next to usable
// ones given the linear extrapolation of the usable side, as the grid's border
// is: under a gradient normal to a wall, five one-sided neighbours have a median
// a step away and a spread near 0, and every vector along the mask failed. Per
// axis direction (up, down, left, right) whose next two points are usable, the
// estimate 2 a - b; their sum from 0.0 in that order over their count. Inactive
// points with no such direction stay out. The extrapolated points take part as
// neighbours only (their own flags are dropped).
bool extended_into_inactive(const double* u, const double* v, const std::uint8_t* usable,
                            const std::uint8_t* inactive, int ny, int nx, std::vector<double>& u_out,
                            std::vector<double>& v_out, std::vector<std::uint8_t>& usable_out)
{
    static constexpr int kSteps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const std::size_t size = std::size_t(ny) * std::size_t(nx);
    if (std::none_of(inactive, inactive + size, [](std::uint8_t flag) { return flag != 0; }))
        return false;     // nothing to extend: the test reads the inputs as they are
    u_out.assign(u, u + size);
    v_out.assign(v, v + size);
    usable_out.assign(usable, usable + size);
    bool extended = false;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(nx) + std::size_t(x);
            if (!inactive[i])
                continue;
            double total_u = 0.0, total_v = 0.0;
            int count = 0;
            for (const auto& step : kSteps) {
                const int y1 = y + step[0], x1 = x + step[1], y2 = y + 2 * step[0], x2 = x + 2 * step[1];
                if (y2 < 0 || y2 >= ny || x2 < 0 || x2 >= nx)
                    continue;
                const std::size_t a = std::size_t(y1) * std::size_t(nx) + std::size_t(x1);
                const std::size_t b = std::size_t(y2) * std::size_t(nx) + std::size_t(x2);
                if (!usable[a] || !usable[b])
                    continue;
                total_u += 2.0 * u[a] - u[b];
                total_v += 2.0 * v[a] - v[b];
                ++count;
            }
            if (count) {
                u_out[i] = total_u / count;
                v_out[i] = total_v / count;
                usable_out[i] = 1;
                extended = true;
            }
        }
    return extended;
}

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
        const Validation& chosen = settings.validation;
        for (std::size_t i = 0; i < n; ++i)
            good[i] = first.fit[i] && first.ratio[i] >= chosen.peak_ratio && !grid.inactive[i] &&
                      chosen.within_limits(first.dx[i], first.dy[i]);
        outliers.assign(n, 0);
        const auto t0 = std::chrono::steady_clock::now();
        median_test(first.dx.data(), first.dy.data(), good.data(), outliers.data());
        clock.grid_ns += since(t0);
        have_outliers = true;
        for (std::size_t i = 0; i < n; ++i)
            again[i] = again[i] || !good[i] || outliers[i];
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
// its own with the neighbourhood's reach (1 or 2 rows) more on either side, whose
// results are dropped. A vector's test reads its own neighbourhood only, and the
// extrapolation at a band's cut edge reaches those dropped rows alone, so every
// band gives the whole grid's flags.
void FieldSteps::median_test(const double* u, const double* v, const std::uint8_t* usable, std::uint8_t* outlier)
{
    std::vector<double> u_extended, v_extended;
    std::vector<std::uint8_t> usable_extended;
    if (extended_into_inactive(u, v, usable, grid.inactive, ny, nx, u_extended, v_extended,
                               usable_extended)) {
        banded_median_test(u_extended.data(), v_extended.data(), usable_extended.data(), outlier);
        for (std::size_t i = 0; i < n; ++i)
            if (grid.inactive[i])
                outlier[i] = 0;
        return;
    }
    banded_median_test(u, v, usable, outlier);
}

void FieldSteps::banded_median_test(const double* u, const double* v, const std::uint8_t* usable,
                                    std::uint8_t* outlier)
{
    const Validation& chosen = settings.validation;
    const int band = kGridBandRows, reach = chosen.size == 3 && !(chosen.fit_threshold > 0.0) ? 1 : 2;
    const int bands = (ny + band - 1) / band;
    run_parallel(bands, settings.threads, [&](int k) {
        const int r0 = k * band, r1 = std::min(ny, r0 + band);
        const int top = std::max(0, r0 - reach), bottom = std::min(ny, r1 + reach);
        const std::size_t offset = std::size_t(top) * std::size_t(nx);
        thread_local std::vector<std::uint8_t> found;
        found.resize(std::size_t(bottom - top) * std::size_t(nx));
        median_outliers(u + offset, v + offset, usable + offset, bottom - top, nx, chosen.threshold,
                        chosen.epsilon, found.data(), chosen.size, chosen.fit_threshold);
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
            good[i] = good[i] && ratio[i] >= settings.validation.peak_ratio;
        if (settings.validate)
            good[i] = good[i] && settings.validation.within_limits(u[i], v[i]);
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
    if (settings.validation.fit_replacement) {
        fit_replaced(u.data(), good.data(), replaced.data(), ny, nx);
        fit_replaced(v.data(), good.data(), replaced.data(), ny, nx);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (grid.masked[i]) {
            u[i] = 0.0;
            v[i] = 0.0;
        }
    }
    clock.grid_ns += since(t0);
}

void FieldSteps::smoothed(std::vector<double>& u, std::vector<double>& v)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> active(n), out(n);
    for (std::vector<double>* field : {&u, &v}) {
        for (std::size_t i = 0; i < n; ++i)
            active[i] = grid.inactive[i] ? kNaN : (*field)[i];
        smooth3x3(active.data(), ny, nx, out.data());
        for (std::size_t i = 0; i < n; ++i)
            if (!grid.inactive[i])
                (*field)[i] = out[i];
    }
    clock.grid_ns += since(t0);
}

}  // namespace piv
