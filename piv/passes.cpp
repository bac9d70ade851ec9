// The multi-pass analysis of one pair (see engine.h), over the stages:
// deform (deform.h), score and fit (scorer.h), validate (validate.h).
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "batch_choice.h"
#include "coarse.h"
#include "deform.h"
#include "grid.h"
#include "scorer.h"
#include "validate.h"
#include "workspace.h"

namespace piv {

namespace {

// The whole analysis for frames of type T.
template <typename T>
class Analysis {
public:
    Analysis(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
             const PairResult& result, const std::atomic<bool>& stop)
        : settings(settings), grid(grid), result(result), stop(stop), n(std::size_t(grid.ny()) * grid.nx()),
          frames(frame_a, frame_b, settings, grid, stop, clock, result.moved_a, result.moved_b),
          steps(settings, grid, stop, clock)
    {
        if (grid.solid)
            solid_table = solid_counts(grid.solid, grid.solid_rows, grid.solid_cols, solid_extension());
    }

    void run()
    {
        const std::vector<int>& windows = settings.windows;
        std::vector<double> u(n, 0.0), v(n, 0.0), ratio(n, kInf), base_u(n, 0.0), base_v(n, 0.0);
        std::vector<std::uint8_t> valid(n), replaced(n, 0);
        for (std::size_t i = 0; i < n; ++i)
            valid[i] = !grid.inactive[i];
        PassResult pass(n);
        for (std::size_t number = 0; number < windows.size(); ++number) {
            check_stop(stop);
            const int size = windows[number];
            window_corners(settings, grid, size, rows, cols);
            if (size != cut_size) {   // the windows' pixels in the frames, the same in every pass of a size
                cut = cut_windows(solid_pixels(), rows, cols, size);
                cut_size = size;
            }
            if (number == 0) {
                std::vector<std::uint8_t> outliers;
                bool have_outliers = false;
                first_pass(size, pass, outliers, have_outliers);
                ratio = pass.ratio;
                for (std::size_t i = 0; i < n; ++i) {
                    u[i] = pass.dx[i];
                    v[i] = pass.dy[i];
                }
                steps.validated(u, v, pass.fit, ratio.data(), have_outliers ? outliers.data() : nullptr, valid,
                                replaced);
            } else {
                const auto t0 = std::chrono::steady_clock::now();
                smooth3x3(u.data(), grid.ny(), grid.nx(), base_u.data());
                smooth3x3(v.data(), grid.ny(), grid.nx(), base_v.data());
                clock.grid_ns += since(t0);
                frames.deform(base_u.data(), base_v.data());
                later_pass(size, pass);
                for (std::size_t i = 0; i < n; ++i) {
                    u[i] = base_u[i] + pass.dx[i];
                    v[i] = base_v[i] + pass.dy[i];
                }
                steps.validated(u, v, pass.fit, nullptr, nullptr, valid, replaced);
            }
        }
        if (settings.validation.smooth)
            steps.smoothed(u, v);
        // Windows without signal kept a filled predictor for the deformation; they report
        // none, or (filling holes) that value, flagged replaced.
        const bool fill = settings.validation.fill_holes;
        for (std::size_t i = 0; i < n; ++i) {
            const bool dark = grid.inactive[i] && !grid.masked[i];
            result.u[i] = dark && !fill ? kNaN : u[i];
            result.v[i] = dark && !fill ? kNaN : v[i];
            result.peak_ratio[i] = ratio[i];
            result.valid[i] = valid[i];
            result.replaced[i] = replaced[i] || (dark && fill);
        }
        copy_if(result.last_dy, pass.dy);
        copy_if(result.last_dx, pass.dx);
        copy_if(result.base_u, base_u);
        copy_if(result.base_v, base_v);
    }

    Clock clock;

private:
    static void copy_if(double* to, const std::vector<double>& from)
    {
        if (to)
            std::copy(from.begin(), from.end(), to);
    }

    // What a masked window gets in place of a search (it is held at 0 all the same).
    static Match unmeasured()
    {
        Match m;
        m.dy = m.dx = 0.0;
        m.fit = false;
        m.ratio = kInf;
        m.best_y = m.best_x = 0;
        return m;
    }

