// The grid operations of one pass and the predictor carried to every pixel
// (see grid.h). The three grid operations do the float operations of the
// whole-grid NumPy forms in the same order, so they give the same bits: the
// neighbours in the order (-1,-1) (-1,0) (-1,1) (0,-1) (0,1) (1,-1) (1,0)
// (1,1), sums started from the first neighbour (a missing one as 0.0).
#include "grid.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <emmintrin.h>
#include <limits>
#include <utility>

namespace piv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kOffsets[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};

// values on a grid one point wider on every side, NaN off the grid: the eight
// neighbours of (y, x) are padded[(y + 1 + dy) * (nx + 2) + x + 1 + dx].
std::vector<double> padded_with_nan(const double* values, int ny, int nx)
{
    const std::ptrdiff_t width = nx + 2;
    std::vector<double> padded(static_cast<std::size_t>((ny + 2) * width), kNaN);
    for (int y = 0; y < ny; ++y)
        std::copy(values + std::ptrdiff_t(y) * nx, values + std::ptrdiff_t(y + 1) * nx,
                  padded.begin() + (y + 1) * width + 1);
    return padded;
}

// The border of `padded` (whose inside holds the grid) by linear extrapolation,
// 2 edge - next inside, a corner from the diagonal; left NaN along an axis one
// point thick.
void extrapolate_border(std::vector<double>& padded, int ny, int nx)
{
    const std::ptrdiff_t w = nx + 2;
    auto at = [&](std::ptrdiff_t y, std::ptrdiff_t x) -> double& { return padded[y * w + x]; };
    if (ny > 1) {
        for (int x = 1; x <= nx; ++x) {
            at(0, x) = 2.0 * at(1, x) - at(2, x);
            at(ny + 1, x) = 2.0 * at(ny, x) - at(ny - 1, x);
        }
    }
    if (nx > 1) {
        for (int y = 1; y <= ny; ++y) {
            at(y, 0) = 2.0 * at(y, 1) - at(y, 2);
            at(y, nx + 1) = 2.0 * at(y, nx) - at(y, nx - 1);
        }
    }
    if (ny > 1 && nx > 1) {
        at(0, 0) = 2.0 * at(1, 1) - at(2, 2);
        at(0, nx + 1) = 2.0 * at(1, nx) - at(2, nx - 1);
        at(ny + 1, 0) = 2.0 * at(ny, 1) - at(ny - 1, 2);
        at(ny + 1, nx + 1) = 2.0 * at(ny, nx) - at(ny - 1, nx - 1);
    }
}

// Batcher's odd-even merge sort of eight values: 19 exchanges, no branches.
// exchange(x, y) leaves the smaller in x; scalar and paired lanes share it.
template <typename T, class Exchange>
inline void sort8(T (&a)[8], Exchange exchange)
{
    exchange(a[0], a[1]), exchange(a[2], a[3]), exchange(a[4], a[5]), exchange(a[6], a[7]);
    exchange(a[0], a[2]), exchange(a[1], a[3]), exchange(a[4], a[6]), exchange(a[5], a[7]);
    exchange(a[1], a[2]), exchange(a[5], a[6]);
    exchange(a[0], a[4]), exchange(a[1], a[5]), exchange(a[2], a[6]), exchange(a[3], a[7]);
    exchange(a[2], a[4]), exchange(a[3], a[5]);
    exchange(a[1], a[2]), exchange(a[3], a[4]), exchange(a[5], a[6]);
}

// Median of the non-NaN entries of eight, NaN when there is none: the mean of
// the two middle ones of an even count. NaN taken as +inf for the sort: the
// first `count` sorted entries are then the values themselves (an infinity
// among them equals its stand-ins), and a sorting network of min and max has
// no branch to mispredict.
double nan_median8(const double in[8])
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    double a[8];
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        const bool missing = std::isnan(in[i]);
        a[i] = missing ? inf : in[i];
        count += !missing;
    }
    if (count == 0)
        return kNaN;
    // Batcher's odd-even merge sort of eight: 19 exchanges, written out so
    // that the values stay in registers.
    // minsd / maxsd: the compiler made both from one compare and a branch.
    auto exchange = [](double& x, double& y) {
        const __m128d a = _mm_set_sd(x), b = _mm_set_sd(y);
        x = _mm_cvtsd_f64(_mm_min_sd(b, a));   // y < x ? y : x
        y = _mm_cvtsd_f64(_mm_max_sd(a, b));   // x > y ? x : y: a permutation, signed zeros too
    };
    sort8(a, exchange);
    return 0.5 * (a[(count - 1) / 2] + a[count / 2]);
}

