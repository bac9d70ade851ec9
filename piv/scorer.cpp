// The fits shared by every pass (see scorer.h).
#include "scorer.h"

#include <emmintrin.h>

namespace piv {

void min_max(const double* values, std::ptrdiff_t n, double* low, double* high)
{
    __m128d lo = _mm_set1_pd(values[0]), hi = lo;
    std::ptrdiff_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(values + i);
        lo = _mm_min_pd(lo, x);
        hi = _mm_max_pd(hi, x);
    }
    double l = std::min(_mm_cvtsd_f64(lo), _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo)));
    double h = std::max(_mm_cvtsd_f64(hi), _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi)));
    for (; i < n; ++i) {
        l = std::min(l, values[i]);
        h = std::max(h, values[i]);
    }
    *low = l;
    *high = h;
}

namespace {

// The smallest of values[0 .. n); infinity for none.
double min_of(const double* values, std::ptrdiff_t n)
{
    if (n <= 0)
        return kInf;
    double low, high;
    min_max(values, n, &low, &high);
    return low;
}

// The first index holding `value` (std::min_element's pick where value is the
// minimum); std::min_element itself where none does (a NaN in the plane).
int first_of(const double* plane, std::ptrdiff_t n, double value)
{
    const double* at = std::find(plane, plane + n, value);
    if (at != plane + n)
        return int(at - plane);
    return int(std::min_element(plane, plane + n) - plane);
}

// Offset of the vertex of the parabola through (-1, lo), (0, mid), (1, hi); NaN if not a maximum.
double vertex(double lo, double mid, double hi)
{
    const double curvature = lo - 2.0 * mid + hi;
    return curvature < 0 ? (lo - hi) / (2.0 * curvature) : kNaN;
}

// Depth of the best below the plane's top over that of the best outside the
// +-kPeakExclusion square round it (1 for a flat plane).
double ratio_of(const double* plane, int cells, int by, int bx, double top)
{
    double second = kInf;
    const int y0 = std::max(0, by - kPeakExclusion), y1 = std::min(cells, by + kPeakExclusion + 1);
    const int x0 = std::max(0, bx - kPeakExclusion), x1 = std::min(cells, bx + kPeakExclusion + 1);
    second = std::min(second, min_of(plane, std::ptrdiff_t(y0) * cells));
    second = std::min(second, min_of(plane + std::ptrdiff_t(y1) * cells, std::ptrdiff_t(cells - y1) * cells));
    for (int y = y0; y < y1; ++y) {
        const double* row = plane + std::ptrdiff_t(y) * cells;
        second = std::min(second, min_of(row, x0));
        second = std::min(second, min_of(row + x1, cells - x1));
    }
    const double lowest = plane[std::size_t(by) * cells + bx];
    second = std::min(second, top);
    const double ratio = (top - lowest) / (top - second);
    return std::isnan(ratio) ? 1.0 : ratio;
}

}  // namespace

PlaneMinimum locate_minimum(const double* plane, int cells)
{
    const std::ptrdiff_t count = std::ptrdiff_t(cells) * cells;
    double lowest, top;
    min_max(plane, count, &lowest, &top);
    const int best = first_of(plane, count, lowest);
    PlaneMinimum at;
    at.by = best / cells;
    at.bx = best % cells;
    at.inner = at.by > 0 && at.by < cells - 1 && at.bx > 0 && at.bx < cells - 1;
    at.cy = std::min(std::max(at.by, 1), cells - 2);
    at.cx = std::min(std::max(at.bx, 1), cells - 2);
    at.top = top;
    return at;
}

Match fit_minimum(const double* plane, int reach, const PlaneMinimum& at, const double* similarity, Fit fit,
                  bool peak_ratio)
{
    const int cells = 2 * reach + 1;
    double fy = kNaN, fx = kNaN;
    if (similarity)
        subpixel_peak(similarity, fit, &fy, &fx);
    Match m;
    m.fit = at.inner && fits(fy, fx);
    m.dy = m.fit ? at.cy + fy - reach : double(at.by - reach);
    m.dx = m.fit ? at.cx + fx - reach : double(at.bx - reach);
    m.best_y = at.by - reach;
    m.best_x = at.bx - reach;
    m.ratio = peak_ratio ? ratio_of(plane, cells, at.by, at.bx, at.top) : kNaN;
    return m;
}

void fit_middle(const double scores[9], const double similarity[9], Fit fit, int at_y, int at_x, double* dy,
                double* dx, bool* fit_out)
{
    const bool middle = std::min_element(scores, scores + 9) - scores == 4;
    double fy, fx;
    subpixel_peak(similarity, fit, &fy, &fx);
    *fit_out = middle && fits(fy, fx);
    *dy = at_y + (std::isnan(fy) ? 0.0 : fy);
    *dx = at_x + (std::isnan(fx) ? 0.0 : fx);
}

void subpixel_peak(const double similarity[9], Fit fit, double* dy, double* dx)
{
    if (fit == Fit::centroid) {
        double low = similarity[0];
        for (int k = 1; k < 9; ++k)
            low = std::min(low, similarity[k]);
        double rows[3] = {0, 0, 0}, cols[3] = {0, 0, 0}, total = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double weight = similarity[3 * i + j] - low;
                rows[i] += weight;
                cols[j] += weight;
                total += weight;
            }
        *dy = (rows[2] - rows[0]) / total;
        *dx = (cols[2] - cols[0]) / total;
        return;
    }
    double values[9];
    for (int k = 0; k < 9; ++k)
        values[k] = fit == Fit::gauss ? std::log(std::max(similarity[k], std::numeric_limits<double>::min()))
                                      : similarity[k];
    *dy = vertex(values[1], values[4], values[7]);
    *dx = vertex(values[3], values[4], values[5]);
}

}  // namespace piv
