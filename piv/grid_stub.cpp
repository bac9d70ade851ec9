// Throwaway stand-in for grid.cpp (dense and slow), removed when the real one comes in.
#include "grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace piv {

namespace {

// Marks a missing value. It spreads through the arithmetic of the border extrapolation and the
// deviations by itself, and nan_median drops it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Median of the values that are not NaN, or NaN when none is left. Taken by value because it
// reorders and shrinks its input, while median_outliers still needs its list for the deviations.
double nan_median(std::vector<double> values)
{
    // NaN has to go before the sort: it compares false with everything, which breaks the ordering
    // std::sort requires.
    values.erase(std::remove_if(values.begin(), values.end(), [](double x) { return std::isnan(x); }), values.end());
    if (values.empty())
        return kNaN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // The two indices meet for an odd count and straddle the middle for an even one: n = 5 gives 2
    // and 2, n = 8 gives 3 and 4, whose values are averaged.
    return 0.5 * (values[(n - 1) / 2] + values[n / 2]);
}

// Copies the grid into one with a border one cell wide, so that every grid point has eight
// neighbours to read. A border cell is NaN if either value it is extrapolated from is NaN, or if
// the axis has a single point and offers no second value.
std::vector<double> extended(const std::vector<double>& v, int ny, int nx)
{
    const int py = ny + 2, px = nx + 2;
    std::vector<double> p(std::size_t(py) * px, kNaN);
    auto at = [&](int r, int c) -> double& { return p[std::size_t(r) * px + c]; };
    auto val = [&](int r, int c) { return v[std::size_t(r) * nx + c]; };
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c)
            at(r + 1, c + 1) = val(r, c);
    if (ny > 1)
        for (int c = 0; c < nx; ++c) {
            at(0, c + 1) = 2.0 * val(0, c) - val(1, c);
            at(py - 1, c + 1) = 2.0 * val(ny - 1, c) - val(ny - 2, c);
        }
    if (nx > 1)
        for (int r = 0; r < ny; ++r) {
            at(r + 1, 0) = 2.0 * val(r, 0) - val(r, 1);
            at(r + 1, px - 1) = 2.0 * val(r, nx - 1) - val(r, nx - 2);
        }
    // Corners continue the diagonal: 3 at the corner and 5 diagonally inside it give 2 * 3 - 5 =
    // 1.
    if (ny > 1 && nx > 1) {
        at(0, 0) = 2.0 * val(0, 0) - val(1, 1);
        at(0, px - 1) = 2.0 * val(0, nx - 1) - val(1, nx - 2);
        at(py - 1, 0) = 2.0 * val(ny - 1, 0) - val(ny - 2, 1);
        at(py - 1, px - 1) = 2.0 * val(ny - 1, nx - 1) - val(ny - 2, nx - 2);
    }
    return p;
}

}  // namespace

void median_outliers(const double* u, const double* v, const std::uint8_t* usable, int ny, int nx, double threshold,
                     double epsilon, std::uint8_t* outlier)
{
    const std::size_t n = std::size_t(ny) * nx;
    // Cleared once, ahead of both components: the loop below only ever sets flags, so a vector
    // rejected on u stays rejected whatever v says.
    std::fill(outlier, outlier + n, 0);
    for (const double* component : {u, v}) {
        std::vector<double> masked(n);
        // Masking comes before the extension, so an unusable vector can reach neither a
        // neighbourhood nor an extrapolated border value.
        for (std::size_t i = 0; i < n; ++i)
            masked[i] = usable[i] ? component[i] : kNaN;
        std::vector<double> p = extended(masked, ny, nx);
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c) {
                std::vector<double> stack;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dy || dx)
                            stack.push_back(p[std::size_t(r + 1 + dy) * (nx + 2) + c + 1 + dx]);
                const double centre = nan_median(stack);
                std::vector<double> dev(stack.size());
                for (std::size_t k = 0; k < stack.size(); ++k)
                    dev[k] = std::fabs(stack[k] - centre);
                // Median absolute deviation of the neighbours from their own median; the tested
                // vector enters neither figure.
                const double spread = nan_median(dev);
                const std::size_t i = std::size_t(r) * nx + c;
                // Epsilon keeps the quotient finite where the neighbours agree exactly. With all
                // of them at 5, epsilon 0.1 and threshold 2, a centre of 5.3 scores 0.3 / 0.1 = 3
                // and is flagged, while 5.15 scores 1.5 and passes.
                const double residual = std::fabs(component[i] - centre) / (spread + epsilon);
                // With no usable neighbour the residual is NaN, the comparison is false and the
                // vector is kept.
                if (usable[i] && residual > threshold)
                    outlier[i] = 1;
            }
    }
}