// nan_median8 of two sets at once, one in each lane (SSE2, baseline x86-64):
// the same exchanges, so the same values.
void nan_median8_pair(const __m128d in[8], double out[2])
{
    const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
    __m128d a[8];
    int count[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
        const __m128d missing = _mm_cmpunord_pd(in[i], in[i]);
        a[i] = _mm_or_pd(_mm_and_pd(missing, inf), _mm_andnot_pd(missing, in[i]));
        const int bits = _mm_movemask_pd(missing);
        count[0] += !(bits & 1);
        count[1] += !(bits & 2);
    }
    auto exchange = [](__m128d& x, __m128d& y) {
        const __m128d low = _mm_min_pd(y, x), high = _mm_max_pd(x, y);
        x = low;
        y = high;
    };
    sort8(a, exchange);
    alignas(16) double sorted[8][2];
    for (int i = 0; i < 8; ++i)
        _mm_store_pd(sorted[i], a[i]);
    for (int lane = 0; lane < 2; ++lane) {
        const int n = count[lane];
        out[lane] = n == 0 ? kNaN : 0.5 * (sorted[(n - 1) / 2][lane] + sorted[n / 2][lane]);
    }
}

// The neighbours of (y, x) from a padded grid.
void neighbours(const std::vector<double>& padded, int nx, int y, int x, double out[8])
{
    const std::ptrdiff_t w = nx + 2;
    for (int k = 0; k < 8; ++k)
        out[k] = padded[(y + 1 + kOffsets[k][0]) * w + x + 1 + kOffsets[k][1]];
}

// NaN-skipping sum of eight (a NaN counted as 0.0, so the sum starts from the
// first entry or 0.0) and the count of the others.
double nan_sum8(const double in[8], int* count)
{
    int n = 0;
    double sum = std::isnan(in[0]) ? 0.0 : in[0];
    n += !std::isnan(in[0]);
    for (int k = 1; k < 8; ++k) {
        const bool missing = std::isnan(in[k]);
        sum = sum + (missing ? 0.0 : in[k]);
        n += !missing;
    }
    *count = n;
    return sum;
}

}  // namespace

