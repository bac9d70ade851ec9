// The per-vector uncertainty (see uncertainty.h and pivkit/uncertainty.py).
#include "uncertainty.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "batch.h"
#include "registry.h"
#include "uncertainty_window.h"

namespace piv {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// job(k) for k < count on the batch pool (or, for one thread, on this one).
Status run_windows(int count, int threads, const std::function<void(int)>& job, const std::atomic<bool>& stop)
{
    if (count <= 0)
        return Status::done;
    if (threads <= 1 || count == 1) {
        for (int k = 0; k < count; ++k) {
            if (stop.load(std::memory_order_relaxed))
                return Status::stopped;
            job(k);
        }
        return Status::done;
    }
    BatchRunner runner(count, std::min(threads, count), job);
    if (!runner.Start())
        return Status::no_threads;
    while (!runner.WaitFor(std::chrono::milliseconds(2))) {
        if (stop.load())
            runner.RequestStop();
    }
    runner.Join();
    if (runner.OutOfMemory())
        return Status::out_of_memory;
    if (stop.load() || !runner.Unfinished().empty())
        return Status::stopped;
    return Status::done;
}

// ---- The error curves of the fit and of the resampler ----

// Indices of up to kSampleWindows windows spread evenly among `count` (as NumPy's
// linspace(0, count - 1, m) truncated, repeats dropped).
std::vector<std::size_t> sample_windows(std::size_t count)
{
    const std::size_t m = std::min<std::size_t>(count, kSampleWindows);
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < m; ++k) {
        const double at = m == 1 ? 0.0 : k + 1 == m ? double(count - 1) : double(k) * (double(count - 1) / double(m - 1));
        const std::size_t index = std::size_t(at);
        if (chosen.empty() || chosen.back() != index)
            chosen.push_back(index);
    }
    return chosen;
}

// Per step, the mean over the windows of the finite values (window after window, steps
// side by side); zero where none is.
std::vector<double> mean_per_step(const std::vector<double>& values, std::size_t windows, int steps)
{
    std::vector<double> mean(std::size_t(steps), 0.0);
    for (int s = 0; s < steps; ++s) {
        double sum = 0.0;
        int found = 0;
        for (std::size_t w = 0; w < windows; ++w) {
            const double v = values[w * std::size_t(steps) + std::size_t(s)];
            if (std::isfinite(v)) {
                sum += v;
                ++found;
            }
        }
        mean[std::size_t(s)] = sum / double(std::max(found, 1));
    }
    return mean;
}

// Linear between the knots (xp increasing), the end values beyond them (NumPy's interp).
double interpolate(double x, const double* xp, const double* fp, int n)
{
    if (std::isnan(x))
        return kNaN;
    if (x <= xp[0])
        return fp[0];
    if (x >= xp[n - 1])
        return fp[n - 1];
    int j = int(std::upper_bound(xp, xp + n, x) - xp) - 1;
    if (xp[j] == x)
        return fp[j];
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    return slope * (x - xp[j]) + fp[j];
}

// The periodic curve over steps k / kResamplingSteps (period 1) at x.
double interpolate_periodic(double x, const std::vector<double>& curve)
{
    double at = std::fmod(x, 1.0);
    if (at < 0)
        at += 1.0;
    double xp[kResamplingSteps + 2], fp[kResamplingSteps + 2];
    xp[0] = double(kResamplingSteps - 1) / kResamplingSteps - 1.0;
    fp[0] = curve[kResamplingSteps - 1];
    for (int k = 0; k < kResamplingSteps; ++k) {
        xp[k + 1] = double(k) / kResamplingSteps;
        fp[k + 1] = curve[std::size_t(k)];
    }
    xp[kResamplingSteps + 1] = 1.0;
    fp[kResamplingSteps + 1] = curve[0];
    return interpolate(at, xp, fp, kResamplingSteps + 2);
}

double fit_fraction(int k)
{
    return -0.5 + double(k) / double(kFitFractions - 1);
}

// The largest standard uncertainty a valid vector can have: the last pass found its residual
// within +-reach px of where it searched, and an error spread evenly over that span has a
// standard deviation of reach / sqrt(3). Small windows with few particle images give peaks
// of no or nearly no curvature, whose statistics would claim far more (or nothing at all).
double uncertainty_bound(const PairSettings& settings)
{
    const int reach = settings.windows.size() > 1 ? kLaterSearch : kWidening * settings.search;
    return double(reach) / std::sqrt(3.0);
}

// The square of a term, the bound's where the term is not finite (no curvature) or beyond it.
double bounded_square(double term, double bound)
{
    return std::isfinite(term) && std::fabs(term) < bound ? term * term : bound * bound;
}

Status checked(const std::function<Status()>& work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return Status::out_of_memory;
    } catch (const std::length_error&) {
        return Status::out_of_memory;
    }
}

}  // namespace

namespace {

// The copy of the window code a call runs: the one it names (an entry of the registry's table),
// else the registry's choice for it.
const WindowTerms& terms_for(const UncertaintySettings& settings)
{
    const WindowTermsTable& table = Kernels().uncertainty;
    return settings.copy < 0 ? *table.For(settings).run : *table.entries[std::size_t(settings.copy)].run;
}

}  // namespace