void fill_from_neighbours(double* values, const std::uint8_t* known_in, int ny, int nx)
{
    const std::size_t n = std::size_t(ny) * nx;
    std::vector<std::uint8_t> known(known_in, known_in + n);
    // Handled apart because the loop below would never end without a known point to grow from. An
    // empty grid leaves here too.
    if (std::none_of(known.begin(), known.end(), [](std::uint8_t k) { return k != 0; })) {
        std::fill(values, values + n, 0.0);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!known[i])
            values[i] = kNaN;
    // Each pass fills the unknown points that touch a known one, diagonals included. With at least
    // one known point some always do, so the loop ends.
    while (std::any_of(known.begin(), known.end(), [](std::uint8_t k) { return k == 0; })) {
        // A pass reads the old values and flags and writes to copies, so the result does not
        // depend on scan order. The row 4, ?, ?, 10 becomes 4, 4, 10, 10; filling in place would
        // make the third point (4 + 10) / 2 = 7.
        std::vector<double> next(values, values + n);
        std::vector<std::uint8_t> now = known;
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c) {
                const std::size_t i = std::size_t(r) * nx + c;
                if (known[i])
                    continue;
                double total = 0.0;
                int count = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int rr = r + dy, cc = c + dx;
                        if ((dy || dx) && rr >= 0 && rr < ny && cc >= 0 && cc < nx && known[std::size_t(rr) * nx + cc]) {
                            total += values[std::size_t(rr) * nx + cc];
                            ++count;
                        }
                    }
                if (count) {
                    next[i] = total / count;
                    now[i] = 1;
                }
            }
        std::copy(next.begin(), next.end(), values);
        known = now;
    }
}

void smooth3x3(const double* values, int ny, int nx, double* out)
{
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            double total = 0.0;
            int count = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int rr = r + dy, cc = c + dx;
                    // The point itself counts, so total is never divided by zero. On a grid of at
                    // least 2 x 2 a corner averages 4 points, an edge 6 and the interior 9.
                    if (rr >= 0 && rr < ny && cc >= 0 && cc < nx) {
                        total += values[std::size_t(rr) * nx + cc];
                        ++count;
                    }
                }
            out[std::size_t(r) * nx + c] = total / count;
        }
}

namespace {

// Weights (pixels x n) of the interpolating spline of degree min(3, n - 1), not-a-knot.
std::vector<double> spline_weights(const double* centres, int n, std::ptrdiff_t start, std::ptrdiff_t stop)
{
    const std::ptrdiff_t pixels = stop - start;
    std::vector<double> w(std::size_t(pixels) * n, 0.0);
    // Interpolation is linear in the grid values, so column j of the weights is the spline through
    // 1 at centre j and 0 at the others. A field is then carried by a plain weighted sum.
    for (int j = 0; j < n; ++j) {
        std::vector<double> y(n, 0.0);
        y[j] = 1.0;
        std::vector<double> m(n, 0.0);  // second derivatives
        if (n >= 4) {
            std::vector<double> a(std::size_t(n) * n, 0.0), b(n, 0.0);
            auto A = [&](int r, int c) -> double& { return a[std::size_t(r) * n + c]; };
            // Interior rows make the first derivative continuous at centre i, with the second
            // derivatives m as unknowns.
            for (int i = 1; i < n - 1; ++i) {
                const double h0 = centres[i] - centres[i - 1], h1 = centres[i + 1] - centres[i];
                A(i, i - 1) = h0;
                A(i, i) = 2.0 * (h0 + h1);
                A(i, i + 1) = h1;
                b[i] = 6.0 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0);
            }
            double h0 = centres[1] - centres[0], h1 = centres[2] - centres[1];
            // Not-a-knot: the third derivative is the same on both sides of centres[1], (m1 - m0)
            // / h0 = (m2 - m1) / h1, multiplied out. The last row does this at centres[n - 2]; b
            // stays 0 in both.
            A(0, 0) = -h1;
            A(0, 1) = h1 + h0;
            A(0, 2) = -h0;
            h0 = centres[n - 2] - centres[n - 3];
            h1 = centres[n - 1] - centres[n - 2];
            A(n - 1, n - 3) = -h1;
            A(n - 1, n - 2) = h1 + h0;
            A(n - 1, n - 1) = -h0;
            for (int col = 0; col < n; ++col) {  // Gaussian elimination, partial pivoting
                int piv = col;
                for (int r = col + 1; r < n; ++r)
                    if (std::fabs(A(r, col)) > std::fabs(A(piv, col)))
                        piv = r;
                for (int c = 0; c < n; ++c)
                    std::swap(A(col, c), A(piv, c));
                std::swap(b[col], b[piv]);
                for (int r = col + 1; r < n; ++r) {
                    const double f = A(r, col) / A(col, col);
                    for (int c = col; c < n; ++c)
                        A(r, c) -= f * A(col, c);
                    b[r] -= f * b[col];
                }
            }
            for (int r = n - 1; r >= 0; --r) {
                double s = b[r];
                for (int c = r + 1; c < n; ++c)
                    s -= A(r, c) * m[c];
                m[r] = s / A(r, r);
            }
        }
        for (std::ptrdiff_t p = 0; p < pixels; ++p) {
            // Clamping the position holds the end value constant outside the centres instead of
            // extrapolating the polynomial.
            const double x = std::min(std::max(double(start + p), centres[0]), centres[n - 1]);
            double value;
            if (n == 1) {
                value = 1.0;
            } else if (n == 2) {
                // Centres 8 and 24 at pixel 12 give t = 0.25, so the weights are 0.75 and 0.25.
                const double t = (x - centres[0]) / (centres[1] - centres[0]);
                value = y[0] * (1 - t) + y[1] * t;
            } else if (n == 3) {
                // The parabola through three points in Lagrange form.
                const double x0 = centres[0], x1 = centres[1], x2 = centres[2];
                value = y[0] * (x - x1) * (x - x2) / ((x0 - x1) * (x0 - x2)) +
                        y[1] * (x - x0) * (x - x2) / ((x1 - x0) * (x1 - x2)) +
                        y[2] * (x - x0) * (x - x1) / ((x2 - x0) * (x2 - x1));
            } else {
                int i = 0;
                // Stops at n - 2 at the latest, so centres[i + 1] exists. A pixel exactly on an
                // inner centre uses the interval to its left, where l or r vanishing leaves just
                // y.
                while (i < n - 2 && x > centres[i + 1])
                    ++i;
                const double h = centres[i + 1] - centres[i];
                const double l = centres[i + 1] - x, r = x - centres[i];
                value = m[i] * l * l * l / (6 * h) + m[i + 1] * r * r * r / (6 * h) + (y[i] / h - m[i] * h / 6) * l +
                        (y[i + 1] / h - m[i + 1] * h / 6) * r;
            }
            w[std::size_t(p) * n + j] = value;
        }
    }
    return w;
}

}  // namespace