namespace {

void median_outliers3(const double* u, const double* v, const std::uint8_t* usable, int ny, int nx,
                      double threshold, double epsilon, std::uint8_t* outlier)
{
    const std::size_t size = static_cast<std::size_t>(ny) * static_cast<std::size_t>(nx);
    std::vector<std::uint8_t> flags(size, 0);     // outlier may alias an input
    std::vector<double> masked(size);
    for (const double* component : {u, v}) {
        for (std::size_t i = 0; i < size; ++i)
            masked[i] = usable[i] ? component[i] : kNaN;
        std::vector<double> padded = padded_with_nan(masked.data(), ny, nx);
        extrapolate_border(padded, ny, nx);
        const std::ptrdiff_t width = nx + 2;
        const __m128d sign = _mm_set1_pd(-0.0);
        for (int y = 0; y < ny; ++y) {
            int x = 0;
            // Two points side by side: their neighbours are neighbours in memory.
            for (; x + 2 <= nx; x += 2) {
                __m128d around[8], deviation[8];
                for (int k = 0; k < 8; ++k)
                    around[k] = _mm_loadu_pd(&padded[std::size_t((y + 1 + kOffsets[k][0]) * width + x + 1 +
                                                                 kOffsets[k][1])]);
                alignas(16) double centre[2], spread[2];
                nan_median8_pair(around, centre);
                const __m128d centres = _mm_load_pd(centre);
                for (int k = 0; k < 8; ++k)
                    deviation[k] = _mm_andnot_pd(sign, _mm_sub_pd(around[k], centres));   // fabs
                nan_median8_pair(deviation, spread);
                for (int lane = 0; lane < 2; ++lane) {
                    const std::size_t i = std::size_t(y) * std::size_t(nx) + std::size_t(x + lane);
                    const double residual = std::fabs(component[i] - centre[lane]) / (spread[lane] + epsilon);
                    if (usable[i] && residual > threshold)
                        flags[i] = 1;
                }
            }
            for (; x < nx; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(nx) + std::size_t(x);
                double around[8], deviation[8];
                neighbours(padded, nx, y, x, around);
                const double centre = nan_median8(around);
                for (int k = 0; k < 8; ++k)
                    deviation[k] = std::fabs(around[k] - centre);
                const double spread = nan_median8(deviation);
                const double residual = std::fabs(component[i] - centre) / (spread + epsilon);
                if (usable[i] && residual > threshold)    // NaN residual: no neighbours, no test
                    flags[i] = 1;
            }
        }
    }
    std::copy(flags.begin(), flags.end(), outlier);
}

// The 5x5 neighbourhood: 24 neighbours, row after row, the centre left out.
constexpr int kRing5 = 24;
// A replaced vector takes the local quadratic of at least this many valid 5x5 neighbours.
constexpr int kFitNeighbours = 12;

struct Ring5 {
    int dy[kRing5], dx[kRing5];
    Ring5()
    {
        int k = 0;
        for (int y = -2; y <= 2; ++y)
            for (int x = -2; x <= 2; ++x)
                if (y || x) {
                    dy[k] = y;
                    dx[k] = x;
                    ++k;
                }
    }
};

// values on a grid two points wider on every side, extended by linear
// extrapolation ((d + 1) edge - d next at distance d), first down the columns
// (the rows above and below), then along every row; NaN along an axis one point thick.
std::vector<double> extended2(const double* values, int ny, int nx)
{
    const std::ptrdiff_t w = nx + 4;
    std::vector<double> p(static_cast<std::size_t>((ny + 4) * w), kNaN);
    auto at = [&](std::ptrdiff_t y, std::ptrdiff_t x) -> double& { return p[std::size_t(y * w + x)]; };
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            at(y + 2, x + 2) = values[std::ptrdiff_t(y) * nx + x];
    for (int d = 1; d <= 2 && ny > 1; ++d) {
        for (int x = 2; x < nx + 2; ++x) {
            at(2 - d, x) = double(d + 1) * at(2, x) - double(d) * at(3, x);
            at(ny + 1 + d, x) = double(d + 1) * at(ny + 1, x) - double(d) * at(ny, x);
        }
    }
    for (int d = 1; d <= 2 && nx > 1; ++d) {
        for (int y = 0; y < ny + 4; ++y) {
            at(y, 2 - d) = double(d + 1) * at(y, 2) - double(d) * at(y, 3);
            at(y, nx + 1 + d) = double(d + 1) * at(y, nx + 1) - double(d) * at(y, nx);
        }
    }
    return p;
}

// Median of the non-NaN entries of in[0 .. n), NaN where there is none; the
// mean of the two middle ones of an even count. `scratch` holds n.
double nan_median(const double* in, int n, double* scratch)
{
    int count = 0;
    for (int k = 0; k < n; ++k)
        if (!std::isnan(in[k]))
            scratch[count++] = in[k];
    if (count == 0)
        return kNaN;
    const int low = (count - 1) / 2;
    std::nth_element(scratch, scratch + low, scratch + count);
    const double high = count % 2 ? scratch[low] : *std::min_element(scratch + low + 1, scratch + count);
    return 0.5 * (scratch[low] + high);
}

// The least-squares quadratic a + b x + c y + d x^2 + e xy + f y^2 through
// the 24 neighbours (all finite). The normal equations of the symmetric 5x5
// decouple: b, c and e from their own moments, a, d and f from a 3x3 system
// solved here in closed form. a is its value at the centre.
struct Quadratic {
    double a, b, c, d, e, f;
};

// The even moments first: the centre value needs only those, and most
// vectors pass on it alone. The odd ones where the whole fit is needed.
struct EvenMoments {
    double s0, sxx, syy;
    double centre() const { return (27.0 * s0 - 5.0 * (sxx + syy)) / 148.0; }
};

EvenMoments even_moments(const Ring5& ring, const double around[kRing5])
{
    double s0 = 0.0, sxx = 0.0, syy = 0.0;
    for (int k = 0; k < kRing5; ++k) {
        const double x = ring.dx[k], y = ring.dy[k], value = around[k];
        s0 = s0 + value;
        sxx = sxx + (x * x) * value;
        syy = syy + (y * y) * value;
    }
    return {s0, sxx, syy};
}

Quadratic fit_quadratic(const Ring5& ring, const double around[kRing5], const EvenMoments& even)
{
    double sx = 0.0, sy = 0.0, sxy = 0.0;
    for (int k = 0; k < kRing5; ++k) {
        const double x = ring.dx[k], y = ring.dy[k], value = around[k];
        sx = sx + x * value;
        sy = sy + y * value;
        sxy = sxy + (x * y) * value;
    }
    const double q = even.sxx + even.syy;
    const double sum = (24.0 * q - 100.0 * even.s0) / 1480.0, difference = (even.sxx - even.syy) / 70.0;
    return {even.centre(), sx / 50.0, sy / 50.0, 0.5 * (sum + difference), sxy / 100.0, 0.5 * (sum - difference)};
}

// The median of the neighbours' absolute residuals from the quadratic.
double fit_spread(const Ring5& ring, const double around[kRing5], const Quadratic& q)
{
    double residual[kRing5], scratch[kRing5];
    for (int k = 0; k < kRing5; ++k) {
        const double x = ring.dx[k], y = ring.dy[k];
        const double fitted = ((((q.a + q.b * x) + q.c * y) + q.d * (x * x)) + q.e * (x * y)) + q.f * (y * y);
        residual[k] = std::fabs(around[k] - fitted);
    }
    return nan_median(residual, kRing5, scratch);
}

// The 5x5 median test's outliers into `flags` (tested only where `candidates`
// is 1, where given), the local fit's into `fitted_flags`.
void median_outliers5(const double* u, const double* v, const std::uint8_t* usable, int ny, int nx,
                      double threshold, double epsilon, double fit_threshold, const std::uint8_t* candidates,
                      std::vector<std::uint8_t>& flags, std::vector<std::uint8_t>& fit_flags)
{
    static const Ring5 ring;
    const std::size_t size = static_cast<std::size_t>(ny) * static_cast<std::size_t>(nx);
    flags.assign(size, 0);
    fit_flags.assign(size, 0);
    std::vector<double> masked(size);
    const std::ptrdiff_t w = nx + 4;
    for (const double* component : {u, v}) {
        for (std::size_t i = 0; i < size; ++i)
            masked[i] = usable[i] ? component[i] : kNaN;
        const std::vector<double> padded = extended2(masked.data(), ny, nx);
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(nx) + std::size_t(x);
                if (!usable[i])
                    continue;
                double around[kRing5], deviation[kRing5], scratch[kRing5];
                int count = 0;
                for (int k = 0; k < kRing5; ++k) {
                    around[k] = padded[std::size_t((y + 2 + ring.dy[k]) * w + x + 2 + ring.dx[k])];
                    count += !std::isnan(around[k]);
                }
                if (!candidates || candidates[i]) {
                    const double centre = nan_median(around, kRing5, scratch);
                    for (int k = 0; k < kRing5; ++k)
                        deviation[k] = std::fabs(around[k] - centre);
                    const double spread = nan_median(deviation, kRing5, scratch);
                    const double residual = std::fabs(component[i] - centre) / (spread + epsilon);
                    if (residual > threshold)      // NaN residual: no neighbours, no test
                        flags[i] = 1;
                }
                if (fit_threshold > 0.0 && count == kRing5 && !fit_flags[i]) {
                    // The spread only lowers the residual: within fit_threshold x
                    // epsilon of the fit a vector passes whatever the spread.
                    const EvenMoments even = even_moments(ring, around);
                    const double off = std::fabs(component[i] - even.centre());
                    if (!(off / epsilon <= fit_threshold) &&
                        off / (fit_spread(ring, around, fit_quadratic(ring, around, even)) + epsilon) >
                            fit_threshold)
                        fit_flags[i] = 1;
                }
            }
        }
    }
}

}  // namespace