    // Searches of the windows `index` (all for an empty one) over +-reach px of the padded frames.
    // With `spreads`, each plane's spread round its best (coarse.h) goes there.
    std::vector<Match> search_windows(const Scorer<T>& scorer, const std::vector<int>& index, int size, int reach,
                                      std::vector<PlaneSpread>* spreads = nullptr)
    {
        const int count = index.empty() ? int(n) : int(index.size());
        std::vector<Match> matches(count);
        if (spreads)
            spreads->resize(std::size_t(count));
        run_parallel(count, settings.threads, [&](int k) {
            thread_local std::vector<double> plane;
            const std::size_t i = index.empty() ? std::size_t(k) : std::size_t(index[k]);
            if (grid.masked[i]) {
                matches[k] = unmeasured();
                return;
            }
            matches[k] = scorer.search(rows[i], cols[i], size, reach, true, true, plane, cut[i]);
            if (spreads)
                (*spreads)[k] = plane_spread(plane.data(), 2 * reach + 1, matches[k].best_y + reach,
                                             matches[k].best_x + reach);
        }, stop);
        return matches;
    }

    // Searches of the windows `index` over +-reach px through the halved frames (coarse.h),
    // their first matches `first` (all windows) kept where they score best; windows a solid
    // cuts search the whole reach in full frames, on their fluid pixels.
    std::vector<Match> coarse_windows(const std::vector<int>& index, const std::vector<Match>& first,
                                      const std::vector<PlaneSpread>& spreads, int size, int reach)
    {
        const Frame<T> a = frames.padded_a(), b = frames.padded_b();
        const Scorer<T> scorer(a, b, settings.sad, settings.fit, clock);
        const HalvedFrames<T> halved(a, b, settings.threads, stop);
        std::vector<Match> matches(index.size());
        run_parallel(int(index.size()), settings.threads, [&](int k) {
            thread_local std::vector<double> plane;
            const std::size_t i = std::size_t(index[k]);
            matches[k] = cut[i].empty() ? halved.search(a, b, settings.sad, settings.fit, clock, rows[i], cols[i], size,
                                                        reach, first[i], spreads[i], plane)
                                        : scorer.search(rows[i], cols[i], size, reach, true, true, plane, cut[i]);
        }, stop);
        return matches;
    }

    // Over +-search px with peak ratios and the zero-mean similarity, widened where it fell short.
    void first_pass(int size, PassResult& pass, std::vector<std::uint8_t>& outliers, bool& have_outliers)
    {
        Scorer<T> scorer(frames.padded_a(), frames.padded_b(), settings.sad, settings.fit, clock);
        std::vector<PlaneSpread> spreads;
        const bool coarse = coarse_reach(size, kWidening * settings.search);
        const std::vector<Match> matches = search_windows(scorer, {}, size, settings.search, coarse ? &spreads : nullptr);
        for (std::size_t i = 0; i < n; ++i)
            pass.set(i, matches[i]);
        const std::vector<int> index = steps.widening(pass, outliers, have_outliers);
        if (index.empty())
            return;
        check_stop(stop);
        const int reach = kWidening * settings.search;
        const std::vector<Match> wide = coarse ? coarse_windows(index, matches, spreads, size, reach)
                                                                  : search_windows(scorer, index, size, reach);
        if (steps.take_wider(index, wide, pass))
            have_outliers = false;
    }