Status correlation_statistics(const WindowFrame& frame_a, const WindowFrame& frame_b, const WindowList& windows,
                              const double* dy, const double* dx, const UncertaintySettings& settings,
                              double* sigma_x, double* sigma_y, const std::atomic<bool>& stop)
{
    return checked([&] {
        const WindowTerms& terms = terms_for(settings);
        return run_windows(int(windows.count), settings.threads, [&](int k) {
            terms.statistics(frame_a, frame_b, windows.rows[k], windows.cols[k], dy[k], dx[k], settings, sigma_x + k,
                             sigma_y + k);
        }, stop);
    });
}

Status fit_error(const WindowFrame& frame_a, const WindowList& windows, const double* dy, const double* dx,
                 const UncertaintySettings& settings, double* error_x, double* error_y, const std::atomic<bool>& stop)
{
    return checked([&] {
        if (windows.count == 0)
            return Status::done;
        const std::vector<std::size_t> chosen = sample_windows(windows.count);
        const WindowTerms& terms = terms_for(settings);
        // Per chosen window and fraction: the fit less the fraction, on each axis.
        std::vector<double> off_y(chosen.size() * kFitFractions), off_x(chosen.size() * kFitFractions);
        const Status status = run_windows(int(chosen.size() * kFitFractions), settings.threads, [&](int job) {
            const std::size_t i = chosen[std::size_t(job) / kFitFractions];
            const double fraction = fit_fraction(job % kFitFractions);
            // The pixels against themselves sampled at i - fraction: their content lies `fraction` further on.
            double fy, fx;
            terms.fit_moved(frame_a, windows.rows[i] - 1, windows.cols[i] - 1, settings.size, -fraction,
                            Kernel::bspline, Kernel::lanczos4, settings, &fy, &fx);
            off_y[std::size_t(job)] = fy - fraction;
            off_x[std::size_t(job)] = fx - fraction;
        }, stop);
        if (status != Status::done)
            return status;
        const std::vector<double> curve_y = mean_per_step(off_y, chosen.size(), kFitFractions);
        const std::vector<double> curve_x = mean_per_step(off_x, chosen.size(), kFitFractions);
        double fractions[kFitFractions];
        for (int f = 0; f < kFitFractions; ++f)
            fractions[f] = fit_fraction(f);
        for (std::size_t k = 0; k < windows.count; ++k) {
            const bool finite = std::isfinite(dy[k]) && std::isfinite(dx[k]);
            error_x[k] = finite ? interpolate(dx[k] - std::nearbyint(dx[k]), fractions, curve_x.data(), kFitFractions)
                                : 0.0;
            error_y[k] = finite ? interpolate(dy[k] - std::nearbyint(dy[k]), fractions, curve_y.data(), kFitFractions)
                                : 0.0;
        }
        return Status::done;
    });
}

Status resampling_error(const WindowFrame& frame_a, const WindowFrame& frame_b, const WindowList& windows,
                        const double* half_u, const double* half_v, const UncertaintySettings& settings,
                        double* error_x, double* error_y, const std::atomic<bool>& stop)
{
    return checked([&] {
        std::fill(error_x, error_x + windows.count, 0.0);
        std::fill(error_y, error_y + windows.count, 0.0);
        if (settings.interpolation != Interpolation::cubic || windows.count == 0)
            return Status::done;
        const std::vector<std::size_t> chosen = sample_windows(windows.count);
        const std::size_t m = chosen.size();
        const WindowTerms& terms = terms_for(settings);
        // Per frame, chosen window and step: the offset of the resampler's content from Lanczos-4's.
        std::vector<double> off_y(2 * m * kResamplingSteps), off_x(2 * m * kResamplingSteps);
        const Status status = run_windows(int(2 * m * kResamplingSteps), settings.threads, [&](int job) {
            const std::size_t per_frame = m * kResamplingSteps;
            const WindowFrame& frame = std::size_t(job) < per_frame ? frame_a : frame_b;
            const std::size_t i = chosen[(std::size_t(job) % per_frame) / kResamplingSteps];
            const double step = double(job % kResamplingSteps) / kResamplingSteps;
            double fy, fx;
            terms.fit_moved(frame, windows.rows[i] - 1, windows.cols[i] - 1, settings.size, step, Kernel::lanczos4,
                            Kernel::cubic, settings, &fy, &fx);
            off_y[std::size_t(job)] = fy;
            off_x[std::size_t(job)] = fx;
        }, stop);
        if (status != Status::done)
            return status;
        const std::size_t half = m * kResamplingSteps;
        const std::vector<double> a_y(off_y.begin(), off_y.begin() + std::ptrdiff_t(half));
        const std::vector<double> a_x(off_x.begin(), off_x.begin() + std::ptrdiff_t(half));
        const std::vector<double> b_y(off_y.begin() + std::ptrdiff_t(half), off_y.end());
        const std::vector<double> b_x(off_x.begin() + std::ptrdiff_t(half), off_x.end());
        const std::vector<double> curve_ay = mean_per_step(a_y, m, kResamplingSteps);
        const std::vector<double> curve_ax = mean_per_step(a_x, m, kResamplingSteps);
        const std::vector<double> curve_by = mean_per_step(b_y, m, kResamplingSteps);
        const std::vector<double> curve_bx = mean_per_step(b_x, m, kResamplingSteps);
        // A is sampled at x - half, B at x + half.
        for (std::size_t k = 0; k < windows.count; ++k) {
            error_x[k] = interpolate_periodic(half_u[k], curve_bx) - interpolate_periodic(-half_u[k], curve_ax);
            error_y[k] = interpolate_periodic(half_v[k], curve_by) - interpolate_periodic(-half_v[k], curve_ay);
        }
        return Status::done;
    });
}