void median_outliers(const double* u, const double* v, const std::uint8_t* usable, int ny, int nx,
                     double threshold, double epsilon, std::uint8_t* outlier, int size, double fit_threshold)
{
    assert(ny >= 1 && nx >= 1 && (size == 3 || size == 5 || size == kMedianBoth));
    if (size == 3 && !(fit_threshold > 0.0)) {
        median_outliers3(u, v, usable, ny, nx, threshold, epsilon, outlier);
        return;
    }
    // The 5x5 median test where the 3x3 one fails (both), nowhere (3x3 and the fit) or everywhere.
    std::vector<std::uint8_t> flags, fit_flags, flags3;    // outlier may alias an input
    if (size != 5) {
        flags3.resize(std::size_t(ny) * std::size_t(nx));
        median_outliers3(u, v, usable, ny, nx, threshold, epsilon, flags3.data());
    }
    const std::vector<std::uint8_t> none(size == 3 ? flags3.size() : 0, 0);
    median_outliers5(u, v, usable, ny, nx, threshold, epsilon, fit_threshold,
                     size == 5 ? nullptr : size == 3 ? none.data() : flags3.data(), flags, fit_flags);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const bool median = size == 3 ? flags3[i] : flags[i] && (size == 5 || flags3[i]);
        outlier[i] = std::uint8_t(median || fit_flags[i]);
    }
}

