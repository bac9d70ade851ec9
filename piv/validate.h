// The validation stage on the window grid, shared by the passes of one pair
// and those of an ensemble: the first pass's choice of windows to search
// again and of the wider results to take, the median test in bands on the
// pool, and the replacement of rejected vectors.
//
// Plain C++: no Python objects; every result is the same for any thread count.
#ifndef PIV_VALIDATE_H
#define PIV_VALIDATE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine.h"
#include "scorer.h"
#include "workspace.h"

namespace piv {

// A pass's result per window: residual (dy, dx), fit flag, peak ratio.
struct PassResult {
    std::vector<double> dy, dx, ratio;
    std::vector<std::uint8_t> fit;
    explicit PassResult(std::size_t n = 0) : dy(n), dx(n), ratio(n, kInf), fit(n) {}
    void set(std::size_t i, const Match& m)
    {
        dy[i] = m.dy;
        dx[i] = m.dx;
        fit[i] = m.fit;
        ratio[i] = m.ratio;
    }
};

class FieldSteps {
public:
    FieldSteps(const PairSettings& settings, const PairGrid& grid, const std::atomic<bool>& stop, Clock& clock)
        : settings(settings), grid(grid), stop(stop), clock(clock), ny(grid.ny()), nx(grid.nx()),
          n(std::size_t(ny) * std::size_t(nx))
    {
    }

    // The first pass's windows to search again over +-kWidening x search px:
    // failed fits and, with validation, low peak ratios and median outliers
    // (found here into `outliers`, `have_outliers` set), and vectors beyond the
    // velocity limits; inactive ones left out.
    std::vector<int> widening(const PassResult& first, std::vector<std::uint8_t>& outliers, bool& have_outliers);

    // The wider searches `wide` of the windows `index` taken where their best
    // lies beyond +-search px or they fit where the first did not. True if any was.
    bool take_wider(const std::vector<int>& index, const std::vector<Match>& wide, PassResult& first) const;

    // Failed fits and, with validation, low peak ratios (where given), vectors
    // beyond the velocity limits and median outliers (the ones found already
    // where given) replaced from valid neighbours (their mean, or with
    // fit_replacement their local quadratic where the valid 5x5 neighbours
    // determine one; grid.h); inactive windows left out, masked ones 0.
    void validated(std::vector<double>& u, std::vector<double>& v, const std::vector<std::uint8_t>& fit,
                   const double* ratio, const std::uint8_t* outliers, std::vector<std::uint8_t>& good,
                   std::vector<std::uint8_t>& replaced);

    // The field low-passed 3x3 over the active windows alone (the last pass's
    // smoothing); inactive windows keep their values. In place.
    void smoothed(std::vector<double>& u, std::vector<double>& v);

private:
    void median_test(const double* u, const double* v, const std::uint8_t* usable, std::uint8_t* outlier);
    void banded_median_test(const double* u, const double* v, const std::uint8_t* usable, std::uint8_t* outlier);

    const PairSettings& settings;
    const PairGrid& grid;
    const std::atomic<bool>& stop;
    Clock& clock;
    int ny, nx;
    std::size_t n;
};

}  // namespace piv

#endif
