// Operations on the vector grid of one pass and the predictor carried from it
// to every pixel: the normalised median test, the filling of rejected
// vectors, the 3x3 low-pass, and the interpolating spline that turns grid
// values into per-pixel shifts for the resampler.
//
// Grids are ny x nx, C order (row after row). Flags are bytes, 0 or 1.
// Working space comes from the heap (std::bad_alloc where there is none).
// Plain C++: pointers, no Python objects. Every result is the same for any
// split into bands or threads.
#ifndef PIV_GRID_H
#define PIV_GRID_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace piv {

constexpr double kMedianThreshold = 2.0;  // normalised residual above which a vector is an outlier
constexpr double kMedianEpsilon = 0.1;    // px, the expected noise in the residual's denominator

// Normalised median test on each component: outlier[i] = 1 where the
// residual of u or of v exceeds `threshold`. Only usable vectors take part
// as neighbours or are tested. `size` 3: the 3x3 neighbours, the border's
// neighbourhoods completed by linear extrapolation (2 edge - next; a corner
// from the diagonal). `size` 5: the 24 neighbours of the 5x5, the grid
// extended by two points on every side by linear extrapolation along the
// columns, then along the rows ((d + 1) edge - d next at distance d).
// `size` kMedianBoth: an outlier of both, the 3x3 and the 5x5 (a velocity
// peak on a grid row fools the first, a sharp ridge the second). With a
// `fit_threshold` above 0, a vector whose 24 5x5 neighbours (the grid
// extended as for size 5) are all there is also an outlier where its residual against their
// least-squares quadratic (a + b x + c y + d x^2 + e xy + f y^2), over the
// median of the neighbours' absolute residuals + epsilon, exceeds
// `fit_threshold`: that residual does not grow with the field's curvature.
constexpr int kMedianBoth = 35;
void median_outliers(const double* u, const double* v, const std::uint8_t* usable, int ny, int nx,
                     double threshold, double epsilon, std::uint8_t* outlier, int size = 3,
                     double fit_threshold = 0.0);

// values at the points to `replace` (none of them known) replaced by the
// centre value of the least-squares quadratic through their known, not NaN
// 5x5 neighbours on the grid, where those are at least 12, include one on
// each side among the 3x3 ring (left, right, above, below: no
// extrapolation) and determine a quadratic: at a velocity peak far nearer
// than their mean. Others keep their values. In place.
void fit_replaced(double* values, const std::uint8_t* known, const std::uint8_t* replace, int ny, int nx);

// values at points not `known` replaced by the mean of their known 3x3
// neighbours, ring by ring from the rims of the holes inwards; a grid with no
// known point becomes zero, and so do holes that only known NaN values
// border (no sweep reaches them). In place.
void fill_from_neighbours(double* values, const std::uint8_t* known, int ny, int nx);

// out = the 3x3 mean of values, at the edges over the points that exist.
// out must not alias values.
void smooth3x3(const double* values, int ny, int nx, double* out);

// Carries values given at grid centres to every pixel of a box by an
// interpolating cubic spline along each axis (not-a-knot; of degree
// count - 1 below four centres), constant beyond the outermost centres.
class FieldCarrier {
public:
    // Centres in pixels (increasing); the box is rows [top, bottom), columns
    // [left, right) in the same pixel coordinates.
    FieldCarrier(const double* row_centres, int ny, const double* col_centres, int nx, std::ptrdiff_t top,
                 std::ptrdiff_t bottom, std::ptrdiff_t left, std::ptrdiff_t right);

    // Takes the grid fields (ny x nx) scaled by `factor` (0.5: half the field
    // to each frame); small, single-threaded.
    void set_field(const double* grid_u, const double* grid_v, double factor);

    // Rows [start, stop) of the box (counted from `top`): the carried u into
    // shift_cols, v into shift_rows, float32, row k of the band at
    // shift_*[k * pitch] (pitch in floats, at least the box's width). Safe to
    // call from several threads at once for disjoint bands; any split gives
    // the same bits.
    void fill_rows(std::ptrdiff_t start, std::ptrdiff_t stop, float* shift_cols, float* shift_rows,
                   std::ptrdiff_t pitch) const;

    std::ptrdiff_t rows() const { return bottom_ - top_; }
    std::ptrdiff_t cols() const { return right_ - left_; }

private:
    // One axis: per pixel the first of its four B-spline coefficients and
    // their weights (zero beyond the degree's own count), and the
    // factorised collocation matrix that turns values into coefficients.
    struct Axis {
        int count = 0, degree = 0, lower = 0, upper = 0;   // centres, degree, band widths
        std::vector<double> band;                          // LU factors, count x (lower + upper + 1)
        std::vector<int> first;                            // per pixel
        std::vector<double> weights;                       // per pixel, 4
        void build(const double* centres, int n, std::ptrdiff_t start, std::ptrdiff_t stop);
        // values[k * stride], k < count, replaced by their coefficients; `lanes`
        // such signals side by side at values + j.
        void solve(double* values, std::ptrdiff_t stride, std::ptrdiff_t lanes) const;
    };
    // A run of box columns sharing their first coefficient.
    struct Group {
        std::ptrdiff_t begin, end;
        int first;
    };

    void carry_row(std::ptrdiff_t row, const std::vector<double>& coefficients, double* across, float* out) const;

    std::ptrdiff_t top_, bottom_, left_, right_;
    Axis down_, across_;
    std::vector<Group> groups_;
    std::vector<double> across_weights_;               // box columns' weights, 4 arrays of cols() (term-major)
    std::vector<double> coefficients_u_, coefficients_v_;   // (ny + 3) x (nx + 3), zero-padded
};

}  // namespace piv

#endif