namespace {

// The least-squares quadratic through the `count` points (x[k], y[k], value[k])
// at (0, 0): the normal equations of the terms x, y, x^2, xy, y^2, 1 (the
// constant last, so that forward elimination leaves it alone at the end),
// summed point by point and eliminated in order without pivoting (they are
// positive definite where the points determine a quadratic). False where a
// pivot falls to kFitPivot or below: the points do not determine one.
constexpr int kTerms = 6;
constexpr double kFitPivot = 1e-6;

bool quadratic_at_centre(const double* x, const double* y, const double* value, int count, double* centre)
{
    double m[kTerms][kTerms] = {}, r[kTerms] = {};
    for (int k = 0; k < count; ++k) {
        const double terms[kTerms] = {x[k], y[k], x[k] * x[k], x[k] * y[k], y[k] * y[k], 1.0};
        for (int i = 0; i < kTerms; ++i) {
            for (int j = 0; j < kTerms; ++j)
                m[i][j] = m[i][j] + terms[i] * terms[j];
            r[i] = r[i] + terms[i] * value[k];
        }
    }
    for (int p = 0; p < kTerms; ++p) {
        if (!(m[p][p] > kFitPivot))
            return false;
        for (int i = p + 1; i < kTerms; ++i) {
            const double factor = m[i][p] / m[p][p];
            for (int j = p + 1; j < kTerms; ++j)
                m[i][j] = m[i][j] - factor * m[p][j];
            r[i] = r[i] - factor * r[p];
        }
    }
    *centre = r[kTerms - 1] / m[kTerms - 1][kTerms - 1];
    return true;
}

}  // namespace

void fit_replaced(double* values, const std::uint8_t* known, const std::uint8_t* replace, int ny, int nx)
{
    static const Ring5 ring;
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(nx) + std::size_t(x);
            if (!replace[i])
                continue;
            double dx[kRing5], dy[kRing5], around[kRing5];
            int count = 0;
            bool left = false, right = false, up = false, down = false;
            for (int k = 0; k < kRing5; ++k) {
                const int yy = y + ring.dy[k], xx = x + ring.dx[k];
                if (yy < 0 || yy >= ny || xx < 0 || xx >= nx)
                    continue;
                const std::size_t j = std::size_t(yy) * std::size_t(nx) + std::size_t(xx);
                if (!known[j] || std::isnan(values[j]))
                    continue;
                dx[count] = ring.dx[k];
                dy[count] = ring.dy[k];
                around[count] = values[j];
                ++count;
                const bool near = std::abs(ring.dx[k]) <= 1 && std::abs(ring.dy[k]) <= 1;
                left = left || (near && ring.dx[k] < 0);
                right = right || (near && ring.dx[k] > 0);
                up = up || (near && ring.dy[k] < 0);
                down = down || (near && ring.dy[k] > 0);
            }
            double centre;
            if (count >= kFitNeighbours && left && right && up && down &&
                quadratic_at_centre(dx, dy, around, count, &centre))
                values[i] = centre;
        }
    }
}