    // Scored (A, B) round the predictor, then (B, A) round the mirrored best where
    // the first fits, the two residuals averaged where both fit: both searches
    // of a window in one job, one hand-over to the pool a pass.
    void later_pass(int size, PassResult& pass)
    {
        check_stop(stop);
        Scorer<T> scorer(frames.moved_a(), frames.moved_b(), settings.sad, settings.fit, clock);
        run_parallel(int(n), settings.threads, [&](int k) {
            thread_local std::vector<double> plane;
            const std::size_t i = std::size_t(k);
            const std::ptrdiff_t r = rows[i] - grid.box_top, c = cols[i] - grid.box_left;
            const Match forward = grid.masked[i] ? unmeasured()
                                                 : scorer.search(r, c, size, kLaterSearch, false, false, plane, cut[i]);
            pass.dy[i] = forward.dy;
            pass.dx[i] = forward.dx;
            pass.fit[i] = forward.fit;
            if (!forward.fit)
                return;
            double back_dy, back_dx;
            bool back_fit;
            scorer.around(r, c, size, -forward.best_y, -forward.best_x, &back_dy, &back_dx, &back_fit, cut[i]);
            if (back_fit) {
                pass.dy[i] = 0.5 * (forward.dy - back_dy);
                pass.dx[i] = 0.5 * (forward.dx - back_dx);
            }
        }, stop);
    }

    // The solid pixels at the padded frames' coordinates.
    PixelMask solid_pixels() const
    {
        return PixelMask{grid.solid, grid.solid_rows, grid.solid_cols, grid.pad, grid.pad, solid_table.data(),
                         solid_extension()};
    }
    // Frame pixels as far out as any window (and its margin) of any pass reads them.
    std::ptrdiff_t solid_extension() const { return grid.pad + kSolidMargin + 1; }

    const PairSettings& settings;
    const PairGrid& grid;
    const PairResult& result;
    const std::atomic<bool>& stop;
    std::size_t n;
    PairFrames<T> frames;
    FieldSteps steps;
    std::vector<std::ptrdiff_t> rows, cols;
    std::vector<std::int32_t> solid_table;
    std::vector<std::vector<int>> cut;   // per window, the pixels it is scored on where the solid cuts it
    int cut_size = -1;
};

template <typename T>
Status run_typed(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
                 const PairResult& result, const std::atomic<bool>& stop, double* profile)
{
    const auto t0 = std::chrono::steady_clock::now();
    Analysis<T> analysis(frame_a, frame_b, settings, grid, result, stop);
    analysis.run();
    if (profile) {
        profile[0] = double(analysis.clock.kernel_ns.total()) * 1e-9;
        profile[1] = double(analysis.clock.fit_ns.total()) * 1e-9;
        profile[2] = double(analysis.clock.resample_ns.total()) * 1e-9;
        profile[3] = double(analysis.clock.prefilter_ns) * 1e-9;
        profile[4] = double(analysis.clock.grid_ns) * 1e-9;
        profile[5] = double(analysis.clock.pad_ns) * 1e-9;
        profile[6] = double(since(t0)) * 1e-9;
    }
    return Status::done;
}

}  // namespace

Sample scored_sample(const PairSettings& settings, Sample frames)
{
    if (frames != Sample::u16)
        return frames;
    // The widest batch, the widened first pass, decides (batch_choice.h).
    const int widest = 2 * kWidening * settings.search;
    const BatchPath path = settings.sad ? ChooseBatchPath<true, std::uint16_t>(widest, widest)
                                        : ChooseBatchPath<false, std::uint16_t>(widest, widest);
    return path == BatchPath::Float64 ? Sample::f64 : Sample::u16;
}

Status analyze_pair(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
                    const PairResult& result, const std::atomic<bool>& stop, double* profile)
{
    try {
        switch (frame_a.type) {
        case Sample::u8:
            return run_typed<std::uint8_t>(frame_a, frame_b, settings, grid, result, stop, profile);
        case Sample::u16:
            if (scored_sample(settings, Sample::u16) == Sample::f64)
                return run_typed<double>(frame_a, frame_b, settings, grid, result, stop, profile);
            return run_typed<std::uint16_t>(frame_a, frame_b, settings, grid, result, stop, profile);
        case Sample::f64:
            return run_typed<double>(frame_a, frame_b, settings, grid, result, stop, profile);
        case Sample::f32:
            break;
        }
        return Status::out_of_range;
    } catch (const Failure& failure) {
        return failure.status;
    } catch (const std::exception&) {
        // bad_alloc, or a length_error of a size beyond what can be had
        return Status::out_of_memory;
    }
}

}  // namespace piv