// state_: [ny, nx, row weights (rows x ny), col weights (cols x nx), carried u (ny x cols), v (ny x cols)]
FieldCarrier::FieldCarrier(const double* row_centres, int ny, const double* col_centres, int nx, std::ptrdiff_t top,
                           std::ptrdiff_t bottom, std::ptrdiff_t left, std::ptrdiff_t right)
    : top_(top), bottom_(bottom), left_(left), right_(right)
{
    std::vector<double> wr = spline_weights(row_centres, ny, top, bottom);
    std::vector<double> wc = spline_weights(col_centres, nx, left, right);
    // The counts are kept as doubles in front of the tables; set_field and fill_rows cast them
    // back and derive their offsets from them, so the order of these insertions must match theirs.
    state_ = {double(ny), double(nx)};
    state_.insert(state_.end(), wr.begin(), wr.end());
    state_.insert(state_.end(), wc.begin(), wc.end());
    // The carried fields start at zero, so fill_rows yields zero shifts until set_field has run.
    state_.resize(state_.size() + 2 * std::size_t(ny) * (right - left), 0.0);
}

// First half of the separable interpolation: each grid row is carried across to all box columns
// and stored, leaving fill_rows only the sum down the rows. It overwrites what fill_rows reads, so
// the two must not run at the same time.
void FieldCarrier::set_field(const double* grid_u, const double* grid_v, double factor)
{
    const int ny = int(state_[0]), nx = int(state_[1]);
    const std::ptrdiff_t cols = right_ - left_;
    const double* wc = state_.data() + 2 + std::size_t(rows()) * ny;
    double* carried = state_.data() + 2 + std::size_t(rows()) * ny + std::size_t(cols) * nx;
    for (int k = 0; k < 2; ++k) {
        const double* g = k == 0 ? grid_u : grid_v;
        // The carried v lies directly behind the carried u, ny * cols values further on.
        double* out = carried + std::size_t(k) * ny * cols;
        for (int i = 0; i < ny; ++i)
            for (std::ptrdiff_t c = 0; c < cols; ++c) {
                double s = 0.0;
                for (int j = 0; j < nx; ++j)
                    s += wc[std::size_t(c) * nx + j] * factor * g[std::size_t(i) * nx + j];
                out[std::size_t(i) * cols + c] = s;
            }
    }
}

void FieldCarrier::fill_rows(std::ptrdiff_t start, std::ptrdiff_t stop, float* shift_cols, float* shift_rows,
                             std::ptrdiff_t pitch) const
{
    const int ny = int(state_[0]), nx = int(state_[1]);
    const std::ptrdiff_t cols = right_ - left_;
    const double* wr = state_.data() + 2;
    const double* carried = state_.data() + 2 + std::size_t(rows()) * ny + std::size_t(cols) * nx;
    for (std::ptrdiff_t r = start; r < stop; ++r)
        for (int k = 0; k < 2; ++k) {
            // The output is indexed from the band's first row, but the weights below by the row
            // within the box.
            float* out = (k == 0 ? shift_cols : shift_rows) + (r - start) * pitch;
            const double* from = carried + std::size_t(k) * ny * cols;
            for (std::ptrdiff_t c = 0; c < cols; ++c) {
                // Summed in double in a fixed order and rounded to float once, from state that is
                // only read; hence a pixel does not depend on the band it falls in.
                double s = 0.0;
                for (int i = 0; i < ny; ++i)
                    s += wr[std::size_t(r) * ny + i] * from[std::size_t(i) * cols + c];
                out[c] = float(s);
            }
        }
}

}  // namespace piv