void fill_from_neighbours(double* values, const std::uint8_t* known, int ny, int nx)
{
    assert(ny >= 1 && nx >= 1);
    const std::size_t size = static_cast<std::size_t>(ny) * static_cast<std::size_t>(nx);
    std::vector<double> grid(size);
    std::vector<std::size_t> holes;
    for (std::size_t i = 0; i < size; ++i) {
        grid[i] = known[i] ? values[i] : kNaN;
        if (!known[i])
            holes.push_back(i);
    }
    if (holes.size() == size) {
        std::fill(values, values + size, 0.0);
        return;
    }
    // One ring per sweep: every hole point with a known neighbour takes their
    // mean, all from the grid as it was before the sweep.
    std::vector<double> padded;
    std::vector<std::size_t> still;
    while (!holes.empty()) {
        padded = padded_with_nan(grid.data(), ny, nx);
        still.clear();
        bool filled = false;
        for (const std::size_t i : holes) {
            double around[8];
            neighbours(padded, nx, int(i / std::size_t(nx)), int(i % std::size_t(nx)), around);
            int count;
            const double sum = nan_sum8(around, &count);
            if (count > 0) {
                grid[i] = sum / count;
                filled = true;
            } else {
                still.push_back(i);
            }
        }
        if (!filled) {
            // Known points that are all NaN leave holes that no sweep reaches;
            // they become zero like a grid with nothing known.
            for (const std::size_t i : still)
                grid[i] = 0.0;
            break;
        }
        holes.swap(still);
    }
    std::copy(grid.begin(), grid.end(), values);
}

void smooth3x3(const double* values, int ny, int nx, double* out)
{
    assert(ny >= 1 && nx >= 1);
    const std::vector<double> padded = padded_with_nan(values, ny, nx);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            double around[8];
            neighbours(padded, nx, y, x, around);
            int count;
            const double sum = nan_sum8(around, &count);
            const std::size_t i = std::size_t(y) * std::size_t(nx) + std::size_t(x);
            out[i] = (sum + values[i]) / (count + 1);
        }
    }
}

namespace {

// Knots of SciPy's make_interp_spline for n sites and degree k >= 1 without
// end conditions: not-a-knot for odd k (the sites, less the (k - 1) / 2 + 1
// next to each end), for k = 2 the midpoints between sites less the outermost
// two; the ends k + 1 times. n + k + 1 knots.
std::vector<double> interpolation_knots(const double* x, int n, int k)
{
    std::vector<double> t(static_cast<std::size_t>(k + 1), x[0]);
    if (k == 2) {
        for (int i = 1; i + 2 < n; ++i)
            t.push_back((x[i + 1] + x[i]) / 2.0);
    } else {
        const int m = (k - 1) / 2;
        for (int i = m + 1; i < n - m - 1; ++i)
            t.push_back(x[i]);
    }
    t.insert(t.end(), static_cast<std::size_t>(k + 1), x[n - 1]);
    return t;
}

// The knot interval l of `at` (the last knot <= at, held within the
// spline's own intervals) and the k + 1 B-splines l - k .. l nonzero there
// (de Boor's recurrence).
int basis_at(const std::vector<double>& t, int n, int k, double at, double* basis)
{
    int l = static_cast<int>(std::upper_bound(t.begin(), t.end(), at) - t.begin()) - 1;
    l = std::min(std::max(l, k), n - 1);
    double left[4], right[4];
    basis[0] = 1.0;
    for (int j = 1; j <= k; ++j) {
        left[j] = at - t[std::size_t(l + 1 - j)];
        right[j] = t[std::size_t(l + j)] - at;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            const double term = basis[r] / (right[r + 1] + left[j - r]);
            basis[r] = saved + right[r + 1] * term;
            saved = left[j - r] * term;
        }
        basis[j] = saved;
    }
    return l;
}

}  // namespace

