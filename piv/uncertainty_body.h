// The per-window work of the uncertainty, one text for every instruction set
// (see uncertainty_window.h). uncertainty_sse2.cpp, uncertainty_avx2.cpp and
// uncertainty_avx512.cpp each define
//   WINDOW_TARGET     the target string, e.g. "avx2"
//   WINDOW_NAMESPACE  the namespace that keeps this copy's functions apart
//   WINDOW_TABLE      the name of the WindowTerms table this copy fills
//   WINDOW_DOUBLES    float64 values in one of its vectors
// before they include this one. No include guard: this is text for one region.
//
// Loops over a window's columns read and write through restrict pointers and
// carry nothing from one column to the next, so that they vectorise; sums
// over a window run in one lane per column, added across at the end.
#include "uncertainty_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "target.h"

KERNEL_TARGET_BEGIN(WINDOW_TARGET)
namespace piv {
namespace WINDOW_NAMESPACE {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The resampler's own interpolation weights, one float at a time.
namespace weights {
using Lanes = float;
inline float where_zero(float f, float a, float b) { return f == 0.0f ? a : b; }
#include "resample_weights.h"
}  // namespace weights
using weights::cubic_weights;
using weights::lanczos4_weights;

// ---- Windows read from a frame ----

template <typename S>
S read_raw(const char* at)
{
    S value;
    std::memcpy(&value, at, sizeof(S));
    return value;
}

std::ptrdiff_t clamped(std::ptrdiff_t i, std::ptrdiff_t n)
{
    return std::min(std::max(i, std::ptrdiff_t(0)), n - 1);
}

// A sample as a value the vector units convert from: integer samples as int32 (exact; the
// unsigned ones' conversion to floating point goes one value at a time), the rest as they are.
template <typename S>
using Widened = typename std::conditional<std::is_integral<S>::value, std::int32_t, S>::type;

template <typename S, typename OUT>
void gather_typed(const WindowFrame& frame, std::ptrdiff_t top, std::ptrdiff_t left, int rows, int cols,
                  OUT* __restrict out)
{
    const Plane& plane = frame.plane;
    const char* base = static_cast<const char*>(plane.data);
    const std::ptrdiff_t first = left - frame.left;
    const bool inside = first >= 0 && first + cols <= plane.cols && plane.col_stride == std::ptrdiff_t(sizeof(S));
    thread_local std::vector<std::ptrdiff_t> offsets;
    if (!inside) {
        offsets.resize(std::size_t(cols));
        for (int c = 0; c < cols; ++c)
            offsets[std::size_t(c)] = clamped(first + c, plane.cols) * plane.col_stride;
    }
    for (int r = 0; r < rows; ++r) {
        const char* row = base + clamped(top + r - frame.top, plane.rows) * plane.row_stride;
        OUT* __restrict to = out + std::ptrdiff_t(r) * cols;
        if (inside) {
            const S* from = reinterpret_cast<const S*>(row) + first;
            #pragma GCC ivdep
            for (int c = 0; c < cols; ++c)
                to[c] = OUT(Widened<S>(from[c]));
        } else {
            #pragma GCC ivdep
            for (int c = 0; c < cols; ++c)
                to[c] = OUT(Widened<S>(read_raw<S>(row + offsets[std::size_t(c)])));
        }
    }
}

// rows x cols pixels of `frame` from (top, left), C order, as OUT.
template <typename OUT>
void gather(const WindowFrame& frame, std::ptrdiff_t top, std::ptrdiff_t left, int rows, int cols, OUT* out)
{
    switch (frame.plane.type) {
    case Sample::u8: gather_typed<std::uint8_t>(frame, top, left, rows, cols, out); break;
    case Sample::u16: gather_typed<std::uint16_t>(frame, top, left, rows, cols, out); break;
    case Sample::f32: gather_typed<float>(frame, top, left, rows, cols, out); break;
    case Sample::f64: gather_typed<double>(frame, top, left, rows, cols, out); break;
    }
}

// The resampler's weights of one axis for a sample at i + shift: pixels i + whole + first + k,
// k < count.
struct Taps {
    int count, first;
    std::ptrdiff_t whole;
    float w[8];
};

Taps taps_of(double shift, Kernel kernel)
{
    Taps taps;
    double whole = std::floor(shift);
    float fraction = float(shift - whole);
    if (fraction >= 1.0f) {  // a fraction just below 1 rounded up
        whole += 1.0;
        fraction = 0.0f;
    }
    taps.whole = std::ptrdiff_t(whole);
    if (kernel == Kernel::cubic) {
        taps.count = 4;
        taps.first = -1;
        cubic_weights(fraction, taps.w);
    } else {
        taps.count = 8;
        taps.first = -3;
        lanczos4_weights(fraction, taps.w);
    }
    return taps;
}

// out[n] = sum over k < taps of w[k] in[n + k step], n < count, in the resampler's order: the
// first term, then each next one added. Rows of a patch run as one line: the values past a
// row's last column are never read.
template <int TAPS>
void weighted_line(const float* __restrict in, std::ptrdiff_t step, const float* w, std::ptrdiff_t count,
                   float* __restrict out)
{
    float wk[TAPS];
    for (int k = 0; k < TAPS; ++k)
        wk[k] = w[k];
    #pragma GCC ivdep
    for (std::ptrdiff_t n = 0; n < count; ++n) {
        float value = in[n] * wk[0];
        for (int k = 1; k < TAPS; ++k)
            value = value + in[n + k * step] * wk[k];
        out[n] = value;
    }
}

void weighted_line(const float* in, std::ptrdiff_t step, const float* w, int taps, std::ptrdiff_t count, float* out)
{
    if (taps == 4)
        weighted_line<4>(in, step, w, count, out);
    else
        weighted_line<8>(in, step, w, count, out);
}

// side x side samples of `frame` at (top + i + shift_rows, left + j + shift_cols), float32 sums
// in the resampler's order (down the rows per column tap, then across), as float64.
// |shift| must lie within kReachLimit.
void sample_patch(const WindowFrame& frame, std::ptrdiff_t top, std::ptrdiff_t left, int side, double shift_rows,
                  double shift_cols, Kernel kernel, double* __restrict out)
{
    const Taps along_rows = taps_of(shift_rows, kernel), along_cols = taps_of(shift_cols, kernel);
    const int taps = along_rows.count, span = side + taps - 1;
    thread_local std::vector<float> source, down, across;
    source.resize(std::size_t(span) * std::size_t(span));
    down.resize(std::size_t(side) * std::size_t(span));
    across.resize(std::size_t(side) * std::size_t(span));
    gather(frame, top + along_rows.whole + along_rows.first, left + along_cols.whole + along_cols.first, span, span,
           source.data());
    // Rows of side samples at pitch span: the last row's overrun (taps - 1 values) is left out.
    const std::ptrdiff_t count = std::ptrdiff_t(side) * span;
    weighted_line(source.data(), span, along_rows.w, taps, count, down.data());
    weighted_line(down.data(), 1, along_cols.w, taps, count - (taps - 1), across.data());
    for (int i = 0; i < side; ++i) {
        const float* __restrict values = across.data() + std::ptrdiff_t(i) * span;
        double* __restrict to = out + std::ptrdiff_t(i) * side;
        #pragma GCC ivdep
        for (int j = 0; j < side; ++j)
            to[j] = double(values[j]);
    }
}

template <bool sad>
inline double phi(double x)
{
    return sad ? std::fabs(x) : x * x;
}

// WINDOW_DOUBLES float64 lanes (GCC vector extensions: the same operation on each lane),
// for sums over a window's rows kept in registers, a block of columns at a time.
typedef double Doubles __attribute__((vector_size(8 * WINDOW_DOUBLES)));
constexpr int kDoubles = WINDOW_DOUBLES;

inline Doubles load(const double* at)
{
    Doubles v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void store(double* at, Doubles v)
{
    std::memcpy(at, &v, sizeof v);
}

template <bool sad>
inline Doubles phi(Doubles x)
{
    if (sad)
        return x < 0.0 ? -x : x;
    return x * x;
}

// One value or one vector of them, at `at` (not aligned).
inline void read(const double* at, Doubles* v)
{
    *v = load(at);
}

inline void read(const double* at, double* v)
{
    *v = *at;
}

inline void write(double* at, Doubles v)
{
    store(at, v);
}

inline void write(double* at, double v)
{
    *at = v;
}

template <typename V>
inline V read_as(const double* at)
{
    V v;
    read(at, &v);
    return v;
}

// Lanes of running sums, one per window column, in thread-local memory reused from window
// to window: lane(m) for m < count, each `width` values from zero. One set at a time.
class Lanes {
public:
    Lanes(int count, int width) : width(width) { store().assign(std::size_t(count) * std::size_t(width), 0.0); }
    double* lane(int m) { return store().data() + std::ptrdiff_t(m) * width; }
    double total(int m)
    {
        const double* values = lane(m);
        double sum = 0.0;
        for (int j = 0; j < width; ++j)
            sum += values[j];
        return sum;
    }

private:
    static std::vector<double>& store()
    {
        thread_local std::vector<double> kept;
        return kept;
    }
    int width;
};

// ---- The fit, as the analysis fits ----

// (dy, dx) of second's content from first's (side + 2 squares, C order): the similarity
// 1 - score / energies of first's window (inside a one-pixel rim) against second's at the
// 3x3 whole-pixel lags, then the engine's sub-pixel fit.
// Columns [j, j + lanes of V) of sums over `rows` rows at pitch `pitch`, one lane per column in
// registers: phi of first - moved into score[j] or, not `against` first, phi of moved.
template <bool sad, bool against, typename V>
void column_sums(const double* first, const double* moved, std::ptrdiff_t pitch, int rows, int j, double* score)
{
    V s = V{};
    for (int i = 0; i < rows; ++i) {
        const V m = read_as<V>(moved + i * pitch + j);
        s += phi<sad>(against ? read_as<V>(first + i * pitch + j) - m : m);
    }
    write(score + j, s);
}

// column_sums over columns [0, count).
template <bool sad, bool against>
void all_column_sums(const double* first, const double* moved, std::ptrdiff_t pitch, int rows, int count,
                     double* score)
{
    int j = 0;
    for (; j + kDoubles <= count; j += kDoubles)
        column_sums<sad, against, Doubles>(first, moved, pitch, rows, j, score);
    for (; j < count; ++j)
        column_sums<sad, against, double>(first, moved, pitch, rows, j, score);
}

// The sum of values[0 .. count) in that order.
double sum_of(const double* values, int count)
{
    double sum = 0.0;
    for (int j = 0; j < count; ++j)
        sum += values[j];
    return sum;
}

// (dy, dx) of second's content from first's (side + 2 squares, C order): the similarity
// 1 - score / energies of first's window (inside a one-pixel rim) against second's at the
// 3x3 whole-pixel lags, then the engine's sub-pixel fit. Second's energy at a lag is that of
// its columns moved by the lag's row, summed over the lag's columns: the same sums, each
// column's taken once for every lag that reads it.
template <bool sad>
void fit_patches(const double* __restrict first, const double* __restrict second, int size, Fit fit, double* dy,
                 double* dx)
{
    const int pitch = size + 2;
    thread_local std::vector<double> kept;
    kept.resize(std::size_t(4) * std::size_t(pitch));
    double* score = kept.data();
    double* moved_energy = score + pitch;  // per row lag dr: the columns' energies at [(dr + 1) pitch]
    const double* inside = first + pitch + 1;
    all_column_sums<sad, false>(nullptr, inside, pitch, size, size, score);
    const double first_energy = sum_of(score, size);
    for (int dr = -1; dr <= 1; ++dr)
        all_column_sums<sad, false>(nullptr, second + std::ptrdiff_t(1 + dr) * pitch, pitch, size, pitch,
                             moved_energy + std::ptrdiff_t(dr + 1) * pitch);
    double block[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
            if (fit != Fit::centroid && dr != 0 && dc != 0)
                continue;  // the fits on the axes read the cross alone
            const double* moved = second + std::ptrdiff_t(1 + dr) * pitch + 1 + dc;
            all_column_sums<sad, true>(inside, moved, pitch, size, size, score);
            const double energy = sum_of(moved_energy + std::ptrdiff_t(dr + 1) * pitch + 1 + dc, size);
            block[3 * (dr + 1) + (dc + 1)] = 1.0 - sum_of(score, size) / (first_energy + energy);
        }
    }
    subpixel_peak(block, fit, dy, dx);
}

// ---- Correlation statistics ----

// The window pair matched at lag 0 and the pixels' energies, (size + 2) squares, C order.
// total_a, total_b: the sums of ea and eb over the window, per column down the rows, then across.
struct Patches {
    int size, pitch;
    const double *a, *b, *ea, *eb;
    double total_a, total_b;
    Patches swapped() const { return Patches{size, pitch, b, a, eb, ea, total_b, total_a}; }
};

// Per-pixel parts over the patch grid, with `radius` px of zeros round it for the spread's sums.
class Parts {
public:
    // Zeros round the window's grid; the grid's rim zero too (the window's own pixels are
    // all written by every user). The margin is never written, so it stays zero from window to
    // window of one geometry.
    void reset(int patch_side, int radius)
    {
        if (patch_side != side || radius != margin) {
            side = patch_side;
            margin = radius;
            pitch = side + 2 * radius;
            values.assign(std::size_t(pitch) * std::size_t(pitch), 0.0);
            return;
        }
        std::fill(row(0), row(0) + side, 0.0);
        std::fill(row(side - 1), row(side - 1) + side, 0.0);
        for (int y = 1; y < side - 1; ++y)
            row(y)[0] = row(y)[side - 1] = 0.0;
    }
    double* row(int y) { return values.data() + std::ptrdiff_t(y + margin) * pitch + margin; }
    const double* row(int y) const { return values.data() + std::ptrdiff_t(y + margin) * pitch + margin; }
    double& at(int y, int x) { return row(y)[x]; }
    int side = -1, margin = -1, pitch = 0;
    std::vector<double> values;
};

// Calls visit(i, j) for every window pixel (i, j) with (i + lr, j + lc) outside the window.
template <typename Visit>
void outside_after(int size, int lr, int lc, Visit visit)
{
    for (int i = 0; i < size; ++i) {
        if (i + lr < 0 || i + lr >= size) {
            for (int j = 0; j < size; ++j)
                visit(i, j);
        } else if (lc != 0) {
            visit(i, lc > 0 ? size - 1 : 0);
        }
    }
}

struct LagSums {
    double similarity, energy;
};

// The mean similarity of lag d = (lr, lc) and its opposite, and their mean energy.
template <bool sad>
LagSums lag_sums(const Patches& p, int lr, int lc)
{
    const std::ptrdiff_t d = std::ptrdiff_t(lr) * p.pitch + lc;
    Lanes lanes(5, p.size);
    double* __restrict s_plus = lanes.lane(0);
    double* __restrict s_back = lanes.lane(1);
    double* __restrict s_ea = lanes.lane(2);
    double* __restrict s_ebd = lanes.lane(3);
    double* __restrict s_eb_back = lanes.lane(4);
    for (int i = 0; i < p.size; ++i) {
        const std::ptrdiff_t k0 = std::ptrdiff_t(1 + i) * p.pitch + 1;
        const double* __restrict a = p.a + k0;
        const double* __restrict b = p.b + k0;
        const double* __restrict ea = p.ea + k0;
        const double* __restrict eb = p.eb + k0;
        const double* __restrict b_plus = b + d;
        const double* __restrict b_back = b - d;
        const double* __restrict eb_plus = eb + d;
        const double* __restrict eb_back = eb - d;
        #pragma GCC ivdep
        for (std::ptrdiff_t j = 0; j < p.size; ++j) {
            s_plus[j] += phi<sad>(a[j] - b_plus[j]);
            s_back[j] += phi<sad>(a[j] - b_back[j]);
            s_ea[j] += ea[j];
            s_ebd[j] += eb_plus[j];
            s_eb_back[j] += eb_back[j];
        }
    }
    const double total_a = lanes.total(2);
    const double total_plus = total_a + lanes.total(3), total_back = total_a + lanes.total(4);
    LagSums sums;
    sums.similarity = 0.5 * ((1.0 - lanes.total(0) / total_plus) + (1.0 - lanes.total(1) / total_back));
    sums.energy = 0.5 * (total_plus + total_back);
    return sums;
}

// The per-pixel parts of -E (s(d) - s(-d)) into `parts` (zero on entry). Inside the window
// the pixels of lag -d are paired as (i + d, i), which cancel those of lag d at every pixel
// of identical windows; the pairs that the window's own lag -d leaves out or adds on its
// edges (particles cut by the window's edge) are parts of the edge pixels.
template <bool sad>
LagSums lag_parts(const Patches& p, int lr, int lc, Parts& parts)
{
    const LagSums sums = lag_sums<sad>(p, lr, lc);
    const double mismatch = 1.0 - sums.similarity;
    const std::ptrdiff_t d = std::ptrdiff_t(lr) * p.pitch + lc;
    for (int i = 0; i < p.size; ++i) {
        const std::ptrdiff_t k0 = std::ptrdiff_t(1 + i) * p.pitch + 1;
        const double* __restrict a = p.a + k0;
        const double* __restrict b = p.b + k0;
        const double* __restrict ea = p.ea + k0;
        const double* __restrict eb = p.eb + k0;
        const double* __restrict a_plus = a + d;
        const double* __restrict b_plus = b + d;
        const double* __restrict ea_plus = ea + d;
        const double* __restrict eb_plus = eb + d;
        double* __restrict to = parts.row(1 + i) + 1;
        #pragma GCC ivdep
        for (std::ptrdiff_t j = 0; j < p.size; ++j) {
            const double v = phi<sad>(a[j] - b_plus[j]) - phi<sad>(a_plus[j] - b[j]);
            to[j] = v - mismatch * ((ea[j] + eb_plus[j]) - (ea_plus[j] + eb[j]));
        }
    }
    const double *a = p.a, *b = p.b, *ea = p.ea, *eb = p.eb;
    outside_after(p.size, -lr, -lc, [&](int i, int j) {
        const std::ptrdiff_t k = std::ptrdiff_t(1 + i) * p.pitch + 1 + j;
        parts.at(1 + i, 1 + j) -= phi<sad>(a[k] - b[k - d]) - mismatch * (ea[k] + eb[k - d]);
    });
    outside_after(p.size, lr, lc, [&](int i, int j) {
        const std::ptrdiff_t k = std::ptrdiff_t(1 + i) * p.pitch + 1 + j;
        parts.at(1 + i + lr, 1 + j + lc) += phi<sad>(a[k + d] - b[k]) - mismatch * (ea[k + d] + eb[k]);
    });
    return sums;
}

// The derivative of the fit 'gauss' or 'parabolic' with respect to -E (s(d) - s(-d)) at the
// symmetric peak of similarity `centre`; NaN without curvature.
double fit_gain(Fit fit, double centre, double similarity, double energy)
{
    double curvature, found;
    if (fit == Fit::gauss) {
        // d = (L- - L+) / (2 (L- - 2 L0 + L+)), L = ln s: dd/d(s+ - s-) = -1 / (2 D s).
        curvature = 2.0 * (std::log(similarity) - std::log(centre));
        found = 1.0 / (2.0 * curvature * similarity * energy);
    } else {
        curvature = 2.0 * (similarity - centre);
        found = 1.0 / (2.0 * curvature * energy);
    }
    return curvature < 0 ? found : kNaN;
}

// Sum over the window line `line` (-1 .. size, across the axis of lag (lr, lc)) of values.
double line_sum(const Patches& p, const double* values, int lr, int line)
{
    double sum = 0.0;
    for (int j = 0; j < p.size; ++j)
        sum += lr ? values[std::ptrdiff_t(1 + line) * p.pitch + 1 + j]
                  : values[std::ptrdiff_t(1 + j) * p.pitch + 1 + line];
    return sum;
}

// Sum over the window line `line` (-1 .. size, across the axis of lag d = (lr, lc)) of
// phi(x[k] - y[k + d]).
template <bool sad>
double moved_line_sum(const Patches& p, const double* x, const double* y, std::ptrdiff_t d, int lr, int line)
{
    double sum = 0.0;
    for (int j = 0; j < p.size; ++j) {
        const std::ptrdiff_t k = lr ? std::ptrdiff_t(1 + line) * p.pitch + 1 + j : std::ptrdiff_t(1 + j) * p.pitch + 1 + line;
        sum += phi<sad>(x[k] - y[k + d]);
    }
    return sum;
}

// Columns [j, j + lanes of V) of mirrored_parts's sums over all rows, one lane per column
// kept in registers: phi of the differences of lag d one way round less the other into
// `change`, and the sums of each way into lanes 0 and 1 of lanes.
template <bool sad, typename V>
void mirrored_sums(const Patches& p, std::ptrdiff_t d, int j, double* change, Lanes& lanes)
{
    const int size = p.size;
    const std::ptrdiff_t pitch = p.pitch;
    const double *pa = p.a + pitch + 1 + j, *pb = p.b + pitch + 1 + j;
    double* to = change + j;
    V sum[2];
    for (V& s : sum)
        s = V{};
    for (int i = 0; i < size; ++i) {
        const V forward = phi<sad>(read_as<V>(pa) - read_as<V>(pb + d));
        const V backward = phi<sad>(read_as<V>(pa + d) - read_as<V>(pb));
        write(to, forward - backward);
        sum[0] += forward;
        sum[1] += backward;
        pa += pitch;
        pb += pitch;
        to += size;
    }
    for (int m = 0; m < 2; ++m)
        write(lanes.lane(m) + j, sum[m]);
}

// The parts of the error of the mean of the fit of (a, b) and the negated fit of (b, a)
// along d = (lr, lc), one px on one axis, forwards: each direction's parts of
// -E (s(d) - s(-d)) times its gain. phi and psi being even, the inner parts of (b, a) are
// those of (a, b) negated but for the mismatch 1 - s of its own similarity; its edge pairs
// are a's beyond the window where those of (a, b) are b's, so one set of differences
// serves both directions.
template <bool sad>
void mirrored_parts(const Patches& p, int lr, int lc, Fit fit, double centre, Parts& parts)
{
    const std::ptrdiff_t d = std::ptrdiff_t(lr) * p.pitch + lc;
    const int size = p.size;
    // phi of the differences of lag d one way round less the other, kept for the parts.
    thread_local std::vector<double> kept;
    kept.resize(std::size_t(size) * std::size_t(size));
    double* __restrict change = kept.data();
    Lanes lanes(2, size);
    int j = 0;
    for (; j + kDoubles <= size; j += kDoubles)
        mirrored_sums<sad, Doubles>(p, d, j, change, lanes);
    for (; j < size; ++j)
        mirrored_sums<sad, double>(p, d, j, change, lanes);
    const double forward = lanes.total(0), backward = lanes.total(1);
    const double total_a = p.total_a, total_b = p.total_b;
    // Energies of the window moved by d and by -d: less the line it leaves, plus the one it enters.
    const int last = size - 1;
    const double moved_a_plus = total_a - line_sum(p, p.ea, lr, 0) + line_sum(p, p.ea, lr, size);
    const double moved_a_minus = total_a - line_sum(p, p.ea, lr, last) + line_sum(p, p.ea, lr, -1);
    const double moved_b_plus = total_b - line_sum(p, p.eb, lr, 0) + line_sum(p, p.eb, lr, size);
    const double moved_b_minus = total_b - line_sum(p, p.eb, lr, last) + line_sum(p, p.eb, lr, -1);
    // The differences of lag -d are those of lag d over the window moved by -d (phi is even):
    // the sums of lag d less their last line, plus the line before the first. Sums in another
    // order than term by term: float64 rounding of the order of 1e-16 of the energies, far
    // below the similarities' spread.
    const double a_b_minus = backward - moved_line_sum<sad>(p, p.b, p.a, d, lr, last) +
                             moved_line_sum<sad>(p, p.b, p.a, d, lr, -1);
    const double b_a_minus = forward - moved_line_sum<sad>(p, p.a, p.b, d, lr, last) +
                             moved_line_sum<sad>(p, p.a, p.b, d, lr, -1);
    const double plus_ab_total = total_a + moved_b_plus, back_ab_total = total_a + moved_b_minus;
    const double plus_ba_total = total_b + moved_a_plus, back_ba_total = total_b + moved_a_minus;
    const double s_ab = 0.5 * ((1.0 - forward / plus_ab_total) + (1.0 - a_b_minus / back_ab_total));
    const double s_ba = 0.5 * ((1.0 - backward / plus_ba_total) + (1.0 - b_a_minus / back_ba_total));
    const double w_ab = 0.5 * fit_gain(fit, centre, s_ab, 0.5 * (plus_ab_total + back_ab_total));
    const double w_ba = 0.5 * fit_gain(fit, centre, s_ba, 0.5 * (plus_ba_total + back_ba_total));
    const double m_ab = 1.0 - s_ab, m_ba = 1.0 - s_ba;
    const double weight = w_ab + w_ba, energy_weight = w_ab * m_ab + w_ba * m_ba;
    for (int i = 0; i < size; ++i) {
        const std::ptrdiff_t k0 = std::ptrdiff_t(1 + i) * p.pitch + 1;
        const double* __restrict ea = p.ea + k0;
        const double* __restrict eb = p.eb + k0;
        const double* __restrict change_row = change + std::ptrdiff_t(i) * size;
        const double* __restrict ea_plus = ea + d;
        const double* __restrict eb_plus = eb + d;
        double* __restrict to = parts.row(1 + i) + 1;
        #pragma GCC ivdep
        for (std::ptrdiff_t j = 0; j < size; ++j) {
            const double v = change_row[j] * weight;
            const double energy_change = (((ea[j] + eb_plus[j]) - ea_plus[j]) - eb[j]) * energy_weight;
            to[j] = v - energy_change;
        }
    }
    // The window's first line along d is what its move by -d leaves out; its last, moved by d,
    // the line it adds.
    const double *a = p.a, *b = p.b, *ea = p.ea, *eb = p.eb;
    #pragma GCC ivdep
    for (int j = 0; j < size; ++j) {
        const int i0 = lr ? 0 : j, j0 = lr ? j : 0;
        const std::ptrdiff_t k = std::ptrdiff_t(1 + i0) * p.pitch + 1 + j0;
        double& v = parts.at(1 + i0, 1 + j0);
        v -= w_ab * (phi<sad>(a[k] - b[k - d]) - m_ab * (ea[k] + eb[k - d]));
        v += w_ba * (phi<sad>(b[k] - a[k - d]) - m_ba * (eb[k] + ea[k - d]));
        const int i1 = lr ? last : j, j1 = lr ? j : last;
        const std::ptrdiff_t m = std::ptrdiff_t(1 + i1) * p.pitch + 1 + j1;
        double& added = parts.at(1 + i1 + lr, 1 + j1 + lc);
        added += w_ab * (phi<sad>(a[m + d] - b[m]) - m_ab * (ea[m + d] + eb[m]));
        added -= w_ba * (phi<sad>(a[m] - b[m + d]) - m_ba * (eb[m + d] + ea[m]));
    }
}

// NaN wherever either is.
double min_or_nan(double x, double y)
{
    return (std::isnan(x) || std::isnan(y)) ? kNaN : std::min(x, y);
}

// Lag pairs (row, column) per axis (0: columns, 1: rows): the fits on the axes use the
// first; the centroid all three, its column (row) sums of the 3x3 similarities.
constexpr int kLags[2][3][2] = {{{0, 1}, {1, 1}, {-1, 1}}, {{1, 0}, {1, 1}, {1, -1}}};

struct Scratch {
    Parts lag[3], backward;
};

// The per-pixel parts of the error of the displacement of b's content from a's along
// `axis`, as the fit finds it from the similarities round the symmetric peak: the parts of
// the asymmetry times the fit's derivative (NaN over the whole grid without curvature).
template <bool sad>
void displacement_parts(const Patches& p, int axis, Fit fit, double centre, Scratch& scratch, Parts& out)
{
    const int side = p.size + 2;
    if (fit != Fit::centroid) {
        const LagSums sums = lag_parts<sad>(p, kLags[axis][0][0], kLags[axis][0][1], out);
        const double gain = fit_gain(fit, centre, sums.similarity, sums.energy);
        for (int y = 0; y < side; ++y) {
            double* __restrict row = out.row(y);
            #pragma GCC ivdep
            for (int x = 0; x < side; ++x)
                row[x] *= gain;
        }
        return;
    }
    // d = sum of (s(d) - s(-d)) over the three lag pairs / sum of (s - min s) over 3x3, the
    // minimum among the symmetric pairs (the other axis's side pair included).
    LagSums found[3];
    for (int l = 0; l < 3; ++l) {
        scratch.lag[l].reset(side, out.margin);
        found[l] = lag_parts<sad>(p, kLags[axis][l][0], kLags[axis][l][1], scratch.lag[l]);
    }
    const double side_pair = lag_sums<sad>(p, kLags[1 - axis][0][0], kLags[1 - axis][0][1]).similarity;
    const double pairs[4] = {found[0].similarity, found[1].similarity, found[2].similarity, side_pair};
    double lowest = centre;
    for (double s : pairs)
        lowest = min_or_nan(lowest, s);
    double spread = pairs[0] - lowest;
    for (int l = 1; l < 4; ++l)
        spread = spread + (pairs[l] - lowest);
    const double total = centre - lowest + 2.0 * spread;
    const double d0 = found[0].energy * total, d1 = found[1].energy * total, d2 = found[2].energy * total;
    for (int y = 0; y < side; ++y) {
        const double* __restrict p0 = scratch.lag[0].row(y);
        const double* __restrict p1 = scratch.lag[1].row(y);
        const double* __restrict p2 = scratch.lag[2].row(y);
        double* __restrict to = out.row(y);
        #pragma GCC ivdep
        for (int x = 0; x < side; ++x)
            to[x] = ((p0[x] / d0) + p1[x] / d1) + p2[x] / d2;
    }
}

// Rows of box sums across: out[y][x] = the sum of in[y][x .. x + width), x < side, for
// `rows` rows of pitch `pitch` (in and out), each row a running sum (one in, one out),
// four rows side by side.
void box_rows(const double* in, std::ptrdiff_t pitch, int rows, int side, int width, double* out)
{
    int y = 0;
    for (; y + 4 <= rows; y += 4) {
        const double* r[4];
        double* o[4];
        double sum[4] = {0, 0, 0, 0};
        for (int m = 0; m < 4; ++m) {
            r[m] = in + std::ptrdiff_t(y + m) * pitch;
            o[m] = out + std::ptrdiff_t(y + m) * pitch;
        }
        for (int k = 0; k < width; ++k)
            for (int m = 0; m < 4; ++m)
                sum[m] += r[m][k];
        for (int m = 0; m < 4; ++m)
            o[m][0] = sum[m];
        for (int x = 1; x < side; ++x) {
            for (int m = 0; m < 4; ++m) {
                sum[m] = (sum[m] + r[m][x + width - 1]) - r[m][x - 1];
                o[m][x] = sum[m];
            }
        }
    }
    for (; y < rows; ++y) {
        const double* r = in + std::ptrdiff_t(y) * pitch;
        double* o = out + std::ptrdiff_t(y) * pitch;
        double sum = 0.0;
        for (int k = 0; k < width; ++k)
            sum += r[k];
        o[0] = sum;
        for (int x = 1; x < side; ++x) {
            sum = (sum + r[x + width - 1]) - r[x - 1];
            o[x] = sum;
        }
    }
}

// Per window the sum of parts_i parts_j over pixel pairs at most `radius` px apart on each
// axis, at least kSpreadFloor times the sum of the squares alone; NaN where a part, or the
// sum of their squares, is not finite. The box sum B = Bx By is separable and each factor
// symmetric, so <p, B p> = <Bx p, By p>: running sums across the rows and down the columns.
// Columns [x, x + lanes of V) of spread_of's sums down the rows, kept in registers: the
// running box sum down the column of q (pitch `pitch`, the grid's row y at y + radius), the
// squares of the column's own parts and its products with `across` (Bx p, row y at
// y pitch); into squares[x] and products[x].
template <typename V>
void spread_column_sums(const double* q, const double* across, std::ptrdiff_t pitch, int side, int radius, int x,
                        double* squares, double* products)
{
    const int width = 2 * radius + 1;
    const double* column = q + radius + x;
    V down = V{};
    for (int k = 0; k < width; ++k)
        down += read_as<V>(column + std::ptrdiff_t(k) * pitch);
    V own_sum = V{}, near_sum = V{};
    for (int y = 0; y < side; ++y) {
        if (y > 0)
            down = (down + read_as<V>(column + std::ptrdiff_t(y + 2 * radius) * pitch)) -
                   read_as<V>(column + std::ptrdiff_t(y - 1) * pitch);
        const V own = read_as<V>(column + std::ptrdiff_t(y + radius) * pitch);
        own_sum += own * own;
        near_sum += read_as<V>(across + std::ptrdiff_t(y) * pitch + x) * down;
    }
    write(squares + x, own_sum);
    write(products + x, near_sum);
}

double spread_of(const Parts& parts, int radius)
{
    const int side = parts.side, pitch = parts.pitch, width = 2 * radius + 1;
    const double* q = parts.values.data();  // row y, column x of the grid at q[(y + radius) pitch + x + radius]
    thread_local std::vector<double> kept;
    kept.resize(std::size_t(side) * std::size_t(pitch) + std::size_t(2) * std::size_t(side));
    double* __restrict across = kept.data();                            // Bx p at [y pitch + x]
    double* __restrict squares = across + std::ptrdiff_t(side) * pitch; // lanes of the squares
    double* __restrict products = squares + side;                       // lanes of the products
    box_rows(q + std::ptrdiff_t(radius) * pitch, pitch, side, side, width, across);
    int x = 0;
    for (; x + kDoubles <= side; x += kDoubles)
        spread_column_sums<Doubles>(q, across, pitch, side, radius, x, squares, products);
    for (; x < side; ++x)
        spread_column_sums<double>(q, across, pitch, side, radius, x, squares, products);
    double own_sum = 0.0, near_sum = 0.0;
    for (int x = 0; x < side; ++x) {
        own_sum += squares[x];
        near_sum += products[x];
    }
    // A part that is not finite makes the sum of the squares so.
    if (!std::isfinite(own_sum))
        return kNaN;
    return std::max(near_sum, kSpreadFloor * own_sum);
}

// One standard uncertainty along `axis`; with `symmetric`, of the mean of the fit of (a, b)
// and the negated fit of (b, a), each pixel's part the mean of its parts in the two.
template <bool sad>
double axis_uncertainty(const Patches& p, int axis, const UncertaintySettings& settings, double centre,
                        Scratch& scratch, Parts& parts)
{
    const int side = p.size + 2;
    parts.reset(side, settings.radius);
    if (settings.symmetric && settings.fit != Fit::centroid) {
        mirrored_parts<sad>(p, kLags[axis][0][0], kLags[axis][0][1], settings.fit, centre, parts);
    } else if (settings.symmetric) {
        displacement_parts<sad>(p, axis, settings.fit, centre, scratch, parts);
        Parts& backward = scratch.backward;
        backward.reset(side, settings.radius);
        displacement_parts<sad>(p.swapped(), axis, settings.fit, centre, scratch, backward);
        for (int y = 0; y < side; ++y) {
            double* __restrict to = parts.row(y);
            const double* __restrict from = backward.row(y);
            #pragma GCC ivdep
            for (int x = 0; x < side; ++x)
                to[x] = 0.5 * (to[x] - from[x]);
        }
    } else {
        displacement_parts<sad>(p, axis, settings.fit, centre, scratch, parts);
    }
    return std::sqrt(spread_of(parts, settings.radius));
}

// Columns [j, j + lanes of V) of the similarity at lag 0 over the window's rows, in registers:
// phi of a - b into lane 0, the energies of both into lane 1, of a alone and of b alone into
// lanes 2 and 3.
template <bool sad, typename V>
void centre_column_sums(const Patches& p, int j, Lanes& lanes)
{
    const std::ptrdiff_t first = p.pitch + 1 + j;
    V s = V{}, e = V{}, e_a = V{}, e_b = V{};
    for (int i = 0; i < p.size; ++i) {
        const std::ptrdiff_t k = first + i * p.pitch;
        const V ea = read_as<V>(p.ea + k), eb = read_as<V>(p.eb + k);
        s += phi<sad>(read_as<V>(p.a + k) - read_as<V>(p.b + k));
        e += ea + eb;
        e_a += ea;
        e_b += eb;
    }
    write(lanes.lane(0) + j, s);
    write(lanes.lane(1) + j, e);
    write(lanes.lane(2) + j, e_a);
    write(lanes.lane(3) + j, e_b);
}

struct WindowWork {
    std::vector<double> a, b, ea, eb;
    Scratch scratch;
    Parts parts;
};

template <bool sad>
void window_statistics(const WindowFrame& frame_a, const WindowFrame& frame_b, std::int64_t row, std::int64_t col,
                       double dy, double dx, const UncertaintySettings& settings, double* sigma_x, double* sigma_y)
{
    *sigma_x = *sigma_y = kNaN;
    if (!(std::fabs(dy) <= kReachLimit && std::fabs(dx) <= kReachLimit))
        return;
    thread_local WindowWork work;
    const int size = settings.size, side = size + 2;
    const std::size_t cells = std::size_t(side) * std::size_t(side);
    work.a.resize(cells);
    work.b.resize(cells);
    work.ea.resize(cells);
    work.eb.resize(cells);
    const double whole_y = std::nearbyint(dy), whole_x = std::nearbyint(dx);
    const double half_y = 0.5 * (dy - whole_y), half_x = 0.5 * (dx - whole_x);
    // A at i - r/2 and B at i + r/2 (B's window at its whole-pixel match): their match at lag 0.
    sample_patch(frame_a, row - 1, col - 1, side, -half_y, -half_x, Kernel::lanczos4, work.a.data());
    sample_patch(frame_b, row + std::ptrdiff_t(whole_y) - 1, col + std::ptrdiff_t(whole_x) - 1, side, half_y,
                 half_x, Kernel::lanczos4, work.b.data());
    {
        const double* __restrict a = work.a.data();
        const double* __restrict b = work.b.data();
        double* __restrict ea = work.ea.data();
        double* __restrict eb = work.eb.data();
        for (std::size_t k = 0; k < cells; ++k) {
            ea[k] = phi<sad>(a[k]);
            eb[k] = phi<sad>(b[k]);
        }
    }
    Patches p{size, side, work.a.data(), work.b.data(), work.ea.data(), work.eb.data(), 0.0, 0.0};
    Lanes lanes(4, size);
    int j = 0;
    for (; j + kDoubles <= size; j += kDoubles)
        centre_column_sums<sad, Doubles>(p, j, lanes);
    for (; j < size; ++j)
        centre_column_sums<sad, double>(p, j, lanes);
    const double centre = 1.0 - lanes.total(0) / lanes.total(1);
    p.total_a = lanes.total(2);
    p.total_b = lanes.total(3);
    *sigma_x = axis_uncertainty<sad>(p, 0, settings, centre, work.scratch, work.parts);
    *sigma_y = axis_uncertainty<sad>(p, 1, settings, centre, work.scratch, work.parts);
}

template <bool sad>
void window_fit_moved(const WindowFrame& frame, std::ptrdiff_t top, std::ptrdiff_t left, int size, double shift,
                      Kernel reference, Kernel moved, Fit fit, double* dy, double* dx)
{
    const int side = size + 2;
    thread_local std::vector<double> first, second;
    first.resize(std::size_t(side) * std::size_t(side));
    second.resize(first.size());
    if (reference == Kernel::bspline)
        gather(frame, top, left, side, side, first.data());
    else
        sample_patch(frame, top, left, side, shift, shift, reference, first.data());
    sample_patch(frame, top, left, side, shift, shift, moved, second.data());
    fit_patches<sad>(first.data(), second.data(), size, fit, dy, dx);
}

}  // namespace

void statistics(const WindowFrame& frame_a, const WindowFrame& frame_b, std::int64_t row, std::int64_t col, double dy,
                double dx, const UncertaintySettings& settings, double* sigma_x, double* sigma_y)
{
    if (settings.sad)
        window_statistics<true>(frame_a, frame_b, row, col, dy, dx, settings, sigma_x, sigma_y);
    else
        window_statistics<false>(frame_a, frame_b, row, col, dy, dx, settings, sigma_x, sigma_y);
}

void fit_moved(const WindowFrame& frame, std::ptrdiff_t top, std::ptrdiff_t left, int size, double shift,
               Kernel reference, Kernel moved, const UncertaintySettings& settings, double* dy, double* dx)
{
    if (settings.sad)
        window_fit_moved<true>(frame, top, left, size, shift, reference, moved, settings.fit, dy, dx);
    else
        window_fit_moved<false>(frame, top, left, size, shift, reference, moved, settings.fit, dy, dx);
}

}  // namespace WINDOW_NAMESPACE

const WindowTerms WINDOW_TABLE = {WINDOW_NAMESPACE::statistics, WINDOW_NAMESPACE::fit_moved};

}  // namespace piv
KERNEL_TARGET_END