Status pair_uncertainty(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings,
                        const PairGrid& grid, const PairResult& result, double* sigma_x, double* sigma_y,
                        const std::atomic<bool>& stop)
{
    return checked([&] {
        const int ny = grid.ny(), nx = grid.nx();
        const std::size_t n = std::size_t(ny) * std::size_t(nx);
        const bool deformed = settings.windows.size() > 1;
        std::vector<std::int64_t> rows(n), cols(n), matched_rows(n), matched_cols(n);
        for (int i = 0; i < ny; ++i)
            for (int j = 0; j < nx; ++j) {
                const std::size_t k = std::size_t(i) * std::size_t(nx) + std::size_t(j);
                rows[k] = grid.row0[std::size_t(i)] + grid.pad;
                cols[k] = grid.col0[std::size_t(j)] + grid.pad;
                matched_rows[k] = rows[k] - (deformed ? grid.box_top : 0);
                matched_cols[k] = cols[k] - (deformed ? grid.box_left : 0);
            }
        // The frames before deformation, as the engine padded them (edge pixels repeated).
        const WindowFrame padded_a{frame_a, grid.pad, grid.pad}, padded_b{frame_b, grid.pad, grid.pad};
        WindowFrame matched_a = padded_a, matched_b = padded_b;
        if (deformed) {
            const Sample type = scored_sample(settings, frame_a.type);
            const std::ptrdiff_t bytes = type == Sample::u8 ? 1 : type == Sample::u16 ? 2 : 8;
            const std::ptrdiff_t box_rows = grid.box_bottom - grid.box_top, box_cols = grid.box_right - grid.box_left;
            matched_a = WindowFrame{Plane{result.moved_a, type, box_rows, box_cols, box_cols * bytes, bytes}, 0, 0};
            matched_b = WindowFrame{Plane{result.moved_b, type, box_rows, box_cols, box_cols * bytes, bytes}, 0, 0};
        }
        UncertaintySettings options;
        options.size = settings.windows.back();
        options.sad = settings.sad;
        options.fit = settings.fit;
        options.symmetric = deformed;
        options.interpolation = settings.interpolation;
        options.threads = settings.threads;
        const WindowList matched{n, matched_rows.data(), matched_cols.data()};
        std::vector<double> fit_x(n), fit_y(n), resampled_x(n, 0.0), resampled_y(n, 0.0);
        Status status = correlation_statistics(matched_a, matched_b, matched, result.last_dy, result.last_dx, options,
                                               sigma_x, sigma_y, stop);
        if (status == Status::done)
            status = fit_error(matched_a, matched, result.last_dy, result.last_dx, options, fit_x.data(),
                               fit_y.data(), stop);
        if (status == Status::done && deformed) {
            std::vector<double> half_u(n), half_v(n);
            for (std::size_t k = 0; k < n; ++k) {
                half_u[k] = result.base_u[k] / 2;
                half_v[k] = result.base_v[k] / 2;
            }
            const WindowList before{n, rows.data(), cols.data()};
            status = resampling_error(padded_a, padded_b, before, half_u.data(), half_v.data(), options,
                                      resampled_x.data(), resampled_y.data(), stop);
        }
        if (status != Status::done)
            return status;
        const double bound = uncertainty_bound(settings);
        for (std::size_t k = 0; k < n; ++k) {
            double x = bounded_square(sigma_x[k], bound), y = bounded_square(sigma_y[k], bound);
            if (deformed) {
                const double scale = kDeformedStatisticsScale * kDeformedStatisticsScale;
                x = x * scale + kDeformedFloor * kDeformedFloor;
                y = y * scale + kDeformedFloor * kDeformedFloor;
            }
            x = x + fit_x[k] * fit_x[k];
            y = y + fit_y[k] * fit_y[k];
            if (deformed) {
                x = x + resampled_x[k] * resampled_x[k];
                y = y + resampled_y[k] * resampled_y[k];
            }
            sigma_x[k] = result.valid[k] ? std::sqrt(std::min(x, bound * bound)) : kNaN;
            sigma_y[k] = result.valid[k] ? std::sqrt(std::min(y, bound * bound)) : kNaN;
        }
        return Status::done;
    });
}

}  // namespace piv