void FieldCarrier::Axis::build(const double* centres, int n, std::ptrdiff_t start, std::ptrdiff_t stop)
{
    count = n;
    degree = std::min(3, n - 1);
    const std::ptrdiff_t length = stop - start;
    first.assign(static_cast<std::size_t>(length), 0);
    weights.assign(static_cast<std::size_t>(4 * length), 0.0);
    if (degree == 0) {
        for (std::ptrdiff_t p = 0; p < length; ++p)
            weights[std::size_t(4 * p)] = 1.0;
        return;
    }
    const std::vector<double> t = interpolation_knots(centres, n, degree);
    for (std::ptrdiff_t p = 0; p < length; ++p) {
        const double at = std::min(std::max(static_cast<double>(start + p), centres[0]), centres[n - 1]);
        first[std::size_t(p)] = basis_at(t, n, degree, at, &weights[std::size_t(4 * p)]) - degree;
    }
    // The collocation matrix (B-spline j at site i) in band form, factorised
    // without pivoting: it is totally positive, where elimination in order is
    // stable.
    std::vector<int> first_of(static_cast<std::size_t>(n));
    std::vector<double> rows(static_cast<std::size_t>(4 * n), 0.0);
    lower = upper = 0;
    for (int i = 0; i < n; ++i) {
        first_of[std::size_t(i)] = basis_at(t, n, degree, centres[i], &rows[std::size_t(4 * i)]) - degree;
        lower = std::max(lower, i - first_of[std::size_t(i)]);
        upper = std::max(upper, first_of[std::size_t(i)] + degree - i);
    }
    const int width = lower + upper + 1;
    band.assign(static_cast<std::size_t>(n * width), 0.0);
    auto at = [&](int r, int c) -> double& { return band[std::size_t(r * width + c - r + lower)]; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= degree; ++j)
            at(i, first_of[std::size_t(i)] + j) = rows[std::size_t(4 * i + j)];
    for (int i = 0; i < n; ++i) {
        const double pivot = at(i, i);
        assert(pivot != 0.0);
        for (int r = i + 1; r <= std::min(n - 1, i + lower); ++r) {
            const double factor = at(r, i) / pivot;
            at(r, i) = factor;
            for (int c = i + 1; c <= std::min(n - 1, i + upper); ++c)
                at(r, c) = at(r, c) - factor * at(i, c);
        }
    }
}

void FieldCarrier::Axis::solve(double* values, std::ptrdiff_t stride, std::ptrdiff_t lanes) const
{
    if (degree == 0)
        return;
    const int width = lower + upper + 1;
    auto at = [&](int r, int c) { return band[std::size_t(r * width + c - r + lower)]; };
    for (int i = 0; i < count; ++i) {
        const double* from = values + i * stride;
        for (int r = i + 1; r <= std::min(count - 1, i + lower); ++r) {
            const double factor = at(r, i);
            double* to = values + r * stride;
            for (std::ptrdiff_t j = 0; j < lanes; ++j)
                to[j] = to[j] - factor * from[j];
        }
    }
    for (int i = count - 1; i >= 0; --i) {
        double* to = values + i * stride;
        for (int c = i + 1; c <= std::min(count - 1, i + upper); ++c) {
            const double factor = at(i, c);
            const double* from = values + c * stride;
            for (std::ptrdiff_t j = 0; j < lanes; ++j)
                to[j] = to[j] - factor * from[j];
        }
        const double pivot = at(i, i);
        for (std::ptrdiff_t j = 0; j < lanes; ++j)
            to[j] = to[j] / pivot;
    }
}

FieldCarrier::FieldCarrier(const double* row_centres, int ny, const double* col_centres, int nx, std::ptrdiff_t top,
                           std::ptrdiff_t bottom, std::ptrdiff_t left, std::ptrdiff_t right)
    : top_(top), bottom_(bottom), left_(left), right_(right)
{
    assert(ny >= 1 && nx >= 1 && top <= bottom && left <= right);
    assert(std::is_sorted(row_centres, row_centres + ny) && std::is_sorted(col_centres, col_centres + nx));
    down_.build(row_centres, ny, top, bottom);
    across_.build(col_centres, nx, left, right);
    const std::ptrdiff_t width = right - left;
    across_weights_.resize(static_cast<std::size_t>(4 * width));
    for (std::ptrdiff_t x = 0; x < width; ++x) {
        for (int j = 0; j < 4; ++j)
            across_weights_[std::size_t(j * width + x)] = across_.weights[std::size_t(4 * x + j)];
        const int first = across_.first[std::size_t(x)];
        if (groups_.empty() || groups_.back().first != first)
            groups_.push_back({x, x + 1, first});
        else
            groups_.back().end = x + 1;
    }
}

void FieldCarrier::set_field(const double* grid_u, const double* grid_v, double factor)
{
    const int ny = down_.count, nx = across_.count;
    const std::ptrdiff_t pitch = nx + 3;
    std::vector<double> turned(static_cast<std::size_t>(ny) * static_cast<std::size_t>(nx));
    for (auto [grid, coefficients] :
         {std::make_pair(grid_u, &coefficients_u_), std::make_pair(grid_v, &coefficients_v_)}) {
        coefficients->assign(static_cast<std::size_t>((ny + 3) * pitch), 0.0);
        double* c = coefficients->data();
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                c[y * pitch + x] = factor * grid[std::ptrdiff_t(y) * nx + x];
        down_.solve(c, pitch, nx);
        // Along the rows as lanes of the transpose, so that the solve runs over
        // contiguous lanes as it does down the columns.
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                turned[std::size_t(x) * std::size_t(ny) + std::size_t(y)] = c[y * pitch + x];
        across_.solve(turned.data(), ny, ny);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                c[y * pitch + x] = turned[std::size_t(x) * std::size_t(ny) + std::size_t(y)];
    }
}

void FieldCarrier::carry_row(std::ptrdiff_t row, const std::vector<double>& coefficients, double* across,
                             float* out) const
{
    const std::ptrdiff_t pitch = across_.count + 3;
    const double* w = &down_.weights[std::size_t(4 * row)];
    const double* c0 = coefficients.data() + down_.first[std::size_t(row)] * pitch;
    const double *c1 = c0 + pitch, *c2 = c1 + pitch, *c3 = c2 + pitch;
    for (std::ptrdiff_t j = 0; j < pitch; ++j)
        across[j] = ((w[0] * c0[j] + w[1] * c1[j]) + w[2] * c2[j]) + w[3] * c3[j];
    const std::ptrdiff_t width = cols();
    const double *w0 = across_weights_.data(), *w1 = w0 + width, *w2 = w1 + width, *w3 = w2 + width;
    for (const Group& group : groups_) {
        const double a0 = across[group.first], a1 = across[group.first + 1], a2 = across[group.first + 2],
                     a3 = across[group.first + 3];
        for (std::ptrdiff_t x = group.begin; x < group.end; ++x)
            out[x] = static_cast<float>(((w0[x] * a0 + w1[x] * a1) + w2[x] * a2) + w3[x] * a3);
    }
}

void FieldCarrier::fill_rows(std::ptrdiff_t start, std::ptrdiff_t stop, float* shift_cols, float* shift_rows,
                             std::ptrdiff_t pitch) const
{
    assert(0 <= start && start <= stop && stop <= rows() && pitch >= cols());
    assert(!coefficients_u_.empty());
    std::vector<double> across(static_cast<std::size_t>(across_.count + 3));
    for (std::ptrdiff_t k = 0; k < stop - start; ++k) {
        carry_row(start + k, coefficients_u_, across.data(), shift_cols + k * pitch);
        carry_row(start + k, coefficients_v_, across.data(), shift_rows + k * pitch);
    }
}

}  // namespace piv
